/*
 * Resizes an 8-bit RGBA picture in two separable passes while computing only one window of the
 * resized result. taps turns a source length, a full output length and the window's first index
 * into, for each output sample, a first source index and a run of normalised weights.
 * resample_window builds these once for rows and once for columns. Each output row then sums its
 * weighted source rows into a float row as wide as the source, and each output pixel sums its
 * column taps from that row before rounding to a byte. An optional meter is charged row by row and
 * can end the loop early.
 */
#include "resample.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "pellucora/imaging/colour.hpp"
#include "work_meter.hpp"

namespace pellucora_imaging {

using pellucora_codec::Picture;

namespace {

// Weight at distance x in kernel units, symmetric about 0; the Catmull-Rom branch gives 0.5625 at
// x = 0.5 and turns negative between 1 and 2, e.g. -0.0625 at x = 1.5.
float kernel_value(Kernel kernel, float x) {
  x = std::abs(x);
  if (kernel == Kernel::Triangle) return x < 1 ? 1 - x : 0;
  // Catmull-Rom: the cubic with B = 0, C = 0.5.
  if (x < 1) return (1.5f * x - 2.5f) * x * x + 1;
  if (x < 2) return ((-0.5f * x + 2.5f) * x - 4) * x + 2;
  return 0;
}

float kernel_support(Kernel kernel) { return kernel == Kernel::Triangle ? 1.0f : 2.0f; }

// One output sample's taps: weights[i] applies to source sample first + i, so the taps always form
// one contiguous run.
struct Taps {
  std::size_t first = 0;
  std::vector<float> weights;
};

// The source samples and weights of outputs o0 .. o0 + count - 1 when in_len
// samples become out_len.
std::vector<Taps> taps(Kernel kernel, std::uint64_t in_len, std::uint64_t out_len, std::uint64_t o0,
                       std::uint32_t count) {
  std::vector<Taps> out(count);
  const double ratio = static_cast<double>(in_len) / static_cast<double>(out_len);
  // Only shrinking widens the kernel: 400 samples becoming 100 gives ratio 4, so a triangle
  // reaches 4 source samples each side and every source sample contributes; enlarging keeps the
  // kernel's own width.
  const double sratio = std::max(ratio, 1.0);
  const double support = kernel_support(kernel) * sratio;
  for (std::uint32_t k = 0; k < count; ++k) {
    // Pixel centres sit at index + 0.5 in both grids, so output 0 at ratio 4 is centred at source
    // 2.0.
    const double centre = (static_cast<double>(o0 + k) + 0.5) * ratio;
    auto left = static_cast<std::int64_t>(std::floor(centre - support));
    auto right = static_cast<std::int64_t>(std::ceil(centre + support));
    // Clamping keeps at least one tap and no index outside the source; near an edge the taps that
    // fall off are dropped, not repeated.
    left = std::clamp<std::int64_t>(left, 0, static_cast<std::int64_t>(in_len) - 1);
    right = std::clamp<std::int64_t>(right, left + 1, static_cast<std::int64_t>(in_len));
    Taps& t = out[k];
    t.first = static_cast<std::size_t>(left);
    float sum = 0;
    for (std::int64_t i = left; i < right; ++i) {
      const float w = kernel_value(kernel, static_cast<float>((static_cast<double>(i) + 0.5 - centre) / sratio));
      t.weights.push_back(w);
      sum += w;
    }
    // Dividing by the sum keeps a flat colour flat, including at edges where taps were dropped.
    if (sum != 0) {
      for (float& w : t.weights) w /= sum;
    } else {
      // When the weights sum to zero, the one tap holding the centre, or the last tap if the
      // centre lies beyond the run, takes the whole weight.
      t.weights.assign(t.weights.size(), 0.0f);
      t.weights[std::min<std::size_t>(static_cast<std::size_t>(centre) - t.first, t.weights.size() - 1)] = 1;
    }
  }
  return out;
}

}  // namespace

Picture resample_window(const Picture& input, Kernel kernel, std::uint64_t full_w, std::uint64_t full_h,
                        std::uint64_t x0, std::uint64_t y0, std::uint32_t w, std::uint32_t h, Meter* meter,
                        double cost) {
  const Picture src = as_rgba8(input);
  Picture out = Picture::make(w, h, pellucora_codec::PixelLayout::Rgba8);
  if (w == 0 || h == 0 || src.width == 0 || src.height == 0) return out;
  // Rows map the source height onto full_h from y0, and columns map the width onto full_w from x0,
  // so only the window's h rows and w columns are computed.
  const std::vector<Taps> rows = taps(kernel, src.height, full_h, y0, h);
  const std::vector<Taps> cols = taps(kernel, src.width, full_w, x0, w);
  // Vertical first, into floats over the source's width; then horizontal.
  std::vector<float> mid(std::size_t{src.width} * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::fill(mid.begin(), mid.end(), 0.0f);
    const Taps& t = rows[y];
    for (std::size_t i = 0; i < t.weights.size(); ++i) {
      const float wgt = t.weights[i];
      const std::uint8_t* s = src.row(static_cast<std::uint32_t>(t.first + i));
      for (std::size_t x = 0; x < std::size_t{src.width} * 4; ++x) mid[x] += wgt * static_cast<float>(s[x]);
    }
    std::uint8_t* d = out.row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      const Taps& c = cols[x];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t i = 0; i < c.weights.size(); ++i) {
        const float* m = &mid[(c.first + i) * 4];
        for (int ch = 0; ch < 4; ++ch) acc[ch] += c.weights[i] * m[ch];
      }
      for (int ch = 0; ch < 4; ++ch) d[std::size_t{x} * 4 + ch] = to_byte(std::round(acc[ch]));
    }
    // Each finished row adds cost / h, so a whole window adds cost in all; when add returns false
    // the loop stops and the rows not reached stay as Picture::make left them.
    if (meter && !meter->add(cost / h)) break;
  }
  return out;
}

}  // namespace pellucora_imaging
