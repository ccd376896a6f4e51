/*
 * Reads Windows bitmaps and icons into pictures and writes both formats back. decode_bmp checks
 * the file mark and takes the pixel offset from the 14-byte file header. It then passes the info
 * header at offset 14 to decode_dib_at. decode_ico picks one directory entry and sends it either
 * to the PNG decoder or to decode_dib_at with in_icon set, which halves the stored height and
 * applies the AND mask. decode_dib_at parses the header variant and checks sizes and data length
 * before it allocates, then fills the picture from palette indices, run-length codes or masked
 * channels. encode_bmp writes an uncompressed 24-bit bitmap, and encode_ico wraps a PNG in a
 * one-entry icon directory.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "bytes.hpp"
#include "formats.hpp"
#include "pellucora/codec/pixels.hpp"

namespace pellucora_codec::detail {

namespace {

// Values of the compression field. Codes 4 and 5 are not listed, so such files are refused as
// unsupported compression.
constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;
// A run-length picture of up to this many pixels may be drawn by as little
// data as its writer likes; a larger one must draw at least one pixel in this
// many. Encoders draw every pixel (runs of the background included), so only
// made-up files come near the share.
constexpr std::uint64_t kLargestBlankPicture = std::uint64_t{1} << 22;
// Worked example: a 4096 x 4096 run-length picture has 16,777,216 pixels, which is over the
// 4,194,304 limit, so its runs must draw at least 16,777,216 / 256 = 65,536 pixels or it is
// refused.
constexpr std::uint64_t kLeastDrawnShare = 256;

// A colour channel stored under a bit mask, scaled to 8 bits.
struct Mask {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  unsigned bits = 0;
  // shift is the position of the mask's lowest set bit and bits is the number of set bits above
  // it. For example, 0x03E0 gives shift 5 and bits 5.
  explicit Mask(std::uint32_t m = 0) : mask(m) {
    if (m) {
      shift = static_cast<unsigned>(std::countr_zero(m));
      bits = static_cast<unsigned>(std::popcount(m >> shift));
    }
  }
  // Channels of 8 or more bits keep their top 8 bits. Narrower channels are scaled to 0..255 with
  // rounding, so a 5-bit 31 gives (7905 + 15) / 31 = 255 and 16 gives (4080 + 15) / 31 = 132.
  std::uint8_t get(std::uint32_t v) const {
    if (!mask) return 0;
    const std::uint32_t x = (v & mask) >> shift;
    const std::uint32_t top = bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1);
    if (bits >= 8) return static_cast<std::uint8_t>(x >> (bits - 8));
    return static_cast<std::uint8_t>((x * 255 + top / 2) / top);
  }
};

CodecError bmp_damaged(std::string_view what) { return damaged("BMP", what); }

// Decodes a device-independent bitmap. `all` is the whole buffer, `header`
// the info header's offset, `pixels` the pixel data's offset when a file
// header gave it (else the data follows the palette).
CodecResult<Picture> decode_dib_at(Bytes all, std::size_t header, std::optional<std::size_t> pixels, bool in_icon) {
  ByteCursor c{all, header};
  // The info header begins with its own length, and the length tells the variants apart. 12 is the
  // core header with 16-bit fields and 3-byte palette entries. 16 to 124 are the longer headers,
  // which share the first fields of the 40-byte layout.
  const std::uint32_t size = c.u32le();
  std::int64_t width = 0, height = 0;
  unsigned bpp = 0;
  std::uint32_t compression = kRgb, colours_used = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};
  bool have_masks = false;
  std::size_t palette_entry = 4;
  if (size == 12) {
    width = c.u16le();
    // The height is read as signed so that a negative value can mark rows stored top-down.
    height = static_cast<std::int16_t>(c.u16le());
    // Skips the plane count.
    c.u16le();
    bpp = c.u16le();
    palette_entry = 3;
  } else if (size >= 16 && size <= 124) {
    width = static_cast<std::int32_t>(c.u32le());
    height = static_cast<std::int32_t>(c.u32le());
    c.u16le();
    bpp = c.u16le();
    if (size >= 20) compression = c.u32le();
    if (size >= 36) {
      // Skips the image size and the two resolution fields to reach the palette colour count.
      c.skip(12);
      colours_used = c.u32le();
    }
    // Headers of 52 bytes or more hold the channel masks from offset 40 on, and only headers of 56
    // or more hold a fourth, alpha mask. The masks count only when the compression says bit
    // fields.
    if (size >= 52) {
      c.at = header + 40;
      for (int i = 0; i < (size >= 56 ? 4 : 3); ++i) masks[i] = c.u32le();
      have_masks = compression == kBitfields || compression == kAlphaBitfields;
    }
  } else {
    return std::unexpected(bmp_damaged("unknown header size"));
  }
  // One check of failed after all the reads covers any read that ran past the buffer.
  if (c.failed) return std::unexpected(bmp_damaged("truncated header"));
  std::size_t after = header + size;
  // A 40-byte header with bit-field compression keeps its masks right after the header. They are
  // read there, and the palette start moves past them by 12 bytes, or by 16 with alpha bit fields.
  if (size == 40 && (compression == kBitfields || compression == kAlphaBitfields)) {
    c.at = after;
    const int n = compression == kAlphaBitfields ? 4 : 3;
    for (int i = 0; i < n; ++i) masks[i] = c.u32le();
    if (c.failed) return std::unexpected(bmp_damaged("truncated header"));
    after += static_cast<std::size_t>(n) * 4;
    have_masks = true;
  }
  // An icon's stored height counts the colour rows and the AND-mask rows together, so 64 stored
  // means a 32-pixel-high picture.
  if (in_icon) height /= 2;
  // Rows are bottom-up unless the height is negative. put and the mask loop use top_down to pick
  // the destination row.
  const bool top_down = height < 0;
  if (top_down) height = -height;
  if (width <= 0 || height <= 0 || width > 0xFFFFFFFF || height > 0xFFFFFFFF)
    return std::unexpected(bmp_damaged("bad picture size"));
  if (compression != kRgb && compression != kRle8 && compression != kRle4 && compression != kBitfields &&
      compression != kAlphaBitfields)
    return std::unexpected(bmp_damaged("unsupported compression"));
  if ((compression == kRle8 && bpp != 8) || (compression == kRle4 && bpp != 4))
    return std::unexpected(bmp_damaged("bad compression for the bit depth"));
  if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return std::unexpected(bmp_damaged("unsupported bit depth"));

  // Palette.
  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bpp <= 8) {
    // A colours_used of 0 means the full 2^bpp entries, and larger claims are clamped to 256. The
    // loop stops when the buffer ends, so the palette can be shorter than count, while after still
    // advances by the full count.
    std::size_t count = colours_used ? colours_used : (1u << bpp);
    count = std::min<std::size_t>(count, 256);
    c.at = after;
    for (std::size_t i = 0; i < count && c.has(palette_entry); ++i) {
      const std::uint8_t b = c.u8(), g = c.u8(), r = c.u8();
      if (palette_entry == 4) c.u8();
      palette.push_back({r, g, b});
    }
    if (palette.empty()) return std::unexpected(bmp_damaged("no palette"));
    after += count * palette_entry;
  }
  // A file header's offset takes precedence. Without one, as in decode_dib and icons, the pixels
  // follow the palette or masks.
  const std::size_t data_at = pixels ? *pixels : after;

  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  // Without explicit masks, 16-bit pixels are 5-5-5 and 32-bit pixels are 8-8-8.
  if (!have_masks) {
    if (bpp == 16) {
      masks[0] = 0x7C00;
      masks[1] = 0x03E0;
      masks[2] = 0x001F;
      masks[3] = 0;
    } else if (bpp == 32) {
      masks[0] = 0x00FF0000;
      masks[1] = 0x0000FF00;
      masks[2] = 0x000000FF;
      // Plain 32-bit bitmaps carry no alpha, except inside icons.
      masks[3] = in_icon ? 0xFF000000 : 0;
    }
  }
  // Icons always get an alpha channel, taken from the pixels or else from the AND mask.
  const bool alpha = in_icon || ((bpp == 16 || bpp == 32) && masks[3] != 0);
  // Rows are padded to whole 32-bit words. A 3-pixel 24-bit row has 9 bytes of pixels and is
  // stored in 12.
  const std::size_t row_bytes = ((std::size_t{w} * bpp + 31) / 32) * 4;
  const bool run_length = compression == kRle8 || compression == kRle4;
  // Run-length data is walked twice: first without drawing, so that data
  // ending before the picture does (no end-of-bitmap mark, rows left over) is
  // refused before the claimed size is allocated, in time bounded by the
  // file's own bytes; then drawing into the picture.
  auto run_lengths = [&](auto&& draw) -> bool {
    // The walker is generic over draw, so the same code counts pixels in the first pass and paints
    // them in the second. It returns false when the data ends before the picture does.
    ByteCursor r{all, data_at};
    std::uint64_t x = 0, y = 0;
    while (y < h) {
      if (!r.has(2)) return y + 1 == h && x >= w;  // the last row drawn to its end is whole
      // Each code is two bytes. A nonzero count repeats the second byte (RLE8) or alternates its
      // two nibbles, high first (RLE4). A zero count makes the second byte an escape: 0 ends the
      // line, 1 ends the bitmap, 2 jumps right and down by the next two bytes.
      const unsigned n = r.u8(), v = r.u8();
      if (n > 0) {
        // Pixels past the row's width are dropped rather than wrapped onto the next row.
        for (unsigned i = 0; i < n && x < w; ++i, ++x)
          draw(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
               compression == kRle8 ? v : ((i & 1) ? (v & 15) : (v >> 4)));
      } else if (v == 0) {
        x = 0;
        ++y;
      } else if (v == 1) {
        return true;
      } else if (v == 2) {
        if (!r.has(2)) return false;
        x += r.u8();
        y += r.u8();
      } else {
        // An escape of 3 or more is a literal run of v pixels. It takes v bytes in RLE8 or v/2
        // rounded up in RLE4, padded to an even count, so 5 RLE4 pixels read 3 bytes and advance
        // 4.
        const std::size_t bytes = compression == kRle8 ? v : (v + 1) / 2;
        if (!r.has(bytes)) return false;
        for (unsigned i = 0; i < v && x < w; ++i, ++x) {
          const std::uint8_t byte = all[r.at + (compression == kRle8 ? i : i / 2)];
          draw(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
               compression == kRle8 ? byte : ((i & 1) ? (byte & 15) : (byte >> 4)));
        }
        // The min keeps the cursor inside the buffer when the padding byte is missing.
        r.at += std::min((bytes + 1) & ~std::size_t{1}, all.size() - r.at);
      }
    }
    return true;
  };
  // Uncompressed data must all be there, and run-length data must reach the
  // picture's end: refuse before allocating the picture.
  std::uint64_t drawn = 0;
  // The first pass only counts the pixels the runs would draw, and it writes nothing.
  if (run_length ? data_at >= all.size() || !run_lengths([&](std::uint32_t, std::uint32_t, unsigned) { ++drawn; })
                 : data_at > all.size() || (all.size() - data_at) / row_bytes < h)
    return std::unexpected(bmp_damaged("truncated pixel data"));
  // Run-length data may leave pixels undrawn (an early end mark, jumps, rows
  // ended at once), but a few bytes do not get a large picture made blank: past
  // a modest size, the runs must draw a fair share of what the header claims.
  const std::uint64_t area = std::uint64_t{w} * h;
  if (run_length && area > kLargestBlankPicture && drawn < area / kLeastDrawnShare)
    return std::unexpected(
        bmp_damaged(fmt::format("the run-length data draws {} of the {} x {} pixels it claims", drawn, w, h)));
  // The picture is allocated only here, after the data has been shown to cover the claimed size.
  auto picture = make_picture_checked(w, h, alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
  if (!picture) return picture;
  const unsigned oc = alpha ? 4 : 3;
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    // In bottom-up storage, file row y lands at picture row h-1-y.
    std::uint8_t* d = picture->row(top_down ? y : h - 1 - y) + std::size_t{x} * oc;
    d[0] = r;
    d[1] = g;
    d[2] = b;
    if (alpha) d[3] = a;
  };
  auto from_palette = [&](std::uint32_t x, std::uint32_t y, unsigned index) {
    // Indices beyond a short palette take its last entry.
    const auto& e = palette[std::min<std::size_t>(index, palette.size() - 1)];
    put(x, y, e[0], e[1], e[2], 255);
  };

  std::size_t mask_at = 0;
  if (run_length) {
    // Pixels not drawn by the run-length data stay at palette entry 0.
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) from_palette(x, y, 0);
    // The second pass reuses the walker with from_palette. Its result was already checked by the
    // first pass.
    run_lengths(from_palette);
  } else {
    if (data_at > all.size() || (all.size() - data_at) / row_bytes < h)
      return std::unexpected(bmp_damaged("truncated pixel data"));
    const Mask mr(masks[0]), mg(masks[1]), mb(masks[2]), ma(masks[3]);
    bool any_alpha = false;
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* s = all.data() + data_at + y * row_bytes;
      for (std::uint32_t x = 0; x < w; ++x) {
        switch (bpp) {
          case 1:
          case 2:
          case 4:
          case 8: {
            const std::size_t bit = std::size_t{x} * bpp;
            // Pixels are packed with the most significant bits first. At 4 bpp, x = 3 is bit 12,
            // so it is in byte 1 with shift 8-4-4 = 0, which is the low nibble.
            const unsigned v = (s[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
            from_palette(x, y, v);
            break;
          }
          // 24-bit pixels are stored in blue, green, red order.
          case 24: put(x, y, s[3 * x + 2], s[3 * x + 1], s[3 * x], 255); break;
          case 16: {
            // 16-bit pixels are little-endian.
            const std::uint32_t v = s[2 * x] | (s[2 * x + 1] << 8);
            put(x, y, mr.get(v), mg.get(v), mb.get(v), masks[3] ? ma.get(v) : 255);
            break;
          }
          default: {
            std::uint32_t v;
            std::memcpy(&v, s + 4 * x, 4);
            const std::uint8_t a = masks[3] ? ma.get(v) : 255;
            // any_alpha records whether some pixel has nonzero alpha. A 32-bit icon whose alpha is
            // all zero falls back to its AND mask.
            any_alpha = any_alpha || a != 0;
            put(x, y, mr.get(v), mg.get(v), mb.get(v), a);
          }
        }
      }
    }
    // The AND mask directly follows the colour rows.
    mask_at = data_at + h * row_bytes;
    // Icons: the 1-bit AND mask decides transparency unless 32-bit alpha did.
    if (in_icon) {
      const bool use_mask = bpp != 32 || !any_alpha;
      // Mask rows have 1 bit per pixel, padded to 32 bits, so a 48-pixel row takes 8 bytes.
      const std::size_t mask_row = ((std::size_t{w} + 31) / 32) * 4;
      // If the mask is missing or short, the pixels are made opaque instead of the decode failing.
      const bool have = mask_at <= all.size() && (all.size() - mask_at) / mask_row >= h;
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          std::uint8_t a = 255;
          // A set mask bit means transparent.
          if (have) a = ((all[mask_at + y * mask_row + x / 8] >> (7 - x % 8)) & 1) ? 0 : 255;
          // Alpha is at byte 3 because icons always decode to Rgba8.
          if (use_mask) picture->row(top_down ? y : h - 1 - y)[std::size_t{x} * 4 + 3] = a;
        }
      }
    }
  }
  return picture;
}

}  // namespace

// A bare DIB has its info header at offset 0 and its pixels after the palette.
CodecResult<Picture> decode_dib(Bytes dib, bool in_icon) { return decode_dib_at(dib, 0, std::nullopt, in_icon); }

CodecResult<Decoded> decode_bmp(Bytes data) {
  ByteCursor c{data};
  // The file must start with the two bytes 'B' 'M'.
  if (c.u8() != 'B' || c.u8() != 'M') return std::unexpected(bmp_damaged("not a bitmap"));
  // Skips the file size and reserved fields to reach the pixel offset at byte 10.
  c.skip(8);
  const std::uint32_t offset = c.u32le();
  // At least 18 bytes guarantees that the info header's size field is present.
  if (c.failed || data.size() < 18) return std::unexpected(bmp_damaged("truncated header"));
  auto picture = decode_dib_at(data, 14, offset, false);
  if (!picture) return std::unexpected(std::move(picture.error()));
  return Decoded{std::move(*picture), 1};
}

CodecResult<Decoded> decode_ico(Bytes data) {
  ByteCursor c{data};
  // Directory header: reserved must be 0, type is 1 for icons or 2 for cursors, and count is the
  // number of entries.
  const unsigned reserved = c.u16le(), type = c.u16le(), count = c.u16le();
  if (c.failed || reserved != 0 || (type != 1 && type != 2) || count == 0)
    return std::unexpected(damaged("ICO", "bad directory"));
  // The entry with the most pixels, then the most bits per pixel.
  std::uint64_t best_area = 0;
  unsigned best_bpp = 0;
  std::uint32_t best_size = 0, best_offset = 0;
  bool found = false;
  for (unsigned i = 0; i < count; ++i) {
    // Each 16-byte entry holds a width byte and a height byte, where 0 means 256. Then come the
    // colour count, a reserved byte and planes, all skipped together, followed by bit count, data
    // size and offset.
    const unsigned w = c.u8(), h = c.u8();
    c.skip(4);
    const unsigned bpp = c.u16le();
    const std::uint32_t size = c.u32le(), offset = c.u32le();
    // A truncated directory keeps whatever entries were already read.
    if (c.failed) break;
    // Empty entries and entries reaching outside the file are skipped, so the subspan taken later
    // stays in bounds.
    if (offset >= data.size() || size > data.size() - offset || size == 0) continue;
    const std::uint64_t area = std::uint64_t{w ? w : 256} * (h ? h : 256);
    // For example, 32x32 at 32 bpp beats 32x32 at 8 bpp, but 48x48 at 8 bpp beats both.
    if (!found || area > best_area || (area == best_area && bpp > best_bpp)) {
      found = true;
      best_area = area;
      best_bpp = bpp;
      best_size = size;
      best_offset = offset;
    }
  }
  if (!found) return std::unexpected(damaged("ICO", "no readable entry"));
  const Bytes entry = data.subspan(best_offset, best_size);
  // An entry can hold a whole PNG file instead of a DIB, and the 8-byte PNG signature tells them
  // apart.
  if (entry.size() >= 8 && std::memcmp(entry.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
    auto png = decode_png(entry);
    if (!png) return png;
    // Any orientation found in the icon's PNG is replaced by 1.
    png->exif_orientation = 1;
    return png;
  }
  // An icon's DIB has no file header, so its pixels follow the palette.
  auto picture = decode_dib_at(entry, 0, std::nullopt, true);
  if (!picture) return std::unexpected(std::move(picture.error()));
  return Decoded{std::move(*picture), 1};
}

CodecResult<ByteVec> encode_bmp(const Picture& rgb) {
  // 24-bit rows are padded to 4 bytes, so width 5 gives 15 bytes stored as 16.
  const std::uint64_t row = ((std::uint64_t{rgb.width} * 24 + 31) / 32) * 4;
  const std::uint64_t image = row * rgb.height;
  // The file-size field is 32 bits, so the 54 header bytes plus the pixels must fit in it.
  if (rgb.width > 0x7FFFFFFF || rgb.height > 0x7FFFFFFF || image + 54 > 0xFFFFFFFFull)
    return std::unexpected(CodecError::image("BMP: the picture is too large for the format"));
  ByteVec out;
  out.reserve(54 + image);
  auto u16 = [&](unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  out.push_back('B');
  out.push_back('M');
  // File header: total size, a reserved zero, then pixel offset 54, which is the 14-byte file
  // header plus the 40-byte info header.
  u32(static_cast<std::uint32_t>(54 + image));
  u32(0);
  u32(54);
  // Info header: size 40, width, a positive height meaning bottom-up rows, one plane, 24 bits, no
  // compression, image size, resolution, then zero palette counts.
  u32(40);
  u32(rgb.width);
  u32(rgb.height);
  u16(1);
  u16(24);
  u32(kRgb);
  u32(static_cast<std::uint32_t>(image));
  u32(3780);  // 96 pixels per inch
  u32(3780);
  u32(0);
  u32(0);
  const std::size_t pad = static_cast<std::size_t>(row - std::uint64_t{rgb.width} * 3);
  // Rows are written last first, to match bottom-up storage, and each pixel is swapped from RGB to
  // BGR. Three bytes are read per pixel, so the picture must be 3-channel 8-bit.
  for (std::uint32_t y = rgb.height; y-- > 0;) {
    const std::uint8_t* s = rgb.row(y);
    for (std::uint32_t x = 0; x < rgb.width; ++x) {
      out.push_back(s[3 * x + 2]);
      out.push_back(s[3 * x + 1]);
      out.push_back(s[3 * x]);
    }
    out.insert(out.end(), pad, 0);
  }
  return out;
}

CodecResult<ByteVec> encode_ico(const Picture& picture) {
  // A directory entry stores each side in one byte, so sides must be 1 to 256.
  if (picture.width > 256 || picture.height > 256 || picture.width == 0 || picture.height == 0)
    return std::unexpected(CodecError::image("ICO: the picture must be at most 256 x 256"));
  // The image is stored as a PNG of the RGBA picture rather than as a DIB.
  auto png = encode_png(convert_layout(picture, PixelLayout::Rgba8));
  if (!png) return png;
  // Directory header: reserved 0, type 1 (icon), one entry.
  ByteVec out = {0, 0, 1, 0, 1, 0};
  // & 0xFF turns 256 into 0, which the directory reads as 256.
  out.push_back(static_cast<std::uint8_t>(picture.width & 0xFF));
  out.push_back(static_cast<std::uint8_t>(picture.height & 0xFF));
  out.push_back(0);
  out.push_back(0);
  // After the zero colour count and reserved byte come planes 1 and 32 bits per pixel.
  out.insert(out.end(), {1, 0, 32, 0});
  const auto size = static_cast<std::uint32_t>(png->size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  // The data offset is 22: the 6-byte directory header plus one 16-byte entry.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(22u >> (8 * i)));
  out.insert(out.end(), png->begin(), png->end());
  return out;
}

}  // namespace pellucora_codec::detail
