// The size `inspect` gives a HEIF or AVIF picture: its primary item's stored
// size, turned a quarter when the container says the picture is shown so.
#include <gtest/gtest.h>

#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"
#include "strip_helpers.hpp"

namespace {

using metadata_test::be16;
using metadata_test::be32;
using metadata_test::box;
using metadata_test::full_box;

// Item 1 is a thumbnail of 32x16; item 2, the primary one, is 640x480 with
// `turn` quarter turns, after a clean aperture of 600 x 200.5 when `clap`.
// Property indexes are 7-bit or (`wide`) 15-bit.
std::string heif(int turn, bool wide, bool clap = false) {
  const std::string ipco = box("ipco", full_box("ispe", be32(32) + be32(16)) + full_box("ispe", be32(640) + be32(480)) +
                                           box("irot", std::string(1, char(turn))) +
                                           box("clap", be32(600) + be32(1) + be32(401) + be32(2) + be32(0) + be32(1) +
                                                           be32(0) + be32(1)));
  auto index = [&](unsigned i) { return wide ? be16(std::uint16_t(0x8000 | i)) : std::string(1, char(0x80 | i)); };
  const std::string ipma = full_box(
      "ipma",
      be32(2) + be16(1) + std::string(1, '\1') + index(1) + be16(2) + std::string(1, clap ? '\3' : '\2') + index(2) +
          (clap ? index(4) : std::string()) + index(3),
      0,
      wide ? 1 : 0);
  return box("ftyp", std::string("heic") + be32(0) + "mif1heic") +
         full_box("meta", full_box("pitm", be16(2)) + box("iprp", ipco + ipma));
}

}  // namespace

TEST(IsoPicture, SizeOfThePrimaryItemAsShown) {
  pellucora_testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::pair<std::uint32_t, std::uint32_t> size;
  };
  const Case cases[] = {
      {"upright.heic", heif(0, false), {640, 480}},
      {"quarter.heic", heif(1, false), {480, 640}},
      {"half.avif", heif(2, true), {640, 480}},
      {"three.heif", heif(3, true), {480, 640}},
      // The clean aperture is what every decoder shows (heif-convert, avifdec), then turned.
      {"clap.heic", heif(0, false, true), {600, 201}},
      {"clap-turned.avif", heif(1, true, true), {201, 600}},
  };
  for (const auto& c : cases) {
    pellucora_testing::write_file(dir / c.name, c.bytes);
    const auto facts = pellucora_metadata::read_picture_facts(pellucora_tools::ToolPaths{}, dir / c.name);
    ASSERT_TRUE(facts.size) << c.name;
    EXPECT_EQ(*facts.size, c.size) << c.name;
  }
  // Cut inside its boxes, the file has no size rather than a wrong one.
  const std::string whole = heif(1, false);
  pellucora_testing::write_file(dir / "cut.heic", whole.substr(0, whole.size() - 6));
  EXPECT_FALSE(pellucora_metadata::read_picture_facts(pellucora_tools::ToolPaths{}, dir / "cut.heic").size);
}
