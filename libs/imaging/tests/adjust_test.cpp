#include "pellucora/imaging/adjust.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "pellucora/imaging/colour.hpp"

using namespace pellucora_imaging;
using pellucora_codec::Picture;
using pellucora_codec::PixelLayout;

namespace {

Picture pixels(std::initializer_list<Rgba> colours) {
  Picture p = Picture::make(static_cast<std::uint32_t>(colours.size()), 1, PixelLayout::Rgba8);
  std::size_t i = 0;
  for (Rgba c : colours) std::memcpy(&p.data[4 * i++], &c, 4);
  return p;
}

Picture noise(std::uint32_t w, std::uint32_t h) {
  Picture p = Picture::make(w, h, PixelLayout::Rgba8);
  std::uint32_t s = 777;
  for (auto& b : p.data) {
    s = s * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return p;
}

}  // namespace

TEST(AdjustPhoto, AllSlidersAtZeroGiveTheInputBytes) {
  const Picture p = noise(33, 17);
  EXPECT_EQ(adjust_photo(p, Adjustments{}).data, p.data);
}

TEST(AdjustPhoto, ExposureDoublesLinearLight) {
  Adjustments a;
  a.exposure = 1;
  const Picture out = adjust_photo(pixels({{128, 128, 128, 255}, {64, 64, 64, 255}, {255, 255, 255, 255}}), a);
  EXPECT_EQ(pixel_at(out, 0, 0), (Rgba{176, 176, 176, 255}));
  EXPECT_EQ(pixel_at(out, 1, 0), (Rgba{90, 90, 90, 255}));
  EXPECT_EQ(pixel_at(out, 2, 0), (Rgba{255, 255, 255, 255}));
}

TEST(AdjustPhoto, TemperatureAndTintScaleChannelsInLinearLight) {
  const auto expected = [](std::uint8_t v, float m) {
    const float c = v / 255.0f;
    const float lin = (c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f)) * m;
    const float s = lin <= 0.0031308f ? 12.92f * lin : 1.055f * std::pow(lin, 1 / 2.4f) - 0.055f;
    return to_byte(std::round(std::clamp(s, 0.0f, 1.0f) * 255));
  };
  Adjustments warm;
  warm.temperature = 100;
  const Rgba w = pixel_at(adjust_photo(pixels({{100, 100, 100, 255}}), warm), 0, 0);
  EXPECT_EQ(w.r, expected(100, 1.25f));
  EXPECT_EQ(w.g, 100);
  EXPECT_EQ(w.b, expected(100, 0.75f));
  Adjustments tint;
  tint.tint = 100;
  const Rgba t = pixel_at(adjust_photo(pixels({{100, 100, 100, 255}}), tint), 0, 0);
  EXPECT_EQ(t.r, 100);
  EXPECT_EQ(t.g, expected(100, 0.8f));
}

TEST(AdjustPhoto, HueTurnsAboutTheGreyAxis) {
  struct Case {
    float hue;
    Rgba in, out;
  };
  for (const Case c : {Case{120, {255, 0, 0, 255}, {0, 255, 0, 255}}, Case{-120, {255, 0, 0, 255}, {0, 0, 255, 255}},
                       Case{77, {90, 90, 90, 255}, {90, 90, 90, 255}}}) {
    Adjustments a;
    a.hue = c.hue;
    EXPECT_EQ(pixel_at(adjust_photo(pixels({c.in}), a), 0, 0), c.out) << c.hue;
  }
}

TEST(AdjustPhoto, NoSaturationGivesLuma) {
  Adjustments a;
  a.saturation = -100;
  const Rgba out = pixel_at(adjust_photo(pixels({{200, 100, 50, 255}}), a), 0, 0);
  const auto y = to_byte(std::round((0.2126f * 200 / 255 + 0.7152f * 100 / 255 + 0.0722f * 50 / 255) * 255));
  EXPECT_EQ(out, (Rgba{y, y, y, 255}));
}

TEST(AdjustPhoto, GrainOnAOnePixelPictureUsesMinusAHalf) {
  Adjustments a;
  a.grain = 100;
  // u = -0.5 at (0, 0); on black l = 0: delta = 0.4 x (-0.5 x 0.16) = -0.032, clamped to 0.
  EXPECT_EQ(pixel_at(adjust_photo(pixels({{0, 0, 0, 255}}), a), 0, 0), (Rgba{0, 0, 0, 255}));
  // On white it takes 0.032 x 255 = 8.16 off every channel: 246.84 rounds to 247.
  EXPECT_EQ(pixel_at(adjust_photo(pixels({{255, 255, 255, 255}}), a), 0, 0), (Rgba{247, 247, 247, 255}));
  // The same picture always gets the same grain.
  const Picture p = noise(40, 30);
  EXPECT_EQ(adjust_photo(p, a).data, adjust_photo(p, a).data);
}

TEST(AdjustPhoto, AlphaIsUntouchedByEverySlider) {
  const Picture p = noise(50, 40);
  for (int k = 0; k < 18; ++k) {
    Adjustments a;
    float* fields = &a.exposure;
    fields[k] = k == 0 ? 1.5f : 60.0f;
    const Picture out = adjust_photo(p, a);
    for (std::size_t i = 3; i < p.data.size(); i += 4) ASSERT_EQ(out.data[i], p.data[i]) << "slider " << k;
  }
}

TEST(AdjustPhoto, DehazeOnSmallPicturesStillWorks) {
  Adjustments a;
  a.dehaze = 50;
  const Picture p = noise(20, 10);  // fewer than 1000 pixels: one pixel for the airlight
  const Picture out = adjust_photo(p, a);
  EXPECT_EQ(out.data.size(), p.data.size());
  EXPECT_NE(out.data, p.data);
  a.dehaze = -100;
  EXPECT_NE(adjust_photo(p, a).data, p.data);
}

TEST(BoxBlur, RadiusZeroAndConstantPlanes) {
  const std::vector<float> plane = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(box_blur(plane, 3, 2, 0), plane);
  const std::vector<float> flat(64, 0.25f);
  for (float v : box_blur(flat, 8, 8, 3)) EXPECT_FLOAT_EQ(v, 0.25f);
}

TEST(BoxBlur, RepeatsTheEdgeValues) {
  // One row, radius 1, three passes of a 3-tap average with repeated edges.
  std::vector<float> v = {0, 0, 3};
  std::vector<float> ref = v;
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<float> n(3);
    for (int x = 0; x < 3; ++x) {
      float s = 0;
      for (int t = x - 1; t <= x + 1; ++t) s += ref[std::clamp(t, 0, 2)];
      n[x] = s / 3;
    }
    ref = n;
  }
  const std::vector<float> got = box_blur(v, 3, 1, 1);
  for (int x = 0; x < 3; ++x) EXPECT_NEAR(got[x], ref[x], 1e-6);
}

// The share heard rises once over the whole adjustment, many times within
// its passes (a large photo takes seconds for each), and the work planned
// up front is the work done: the last share before the end is the end.
TEST(AdjustPhoto, ReportsOneRisingShareFromInsideEveryPass) {
  Adjustments everything;
  everything.exposure = 0.5f;
  everything.dehaze = 30;
  everything.noise_reduction = 40;
  everything.clarity = 50;
  everything.sharpness = 20;
  everything.grain = 10;
  Adjustments without_dehaze = everything;  // the tones read whole bytes then
  without_dehaze.dehaze = 0;
  Adjustments noise_alone;  // one long pass and the short ones around it
  noise_alone.noise_reduction = 60;
  Adjustments tones_alone;
  tones_alone.contrast = 20;
  const Picture p = noise(64, 48);
  for (const Adjustments& a : {everything, without_dehaze, noise_alone, tones_alone}) {
    std::vector<float> seen;
    const Picture heard = adjust_photo(p, a, [&](float share) { seen.push_back(share); });
    ASSERT_GE(seen.size(), 40u);
    for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_GT(seen[i], seen[i - 1]) << i;
    EXPECT_GE(seen.front(), 0.0f);
    EXPECT_GT(seen[seen.size() - 2], 0.99f);
    EXPECT_EQ(seen.back(), 1.0f);
    EXPECT_EQ(heard.data, adjust_photo(p, a).data);
  }
}

// Asked to stop inside a pass, the work ends there: nothing more is heard
// and the result is empty; a stop never asked for changes nothing.
TEST(AdjustPhoto, StopsInsideAPassWhenAsked) {
  Adjustments a;
  a.noise_reduction = 60;
  const Picture p = noise(64, 48);
  std::vector<float> seen;
  int asked = 0;
  const Picture stopped = adjust_photo(
      p, a, [&](float share) { seen.push_back(share); }, [&] { return ++asked == 5; });
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_LT(seen.back(), 0.5f);
  EXPECT_TRUE(stopped.data.empty());
  EXPECT_EQ(stopped.width, 0u);
  const Picture whole = adjust_photo(p, a, {}, [] { return false; });
  EXPECT_EQ(whole.data, adjust_photo(p, a).data);
}
