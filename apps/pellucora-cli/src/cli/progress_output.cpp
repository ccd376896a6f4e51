#include "progress_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include <sys/ioctl.h>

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

void failure_println(ProgressLine& line, std::string_view text) {
  clear_progress_line(line);
  std::string s(text);
  s.push_back('\n');
  write_stderr(s);
}

namespace {

// The shortest end of the text that fills at most `max_columns` columns.
std::string_view last_columns(std::string_view text, std::size_t max_columns) {
  std::vector<std::pair<std::size_t, std::size_t>> points;  // start byte, columns
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    points.emplace_back(start, pellucora_platform::code_point_width(pellucora_platform::next_code_point(text, i)));
  }
  std::size_t width = 0, from = text.size();
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    if (width + it->second > max_columns) break;
    width += it->second;
    from = it->first;
  }
  return text.substr(from);
}

// The name in at most `columns` columns: its start and end around "…".
std::string cut_in_middle(std::string_view name, std::size_t columns) {
  if (pellucora_platform::display_width(name) <= columns) return std::string(name);
  if (columns == 0) return {};
  const std::size_t tail = (columns - 1) / 2;
  const std::size_t head = columns - 1 - tail;
  return fmt::format("{}…{}", pellucora_platform::first_columns(name, head), last_columns(name, tail));
}

}  // namespace

std::string live_line_text(const ProgressLine& line) {
  if (line.running.empty()) return {};
  struct Item {
    std::string_view name;
    std::string percent;  // " 46%", or empty
  };
  std::vector<Item> items;
  for (const auto& [index, entry] : line.running) {
    if (items.size() == 2) break;
    Item item{entry.first, {}};
    if (entry.second && !std::isnan(*entry.second)) {
      const double percent = std::clamp(static_cast<double>(*entry.second), 0.0, 1.0) * 100.0;
      item.percent = fmt::format(" {:.0f}%", percent);
    }
    items.push_back(std::move(item));
  }
  const std::string more = line.running.size() > 2 ? fmt::format(", {} more", line.running.size() - 2) : "";
  const std::string head = fmt::format("[{}/{}] working: ", line.done, line.total);
  auto join = [&](const std::vector<std::string>& names) {
    std::string text = head;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) text += ", ";
      text += names[i] + items[i].percent;
    }
    return text + more;
  };
  std::vector<std::string> names;
  for (const auto& item : items) names.emplace_back(item.name);
  std::string text = join(names);
  // Columns, not characters: a wide character takes two, a combining mark none,
  // and a line one column too long wraps and leaves a row behind.
  const std::size_t limit = line.width;
  const std::size_t total = pellucora_platform::display_width(text);
  if (total <= limit) return text;

  // The counter, the percentages and the count of the others stay whole; the
  // names share what is left, a short one kept whole, each at least "a…b".
  std::size_t name_columns = 0;
  for (const auto& n : names) name_columns += pellucora_platform::display_width(n);
  const std::size_t fixed = total - name_columns;
  constexpr std::size_t kShortest = 3;
  if (limit >= fixed + kShortest * names.size()) {
    std::size_t left = limit - fixed;
    std::vector<std::size_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return pellucora_platform::display_width(names[a]) < pellucora_platform::display_width(names[b]);
    });
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::size_t share = left / (order.size() - k);
      std::string& n = names[order[k]];
      n = cut_in_middle(n, share);
      left -= pellucora_platform::display_width(n);
    }
    return join(names);
  }
  // Too narrow even for that: the line's start, cut.
  if (limit < 3) return std::string(pellucora_platform::first_columns(text, limit));
  return std::string(pellucora_platform::first_columns(text, limit - 3)) + "...";
}

std::optional<std::size_t> terminal_columns() {
  struct winsize size {};
  if (::ioctl(2, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

void draw_live_line(ProgressLine& line) {
  if (!line.enabled || !line.terminal || line.running.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (line.last_draw && now - *line.last_draw < std::chrono::milliseconds(200)) return;
  line.last_draw = now;
  // The terminal may have been resized since the last drawing.
  if (auto columns = terminal_columns()) line.width = *columns > 1 ? *columns - 1 : 1;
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
  // One path a line, each as a shell reads it back, whatever bytes it holds.
  const std::string in = printed_name(input.native());
  // A message that names the input itself names it once.
  if (const std::string named = pellucora_platform::lossy_utf8(input.native()) + ": ";
      message.starts_with(named) && message.size() > named.size()) {
    message.remove_prefix(named.size());
  }
  std::string text = made ? fmt::format("[{}/{}] {} -> {}", line.done, line.total, in, printed_path(*made))
                          : fmt::format("[{}/{}] {}: {}", line.done, line.total, in, printed_message(message));
  clear_progress_line(line);
  write_stderr(text + "\n");
  line.last_draw.reset();
}

}  // namespace pellucora_cli
