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

  /// Opens (creating, never truncating) and locks the file exclusively without
  /// waiting. Not held when the file cannot be opened or another holder has it.
  static LockFile try_lock(const std::filesystem::path& path);

  bool held() const { return fd_ >= 0; }
  /// Unlocks and closes; the file stays.
  void release();

 private:
  int fd_ = -1;
};

}  // namespace pellucora_platform
