#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pellucora/platform/io.hpp"
#include "pellucora/platform/lock_file.hpp"

namespace pellucora_platform {

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() { release(); }

namespace {

// Locks the open file, or closes it: -1 when another holder has it.
int lock_or_close(int fd) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

LockFile LockFile::try_lock(const std::filesystem::path& path, int extra_flags) {
  LockFile lock;
  // O_NOFOLLOW: a link planted under the lock's name must not make us create a file elsewhere;
  // O_NONBLOCK: nor may a FIFO planted there hold us up.
  const int fd = open_fd(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | extra_flags, 0600);
  if (fd < 0) return lock;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return lock;
  }
  lock.fd_ = lock_or_close(fd);
  return lock;
}

LockFile LockFile::try_lock_to_read(const std::filesystem::path& path) {
  LockFile lock;
  const int fd = open_fd(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return lock;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return lock;
  }
  lock.fd_ = lock_or_close(fd);
  return lock;
}

void LockFile::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace pellucora_platform
