// One walk over an ISO media picture's item list and item locations.
#include "picture/iso_items.hpp"

namespace pellucora_metadata {

namespace {

// A big-endian number of `n` bytes (0 to 8) at `p`, moving it on; none past `end`.
std::optional<std::uint64_t> take(const std::uint8_t*& p, const std::uint8_t* end, unsigned n) {
  // Fails before reading anything when fewer than `n` bytes remain, so `p` moves only on success;
  // with `n` of 0 it returns 0 and leaves `p` where it was.
  if (static_cast<std::size_t>(end - p) < n) return std::nullopt;
  std::uint64_t v = 0;
  // Bytes are read most significant first: 0x01 0x02 with `n` of 2 gives 0x0102, or 258.
  for (unsigned i = 0; i < n; ++i) v = v << 8 | p[i];
  p += n;
  return v;
}

// A text ended by a zero byte, moving `p` past it; none when no zero ends it.
std::optional<std::string_view> zero_ended(const std::uint8_t*& p, const std::uint8_t* end) {
  const std::string_view rest(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
  const auto zero = rest.find('\0');
  // A text with no zero before `end` fails rather than running to the end of the range.
  if (zero == std::string_view::npos) return std::nullopt;
  p += zero + 1;
  return rest.substr(0, zero);
}

// Caps the entries kept. Reaching it fails the whole list, so a huge item list cannot grow `out`
// without bound.
constexpr std::size_t kMaxEntries = 4096;

}  // namespace

std::expected<std::vector<IsoItemInfo>, std::string> read_item_infos(std::string_view data, std::uint64_t body,
                                                                     std::uint64_t end, bool strict) {
  const std::string broken = "the item list is broken";
  // The list's contents need at least 4 bytes of version and flags plus a 2-byte entry count.
  if (end > data.size() || body > end || end - body < 6) return std::unexpected(broken);
  const auto* b = reinterpret_cast<const std::uint8_t*>(data.data());
  // A version 0 list has a 2-byte entry count, so its entries start 6 bytes in; any other version
  // has a 4-byte count, so they start 8 bytes in.
  std::uint64_t pos = body + (b[body] == 0 ? 6 : 8);
  std::vector<IsoItemInfo> out;
  while (pos < end) {
    if (end - pos < 8 || out.size() >= kMaxEntries) return std::unexpected(broken);
    std::uint64_t size = (std::uint64_t(b[pos]) << 24) | (b[pos + 1] << 16) | (b[pos + 2] << 8) | b[pos + 3];
    std::uint64_t header = 8;
    // A size of 1 means a 64-bit size follows the type, which makes the header 16 bytes; a size of
    // 0 means the box runs to the end of the list.
    if (size == 1) {
      const auto* p = b + pos + 8;
      const auto large = end - pos >= 16 ? take(p, b + end, 8) : std::nullopt;
      if (!large) return std::unexpected(broken);
      size = *large;
      header = 16;
    } else if (size == 0) {
      size = end - pos;
    }
    // A box smaller than its own header or longer than what is left fails the list, so `pos`
    // always moves forward and stays inside `end`.
    if (size < header || size > end - pos) return std::unexpected(broken);
    const std::string_view type = data.substr(pos + 4, 4);
    const std::uint64_t box_end = pos + size;
    if (type != "infe") {
      pos = box_end;
      continue;
    }
    auto entry = [&]() -> std::optional<IsoItemInfo> {
      const auto* p = b + pos + header;
      const auto* stop = b + box_end;
      const auto version = take(p, stop, 1);
      // The 3 flag bytes are skipped. Versions above 3 are refused.
      if (!version || !take(p, stop, 3) || *version > 3) return std::nullopt;
      IsoItemInfo item;
      item.start = pos;
      item.end = box_end;
      // Version 3 has a 4-byte id and earlier versions a 2-byte one; the 2 bytes taken next are
      // the protection index, which is passed over.
      const auto id = take(p, stop, *version == 3 ? 4 : 2);
      if (!id || !take(p, stop, 2)) return std::nullopt;
      item.id = static_cast<std::uint32_t>(*id);
      if (*version >= 2) {
        if (!take(p, stop, 4)) return std::nullopt;
        // The item type is the 4 bytes just taken, so it is read back from `p - 4`.
        item.type = std::string(data.substr(static_cast<std::size_t>(p - b - 4), 4));
        if (item.type != "mime") return item;
      }
      // Its name, then its content type (all an entry of version 0 or 1
      // says of what it holds), each ended by a zero.
      const auto name = zero_ended(p, stop);
      const auto content = name ? zero_ended(p, stop) : std::nullopt;
      if (!content) return std::nullopt;
      item.type = "mime";
      item.content = std::string(*content);
      return item;
    }();
    // An entry that cannot be read fails the list, or is passed over.
    if (!entry && strict) return std::unexpected(broken);
    // When `strict` is off, an unreadable entry is dropped, and the walk still moves on to the
    // box's end.
    if (entry) out.push_back(std::move(*entry));
    pos = box_end;
  }
  return out;
}

std::expected<IsoLocationsHead, std::string> walk_item_locations(std::string_view body, std::uint64_t max_items,
                                                                 const std::function<bool(IsoItemLocation&&)>& visit) {
  const auto* start = reinterpret_cast<const std::uint8_t*>(body.data());
  const auto* p = start;
  const auto* end = start + body.size();
  const std::string broken = "the item locations are broken";
  const auto version = take(p, end, 1);
  if (!version || *version > 2 || !take(p, end, 3)) return std::unexpected(broken);
  const auto sizes = take(p, end, 2);
  if (!sizes) return std::unexpected(broken);
  // Each size is a 4-bit field: 0x4400 gives 4-byte offsets and lengths and no base. The index
  // size is read only from version 1 on.
  const unsigned offset_size = (*sizes >> 12) & 15, length_size = (*sizes >> 8) & 15, base_size = (*sizes >> 4) & 15,
                 index_size = *version > 0 ? *sizes & 15 : 0;
  for (unsigned n : {offset_size, length_size, base_size, index_size})
    if (n != 0 && n != 4 && n != 8) return std::unexpected(broken);
  IsoLocationsHead head;
  // For versions 0 and 1 this is 6 bytes (4 of version and flags, 2 of sizes). Rebuilders copy
  // these bytes as they are before writing a new count.
  head.head = static_cast<std::size_t>(p - start);
  head.count_size = *version < 2 ? 2 : 4;
  const auto count = take(p, end, head.count_size);
  if (!count) return std::unexpected(broken);
  if (*count > max_items) return std::unexpected(std::string("the file has too many items"));
  const std::size_t extent_bytes = std::size_t{index_size} + offset_size + length_size;
  for (std::uint64_t i = 0; i < *count; ++i) {
    IsoItemLocation item;
    item.from = static_cast<std::size_t>(p - start);
    const auto id = take(p, end, *version < 2 ? 2 : 4);
    // Version 0 has no construction method field, so its items count as method 0.
    const auto method = *version > 0 ? take(p, end, 2) : std::optional<std::uint64_t>(0);
    const auto reference = take(p, end, 2);
    const auto base = take(p, end, base_size);
    const auto extents = take(p, end, 2);
    if (!id || !method || !reference || !base || !extents) return std::unexpected(broken);
    // Extents whose fields take no bytes cost nothing: one such (the whole
    // of what holds the item) is an extent, more are the same one repeated.
    if (extent_bytes == 0 && *extents > 1) return std::unexpected(broken);
    // Every extent is checked to fit before `reserve`, so a large count cannot force a big
    // allocation. At most 65535 × 20 bytes, this product cannot overflow.
    if (*extents * extent_bytes > static_cast<std::size_t>(end - p)) return std::unexpected(broken);
    item.extents.reserve(static_cast<std::size_t>(*extents));
    for (std::uint64_t k = 0; k < *extents; ++k) {
      take(p, end, index_size);
      const auto offset = take(p, end, offset_size);
      const auto length = take(p, end, length_size);
      // Refuses a base plus offset that would wrap past 64 bits.
      if (!offset || !length || *offset > UINT64_MAX - *base) return std::unexpected(broken);
      item.extents.emplace_back(*base + *offset, *length);
    }
    item.id = static_cast<std::uint32_t>(*id);
    item.method = *method & 15;
    item.reference = *reference;
    // `from` and `to` bracket the entry's bytes, so a rebuild can copy kept entries unchanged.
    item.to = static_cast<std::size_t>(p - start);
    // Returning false stops the walk, but `head` is still returned as a success.
    if (!visit(std::move(item))) break;
  }
  return head;
}

}  // namespace pellucora_metadata
