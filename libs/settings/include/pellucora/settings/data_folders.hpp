#pragma once
/// The program's places on disk (local and roaming data folders), the log file
/// and the busy lock. Everything here is silent: failures only mean the service
/// does nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pellucora/platform/lock_file.hpp"

namespace pellucora_settings {

/// The folder name inside each data folder.
inline constexpr std::string_view kDataFolderName = "pellucora";
/// Log lines beyond this size make the file start afresh.
inline constexpr std::uintmax_t kLogSizeLimit = 262'144;

/// The variable's value as a path; none when unset or empty.
std::optional<std::filesystem::path> env_folder(std::string_view name);

/// LOCALAPPDATA (else the XDG data folder) joined with "pellucora". Creates nothing.
std::optional<std::filesystem::path> local_data_folder();

/// `local_data_folder`, else the user's private temporary folder joined with
/// "pellucora". Used only for the busy lock.
std::filesystem::path local_data_folder_or_temp();

/// APPDATA (else the XDG config folder) joined with "pellucora".
std::optional<std::filesystem::path> roaming_data_folder();

/// `roaming_data_folder` / "settings.toml".
std::optional<std::filesystem::path> settings_path();

/// `local_data_folder` / "tools.cache", for `discover_tools`.
std::optional<std::filesystem::path> tools_cache_path();

/// `local_data_folder` / "pellucora.log".
std::optional<std::filesystem::path> log_path();

/// "[{seconds}.{millis:03}] {message}\n".
std::string log_line(std::int64_t seconds, std::uint32_t millis, std::string_view message);

/// Appends one line to the log, deleting a log over 256 KiB first.
void append_log(std::string_view message);

/// One taking of the busy lock ("wheel-busy-{pid}.lock"). Takings in one process
/// share the file and are counted: the file is deleted when the last is released.
class BusyLock {
 public:
  BusyLock() = default;
  BusyLock(const BusyLock&) = delete;
  BusyLock& operator=(const BusyLock&) = delete;
  BusyLock(BusyLock&& other) noexcept;
  BusyLock& operator=(BusyLock&& other) noexcept;
  ~BusyLock();

  bool held() const { return held_; }
  const std::string& name() const { return name_; }

 private:
  friend BusyLock take_busy_lock();
  friend void release_busy_lock(BusyLock lock);
  void release();
  bool held_ = false;
  bool active_ = false;  ///< not moved from
  std::string name_;
};

/// "wheel-busy-{pid}".
std::string busy_lock_name();

/// Creates and locks the busy lock file; always returns a value, held or not.
BusyLock take_busy_lock();

/// Releases the taking; the last release in the process unlocks and deletes the file.
void release_busy_lock(BusyLock lock);

/// "wheel-debris-{pid}.folders" in `local_data_folder_or_temp`: the folders
/// where this process makes temporary items, for `sweep_debris` of a later run.
std::filesystem::path debris_journal_path();

/// Starts this process's journal of folders (`keep_debris_journal`); the file
/// appears with the first temporary item and goes at `end_debris_journal`.
void start_debris_journal();
void end_debris_journal();

/// Removes what processes of this program that are gone left behind in
/// `folder` (default `local_data_folder_or_temp`): their busy lock files, and
/// their temporary items in the folders their journals name. A process counts
/// as gone only when no process has its id here and nobody holds its busy lock
/// or its journal (a run in another PID namespace holds them); a lock still
/// held is left, a journal is read only when it is a regular file of this
/// user, and only items of this user are removed. Gives the number of items
/// removed.
std::size_t sweep_debris(const std::filesystem::path& folder);
std::size_t sweep_debris();

}  // namespace pellucora_settings
