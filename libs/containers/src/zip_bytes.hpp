#pragma once
// Little-endian fields of the ZIP headers we write, and their fixed date.
#include <cstdint>
#include <string>

namespace pellucora_containers::detail {

inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

inline constexpr std::uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
inline constexpr std::uint16_t kDosTime0 = 0;

}  // namespace pellucora_containers::detail
