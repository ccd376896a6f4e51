// The fast PNG reader must agree with libpng byte for byte, for every colour
// type, bit depth, filter and transparency form, and leave odd files to libpng.
#include <fmt/format.h>

#include "../src/formats.hpp"
#include "picture_helpers.hpp"

namespace {

using namespace codec_test;
namespace detail = pellucora_codec::detail;

// Picks whichever of left a, up b or upper-left c lies closest to a + b - c, preferring a and then
// b on ties. For a = 10, b = 20, c = 15: p = 15, pa = 5, pb = 5 and pc = 0, so c is chosen.
std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : (pb <= pc ? b : c));
}

// A PNG made by hand: rows of raw bytes, each filtered with type (y % 5).
Bytes make_png(std::uint32_t w, std::uint32_t h, unsigned depth, unsigned colour, const Bytes& plte, const Bytes& trns,
               unsigned seed, bool split_idat = false) {
  // Channels per colour type: grey 0 has 1, RGB 2 has 3, palette 3 has 1, grey-alpha 4 has 2, and
  // RGBA 6 has 4.
  const unsigned channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 3 ? 1 : colour == 4 ? 2 : 4;
  // The stride rounds the bits up to bytes: a 7-pixel, 2-bit grey row has 14 bits, so 2 bytes.
  // bpp, the filter's byte distance, is at least 1 for depths below 8.
  const std::size_t bits = std::size_t{channels} * depth, stride = (w * bits + 7) / 8, bpp = std::max<std::size_t>(1, bits / 8);
  Bytes raw(stride * h), filtered;
  // A linear congruential sequence fills the raw rows, so each seed always gives the same bytes.
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& b : raw) {
    state = state * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(state >> 16);
  }
  if (colour == 3 && depth == 8)
    for (auto& b : raw) b = static_cast<std::uint8_t>(b % (plte.size() / 3 + 2));  // some indices past the palette
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* r = raw.data() + y * stride;
    const std::uint8_t* p = y ? r - stride : nullptr;
    const unsigned type = y % 5;
    filtered.push_back(static_cast<std::uint8_t>(type));
    for (std::size_t i = 0; i < stride; ++i) {
      const int a = i >= bpp ? r[i - bpp] : 0, b = p ? p[i] : 0, c = (p && i >= bpp) ? p[i - bpp] : 0;
      int pred = 0;
      if (type == 1) pred = a;
      if (type == 2) pred = b;
      if (type == 3) pred = (a + b) / 2;
      if (type == 4) pred = paeth(a, b, c);
      // The filtered byte is raw minus prediction, modulo 256; a reader adds the same prediction
      // back.
      filtered.push_back(static_cast<std::uint8_t>(r[i] - pred));
    }
  }
  uLongf size = compressBound(static_cast<uLong>(filtered.size()));
  Bytes z(size);
  compress(z.data(), &size, filtered.data(), static_cast<uLong>(filtered.size()));
  z.resize(size);
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr.insert(ihdr.end(), {static_cast<std::uint8_t>(depth), static_cast<std::uint8_t>(colour), 0, 0, 0});
  auto add = [&](const char* t, const Bytes& d) {
    const Bytes c = png_chunk(t, d);
    png.insert(png.end(), c.begin(), c.end());
  };
  add("IHDR", ihdr);
  if (!plte.empty()) add("PLTE", plte);
  if (!trns.empty()) add("tRNS", trns);
  // Cuts the zlib stream in half so the reader must go on decoding across chunks.
  if (split_idat) {
    add("IDAT", Bytes(z.begin(), z.begin() + static_cast<long>(z.size() / 2)));
    add("IDAT", Bytes(z.begin() + static_cast<long>(z.size() / 2), z.end()));
  } else {
    add("IDAT", z);
  }
  add("IEND", {});
  return png;
}

TEST(PngFastReader, AgreesWithLibpngOnEveryLayout) {
  const Bytes plte = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
  struct Case {
    unsigned depth, colour;
    Bytes plte, trns;
  } cases[] = {
      {1, 0, {}, {}},         {2, 0, {}, {0, 2}},      {4, 0, {}, {}},          {8, 0, {}, {}},
      {8, 0, {}, {0, 77}},    {16, 0, {}, {}},         {16, 0, {}, {0x12, 0x34}}, {8, 2, {}, {}},
      {8, 2, {}, {0, 1, 0, 2, 0, 3}}, {16, 2, {}, {}}, {1, 3, plte, {}},        {2, 3, plte, {0, 128}},
      {4, 3, plte, {}},       {8, 3, plte, {}},        {8, 3, plte, {10, 20, 30}}, {8, 4, {}, {}},
      {16, 4, {}, {}},        {8, 6, {}, {}},          {16, 6, {}, {}},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{1, 1}, {7, 5}, {33, 9}}) {
      const std::string what = fmt::format("depth {} colour {} trns {} size {}x{}", c.depth, c.colour, c.trns.size(), w, h);
      // Only the 33-pixel-wide files split their data, and each file gets a new seed.
      const Bytes png = make_png(w, h, c.depth, c.colour, c.plte, c.trns, seed++, w == 33);
      auto fast = detail::decode_png_fast(png);
      // The outer optional tells whether the fast reader accepted the file; the inner one tells
      // whether it decoded it.
      ASSERT_TRUE(fast.has_value()) << what << ": declined";
      ASSERT_TRUE(fast->has_value()) << what;
      auto slow = detail::decode_png_libpng(png);
      ASSERT_TRUE(slow) << what << ": " << codec_error_message(slow.error());
      EXPECT_EQ((*fast)->picture.layout, slow->picture.layout) << what;
      EXPECT_EQ((*fast)->picture.data, slow->picture.data) << what;
    }
  }
}

TEST(PngFastReader, LeavesOddFilesToLibpng) {
  Bytes good = make_png(8, 4, 8, 2, {}, {}, 7);
  ASSERT_TRUE(detail::decode_png_fast(good).has_value());
  Bytes bad_crc = good;
  // 8 signature bytes, 8 bytes of length and type, and 13 IHDR data bytes lead to the first byte
  // of the CRC.
  bad_crc[8 + 8 + 13] ^= 1;  // IHDR's CRC
  EXPECT_FALSE(detail::decode_png_fast(bad_crc).has_value());
  Bytes interlaced = good;
  // Byte 28 is IHDR's last data byte, the interlace method.
  interlaced[8 + 8 + 12] = 1;
  EXPECT_FALSE(detail::decode_png_fast(interlaced).has_value());
  // Dropping 20 bytes removes IEND (12 bytes) and the last 8 bytes of the IDAT chunk, its CRC
  // among them.
  Bytes truncated(good.begin(), good.end() - 20);
  EXPECT_FALSE(detail::decode_png_fast(truncated).has_value());
  EXPECT_FALSE(load_picture_bytes(truncated, "png"));  // and libpng refuses it too
}

}  // namespace
