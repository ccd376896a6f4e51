#pragma once
/// An advisory lock on a file (flock), standing in for LockFileEx: held while
/// the descriptor is open, gone when it is closed or the process dies.
#include <filesystem>

namespace pellucora_platform {

class LockFile {
 public:
  LockFile() = default;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  ~LockFile();

  /// Opens for writing (creating, never truncating) and locks the file
  /// exclusively without waiting. Not held when the file cannot be opened, is
  /// not a regular file (a link or a FIFO planted under its name) or another
  /// holder has it. `extra_flags` are added to the open's flags (O_APPEND).
  static LockFile try_lock(const std::filesystem::path& path, int extra_flags = 0);

  /// Opens an existing file for reading and locks it as `try_lock` does; not
  /// held also when it is not a regular file of this user.
  static LockFile try_lock_to_read(const std::filesystem::path& path);

  bool held() const { return fd_ >= 0; }
  /// The open descriptor while held, else -1.
  int fd() const { return fd_; }
  /// Unlocks and closes; the file stays.
  void release();

 private:
  int fd_ = -1;
};

}  // namespace pellucora_platform
