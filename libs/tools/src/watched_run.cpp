#include "pellucora/tools/watched_run.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pellucora/core/cleanup.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/process.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/tools/tool_runner.hpp"

namespace pellucora_tools {

namespace {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// The "out_time_us=" values sent from the progress reader to the waiting
/// thread, which turns them into fractions once it knows the length.
class ProgressChannel {
 public:
  void send(std::uint64_t us) {
    std::lock_guard lock(mutex_);
    newest_ = us;
  }
  /// The newest value sent since the last take, if any.
  std::optional<std::uint64_t> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(newest_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<std::uint64_t> newest_;
};

/// Thread body: reads FFmpeg's "-progress" lines from `fd` to the end and,
/// when `wanted`, sends each "out_time_us=" value. Ghostscript's page report
/// is sent as millionths of the pages finished, for a length of 1. Closes `fd`.
void read_progress(bool wanted, bool pages, const std::shared_ptr<ProgressChannel>& channel, int fd) {
  std::string pending;
  char buf[8192];
  GhostscriptPages report;
  auto handle_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // FFmpeg's progress lines are ASCII; a line that is not UTF-8 is skipped, and
    // the pipe is still read to its end so the tool never blocks on it.
    if (!wanted || !pellucora_platform::is_valid_utf8(line)) return;
    if (pages) {
      if (auto done = report.read(line)) channel->send(static_cast<std::uint64_t>(*done * 1'000'000.0));
    } else if (auto us = progress_time_us(line)) {
      channel->send(*us);
    }
  };
  for (;;) {
    const auto n = pellucora_platform::read_some(fd, buf, sizeof buf);
    if (!n || *n == 0) break;
    pending.append(buf, *n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      handle_line(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
  }
  if (!pending.empty()) handle_line(pending);
  ::close(fd);
}

pellucora_platform::Stdio stdio_for(Capture c) {
  return c == Capture::Discard ? pellucora_platform::Stdio::Null : pellucora_platform::Stdio::Pipe;
}

/// Counts the pipe threads of one run that have not ended yet, so the waiting
/// thread can wait for them with a limit.
class OpenPipes {
 public:
  void opened() {
    std::lock_guard lock(mutex_);
    ++open_;
  }
  void closed() {
    std::lock_guard lock(mutex_);
    --open_;
    changed_.notify_all();
  }
  /// True when every pipe thread has ended by `deadline`.
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return open_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int open_ = 0;
};

/// The caller's sink of a streamed output, which may point into the caller's
/// own frame: once the run has returned without waiting for its reader (a
/// cancel, a timeout), no block may reach it any more.
class SinkGate {
 public:
  explicit SinkGate(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}
  /// False once closed: the reader stops.
  bool pass(std::string_view block) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (sink_) sink_(block);
    return true;
  }
  /// Waits for a block being handed over, then lets none through.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  std::function<void(std::string_view)> sink_;
  bool closed_ = false;
};

/// Thread body: hands every block read from `fd` to `gate`, then closes it.
void stream_blocks(int fd, SinkGate& gate) {
  std::vector<char> block(64 * 1024);
  for (;;) {
    const auto n = pellucora_platform::read_some(fd, block.data(), block.size());
    if (!n || *n == 0) break;
    if (!gate.pass(std::string_view(block.data(), *n))) break;
  }
  ::close(fd);
}

/// A reader of one pipe. Its buffer is shared with the thread, so a reader left
/// behind after a kill never writes into freed memory.
struct Reader {
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  std::shared_ptr<SinkGate> gate;
  std::thread thread;
};

Reader start_reader(Capture capture, int fd, bool progress_wanted, bool pages,
                    const std::shared_ptr<ProgressChannel>& channel, const std::shared_ptr<OpenPipes>& pipes,
                    std::function<void(std::string_view)> sink = {}) {
  Reader r;
  if (fd < 0) return r;
  pipes->opened();
  if (capture == Capture::Stream) r.gate = std::make_shared<SinkGate>(std::move(sink));
  r.thread = std::thread([capture, fd, progress_wanted, pages, channel, pipes, text = r.text, gate = r.gate] {
    switch (capture) {
      case Capture::All: pellucora_platform::read_all_and_close(fd, *text); break;
      case Capture::Tail: *text = read_tail(fd); break;
      case Capture::Progress: read_progress(progress_wanted, pages, channel, fd); break;
      case Capture::Stream: stream_blocks(fd, *gate); break;
      case Capture::Discard: ::close(fd); break;
    }
    pipes->closed();
  });
  return r;
}

/// Thread body: writes the bytes to the child's standard input and closes it.
/// A child that stops reading ends the writing quietly (SIGPIPE is ignored).
void feed(int fd, std::shared_ptr<const std::string> bytes, std::shared_ptr<OpenPipes> pipes) {
  (void)pellucora_platform::write_all(fd, *bytes);
  ::close(fd);
  pipes->closed();
}

/// How long the pipes may stay open once the program itself has ended. A
/// program that leaves a child of its own behind (`sleep &` in a wrapper
/// script) would otherwise keep them open, and the run waiting, for ever.
constexpr milliseconds kPipeGrace{2000};

/// After the program's end: waits for its pipes to close, still watching the
/// cancel flag and the time limit, at most `kPipeGrace`; then kills what is
/// left of its process group, whose members are what holds them. False when
/// the pipes are still open after that (a helper that left the group).
bool wait_for_pipes(pellucora_platform::Child& child, const ToolRun& run, OpenPipes& pipes, Clock::time_point start) {
  auto deadline = Clock::now() + kPipeGrace;
  if (run.time_limit && start + *run.time_limit < deadline) deadline = start + *run.time_limit;
  for (;;) {
    const auto step = std::min(deadline, Clock::now() + milliseconds(10));
    if (pipes.wait_until(step)) return true;
    if (Clock::now() >= deadline || (run.cancel && run.cancel->is_set())) break;
  }
  child.kill_group();
  return pipes.wait_until(Clock::now() + kPipeGrace);
}

/// Waits for the child's end while watching the cancel flag and the time
/// limit, and forwards the newest progress fraction at most once per 60 ms.
/// The flag is looked at before the child, so a run started after a cancel
/// stops at once.
std::expected<int, RunFailure> wait_for_tool(pellucora_platform::Child& child, const ToolRun& run,
                                             ProgressChannel& channel, Clock::time_point start) {
  const bool watched = run.cancel || run.time_limit || run.progress;
  if (!watched) {
    auto code = child.wait();
    if (!code) return std::unexpected(RunFailure{RunFailure::Kind::Io, code.error()});
    return *code;
  }
  if (run.progress) run.progress(std::nullopt);
  auto stop = [&](RunFailure::Kind kind) {
    child.kill_group();
    (void)child.wait();
    return std::unexpected(RunFailure{kind, {}});
  };
  std::optional<double> length = run.ghostscript_pages ? std::optional<double>(1.0) : run.duration;
  bool length_pending = !length && run.later_duration.valid();
  // The newest value, kept while the length is still unknown.
  std::uint64_t held_us = 0;
  bool holding = false;
  auto forward_progress = [&] {
    if (length_pending && run.later_duration.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      length = run.later_duration.get();
      length_pending = false;
    }
    if (auto us = channel.take()) {
      held_us = *us;
      holding = true;
    }
    if (holding && length) run.progress(progress_share(held_us, *length));
    if (!length_pending) holding = false;
  };
  auto status = child.try_wait();
  for (unsigned tick = 0;; ++tick) {
    if (run.cancel && run.cancel->is_set()) return stop(RunFailure::Kind::Cancelled);
    if (run.time_limit && Clock::now() - start >= *run.time_limit) return stop(RunFailure::Kind::TimedOut);
    if (!status) return std::unexpected(RunFailure{RunFailure::Kind::Io, status.error()});
    if (*status) return **status;
    if (tick % 6 == 0 && run.progress) forward_progress();
    // Woken at once when the child ends; the flag is looked at every 10 ms,
    // so a cancel stops the tool well within a tenth of a second.
    status = child.wait_for(milliseconds(10));
  }
}

/// The program's own temporary folder, made before it starts and removed with
/// whatever it holds when the run ends in any way: Ghostscript and LibreOffice
/// leave their working files behind when they are killed. Listed for the
/// cleanup of a hard stop and, by its name, for the sweep of a later run.
class ToolTempFolder {
 public:
  ToolTempFolder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec || base.empty()) base = "/tmp";
    std::string name = (base / fmt::format("pellucora-tool-{}-XXXXXX", ::getpid())).string();
    // Private (0700) under a name no one can take first; without it the
    // program runs with the temporary folder it would have had.
    if (::mkdtemp(name.data()) == nullptr) return;
    path_ = name;
    pellucora_core::register_cleanup(path_);
  }
  ~ToolTempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    pellucora_core::unregister_cleanup(path_);
  }
  ToolTempFolder(const ToolTempFolder&) = delete;
  ToolTempFolder& operator=(const ToolTempFolder&) = delete;
  std::optional<fs::path> path() const { return path_.empty() ? std::nullopt : std::optional<fs::path>(path_); }

 private:
  fs::path path_;
};

}  // namespace

RunResult run_watched(const ToolRun& run) {
  // Removed after the child is reaped: declared before it.
  ToolTempFolder temp;
  pellucora_platform::Command cmd;
  cmd.temp_folder = temp.path();
  cmd.program = run.program;
  cmd.args = run.args;
  cmd.stdin_mode = run.input ? pellucora_platform::Stdio::Pipe : pellucora_platform::Stdio::Null;
  cmd.stdout_mode = stdio_for(run.out);
  const bool err_usable = run.err != Capture::Progress && run.err != Capture::Stream;
  cmd.stderr_mode = stdio_for(err_usable ? run.err : Capture::Discard);
  cmd.low_priority = run.low_priority;
  // A tool that quits early closes its input: the write must fail, not kill us.
  if (run.input) pellucora_platform::ignore_sigpipe();
  auto child = pellucora_platform::start_process(cmd);
  if (!child) return std::unexpected(RunFailure{RunFailure::Kind::NotStarted, child.error()});

  const auto start = Clock::now();
  auto channel = std::make_shared<ProgressChannel>();
  auto pipes = std::make_shared<OpenPipes>();
  const bool progress_wanted = run.progress && (run.duration || run.later_duration.valid() || run.ghostscript_pages);
  Reader out =
      start_reader(run.out, child->take_stdout(), progress_wanted, run.ghostscript_pages, channel, pipes, run.out_sink);
  Reader err = start_reader(run.err, child->take_stderr(), false, false, channel, pipes);
  std::thread writer;
  if (int in_fd = child->take_stdin(); in_fd >= 0) {
    pipes->opened();
    writer = std::thread(feed, in_fd, std::make_shared<const std::string>(*run.input), pipes);
  }
  auto leave_threads = [&] {
    if (out.gate) out.gate->close();
    for (std::thread* t : {&out.thread, &err.thread, &writer})
      if (t->joinable()) t->detach();
  };

  auto waited = wait_for_tool(*child, run, *channel, start);
  if (!waited) {
    // The group is dead; the threads end when its pipes close.
    leave_threads();
    return std::unexpected(waited.error());
  }
  if (!wait_for_pipes(*child, run, *pipes, start)) {
    // Something outside the group holds a pipe: what it wrote is not waited for.
    leave_threads();
    ToolOutcome outcome;
    outcome.exit_code = *waited;
    outcome.signal = child->end_signal();
    return outcome;
  }
  for (std::thread* t : {&out.thread, &err.thread, &writer})
    if (t->joinable()) t->join();
  ToolOutcome outcome;
  outcome.exit_code = *waited;
  outcome.signal = child->end_signal();
  if (run.out == Capture::All || run.out == Capture::Tail) outcome.out = std::move(*out.text);
  if (run.err == Capture::All || run.err == Capture::Tail) outcome.err = std::move(*err.text);
  return outcome;
}

namespace {

class SystemRunner final : public ToolRunner {
 public:
  RunResult run(const ToolRun& run) override { return run_watched(run); }
};

}  // namespace

ToolRunner& system_runner() {
  static SystemRunner runner;
  return runner;
}

}  // namespace pellucora_tools
