// The common PNG, read without libpng: one pass of libdeflate over the joined
// IDAT data is two to three times faster than zlib's streaming inflate, which
// is most of the time a PNG load takes. Anything out of the ordinary
// (interlacing, damage, very large pictures) is declined and goes to libpng,
// so every file still gets libpng's exact verdict.
#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "bytes.hpp"
#include "formats.hpp"
#include "pellucora/codec/pixels.hpp"

namespace pellucora_codec::detail {

namespace {

// Above this much filtered data the whole-buffer inflate would hold a second
// copy of a large picture; libpng's row-by-row reading is used instead.
constexpr std::size_t kLargestFiltered = 64u << 20;

// Owns the libdeflate decompressor for one decode. Allocation can yield null, which is checked
// before use, and the destructor frees only a non-null one, so every early return releases it.
struct Deflater {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Deflater() {
    if (d) libdeflate_free_decompressor(d);
  }
};

// Follows PNG's Paeth rule. It forms p = a + b - c from left a, above b and upper-left c, and
// returns whichever is nearest p, with ties going to a, then b. Example: a=10, b=20, c=15 gives
// p=15 and distances 5, 5, 0, so 15 is returned.
std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// PNG stores chunk lengths, dimensions and CRCs big-endian.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

// Undoes one row's filter in place; `prev` is the unfiltered row above (zeros for the first).
bool png_unfilter_row(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::size_t bpp) {
  // Types 0 to 4 are none, sub, up, average and Paeth. Any other type byte returns false, and the
  // caller then declines to libpng. Sums wrap modulo 256 through the cast.
  switch (type) {
    case 0: return true;
    case 1:
      for (std::size_t i = bpp; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
      return true;
    case 2:
      for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
      return true;
    case 3:
      // The first bpp bytes have no left neighbour, so it counts as zero. Example: stored 5 over a
      // previous byte of 9 gives 5 + 4 = 9.
      for (std::size_t i = 0; i < bpp && i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + (prev[i] >> 1));
      for (std::size_t i = bpp; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + ((row[i - bpp] + prev[i]) >> 1));
      return true;
    case 4:
      for (std::size_t i = 0; i < bpp && i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
      // Past the first bpp bytes, both the left byte and the upper-left byte prev[i - bpp] feed
      // the predictor.
      for (std::size_t i = bpp; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + paeth(row[i - bpp], prev[i], prev[i - bpp]));
      return true;
    default: return false;
  }
}

std::optional<CodecResult<Decoded>> decode_png_fast(Bytes data) {
  // 8 signature bytes plus a 25-byte IHDR chunk (12 framing, 13 body) is the least that can hold a
  // header. Anything shorter or unsigned goes to libpng.
  if (data.size() < 8 + 25 || std::memcmp(data.data(), "\x89PNG\r\n\x1a\n", 8) != 0) return std::nullopt;
  std::size_t at = 8;
  std::uint32_t w = 0, h = 0;
  unsigned depth = 0, colour = 0;
  Bytes palette, trns, iccp;
  unsigned exif = 1;
  std::vector<Bytes> idat;
  bool seen_header = false, idat_done = false;
  // A chunk is length, type, body and CRC. Once fewer than 12 bytes remain the scan simply ends,
  // so a tail cut before IEND is not refused here.
  while (at + 12 <= data.size()) {
    const std::uint32_t len = be32(data.data() + at);
    // The loop condition keeps data.size() - at - 12 from underflowing. A length over 2^31 - 1 or
    // past the end declines.
    if (len > 0x7FFFFFFF || len > data.size() - at - 12) return std::nullopt;
    const std::uint8_t* type = data.data() + at + 4;
    const Bytes body(data.data() + at + 8, len);
    // The CRC covers the type and body, len + 4 bytes from the type. A mismatch declines instead
    // of failing.
    if (libdeflate_crc32(0, type, len + 4) != be32(data.data() + at + 8 + len)) return std::nullopt;
    at += 12 + std::size_t{len};
    const std::string_view t(reinterpret_cast<const char*>(type), 4);
    if (!seen_header) {
      if (t != "IHDR" || len != 13) return std::nullopt;
      w = be32(body.data());
      h = be32(body.data() + 4);
      depth = body[8];
      colour = body[9];
      // Compression, filter and interlace methods must all be zero.
      if (body[10] != 0 || body[11] != 0 || body[12] != 0) return std::nullopt;  // interlaced or unknown methods
      // These are the colour and depth pairs PNG permits. Palette images never reach 16 bits, and
      // colour types 2, 4 and 6 never go below 8.
      const bool ok = (colour == 0 && (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)) ||
                      (colour == 3 && (depth == 1 || depth == 2 || depth == 4 || depth == 8)) ||
                      ((colour == 2 || colour == 4 || colour == 6) && (depth == 8 || depth == 16));
      if (!ok || w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return std::nullopt;
      seen_header = true;
      continue;
    }
    if (t == "IDAT") {
      // IDAT chunks must be consecutive; one arriving after another chunk has ended the run
      // declines.
      if (idat_done) return std::nullopt;
      idat.push_back(body);
      continue;
    }
    // The first other chunk after image data closes the IDAT run.
    if (!idat.empty()) idat_done = true;
    if (t == "IEND") break;
    if (t == "PLTE") {
      // A palette holds 1 to 256 three-byte entries and must come before the image data.
      if (len % 3 != 0 || len == 0 || len > 768 || !idat.empty()) return std::nullopt;
      palette = body;
    } else if (t == "tRNS") {
      trns = body;
    } else if (t == "eXIf") {
      exif = exif_orientation(body);
    } else if (t == "iCCP") {
      iccp = body;
    } else if (t[0] >= 'A' && t[0] <= 'Z') {
      return std::nullopt;  // a critical chunk we do not know: libpng decides
    }
  }
  // A palette image without PLTE is left to libpng.
  if (!seen_header || idat.empty() || (colour == 3 && palette.empty())) return std::nullopt;

  // Samples per pixel: grey 1, RGB 3, palette index 1, grey+alpha 2, and RGBA 4 for the remaining
  // type 6.
  const unsigned channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 3 ? 1 : colour == 4 ? 2 : 4;
  const std::size_t in_bpp_bits = std::size_t{channels} * depth;
  // Example: w=3 at RGB 16 is 48 bits per pixel, so (144 + 7) / 8 = 18 bytes. For 1-bit grey with
  // w=10 it is 2 bytes.
  const std::size_t stride_in = (std::size_t{w} * in_bpp_bits + 7) / 8;
  // Each row carries one filter-type byte ahead of its samples.
  const std::uint64_t filtered = std::uint64_t{h} * (stride_in + 1);
  if (filtered > kLargestFiltered) return std::nullopt;
  // tRNS as libpng reads it: per palette entry, or one grey or RGB key colour.
  const bool key = !trns.empty() && ((colour == 0 && trns.size() >= 2) || (colour == 2 && trns.size() >= 6));
  const bool palette_alpha = colour == 3 && !trns.empty();
  PixelLayout layout;
  const bool wide = depth == 16;
  switch (colour) {
    case 0: layout = key ? (wide ? PixelLayout::GreyAlpha16 : PixelLayout::GreyAlpha8) : (wide ? PixelLayout::Grey16 : PixelLayout::Grey8); break;
    case 2: layout = key ? (wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8) : (wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8); break;
    case 3: layout = palette_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8; break;
    case 4: layout = wide ? PixelLayout::GreyAlpha16 : PixelLayout::GreyAlpha8; break;
    default: layout = wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8; break;
  }
  // Checked before any large allocation, and it returns an error here instead of declining.
  const std::uint64_t picture_bytes = std::uint64_t{w} * h * pixel_bytes(layout);
  if (picture_bytes > kDecodeMemoryLimit)
    return std::unexpected(CodecError::image("the picture needs more memory than the 512 MiB decoding limit"));
  // Rows that keep their bytes (no palette, no key colour, 8 or 16 bits) are
  // inflated straight into the picture's own buffer and moved up in place,
  // so no second copy of the pixels is ever held.
  const bool in_place = !key && colour != 3 && depth >= 8;

  std::vector<std::uint8_t> joined;
  // A single IDAT is inflated where it lies. Several are joined because libdeflate takes one
  // contiguous stream.
  Bytes stream = idat.front();
  if (idat.size() > 1) {
    for (const Bytes& b : idat) joined.insert(joined.end(), b.begin(), b.end());
    stream = joined;
  }
  Picture direct;
  std::vector<std::uint8_t> raw;
  // The inflate target is either the picture's own buffer or the scratch buffer.
  std::vector<std::uint8_t>& inflated = in_place ? direct.data : raw;
  inflated.resize(static_cast<std::size_t>(filtered));
  Deflater z;
  if (!z.d) return std::nullopt;
  std::size_t used_in = 0;
  // With a null output-size pointer, libdeflate succeeds only when the stream fills the buffer
  // exactly. Short or overlong data therefore declines.
  if (libdeflate_zlib_decompress_ex(z.d, stream.data(), stream.size(), inflated.data(), inflated.size(), &used_in,
                                    nullptr) != LIBDEFLATE_SUCCESS)
    return std::nullopt;
  // Stands in as the row above the first.
  std::vector<std::uint8_t> zero(stride_in, 0);
  // Bytes per whole pixel, at least 1 for sub-byte depths: RGBA16 gives 8, and 1-bit grey gives 1.
  const std::size_t filter_bpp = std::max<std::size_t>(1, in_bpp_bits / 8);
  if (in_place) {
    std::uint8_t* base = direct.data.data();
    for (std::uint32_t y = 0; y < h; ++y) {
      if (stop_asked(y)) return std::unexpected(stopped_error());
      // Row y moves from y * (stride + 1) + 1 down to y * stride: never past unread data.
      const std::uint8_t type = base[y * (stride_in + 1)];
      std::uint8_t* row = base + y * stride_in;
      // Source and destination overlap, so memmove is needed. With stride 4 at y=1, bytes 6..9
      // move to 4..7. Row y-1 is already final and serves as prev.
      std::memmove(row, base + y * (stride_in + 1) + 1, stride_in);
      if (!png_unfilter_row(type, row, y ? row - stride_in : zero.data(), stride_in, filter_bpp)) return std::nullopt;
    }
    // Reverses each byte pair, as png_set_swap does on the libpng path.
    if (wide)
      for (std::size_t i = 0; i + 1 < h * stride_in; i += 2) std::swap(base[i], base[i + 1]);
    // Drops the h trailing bytes the filter-type bytes used to occupy.
    direct.data.resize(h * stride_in);
    direct.width = w;
    direct.height = h;
    direct.layout = layout;
    return Decoded{std::move(direct), exif, png_iccp_profile(iccp)};
  }
  auto picture = make_picture_checked(w, h, layout);
  if (!picture) return std::unexpected(std::move(picture.error()));

  // Points into the scratch buffer, whose earlier rows stay unfiltered in place, so the row above
  // is always ready.
  const std::uint8_t* prev = zero.data();
  const unsigned oc = channel_count(layout);
  std::uint16_t key16[3] = {0, 0, 0};
  if (key)
    for (unsigned k = 0; k < (colour == 0 ? 1u : 3u); ++k) key16[k] = static_cast<std::uint16_t>(trns[2 * k] << 8 | trns[2 * k + 1]);
  for (std::uint32_t y = 0; y < h; ++y) {
    if (stop_asked(y)) return std::unexpected(stopped_error());
    std::uint8_t* row = raw.data() + y * (stride_in + 1);
    if (!png_unfilter_row(row[0], row + 1, prev, stride_in, filter_bpp)) return std::nullopt;
    const std::uint8_t* s = row + 1;
    prev = s;
    std::uint8_t* out = picture->row(y);
    if (depth < 8) {
      // Stretches sub-byte samples to 0..255: depth 2 gives mask 3 and scale 85, so 2 becomes 170.
      const unsigned mask = (1u << depth) - 1, scale = 255 / mask;
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::size_t bit = std::size_t{x} * depth;
        // Pixels pack from the top bit. With depth 2 and x=5 the pixel starts at bit 10, which is
        // byte 1 shifted right by 4.
        const unsigned v = (s[bit / 8] >> (8 - depth - bit % 8)) & mask;
        if (colour == 0) {
          out[x * oc] = static_cast<std::uint8_t>(v * scale);
          // The key is compared with the unscaled sample.
          if (key) out[x * oc + 1] = v == key16[0] ? 0 : 255;
        } else {
          const std::size_t e = 3 * std::size_t{v};
          std::uint8_t* d = out + std::size_t{x} * oc;
          // An index past the palette gives black. Alpha comes from tRNS where it has an entry and
          // is 255 otherwise.
          if (e + 2 < palette.size()) std::memcpy(d, palette.data() + e, 3);
          else d[0] = d[1] = d[2] = 0;
          if (palette_alpha) d[3] = v < trns.size() ? trns[v] : 255;
        }
      }
    } else if (colour == 3) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::size_t e = 3 * std::size_t{s[x]};
        std::uint8_t* d = out + std::size_t{x} * oc;
        if (e + 2 < palette.size()) std::memcpy(d, palette.data() + e, 3);
        else d[0] = d[1] = d[2] = 0;
        if (palette_alpha) d[3] = s[x] < trns.size() ? trns[s[x]] : 255;
      }
    } else if (!key) {
      if (!wide) {
        // Here the input row bytes match the output row bytes.
        std::memcpy(out, s, stride_in);
      } else {
        for (std::size_t i = 0; i < stride_in; i += 2) {
          // The sample is read big-endian and stored in native uint16 order.
          const std::uint16_t v = static_cast<std::uint16_t>(s[i] << 8 | s[i + 1]);
          std::memcpy(out + i, &v, 2);
        }
      }
    } else {
      // A key colour becomes transparent; every other pixel gets full alpha.
      const unsigned sb = wide ? 2 : 1, cc = channels;
      for (std::uint32_t x = 0; x < w; ++x) {
        bool match = true;
        for (unsigned k = 0; k < cc; ++k) {
          const std::uint8_t* p = s + (std::size_t{x} * cc + k) * sb;
          const unsigned v = wide ? (p[0] << 8 | p[1]) : p[0];
          // For 8-bit samples only the key's low byte is compared.
          match = match && v == (wide ? key16[k] : (key16[k] & 0xFF));
          if (wide) std::memcpy(out + (std::size_t{x} * oc + k) * 2, &v, 2);
          else out[std::size_t{x} * oc + k] = static_cast<std::uint8_t>(v);
        }
        if (wide) {
          // Only an exact match on every channel becomes transparent.
          const std::uint16_t a = match ? 0 : 65535;
          std::memcpy(out + (std::size_t{x} * oc + cc) * 2, &a, 2);
        } else {
          out[std::size_t{x} * oc + cc] = match ? 0 : 255;
        }
      }
    }
  }
  // Orientation is the last eXIf chunk's value, or 1 when there is none.
  return Decoded{std::move(*picture), exif, png_iccp_profile(iccp)};
}

}  // namespace pellucora_codec::detail
