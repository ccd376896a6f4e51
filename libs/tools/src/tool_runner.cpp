#include "pellucora/tools/tool_runner.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <utility>

#include "pellucora/core/naming.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_tools {

using namespace pellucora_core;

namespace fs = std::filesystem;
using pellucora_platform::trim_ascii;

pellucora_platform::Command tool_command(const fs::path& program, std::vector<std::string> args, bool low_priority) {
  pellucora_platform::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.stdin_mode = pellucora_platform::Stdio::Null;
  cmd.stdout_mode = pellucora_platform::Stdio::Pipe;
  cmd.stderr_mode = pellucora_platform::Stdio::Pipe;
  cmd.low_priority = low_priority;
  return cmd;
}

std::vector<std::string> args_from_strs(std::span<const std::string_view> texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

std::vector<std::string> args_from_strings(std::span<const std::string> texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

namespace {

std::string path_arg(Tool tool, const fs::path& p) {
  if (tool != Tool::FFmpeg && tool != Tool::Ghostscript) return p.string();
  return absolute_for_tool(p).string();
}

template <typename Word>
std::vector<std::string> build_args(Tool tool, std::span<const Word> tmpl, std::span<const fs::path> inputs,
                                    const fs::path& output, OutputArg form) {
  std::vector<std::string> out;
  switch (tool) {
    case Tool::FFmpeg:
      out = {"-nostdin", "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-y"};
      break;
    case Tool::Ghostscript:
      out = {"-dBATCH", "-dNOPAUSE", "-dSAFER", "-dQUIET"};
      break;
    case Tool::LibreOffice:
    case Tool::Builtin:
      break;
  }
  std::string out_text = path_arg(tool, output);
  if (tool == Tool::Ghostscript && form == OutputArg::Path) out_text = escape_percent(fs::path(out_text)).string();
  for (const auto& w : tmpl) {
    const std::string_view word(w);
    if (word == "{in}") {
      for (const auto& in : inputs) out.push_back(path_arg(tool, in));
    } else if (word == "{out}") {
      // FFmpeg's image muxer reads "%d" in a single-picture output name as a frame
      // number, even inside a folder name, and would write elsewhere; "-update 1"
      // makes it take the name literally. Other muxers ignore the option.
      if (tool == Tool::FFmpeg && form == OutputArg::Path && out_text.find('%') != std::string::npos) {
        out.emplace_back("-update");
        out.emplace_back("1");
      }
      out.push_back(out_text);
    } else {
      out.emplace_back(word);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> build_tool_args(Tool tool, std::span<const std::string_view> tmpl,
                                         std::span<const fs::path> inputs, const fs::path& output, OutputArg form) {
  return build_args(tool, tmpl, inputs, output, form);
}

std::vector<std::string> build_tool_args(Tool tool, std::span<const std::string> tmpl,
                                         std::span<const fs::path> inputs, const fs::path& output, OutputArg form) {
  return build_args(tool, tmpl, inputs, output, form);
}

void ProgressChannel::send(float f) {
  std::lock_guard lock(mutex_);
  values_.push_back(f);
}

std::vector<float> ProgressChannel::drain() {
  std::lock_guard lock(mutex_);
  return std::exchange(values_, {});
}

std::optional<float> progress_fraction(std::string_view line, double duration) {
  constexpr std::string_view key = "out_time_us=";
  if (!line.starts_with(key)) return std::nullopt;
  std::string_view value = trim_ascii(line.substr(key.size()));
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t us = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), us);
  if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
  double f = static_cast<double>(us) / 1'000'000.0 / duration;
  if (!(f >= 0.0)) f = 0.0;
  if (f > 0.99) f = 0.99;
  return static_cast<float>(f);
}

void read_progress(std::optional<double> duration, std::shared_ptr<ProgressChannel> channel, int fd) {
  std::string pending;
  char buf[8192];
  auto handle_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // FFmpeg's progress lines are ASCII; a line that is not UTF-8 is skipped, and
    // the pipe is still read to its end so the tool never blocks on it.
    if (!duration || !pellucora_platform::is_valid_utf8(line)) return;
    if (auto f = progress_fraction(line, *duration)) channel->send(*f);
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      handle_line(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
  }
  if (!pending.empty()) handle_line(pending);
  ::close(fd);
}

std::string read_tail(int fd) {
  constexpr std::size_t kTail = 2048;
  std::string tail;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tail.append(buf, static_cast<std::size_t>(n));
    if (tail.size() > 4 * kTail) tail.erase(0, tail.size() - kTail);
  }
  if (fd >= 0) ::close(fd);
  if (tail.size() > kTail) tail.erase(0, tail.size() - kTail);
  return pellucora_platform::lossy_utf8(tail);
}

std::string failure_text(std::string_view tail) {
  std::string_view chosen;
  bool found = false;
  std::size_t end = tail.size();
  while (!found) {
    std::size_t nl = end == 0 ? std::string_view::npos : tail.rfind('\n', end - 1);
    std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = tail.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trim Unicode-agnostic white space as the tools print it (ASCII).
    std::string_view trimmed = trim_ascii(line);
    if (!trimmed.empty()) {
      chosen = trimmed;
      found = true;
      break;
    }
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  if (!found) return "unknown error";
  if (chosen.starts_with('[')) {
    auto pos = chosen.find("] ");
    if (pos != std::string_view::npos) chosen.remove_prefix(pos + 2);
  }
  return pellucora_platform::cut_with_ellipsis(chosen, 140);
}

EngineResult<bool> wait_for_tool(pellucora_platform::Child& child, const CancelFlag& cancel, ProgressChannel& channel,
                                 const ProgressFn& progress) {
  if (progress) progress(std::nullopt);
  while (!cancel.is_set()) {
    auto status = child.try_wait();
    if (!status) return std::unexpected(EngineError::io(status.error()));
    if (*status) return **status == 0;
    auto values = channel.drain();
    if (!values.empty() && progress) progress(values.back());
    // Progress is forwarded once per 60 ms; the flag and the child are looked at
    // every 10 ms, so a cancel stops the tool well within a tenth of a second and
    // a short run is not held up by the poll.
    for (int slice = 0; slice < 6 && !cancel.is_set(); ++slice) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto ended = child.try_wait();
      if (!ended || *ended) break;
    }
  }
  child.kill_group();
  (void)child.wait();
  return std::unexpected(EngineError::cancelled());
}

EngineResult<void> run_tool(Tool tool, const fs::path& program, std::vector<std::string> args,
                            std::optional<double> duration, const CancelFlag& cancel, const ProgressFn& progress) {
  const std::string name(tool_display_name(tool));
  auto child = pellucora_platform::start_process(tool_command(program, std::move(args), true));
  if (!child) return std::unexpected(EngineError::failed(engine_error_message(EngineError::io(child.error())), name));

  auto channel = std::make_shared<ProgressChannel>();
  const int out_fd = child->take_stdout();
  const int err_fd = child->take_stderr();
  // The readers own their pipe ends and keep their state alive themselves, so
  // after a cancel they can be left to end when the killed group's pipes close.
  auto tail = std::make_shared<std::string>();
  std::thread progress_reader(read_progress, duration, channel, out_fd);
  std::thread tail_reader([tail, err_fd] { *tail = read_tail(err_fd); });

  auto waited = wait_for_tool(*child, cancel, *channel, progress);
  if (!waited) {
    progress_reader.detach();
    tail_reader.detach();
    return std::unexpected(std::move(waited.error()));
  }
  progress_reader.join();
  tail_reader.join();
  if (*waited) {
    if (progress) progress(1.0f);
    return {};
  }
  return std::unexpected(EngineError::failed(failure_text(*tail), name));
}

}  // namespace pellucora_tools
