#include "pellucora/codec/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace pellucora_codec {

namespace {

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// For each output index: the first source index and the normalised weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `width` weights per output index
  std::uint32_t width = 0;
};

Taps make_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  const double scale = static_cast<double>(src) / dst;
  const double filter_scale = std::max(scale, 1.0);
  const double support = 3.0 * filter_scale;
  t.width = static_cast<std::uint32_t>(std::ceil(support) * 2 + 1);
  t.first.resize(dst);
  t.count.resize(dst);
  t.weights.assign(std::size_t{dst} * t.width, 0.0f);
  std::vector<double> w(t.width);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(src, std::ceil(centre + support)));
    double sum = 0.0;
    std::uint32_t n = 0;
    for (std::int64_t s = lo; s < hi && n < t.width; ++s, ++n) {
      w[n] = lanczos3((s + 0.5 - centre) / filter_scale);
      sum += w[n];
    }
    if (n == 0) {  // cannot happen for sizes of at least 1, but never divide by nothing
      n = 1;
      w[0] = 1.0;
      sum = 1.0;
    }
    t.first[i] = static_cast<std::uint32_t>(lo);
    t.count[i] = n;
    for (std::uint32_t k = 0; k < n; ++k) t.weights[std::size_t{i} * t.width + k] = static_cast<float>(w[k] / sum);
  }
  return t;
}

float max_value(PixelLayout layout) {
  switch (sample_bytes(layout)) {
    case 1: return 255.0f;
    case 2: return 65535.0f;
    default: return 1.0f;
  }
}

// The picture as floats in its own scale, colour multiplied by alpha.
std::vector<float> to_floats(const Picture& p) {
  const unsigned c = channel_count(p.layout);
  const std::size_t n = std::size_t{p.width} * p.height * c;
  std::vector<float> f(n);
  switch (sample_bytes(p.layout)) {
    case 1:
      for (std::size_t i = 0; i < n; ++i) f[i] = p.data[i];
      break;
    case 2:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t s;
        std::memcpy(&s, p.data.data() + 2 * i, 2);
        f[i] = s;
      }
      break;
    default: std::memcpy(f.data(), p.data.data(), n * 4);
  }
  if (has_alpha(p.layout)) {
    const float inv = 1.0f / max_value(p.layout);
    for (std::size_t i = 0; i < n; i += c) {
      const float a = f[i + c - 1] * inv;
      for (unsigned k = 0; k + 1 < c; ++k) f[i + k] *= a;
    }
  }
  return f;
}

Picture from_floats(std::vector<float>& f, std::uint32_t w, std::uint32_t h, PixelLayout layout) {
  Picture out = Picture::make(w, h, layout);
  const unsigned c = channel_count(layout);
  const std::size_t n = std::size_t{w} * h * c;
  const float top = max_value(layout);
  if (has_alpha(layout)) {
    for (std::size_t i = 0; i < n; i += c) {
      const float a = std::clamp(f[i + c - 1], 0.0f, top);
      f[i + c - 1] = a;
      for (unsigned k = 0; k + 1 < c; ++k) f[i + k] = a > 0 ? f[i + k] * top / a : 0.0f;
    }
  }
  switch (sample_bytes(layout)) {
    case 1:
      for (std::size_t i = 0; i < n; ++i) out.data[i] = static_cast<std::uint8_t>(std::clamp(f[i], 0.0f, top) + 0.5f);
      break;
    case 2:
      for (std::size_t i = 0; i < n; ++i) {
        const auto s = static_cast<std::uint16_t>(std::clamp(f[i], 0.0f, top) + 0.5f);
        std::memcpy(out.data.data() + 2 * i, &s, 2);
      }
      break;
    default: std::memcpy(out.data.data(), f.data(), n * 4);
  }
  return out;
}

// dst += src * w over a row, four samples at a time (the compiler's cheap
// vectoriser leaves this loop scalar at -O2, and it is half of a resize).
void add_scaled_row(float* __restrict dst, const float* __restrict src, float w, std::size_t n) {
  typedef float v4 __attribute__((vector_size(16)));
  const v4 wv = {w, w, w, w};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    v4 d, s;
    std::memcpy(&d, dst + i, sizeof d);
    std::memcpy(&s, src + i, sizeof s);
    d += s * wv;
    std::memcpy(dst + i, &d, sizeof d);
  }
  for (; i < n; ++i) dst[i] += src[i] * w;
}

// The horizontal pass with the channel count known to the compiler, so the
// per-tap loop over channels unrolls; it is most of a resize's time.
template <unsigned C>
void horizontal_rows(const std::vector<float>& in, std::vector<float>& out, std::uint32_t w, std::uint32_t h,
                     const Taps& t, std::uint32_t ow) {
  for (std::uint32_t y = 0; y < h; ++y) {
    const float* row = in.data() + std::size_t{y} * w * C;
    float* dst = out.data() + std::size_t{y} * ow * C;
    for (std::uint32_t x = 0; x < ow; ++x) {
      const float* wt = t.weights.data() + std::size_t{x} * t.width;
      const float* s = row + std::size_t{t.first[x]} * C;
      float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
      for (std::uint32_t k = 0, n = t.count[x]; k < n; ++k, s += C) {
        const float wk = wt[k];
        a0 += s[0] * wk;
        if constexpr (C > 1) a1 += s[1] * wk;
        if constexpr (C > 2) a2 += s[2] * wk;
        if constexpr (C > 3) a3 += s[3] * wk;
      }
      const float acc[4] = {a0, a1, a2, a3};
      for (unsigned ch = 0; ch < C; ++ch) dst[std::size_t{x} * C + ch] = acc[ch];
    }
  }
}

// One separable pass along x (horizontal) or y.
std::vector<float> pass(const std::vector<float>& in, std::uint32_t w, std::uint32_t h, unsigned c, bool horizontal,
                        const Taps& t, std::uint32_t new_len) {
  const std::uint32_t ow = horizontal ? new_len : w;
  const std::uint32_t oh = horizontal ? h : new_len;
  std::vector<float> out(std::size_t{ow} * oh * c, 0.0f);
  if (horizontal) {
    switch (c) {
      case 1: horizontal_rows<1>(in, out, w, h, t, ow); break;
      case 2: horizontal_rows<2>(in, out, w, h, t, ow); break;
      case 3: horizontal_rows<3>(in, out, w, h, t, ow); break;
      default: horizontal_rows<4>(in, out, w, h, t, ow); break;
    }
  } else {
    const std::size_t rowlen = std::size_t{w} * c;
    for (std::uint32_t y = 0; y < oh; ++y) {
      float* __restrict dst = out.data() + std::size_t{y} * rowlen;
      const float* wt = t.weights.data() + std::size_t{y} * t.width;
      for (std::uint32_t k = 0; k < t.count[y]; ++k) {
        const float* __restrict src = in.data() + std::size_t{t.first[y] + k} * rowlen;
        const float wk = wt[k];
        add_scaled_row(dst, src, wk, rowlen);
      }
    }
  }
  return out;
}

}  // namespace

Picture resize_lanczos3(const Picture& picture, std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  if (picture.width == 0 || picture.height == 0) return Picture::make(width, height, picture.layout);
  if (width == picture.width && height == picture.height) return picture;
  const unsigned c = channel_count(picture.layout);
  std::vector<float> f = to_floats(picture);
  const Taps tx = make_taps(picture.width, width);
  const Taps ty = make_taps(picture.height, height);
  // Do the pass that shrinks more first so the in-between buffer stays small.
  // The vertical pass runs over whole rows and vectorises; the horizontal one
  // gathers taps and costs about three times as much per sample. Order the
  // passes by that cost.
  const std::uint64_t x_first = 3 * std::uint64_t{width} * picture.height * tx.width + std::uint64_t{width} * height * ty.width;
  const std::uint64_t y_first = std::uint64_t{picture.width} * height * ty.width + 3 * std::uint64_t{width} * height * tx.width;
  if (x_first <= y_first) {
    f = pass(f, picture.width, picture.height, c, true, tx, width);
    f = pass(f, width, picture.height, c, false, ty, height);
  } else {
    f = pass(f, picture.width, picture.height, c, false, ty, height);
    f = pass(f, picture.width, height, c, true, tx, width);
  }
  return from_floats(f, width, height, picture.layout);
}

}  // namespace pellucora_codec
