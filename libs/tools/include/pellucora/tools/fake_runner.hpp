#pragma once
/// A stand-in for the system's runner in tests: it starts nothing, records
/// every run's argument vector and plays back what the test scripted, in
/// process, so tests of our command lines need no stand-in programs, no
/// environment variables and no ordering between them.
///
///   FakeToolRunner runner;
///   runner.on("ffmpeg", {.exit_code = 1, .err = "[mp4 @ 0x1] Could not write header\n"});
///   ToolPaths tools;
///   tools.ffmpeg = "/usr/bin/ffmpeg";
///   tools.runner = &runner;
///   ... run the code under test ...
///   EXPECT_EQ(runner.runs().at(0).args, (std::vector<std::string>{...}));
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pellucora/tools/watched_run.hpp"

namespace pellucora_tools {

class FakeToolRunner final : public ToolRunner {
 public:
  /// What one scripted run does, in this order: it cannot start; or it
  /// reports none and stops at a set cancel flag; then its effect; then its
  /// progress; then it runs until stopped, or ends with its exit status.
  struct Script {
    int exit_code = 0;
    int signal = 0;   ///< ended by this signal: the exit code is then 128 + it
    std::string out;  ///< its standard output ("out_time_us=" lines give progress)
    std::string err;  ///< its standard error
    /// What it does to files, such as writing its output; see `writes_output`.
    std::function<void(const ToolRun&)> effect;
    /// Runs until it is stopped: Cancelled when its cancel flag is set by the
    /// end of its effect; else with a time limit, or with neither, it is at
    /// once past its limit (TimedOut); else it waits for the flag.
    bool until_stopped = false;
    /// Set: the program cannot be started, with this error.
    std::optional<std::errc> start_error;
  };

  /// One run as it was asked for.
  struct Recorded {
    std::string program;  ///< the program's path as given
    std::vector<std::string> args;
    bool low_priority = false;
    std::optional<std::string> input;
    Capture out = Capture::All;
    Capture err = Capture::All;
    std::optional<double> duration;  ///< given, or measured while it ran (see `duration_later`)
    bool duration_later = false;     ///< the length was measured while the program ran
    std::optional<std::chrono::milliseconds> time_limit;
    bool cancellable = false;
    bool ghostscript_pages = false;  ///< Ghostscript's page report read as progress
    /// The program's file name ("ffmpeg", "ffprobe", "gs", "soffice").
    std::string name() const;
  };

  /// Runs of the program with this file name play `script`. Later rules win.
  void on(std::string_view program, Script script);
  /// The same, only for runs that have `word` as one of their arguments.
  void on(std::string_view program, std::string_view word, Script script);

  /// Every run so far, in order.
  std::vector<Recorded> runs() const;
  /// The argument vectors of the runs of one program (by file name), in order.
  std::vector<std::vector<std::string>> args_of(std::string_view program) const;

  RunResult run(const ToolRun& run) override;

  /// FFmpeg's "-progress" report with these "out_time_us=" values, as `out`.
  static std::string progress_report(const std::vector<std::string>& out_time_us);
  /// An effect that writes `text` to the run's output: the argument after "-o"
  /// (Ghostscript), else the last argument. With `pages`, the output is a
  /// numbered pattern: "%03d" becomes 001, 002 ... and "%%" becomes "%".
  static std::function<void(const ToolRun&)> writes_output(std::string text, int pages = 0);

 private:
  struct Rule {
    std::string program, word;
    Script script;
  };
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<Recorded> runs_;
};

}  // namespace pellucora_tools
