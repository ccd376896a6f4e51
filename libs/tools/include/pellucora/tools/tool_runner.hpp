#pragma once
/// The one way the program starts FFmpeg, Ghostscript and LibreOffice for a
/// conversion: an argument vector with the tool's fixed prefix, a watched run
/// with progress and cancel, and a one-line failure text.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/kinds.hpp"
#include "pellucora/core/progress.hpp"
#include "pellucora/tools/watched_run.hpp"

namespace pellucora_tools {

/// A run ready to start: standard input from the null device, both outputs
/// captured whole, environment and working folder inherited; below-normal
/// priority when `low_priority` (conversions), normal priority for probes.
/// No run waits without end: its time limit is `tool_time_limit` of the tool
/// the program is (by its file name; any other program counts as our own) and
/// of the files among the arguments. A caller that knows better sets its own.
ToolRun tool_command(const std::filesystem::path& program, std::vector<std::string> args, bool low_priority);

/// How long one run of `tool` may take on inputs of `input_bytes` bytes that
/// play for `media_seconds`: far more than real work needs, so that only a tool
/// that loops or hangs is stopped. FFmpeg gets ten minutes and thirty times the
/// length (a length unknown is taken from the size at a low bit rate), so a long
/// film is never cut; Ghostscript two minutes and a minute per MiB; heif-convert
/// one minute and half a minute per MiB; LibreOffice and our own worker two
/// minutes and two seconds per MiB, at most ten minutes.
std::chrono::seconds tool_time_limit(pellucora_core::Tool tool, std::uint64_t input_bytes,
                                     std::optional<double> media_seconds = std::nullopt);

/// The size of the arguments that name existing regular files by an absolute
/// path, in bytes: the inputs of a run (its output does not exist yet).
std::uint64_t argument_file_bytes(std::span<const std::string> args);

/// "Ghostscript did not finish within 120 s": the limit in whole seconds, up.
std::string timed_out_text(std::string_view tool_name, std::chrono::milliseconds limit);

/// The engine error of a run of `tool` that did not get to its end: not started
/// (a failure of that tool), cancelled, past `limit` (`timed_out_text`), or Io.
pellucora_core::EngineError run_failure_error(pellucora_core::Tool tool, const RunFailure& failure,
                                              std::optional<std::chrono::milliseconds> limit);

/// One argument per text, in order.
std::vector<std::string> args_from_strs(std::span<const std::string_view> texts);
std::vector<std::string> args_from_strings(std::span<const std::string> texts);

/// How the output argument is to be written for the tool.
enum class OutputArg : std::uint8_t {
  Path,     ///< a plain path: for Ghostscript every "%" is doubled so it is not read as a page pattern
  Pattern,  ///< a numbered pattern already escaped by the caller ("{stem}-%03d.png")
};

/// The tool's fixed prefix, then the template with every word "{in}" replaced
/// by all input paths (one argument each) and every word "{out}" by the output.
/// For FFmpeg and Ghostscript every path is made absolute first, so a name
/// that begins with "-", "|" or "%pipe%" or looks like "concat:" or "http:"
/// is only ever a file to them. An FFmpeg output path holding "%" gets
/// "-update" "1" before it, so the image muxer does not read it as a pattern.
/// `input_format`, when given, is FFmpeg's reader for the one input ("-f" and
/// it before its "-i"): FFmpeg guesses a format from the file's first 2 KiB
/// and would take an animated PNG whose animation chunk lies further for a
/// still one.
std::vector<std::string> build_tool_args(pellucora_core::Tool tool, std::span<const std::string_view> tmpl,
                                         std::span<const std::filesystem::path> inputs,
                                         const std::filesystem::path& output, OutputArg form = OutputArg::Path,
                                         std::string_view input_format = {});
std::vector<std::string> build_tool_args(pellucora_core::Tool tool, std::span<const std::string> tmpl,
                                         std::span<const std::filesystem::path> inputs,
                                         const std::filesystem::path& output, OutputArg form = OutputArg::Path,
                                         std::string_view input_format = {});

/// The options that make FFmpeg and ffprobe read the input's path as it
/// stands: "-pattern_type" "none" for a picture whose path holds a frame
/// number such as "%d" or "%03d", which FFmpeg's picture-sequence reader would
/// take for a numbered series; nothing for every other path.
std::vector<std::string> literal_input_options(const std::filesystem::path& input);

/// One FFmpeg input: `literal_input_options`, "-i" and the path made absolute,
/// so no input name is ever read as an option, a protocol or a pattern. Every
/// FFmpeg command line that reads a user's file takes its input from here or
/// from "{in}" in `build_tool_args`.
std::vector<std::string> ffmpeg_input_args(const std::filesystem::path& input);

/// A complete watched run of a conversion at below-normal priority. Progress
/// sees none first, then fractions below 1 as FFmpeg reports them (with a
/// duration), then 1.0 only on success. Cancel kills the tool's process group
/// and returns Cancelled; a failed run gives its `failure_text`. Past
/// `tool_time_limit` (of the input files among `args` and the duration) the
/// group is killed too, and the run fails with `timed_out_text`.
pellucora_core::EngineResult<void> run_tool(pellucora_core::Tool tool, const std::filesystem::path& program,
                                            std::vector<std::string> args, std::optional<double> duration,
                                            const pellucora_core::CancelFlag& cancel,
                                            const pellucora_core::ProgressFn& progress, ToolRunner& runner);

/// The same with a length that is still being measured while the tool runs
/// (see `ToolRun::later_duration`).
pellucora_core::EngineResult<void> run_tool(pellucora_core::Tool tool, const std::filesystem::path& program,
                                            std::vector<std::string> args,
                                            std::shared_future<std::optional<double>> later_duration,
                                            const pellucora_core::CancelFlag& cancel,
                                            const pellucora_core::ProgressFn& progress, ToolRunner& runner);

/// The fraction of one progress line, or none when it is not a readable
/// "out_time_us=" line.
std::optional<float> progress_fraction(std::string_view line, double duration);

/// The microseconds of one "out_time_us=" line ("N/A" and other text: none).
std::optional<std::uint64_t> progress_time_us(std::string_view line);

/// Ghostscript's page report read line by line: "Processing pages A through
/// B." gives the range, and each "Page N" that page's start, so the pages
/// before N are finished. Gives that share (0 to 0.99) after a "Page" line.
class GhostscriptPages {
 public:
  std::optional<double> read(std::string_view line);

 private:
  std::uint64_t first_ = 0, last_ = 0;
};

/// The done share of `us` microseconds into `duration` seconds, 0 to 0.99.
float progress_share(std::uint64_t us, double duration);

/// Thread body: reads `fd` to its end, closes it and returns the last 2048 bytes
/// as text (invalid UTF-8 replaced).
std::string read_tail(int fd);

/// The line in which FFmpeg says that the end of an output file was not
/// written ("Error writing trailer of …", "Error closing file …"): FFmpeg 5
/// still ends with 0 then, although the file is cut short.
std::optional<std::string> unfinished_output_line(std::string_view tail);

/// The message of a PDF that is refused because it needs a password.
inline constexpr std::string_view kPasswordProtectedText = "the PDF is password-protected";

/// True when Ghostscript's standard error says the PDF needs a password: it
/// still exits with 0 then, having drawn nothing. A run of Ghostscript that
/// says so fails with `kPasswordProtectedText`.
bool ghostscript_wants_password(std::string_view err);

/// The message of a program that a signal ended: "FFmpeg crashed (signal 11, SIGSEGV)".
std::string crash_text(std::string_view tool_name, int signal);

/// The one-line message of a failed run: its last non-blank standard error line,
/// without FFmpeg's "[encoder @ 0x..] " prefix, cut to 140 characters;
/// "unknown error" when there is none.
std::string failure_text(std::string_view tail);

}  // namespace pellucora_tools
