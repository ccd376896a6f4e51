// Metadata read and written on real files, judged by exiftool, qpdf, pdfinfo and ffprobe.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>

#include "pellucora/metadata/metadata.hpp"
#include "pellucora/metadata/segments.hpp"
#include "pellucora/testing/pdf_builder.hpp"
#include "pellucora/testing/support.hpp"
#include "strip_helpers.hpp"

using namespace pellucora_metadata;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;
namespace fs = std::filesystem;
using metadata_test::capture;

namespace {

// Runs argv and returns its standard output (standard error dropped).
int run(const std::vector<std::string>& argv) { return pellucora_testing::run_quiet(argv); }

// Only the ffmpeg path is filled in, and only the media tests pass these paths; the JPEG and PDF
// tests read and write with a default, empty ToolPaths.
pellucora_tools::ToolPaths ffmpeg_tools() {
  pellucora_tools::ToolPaths t;
  t.ffmpeg = pellucora_testing::find_program("ffmpeg");
  return t;
}

nlohmann::json exif_json(const fs::path& file) {
  // Passing nullptr and false to parse returns a discarded value instead of throwing when exiftool
  // prints nothing usable. -G1 prefixes each key with its group, as in "IFD0:Orientation". -n
  // keeps values numeric, so Orientation reads 6 rather than its printed text.
  auto j = nlohmann::json::parse(capture({"exiftool", "-json", "-a", "-G1", "-n", file.string()}), nullptr, false);
  // exiftool prints an array with one object per file; anything else becomes an empty object, so
  // lookups fall back to their defaults.
  return j.is_array() && !j.empty() ? j[0] : nlohmann::json::object();
}

// A tag by name in any case (Matroska keeps tags upper case).
std::string tag(const nlohmann::json& tags, std::string_view name) {
  // Only keys are lowered, so name must be given in lower case or nothing matches.
  for (auto it = tags.begin(); it != tags.end(); ++it) {
    std::string k = it.key();
    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Non-string values are skipped. A missing tag and an empty one both give "", which the strip
    // checks rely on.
    if (k == name && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// This is a case-sensitive substring test on keys only, so "GPS" catches every group-prefixed GPS
// key whatever its group.
bool has_key_containing(const nlohmann::json& j, std::string_view part) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key().find(part) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> names(const MetadataReport& r) { return metadata_field_names(r.entries); }

// Names are compared whole, in the group/name form the tests spell, such as "image/Make" or
// "chapter1/title".
bool listed(const MetadataReport& r, std::string_view name) {
  auto all = names(r);
  return std::find(all.begin(), all.end(), name) != all.end();
}

// EXPECT rather than ASSERT lets this return a value. On failure the test is marked failed and an
// empty report comes back, so later checks fail instead of crashing. error() is only touched when
// the read failed.
MetadataReport read_ok(const fs::path& file, const pellucora_tools::ToolPaths& tools = {}) {
  auto r = read_metadata(tools, file);
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  return r ? std::move(*r) : MetadataReport{};
}

void write_ok(const MetadataReport& r, const fs::path& in, const fs::path& out,
              const pellucora_tools::ToolPaths& tools = {}) {
  // ASSERT_TRUE returns from write_ok alone, not from the calling test, so the caller goes on to
  // inspect whatever file is at out.
  auto w = write_metadata(r, tools, in, out);
  ASSERT_TRUE(w) << w.error().text;
}

// A photo as a camera or phone writes it, tagged by exiftool.
fs::path tagged_jpeg(const TempDir& dir) {
  const fs::path file = dir / "photo.jpg";
  // A single 160x120 test-pattern frame. There is no -y, so this fails if photo.jpg already exists
  // in dir.
  EXPECT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120", "-frames:v", "1", file.string()}), 0);
  // "-Orientation#=6" sets the raw number, and -overwrite_original leaves no backup copy beside
  // the photo. The tags land in IFD0, GPS, the EXIF IFD, XMP, IPTC and the JPEG comment, which are
  // the groups the listing checks below expect.
  EXPECT_EQ(run({"exiftool", "-q", "-overwrite_original", "-Make=Canon", "-Model=EOS 5D", "-Artist=Jane",
                 "-Software=Cam 1.0", "-Orientation#=6", "-GPSLatitude=48.8584", "-GPSLatitudeRef=N",
                 "-GPSLongitude=2.2945", "-GPSLongitudeRef=E", "-DateTimeOriginal=2024:05:06 07:08:09",
                 "-XMP-dc:Title=Holiday", "-IPTC:Keywords=beach", "-Comment=a comment", file.string()}),
            0);
  return file;
}

std::string scan_data(const fs::path& file) {
  std::string bytes = read_file(file);
  // The tail is what parse_picture leaves after the segments it splits off. It starts with the
  // scan, so equal tails mean the pixels were carried over without re-encoding. It is empty when
  // parsing fails.
  auto p = parse_picture({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return p ? p->tail : std::string();
}

}  // namespace

// Reading, stripping and editing a JPEG are checked against exiftool's own view of the written
// files.
TEST(MetadataTools, JpegTaggedByExiftoolIsListedStrippedAndEdited) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  const fs::path photo = tagged_jpeg(dir);
  MetadataReport report = read_ok(photo);
  for (const char* n : {"image/Make", "image/Model", "image/Orientation", "image/Artist", "gps/GPSLatitude",
                        "exif/DateTimeOriginal", "file/XMP", "file/IPTC", "file/Comment"}) {
    EXPECT_TRUE(listed(report, n)) << n;
  }
  // String values are listed quoted, and GPS as degrees, minutes and seconds. For example, 48.8584
  // is 48 deg, then 0.8584 × 60 = 51.504 gives 51 min, then 0.504 × 60 = 30.24 sec.
  for (const auto& e : report.entries) {
    if (e.name == "Make") EXPECT_EQ(e.value, "\"Canon\"");
    if (e.name == "GPSLatitude") EXPECT_EQ(e.value, "48 deg 51 min 30.24 sec N");
    if (e.name == "DateTimeOriginal") EXPECT_EQ(e.value, "2024-05-06 07:08:09");
  }

  // keep_orientation_only on a copy leaves report intact for the edit case below.
  MetadataReport stripped = report;
  keep_orientation_only(stripped.entries);
  const fs::path out = dir / "stripped.jpg";
  write_ok(stripped, photo, out);
  auto j = exif_json(out);
  EXPECT_FALSE(has_key_containing(j, "GPS")) << j.dump();
  EXPECT_FALSE(has_key_containing(j, "Make")) << j.dump();
  EXPECT_FALSE(has_key_containing(j, "Model")) << j.dump();
  EXPECT_FALSE(has_key_containing(j, "XMP")) << j.dump();
  EXPECT_FALSE(has_key_containing(j, "IPTC")) << j.dump();
  EXPECT_FALSE(j.contains("File:Comment")) << j.dump();
  // Orientation is the one tag that must survive the strip, still holding the 6 written by
  // tagged_jpeg.
  EXPECT_EQ(j.value("IFD0:Orientation", 0), 6) << j.dump();
  EXPECT_EQ(scan_data(out), scan_data(photo));
  // This guards the scan comparisons, which would pass trivially if both tails were empty.
  EXPECT_FALSE(scan_data(photo).empty());

  // Only Artist changes. Every other tag, including XMP, must come through untouched, and exiftool
  // shows the date back in its colon form.
  MetadataReport edited = report;
  for (auto& e : edited.entries) {
    if (e.name == "Artist") e.value = "Bob";
  }
  const fs::path out2 = dir / "edited.jpg";
  write_ok(edited, photo, out2);
  auto k = exif_json(out2);
  EXPECT_EQ(k.value("IFD0:Artist", ""), "Bob");
  EXPECT_EQ(k.value("IFD0:Make", ""), "Canon");
  EXPECT_EQ(k.value("IFD0:Software", ""), "Cam 1.0");
  EXPECT_EQ(k.value("ExifIFD:DateTimeOriginal", ""), "2024:05:06 07:08:09");
  EXPECT_EQ(k.value("XMP-dc:Title", ""), "Holiday");
  EXPECT_EQ(scan_data(out2), scan_data(photo));
}

// A tagged photo with a Multi-Picture index after its EXIF segment, counting
// the primary picture and a small preview appended after it.
fs::path phone_with_preview(const TempDir& dir, std::string& preview) {
  // The preview is a 32x24 frame whose bytes are later appended whole after the primary picture.
  const fs::path photo = tagged_jpeg(dir);
  const fs::path small = dir / "preview.jpg";
  EXPECT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=32x24", "-frames:v", "1", small.string()}),
            0);
  preview = read_file(small);
  std::string bytes = read_file(photo);
  auto p = parse_picture({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  EXPECT_TRUE(p);
  // If the photo cannot be parsed, the failure is recorded and the plain photo is returned, so the
  // caller still gets a file.
  if (!p) return photo;
  auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  // The index is a big-endian TIFF structure holding three 12-byte entries; the last points at a
  // 32-byte block of zeros. The pointer is 8 + 2 + 36 + 4 = 50: the header, the entry count, the
  // three entries and the next-IFD word.
  std::string mpf = std::string("MPF\0MM\0*\0\0\0\x08", 12) + std::string("\0\x03", 2);
  mpf += std::string("\xB0\x00\0\x07", 4) + be32(4) + "0100";
  mpf += std::string("\xB0\x01\0\x04", 4) + be32(1) + be32(2);
  mpf += std::string("\xB0\x02\0\x07", 4) + be32(32) + be32(8 + 2 + 36 + 4);
  mpf += be32(0) + std::string(32, '\0');
  std::size_t at = 0;
  while (at < p->segments.size() && (p->segments[at].marker == 0xE0 || p->segments[at].marker == 0xE1)) ++at;
  p->segments.insert(p->segments.begin() + static_cast<std::ptrdiff_t>(at), JpegSegment{0xE2, mpf, false});
  // Offsets are only known once the picture is encoded, so the zero block is filled afterwards. It
  // is replaced by exactly 32 bytes, so primary.size() stays the size recorded in the first
  // record.
  std::string primary = encode_picture(*p);
  const std::size_t tiff = primary.find(std::string("MPF\0", 4)) + 4;
  const std::size_t entries = tiff + 8 + 2 + 36 + 4;
  primary.replace(entries, 32, be32(0x20030000) + be32(static_cast<std::uint32_t>(primary.size())) + be32(0) +
                                   be32(0) + be32(0x00010002) + be32(static_cast<std::uint32_t>(preview.size())) +
                                   be32(static_cast<std::uint32_t>(primary.size() - tiff)) + be32(0));
  const fs::path phone = dir / "phone.jpg";
  write_file(phone, primary + preview);
  return phone;
}

// Without drop_unlisted, stripping must shrink the file yet leave the indexed preview byte for
// byte where the index says it is.
TEST(MetadataTools, PhonePreviewSurvivesStripping) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  std::string preview;
  const fs::path phone = phone_with_preview(dir, preview);
  // This checks the hand-built index itself first, so a later failure points at the stripping and
  // not at the fixture.
  ASSERT_TRUE(capture({"exiftool", "-b", "-PreviewImage", phone.string()}) == preview) << "exiftool cannot read the fixture's preview";

  MetadataReport report = read_ok(phone);
  keep_orientation_only(report.entries);
  const fs::path out = dir / "phone-stripped.jpg";
  write_ok(report, phone, out);
  EXPECT_LT(fs::file_size(out), fs::file_size(phone));
  EXPECT_TRUE(capture({"exiftool", "-b", "-PreviewImage", out.string()}) == preview);
  auto j = exif_json(out);
  EXPECT_FALSE(has_key_containing(j, "GPS")) << j.dump();
  EXPECT_EQ(j.value("IFD0:Orientation", 0), 6);
}

// The references inside the objects assume they are numbered 1 to 5 in list order. The trailer's
// /Info points at object 5, and the catalog's /Metadata at object 4.
TEST(MetadataTools, PdfInfoAndXmpAreListedRemovedAndRewritten) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  PELLUCORA_REQUIRE_PROGRAM("pdfinfo");
  TempDir dir;
  // Info with a UTF-16 title (BOM), a Latin-1 producer and a /Trapped name; an XMP stream; a turned page.
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R /Metadata 4 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Rotate 90 >>",
      "<< /Type /Metadata /Subtype /XML /Length 12 >>\nstream\n<x:xmpmeta/>\nendstream",
      "<< /Title <FEFF00430061006600E90020" "65E5672C> /Producer (Gr\xFCn) /Trapped /False /Author (Ann) >>"};
  const std::string pdf =
      pellucora_testing::PdfBuilder::from_objects(std::move(objs), "%PDF-1.7\n").build(1, " /Info 5 0 R");
  const fs::path doc = dir / "doc.pdf";
  write_file(doc, pdf);

  MetadataReport report = read_ok(doc);
  // The /Trapped name is not listed. The indices used below follow this order: Author, Producer,
  // Title, XMP.
  ASSERT_EQ(names(report), (std::vector<std::string>{"file/Author", "file/Producer", "file/Title", "file/XMP"}));
  // The Latin-1 producer comes back as UTF-8, and the UTF-16 title with its BOM does too.
  EXPECT_EQ(report.entries[1].value, "Gr\xC3\xBCn");
  EXPECT_EQ(report.entries[2].value, "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_TRUE(report.entries[2].editable);
  // The XMP stream is listed but cannot be edited, only kept or removed.
  EXPECT_FALSE(report.entries[3].editable);

  MetadataReport stripped = report;
  keep_orientation_only(stripped.entries);
  const fs::path out = dir / "stripped.pdf";
  write_ok(stripped, doc, out);
  // qpdf --check exits 0 only when the rewritten file's structure is sound.
  EXPECT_EQ(run({"qpdf", "--check", out.string()}), 0);
  const std::string trailer = capture({"qpdf", "--show-object=trailer", out.string()});
  EXPECT_EQ(trailer.find("/Info"), std::string::npos) << trailer;
  EXPECT_EQ(capture({"qpdf", "--show-object=1", out.string()}).find("/Metadata"), std::string::npos);
  // With /Info gone from the trailer and /Metadata gone from the catalog, nothing is left to list.
  EXPECT_TRUE(read_ok(out).entries.empty());

  MetadataReport edited = report;
  // entries[0] is Author. Dropping the last entry removes the XMP stream while the Info entries
  // stay.
  edited.entries[0].value = "Zo\xC3\xAB";
  edited.entries.pop_back();  // file/XMP
  const fs::path out2 = dir / "edited.pdf";
  write_ok(edited, doc, out2);
  EXPECT_EQ(run({"qpdf", "--check", out2.string()}), 0);
  const std::string info = capture({"pdfinfo", out2.string()});
  EXPECT_NE(info.find("Zo\xC3\xAB"), std::string::npos) << info;
  EXPECT_NE(info.find("Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"), std::string::npos) << info;
  // The untouched UTF-16 title and Latin-1 producer must survive the rewrite; pdfinfo prints them
  // as UTF-8.
  EXPECT_NE(info.find("Gr\xC3\xBCn"), std::string::npos) << info;
  EXPECT_EQ(capture({"qpdf", "--show-object=1", out2.string()}).find("/Metadata"), std::string::npos);
  MetadataReport again = read_ok(out2);
  EXPECT_EQ(names(again), (std::vector<std::string>{"file/Author", "file/Producer", "file/Title"}));
}

// A PDF's dates are listed in the form they are set in, their zone with
// them, so that what `inspect` shows is taken back as it is; a date left
// alone keeps its bytes, and one of no known form is listed as stored.
TEST(MetadataTools, PdfDatesAreListedInTheFormTheyAreSetIn) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  PELLUCORA_REQUIRE_PROGRAM("pdfinfo");
  TempDir dir;
  // Each file has its Info dictionary as object 4, the only object the cases vary.
  auto pdf_with = [&](const std::string& name, const std::string& info) {
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>", info};
    const fs::path f = dir / name;
    write_file(f, pellucora_testing::PdfBuilder::from_objects(std::move(objs), "%PDF-1.7\n").build(1, " /Info 4 0 R"));
    return f;
  };
  struct Listed {
    const char* stored;
    const char* listed;
  } listed[] = {
      {"D:20050718143045-04'00'", "2005-07-18 14:30:45-04:00"},
      {"D:20050718143045+05'30", "2005-07-18 14:30:45+05:30"},
      {"D:20050718143045+01", "2005-07-18 14:30:45+01:00"},
      {"D:20050718143045Z", "2005-07-18 14:30:45Z"},
      {"D:20050718143045Z00'00'", "2005-07-18 14:30:45Z"},
      {"D:20050718143045", "2005-07-18 14:30:45"},
      {"20050718143045", "2005-07-18 14:30:45"},
      {"D:200507", "2005-07-01 00:00:00"},
      {"D:2005", "2005-01-01 00:00:00"},
      // Of no known form: as stored.
      {"D:20050230120000", "D:20050230120000"},
      {"D:2005-07-18", "D:2005-07-18"},
      {"D:20050718143045-25'00'", "D:20050718143045-25'00'"},
      {"last Tuesday", "last Tuesday"},
  };
  for (const auto& c : listed) {
    SCOPED_TRACE(c.stored);
    const fs::path in = pdf_with("dates.pdf", fmt::format("<< /CreationDate ({}) /Title (T) >>", c.stored));
    MetadataReport r = read_ok(in);
    ASSERT_EQ(names(r), (std::vector<std::string>{"file/CreationDate", "file/Title"}));
    EXPECT_EQ(r.entries[0].value, c.listed);
    // Set to what is listed, the date keeps its bytes.
    ASSERT_TRUE(set_entry_value(r.entries[0], c.listed));
    r.entries[1].value = "New";
    const fs::path out = dir / "same.pdf";
    // This removes the previous case's output, so a failed write cannot leave an old file for
    // pdfinfo to match.
    fs::remove(out);
    write_ok(r, in, out);
    // -rawdates makes pdfinfo print the stored string, and the spacing matches its aligned output.
    EXPECT_NE(capture({"pdfinfo", "-rawdates", out.string()}).find(fmt::format("CreationDate:    {}\n", c.stored)),
              std::string::npos);
  }
  // A date set in the listed form is stored in the PDF's and listed as set.
  struct Set {
    const char* given;
    const char* stored;  ///< null: refused
  } sets[] = {
      {"2020-01-02 03:04:05", "D:20200102030405"},
      {"2020:01:02 03:04:05", "D:20200102030405"},
      {"2020-01-02 03:04:05+05:30", "D:20200102030405+05'30'"},
      {"2020-01-02 03:04:05-04:00", "D:20200102030405-04'00'"},
      {"2020-01-02 03:04:05Z", "D:20200102030405Z"},
      {"2020-01-02 03:04:05 +05:30", nullptr},
      {"2020-01-02 03:04:05+24:00", nullptr},
      {"2020-01-02 03:04:05+0530", nullptr},
      {"D:20200102030405", nullptr},
  };
  const fs::path in = pdf_with("set.pdf", "<< /CreationDate (D:20050718143045-04'00') >>");
  for (const auto& c : sets) {
    SCOPED_TRACE(c.given);
    MetadataReport r = read_ok(in);
    auto set = set_entry_value(r.entries[0], c.given);
    if (!c.stored) {
      ASSERT_FALSE(set);
      EXPECT_NE(set.error().find("YYYY-MM-DD HH:MM:SS"), std::string::npos) << set.error();
      continue;
    }
    ASSERT_TRUE(set) << set.error();
    const fs::path out = dir / "set-out.pdf";
    fs::remove(out);
    write_ok(r, in, out);
    EXPECT_EQ(run({"qpdf", "--check", out.string()}), 0);
    EXPECT_NE(capture({"pdfinfo", "-rawdates", out.string()}).find(fmt::format("CreationDate:    {}\n", c.stored)),
              std::string::npos);
    const std::string given(c.given);
    // A colon-separated date, detected by ':' at index 4 as in "2020:01:02", reads back in the
    // dash form; the other forms read back as given.
    EXPECT_EQ(read_ok(out).entries[0].value, given[4] == ':' ? "2020-01-02 03:04:05" : given);
  }
  // The date it holds, its zone spelled otherwise, leaves it as read.
  MetadataReport r = read_ok(in);
  // The same instant and zone written with colons is taken as the value already read, so value
  // equals listed_value.
  ASSERT_TRUE(set_entry_value(r.entries[0], "2005:07:18 14:30:45-04:00"));
  EXPECT_EQ(r.entries[0].value, r.entries[0].listed_value);
}

TEST(MetadataTools, MediaTagsStreamTitlesAndChaptersRoundTrip) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  const auto tools = ffmpeg_tools();
  // Each title value is escaped with a backslash. The two chapters run 0–500 and 500–1000 ms.
  write_file(dir / "meta.txt",
             ";FFMETADATA1\ntitle=Trip a\\=b\nartist=Ann\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=Intro\n"
             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Rest\n");
  struct Case {
    const char* name;
    std::vector<std::string> codec;
    bool video;
    bool chapters;
  } cases[] = {
      {"clip.mkv", {"-c:v", "mpeg4", "-c:a", "aac"}, true, true},
      {"clip.mp4", {"-c:v", "mpeg4", "-c:a", "aac"}, true, false},
      {"song.mp3", {"-c:a", "libmp3lame"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir / c.name;
    std::vector<std::string> make = {"ffmpeg", "-v", "error", "-y"};
    if (c.video) make.insert(make.end(), {"-f", "lavfi", "-i", "testsrc=size=64x48:duration=1"});
    make.insert(make.end(), {"-f", "lavfi", "-i", "sine=duration=1", "-i", (dir / "meta.txt").string()});
    // The metadata file is the last input: index 2 after the test pattern and tone, or 1 with the
    // tone alone.
    const std::string meta_input = c.video ? "2" : "1";
    make.insert(make.end(), {"-map_metadata", meta_input, "-map_chapters", meta_input});
    // The explicit maps keep the metadata file out of the streams; without video the default
    // stream selection is left to pick the tone.
    if (c.video) make.insert(make.end(), {"-map", "0", "-map", "1", "-metadata:s:v:0", "title=Camera"});
    make.insert(make.end(), {"-metadata:s:a:0", "title=Voice"});
    make.insert(make.end(), c.codec.begin(), c.codec.end());
    make.push_back(in.string());
    ASSERT_EQ(run(make), 0);

    MetadataReport report = read_ok(in, tools);
    EXPECT_TRUE(listed(report, "file/title")) << ::testing::PrintToString(names(report));
    if (c.chapters) {
      EXPECT_EQ(report.chapters.size(), 2u);
      EXPECT_TRUE(listed(report, "chapter1/title"));
    }

    MetadataReport edited = report;
    for (auto& e : edited.entries) {
      // Only the file-level title changes. Its ';' and '=' are structure in FFmpeg's metadata
      // file, so they must be escaped on the way out.
      if (e.name == "title" && e.group.kind == MetadataGroup::Kind::File) e.value = "New; =title";
    }
    const fs::path out = dir / (std::string("edited-") + c.name);
    write_ok(edited, in, out, tools);
    auto probe = nlohmann::json::parse(
        capture({"ffprobe", "-v", "error", "-show_format", "-show_chapters", "-show_streams", "-of", "json", out.string()}));
    EXPECT_EQ(tag(probe["format"]["tags"], "title"), "New; =title");
    EXPECT_EQ(tag(probe["format"]["tags"], "artist"), "Ann");
    if (c.chapters) {
      ASSERT_EQ(probe["chapters"].size(), 2u);
      EXPECT_EQ(tag(probe["chapters"][1]["tags"], "title"), "Rest");
    }
    // No FFmpeg metadata file is left beside the output once writing is done.
    EXPECT_FALSE(fs::exists(ffmetadata_path(out)));

    MetadataReport stripped = report;
    keep_orientation_only(stripped.entries);
    const fs::path out2 = dir / (std::string("stripped-") + c.name);
    write_ok(stripped, in, out2, tools);
    auto bare = nlohmann::json::parse(
        capture({"ffprobe", "-v", "error", "-show_format", "-show_chapters", "-show_streams", "-of", "json", out2.string()}));
    // ffprobe omits "tags" when a section has none, hence the empty-object default.
    const auto tags = bare["format"].value("tags", nlohmann::json::object());
    EXPECT_EQ(tag(tags, "title"), "") << tags.dump();
    EXPECT_EQ(tag(tags, "artist"), "") << tags.dump();
    for (const auto& s : bare["streams"]) EXPECT_EQ(tag(s.value("tags", nlohmann::json::object()), "title"), "") << s.dump();
    if (c.chapters) {
      ASSERT_EQ(bare["chapters"].size(), 2u);
      // Chapters survive stripping with their timing, the second still starting at 0.5 s, but the
      // first no longer carries its title.
      EXPECT_EQ(bare["chapters"][1]["start_time"], "0.500000");
      EXPECT_NE(tag(bare["chapters"][0].value("tags", nlohmann::json::object()), "title"), "Intro");
    }
  }
}

// A file ffmpeg cannot open is refused with a message, not read as media with no tags.
TEST(MetadataTools, AFileFfmpegCannotOpenIsNotMedia) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  write_file(dir / "notes.docx", "PK not really");
  auto r = read_metadata(ffmpeg_tools(), dir / "notes.docx");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("not an audio or video file"), std::string::npos) << r.error().text;
}

// Every character FFmpeg's metadata file treats as structure, at the end of a
// value: the value comes back whole and no other field moves (a backslash at
// the end used to join the next line, shifting every stream's tags by one).
TEST(MetadataTools, ValuesEndingInSpecialCharactersMoveNoOtherField) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  const auto tools = ffmpeg_tools();
  write_file(dir / "meta.txt",
             ";FFMETADATA1\ntitle=Trip\ncomment=Seaside\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=Intro\n"
             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Rest\n");
  struct Container {
    const char* name;
    bool video;
  } containers[] = {{"multi.mp4", true}, {"multi.mkv", true}, {"song.mp3", false}};
  // The endings include backslashes, comment and section characters, '=', line breaks in three
  // spellings, and a backslash followed by a newline.
  const std::string endings[] = {"\\", "\\\\", "#", ";", "=", "\n", "\r", "\r\n", "\\\n", "[", "]"};
  for (const auto& c : containers) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir / c.name;
    std::vector<std::string> make = {"ffmpeg", "-v", "error", "-y"};
    if (c.video) make.insert(make.end(), {"-f", "lavfi", "-i", "testsrc=size=64x48:duration=1"});
    make.insert(make.end(), {"-f", "lavfi", "-i", "sine=duration=1", "-f", "lavfi", "-i", "sine=f=880:duration=1", "-i",
                             (dir / "meta.txt").string()});
    // With video, inputs 0 to 2 are the test pattern and two tones, so the metadata file is 3;
    // without video it is 2.
    const std::string meta = c.video ? "3" : "2";
    make.insert(make.end(), {"-map_metadata", meta, "-map_chapters", meta});
    if (c.video) {
      make.insert(make.end(), {"-map", "0", "-map", "1", "-map", "2", "-metadata:s:0", "language=eng", "-metadata:s:1",
                               "language=fra", "-metadata:s:2", "language=deu", "-c:v", "mpeg4", "-c:a", "aac"});
    } else {
      // Only the first tone is mapped for MP3, so there are no per-stream languages to check.
      make.insert(make.end(), {"-map", "0", "-c:a", "libmp3lame"});
    }
    make.push_back(in.string());
    ASSERT_EQ(run(make), 0);
    const MetadataReport report = read_ok(in, tools);

    for (const auto& ending : endings) {
      const std::string value = "C:\\Music" + ending;
      // The JSON dump shows the ending with control characters escaped in the failure trace.
      SCOPED_TRACE(nlohmann::json(value).dump());
      MetadataReport edited = report;
      bool set = false;
      for (auto& e : edited.entries) {
        // The comma operator lets one statement set the value and record that a file title was
        // found.
        if (e.group.kind == MetadataGroup::Kind::File && e.name == "title") e.value = value, set = true;
      }
      ASSERT_TRUE(set);
      // A chapter and a stream get the same ending, as the last line of their section.
      for (auto& e : edited.entries) {
        // The first chapter's title gets the same ending, so an escaping slip would also shift the
        // chapter section that follows.
        if (e.group == MetadataGroup::chapter(1) && e.name == "title") e.value = "Intro" + ending;
      }
      const fs::path out = dir / ("edited-" + std::string(c.name));
      fs::remove(out);
      write_ok(edited, in, out, tools);
      auto probe = nlohmann::json::parse(capture(
          {"ffprobe", "-v", "error", "-show_format", "-show_chapters", "-show_streams", "-of", "json", out.string()}));
      EXPECT_EQ(tag(probe["format"]["tags"], "title"), value);
      // An ending that ran onto the next line or field would change the comment, the chapter end
      // or the chapter titles checked here.
      EXPECT_EQ(tag(probe["format"]["tags"], "comment"), "Seaside");
      ASSERT_EQ(probe["chapters"].size(), 2u);
      EXPECT_EQ(probe["chapters"][0]["end_time"], "0.500000");
      EXPECT_EQ(tag(probe["chapters"][0]["tags"], "title"), "Intro" + ending);
      EXPECT_EQ(tag(probe["chapters"][1]["tags"], "title"), "Rest");
      if (c.video) {
        std::vector<std::string> languages;
        // Streams ffprobe reports as data are skipped, so only the three mapped streams are
        // compared, in order.
        for (const auto& s : probe["streams"])
          if (s["codec_type"] != "data")
            languages.push_back(tag(s.value("tags", nlohmann::json::object()), "language"));
        EXPECT_EQ(languages, (std::vector<std::string>{"eng", "fra", "deu"}));
      }
    }
  }
}

// What follows a picture's end (an editor's IPTC trailer, a phone maker's
// trailer) goes with strip and with --remove-all, but for the previews that
// the Multi-Picture index counts, which stay, stripped, and still found.
TEST(MetadataTools, StripDropsTrailersButKeepsIndexedPreviews) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  std::string preview;
  const fs::path phone = phone_with_preview(dir, preview);
  // A trailer after the preview, and one after a plain photo.
  const std::string trailer = std::string("\0\0By-line: Jane Doe; City: Springfield\0SEFT", 45);
  const fs::path with_trailer = dir / "phone-trailer.jpg";
  write_file(with_trailer, read_file(phone) + trailer);
  // A separate directory is used because tagged_jpeg always writes photo.jpg, and
  // phone_with_preview already put one in dir.
  TempDir other;
  const fs::path plain = tagged_jpeg(other);
  const fs::path plain_trailer = dir / "plain-trailer.jpg";
  write_file(plain_trailer, read_file(plain) + trailer);

  for (const auto& in : {with_trailer, plain_trailer}) {
    SCOPED_TRACE(in.filename().string());
    MetadataReport report = read_ok(in);
    keep_orientation_only(report.entries);
    // drop_unlisted also drops what was never listed, including bytes after a picture's end.
    report.drop_unlisted = true;
    const fs::path out = dir / (in.stem().string() + "-stripped.jpg");
    write_ok(report, in, out);
    const std::string bytes = read_file(out);
    EXPECT_EQ(bytes.find("Jane Doe"), std::string::npos);
    // The file must end at an end-of-image marker, with nothing following it.
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9");
    // For the plain photo the input's tail is its scan plus the trailer, so removing the trailer
    // must leave the scan itself byte for byte.
    if (in == plain_trailer) EXPECT_EQ(scan_data(out) + trailer, scan_data(in));  // the scan, byte for byte
    // exiftool printing no warning means the rewritten structure, including the index offsets,
    // still agrees with the file.
    EXPECT_EQ(capture({"exiftool", "-a", "-G1", "-warning", out.string()}), "");
  }
  // The preview, stripped of its own segments a viewer does not need, is still where the index says.
  const fs::path out = dir / "phone-trailer-stripped.jpg";
  // The file was written by the loop above under the stem of with_trailer.
  const std::string found = capture({"exiftool", "-b", "-PreviewImage", out.string()});
  ASSERT_TRUE(found.starts_with("\xFF\xD8") && found.ends_with("\xFF\xD9")) << found.size();
  // The preview's header segments may have changed, so it is compared from its first start-of-scan
  // marker onward.
  EXPECT_EQ(found.substr(found.find("\xFF\xDA")), preview.substr(preview.find("\xFF\xDA")));

  // An edit that keeps the rest keeps the trailer too.
  MetadataReport kept = read_ok(with_trailer);
  const fs::path edited = dir / "phone-trailer-edited.jpg";
  write_ok(kept, with_trailer, edited);
  EXPECT_NE(read_file(edited).find("Jane Doe"), std::string::npos);
}
