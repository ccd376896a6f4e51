/*
 * Converts an RGBA picture to floats in 0..1 per channel and runs the slider passes in a fixed
 * order on that interleaved r, g, b buffer: dehaze, tone and colour, noise reduction, clarity,
 * sharpness, then grain. It then writes bytes back, leaving alpha as it was. Each pass walks the
 * buffer through by_rows and blur on one shared Meter and returns false as soon as one of them
 * does, which ends the chain. adjust_photo sums the cost functions of the passes it will run
 * before starting, so each *_cost must match the work its pass hands the meter. box_blur and
 * unsharp_mask reuse the same code through a meter given empty callbacks.
 */
#include "pellucora/imaging/adjust.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "pellucora/imaging/colour.hpp"
#include "work_meter.hpp"

namespace pellucora_imaging {

using pellucora_codec::Picture;

namespace {

float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }
// The weights sum to 1, so a grey with r = g = b has that same value as its luma.
float luma(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

// What the adjustment's own loops cost for each pixel they visit, against one
// plain pass (see work_meter.hpp).
constexpr double kOrder = 3;         // the airlight's partial sort
constexpr double kToneTable = 4;
constexpr double kToneCurve = 16;  // two powers a channel
constexpr double kSoften = 6;      // an exponential a value
constexpr double kGrain = 3;

// The sRGB transfer curve and its inverse; the per-channel tone step applies exposure and white
// balance in linear light between them.
float srgb_to_linear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
float linear_to_srgb(float l) { return l <= 0.0031308f ? 12.92f * l : 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f; }

// Exact comparison: -0.0 counts as zero, NaN does not.
bool all_zero(const Adjustments& a) {
  const float v[] = {a.exposure, a.brightness, a.contrast, a.highlights, a.shadows,   a.whites,
                     a.blacks,   a.gamma,      a.temperature, a.tint,    a.saturation, a.vibrance,
                     a.hue,      a.clarity,    a.sharpness, a.noise_reduction, a.grain, a.dehaze};
  return std::all_of(std::begin(v), std::end(v), [](float x) { return x == 0.0f; });
}

// Mirrors dehaze: the dark-channel pass, one of its two closing passes, the airlight selection and
// one blur.
double dehaze_cost(std::size_t n) { return static_cast<double>(n) * (2 * kPlain + kOrder) + blur_cost(n); }

// Dark-channel dehaze: d holds each pixel's darkest channel, then blurred; positive amounts divide
// out the haze, negative ones blend towards the airlight.
bool dehaze(std::vector<float>& rgb, std::uint32_t width, std::uint32_t height, float amount, Meter& meter) {
  const std::size_t n = std::size_t{width} * height;
  std::vector<float> d(n);
  if (!by_rows(meter, n, width, kPlain, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) d[i] = std::min({rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]});
      }))
    return false;
  // Blur radius from the longer side: 4000 x 3000 gives 50, capped to 30; anything under 240
  // pixels gives 2, so the radius is never below 2.
  std::uint32_t q = std::max(width, height) / 80;
  q = q < 3 ? 2 : std::min(q, 30u);
  if (!blur(d, width, height, q, meter)) return false;
  // The airlight: the mean colour of the brightest 0.1 % of the blurred dark channel.
  const std::size_t count = std::max<std::size_t>(n / 1000, 1);
  // With the greater-than order, nth_element leaves the indices of the count brightest pixels,
  // unsorted, in the first count slots of order.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count - 1), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return d[a] > d[b]; });
  float air[3] = {0, 0, 0};
  for (std::size_t k = 0; k < count; ++k) {
    for (int c = 0; c < 3; ++c) air[c] += rgb[std::size_t{order[k]} * 3 + c] / static_cast<float>(count);
  }
  // The selection is charged as one lump after it finishes; nothing consults stop while
  // nth_element runs.
  if (!meter.add(static_cast<double>(n) * kOrder)) return false;
  const float dz = clampf(amount, -100, 100) / 100;
  if (dz > 0) {
    const float k = 0.95f * dz;
    // The darkest airlight channel, kept at least 0.1, scales the haze estimate.
    const float a = std::max(std::min({air[0], air[1], air[2]}), 0.1f);
    return by_rows(meter, n, width, kPlain, [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) {
        // Estimated transmission; the 0.15 floor caps the gain at about 6.7. Example: amount 100,
        // a = 0.8, d = 0.4 gives t = 1 - 0.4 x 0.95 / 0.8 = 0.525.
        const float t = std::max(1 - d[i] * k / a, 0.15f);
        for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = (rgb[i * 3 + c] - air[c]) / t + air[c];
      }
    });
  }
  // Negative amounts: f = -0.6 x dz, so amount -50 keeps 70 % of each channel and mixes in 30 % of
  // the airlight.
  const float f = -0.6f * dz;
  return by_rows(meter, n, width, kPlain, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = rgb[i * 3 + c] * (1 - f) + air[c] * f;
    }
  });
}

// Must pick the same factor that tone_and_colour picks for the same bytes choice.
double tone_cost(std::size_t n, bool from_bytes) {
  return static_cast<double>(n) * (from_bytes ? kToneTable : kToneCurve);
}

bool tone_and_colour(std::vector<float>& rgb, const Adjustments& a, std::uint32_t width,
                     const std::vector<std::uint8_t>* bytes, Meter& meter) {
  // Channel gains: exposure +1 doubles all three; temperature 100 gives red x1.25 and blue x0.75;
  // tint 100 gives green x0.8.
  const float e = std::pow(2.0f, clampf(a.exposure, -3, 3));
  const float t = clampf(a.temperature, -100, 100) / 100 * 0.25f;
  const float mul[3] = {(1 + t) * e, (1 - 0.2f * clampf(a.tint, -100, 100) / 100) * e, (1 - t) * e};
  // Black and white points: blacks 100 gives bk = -0.1 and, with whites 0, wr = 1.1, so a channel
  // maps to (c + 0.1) / 1.1, lifting black to about 0.09.
  const float bk = -0.1f * clampf(a.blacks, -100, 100) / 100;
  const float wr = std::max(1 - 0.15f * clampf(a.whites, -100, 100) / 100 - bk, 0.05f);
  // Power applied after the points: brightness 100 gives 2^-0.8, about 0.57, and gamma 100 halves
  // it again; powers below 1 lift the mid-tones.
  const float p = std::pow(2.0f, -0.8f * clampf(a.brightness, -100, 100) / 100) *
                  std::pow(2.0f, -clampf(a.gamma, -100, 100) / 100);
  const float contrast = 1 + clampf(a.contrast, -100, 100) / 100;
  const float h = 0.35f * clampf(a.highlights, -100, 100) / 100;
  const float s = 0.35f * clampf(a.shadows, -100, 100) / 100;
  const bool turn = a.hue != 0;
  float dg = 1, pm = 0, qm = 0;
  // Hue rotation from degrees turned to radians; each row of the matrix sums to cos + (1 - cos) =
  // 1, so greys stay grey.
  if (turn) {
    const float theta = clampf(a.hue, -180, 180) * 0.017453292f;
    const float ee = (1 - std::cos(theta)) / 3;
    dg = std::cos(theta) + ee;
    pm = ee - 0.57735026f * std::sin(theta);
    qm = ee + 0.57735026f * std::sin(theta);
  }
  const float sat = 1 + clampf(a.saturation, -100, 100) / 100;
  const float vb = clampf(a.vibrance, -100, 100) / 100;
  // Exposure, white balance, black and white points, gamma and contrast look
  // at one channel alone: when the values are still whole bytes, a table per
  // channel gives the same floats at a fraction of the cost.
  const auto per_channel = [&](float c, int channel) {
    const float lin = std::max(srgb_to_linear(c) * mul[channel], 0.0f);
    const float v = std::pow(std::max((linear_to_srgb(lin) - bk) / wr, 0.0f), p);
    return (v - 0.5f) * contrast + 0.5f;
  };
  // Filled only when bytes are given, which adjust_photo does only without dehaze, while rgb still
  // equals the bytes / 255; it is indexed by the byte at stride 4 in the RGBA data.
  std::vector<float> table;
  if (bytes) {
    table.resize(256 * 3);
    for (int c = 0; c < 3; ++c) {
      for (int v = 0; v < 256; ++v) table[c * 256 + v] = per_channel(static_cast<float>(v) / 255.0f, c);
    }
  }
  const std::size_t n = rgb.size() / 3;
  return by_rows(meter, n, width, bytes ? kToneTable : kToneCurve, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      float* px = &rgb[i * 3];
      for (int c = 0; c < 3; ++c) {
        px[c] = bytes ? table[c * 256 + (*bytes)[i * 4 + c]] : per_channel(px[c], c);
      }
      const float y = clampf(luma(px[0], px[1], px[2]), 0, 1);
      // Highlight and shadow weight: h at full luma, s at black, mixed by y squared and (1 - y)
      // squared. Positive w moves a channel towards 1 by its headroom; negative w scales it
      // towards 0.
      const float w = y * y * h + (1 - y) * (1 - y) * s;
      for (int c = 0; c < 3; ++c) {
        px[c] = w > 0 ? px[c] + (1 - std::min(px[c], 1.0f)) * w : px[c] + std::max(px[c], 0.0f) * w;
      }
      if (turn) {
        const float r = px[0], g = px[1], b = px[2];
        px[0] = dg * r + pm * g + qm * b;
        px[1] = qm * r + dg * g + pm * b;
        px[2] = pm * r + qm * g + dg * b;
      }
      const float yy = luma(px[0], px[1], px[2]);
      // Chroma, capped at 1, shrinks the vibrance boost for colours that are already strong;
      // saturation -100 with vibrance 0 gives k = 0, a grey at the pixel's luma.
      const float chroma = std::min(std::max({std::abs(px[0] - yy), std::abs(px[1] - yy), std::abs(px[2] - yy)}), 1.0f);
      const float k = std::max((1 - chroma) * vb * 1.2f + sat, 0.0f);
      for (int c = 0; c < 3; ++c) px[c] = yy + (px[c] - yy) * k;
    }
  });
}

// Three channels, each costing a copy pass, a blur and a weighted blend.
double noise_cost(std::size_t n) { return 3 * (static_cast<double>(n) * (kPlain + kSoften) + blur_cost(n)); }

bool reduce_noise(std::vector<float>& rgb, std::uint32_t width, std::uint32_t height, float amount, Meter& meter) {
  // Amount 100 gives radius 3 and s = 0.1; amount 40 gives radius 1 and s = 0.052.
  const float k = std::min(amount, 100.0f) / 100;
  const auto radius = static_cast<std::uint32_t>(2 * k) + 1;
  const float s = 0.08f * k + 0.02f;
  const float sigma2 = 2 * s * s;
  const std::size_t n = std::size_t{width} * height;
  // plane is reused for every channel: each round copies one channel out, blurs a copy of it and
  // blends the result back.
  std::vector<float> plane(n);
  for (int c = 0; c < 3; ++c) {
    if (!by_rows(meter, n, width, kPlain, [&](std::size_t first, std::size_t last) {
          for (std::size_t i = first; i < last; ++i) plane[i] = rgb[i * 3 + c];
        }))
      return false;
    std::vector<float> b = plane;
    if (!blur(b, width, height, radius, meter)) return false;
    if (!by_rows(meter, n, width, kSoften, [&](std::size_t first, std::size_t last) {
          for (std::size_t i = first; i < last; ++i) {
            const float v = plane[i], diff = v - b[i];
            // The blend weight falls as the gap to the blur grows: at amount 100, a gap of 0.1
            // gets exp(-0.5), about 0.61, of the move, so strong edges move less than fine noise.
            rgb[i * 3 + c] = v + k * std::exp(-(diff * diff) / sigma2) * (b[i] - v);
          }
        }))
      return false;
  }
  return true;
}

double grain_cost(std::size_t n) { return static_cast<double>(n) * kGrain; }

bool add_grain(std::vector<float>& rgb, std::uint32_t width, float amount, Meter& meter) {
  const float g = std::min(amount, 100.0f) / 100;
  const std::size_t n = rgb.size() / 3;
  return by_rows(meter, n, width, kGrain, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      // The grain value hashes only x and y, so pictures of the same size get the same grain
      // pattern on every run.
      const auto x = static_cast<std::uint32_t>(i % width), y = static_cast<std::uint32_t>(i / width);
      std::uint32_t hsh = (x * 2654435769u) ^ (y * 2246822507u);
      hsh ^= hsh >> 15;
      hsh *= 739982445u;
      hsh ^= hsh >> 12;
      // u lies in -0.5..0.5; the luma weight is 1.0 at mid-grey and 0.4 at black or white, so
      // grain 100 moves a mid-grey pixel by at most 0.08.
      const float u = static_cast<float>(hsh % 65536u) / 65535.0f - 0.5f;
      float* px = &rgb[i * 3];
      const float l = clampf(luma(px[0], px[1], px[2]), 0, 1);
      const float delta = (2.4f * l * (1 - l) + 0.4f) * (u * g * 0.16f);
      px[0] += delta, px[1] += delta, px[2] += delta;
    }
  });
}

// One luma pass, one adding pass and a blur, as in sharpen.
double unsharp_cost(std::size_t n) { return static_cast<double>(n) * 2 * kPlain + blur_cost(n); }

// Sharpens through luma alone: r, g and b all gain the same d, so the differences between channels
// are kept.
bool sharpen(std::vector<float>& rgb, std::uint32_t width, std::uint32_t height, std::uint32_t radius, float amount,
             bool midtones, Meter& meter) {
  const std::size_t n = std::size_t{width} * height;
  std::vector<float> l(n);
  if (!by_rows(meter, n, width, kPlain, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) l[i] = luma(rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]);
      }))
    return false;
  std::vector<float> b = l;
  if (!blur(b, width, height, radius, meter)) return false;
  return by_rows(meter, n, width, kPlain, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      float d = (l[i] - b[i]) * amount;
      if (midtones) {
        const float f = clampf(l[i], 0, 1);
        // Mid-tone weight: 1 at luma 0.5, 0.75 at 0.25 or 0.75, and 0 at black and white.
        d *= 1 - (2 * f - 1) * (2 * f - 1);
      }
      rgb[i * 3] += d, rgb[i * 3 + 1] += d, rgb[i * 3 + 2] += d;
    }
  });
}

// Empty callbacks for the meters of box_blur and unsharp_mask.
const std::function<void(float)> kNoProgress;
const std::function<bool()> kNoStop;

}  // namespace

std::vector<float> box_blur(const std::vector<float>& plane, std::uint32_t width, std::uint32_t height,
                            std::uint32_t radius) {
  std::vector<float> a = plane;
  Meter silent(kNoProgress, kNoStop, 1);
  blur(a, width, height, radius, silent);
  return a;
}

void unsharp_mask(std::vector<float>& rgb, std::uint32_t width, std::uint32_t height, std::uint32_t radius,
                  float amount, bool midtones) {
  Meter silent(kNoProgress, kNoStop, 1);
  sharpen(rgb, width, height, radius, amount, midtones, silent);
}

Picture adjust_photo(const Picture& input, const Adjustments& a, const std::function<void(float)>& progress,
                     const std::function<bool()>& stop) {
  // With every slider at zero the input is returned as it is, without the RGBA conversion.
  if (all_zero(a)) return input;
  Picture out = as_rgba8(input);
  const std::uint32_t width = out.width, height = out.height;
  const std::size_t n = std::size_t{width} * height;
  // An empty picture returns before any meter exists, so progress hears nothing.
  if (n == 0) return out;
  // The whole work up front, so that the share heard rises once from 0 to 1
  // over every pass rather than starting again with each.
  const bool from_bytes = a.dehaze == 0;
  // The two plain passes are the byte-to-float read and the final write; the byte table is usable
  // only when dehaze has not changed rgb.
  double total = 2 * static_cast<double>(n) * kPlain + tone_cost(n, from_bytes);
  if (a.dehaze != 0) total += dehaze_cost(n);
  if (a.noise_reduction > 0) total += noise_cost(n);
  if (a.clarity != 0) total += unsharp_cost(n);
  if (a.sharpness > 0) total += unsharp_cost(n);
  if (a.grain > 0) total += grain_cost(n);
  Meter meter(progress, stop, total);

  std::vector<float> rgb(n * 3);
  // Each later step runs only while going is true; a stop anywhere skips the rest and yields an
  // empty picture, and finish is reached only on success.
  bool going = by_rows(meter, n, width, kPlain, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = static_cast<float>(out.data[i * 4 + c]) / 255.0f;
    }
  });
  going = going && (a.dehaze == 0 || dehaze(rgb, width, height, a.dehaze, meter));
  going = going && tone_and_colour(rgb, a, width, from_bytes ? &out.data : nullptr, meter);
  going = going && (a.noise_reduction <= 0 || reduce_noise(rgb, width, height, a.noise_reduction, meter));
  if (going && a.clarity != 0) {
    // Clarity radius: 4000 pixels gives 66, capped to 60; 600 gives 10; under 300 pixels gives 4.
    std::uint32_t q = std::max(width, height) / 60;
    q = q < 5 ? 4 : std::min(q, 60u);
    going = sharpen(rgb, width, height, q, 0.8f * clampf(a.clarity, -100, 100) / 100, true, meter);
  }
  if (going && a.sharpness > 0)
    going = sharpen(rgb, width, height, 1, 1.5f * std::min(a.sharpness, 100.0f) / 100, false, meter);
  going = going && (a.grain <= 0 || add_grain(rgb, width, a.grain, meter));
  // Only bytes 0 to 2 are written, so the alpha of the RGBA copy carries through.
  going = going && by_rows(meter, n, width, kPlain, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) {
              for (int c = 0; c < 3; ++c)
                out.data[i * 4 + c] = to_byte(std::round(clampf(rgb[i * 3 + c], 0, 1) * 255.0f));
            }
          });
  if (!going) return Picture{};
  meter.finish();
  return out;
}

}  // namespace pellucora_imaging
