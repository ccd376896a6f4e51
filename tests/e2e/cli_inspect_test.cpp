// inspect over pictures built byte by byte: what it lists must not change when
// the way the files are read changes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "pellucora/testing/pdf_builder.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::in;
using cli_test::run;
using nlohmann::json;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

// Writes the low byte first; for example, u16le(0x1234) gives the bytes 0x34 then 0x12. Bits above
// the low 16 are dropped by the masks.
std::string u16le(unsigned v) { return {char(v & 0xff), char((v >> 8) & 0xff)}; }
// Writes the low half first through u16le, so u32le(8) gives 08 00 00 00, the IFD0 offset that
// every TIFF built here carries.
std::string u32le(std::uint32_t v) { return u16le(v & 0xffff) + u16le(v >> 16); }
// The big-endian counterpart, used for JPEG segment lengths, PNG chunk lengths and ISO box sizes.
std::string u16be(unsigned v) { return {char((v >> 8) & 0xff), char(v & 0xff)}; }
// Writes the high half first; u32be(6) gives 00 00 00 06.
std::string u32be(std::uint32_t v) { return u16be(v >> 16) + u16be(v & 0xffff); }

// One IFD entry as tiff writes it. count is written exactly as given and is never checked against
// the size of bytes, so callers must keep the two consistent themselves.
struct Tag {
  // The tag number. tiff gives 0x8769 special handling as the Exif IFD pointer.
  std::uint16_t tag;
  // The TIFF field type number, written as given (2 for ASCII, 3 short, 4 long, 5 rational, 7
  // undefined).
  std::uint16_t type;
  std::uint32_t count;
  // The value, already encoded little-endian. Four bytes or fewer sit inside the entry; anything
  // longer is stored after the entries and reached by an offset.
  std::string bytes;
};

// Little-endian TIFF data: IFD0 with the given tags, and an Exif IFD when any.
std::string tiff(std::vector<Tag> ifd0, const std::vector<Tag>& exif) {
  // Adds a placeholder pointer entry at the end of IFD0, with a zero value that is patched once
  // the Exif IFD's offset is known. ifd0 is taken by value, so the caller's vector stays as it
  // was.
  if (!exif.empty()) ifd0.push_back({0x8769, 4, 1, std::string(4, '\0')});
  // The byte-order mark and magic, then offset 8: IFD0 follows the 8-byte header directly.
  std::string out = std::string("II*\0", 4) + u32le(8);
  // Appends one IFD at the current end of out. It returns the absolute offset of the 0x8769
  // entry's value field, or 0 when that entry is absent.
  auto ifd = [&](const std::vector<Tag>& tags) {
    // The offset of this IFD's entry count, which every offset below is measured from.
    const std::size_t at = out.size();
    // Long values start after the 2-byte count, the 12-byte entries and the 4-byte next-IFD link.
    // For IFD0 of camera_exif (five tags plus the pointer) that is 8 + 2 + 72 + 4 = 86.
    std::size_t data = at + 2 + 12 * tags.size() + 4;
    std::string entries = u16le(static_cast<unsigned>(tags.size())), values;
    // Stays 0 when the IFD has no pointer entry, as in the Exif IFD itself.
    std::size_t pointer = 0;
    for (const auto& t : tags) {
      entries += u16le(t.tag) + u16le(t.type) + u32le(t.count);
      // Here entries.size() is the offset, within this IFD, of the value field about to be
      // written. Adding at makes it absolute, which holds because nothing of this IFD is in out
      // yet.
      if (t.tag == 0x8769) pointer = at + entries.size();
      // Short values are stored inline, zero-padded on the right; the two-byte orientation, for
      // example, becomes 4 bytes.
      if (t.bytes.size() <= 4) {
        entries += t.bytes + std::string(4 - t.bytes.size(), '\0');
      } else {
        // The value's offset is where it will land once out gets entries, the link and values. The
        // first long value in IFD0, the six-byte make string, lands at 86.
        entries += u32le(static_cast<std::uint32_t>(data + values.size()));
        values += t.bytes;
        // Pads each value to an even length so the next one starts on an even offset.
        if (values.size() & 1) values += '\0';
      }
    }
    // The zero link ends the IFD chain. The loop.tiff file later overwrites IFD0's link to make a
    // cycle.
    out += entries + u32le(0) + values;
    return pointer;
  };
  // IFD0 goes first, at offset 8, as the header promises.
  const std::size_t pointer = ifd(ifd0);
  // The Exif IFD is appended after IFD0's values. Its start offset is then written into the
  // placeholder found at pointer.
  if (!exif.empty()) {
    // The Exif IFD starts at the current end of out; in camera_exif that is 86 + 6 + 8 + 8 = 108.
    const std::string at = u32le(static_cast<std::uint32_t>(out.size()));
    out.replace(pointer, 4, at);
    ifd(exif);
  }
  return out;
}

// TIFF ASCII values end in a NUL, so counts include it: ascii("Canon") is 6 bytes, matching the
// count of 6 given beside it.
std::string ascii(const char* s) { return std::string(s) + '\0'; }

// Five IFD0 tags and three Exif IFD tags, with only the orientation varying. The expected listings
// show 1, 3 and 6 as "row 0 at top…", "row 0 at bottom…" and "row 0 at right…". Its total size is
// 108 + 42 + 44 = 194 bytes, the size listed for camera.tif.
std::string camera_exif(unsigned orientation) {
  return tiff({{0x10f, 2, 6, ascii("Canon")},
               {0x110, 2, 8, ascii("EOS 5D ")},
               {0x112, 3, 1, u16le(orientation)},
               {0x11a, 5, 1, u32le(72) + u32le(1)},
               {0x128, 3, 1, u16le(2)}},
              {{0x9003, 2, 20, ascii("2024:05:06 07:08:09")},
               {0x829a, 5, 1, u32le(1) + u32le(250)},
               {0x9286, 7, 16, std::string("ASCII\0\0\0hello 1", 16)}});
}

// The length counts its own two bytes but not the marker; contents of 4 bytes gives a length of 6.
std::string jpeg_segment(unsigned marker, const std::string& contents) {
  return std::string{char(0xFF), char(marker)} + u16be(static_cast<unsigned>(contents.size() + 2)) + contents;
}

// A baseline JPEG's structure with the frame header saying width x height;
// the scan is filler, as nothing decodes it.
std::string jpeg(unsigned width, unsigned height, const std::string& segments) {
  // The frame header's precision byte comes first, then height before width, both big-endian; the
  // ten bytes after them are fixed.
  std::string sof = std::string("\x08", 1) + u16be(height) + u16be(width) +
                    std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  // The order is SOI, APP0, the caller's segments, a filler table, the frame header, the scan
  // header, 5000 filler bytes, then EOI. With no segments, that gives 2 + 18 + 69 + 19 + 14 + 5000
  // + 2 = 5124 bytes, the size listed for plain.jpeg.
  return std::string("\xFF\xD8", 2) + jpeg_segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14)) +
         segments + jpeg_segment(0xDB, std::string(65, '\x01')) + jpeg_segment(0xC0, sof) +
         jpeg_segment(0xDA, std::string("\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00", 10)) + std::string(5000, '\x55') +
         std::string("\xFF\xD9", 2);
}

// The length counts only the data, so an empty chunk is 12 bytes. The checksum slot holds four
// fixed bytes rather than a computed value.
std::string png_chunk(const char* id, const std::string& data) {
  return u32be(static_cast<std::uint32_t>(data.size())) + id + data + "CRC!";
}

// Metadata chunks can go before the image data (before) or after it (after), so both placements
// get tested. The image data is two IDAT chunks of 3000 bytes each.
std::string png(unsigned width, unsigned height, const std::string& before, const std::string& after) {
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         png_chunk("IHDR", u32be(width) + u32be(height) + std::string("\x08\x02\0\0\0", 5)) + before +
         png_chunk("IDAT", std::string(3000, 'x')) + png_chunk("IDAT", std::string(3000, 'y')) + after +
         png_chunk("IEND", "");
}

// The size field holds the true data size. The padding byte added for odd sizes is not counted in
// it.
std::string riff_chunk(const char* id, const std::string& data) {
  std::string out = id + u32le(static_cast<std::uint32_t>(data.size())) + data;
  if (data.size() & 1) out += '\0';
  return out;
}

// The RIFF size counts the "WEBP" tag and the chunks, but not "RIFF" or the size field itself.
std::string webp(const std::string& chunks) {
  return "RIFF" + u32le(static_cast<std::uint32_t>(4 + chunks.size())) + "WEBP" + chunks;
}

// The pictures: each container with EXIF, XMP and the other blocks a listing
// shows, a broken one, and ones of formats whose metadata is not read here.
void write_pictures(const TempDir& dir) {
  // XMP in JPEG is a 28-character namespace string, a NUL, then the packet: 28 + 1 + 12 = 41, the
  // "41 bytes" listed for file/XMP.
  const std::string xmp = "http://ns.adobe.com/xap/1.0/" + std::string(1, '\0') + "<x:xmpmeta/>";
  // Exif, XMP, ICC, a 13-character header plus 30 bytes (43, listed as IPTC) and a 9-byte comment.
  // The expected listing shows no field for the ICC segment.
  write_file(dir / "camera.jpg",
             jpeg(300, 200,
                  jpeg_segment(0xE1, std::string("Exif\0\0", 6) + camera_exif(1)) + jpeg_segment(0xE1, xmp) +
                      jpeg_segment(0xE2, "ICC_PROFILE" + std::string(1, '\0') + std::string(400, 'p')) +
                      jpeg_segment(0xED, "Photoshop 3.0" + std::string(30, 'i')) + jpeg_segment(0xFE, "a comment")));
  // Has no metadata segments, so its JSON entry has no "fields" key.
  write_file(dir / "plain.jpeg", jpeg(64, 48, ""));
  std::string cut = jpeg(64, 48, jpeg_segment(0xFE, "note"));
  // Keeps 40 bytes: SOI and APP0 take 20, the comment segment 8, and the table segment that starts
  // at 28 declares 67 bytes when only 12 remain. That gives the listed "truncated JPEG segment".
  write_file(dir / "cut.jpg", cut.substr(0, 40));
  // "Title", a NUL and "Holiday" make 13 bytes. The iTXt key with its NUL (7 bytes) plus 8 more
  // make 15. These are the two file/ sizes listed for text.png.
  write_file(dir / "text.png",
             png(120, 90, png_chunk("tEXt", ascii("Title") + "Holiday") + png_chunk("eXIf", camera_exif(1)),
                 png_chunk("iTXt", ascii("Author") + std::string("\0\0\0\0Jane", 8))));
  // The listed 64x32 size comes from these chunk bytes, and the 12-character XMP packet is listed
  // as "12 bytes".
  write_file(dir / "still.webp",
             webp(riff_chunk("VP8X", std::string("\x0c\0\0\0", 4) + std::string("\x3f\0\0\x1f\0\0", 6)) +
                  riff_chunk("VP8L", std::string("\x2f\x3f\xc0\x07\x00", 5) + std::string(40, '\0')) +
                  riff_chunk("EXIF", camera_exif(1)) + riff_chunk("XMP ", "<x:xmpmeta/>")));
  // A header, a screen width of 33 and a height of 22, then 20 zero bytes: 30 bytes in all, listed
  // with no fields.
  write_file(dir / "anim.gif", std::string("GIF89a", 6) + u16le(33) + u16le(22) + std::string(20, '\0'));
}

}  // namespace

// Compares the full output text. Any change in field order, wording, byte counts or JSON layout
// fails this test.
TEST(CliInspect, ListsPicturesAsBefore) {
  TempDir dir;
  write_pictures(dir);
  // anim.gif is left out of this run; cut.jpg is included to show an error entry among good ones.
  auto doc = run({"inspect", "--json", "camera.jpg", "plain.jpeg", "cut.jpg", "text.png", "still.webp"}, in(dir));
  // Only cut.jpg causes the failure; every other file is still listed in full.
  EXPECT_EQ(doc.code, 1) << "a damaged picture fails the command";
  // Keys in each object come in alphabetical order. Fields follow IFD order, then the Exif IFD,
  // then the container's own blocks.
  EXPECT_EQ(doc.out, R"({
  "files": [
    {
      "bytes": 5849,
      "fields": [
        {
          "editable": true,
          "name": "image/Make",
          "value": "\"Canon\""
        },
        {
          "editable": true,
          "name": "image/Model",
          "value": "\"EOS 5D \""
        },
        {
          "editable": false,
          "name": "image/Orientation",
          "value": "row 0 at top and column 0 at left"
        },
        {
          "editable": false,
          "name": "image/XResolution",
          "value": "72 pixels per inch"
        },
        {
          "editable": false,
          "name": "image/ResolutionUnit",
          "value": "inch"
        },
        {
          "editable": true,
          "name": "exif/DateTimeOriginal",
          "value": "2024-05-06 07:08:09"
        },
        {
          "editable": false,
          "name": "exif/ExposureTime",
          "value": "1/250 s"
        },
        {
          "editable": false,
          "name": "exif/UserComment",
          "value": "0x415343494900000068656c6c6f203100"
        },
        {
          "editable": false,
          "name": "file/XMP",
          "value": "41 bytes"
        },
        {
          "editable": false,
          "name": "file/IPTC",
          "value": "43 bytes"
        },
        {
          "editable": false,
          "name": "file/Comment",
          "value": "9 bytes"
        }
      ],
      "file": "camera.jpg",
      "kind": "image",
      "size": [
        300,
        200
      ]
    },
    {
      "bytes": 5124,
      "file": "plain.jpeg",
      "kind": "image",
      "size": [
        64,
        48
      ]
    },
    {
      "error": "truncated JPEG segment",
      "file": "cut.jpg"
    },
    {
      "bytes": 6327,
      "fields": [
        {
          "editable": true,
          "name": "image/Make",
          "value": "\"Canon\""
        },
        {
          "editable": true,
          "name": "image/Model",
          "value": "\"EOS 5D \""
        },
        {
          "editable": false,
          "name": "image/Orientation",
          "value": "row 0 at top and column 0 at left"
        },
        {
          "editable": false,
          "name": "image/XResolution",
          "value": "72 pixels per inch"
        },
        {
          "editable": false,
          "name": "image/ResolutionUnit",
          "value": "inch"
        },
        {
          "editable": true,
          "name": "exif/DateTimeOriginal",
          "value": "2024-05-06 07:08:09"
        },
        {
          "editable": false,
          "name": "exif/ExposureTime",
          "value": "1/250 s"
        },
        {
          "editable": false,
          "name": "exif/UserComment",
          "value": "0x415343494900000068656c6c6f203100"
        },
        {
          "editable": false,
          "name": "file/Title",
          "value": "13 bytes"
        },
        {
          "editable": false,
          "name": "file/Author",
          "value": "15 bytes"
        }
      ],
      "file": "text.png",
      "kind": "image",
      "size": [
        120,
        90
      ]
    },
    {
      "bytes": 306,
      "fields": [
        {
          "editable": true,
          "name": "image/Make",
          "value": "\"Canon\""
        },
        {
          "editable": true,
          "name": "image/Model",
          "value": "\"EOS 5D \""
        },
        {
          "editable": false,
          "name": "image/Orientation",
          "value": "row 0 at top and column 0 at left"
        },
        {
          "editable": false,
          "name": "image/XResolution",
          "value": "72 pixels per inch"
        },
        {
          "editable": false,
          "name": "image/ResolutionUnit",
          "value": "inch"
        },
        {
          "editable": true,
          "name": "exif/DateTimeOriginal",
          "value": "2024-05-06 07:08:09"
        },
        {
          "editable": false,
          "name": "exif/ExposureTime",
          "value": "1/250 s"
        },
        {
          "editable": false,
          "name": "exif/UserComment",
          "value": "0x415343494900000068656c6c6f203100"
        },
        {
          "editable": false,
          "name": "file/XMP",
          "value": "12 bytes"
        }
      ],
      "file": "still.webp",
      "kind": "image",
      "size": [
        64,
        32
      ]
    }
  ]
}
)");
  // cut.jpg is swapped for anim.gif, so this run succeeds. Non-editable fields carry "(remove
  // only)".
  auto text = run({"inspect", "camera.jpg", "text.png", "still.webp", "anim.gif"}, in(dir));
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, R"(camera.jpg: image, 5849 bytes, 300x200 px
    image/Make = "Canon"
    image/Model = "EOS 5D "
    image/Orientation = row 0 at top and column 0 at left (remove only)
    image/XResolution = 72 pixels per inch (remove only)
    image/ResolutionUnit = inch (remove only)
    exif/DateTimeOriginal = 2024-05-06 07:08:09
    exif/ExposureTime = 1/250 s (remove only)
    exif/UserComment = 0x415343494900000068656c6c6f203100 (remove only)
    file/XMP = 41 bytes (remove only)
    file/IPTC = 43 bytes (remove only)
    file/Comment = 9 bytes (remove only)
text.png: image, 6327 bytes, 120x90 px
    image/Make = "Canon"
    image/Model = "EOS 5D "
    image/Orientation = row 0 at top and column 0 at left (remove only)
    image/XResolution = 72 pixels per inch (remove only)
    image/ResolutionUnit = inch (remove only)
    exif/DateTimeOriginal = 2024-05-06 07:08:09
    exif/ExposureTime = 1/250 s (remove only)
    exif/UserComment = 0x415343494900000068656c6c6f203100 (remove only)
    file/Title = 13 bytes (remove only)
    file/Author = 15 bytes (remove only)
still.webp: image, 306 bytes, 64x32 px
    image/Make = "Canon"
    image/Model = "EOS 5D "
    image/Orientation = row 0 at top and column 0 at left (remove only)
    image/XResolution = 72 pixels per inch (remove only)
    image/ResolutionUnit = inch (remove only)
    exif/DateTimeOriginal = 2024-05-06 07:08:09
    exif/ExposureTime = 1/250 s (remove only)
    exif/UserComment = 0x415343494900000068656c6c6f203100 (remove only)
    file/XMP = 12 bytes (remove only)
anim.gif: image, 30 bytes, 33x22 px
)");
}

namespace {

// The 32-bit size includes the 8-byte header; for example, an empty body gives a size of 8.
std::string box(const char* type, const std::string& body) {
  return u32be(static_cast<std::uint32_t>(8 + body.size())) + type + body;
}

// A version byte and three zero flag bytes go before the body.
std::string full_box(const char* type, unsigned version, const std::string& body) {
  return box(type, std::string{char(version), 0, 0, 0} + body);
}

// The item id, a protection index of 0, the four-character item type, then an empty name (its
// NUL).
std::string item_info(unsigned id, const char* type) {
  return full_box("infe", 2, u16be(id) + u16be(0) + type + std::string(1, '\0'));
}

// A HEIF laid out as cameras write one: the item boxes first, then the data,
// the Exif item found through its location (in `mdat`, or in `idat` when `inside`).
std::string heif(const char* brand, const std::string& exif, bool inside) {
  // A 4-byte offset of 6 skips the "Exif\0\0" header that follows, so the offset points at the
  // TIFF data.
  const std::string item = u32be(6) + std::string("Exif\0\0", 6) + exif;
  // The major brand, a minor version of 0, then the compatible brands mif1 and the same brand
  // again.
  const std::string ftyp = box("ftyp", std::string(brand) + u32be(0) + "mif1" + brand);
  // The handler is "pict"; the 13 zero bytes fill the reserved words and the empty name.
  const std::string hdlr = full_box("hdlr", 0, u32be(0) + "pict" + std::string(13, '\0'));
  // Two items: item 1 is the picture, of type hvc1, and item 2 is the Exif block.
  const std::string iinf = full_box("iinf", 0, u16be(2) + item_info(1, "hvc1") + item_info(2, "Exif"));
  // The meta box's size does not depend on exif_at, because every offset is a fixed 4 bytes. That
  // lets meta_with(0) be built only to measure it. 0x4400 selects 4-byte offsets and lengths and
  // no base offset. Item 1 points at the 1000 bytes just before the Exif item. Item 2 uses method
  // 1 at offset 0 into idat when inside, and the absolute exif_at otherwise.
  auto meta_with = [&](std::uint32_t exif_at) {
    // Version 1: each item says where its data is (0 in the file, 1 in idat).
    const std::string iloc = full_box(
        "iloc", 1,
        u16be(0x4400) + u16be(2) + u16be(1) + u16be(0) + u16be(0) + u16be(1) + u32be(exif_at - 1000) + u32be(1000) +
            u16be(2) + u16be(inside ? 1 : 0) + u16be(0) + u16be(1) + u32be(inside ? 0 : exif_at) +
            u32be(static_cast<std::uint32_t>(item.size())));
    // The idat box is present only when inside, which makes still.avif 8 bytes longer (1393) than
    // photo.avif (1385).
    return full_box("meta", 0, hdlr + iinf + iloc + (inside ? box("idat", item) : ""));
  };
  // The offset of mdat's payload: ftyp, meta, then mdat's own 8-byte header.
  const std::size_t before = ftyp.size() + meta_with(0).size() + 8;
  // Filler standing in for item 1's coded picture; nothing decodes it.
  const std::string picture(1000, 'p');
  // The Exif item follows the picture in mdat. When inside, exif_at is used only for item 1's
  // extent, which then starts at before.
  const std::uint32_t exif_at = static_cast<std::uint32_t>(before + picture.size());
  return ftyp + meta_with(exif_at) + box("mdat", picture + (inside ? "" : item));
}

// TIFF files and ISO media pictures whose EXIF data inspect reads without
// changing them: a camera's, a broken one, ones in HEIF and AVIF.
void write_readonly_pictures(const TempDir& dir) {
  // The bare TIFF data with orientation 6 (194 bytes). It has no image-size tags, so its listing
  // has no size.
  write_file(dir / "camera.tif", camera_exif(6));
  std::string loop = camera_exif(1);
  // 8 + 2 + 12 * 6 = 82 is the offset of IFD0's next-IFD link: the header, the count and six
  // entries. Writing 8 there points IFD0 back at itself.
  loop.replace(8 + 2 + 12 * 6, 4, u32le(8));  // IFD0's next IFD is IFD0 again
  write_file(dir / "loop.tiff", loop);
  // 60 bytes stop partway through IFD0's entries, which run from 10 to 82.
  write_file(dir / "cut.tif", camera_exif(1).substr(0, 60));
  // Uses the heic brand with Exif in mdat, and orientation 3, listed as "row 0 at bottom and
  // column 0 at right".
  write_file(dir / "photo.avif", heif("heic", camera_exif(3), false));
  // Uses the avif brand with the Exif item stored in idat.
  write_file(dir / "still.avif", heif("avif", camera_exif(1), true));
  // An empty Exif payload; the expected result is an error from the AVIF reader.
  write_file(dir / "none.avif", heif("avif", "", false));
}

}  // namespace

// For these files every field is listed as not editable, and no size is given.
TEST(CliInspect, ListsTiffAndHeifAsBefore) {
  TempDir dir;
  write_readonly_pictures(dir);
  const std::vector<std::string> names{"camera.tif", "loop.tiff", "cut.tif", "photo.avif", "still.avif", "none.avif"};
  std::vector<std::string> args{"inspect", "--json"};
  args.insert(args.end(), names.begin(), names.end());
  auto doc = run(args, in(dir));
  // loop.tiff, cut.tif and none.avif each cause the failure.
  EXPECT_EQ(doc.code, 1) << "a damaged picture fails the command";
  EXPECT_EQ(doc.out, R"js({
  "files": [
    {
      "bytes": 194,
      "fields": [
        {
          "editable": false,
          "name": "image/Make",
          "value": "\"Canon\""
        },
        {
          "editable": false,
          "name": "image/Model",
          "value": "\"EOS 5D \""
        },
        {
          "editable": false,
          "name": "image/Orientation",
          "value": "row 0 at right and column 0 at top"
        },
        {
          "editable": false,
          "name": "image/XResolution",
          "value": "72 pixels per inch"
        },
        {
          "editable": false,
          "name": "image/ResolutionUnit",
          "value": "inch"
        },
        {
          "editable": false,
          "name": "exif/DateTimeOriginal",
          "value": "2024-05-06 07:08:09"
        },
        {
          "editable": false,
          "name": "exif/ExposureTime",
          "value": "1/250 s"
        },
        {
          "editable": false,
          "name": "exif/UserComment",
          "value": "0x415343494900000068656c6c6f203100"
        }
      ],
      "file": "camera.tif",
      "kind": "image"
    },
    {
      "error": "not an image this build can read (TIFF: TIFF directory is missing required \"ImageLength\" field)",
      "file": "loop.tiff"
    },
    {
      "error": "not an image this build can read (TIFF: memory: Can not read TIFF directory)",
      "file": "cut.tif"
    },
    {
      "bytes": 1385,
      "fields": [
        {
          "editable": false,
          "name": "image/Make",
          "value": "\"Canon\""
        },
        {
          "editable": false,
          "name": "image/Model",
          "value": "\"EOS 5D \""
        },
        {
          "editable": false,
          "name": "image/Orientation",
          "value": "row 0 at bottom and column 0 at right"
        },
        {
          "editable": false,
          "name": "image/XResolution",
          "value": "72 pixels per inch"
        },
        {
          "editable": false,
          "name": "image/ResolutionUnit",
          "value": "inch"
        },
        {
          "editable": false,
          "name": "exif/DateTimeOriginal",
          "value": "2024-05-06 07:08:09"
        },
        {
          "editable": false,
          "name": "exif/ExposureTime",
          "value": "1/250 s"
        },
        {
          "editable": false,
          "name": "exif/UserComment",
          "value": "0x415343494900000068656c6c6f203100"
        }
      ],
      "file": "photo.avif",
      "kind": "image"
    },
    {
      "bytes": 1393,
      "fields": [
        {
          "editable": false,
          "name": "image/Make",
          "value": "\"Canon\""
        },
        {
          "editable": false,
          "name": "image/Model",
          "value": "\"EOS 5D \""
        },
        {
          "editable": false,
          "name": "image/Orientation",
          "value": "row 0 at top and column 0 at left"
        },
        {
          "editable": false,
          "name": "image/XResolution",
          "value": "72 pixels per inch"
        },
        {
          "editable": false,
          "name": "image/ResolutionUnit",
          "value": "inch"
        },
        {
          "editable": false,
          "name": "exif/DateTimeOriginal",
          "value": "2024-05-06 07:08:09"
        },
        {
          "editable": false,
          "name": "exif/ExposureTime",
          "value": "1/250 s"
        },
        {
          "editable": false,
          "name": "exif/UserComment",
          "value": "0x415343494900000068656c6c6f203100"
        }
      ],
      "file": "still.avif",
      "kind": "image"
    },
    {
      "error": "not an image this build can read (AVIF: damaged file: No AV1 items found (Primary item not specified))",
      "file": "none.avif"
    }
  ]
}
)js");
  // Drops "--json", the element at index 1, to repeat the same files as text.
  args.erase(args.begin() + 1);
  auto text = run(args, in(dir));
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.out, R"js(camera.tif: image, 194 bytes
    image/Make = "Canon" (remove only)
    image/Model = "EOS 5D " (remove only)
    image/Orientation = row 0 at right and column 0 at top (remove only)
    image/XResolution = 72 pixels per inch (remove only)
    image/ResolutionUnit = inch (remove only)
    exif/DateTimeOriginal = 2024-05-06 07:08:09 (remove only)
    exif/ExposureTime = 1/250 s (remove only)
    exif/UserComment = 0x415343494900000068656c6c6f203100 (remove only)
loop.tiff: error: not an image this build can read (TIFF: TIFF directory is missing required "ImageLength" field)
cut.tif: error: not an image this build can read (TIFF: memory: Can not read TIFF directory)
photo.avif: image, 1385 bytes
    image/Make = "Canon" (remove only)
    image/Model = "EOS 5D " (remove only)
    image/Orientation = row 0 at bottom and column 0 at right (remove only)
    image/XResolution = 72 pixels per inch (remove only)
    image/ResolutionUnit = inch (remove only)
    exif/DateTimeOriginal = 2024-05-06 07:08:09 (remove only)
    exif/ExposureTime = 1/250 s (remove only)
    exif/UserComment = 0x415343494900000068656c6c6f203100 (remove only)
still.avif: image, 1393 bytes
    image/Make = "Canon" (remove only)
    image/Model = "EOS 5D " (remove only)
    image/Orientation = row 0 at top and column 0 at left (remove only)
    image/XResolution = 72 pixels per inch (remove only)
    image/ResolutionUnit = inch (remove only)
    exif/DateTimeOriginal = 2024-05-06 07:08:09 (remove only)
    exif/ExposureTime = 1/250 s (remove only)
    exif/UserComment = 0x415343494900000068656c6c6f203100 (remove only)
none.avif: error: not an image this build can read (AVIF: damaged file: No AV1 items found (Primary item not specified))
)js");
}

namespace {

// A PDF of the given objects (numbered from 1), object 1 its catalogue.
std::string pdf(std::vector<std::string> objects, const std::string& trailer) {
  // Objects are numbered from 1 in the vector's order, with object 1 as the root. The caller's
  // trailer entries follow after a space.
  return pellucora_testing::PdfBuilder::from_objects(std::move(objects), "%PDF-1.7\n").build(1, " " + trailer);
}

// /Length is the data's size; the newline before endstream is not counted.
std::string pdf_stream(const std::string& dict, const std::string& data) {
  return fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dict, data.size(), data);
}

// PDFs with information and XMP, with pages of several sizes and turns, and
// ones inspect cannot read.
void write_pdfs(const TempDir& dir) {
  // A literal string with one non-ASCII byte and escaped parentheses. The expected listing shows
  // it decoded and unescaped.
  const std::string title = "(Caf\xe9 \\(menu\\))";
  // A hex string whose FEFF byte-order mark marks UTF-16BE. The last four bytes are a surrogate
  // pair, listed as one character.
  const std::string author = "<FEFF004A0061006E00650020D83DDE00>";
  // Page 1 inherits 612x792 from the page tree node. Page 2 has its own 300x200 box and /Rotate
  // 90, and is listed as 200x300. Info fields are listed in alphabetical order without /Trapped,
  // and the empty XMP element shows as an empty value.
  write_file(dir / "info.pdf",
             pdf({"<< /Type /Catalog /Pages 2 0 R /Metadata 5 0 R >>",
                  "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 612 792] >>",
                  "<< /Type /Page /Parent 2 0 R >>", "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Rotate 90 >>",
                  pdf_stream("/Type /Metadata /Subtype /XML", "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"),
                  "<< /Title " + title + " /Author " + author + " /Trapped /False /Producer (qpdf) >>"},
                 "/Info 6 0 R"));
  // /Rotate -90 swaps 595x842 into the listed 842x595. With no Info dictionary, there are no
  // fields.
  write_file(dir / "plain.pdf", pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Rotate -90 >>"},
                                    ""));
  // The catalogue has no /Pages, so this is an error even though the trailer carries a direct Info
  // dictionary.
  write_file(dir / "nopages.pdf", pdf({"<< /Type /Catalog >>"}, "/Info << /Title (Alone) >>"));
  // Only a header. The expected error is in the wording qpdf uses when its recovery fails.
  write_file(dir / "broken.pdf", "%PDF-1.4\nnothing that makes a PDF\n");
  write_file(dir / "empty.pdf", "");
}

}  // namespace

TEST(CliInspect, ListsPdfsAsBefore) {
  // qpdf makes the encrypted copy below.
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  TempDir dir;
  write_pdfs(dir);
  // Makes an encrypted copy of info.pdf with 256-bit keys and a user password, which must be
  // listed as password-protected.
  ASSERT_EQ(pellucora_testing::run_quiet({"qpdf", "--encrypt", "user", "owner", "256", "--",
                                          (dir / "info.pdf").string(), (dir / "locked.pdf").string()}),
            0);
  const std::vector<std::string> names{"info.pdf", "plain.pdf", "nopages.pdf", "broken.pdf", "empty.pdf", "locked.pdf"};
  std::vector<std::string> args{"inspect", "--json"};
  args.insert(args.end(), names.begin(), names.end());
  auto doc = run(args, in(dir));
  EXPECT_EQ(doc.code, 1) << "files that could not be inspected fail the command";
  EXPECT_EQ(doc.out, R"pdf({
  "files": [
    {
      "bytes": 742,
      "fields": [
        {
          "editable": true,
          "name": "file/Author",
          "value": "Jane 😀"
        },
        {
          "editable": true,
          "name": "file/Producer",
          "value": "qpdf"
        },
        {
          "editable": true,
          "name": "file/Title",
          "value": "Café (menu)"
        },
        {
          "editable": false,
          "name": "file/XMP",
          "value": ""
        }
      ],
      "file": "info.pdf",
      "kind": "pdf",
      "page_sizes": [
        [
          612.0,
          792.0
        ],
        [
          200.0,
          300.0
        ]
      ],
      "pages": 2
    },
    {
      "bytes": 342,
      "file": "plain.pdf",
      "kind": "pdf",
      "page_sizes": [
        [
          842.0,
          595.0
        ]
      ],
      "pages": 1
    },
    {
      "error": "the PDF has no page tree",
      "file": "nopages.pdf"
    },
    {
      "error": "unable to find trailer dictionary while recovering damaged file",
      "file": "broken.pdf"
    },
    {
      "error": "the file is empty",
      "file": "empty.pdf"
    },
    {
      "error": "the PDF is password-protected",
      "file": "locked.pdf"
    }
  ]
}
)pdf");
  args.erase(args.begin() + 1);
  auto text = run(args, in(dir));
  EXPECT_EQ(text.code, 1) << text.err;
  // The empty XMP value leaves two spaces before "(remove only)".
  EXPECT_EQ(text.out, R"pdf(info.pdf: pdf, 742 bytes, 2 pages
    file/Author = Jane 😀
    file/Producer = qpdf
    file/Title = Café (menu)
    file/XMP =  (remove only)
plain.pdf: pdf, 342 bytes, 1 page
nopages.pdf: error: the PDF has no page tree
broken.pdf: error: unable to find trailer dictionary while recovering damaged file
empty.pdf: error: the file is empty
locked.pdf: error: the PDF is password-protected
)pdf");
  // Per-file errors go into the listing on stdout, so stderr stays empty.
  EXPECT_EQ(text.err, "");
}

TEST(CliInspect, ATurnedPhotoHasTheSizeCropTakes) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  // Stored 1024x768, with no orientation tag.
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=1024x768",
                                          "-frames:v", "1", (dir / "stored.jpg").string()}),
            0);
  // Orientation 6: stored 1024x768, shown turned a quarter clockwise.
  const std::string stored = pellucora_testing::read_file(dir / "stored.jpg");
  // The Exif APP1 segment goes right after SOI, the first 2 bytes.
  write_file(dir / "turned.jpg",
             stored.substr(0, 2) + jpeg_segment(0xE1, std::string("Exif\0\0", 6) + camera_exif(6)) + stored.substr(2));

  auto doc = run({"inspect", "--json", "turned.jpg", "stored.jpg"}, in(dir));
  ASSERT_EQ(doc.code, 0) << doc.err;
  auto files = json::parse(doc.out)["files"];
  // The shown size swaps the stored width and height.
  EXPECT_EQ(files[0]["size"], json::array({768, 1024}));
  EXPECT_EQ(files[0]["turned"], 90);
  EXPECT_EQ(files[1]["size"], json::array({1024, 768}));
  // A picture that is not turned carries no "turned" key at all.
  EXPECT_FALSE(files[1].contains("turned"));
  auto text = run({"inspect", "turned.jpg"}, in(dir));
  EXPECT_NE(text.out.find("turned.jpg: image, "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" bytes, 768x1024 px as shown (turned 90 degrees clockwise from the stored picture)\n"),
            std::string::npos)
      << text.out;

  // The whole picture as inspect gives it is an area crop takes; the stored size is not.
  auto whole = run({"image", "crop", "turned.jpg", "--area", "0,0,768,1024"}, in(dir));
  // The whole picture in shown coordinates is accepted.
  EXPECT_EQ(whole.code, 0) << whole.err;
  // 1024 is wider than the shown width of 768, so the stored size is refused.
  auto stored_area = run({"image", "crop", "turned.jpg", "--area", "0,0,1024,768"}, in(dir));
  EXPECT_NE(stored_area.code, 0);
  EXPECT_NE(stored_area.err.find("must fit in the 768x1024 picture (after the turn)"), std::string::npos)
      << stored_area.err;
}

TEST(CliInspect, FieldsPointingAtOneValueMakeASmallListing) {
  // 4,000 fields, all pointing at the same 16 KB: 64 KB of file.
  std::string exif = std::string("II*\0", 4) + u32le(8) + u16le(4000);
  // 8 + 2 + 12 * 4000 + 4 = 48014, the first byte after IFD0, which all 4000 entries share.
  const std::uint32_t value_at = 8 + 2 + 12 * 4000 + 4;
  // Each entry claims 16384 bytes of type 7 at the same offset. Read one by one, that would be
  // 4000 × 16 KB, about 64 MB.
  for (unsigned i = 0; i < 4000; ++i) exif += u16le(0xC000 + i) + u16le(7) + u32le(16384) + u32le(value_at);
  // The zero link, then the one shared value: about 64 KB of file in all.
  exif += u32le(0) + std::string(16384, 'v');
  TempDir dir;
  write_file(dir / "blob.jpg", jpeg(64, 48, jpeg_segment(0xE1, std::string("Exif\0\0", 6) + exif)));
  // Confirms the file really is small, so any memory growth comes from the shared values.
  ASSERT_LT(fs::file_size(dir / "blob.jpg"), 70000u);

  auto doc = run({"inspect", "--json", "blob.jpg"}, in(dir));
  ASSERT_EQ(doc.code, 0) << doc.err;
  // The whole listing must stay under 256 KB, even though each field names 16 KB.
  EXPECT_LT(doc.out.size(), 256u << 10);
  auto fields = json::parse(doc.out)["files"][0]["fields"];
  ASSERT_FALSE(fields.empty());
  // Shown as hex: "0x" and two digits a byte, cut after 8 KB.
  std::string hex = "0x";
  // "0x" plus 4095 times "76", the hex of 'v': 8192 characters. The suffix gives the full length,
  // 2 + 2 × 16384 = 32770.
  for (int i = 0; i < 4095; ++i) hex += "76";
  EXPECT_EQ(fields[0]["value"], hex + "… (cut; 32770 bytes)");
}

TEST(CliInspect, VideoAndSoundReadTogetherAsEachAlone) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  // Puts "ffmpeg -v error" before the given arguments.
  auto make = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error"});
    return pellucora_testing::run_quiet(args);
  };
  // A global title and two chapters of 500 ms each, in the FFmpeg metadata file format.
  write_file(dir / "chapters.txt",
             ";FFMETADATA1\ntitle=Film\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=One\n"
             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Two\n");
  // Input 2 is the text file, so the title and chapters come from it. The audio stream is tagged
  // with a language.
  ASSERT_EQ(make({"-f",
                  "lavfi",
                  "-i",
                  "testsrc=size=96x64:duration=1",
                  "-f",
                  "lavfi",
                  "-i",
                  "sine=duration=1",
                  "-i",
                  (dir / "chapters.txt").string(),
                  "-map_metadata",
                  "2",
                  "-map_chapters",
                  "2",
                  "-metadata:s:a:0",
                  "language=fra",
                  "-c:v",
                  "mpeg4",
                  "-c:a",
                  "aac",
                  "-shortest",
                  (dir / "clip.mp4").string()}),
            0);
  // Copies the streams unchanged and adds a rotate tag to the video stream.
  ASSERT_EQ(make({"-i", (dir / "clip.mp4").string(), "-c", "copy", "-metadata:s:v:0", "rotate=90",
                  (dir / "turned.mov").string()}),
            0);
  ASSERT_EQ(make({"-f", "lavfi", "-i", "sine=duration=0.5", "-metadata", "artist=Ann", (dir / "tone.wav").string()}),
            0);
  ASSERT_EQ(make({"-f", "lavfi", "-i", "sine=duration=0.5", "-metadata", "title=Song", (dir / "song.mp3").string()}),
            0);
  write_file(dir / "broken.mp4", "not a video at all");
  write_file(dir / "empty.wav", "");
  // The copies have the same bytes under other names, placed after the broken files.
  for (const char* name : {"clip.mp4", "song.mp3", "tone.wav"})
    fs::copy_file(dir / name, dir / ("2-" + std::string(name)));

  // The broken ones in the middle: FFmpeg stops at them when it reads several files at once.
  const std::vector<std::string> names{"clip.mp4",  "tone.wav",   "broken.mp4", "turned.mov", "song.mp3",
                                       "empty.wav", "2-clip.mp4", "2-song.mp3", "2-tone.wav"};
  std::vector<std::string> args{"inspect", "--json"};
  args.insert(args.end(), names.begin(), names.end());
  auto together = run(args, in(dir));
  // broken.mp4 and empty.wav make the run fail.
  ASSERT_EQ(together.code, 1) << together.err;
  auto files = json::parse(together.out)["files"];
  // One entry per name, in the order given, including the error entries.
  ASSERT_EQ(files.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto alone = run({"inspect", "--json", names[i]}, in(dir));
    // Inspected alone, a file must fail exactly when its entry in the joint run holds an error.
    ASSERT_EQ(alone.code, files[i].contains("error") ? 1 : 0) << alone.err;
    // Each file inspected alone must give the same entry it got in the joint run.
    EXPECT_EQ(files[i], json::parse(alone.out)["files"][0]) << names[i];
  }
  // Pins the field order: the seventh field of clip.mp4 is the second chapter's title.
  EXPECT_EQ(files[0]["fields"][6]["name"], "chapter2/title") << files[0].dump();
  EXPECT_TRUE(files[2].contains("error"));
}

TEST(CliInspect, ManyFilesOfManyFieldsMakeAnAnswerOfBoundedSize) {
  // 8,000 small fields a file (4,000 in IFD0, 4,000 GPS), in 12 files.
  std::string exif = std::string("II*\0", 4) + u32le(8) + u16le(4001);
  // 4000 copies of the tag the earlier listings show as XResolution, each a short value of 72
  // stored inline.
  for (int i = 0; i < 4000; ++i) exif += u16le(0x011A) + u16le(3) + u32le(1) + u16le(72) + u16le(0);
  // Entry 4001 points just past IFD0, at 8 + 2 + 12 * 4001 + 4 = 48026, followed by a zero link.
  exif += u16le(0x8825) + u16le(4) + u32le(1) + u32le(8 + 2 + 12 * 4001 + 4) + u32le(0);
  // The pointed-to IFD holds 4000 short entries with tag 2 and value 5.
  exif += u16le(4000);
  for (int i = 0; i < 4000; ++i) exif += u16le(2) + u16le(3) + u32le(1) + u16le(5) + u16le(0);
  exif += u32le(0);
  TempDir dir;
  std::vector<std::string> args{"inspect", "--json"};
  for (int i = 0; i < 12; ++i) {
    const std::string name = fmt::format("fields{}.png", i);
    // The eXIf chunk goes before the image data, in each of the 12 files.
    write_file(dir / name, png(16, 16, png_chunk("eXIf", exif), ""));
    args.push_back(name);
  }
  auto doc = run(args, in(dir));
  ASSERT_EQ(doc.code, 0) << doc.err;
  auto files = json::parse(doc.out)["files"];
  ASSERT_EQ(files.size(), 12u);
  // All 12 × 8000 fields together must stay under 3 MB.
  EXPECT_LT(files.dump().size(), 3u << 20);
  // The first file is listed whole; the last ones only say how many fields were left out.
  EXPECT_EQ(files[0]["fields"].size(), 8000u);
  const auto& last = files[11]["fields"];
  ASSERT_EQ(last.size(), 1u);
  // A single placeholder entry reports how many fields were left out.
  EXPECT_EQ(last[0], (json{{"editable", false}, {"name", "…"}, {"value", "(cut; 8000 more fields)"}}));
}

namespace {

TEST(CliInspect, AFileThatCannotBeInspectedMakesExitCodeOne) {
  TempDir dir;
  // Nothing ever writes to this FIFO, so a read of it must not wait.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  write_file(dir / "notes.txt", "hello\n");
  auto r = run({"inspect", "--json", "notes.txt", "pipe.png"}, in(dir));
  EXPECT_EQ(r.code, 1) << r.err;
  auto files = json::parse(r.out)["files"];
  ASSERT_EQ(files.size(), 2u);
  // A text file is listed without error; only the FIFO fails.
  EXPECT_FALSE(files[0].contains("error")) << files[0].dump();
  EXPECT_TRUE(files[1].contains("error")) << files[1].dump();
  // On its own, a file that is not a picture leaves the exit code at 0.
  EXPECT_EQ(run({"inspect", "notes.txt"}, in(dir)).code, 0);
}

// A FIFO or a device has no size to read: it is said to be no regular file,
// not with the system's words for the failed size query.
TEST(CliInspect, AFifoOrADeviceIsNoRegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  write_file(dir / "notes.txt", "hello\n");
  // Checks both a FIFO in the temporary directory and a character device.
  for (const std::string odd : {std::string("pipe.mp4"), std::string("/dev/zero")}) {
    auto r = run({"inspect", "--json", "notes.txt", odd}, in(dir));
    EXPECT_EQ(r.code, 1) << r.err;
    auto files = json::parse(r.out)["files"];
    ASSERT_EQ(files.size(), 2u) << r.out;
    // Both must give this wording, in the JSON entry and in the text line alike.
    EXPECT_EQ(files[1]["error"], "not a regular file") << odd;
    auto text = run({"inspect", odd}, in(dir));
    EXPECT_NE(text.out.find("error: not a regular file"), std::string::npos) << text.out << text.err;
  }
}

}  // namespace

// A picture no reader can open (text under a picture's name, an empty file, a
// GIF cut inside its header) is an error of its own, in the reader's words,
// and fails the command as a damaged PDF or video does.
TEST(CliInspect, ADamagedOrEmptyPictureGivesTheReadersError) {
  TempDir dir;
  write_pictures(dir);
  // Five bytes of text under a PNG name.
  write_file(dir / "bad.png", "hello");
  write_file(dir / "empty.jpg", "");
  // "GIF89a" plus only two more bytes: the header ends partway through the screen descriptor.
  write_file(dir / "cut.gif", std::string("GIF89a\x10\0", 8));
  auto doc = run({"inspect", "bad.png", "plain.jpeg", "empty.jpg", "cut.gif"}, in(dir));
  EXPECT_EQ(doc.code, 1);
  // plain.jpeg is still listed between the failures.
  EXPECT_EQ(doc.out,
            "bad.png: error: not an image this build can read (PNG: unexpected end of file)\n"
            "plain.jpeg: image, 5124 bytes, 64x48 px\n"
            "empty.jpg: error: the file is empty\n"
            "cut.gif: error: not an image this build can read (GIF: No screen descriptor detected)\n");
}

// A QuickTime file whose `keys` box claims 2^32-1 entries is damaged, and
// inspect says so (alone or among others), not that it holds no audio or video.
TEST(CliInspect, AnImpossibleKeyCountIsADamagedFile) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  // With use_metadata_tags, the make tag is written through a keys box.
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=96x64:duration=1",
                                          "-c:v", "mpeg4", "-movflags", "use_metadata_tags", "-metadata",
                                          "com.apple.quicktime.make=Apple", (dir / "keys.mov").string()}),
            0);
  std::string bytes = pellucora_testing::read_file(dir / "keys.mov");
  // Takes the first occurrence of "keys" as the box type.
  const std::size_t keys = bytes.find("keys");
  ASSERT_NE(keys, std::string::npos);
  // After the 4-byte type come the version and flags (4 bytes), then the entry count. Setting the
  // count to all ones gives 4294967295, the number in the expected message.
  bytes.replace(keys + 8, 4, std::string(4, '\xff'));
  write_file(dir / "bad keys.mov", bytes);
  const std::string said =
      "bad keys.mov: error: the file is damaged (The 'keys' atom with the invalid key count: 4294967295)\n";
  auto alone = run({"inspect", "bad keys.mov"}, in(dir));
  EXPECT_EQ(alone.code, 1);
  // Alone, the damaged file gives exactly one line, with the reader's message.
  EXPECT_EQ(alone.out, said);
  auto among = run({"inspect", "keys.mov", "bad keys.mov"}, in(dir));
  EXPECT_EQ(among.code, 1);
  // The good file is still listed as video when it comes first.
  EXPECT_NE(among.out.find("keys.mov: video, "), std::string::npos) << among.out;
  EXPECT_NE(among.out.find(said), std::string::npos) << among.out;
}
