#include "pellucora/settings/data_folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "pellucora/core/cleanup.hpp"
#include "pellucora/platform/clock.hpp"
#include "pellucora/platform/folders.hpp"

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
  int fd;
  do {
    fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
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

}  // namespace pellucora_settings
