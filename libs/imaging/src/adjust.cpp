#include "pellucora/imaging/adjust.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "pellucora/imaging/colour.hpp"

namespace pellucora_imaging {

using pellucora_codec::Picture;

namespace {

float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }
float luma(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

// One running-sum pass over n values spaced `step` apart, edges repeated.
void box_pass(const float* in, float* out, std::size_t n, std::size_t step, std::uint32_t radius, float weight) {
  const auto at = [&](std::int64_t t) {
    t = std::clamp<std::int64_t>(t, 0, static_cast<std::int64_t>(n) - 1);
    return in[static_cast<std::size_t>(t) * step];
  };
  const std::int64_t r = radius;
  float sum = 0;
  for (std::int64_t t = -r; t <= r; ++t) sum += at(t);
  for (std::size_t x = 0; x < n; ++x) {
    out[x * step] = sum * weight;
    sum += at(static_cast<std::int64_t>(x) + r + 1) - at(static_cast<std::int64_t>(x) - r);
  }
}

float srgb_to_linear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
float linear_to_srgb(float l) { return l <= 0.0031308f ? 12.92f * l : 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f; }

bool all_zero(const Adjustments& a) {
  const float v[] = {a.exposure, a.brightness, a.contrast, a.highlights, a.shadows,   a.whites,
                     a.blacks,   a.gamma,      a.temperature, a.tint,    a.saturation, a.vibrance,
                     a.hue,      a.clarity,    a.sharpness, a.noise_reduction, a.grain, a.dehaze};
  return std::all_of(std::begin(v), std::end(v), [](float x) { return x == 0.0f; });
}

void dehaze(std::vector<float>& rgb, std::uint32_t width, std::uint32_t height, float amount) {
  const std::size_t n = std::size_t{width} * height;
  std::vector<float> dark(n);
  for (std::size_t i = 0; i < n; ++i) dark[i] = std::min({rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]});
  std::uint32_t q = std::max(width, height) / 80;
  q = q < 3 ? 2 : std::min(q, 30u);
  const std::vector<float> d = box_blur(dark, width, height, q);
  // The airlight: the mean colour of the brightest 0.1 % of the blurred dark channel.
  const std::size_t count = std::max<std::size_t>(n / 1000, 1);
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count - 1), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return d[a] > d[b]; });
  float air[3] = {0, 0, 0};
  for (std::size_t k = 0; k < count; ++k) {
    for (int c = 0; c < 3; ++c) air[c] += rgb[std::size_t{order[k]} * 3 + c] / static_cast<float>(count);
  }
  const float dz = clampf(amount, -100, 100) / 100;
  if (dz > 0) {
    const float k = 0.95f * dz;
    const float a = std::max(std::min({air[0], air[1], air[2]}), 0.1f);
    for (std::size_t i = 0; i < n; ++i) {
      const float t = std::max(1 - d[i] * k / a, 0.15f);
      for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = (rgb[i * 3 + c] - air[c]) / t + air[c];
    }
  } else {
    const float f = -0.6f * dz;
    for (std::size_t i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = rgb[i * 3 + c] * (1 - f) + air[c] * f;
    }
  }
}

void tone_and_colour(std::vector<float>& rgb, const Adjustments& a, const std::vector<std::uint8_t>* bytes) {
  const float e = std::pow(2.0f, clampf(a.exposure, -3, 3));
  const float t = clampf(a.temperature, -100, 100) / 100 * 0.25f;
  const float mul[3] = {(1 + t) * e, (1 - 0.2f * clampf(a.tint, -100, 100) / 100) * e, (1 - t) * e};
  const float bk = -0.1f * clampf(a.blacks, -100, 100) / 100;
  const float wr = std::max(1 - 0.15f * clampf(a.whites, -100, 100) / 100 - bk, 0.05f);
  const float p = std::pow(2.0f, -0.8f * clampf(a.brightness, -100, 100) / 100) *
                  std::pow(2.0f, -clampf(a.gamma, -100, 100) / 100);
  const float contrast = 1 + clampf(a.contrast, -100, 100) / 100;
  const float h = 0.35f * clampf(a.highlights, -100, 100) / 100;
  const float s = 0.35f * clampf(a.shadows, -100, 100) / 100;
  const bool turn = a.hue != 0;
  float dg = 1, pm = 0, qm = 0;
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
  std::vector<float> table;
  if (bytes) {
    table.resize(256 * 3);
    for (int c = 0; c < 3; ++c) {
      for (int v = 0; v < 256; ++v) table[c * 256 + v] = per_channel(static_cast<float>(v) / 255.0f, c);
    }
  }
  const std::size_t n = rgb.size() / 3;
  for (std::size_t i = 0; i < n; ++i) {
    float* px = &rgb[i * 3];
    for (int c = 0; c < 3; ++c) {
      px[c] = bytes ? table[c * 256 + (*bytes)[i * 4 + c]] : per_channel(px[c], c);
    }
    const float y = clampf(luma(px[0], px[1], px[2]), 0, 1);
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
    const float chroma = std::min(std::max({std::abs(px[0] - yy), std::abs(px[1] - yy), std::abs(px[2] - yy)}), 1.0f);
    const float k = std::max((1 - chroma) * vb * 1.2f + sat, 0.0f);
    for (int c = 0; c < 3; ++c) px[c] = yy + (px[c] - yy) * k;
  }
}

void reduce_noise(std::vector<float>& rgb, std::uint32_t width, std::uint32_t height, float amount) {
  const float k = std::min(amount, 100.0f) / 100;
  const auto radius = static_cast<std::uint32_t>(2 * k) + 1;
  const float s = 0.08f * k + 0.02f;
  const float sigma2 = 2 * s * s;
  const std::size_t n = std::size_t{width} * height;
  std::vector<float> plane(n);
  for (int c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < n; ++i) plane[i] = rgb[i * 3 + c];
    const std::vector<float> b = box_blur(plane, width, height, radius);
    for (std::size_t i = 0; i < n; ++i) {
      const float v = plane[i], diff = v - b[i];
      rgb[i * 3 + c] = v + k * std::exp(-(diff * diff) / sigma2) * (b[i] - v);
    }
  }
}

void add_grain(std::vector<float>& rgb, std::uint32_t width, float amount) {
  const float g = std::min(amount, 100.0f) / 100;
  const std::size_t n = rgb.size() / 3;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<std::uint32_t>(i % width), y = static_cast<std::uint32_t>(i / width);
    std::uint32_t hsh = (x * 2654435769u) ^ (y * 2246822507u);
    hsh ^= hsh >> 15;
    hsh *= 739982445u;
    hsh ^= hsh >> 12;
    const float u = static_cast<float>(hsh % 65536u) / 65535.0f - 0.5f;
    float* px = &rgb[i * 3];
    const float l = clampf(luma(px[0], px[1], px[2]), 0, 1);
    const float delta = (2.4f * l * (1 - l) + 0.4f) * (u * g * 0.16f);
    px[0] += delta, px[1] += delta, px[2] += delta;
  }
}

}  // namespace

std::vector<float> box_blur(const std::vector<float>& plane, std::uint32_t width, std::uint32_t height,
                            std::uint32_t radius) {
  std::vector<float> a = plane;
  if (radius == 0 || width == 0 || height == 0) return a;
  std::vector<float> b(a.size());
  const float weight = 1.0f / static_cast<float>(2 * std::uint64_t{radius} + 1);
  for (int pass = 0; pass < 3; ++pass) {
    for (std::uint32_t y = 0; y < height; ++y) {
      box_pass(&a[std::size_t{y} * width], &b[std::size_t{y} * width], width, 1, radius, weight);
    }
    for (std::uint32_t x = 0; x < width; ++x) box_pass(&b[x], &a[x], height, width, radius, weight);
  }
  return a;
}

void unsharp_mask(std::vector<float>& rgb, std::uint32_t width, std::uint32_t height, std::uint32_t radius,
                  float amount, bool midtones) {
  const std::size_t n = std::size_t{width} * height;
  std::vector<float> l(n);
  for (std::size_t i = 0; i < n; ++i) l[i] = luma(rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]);
  const std::vector<float> b = box_blur(l, width, height, radius);
  for (std::size_t i = 0; i < n; ++i) {
    float d = (l[i] - b[i]) * amount;
    if (midtones) {
      const float f = clampf(l[i], 0, 1);
      d *= 1 - (2 * f - 1) * (2 * f - 1);
    }
    rgb[i * 3] += d, rgb[i * 3 + 1] += d, rgb[i * 3 + 2] += d;
  }
}

Picture adjust_photo(const Picture& input, const Adjustments& a, const std::function<void(float)>& progress) {
  if (all_zero(a)) return input;
  Picture out = as_rgba8(input);
  const std::uint32_t width = out.width, height = out.height;
  const std::size_t n = std::size_t{width} * height;
  if (n == 0) return out;
  // The passes this picture takes: in and out of floats, the tones, and each
  // slider that filters the whole picture.
  const int passes =
      3 + (a.dehaze != 0) + (a.noise_reduction > 0) + (a.clarity != 0) + (a.sharpness > 0) + (a.grain > 0);
  int done = 0;
  auto passed = [&] {
    ++done;
    if (progress) progress(static_cast<float>(done) / static_cast<float>(passes));
  };
  std::vector<float> rgb(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = static_cast<float>(out.data[i * 4 + c]) / 255.0f;
  }
  passed();
  if (a.dehaze != 0) {
    dehaze(rgb, width, height, a.dehaze);
    passed();
  }
  tone_and_colour(rgb, a, a.dehaze != 0 ? nullptr : &out.data);
  passed();
  if (a.noise_reduction > 0) {
    reduce_noise(rgb, width, height, a.noise_reduction);
    passed();
  }
  if (a.clarity != 0) {
    std::uint32_t q = std::max(width, height) / 60;
    q = q < 5 ? 4 : std::min(q, 60u);
    unsharp_mask(rgb, width, height, q, 0.8f * clampf(a.clarity, -100, 100) / 100, true);
    passed();
  }
  if (a.sharpness > 0) {
    unsharp_mask(rgb, width, height, 1, 1.5f * std::min(a.sharpness, 100.0f) / 100, false);
    passed();
  }
  if (a.grain > 0) {
    add_grain(rgb, width, a.grain);
    passed();
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) out.data[i * 4 + c] = to_byte(std::round(clampf(rgb[i * 3 + c], 0, 1) * 255.0f));
  }
  passed();
  return out;
}

}  // namespace pellucora_imaging
