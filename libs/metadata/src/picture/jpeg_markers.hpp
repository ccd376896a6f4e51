#pragma once
// Finding a JPEG's markers as its readers find them.
#include <cstdint>
#include <optional>

namespace pellucora_metadata {

/// Where the code byte of the next marker is, from `pos` on: stray bytes (a
/// segment whose length came out short, a marker lost) and fill bytes are
/// skipped as JPEG readers skip them, FF 00 being no marker. None when the
/// data ends first. `byte_at(pos)` gives a pointer to the byte, null past the end.
template <class ByteAt>
std::optional<std::uint64_t> next_jpeg_marker(ByteAt&& byte_at, std::uint64_t pos) {
  for (;;) {
    const std::uint8_t* b = byte_at(pos);
    if (!b) return std::nullopt;
    if (*b != 0xFF) {
      ++pos;
      continue;
    }
    while ((b = byte_at(pos)) && *b == 0xFF) ++pos;
    if (!b) return std::nullopt;
    if (*b != 0x00) return pos;
    ++pos;
  }
}

}  // namespace pellucora_metadata
