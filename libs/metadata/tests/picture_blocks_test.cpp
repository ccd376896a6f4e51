// Which blocks of a picture a rewrite keeps: exactly the ones named, however
// many the file holds, and what strip removes besides (a PNG's time, a GIF's
// comments and XMP); the GPS position taken out of XMP packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "picture/gif_metadata.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"
#include "picture/picture_scan.hpp"
#include "picture/xmp_edit.hpp"

using namespace pellucora_metadata;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;
namespace fs = std::filesystem;

namespace {

// Views the string's bytes as unsigned without copying, so the span is only valid while s lives
// and is unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Big-endian 32-bit encoding, as PNG lengths and CRCs require; for example 13 becomes
// "\0\0\0\x0d".
std::string be32(std::uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
}

// Bitwise CRC-32 with the reflected polynomial 0xedb88320, an all-ones start and a final
// inversion. 0u - (c & 1) is all ones when the bit shifted out is 1 and zero otherwise, so the
// polynomial is XORed in without a branch.
std::uint32_t crc32_of(std::string_view s) {
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

// The length field counts only the data, while the CRC covers type and data but not the length.
// IEND, with empty data, is therefore 12 bytes.
std::string png_chunk(std::string_view id, std::string_view data) {
  const std::string body = std::string(id) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32_of(body));
}

const std::string kIhdr = png_chunk("IHDR", std::string("\0\0\0\x01\0\0\0\x01\x08\x00\0\0\0", 13));
const std::string kIdat = png_chunk("IDAT", std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10));
const std::string kIend = png_chunk("IEND", "");

// The signature and IHDR come first and IDAT and IEND last. Every chunk the caller passes
// therefore sits between the header and the image data.
std::string png(const std::vector<std::string>& chunks) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  out += kIhdr;
  for (const auto& c : chunks) out += c;
  return out + kIdat + kIend;
}

// tEXt data is the keyword, one NUL separator, then the value.
std::string text(std::string_view keyword, std::string_view value) {
  return png_chunk("tEXt", std::string(keyword) + '\0' + std::string(value));
}

// A JPEG segment length counts its own two bytes but not the marker. "first comment" (13 bytes)
// therefore gets length 15.
std::string segment(std::uint8_t marker, const std::string& contents) {
  const std::size_t n = contents.size() + 2;
  return std::string{'\xFF', char(marker), char(n >> 8), char(n & 0xff)} + contents;
}

// Caller segments follow SOI and precede fixed DQT (0xDB), SOF0 (0xC0) and SOS (0xDA) segments.
// Scan data with a stuffed FF 00 pair and the FF D9 end marker close the file.
std::string jpeg(const std::vector<std::string>& segments) {
  std::string out = "\xFF\xD8";
  for (const auto& s : segments) out += s;
  out += segment(0xDB, std::string(65, '\x01'));
  out += segment(0xC0, std::string("\x08\x00\x10\x00\x20\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 15));
  out += segment(0xDA, std::string("\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00", 10));
  return out + "\x12\x34\xFF\x00\x56\xFF\xD9";
}

// On a read failure it records the error and returns an empty report, so the rest of the test
// still runs.
MetadataReport report_of(const TempDir& dir, const std::string& name, const std::string& bytes) {
  write_file(dir / name, bytes);
  auto r = read_metadata({}, dir / name);
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  return r ? std::move(*r) : MetadataReport{};
}

// Picks the entry by its position in metadata_field_names, which relies on the names being listed
// in the same order as the entries. ASSERT_NE leaves this void helper early when the name is
// absent.
void remove_named(MetadataReport& r, std::string_view name) {
  const auto names = metadata_field_names(r.entries);
  const auto it = std::find(names.begin(), names.end(), name);
  ASSERT_NE(it, names.end()) << name;
  r.entries.erase(r.entries.begin() + (it - names.begin()));
}

// Writes next to the input as "out-" plus its name and returns the written bytes.
std::string written(const TempDir& dir, const MetadataReport& r, const std::string& name) {
  const auto out = dir / ("out-" + name);
  auto done = write_metadata(r, {}, dir / name, out);
  EXPECT_TRUE(done) << (done ? "" : done.error().text);
  return read_file(out);
}

// The search resumes one byte past each hit, so overlapping matches count: "aa" occurs twice in
// "aaa".
std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(PictureBlocks, ABlockNamedWithItsNumberGoesAloneFromAJpeg) {
  TempDir dir;
  const std::string file =
      jpeg({segment(0xFE, "first comment"), segment(0xFE, "second comment"), segment(0xFE, "third comment")});
  struct Case {
    const char* remove;
    std::vector<const char*> kept;
    std::vector<const char*> gone;
  };
  // The unnumbered name selects the first comment, and "#2" and "#3" the later ones. Each case
  // removes exactly one comment and checks the other two survive.
  const Case cases[] = {
      {"file/Comment", {"second comment", "third comment"}, {"first comment"}},
      {"file/Comment#2", {"first comment", "third comment"}, {"second comment"}},
      {"file/Comment#3", {"first comment", "second comment"}, {"third comment"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remove);
    MetadataReport r = report_of(dir, "three.jpg", file);
    remove_named(r, c.remove);
    const std::string out = written(dir, r, "three.jpg");
    for (const char* k : c.kept) EXPECT_NE(out.find(k), std::string::npos) << k;
    for (const char* g : c.gone) EXPECT_EQ(out.find(g), std::string::npos) << g;
  }
}

TEST(PictureBlocks, ChunksPastTheListedOnesStayThroughAnEdit) {
  TempDir dir;
  std::vector<std::string> chunks{text("Author", "someone")};
  // With the Author chunk in front, there are kListedBlocks + 52 chunks in all, more than the scan
  // lists one by one.
  for (std::size_t i = 0; i < PictureScan::kListedBlocks + 50; ++i) chunks.push_back(text("k", std::to_string(i)));
  chunks.push_back(text("IMPORTANT-NOTE", "keep me"));
  const std::string file = png(chunks);
  MetadataReport r = report_of(dir, "many.png", file);
  remove_named(r, "file/Author");
  const std::string out = written(dir, r, "many.png");
  EXPECT_EQ(out.find("someone"), std::string::npos);
  EXPECT_NE(out.find("IMPORTANT-NOTE"), std::string::npos);
  // "tEXtk" matches the type and keyword of the filler chunks only, not those of Author or
  // IMPORTANT-NOTE.
  EXPECT_EQ(count_of(out, "tEXtk"), PictureScan::kListedBlocks + 50);
  // The file shrinks by exactly one Author chunk, which shows no other chunk was rewritten.
  EXPECT_EQ(out.size(), file.size() - text("Author", "someone").size());

  // The entry that stands for the blocks past the listed ones takes them with it.
  MetadataReport past = report_of(dir, "many.png", file);
  remove_named(past, "file/…");
  const std::string without = written(dir, past, "many.png");
  EXPECT_EQ(without.find("IMPORTANT-NOTE"), std::string::npos);
  // Author fills one listed slot, so kListedBlocks - 1 filler chunks are listed and stay. The
  // other 51 fillers and IMPORTANT-NOTE go with "file/…".
  EXPECT_EQ(count_of(without, "tEXtk"), PictureScan::kListedBlocks - 1);
}

TEST(PictureBlocks, StripDropsAPngsTimeAndAnEditKeepsIt) {
  TempDir dir;
  const std::string time = png_chunk("tIME", std::string("\x07\xe8\x05\x06\x07\x08\x09", 7));
  const std::string file = png({time, text("Comment", "hi")});
  MetadataReport strip = report_of(dir, "t.png", file);
  // A strip is keep_orientation_only on the entries plus drop_unlisted on the report. Unlisted
  // blocks such as tIME then go too.
  keep_orientation_only(strip.entries);
  strip.drop_unlisted = true;
  const std::string stripped = written(dir, strip, "t.png");
  EXPECT_EQ(stripped.find("tIME"), std::string::npos);
  // Nothing remains but the signature, IHDR, IDAT and IEND.
  EXPECT_EQ(stripped, std::string("\x89PNG\r\n\x1a\n", 8) + kIhdr + kIdat + kIend);
  // Writing an unedited report reproduces the file byte for byte, tIME included.
  const std::string edited = written(dir, report_of(dir, "t.png", file), "t.png");
  EXPECT_EQ(edited, file);
}

TEST(PictureBlocks, XmpLosesEveryGpsPropertyAndNothingElse) {
  const std::string packet =
      "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
      "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='' xmlns:exif='http://ns.adobe.com/exif/1.0/' exif:GPSLatitude='48,51.5N'"
      " exif:ExposureTime=\"1/125\" drone-dji:GpsLongitude=\"2.35\">"
      "<exif:GPSLongitude>2,21.1E</exif:GPSLongitude><dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Paris"
      "</rdf:li></rdf:Alt></dc:title><exif:GPSAltitude/><exif:GPSDestLatitude><exif:GPSDestLatitude>nested"
      "</exif:GPSDestLatitude></exif:GPSDestLatitude><!-- <exif:GPSLatitude>in a comment</exif:GPSLatitude> -->"
      "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
  // The expected result drops GPS attributes and elements, including the lowercase-named
  // drone-dji:GpsLongitude, the empty GPSAltitude and the nested GPSDestLatitude as a whole.
  // ExposureTime, the title and the comment's text stay.
  auto out = xmp_without_camera(packet);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
            "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
            "<rdf:Description rdf:about='' xmlns:exif='http://ns.adobe.com/exif/1.0/'"
            " exif:ExposureTime=\"1/125\">"
            "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Paris"
            "</rdf:li></rdf:Alt></dc:title><!-- <exif:GPSLatitude>in a comment</exif:GPSLatitude> -->"
            "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>");
  // Markup that cannot be followed to its end is not half-read: the caller drops it.
  EXPECT_FALSE(xmp_without_camera("<x:xmpmeta><exif:GPSLatitude>48"));
  // An attribute value with no closing quote.
  EXPECT_FALSE(xmp_without_camera("<x:xmpmeta a='1"));
  // Embedded NUL bytes.
  EXPECT_FALSE(xmp_without_camera(std::string("<\0x\0", 4)));
}

TEST(PictureBlocks, XmpLosesOnePropertyByName) {
  const std::string packet =
      "<rdf:Description xmpNote:HasExtendedXMP='0123' dc:format='x'><xmpNote:HasExtendedXMP>0123"
      "</xmpNote:HasExtendedXMP><dc:HasExtendedXMPs/></rdf:Description>";
  // Matches the whole property name under any prefix, as attribute or element. "HasExtendedXMPs"
  // differs by a suffix and stays.
  EXPECT_EQ(xmp_without_property(packet, "HasExtendedXMP"),
            "<rdf:Description dc:format='x'><dc:HasExtendedXMPs/></rdf:Description>");
}

TEST(PictureBlocks, RemovingTheCameraMarksXmpAndDropsAVideosLocation) {
  std::vector<MetadataEntry> entries;
  for (const char* name : {"location", "location-eng", "com.apple.quicktime.location.ISO6709", "GPSPosition", "title"})
    entries.push_back(text_metadata_entry(name, "+48.8577+002.295/", MetadataGroup::file()));
  MetadataEntry xmp;
  xmp.name = "XMP";
  xmp.source = MetadataSource::Block;
  entries.push_back(xmp);
  remove_camera_fields(entries);
  // The four location entries go and title stays. The XMP block entry is kept but marked
  // without_camera instead of removed.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "title");
  EXPECT_TRUE(entries[1].without_camera);
}

namespace {

// A GIF of two frames with their timing, a loop count, a comment, XMP and
// Photoshop's block: the bytes of each block, to find them again.
struct Gif {
  // Holds the exact bytes of each part, so tests can find or erase them in written output.
  std::string bytes, frames, loop, comment, xmp;
};

Gif gif() {
  Gif g;
  // The signature, a 7-byte screen descriptor and 6 further bytes make 19 bytes, the prefix the
  // strip check compares against.
  std::string head = std::string("GIF89a", 6) + std::string("\x02\0\x02\0\x80\0\0", 7) + std::string(6, '\x7f');
  g.loop = std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x05\x00\x00", 19);
  g.comment = std::string("\x21\xFE\x0Bsecret note\x00", 15);
  // The XMP packet is followed by 1, the bytes 255 down to 0, and a closing 0, the trailer the
  // XMP-in-GIF layout uses.
  std::string trailer = "\x01";
  for (int i = 255; i >= 0; --i) trailer += char(i);
  trailer += '\0';
  g.xmp = std::string("\x21\xFF\x0BXMP DataXMP", 14) +
          "<x:xmpmeta><rdf:Description exif:GPSLatitude='48,51N' dc:format='x'/></x:xmpmeta>" + trailer;
  const std::string photoshop = std::string(
      "\x21\xFF\x0BMGK8BIM0000\x04"
      "8BIM\x00",
      20);
  const std::string frame = std::string("\x21\xF9\x04\x05\x0A\x00\x01\x00", 8) +
                            std::string("\x2C\0\0\0\0\x02\0\x02\0\0\x02\x02\x44\x01\x00", 15);
  g.frames = frame + frame;
  // The comment, XMP and Photoshop blocks sit between the loop block and the frames. ';' is the
  // GIF terminator.
  g.bytes = head + g.loop + g.comment + g.xmp + photoshop + g.frames + ";";
  return g;
}

}  // namespace

TEST(PictureBlocks, GifLosesItsCommentAndMetadataAndKeepsEverythingElse) {
  TempDir dir;
  const Gif g = gif();
  MetadataReport r = report_of(dir, "a.gif", g.bytes);
  EXPECT_EQ(r.container, MetadataContainer::Picture);
  // Only the comment, XMP and Photoshop blocks are listed; the loop block and frame timing are
  // not.
  EXPECT_EQ(metadata_field_names(r.entries),
            (std::vector<std::string>{"file/Comment", "file/XMP", "file/MGK8BIM0000"}));
  const std::string head = g.bytes.substr(0, 19);

  MetadataReport strip = r;
  keep_orientation_only(strip.entries);
  strip.drop_unlisted = true;
  // Strip keeps the header, loop block and frames, and removes the comment, XMP and Photoshop
  // blocks.
  EXPECT_EQ(written(dir, strip, "a.gif"), head + g.loop + g.frames + ";");

  MetadataReport comment = r;
  remove_named(comment, "file/Comment");
  std::string expected = g.bytes;
  // Removing the comment deletes exactly its bytes and changes nothing else.
  expected.erase(expected.find(g.comment), g.comment.size());
  EXPECT_EQ(written(dir, comment, "a.gif"), expected);

  MetadataReport camera = r;
  remove_camera_fields(camera.entries);
  // Camera removal rewrites the XMP without GPS but keeps its other properties and leaves the
  // frames intact.
  const std::string out = written(dir, camera, "a.gif");
  EXPECT_EQ(out.find("GPSLatitude"), std::string::npos);
  EXPECT_NE(out.find("dc:format='x'"), std::string::npos);
  EXPECT_NE(out.find(g.frames), std::string::npos);

  // A cut file is an error, not a half copy.
  write_file(dir / "cut.gif", g.bytes.substr(0, g.bytes.size() - 20));
  // Cutting the last 20 bytes loses frame data and the terminator, and the read must fail rather
  // than return partial blocks.
  EXPECT_FALSE(read_metadata({}, dir / "cut.gif"));
}
