#include "pellucora/tools/tool_runner.hpp"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "pellucora/core/kinds.hpp"
#include "pellucora/core/naming.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/tools/discovery.hpp"

namespace pellucora_tools {

using namespace pellucora_core;

namespace fs = std::filesystem;
using pellucora_platform::trim_ascii;

namespace {

/// The tool a program is, by the names it is looked for under; ffprobe counts
/// as FFmpeg, and any other program as our own.
Tool tool_of_program(const fs::path& program) {
  std::string name = program.filename().string();
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  if (name == "ffprobe") return Tool::FFmpeg;
  for (Tool tool : {Tool::FFmpeg, Tool::Ghostscript, Tool::LibreOffice, Tool::HeifConvert}) {
    for (std::string_view candidate : tool_candidate_names(tool))
      if (name == candidate) return tool;
  }
  return Tool::Builtin;
}

}  // namespace

ToolRun tool_command(const fs::path& program, std::vector<std::string> args, bool low_priority) {
  ToolRun run;
  run.program = program;
  run.args = std::move(args);
  run.low_priority = low_priority;
  run.out = Capture::All;
  run.err = Capture::All;
  run.time_limit = tool_time_limit(tool_of_program(program), argument_file_bytes(run.args));
  return run;
}

std::chrono::seconds tool_time_limit(Tool tool, std::uint64_t input_bytes, std::optional<double> media_seconds) {
  const double bytes = static_cast<double>(input_bytes);
  const double mib = bytes / 1048576.0;
  double seconds = 120;
  switch (tool) {
    case Tool::FFmpeg: {
      // 64 kbit/s: a file of unknown length plays at least this long.
      double length = bytes / 8000.0;
      if (media_seconds && *media_seconds > length) length = *media_seconds;
      seconds = 600 + 30 * length;
      break;
    }
    case Tool::Ghostscript: seconds = 120 + 60 * mib; break;
    case Tool::HeifConvert: seconds = 60 + 30 * mib; break;
    case Tool::LibreOffice:
    case Tool::Builtin: seconds = 120 + std::min(2 * std::floor(bytes / 1048576.0), 480.0); break;
  }
  // A week: past it nothing is real work, and the count stays far from overflow.
  constexpr double kLongest = 7 * 24 * 3600.0;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongest)));
}

std::uint64_t argument_file_bytes(std::span<const std::string> args) {
  std::uint64_t total = 0;
  for (const auto& arg : args) {
    if (!arg.starts_with('/')) continue;
    struct stat st {};
    if (::stat(arg.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

std::string timed_out_text(std::string_view tool_name, std::chrono::milliseconds limit) {
  const auto seconds = (std::max<std::int64_t>(limit.count(), 0) + 999) / 1000;
  return fmt::format("{} did not finish within {} s", tool_name, seconds);
}

EngineError run_failure_error(Tool tool, const RunFailure& failure, std::optional<std::chrono::milliseconds> limit) {
  const std::string name(tool_display_name(tool));
  switch (failure.kind) {
    case RunFailure::Kind::NotStarted:
      return EngineError::failed(engine_error_message(EngineError::io(failure.error)), name);
    case RunFailure::Kind::Cancelled: return EngineError::cancelled();
    case RunFailure::Kind::TimedOut:
      return EngineError::failed(timed_out_text(name, limit.value_or(std::chrono::milliseconds(0))), name);
    case RunFailure::Kind::Io: break;
  }
  return EngineError::io(failure.error ? failure.error : std::make_error_code(std::errc::io_error));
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

/// True when FFmpeg's picture-sequence reader takes the path for a numbered
/// series, by FFmpeg's own test: exactly one frame number ("%d", "%03d"), and
/// no other "%" than "%%" (so "50%.png" or "%d-%d.png" are names to it).
bool has_frame_number(std::string_view path) {
  bool found = false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    std::size_t j = i + 1;
    while (j < path.size() && path[j] >= '0' && path[j] <= '9') ++j;
    if (j == path.size()) return false;
    if (path[j] == 'd') {
      if (found) return false;
      found = true;
    } else if (path[j] != '%') {
      return false;
    }
    i = j;
  }
  return found;
}

template <typename Word>
std::vector<std::string> build_args(Tool tool, std::span<const Word> tmpl, std::span<const fs::path> inputs,
                                    const fs::path& output, OutputArg form, std::string_view input_format) {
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
    case Tool::HeifConvert: break;
  }
  std::string out_text = path_arg(tool, output);
  if (tool == Tool::Ghostscript && form == OutputArg::Path) out_text = escape_percent(fs::path(out_text)).string();
  for (const auto& w : tmpl) {
    const std::string_view word(w);
    if (word == "{in}") {
      // The name of one picture after "-i" is read literally, never as a pattern. A
      // format told is FFmpeg's reader for it, which never reads a name as a pattern.
      if (tool == Tool::FFmpeg && inputs.size() == 1 && !out.empty() && out.back() == "-i") {
        std::vector<std::string> before = literal_input_options(inputs.front());
        if (!input_format.empty()) before = {"-f", std::string(input_format)};
        out.insert(out.end() - 1, before.begin(), before.end());
      }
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

std::vector<std::string> literal_input_options(const fs::path& input) {
  // FFmpeg's picture-sequence reader claims a path by its extension when the
  // path holds a frame number anywhere, a folder's name included. Pictures in
  // formats that have a reader of their own (GIF, ICO, APNG, AVIF, HEIF) never reach
  // it, and those readers, like every reader of a path without a frame number,
  // refuse the option.
  const fs::path path = absolute_for_tool(input);
  if (!has_frame_number(path.native())) return {};
  if (pellucora_core::file_kind(path) != pellucora_core::FileKind::Image) return {};
  static constexpr std::string_view kOwnReaders[] = {"gif", "ico", "cur", "avif", "avifs", "apng", "heic", "heif"};
  const std::string ext = pellucora_core::lowercase_extension(path);
  if (std::find(std::begin(kOwnReaders), std::end(kOwnReaders), ext) != std::end(kOwnReaders)) return {};
  return {"-pattern_type", "none"};
}

std::vector<std::string> ffmpeg_input_args(const fs::path& input) {
  std::vector<std::string> out = literal_input_options(input);
  out.emplace_back("-i");
  out.push_back(absolute_for_tool(input).string());
  return out;
}

std::vector<std::string> build_tool_args(Tool tool, std::span<const std::string_view> tmpl,
                                         std::span<const fs::path> inputs, const fs::path& output, OutputArg form,
                                         std::string_view input_format) {
  return build_args(tool, tmpl, inputs, output, form, input_format);
}

std::vector<std::string> build_tool_args(Tool tool, std::span<const std::string> tmpl, std::span<const fs::path> inputs,
                                         const fs::path& output, OutputArg form, std::string_view input_format) {
  return build_args(tool, tmpl, inputs, output, form, input_format);
}

std::optional<std::uint64_t> progress_time_us(std::string_view line) {
  constexpr std::string_view key = "out_time_us=";
  if (!line.starts_with(key)) return std::nullopt;
  std::string_view value = trim_ascii(line.substr(key.size()));
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t us = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), us);
  if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
  return us;
}

std::optional<double> GhostscriptPages::read(std::string_view line) {
  auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
  };
  line = trim_ascii(line);
  constexpr std::string_view kRange = "Processing pages ";
  constexpr std::string_view kThrough = " through ";
  if (line.starts_with(kRange) && line.ends_with('.')) {
    const std::string_view rest = line.substr(kRange.size(), line.size() - kRange.size() - 1);
    const auto through = rest.find(kThrough);
    if (through == std::string_view::npos) return std::nullopt;
    const auto a = number(rest.substr(0, through));
    const auto b = number(rest.substr(through + kThrough.size()));
    if (a && b && *a <= *b) {
      first_ = *a;
      last_ = *b;
    }
    return std::nullopt;
  }
  constexpr std::string_view kPage = "Page ";
  if (!line.starts_with(kPage) || last_ == 0) return std::nullopt;
  const auto page = number(line.substr(kPage.size()));
  if (!page || *page < first_ || *page > last_) return std::nullopt;
  const double share = static_cast<double>(*page - first_) / static_cast<double>(last_ - first_ + 1);
  return std::min(share, 0.99);
}

float progress_share(std::uint64_t us, double duration) {
  double f = static_cast<double>(us) / 1'000'000.0 / duration;
  if (!(f >= 0.0)) f = 0.0;
  if (f > 0.99) f = 0.99;
  return static_cast<float>(f);
}

std::optional<float> progress_fraction(std::string_view line, double duration) {
  auto us = progress_time_us(line);
  if (!us) return std::nullopt;
  return progress_share(*us, duration);
}

std::string read_tail(int fd) {
  constexpr std::size_t kTail = 2048;
  std::string tail;
  char buf[8192];
  for (;;) {
    const auto n = pellucora_platform::read_some(fd, buf, sizeof buf);
    if (!n || *n == 0) break;
    tail.append(buf, *n);
    if (tail.size() > 4 * kTail) tail.erase(0, tail.size() - kTail);
  }
  if (fd >= 0) ::close(fd);
  if (tail.size() > kTail) tail.erase(0, tail.size() - kTail);
  return pellucora_platform::lossy_utf8(tail);
}

std::string crash_text(std::string_view tool_name, int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  if (!abbrev) return fmt::format("{} crashed (signal {})", tool_name, signal);
  return fmt::format("{} crashed (signal {}, SIG{})", tool_name, signal, abbrev);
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

std::optional<std::string> unfinished_output_line(std::string_view tail) {
  for (auto line : pellucora_platform::split_lines(tail)) {
    const std::string_view l = trim_ascii(line);
    if (l.starts_with("Error writing trailer of ") || l.starts_with("Error closing file "))
      return pellucora_platform::cut_with_ellipsis(l, 140);
  }
  return std::nullopt;
}

bool ghostscript_wants_password(std::string_view err) {
  return err.find("This file requires a password for access") != std::string_view::npos;
}

namespace {

EngineResult<void> finish_run(Tool tool, const ToolRun& run, RunResult ended, const ProgressFn& progress) {
  const std::string name(tool_display_name(tool));
  if (!ended) return std::unexpected(run_failure_error(tool, ended.error(), run.time_limit));
  // Ghostscript ends with 0 on a PDF it cannot open without a password, after
  // writing a blank page or nothing at all.
  if (tool == Tool::Ghostscript && ghostscript_wants_password(ended->err))
    return std::unexpected(EngineError::failed(std::string(kPasswordProtectedText), name));
  if (ended->exit_code == 0) {
    if (tool == Tool::FFmpeg) {
      if (auto lost = unfinished_output_line(ended->err)) return std::unexpected(EngineError::failed(*lost, name));
    }
    if (progress) progress(1.0f);
    return {};
  }
  // A tool that a signal ended often leaves no line of its own, or one that
  // hides the crash.
  if (ended->signal != 0) return std::unexpected(EngineError::failed(crash_text(name, ended->signal), name));
  return std::unexpected(EngineError::failed(failure_text(ended->err), name));
}

ToolRun watched_conversion(const fs::path& program, std::vector<std::string> args, const CancelFlag& cancel,
                           const ProgressFn& progress) {
  ToolRun run = tool_command(program, std::move(args), true);
  run.out = Capture::Progress;
  run.err = Capture::Tail;
  run.cancel = cancel;
  run.progress = progress;
  return run;
}

}  // namespace

EngineResult<void> run_tool(Tool tool, const fs::path& program, std::vector<std::string> args,
                            std::optional<double> duration, const CancelFlag& cancel, const ProgressFn& progress,
                            ToolRunner& runner) {
  // Ghostscript reports each page it starts unless told to be quiet: a
  // watched run lets it, and a long PDF shows how far it got.
  const bool pages = tool == Tool::Ghostscript && progress;
  if (pages) std::erase(args, std::string("-dQUIET"));
  ToolRun run = watched_conversion(program, std::move(args), cancel, progress);
  run.duration = duration;
  run.ghostscript_pages = pages;
  run.time_limit = tool_time_limit(tool, argument_file_bytes(run.args), duration);
  return finish_run(tool, run, runner.run(run), progress);
}

EngineResult<void> run_tool(Tool tool, const fs::path& program, std::vector<std::string> args,
                            std::shared_future<std::optional<double>> later_duration, const CancelFlag& cancel,
                            const ProgressFn& progress, ToolRunner& runner) {
  ToolRun run = watched_conversion(program, std::move(args), cancel, progress);
  run.later_duration = std::move(later_duration);
  // The length is not known yet: the limit goes by the size alone, which is
  // taken at a low bit rate and so is already generous.
  run.time_limit = tool_time_limit(tool, argument_file_bytes(run.args));
  return finish_run(tool, run, runner.run(run), progress);
}

}  // namespace pellucora_tools
