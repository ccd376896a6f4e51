/*
 * Checks frame_picture and the collage functions by rendering small uniform pictures and probing
 * single pixels, sizes and bounding boxes. uniform fills a picture with one colour, and extent
 * finds the box of the pixels that differ from a background, so where a picture lands can be
 * compared as one PixelRect. The frame tests cover canvas shape, rounded corners, the shadow,
 * gradient and picture backdrops, the memory cap, and progress with stopping. The collage tests
 * cover cell geometry for the grid, featured and row layouts, whole versus cover fitting,
 * backgrounds and the cap.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "pellucora/imaging/collage.hpp"
#include "pellucora/imaging/frame.hpp"

using namespace pellucora_imaging;
using pellucora_codec::Picture;
using pellucora_codec::PixelLayout;

namespace {

// Copies the four bytes of c into each pixel, so it relies on Rgba holding r, g, b, a in that byte
// order.
Picture uniform(std::uint32_t w, std::uint32_t h, Rgba c) {
  Picture p = Picture::make(w, h, PixelLayout::Rgba8);
  for (std::size_t i = 0; i < p.data.size(); i += 4) std::memcpy(&p.data[i], &c, 4);
  return p;
}

const Rgba kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255}, kWhite{255, 255, 255, 255};

// The bounding box of the pixels that differ from `bg`.
PixelRect extent(const Picture& p, Rgba bg) {
  // The box starts inverted so that the first differing pixel sets all four bounds.
  std::uint32_t x0 = p.width, y0 = p.height, x1 = 0, y1 = 0;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      if (pixel_at(p, x, y) == bg) continue;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
    }
  }
  // x1 is at least 1 once any pixel differs, so a zero x1 means every pixel matched and the empty
  // rect comes back.
  return x1 ? PixelRect{x0, y0, x1 - x0, y1 - y0} : PixelRect{};
}

}  // namespace

TEST(Frame, NoPaddingKeepsOpaquePixelsAndShowsTheBackdropThroughTransparentOnes) {
  Picture p = uniform(4, 3, kRed);
  // Zeroes the four bytes of pixel (1, 1), which makes it fully transparent.
  std::memset(p.row(1) + 4, 0, 4);  // one transparent pixel
  FrameSpec design;
  // The backdrop's own alpha of 10 does not carry through: the pixel behind the transparent one
  // comes out opaque blue.
  design.backdrop = BackdropColor{Rgba{0, 0, 255, 10}};
  const Picture out = *frame_picture(p, design);
  ASSERT_EQ(out.width, 4u);
  ASSERT_EQ(out.height, 3u);
  EXPECT_EQ(pixel_at(out, 0, 0), kRed);
  EXPECT_EQ(pixel_at(out, 1, 1), kBlue);
}

TEST(Frame, CanvasShapeOnlyGrowsOneSide) {
  struct Case {
    float ratio;
    std::uint32_t w, h;
    PixelRect place;
  };
  // Padding 10 makes a 420 x 320 canvas; ratio 1 grows the height to 420 and centres the picture
  // at y (420 - 300) / 2 = 60, while ratio 2 grows the width to 640 and centres it at x 120.
  for (const Case c : {Case{1, 420, 420, {10, 60, 400, 300}}, Case{2, 640, 320, {120, 10, 400, 300}}}) {
    FrameSpec design;
    design.padding = 10;
    design.ratio = c.ratio;
    design.backdrop = BackdropColor{kWhite};
    const Picture out = *frame_picture(uniform(400, 300, kRed), design);
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
    EXPECT_EQ(extent(out, kWhite), c.place);
  }
}

TEST(Frame, CornersAreCutToHalfTheShorterSide) {
  FrameSpec design;
  // Asking for 500 gives radius 50, half of the 100-pixel height.
  design.corners = 500;
  design.backdrop = BackdropColor{kWhite};
  const Picture out = *frame_picture(uniform(200, 100, kRed), design);
  // Radius 50: half circles at both ends; the corner pixel is backdrop, the
  // middle of each end is picture.
  EXPECT_EQ(pixel_at(out, 0, 0), kWhite);
  // The end pixels' centres lie 49.5 from the circles' centres: covered 0.9975.
  EXPECT_EQ(pixel_at(out, 0, 50), (Rgba{255, 1, 1, 255}));
  EXPECT_EQ(pixel_at(out, 199, 50), (Rgba{255, 1, 1, 255}));
  EXPECT_EQ(pixel_at(out, 10, 10), kWhite);  // 55.9 from (50, 50)
  EXPECT_EQ(pixel_at(out, 50, 50), kRed);
  EXPECT_EQ(pixel_at(out, 100, 0), kRed);
  // A zero radius means full coverage, even for the corner pixel.
  EXPECT_FLOAT_EQ(corner_coverage(0, 0, 200, 100, 0), 1);
}

TEST(Frame, ShadowFallsBelowThePicture) {
  FrameSpec design;
  design.padding = 20;
  design.shadow = 9;
  design.backdrop = BackdropColor{kWhite};
  const Picture out = *frame_picture(uniform(40, 40, kRed), design);
  // Moved 3 down and blurred: darker below the picture than above it.
  const Rgba below = pixel_at(out, 40, 61), above = pixel_at(out, 40, 18);
  EXPECT_LT(below.r, above.r);
  EXPECT_LT(below.r, 255);
  EXPECT_EQ(pixel_at(out, 0, 0), kWhite);
  // Every alpha byte stays 255: the shadow darkens the opaque white backdrop without making it
  // translucent.
  for (std::size_t i = 3; i < out.data.size(); i += 4) ASSERT_EQ(out.data[i], 255);
}

TEST(Frame, GradientStops) {
  FrameSpec one;
  // A single stop acts as a solid colour with its alpha raised to 255, so behind the fully
  // transparent picture every canvas pixel is {9, 8, 7, 255}.
  one.backdrop = BackdropGradient{{Rgba{9, 8, 7, 0}}};
  one.padding = 3;
  Picture tiny = uniform(4, 4, Rgba{0, 0, 0, 0});
  const Picture plain = *frame_picture(tiny, one);
  EXPECT_EQ(extent(plain, Rgba{9, 8, 7, 255}), PixelRect{});
  FrameSpec two;
  two.backdrop = BackdropGradient{{Rgba{0, 0, 0, 255}, Rgba{200, 100, 0, 255}}};
  two.padding = 3;
  const Picture out = *frame_picture(tiny, two);  // 10 x 10 canvas
  EXPECT_EQ(pixel_at(out, 0, 0), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(pixel_at(out, 9, 9), (Rgba{180, 90, 0, 255}));  // t = 18 / 20 = 0.9
}

TEST(Frame, PictureBackdropCoversTheCanvas) {
  Picture bg = uniform(4, 2, kBlue);
  FrameSpec design;
  design.padding = 50;
  // The 4 x 2 backdrop is stretched over the whole 110 x 110 canvas; with a blur of 5, a uniform
  // backdrop still stays the same blue.
  design.backdrop = BackdropPicture{bg, 0};
  const Picture out = *frame_picture(uniform(10, 10, kRed), design);
  EXPECT_EQ(pixel_at(out, 0, 0), kBlue);
  EXPECT_EQ(pixel_at(out, 109, 109), kBlue);
  EXPECT_EQ(pixel_at(out, 55, 55), kRed);
  design.backdrop = BackdropPicture{bg, 5};
  EXPECT_EQ(pixel_at(*frame_picture(uniform(10, 10, kRed), design), 3, 3), kBlue);
}

TEST(Frame, RefusesACanvasBeyondThePictureMemoryCap) {
  FrameSpec design;
  // Padding 4e9 asks for a canvas far over the cap, and the error text mentions MiB; a ratio of
  // 1e9 goes over it through one side alone.
  design.padding = 4000000000u;
  const auto out = frame_picture(uniform(2, 2, kRed), design);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().find("MiB"), std::string::npos);
  FrameSpec wide;
  wide.ratio = 1e9f;
  EXPECT_FALSE(frame_picture(uniform(100, 100, kRed), wide).has_value());
}

// A large frame takes seconds: the share heard rises once over the whole
// work, many times, and the work planned up front is the work done (the last
// share before the end is the end), whatever the backdrop and the shadow.
TEST(Frame, ReportsOneRisingShareAndStopsWhenAsked) {
  const Picture photo = uniform(200, 150, kRed);
  FrameSpec gradient;
  gradient.padding = 10;
  gradient.corners = 6;
  gradient.shadow = 4;
  gradient.backdrop = BackdropGradient{{kBlue, kWhite}};
  FrameSpec blurred = gradient;
  blurred.backdrop = BackdropPicture{uniform(30, 30, kBlue), 3};
  FrameSpec plain;  // a colour, no shadow: only the picture is laid on
  plain.padding = 5;
  for (const FrameSpec& design : {gradient, blurred, plain}) {
    std::vector<float> seen;
    // The output with a listener must match the silent run byte for byte.
    const auto heard = frame_picture(photo, design, [&](float share) { seen.push_back(share); });
    ASSERT_TRUE(heard.has_value());
    ASSERT_GE(seen.size(), 20u);
    for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_GT(seen[i], seen[i - 1]) << i;
    // The work planned up front equals the work done, so the share just before finish's 1.0
    // already exceeds 0.99.
    EXPECT_GT(seen[seen.size() - 2], 0.99f);
    EXPECT_EQ(seen.back(), 1.0f);
    EXPECT_EQ(heard->data, frame_picture(photo, design)->data);
  }
  std::vector<float> seen;
  int asked = 0;
  const auto stopped = frame_picture(
      photo, gradient, [&](float share) { seen.push_back(share); }, [&] { return ++asked == 5; });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "stopped");
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_LT(seen.back(), 0.5f);
}

TEST(Collage, GridCellsSpreadTheRemainder) {
  CollageSpec design;
  design.width = design.height = 2048;
  design.columns = 3;
  design.spacing = 16;
  // Width 2048 less four gaps of 16 leaves 1984, split as 661, 661 and 662 with the spare pixel in
  // the last column; the two rows share 2048 - 3 x 16 = 2000 as 1000 each.
  const auto cells = collage_cells(5, design);
  ASSERT_EQ(cells.size(), 5u);
  EXPECT_EQ(cells[0], (Cell{16, 16, 661, 1000}));
  EXPECT_EQ(cells[1], (Cell{693, 16, 661, 1000}));
  EXPECT_EQ(cells[2], (Cell{1370, 16, 662, 1000}));
  EXPECT_EQ(cells[3], (Cell{16, 1032, 661, 1000}));
  EXPECT_EQ(cells[4], (Cell{693, 1032, 661, 1000}));
}

TEST(Collage, FeaturedAndColumnCounts) {
  CollageSpec design;
  design.layout = CollageLayout::Featured;
  design.width = 1200, design.height = 800, design.spacing = 10;
  // The featured cell is the 780 x 780 square the spacing leaves; the other two share a column
  // 1200 - 780 - 3 x 10 = 390 wide, each (780 - 10) / 2 = 385 tall, and a single picture fills the
  // whole 1180 x 780 interior.
  EXPECT_EQ(collage_cells(3, design), (std::vector<Cell>{{10, 10, 780, 780}, {800, 10, 390, 385}, {800, 405, 390, 385}}));
  EXPECT_EQ(collage_cells(1, design), (std::vector<Cell>{{10, 10, 1180, 780}}));
  CollageSpec grid;
  grid.width = grid.height = 100;
  // Zero columns is treated as one, and ten columns with four pictures as four.
  grid.columns = 0;
  EXPECT_EQ(collage_cells(2, grid)[1].x, 0u);  // one column: stacked
  grid.columns = 10;
  EXPECT_EQ(collage_cells(4, grid)[3].y, 0u);  // four columns: one row
  CollageSpec tight;
  tight.width = tight.height = 100;
  tight.spacing = 60;
  tight.layout = CollageLayout::Row;
  // Spacing 60 on each side of a 100-pixel canvas leaves less than nothing, yet each cell keeps a
  // height of one pixel and a collage still renders.
  for (const Cell& c : collage_cells(3, tight)) EXPECT_EQ(c.h, 1u);
  EXPECT_TRUE(make_collage({uniform(5, 5, kRed)}, tight).has_value());
}

TEST(Collage, WholeAndCoverModes) {
  CollageSpec design;
  design.layout = CollageLayout::Row;
  design.width = 400, design.height = 200;
  design.background = kWhite;
  Picture square = uniform(50, 50, kRed);
  // Paints the top 25 rows blue and leaves the bottom half red, so the two fit modes can be told
  // apart by where the blue lands.
  for (std::uint32_t y = 0; y < 25; ++y) {
    for (std::uint32_t x = 0; x < 50; ++x) std::memcpy(square.row(y) + x * 4, &kBlue, 4);
  }
  design.whole = true;
  // Fitted whole, the 50 x 50 square becomes 200 x 200 centred in the 400 x 200 cell, over x 100
  // to 299, with its blue half above y 100.
  const Picture whole = *make_collage({square}, design);
  EXPECT_EQ(pixel_at(whole, 99, 100), kWhite);
  EXPECT_EQ(pixel_at(whole, 101, 5), kBlue);
  EXPECT_EQ(pixel_at(whole, 298, 195), kRed);
  EXPECT_EQ(pixel_at(whole, 300, 100), kWhite);
  design.whole = false;
  const Picture cover = *make_collage({square}, design);
  // 400 x 400, its middle 200 rows: blue above the middle, red below.
  EXPECT_EQ(pixel_at(cover, 0, 0), kBlue);
  EXPECT_EQ(pixel_at(cover, 399, 199), kRed);
}

TEST(Collage, EmptyAndTransparentBackgrounds) {
  CollageSpec design;
  design.width = 64, design.height = 32;
  design.background = Rgba{1, 2, 3, 0};
  // With no pictures the canvas is only the background, and its alpha of 0 is kept as given.
  const Picture out = *make_collage({}, design);
  EXPECT_EQ(extent(out, Rgba{1, 2, 3, 0}), PixelRect{});
  design.spacing = 8;
  // With spacing 8 the pixel at (0, 0) lies in the gap and keeps the background colour and alpha.
  const Picture one = *make_collage({uniform(4, 4, kRed)}, design);
  EXPECT_EQ(pixel_at(one, 0, 0), (Rgba{1, 2, 3, 0}));
  EXPECT_EQ(pixel_at(one, 20, 16), (Rgba{255, 0, 0, 0}));  // the canvas alpha is not changed
}

TEST(Collage, RefusesACanvasBeyondThePictureMemoryCap) {
  CollageSpec design;
  design.width = 8192;
  // 8192 by 8192000 pixels of four bytes is far over the cap, so make_collage returns no value.
  design.height = 8192000;
  EXPECT_FALSE(make_collage({uniform(4, 4, kRed)}, design).has_value());
}
