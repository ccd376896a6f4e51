// The copy of a HEIF picture that heif-convert decodes: only the primary
// picture stays a top-level one, with what it is made of, and no byte of any
// picture moves.
#include <gtest/gtest.h>

#include <set>

#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"

namespace {

namespace fs = std::filesystem;

std::string be16(std::uint16_t v) { return {char(v >> 8), char(v & 0xff)}; }
std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }
std::string box(const char* type, const std::string& body) { return be32(std::uint32_t(8 + body.size())) + type + body; }
std::string full_box(const char* type, const std::string& body, char version = 0) {
  return box(type, std::string{version, 0, 0, 0} + body);
}
std::string infe(std::uint16_t id, const char* type) { return full_box("infe", be16(id) + be16(0) + type, 2); }
std::string reference(const char* type, std::uint16_t from, std::vector<std::uint16_t> to) {
  std::string body = be16(from) + be16(std::uint16_t(to.size()));
  for (auto id : to) body += be16(id);
  return box(type, body);
}

struct Fixture {
  std::uint16_t primary = 2;
  bool profile = false;
  std::vector<std::pair<std::uint16_t, const char*>> items{{1, "hvc1"}, {2, "grid"}, {3, "hvc1"},
                                                          {4, "hvc1"}, {5, "hvc1"}, {6, "Exif"}};
  std::uint32_t location_count = 0;  // 0: one location per item
};

// Item 1 is the thumbnail of the grid 2, whose tile is 3 and alpha 4; 5 is a
// picture of its own; 6 the Exif of 2. Each item's bytes lie in `mdat`.
std::string heif(const Fixture& f) {
  std::string list;
  for (auto [id, type] : f.items) list += infe(id, type);
  const std::string iinf = full_box("iinf", be16(std::uint16_t(f.items.size())) + list);
  const std::string iref = full_box("iref", reference("thmb", 1, {2}) + reference("dimg", 2, {3}) +
                                                reference("auxl", 4, {2}) + reference("cdsc", 6, {2}));
  std::string ipco = full_box("ispe", be32(16) + be32(16));
  if (f.profile) ipco += box("colr", std::string("prof") + std::string(16, 'p'));
  std::string entries;
  for (auto [id, type] : f.items) entries += be16(id) + std::string(1, '\1') + std::string(1, char(0x81));
  const std::string iprp = box("iprp", box("ipco", ipco) + full_box("ipma", be32(std::uint32_t(f.items.size())) + entries));
  // Offsets are filled in once the `meta` box's size is known: it does not
  // depend on them.
  auto build = [&](std::uint32_t data_at) {
    std::string locations;
    const std::uint32_t count = f.location_count ? f.location_count : std::uint32_t(f.items.size());
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint16_t id = i < f.items.size() ? f.items[i].first : std::uint16_t(100 + i);
      locations += be16(id) + be16(0) + be16(1) + be32(data_at + 8 * (i % f.items.size())) + be32(8);
    }
    // Offset and length of 4 bytes, no base offset; version 0 counts in 2 bytes.
    const std::string iloc = full_box("iloc", std::string("\x44\x00", 2) + be16(std::uint16_t(count)) + locations);
    return box("ftyp", std::string("heic") + be32(0) + "mif1heic") +
           full_box("meta", full_box("pitm", be16(f.primary)) + iinf + iref + iprp + iloc);
  };
  const std::string head = build(0);
  std::string data;
  for (std::size_t i = 0; i < f.items.size(); ++i) data += std::string(8, char('a' + i));
  return build(std::uint32_t(head.size() + 8)) + box("mdat", data);
}

std::set<unsigned> item_ids(const std::string& bytes) {
  std::set<unsigned> ids;
  for (auto at = bytes.find("infe"); at != std::string::npos; at = bytes.find("infe", at + 4))
    ids.insert(static_cast<unsigned char>(bytes[at + 8]) << 8 | static_cast<unsigned char>(bytes[at + 9]));
  return ids;
}

}  // namespace

TEST(HeifPrimaryCopy, KeepsThePrimaryWithItsTilesAlphaAndMetadata) {
  pellucora_testing::TempDir dir;
  struct Case {
    const char* name;
    std::uint16_t primary;
    std::set<unsigned> kept;
  };
  const Case cases[] = {
      // The grid: its tile and alpha stay; the thumbnail and the other picture go.
      {"grid", 2, {2, 3, 4, 6}},
      // The picture of its own: the grid and all it is made of go.
      {"single", 5, {5, 6}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.primary = c.primary;
    const std::string bytes = heif(f);
    pellucora_testing::write_file(dir / "in.heic", bytes);
    const fs::path out = dir / (std::string(c.name) + ".heic");
    auto made = pellucora_metadata::write_primary_picture_copy(dir / "in.heic", out, false);
    ASSERT_TRUE(made) << c.name << ": " << made.error().text;
    EXPECT_TRUE(*made) << c.name;
    const std::string copy = pellucora_testing::read_file(out);
    EXPECT_EQ(item_ids(copy), c.kept) << c.name;
    // Same length, pictures byte for byte where they were.
    ASSERT_EQ(copy.size(), bytes.size()) << c.name;
    EXPECT_EQ(copy.substr(copy.size() - 56), bytes.substr(bytes.size() - 56)) << c.name;
  }
}

TEST(HeifPrimaryCopy, WritesNothingWhenThePrimaryIsTheOnlyPicture) {
  pellucora_testing::TempDir dir;
  Fixture f;
  f.items = {{2, "hvc1"}, {6, "Exif"}};
  pellucora_testing::write_file(dir / "in.heic", heif(f));
  auto made = pellucora_metadata::write_primary_picture_copy(dir / "in.heic", dir / "out.heic", false);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_FALSE(*made);
  EXPECT_FALSE(fs::exists(dir / "out.heic"));

  // Asked to leave its ICC profile out, it does, keeping the property's place.
  f.profile = true;
  const std::string bytes = heif(f);
  pellucora_testing::write_file(dir / "in.heic", bytes);
  made = pellucora_metadata::write_primary_picture_copy(dir / "in.heic", dir / "out.heic", true);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_TRUE(*made);
  const std::string copy = pellucora_testing::read_file(dir / "out.heic");
  EXPECT_EQ(copy.size(), bytes.size());
  EXPECT_EQ(copy.find("colr"), std::string::npos);
  EXPECT_EQ(copy.find("free" + std::string("prof")), bytes.find("colrprof"));
}

// A hostile file naming more items than its item list can is refused before
// they are held, and leaves no copy.
TEST(HeifPrimaryCopy, RefusesAFileOfTooManyItems) {
  pellucora_testing::TempDir dir;
  Fixture f;
  f.location_count = 5000;
  pellucora_testing::write_file(dir / "in.heic", heif(f));
  auto made = pellucora_metadata::write_primary_picture_copy(dir / "in.heic", dir / "out.heic", false);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().text.find("the file has too many items"), std::string::npos) << made.error().text;
  EXPECT_FALSE(fs::exists(dir / "out.heic"));
}
