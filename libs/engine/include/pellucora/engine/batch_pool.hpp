#pragma once
/// The worker pool of a batch: one job per file on worker threads, each taking
/// the next file from a shared counter and reporting started, progress and
/// done events back to the thread that waits for the batch.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "pellucora/core/kinds.hpp"
#include "pellucora/core/progress.hpp"
#include "pellucora/engine/failure.hpp"

namespace pellucora_engine {

/// Workers for the tool the work starts: FFmpeg 2, Ghostscript min(P, 4),
/// LibreOffice 1, else min(P, 6); `-j N` gives max(1, min(N, 2P)) except for
/// LibreOffice; never more than the files (at least 1).
std::size_t worker_count(std::optional<pellucora_core::Tool> tool, std::optional<std::uint64_t> jobs,
                         std::size_t processors, std::size_t files);

/// What a worker tells the waiting thread about one file.
struct PoolEvent {
  enum class Kind : std::uint8_t { Started, Progress, Done };
  Kind kind = Kind::Started;
  std::size_t index = 0;
  std::optional<float> fraction;       ///< Progress
  std::optional<FileOutcome> outcome;  ///< Done
};

struct PoolOptions {
  std::size_t workers = 1;
  bool fail_fast = false;  ///< no file starts once one has failed
  std::chrono::milliseconds tick{120};
};

/// Runs `job` for the files 0 .. count-1 on `options.workers` threads until every
/// file is taken, the cancel flag is set or, with `fail_fast`, a file failed.
/// `on_event` sees each event on the calling thread; `on_tick` runs after each
/// event and after each `tick` without one. Returns every file's outcome, none
/// for a file that never started.
std::vector<std::optional<FileOutcome>> run_pool(
    std::size_t count, const PoolOptions& options, const pellucora_core::CancelFlag& cancel,
    const std::function<FileOutcome(std::size_t index, const pellucora_core::ProgressFn& progress)>& job,
    const std::function<void(const PoolEvent& event)>& on_event, const std::function<void()>& on_tick);

}  // namespace pellucora_engine
