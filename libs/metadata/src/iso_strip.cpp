// The metadata items of a HEIF or AVIF picture: found through the item list,
// removed from every index that names them, their bytes zeroed in place.
#include "iso_strip.hpp"

#include <algorithm>
#include <cstring>
#include <map>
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

struct ItemEntry {
  std::uint32_t id = 0;
  std::string type;
  std::string content;  // a `mime` item's content type
};

// The entries of the item list that name their type (version 2 and up).
std::expected<std::vector<ItemEntry>, std::string> item_entries(std::string_view m, const Box& iinf) {
  std::vector<ItemEntry> out;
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
    ItemEntry entry{static_cast<std::uint32_t>(*id), std::string(reinterpret_cast<const char*>(p), 4), {}};
    p += 4;
    if (entry.type == "mime") {
      // Its name, then its content type, each ended by a zero.
      const std::string_view rest(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
      const auto name_end = rest.find('\0');
      if (name_end != std::string_view::npos) {
        std::string_view content = rest.substr(name_end + 1);
        entry.content = content.substr(0, content.find('\0'));
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The metadata items' ids, by the item list: Exif, and XMP (a `mime` item of
// type application/rdf+xml).
std::expected<std::set<std::uint32_t>, std::string> metadata_items(std::string_view m, const Box& iinf) {
  auto entries = item_entries(m, iinf);
  if (!entries) return std::unexpected(entries.error());
  std::set<std::uint32_t> ids;
  for (const auto& e : *entries) {
    if (e.type == "Exif" || (e.type == "mime" && e.content == "application/rdf+xml")) ids.insert(e.id);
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
  // Each item is held here; the item list itself can name no more than this.
  if (*count > kMaxBoxes) return std::unexpected(fail("the file has too many items"));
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

struct Reference {
  Box box;
  std::uint64_t from = 0;
  std::vector<std::uint64_t> to;
  bool read = false;  // false: its ids could not be read, so it is kept as it is
};

// The references (`iref`), each with the ids it holds; none when the box's
// children do not hold together.
std::optional<std::vector<Reference>> read_references(std::string_view m, const Box& iref) {
  if (iref.end - iref.body < 4) return std::nullopt;
  const unsigned width = m[iref.body] == 0 ? 2 : 4;
  auto refs = boxes_of(m, iref.body + 4, iref.end);
  if (!refs) return std::nullopt;
  std::vector<Reference> out;
  for (const auto& r : *refs) {
    Reference ref{r, 0, {}, false};
    const auto* p = reinterpret_cast<const std::uint8_t*>(m.data()) + r.body;
    const auto* end = reinterpret_cast<const std::uint8_t*>(m.data()) + r.end;
    const auto from = take(p, end, width);
    const auto count = take(p, end, 2);
    for (std::uint64_t k = 0; from && count && k < *count; ++k) {
      if (auto id = take(p, end, width)) ref.to.push_back(*id);
    }
    if (from && count && ref.to.size() == *count) {
      ref.from = *from;
      ref.read = true;
    }
    out.push_back(std::move(ref));
  }
  return out;
}

// The references (`iref`) without those from the items, and without the items among their targets.
std::string references_without(std::string_view m, const Box& iref, const std::set<std::uint32_t>& gone,
                               bool& changed) {
  std::string body(m.substr(iref.body, 4));
  const unsigned width = m[iref.body] == 0 ? 2 : 4;
  auto refs = read_references(m, iref);
  if (!refs) return std::string(m.substr(iref.body, iref.end - iref.body));
  for (auto& r : *refs) {
    if (!r.read) {
      body.append(m.substr(r.box.start, r.box.end - r.box.start));
      continue;
    }
    auto& to = r.to;
    const std::size_t before = to.size();
    std::erase_if(to, [&](std::uint64_t id) { return gone.contains(static_cast<std::uint32_t>(id)); });
    if (gone.contains(static_cast<std::uint32_t>(r.from)) || to.empty()) {
      changed = true;
      continue;
    }
    if (to.size() == before) {
      body.append(m.substr(r.box.start, r.box.end - r.box.start));
      continue;
    }
    changed = true;
    std::string inner = be(r.from, width) + be(to.size(), 2);
    for (auto id : to) inner += be(id, width);
    body += be(8 + inner.size(), 4) + r.box.type + inner;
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

// The `meta` box of the file, read whole, with its children.
struct Meta {
  Box box;
  std::string bytes;  // the whole box; the boxes below are placed in it
  std::uint64_t header = 0;
  std::vector<Box> children;

  const Box* find(std::string_view type) const {
    for (const auto& b : children)
      if (b.type == type) return &b;
    return nullptr;
  }
};

std::expected<Meta, std::string> read_meta(ByteReader& in) {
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
  Meta out{*meta, std::move(*copy), meta->body - meta->start, {}};
  if (out.bytes.size() < out.header + 4) return std::unexpected(fail("the file's item boxes are broken"));
  auto children = boxes_of(out.bytes, out.header + 4, out.bytes.size());
  if (!children) return std::unexpected(fail("the file's item boxes are broken"));
  out.children = std::move(*children);
  return out;
}

// A property that says the item's colour by an ICC profile.
bool icc_property(std::string_view m, const Box& b) {
  return b.type == "colr" && b.end - b.body >= 4 &&
         (m.substr(b.body, 4) == "prof" || m.substr(b.body, 4) == "rICC");
}

// The `meta` box without the `gone` items in its item list, locations,
// references and property associations, the bytes of `zeros` (places in
// `idat`) cleared, and, with `without_profile`, its ICC colour properties made
// `free` boxes (so the properties keep their numbers). Padded with a `free`
// box to the size it had, so that no offset in the file moves.
std::expected<std::string, std::string> rebuilt_meta(const Meta& meta, const Locations& locations,
                                                     const std::set<std::uint32_t>& gone,
                                                     const std::vector<Range>& zeros, bool without_profile) {
  const std::string& m = meta.bytes;
  const Box* iinf = meta.find("iinf");
  const Box* iloc = meta.find("iloc");
  const Box* idat = meta.find("idat");
  std::string body(m.substr(meta.header, 4));
  for (const auto& b : meta.children) {
    if (&b == iinf) {
      const std::size_t count_size = m[b.body] == 0 ? 2 : 4;
      std::string inner(m.substr(b.body, 4));
      std::string list;
      std::uint64_t kept = 0;
      auto entries = boxes_of(m, b.body + 4 + count_size, b.end);
      for (const auto& e : entries.value_or(std::vector<Box>{})) {
        // The entry's id, read as the item list was read above.
        const auto* p = reinterpret_cast<const std::uint8_t*>(m.data()) + e.body;
        const auto* end = reinterpret_cast<const std::uint8_t*>(m.data()) + e.end;
        if (e.type == "infe" && end - p >= 4 && p[0] >= 2) {
          const unsigned version = p[0];
          p += 4;
          const auto id = take(p, end, version == 2 ? 2 : 4);
          if (id && gone.contains(static_cast<std::uint32_t>(*id))) continue;
        }
        ++kept;
        list.append(m.substr(e.start, e.end - e.start));
      }
      body += rebox(m, b, inner + be(kept, static_cast<unsigned>(count_size)) + list);
    } else if (&b == iloc) {
      const std::string_view data = std::string_view(m).substr(b.body, b.end - b.body);
      std::string inner(data.substr(0, locations.head));
      std::string list;
      std::uint64_t kept = 0;
      for (const auto& item : locations.items) {
        if (gone.contains(item.id)) continue;
        ++kept;
        list.append(data.substr(item.from, item.to - item.from));
      }
      const std::size_t after =
          locations.items.empty() ? locations.head + locations.count_size : locations.items.back().to;
      body += rebox(m, b, inner + be(kept, locations.count_size) + list + std::string(data.substr(after)));
    } else if (b.type == "iref") {
      bool changed = false;
      std::string refs = references_without(m, b, gone, changed);
      body += changed ? rebox(m, b, refs) : std::string(m.substr(b.start, b.end - b.start));
    } else if (b.type == "iprp") {
      auto inner = boxes_of(m, b.body, b.end);
      std::string props;
      bool changed = false;
      for (const auto& c : inner.value_or(std::vector<Box>{})) {
        if (c.type == "ipma") {
          bool this_changed = false;
          std::string assoc = associations_without(m, c, gone, this_changed);
          props += this_changed ? rebox(m, c, assoc) : std::string(m.substr(c.start, c.end - c.start));
          changed |= this_changed;
        } else if (c.type == "ipco" && without_profile) {
          std::string list(m.substr(c.start, c.end - c.start));
          for (const auto& prop : boxes_of(m, c.body, c.end).value_or(std::vector<Box>{})) {
            if (!icc_property(m, prop)) continue;
            list.replace(static_cast<std::size_t>(prop.start - c.start + 4), 4, "free");
            changed = true;
          }
          props += list;
        } else {
          props.append(m.substr(c.start, c.end - c.start));
        }
      }
      body += changed && inner ? rebox(m, b, props) : std::string(m.substr(b.start, b.end - b.start));
    } else if (&b == idat) {
      std::string data(m.substr(b.start, b.end - b.start));
      for (auto [x, y] : zeros) {
        std::fill(data.begin() + static_cast<std::ptrdiff_t>(b.body - b.start + x),
                  data.begin() + static_cast<std::ptrdiff_t>(b.body - b.start + y), '\0');
      }
      body += data;
    } else {
      body.append(m.substr(b.start, b.end - b.start));
    }
  }
  std::string rebuilt = rebox(m, Box{0, meta.header, m.size(), "meta"}, body);
  if (rebuilt.size() > m.size()) return std::unexpected(fail("the item boxes would grow"));
  const std::uint64_t freed = m.size() - rebuilt.size();
  if (freed > 0 && freed < 8) return std::unexpected(fail("the room left is too small for a free box"));
  if (freed >= 8) {
    if (freed > 0xffffffffu) return std::unexpected(fail("the item boxes are too large"));
    rebuilt += be(freed, 4) + "free" + std::string(static_cast<std::size_t>(freed - 8), '\0');
  }
  return rebuilt;
}

}  // namespace

bool iso_media_file(ByteReader& in) {
  const std::uint8_t* h = in.size() >= 8 ? in.at(0, 8) : nullptr;
  return h && std::memcmp(h + 4, "ftyp", 4) == 0;
}

std::expected<void, std::string> strip_iso_picture(ByteReader& in, const Sink& sink) {
  auto meta = read_meta(in);
  if (!meta) return std::unexpected(meta.error());
  const std::string& m = meta->bytes;
  const Box* iinf = meta->find("iinf");
  const Box* iloc = meta->find("iloc");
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
  const Box* idat = meta->find("idat");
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
    if (a < meta->box.end && meta->box.start < b) return std::unexpected(fail("its metadata lies among the item boxes"));
  }
  if (gone->empty()) {
    if (!copy_zeroed(in, 0, in.size(), {}, sink)) return std::unexpected(std::string());
    return {};
  }

  auto rebuilt = rebuilt_meta(*meta, *locations, *gone, gone_idat, false);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  std::sort(gone_file.begin(), gone_file.end());
  if (!copy_zeroed(in, 0, meta->box.start, gone_file, sink) || !sink(*rebuilt) ||
      !copy_zeroed(in, meta->box.end, in.size(), gone_file, sink))
    return std::unexpected(std::string());
  return {};
}

std::expected<bool, std::string> primary_picture_only(ByteReader& in, bool without_profile, const Sink& sink) {
  auto meta = read_meta(in);
  if (!meta) return std::unexpected(meta.error());
  const std::string& m = meta->bytes;
  const Box* pitm = meta->find("pitm");
  const Box* iinf = meta->find("iinf");
  const Box* iloc = meta->find("iloc");
  // Without these the decoder has nothing to choose among, or refuses the file itself.
  if (!pitm || !iinf || !iloc || pitm->end - pitm->body < 6) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(m.data()) + pitm->body;
  const auto* end = reinterpret_cast<const std::uint8_t*>(m.data()) + pitm->end;
  const unsigned width = *p == 0 ? 2 : 4;
  p += 4;
  const auto primary = take(p, end, width);
  if (!primary) return std::unexpected(fail("the primary item is broken"));
  auto entries = item_entries(m, *iinf);
  if (!entries) return std::unexpected(entries.error());
  auto locations = read_locations(m, *iloc);
  if (!locations) return std::unexpected(locations.error());

  // What the primary picture is made of: the items it refers to (the tiles
  // of a grid, the picture a derived one starts from), and the items that
  // refer to one of those as auxiliary (alpha, depth), with theirs in turn.
  std::map<std::uint64_t, std::vector<std::uint64_t>> uses, auxiliaries;
  if (const Box* iref = meta->find("iref")) {
    auto refs = read_references(m, *iref);
    if (!refs) return std::unexpected(fail("the item references are broken"));
    for (const auto& r : *refs) {
      if (!r.read) continue;
      auto& to = uses[r.from];
      to.insert(to.end(), r.to.begin(), r.to.end());
      if (r.box.type == "auxl")
        for (auto id : r.to) auxiliaries[id].push_back(r.from);
    }
  }
  std::set<std::uint64_t> kept{*primary};
  std::vector<std::uint64_t> pending{*primary};
  while (!pending.empty()) {
    const std::uint64_t id = pending.back();
    pending.pop_back();
    for (const auto* next : {&uses[id], &auxiliaries[id]})
      for (auto n : *next)
        if (kept.insert(n).second) pending.push_back(n);
  }
  // The other pictures go; items that are not pictures (Exif, XMP) stay.
  std::set<std::uint32_t> gone;
  for (const auto& e : *entries) {
    if (!kept.contains(e.id) && e.type != "Exif" && e.type != "mime" && e.type != "uri ") gone.insert(e.id);
  }
  bool profile = false;
  if (const Box* iprp = meta->find("iprp"); iprp && without_profile) {
    for (const auto& c : boxes_of(m, iprp->body, iprp->end).value_or(std::vector<Box>{}))
      if (c.type == "ipco")
        for (const auto& prop : boxes_of(m, c.body, c.end).value_or(std::vector<Box>{}))
          profile |= icc_property(m, prop);
  }
  if (gone.empty() && !profile) return false;
  auto rebuilt = rebuilt_meta(*meta, *locations, gone, {}, profile);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  if (!copy_zeroed(in, 0, meta->box.start, {}, sink) || !sink(*rebuilt) ||
      !copy_zeroed(in, meta->box.end, in.size(), {}, sink))
    return std::unexpected(std::string());
  return true;
}

}  // namespace pellucora_metadata
