#pragma once
/// Progress callbacks and the cancel flag shared by every run.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace pellucora_core {

/// Called with none at the start (amount unknown), then fractions 0 to 1, 1 at the end.
using ProgressFn = std::function<void(std::optional<float>)>;

/// A shared flag: the front ends set it, the runs poll it and end as cancelled.
/// Copies share the same flag.
class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void set() const { flag_->store(true, std::memory_order_relaxed); }
  bool is_set() const { return flag_->load(std::memory_order_relaxed); }
  /// True when both are copies of one flag.
  bool same_as(const CancelFlag& other) const { return flag_ == other.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace pellucora_core
