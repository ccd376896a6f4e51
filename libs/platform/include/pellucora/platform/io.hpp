#pragma once
/// Whole reads and writes on file descriptors: the loops that retry after a
/// signal (EINTR) and after short counts, written once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pellucora_platform {

/// Writes every byte, retrying after EINTR and short writes. The error of the
/// write that failed (EIO when the system wrote nothing); none on success.
std::error_code write_all(int fd, std::string_view bytes);

/// Reads `fd` to its end, retrying after EINTR, appending to `out`. The error
/// of the read that failed, with what came before it kept in `out`; none at the
/// end. The descriptor stays open.
std::error_code read_to_end(int fd, std::string& out);
std::error_code read_to_end(int fd, std::vector<std::uint8_t>& out);

}  // namespace pellucora_platform
