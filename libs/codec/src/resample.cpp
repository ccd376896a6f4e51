#include "pellucora/codec/resample.hpp"

#include "formats.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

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

// The two inner loops get a second build for processors with AVX2, where the
// eight-sample steps are one instruction instead of two. Multiplies and adds stay
// separate (no fused steps), so both builds give the same bits. The processor is
// asked on the first resize, not by the compiler's function clones: those have the
// runtime ask it before every start of the program, and in a virtual machine each
// question traps to the host, about 0.2 ms of every command.
#if defined(__x86_64__) && defined(__GNUC__)
#define PELLUCORA_AVX2_BUILD 1
#define PELLUCORA_AVX2 __attribute__((target("avx2")))
#endif
#define PELLUCORA_INLINE inline __attribute__((always_inline))

#ifdef PELLUCORA_AVX2_BUILD
bool has_avx2() {
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
    // The system must save the wide registers on a switch.
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6) != 6) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
  }();
  return yes;
}
#endif

typedef float v4f __attribute__((vector_size(16)));
typedef float v8f __attribute__((vector_size(32)));

// One row of samples as floats in their own scale, colour multiplied by alpha.
void load_row(const Picture& p, std::uint32_t y, float* __restrict out) {
  const unsigned c = channel_count(p.layout);
  const std::size_t n = std::size_t{p.width} * c;
  const std::uint8_t* row = p.row(y);
  switch (sample_bytes(p.layout)) {
    case 1: {
      std::size_t i = 0;
#if defined(__SSE2__)
      const __m128i zero = _mm_setzero_si128();
      for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
        _mm_storeu_ps(out + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
        _mm_storeu_ps(out + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
        _mm_storeu_ps(out + i + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
        _mm_storeu_ps(out + i + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
      }
#endif
      for (; i < n; ++i) out[i] = row[i];
      break;
    }
    case 2:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t s;
        std::memcpy(&s, row + 2 * i, 2);
        out[i] = s;
      }
      break;
    default: std::memcpy(out, row, n * 4);
  }
  if (has_alpha(p.layout)) {
    const float inv = 1.0f / max_value(p.layout);
    for (std::size_t i = 0; i < n; i += c) {
      const float a = out[i + c - 1] * inv;
      for (unsigned k = 0; k + 1 < c; ++k) out[i + k] *= a;
    }
  }
}

// The resized row back into samples: alpha divided out, clamped and rounded.
// `f` is changed on the way.
void store_row(float* __restrict f, std::uint32_t w, PixelLayout layout, std::uint8_t* __restrict out) {
  const unsigned c = channel_count(layout);
  const std::size_t n = std::size_t{w} * c;
  const float top = max_value(layout);
  if (has_alpha(layout)) {
    for (std::size_t i = 0; i < n; i += c) {
      const float a = std::clamp(f[i + c - 1], 0.0f, top);
      f[i + c - 1] = a;
      for (unsigned k = 0; k + 1 < c; ++k) f[i + k] = a > 0 ? f[i + k] * top / a : 0.0f;
    }
  }
  switch (sample_bytes(layout)) {
    case 1: {
      std::size_t i = 0;
#if defined(__SSE2__)
      // Rounds as the scalar loop does: clamp, add a half, truncate.
      const __m128 zero = _mm_setzero_ps(), hi = _mm_set1_ps(top), half = _mm_set1_ps(0.5f);
      auto sample = [&](std::size_t at) {
        return _mm_cvttps_epi32(_mm_add_ps(_mm_min_ps(_mm_max_ps(_mm_loadu_ps(f + at), zero), hi), half));
      };
      for (; i + 16 <= n; i += 16) {
        const __m128i lo = _mm_packs_epi32(sample(i), sample(i + 4));
        const __m128i up = _mm_packs_epi32(sample(i + 8), sample(i + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, up));
      }
#endif
      for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(std::clamp(f[i], 0.0f, top) + 0.5f);
      break;
    }
    case 2:
      for (std::size_t i = 0; i < n; ++i) {
        const auto s = static_cast<std::uint16_t>(std::clamp(f[i], 0.0f, top) + 0.5f);
        std::memcpy(out + 2 * i, &s, 2);
      }
      break;
    default: std::memcpy(out, f, n * 4);
  }
}

// dst = src * w, or dst += src * w, over a row, eight samples at a time (the
// compiler's cheap vectoriser at -O2 leaves such loops scalar).
template <bool Add>
void scaled_row(float* __restrict dst, const float* __restrict src, float w, std::size_t n) {
  const v8f wv = v8f{} + w;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    v8f s;
    std::memcpy(&s, src + i, sizeof s);
    if constexpr (Add) {
      v8f d;
      std::memcpy(&d, dst + i, sizeof d);
      d += s * wv;
      std::memcpy(dst + i, &d, sizeof d);
    } else {
      s *= wv;
      std::memcpy(dst + i, &s, sizeof s);
    }
  }
  for (; i < n; ++i) dst[i] = Add ? dst[i] + src[i] * w : src[i] * w;
}

// out = the rows weighted and summed, eight samples at a time with every row's
// share added in registers, so each sample is written once.
PELLUCORA_INLINE void vertical_sum_body(const float* const* rows, const float* w, std::uint32_t n,
                                        float* __restrict out, std::size_t len) {
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    v8f acc = {};
    for (std::uint32_t k = 0; k < n; ++k) {
      v8f s;
      std::memcpy(&s, rows[k] + i, sizeof s);
      acc += s * w[k];
    }
    std::memcpy(out + i, &acc, sizeof acc);
  }
  for (; i < len; ++i) {
    float acc = 0;
    for (std::uint32_t k = 0; k < n; ++k) acc += rows[k][i] * w[k];
    out[i] = acc;
  }
}

// One row through the horizontal filter. Three and four channels take one
// four-lane step per tap; `in` has one float of slack after its last pixel so
// the three-channel step may read a lane it then drops.
template <unsigned C>
PELLUCORA_INLINE void horizontal_row(const float* __restrict in, float* __restrict out, const Taps& t,
                                     std::uint32_t ow) {
  for (std::uint32_t x = 0; x < ow; ++x) {
    const float* wt = t.weights.data() + std::size_t{x} * t.width;
    const float* s = in + std::size_t{t.first[x]} * C;
    const std::uint32_t n = t.count[x];
    if constexpr (C >= 3) {
      v4f a = {}, b = {};
      std::uint32_t k = 0;
      // Two sums, so consecutive taps need not wait for each other.
      for (; k + 2 <= n; k += 2, s += 2 * C) {
        v4f p, q;
        std::memcpy(&p, s, sizeof p);
        std::memcpy(&q, s + C, sizeof q);
        a += p * wt[k];
        b += q * wt[k + 1];
      }
      if (k < n) {
        v4f p;
        std::memcpy(&p, s, sizeof p);
        a += p * wt[k];
      }
      a += b;
      for (unsigned ch = 0; ch < C; ++ch) out[std::size_t{x} * C + ch] = a[ch];
    } else {
      float a0 = 0, a1 = 0;
      for (std::uint32_t k = 0; k < n; ++k, s += C) {
        a0 += s[0] * wt[k];
        if constexpr (C > 1) a1 += s[1] * wt[k];
      }
      out[std::size_t{x} * C] = a0;
      if constexpr (C > 1) out[std::size_t{x} * C + 1] = a1;
    }
  }
}

PELLUCORA_INLINE void horizontal_body(const float* in, float* out, unsigned c, const Taps& t, std::uint32_t ow) {
  switch (c) {
    case 1: horizontal_row<1>(in, out, t, ow); break;
    case 2: horizontal_row<2>(in, out, t, ow); break;
    case 3: horizontal_row<3>(in, out, t, ow); break;
    default: horizontal_row<4>(in, out, t, ow); break;
  }
}

void vertical_sum_plain(const float* const* rows, const float* w, std::uint32_t n, float* __restrict out,
                        std::size_t len) {
  vertical_sum_body(rows, w, n, out, len);
}
void horizontal_plain(const float* in, float* out, unsigned c, const Taps& t, std::uint32_t ow) {
  horizontal_body(in, out, c, t, ow);
}
#ifdef PELLUCORA_AVX2_BUILD
PELLUCORA_AVX2 void vertical_sum_avx2(const float* const* rows, const float* w, std::uint32_t n, float* __restrict out,
                                      std::size_t len) {
  vertical_sum_body(rows, w, n, out, len);
}
PELLUCORA_AVX2 void horizontal_avx2(const float* in, float* out, unsigned c, const Taps& t, std::uint32_t ow) {
  horizontal_body(in, out, c, t, ow);
}
#endif

void vertical_sum(const float* const* rows, const float* w, std::uint32_t n, float* __restrict out, std::size_t len) {
#ifdef PELLUCORA_AVX2_BUILD
  if (has_avx2()) return vertical_sum_avx2(rows, w, n, out, len);
#endif
  vertical_sum_plain(rows, w, n, out, len);
}

void horizontal(const float* in, float* out, unsigned c, const Taps& t, std::uint32_t ow) {
#ifdef PELLUCORA_AVX2_BUILD
  if (has_avx2()) return horizontal_avx2(in, out, c, t, ow);
#endif
  horizontal_plain(in, out, c, t, ow);
}

// The horizontally filtered source rows that the vertical filter still needs,
// at most `ty.width` of them, kept in a ring.
constexpr std::uint64_t kRingLimit = 256ull << 20;

// Row by row: each source row is filtered horizontally once, when the first
// output row needs it, and each output row is the weighted sum of the ring's
// rows it covers. Nothing the size of the picture is held besides the result.
Picture resize_streaming(const Picture& picture, std::uint32_t width, std::uint32_t height, const Taps& tx,
                         const Taps& ty) {
  Picture out = Picture::make(width, height, picture.layout);
  const unsigned c = channel_count(picture.layout);
  const std::size_t out_len = std::size_t{width} * c;
  const std::uint32_t ring_rows = std::min(ty.width, picture.height);
  std::vector<float> source(std::size_t{picture.width} * c + 4);
  std::vector<float> ring(out_len * ring_rows);
  std::vector<float> sum(out_len);
  std::vector<const float*> rows(ring_rows);
  std::int64_t next = 0;  // the next source row to filter
  for (std::uint32_t y = 0; y < height; ++y) {
    // A stopped run's picture is never used: its caller hears the stop too.
    if (detail::stop_asked(y, 8)) return out;
    const std::int64_t lo = ty.first[y];
    const std::int64_t hi = lo + ty.count[y];
    next = std::max(next, lo);
    for (; next < hi; ++next) {
      load_row(picture, static_cast<std::uint32_t>(next), source.data());
      horizontal(source.data(), ring.data() + static_cast<std::size_t>(next % ring_rows) * out_len, c, tx, width);
    }
    for (std::int64_t s = lo; s < hi; ++s) rows[s - lo] = ring.data() + static_cast<std::size_t>(s % ring_rows) * out_len;
    vertical_sum(rows.data(), ty.weights.data() + std::size_t{y} * ty.width, ty.count[y], sum.data(), out_len);
    store_row(sum.data(), width, picture.layout, out.row(y));
  }
  return out;
}

// Pictures whose ring would be too large (a tall picture squeezed to a few rows
// of a very wide result): the whole picture as floats, the vertical pass first.
Picture resize_whole(const Picture& picture, std::uint32_t width, std::uint32_t height, const Taps& tx,
                     const Taps& ty) {
  const unsigned c = channel_count(picture.layout);
  const std::size_t in_len = std::size_t{picture.width} * c;
  std::vector<float> columns(in_len * height);
  std::vector<float> source(in_len + 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    if (detail::stop_asked(y, 8)) return Picture::make(width, height, picture.layout);
    float* dst = columns.data() + y * in_len;
    const float* wt = ty.weights.data() + std::size_t{y} * ty.width;
    for (std::uint32_t k = 0; k < ty.count[y]; ++k) {
      load_row(picture, ty.first[y] + k, source.data());
      if (k == 0) scaled_row<false>(dst, source.data(), wt[0], in_len);
      else scaled_row<true>(dst, source.data(), wt[k], in_len);
    }
  }
  Picture out = Picture::make(width, height, picture.layout);
  std::vector<float> row(std::size_t{width} * c);
  for (std::uint32_t y = 0; y < height; ++y) {
    if (detail::stop_asked(y, 8)) return out;
    std::memcpy(source.data(), columns.data() + y * in_len, in_len * 4);
    horizontal(source.data(), row.data(), c, tx, width);
    store_row(row.data(), width, picture.layout, out.row(y));
  }
  return out;
}

}  // namespace

Picture resize_lanczos3(const Picture& picture, std::uint32_t width, std::uint32_t height) {
  return detail::resize_lanczos3(picture, width, height, kRingLimit);
}

namespace detail {

Picture resize_lanczos3(const Picture& picture, std::uint32_t width, std::uint32_t height, std::uint64_t ring_limit) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  if (picture.width == 0 || picture.height == 0) return Picture::make(width, height, picture.layout);
  if (width == picture.width && height == picture.height) return picture;
  const Taps tx = make_taps(picture.width, width);
  const Taps ty = make_taps(picture.height, height);
  const std::uint64_t ring_bytes =
      std::uint64_t{std::min(ty.width, picture.height)} * width * channel_count(picture.layout) * sizeof(float);
  if (ring_bytes <= ring_limit) return resize_streaming(picture, width, height, tx, ty);
  return resize_whole(picture, width, height, tx, ty);
}

}  // namespace detail

}  // namespace pellucora_codec
