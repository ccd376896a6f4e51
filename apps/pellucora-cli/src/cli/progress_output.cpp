#include "progress_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "console.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_cli {
namespace fs = std::filesystem;

namespace {

// What the terminal shows of the live line, for the Ctrl+C thread, which
// erases it before the process ends at once; after that nothing draws it again.
struct Screen {
  std::mutex mutex;
  std::size_t shown = 0;
  bool closed = false;
};

Screen& screen() {
  static Screen* s = new Screen;  // never destroyed: the Ctrl+C thread may use it while the process exits
  return *s;
}

std::string erasing(std::size_t width) { return "\r" + std::string(width, ' ') + "\r"; }

}  // namespace

void erase_live_line(bool for_good) {
  auto& s = screen();
  std::lock_guard lock(s.mutex);
  if (for_good) s.closed = true;
  if (s.shown == 0) return;
  write_stderr(erasing(s.shown));
  s.shown = 0;
}

void clear_progress_line(ProgressLine& line) {
  if (line.shown == 0) return;
  auto& s = screen();
  std::lock_guard lock(s.mutex);
  // The Ctrl+C thread may have erased it already.
  if (s.shown != 0) write_stderr(erasing(line.shown));
  s.shown = 0;
  line.shown = 0;
}

void progress_println(ProgressLine& line, std::string_view text) {
  if (!line.enabled) return;
  clear_progress_line(line);
  std::string s(text);
  s.push_back('\n');
  write_stderr(s);
}

std::string live_line_text(const ProgressLine& line) {
  if (line.running.empty()) return {};
  std::string items;
  std::size_t count = 0;
  for (const auto& [index, entry] : line.running) {
    if (count == 2) break;
    if (count) items += ", ";
    if (entry.second && !std::isnan(*entry.second)) {
      double percent = std::clamp(static_cast<double>(*entry.second), 0.0, 1.0) * 100.0;
      items += fmt::format("{} {:.0f}%", entry.first, percent);
    } else {
      items += entry.first;
    }
    ++count;
  }
  if (line.running.size() > 2) items += fmt::format(", {} more", line.running.size() - 2);
  std::string text = fmt::format("[{}/{}] working: {}", line.done, line.total, items);
  // Columns, not characters: a wide character takes two, a combining mark none,
  // and a line one column too long wraps and leaves a row behind.
  if (pellucora_platform::display_width(text) > 79) {
    text = std::string(pellucora_platform::first_columns(text, 76)) + "...";
  }
  return text;
}

void draw_live_line(ProgressLine& line) {
  if (!line.enabled || !line.terminal || line.running.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (line.last_draw && now - *line.last_draw < std::chrono::milliseconds(200)) return;
  line.last_draw = now;
  const std::string text = live_line_text(line);
  const std::size_t length = pellucora_platform::display_width(text);
  std::string out = "\r" + text;
  auto& s = screen();
  std::lock_guard lock(s.mutex);
  if (s.closed) return;
  if (s.shown > length) out += std::string(s.shown - length, ' ');
  write_stderr(out);
  s.shown = length;
  line.shown = length;
}

void print_file_done(ProgressLine& line, const fs::path& input, const std::optional<fs::path>& made,
                     std::string_view message) {
  const std::string in = pellucora_platform::lossy_utf8(input.native());
  std::string text = made ? fmt::format("[{}/{}] {} -> {}", line.done, line.total, in, display_path(*made))
                          : fmt::format("[{}/{}] {}: {}", line.done, line.total, in, message);
  clear_progress_line(line);
  write_stderr(text + "\n");
  line.last_draw.reset();
}

}  // namespace pellucora_cli
