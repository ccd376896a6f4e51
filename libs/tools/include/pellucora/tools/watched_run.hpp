#pragma once
/// One run of an external program from start to end: what it is given, which
/// of its outputs are kept, and how it is watched (cancel, time limit,
/// FFmpeg's progress report). Every program the tools library starts (the
/// tool runs, the probes, LibreOffice) goes through one of these.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pellucora/core/progress.hpp"

namespace pellucora_tools {

/// What becomes of one output stream of the program.
enum class Capture : std::uint8_t {
  Discard,   ///< the null device
  All,       ///< every byte, kept as written
  Tail,      ///< read to the end; the last 2048 bytes kept, as text (invalid UTF-8 replaced)
  Progress,  ///< standard output only: FFmpeg's "-progress" lines, turned into fractions
  Stream,    ///< standard output only: handed to `out_sink` block by block as it arrives, not kept
};

/// One program run as the caller asks for it.
struct ToolRun {
  std::filesystem::path program;
  std::vector<std::string> args;  ///< without the program name; each one argument
  bool low_priority = false;      ///< conversions run at below-normal priority, probes at normal
  /// Written to standard input, which is then closed; none: the null device.
  std::optional<std::string> input;
  Capture out = Capture::All;
  Capture err = Capture::All;
  /// With `out` Progress: the input's length in seconds that turns "out_time_us="
  /// into a fraction; without it no fraction is reported.
  std::optional<double> duration;
  /// With `out` Progress and no `duration`: the length, still being measured
  /// while the program runs. The values read before it is known are held
  /// back, and the newest of them is reported once it is; a length of none
  /// gives no fraction.
  std::shared_future<std::optional<double>> later_duration;
  /// With `out` Progress: the lines are Ghostscript's page report instead of
  /// FFmpeg's ("Processing pages 1 through 40.", then "Page N" as each page
  /// starts); the fraction is the share of the pages finished, and `duration`
  /// is not needed.
  bool ghostscript_pages = false;
  /// With `out` Stream: called on a reader thread with each block of standard
  /// output (at most 64 KiB) in order, while the other stream is read too.
  std::function<void(std::string_view)> out_sink;
  /// Polled while the program runs; once set, its process group is killed.
  std::optional<pellucora_core::CancelFlag> cancel;
  /// Once it has started: none, then the newest fraction at most once per 60 ms.
  pellucora_core::ProgressFn progress;
  /// Past it the program's process group is killed.
  std::optional<std::chrono::milliseconds> time_limit;
};

/// How a run that got to its end ended, and what it wrote.
struct ToolOutcome {
  int exit_code = 0;  ///< its exit status; 128 + N when signal N ended it
  int signal = 0;     ///< the signal that ended it; 0 when it exited
  std::string out;    ///< standard output as captured (empty for Discard, Progress and Stream)
  std::string err;    ///< standard error as captured
  bool succeeded() const { return signal == 0 && exit_code == 0; }
};

/// Why a run did not get to its end.
struct RunFailure {
  enum class Kind : std::uint8_t {
    NotStarted,  ///< the program could not be started (`error` says why)
    Cancelled,   ///< the cancel flag was set; the program was killed and reaped
    TimedOut,    ///< it ran past its time limit; killed and reaped
    Io,          ///< its state could not be queried (`error`)
  };
  Kind kind = Kind::NotStarted;
  std::error_code error;
};

using RunResult = std::expected<ToolOutcome, RunFailure>;

/// Starts the program (argument vector, no shell; its own process group),
/// reads every captured stream on a thread of its own so a full pipe never
/// blocks it, and waits for its end, for the cancel flag or for the time
/// limit. After a cancel or a timeout the readers are left to end by
/// themselves when the pipes close.
RunResult run_watched(const ToolRun& run);

/// The seam through which every external program is run. The system's runner
/// starts real processes with `run_watched`; tests hand the code a
/// `FakeToolRunner` instead, which records each run and plays back a script.
/// A runner may be used from several threads at once.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  virtual RunResult run(const ToolRun& run) = 0;
};

/// The runner that starts real processes. It holds no state.
ToolRunner& system_runner();

}  // namespace pellucora_tools
