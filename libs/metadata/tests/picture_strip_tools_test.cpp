// Metadata that must go, judged by exiftool: a HEIF's, an AVIF's and a TIFF's
// when stripped (their pictures decoded the same before and after), a GIF's
// comment and XMP, and every GPS position when the camera is removed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"
#include "strip_helpers.hpp"

using namespace pellucora_metadata;
using pellucora_testing::read_file;
using pellucora_testing::run_quiet;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;
using metadata_test::capture;
using metadata_test::kWritePdf;
using metadata_test::stripped;

namespace {

// The copy with the camera's fields removed (and with `blocks`, the blocks
// that name it too), "nocamera-NAME" in `dir`; none when it could not be made.
fs::path without_camera(const fs::path& in, const fs::path& dir, bool blocks = false) {
  // read_metadata failures are recorded with EXPECT, so the test keeps running. The empty path
  // returned below is the signal, and every caller asserts it is not empty before going on.
  auto r = read_metadata({}, in);
  EXPECT_TRUE(r) << r.error().text;
  if (!r) return {};
  // Camera fields are taken out of the entries in place before the write. The without_camera flag
  // is set only when `blocks` is true, and only the every-block test passes true.
  remove_camera_fields(r->entries);
  if (blocks) r->without_camera = true;
  const fs::path out = dir / ("nocamera-" + in.filename().string());
  // The edited report is written from `in` to the new name. For example, dir/camera.png becomes
  // dir/nocamera-camera.png, so the input stays untouched for the before-and-after comparison.
  auto written = write_metadata(*r, {}, in, out);
  EXPECT_TRUE(written) << written.error().text;
  return written ? out : fs::path();
}

// exiftool's tags of the file, by group and name, without the file system's.
nlohmann::json tags_of(const fs::path& file) {
  // With -j exiftool prints a JSON array holding one object per file. -a keeps duplicate tags and
  // -G1 prefixes each key with its group, as in "IFD0:Make" or "XMP-dc:Title". Parsing without
  // exceptions turns bad output into a discarded value, which is not an array, so the result is
  // then an empty object.
  auto j = nlohmann::json::parse(capture({"exiftool", "-j", "-a", "-G1", file.string()}), nullptr, false);
  nlohmann::json out = nlohmann::json::object();
  if (!j.is_array() || j.empty()) return out;
  for (auto it = j[0].begin(); it != j[0].end(); ++it) {
    const std::string& k = it.key();
    // SourceFile and the System: group describe the file on disk rather than its contents, so
    // leaving them out lets a copy's tags compare equal to the original's.
    if (k == "SourceFile" || k.starts_with("System:") || k.starts_with("ExifTool:")) continue;
    out[k] = it.value();
  }
  return out;
}

// Tags that place, name or date the picture, whatever group holds them.
std::vector<std::string> private_tags(const nlohmann::json& tags) {
  std::vector<std::string> out;
  for (const auto& [k, v] : tags.items()) {
    // Matching is by substring of the whole key, so "GPS:GPSLatitude" and "XMP-exif:GPSLongitude"
    // both count. A key holding two words, such as "Composite:GPSDateTime", is pushed once per
    // word, so the size counts matches rather than distinct tags.
    for (const char* word : {"GPS", "Make", "Model", "Artist", "Software", "Title", "Comment", "DateTime"}) {
      // Keys in the File: group and in groups starting with ICC never count, whatever words their
      // names hold.
      if (k.find(word) != std::string::npos && !k.starts_with("File:") && !k.starts_with("ICC")) out.push_back(k);
    }
  }
  return out;
}

// The picture decoded to raw RGBA by ImageMagick, through `decode` first when given.
std::string pixels(const TempDir& dir, const fs::path& file, const std::vector<std::string>& decode = {}) {
  // Without a decoder, convert reads the file itself. With one, the decoder is run as `decoder
  // input output`, and convert reads the PNG it writes.
  fs::path source = file;
  if (!decode.empty()) {
    // The decoded name is derived from the file's own name, so a.heic and stripped-a.heic decode
    // to separate PNGs and neither overwrites the other.
    source = dir / (file.filename().string() + ".decoded.png");
    std::vector<std::string> argv = decode;
    argv.push_back(file.string());
    argv.push_back(source.string());
    // A failed decode is recorded but does not stop here. The caller's check that the pixels are
    // not empty is what halts the case.
    EXPECT_EQ(run_quiet(argv), 0) << argv.front();
  }
  // "[0]" keeps only the first image. "rgba:-" writes raw 8-bit RGBA with no header to stdout, so
  // a 64x48 picture gives 64*48*4 = 12288 bytes, and two pictures match only if every byte does.
  return capture({"convert", source.string() + "[0]", "rgba:-"});
}

fs::path camera_jpeg(const TempDir& dir) {
  const fs::path file = dir / "camera.jpg";
  // A single 64x48 frame of ffmpeg's test pattern, so every test starts from the same pixels.
  EXPECT_EQ(run_quiet({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1",
                       file.string()}),
            0);
  // GPS goes into both EXIF and XMP-exif, along with make, model, artist, software, an XMP title
  // and an original date. That gives private_tags several words to match. The tests then search
  // for "Acme" and "Secret" in raw bytes and expect the date to survive camera removal.
  EXPECT_EQ(run_quiet({"exiftool", "-q", "-overwrite_original", "-GPSLatitude=48.85", "-GPSLatitudeRef=N",
                       "-GPSLongitude=2.29", "-GPSLongitudeRef=E", "-Make=Acme", "-Model=One", "-Artist=Me",
                       "-Software=Snap", "-XMP:Title=Secret", "-XMP-exif:GPSLatitude=48.85",
                       "-XMP-exif:GPSLongitude=2.29", "-DateTimeOriginal=2024:05:06 07:08:09", file.string()}),
            0);
  return file;
}

}  // namespace

TEST(PictureStripTools, HeifAvifAndTiffLoseTheirMetadataAndKeepTheirPictures) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("convert");
  PELLUCORA_REQUIRE_PROGRAM("heif-enc");
  PELLUCORA_REQUIRE_PROGRAM("heif-convert");
  PELLUCORA_REQUIRE_PROGRAM("avifenc");
  PELLUCORA_REQUIRE_PROGRAM("avifdec");
  TempDir dir;
  const fs::path jpeg = camera_jpeg(dir);
  struct Case {
    const char* name;
    // heif-enc's list ends in "-o", which must be followed by the output. The loop below therefore
    // puts the output first for that tool and the input first for the others.
    std::vector<std::string> make;  // the input is added last, then the output
    std::vector<std::string> decode;
  };
  // The TIFF case has no make or decode command. It is built by convert plus a tag copy, and its
  // pixels are read by convert directly.
  const Case cases[] = {
      {"a.heic", {"heif-enc", "-q", "90", "-o"}, {"heif-convert"}},
      {"a.avif", {"avifenc", "-s", "10"}, {"avifdec"}},
      {"a.tif", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir / c.name;
    if (c.make.empty()) {
      // The TIFF is converted from the JPEG. Its tags are then copied over with -tagsFromFile
      // -all:all, and "#=" sets Orientation to the raw number 6, which exiftool later prints as
      // "Rotate 90 CW".
      ASSERT_EQ(run_quiet({"convert", jpeg.string(), in.string()}), 0);
      ASSERT_EQ(run_quiet({"exiftool", "-q", "-overwrite_original", "-tagsFromFile", jpeg.string(), "-all:all",
                           "-Orientation#=6", in.string()}),
                0);
    } else {
      auto argv = c.make;
      // For example, heif-enc gets argv = heif-enc -q 90 -o dir/a.heic dir/camera.jpg, while
      // avifenc gets avifenc -s 10 dir/camera.jpg dir/a.avif.
      if (argv.back() == "-o") {
        argv.push_back(in.string());
        argv.push_back(jpeg.string());
      } else {
        argv.push_back(jpeg.string());
        argv.push_back(in.string());
      }
      ASSERT_EQ(run_quiet(argv), 0);
    }
    const auto before = tags_of(in);
    // At least four matches are required, so a fixture whose encoder lost the metadata fails here
    // instead of passing the strip trivially.
    ASSERT_GE(private_tags(before).size(), 4u) << "the fixture carries no metadata: " << before.dump(1);

    const fs::path out = dir / (std::string("stripped-") + c.name);
    auto written = write_metadata(stripped(in), {}, in, out);
    ASSERT_TRUE(written) << written.error().text;
    const auto after = tags_of(out);
    EXPECT_EQ(private_tags(after), std::vector<std::string>{}) << after.dump(1);
    EXPECT_FALSE(after.contains("ExifTool:Warning")) << after.dump(1);
    // -warning -error -s3 prints only the values of those two tags. Empty output means exiftool
    // reads the stripped file without complaint.
    EXPECT_EQ(capture({"exiftool", "-warning", "-error", "-s3", out.string()}), "");
    if (c.make.empty()) {
      EXPECT_EQ(after.value("IFD0:Orientation", ""), "Rotate 90 CW") << "the orientation stays";
    }
    const std::string bytes = read_file(out);
    // The raw bytes are searched as well, so a leftover value fails the test even if exiftool does
    // not list it as a tag.
    EXPECT_EQ(bytes.find("Acme"), std::string::npos);
    EXPECT_EQ(bytes.find("Secret"), std::string::npos);
    // EXPECT_TRUE on == is used rather than EXPECT_EQ, so a mismatch does not print thousands of
    // binary bytes.
    const std::string drawn = pixels(dir, in, c.decode);
    ASSERT_FALSE(drawn.empty());
    EXPECT_TRUE(drawn == pixels(dir, out, c.decode)) << "the picture changed";

    // A field cannot be removed alone: the refusal says what can be done.
    auto report = read_metadata({}, in);
    ASSERT_TRUE(report);
    // Dropping only the last entry is a partial edit. For these formats the write must refuse it,
    // and the message must point to removing everything instead.
    report->entries.pop_back();
    auto refused = write_metadata(*report, {}, in, dir / (std::string("edited-") + c.name));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("can only lose all of it (strip, or metadata --remove-all)"), std::string::npos)
        << refused.error().text;
  }
}

TEST(PictureStripTools, GifLosesItsCommentAndXmpAndKeepsItsFrames) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("convert");
  TempDir dir;
  const fs::path in = dir / "anim.gif";
  // Three 32x24 frames at 5 per second with a loop count of 3 give the GIF an animation extension,
  // a frame count and a duration to compare after the strip.
  ASSERT_EQ(run_quiet({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=5", "-frames:v",
                       "3", "-loop", "3", in.string()}),
            0);
  ASSERT_EQ(run_quiet({"exiftool", "-q", "-overwrite_original", "-Comment=Secret note", "-XMP:Title=Secret title",
                       in.string()}),
            0);
  const auto before = tags_of(in);
  // This guards the fixture, since the comment only counts if exiftool actually wrote it.
  ASSERT_EQ(before.value("File:Comment", ""), "Secret note") << before.dump(1);
  const fs::path out = dir / "stripped.gif";
  auto written = write_metadata(stripped(in), {}, in, out);
  ASSERT_TRUE(written) << written.error().text;
  const auto after = tags_of(out);
  EXPECT_EQ(private_tags(after), std::vector<std::string>{}) << after.dump(1);
  // The loop count and duration are compared with their before values rather than with fixed
  // numbers, so they only need to survive the strip unchanged.
  EXPECT_EQ(after.value("GIF:AnimationIterations", nlohmann::json()),
            before.value("GIF:AnimationIterations", nlohmann::json()));
  EXPECT_EQ(after.value("GIF:FrameCount", 0), 3);
  EXPECT_EQ(after.value("GIF:Duration", nlohmann::json()), before.value("GIF:Duration", nlohmann::json()));
  // Without "[0]" convert writes every frame, so all three frames are compared byte for byte.
  EXPECT_TRUE(capture({"convert", in.string(), "rgba:-"}) == capture({"convert", out.string(), "rgba:-"}));
}

TEST(PictureStripTools, RemovingTheCameraLeavesNoGpsPositionInExifOrXmp) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  const fs::path jpeg = camera_jpeg(dir);
  const fs::path png = dir / "camera.png";
  const fs::path webp = dir / "camera.webp";
  // Each pair deduces std::pair<fs::path, const char*>. The PNG and WebP are encoded from the
  // camera JPEG, then given all of its tags with -tagsFromFile.
  for (const auto& [file, encode] : {std::pair{png, "png"}, {webp, "libwebp"}}) {
    ASSERT_EQ(run_quiet({"ffmpeg", "-v", "error", "-y", "-i", jpeg.string(), "-c:v", encode, file.string()}), 0);
    ASSERT_EQ(
        run_quiet({"exiftool", "-q", "-overwrite_original", "-tagsFromFile", jpeg.string(), "-all:all", file.string()}),
        0);
  }
  for (const fs::path& in : {jpeg, png, webp}) {
    SCOPED_TRACE(in.filename().string());
    const auto before = tags_of(in);
    // Each input must hold the position in both EXIF's GPS group and XMP-exif, so the test covers
    // both places.
    ASSERT_TRUE(before.contains("XMP-exif:GPSLatitude")) << before.dump(1);
    ASSERT_TRUE(before.contains("GPS:GPSLatitude")) << before.dump(1);
    const fs::path out = without_camera(in, dir.path());
    ASSERT_FALSE(out.empty());
    const auto after = tags_of(out);
    // No key of any group may mention GPS, while the title and date checked below must stay.
    // Camera removal is narrower than a strip.
    for (const auto& [k, v] : after.items()) EXPECT_EQ(k.find("GPS"), std::string::npos) << k;
    EXPECT_FALSE(after.contains("IFD0:Make"));
    EXPECT_EQ(after.value("XMP-dc:Title", ""), "Secret") << "the rest of the XMP stays";
    EXPECT_EQ(after.value("ExifIFD:DateTimeOriginal", ""), "2024:05:06 07:08:09") << "dates stay";
  }
}

namespace {

// Puts XMP into a JPEG whose extended part (past one segment) holds the GPS
// position and a long description, named by its MD5 as the main packet says.
constexpr const char* kExtendedXmpMaker = R"py(
import hashlib, struct, sys
src = open(sys.argv[1], 'rb').read()
ext = ('<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
       '<rdf:Description rdf:about="" xmlns:exif="http://ns.adobe.com/exif/1.0/"'
       ' xmlns:dc="http://purl.org/dc/elements/1.1/" exif:GPSLatitude="48,51.0N" exif:GPSLongitude="2,17.4E">'
       '<dc:description><rdf:Alt><rdf:li xml:lang="x-default">' + 'y' * 70000 + '</rdf:li></rdf:Alt>'
       '</dc:description></rdf:Description></rdf:RDF></x:xmpmeta>').encode()
guid = hashlib.md5(ext).hexdigest().upper()
main = ('<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
        '<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about=""'
        ' xmlns:xmpNote="http://ns.adobe.com/xmp/note/" xmlns:dc="http://purl.org/dc/elements/1.1/"'
        ' xmpNote:HasExtendedXMP="' + guid + '"><dc:title><rdf:Alt><rdf:li xml:lang="x-default">Secret'
        '</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end="w"?>').encode()
seg = lambda b: b'\xff\xe1' + struct.pack('>H', len(b) + 2) + b
out = seg(b'http://ns.adobe.com/xap/1.0/\0' + main)
for at in range(0, len(ext), 65000):
    out += seg(b'http://ns.adobe.com/xmp/extension/\0' + guid.encode() + struct.pack('>II', len(ext), at) +
               ext[at:at + 65000])
open(sys.argv[2], 'wb').write(src[:2] + out + src[2:])
)py";

// Prints "whole" when the JPEG's extended XMP is complete and named by the MD5
// its main packet gives, or what is wrong.
constexpr const char* kExtendedXmpCheck = R"py(
import hashlib, re, struct, sys
b = open(sys.argv[1], 'rb').read()
pos, segs = 2, []
while b[pos] == 0xFF and b[pos + 1] not in (0xDA, 0xD9):
    n = struct.unpack('>H', b[pos + 2:pos + 4])[0]
    segs.append((b[pos + 1], b[pos + 4:pos + 2 + n]))
    pos += 2 + n
main = [c for m, c in segs if m == 0xE1 and c.startswith(b'http://ns.adobe.com/xap/1.0/\0')]
m = re.search(rb'HasExtendedXMP(?:="|>)([0-9A-F]{32})[<"]', main[0]) if main else None
if not m: sys.exit(print('no pointer'))
parts = [c[35:] for mk, c in segs if mk == 0xE1 and c.startswith(b'http://ns.adobe.com/xmp/extension/\0')]
if any(p[:32] != m.group(1) for p in parts): sys.exit(print('a piece of another packet'))
total = struct.unpack('>I', parts[0][32:36])[0]
whole = bytearray(total)
for p in parts:
    at = struct.unpack('>I', p[36:40])[0]
    whole[at:at + len(p) - 40] = p[40:]
if sum(len(p) - 40 for p in parts) != total: sys.exit(print('pieces do not add up'))
print('whole' if hashlib.md5(bytes(whole)).hexdigest().upper() == m.group(1).decode() else 'wrong MD5')
)py";

// A one-page PDF whose document information holds a title and a GPS position.
const std::string kPdfMaker = kWritePdf + R"py(
import sys
objs = [b'<< /Type /Catalog /Pages 2 0 R >>', b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
        b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>', b'<< /Title (Doc) /GPSPosition (48.85 2.29) >>']
write_pdf(objs, sys.argv[1])
)py";

}  // namespace

TEST(PictureStripTools, RemovingTheCameraTakesGpsOutOfExtendedXmpAndPdfs) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("python3");
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  TempDir dir;
  const fs::path plain = dir / "plain.jpg";
  ASSERT_EQ(run_quiet({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1",
                       plain.string()}),
            0);
  // GPS in the extended part, made by hand; GPS in the main part with a long
  // description exiftool moves to the extended part; a PDF with GPS in its XMP
  // and in its document information.
  const fs::path gps_extended = dir / "gps-extended.jpg";
  // The script splits its 70000-plus-byte extension into 65000-byte segments. Each one carries the
  // MD5, the total length and its offset, so the position exists only in the extended part.
  ASSERT_EQ(run_quiet({"python3", "-c", kExtendedXmpMaker, plain.string(), gps_extended.string()}), 0);
  const fs::path gps_main = dir / "gps-main.jpg";
  fs::copy_file(plain, gps_main);
  pellucora_testing::write_file(dir / "long.txt", std::string(70000, 'y'));
  // "<=" makes exiftool read the tag's value from the file. A JPEG segment's 16-bit length caps
  // its data at 65533 bytes, so 70000 characters cannot fit in one segment.
  ASSERT_EQ(run_quiet({"exiftool", "-q", "-overwrite_original", "-XMP-dc:Description<=" + (dir / "long.txt").string(),
                       "-XMP-exif:GPSLatitude=48.85", "-XMP-exif:GPSLongitude=2.29", "-XMP:Title=Secret",
                       gps_main.string()}),
            0);
  const fs::path pdf = dir / "doc.pdf";
  ASSERT_EQ(run_quiet({"python3", "-c", kPdfMaker, (dir / "raw.pdf").string()}), 0);
  // qpdf rewrites the script's raw PDF into doc.pdf, and exiftool then adds the XMP position and
  // title to that copy.
  ASSERT_EQ(run_quiet({"qpdf", (dir / "raw.pdf").string(), pdf.string()}), 0);
  ASSERT_EQ(run_quiet({"exiftool", "-q", "-overwrite_original", "-XMP-exif:GPSLatitude=48.85",
                       "-XMP-exif:GPSLongitude=2.29", "-XMP-dc:Title=Secret", pdf.string()}),
            0);
  for (const fs::path& in : {gps_extended, gps_main, pdf}) {
    SCOPED_TRACE(in.filename().string());
    const auto before = tags_of(in);
    ASSERT_TRUE(before.contains("XMP-exif:GPSLatitude")) << before.dump(1);
    const fs::path out = without_camera(in, dir.path());
    ASSERT_FALSE(out.empty());
    const auto after = tags_of(out);
    for (const auto& [k, v] : after.items()) {
      EXPECT_EQ(k.find("GPS"), std::string::npos) << k;
      // Only keys left after the write are compared, so removed tags are allowed, but any new or
      // changed value fails. HasExtendedXMP is exempt because it is the MD5 of the extended
      // packet, which changes when GPS leaves gps-extended's extended part.
      if (k != "XMP-xmpNote:HasExtendedXMP") EXPECT_EQ(v, before.value(k, nlohmann::json())) << k << " stays";
    }
    EXPECT_EQ(after.value("XMP-dc:Title", ""), "Secret") << "the rest of the XMP stays";
    if (in == pdf) {
      EXPECT_EQ(after.value("PDF:Title", ""), "Doc");
      // qpdf --check must exit 0 on the rewritten PDF.
      EXPECT_EQ(run_quiet({"qpdf", "--check", out.string()}), 0);
      continue;
    }
    EXPECT_EQ(after.value("XMP-dc:Description", ""), std::string(70000, 'y'));
    // The check script puts the pieces back together by their offsets and compares their MD5 with
    // the main packet's pointer. Python's print adds the newline.
    EXPECT_EQ(capture({"python3", "-c", kExtendedXmpCheck, out.string()}), "whole\n");
    // The extended part without a position to take out goes as it came.
    if (in == gps_main)
      EXPECT_EQ(after.value("XMP-xmpNote:HasExtendedXMP", ""), before.value("XMP-xmpNote:HasExtendedXMP", ""));
  }
}

namespace {

// Blocks that name the camera or place it, as cameras, phones and tools write
// them where EXIF fields are not: vendor records in application segments
// (GoPro's APP6, FLIR's APP1), XMP whose GPS properties sit in a default
// namespace, PNG text chunks. Made by hand: argv[1] the kind, argv[2] the
// picture (or none for the PDF), argv[3] the output.
const std::string kCameraBlocksMaker = kWritePdf + R"py(
import struct, sys, zlib
kind, src, dst = sys.argv[1], sys.argv[2], sys.argv[3]
xmp = ('<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
       '<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
       '<rdf:Description rdf:about="" xmlns="http://ns.adobe.com/exif/1.0/">'
       '<GPSLatitude>48,51.0N</GPSLatitude><GPSLongitude>2,17.4E</GPSLongitude></rdf:Description>'
       '<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title><rdf:Alt>'
       '<rdf:li xml:lang="x-default">Kept title</rdf:li></rdf:Alt></dc:title></rdf:Description>'
       '</rdf:RDF></x:xmpmeta>' + ' ' * 4000 + '<?xpacket end="w"?>').encode()
if kind == 'jpeg':
    b = open(src, 'rb').read()
    seg = lambda m, c: bytes([0xFF, m]) + struct.pack('>H', len(c) + 2) + c
    vendor = seg(0xE6, b'GoPro\0HERO7 Black SN123GOPRO') + seg(0xE1, b'FLIR\0\x01\x01\0SN123FLIR lat 48.85 lon 2.29')
    open(dst, 'wb').write(b[:2] + vendor + b[2:])
elif kind == 'xmp':
    b = open(src, 'rb').read()
    seg = lambda m, c: bytes([0xFF, m]) + struct.pack('>H', len(c) + 2) + c
    open(dst, 'wb').write(b[:2] + seg(0xE1, b'http://ns.adobe.com/xap/1.0/\0' + xmp) + b[2:])
elif kind == 'png':
    b = open(src, 'rb').read()
    chunk = lambda t, d: struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
    text = b''.join(chunk(b'tEXt', k + b'\0' + v) for k, v in
                    [(b'Make', b'Acme'), (b'Model', b'SN123 One'), (b'Software', b'Firmware 1.0'),
                     (b'Title', b'Kept title')])
    text += chunk(b'iTXt', b'XML:com.adobe.xmp\0\0\0\0\0' + xmp)
    open(dst, 'wb').write(b[:33] + text + b[33:])
else:
    packed = zlib.compress(xmp)
    objs = [b'<< /Type /Catalog /Pages 2 0 R /Metadata 5 0 R >>', b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
            b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>', b'<< /Title (Kept title) >>',
            b'<< /Type /Metadata /Subtype /XML /Filter /FlateDecode /Length %d >>\nstream\n' % len(packed) +
            packed + b'\nendstream']
    write_pdf(objs, dst)
)py";

// Tags that name the camera or place it, whatever group holds them.
std::vector<std::string> camera_tags(const nlohmann::json& tags) {
  // The File: and ICC groups and Composite:ImageSize are skipped by key.
  std::vector<std::string> out;
  for (const auto& [k, v] : tags.items()) {
    if (k.starts_with("File:") || k.starts_with("ICC") || k.starts_with("Composite:ImageSize")) continue;
    for (const char* word : {"GPS", "Make", "Model", "Serial", "Lens", "Software", "GoPro", "FLIR", "Firmware"}) {
      if (k.find(word) != std::string::npos) out.push_back(k);
    }
    // Any string value holding the planted serial marker counts, whatever its key. A key that also
    // matches a word is then pushed twice.
    if (v.is_string() && v.get<std::string>().find("SN123") != std::string::npos) out.push_back(k);
  }
  return out;
}

}  // namespace

TEST(PictureStripTools, RemovingTheCameraTakesItOutOfEveryBlock) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("python3");
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  TempDir dir;
  // A JPEG with the camera in EXIF (the main image's and the thumbnail's
  // IFD, a serial number in IFD0), in XMP under its usual prefixes and under
  // none, and in two vendor records; a PNG with it in text chunks; a PDF with
  // the position in a packed XMP packet's default namespace.
  const fs::path shot = camera_jpeg(dir);
  const fs::path thumb = dir / "thumb.jpg";
  fs::copy_file(shot, thumb);
  // The thumbnail is a copy of the shot taken before this edit, so it carries camera_jpeg's own
  // fields. The edit adds the camera to IFD1, a serial number to IFD0, and the camera and lens to
  // three XMP schemas.
  ASSERT_EQ(run_quiet({"exiftool", "-q", "-overwrite_original", "-IFD1:Make=Acme", "-IFD1:Model=One",
                       "-IFD0:SerialNumber=SN123", "-LensModel=Lens SN123", "-ThumbnailImage<=" + thumb.string(),
                       "-XMP-tiff:Make=Acme", "-XMP-tiff:Model=One", "-XMP-aux:SerialNumber=SN123",
                       "-XMP-aux:Lens=Lens SN123", "-XMP-aux:Firmware=1.2.1", "-XMP-exifEX:SerialNumber=SN123",
                       "-XMP-exifEX:LensModel=Lens SN123", shot.string()}),
            0);
  const fs::path jpeg = dir / "vendor.jpg";
  // The jpeg kind inserts two vendor APP segments right after the two start-of-image bytes.
  ASSERT_EQ(run_quiet({"python3", "-c", kCameraBlocksMaker, "jpeg", shot.string(), jpeg.string()}), 0);
  const fs::path plain = dir / "plain.jpg";
  ASSERT_EQ(run_quiet({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1",
                       plain.string()}),
            0);
  const fs::path xmp_jpeg = dir / "default-namespace.jpg";
  ASSERT_EQ(run_quiet({"python3", "-c", kCameraBlocksMaker, "xmp", plain.string(), xmp_jpeg.string()}), 0);
  const fs::path plain_png = dir / "plain.png";
  ASSERT_EQ(run_quiet({"ffmpeg", "-v", "error", "-y", "-i", plain.string(), plain_png.string()}), 0);
  const fs::path png = dir / "text.png";
  // The png kind inserts the chunks at byte 33, which is the 8-byte signature plus the 25-byte
  // IHDR chunk (4 length, 4 type, 13 data, 4 CRC). The chunks therefore follow IHDR directly.
  ASSERT_EQ(run_quiet({"python3", "-c", kCameraBlocksMaker, "png", plain_png.string(), png.string()}), 0);
  const fs::path pdf = dir / "doc.pdf";
  // The pdf kind reads no picture, so "-" only fills argv[2].
  ASSERT_EQ(run_quiet({"python3", "-c", kCameraBlocksMaker, "pdf", "-", pdf.string()}), 0);
  for (const fs::path& in : {jpeg, xmp_jpeg, png, pdf}) {
    SCOPED_TRACE(in.filename().string());
    const auto before = tags_of(in);
    ASSERT_GE(camera_tags(before).size(), 2u) << before.dump(1);
    const fs::path out = without_camera(in, dir.path(), true);
    ASSERT_FALSE(out.empty());
    const auto after = tags_of(out);
    EXPECT_EQ(camera_tags(after), std::vector<std::string>{}) << after.dump(1);
    // Searching the raw bytes for the serial marker covers vendor records that exiftool reports by
    // name only, or not at all.
    EXPECT_EQ(read_file(out).find("SN123"), std::string::npos);
    // Everything else stays as it was.
    for (const auto& [k, v] : after.items()) {
      // These keys follow from the file's layout rather than its metadata. For example,
      // ThumbnailOffset is a byte position that moves when earlier blocks shrink.
      if (k.starts_with("File:") || k.starts_with("PDF:Linearized") || k.starts_with("Composite:") ||
          k == "IFD1:ThumbnailOffset")
        continue;
      EXPECT_EQ(v, before.value(k, nlohmann::json())) << k << " stays";
    }
    // The vendor JPEG's title is camera_jpeg's "Secret", not "Kept title", so only the other three
    // inputs are checked for it.
    if (in != jpeg) EXPECT_EQ(after.value("XMP-dc:Title", ""), "Kept title") << after.dump(1);
    if (in == jpeg) {
      EXPECT_EQ(after.value("ExifIFD:DateTimeOriginal", ""), "2024:05:06 07:08:09") << "dates stay";
      EXPECT_TRUE(after.contains("IFD1:ThumbnailImage")) << "the thumbnail stays";
    }
    if (in == pdf) {
      EXPECT_EQ(run_quiet({"qpdf", "--check", out.string()}), 0);
      // The packet's padding does not come out whole.
      EXPECT_LT(fs::file_size(out), 4500u);
    }
  }
}
