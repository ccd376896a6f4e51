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

/// The progress display of one run; owned by the runner's thread.
struct ProgressLine {
  bool enabled = true;    ///< no -q
  bool terminal = false;  ///< standard error is a terminal: only then the live line
  std::size_t total = 0;
  std::size_t done = 0;
  /// Running files by index: display name and the fraction when known.
  std::map<std::size_t, std::pair<std::string, std::optional<float>>> running;
  std::size_t shown = 0;  ///< columns of the live line on screen
  std::optional<std::chrono::steady_clock::time_point> last_draw;
};

/// Erases the live line when one is shown.
void clear_progress_line(ProgressLine& line);
/// Erases the live line from any thread (Ctrl+C); `for_good` also stops every
/// later redraw, for a process about to end at once.
void erase_live_line(bool for_good);
/// A whole line on standard error (only when enabled), after erasing the live line.
void progress_println(ProgressLine& line, std::string_view text);
/// "[done/total] working: a 40%, b, 3 more", cut to 79 columns; none when nothing runs.
std::string live_line_text(const ProgressLine& line);
/// Redraws the live line when enabled, on a terminal, something runs and 200 ms passed.
void draw_live_line(ProgressLine& line);
/// The finished-file line: "[{}/{}] {} -> {}" or "[{}/{}] {}: {}".
void print_file_done(ProgressLine& line, const std::filesystem::path& input,
                     const std::optional<std::filesystem::path>& made, std::string_view message);

}  // namespace pellucora_cli
