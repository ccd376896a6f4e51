/*
 * Holds the table of picture formats and the lookups that use it. Each entry ties a row to a
 * decoder, an optional frame counter and an optional encoder. The row gives the name, the code,
 * the extensions, the signature test, three flags and the reader. Entries are found by code, by
 * their leading bytes (first matching signature in table order) or by extension. The encoders here
 * prepare the picture before calling the format's writer: they choose the colour profile to carry
 * or convert to sRGB, flatten alpha, or shrink to the ICO size limit. The frame counters walk the
 * PNG, GIF and WebP container structures. `picture_formats` exposes a copy of the rows that is
 * built once.
 */
#include "pellucora/codec/picture_formats.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "format_table.hpp"
#include "pellucora/codec/resample.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_codec {
namespace detail {
namespace {

bool starts(Bytes b, std::string_view sig) {
  // The length check comes first, so `memcmp` never reads past a short input.
  return b.size() >= sig.size() && std::memcmp(b.data(), sig.data(), sig.size()) == 0;
}

// The caller must ensure `at + 4 <= b.size()`; no bounds are checked here.
std::uint32_t be32(Bytes b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint32_t le32(Bytes b, std::size_t at) {
  return (std::uint32_t{b[at + 3]} << 24) | (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 1]} << 8) | b[at];
}

// An animation control chunk before the first picture data, asking for more
// than one frame, and more than one frame control after it: a file that
// claims frames it does not hold is shown as its still picture, as viewers
// show it.
bool png_animated(Bytes b) {
  // Skips the 8-byte signature. Each chunk is a 4-byte length, a 4-byte type, the data and a
  // 4-byte CRC, which gives the 12 bytes of overhead.
  std::size_t at = 8;
  bool claimed = false;
  int frames = 0;
  while (at + 12 <= b.size()) {
    // Widened to 64 bits so that `at + 12 + length` cannot wrap around.
    const std::uint64_t length = be32(b, at);
    const std::uint8_t* type = b.data() + at + 4;
    if (!claimed && std::memcmp(type, "IDAT", 4) == 0) return false;
    if (!claimed && std::memcmp(type, "acTL", 4) == 0) {
      // The first four data bytes hold the frame count. A count below 2, or a chunk too short to
      // hold it, means a still picture.
      if (length < 4 || be32(b, at + 8) < 2) return false;
      claimed = true;
    }
    // The first fcTL brings `frames` to 1 and the second returns true. With acTL, fcTL, IDAT, fcTL
    // the scan stops at the last chunk. A missing second fcTL runs on to the end and returns
    // false.
    if (claimed && std::memcmp(type, "fcTL", 4) == 0 && ++frames > 1) return true;
    at += 12 + length;
  }
  return false;
}

// More than one image descriptor among the blocks.
bool gif_animated(Bytes b) {
  // Skips the 6-byte header and the 7-byte logical screen descriptor.
  std::size_t at = 13;
  if (b.size() < at) return false;
  // When the top bit is set, a global colour table of 2^(n+1) three-byte entries follows: n = 7
  // means 768 bytes.
  if (b[10] & 0x80) at += 3 * (std::size_t{2} << (b[10] & 7));
  // Data is stored as sub-blocks, each led by its length byte, and ends with a zero-length block.
  // Running off the end simply stops the skip.
  auto skip_sub_blocks = [&] {
    while (at < b.size()) {
      const std::size_t n = b[at++];
      if (n == 0) return;
      at += n;
    }
  };
  int images = 0;
  while (at < b.size()) {
    const std::uint8_t block = b[at++];
    // An image descriptor is 9 bytes: four 2-byte position and size fields, then a flags byte
    // whose low bits size a local colour table.
    if (block == 0x2C) {
      if (++images > 1) return true;
      if (at + 9 > b.size()) return false;
      const std::uint8_t flags = b[at + 8];
      at += 9;
      if (flags & 0x80) at += 3 * (std::size_t{2} << (flags & 7));
      ++at;  // the LZW code size
      skip_sub_blocks();
    } else if (block == 0x21) {
      ++at;  // the extension's label
      skip_sub_blocks();
    } else {
      // Any other byte, including the trailer, ends the scan, since two images were not found
      // before it.
      return false;
    }
  }
  return false;
}

// More than one animation frame chunk.
bool webp_animated(Bytes b) {
  // Skips the 12-byte RIFF header. Each chunk is a 4-byte tag, a 4-byte little-endian size and the
  // data, padded to an even length.
  std::size_t at = 12;
  int frames = 0;
  while (at + 8 <= b.size()) {
    const std::uint64_t size = le32(b, at + 4);
    if (std::memcmp(b.data() + at, "ANMF", 4) == 0 && ++frames > 1) return true;
    // A chunk of size 5 advances by 8 + 5 + 1 = 14 bytes.
    at += 8 + size + (size & 1);
  }
  return false;
}

Picture flat(Picture picture) {
  return picture.layout == PixelLayout::Rgb8 ? std::move(picture) : flatten_on_white(picture);
}

Picture fit_into_256(Picture picture) {
  // Pictures already within 256 on both sides are returned unchanged.
  if (picture.width <= 256 && picture.height <= 256) return picture;
  const double ratio = std::min(256.0 / picture.width, 256.0 / picture.height);
  const auto w = static_cast<std::uint32_t>(std::max(std::lround(picture.width * ratio), 1L));
  // Keeps the aspect ratio: 1000×500 gives a ratio of 0.256 and 256×128. A 10000×1 strip would
  // round its height to 0, so the result is held at 1.
  const auto h = static_cast<std::uint32_t>(std::max(std::lround(picture.height * ratio), 1L));
  return resize_lanczos3(picture, w, h);
}

using How = const Encoding&;

// PNG, JPEG, WebP, TIFF and AVIF carry the source's profile; BMP, GIF and ICO
// hold none, so their pixels are turned into sRGB, which every viewer assumes.
CodecResult<ByteVec> png(Picture p, How how) { return encode_png(p, carried_profile(p, how.icc)); }
CodecResult<ByteVec> jpeg(Picture p, How how) {
  const Bytes icc = carried_profile(p, how.icc);
  // JPEG holds no alpha, so the picture is flattened onto white. The profile is chosen before `p`
  // is moved away.
  return encode_jpeg(flat(std::move(p)), std::clamp<int>(how.quality, 1, 100), icc);
}
CodecResult<ByteVec> webp(Picture p, How how) {
  const Bytes icc = carried_profile(p, how.icc);
  // No quality is passed here; `convert_picture` reaches `encode_webp` with a quality for lossy
  // output.
  return encode_webp(std::move(p), std::nullopt, icc, how.watch);
}
CodecResult<ByteVec> bmp(Picture p, How how) {
  // The pixels are turned into sRGB first, then any alpha is flattened onto white, since the BMP
  // is written from RGB.
  convert_to_srgb(p, how.icc);
  return encode_bmp(flat(std::move(p)));
}
CodecResult<ByteVec> tiff(Picture p, How how) { return encode_tiff(p, carried_profile(p, how.icc)); }
CodecResult<ByteVec> gif(Picture p, How how) {
  convert_to_srgb(p, how.icc);
  return encode_gif(p);
}
CodecResult<ByteVec> ico(Picture p, How how) {
  convert_to_srgb(p, how.icc);
  // The picture is converted to sRGB and then shrunk until neither side exceeds 256.
  return encode_ico(fit_into_256(std::move(p)));
}
CodecResult<ByteVec> avif(Picture p, How how) { return encode_avif(p, carried_profile(p, how.icc)); }

using namespace std::string_view_literals;
using W = std::string_view;

constexpr W kPng[] = {"png", "apng"};
// "jfif" is used only when decoding by extension. `picture_format_row` looks only at the main
// list, so it does not map "jfif" to JPEG.
constexpr W kJpeg[] = {"jpg", "jpeg"}, kJpegAlso[] = {"jfif"};
constexpr W kGif[] = {"gif"};
constexpr W kWebp[] = {"webp"};
constexpr W kTiff[] = {"tif", "tiff"};
constexpr W kDds[] = {"dds"};
constexpr W kBmp[] = {"bmp"};
constexpr W kIco[] = {"ico"};
constexpr W kHdr[] = {"hdr"};
constexpr W kExr[] = {"exr"};
constexpr W kFarbfeld[] = {"ff"};
constexpr W kQoi[] = {"qoi"};
constexpr W kAvif[] = {"avif", "avifs"};
constexpr W kPnm[] = {"pbm", "pam", "ppm", "pgm", "pnm"};
constexpr W kTga[] = {"tga"};
constexpr W kHeic[] = {"heic"};
constexpr W kHeif[] = {"heif"};
constexpr W kPdf[] = {"pdf"};

using R = PictureReader;
using F = PictureFormat;

bool png_signature(Bytes h) { return starts(h, "\x89PNG\r\n\x1a\n"sv); }
bool jpeg_signature(Bytes h) { return starts(h, "\xFF\xD8\xFF"sv); }
bool gif_signature(Bytes h) { return starts(h, "GIF87a"sv) || starts(h, "GIF89a"sv); }
bool webp_signature(Bytes h) {
  return h.size() >= 12 && starts(h, "RIFF"sv) && std::memcmp(h.data() + 8, "WEBP", 4) == 0;
}
bool tiff_signature(Bytes h) { return starts(h, "MM\x00\x2a"sv) || starts(h, "II\x2a\x00"sv); }
bool dds_signature(Bytes h) { return starts(h, "DDS "sv); }
bool bmp_signature(Bytes h) { return starts(h, "BM"sv); }
bool ico_signature(Bytes h) { return starts(h, "\x00\x00\x01\x00"sv); }
bool hdr_signature(Bytes h) { return starts(h, "#?RADIANCE"sv); }
bool exr_signature(Bytes h) { return starts(h, "\x76\x2f\x31\x01"sv); }
bool farbfeld_signature(Bytes h) { return starts(h, "farbfeld"sv); }
bool qoi_signature(Bytes h) { return starts(h, "qoif"sv); }
// Checks the box type and major brand that follow the 4-byte box size at the start of the file.
bool avif_signature(Bytes h) {
  return h.size() >= 12 &&
         (std::memcmp(h.data() + 4, "ftypavif", 8) == 0 || std::memcmp(h.data() + 4, "ftypavis", 8) == 0);
}
// Accepts 'P' followed by any digit from 1 to 7.
bool pnm_signature(Bytes h) { return h.size() >= 2 && h[0] == 'P' && h[1] >= '1' && h[1] <= '7'; }

// A picture file (file kind Image) the codec reads and writes.
constexpr PictureFormatRow picture(std::string_view name, PictureFormat code, std::span<const W> extensions,
                                   std::span<const W> also, bool (*signature)(Bytes)) {
  // Rows built here get their own code and all three flags set, and are read by the codec itself.
  return {name, code, extensions, also, signature, true, true, true, R::Codec};
}
// A file the codec reads when handed one, which the program does not take as a picture.
constexpr PictureFormatRow read_only(std::string_view name, std::span<const W> extensions, bool (*signature)(Bytes)) {
  // These rows have no code, so lookups by code never find them and a picture loaded from one has
  // format `None`.
  return {name, F::None, extensions, {}, signature, false, true, false, R::Codec};
}
// A picture file libheif's program reads for the codec.
constexpr PictureFormatRow through_heif(std::string_view name, std::span<const W> extensions, bool (*signature)(Bytes),
                                        PictureReader reader) {
  // These rows have neither a code nor a decoder here; only their reader value names how they are
  // read.
  return {name, F::None, extensions, {}, signature, true, false, false, reader};
}

// Signatures are tried in this order; no two of them match the same bytes.
// Each entry: the row, the decoder, the frame counter, the encoder.
constexpr FormatEntry kEntries[] = {
    {picture("PNG", F::Png, kPng, {}, png_signature), decode_png, png_animated, png},
    {picture("JPEG", F::Jpeg, kJpeg, kJpegAlso, jpeg_signature), decode_jpeg, nullptr, jpeg},
    {picture("GIF", F::Gif, kGif, {}, gif_signature), decode_gif, gif_animated, gif},
    {picture("WebP", F::Webp, kWebp, {}, webp_signature), decode_webp, webp_animated, webp},
    {picture("TIFF", F::Tiff, kTiff, {}, tiff_signature), decode_tiff, nullptr, tiff},
    {read_only("DDS", kDds, dds_signature), decode_dds},
    {picture("BMP", F::Bmp, kBmp, {}, bmp_signature), decode_bmp, nullptr, bmp},
    {picture("ICO", F::Ico, kIco, {}, ico_signature), decode_ico, nullptr, ico},
    {read_only("Radiance HDR", kHdr, hdr_signature), decode_hdr},
    {read_only("OpenEXR", kExr, exr_signature), decode_exr},
    {read_only("farbfeld", kFarbfeld, farbfeld_signature), decode_farbfeld},
    {read_only("QOI", kQoi, qoi_signature), decode_qoi},
    {picture("AVIF", F::Avif, kAvif, {}, avif_signature), decode_avif, nullptr, avif},
    {read_only("PNM", kPnm, pnm_signature), decode_pnm},
    {read_only("TGA", kTga, nullptr), decode_tga},
    {through_heif("HEIC", kHeic, nullptr, R::HeifConvert)},
    {through_heif("HEIF", kHeif, nullptr, R::HeifConvert)},
    // Written into a PDF by its own writer (`save_picture`), never read as a picture.
    {{"PDF", F::Pdf, kPdf, {}, nullptr, false, false, true, R::None}},
};

// Exact, case-sensitive comparison; callers lower the word first.
bool holds(std::span<const std::string_view> words, std::string_view word) {
  for (auto w : words)
    if (w == word) return true;
  return false;
}

}  // namespace

std::span<const FormatEntry> format_entries() { return kEntries; }

const FormatEntry* entry_of(PictureFormat code) {
  // Several rows carry `None`, so without this guard a lookup for `None` would return the first
  // read-only row.
  if (code == PictureFormat::None) return nullptr;
  for (const auto& e : kEntries)
    if (e.row.code == code) return &e;
  return nullptr;
}

const FormatEntry* sniff(Bytes head) {
  // Returns the first match in table order. Rows without a signature test, such as TGA, HEIC, HEIF
  // and PDF, are never found this way.
  for (const auto& e : kEntries)
    if (e.row.signature && e.row.signature(head)) return &e;
  return nullptr;
}

const FormatEntry* decoded_as(std::string_view extension) {
  const std::string lower = pellucora_platform::ascii_lower(extension);
  for (const auto& e : kEntries)
    if (e.decode && (holds(e.row.extensions, lower) || holds(e.row.also_decoded_as, lower))) return &e;
  return nullptr;
}

}  // namespace detail

std::span<const PictureFormatRow> picture_formats() {
  // Built on first call, and a function-local static is initialised once even under concurrent
  // calls. The rows keep the table's order.
  static const std::vector<PictureFormatRow> rows = [] {
    std::vector<PictureFormatRow> out;
    for (const auto& e : detail::format_entries()) out.push_back(e.row);
    return out;
  }();
  return rows;
}

const PictureFormatRow* picture_format_row(std::string_view extension) {
  const std::string lower = pellucora_platform::ascii_lower(extension);
  for (const auto& row : picture_formats())
    if (detail::holds(row.extensions, lower)) return &row;
  return nullptr;
}

const PictureFormatRow* picture_format_row(PictureFormat code) {
  if (code == PictureFormat::None) return nullptr;
  for (const auto& row : picture_formats())
    if (row.code == code) return &row;
  return nullptr;
}

PictureFormat picture_format_from_extension(std::string_view word) {
  const auto* row = picture_format_row(word);
  // A read-only row such as DDS matches by extension but still gives `None`, because its code is
  // `None`.
  return row ? row->code : PictureFormat::None;
}

}  // namespace pellucora_codec
