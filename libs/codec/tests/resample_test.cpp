// The Lanczos3 resize against a plain double-precision sum of the same filter
// over every pixel, for each sample type, with and without alpha, shrinking,
// enlarging and to single rows and columns, on both of its roads.
#include "pellucora/codec/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

namespace pellucora_codec {
namespace {

// The Lanczos kernel with a = 3: sinc(x) times sinc(x/3) inside |x| < 3, zero outside. sinc(0) is
// set to 1 to avoid 0/0.
double lanczos3(double x) {
  auto sinc = [](double v) { return v == 0 ? 1.0 : std::sin(std::numbers::pi * v) / (std::numbers::pi * v); };
  return std::abs(x) < 3 ? sinc(x) * sinc(x / 3) : 0.0;
}

// Source weights of every output index along one axis, normalised.
std::vector<std::vector<std::pair<std::uint32_t, double>>> weights(std::uint32_t src, std::uint32_t dst) {
  // fs stretches the kernel only when shrinking, so the support becomes 3 * scale source pixels.
  // For 97 to 64 the scale is about 1.516 and the support about 4.55; when enlarging the support
  // stays 3.
  const double scale = double(src) / dst, fs = std::max(scale, 1.0), support = 3 * fs;
  std::vector<std::vector<std::pair<std::uint32_t, double>>> all(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    // Pixel centres sit at half-integers, so output pixel i maps to (i + 0.5) * scale and source
    // pixel s sits at s + 0.5.
    const double centre = (i + 0.5) * scale;
    double sum = 0;
    // Taps are clipped to [0, src) at the edges. The division below still makes the remaining
    // weights sum to one.
    for (std::int64_t s = std::max<std::int64_t>(0, std::int64_t(std::floor(centre - support)));
         s < std::min<double>(src, std::ceil(centre + support)); ++s) {
      const double w = lanczos3((s + 0.5 - centre) / fs);
      all[i].push_back({std::uint32_t(s), w});
      sum += w;
    }
    // Normalising each output's weights to sum to 1 is what lets a flat input stay flat.
    for (auto& [s, w] : all[i]) w /= sum;
  }
  return all;
}

// Takes a sample index, not a byte offset: one byte, a two-byte unsigned value in native order, or
// otherwise a four-byte float.
double sample(const Picture& p, std::size_t i) {
  switch (sample_bytes(p.layout)) {
    case 1: return p.data[i];
    case 2: {
      std::uint16_t v;
      std::memcpy(&v, p.data.data() + 2 * i, 2);
      return v;
    }
    default: {
      float v;
      std::memcpy(&v, p.data.data() + 4 * i, 4);
      return v;
    }
  }
}

// Full scale of a sample: 255, 65535, or 1 for float.
double top(PixelLayout l) { return sample_bytes(l) == 1 ? 255 : sample_bytes(l) == 2 ? 65535 : 1; }

// Every sample of the picture resized the plain way, colour weighted by alpha.
std::vector<double> reference(const Picture& p, std::uint32_t w, std::uint32_t h) {
  const unsigned c = channel_count(p.layout);
  const bool alpha = has_alpha(p.layout);
  const auto wx = weights(p.width, w), wy = weights(p.height, h);
  std::vector<double> out(std::size_t{w} * h * c);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::vector<double> acc(c, 0.0);
      for (auto [sy, ky] : wy[y]) {
        for (auto [sx, kx] : wx[x]) {
          const std::size_t i = (std::size_t{sy} * p.width + sx) * c;
          // Colour channels are weighted by alpha scaled to 0..1, while the alpha channel itself
          // is summed unweighted.
          const double a = alpha ? sample(p, i + c - 1) / top(p.layout) : 1.0;
          for (unsigned k = 0; k < c; ++k) acc[k] += ky * kx * sample(p, i + k) * (alpha && k + 1 < c ? a : 1.0);
        }
      }
      // Negative kernel lobes can push the alpha sum outside [0, top], so it is clamped first.
      // Colour is then divided back by a / top, and becomes 0 when alpha is 0.
      const double a = alpha ? std::clamp(acc[c - 1], 0.0, top(p.layout)) : 0;
      for (unsigned k = 0; k < c; ++k) {
        double v = acc[k];
        if (alpha) v = k + 1 < c ? (a > 0 ? v * top(p.layout) / a : 0) : a;
        out[(std::size_t{y} * w + x) * c + k] = v;
      }
    }
  }
  return out;
}

Picture noisy(std::uint32_t w, std::uint32_t h, PixelLayout layout) {
  Picture p = Picture::make(w, h, layout);
  // Seeding from the size gives each case different noise that is the same on every run.
  std::mt19937 rng(w * 131 + h);
  const unsigned c = channel_count(layout);
  for (std::size_t i = 0; i < std::size_t{w} * h * c; ++i) {
    // Smooth ramps with noise; alpha kept from 64 up so colour stays well defined.
    const std::size_t px = i / c;
    // A ramp over x, y and channel. For pixel x = 1, y = 0, channel 1: (7 + 0 + 50) % 256 / 255 =
    // 57/255, before up to ±10/255 of noise.
    double v = ((px % w) * 7 + (px / w) * 3 + (i % c) * 50) % 256 / 255.0;
    v = std::clamp(v + (rng() % 21 - 10) / 255.0, 0.0, 1.0);
    if (has_alpha(layout) && i % c == c - 1) v = 0.25 + 0.75 * v;
    switch (sample_bytes(layout)) {
      case 1: p.data[i] = static_cast<std::uint8_t>(std::lround(v * 255)); break;
      case 2: {
        const auto s = static_cast<std::uint16_t>(std::lround(v * 65535));
        std::memcpy(p.data.data() + 2 * i, &s, 2);
        break;
      }
      default: {
        const auto f = static_cast<float>(v);
        std::memcpy(p.data.data() + 4 * i, &f, 4);
      }
    }
  }
  return p;
}

TEST(ResizeLanczos3, MatchesThePlainSumOfTheFilter) {
  struct Size {
    std::uint32_t sw, sh, w, h;
  };
  const Size sizes[] = {{97, 61, 64, 40}, {30, 20, 75, 51}, {50, 1, 10, 1}, {1, 40, 1, 7},
                        {64, 48, 17, 48}, {33, 33, 34, 100}, {200, 9, 3, 2}};
  const PixelLayout layouts[] = {PixelLayout::Rgb8,  PixelLayout::Rgba8,       PixelLayout::Grey8,
                                 PixelLayout::GreyAlpha8, PixelLayout::Rgb16, PixelLayout::Rgba32F};
  // Every case runs twice, with ring_limit 1 << 30 and with 0; the failure message labels these
  // "rows" and "whole".
  for (std::uint64_t ring_limit : {std::uint64_t{1} << 30, std::uint64_t{0}}) {
    for (auto layout : layouts) {
      for (const auto& s : sizes) {
        const Picture p = noisy(s.sw, s.sh, layout);
        const Picture out = detail::resize_lanczos3(p, s.w, s.h, ring_limit);
        ASSERT_EQ(out.width, s.w);
        ASSERT_EQ(out.height, s.h);
        ASSERT_EQ(out.layout, layout);
        const auto want = reference(p, s.w, s.h);
        const double t = top(layout);
        double worst = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
          // Integer layouts are compared with the reference clamped to range and rounded half up;
          // float output is compared unrounded.
          const double expected = sample_bytes(layout) == 4 ? want[i] : std::floor(std::clamp(want[i], 0.0, t) + 0.5);
          worst = std::max(worst, std::abs(sample(out, i) - expected));
        }
        // One step of the sample scale: float sums round the odd half the other way.
        const double allowed = sample_bytes(layout) == 4 ? 1e-4 : 1;
        EXPECT_LE(worst, allowed) << "layout " << int(layout) << " " << s.sw << "x" << s.sh << " to " << s.w << "x"
                                  << s.h << (ring_limit ? " (rows)" : " (whole)");
      }
    }
  }
}

TEST(ResizeLanczos3, KeepsFlatColourExactAndTheSameSizeUntouched) {
  Picture p = Picture::make(40, 30, PixelLayout::Rgb8);
  for (std::size_t i = 0; i < p.data.size(); i += 3) {
    p.data[i] = 200;
    p.data[i + 1] = 17;
    p.data[i + 2] = 0;
  }
  // Shrinking, enlarging and a single pixel all use normalised weights, so an 8-bit flat colour
  // must come back exactly.
  for (auto [w, h] : {std::pair{13u, 7u}, {120u, 90u}, {1u, 1u}}) {
    const Picture out = resize_lanczos3(p, w, h);
    for (std::size_t i = 0; i < out.data.size(); i += 3) {
      ASSERT_EQ(out.data[i], 200);
      ASSERT_EQ(out.data[i + 1], 17);
      ASSERT_EQ(out.data[i + 2], 0);
    }
  }
  // Resizing to the same size must return the data byte for byte.
  EXPECT_EQ(resize_lanczos3(p, 40, 30).data, p.data);
}

}  // namespace
}  // namespace pellucora_codec
