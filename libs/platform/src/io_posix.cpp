/*
 * Implements the descriptor helpers as retry loops around read, write, pread and copy_file_range.
 * Whole-file reads go through read_whole, which opens the file, reserves space from fstat for a
 * non-empty regular file, and hands the descriptor to read_into, the one chunked loop behind every
 * read_to_end overload. read_into also polls the thread's stop request, so a stopped run ends a
 * long read early with operation_canceled.
 */
#include "pellucora/platform/io.hpp"

#include "pellucora/platform/run_stop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pellucora_platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Appends 64 KiB chunks until the end; the cap counts only bytes added by this call and is checked
// before appending, so out never grows by more than max_bytes.
template <typename Buffer>
std::error_code read_into(int fd, Buffer& out, std::uint64_t max_bytes = kNoSizeCap) {
  char chunk[64 * 1024];
  std::uint64_t added = 0;
  // The stop check runs on reads 63, 127 and so on, about every 4 MiB of full chunks.
  for (std::uint64_t reads = 0;; ++reads) {
    // A large file read for a run that has been stopped is read no further.
    if ((reads & 63) == 63 && stop_requested()) return std::make_error_code(std::errc::operation_canceled);
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    added += static_cast<std::uint64_t>(n);
    // With max_bytes 100 and a 150-byte input, added reaches 150 on the first read and nothing is
    // appended.
    if (added > max_bytes) return std::make_error_code(std::errc::file_too_large);
    out.insert(out.end(), chunk, chunk + n);
  }
}

template <typename Buffer>
std::expected<Buffer, ReadFileError> read_whole(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(ReadFileError{last_error(), false});
  Buffer bytes;
  struct stat st {};
  // A failed fstat, a pipe or a zero size only skips the reservation; the read loop still finds
  // the real end.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A file already larger than the cap fails before any byte is read; one that grows afterwards
    // is still stopped by read_into.
    if (size > max_bytes) return std::unexpected(ReadFileError{std::make_error_code(std::errc::file_too_large), true});
    bytes.reserve(static_cast<std::size_t>(size));
  }
  if (auto ec = read_into(fd.get(), bytes, max_bytes)) return std::unexpected(ReadFileError{ec, true});
  return bytes;
}

}  // namespace

int open_fd(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A write that accepts nothing would loop forever, so it ends as EIO.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code read_to_end(int fd, std::string& out) { return read_into(fd, out); }

std::error_code read_to_end(int fd, std::vector<std::uint8_t>& out) { return read_into(fd, out); }

std::error_code read_to_end(int fd, std::string& out, std::uint64_t max_bytes) { return read_into(fd, out, max_bytes); }

void UniqueFd::reset(int fd) noexcept {
  // Resetting to the descriptor already held keeps it open rather than closing what is then kept.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::expected<std::size_t, std::error_code> read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

bool read_exact_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A zero count means the file ended before size bytes, which gives false just as an error
    // does.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::error_code copy_range(int in, std::uint64_t offset, int out, std::uint64_t length, bool in_kernel) {
  // copy_file_range advances at, so the buffered fallback resumes where the kernel copy stopped.
  auto at = static_cast<off_t>(offset);
  while (in_kernel && length > 0) {
    // A null output offset makes the copy write at out's current position and move it.
    const ssize_t n = ::copy_file_range(in, &at, out, nullptr, static_cast<std::size_t>(length), 0);
    if (n > 0) {
      length -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Between file systems, on one that cannot, or a copy that stopped short
    // (a file system that copies nothing and says so with 0): the rest by hand.
    if (n == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return last_error();
  }
  if (length == 0) return {};
  // Sized to the remaining length, at most 1 MiB, so a short tail costs no more memory than it
  // needs.
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20)), '\0');
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const ssize_t n = ::pread(in, buffer.data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    // The input ended before length bytes were copied.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    if (auto ec = write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return ec;
    at += n;
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<std::string, ReadFileError> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return read_whole<std::string>(path, max_bytes);
}

std::expected<std::vector<std::uint8_t>, ReadFileError> read_file_bytes(const std::filesystem::path& path,
                                                                        std::uint64_t max_bytes) {
  return read_whole<std::vector<std::uint8_t>>(path, max_bytes);
}

}  // namespace pellucora_platform
