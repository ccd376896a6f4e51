/*
 * Keeps a process-wide, mutex-guarded queue of warnings tied to files, capped at kMaxWarnings with
 * the oldest dropped first. Callers append warnings, then take every warning for one file at once,
 * matched by paths_equal. paths_equal compares paths by components, so separator style, "." parts,
 * repeated separators and drive-letter case do not matter. The file also writes a text file
 * through a raw descriptor.
 */
#include "pellucora/core/warnings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>

#include "pellucora/platform/io.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_core {

namespace fs = std::filesystem;

namespace {

std::mutex& warnings_mutex() {
  // The function-local statics are created on first use.
  static std::mutex m;
  return m;
}

std::deque<Warning>& warnings_list() {
  static std::deque<Warning> list;
  return list;
}

// Components of a path text, as the comparison counts them.
std::vector<std::string> components(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  bool first = true;
  // A leading separator is a component of its own (a root).
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) parts.emplace_back("/");
  // Using <= reads the part after the last separator; once i = j + 1 goes past the size, the loop
  // ends. "a//./b\\c" gives {"a", "b", "c"}.
  while (i <= text.size()) {
    std::size_t j = text.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view part = text.substr(i, j - i);
    if (!part.empty() && part != ".") {
      std::string p(part);
      // A drive letter ("C:") counts without its case.
      if (first && p.size() == 2 && p[1] == ':' &&
          ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
        p[0] = static_cast<char>(p[0] & ~0x20);
      parts.push_back(std::move(p));
      first = false;
    }
    i = j + 1;
  }
  return parts;
}

}  // namespace

bool paths_equal(const fs::path& a, const fs::path& b) {
  // Identical text matches without splitting.
  if (a.native() == b.native()) return true;
  return components(a.native()) == components(b.native());
}

void append_warnings(std::vector<Warning> entries) {
  std::lock_guard lock(warnings_mutex());
  auto& list = warnings_list();
  // The cap is applied after the whole batch is added, so a batch larger than kMaxWarnings keeps
  // only its last entries.
  for (auto& e : entries) list.push_back(std::move(e));
  while (list.size() > kMaxWarnings) list.pop_front();
}

void append_warning(fs::path file, std::string message) {
  std::vector<Warning> one;
  one.push_back(Warning{std::move(file), std::move(message)});
  append_warnings(std::move(one));
}

std::vector<std::string> take_warnings(const fs::path& file) {
  std::lock_guard lock(warnings_mutex());
  auto& list = warnings_list();
  std::vector<std::string> taken;
  std::deque<Warning> rest;
  // Rebuilds the queue from the entries left over, keeping their order.
  for (auto& w : list) {
    if (paths_equal(w.file, file))
      taken.push_back(std::move(w.message));
    else
      rest.push_back(std::move(w));
  }
  list = std::move(rest);
  return taken;
}

EngineResult<void> write_text_file(const fs::path& path, std::string_view text) {
  // O_TRUNC replaces any existing content; a new file gets mode 0666 less the umask.
  const int fd = pellucora_platform::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(EngineError::io(std::error_code(errno, std::generic_category())));
  // The descriptor is closed before the write error is returned, and the write error takes
  // precedence over any close error.
  if (auto ec = pellucora_platform::write_all(fd, text)) {
    ::close(fd);
    return std::unexpected(EngineError::io(ec));
  }
  // A failing close is also reported as an I/O error.
  if (::close(fd) != 0) return std::unexpected(EngineError::io(std::error_code(errno, std::generic_category())));
  return {};
}

}  // namespace pellucora_core
