#pragma once
/// Progress callbacks and the cancel flag shared by every run.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace pellucora_core {

/// Called with none at the start (amount unknown), then fractions 0 to 1, 1 at the end.
using ProgressFn = std::function<void(std::optional<float>)>;

/// The progress of one step of a run made of several, as its share `from`
/// to `to` of the whole: the step's none and 0 give `from`, its 1 gives `to`.
/// A step that starts again at 0 would fall back, and a listener that hears
/// only rising values would then hear nothing until it passed the last.
/// Empty when `progress` is.
inline ProgressFn progress_part(const ProgressFn& progress, float from, float to) {
  if (!progress) return {};
  return [progress, from, to](std::optional<float> fraction) {
    const float f = fraction ? std::min(std::max(*fraction, 0.0f), 1.0f) : 0.0f;
    progress(from + (to - from) * f);
  };
}

/// A shared flag: the front ends set it, the runs poll it and end as cancelled.
/// Copies share the same flag.
class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void set() const { flag_->store(true, std::memory_order_relaxed); }
  bool is_set() const { return flag_->load(std::memory_order_relaxed); }
  /// True when both are copies of one flag.
  bool same_as(const CancelFlag& other) const { return flag_ == other.flag_; }
  /// The flag itself, for the thread-wide stop request of a run
  /// (`pellucora_platform::RunStopScope`); it lives as long as a copy does.
  const std::atomic<bool>* atom() const { return flag_.get(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace pellucora_core
