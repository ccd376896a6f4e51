// Our PNG writer filters rows itself and deflates with libdeflate; libpng, an
// independent reader, must get every layout back exactly.
#include <fmt/format.h>
#include <zlib.h>

#include <set>

#include "../src/formats.hpp"
#include "picture_helpers.hpp"

namespace {

using namespace codec_test;
namespace detail = pellucora_codec::detail;

// Smooth on the left, noise on the right, flat at the bottom: each row filter
// wins somewhere.
Picture mixed(std::uint32_t w, std::uint32_t h, PixelLayout layout) {
  // Starts from the gradient, then overwrites only the right half of each row, counted in bytes.
  Picture p = gradient(w, h, layout);
  // A fixed seed makes every run produce the same noise, so the encoded files and their filter
  // choices repeat.
  std::uint32_t state = 12345;
  const std::size_t stride = p.stride();
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* r = p.row(y);
    // The split is by bytes, not pixels, so with an odd byte stride it can fall inside a pixel:
    // for Rgb8 at width 7 the stride is 21 and the noise starts at byte 10.
    for (std::size_t i = stride / 2; i < stride; ++i) {
      state = state * 1103515245u + 12345u;
      // Rows from three quarters of the height down get the constant 7. With h = 1, h * 3 / 4 is
      // 0, so the only row is flat.
      if (y < h * 3 / 4) r[i] = static_cast<std::uint8_t>(state >> 16);
      else r[i] = 7;
    }
  }
  return p;
}

struct Chunks {
  std::vector<std::string> types;
  Bytes idat;
};

// Reads chunks after the 8-byte signature. Each chunk is a 4-byte big-endian length n, a 4-byte
// type, n data bytes and a 4-byte CRC, so it spans 12 + n bytes. The loop stops once fewer than 12
// bytes remain.
Chunks chunks_of(const Bytes& png) {
  Chunks c;
  for (std::size_t i = 8; i + 12 <= png.size();) {
    const std::uint32_t n = (png[i] << 24) | (png[i + 1] << 16) | (png[i + 2] << 8) | png[i + 3];
    const std::string type(png.begin() + i + 4, png.begin() + i + 8);
    // The stored CRC covers the type and the data, n + 4 bytes starting at the type.
    EXPECT_EQ(crc(png.data() + i + 4, n + 4),
              static_cast<std::uint32_t>((png[i + 8 + n] << 24) | (png[i + 9 + n] << 16) | (png[i + 10 + n] << 8) |
                                         png[i + 11 + n]))
        << type;
    // Consecutive chunks of the same type are recorded once, so several IDATs in a row show as one
    // entry in types while their data is concatenated in idat.
    if (c.types.empty() || c.types.back() != type) c.types.push_back(type);
    if (type == "IDAT") c.idat.insert(c.idat.end(), png.begin() + i + 8, png.begin() + i + 8 + n);
    i += 12 + n;
  }
  return c;
}

TEST(PngWriter, LibpngReadsEveryLayoutBackExactly) {
  const PixelLayout layouts[] = {PixelLayout::Grey8,  PixelLayout::GreyAlpha8,  PixelLayout::Rgb8,  PixelLayout::Rgba8,
                                 PixelLayout::Grey16, PixelLayout::GreyAlpha16, PixelLayout::Rgb16, PixelLayout::Rgba16};
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {1, 9}, {7, 3}, {301, 203}};
  for (PixelLayout layout : layouts) {
    for (auto [w, h] : sizes) {
      const Picture in = mixed(w, h, layout);
      auto png = detail::encode_png(in);
      ASSERT_TRUE(png) << png.error().detail;
      auto back = detail::decode_png_libpng(*png);
      ASSERT_TRUE(back) << back.error().detail;
      const std::string what = fmt::format("layout {} {}x{}", static_cast<int>(layout), w, h);
      EXPECT_EQ(back->picture.layout, layout) << what;
      EXPECT_EQ(back->picture.width, w) << what;
      EXPECT_EQ(back->picture.data, in.data) << what;
    }
  }
}

TEST(PngWriter, ChoosesFiltersPerRowAndSplitsLargeDataIntoChunks) {
  const Picture in = mixed(1200, 1000, PixelLayout::Rgba8);
  auto png = detail::encode_png(in);
  ASSERT_TRUE(png);
  const Chunks c = chunks_of(*png);
  EXPECT_EQ(c.types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  EXPECT_GT(c.idat.size(), std::size_t{1} << 20);  // more than one IDAT chunk
  // Each filtered row starts with one filter-type byte: 1200 * 4 + 1 = 4801 bytes per row, or
  // 4,801,000 for the whole picture.
  const std::size_t stride = in.stride() + 1;
  Bytes raw(stride * in.height);
  uLongf size = static_cast<uLongf>(raw.size());
  ASSERT_EQ(uncompress(raw.data(), &size, c.idat.data(), static_cast<uLong>(c.idat.size())), Z_OK);
  // An exact size match shows the stream holds exactly height rows of that length.
  ASSERT_EQ(size, raw.size());
  std::set<int> types;
  // The first byte of each row is its filter type. Two or more distinct values show the choice is
  // made per row, and a maximum of 4 keeps them within PNG's five filter types, 0 to 4.
  for (std::uint32_t y = 0; y < in.height; ++y) types.insert(raw[y * stride]);
  EXPECT_GE(types.size(), 2u);
  EXPECT_LE(*types.rbegin(), 4);
}

}  // namespace
