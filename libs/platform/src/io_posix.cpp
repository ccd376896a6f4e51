#include "pellucora/platform/io.hpp"

#include <unistd.h>

#include <cerrno>

namespace pellucora_platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

template <typename Buffer>
std::error_code read_into(int fd, Buffer& out) {
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    out.insert(out.end(), chunk, chunk + n);
  }
}

}  // namespace

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code read_to_end(int fd, std::string& out) { return read_into(fd, out); }

std::error_code read_to_end(int fd, std::vector<std::uint8_t>& out) { return read_into(fd, out); }

}  // namespace pellucora_platform
