#pragma once
/// What a file command shows: the live progress line and the result lines on
/// standard error, the made paths or the JSON document on standard output.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pellucora/core/display.hpp"

namespace pellucora_cli {

using pellucora_core::display_path;
using pellucora_core::printed_message;
using pellucora_core::printed_name;
using pellucora_core::printed_path;

/// The progress display of one run; owned by the runner's thread.
struct ProgressLine {
  bool enabled = true;    ///< no -q
  bool terminal = false;  ///< standard error is a terminal: only then the live line
  std::size_t total = 0;
  std::size_t done = 0;
  /// Running files by index: display name and the fraction when known.
  std::map<std::size_t, std::pair<std::string, std::optional<float>>> running;
  std::size_t shown = 0;  ///< columns of the live line on screen
  /// Columns the live line may take: one less than the terminal's width (a
  /// full row would wrap), read at each drawing; 79 when it cannot be read.
  std::size_t width = 79;
  std::optional<std::chrono::steady_clock::time_point> last_draw;
};

/// Erases the live line when one is shown.
void clear_progress_line(ProgressLine& line);
/// Erases the live line from any thread (Ctrl+C); `for_good` also stops every
/// later redraw, for a process about to end at once.
void erase_live_line(bool for_good);
/// A whole line on standard error (only when enabled), after erasing the live line.
void progress_println(ProgressLine& line, std::string_view text);
/// A whole line on standard error, with or without -q: what went wrong is
/// never silenced, only progress is.
void failure_println(ProgressLine& line, std::string_view text);
/// "[done/total] working: a 40%, b, 3 more" in at most `width` columns: the
/// names are cut in their middle ("long…name") so the counter and the
/// percentages stay whole; none when nothing runs.
std::string live_line_text(const ProgressLine& line);
/// The width of the terminal on standard error, when it says.
std::optional<std::size_t> terminal_columns();
/// Redraws the live line when enabled, on a terminal, something runs and 200 ms passed.
void draw_live_line(ProgressLine& line);
/// The finished-file line: "[{}/{}] {} -> {}" or "[{}/{}] {}: {}".
void print_file_done(ProgressLine& line, const std::filesystem::path& input,
                     const std::optional<std::filesystem::path>& made, std::string_view message);

}  // namespace pellucora_cli
