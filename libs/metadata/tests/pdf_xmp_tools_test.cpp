// A PDF's XMP kept in step with its document information, never stored a
// thousandfold larger than it came, and read only up to a bound: judged by
// exiftool and qpdf --check.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"
#include "strip_helpers.hpp"

using namespace pellucora_metadata;
using pellucora_testing::run_quiet;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;
using metadata_test::kWritePdf;

namespace {

// A one-page PDF whose Info and XMP say the same title, author and dates;
// the XMP packet is packed with Flate and padded with argv[2] blanks.
const std::string kPdfMaker = kWritePdf + R"py(
import sys, zlib
pad = int(sys.argv[2])
xmp = ('<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
       '<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
       '<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/"'
       ' xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmlns:pdf="http://ns.adobe.com/pdf/1.3/"'
       ' xmlns:exif="http://ns.adobe.com/exif/1.0/" exif:GPSLatitude="48,51.0N"'
       ' xmp:CreateDate="2001-02-03T04:05:06" xmp:ModifyDate="2001-02-03T04:05:06" pdf:Producer="Old producer">'
       '<dc:title><rdf:Alt><rdf:li xml:lang="x-default">Old title</rdf:li></rdf:Alt></dc:title>'
       '<dc:creator><rdf:Seq><rdf:li>Old author</rdf:li></rdf:Seq></dc:creator>'
       '</rdf:Description></rdf:RDF></x:xmpmeta>' + ' ' * pad + '<?xpacket end="w"?>').encode()
packed = zlib.compress(xmp, 9)
objs = [b'<< /Type /Catalog /Pages 2 0 R /Metadata 5 0 R >>', b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
        b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>',
        b'<< /Title (Old title) /Author (Old author) /Producer (Old producer) /CreationDate (D:20010203040506)'
        b' /ModDate (D:20010203040506) >>',
        b'<< /Type /Metadata /Subtype /XML /Filter /FlateDecode /Length %d >>\nstream\n' % len(packed) + packed +
        b'\nendstream']
write_pdf(objs, sys.argv[1])
)py";

// Runs exiftool with JSON output, all duplicate tags (-a) and family-1 group names (-G1), limited
// to XMP and PDF tags, so keys read like "XMP-dc:Title" or "PDF:Title". Parsing with exceptions
// off turns bad output into a discarded value instead of a throw. A non-array or empty array gives
// an empty object, and every value() lookup on it then returns its default "".
nlohmann::json tags_of(const fs::path& file) {
  auto j = nlohmann::json::parse(
      pellucora_testing::run_program({"exiftool", "-j", "-a", "-G1", "-XMP:all", "-PDF:all", file.string()}).out,
      nullptr, false);
  return j.is_array() && !j.empty() ? j[0] : nlohmann::json::object();
}

// Finds the first report entry whose name matches exactly. When none matches, EXPECT_NE records a
// failure that names the missing entry.
MetadataEntry& entry(MetadataReport& r, std::string_view name) {
  auto it = std::find_if(r.entries.begin(), r.entries.end(), [&](const MetadataEntry& e) { return e.name == name; });
  EXPECT_NE(it, r.entries.end()) << name;
  return *it;
}

}  // namespace

TEST(PdfXmpTools, SettingOrRemovingInfoEntriesLeavesNoOldTextInTheXmp) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("python3");
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  TempDir dir;
  const fs::path in = dir / "doc.pdf";
  // The last argument is the padding count passed to the Python script, so "0" gives a packet with
  // no extra blanks.
  ASSERT_EQ(run_quiet({"python3", "-c", kPdfMaker, in.string(), "0"}), 0);
  const auto before = tags_of(in);
  // Checks the input before any edit: exiftool must already see the XMP title and creator, or the
  // absence checks after the write would pass without proving anything.
  ASSERT_EQ(before.value("XMP-dc:Title", ""), "Old title") << before.dump(1);
  ASSERT_EQ(before.value("XMP-dc:Creator", ""), "Old author") << before.dump(1);

  auto r = read_metadata({}, in);
  ASSERT_TRUE(r) << r.error().text;
  // Entries carry the Info dictionary's key names, "Title" and "CreationDate". Their XMP
  // counterparts are dc:title and xmp:CreateDate.
  ASSERT_TRUE(set_entry_value(entry(*r, "Title"), "New title"));
  ASSERT_TRUE(set_entry_value(entry(*r, "CreationDate"), "2024-05-06 07:08:09"));
  // Removing Author means erasing its entry from the report, so write_metadata receives a report
  // with one entry fewer.
  std::erase_if(r->entries, [](const MetadataEntry& e) { return e.name == "Author"; });
  const fs::path out = dir / "edited.pdf";
  auto written = write_metadata(*r, {}, in, out);
  ASSERT_TRUE(written) << written.error().text;
  // qpdf --check exits with 0 only when it finds neither errors nor warnings in the written file.
  EXPECT_EQ(run_quiet({"qpdf", "--check", out.string()}), 0);
  const auto after = tags_of(out);
  EXPECT_EQ(after.value("PDF:Title", ""), "New title") << after.dump(1);
  // What the XMP says of a changed or removed entry is gone with the old text;
  // what it says of the others stays.
  EXPECT_FALSE(after.contains("XMP-dc:Title")) << after.dump(1);
  // CreateDate mirrors the changed CreationDate, and Creator mirrors the removed Author.
  EXPECT_FALSE(after.contains("XMP-xmp:CreateDate")) << after.dump(1);
  EXPECT_FALSE(after.contains("XMP-dc:Creator")) << after.dump(1);
  // ModifyDate, Producer and GPSLatitude belong to no changed or removed entry, so each must come
  // out equal to its value before the edit.
  EXPECT_EQ(after.value("XMP-xmp:ModifyDate", ""), before.value("XMP-xmp:ModifyDate", "")) << after.dump(1);
  EXPECT_EQ(after.value("XMP-pdf:Producer", ""), "Old producer") << after.dump(1);
  EXPECT_EQ(after.value("XMP-exif:GPSLatitude", ""), before.value("XMP-exif:GPSLatitude", "")) << after.dump(1);
}

TEST(PdfXmpTools, RemovingTheCameraKeepsThePacketPackedAndBoundsItsSize) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("python3");
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  TempDir dir;
  // padding is the blank count handed to the script as text. written says whether write_metadata
  // is expected to succeed.
  struct Case {
    const char* name;
    const char* padding;
    bool written;
  };
  // 4 MB of blanks pack to a few KB and do not come out unpacked; 64 MB
  // unpack past the bound.
  for (const Case c : {Case{"padded.pdf", "4000000", true}, Case{"bomb.pdf", "64000000", false}}) {
    // Prefixes every failure inside this iteration with the case's file name.
    SCOPED_TRACE(c.name);
    const fs::path in = dir / c.name;
    ASSERT_EQ(run_quiet({"python3", "-c", kPdfMaker, in.string(), c.padding}), 0);
    auto r = read_metadata({}, in);
    ASSERT_TRUE(r) << r.error().text;
    // Both steps are needed: remove_camera_fields trims the entries, and without_camera marks the
    // report itself.
    remove_camera_fields(r->entries);
    r->without_camera = true;
    const fs::path out = dir / (std::string("nocamera-") + c.name);
    auto written = write_metadata(*r, {}, in, out);
    // The oversized case must fail with the bound named in its message. continue then skips every
    // check that needs an output file.
    if (!c.written) {
      ASSERT_FALSE(written);
      EXPECT_NE(written.error().text.find("its XMP packet unpacks to more than 16 MiB"), std::string::npos)
          << written.error().text;
      continue;
    }
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(run_quiet({"qpdf", "--check", out.string()}), 0);
    // Allows at most 4096 bytes of growth. Writing the 4,000,000 blanks unpacked would exceed this
    // many times over, so passing shows the packet was compressed again.
    EXPECT_LT(fs::file_size(out), fs::file_size(in) + 4096) << "the padding came out unpacked";
    const auto after = tags_of(out);
    EXPECT_FALSE(after.contains("XMP-exif:GPSLatitude")) << after.dump(1);
    // Only the GPS property goes; the title in the same packet remains.
    EXPECT_EQ(after.value("XMP-dc:Title", ""), "Old title") << after.dump(1);
  }
}
