#pragma once
// The EBML element heads Matroska and WebM are made of, read where the
// program's tag reader and its in-place writer both walk them.
#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pellucora_metadata::ebml {

constexpr std::uint32_t kEbml = 0x1A45DFA3;
constexpr std::uint32_t kDocType = 0x4282;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kSeekHead = 0x114D9B74;
constexpr std::uint32_t kSeek = 0x4DBB;
constexpr std::uint32_t kSeekId = 0x53AB;
constexpr std::uint32_t kSeekPosition = 0x53AC;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTitle = 0x7BA9;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kTrackUid = 0x73C5;
constexpr std::uint32_t kTags = 0x1254C367;
constexpr std::uint32_t kTag = 0x7373;
constexpr std::uint32_t kTargets = 0x63C0;
constexpr std::uint32_t kTargetType = 0x63CA;
constexpr std::uint32_t kTagTrackUid = 0x63C5;
constexpr std::uint32_t kTagChapterUid = 0x63C4;
constexpr std::uint32_t kTagAttachmentUid = 0x63C6;
constexpr std::uint32_t kSimpleTag = 0x67C8;
constexpr std::uint32_t kTagName = 0x45A3;
constexpr std::uint32_t kTagLanguage = 0x447A;
constexpr std::uint32_t kTagString = 0x4487;
constexpr std::uint32_t kTagBinary = 0x4485;
constexpr std::uint32_t kTagDefault = 0x4484;
constexpr std::uint32_t kTagDefaultBug = 0x44B4;  ///< an old muxer's id for the same flag
constexpr std::uint32_t kDateUtc = 0x4461;
constexpr std::uint32_t kVoid = 0xEC;
constexpr std::uint32_t kCrc32 = 0xBF;

struct Element {
  std::uint32_t id = 0;
  std::uint64_t start = 0;  ///< where its head starts
  std::uint64_t data = 0;   ///< where its body starts
  std::uint64_t end = 0;
};

/// The element whose head starts at `at`, its body wholly before `limit`; none
/// for a malformed head, an unknown size (nothing tells where it ends without
/// reading its insides) or a body running past the limit.
inline std::optional<Element> element_at(std::string_view f, std::uint64_t at, std::uint64_t limit) {
  if (limit > f.size() || at >= limit) return std::nullopt;
  const auto first = static_cast<std::uint8_t>(f[at]);
  const int id_len = std::countl_zero(first) + 1;
  if (first == 0 || id_len > 4 || limit - at < static_cast<std::uint64_t>(id_len) + 1) return std::nullopt;
  std::uint32_t id = 0;
  for (int k = 0; k < id_len; ++k) id = (id << 8) | static_cast<std::uint8_t>(f[at + k]);
  const std::uint64_t size_at = at + id_len;
  const auto lead = static_cast<std::uint8_t>(f[size_at]);
  const int size_len = std::countl_zero(lead) + 1;
  if (lead == 0 || limit - size_at < static_cast<std::uint64_t>(size_len)) return std::nullopt;
  std::uint64_t size = lead & (0xffu >> size_len);
  for (int k = 1; k < size_len; ++k) size = (size << 8) | static_cast<std::uint8_t>(f[size_at + k]);
  if (size == (std::uint64_t{1} << (7 * size_len)) - 1) return std::nullopt;
  const std::uint64_t data = size_at + size_len;
  if (size > limit - data) return std::nullopt;
  return Element{id, at, data, data + size};
}

}  // namespace pellucora_metadata::ebml
