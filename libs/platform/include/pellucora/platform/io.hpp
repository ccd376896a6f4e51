#pragma once
/// Whole reads and writes on file descriptors: the loops that retry after a
/// signal (EINTR) and after short counts, written once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace pellucora_platform {

/// Owns one open descriptor and closes it when dropped; -1 holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  /// Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  /// Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

/// `open(2)` retried after EINTR: the descriptor, or -1 with errno set.
int open_fd(const std::filesystem::path& path, int flags, unsigned mode = 0);

/// Writes every byte, retrying after EINTR and short writes. The error of the
/// write that failed (EIO when the system wrote nothing); none on success.
std::error_code write_all(int fd, std::string_view bytes);

/// Reads `fd` to its end, retrying after EINTR, appending to `out`. The error
/// of the read that failed, with what came before it kept in `out`; none at the
/// end. The descriptor stays open.
std::error_code read_to_end(int fd, std::string& out);
std::error_code read_to_end(int fd, std::vector<std::uint8_t>& out);

/// No cap on a whole read.
inline constexpr std::uint64_t kNoSizeCap = std::numeric_limits<std::uint64_t>::max();

/// As `read_to_end`, stopping with `errc::file_too_large` as soon as `out` has
/// grown by more than `max_bytes`, so a huge or endless input costs no more.
std::error_code read_to_end(int fd, std::string& out, std::uint64_t max_bytes);

/// One read of at most `size` bytes, retried after EINTR: the count (0 at the
/// end) or the error.
std::expected<std::size_t, std::error_code> read_some(int fd, void* buffer, std::size_t size);

/// Reads exactly `size` bytes at `offset` (pread, retried after EINTR and short
/// counts). False on an error or when the file ends first.
bool read_exact_at(int fd, void* buffer, std::size_t size, std::uint64_t offset);

/// Copies `length` bytes of the file `in` from `offset` to `out` at its
/// current position (which moves past them), retrying after EINTR and short
/// counts. The kernel copies them (copy_file_range, which shares the blocks
/// instead where the file system can), so they never pass through this
/// process; where it refuses (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP, or it stops
/// short), or with `in_kernel` false, they go through one buffer of at most
/// 1 MiB (pread, write). `errc::io_error` when `in` ends before `length`
/// bytes; the failing call's error otherwise; none on success.
std::error_code copy_range(int in, std::uint64_t offset, int out, std::uint64_t length, bool in_kernel = true);

/// Why a whole-file read failed: the system's error (`errc::file_too_large`
/// past the cap), and whether the file had been opened, for callers that word
/// an open failure differently from a read failure.
struct ReadFileError {
  std::error_code code;
  bool opened = false;
};

/// The whole file, read in one pass sized from its length: never more than
/// `max_bytes` are kept. A folder fails with EISDIR, as its read does. Pipes and
/// devices are read to their end (or the cap).
std::expected<std::string, ReadFileError> read_file(const std::filesystem::path& path,
                                                    std::uint64_t max_bytes = kNoSizeCap);
std::expected<std::vector<std::uint8_t>, ReadFileError> read_file_bytes(const std::filesystem::path& path,
                                                                        std::uint64_t max_bytes = kNoSizeCap);

}  // namespace pellucora_platform
