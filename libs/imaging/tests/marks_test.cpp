/*
 * Exercises draw_annotations and polyline_path on uniform pictures, probing exact pixels, counts
 * of one colour and, once, the time taken. dejavu loads one system font file when present, and the
 * tests that need text skip when it or every interface font is missing. The marks covered are
 * pens, highlights, arrows, rectangles, ellipses, numbers, callouts, text, magnifiers and placed
 * pictures. Further cases check that later marks cover earlier ones, that NaN, empty or enormous
 * geometry draws nothing without stopping the marks after it, and that a 40000-pixel-wide picture
 * gets its marks across its whole width.
 */
#include "pellucora/imaging/marks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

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

const Rgba kWhite{255, 255, 255, 255}, kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255};

// Reads the whole font file into a shared buffer and offers it as face 0; a missing file gives an
// empty list, which the text tests treat as a reason to skip.
std::vector<FontFace> dejavu() {
  std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
  if (!in) return {};
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                           std::istreambuf_iterator<char>());
  return {FontFace{bytes, 0}};
}

// Counts exact matches only, so the blended pixels along a mark's edges are not included.
std::size_t count(const Picture& p, Rgba c) {
  std::size_t n = 0;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) n += pixel_at(p, x, y) == c;
  }
  return n;
}

}  // namespace

TEST(Marks, NoMarksKeepTheOpaquePicture) {
  Picture p = uniform(30, 20, kRed);
  // Pixel 5 of row 0 gets alpha 128.
  p.data[4 * 5 + 3] = 128;  // one semi-transparent pixel goes through premultiply and back
  const Picture out = draw_annotations(p, {}, {});
  EXPECT_EQ(out.width, 30u);
  EXPECT_EQ(out.height, 20u);
  // The half-transparent red survives the trip through premultiplied alpha unchanged, and the
  // other 599 pixels stay opaque red.
  EXPECT_EQ(pixel_at(out, 5, 0), (Rgba{255, 0, 0, 128}));
  EXPECT_EQ(count(out, kRed), 30u * 20 - 1);
  Picture clear = uniform(4, 4, Rgba{9, 9, 9, 0});
  // A fully transparent pixel loses its colour, since premultiplying by zero alpha leaves nothing
  // to restore.
  EXPECT_EQ(pixel_at(draw_annotations(clear, {}, {}), 1, 1), (Rgba{0, 0, 0, 0}));
}

TEST(Marks, APenDotIsRoundAndAHighlightDotIsSquare) {
  // A pen 10 wide with a single point draws a disc of radius 5.
  const Picture pen = draw_annotations(uniform(100, 100, kWhite), {{MarkPen{{{50, 50}}}, kBlue, 10}}, {});
  EXPECT_EQ(pixel_at(pen, 50, 50), kBlue);
  EXPECT_EQ(pixel_at(pen, 45, 45), kWhite);  // outside a disc of radius 5 around (50.005, 50)
  // Pixel (50, 55) has its centre at (50.5, 55.5), about 5.5 from the dot and so just outside it.
  EXPECT_EQ(pixel_at(pen, 50, 55), kWhite);
  const Picture hl = draw_annotations(uniform(100, 100, kWhite), {{MarkHighlight{{{50, 50}}}, Rgba{255, 0, 0, 0}, 5}}, {});
  // A 20 x 20 square from (40, 40), translucent at 110/255 whatever the mark's alpha.
  const Rgba inside = pixel_at(hl, 41, 41);
  EXPECT_EQ(inside.r, 255);
  // The highlight's alpha of 110/255 applies whatever alpha the mark carries, so over white green
  // and blue fall from 255 to 255 - 110 = 145 while red stays 255.
  EXPECT_NEAR(inside.g, 145, 1);
  EXPECT_EQ(pixel_at(hl, 59, 58), inside);
  EXPECT_EQ(pixel_at(hl, 38, 50), kWhite);
  EXPECT_EQ(pixel_at(hl, 50, 61), kWhite);
}

TEST(Marks, ArrowHeadAndShaft) {
  // Length 10, width 6: head 6 long, its base 3.3 to each side, the shaft ending 3.6 before the tip.
  const Picture out = draw_annotations(uniform(60, 40, kWhite), {{MarkArrow{{20, 20}, {30, 20}}, kRed, 6}}, {});
  EXPECT_EQ(pixel_at(out, 27, 20), kRed);  // inside the head
  // Row 17's pixel centre sits at 17.5, 2.5 from the shaft's line at y 20, within half of the
  // width 6.
  EXPECT_EQ(pixel_at(out, 21, 17), kRed);  // the shaft is 6 wide
  EXPECT_EQ(pixel_at(out, 31, 20), kWhite);
  EXPECT_EQ(pixel_at(out, 20, 25), kWhite);
}

TEST(Marks, RectanglesAndEllipsesAreOutlines) {
  // The rectangle's corners come in reverse order and are still drawn; the ellipse spans 30 to 70
  // with an outline 2 wide, so (69, 50) lies on it and (40, 40) inside it stays white.
  const Picture out = draw_annotations(
      uniform(100, 100, kWhite),
      {{MarkRectangle{{80, 80}, {20, 20}}, kRed, 4}, {MarkEllipse{{30, 30}, {70, 70}}, kBlue, 2}}, {});
  EXPECT_EQ(pixel_at(out, 50, 20), kRed);
  EXPECT_EQ(pixel_at(out, 20, 50), kRed);
  EXPECT_EQ(pixel_at(out, 50, 50), kWhite);
  EXPECT_EQ(pixel_at(out, 69, 50), kBlue);
  EXPECT_EQ(pixel_at(out, 40, 40), kWhite);
  // A later mark covers an earlier one where they meet.
  const Picture disc = draw_annotations(
      uniform(100, 100, kWhite), {{MarkRectangle{{20, 20}, {80, 80}}, kRed, 4}, {MarkNumber{0, {20, 50}, 20}, kBlue, 1}},
      {});
  // The number's disc, drawn after the rectangle, covers its left edge at (20, 50).
  EXPECT_EQ(pixel_at(disc, 20, 50), kBlue);
}

TEST(Marks, BrokenGeometryDrawsNothingButLaterMarksStillDraw) {
  const float nan = std::nanf("");
  // None of the first five marks leaves a red pixel, yet the blue pen after them is still drawn.
  const Picture out =
      draw_annotations(uniform(40, 40, kWhite),
                       {{MarkRectangle{{nan, 0}, {10, 10}}, kRed, 4}, {MarkPen{{}}, kRed, 4},
                        {MarkPen{{{nan, 1}, {5, 5}}}, kRed, 4}, {MarkEllipse{{0, 0}, {1e38f, 1e38f}}, kRed, 4},
                        {MarkMagnifier{{20, 20}, -5, 2}, kRed, 4}, {MarkPen{{{10, 10}, {30, 10}}}, kBlue, 4}},
                       {});
  EXPECT_EQ(count(out, kRed), 0u);
  EXPECT_EQ(pixel_at(out, 20, 10), kBlue);
}

TEST(Marks, NumberDigitsTakeTheContrastColour) {
  const auto fonts = dejavu();
  if (fonts.empty()) GTEST_SKIP() << "SKIPPED: DejaVu Sans is not installed (scripts/setup.sh installs it)";
  // On a white disc the digits take the dark grey {20, 20, 20}; on a red disc they take white.
  const Picture white = draw_annotations(uniform(80, 80, kBlue), {{MarkNumber{0, {40, 40}, 30}, kWhite, 1}}, fonts);
  EXPECT_GT(count(white, Rgba{20, 20, 20, 255}), 20u);
  const Picture red = draw_annotations(uniform(80, 80, kBlue), {{MarkNumber{7, {40, 40}, 30}, kRed, 1}}, fonts);
  EXPECT_GT(count(red, kWhite), 20u);
  // Without fonts the disc still draws.
  const Picture bare = draw_annotations(uniform(80, 80, kBlue), {{MarkNumber{7, {40, 40}, 30}, kRed, 1}}, {});
  EXPECT_EQ(pixel_at(bare, 40, 40), kRed);
  // With no faces no digit is drawn, so no white appears at all.
  EXPECT_EQ(count(bare, kWhite), 0u);
}

TEST(Marks, CalloutBubbleAndText) {
  const auto fonts = dejavu();
  if (fonts.empty()) GTEST_SKIP() << "SKIPPED: DejaVu Sans is not installed (scripts/setup.sh installs it)";
  // With no usable face an empty callout is a p x p... 2p by 2p bubble: 20 x 20 at (10, 10).
  const Picture bare = draw_annotations(uniform(60, 60, kWhite), {{MarkCallout{"", {10, 10}, {20, 20}, 20}, kRed, 1}}, {});
  EXPECT_EQ(pixel_at(bare, 20, 20), kRed);
  // The 20 x 20 bubble ends at x 30, so x 31 is background.
  EXPECT_EQ(pixel_at(bare, 31, 20), kWhite);
  // A tip inside the bubble draws only the bubble; a tip outside adds a tail.
  const Picture tail =
      draw_annotations(uniform(120, 120, kWhite), {{MarkCallout{"Hi", {10, 10}, {110, 110}, 20}, kBlue, 1}}, fonts);
  // (70, 70) lies on the way from the bubble towards the tip at (110, 110), so the tail covers it.
  EXPECT_EQ(pixel_at(tail, 70, 70), kBlue);
  EXPECT_GT(count(tail, kWhite), 0u);
  std::size_t text = 0;
  for (std::uint32_t y = 20; y < 40; ++y) {
    for (std::uint32_t x = 20; x < 40; ++x) text += pixel_at(tail, x, y) == kWhite;
  }
  EXPECT_GT(text, 5u);  // white text on the blue bubble
}

TEST(Marks, CalloutTailAndBubbleOverlapWithoutAHole) {
  // An empty callout without faces: a 40 x 40 bubble from (10, 10), its centre at (30, 30), the
  // tail's base 12 wide across the centre.
  struct Case {
    const char* label;
    Point tip;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> red;
  } cases[] = {
      {"tip inside", {45, 30}, {{35, 30}, {42, 30}, {31, 27}, {20, 30}}},
      {"tip outside", {95, 30}, {{35, 30}, {45, 30}, {31, 33}, {70, 30}}},
      {"tip outside, up and left", {-30, -40}, {{25, 25}, {28, 26}, {12, 12}}},
  };
  for (const auto& c : cases) {
    const Picture out =
        draw_annotations(uniform(120, 80, kWhite), {{MarkCallout{"", {10, 10}, c.tip, 40}, kRed, 1}}, {});
    // Every listed point must be red, whether it lies in the bubble, in the tail, or where the two
    // overlap.
    for (auto [x, y] : c.red) EXPECT_EQ(pixel_at(out, x, y), kRed) << c.label << " at " << x << "," << y;
  }
  // Only the bubble when the tip lies inside it.
  const Picture inside =
      draw_annotations(uniform(120, 80, kWhite), {{MarkCallout{"", {10, 10}, {45, 30}, 40}, kRed, 1}}, {});
  const Picture bubble =
      draw_annotations(uniform(120, 80, kWhite), {{MarkCallout{"", {10, 10}, {30, 30}, 40}, kRed, 1}}, {});
  ASSERT_EQ(inside.data.size(), bubble.data.size());
  int most = 0;  // the rasteriser's coverage sums may round one step apart along the tail's edges
  // Takes the largest byte difference between the tip inside the bubble and the tip at its centre.
  for (std::size_t i = 0; i < inside.data.size(); ++i) most = std::max(most, std::abs(inside.data[i] - bubble.data[i]));
  EXPECT_LE(most, 1);
}

// Text marks with the program's own font list draw every script a font is installed for.
TEST(Marks, TextInEveryInstalledScriptChangesPixels) {
  // The program's own font list; an empty list skips the whole test.
  const auto fonts = pellucora_draw::text_fonts();
  if (fonts.empty()) GTEST_SKIP() << "SKIPPED: no interface font is installed (scripts/setup.sh installs them)";
  struct Line {
    const char* label;
    const char* text;
    char32_t sample;
  } lines[] = {
      {"Latin", "Latin", U'L'},
      {"Greek", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC", U'\u0395'},
      {"Cyrillic", "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9", U'\u0420'},
      {"Arabic", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", U'\u0645'},
      {"Hebrew", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", U'\u05E9'},
      {"Arabic and Hebrew", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", U'\u05E9'},
      {"Devanagari", "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87", U'\u0928'},
      {"Thai", "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5", U'\u0E2A'},
      {"Chinese", "\xE4\xB8\xAD\xE6\x96\x87", U'\u4E2D'},
      {"Japanese", "\xE3\x81\xB2\xE3\x82\x89\xE3\x81\x8C\xE3\x81\xAA", U'\u3072'},
      {"Korean", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", U'\uD55C'},
      {"emoji", "\xF0\x9F\x98\x80", U'\U0001F600'},
  };
  pellucora_draw::FontFinder finder;
  for (const auto& line : lines) {
    // A script with no installed font is reported and passed over instead of failing.
    if (!finder.installed(line.sample)) {
      std::cerr << "SKIPPED: no installed font has " << line.label << " characters\n";
      continue;
    }
    const Picture out =
        draw_annotations(uniform(200, 60, kWhite), {{MarkText{line.text, {10, 10}, 30}, kBlue, 1}}, fonts);
    // More than 40 of the 12000 pixels must change from white.
    EXPECT_GT(200u * 60u - count(out, kWhite), 40u) << line.label;
  }
}

TEST(Marks, MagnifierShowsTheUnmarkedPicture) {
  Picture p = uniform(100, 100, kWhite);
  for (std::uint32_t y = 0; y < 100; ++y) {
    for (std::uint32_t x = 50; x < 100; ++x) std::memcpy(p.row(y) + x * 4, &kBlue, 4);
  }
  const Picture out = draw_annotations(
      p, {{MarkPen{{{30, 30}, {45, 45}}}, kRed, 6}, {MarkMagnifier{{40, 40}, 20, 0.5f}, Rgba{0, 0, 0, 0}, 2}}, {});
  // zoom 0.5 acts as 1: inside the circle the picture at its own scale, without the stroke.
  EXPECT_EQ(pixel_at(out, 35, 35), kWhite);
  EXPECT_EQ(pixel_at(out, 55, 40), kBlue);
  EXPECT_EQ(pixel_at(out, 46, 46), kWhite);  // inside the circle
  const Picture zoomed = draw_annotations(p, {{MarkMagnifier{{45, 50}, 20, 4}, Rgba{0, 0, 0, 0}, 2}}, {});
  // Four times: the blue edge at x 50 lands at 45 + 4 x 5 = 65.
  EXPECT_EQ(pixel_at(zoomed, 60, 50), kWhite);
  EXPECT_EQ(pixel_at(zoomed, 52, 50), kWhite);
  EXPECT_EQ(pixel_at(zoomed, 70, 50), kBlue);  // outside the circle: the picture as it is
}

TEST(Marks, PlacedPicturesStretchAndIgnoreCornerOrder) {
  // A 2 x 4 picture stretched over the 30 x 15 rectangle between (10, 5) and (40, 20), whichever
  // corner comes first.
  auto placed = std::make_shared<const Picture>(uniform(2, 4, kRed));
  const Picture a = draw_annotations(uniform(50, 50, kWhite), {{MarkPicture{placed, {10, 5}, {40, 20}}, kBlue, 1}}, {});
  const Picture b = draw_annotations(uniform(50, 50, kWhite), {{MarkPicture{placed, {40, 20}, {10, 5}}, kBlue, 1}}, {});
  EXPECT_EQ(a.data, b.data);
  // Every one of the 450 pixels inside the rectangle is red, and none outside it.
  EXPECT_EQ(count(a, kRed), 30u * 15);
  EXPECT_EQ(pixel_at(a, 9, 10), kWhite);
  EXPECT_EQ(pixel_at(a, 10, 5), kRed);
}

TEST(Marks, PicturesWiderThanTheRasterisersLimitStillGetTheirMarks) {
  // At 40000 pixels wide, the marks are checked on both sides of x 16384 and of 32768 and near the
  // right end.
  const std::uint32_t w = 40000, h = 24;
  Picture p = uniform(w, h, kWhite);
  // Paints column 32772 blue in every row, for the magnifier to enlarge.
  for (std::uint32_t y = 0; y < h; ++y) std::memcpy(p.row(y) + 32772u * 4, &kBlue, 4);
  const Picture out = draw_annotations(p,
                                       {{MarkPen{{{10, 12}, {39990, 12}}}, kRed, 4},
                                        {MarkRectangle{{39000, 2}, {39900, 20}}, kBlue, 2},
                                        {MarkMagnifier{{32770, 12}, 10, 2}, Rgba{0, 0, 0, 0}, 1}},
                                       {});
  // The pen along y 12 must be red at every probed x, whichever span of the width it falls in.
  for (std::uint32_t x : {20u, 16383u, 16384u, 20000u, 32700u, 32800u, 39980u}) {
    EXPECT_EQ(pixel_at(out, x, 12), kRed) << x;
  }
  // The magnifier in the third tile shows the unmarked picture twice as large:
  // the blue column at 32772 lands on 32774 and 32775.
  EXPECT_EQ(pixel_at(out, 32770, 12), kWhite);
  EXPECT_EQ(pixel_at(out, 32772, 12), kWhite);
  EXPECT_EQ(pixel_at(out, 32775, 12).b, 255);
  EXPECT_LT(pixel_at(out, 32775, 12).r, 100);
  // The rectangle's top outline at y 2 is blue, while y 6 inside it stays white.
  EXPECT_EQ(pixel_at(out, 39500, 2), kBlue);
  EXPECT_EQ(pixel_at(out, 39500, 6), kWhite);
}

TEST(Marks, PolylinePaths) {
  // An empty point list and a NaN point give no path.
  EXPECT_FALSE(polyline_path({}).has_value());
  EXPECT_FALSE(polyline_path({{std::nanf(""), 0}}).has_value());
  const auto dot = polyline_path({{3, 4}});
  ASSERT_TRUE(dot.has_value());
  // A single point gives two ops, the second at x 3.01, so a dot still has a length to stroke.
  ASSERT_EQ(dot->ops().size(), 2u);
  EXPECT_FLOAT_EQ(dot->ops()[1].v[0], 3.01f);
}

TEST(Marks, ExtremeGeometryStaysQuickAndHarmless) {
  const float big = 1e30f, inf = INFINITY;
  const std::vector<Annotation> marks = {
      {MarkPen{{{0, 0}, {big, big}, {-big, 3}}}, kRed, 500},
      {MarkArrow{{-big, -big}, {big, big}}, kRed, 500},
      {MarkRectangle{{-big, -big}, {big, big}}, kRed, 500},
      {MarkEllipse{{-1e6f, -1e6f}, {1e6f, 1e6f}}, kRed, 500},
      {MarkHighlight{{{inf, 0}, {1, 1}}}, kRed, 10},
      {MarkNumber{4294967295u, {10, 10}, big}, kRed, 1},
      {MarkText{"x", {0, 0}, inf}, kRed, 1},
      {MarkCallout{"y", {0, 0}, {big, big}, 1e20f}, kRed, 1},
      {MarkMagnifier{{30, 30}, 1e6f, big}, kRed, 1},
      {MarkPicture{std::make_shared<const Picture>(uniform(3, 3, kBlue)), {-big, -big}, {big, big}}, kRed, 1},
  };
  // The whole list of extreme marks, with one face when present, must finish within a minute and
  // keep the 64 x 64 picture's size.
  const auto start = std::chrono::steady_clock::now();
  const Picture out = draw_annotations(uniform(64, 64, kWhite), marks, dejavu());
  EXPECT_EQ(out.data.size(), 64u * 64 * 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}
