// Entries, EXIF, segments and FFmpeg's texts, on data built here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "metadata_internal.hpp"
#include "pellucora/metadata/exif.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/metadata/segments.hpp"

using namespace pellucora_metadata;

namespace {

// Views the string's bytes as a span without copying, so the string must outlive every use of the
// span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The element count is passed apart from the bytes and is not checked against them, so each caller
// keeps the two consistent. For example, a RATIONAL with count 3 needs 24 bytes.
ExifField field(ExifContext c, std::uint16_t tag, std::uint16_t type, std::string bytes, std::uint32_t count,
                bool le = true) {
  ExifField f;
  f.context = c;
  f.tag = tag;
  f.type = type;
  f.bytes = std::move(bytes);
  f.count = count;
  f.little_endian = le;
  return f;
}

std::string le16(std::uint16_t v) { return {char(v & 0xff), char(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
// An EXIF RATIONAL is a numerator followed by a denominator, each four little-endian bytes, so
// rational(1, 125) is 8 bytes. Every builder here writes little-endian bytes, whatever `le` the
// field is given.
std::string rational(std::uint32_t n, std::uint32_t d) { return le32(n) + le32(d); }
// The terminating NUL is counted, as EXIF's ASCII type (2) requires: "Canon" becomes 6 bytes with
// count 6.
ExifField ascii(ExifContext c, std::uint16_t tag, std::string text) {
  text.push_back('\0');
  const auto n = static_cast<std::uint32_t>(text.size());
  return field(c, tag, 2, text, n);
}

// A camera's EXIF: orientation, make, model, software, a date, exposure, GPS.
std::vector<ExifField> camera_fields() {
  // Fills the TIFF, Exif, GPS and Interop contexts, so writing and parsing reach every sub-IFD.
  // Several tests below depend on the values: ResolutionUnit 2 makes XResolution show as "72
  // pixels per inch", 28/10 shows as "f/2.8", and the three GPS rationals show as "48 deg 51 min
  // 30.24 sec N". The order also sets the entry order that the Entries and Jpeg tests expect.
  return {
      ascii(ExifContext::Tiff, 271, "Canon"),
      ascii(ExifContext::Tiff, 272, "EOS \"5D\""),
      field(ExifContext::Tiff, 274, 3, le16(6), 1),
      field(ExifContext::Tiff, 282, 5, rational(72, 1), 1),
      field(ExifContext::Tiff, 296, 3, le16(2), 1),
      ascii(ExifContext::Tiff, 305, "Firmware 1.0"),
      field(ExifContext::Exif, 33434, 5, rational(1, 125), 1),
      field(ExifContext::Exif, 33437, 5, rational(28, 10), 1),
      ascii(ExifContext::Exif, 36867, "2024:05:06 07:08:09"),
      field(ExifContext::Exif, 37500, 7, std::string("maker\0note", 10), 10),
      ascii(ExifContext::Gps, 1, "N"),
      field(ExifContext::Gps, 2, 5, rational(48, 1) + rational(51, 1) + rational(3024, 100), 3),
      ascii(ExifContext::Interop, 1, "R98"),
  };
}

// The big-endian length counts its own two bytes but not the marker, so "a comment" (9 bytes) gets
// length 11.
std::string segment(std::uint8_t marker, const std::string& contents) {
  const std::size_t n = contents.size() + 2;
  return std::string{'\xFF', char(marker), char(n >> 8), char(n & 0xff)} + contents;
}

// The 0xFF 0x00 pair is a stuffed data byte, not a marker, so a reader that scans segments must
// pass over it to reach the final EOI.
const std::string kScan = "\x12\x34\xFF\x00\x56\xFF\xD0\x78\xFF\xD9";  // entropy data, a restart, the end

// A phone-style JPEG: JFIF, EXIF, XMP, IPTC, a comment, a Multi-Picture index
// counting the primary image and a preview appended after it.
struct PhoneJpeg {
  std::string bytes;
  // A complete JPEG of its own (SOI, a comment holding "preview", EOI) of 15 bytes, appended after
  // the primary image. The MPF index must point at it.
  std::string preview = std::string("\xFF\xD8\xFF\xFE\x00\x09preview\xFF\xD9", 15);
};

// The MPF TIFF has one IFD entry, tag 0xB002 of type UNDEFINED and count 32, holding two 16-byte
// picture entries. They are written as zeros first and filled in once the primary image's size is
// known.
PhoneJpeg phone_jpeg(const std::string& exif) {
  std::string mpf_tiff = std::string("II*\0", 4) + le32(8);
  // The value offset 8 + 2 + 12 + 4 = 26 is just past the TIFF header, the entry count, the single
  // entry and the next-IFD link.
  mpf_tiff += le16(1) + le16(0xB002) + le16(7) + le32(32) + le32(8 + 2 + 12 + 4) + le32(0);
  // This is 26, the same place the entry's offset names, so the 32 bytes that follow are the
  // entry's value.
  const std::size_t entries_at = mpf_tiff.size();
  mpf_tiff += std::string(32, '\0');
  std::string head = "\xFF\xD8";
  head += segment(0xE0, std::string("JFIF\0\x01\x02\0\0\x01\0\x01\0\0", 14));
  head += segment(0xE1, std::string("Exif\0\0", 6) + exif);
  head += segment(0xE1, "http://ns.adobe.com/xap/1.0/" + std::string(1, '\0') + "<x:xmpmeta/>");
  // The extended-XMP signature is 35 bytes with its NUL, followed by a 16-character id. The strip
  // test checks that this segment leaves together with the main XMP.
  head += segment(0xE1, std::string("http://ns.adobe.com/xmp/extension/\0", 35) + "0123456789abcdef<extended/>");
  head += segment(0xED, "Photoshop 3.0" + std::string(1, '\0') + "8BIM");
  head += segment(0xFE, "a comment");
  // head.size() is where the APP2 marker will start. The marker and length (4) and "MPF\0" (4)
  // come before the TIFF header, and MPF offsets are measured from that header.
  const std::size_t mpf_at = head.size() + 4 + 4;  // the TIFF header inside the APP2
  head += segment(0xE2, std::string("MPF\0", 4) + mpf_tiff);
  head += segment(0xDB, std::string(65, '\x01'));
  // picture_header_size expects 32 by 16 from this frame header.
  head += segment(0xC0, std::string("\x08\x00\x10\x00\x20\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 15));
  head += segment(0xDA, std::string("\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00", 10));
  PhoneJpeg p;
  p.bytes = head + kScan;
  // The primary image ends with the EOI inside kScan, so its size is the whole file up to the
  // preview.
  const std::size_t primary = p.bytes.size();
  p.bytes += p.preview;
  // Fill in the index: the primary image's size, the preview's size and offset from the TIFF header.
  std::string entries = le32(0x030000) + le32(static_cast<std::uint32_t>(primary)) + le32(0) + le32(0);
  entries += le32(0x010002) + le32(static_cast<std::uint32_t>(p.preview.size())) +
             le32(static_cast<std::uint32_t>(primary - mpf_at)) + le32(0);
  // The replacement is exactly 32 bytes, so no other offset in the file moves.
  p.bytes.replace(mpf_at + entries_at, 32, entries);
  return p;
}

// The index of a written JPEG: the primary size, and the preview's offset made absolute.
std::pair<std::uint32_t, std::size_t> mpf_of(const std::string& jpeg) {
  // Takes the first "MPF\0" in the file and reads its values as four-byte words copied straight
  // from the data.
  const auto app2 = jpeg.find(std::string("MPF\0", 4));
  const std::size_t tiff = app2 + 4;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, jpeg.data() + at, 4);
    return v;
  };
  // tiff + 8 + 2 + 8 is the value offset of the first entry of an IFD at offset 8 (past the count,
  // tag, type and count), so this relies on MPEntry being the IFD's first entry.
  const std::size_t entries = tiff + u32(tiff + 8 + 2 + 8);
  // The first picture entry's size field is 4 bytes in. The second entry's offset field is 16 + 8
  // bytes in, made absolute by adding the TIFF header's position.
  return {u32(entries + 4), tiff + u32(entries + 16 + 8)};
}

// On failure it records a test failure and returns an empty report, so the caller's later checks
// run against no entries instead of crashing.
MetadataReport picture_report(const std::string& bytes) {
  auto report = read_picture_metadata(bytes_of(bytes), "photo.jpg");
  EXPECT_TRUE(report.has_value()) << (report ? "" : report.error().text);
  return report ? std::move(*report) : MetadataReport{};
}

// Public names such as "image/Make", with "#2" and upward for repeats.
std::vector<std::string> names(const MetadataReport& r) { return metadata_field_names(r.entries); }

}  // namespace

// Both byte orders are tried. Values are compared through exif_display, not as raw bytes, so the
// check does not depend on the byte order the parsed bytes are kept in.
TEST(Exif, WrittenFieldsReadBackUnchangedInBothByteOrders) {
  for (bool le : {true, false}) {
    auto fields = camera_fields();
    auto data = write_exif(fields, le);
    ASSERT_TRUE(data) << data.error();
    // The strict parse (true) must accept what write_exif produced.
    auto parsed = parse_exif(bytes_of(*data), true);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->little_endian, le);
    ASSERT_EQ(parsed->fields.size(), fields.size());
    for (const auto& f : fields) {
      auto it = std::find_if(parsed->fields.begin(), parsed->fields.end(),
                             [&](const ExifField& g) { return g.tag == f.tag && g.context == f.context; });
      ASSERT_NE(it, parsed->fields.end()) << f.tag;
      // The whole field list is passed because some values, such as XResolution, take their unit
      // from another field.
      EXPECT_EQ(exif_display(*it, parsed->fields), exif_display(f, fields)) << f.tag;
    }
  }
}

TEST(Exif, ShowsValuesWithTheirUnits) {
  auto fields = camera_fields();
  struct Case {
    std::uint16_t tag;
    ExifContext context;
    const char* name;
    const char* shown;
  } cases[] = {
      {272, ExifContext::Tiff, "Model", "\"EOS \\\"5D\\\"\""},
      {274, ExifContext::Tiff, "Orientation", "row 0 at right and column 0 at top"},
      {282, ExifContext::Tiff, "XResolution", "72 pixels per inch"},
      {33434, ExifContext::Exif, "ExposureTime", "1/125 s"},
      {33437, ExifContext::Exif, "FNumber", "f/2.8"},
      {36867, ExifContext::Exif, "DateTimeOriginal", "2024-05-06 07:08:09"},
      {37500, ExifContext::Exif, "MakerNote", "0x6d616b6572006e6f7465"},
      {2, ExifContext::Gps, "GPSLatitude", "48 deg 51 min 30.24 sec N"},
  };
  for (const auto& c : cases) {
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const ExifField& f) { return f.tag == c.tag && f.context == c.context; });
    ASSERT_NE(it, fields.end());
    EXPECT_EQ(exif_tag_name(c.context, c.tag), c.name);
    EXPECT_EQ(exif_display(*it, fields), c.shown) << c.name;
  }
  // An unknown tag is named by its context and number.
  EXPECT_EQ(exif_tag_name(ExifContext::Exif, 1234), "Tag(Exif, 1234)");
  // A unit that names a missing field says so.
  std::vector<ExifField> alone = {field(ExifContext::Tiff, 282, 5, rational(300, 1), 1)};
  // Without a ResolutionUnit field, the display says which field is missing instead of guessing a
  // unit.
  EXPECT_EQ(exif_display(alone[0], alone), "300 pixels per [ResolutionUnit missing]");
}

TEST(Exif, HostileDataNeverReadsOutsideOrLoops) {
  // IFD0 points at itself as the next IFD, and its one field claims data far outside.
  std::string tiff = std::string("II*\0", 4) + le32(8) + le16(2);
  tiff += le16(271) + le16(2) + le32(100000) + le32(0x7ffffff0);
  tiff += le16(274) + le16(3) + le32(1) + le16(6) + le16(0);
  tiff += le32(8);
  // The lenient parse keeps what it can. The strict parse on the same bytes must fail outright.
  auto lenient = parse_exif(bytes_of(tiff), false);
  ASSERT_TRUE(lenient);
  ASSERT_EQ(lenient->fields.size(), 1u);  // the orientation survives, the broken field does not
  EXPECT_EQ(lenient->fields[0].tag, 274);
  EXPECT_FALSE(parse_exif(bytes_of(tiff), true));
  // An unknown byte-order mark is refused even when lenient.
  EXPECT_FALSE(parse_exif(bytes_of(std::string("XX*\0\0\0\0\0", 8)), false));
  // A header cut off before its IFD0 offset is refused.
  EXPECT_FALSE(parse_exif(bytes_of(std::string("II*\0", 4)), false));
}

// keep_orientation_only leaves exactly the Orientation entry. remove_camera_fields takes Make,
// Model, Software, the maker note and all of GPS, and keeps the rest in their original order.
TEST(Entries, FiltersKeepOrientationOrDropTheCamera) {
  ExifData data{true, camera_fields()};
  auto entries = metadata_report_entries(data);
  auto stripped = entries;
  keep_orientation_only(stripped);
  ASSERT_EQ(stripped.size(), 1u);
  EXPECT_EQ(stripped[0].name, "Orientation");

  auto no_camera = entries;
  remove_camera_fields(no_camera);
  std::vector<std::string> left;
  for (const auto& e : no_camera) left.push_back(group_text(e.group) + "/" + e.name);
  EXPECT_EQ(left, (std::vector<std::string>{"image/Orientation", "image/XResolution", "image/ResolutionUnit",
                                            "exif/ExposureTime", "exif/FNumber", "exif/DateTimeOriginal",
                                            "interop/InteroperabilityIndex"}));
  std::vector<MetadataEntry> none;
  // Filtering an empty list leaves it empty.
  keep_orientation_only(none);
  EXPECT_TRUE(none.empty());
}

// Only an exact repeat of group and name gets a suffix, counted in order of appearance. The
// chapter's "title" is in another group and gets none. Track names carry the track number and the
// lowercased kind.
TEST(Entries, PublicNamesCountRepeats) {
  std::vector<MetadataEntry> entries = {
      text_metadata_entry("title", "a", MetadataGroup::file()),
      text_metadata_entry("handler_name", "v", MetadataGroup::track("Video", 1)),
      text_metadata_entry("language", "eng", MetadataGroup::track("Audio", 2)),
      text_metadata_entry("title", "c", MetadataGroup::chapter(1)),
      text_metadata_entry("title", "b", MetadataGroup::file()),
      text_metadata_entry("title", "b", MetadataGroup::file()),
  };
  EXPECT_EQ(metadata_field_names(entries),
            (std::vector<std::string>{"file/title", "track1-video/handler_name", "track2-audio/language",
                                      "chapter1/title", "file/title#2", "file/title#3"}));
}

// Strips a phone-style JPEG down to its orientation and checks three things: the image data and
// appended preview are kept byte for byte, every text segment is gone, and the MPF index still
// points at the preview after the segments in front shrank.
TEST(Jpeg, StripKeepsOrientationImageDataAndAConsistentPreviewIndex) {
  auto exif = write_exif(camera_fields(), true);
  ASSERT_TRUE(exif);
  PhoneJpeg phone = phone_jpeg(*exif);
  MetadataReport report = picture_report(phone.bytes);
  EXPECT_TRUE(report.exif_little_endian);
  auto listed = names(report);
  for (const char* n : {"image/Make", "gps/GPSLatitude", "file/XMP", "file/IPTC", "file/Comment"}) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), n), listed.end()) << n;
  }
  keep_orientation_only(report.entries);
  auto out = rewrite_picture(report, bytes_of(phone.bytes), "photo.jpg");
  ASSERT_TRUE(out) << out.error().text;
  MetadataReport again = picture_report(*out);
  ASSERT_EQ(names(again), std::vector<std::string>{"image/Orientation"});
  EXPECT_EQ(again.entries[0].value, "row 0 at right and column 0 at top");
  // Image data and the appended preview are the same bytes.
  EXPECT_TRUE(out->ends_with(kScan + phone.preview));
  EXPECT_EQ(out->find("xmpmeta"), std::string::npos);
  EXPECT_EQ(out->find("<extended/>"), std::string::npos);  // extended XMP goes with the XMP
  EXPECT_EQ(out->find("a comment"), std::string::npos);
  EXPECT_EQ(out->find("8BIM"), std::string::npos);
  // The primary image is now shorter. Its recorded size and the preview's offset must both follow,
  // or readers would miss the preview.
  auto [primary, preview_at] = mpf_of(*out);
  EXPECT_EQ(primary, out->size() - phone.preview.size());
  EXPECT_EQ(out->substr(preview_at, phone.preview.size()), phone.preview);
}

// The EXIF is big-endian and has no orientation.
TEST(Jpeg, WithoutOrientationTheExifSegmentGoesAndUnchangedTextKeepsItsBytes) {
  std::vector<ExifField> fields = {ascii(ExifContext::Tiff, 271, "Canon"), ascii(ExifContext::Tiff, 315, "Ann")};
  auto exif = write_exif(fields, false);
  ASSERT_TRUE(exif);
  PhoneJpeg phone = phone_jpeg(*exif);
  MetadataReport report = picture_report(phone.bytes);
  EXPECT_FALSE(report.exif_little_endian);
  // Rewriting an unchanged report must reproduce the EXIF block exactly.
  auto kept = report;
  auto out = rewrite_picture(kept, bytes_of(phone.bytes), "photo.jpg");
  ASSERT_TRUE(out);
  // Nothing changed: the EXIF block is written back byte for byte.
  EXPECT_NE(out->find(*exif), std::string::npos);

  // entries[1] is the Artist (tag 315) because entries follow the field order. The written value
  // reads back quoted like every ASCII value.
  report.entries[1].value = "Bob";  // image/Artist set by the user
  auto edited = rewrite_picture(report, bytes_of(phone.bytes), "photo.jpg");
  ASSERT_TRUE(edited);
  MetadataReport again = picture_report(*edited);
  ASSERT_EQ(again.entries.size(), report.entries.size());
  EXPECT_EQ(again.entries[0].value, "\"Canon\"");
  EXPECT_EQ(again.entries[1].value, "\"Bob\"");

  // With no orientation to keep, no entries are left, and no Exif APP1 is written at all.
  keep_orientation_only(report.entries);
  auto stripped = rewrite_picture(report, bytes_of(phone.bytes), "photo.jpg");
  ASSERT_TRUE(stripped);
  EXPECT_EQ(stripped->find(std::string("Exif\0\0", 6)), std::string::npos);
}

// A 70000-byte Make cannot fit in one APP segment, whose length field tops out at 65535 including
// itself. The rewrite must fail with a message, not cut the value.
TEST(Jpeg, ExifTooLargeForOneSegmentIsAnError) {
  auto exif = write_exif(camera_fields(), true);
  PhoneJpeg phone = phone_jpeg(*exif);
  MetadataReport report = picture_report(phone.bytes);
  for (auto& e : report.entries) {
    if (e.name == "Make") e.value = std::string(70000, 'x');
  }
  auto out = rewrite_picture(report, bytes_of(phone.bytes), "photo.jpg");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text.find("too large"), std::string::npos) << out.error().text;
}

// Each error begins with the name passed in. The cases are an APP1 with a single length byte, an
// APP1 claiming 65535 bytes with one present, and a GIF signature.
TEST(Jpeg, BrokenFilesGiveClearErrors) {
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {std::string("\xFF\xD8\xFF\xE1\x00", 5), "x.jpg: truncated JPEG segment length"},
      {std::string("\xFF\xD8\xFF\xE1\xFF\xFF\x00", 7), "x.jpg: truncated JPEG segment"},
      {"GIF89a....", "x.jpg: not a JPEG, PNG or WebP file"},
  };
  for (const auto& c : cases) {
    auto r = read_picture_metadata(bytes_of(c.bytes), "x.jpg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST(Png, ExifGoesRightAfterTheHeaderAndTextChunksFollowTheirEntries) {
  // The length is big-endian and the CRC is a fixed placeholder of four letters.
  auto chunk = [](std::string id, std::string data) {
    std::string n = {char(data.size() >> 24), char(data.size() >> 16), char(data.size() >> 8), char(data.size())};
    return n + id + data + "CRC!";
  };
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", std::string(13, '\x01')) +
                    chunk("tEXt", std::string("Software\0abc", 12)) + chunk("iTXt", std::string("Title\0\0\0\0\0x", 11)) +
                    chunk("IDAT", "pixels") + chunk("IEND", "");
  MetadataReport report = picture_report(png);
  ASSERT_EQ(names(report), (std::vector<std::string>{"file/Software", "file/Title"}));
  // A tEXt chunk is listed by its data size (12 bytes), not by its text.
  EXPECT_EQ(report.entries[0].value, "12 bytes");
  report.entries.erase(report.entries.begin());  // drop Software, keep Title
  // Puts an orientation entry first. The rewrite must place the eXIf chunk right after IHDR, drop
  // the removed tEXt chunk and keep iTXt in place.
  report.entries.insert(report.entries.begin(), metadata_report_entries(ExifData{true, {field(ExifContext::Tiff, 274, 3, le16(3), 1)}})[0]);
  auto out = rewrite_picture(report, bytes_of(png), "x.png");
  ASSERT_TRUE(out);
  auto parsed = parse_picture(bytes_of(*out));
  ASSERT_TRUE(parsed);
  std::vector<std::string> ids;
  for (const auto& c : parsed->chunks) ids.emplace_back(c.name());
  EXPECT_EQ(ids, (std::vector<std::string>{"IHDR", "eXIf", "iTXt", "IDAT", "IEND"}));
  // The IDAT chunk, placeholder CRC included, comes through unchanged.
  EXPECT_NE(out->find("pixelsCRC!"), std::string::npos);  // untouched chunks keep their bytes
}

TEST(Webp, ASimpleFileGainsTheExtendedHeaderWithExif) {
  // A lossy VP8 frame header whose width 320 and height 200 must survive the change of container
  // form.
  std::string vp8 = std::string("\x00\x00\x00\x9d\x01\x2a", 6) + le16(320) + le16(200) + "data";
  std::string webp = "RIFF" + le32(static_cast<std::uint32_t>(4 + 8 + vp8.size())) + "WEBP" + "VP8 " +
                     le32(static_cast<std::uint32_t>(vp8.size())) + vp8;
  MetadataReport report = picture_report(webp);
  // A simple lossy WebP has no metadata to list.
  EXPECT_TRUE(report.entries.empty());
  report.entries = metadata_report_entries(ExifData{true, {field(ExifContext::Tiff, 274, 3, le16(8), 1)}});
  report.exif_little_endian = true;
  auto out = rewrite_picture(report, bytes_of(webp), "x.webp");
  ASSERT_TRUE(out);
  auto parsed = parse_picture(bytes_of(*out));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->chunks.size(), 3u);
  EXPECT_EQ(parsed->chunks[0].name(), "VP8X");
  // The VP8X flags byte carries only the EXIF bit here.
  EXPECT_EQ(parsed->chunks[0].data[0], 0x08);
  EXPECT_EQ(picture_header_size(bytes_of(*out)), (std::pair<std::uint32_t, std::uint32_t>{320, 200}));
  EXPECT_EQ(names(picture_report(*out)), std::vector<std::string>{"image/Orientation"});
  // Dropping the EXIF again brings back the simple form.
  report.entries.clear();
  // With no entries left, the VP8X wrapper goes and the original simple file returns byte for
  // byte.
  auto simple = rewrite_picture(report, bytes_of(*out), "x.webp");
  ASSERT_TRUE(simple);
  EXPECT_EQ(*simple, webp);
}

TEST(PictureHeader, SizesComeFromHeadersOnly) {
  // The PNG stops right after the IHDR width and height (0x9c40 = 40000 each), so only the header
  // is needed.
  std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + std::string("\x00\x00\x9c\x40\x00\x00\x9c\x40", 8);
  EXPECT_EQ(picture_header_size(bytes_of(png)), (std::pair<std::uint32_t, std::uint32_t>{40000, 40000}));
  auto exif = write_exif(camera_fields(), true);
  EXPECT_EQ(picture_header_size(bytes_of(phone_jpeg(*exif).bytes)), (std::pair<std::uint32_t, std::uint32_t>{32, 16}));
  // GIF's logical screen size is two little-endian 16-bit words after the signature.
  EXPECT_EQ(picture_header_size(bytes_of(std::string("GIF89a\x05\x00\x07\x00", 10))),
            (std::pair<std::uint32_t, std::uint32_t>{5, 7}));
  // QOI gives width and height as big-endian 32-bit words after "qoif".
  EXPECT_EQ(picture_header_size(bytes_of(std::string("qoif\0\0\x01\0\0\0\0\x02\x04\0", 14))),
            (std::pair<std::uint32_t, std::uint32_t>{256, 2}));
  // A comment line and spaces between PPM header tokens are skipped.
  EXPECT_EQ(picture_header_size(bytes_of(std::string("P6\n# made here\n 640 480\n255\n"))),
            (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
  // Two directory entries. The expected 256 by 256 is the second entry, whose zero width and
  // height bytes stand for 256 under the ICO convention, so the largest entry is the one reported.
  std::string ico("\0\0\x01\0\x02\0", 6);
  ico += std::string("\x10\x10", 2) + std::string(14, '\0') + std::string("\0\0", 2) + std::string(14, '\0');
  EXPECT_EQ(picture_header_size(bytes_of(ico)), (std::pair<std::uint32_t, std::uint32_t>{256, 256}));
  // A width too large for 32 bits is refused, not wrapped.
  EXPECT_FALSE(picture_header_size(bytes_of(std::string("P6\n99999999999 1\n"))));
  EXPECT_FALSE(picture_header_size(bytes_of(std::string("nothing here at all"))));
}

TEST(Pdf, TextStringsDecodeFromUtf16OrLatin1) {
  // A BOM marks UTF-16BE; the surrogate pair becomes one four-byte UTF-8 character, and the
  // trailing zero unit is dropped.
  EXPECT_EQ(pdf_text_value(std::string("\xFE\xFF\x00\x43\x00\xE9\xD8\x3D\xDE\x00\x00", 11)), "C\xC3\xA9\xF0\x9F\x98\x80");
  // Without a BOM, each byte is read as Latin-1.
  EXPECT_EQ(pdf_text_value("Gr\xFCn"), "Gr\xC3\xBCn");
  // A high surrogate with no low one becomes U+FFFD.
  EXPECT_EQ(pdf_text_value(std::string("\xFE\xFF\xD8\x00", 4)), "\xEF\xBF\xBD");
}

TEST(FfmpegReport, ReadsTagsStreamsAndChaptersOfTheFirstInputOnly) {
  const char* text =
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':\n"
      "  Metadata:\n"
      "    title           : First line\n"
      "                    : second\n"
      "    comment         :   spaced\n"
      "  Duration: 00:00:30.00, start: 0.000000, bitrate: 100 kb/s\n"
      "  Chapters:\n"
      "    Chapter #0:0: start 12.500000, end 30.000000\n"
      "      Metadata:\n"
      "        title           : Intro\n"
      "  Stream #0:0[0x1](und): Video: h264 (avc1 / 0x31637661), yuv420p, 64x48\n"
      "    Metadata:\n"
      "      handler_name    : VideoHandler\n"
      "  Stream #0:1[0x2](eng): Audio: aac, 44100 Hz, mono\n"
      "  Stream #0:2: Something: odd\n"
      "    Metadata:\n"
      "      note            : x\n"
      "Stream mapping:\n"
      "  Stream #0:0 -> #0:0 (copy)\n"
      "Output #0, mp4, to 'b.mp4':\n"
      "  Metadata:\n"
      "    title           : never\n";
  MetadataReport r;
  // Only the Input #0 section is read, so the Output section's title never shows. A continuation
  // line joins its value with a line feed, and spaces beyond the one after the colon are kept.
  parse_ffmpeg_report(text, r);
  // The stream count takes in the audio stream, which has no tags, and the stream of unknown kind,
  // whose tags land under "data".
  EXPECT_EQ(r.stream_count, 3u);
  ASSERT_EQ(r.chapters.size(), 1u);
  EXPECT_EQ(r.chapters[0], (std::pair<double, double>{12.5, 30.0}));
  EXPECT_EQ(names(r), (std::vector<std::string>{"file/title", "file/comment", "chapter1/title",
                                                "track1-video/handler_name", "track3-data/note"}));
  EXPECT_EQ(r.entries[0].value, "First line\nsecond");
  EXPECT_EQ(r.entries[1].value, "  spaced");
  // A missing key, or a value that does not start with a number, gives 0.
  EXPECT_EQ(number_after("0:0: start 1.5", "end"), 0.0);
  EXPECT_EQ(number_after("start x1, end 2", "start"), 0.0);
}

TEST(FfmpegMetadata, TextEscapesValuesAndKeepsStreamsAndChaptersInPlace) {
  MetadataReport r;
  r.container = MetadataContainer::Media;
  r.stream_count = 3;
  // Chapter times become milliseconds in the text: 12.5 s gives 12500, and 0.0005 s gives 1.
  r.chapters = {{12.5, 30.0}, {0.0005, 1.0}};
  r.entries = {text_metadata_entry("title", "a=b;c", MetadataGroup::file()),
               text_metadata_entry("comment", "one\ntwo", MetadataGroup::file()),
               text_metadata_entry("language", "eng", MetadataGroup::track("Audio", 3)),
               text_metadata_entry("title", "Intro", MetadataGroup::chapter(1))};
  // '=', ';' and a line feed get a backslash. An empty [STREAM] section is still written for each
  // stream, so the third stream's tags stay with the third stream.
  EXPECT_EQ(ffmetadata_text(r),
            ";FFMETADATA1\ntitle=a\\=b\\;c\ncomment=one\\\ntwo\n[STREAM]\n[STREAM]\n[STREAM]\nlanguage=eng\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=12500\nEND=30000\ntitle=Intro\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1\nEND=1000\n");
  // '#', ';', '=', a backslash, a carriage return and a NUL are each preceded by a backslash.
  EXPECT_EQ(ffmetadata_escape(std::string("#;=\\\r\0x", 7)), std::string("\\#\\;\\=\\\\\\\r\\", 11) + '\0' + "x");
  // '[' is escaped only at the start of a value, where the reader would take it for a section
  // header.
  EXPECT_EQ(ffmetadata_escape("[CHAPTER]"), "\\[CHAPTER]");
  EXPECT_EQ(ffmetadata_escape("a[0]"), "a[0]");
  // The work file's extension is replaced by ".ffmeta.txt" in the same directory.
  EXPECT_EQ(ffmetadata_path("/w/work.mp4"), "/w/work.ffmeta.txt");
  auto args = ffmetadata_args(r, "-in.mp4", "/w/work.ffmeta.txt", "/w/out.mp4");
  const std::vector<std::string> tail = {"-map_metadata:s:0", "1:s:0", "-map_metadata:s:1", "1:s:1",
                                         "-map_metadata:s:2", "1:s:2", "-fflags",  "+bitexact",
                                         "/w/out.mp4"};
  ASSERT_GE(args.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(args.end() - tail.size(), args.end()), tail);
  // The input is made absolute, so a name starting with '-' cannot be taken as an option.
  EXPECT_TRUE(std::filesystem::path(args[4]).is_absolute()) << args[4];  // "-in.mp4" can never be an option
  // Dropping every text entry still keeps one section for each stream and chapter, so chapter
  // times survive.
  keep_orientation_only(r.entries);
  EXPECT_EQ(ffmetadata_text(r),
            ";FFMETADATA1\n[STREAM]\n[STREAM]\n[STREAM]\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=12500\nEND=30000\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1\nEND=1000\n");
}

// FFmpeg shows a stream's language beside the stream, not among its tags, and
// turns an MP4's chapter text track into a data stream the muxer makes anew.
TEST(FfmpegMetadata, LanguagesAndTheChapterTrackComeThroughTheRewrite) {
  const std::string text =
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':\n"
      "  Chapters:\n"
      "    Chapter #0:0: start 0.000000, end 1.000000\n"
      "  Stream #0:0[0x1](und): Video: h264 (avc1 / 0x31637661), yuv420p, 64x48\n"
      "  Stream #0:1[0x2](eng): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono (default)\n"
      "    Metadata:\n"
      "      handler_name    : SoundHandler\n"
      "  Stream #0:2[0x3](eng): Data: bin_data (text / 0x74786574), 0 kb/s\n"
      "  Stream #0:3(fre): Subtitle: mov_text (tx3g / 0x67337874)\n";
  MetadataReport r;
  r.container = MetadataContainer::Media;
  parse_ffmpeg_report(text, r);
  // The stream count and list include the subtitle stream, which has no Metadata block.
  ASSERT_EQ(r.stream_count, 4u);
  ASSERT_EQ(r.streams.size(), 4u);
  EXPECT_EQ(r.streams[0].language, "und");
  EXPECT_EQ(r.streams[1].language, "eng");
  EXPECT_EQ(r.streams[3].language, "fre");
  // The data stream holding text is marked as the chapter track.
  EXPECT_EQ(std::vector<bool>({r.streams[0].chapter_track, r.streams[1].chapter_track, r.streams[2].chapter_track,
                               r.streams[3].chapter_track}),
            std::vector<bool>({false, false, true, false}));
  // Languages come from the stream lines. "und" is not written, and the chapter track's "eng" is
  // written in its own section.
  EXPECT_EQ(ffmetadata_text(r),
            ";FFMETADATA1\n[STREAM]\n[STREAM]\nhandler_name=SoundHandler\nlanguage=eng\n[STREAM]\nlanguage=eng\n"
            "[STREAM]\nlanguage=fre\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\n");
  // A language set as a tag is the one written.
  r.entries.push_back(text_metadata_entry("language", "ger", MetadataGroup::track("Subtitle", 4)));
  // A language entry given as a tag wins over the language read from the stream line.
  EXPECT_NE(ffmetadata_text(r).find("[STREAM]\nlanguage=ger\n[CHAPTER]"), std::string::npos) << ffmetadata_text(r);

  auto args = ffmetadata_args(r, "/w/a.mp4", "/w/work.ffmeta.txt", "/w/out.mp4");
  // The chapter track (-0:2) is left out, so output stream 2 takes its tags from the metadata
  // file's fourth section (1:s:3).
  const std::vector<std::string> middle = {"-map", "0", "-map", "-0:2", "-c", "copy", "-map_metadata", "1",
                                           "-map_chapters", "1", "-map_metadata:s:0", "1:s:0",
                                           "-map_metadata:s:1", "1:s:1", "-map_metadata:s:2", "1:s:3",
                                           "-fflags", "+bitexact", "/w/out.mp4"};
  ASSERT_GE(args.size(), middle.size());
  EXPECT_EQ(std::vector<std::string>(args.end() - middle.size(), args.end()), middle);
}

TEST(ReadOnlyPictures, CannotBeWritten) {
  MetadataReport r;
  r.container = MetadataContainer::ReadOnlyPicture;
  // A read-only picture format is refused before any file is touched.
  auto w = write_metadata(r, {}, "a.tif", "b.tif");
  ASSERT_FALSE(w);
  // Field by field; stripped whole they can be, so the refusal says how.
  EXPECT_EQ(w.error().text,
            "this image format's metadata cannot be written field by field: a TIFF, HEIF or AVIF picture can only "
            "lose all of it (strip, or metadata --remove-all)");
}

TEST(Media, WithoutFfmpegTheToolIsMissing) {
  // With no tool paths, reading a media file reports the tool as not found instead of failing some
  // other way.
  auto r = read_metadata({}, "clip.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, pellucora_core::EngineError::Kind::ToolNotFound);
}

TEST(Exif, AMakerNoteKeepsItsPlaceAndHostileOffsetsInItAreHarmless) {
  // IFD0 (Make, Exif pointer), the Exif IFD (ExposureTime, MakerNote), then a
  // Nikon-style note whose preview IFD points back at itself and whose text
  // claims more bytes than there are.
  const std::string note = std::string("Nikon\0\x02\x10\0\0II*\0", 14) + le32(8) + le16(2) + le16(0x0004) + le16(2) +
                           le32(0xfffffff0) + le32(0x7fffffff) +         // a huge text
                           le16(0x0011) + le16(4) + le32(1) + le32(8) +  // a loop
                           le32(0);
  // 8 + 2 + 24 + 4 + 6 = 44: the Exif IFD starts after IFD0 and the 6 bytes of "Canon\0".
  const std::uint32_t exif_at = 8 + 2 + 2 * 12 + 4 + 6;  // after IFD0 and "Canon\0"
  // 44 + 2 + 24 + 4 + 8 = 82: the note follows the Exif IFD and the 8-byte ExposureTime rational
  // stored at 44 + 30 = 74.
  const std::uint32_t note_at = exif_at + 2 + 2 * 12 + 4 + 8;
  std::string tiff = std::string("II*\0", 4) + le32(8) + le16(2) + le16(271) + le16(2) + le32(6) + le32(8 + 30) +
                     le16(0x8769) + le16(4) + le32(1) + le32(exif_at) + le32(0) + std::string("Canon\0", 6);
  tiff += le16(2) + le16(33434) + le16(5) + le32(1) + le32(exif_at + 30) + le16(37500) + le16(7) +
          le32(static_cast<std::uint32_t>(note.size())) + le32(note_at) + le32(0) + rational(1, 125) + note;
  // Checks that the offsets worked out above match the bytes actually built.
  ASSERT_EQ(tiff.size(), note_at + note.size());

  auto data = parse_exif(bytes_of(tiff), false);
  ASSERT_TRUE(data) << data.error();
  auto is_note = [](const ExifField& f) { return f.tag == 37500; };
  auto found = std::find_if(data->fields.begin(), data->fields.end(), is_note);
  ASSERT_NE(found, data->fields.end());
  // The parsed note keeps the offset where it was found, so the writer can put it back there.
  EXPECT_EQ(found->offset, note_at);

  // Written back with the Make gone (so everything in front of the note shrinks)
  // and with a longer Make (so it grows): the note stays where it was, whole.
  for (const std::string make : {"", "A make long enough to need room ahead of the note"}) {
    std::vector<ExifField> fields;
    for (const auto& f : data->fields) {
      if (f.tag != 271) fields.push_back(f);
      else if (!make.empty()) fields.push_back(ascii(ExifContext::Tiff, 271, make));
    }
    auto out = write_exif(fields, true);
    ASSERT_TRUE(out) << out.error();
    ASSERT_GE(out->size(), note_at + note.size());
    EXPECT_EQ(out->substr(note_at, note.size()), note);
    auto again = parse_exif(bytes_of(*out), true);
    ASSERT_TRUE(again) << again.error();
    auto kept = std::find_if(again->fields.begin(), again->fields.end(), is_note);
    ASSERT_NE(kept, again->fields.end());
    EXPECT_EQ(kept->offset, note_at);
    EXPECT_EQ(kept->bytes, note);
    // The note's inner entries never become fields of their own, so the count equals what was
    // written.
    EXPECT_EQ(again->fields.size(), fields.size());
  }
}

// FFmpeg's reader joins a line feed after any backslash, an escaped one
// included, to the line: a value ending in one is closed by a NUL byte, which
// the reader takes as the value's end. MP4 and MOV keep untitled chapters only
// with an empty title.
TEST(FfmpegMetadata, AValueEndingInABackslashEndsItsLineAndQuickTimeChaptersKeepATitle) {
  MetadataReport r;
  r.container = MetadataContainer::Media;
  r.stream_count = 2;
  // A language ending in a backslash also gets the NUL ending.
  r.streams = {{"eng", false}, {"fra\\", false}};
  r.chapters = {{0.0, 1.0}, {1.0, 2.0}};
  r.entries = {text_metadata_entry("comment", "C:\\Music\\", MetadataGroup::file()),
               text_metadata_entry("title", "a\\\\", MetadataGroup::file()),
               text_metadata_entry("title", "x\\\n", MetadataGroup::track("Video", 1)),
               text_metadata_entry("title", "One\\", MetadataGroup::chapter(1))};
  const std::string nul(1, '\0');
  // An escaped backslash at a value's end is followed by a NUL before the line feed. A value that
  // already ends in an escaped line feed gets no NUL.
  EXPECT_EQ(ffmetadata_text(r), ";FFMETADATA1\ncomment=C:\\\\Music\\\\" + nul + "\ntitle=a\\\\\\\\" + nul +
                                    "\n[STREAM]\ntitle=x\\\\\\\n\nlanguage=eng\n[STREAM]\nlanguage=fra\\\\" + nul +
                                    "\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\\\\" + nul +
                                    "\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\n");
  // In QuickTime mode only the untitled chapter gets an empty "title=".
  const std::string quicktime = ffmetadata_text(r, true);
  EXPECT_TRUE(quicktime.ends_with("START=1000\nEND=2000\ntitle=\n")) << quicktime;
  EXPECT_EQ(quicktime.find("title=One\\\\" + nul + "\ntitle="), std::string::npos) << "a titled chapter gets no second";
  // The check is made on the extension, in any case. A bare "mp4" has no extension and does not
  // count.
  for (const char* name : {"a.mp4", "b.MOV", "c.m4a", "d.3gp"}) EXPECT_TRUE(chapters_need_titles(name)) << name;
  for (const char* name : {"a.mkv", "b.mp3", "c.ogg", "mp4"}) EXPECT_FALSE(chapters_need_titles(name)) << name;
}

// An MP4 chapter without a title comes back from FFmpeg with an empty one: it
// is listed as untitled, and written with an empty title again.
TEST(FfmpegMetadata, AnEmptyChapterTitleIsNoTitle) {
  const std::string text =
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':\n"
      "  Duration: 00:00:02.00, start: 0.000000, bitrate: 10 kb/s\n"
      "  Chapters:\n"
      "    Chapter #0:0: start 0.000000, end 1.000000\n"
      "      Metadata:\n"
      "        title           : \n"
      "    Chapter #0:1: start 1.000000, end 2.000000\n"
      "      Metadata:\n"
      "        title           : Two\n"
      "  Stream #0:0[0x1](und): Video: h264 (avc1 / 0x31637661), yuv420p, 64x48\n"
      "    Metadata:\n"
      "      title           : \n";
  MetadataReport r;
  r.container = MetadataContainer::Media;
  parse_ffmpeg_report(text, r);
  // Only the chapter's empty title is dropped. The stream's empty title stays as an entry.
  EXPECT_EQ(names(r), (std::vector<std::string>{"chapter2/title", "track1-video/title"}));
  // The untitled first chapter is written with an empty title again.
  EXPECT_NE(ffmetadata_text(r, true).find("START=0\nEND=1000\ntitle=\n[CHAPTER]"), std::string::npos)
      << ffmetadata_text(r, true);
}

// An EXIF date is set in the form inspect lists it or in EXIF's own, and is
// stored in EXIF's form; anything else is refused with the form shown.
TEST(MetadataEntries, DatesAreStoredInExifsOwnForm) {
  ExifData data{true, camera_fields()};
  // Adds IFD0's DateTime (306), so a date in the TIFF context is tested too.
  data.fields.push_back(ascii(ExifContext::Tiff, 306, "2024:05:06 07:08:09"));
  const auto entries = metadata_report_entries(data);
  const auto names = metadata_field_names(entries);
  // Looks up the entry by its public name and returns a copy, so each case starts from the value
  // as read.
  auto entry = [&](std::string_view name) {
    const auto at = std::find(names.begin(), names.end(), name);
    EXPECT_NE(at, names.end()) << name;
    return entries[static_cast<std::size_t>(at - names.begin())];
  };
  struct Case {
    const char* field;
    const char* given;
    const char* stored;  // null: refused
  };
  const Case cases[] = {
      {"exif/DateTimeOriginal", "2020-01-01 12:00:00", "2020:01:01 12:00:00"},
      {"exif/DateTimeOriginal", "2020:01:01 12:00:00", "2020:01:01 12:00:00"},
      {"image/DateTime", "1999-12-31 23:59:59", "1999:12:31 23:59:59"},
      {"exif/DateTimeOriginal", "2020/01/01 12:00:00", nullptr},
      {"exif/DateTimeOriginal", "2020-01-01", nullptr},
      {"exif/DateTimeOriginal", "2020-01-01T12:00:00", nullptr},
      {"exif/DateTimeOriginal", "2020-13-01 12:00:00", nullptr},
      {"exif/DateTimeOriginal", "2020-01-01 12:00:00 ", nullptr},
      {"exif/DateTimeOriginal", "2020-01:01 12:00:00", nullptr},
      {"exif/DateTimeOriginal", "yesterday", nullptr},
      // Not a date: any text.
      {"image/Make", "2020/01/01", "2020/01/01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.given);
    MetadataEntry e = entry(c.field);
    auto set = set_entry_value(e, c.given);
    if (!c.stored) {
      ASSERT_FALSE(set);
      // The error shows the accepted form and repeats the given text.
      EXPECT_NE(set.error().find("YYYY-MM-DD HH:MM:SS"), std::string::npos) << set.error();
      EXPECT_NE(set.error().find(c.given), std::string::npos) << set.error();
      continue;
    }
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(e.value, c.stored);
  }
  // The date the field holds, in either form, leaves it as read.
  for (const char* same : {"2024-05-06 07:08:09", "2024:05:06 07:08:09"}) {
    MetadataEntry e = entry("exif/DateTimeOriginal");
    ASSERT_TRUE(set_entry_value(e, same));
    // The field's own date, in either form, leaves the value equal to the listed value.
    EXPECT_EQ(e.value, e.listed_value);
  }
}
