/*
 * Builds 16-, 32- and 64-bit unsigned integers from raw bytes: least significant byte first when
 * le is true, most significant first otherwise.
 */
#pragma once
// Reading numbers of either byte order from checked positions.
#include <cstdint>

namespace pellucora_metadata {

inline std::uint16_t read_u16(const std::uint8_t* p, bool le) {
  return le ? static_cast<std::uint16_t>(p[0] | (p[1] << 8)) : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t read_u32(const std::uint8_t* p, bool le) {
  return le ? (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24)
            : (std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]));
}

inline std::uint64_t read_u64(const std::uint8_t* p, bool le) {
  const std::uint64_t a = read_u32(p, le), b = read_u32(p + 4, le);
  // Little-endian puts the high half in the second four bytes; big-endian puts it in the first
  // four.
  return le ? (b << 32 | a) : (a << 32 | b);
}

}  // namespace pellucora_metadata
