// Camera photos rewritten by the metadata writer, judged by exiftool: maker
// notes stay readable after edits, and a stripped photo names no camera,
// owner or place anywhere, its previews included.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>

#include "pellucora/metadata/metadata.hpp"
#include "pellucora/metadata/segments.hpp"
#include "pellucora/testing/support.hpp"
#include "strip_helpers.hpp"

using namespace pellucora_metadata;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;
namespace fs = std::filesystem;
using metadata_test::capture;
using namespace std::literals;

namespace {

// Runs argv and returns its standard output (standard error dropped).
// ---- Building EXIF data by hand, in either byte order.

std::string u16(std::uint32_t v, bool le) {
  return le ? std::string{char(v & 0xff), char((v >> 8) & 0xff)} : std::string{char((v >> 8) & 0xff), char(v & 0xff)};
}
std::string u32(std::uint32_t v, bool le) {
  return le ? u16(v & 0xffff, le) + u16(v >> 16, le) : u16(v >> 16, le) + u16(v & 0xffff, le);
}

struct Tag {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::string value;  // the value bytes; more than 4 go after the table
};

Tag ascii(std::uint16_t tag, std::string text) {
  text.push_back('\0');
  return {tag, 2, static_cast<std::uint32_t>(text.size()), text};
}
Tag rational(std::uint16_t tag, std::uint32_t n, std::uint32_t d, bool le) {
  return {tag, 5, 1, u32(n, le) + u32(d, le)};
}
Tag shorts(std::uint16_t tag, std::vector<std::uint16_t> v, bool le) {
  std::string b;
  for (auto x : v) b += u16(x, le);
  return {tag, 3, static_cast<std::uint32_t>(v.size()), b};
}
Tag longs(std::uint16_t tag, std::uint32_t v, bool le) { return {tag, 4, 1, u32(v, le)}; }
Tag undefined(std::uint16_t tag, std::string bytes) {
  return {tag, 7, static_cast<std::uint32_t>(bytes.size()), bytes};
}

std::size_t padded(std::size_t n) { return n + (n & 1); }

std::size_t ifd_size(const std::vector<Tag>& tags) {
  std::size_t n = 2 + 12 * tags.size() + 4;
  for (const auto& t : tags) {
    if (t.value.size() > 4) n += padded(t.value.size());
  }
  return n;
}

// One IFD at `pos` (from the start of the TIFF data), its long values after
// the table, their offsets counted from `base`.
std::string ifd(const std::vector<Tag>& tags, std::size_t pos, std::size_t base, bool le, std::uint32_t next = 0) {
  std::string table = u16(static_cast<std::uint32_t>(tags.size()), le), values;
  std::size_t data = pos + 2 + 12 * tags.size() + 4;
  for (const auto& t : tags) {
    table += u16(t.tag, le) + u16(t.type, le) + u32(t.count, le);
    if (t.value.size() <= 4) {
      table += t.value + std::string(4 - t.value.size(), '\0');
    } else {
      table += u32(static_cast<std::uint32_t>(data + values.size() - base), le);
      values += t.value;
      if (t.value.size() & 1) values += '\0';
    }
  }
  return table + u32(next, le) + values;
}

enum class Maker { Canon, Olympus, Panasonic, Minolta, Nikon, NikonPlain };

struct MakerCase {
  Maker maker;
  const char* name;
  const char* make;
  bool le;
};

// EXIF as the maker's camera writes it: IFD0 (with a resolution), the Exif IFD
// with the maker note last, the note's IFD with values outside its table. A
// Nikon note carries its own TIFF header and a preview IFD that lies after the
// note's declared bytes, as Nikon's cameras write it. An older Nikon note
// (E995) has no header: its offsets count from the TIFF header, and besides
// the preview IFD it points to an empty scan IFD, both past its declared bytes.
std::string camera_exif(const MakerCase& c) {
  const bool le = c.le;
  std::string note_head;
  bool relative = false;
  switch (c.maker) {
    case Maker::Olympus: note_head = std::string("OLYMP\0\x01\0", 8); break;
    case Maker::Panasonic: note_head = std::string("Panasonic\0\0\0", 12); break;
    case Maker::Nikon:
      note_head = std::string("Nikon\0\x02\x10\0\0", 10) + (le ? std::string("II*\0", 4) : std::string("MM\0*", 4)) +
                  u32(8, le);
      relative = true;
      break;
    default: break;
  }
  std::vector<Tag> note;
  switch (c.maker) {
    case Maker::Canon:
      note = {shorts(0x0001, {20, 2, 0, 4, 0, 0, 0, 3, 1, 65535}, le), ascii(0x0006, "Canon EOS 5D Mark IV"),
              ascii(0x0007, "Firmware Version 1.0.4"), ascii(0x0009, "Jane Photographer")};
      break;
    case Maker::Olympus:
      note = {undefined(0x0200, std::string(12, '\0')), ascii(0x0207, "SX756"),
              undefined(0x0209, std::string("OLYMPUS DIGITAL CAMERA\0\0\0\0\0\0\0\0\0\0", 32))};
      break;
    case Maker::Panasonic:
      note = {shorts(0x0001, {2}, le), ascii(0x0051, "LUMIX G VARIO 12-32/F3.5-5.6"),
              undefined(0x0025, std::string("F541205110085\0\0\0", 16))};
      break;
    case Maker::Minolta:
      note = {undefined(0x0000, "MLT0"), ascii(0x0010, "Minolta camera info text"), ascii(0x0040, "a minolta string")};
      break;
    case Maker::Nikon:
      note = {undefined(0x0001, std::string("0210", 4)), ascii(0x0004, "FINE   "), ascii(0x0005, "AUTO        "),
              longs(0x0011, 0, le)};
      break;
    case Maker::NikonPlain:
      note = {undefined(0x0001, std::string("\0\x01\0\0", 4)), ascii(0x0004, "FINE   "),
              ascii(0x0005, "AUTO        "), longs(0x0e10, 0, le), longs(0x0011, 0, le)};
      break;
  }
  // Positions in the TIFF data.
  std::vector<Tag> ifd0 = {ascii(0x010f, c.make),        ascii(0x0110, std::string(c.name) + " Camera"),
                           rational(0x011a, 300, 1, le), rational(0x011b, 300, 1, le),
                           shorts(0x0128, {2}, le),      longs(0x8769, 0, le)};
  std::vector<Tag> exif = {rational(0x829a, 1, 125, le), ascii(0x9003, "2024:05:06 07:08:09"), undefined(0x927c, "")};
  const std::size_t ifd0_at = 8, exif_at = ifd0_at + ifd_size(ifd0), note_at = exif_at + ifd_size(exif);
  const std::size_t note_ifd_at = note_at + note_head.size();
  const std::size_t base = relative ? note_at + 10 : 0;
  const std::size_t note_size = note_ifd_at - note_at + ifd_size(note);
  // Nikon: a preview IFD after the note's declared end, pointing to a small image after it.
  std::string past;
  if (c.maker == Maker::Nikon || c.maker == Maker::NikonPlain) {
    const std::size_t preview_ifd_at = note_at + note_size + 6;
    const std::string image = "\xFF\xD8\xFF\xD9 tiny preview image";
    const std::vector<Tag> preview = {shorts(0x0103, {6}, le), longs(0x0201, 0, le), longs(0x0202, 0, le)};
    const std::size_t image_at = preview_ifd_at + ifd_size(preview);
    const std::vector<Tag> filled = {shorts(0x0103, {6}, le),
                                     longs(0x0201, static_cast<std::uint32_t>(image_at - base), le),
                                     longs(0x0202, static_cast<std::uint32_t>(image.size()), le)};
    note.back() = longs(0x0011, static_cast<std::uint32_t>(preview_ifd_at - base), le);
    past = std::string(6, '\0') + ifd(filled, preview_ifd_at, base, le) + image;
    if (c.maker == Maker::NikonPlain) {
      // The empty scan IFD: a count of 0 and a zero link, just after the preview.
      past += std::string(past.size() & 1, '\0');
      note[note.size() - 2] = longs(0x0e10, static_cast<std::uint32_t>(note_at + note_size + past.size() - base), le);
      past += std::string(6, '\0');
    }
  }
  const std::string note_bytes = note_head + ifd(note, note_ifd_at, base, le);
  exif.back() = undefined(0x927c, note_bytes);
  ifd0.back() = longs(0x8769, static_cast<std::uint32_t>(exif_at), le);
  // The Exif IFD with the note's value placed by hand, where it was planned.
  std::string exif_ifd = ifd(exif, exif_at, 0, le);
  // The thumbnail's IFD and its JPEG come last, as cameras write them.
  const std::size_t ifd1_at = padded(note_at + note_size + past.size());
  const std::string thumb = "\xFF\xD8\xFF\xDB thumbnail bytes \xFF\xD9";
  std::vector<Tag> ifd1 = {shorts(0x0103, {6}, le), rational(0x011a, 72, 1, le), longs(0x0201, 0, le),
                           longs(0x0202, 0, le)};
  ifd1[2] = longs(0x0201, static_cast<std::uint32_t>(ifd1_at + ifd_size(ifd1)), le);
  ifd1[3] = longs(0x0202, static_cast<std::uint32_t>(thumb.size()), le);
  std::string tiff = (le ? std::string("II*\0", 4) : std::string("MM\0*", 4)) + u32(8, le) +
                     ifd(ifd0, ifd0_at, 0, le, static_cast<std::uint32_t>(ifd1_at)) + exif_ifd;
  EXPECT_EQ(tiff.size(), note_at + padded(note_bytes.size()));
  EXPECT_EQ(note_bytes.size(), note_size);
  tiff.resize(note_at + note_size);
  tiff += past;
  tiff.resize(ifd1_at, '\0');
  return tiff + ifd(ifd1, ifd1_at, 0, le) + thumb;
}

// A small JPEG picture (JFIF, tables, frame, scan) made by ffmpeg.
std::string plain_jpeg(const TempDir& dir, const char* size = "64x48") {
  const fs::path file = dir / "plain.jpg";
  EXPECT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                          std::string("testsrc=size=") + size, "-frames:v", "1", file.string()}),
            0);
  return read_file(file);
}

std::string with_segment(std::string jpeg, std::uint8_t marker, std::string contents) {
  const std::size_t length = contents.size() + 2;
  std::string seg = std::string{'\xFF', char(marker), char(length >> 8), char(length & 0xff)} + contents;
  // After SOI and a JFIF APP0 when there is one.
  std::size_t at = 2;
  if (jpeg.size() > 4 && static_cast<unsigned char>(jpeg[3]) == 0xE0) {
    at = 4 + ((static_cast<unsigned char>(jpeg[4]) << 8) | static_cast<unsigned char>(jpeg[5]));
  }
  return jpeg.insert(at, seg);
}

nlohmann::json tags_of(const fs::path& file) {
  auto j = nlohmann::json::parse(capture({"exiftool", "-j", "-a", "-G1", "-ee", file.string()}), nullptr, false);
  if (!j.is_array() || j.empty()) return nlohmann::json::object();
  nlohmann::json out = nlohmann::json::object();
  for (auto it = j[0].begin(); it != j[0].end(); ++it) {
    const std::string& k = it.key();
    if (k == "SourceFile" || k.starts_with("System:") || k.starts_with("ExifTool:") || k.starts_with("File:")) continue;
    // Where the thumbnail lies may change; the thumbnail itself is compared whole.
    if (k == "IFD1:ThumbnailOffset") continue;
    out[k] = it.value();
  }
  return out;
}

std::string thumbnail_of(const fs::path& file) { return capture({"exiftool", "-b", "-ThumbnailImage", file.string()}); }

std::string warnings_of(const fs::path& file) { return capture({"exiftool", "-a", "-G1", "-warning", file.string()}); }

MetadataReport read_ok(const fs::path& file) {
  auto r = read_metadata({}, file);
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  return r ? std::move(*r) : MetadataReport{};
}

void remove_named(MetadataReport& r, std::string_view name) {
  const auto names = metadata_field_names(r.entries);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      r.entries.erase(r.entries.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
  ADD_FAILURE() << "no field " << name;
}

constexpr MakerCase kMakers[] = {
    {Maker::Canon, "Canon", "Canon", true},
    {Maker::Olympus, "Olympus", "OLYMPUS IMAGING CORP.", false},
    {Maker::Panasonic, "Panasonic", "Panasonic", true},
    {Maker::Minolta, "Minolta", "Minolta Co., Ltd.", false},
    {Maker::Nikon, "Nikon", "NIKON CORPORATION", false},
    {Maker::Nikon, "NikonII", "NIKON CORPORATION", true},
    {Maker::NikonPlain, "NikonE995", "NIKON", true},
};

}  // namespace

TEST(PictureRewriteTools, MakerNotesStayReadableAfterEdits) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  const std::string picture = plain_jpeg(dir);
  for (const auto& c : kMakers) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir / (std::string(c.name) + ".jpg");
    write_file(in, with_segment(picture, 0xE1, std::string("Exif\0\0", 6) + camera_exif(c)));
    ASSERT_EQ(warnings_of(in), "") << "the fixture itself is faulty";
    const auto before = tags_of(in);
    ASSERT_TRUE(before.contains("IFD0:XResolution")) << before.dump(1);
    ASSERT_TRUE(before.contains("IFD1:ThumbnailImage")) << before.dump(1);
    if (c.maker == Maker::Nikon || c.maker == Maker::NikonPlain) {
      ASSERT_EQ(before.value("PreviewIFD:PreviewImageLength", 0), 23) << before.dump(1);
    }

    // Nothing changed: exiftool sees the same tags, maker notes included.
    const fs::path same = dir / (std::string(c.name) + "-same.jpg");
    ASSERT_TRUE(write_metadata(read_ok(in), {}, in, same));
    EXPECT_EQ(warnings_of(same), "");
    EXPECT_EQ(tags_of(same), before) << tags_of(same).dump(1) << "\n" << before.dump(1);
    EXPECT_EQ(thumbnail_of(same), thumbnail_of(in));

    // One field less (the layout in front of the note shrinks): only that field changes.
    MetadataReport r = read_ok(in);
    remove_named(r, "image/XResolution");
    const fs::path removed = dir / (std::string(c.name) + "-removed.jpg");
    ASSERT_TRUE(write_metadata(r, {}, in, removed));
    EXPECT_EQ(warnings_of(removed), "");
    auto expected = before;
    expected.erase("IFD0:XResolution");
    EXPECT_EQ(tags_of(removed), expected) << tags_of(removed).dump(1);
    EXPECT_EQ(thumbnail_of(removed), thumbnail_of(in));

    // A longer text in front of the note (the layout grows): only that field changes.
    MetadataReport s = read_ok(in);
    for (auto& e : s.entries) {
      if (e.name == "Model") e.value = "A much longer model name than the camera wrote, to move what follows";
    }
    const fs::path set = dir / (std::string(c.name) + "-set.jpg");
    ASSERT_TRUE(write_metadata(s, {}, in, set));
    EXPECT_EQ(warnings_of(set), "");
    expected = before;
    expected["IFD0:Model"] = "A much longer model name than the camera wrote, to move what follows";
    EXPECT_EQ(tags_of(set), expected) << tags_of(set).dump(1);
    EXPECT_EQ(thumbnail_of(set), thumbnail_of(in));
  }
}

namespace {

// EXIF whose IFD0 links to a second IFD with the given tags, the strip of
// pixels (if any) after it, pointed to by its StripOffsets.
std::string exif_with_ifd1(bool le, std::vector<Tag> ifd1, const std::string& pixels) {
  const std::vector<Tag> ifd0 = {ascii(0x010f, "Kodak"), ascii(0x0110, "DC210 Zoom"), rational(0x011a, 216, 1, le),
                                 rational(0x011b, 216, 1, le), shorts(0x0128, {2}, le)};
  const std::size_t ifd1_at = 8 + ifd_size(ifd0);
  for (auto& t : ifd1) {
    if (t.tag == 0x0111) t = longs(0x0111, static_cast<std::uint32_t>(ifd1_at + ifd_size(ifd1)), le);
  }
  return (le ? std::string("II*\0", 4) : std::string("MM\0*", 4)) + u32(8, le) +
         ifd(ifd0, 8, 0, le, static_cast<std::uint32_t>(ifd1_at)) + ifd(ifd1, ifd1_at, 0, le) + pixels;
}

// The strip of pixels where exiftool finds IFD1's StripOffsets (it shows them counted from the file's start).
std::string strip_of(const fs::path& file, std::size_t size) {
  const std::string at = capture({"exiftool", "-n", "-s3", "-IFD1:StripOffsets", file.string()});
  if (at.empty()) return {};
  return read_file(file).substr(std::stoul(at), size);
}

nlohmann::json ifd1_tags(const fs::path& file) {
  nlohmann::json out = nlohmann::json::object();
  const auto tags = tags_of(file);
  for (const auto& [k, v] : tags.items()) {
    if (k.starts_with("IFD1:") && k != "IFD1:StripOffsets") out[k] = v;
  }
  return out;
}

}  // namespace

// An edit that does not ask for it changes nothing of the second IFD: a
// thumbnail of pixels in strips (old Kodak, Fujifilm, Minolta cameras) keeps
// its pixels, and an IFD1 of tags without any picture (Sony camcorders) keeps
// its tags, whether the EXIF is copied as it was or laid out anew.
TEST(PictureRewriteTools, TheSecondIfdStaysWholeThroughEdits) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  const std::string picture = plain_jpeg(dir);
  std::string pixels;
  for (int i = 0; i < 24; ++i) pixels += char(0x20 + 7 * i);
  struct Case {
    const char* name;
    bool le;
    std::vector<Tag> ifd1;
    std::string pixels;
  };
  const std::vector<Case> cases = {
      {"strips", true,
       {shorts(0x0100, {4}, true), shorts(0x0101, {2}, true), shorts(0x0102, {8, 8, 8}, true),
        shorts(0x0103, {1}, true), shorts(0x0106, {2}, true), longs(0x0111, 0, true), shorts(0x0115, {3}, true),
        shorts(0x0116, {2}, true), longs(0x0117, 24, true), rational(0x011a, 72, 1, true),
        rational(0x011b, 72, 1, true), shorts(0x0128, {2}, true)},
       pixels},
      {"strips-mm", false,
       {shorts(0x0100, {4}, false), shorts(0x0101, {2}, false), shorts(0x0102, {8, 8, 8}, false),
        shorts(0x0103, {1}, false), shorts(0x0106, {2}, false), longs(0x0111, 0, false), shorts(0x0115, {3}, false),
        shorts(0x0116, {2}, false), longs(0x0117, 24, false)},
       pixels},
      {"tags-only", true,
       {shorts(0x0103, {6}, true), ascii(0x010f, "SONY"), ascii(0x0110, "DCR-PC100  "), shorts(0x0112, {1}, true),
        rational(0x011a, 72, 1, true), ascii(0x0132, "2001:04:01 16:29:03")},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir / (std::string(c.name) + ".jpg");
    write_file(in, with_segment(picture, 0xE1, std::string("Exif\0\0", 6) + exif_with_ifd1(c.le, c.ifd1, c.pixels)));
    const auto before = ifd1_tags(in);
    ASSERT_GE(before.size(), 4u) << "exiftool does not read the fixture's IFD1: " << before.dump(1);
    if (!c.pixels.empty()) ASSERT_EQ(strip_of(in, c.pixels.size()), c.pixels) << "no pixels in the fixture";

    MetadataReport same = read_ok(in);
    MetadataReport removed = read_ok(in);
    remove_named(removed, "image/XResolution");
    MetadataReport set = read_ok(in);
    for (auto& e : set.entries) {
      if (e.name == "Model") e.value = "A longer model name, so that everything after it moves";
    }
    for (auto [how, report] : {std::pair{"same", &same}, {"removed", &removed}, {"set", &set}}) {
      SCOPED_TRACE(how);
      const fs::path out = dir / (std::string(c.name) + "-" + how + ".jpg");
      ASSERT_TRUE(write_metadata(*report, {}, in, out));
      EXPECT_EQ(warnings_of(out), "");
      EXPECT_EQ(ifd1_tags(out), before) << ifd1_tags(out).dump(1);
      if (!c.pixels.empty()) EXPECT_EQ(strip_of(out, c.pixels.size()), c.pixels);
    }
  }
}

// A maker note whose own IFD points into the file's GPS IFD must not keep
// those bytes as its own: what the user removed is gone from the file.
TEST(PictureRewriteTools, ARemovedFieldLeavesNoBytesBehindInAMakerNote) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  const bool le = true;
  const std::string latitude = u32(48, le) + u32(1, le) + u32(51, le) + u32(1, le) + u32(3012, le) + u32(100, le);
  const std::string datum = "WGS-84 secret datum";
  std::vector<Tag> ifd0 = {ascii(0x010f, "Acme Camera Co"), ascii(0x0110, "Acme 1"), longs(0x8769, 0, le),
                           longs(0x8825, 0, le)};
  std::vector<Tag> exif = {ascii(0x9003, "2024:05:06 07:08:09"), undefined(0x927c, std::string(18, '\0'))};
  std::vector<Tag> gps = {{0x0000, 1, 4, std::string("\x02\x03\0\0", 4)}, ascii(0x0001, "N"),
                          {0x0002, 5, 3, latitude}, ascii(0x0012, datum)};
  const std::size_t ifd0_at = 8, exif_at = ifd0_at + ifd_size(ifd0), gps_at = exif_at + ifd_size(exif);
  ifd0[2] = longs(0x8769, static_cast<std::uint32_t>(exif_at), le);
  ifd0[3] = longs(0x8825, static_cast<std::uint32_t>(gps_at), le);
  // The note: one entry whose value is the GPS IFD's values (an unknown maker's
  // note read as an IFD can point anywhere).
  const std::size_t gps_values = gps_at + 2 + 12 * gps.size() + 4;
  const std::size_t values_size = ifd_size(gps) - (2 + 12 * gps.size() + 4);
  const std::string note = u16(1, le) + u16(0x0001, le) + u16(7, le) + u32(static_cast<std::uint32_t>(values_size), le) +
                           u32(static_cast<std::uint32_t>(gps_values), le) + u32(0, le);
  exif[1] = undefined(0x927c, note);
  const std::string tiff = std::string("II*\0", 4) + u32(8, le) + ifd(ifd0, ifd0_at, 0, le) +
                           ifd(exif, exif_at, 0, le) + ifd(gps, gps_at, 0, le);
  // The same, but the note's own declared bytes run on over the GPS IFD.
  std::string long_note = tiff;
  const std::size_t note_count = exif_at + 2 + 12 + 4;  // the maker note's entry: its count
  long_note.replace(note_count, 4, u32(static_cast<std::uint32_t>(note.size() + ifd_size(gps)), le));
  for (const auto& [name, exif_data] : {std::pair{"gps", tiff}, {"gps-long-note", long_note}}) {
    SCOPED_TRACE(name);
    const fs::path in = dir / (std::string(name) + ".jpg");
    write_file(in, with_segment(plain_jpeg(dir), 0xE1, std::string("Exif\0\0", 6) + exif_data));
    ASSERT_EQ(tags_of(in).value("GPS:GPSMapDatum", ""), datum);

    MetadataReport r = read_ok(in);
    std::erase_if(r.entries, [](const MetadataEntry& e) { return e.group.kind == MetadataGroup::Kind::Gps; });
    const fs::path out = dir / (std::string(name) + "-removed.jpg");
    ASSERT_TRUE(write_metadata(r, {}, in, out));
    const std::string bytes = read_file(out);
    EXPECT_EQ(bytes.find(datum), std::string::npos);
    EXPECT_EQ(bytes.find(latitude), std::string::npos);
    const auto after = tags_of(out);
    for (const auto& [k, v] : after.items()) EXPECT_FALSE(k.starts_with("GPS:")) << k;
    EXPECT_EQ(after.value("ExifIFD:DateTimeOriginal", ""), "2024:05:06 07:08:09");
  }
}

// A maker note whose offsets count from the TIFF header and point into the
// file's own values (the PrintIM block of IFD0, the user comment), as some of
// Minolta's cameras write them, or as readers find them when they correct a
// note's offsets: a one-field edit must leave every byte the note points
// to as it was, so that exiftool reads the note's values unchanged.
TEST(PictureRewriteTools, AMakerNotePointingIntoTheFilesValuesKeepsItsBytes) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  for (const bool le : {false, true}) {
    SCOPED_TRACE(le ? "II" : "MM");
    const std::string print_im = std::string(
                                     "PrintIM\0"
                                     "0300",
                                     12) +
                                 u16(1, le) + std::string(2, '\0') + u16(0x0001, le) + u32(0x00160016, le) +
                                 std::string(10, '\x11');
    std::vector<Tag> ifd0 = {ascii(0x010f, "Minolta Co., Ltd."), ascii(0x0110, "DiMAGE 7"), rational(0x011a, 72, 1, le),
                             rational(0x011b, 72, 1, le),        shorts(0x0128, {2}, le),   longs(0x8769, 0, le),
                             undefined(0xc4a5, print_im)};
    std::string comment = std::string("ASCII\0\0\0", 8) + "a user comment that the note also reads from";
    comment.resize(64, ' ');
    const std::size_t ifd0_at = 8, exif_at = ifd0_at + ifd_size(ifd0);
    // The Exif IFD's values in tag order: exposure (8), the note (3 entries: 42 bytes), the comment (64).
    std::vector<Tag> exif = {rational(0x829a, 1, 125, le), undefined(0x927c, std::string(42, '\0')),
                             undefined(0x9286, comment)};
    const std::size_t values = exif_at + 2 + 12 * exif.size() + 4;
    const std::size_t comment_at = values + 8 + 42;
    ifd0[5] = longs(0x8769, static_cast<std::uint32_t>(exif_at), le);
    const std::string head = ifd(ifd0, ifd0_at, 0, le);
    const std::size_t print_im_at = ifd0_at + head.find(std::string("PrintIM\0", 8));
    const std::string note = u16(3, le) + u16(0x0000, le) + u16(7, le) + u32(4, le) + std::string("MLT0") +
                             u16(0x0108, le) + u16(7, le) + u32(20, le) +
                             u32(static_cast<std::uint32_t>(comment_at + 44), le) + u16(0x0109, le) + u16(7, le) +
                             u32(12, le) + u32(static_cast<std::uint32_t>(print_im_at + 16), le) + u32(0, le);
    ASSERT_EQ(note.size(), 42u);
    exif[1] = undefined(0x927c, note);
    const std::string tiff =
        (le ? std::string("II*\0", 4) : std::string("MM\0*", 4)) + u32(8, le) + head + ifd(exif, exif_at, 0, le);
    const fs::path in = dir / (std::string(le ? "ii" : "mm") + ".jpg");
    write_file(in, with_segment(plain_jpeg(dir), 0xE1, std::string("Exif\0\0", 6) + tiff));
    auto tags = [](const fs::path& f) {
      auto j = nlohmann::json::parse(capture({"exiftool", "-j", "-a", "-u", "-G1", "-b", f.string()}), nullptr, false);
      nlohmann::json out = nlohmann::json::object();
      for (auto it = j[0].begin(); it != j[0].end(); ++it) {
        if (it.key().starts_with("System:") || it.key().starts_with("File:") || it.key() == "SourceFile" ||
            it.key().starts_with("ExifTool:"))
          continue;
        out[it.key()] = it.value();
      }
      return out;
    };
    const auto before = tags(in);
    ASSERT_TRUE(before.contains("Minolta:Minolta_0x0108")) << before.dump(1);
    // exiftool takes such a note's offsets for wrong ones and says so; the copy must read the same.
    const std::string warned = warnings_of(in);

    for (const char* field : {"image/XResolution", "image/Model"}) {
      SCOPED_TRACE(field);
      MetadataReport r = read_ok(in);
      remove_named(r, field);
      const fs::path out = dir / (std::string(le ? "ii-" : "mm-") + (field + 6) + ".jpg");
      ASSERT_TRUE(write_metadata(r, {}, in, out));
      auto expected = before;
      expected.erase(field == std::string("image/Model") ? "IFD0:Model" : "IFD0:XResolution");
      EXPECT_EQ(tags(out), expected) << tags(out).dump(1);
      EXPECT_EQ(warnings_of(out), warned);
    }
  }
}

// Data a camera points to from its own structures, with offsets counted from
// the TIFF header: Sigma's preview (its own tags, after the note), Kodak's IFD
// (pointed to from IFD0), and a Minolta note whose preview (one value, or a
// start and a length) lies past the EXIF data, in the file after the picture. An edit that moves everything else
// keeps the first two byte for byte and refuses the third.
TEST(PictureRewriteTools, DataACameraPointsToStaysOrTheEditIsRefused) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  const bool le = false;
  const std::string plain = plain_jpeg(dir);
  const std::string preview = plain_jpeg(dir, "16x16");
  const std::string refusal =
      "the camera's maker note cannot stay where it was; remove exif/MakerNote to change the other fields";
  struct Case {
    const char* name;
    std::string make;
    bool refused;
  };
  const Case cases[] = {{"Sigma", "SIGMA", false},
                        {"Kodak", "Kodak", false},
                        {"Minolta", "Minolta Co., Ltd.", true},
                        {"MinoltaStart", "Minolta Co., Ltd.", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Tag> ifd0 = {ascii(0x010f, c.make), ascii(0x0110, "Camera"), longs(0x8769, 0, le)};
    const std::size_t ifd0_at = 8;
    std::string tiff, trailer;
    if (c.make == "Kodak") {
      ifd0[2] = longs(0x8290, 0, le);
      const std::vector<Tag> kodak = {{0x0000, 1, 4, std::string("\x01\0\0\0", 4)},
                                      ascii(0x03f1, "Camera body:  555ELD\nShutter:  250\nISO:  100\n"),
                                      {0x0ce7, 4, 2, u32(4, le) + u32(4, le)}};
      const std::size_t kodak_at = ifd0_at + ifd_size(ifd0);
      ifd0[2] = longs(0x8290, static_cast<std::uint32_t>(kodak_at), le);
      tiff = ifd(ifd0, ifd0_at, 0, le) + ifd(kodak, kodak_at, 0, le);
    } else {
      const std::size_t exif_at = ifd0_at + ifd_size(ifd0);
      ifd0[2] = longs(0x8769, static_cast<std::uint32_t>(exif_at), le);
      const std::size_t note_at = exif_at + 2 + 12 + 4;
      std::string note;
      if (c.make == "SIGMA") {
        const std::size_t note_size = 10 + 2 + 24 + 4;
        note = std::string("SIGMA\0\0\0\x01\0", 10) + u16(2, le) + u16(0x001a, le) + u16(4, le) + u32(1, le) +
               u32(static_cast<std::uint32_t>(note_at + note_size), le) + u16(0x001b, le) + u16(4, le) + u32(1, le) +
               u32(static_cast<std::uint32_t>(preview.size()), le) + u32(0, le);
        tiff = ifd(ifd0, ifd0_at, 0, le) + ifd({undefined(0x927c, note)}, exif_at, 0, le) + preview;
      } else {
        // The preview follows the picture's end: its offset counts from the TIFF header all the same.
        const std::size_t note_size = 2 + 24 + 4;
        const std::size_t tiff_size = exif_at + 2 + 12 + 4 + note_size;
        const std::size_t file_size = plain.size() + 4 + 6 + tiff_size;
        const std::size_t inserted_at = with_segment(plain, 0xE1, "X").find(std::string("\xFF\xE1\x00\x03X", 5));
        const std::size_t preview_at = file_size - (inserted_at + 4 + 6);
        // The preview as one value, or as a start and a length of its own (later DiMAGEs).
        if (std::string_view(c.name) == "Minolta") {
          note = u16(2, le) + u16(0x0000, le) + u16(7, le) + u32(4, le) + std::string("MLT0") + u16(0x0081, le) +
                 u16(7, le) + u32(static_cast<std::uint32_t>(preview.size()), le) +
                 u32(static_cast<std::uint32_t>(preview_at), le) + u32(0, le);
        } else {
          note = u16(2, le) + u16(0x0088, le) + u16(4, le) + u32(1, le) +
                 u32(static_cast<std::uint32_t>(preview_at), le) + u16(0x0089, le) + u16(4, le) + u32(1, le) +
                 u32(static_cast<std::uint32_t>(preview.size()), le) + u32(0, le);
        }
        tiff = ifd(ifd0, ifd0_at, 0, le) + ifd({undefined(0x927c, note)}, exif_at, 0, le);
        ASSERT_EQ(tiff.size() + 8, tiff_size);
        trailer = preview;
      }
    }
    const fs::path in = dir / (std::string(c.name) + ".jpg");
    write_file(in, with_segment(plain, 0xE1, std::string("Exif\0\0MM\0*", 10) + u32(8, le) + tiff) + trailer);
    auto tags = [](const fs::path& f) {
      auto j = nlohmann::json::parse(capture({"exiftool", "-j", "-a", "-u", "-G1", "-b", f.string()}), nullptr, false);
      nlohmann::json out = nlohmann::json::object();
      for (auto it = j[0].begin(); it != j[0].end(); ++it) {
        if (it.key().starts_with("System:") || it.key().starts_with("File:") || it.key() == "SourceFile" ||
            it.key().starts_with("ExifTool:") || it.key() == "IFD0:Model")
          continue;
        out[it.key()] = it.value();
      }
      return out;
    };
    const auto before = tags(in);
    MetadataReport r = read_ok(in);
    for (auto& e : r.entries) {
      if (e.name == "Model") e.value = "A longer model name, so that everything after it moves";
    }
    const fs::path out = dir / (std::string(c.name) + "-set.jpg");
    auto written = write_metadata(r, {}, in, out);
    if (c.refused) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().text, refusal);
      remove_named(r, "exif/MakerNote");
      ASSERT_TRUE(write_metadata(r, {}, in, out));
      EXPECT_EQ(read_file(out).substr(read_file(out).size() - preview.size()), preview) << "what follows stays";
      continue;
    }
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(tags(out), before) << before.dump(1);
    EXPECT_EQ(capture({"exiftool", "-s3", "-Model", out.string()}),
              "A longer model name, so that everything after it moves\n");
  }
}

// Notes that point where their layout is not read here: a Casio note's
// preview at the end of the EXIF data, and a note value that runs past the
// note's declared bytes over the bytes that follow (as Kodak's and Minolta's
// do). A one-field edit keeps every such byte where it was, so exiftool reads
// the note's values, the preview included, as before.
TEST(PictureRewriteTools, BytesANoteReachesPastItsEndStayWhereTheyWere) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  for (const bool le : {false, true}) {
    SCOPED_TRACE(le ? "II" : "MM");
    const std::string preview = std::string("\xFF\xD8\xFF\xDB", 4) + std::string(40, 'p') + "\xFF\xD9";
    std::vector<Tag> ifd0 = {ascii(0x010f, "CASIO COMPUTER CO.,LTD."), ascii(0x0110, "EX-Z1000"), ascii(0x0131, "1.00"),
                             longs(0x8769, 0, le)};
    std::vector<Tag> exif = {ascii(0x9003, "2024:05:06 07:08:09"), undefined(0x927c, std::string(48, '\0'))};
    const std::size_t exif_at = 8 + ifd_size(ifd0);
    ifd0[3] = longs(0x8769, static_cast<std::uint32_t>(exif_at), le);
    // The note's value lies after the Exif IFD's table and the date.
    const std::size_t note_at = exif_at + 2 + 12 * exif.size() + 4 + padded(exif[0].value.size());
    const std::size_t preview_at = exif_at + ifd_size(exif);
    // "QVC\0\0\0", then its IFD: the preview (past the note, at the end of
    // the data), and a value whose last 16 bytes lie past the note's end.
    std::string note = std::string("QVC\0\0\0", 6) + u16(2, le) + u16(0x2000, le) + u16(7, le) +
                       u32(static_cast<std::uint32_t>(preview.size()), le) +
                       u32(static_cast<std::uint32_t>(preview_at), le) + u16(0x0e00, le) + u16(7, le) + u32(32, le) +
                       u32(static_cast<std::uint32_t>(note_at + 32), le) + u32(0, le);
    note.resize(48, 'n');
    exif[1] = undefined(0x927c, note);
    const std::string tiff =
        std::string(le ? "II*\0" : "MM\0*", 4) + u32(8, le) + ifd(ifd0, 8, 0, le) + ifd(exif, exif_at, 0, le) + preview;
    const fs::path in = dir / (std::string(le ? "ii" : "mm") + ".jpg");
    write_file(in, with_segment(plain_jpeg(dir), 0xE1, std::string("Exif\0\0", 6) + tiff));
    const auto before = tags_of(in);
    ASSERT_EQ(capture({"exiftool", "-b", "-PreviewImage", in.string()}), preview) << before.dump(1);

    MetadataReport r = read_ok(in);
    for (auto& e : r.entries) {
      if (e.name == "Software") e.value = std::string(52, 'S');
    }
    const fs::path out = dir / (std::string(le ? "ii" : "mm") + "-set.jpg");
    auto written = write_metadata(r, {}, in, out);
    ASSERT_TRUE(written) << written.error().text;
    auto expected = before;
    expected["IFD0:Software"] = std::string(52, 'S');
    EXPECT_EQ(tags_of(out), expected) << tags_of(out).dump(1);
    EXPECT_EQ(capture({"exiftool", "-b", "-PreviewImage", out.string()}), preview);
    // The bytes past the note's end, as the note reads them.
    const std::string copy = read_file(out), original = read_file(in);
    const auto tiff_in = original.find("Exif\0\0"sv) + 6, tiff_out = copy.find("Exif\0\0"sv) + 6;
    EXPECT_EQ(copy.substr(tiff_out + note_at + 32, 32), original.substr(tiff_in + note_at + 32, 32));
  }
}

// Nikon's cameras fill the EXIF segment with zeros after what they write: a
// one-field edit may lay the fields out in that room rather than keep it,
// or the EXIF would no longer fit its segment.
TEST(PictureRewriteTools, ANoteKeepsNoZerosTheLayoutNeeds) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  const MakerCase c{Maker::Nikon, "Nikon", "NIKON CORPORATION", false};
  std::string exif = camera_exif(c);
  exif.resize(65527 - 8, '\0');
  const fs::path in = dir / "filled.jpg";
  write_file(in, with_segment(plain_jpeg(dir), 0xE1, std::string("Exif\0\0", 6) + exif));
  const auto before = tags_of(in);
  MetadataReport r = read_ok(in);
  for (auto& e : r.entries) {
    if (e.name == "Make") e.value = std::string(c.make) + " and a much longer name";
  }
  const fs::path out = dir / "filled-set.jpg";
  auto written = write_metadata(r, {}, in, out);
  ASSERT_TRUE(written) << written.error().text;
  auto expected = before;
  expected["IFD0:Make"] = std::string(c.make) + " and a much longer name";
  EXPECT_EQ(tags_of(out), expected) << tags_of(out).dump(1);
}
