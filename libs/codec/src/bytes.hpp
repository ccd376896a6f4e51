/*
 * Reads unsigned integers from a byte span, advancing the position after each read; once a read or
 * skip runs past the end, the cursor stays failed and every later read returns zero without
 * moving.
 */
#pragma once
// Bounds-checked reading of little- and big-endian numbers for the codec's own decoders.
#include <cstdint>
#include <span>

namespace pellucora_codec::detail {

struct ByteCursor {
  std::span<const std::uint8_t> data;
  std::size_t at = 0;
  bool failed = false;

  // Comparing the remaining size with n, rather than at + n with the size, cannot overflow for
  // huge n.
  bool has(std::size_t n) const { return !failed && at <= data.size() && data.size() - at >= n; }
  std::uint8_t u8() {
    if (!has(1)) return fail();
    return data[at++];
  }
  std::uint16_t u16le() {
    if (!has(2)) return fail();
    const std::uint16_t v = static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
    at += 2;
    return v;
  }
  std::uint32_t u32le() {
    if (!has(4)) return fail();
    const std::uint32_t v = std::uint32_t{data[at]} | std::uint32_t{data[at + 1]} << 8 |
                            std::uint32_t{data[at + 2]} << 16 | std::uint32_t{data[at + 3]} << 24;
    at += 4;
    return v;
  }
  std::uint16_t u16be() {
    if (!has(2)) return fail();
    const std::uint16_t v = static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
    at += 2;
    return v;
  }
  std::uint32_t u32be() {
    if (!has(4)) return fail();
    const std::uint32_t v = std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 |
                            std::uint32_t{data[at + 2]} << 8 | std::uint32_t{data[at + 3]};
    at += 4;
    return v;
  }
  std::uint64_t u64le() {
    // Low half first; if only the high half runs short, the low half comes back with failed set,
    // so check failed.
    const std::uint64_t lo = u32le();
    const std::uint64_t hi = u32le();
    return lo | hi << 32;
  }
  void skip(std::size_t n) {
    if (!has(n)) {
      fail();
      return;
    }
    at += n;
  }
  // Returns zero so each reader can return fail() as its value.
  std::uint8_t fail() {
    failed = true;
    return 0;
  }
};

}  // namespace pellucora_codec::detail
