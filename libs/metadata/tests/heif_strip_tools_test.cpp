// A HEIF's strip finds its metadata items whatever the version of their
// entries, drops a maker's trailer nothing points into, and refuses item boxes
// it cannot read, at once: judged by exiftool reading the copy.
#include <gtest/gtest.h>

#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"
#include "strip_helpers.hpp"

using namespace pellucora_metadata;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;
using metadata_test::be16;
using metadata_test::be32;
using metadata_test::box;
using metadata_test::capture;
using metadata_test::full_box;
using metadata_test::stripped;

namespace {

// Holds a GPS position as two attributes and a title inside dc:title, so exiftool shows
// "GPSLatitude" and "Secret title" before the strip, and the test can look for "GPS" and "Secret"
// after it.
const std::string kXmp =
    "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
    "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "exif:GPSLatitude=\"48,51.2N\" exif:GPSLongitude=\"2,17.4E\"><dc:title><rdf:Alt><rdf:li "
    "xml:lang=\"x-default\">Secret title</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta>"
    "<?xpacket end=\"w\"?>";
// The primary item's 20 bytes: a 4-byte length of 16, then 16 'P'. The test finds them by content
// to check that their offset in the copy matches the input.
const std::string kPicture = be32(16) + std::string(16, 'P');

struct Fixture {
  char xmp_version = 1;   // of the XMP item's `infe`: 0 or 1 name only its content type
  std::string locations;  // in place of the item locations' contents, when not empty
  std::string trailer;    // top-level boxes after `mdat`
};

// The head is built twice because the item offsets are fixed 4-byte fields: the first build only
// measures ftyp plus meta, and `at` adds mdat's 8-byte header to that size.
std::string heif(const Fixture& f) {
  auto build = [&](std::uint32_t at) {
    const std::string xmp_entry = f.xmp_version < 2
                                      ? be16(2) + be16(0) + std::string("XMP\0application/rdf+xml\0", 24)
                                      : be16(2) + be16(0) + "mime" + std::string("XMP\0application/rdf+xml\0", 24);
    const std::string iinf =
        full_box("iinf", be16(2) + full_box("infe", be16(1) + be16(0) + "hvc1" + std::string(1, '\0'), 2) +
                             full_box("infe", xmp_entry, f.xmp_version));
    // Version 0 locations, with 4-byte offsets and lengths and no base offset, for two items of
    // one extent each: item 1 (the picture) at `at`, and item 2 (the XMP) right after it.
    const std::string locations = f.locations.empty()
                                      ? std::string("\x44\x00", 2) + be16(2) + be16(1) + be16(0) + be16(1) + be32(at) +
                                            be32(std::uint32_t(kPicture.size())) + be16(2) + be16(0) + be16(1) +
                                            be32(at + std::uint32_t(kPicture.size())) + be32(std::uint32_t(kXmp.size()))
                                      : f.locations;
    // There are no iref or iprp boxes, only a handler, pitm naming item 1 as primary, the item
    // list and the locations.
    const std::string meta = full_box("meta", full_box("hdlr", be32(0) + "pict" + std::string(13, '\0')) +
                                                  full_box("pitm", be16(1)) + iinf + full_box("iloc", locations));
    return box("ftyp", std::string("heic") + be32(0) + "mif1heic") + meta;
  };
  const std::uint32_t at = std::uint32_t(build(0).size() + 8);
  return build(at) + box("mdat", kPicture + kXmp) + f.trailer;
}

}  // namespace

// The copy is shorter than the input by exactly the trailer, and "Secret" is gone from its bytes,
// so the XMP item is emptied in place, not cut out.
TEST(HeifStripTools, XmpItemsOfEveryEntryVersionAndAMakersTrailerGo) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  // This box comes after mdat, and no location in the file points into it.
  const std::string trailer = box("sefd", "Image_UTC_Data1593487679000 MCC 466 Taiwan");
  // Versions 0 and 1 write the entry without an item type, and version 2 writes it with "mime".
  for (const char version : {0, 1, 2}) {
    SCOPED_TRACE(int(version));
    const fs::path in = dir / ("v" + std::to_string(version) + ".heic");
    const std::string bytes = heif({version, {}, trailer});
    pellucora_testing::write_file(in, bytes);
    // The input is read first, so the checks for missing text after the strip really show a
    // removal and not a fixture that never held it.
    const std::string before = capture({"exiftool", "-a", "-G1", "-s", in.string()});
    ASSERT_NE(before.find("Secret title"), std::string::npos) << before;
    ASSERT_NE(before.find("GPSLatitude"), std::string::npos) << before;

    const fs::path out = dir / ("stripped-v" + std::to_string(version) + ".heic");
    auto written = write_metadata(stripped(in), {}, in, out);
    ASSERT_TRUE(written) << written.error().text;
    const std::string after = capture({"exiftool", "-a", "-G1", "-s", out.string()});
    EXPECT_EQ(after.find("Secret"), std::string::npos) << after;
    EXPECT_EQ(after.find("GPS"), std::string::npos) << after;
    EXPECT_EQ(after.find("Warning"), std::string::npos) << after;
    EXPECT_NE(after.find("PrimaryItemReference"), std::string::npos) << after;
    const std::string copy = read_file(out);
    EXPECT_EQ(copy.find("Secret"), std::string::npos);
    EXPECT_EQ(copy.find("Taiwan"), std::string::npos) << "the trailer stays";
    EXPECT_EQ(copy.size(), bytes.size() - trailer.size());
    // The picture's bytes stay where they were.
    EXPECT_EQ(copy.find(kPicture), bytes.find(kPicture));
  }
}

TEST(HeifStripTools, ItemBoxesThatCannotBeReadAreRefusedAtOnce) {
  TempDir dir;
  // 4,096 items of 65,535 extents each whose fields take no bytes: 268
  // million extents claimed in 33 KB.
  std::string free_extents = std::string("\x00\x00", 2) + be16(4096);
  // Each entry is an item id, data reference 0 and an extent count of 65535. No extent bytes
  // follow, because every field size is 0.
  for (std::uint16_t i = 1; i <= 4096; ++i) free_extents += be16(i) + be16(0) + be16(65535);
  struct Case {
    const char* name;
    Fixture fixture;
    const char* error;
    bool copy_refused;  // the copy of the primary picture keeps an entry it cannot read
  };
  // The first case keeps a readable item list but breaks the locations. The second gives the XMP
  // entry version 7, which takes the "mime" layout, with sound locations.
  const Case cases[] = {
      {"free-extents.heic", {2, free_extents, {}}, "the item locations are broken", true},
      {"unknown-entry.heic", {7, {}, {}}, "the item list is broken", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir / c.name;
    pellucora_testing::write_file(in, heif(c.fixture));
    // A report built by hand, with no entries and drop_unlisted set, asks for a full strip without
    // first reading the file.
    MetadataReport report;
    report.container = MetadataContainer::ReadOnlyPicture;
    report.drop_unlisted = true;
    auto written = write_metadata(report, {}, in, dir / (std::string("stripped-") + c.name));
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().text.find(c.error), std::string::npos) << written.error().text;
    // The copy of the primary picture reads the same boxes.
    auto primary = write_primary_picture_copy(in, dir / (std::string("primary-") + c.name), false);
    // An unknown entry version does not stop the primary copy, so this case only checks that the
    // copy succeeds and skips the error-text checks.
    if (!c.copy_refused) {
      EXPECT_TRUE(primary) << primary.error().text;
      continue;
    }
    ASSERT_FALSE(primary);
    EXPECT_NE(primary.error().text.find(c.error), std::string::npos) << primary.error().text;
  }
}
