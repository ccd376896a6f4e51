#pragma once
// Work inside a library call that runs for seconds and cannot be asked to stop
// (libdeflate's one-call compression, libwebp's lossless stages), run where a
// stop can end it at once.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace pellucora_codec::detail {

/// Progress from the work, 0 to 100.
using WorkProgress = std::function<void(int percent)>;
/// The work: writes its result into `out` (`room` bytes) and gives the bytes it
/// wrote, 0 when it failed. `progress` passes its progress on.
using Work = std::function<std::size_t(std::uint8_t* out, std::size_t room, const WorkProgress& progress)>;

/// The work's result, in memory shared with the copy that made it.
struct WorkResult {
  std::uint8_t* bytes = nullptr;  ///< valid while the WorkResult lives
  std::size_t size = 0;           ///< 0 when the work failed
  std::size_t room = 0;           ///< the shared memory's size
  WorkResult() = default;
  WorkResult(const WorkResult&) = delete;
  WorkResult& operator=(const WorkResult&) = delete;
  WorkResult(WorkResult&& other) noexcept;
  WorkResult& operator=(WorkResult&& other) noexcept;
  ~WorkResult();
};

/// Runs `work` in a copy of this process (made by fork: the work sees this
/// process's memory as it was, and its own writes stay its own but for `out`,
/// which is shared), while this thread listens for the run's stop or
/// `stopped()`; a stop ends the copy at once. `progress` hears the work's
/// progress on this thread; `forked` runs here once the copy exists (to let go
/// of what only the copy still needs). Where no copy can be made, the work runs
/// here. The work must use nothing another thread may hold a lock on (memory
/// allocation excepted): it runs in a copy of this thread alone. Nothing when
/// stopped.
std::optional<WorkResult> run_stoppable(std::size_t room, const Work& work, const WorkProgress& progress = {},
                                        const std::function<bool()>& stopped = {},
                                        const std::function<void()>& forked = {});

}  // namespace pellucora_codec::detail
