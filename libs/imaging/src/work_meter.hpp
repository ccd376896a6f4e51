#pragma once
// Counting the work of a long pass over a picture, so that a large photo
// reports its progress from inside its passes and can be stopped there.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace pellucora_imaging {

// What a loop costs for each pixel it visits, against one plain pass that
// reads and writes the pixels (timed on a 48-megapixel photo). The share a
// listener hears then rises at about the pace of the clock.
constexpr double kPlain = 1;
constexpr double kBlurRow = 1;
constexpr double kBlurColumn = 2.5;  // a column walks memory a row apart

// Counts the work done over a whole run and tells the listener at
// most every thousandth of it, so that a large photo is never silent for long
// and a small one pays nothing; asks whether to stop as often.
class Meter {
 public:
  Meter(const std::function<void(float)>& progress, const std::function<bool()>& stop, double total)
      : progress_(progress), stop_(stop), total_(std::max(total, 1.0)), step_(total_ / 1000) {}

  /// Counts `units` more done; false once the work is to stop.
  bool add(double units) {
    done_ += units;
    if (done_ < next_ || (!progress_ && !stop_)) return !stopped_;
    next_ = done_ + step_;
    // The whole is said once, by `finish`, when the result is ready.
    if (progress_ && done_ < total_) progress_(static_cast<float>(done_ / total_));
    if (stop_ && stop_()) stopped_ = true;
    return !stopped_;
  }

  void finish() const {
    if (progress_) progress_(1.0f);
  }

 private:
  const std::function<void(float)>& progress_;
  const std::function<bool()>& stop_;
  double total_, step_, done_ = 0, next_ = 0;
  bool stopped_ = false;
};

// Runs `body(first, last)` over n pixels in slices of a row, counting each
// slice at `cost` a pixel; false when the work was stopped.
template <class Body>
bool by_rows(Meter& meter, std::size_t n, std::uint32_t width, double cost, Body&& body) {
  for (std::size_t first = 0; first < n; first += width) {
    const std::size_t last = std::min(n, first + width);
    body(first, last);
    if (!meter.add(static_cast<double>(last - first) * cost)) return false;
  }
  return true;
}

// One running-sum pass over n values spaced `step` apart, edges repeated.
inline void box_pass(const float* in, float* out, std::size_t n, std::size_t step, std::uint32_t radius, float weight) {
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

inline double blur_cost(std::size_t n) { return 3 * static_cast<double>(n) * (kBlurRow + kBlurColumn); }

// `box_blur` in place, counted on the meter (the whole cost even at radius 0,
// which the adjustment never asks for).
inline bool blur(std::vector<float>& a, std::uint32_t width, std::uint32_t height, std::uint32_t radius, Meter& meter) {
  const std::size_t n = std::size_t{width} * height;
  if (radius == 0 || n == 0) return meter.add(blur_cost(n));
  std::vector<float> b(a.size());
  const float weight = 1.0f / static_cast<float>(2 * std::uint64_t{radius} + 1);
  for (int pass = 0; pass < 3; ++pass) {
    for (std::uint32_t y = 0; y < height; ++y) {
      box_pass(&a[std::size_t{y} * width], &b[std::size_t{y} * width], width, 1, radius, weight);
      if (!meter.add(width * kBlurRow)) return false;
    }
    for (std::uint32_t x = 0; x < width; ++x) {
      box_pass(&b[x], &a[x], height, width, radius, weight);
      if (!meter.add(height * kBlurColumn)) return false;
    }
  }
  return true;
}

}  // namespace pellucora_imaging
