#pragma once
/// The stop request of the run this thread works for. A front end's cancel
/// reaches every long loop of the built-in work (decoders, encoders,
/// resampling, document and page writers) through here, so it need not be
/// handed down every call: the run's entry installs its flag for the thread,
/// and each loop asks `stop_requested` at its own grain and gives up.
#include <atomic>

namespace pellucora_platform {

/// Installs `flag` as this thread's stop request until destroyed, then puts
/// back the one before. A null flag means no stop request.
class RunStopScope {
 public:
  explicit RunStopScope(const std::atomic<bool>* flag) noexcept;
  ~RunStopScope();
  RunStopScope(const RunStopScope&) = delete;
  RunStopScope& operator=(const RunStopScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

/// True when the run this thread works for has been asked to stop.
bool stop_requested() noexcept;

/// This thread's stop request, for a helper thread of the same run to install.
const std::atomic<bool>* current_run_stop() noexcept;

}  // namespace pellucora_platform
