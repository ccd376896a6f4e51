#pragma once
// RIFF files built byte by byte, for the tests of the WAV and AVI writers.
#include <cstdint>
#include <string>
#include <string_view>

namespace riff_bytes {

/// `v` in `bytes` little-endian bytes.
inline std::string le(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

/// A chunk with its id, size and body, padded to an even size.
inline std::string chunk(std::string_view id, std::string_view body) {
  std::string out = std::string(id) + le(body.size(), 4) + std::string(body);
  if (body.size() & 1) out += '\0';
  return out;
}

/// A LIST chunk of `type` holding `body`.
inline std::string list(std::string_view type, std::string_view body) {
  return chunk("LIST", std::string(type) + std::string(body));
}

}  // namespace riff_bytes
