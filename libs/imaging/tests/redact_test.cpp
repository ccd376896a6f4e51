#include "pellucora/imaging/redact.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace pellucora_imaging;
using pellucora_codec::Picture;
using pellucora_codec::PixelLayout;

namespace {

Picture noise(std::uint32_t w, std::uint32_t h) {
  Picture p = Picture::make(w, h, PixelLayout::Rgba8);
  std::uint32_t s = 12345;
  for (auto& b : p.data) {
    s = s * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return p;
}

Picture uniform(std::uint32_t w, std::uint32_t h, Rgba c) {
  Picture p = Picture::make(w, h, PixelLayout::Rgba8);
  for (std::size_t i = 0; i < p.data.size(); i += 4) std::memcpy(&p.data[i], &c, 4);
  return p;
}

}  // namespace

TEST(CoverArea, ClampsTheBoxToThePicture) {
  EXPECT_EQ(clamp_rect({90, 10, 30, 30}, 100, 50), (PixelRect{90, 10, 10, 30}));
  EXPECT_EQ(clamp_rect({150, 10, 30, 30}, 100, 50), (PixelRect{100, 10, 0, 30}));
  EXPECT_EQ(clamp_rect({0, 60, 30, 30}, 100, 50), (PixelRect{0, 50, 30, 0}));
}

TEST(CoverArea, BoxesOutsideOrEmptyChangeNothing) {
  for (PixelRect r : {PixelRect{100, 0, 10, 10}, PixelRect{0, 50, 10, 10}, PixelRect{5, 5, 0, 10},
                      PixelRect{5, 5, 10, 0}}) {
    Picture p = noise(100, 50);
    const Picture before = p;
    cover_rect(p, r, CoverBlur{});
    cover_area(p, r, AreaEllipse{}, Rgba{1, 2, 3, 4});
    EXPECT_EQ(p.data, before.data);
  }
}

TEST(CoverArea, ColourReplacesEveryByteWithoutBlending) {
  Picture p = noise(20, 20);
  const Picture before = p;
  cover_rect(p, {15, 15, 10, 10}, Rgba{10, 20, 30, 0});
  for (std::uint32_t y = 0; y < 20; ++y) {
    for (std::uint32_t x = 0; x < 20; ++x) {
      if (x >= 15 && y >= 15) {
        EXPECT_EQ(pixel_at(p, x, y), (Rgba{10, 20, 30, 0}));
      } else {
        EXPECT_EQ(pixel_at(p, x, y), pixel_at(before, x, y));
      }
    }
  }
}

TEST(CoverArea, PixelationKeepsAUniformColourExactly) {
  for (auto [w, h] : {std::pair{30u, 20u}, {100u, 50u}, {1000u, 10u}, {7u, 3u}, {641u, 333u}}) {
    Picture p = uniform(w, h, Rgba{17, 200, 99, 201});
    const Picture before = p;
    cover_rect(p, {0, 0, w, h}, CoverBlur{});
    EXPECT_EQ(p.data, before.data) << w << "x" << h;
  }
}

TEST(CoverArea, PixelationBlocksFollowTheBoxSize) {
  // A block's centre pixel gets exactly the block's average. Blocks of 10 in a
  // 100 x 50 box: the pixel at (5, 5) is offset 4.5 into a block, not a centre,
  // so use blocks made of one colour each and probe their inner pixels.
  struct Case {
    std::uint32_t w, h, block;
  };
  for (const Case c : {Case{30, 20, 4}, Case{100, 50, 10}, Case{1000, 10, 64}}) {
    Picture p = Picture::make(c.w, c.h, PixelLayout::Rgba8);
    for (std::uint32_t y = 0; y < c.h; ++y) {
      for (std::uint32_t x = 0; x < c.w; ++x) {
        const auto v = static_cast<std::uint8_t>(((x / c.block) % 2) * 200 + 20);
        std::uint8_t* px = p.row(y) + x * 4;
        px[0] = px[1] = px[2] = v;
        px[3] = 255;
      }
    }
    Picture q = p;
    cover_rect(q, {0, 0, c.w, c.h}, CoverBlur{});
    // Within the first half-block every pixel holds block 0's average: the
    // interpolation clamps to the nearest block centre at the edge.
    EXPECT_EQ(pixel_at(q, 0, 0).r, 20) << c.w;
    // Between the first two block centres the value rises from 20 towards 220.
    const Rgba mid = pixel_at(q, c.block, 0);
    EXPECT_GT(mid.r, 20);
    EXPECT_LT(mid.r, 220);
  }
  // The last column of blocks of a 1000-wide box is 40 pixels wide: its average
  // is that of columns 960..999 only.
  Picture p = Picture::make(1000, 10, PixelLayout::Rgba8);
  for (std::uint32_t y = 0; y < 10; ++y) {
    for (std::uint32_t x = 960; x < 1000; ++x) p.row(y)[x * 4] = 100;
  }
  cover_rect(p, {0, 0, 1000, 10}, CoverBlur{});
  EXPECT_EQ(p.row(5)[999 * 4], 100);
}

TEST(CoverArea, EllipseInATenByTenBox) {
  Picture p = uniform(10, 10, Rgba{0, 0, 0, 255});
  cover_area(p, {0, 0, 10, 10}, AreaEllipse{}, Rgba{255, 255, 255, 255});
  for (std::uint32_t y = 0; y < 10; ++y) {
    for (std::uint32_t x = 0; x < 10; ++x) {
      const float dx = x + 0.5f - 5, dy = y + 0.5f - 5;
      const bool inside = dx * dx + dy * dy <= 25;
      EXPECT_EQ(pixel_at(p, x, y).r, inside ? 255 : 0) << x << "," << y;
    }
  }
  EXPECT_EQ(pixel_at(p, 0, 0).r, 0);
  EXPECT_EQ(pixel_at(p, 9, 9).r, 0);
}

TEST(CoverArea, EllipseHangingOverAnEdgeStaysThatOfTheFullBox) {
  Picture p = uniform(10, 10, Rgba{0, 0, 0, 255});
  // The box runs from x 5 to 25: its ellipse's left end is at x 5, row 5.
  cover_area(p, {5, 0, 20, 10}, AreaEllipse{}, Rgba{255, 0, 0, 255});
  EXPECT_EQ(pixel_at(p, 5, 5).r, 255);
  EXPECT_EQ(pixel_at(p, 5, 0).r, 0);
  EXPECT_EQ(pixel_at(p, 9, 0).r, 0);
  EXPECT_EQ(pixel_at(p, 4, 5).r, 0);
}

TEST(CoverArea, FreeTriangleCoversAboveTheDiagonal) {
  Picture p = uniform(8, 8, Rgba{0, 0, 0, 255});
  cover_area(p, {0, 0, 8, 8}, AreaFree{{{0, 0}, {1, 0}, {0, 1}}}, Rgba{255, 255, 255, 255});
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      EXPECT_EQ(pixel_at(p, x, y).r, x + y < 7 ? 255 : 0) << x << "," << y;
    }
  }
  Picture q = uniform(8, 8, Rgba{0, 0, 0, 255});
  cover_area(q, {0, 0, 8, 8}, AreaFree{{{0, 0}, {1, 1}}}, Rgba{255, 255, 255, 255});
  EXPECT_EQ(q.data, uniform(8, 8, Rgba{0, 0, 0, 255}).data);
}
