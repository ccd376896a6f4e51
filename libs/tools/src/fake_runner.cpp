#include "pellucora/tools/fake_runner.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "pellucora/platform/text.hpp"
#include "pellucora/tools/tool_runner.hpp"

namespace pellucora_tools {

namespace fs = std::filesystem;

namespace {

// Only the file name counts, so "/usr/bin/ffmpeg" and "ffmpeg" both match a rule for "ffmpeg".
std::string file_name(const fs::path& program) { return program.filename().string(); }

/// What the real runner would hand back for one stream written as `bytes`.
std::string captured(Capture capture, const std::string& bytes) {
  // With Tail, a 5000-byte stream keeps its last 2048 bytes, and a multibyte character cut at the
  // front goes through lossy_utf8.
  switch (capture) {
    case Capture::All: return bytes;
    case Capture::Tail: {
      constexpr std::size_t kTail = 2048;
      std::string_view tail(bytes);
      if (tail.size() > kTail) tail.remove_prefix(tail.size() - kTail);
      return pellucora_platform::lossy_utf8(tail);
    }
    // These modes hand output to a callback or drop it, so nothing is captured.
    case Capture::Discard:
    case Capture::Progress:
    case Capture::Stream: return {};
  }
  return {};
}

}  // namespace

std::string FakeToolRunner::Recorded::name() const { return file_name(program); }

// An empty word makes the rule match whatever the arguments are.
void FakeToolRunner::on(std::string_view program, Script script) { on(program, {}, std::move(script)); }

void FakeToolRunner::on(std::string_view program, std::string_view word, Script script) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::string(program), std::string(word), std::move(script)});
}

// Returns a copy taken under the lock, so a test can read it while other threads still call run.
std::vector<FakeToolRunner::Recorded> FakeToolRunner::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

std::vector<std::vector<std::string>> FakeToolRunner::args_of(std::string_view program) const {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : runs())
    if (r.name() == program) out.push_back(r.args);
  return out;
}

RunResult FakeToolRunner::run(const ToolRun& run) {
  // A length still being measured is waited for here, so a test sees what the
  // real runner reports once the length is known, in a fixed order.
  std::optional<double> duration = run.duration;
  // get() blocks until the measured length arrives; the record notes that the length came late.
  const bool later = !duration && run.later_duration.valid();
  if (later) duration = run.later_duration.get();
  Script script;
  {
    std::lock_guard lock(mutex_);
    runs_.push_back({run.program.string(), run.args, run.low_priority, run.input, run.out, run.err, duration, later,
                     run.time_limit, run.cancel.has_value(), run.ghostscript_pages});
    const std::string name = file_name(run.program);
    // Newest rule first, so a later on() for the same program wins; with no match the script stays
    // default-constructed.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (it->program != name) continue;
      if (!it->word.empty() && std::find(run.args.begin(), run.args.end(), it->word) == run.args.end()) continue;
      script = it->script;
      break;
    }
  }
  if (script.start_error) return std::unexpected(RunFailure{RunFailure::Kind::NotStarted,
                                                            std::make_error_code(*script.start_error)});
  // Progress is reset to unknown before any fraction is reported.
  if (run.progress) run.progress(std::nullopt);
  auto cancelled = [&] { return run.cancel && run.cancel->is_set(); };
  if (cancelled()) return std::unexpected(RunFailure{RunFailure::Kind::Cancelled, {}});
  if (script.effect) script.effect(run);
  // Ghostscript page reports take precedence over duration-based fractions when both are possible.
  if (run.out == Capture::Progress && run.ghostscript_pages && run.progress) {
    GhostscriptPages report;
    for (auto line : pellucora_platform::split_lines(script.out)) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto f = report.read(line)) run.progress(static_cast<float>(*f));
    }
  } else if (run.out == Capture::Progress && duration && run.progress) {
    for (auto line : pellucora_platform::split_lines(script.out)) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto f = progress_fraction(line, *duration)) run.progress(*f);
    }
  }
  if (run.out == Capture::Stream && run.out_sink) {
    // In odd-sized blocks, as a pipe may cut them.
    std::string_view rest(script.out);
    // Block sizes grow 1, 4, 13, 40, 121…; a 20-byte output is sent as 1, 4, 13 and the last 2.
    for (std::size_t size = 1; !rest.empty(); size = size * 3 + 1) {
      const std::size_t n = std::min(size, rest.size());
      run.out_sink(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  // A never-ending process: a cancel flag with no time limit is polled every millisecond until
  // set; otherwise the run reports a timeout.
  if (script.until_stopped) {
    // A flag set by now stops it before any limit would.
    if (cancelled()) return std::unexpected(RunFailure{RunFailure::Kind::Cancelled, {}});
    if (run.cancel && !run.time_limit) {
      while (!cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return std::unexpected(RunFailure{RunFailure::Kind::Cancelled, {}});
    }
    return std::unexpected(RunFailure{RunFailure::Kind::TimedOut, {}});
  }
  ToolOutcome outcome;
  outcome.signal = script.signal;
  // A signal turns into the shell-style exit code: signal 9 gives 137.
  outcome.exit_code = script.signal ? 128 + script.signal : script.exit_code;
  outcome.out = captured(run.out, script.out);
  outcome.err = captured(run.err, script.err);
  return outcome;
}

std::string FakeToolRunner::progress_report(const std::vector<std::string>& out_time_us) {
  std::string text;
  // One FFmpeg-style progress block per value, each a single frame.
  for (const auto& us : out_time_us) text += fmt::format("frame=1\nout_time_us={}\nprogress=continue\n", us);
  return text;
}

// The output path is the value after the last "-o", else the last argument. With pages, "%03d"
// becomes the page number and "%%" a percent sign: "p-%03d.png" with 2 pages writes p-001.png and
// p-002.png, each holding "text page n".
std::function<void(const ToolRun&)> FakeToolRunner::writes_output(std::string text, int pages) {
  return [text = std::move(text), pages](const ToolRun& run) {
    std::string out;
    for (std::size_t i = 0; i < run.args.size(); ++i) {
      if (run.args[i] == "-o" && i + 1 < run.args.size()) out = run.args[i + 1];
    }
    if (out.empty() && !run.args.empty()) out = run.args.back();
    if (out.empty()) return;
    if (pages <= 0) {
      std::ofstream(out, std::ios::binary) << text;
      return;
    }
    for (int n = 1; n <= pages; ++n) {
      std::string file;
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (out.compare(i, 4, "%03d") == 0) {
          file += fmt::format("{:03}", n);
          i += 3;
        } else if (out.compare(i, 2, "%%") == 0) {
          file += '%';
          i += 1;
        } else {
          file += out[i];
        }
      }
      std::ofstream(file, std::ios::binary) << fmt::format("{} page {}", text, n);
    }
  };
}

}  // namespace pellucora_tools
