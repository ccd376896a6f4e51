/*
 * Describes pixel layouts, allocates pictures, converts between layouts and moves pixels for
 * rotation, mirroring and cropping. It also reads the EXIF orientation value and turns it into
 * those moves. Checked allocation first validates the size against the decoding memory limit, then
 * zero-fills in pieces so that a stop request can end it. Layout conversion takes an integer path
 * for 8-bit to 8-bit, a table path for 16-bit to 8-bit colour, and otherwise goes through four
 * floats per pixel. Orientation flows in three steps: `exif_orientation` reads tag 274 from a
 * TIFF-structured EXIF block, `orientation_from_exif` maps the value to an `Orientation`, and
 * `apply_orientation` performs the matching moves.
 */
#include "pellucora/codec/pixels.hpp"

#include <array>
#include <cmath>
#include <cstring>

#include "formats.hpp"

namespace pellucora_codec {

unsigned channel_count(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Grey8:
    case PixelLayout::Grey16: return 1;
    case PixelLayout::GreyAlpha8:
    case PixelLayout::GreyAlpha16: return 2;
    case PixelLayout::Rgb8:
    case PixelLayout::Rgb16:
    case PixelLayout::Rgb32F: return 3;
    case PixelLayout::Rgba8:
    case PixelLayout::Rgba16:
    case PixelLayout::Rgba32F: return 4;
  }
  // Reached only for a value outside the listed layouts.
  return 4;
}

unsigned sample_bytes(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Grey8:
    case PixelLayout::GreyAlpha8:
    case PixelLayout::Rgb8:
    case PixelLayout::Rgba8: return 1;
    case PixelLayout::Grey16:
    case PixelLayout::GreyAlpha16:
    case PixelLayout::Rgb16:
    case PixelLayout::Rgba16: return 2;
    case PixelLayout::Rgb32F:
    case PixelLayout::Rgba32F: return 4;
  }
  return 1;
}

bool has_alpha(PixelLayout layout) {
  const unsigned c = channel_count(layout);
  // Alpha is always the last channel, in both the two-channel and the four-channel layouts.
  return c == 2 || c == 4;
}

bool is_grey(PixelLayout layout) { return channel_count(layout) <= 2; }

Picture Picture::make(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  Picture p;
  p.width = width;
  p.height = height;
  p.layout = layout;
  // Zero-filled with no limit check; the width is widened before multiplying, so the product does
  // not wrap in 32 bits.
  p.data.assign(std::size_t{width} * height * pixel_bytes(layout), 0);
  return p;
}

namespace detail {

CodecResult<std::uint64_t> picture_bytes_checked(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  if (width == 0 || height == 0) return std::unexpected(CodecError::image("the picture has no pixels"));
  // Computed in 64 bits so that even 65535×65535 at the widest pixel size compares correctly
  // against the limit.
  const std::uint64_t bytes = std::uint64_t{width} * height * pixel_bytes(layout);
  if (bytes > kDecodeMemoryLimit)
    return std::unexpected(CodecError::image("the picture needs more memory than the 512 MiB decoding limit"));
  return bytes;
}

}  // namespace detail

CodecResult<Picture> make_picture_checked(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  const auto checked = detail::picture_bytes_checked(width, height, layout);
  if (!checked) return std::unexpected(checked.error());
  const std::uint64_t bytes = *checked;
  // Filling a large picture's memory takes a while of its own (the system
  // hands it over page by page): it is filled in pieces, and a stopped run
  // gives it up between them.
  Picture p;
  p.width = width;
  p.height = height;
  p.layout = layout;
  // Pieces are 8 MiB. The reservation is made once, so growth never reallocates or copies. A 20
  // MiB picture fills as 8, 8 and 4 MiB, with a stop check before each piece.
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  p.data.reserve(static_cast<std::size_t>(bytes));
  while (p.data.size() < bytes) {
    if (pellucora_platform::stop_requested()) return std::unexpected(detail::stopped_error());
    p.data.resize(std::min<std::size_t>(static_cast<std::size_t>(bytes), p.data.size() + kPiece));
  }
  return p;
}

namespace {

// A pixel as four values from 0 to 1, for the conversions that are not 8-bit to 8-bit.
using Px = std::array<float, 4>;

Px read_px(const std::uint8_t* p, PixelLayout layout) {
  const unsigned c = channel_count(layout);
  // Channels the source lacks default to 0, and alpha to fully opaque.
  float v[4] = {0, 0, 0, 1};
  for (unsigned i = 0; i < c; ++i) {
    switch (sample_bytes(layout)) {
      case 1: v[i] = p[i] / 255.0f; break;
      case 2: {
        std::uint16_t s;
        // `memcpy` reads samples in native byte order without requiring aligned addresses.
        std::memcpy(&s, p + 2 * i, 2);
        v[i] = s / 65535.0f;
        break;
      }
      default: {
        float f;
        std::memcpy(&f, p + 4 * i, 4);
        // Only NaN is replaced; float values outside 0–1, such as HDR highlights, pass through
        // unclamped.
        v[i] = std::isnan(f) ? 0.0f : f;
      }
    }
  }
  // A grey value is copied into red, green and blue.
  if (c <= 2) return {v[0], v[0], v[0], c == 2 ? v[1] : 1.0f};
  return {v[0], v[1], v[2], v[3]};
}

float clamp01(float f) { return f < 0 ? 0 : (f > 1 ? 1 : f); }

void write_px(std::uint8_t* p, PixelLayout layout, const Px& px) {
  const unsigned c = channel_count(layout);
  float v[4];
  if (c <= 2) {
    // Rec. 709 luma weights fold colour into grey; a grey-plus-alpha target takes alpha from the
    // fourth value.
    v[0] = 0.2126f * px[0] + 0.7152f * px[1] + 0.0722f * px[2];
    v[1] = px[3];
  } else {
    v[0] = px[0];
    v[1] = px[1];
    v[2] = px[2];
    v[3] = px[3];
  }
  for (unsigned i = 0; i < c; ++i) {
    switch (sample_bytes(layout)) {
      // Integer targets are clamped to 0–1 and rounded: 0.5 becomes lround(127.5) = 128. Float
      // targets keep the value unclamped.
      case 1: p[i] = static_cast<std::uint8_t>(std::lround(clamp01(v[i]) * 255.0f)); break;
      case 2: {
        const auto s = static_cast<std::uint16_t>(std::lround(clamp01(v[i]) * 65535.0f));
        std::memcpy(p + 2 * i, &s, 2);
        break;
      }
      default: std::memcpy(p + 4 * i, &v[i], 4);
    }
  }
}

std::uint8_t luma8(unsigned r, unsigned g, unsigned b) {
  // Pure red (255, 0, 0) gives lround(54.2) = 54.
  return static_cast<std::uint8_t>(std::lround(0.2126f * r + 0.7152f * g + 0.0722f * b));
}

// 8-bit to 8-bit without going through floats: the common path of every save.
void convert8(const std::uint8_t* s, unsigned sc, std::uint8_t* d, unsigned dc, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, s += sc, d += dc) {
    std::uint8_t r, g, b, a;
    if (sc <= 2) {
      r = g = b = s[0];
      a = sc == 2 ? s[1] : 255;
    } else {
      r = s[0];
      g = s[1];
      b = s[2];
      a = sc == 4 ? s[3] : 255;
    }
    if (dc <= 2) {
      // A grey source is copied as it is rather than weighted. Alpha becomes 255 when the source
      // has none, and is dropped when the target has none.
      d[0] = sc <= 2 ? r : luma8(r, g, b);
      if (dc == 2) d[1] = a;
    } else {
      d[0] = r;
      d[1] = g;
      d[2] = b;
      if (dc == 4) d[3] = a;
    }
  }
}

// 16-bit to 8-bit colour through a table made with the general conversion's
// own arithmetic, so the result is the same to the bit, many times faster.
// (Targets of one or two channels go through the luma sum and stay general.)
void convert16to8(const std::uint8_t* s, unsigned sc, std::uint8_t* d, unsigned dc, std::size_t count) {
  // Built once and indexed by the raw native-order sample; 32768 maps to lround(127.50) = 128, the
  // same value `write_px` would give.
  static const auto table = [] {
    std::array<std::uint8_t, 65536> t{};
    for (std::size_t v = 0; v < t.size(); ++v)
      t[v] = static_cast<std::uint8_t>(std::lround(clamp01(static_cast<float>(v) / 65535.0f) * 255.0f));
    return t;
  }();
  auto at = [&](unsigned i) {
    std::uint16_t v;
    std::memcpy(&v, s + 2 * i, 2);
    return table[v];
  };
  // The source steps two bytes per channel. The caller guarantees at least three target channels,
  // so `d[0..2]` are always in range.
  for (std::size_t i = 0; i < count; ++i, s += 2 * sc, d += dc) {
    if (sc <= 2) {
      d[0] = d[1] = d[2] = at(0);
      if (dc == 4) d[3] = sc == 2 ? at(1) : 255;
    } else {
      d[0] = at(0);
      d[1] = at(1);
      d[2] = at(2);
      if (dc == 4) d[3] = sc == 4 ? at(3) : 255;
    }
  }
}

// Makes a zero-filled picture of the given size in the source's layout.
Picture same_size(const Picture& p, std::uint32_t w, std::uint32_t h) { return Picture::make(w, h, p.layout); }

}  // namespace

Picture convert_layout(const Picture& picture, PixelLayout target) {
  if (picture.layout == target) return picture;
  Picture out = Picture::make(picture.width, picture.height, target);
  const std::size_t count = std::size_t{picture.width} * picture.height;
  if (sample_bytes(picture.layout) == 1 && sample_bytes(target) == 1) {
    convert8(picture.data.data(), channel_count(picture.layout), out.data.data(), channel_count(target), count);
    return out;
  }
  // This path needs at least three target channels, because the table path never computes luma.
  if (sample_bytes(picture.layout) == 2 && sample_bytes(target) == 1 && channel_count(target) >= 3) {
    convert16to8(picture.data.data(), channel_count(picture.layout), out.data.data(), channel_count(target), count);
    return out;
  }
  const unsigned sp = pixel_bytes(picture.layout);
  const unsigned dp = pixel_bytes(target);
  for (std::size_t i = 0; i < count; ++i)
    write_px(out.data.data() + i * dp, target, read_px(picture.data.data() + i * sp, picture.layout));
  return out;
}

Picture rotate_cw(const Picture& p) {
  Picture out = same_size(p, p.height, p.width);
  const unsigned bpp = pixel_bytes(p.layout);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    const std::uint8_t* src = p.row(y);
    // Source row y becomes destination column height−1−y, and source column x becomes destination
    // row x. In a 3×2 picture, the top-left pixel lands at the top-right of the 2×3 result.
    const std::uint32_t dx = p.height - 1 - y;
    for (std::uint32_t x = 0; x < p.width; ++x) std::memcpy(out.row(x) + std::size_t{dx} * bpp, src + std::size_t{x} * bpp, bpp);
  }
  return out;
}

Picture rotate_ccw(const Picture& p) {
  Picture out = same_size(p, p.height, p.width);
  const unsigned bpp = pixel_bytes(p.layout);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    const std::uint8_t* src = p.row(y);
    for (std::uint32_t x = 0; x < p.width; ++x)
      std::memcpy(out.row(p.width - 1 - x) + std::size_t{y} * bpp, src + std::size_t{x} * bpp, bpp);
  }
  return out;
}

Picture mirror_left_right(const Picture& p) {
  Picture out = same_size(p, p.width, p.height);
  const unsigned bpp = pixel_bytes(p.layout);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    const std::uint8_t* src = p.row(y);
    std::uint8_t* dst = out.row(y);
    for (std::uint32_t x = 0; x < p.width; ++x)
      std::memcpy(dst + std::size_t{p.width - 1 - x} * bpp, src + std::size_t{x} * bpp, bpp);
  }
  return out;
}

Picture mirror_top_bottom(const Picture& p) {
  Picture out = same_size(p, p.width, p.height);
  // Whole rows are copied at once, since only their order changes.
  for (std::uint32_t y = 0; y < p.height; ++y) std::memcpy(out.row(p.height - 1 - y), p.row(y), p.stride());
  return out;
}

Picture rotate_180(const Picture& p) { return mirror_top_bottom(mirror_left_right(p)); }

// Does no bounds check: callers must keep x + w within the width and y + h within the height.
Picture crop(const Picture& p, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  Picture out = same_size(p, w, h);
  const unsigned bpp = pixel_bytes(p.layout);
  for (std::uint32_t r = 0; r < h; ++r) std::memcpy(out.row(r), p.row(y + r) + std::size_t{x} * bpp, out.stride());
  return out;
}

Picture apply_orientation(Picture picture, Orientation orientation) {
  switch (orientation) {
    case Orientation::None: return picture;
    case Orientation::RotateCw: return rotate_cw(picture);
    case Orientation::Rotate180: return rotate_180(picture);
    case Orientation::RotateCcw: return rotate_ccw(picture);
    case Orientation::MirrorLeftRight: return mirror_left_right(picture);
    case Orientation::MirrorTopBottom: return mirror_top_bottom(picture);
    // The order matters: the picture is rotated first, then mirrored.
    case Orientation::RotateCwMirror: return mirror_left_right(rotate_cw(picture));
    case Orientation::RotateCcwMirror: return mirror_left_right(rotate_ccw(picture));
  }
  return picture;
}

Orientation orientation_from_exif(unsigned v) {
  switch (v) {
    case 2: return Orientation::MirrorLeftRight;
    case 3: return Orientation::Rotate180;
    case 4: return Orientation::MirrorTopBottom;
    case 5: return Orientation::RotateCwMirror;
    case 6: return Orientation::RotateCw;
    case 7: return Orientation::RotateCcwMirror;
    case 8: return Orientation::RotateCcw;
    // Covers 1 and every value outside 2–8.
    default: return Orientation::None;
  }
}

// Expects the TIFF header at offset 0: the byte-order mark, the number 42 and the offset of the
// first directory. Only that first directory is searched, and any malformed or truncated input
// yields 1.
unsigned exif_orientation(std::span<const std::uint8_t> t) {
  if (t.size() < 8) return 1;
  bool little;
  if (t[0] == 'I' && t[1] == 'I') little = true;
  else if (t[0] == 'M' && t[1] == 'M') little = false;
  else return 1;
  auto u16 = [&](std::size_t at) -> unsigned {
    return little ? t[at] | (t[at + 1] << 8) : (t[at] << 8) | t[at + 1];
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? std::uint32_t{t[at]} | (std::uint32_t{t[at + 1]} << 8) | (std::uint32_t{t[at + 2]} << 16) |
                        (std::uint32_t{t[at + 3]} << 24)
                  : (std::uint32_t{t[at]} << 24) | (std::uint32_t{t[at + 1]} << 16) | (std::uint32_t{t[at + 2]} << 8) |
                        std::uint32_t{t[at + 3]};
  };
  if (u16(2) != 42) return 1;
  // Held in 64 bits so that `ifd + 2` and the entry offsets cannot wrap.
  const std::uint64_t ifd = u32(4);
  if (ifd + 2 > t.size()) return 1;
  const unsigned entries = u16(ifd);
  for (unsigned i = 0; i < entries; ++i) {
    const std::uint64_t e = ifd + 2 + std::uint64_t{i} * 12;
    // Each entry is 12 bytes: tag, type, count and a 4-byte value field.
    if (e + 12 > t.size()) return 1;
    if (u16(e) != 274) continue;
    const unsigned type = u16(e + 2);
    // The value is returned as stored, without checking that it lies in 1–8.
    if (type == 3) return u16(e + 8);  // SHORT, stored in the value field
    if (type == 4) return u32(e + 8);  // LONG, seen in some writers
    // A tag 274 of any other type ends the search with 1 rather than looking further.
    return 1;
  }
  return 1;
}

}  // namespace pellucora_codec
