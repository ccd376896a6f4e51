#pragma once
// Generated pictures, pixel comparison and file-byte surgery shared by the codec tests.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pellucora/codec/picture.hpp"
#include "pellucora/codec/pixels.hpp"

namespace codec_test {

using namespace pellucora_codec;
using Bytes = std::vector<std::uint8_t>;

inline Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void set_px(Picture& p, std::uint32_t x, std::uint32_t y, std::initializer_list<unsigned> v) {
  const unsigned bpp = pixel_bytes(p.layout);
  std::uint8_t* d = p.row(y) + std::size_t{x} * bpp;
  unsigned i = 0;
  for (unsigned s : v) {
    if (sample_bytes(p.layout) == 1) d[i] = static_cast<std::uint8_t>(s);
    else {
      const auto s16 = static_cast<std::uint16_t>(s);
      std::memcpy(d + 2 * i, &s16, 2);
    }
    ++i;
  }
}

/// A smooth gradient with many colours, in the given layout (16-bit layouts use
/// values that are not multiples of 257). With alpha: a transparent band and
/// opaque elsewhere.
inline Picture gradient(std::uint32_t w, std::uint32_t h, PixelLayout layout) {
  Picture p = Picture::make(w, h, layout);
  const bool wide = sample_bytes(layout) == 2;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const unsigned r = (x * 255) / std::max(1u, w - 1), g = (y * 255) / std::max(1u, h - 1), b = ((x + y) * 3) % 256;
      const unsigned a = (x >= w / 4 && x < w / 4 + 4) ? 0 : 255;
      auto s = [&](unsigned v) { return wide ? v * 257 - (v > 0 ? 13 : 0) : v; };
      switch (channel_count(layout)) {
        case 1: set_px(p, x, y, {s(r)}); break;
        case 2: set_px(p, x, y, {s(r), s(a)}); break;
        case 3: set_px(p, x, y, {s(r), s(g), s(b)}); break;
        default: set_px(p, x, y, {s(r), s(g), s(b), s(a)}); break;
      }
    }
  return p;
}

/// Eight strong colours in 8 x 8 blocks: survives JPEG well enough to compare block centres.
inline Picture blocks(std::uint32_t bw, std::uint32_t bh) {
  static constexpr unsigned kColours[8][3] = {{255, 0, 0}, {0, 255, 0},   {0, 0, 255},     {255, 255, 0},
                                              {0, 255, 255}, {255, 0, 255}, {255, 255, 255}, {0, 0, 0}};
  Picture p = Picture::make(bw * 8, bh * 8, PixelLayout::Rgb8);
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const auto& c = kColours[((y / 8) * bw + x / 8 + (y / 8)) % 8];
      set_px(p, x, y, {c[0], c[1], c[2]});
    }
  return p;
}

struct Diff {
  int max = 0;
  double mean = 0;
};

/// Differences in RGBA at 8 bits; colour under pixels transparent in both is ignored.
inline Diff compare(const Picture& a, const Picture& b) {
  Diff d;
  if (a.width != b.width || a.height != b.height) return {1000, 1000};
  const Picture x = convert_layout(a, PixelLayout::Rgba8), y = convert_layout(b, PixelLayout::Rgba8);
  double sum = 0;
  for (std::size_t i = 0; i < x.data.size(); i += 4) {
    const bool hidden = x.data[i + 3] == 0 && y.data[i + 3] == 0;
    for (int k = hidden ? 3 : 0; k < 4; ++k) {
      const int diff = std::abs(int{x.data[i + k]} - int{y.data[i + k]});
      d.max = std::max(d.max, diff);
      sum += diff;
    }
  }
  d.mean = sum / static_cast<double>(x.data.size());
  return d;
}

inline std::uint32_t crc(const std::uint8_t* p, std::size_t n) { return static_cast<std::uint32_t>(crc32(0, p, static_cast<uInt>(n))); }

inline void put_be32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_le32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

/// A big-endian TIFF block holding one IFD entry: Orientation = value.
inline Bytes exif_block(unsigned value) {
  Bytes b = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1};
  b.push_back(static_cast<std::uint8_t>(value >> 8));
  b.push_back(static_cast<std::uint8_t>(value));
  b.insert(b.end(), {0, 0, 0, 0, 0, 0});
  return b;
}

inline Bytes png_chunk(const char* type, const Bytes& data) {
  Bytes c;
  put_be32(c, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  c.insert(c.end(), body.begin(), body.end());
  put_be32(c, crc(body.data(), body.size()));
  return c;
}

/// The PNG with an eXIf chunk right after IHDR.
inline Bytes png_with_exif(Bytes png, unsigned value) {
  const Bytes chunk = png_chunk("eXIf", exif_block(value));
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());
  return png;
}

/// The JPEG with an APP1 Exif segment right after SOI.
inline Bytes jpeg_with_exif(Bytes jpeg, unsigned value) {
  Bytes seg = {0xFF, 0xE1};
  Bytes body = {'E', 'x', 'i', 'f', 0, 0};
  const Bytes block = exif_block(value);
  body.insert(body.end(), block.begin(), block.end());
  seg.push_back(static_cast<std::uint8_t>((body.size() + 2) >> 8));
  seg.push_back(static_cast<std::uint8_t>(body.size() + 2));
  seg.insert(seg.end(), body.begin(), body.end());
  jpeg.insert(jpeg.begin() + 2, seg.begin(), seg.end());
  return jpeg;
}

/// The JPEG without its APP2 ICC profile segments (which come before its scan).
inline Bytes jpeg_without_profile_segments(const Bytes& jpeg) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  std::size_t p = 2;
  while (p + 4 <= jpeg.size() && jpeg[p + 1] != 0xDA) {
    const std::size_t end = p + 2 + (std::size_t{jpeg[p + 2]} << 8 | jpeg[p + 3]);
    if (!(jpeg[p + 1] == 0xE2 && std::memcmp(&jpeg[p + 4], "ICC_PROFILE", 12) == 0))
      out.insert(out.end(), jpeg.begin() + static_cast<long>(p), jpeg.begin() + static_cast<long>(end));
    p = end;
  }
  out.insert(out.end(), jpeg.begin() + static_cast<long>(p), jpeg.end());
  return out;
}

/// A simple (VP8L-only) WebP turned into the extended form with an EXIF chunk.
inline Bytes webp_with_exif(const Bytes& simple, std::uint32_t w, std::uint32_t h, unsigned value) {
  const Bytes image(simple.begin() + 12, simple.end());  // the VP8L chunk with its header
  Bytes body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  put_le32(body, 10);
  body.push_back(0x08);  // EXIF present
  body.insert(body.end(), {0, 0, 0});
  for (std::uint32_t v : {w - 1, h - 1})
    for (int i = 0; i < 3; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  body.insert(body.end(), image.begin(), image.end());
  const Bytes exif = exif_block(value);
  body.insert(body.end(), {'E', 'X', 'I', 'F'});
  put_le32(body, static_cast<std::uint32_t>(exif.size()));
  body.insert(body.end(), exif.begin(), exif.end());
  if (exif.size() % 2) body.push_back(0);
  Bytes out = {'R', 'I', 'F', 'F'};
  put_le32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace codec_test
