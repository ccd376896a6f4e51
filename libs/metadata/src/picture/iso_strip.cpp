// The metadata items of a HEIF or AVIF picture: found through the item list,
// removed from every index that names them, their bytes zeroed in place.
#include "picture/iso_strip.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "picture/exif_bytes.hpp"
#include "picture/iso_items.hpp"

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

using Item = IsoItemLocation;

struct Locations {
  IsoLocationsHead head;
  std::vector<Item> items;
};

// The metadata items' ids, by the item list: Exif, and XMP (a `mime` item of
// type application/rdf+xml, whatever the version of its entry).
std::set<std::uint32_t> metadata_items(const std::vector<IsoItemInfo>& entries) {
  std::set<std::uint32_t> ids;
  for (const auto& e : entries) {
    if (e.type == "Exif" || (e.type == "mime" && e.content == "application/rdf+xml")) ids.insert(e.id);
  }
  return ids;
}

std::expected<Locations, std::string> read_locations(std::string_view m, const Box& iloc) {
  Locations out;
  auto head = walk_item_locations(m.substr(iloc.body, iloc.end - iloc.body), kMaxBoxes, [&](Item&& item) {
    out.items.push_back(std::move(item));
    return true;
  });
  if (!head) return std::unexpected(head.error());
  out.head = *head;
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

// Where the boxes a maker appends to the file start (a Samsung phone's
// `sefd`, with the capture time and the country): top-level boxes of kinds
// the file format does not define, after every box it does, that no item's
// bytes lie in. Nothing points into them, so they go without a byte of the
// rest moving. The file's size when there are none, or when a movie's tables
// (which may point anywhere) are in the file.
std::uint64_t vendor_trailer_start(ByteReader& in, const std::vector<Range>& kept) {
  static constexpr std::string_view kKnown[] = {"ftyp", "meta", "mdat", "moov", "moof", "mfra", "free", "skip",
                                                "meco", "styp", "sidx", "ssix", "prft", "pdin", "emsg", "idat"};
  std::uint64_t keep_to = 0;
  for (std::uint64_t pos = 0, n = 0; pos < in.size(); ++n) {
    const std::uint8_t* h = in.size() - pos >= 8 && n < kMaxBoxes ? in.at(pos, 8) : nullptr;
    if (!h) return in.size();
    std::uint64_t size = read_u32(h, false), header = 8;
    const std::string type(reinterpret_cast<const char*>(h + 4), 4);
    if (size == 1) {
      const std::uint8_t* l = in.size() - pos >= 16 ? in.at(pos + 8, 8) : nullptr;
      if (!l) return in.size();
      size = read_u64(l, false);
      header = 16;
    } else if (size == 0) {
      size = in.size() - pos;
    }
    if (size < header || size > in.size() - pos) return in.size();
    if (type == "moov") return in.size();
    const std::uint64_t end = pos + size;
    const bool known = std::find(std::begin(kKnown), std::end(kKnown), type) != std::end(kKnown);
    const bool pointed = std::any_of(kept.begin(), kept.end(), [&](const Range& r) {
      return r.first < end && pos < std::max(r.second, r.first + 1);
    });
    if (known || pointed) keep_to = end;
    pos = end;
  }
  return keep_to;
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
      auto infos = read_item_infos(m, b.body, b.end, false);
      if (!infos) return std::unexpected(infos.error());
      std::map<std::uint64_t, std::uint32_t> id_at;
      for (const auto& info : *infos) id_at.emplace(info.start, info.id);
      for (const auto& e : entries.value_or(std::vector<Box>{})) {
        const auto id = id_at.find(e.start);
        if (id != id_at.end() && gone.contains(id->second)) continue;
        ++kept;
        list.append(m.substr(e.start, e.end - e.start));
      }
      body += rebox(m, b, inner + be(kept, static_cast<unsigned>(count_size)) + list);
    } else if (&b == iloc) {
      const std::string_view data = std::string_view(m).substr(b.body, b.end - b.body);
      std::string inner(data.substr(0, locations.head.head));
      std::string list;
      std::uint64_t kept = 0;
      for (const auto& item : locations.items) {
        if (gone.contains(item.id)) continue;
        ++kept;
        list.append(data.substr(item.from, item.to - item.from));
      }
      const std::size_t after =
          locations.items.empty() ? locations.head.head + locations.head.count_size : locations.items.back().to;
      body += rebox(m, b, inner + be(kept, locations.head.count_size) + list + std::string(data.substr(after)));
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
    // No items, so no metadata items either, and none in a trailer.
    if (!copy_zeroed(in, 0, vendor_trailer_start(in, {}), {}, sink)) return std::unexpected(std::string());
    return {};
  }
  // An entry whose kind cannot be told may be metadata: the strip is refused.
  auto entries = read_item_infos(m, iinf->body, iinf->end, true);
  if (!entries) return std::unexpected(entries.error());
  const std::set<std::uint32_t> gone = metadata_items(*entries);
  auto locations = read_locations(m, *iloc);
  if (!locations) return std::unexpected(locations.error());

  // Where the metadata lay, and where the pictures lie: the first become zeros,
  // so they must not share a byte with the second.
  const Box* idat = meta->find("idat");
  std::vector<Range> gone_file, gone_idat, kept_file, kept_idat;
  for (const auto& item : locations->items) {
    const bool metadata = gone.contains(item.id);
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
  const std::uint64_t keep_to = std::max(vendor_trailer_start(in, kept_file), meta->box.end);
  if (gone.empty()) {
    if (!copy_zeroed(in, 0, keep_to, {}, sink)) return std::unexpected(std::string());
    return {};
  }

  auto rebuilt = rebuilt_meta(*meta, *locations, gone, gone_idat, false);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  std::sort(gone_file.begin(), gone_file.end());
  if (!copy_zeroed(in, 0, meta->box.start, gone_file, sink) || !sink(*rebuilt) ||
      !copy_zeroed(in, meta->box.end, keep_to, gone_file, sink))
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
  // An entry that cannot be read stays, as a picture it may be.
  auto entries = read_item_infos(m, iinf->body, iinf->end, false);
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
