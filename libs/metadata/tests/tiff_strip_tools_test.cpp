// A TIFF's strip walks every directory a reader shows (the pages and the
// pictures their SubIFDs hold) and never writes over the header, judged by
// exiftool and ImageMagick reading the copy.
#include <gtest/gtest.h>

#include <algorithm>

#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"
#include "strip_helpers.hpp"

using namespace pellucora_metadata;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;
using metadata_test::capture;
using metadata_test::stripped;

namespace {

std::string le16(std::uint16_t v) { return {char(v & 0xff), char(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

struct Field {
  std::uint16_t tag, type;
  std::uint32_t count;
  std::string value;  // the bytes; inline when 4 or fewer
};

// A little-endian TIFF laid out in order: header, then each directory with
// its values right after it. `ifds[i]` fields may point at another directory
// by the value "@k" (its offset is filled in); the first is IFD0.
struct Tiff {
  std::vector<std::vector<Field>> ifds;
  std::string build() const {
    std::vector<std::uint32_t> at(ifds.size());
    std::uint32_t pos = 8;
    for (std::size_t i = 0; i < ifds.size(); ++i) {
      at[i] = pos;
      pos += 2 + 12 * std::uint32_t(ifds[i].size()) + 4;
      for (const auto& f : ifds[i])
        if (f.value.size() > 4 && f.value[0] != '@') pos += std::uint32_t(f.value.size() + (f.value.size() & 1));
    }
    std::string out = "II" + le16(42) + le32(at[0]);
    for (std::size_t i = 0; i < ifds.size(); ++i) {
      std::string table = le16(std::uint16_t(ifds[i].size()));
      std::string values;
      std::uint32_t value_at = at[i] + 2 + 12 * std::uint32_t(ifds[i].size()) + 4;
      for (const auto& f : ifds[i]) {
        table += le16(f.tag) + le16(f.type) + le32(f.count);
        if (f.value.starts_with("@")) {
          table += le32(at[std::stoul(f.value.substr(1))]);
        } else if (f.value.size() <= 4) {
          table += f.value + std::string(4 - f.value.size(), '\0');
        } else {
          table += le32(value_at + std::uint32_t(values.size()));
          values += f.value;
          if (f.value.size() & 1) values += '\0';
        }
      }
      table += le32(0);
      out += table + values;
    }
    return out;
  }
};

// The fields of an uncompressed 4x2 grey picture whose pixels lie at `pixels`.
std::vector<Field> picture_fields(std::uint32_t pixels) {
  return {{256, 3, 1, le16(4)}, {257, 3, 1, le16(2)},      {258, 3, 1, le16(8)}, {259, 3, 1, le16(1)},
          {262, 3, 1, le16(1)}, {273, 4, 1, le32(pixels)}, {277, 3, 1, le16(1)}, {278, 3, 1, le16(2)},
          {279, 4, 1, le32(8)}, {284, 3, 1, le16(1)}};
}

std::string ascii(std::string text) {
  text.push_back('\0');
  return text;
}

}  // namespace

TEST(TiffStripTools, ThePicturesOfSubIfdsLoseTheirTextsAndGps) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("convert");
  TempDir dir;
  // IFD0 (the page) points to IFD1, a reduced picture in its SubIFDs, which
  // carries a description, a make and a GPS directory (IFD2).
  Tiff tiff;
  tiff.ifds.resize(3);
  tiff.ifds[0] = picture_fields(0);
  tiff.ifds[0].push_back({330, 4, 1, "@1"});
  tiff.ifds[1] = picture_fields(0);
  tiff.ifds[1].insert(tiff.ifds[1].begin() + 5, {270, 2, 12, ascii("Secret text")});
  tiff.ifds[1].insert(tiff.ifds[1].begin() + 6, {271, 2, 10, ascii("AcmeMaker")});
  tiff.ifds[1].push_back({34853, 4, 1, "@2"});
  tiff.ifds[2] = {{1, 2, 2, ascii("N")}, {2, 5, 3, le32(48) + le32(1) + le32(51) + le32(1) + le32(0) + le32(1)}};
  std::string bytes = tiff.build();
  // The pixels at the end, and every strip offset pointing there.
  const std::uint32_t pixels = std::uint32_t(bytes.size());
  tiff.ifds[0][5].value = le32(pixels);
  tiff.ifds[1][7].value = le32(pixels);
  bytes = tiff.build() + std::string("\x10\x20\x30\x40\x50\x60\x70\x80", 8);
  const fs::path in = dir / "sub.tif";
  pellucora_testing::write_file(in, bytes);
  const std::string before = capture({"exiftool", "-a", "-G1", "-s", in.string()});
  ASSERT_NE(before.find("Secret text"), std::string::npos) << before;
  ASSERT_NE(before.find("GPSLatitude"), std::string::npos) << before;

  const fs::path out = dir / "stripped.tif";
  auto written = write_metadata(stripped(in), {}, in, out);
  ASSERT_TRUE(written) << written.error().text;
  const std::string after = capture({"exiftool", "-a", "-G1", "-s", out.string()});
  EXPECT_EQ(after.find("Secret"), std::string::npos) << after;
  EXPECT_EQ(after.find("AcmeMaker"), std::string::npos) << after;
  EXPECT_EQ(after.find("GPS"), std::string::npos) << after;
  EXPECT_NE(after.find("SubIFD"), std::string::npos) << "the reduced picture stays: " << after;
  const std::string copy = read_file(out);
  EXPECT_EQ(copy.find("Secret"), std::string::npos);
  EXPECT_EQ(copy.size(), bytes.size());
  EXPECT_EQ(capture({"convert", in.string() + "[0]", "gray:-"}), capture({"convert", out.string() + "[0]", "gray:-"}));
}

TEST(TiffStripTools, AValueClaimingTheHeaderIsRefused) {
  TempDir dir;
  Tiff tiff;
  tiff.ifds.resize(1);
  tiff.ifds[0] = picture_fields(0);
  tiff.ifds[0].insert(tiff.ifds[0].begin() + 5, {270, 2, 8, "@0"});  // 8 bytes at offset 8, fixed below
  std::string bytes = tiff.build();
  const std::uint32_t pixels = std::uint32_t(bytes.size());
  tiff.ifds[0][6].value = le32(pixels);
  bytes = tiff.build() + std::string(8, '\x40');
  // The description's offset: 0, the header itself.
  const std::size_t entry = 8 + 2 + 12 * 5;
  bytes.replace(entry + 8, 4, le32(0));
  const fs::path in = dir / "header.tif";
  pellucora_testing::write_file(in, bytes);
  // The program reads the description (exiftool calls its offset suspicious and skips it).
  auto read = read_metadata({}, in);
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_TRUE(std::any_of(read->entries.begin(), read->entries.end(),
                          [](const MetadataEntry& e) { return e.name == "ImageDescription"; }));

  const fs::path out = dir / "stripped.tif";
  auto written = write_metadata(stripped(in), {}, in, out);
  ASSERT_FALSE(written) << "the copy begins " << read_file(out).substr(0, 4);
  EXPECT_NE(written.error().text.find("its metadata claims the file's header"), std::string::npos)
      << written.error().text;
}
