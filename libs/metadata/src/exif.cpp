// The TIFF structure under EXIF data: reading it with every offset checked and
// writing it back with the pointers between the IFDs recomputed.
#include "pellucora/metadata/exif.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "exif_bytes.hpp"

namespace pellucora_metadata {

namespace {

// An IFD's entries; a hostile count cannot ask for more than the data holds,
// but a sane bound keeps one IFD from turning into millions of fields.
constexpr std::uint32_t kMaxIfdEntries = 4096;
// IFD0, its chain of further images, and the Exif, GPS and Interoperability IFDs.
constexpr std::size_t kMaxIfds = 16;

constexpr std::uint16_t kExifPointer = 0x8769;
constexpr std::uint16_t kGpsPointer = 0x8825;
constexpr std::uint16_t kInteropPointer = 0xa005;

struct Reader {
  std::span<const std::uint8_t> data;
  bool le = false;
  bool strict = false;
  std::vector<std::string> errors;
  std::set<std::uint32_t> visited;
  std::vector<ExifField> fields;
  // Bytes of the values copied so far. Values laid out by a writer never
  // overlap, so together they never pass the data's size; fields that point
  // again and again at the same bytes would otherwise make one copy each.
  std::uint64_t value_bytes = 0;

  bool fail(std::string message) {
    errors.push_back(std::move(message));
    return !strict;
  }

  // Reads one IFD at `offset`; returns the offset of the next one (0 at the end).
  // Sub-IFDs are followed right after the IFD that points to them.
  bool read_ifd(std::uint32_t offset, ExifContext context, std::uint32_t image, std::uint32_t& next) {
    next = 0;
    if (visited.size() >= kMaxIfds) return fail("Too many IFDs");
    if (!visited.insert(offset).second) return fail("IFD loop");
    if (offset > data.size() || data.size() - offset < 2) return fail("Truncated IFD count");
    const std::uint32_t n = read_u16(data.data() + offset, le);
    if (n > kMaxIfdEntries) return fail("Too many IFD entries");
    const std::uint64_t end = std::uint64_t(offset) + 2 + 12ull * n;
    if (end > data.size()) return fail("Truncated IFD");
    std::vector<std::pair<ExifContext, std::uint32_t>> children;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint8_t* e = data.data() + offset + 2 + 12 * i;
      ExifField f;
      f.tag = read_u16(e, le);
      f.type = read_u16(e + 2, le);
      f.count = read_u32(e + 4, le);
      f.context = context;
      f.image = image;
      f.little_endian = le;
      const std::uint32_t unit = exif_type_size(f.type);
      const std::uint64_t size = std::uint64_t(unit) * f.count;
      const bool pointer = (context == ExifContext::Tiff && (f.tag == kExifPointer || f.tag == kGpsPointer)) ||
                           (context == ExifContext::Exif && f.tag == kInteropPointer);
      if (pointer) {
        // A pointer is one LONG (some writers use an IFD type of the same size).
        if (f.count != 1 || (f.type != 4 && f.type != 13)) {
          if (!fail("Bad IFD pointer")) return false;
          continue;
        }
        const std::uint32_t target = read_u32(e + 8, le);
        if (image != 0) continue;  // the thumbnail has no sub-IFDs worth reading
        children.emplace_back(f.tag == kExifPointer    ? ExifContext::Exif
                              : f.tag == kGpsPointer   ? ExifContext::Gps
                                                       : ExifContext::Interop,
                              target);
        continue;
      }
      if (unit == 0) {
        // Kept as read (its raw count and offset), but never shown or written.
        f.bytes.assign(reinterpret_cast<const char*>(e + 8), 4);
        fields.push_back(std::move(f));
        continue;
      }
      if (size <= 4) {
        f.bytes.assign(reinterpret_cast<const char*>(e + 8), static_cast<std::size_t>(size));
      } else {
        const std::uint32_t at = read_u32(e + 8, le);
        if (at > data.size() || data.size() - at < size) {
          if (!fail("Truncated field value")) return false;
          continue;
        }
        if (size > data.size() - value_bytes) {
          if (!fail("Overlapping field values")) return false;
          continue;
        }
        value_bytes += size;
        f.bytes.assign(reinterpret_cast<const char*>(data.data() + at), static_cast<std::size_t>(size));
      }
      fields.push_back(std::move(f));
    }
    if (end + 4 <= data.size()) {
      next = read_u32(data.data() + end, le);
    } else if (!fail("Truncated next IFD offset")) {
      return false;
    }
    for (auto [child, at] : children) {
      std::uint32_t ignored = 0;
      if (!read_ifd(at, child, image, ignored)) return false;
    }
    return true;
  }
};

void put_u16(std::string& out, std::size_t at, std::uint16_t v, bool le) {
  if (le) {
    out[at] = char(v & 0xff);
    out[at + 1] = char(v >> 8);
  } else {
    out[at] = char(v >> 8);
    out[at + 1] = char(v & 0xff);
  }
}

void put_u32(std::string& out, std::size_t at, std::uint32_t v, bool le) {
  for (int i = 0; i < 4; ++i) {
    const int shift = le ? 8 * i : 8 * (3 - i);
    out[at + i] = char((v >> shift) & 0xff);
  }
}

// The value bytes in the wanted byte order: each element swapped as its type says.
std::string bytes_in_order(const ExifField& f, bool le) {
  if (f.little_endian == le) return f.bytes;
  std::uint32_t unit = exif_type_size(f.type);
  if (f.type == 5 || f.type == 10) unit = 4;  // a rational is two 32-bit numbers
  std::string out = f.bytes;
  if (unit <= 1) return out;
  for (std::size_t i = 0; i + unit <= out.size(); i += unit) std::reverse(out.begin() + i, out.begin() + i + unit);
  return out;
}

struct PendingEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::string bytes;  // in the output order
  int child = -1;     // for a pointer: the index of the IFD it points to
};

}  // namespace

std::uint32_t exif_type_size(std::uint16_t type) {
  static constexpr std::array<std::uint32_t, 13> sizes = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type < sizes.size() ? sizes[type] : 0;
}

std::expected<ExifData, std::string> parse_exif(std::span<const std::uint8_t> data, bool strict) {
  if (data.size() < 8) return std::unexpected(std::string("Truncated TIFF header"));
  bool le = false;
  if (data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0) {
    le = true;
  } else if (!(data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42)) {
    return std::unexpected(std::string("Invalid TIFF byte order"));
  }
  Reader r{data, le, strict, {}, {}, {}, 0};
  std::uint32_t offset = read_u32(data.data() + 4, le);
  std::uint32_t image = 0;
  while (offset != 0) {
    std::uint32_t next = 0;
    if (!r.read_ifd(offset, ExifContext::Tiff, image, next)) break;
    offset = next;
    ++image;
  }
  if (strict && !r.errors.empty()) return std::unexpected(r.errors.front());
  return ExifData{le, std::move(r.fields)};
}

std::expected<std::string, std::string> write_exif(std::span<const ExifField> fields, bool le) {
  // 0 TIFF, 1 Exif, 2 GPS, 3 Interop.
  std::array<std::vector<PendingEntry>, 4> ifds;
  for (const auto& f : fields) {
    if (f.image != 0 || !f.known_type()) continue;
    const bool pointer = (f.context == ExifContext::Tiff && (f.tag == kExifPointer || f.tag == kGpsPointer)) ||
                         (f.context == ExifContext::Exif && f.tag == kInteropPointer);
    if (pointer) continue;
    if (f.bytes.size() != std::uint64_t(exif_type_size(f.type)) * f.count) continue;
    ifds[static_cast<std::size_t>(f.context)].push_back({f.tag, f.type, f.count, bytes_in_order(f, le), -1});
  }
  if (!ifds[3].empty()) ifds[1].push_back({kInteropPointer, 4, 1, std::string(4, '\0'), 3});
  if (!ifds[1].empty()) ifds[0].push_back({kExifPointer, 4, 1, std::string(4, '\0'), 1});
  if (!ifds[2].empty()) ifds[0].push_back({kGpsPointer, 4, 1, std::string(4, '\0'), 2});
  if (ifds[0].empty()) return std::unexpected(std::string("At least one IFD must exist"));
  for (const auto& ifd : ifds) {
    if (ifd.size() > kMaxIfdEntries) return std::unexpected(std::string("Too many IFD entries"));
  }
  for (auto& ifd : ifds) {
    std::stable_sort(ifd.begin(), ifd.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
  }
  // Offsets: each IFD, then the values that do not fit in its entries, word aligned.
  std::array<std::uint64_t, 4> at{};
  std::uint64_t size = 8;
  for (std::size_t i = 0; i < 4; ++i) {
    if (ifds[i].empty()) continue;
    at[i] = size;
    size += 2 + 12 * ifds[i].size() + 4;
    for (const auto& e : ifds[i]) {
      if (e.bytes.size() > 4) size += e.bytes.size() + (e.bytes.size() & 1);
    }
  }
  if (size > 0xffffffffull) return std::unexpected(std::string("Offset too large"));
  std::string out(static_cast<std::size_t>(size), '\0');
  out[0] = out[1] = le ? 'I' : 'M';
  put_u16(out, 2, 42, le);
  put_u32(out, 4, 8, le);
  for (std::size_t i = 0; i < 4; ++i) {
    if (ifds[i].empty()) continue;
    std::size_t pos = static_cast<std::size_t>(at[i]);
    std::size_t data = pos + 2 + 12 * ifds[i].size() + 4;
    put_u16(out, pos, static_cast<std::uint16_t>(ifds[i].size()), le);
    pos += 2;
    for (const auto& e : ifds[i]) {
      put_u16(out, pos, e.tag, le);
      put_u16(out, pos + 2, e.type, le);
      put_u32(out, pos + 4, e.count, le);
      if (e.child >= 0) {
        put_u32(out, pos + 8, static_cast<std::uint32_t>(at[static_cast<std::size_t>(e.child)]), le);
      } else if (e.bytes.size() <= 4) {
        std::memcpy(out.data() + pos + 8, e.bytes.data(), e.bytes.size());
      } else {
        put_u32(out, pos + 8, static_cast<std::uint32_t>(data), le);
        std::memcpy(out.data() + data, e.bytes.data(), e.bytes.size());
        data += e.bytes.size() + (e.bytes.size() & 1);
      }
      pos += 12;
    }
    // The next-IFD offset stays 0: only the main image is written.
  }
  return out;
}

std::optional<std::string> exif_ascii(const ExifField& f) {
  if (f.type != static_cast<std::uint16_t>(ExifType::Ascii)) return std::nullopt;
  std::string s = f.bytes;
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::optional<std::uint32_t> exif_uint(const ExifField& f, std::size_t index) {
  const std::uint32_t unit = exif_type_size(f.type);
  if (f.type != 1 && f.type != 3 && f.type != 4) return std::nullopt;
  if ((index + 1) * unit > f.bytes.size()) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(f.bytes.data()) + index * unit;
  if (unit == 1) return *p;
  if (unit == 2) return read_u16(p, f.little_endian);
  return read_u32(p, f.little_endian);
}

ExifField exif_ascii_field(const ExifField& like, std::string_view text) {
  ExifField f = like;
  f.type = static_cast<std::uint16_t>(ExifType::Ascii);
  f.bytes.assign(text);
  f.bytes.push_back('\0');
  f.count = static_cast<std::uint32_t>(f.bytes.size());
  return f;
}

}  // namespace pellucora_metadata
