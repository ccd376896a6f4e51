#pragma once
// The tests' own reading of Matroska elements, to judge the writer's output
// by other code than its own: heads with known sizes, within the text.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace ebml_walk {

struct El {
  std::uint32_t id;
  std::size_t start, data, end;
};

// The element whose head is at `at`.
inline El read_el(const std::string& f, std::size_t at) {
  El e{0, at, 0, 0};
  const auto b = static_cast<std::uint8_t>(f.at(at));
  const int il = std::countl_zero(b) + 1;
  for (int k = 0; k < il; ++k) e.id = (e.id << 8) | static_cast<std::uint8_t>(f.at(at + k));
  const auto s = static_cast<std::uint8_t>(f.at(at + il));
  const int sl = std::countl_zero(s) + 1;
  std::uint64_t size = s & (0xffu >> sl);
  for (int k = 1; k < sl; ++k) size = (size << 8) | static_cast<std::uint8_t>(f.at(at + il + k));
  e.data = at + il + sl;
  e.end = e.data + size;
  return e;
}
inline std::vector<El> kids(const std::string& f, const El& p) {
  std::vector<El> out;
  for (std::size_t at = p.data; at < p.end;) {
    out.push_back(read_el(f, at));
    at = out.back().end;
  }
  EXPECT_EQ(out.empty() ? p.end : out.back().end, p.end);
  return out;
}
inline El segment_of(const std::string& f) { return read_el(f, read_el(f, 0).end); }
inline const El* find(const std::vector<El>& v, std::uint32_t id) {
  for (const auto& e : v)
    if (e.id == id) return &e;
  return nullptr;
}
inline std::string body(const std::string& f, const El& e) { return f.substr(e.data, e.end - e.data); }

// An element id's bytes, as a test writes them.
inline std::string id_of(std::uint32_t id) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8)
    if ((id >> shift) != 0) out += static_cast<char>((id >> shift) & 0xff);
  return out;
}

}  // namespace ebml_walk
