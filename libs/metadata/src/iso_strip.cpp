// The metadata items of a HEIF or AVIF picture: found through the item list,
// removed from every index that names them, their bytes zeroed in place.
#include "iso_strip.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "exif_bytes.hpp"

namespace pellucora_metadata {

namespace {

using Sink = std::function<bool(std::string_view)>;
using Range = std::pair<std::uint64_t, std::uint64_t>;

constexpr std::size_t kMaxBoxes = 4096;
// The `meta` box is rebuilt in memory; a larger one is not a picture's.
constexpr std::uint64_t kMaxMeta = 64u << 20;
constexpr std::size_t kPiece = 1 << 20;

std::string fail(std::string_view why) { return std::string(why); }

struct Box {
  std::uint64_t start = 0, body = 0, end = 0;
  std::string type;
};

// The boxes of `data` between `from` and `to`; none when one does not fit.
std::optional<std::vector<Box>> boxes_of(std::string_view data, std::uint64_t from, std::uint64_t to) {
  std::vector<Box> out;
  const auto* b = reinterpret_cast<const std::uint8_t*>(data.data());
  std::uint64_t pos = from;
  while (pos < to) {
    if (to - pos < 8 || out.size() >= kMaxBoxes) return std::nullopt;
    std::uint64_t size = read_u32(b + pos, false), header = 8;
    if (size == 1) {
      if (to - pos < 16) return std::nullopt;
      size = read_u64(b + pos + 8, false);
      header = 16;
    } else if (size == 0) {
      size = to - pos;
    }
    if (size < header || size > to - pos) return std::nullopt;
    out.push_back({pos, pos + header, pos + size, std::string(data.substr(pos + 4, 4))});
    pos += size;
  }
  return out;
}

// A big-endian number of `n` bytes (0, 2, 4 or 8) at `p`, moving it on.
std::optional<std::uint64_t> take(const std::uint8_t*& p, const std::uint8_t* end, unsigned n) {
  if (static_cast<std::size_t>(end - p) < n) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = v << 8 | p[i];
  p += n;
  return v;
}

void put_be(std::string& out, std::size_t at, std::uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) out[at + i] = char((v >> (8 * (n - 1 - i))) & 0xff);
}

std::string be(std::uint64_t v, unsigned n) {
  std::string out(n, '\0');
  put_be(out, 0, v, n);
  return out;
}

// A box with a new body, its header in the form it had.
std::string rebox(std::string_view data, const Box& box, std::string_view body) {
  std::string out(data.substr(box.start, box.body - box.start));
  const std::uint64_t size = out.size() + body.size();
  if (out.size() == 16) put_be(out, 8, size, 8);
  else put_be(out, 0, size, 4);
  out += body;
  return out;
}

struct Item {
  std::uint32_t id = 0;
  std::size_t from = 0, to = 0;  // its entry in the `iloc` box's data
  std::uint64_t method = 0, reference = 0;
  std::vector<Range> extents;  // offset and length; length 0 runs to the end
};

// The metadata items' ids, by the item list: Exif, and XMP (a `mime` item of
// type application/rdf+xml).
std::expected<std::set<std::uint32_t>, std::string> metadata_items(std::string_view m, const Box& iinf) {
  std::set<std::uint32_t> ids;
  if (iinf.end - iinf.body < 6) return std::unexpected(fail("the item list is broken"));
  const std::uint64_t first = iinf.body + (m[iinf.body] == 0 ? 6 : 8);
  auto entries = boxes_of(m, first, iinf.end);
  if (!entries) return std::unexpected(fail("the item list is broken"));
  for (const auto& b : *entries) {
    if (b.type != "infe" || b.end - b.body < 4) continue;
    const auto* p = reinterpret_cast<const std::uint8_t*>(m.data()) + b.body;
    const auto* end = reinterpret_cast<const std::uint8_t*>(m.data()) + b.end;
    const unsigned version = *p;
    p += 4;
    if (version < 2) continue;
    const auto id = take(p, end, version == 2 ? 2 : 4);
    if (!id || !take(p, end, 2) || end - p < 4) continue;
    const std::string_view type(reinterpret_cast<const char*>(p), 4);
    p += 4;
    bool metadata = type == "Exif";
    if (type == "mime") {
      // Its name, then its content type, each ended by a zero.
      const std::string_view rest(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
      const auto name_end = rest.find('\0');
      if (name_end != std::string_view::npos) {
        std::string_view content = rest.substr(name_end + 1);
        content = content.substr(0, content.find('\0'));
        metadata = content == "application/rdf+xml";
      }
    }
    if (metadata) ids.insert(static_cast<std::uint32_t>(*id));
  }
  return ids;
}

struct Locations {
  std::size_t head = 0;  // the bytes before the item count
  unsigned count_size = 2;
  std::vector<Item> items;
};

std::expected<Locations, std::string> read_locations(std::string_view m, const Box& iloc) {
  const auto* start = reinterpret_cast<const std::uint8_t*>(m.data()) + iloc.body;
  const auto* p = start;
  const auto* end = reinterpret_cast<const std::uint8_t*>(m.data()) + iloc.end;
  const std::string broken = fail("the item locations are broken");
  const auto version = take(p, end, 1);
  if (!version || *version > 2 || !take(p, end, 3)) return std::unexpected(broken);
  const auto sizes = take(p, end, 2);
  if (!sizes) return std::unexpected(broken);
  const unsigned offset_size = (*sizes >> 12) & 15, length_size = (*sizes >> 8) & 15, base_size = (*sizes >> 4) & 15,
                 index_size = *version > 0 ? *sizes & 15 : 0;
  for (unsigned n : {offset_size, length_size, base_size, index_size})
    if (n != 0 && n != 4 && n != 8) return std::unexpected(broken);
  Locations out;
  out.head = static_cast<std::size_t>(p - start);
  out.count_size = *version < 2 ? 2 : 4;
  const auto count = take(p, end, out.count_size);
  if (!count) return std::unexpected(broken);
  for (std::uint64_t i = 0; i < *count; ++i) {
    Item item;
    item.from = static_cast<std::size_t>(p - start);
    const auto id = take(p, end, *version < 2 ? 2 : 4);
    const auto method = *version > 0 ? take(p, end, 2) : std::optional<std::uint64_t>(0);
    const auto reference = take(p, end, 2);
    const auto base = take(p, end, base_size);
    const auto extents = take(p, end, 2);
    if (!id || !method || !reference || !base || !extents) return std::unexpected(broken);
    const std::size_t extent_bytes = std::size_t{index_size} + offset_size + length_size;
    if (*extents * extent_bytes > static_cast<std::size_t>(end - p)) return std::unexpected(broken);
    for (std::uint64_t k = 0; k < *extents; ++k) {
      take(p, end, index_size);
      const auto offset = take(p, end, offset_size);
      const auto length = take(p, end, length_size);
      if (!offset || !length || *offset > UINT64_MAX - *base) return std::unexpected(broken);
      item.extents.emplace_back(*base + *offset, *length);
    }
    item.id = static_cast<std::uint32_t>(*id);
    item.method = *method & 15;
    item.reference = *reference;
    item.to = static_cast<std::size_t>(p - start);
    out.items.push_back(std::move(item));
  }
  return out;
}

// The places an item's bytes take: [from, to) in the file (method 0) or in `idat` (method 1).
std::expected<std::vector<Range>, std::string> item_ranges(const Item& item, std::uint64_t space) {
  std::vector<Range> out;
  if (item.method == 2) return out;  // made of other items
  if (item.method > 2 || (item.method == 0 && item.reference != 0))
    return std::unexpected(fail("a metadata item lies outside the file"));
  for (auto [at, length] : item.extents) {
    const std::uint64_t to = length == 0 ? space : at + length;
    if (at > space || to > space || to < at) return std::unexpected(fail("a metadata item lies outside its box"));
    out.emplace_back(at, to);
  }
  return out;
}

bool overlap(const std::vector<Range>& a, const std::vector<Range>& b) {
  for (auto [x, y] : a)
    for (auto [u, v] : b)
      if (x < v && u < y) return true;
  return false;
}

// The references (`iref`) without those from the items, and without the items among their targets.
std::string references_without(std::string_view m, const Box& iref, const std::set<std::uint32_t>& gone,
                               bool& changed) {
  std::string body(m.substr(iref.body, 4));
  const unsigned width = m[iref.body] == 0 ? 2 : 4;
  auto refs = boxes_of(m, iref.body + 4, iref.end);
  if (!refs) return std::string(m.substr(iref.body, iref.end - iref.body));
  for (const auto& r : *refs) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(m.data()) + r.body;
    const auto* end = reinterpret_cast<const std::uint8_t*>(m.data()) + r.end;
    const auto from = take(p, end, width);
    const auto count = take(p, end, 2);
    std::vector<std::uint64_t> to;
    for (std::uint64_t k = 0; from && count && k < *count; ++k) {
      if (auto id = take(p, end, width)) to.push_back(*id);
    }
    if (!from || !count || to.size() != *count) {
      body.append(m.substr(r.start, r.end - r.start));
      continue;
    }
    const std::size_t before = to.size();
    std::erase_if(to, [&](std::uint64_t id) { return gone.contains(static_cast<std::uint32_t>(id)); });
    if (gone.contains(static_cast<std::uint32_t>(*from)) || to.empty()) {
      changed = true;
      continue;
    }
    if (to.size() == before) {
      body.append(m.substr(r.start, r.end - r.start));
      continue;
    }
    changed = true;
    std::string inner = be(*from, width) + be(to.size(), 2);
    for (auto id : to) inner += be(id, width);
    body += be(8 + inner.size(), 4) + r.type + inner;
  }
  return body;
}

// The property associations (`ipma`) without the items'.
std::string associations_without(std::string_view m, const Box& ipma, const std::set<std::uint32_t>& gone,
                                 bool& changed) {
  const std::string whole(m.substr(ipma.body, ipma.end - ipma.body));
  const auto* start = reinterpret_cast<const std::uint8_t*>(m.data()) + ipma.body;
  const auto* p = start;
  const auto* end = reinterpret_cast<const std::uint8_t*>(m.data()) + ipma.end;
  if (end - p < 8) return whole;
  const unsigned version = p[0];
  const bool wide = (p[3] & 1) != 0;
  p += 4;
  const auto count = take(p, end, 4);
  std::string entries;
  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; count && i < *count; ++i) {
    const auto* entry = p;
    const auto id = take(p, end, version < 1 ? 2 : 4);
    const auto n = take(p, end, 1);
    if (!id || !n || static_cast<std::size_t>(end - p) < *n * (wide ? 2u : 1u)) return whole;
    p += *n * (wide ? 2u : 1u);
    if (gone.contains(static_cast<std::uint32_t>(*id))) {
      changed = true;
      continue;
    }
    ++kept;
    entries.append(reinterpret_cast<const char*>(entry), static_cast<std::size_t>(p - entry));
  }
  if (!changed) return whole;
  return whole.substr(0, 4) + be(kept, 4) + entries +
         std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
}

// Copies the file's bytes [from, to) with the given ranges written as zeros.
bool copy_zeroed(ByteReader& in, std::uint64_t from, std::uint64_t to, const std::vector<Range>& zeros,
                 const Sink& sink) {
  std::string piece;
  while (from < to) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kPiece));
    const std::uint8_t* p = in.at(from, n, n);
    if (!p) return false;
    piece.assign(reinterpret_cast<const char*>(p), n);
    for (auto [a, b] : zeros) {
      const std::uint64_t x = std::max(a, from), y = std::min(b, from + n);
      if (x < y) std::memset(piece.data() + (x - from), 0, static_cast<std::size_t>(y - x));
    }
    if (!sink(piece)) return false;
    from += n;
  }
  return true;
}

}  // namespace

bool iso_media_file(ByteReader& in) {
  const std::uint8_t* h = in.size() >= 8 ? in.at(0, 8) : nullptr;
  return h && std::memcmp(h + 4, "ftyp", 4) == 0;
}

std::expected<void, std::string> strip_iso_picture(ByteReader& in, const Sink& sink) {
  // The top-level boxes, read header by header.
  std::optional<Box> meta;
  for (std::uint64_t pos = 0, n = 0; pos < in.size() && !meta; ++n) {
    const std::uint8_t* h = in.size() - pos >= 8 && n < kMaxBoxes ? in.at(pos, 8) : nullptr;
    if (!h) return std::unexpected(fail("the file's boxes are broken"));
    std::uint64_t size = read_u32(h, false), header = 8;
    const std::string type(reinterpret_cast<const char*>(h + 4), 4);
    if (size == 1) {
      const std::uint8_t* l = in.size() - pos >= 16 ? in.at(pos + 8, 8) : nullptr;
      if (!l) return std::unexpected(fail("the file's boxes are broken"));
      size = read_u64(l, false);
      header = 16;
    } else if (size == 0) {
      size = in.size() - pos;
    }
    if (size < header || size > in.size() - pos) return std::unexpected(fail("the file's boxes are broken"));
    if (type == "meta") meta = Box{pos, pos + header, pos + size, type};
    pos += size;
  }
  if (!meta) return std::unexpected(fail("the file has no item list"));
  if (meta->end - meta->start > kMaxMeta) return std::unexpected(fail("the file's item boxes are too large"));
  auto copy = in.copy(meta->start, static_cast<std::size_t>(meta->end - meta->start));
  if (!copy) return std::unexpected(fail("the file cannot be read"));
  const std::string& m = *copy;
  const std::uint64_t header = meta->body - meta->start;
  if (m.size() < header + 4) return std::unexpected(fail("the file's item boxes are broken"));
  auto children = boxes_of(m, header + 4, m.size());
  if (!children) return std::unexpected(fail("the file's item boxes are broken"));
  auto find = [&](std::string_view type) -> const Box* {
    for (const auto& b : *children)
      if (b.type == type) return &b;
    return nullptr;
  };
  const Box* iinf = find("iinf");
  const Box* iloc = find("iloc");
  if (!iinf || !iloc) {
    // No items, so no metadata items either.
    if (!copy_zeroed(in, 0, in.size(), {}, sink)) return std::unexpected(std::string());
    return {};
  }
  auto gone = metadata_items(m, *iinf);
  if (!gone) return std::unexpected(gone.error());
  auto locations = read_locations(m, *iloc);
  if (!locations) return std::unexpected(locations.error());

  // Where the metadata lay, and where the pictures lie: the first become zeros,
  // so they must not share a byte with the second.
  const Box* idat = find("idat");
  std::vector<Range> gone_file, gone_idat, kept_file, kept_idat;
  for (const auto& item : locations->items) {
    const bool metadata = gone->contains(item.id);
    if (item.method == 1 && !idat) return std::unexpected(fail("an item lies in a box the file lacks"));
    const std::uint64_t space = item.method == 1 ? idat->end - idat->body : in.size();
    auto ranges = item_ranges(item, space);
    if (!ranges) {
      if (metadata) return std::unexpected(ranges.error());
      continue;  // a picture's data where this writer does not look: never touched
    }
    auto& into = item.method == 1 ? (metadata ? gone_idat : kept_idat) : (metadata ? gone_file : kept_file);
    into.insert(into.end(), ranges->begin(), ranges->end());
  }
  if (overlap(gone_file, kept_file) || overlap(gone_idat, kept_idat))
    return std::unexpected(fail("its metadata shares bytes with the picture"));
  for (auto [a, b] : gone_file) {
    if (a < meta->end && meta->start < b) return std::unexpected(fail("its metadata lies among the item boxes"));
  }
  if (gone->empty()) {
    if (!copy_zeroed(in, 0, in.size(), {}, sink)) return std::unexpected(std::string());
    return {};
  }

  // The `meta` box again, its children in order, the changed ones rebuilt.
  std::string body(m.substr(header, 4));
  for (const auto& b : *children) {
    if (&b == iinf) {
      const std::size_t count_size = m[b.body] == 0 ? 2 : 4;
      std::string inner(m.substr(b.body, 4));
      std::string list;
      std::uint64_t kept = 0;
      auto entries = boxes_of(m, b.body + 4 + count_size, b.end);
      for (const auto& e : *entries) {
        // The entry's id, read as the item list was read above.
        const auto* p = reinterpret_cast<const std::uint8_t*>(m.data()) + e.body;
        const auto* end = reinterpret_cast<const std::uint8_t*>(m.data()) + e.end;
        if (e.type == "infe" && end - p >= 4 && p[0] >= 2) {
          const unsigned version = p[0];
          p += 4;
          const auto id = take(p, end, version == 2 ? 2 : 4);
          if (id && gone->contains(static_cast<std::uint32_t>(*id))) continue;
        }
        ++kept;
        list.append(m.substr(e.start, e.end - e.start));
      }
      body += rebox(m, b, inner + be(kept, static_cast<unsigned>(count_size)) + list);
    } else if (&b == iloc) {
      const std::string_view data = std::string_view(m).substr(b.body, b.end - b.body);
      std::string inner(data.substr(0, locations->head));
      std::string list;
      std::uint64_t kept = 0;
      for (const auto& item : locations->items) {
        if (gone->contains(item.id)) continue;
        ++kept;
        list.append(data.substr(item.from, item.to - item.from));
      }
      const std::size_t after =
          locations->items.empty() ? locations->head + locations->count_size : locations->items.back().to;
      body += rebox(m, b, inner + be(kept, locations->count_size) + list + std::string(data.substr(after)));
    } else if (b.type == "iref") {
      bool changed = false;
      std::string refs = references_without(m, b, *gone, changed);
      body += changed ? rebox(m, b, refs) : std::string(m.substr(b.start, b.end - b.start));
    } else if (b.type == "iprp") {
      auto inner = boxes_of(m, b.body, b.end);
      std::string props;
      bool changed = false;
      for (const auto& c : inner.value_or(std::vector<Box>{})) {
        if (c.type == "ipma") {
          bool this_changed = false;
          std::string assoc = associations_without(m, c, *gone, this_changed);
          props += this_changed ? rebox(m, c, assoc) : std::string(m.substr(c.start, c.end - c.start));
          changed |= this_changed;
        } else {
          props.append(m.substr(c.start, c.end - c.start));
        }
      }
      body += changed && inner ? rebox(m, b, props) : std::string(m.substr(b.start, b.end - b.start));
    } else if (&b == idat) {
      std::string data(m.substr(b.start, b.end - b.start));
      for (auto [x, y] : gone_idat) {
        std::fill(data.begin() + static_cast<std::ptrdiff_t>(b.body - b.start + x),
                  data.begin() + static_cast<std::ptrdiff_t>(b.body - b.start + y), '\0');
      }
      body += data;
    } else {
      body.append(m.substr(b.start, b.end - b.start));
    }
  }
  std::string rebuilt = rebox(m, Box{0, header, m.size(), "meta"}, body);
  if (rebuilt.size() > m.size()) return std::unexpected(fail("the item boxes would grow"));
  const std::uint64_t freed = m.size() - rebuilt.size();
  if (freed > 0 && freed < 8) return std::unexpected(fail("the room left is too small for a free box"));
  if (freed >= 8) {
    if (freed > 0xffffffffu) return std::unexpected(fail("the item boxes are too large"));
    rebuilt += be(freed, 4) + "free" + std::string(static_cast<std::size_t>(freed - 8), '\0');
  }
  std::sort(gone_file.begin(), gone_file.end());
  if (!copy_zeroed(in, 0, meta->start, gone_file, sink) || !sink(rebuilt) ||
      !copy_zeroed(in, meta->end, in.size(), gone_file, sink))
    return std::unexpected(std::string());
  return {};
}

}  // namespace pellucora_metadata
