#include "pellucora/core/cleanup.hpp"

#include "pellucora/core/naming.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/lock_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pellucora_core {
namespace fs = std::filesystem;

namespace {

struct Registry {
  std::mutex mutex;
  std::multiset<fs::path> paths;
  std::set<fs::path> folders;
  fs::path journal;
  // Held from the first name written until the journal ends: a later run's
  // sweep that finds it held knows this process is alive, in whatever PID
  // namespace it runs.
  pellucora_platform::LockFile journal_lock;
  std::set<fs::path> journaled;
  std::vector<fs::path> made;  // deepest first
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: the signal thread may use it at exit
  return *r;
}

/// ".pellucora-{pid}-{n}" or ".pellucora-{kind}-{pid}-{n}" of this process.
bool is_our_temporary(std::string_view name, std::string_view pid) {
  if (!name.starts_with(kTempNameStart)) return false;
  name.remove_prefix(kTempNameStart.size());
  auto ours = [&](std::string_view rest) { return rest.starts_with(pid) && rest.substr(pid.size()).starts_with('-'); };
  if (ours(name)) return true;
  const auto dash = name.find('-');
  return dash != std::string_view::npos && ours(name.substr(dash + 1));
}

// Adds the folder to the journal once; the caller holds the registry's mutex.
void journal_folder(Registry& r, const fs::path& folder) {
  if (r.journal.empty() || folder.empty()) return;
  std::error_code ec;
  fs::path abs = folder.is_absolute() ? folder : fs::absolute(folder, ec);
  if (ec || r.journaled.contains(abs)) return;
  // Opened as the busy lock is: a link or a FIFO planted under the journal's
  // name is refused, never written through.
  if (!r.journal_lock.held()) r.journal_lock = pellucora_platform::LockFile::try_lock(r.journal, O_APPEND);
  if (!r.journal_lock.held()) return;
  std::string line = abs.native();
  line.push_back('\0');
  // One write of a short line with O_APPEND: a reader never sees half of it.
  if (!pellucora_platform::write_all(r.journal_lock.fd(), line)) r.journaled.insert(abs);
}

// Writes one record (ended by a zero byte) to the journal; the caller holds
// the registry's mutex.
void journal_record(Registry& r, std::string record) {
  if (r.journal.empty()) return;
  if (!r.journal_lock.held()) r.journal_lock = pellucora_platform::LockFile::try_lock(r.journal, O_APPEND);
  if (!r.journal_lock.held()) return;
  record.push_back('\0');
  (void)pellucora_platform::write_all(r.journal_lock.fd(), record);
}

constexpr std::string_view kReservedRecord = "reserved:";
constexpr std::string_view kReleasedRecord = "released:";

fs::path absolute_or_as_is(const fs::path& path) {
  std::error_code ec;
  fs::path abs = path.is_absolute() ? path : fs::absolute(path, ec);
  return ec ? path : abs;
}

// The registered paths as a signal handler may read them: a slot per
// registration, filled and emptied with atomic stores under the registry's
// mutex, once `prepare_removal_in_signal` has turned the table on. A path's
// text is never freed, as a handler on another thread may still be reading
// it; a run that uses the table registers a few paths, not thousands.
constexpr std::size_t kSignalSlots = 256;
std::atomic<bool> g_signal_table_on{false};
std::atomic<const char*> g_signal_paths[kSignalSlots];

// The caller holds the registry's mutex.
void signal_table_add(const fs::path& path) {
  if (!g_signal_table_on.load(std::memory_order_acquire)) return;
  const std::string& text = path.native();
  char* copy = new char[text.size() + 1];
  text.copy(copy, text.size());
  copy[text.size()] = '\0';
  for (auto& slot : g_signal_paths) {
    const char* empty = nullptr;
    if (slot.compare_exchange_strong(empty, copy, std::memory_order_release)) return;
  }
  delete[] copy;  // full: the journal still lets a later run find it
}

// The caller holds the registry's mutex.
void signal_table_remove(const fs::path& path) {
  if (!g_signal_table_on.load(std::memory_order_acquire)) return;
  for (auto& slot : g_signal_paths) {
    const char* text = slot.load(std::memory_order_acquire);
    if (text && path.native() == text) {
      slot.store(nullptr, std::memory_order_release);
      return;
    }
  }
}

// What a signal handler may read: built before the handler is installed and
// never changed afterwards (a new copy replaces it whole, the old one is kept).
struct SignalCopy {
  std::vector<std::string> folders;
  std::vector<std::string> made;  // deepest first
  char pid[24] = {};
};
std::atomic<const SignalCopy*> g_signal_copy{nullptr};

// Calls `fn` with the name of each entry of the open folder `fd` but "." and
// "..", reading it with system calls only.
template <typename Fn>
void for_each_entry(int fd, Fn&& fn) noexcept {
  alignas(dirent64) char buffer[4096];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) return;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") fn(entry->d_name);
    }
  }
}

// Removes `name` in `dir`, and when it is a folder what it holds first, with
// system calls only; deeper than `depth` levels nothing more is removed. True
// when the name is gone.
bool remove_at(int dir, const char* name, int depth) noexcept {
  if (::unlinkat(dir, name, 0) == 0) return true;
  if (errno != EISDIR || depth <= 0) return false;
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  for_each_entry(fd, [&](const char* entry) { (void)remove_at(fd, entry, depth - 1); });
  ::close(fd);
  return ::unlinkat(dir, name, AT_REMOVEDIR) == 0;
}

}  // namespace

void prepare_removal_in_signal() {
  auto* copy = new SignalCopy;  // never freed: a handler may still read it at exit
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& f : r.folders) copy->folders.push_back(f.native());
    for (const auto& m : r.made) copy->made.push_back(m.native());
    if (!g_signal_table_on.exchange(true, std::memory_order_acq_rel))
      for (const auto& p : r.paths) signal_table_add(p);
  }
  std::snprintf(copy->pid, sizeof copy->pid, "%ld", static_cast<long>(::getpid()));
  g_signal_copy.store(copy, std::memory_order_release);
}

void remove_leftovers_in_signal() noexcept {
  const SignalCopy* copy = g_signal_copy.load(std::memory_order_acquire);
  if (!copy) return;
  constexpr int kDepth = 16;
  for (auto& slot : g_signal_paths) {
    if (const char* path = slot.load(std::memory_order_acquire)) (void)remove_at(AT_FDCWD, path, kDepth);
  }
  for (const auto& folder : copy->folders) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    // Removing entries while reading the folder may skip some: read it again
    // while a pass removed something, a few times at most.
    bool removed = true;
    for (int pass = 0; removed && pass < 4; ++pass) {
      removed = false;
      (void)::lseek(fd, 0, SEEK_SET);
      for_each_entry(fd, [&](const char* entry) {
        if (is_our_temporary(entry, copy->pid) && remove_at(fd, entry, kDepth)) removed = true;
      });
    }
    ::close(fd);
  }
  for (const auto& folder : copy->made) {
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) break;
  }
}

bool is_temporary_of(std::string_view name, std::string_view pid) {
  if (pid.empty()) return false;
  if (is_our_temporary(name, pid)) return true;
  // "pellucora-{kind}-{pid}-...": the private folders made in the system's temporary folder.
  constexpr std::string_view kFolderStart = "pellucora-";
  if (!name.starts_with(kFolderStart)) return false;
  name.remove_prefix(kFolderStart.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  for (char c : name.substr(0, dash)) {
    if (c < 'a' || c > 'z') return false;
  }
  const std::string_view rest = name.substr(dash + 1);
  return rest.starts_with(pid) && rest.substr(pid.size()).starts_with('-');
}

void keep_debris_journal(const fs::path& journal) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (journal.empty() && !r.journal.empty() && r.journal_lock.held()) {
    std::error_code ec;
    fs::remove(r.journal, ec);
  }
  r.journal_lock.release();
  r.journal = journal;
  r.journaled.clear();
  for (const auto& p : r.paths) journal_folder(r, p.parent_path());
  for (const auto& f : r.folders) journal_folder(r, f);
}

void register_cleanup(const fs::path& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.paths.insert(path);
  signal_table_add(path);
  journal_folder(r, path.parent_path());
}

void unregister_cleanup(const fs::path& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.paths.find(path);
  if (it == r.paths.end()) return;
  r.paths.erase(it);
  signal_table_remove(path);
}

void remove_registered_paths() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& p : r.paths) {
    std::error_code ec;
    fs::remove_all(p, ec);
    signal_table_remove(p);
  }
  r.paths.clear();
}

void journal_reserved(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  const fs::path abs = absolute_or_as_is(path);
  if (!abs.is_absolute()) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  journal_record(r, std::string(kReservedRecord) + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                        abs.native());
}

void journal_released(const fs::path& path) {
  const fs::path abs = absolute_or_as_is(path);
  if (!abs.is_absolute()) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  journal_record(r, std::string(kReleasedRecord) + abs.native());
}

std::optional<JournalReservation> parse_journal_reservation(std::string_view record) {
  JournalReservation out;
  if (record.starts_with(kReleasedRecord)) {
    out.path = std::string(record.substr(kReleasedRecord.size()));
    out.released = true;
    return out.path.is_absolute() ? std::optional(out) : std::nullopt;
  }
  if (!record.starts_with(kReservedRecord)) return std::nullopt;
  record.remove_prefix(kReservedRecord.size());
  auto number = [&](std::uint64_t& v) {
    const auto colon = record.find(':');
    if (colon == std::string_view::npos) return false;
    const auto [end, ec] = std::from_chars(record.data(), record.data() + colon, v);
    if (ec != std::errc() || end != record.data() + colon) return false;
    record.remove_prefix(colon + 1);
    return true;
  };
  if (!number(out.device) || !number(out.inode)) return std::nullopt;
  out.path = std::string(record);
  return out.path.is_absolute() ? std::optional(out) : std::nullopt;
}

void register_output_folder(const fs::path& folder) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Every input of a run usually shares one output folder: it is journaled once.
  if (r.folders.insert(folder).second) journal_folder(r, folder);
}

void register_made_folder(const fs::path& folder) {
  journal_reserved(folder);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.made.push_back(folder);
}

void remove_temporaries_in_output_folders() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const std::string pid = std::to_string(::getpid());
  for (const auto& folder : r.folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_our_temporary(it->path().filename().native(), pid)) {
        std::error_code rm;
        fs::remove_all(it->path(), rm);
      }
    }
  }
  // Only an empty folder goes: removing a folder never takes what it holds.
  for (const auto& folder : r.made) {
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) break;
  }
}

}  // namespace pellucora_core
