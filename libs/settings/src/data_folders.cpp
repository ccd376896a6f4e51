#include "pellucora/settings/data_folders.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pellucora/core/cleanup.hpp"
#include "pellucora/platform/clock.hpp"
#include "pellucora/platform/folders.hpp"
#include "pellucora/platform/io.hpp"

namespace pellucora_settings {

namespace fs = std::filesystem;

std::optional<fs::path> env_folder(std::string_view name) { return pellucora_platform::env_path(name); }

std::optional<fs::path> local_data_folder() {
  auto base = pellucora_platform::local_data_base();
  if (!base) return std::nullopt;
  return *base / std::string(kDataFolderName);
}

fs::path local_data_folder_or_temp() {
  if (auto local = local_data_folder()) return *local;
  if (auto temp = pellucora_platform::user_temp_folder()) return *temp / std::string(kDataFolderName);
  // No home, no runtime folder: a relative folder under the current one, never a shared /tmp name.
  return fs::path(".") / std::string(kDataFolderName);
}

std::optional<fs::path> roaming_data_folder() {
  auto base = pellucora_platform::roaming_data_base();
  if (!base) return std::nullopt;
  return *base / std::string(kDataFolderName);
}

std::optional<fs::path> settings_path() {
  auto folder = roaming_data_folder();
  if (!folder) return std::nullopt;
  return *folder / "settings.toml";
}

std::optional<fs::path> tools_cache_path() {
  auto folder = local_data_folder();
  if (!folder) return std::nullopt;
  return *folder / "tools.cache";
}

std::optional<fs::path> log_path() {
  auto folder = local_data_folder();
  if (!folder) return std::nullopt;
  return *folder / "pellucora.log";
}

std::string log_line(std::int64_t seconds, std::uint32_t millis, std::string_view message) {
  return fmt::format("[{}.{:03}] {}\n", seconds, millis, message);
}

void append_log(std::string_view message) {
  auto path = log_path();
  if (!path) return;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  auto size = fs::file_size(*path, ec);
  if (!ec && size > kLogSizeLimit) fs::remove(*path, ec);
  const auto now = pellucora_platform::now_unix();
  const std::string line = log_line(now.seconds, now.milliseconds, message);
  const int fd = pellucora_platform::open_fd(*path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write call: O_APPEND keeps concurrent lines whole.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

namespace {

// Takings in one process share one lock file and are counted, so concurrent MCP
// calls do not delete the file under each other: the last release removes it.
struct BusyState {
  std::mutex mutex;
  int count = 0;
  pellucora_platform::LockFile lock;
};

BusyState& busy_state() {
  static BusyState state;
  return state;
}

fs::path busy_lock_file(const std::string& name) { return local_data_folder_or_temp() / (name + ".lock"); }

}  // namespace

std::string busy_lock_name() { return fmt::format("wheel-busy-{}", ::getpid()); }

BusyLock::BusyLock(BusyLock&& o) noexcept
    : held_(std::exchange(o.held_, false)), active_(std::exchange(o.active_, false)), name_(std::move(o.name_)) {}

BusyLock& BusyLock::operator=(BusyLock&& o) noexcept {
  if (this != &o) {
    release();
    held_ = std::exchange(o.held_, false);
    active_ = std::exchange(o.active_, false);
    name_ = std::move(o.name_);
  }
  return *this;
}

BusyLock::~BusyLock() { release(); }

void BusyLock::release() {
  if (!active_) return;
  active_ = false;
  auto& st = busy_state();
  std::lock_guard guard(st.mutex);
  if (held_) {
    held_ = false;
    if (--st.count > 0) return;
    st.lock.release();
  }
  if (st.count == 0) {
    std::error_code ec;
    fs::remove(busy_lock_file(name_), ec);
    pellucora_core::unregister_cleanup(busy_lock_file(name_));
  }
}

BusyLock take_busy_lock() {
  BusyLock lock;
  lock.name_ = busy_lock_name();
  lock.active_ = true;
  auto& st = busy_state();
  std::lock_guard guard(st.mutex);
  if (st.count > 0) {
    ++st.count;
    lock.held_ = true;
    return lock;
  }
  const fs::path folder = local_data_folder_or_temp();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return lock;
  st.lock = pellucora_platform::LockFile::try_lock(folder / (lock.name_ + ".lock"));
  if (!st.lock.held()) return lock;
  pellucora_core::register_cleanup(busy_lock_file(lock.name_));
  st.count = 1;
  lock.held_ = true;
  return lock;
}

void release_busy_lock(BusyLock lock) { lock.release(); }

fs::path debris_journal_path() {
  return local_data_folder_or_temp() / fmt::format("wheel-debris-{}.folders", ::getpid());
}

void start_debris_journal() { pellucora_core::keep_debris_journal(debris_journal_path()); }

void end_debris_journal() { pellucora_core::keep_debris_journal({}); }

namespace {

// The process id in "{start}{pid}{end}", when the name has that form.
std::optional<pid_t> pid_in(std::string_view name, std::string_view start, std::string_view end) {
  if (!name.starts_with(start) || !name.ends_with(end) || name.size() <= start.size() + end.size()) return std::nullopt;
  const std::string_view digits = name.substr(start.size(), name.size() - start.size() - end.size());
  pid_t pid = 0;
  const auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || at != digits.data() + digits.size() || pid <= 0 || digits.front() == '0') {
    return std::nullopt;
  }
  return pid;
}

// No process has the id here (a process of another user still counts as
// there). A run in another PID namespace (a container, another machine sharing
// the home folder) has an id that means nothing here: only its locks tell.
bool process_gone(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Someone holds the busy lock of the run `pid` in `folder`: it is at work.
bool busy_lock_held(const fs::path& folder, pid_t pid) {
  const fs::path file = folder / fmt::format("wheel-busy-{}.lock", pid);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return false;
  return !pellucora_platform::LockFile::try_lock(file).held();
}

// The whole journal, read through its open descriptor.
std::string journal_text(int fd) {
  std::string text;
  (void)pellucora_platform::read_to_end(fd, text);
  return text;
}

bool owned_by_us(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

std::size_t sweep_folder(const fs::path& folder, std::string_view pid) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& item = it->path();
    if (!pellucora_core::is_temporary_of(item.filename().native(), pid) || !owned_by_us(item)) continue;
    std::error_code rm;
    if (fs::remove_all(item, rm) > 0 && !rm) ++removed;
  }
  return removed;
}

// The items the run reserved for results and left as they were: an empty
// file under a result's name, an empty folder it made for results. Only the
// very item it made goes (same identity on the disk), and only while empty;
// a reservation it released became a result. Files first, then the folders,
// the deepest first, so a chain of folders made at once goes whole.
std::size_t sweep_reservations(const std::vector<pellucora_core::JournalReservation>& records) {
  std::map<fs::path, const pellucora_core::JournalReservation*> live;
  for (const auto& r : records) {
    if (r.released) live.erase(r.path);
    else live[r.path] = &r;
  }
  std::size_t removed = 0;
  std::vector<const pellucora_core::JournalReservation*> folders;
  for (const auto& [path, r] : live) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (static_cast<std::uint64_t>(st.st_dev) != r->device || static_cast<std::uint64_t>(st.st_ino) != r->inode)
      continue;
    if (S_ISDIR(st.st_mode)) folders.push_back(r);
    else if (S_ISREG(st.st_mode) && st.st_size == 0 && ::unlink(path.c_str()) == 0) ++removed;
  }
  auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
  std::stable_sort(folders.begin(), folders.end(),
                   [&](const auto* a, const auto* b) { return depth(a->path) > depth(b->path); });
  for (const auto* r : folders)
    if (::rmdir(r->path.c_str()) == 0) ++removed;
  return removed;
}

}  // namespace

std::size_t sweep_debris(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& item = it->path();
    const std::string name = item.filename().native();
    if (auto pid = pid_in(name, "wheel-busy-", ".lock"); pid && process_gone(*pid)) {
      // Held means someone is at work under that name after all: leave it.
      auto lock = pellucora_platform::LockFile::try_lock(item);
      std::error_code rm;
      if (lock.held() && fs::remove(item, rm)) ++removed;
    } else if (auto owner = pid_in(name, "wheel-debris-", ".folders"); owner && process_gone(*owner)) {
      // A run is gone only when nobody holds its locks: its busy lock while it
      // works, its journal while it lives. The journal is read only when it is
      // a regular file of this user, never through a link.
      if (busy_lock_held(folder, *owner)) continue;
      auto journal = pellucora_platform::LockFile::try_lock_to_read(item);
      if (!journal.held()) continue;
      const std::string text = journal_text(journal.fd());
      const std::string digits = std::to_string(*owner);
      std::vector<pellucora_core::JournalReservation> reservations;
      for (std::size_t at = 0, zero; (zero = text.find('\0', at)) != std::string::npos; at = zero + 1) {
        const std::string_view record = std::string_view(text).substr(at, zero - at);
        if (auto reservation = pellucora_core::parse_journal_reservation(record)) {
          reservations.push_back(std::move(*reservation));
          continue;
        }
        const fs::path listed(record);
        if (listed.is_absolute()) removed += sweep_folder(listed, digits);
      }
      removed += sweep_reservations(reservations);
      std::error_code rm;
      fs::remove(item, rm);
    }
  }
  return removed;
}

std::size_t sweep_debris() { return sweep_debris(local_data_folder_or_temp()); }

}  // namespace pellucora_settings
