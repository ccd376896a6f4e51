// The TIFF structure under EXIF data: reading it with every offset checked and
// writing it back with the pointers between the IFDs recomputed.
#include "pellucora/metadata/exif.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "picture/exif_bytes.hpp"
#include "picture/picture_scan.hpp"

namespace pellucora_metadata {

using namespace std::literals;

namespace {

// An IFD's entries; a hostile count cannot ask for more than the data holds,
// but a sane bound keeps one IFD from turning into millions of fields.
constexpr std::uint32_t kMaxIfdEntries = 4096;
// IFD0, its chain of further images, and the Exif, GPS and Interoperability IFDs.
constexpr std::size_t kMaxIfds = 16;

constexpr std::uint16_t kExifPointer = 0x8769;
constexpr std::uint16_t kGpsPointer = 0x8825;
constexpr std::uint16_t kInteropPointer = 0xa005;
constexpr std::uint16_t kMakerNote = 0x927c;
constexpr std::uint16_t kThumbnailStart = 0x0201;
constexpr std::uint16_t kThumbnailLength = 0x0202;
constexpr std::uint16_t kStripOffsets = 0x0111;
constexpr std::uint16_t kStripByteCounts = 0x0117;
// A thumbnail's strips: a camera writes one or a few.
constexpr std::uint32_t kMaxStrips = 1024;

bool is_maker_note(const ExifField& f) { return f.context == ExifContext::Exif && f.image == 0 && f.tag == kMakerNote; }

// Kodak's own IFD, pointed to from the main image's IFD: what it holds lies
// where it was written, so it stays there as a maker note does.
constexpr std::uint16_t kKodakIfd = 0x8290;
bool is_private_ifd(const ExifField& f) {
  return f.context == ExifContext::Tiff && f.image == 0 && f.tag == kKodakIfd && f.count == 1 &&
         (f.type == 4 || f.type == 13);
}

// Where a maker note's IFD starts and what its offsets count from, by the
// header its maker puts in front (none: the IFD at its start, offsets from the
// TIFF header, as Canon and Minolta write it).
struct NoteLayout {
  std::uint64_t ifd = 0;
  std::uint64_t base = 0;
  bool le = false;
  bool nikon = false;
  // The tags of an embedded preview's start and length.
  std::uint16_t preview_start = 0x0201;
  std::uint16_t preview_length = 0x0202;
};

NoteLayout note_layout(std::string_view note, std::uint32_t at, bool le) {
  auto order = [&](std::size_t i, bool fallback) {
    if (note.size() >= i + 2 && note.substr(i, 2) == "II") return true;
    if (note.size() >= i + 2 && note.substr(i, 2) == "MM") return false;
    return fallback;
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(note.data());
  if (note.starts_with("Nikon\0\x02"sv) && note.size() >= 18) {
    const bool inner = order(10, le);
    const auto* h = bytes + 10;
    return {std::uint64_t(at) + 10 + read_u32(h + 4, inner), std::uint64_t(at) + 10, inner, true};
  }
  if (note.starts_with("OLYMPUS\0"sv) || note.starts_with("OM SYSTEM\0"sv)) {
    const std::size_t head = note.starts_with("OLYMPUS"sv) ? 12 : 16;
    return {std::uint64_t(at) + head, at, order(head - 4, le), false};
  }
  if (note.starts_with("FUJIFILM"sv) && note.size() >= 12) {
    return {std::uint64_t(at) + read_u32(bytes + 8, true), at, true, false};
  }
  if (note.starts_with("PENTAX \0"sv)) return {std::uint64_t(at) + 10, at, order(8, le), false};
  // Sigma's (and Foveon's) offsets count from the TIFF header; its preview has tags of its own.
  if (note.starts_with("SIGMA\0\0\0"sv) || note.starts_with("FOVEON\0\0"sv))
    return {std::uint64_t(at) + 10, 0, le, false, 0x001a, 0x001b};
  if (note.starts_with("Apple iOS\0"sv)) return {std::uint64_t(at) + 14, at, false, false};
  for (std::string_view head : {"Panasonic\0\0\0"sv, "SONY DSC \0\0\0"sv, "SONY CAM \0\0\0"sv, "LEICA\0\0\0"sv}) {
    if (note.starts_with(head)) return {std::uint64_t(at) + head.size(), 0, le, false};
  }
  for (std::string_view head :
       {"OLYMP\0"sv, "EPSON\0"sv, "MINOL\0"sv, "CAMER\0"sv, "SANYO\0"sv, "SEMC MS\0"sv, "KDK"sv}) {
    if (note.starts_with(head)) return {std::uint64_t(at) + 8, 0, le, false};
  }
  if (note.starts_with("AOC\0"sv)) return {std::uint64_t(at) + 6, 0, order(4, le), false};
  // A TIFF structure of its own (Kodak's): offsets from its own header.
  if ((note.starts_with("II*\0"sv) || note.starts_with("MM\0*"sv)) && note.size() >= 8) {
    const bool inner = note[0] == 'I';
    return {std::uint64_t(at) + read_u32(bytes + 4, inner), at, inner, false};
  }
  return {at, 0, le, false};
}

// The ranges of the data that a maker note's IFDs (its own table, the values
// and sub-IFDs they point to, an embedded preview) take outside the note's
// declared bytes. Unreadable structure gives nothing more than the note itself.
std::vector<ExifPiece> maker_note_pieces(ByteReader& data, std::string_view note, std::uint32_t at, bool outer_le,
                                         std::string_view make, bool& outside) {
  NoteLayout layout = note_layout(note, at, outer_le);
  // Nikon's older notes have no header, but the same preview and scan IFDs.
  if (make.starts_with("NIKON")) layout.nikon = true;
  // Minolta's and Olympus's notes give their preview's start and length as
  // tags of their own; the preview often lies past the EXIF data, after the picture.
  const bool minolta_preview = make.starts_with("Minolta") || make.starts_with("KONICA MINOLTA") ||
                               make.starts_with("Konica Minolta") || make.starts_with("OLYMPUS");
  const bool le = layout.le;
  const bool kodak_tiff = note.starts_with("II*\0"sv) || note.starts_with("MM\0*"sv);
  const std::uint64_t data_size = data.size();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  auto add = [&](std::uint64_t from, std::uint64_t length) {
    if (length == 0) return;
    // A value that starts past the data lies elsewhere in the file, unless it
    // could not lie in any file these offsets reach (hostile or broken); one
    // that runs a few bytes over the data's end is a maker's miscount, kept as it is.
    if (from >= data_size) {
      if (from + length <= 0xffffffffull) outside = true;
      return;
    }
    ranges.emplace_back(from, std::min<std::uint64_t>(from + length, data_size));
  };
  std::set<std::uint64_t> seen;
  auto walk = [&](auto& self, std::uint64_t ifd, int depth) -> void {
    if (depth > 3 || seen.size() >= kMaxIfds || !seen.insert(ifd).second) return;
    if (ifd + 2 > data_size) return;
    const std::uint8_t* count = data.at(ifd, 2);
    if (!count) return;
    const std::uint32_t n = read_u16(count, le);
    // An empty IFD still takes its count and its link (Nikon's scan IFD often is one).
    if (n > 1024 || ifd + 2 + 12ull * n > data_size) return;
    add(ifd, 2 + 12ull * n + 4);
    // A copy: the reads of the sub-IFDs below move the reader's window.
    const auto table = data.copy(ifd + 2, 12ull * n);
    if (!table) return;
    std::optional<std::uint64_t> image_at, image_size, preview_at, preview_size;
    // Only a table of known types is taken for an IFD whose pointers past the
    // data matter: a maker's note that is not an IFD reads as noise here.
    bool table_of_types = true;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint16_t type = read_u16(reinterpret_cast<const std::uint8_t*>(table->data()) + 12 * i + 2, le);
      if (type == 0 || type > 13) table_of_types = false;
    }
    const bool was_outside = outside;
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto* e = reinterpret_cast<const std::uint8_t*>(table->data()) + 12 * i;
      const std::uint16_t tag = read_u16(e, le), type = read_u16(e + 2, le);
      const std::uint32_t count = read_u32(e + 4, le), value = read_u32(e + 8, le);
      const std::uint64_t bytes = std::uint64_t(exif_type_size(type == 13 ? 4 : type)) * count;
      if (bytes > 4) add(layout.base + value, bytes);
      // Nikon's preview IFD (0x0011) and scan IFD (0x0e10) are LONG offsets,
      // and so are the sub-IFDs of a Kodak note with a TIFF header (0xfc00 on).
      const bool long_ifd = (layout.nikon && (tag == 0x0011 || tag == 0x0e10)) ||
                            (kodak_tiff && depth == 0 && tag >= 0xfc00 && tag <= 0xfc06);
      if (count == 1 && (type == 13 || (long_ifd && type == 4))) self(self, layout.base + value, depth + 1);
      // A preview's start and length are LONGs (Olympus gives the same tags to SHORT settings).
      if (count == 1 && type == 4 && tag == layout.preview_start) image_at = layout.base + value;
      if (count == 1 && type == 4 && tag == layout.preview_length) image_size = value;
      // Olympus's later notes keep them in their camera settings IFD, as 0x0101 and 0x0102.
      const std::uint16_t start_tag = depth == 0 ? 0x0088 : 0x0101;
      if (minolta_preview && count == 1 && type == 4 && tag == start_tag) preview_at = layout.base + value;
      if (minolta_preview && count == 1 && type == 4 && tag == start_tag + 1) preview_size = value;
    }
    if (image_at && image_size) add(*image_at, *image_size);
    if (preview_at && preview_size) add(*preview_at, *preview_size);
    if (!table_of_types) outside = was_outside;
  };
  walk(walk, layout.ifd, 0);
  // Outside the note only, merged, never over the TIFF header.
  std::sort(ranges.begin(), ranges.end());
  std::vector<ExifPiece> pieces;
  const std::uint64_t note_end = std::uint64_t(at) + note.size();
  auto emit = [&](std::uint64_t from, std::uint64_t to) {
    from = std::max<std::uint64_t>(from, 8);
    if (from >= to) return;
    if (!pieces.empty() && pieces.back().at + pieces.back().bytes.size() >= from) {
      const std::uint64_t end = pieces.back().at + pieces.back().bytes.size();
      if (to > end) {
        if (auto more = data.copy(end, to - end)) pieces.back().bytes += *more;
      }
      return;
    }
    if (auto bytes = data.copy(from, to - from)) pieces.push_back({static_cast<std::uint32_t>(from), std::move(*bytes)});
  };
  for (auto [from, to] : ranges) {
    if (from < at) emit(from, std::min<std::uint64_t>(to, at));
    if (to > note_end) emit(std::max<std::uint64_t>(from, note_end), to);
  }
  return pieces;
}

// The pieces less every byte of the given ranges: what is left of each piece,
// cut where a range lies inside it.
std::vector<ExifPiece> without_ranges(std::vector<ExifPiece> pieces,
                                      std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<ExifPiece> out;
  for (auto& p : pieces) {
    std::uint64_t from = p.at;
    const std::uint64_t to = std::uint64_t(p.at) + p.bytes.size();
    for (auto [a, b] : ranges) {
      if (b <= from || a >= to) continue;
      if (a > from) out.push_back({static_cast<std::uint32_t>(from), p.bytes.substr(from - p.at, a - from)});
      from = std::max(from, b);
      if (from >= to) break;
    }
    if (from < to) out.push_back({static_cast<std::uint32_t>(from), p.bytes.substr(from - p.at)});
  }
  return out;
}

struct Reader {
  ByteReader& data;
  bool le = false;
  bool strict = false;
  std::vector<std::string> errors;
  std::set<std::uint32_t> visited;
  std::vector<ExifField> fields;
  // Bytes of the values copied so far. Values laid out by a writer never
  // overlap, so together they never pass the data's size; fields that point
  // again and again at the same bytes would otherwise make one copy each.
  std::uint64_t value_bytes = 0;
  // What the file's own IFDs take: their tables and the values of their
  // fields (a maker note's bytes apart). A maker note's pieces never keep these.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> owned;
  // The same, split: the IFDs' tables, and their fields' values.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> tables, values;

  std::string_view make() const {
    for (const auto& f : fields) {
      if (f.image == 0 && f.context == ExifContext::Tiff && f.tag == 271 && f.type == 2) return f.bytes;
    }
    return {};
  }

  bool fail(std::string message) {
    errors.push_back(std::move(message));
    return !strict;
  }

  // Reads one IFD at `offset`; returns the offset of the next one (0 at the end).
  // Sub-IFDs are followed right after the IFD that points to them.
  bool read_ifd(std::uint32_t offset, ExifContext context, std::uint32_t image, std::uint32_t& next) {
    next = 0;
    const std::uint64_t data_size = data.size();
    if (visited.size() >= kMaxIfds) return fail("Too many IFDs");
    if (!visited.insert(offset).second) return fail("IFD loop");
    if (offset > data_size || data_size - offset < 2) return fail("Truncated IFD count");
    const std::uint8_t* count = data.at(offset, 2);
    if (!count) return fail("Truncated IFD count");
    const std::uint32_t n = read_u16(count, le);
    if (n > kMaxIfdEntries) return fail("Too many IFD entries");
    const std::uint64_t end = std::uint64_t(offset) + 2 + 12ull * n;
    if (end > data_size) return fail("Truncated IFD");
    // The entries and the next IFD's offset, copied: reading the values moves the reader's window.
    const auto table = data.copy(offset + 2, static_cast<std::size_t>(std::min(end + 4, data_size) - offset - 2));
    if (!table) return fail("Truncated IFD");
    const auto* entries = reinterpret_cast<const std::uint8_t*>(table->data());
    owned.emplace_back(offset, std::min(end + 4, data_size));
    tables.push_back(owned.back());
    std::vector<std::pair<ExifContext, std::uint32_t>> children;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint8_t* e = entries + 12 * i;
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
        if (is_private_ifd(f)) f.pointed = maker_note_pieces(data, {}, read_u32(e + 8, le), le, {}, f.points_outside);
      } else {
        const std::uint32_t at = read_u32(e + 8, le);
        if (at > data_size || data_size - at < size) {
          if (!fail("Truncated field value")) return false;
          continue;
        }
        if (size > data_size - value_bytes) {
          if (!fail("Overlapping field values")) return false;
          continue;
        }
        auto value = data.copy(at, static_cast<std::size_t>(size));
        if (!value) {
          if (!fail("Truncated field value")) return false;
          continue;
        }
        value_bytes += size;
        f.bytes = std::move(*value);
        f.offset = at;
        if (is_maker_note(f)) {
          f.pointed = maker_note_pieces(data, f.bytes, at, le, make(), f.points_outside);
        } else {
          owned.emplace_back(at, std::uint64_t(at) + size);
          values.push_back(owned.back());
        }
      }
      fields.push_back(std::move(f));
    }
    if (end + 4 <= data_size) {
      next = read_u32(entries + 12ull * n, le);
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
  std::optional<std::uint32_t> fixed_at;  // a maker note, kept where it was
  std::uint64_t value_at = 0;
};

}  // namespace

std::uint32_t exif_type_size(std::uint16_t type) {
  static constexpr std::array<std::uint32_t, 13> sizes = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type < sizes.size() ? sizes[type] : 0;
}

std::expected<ExifData, std::string> parse_exif(std::span<const std::uint8_t> data, bool strict) {
  ByteReader in(data);
  return parse_exif(in, strict);
}

std::expected<ExifData, std::string> parse_exif(ByteReader& data, bool strict) {
  const std::uint8_t* head = data.size() >= 8 ? data.at(0, 8) : nullptr;
  if (!head) return std::unexpected(std::string("Truncated TIFF header"));
  bool le = false;
  if (head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) {
    le = true;
  } else if (!(head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42)) {
    return std::unexpected(std::string("Invalid TIFF byte order"));
  }
  Reader r{data, le, strict, {}, {}, {}, 0};
  std::uint32_t offset = read_u32(head + 4, le);
  std::uint32_t image = 0;
  while (offset != 0) {
    std::uint32_t next = 0;
    if (!r.read_ifd(offset, ExifContext::Tiff, image, next)) break;
    offset = next;
    ++image;
  }
  if (strict && !r.errors.empty()) return std::unexpected(r.errors.front());
  // The thumbnail lies where its IFD points: a JPEG, or strips of pixels. Keep
  // its bytes with the pointer, so that a rewrite can put them elsewhere.
  ExifField *start = nullptr, *strips = nullptr;
  std::optional<std::uint32_t> length;
  const ExifField* strip_sizes = nullptr;
  for (auto& f : r.fields) {
    if (f.image != 1 || f.context != ExifContext::Tiff) continue;
    if (f.tag == kThumbnailStart) start = &f;
    if (f.tag == kThumbnailLength) length = exif_uint(f, 0);
    if (f.tag == kStripOffsets) strips = &f;
    if (f.tag == kStripByteCounts) strip_sizes = &f;
  }
  // The thumbnail's bytes: placed anew with it, so no maker note piece keeps
  // them where they were (a note's own bytes that hold them stay as they are).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pictures;
  auto piece = [&](std::optional<std::uint32_t> at, std::optional<std::uint32_t> size) -> std::optional<ExifPiece> {
    if (!at || !size || *at < 8 || *at > data.size() || data.size() - *at < *size) return std::nullopt;
    auto bytes = data.copy(*at, *size);
    if (!bytes) return std::nullopt;
    pictures.emplace_back(*at, std::uint64_t(*at) + *size);
    return ExifPiece{*at, std::move(*bytes)};
  };
  if (start && length) {
    // Some cameras count a byte or two past the end of the EXIF data (the
    // segment's end): what is there is kept, and the length as it was.
    const auto at = exif_uint(*start, 0);
    if (at && *at < data.size()) length = std::min<std::uint64_t>(*length, data.size() - *at);
    if (auto p = piece(at, length)) start->pointed = {std::move(*p)};
  }
  if (strips && strip_sizes && strips->count == strip_sizes->count && strips->count <= kMaxStrips) {
    std::vector<ExifPiece> pieces;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < strips->count; ++i) {
      const auto size = exif_uint(*strip_sizes, i);
      total += size.value_or(0);
      auto p = total <= data.size() ? piece(exif_uint(*strips, i), size) : std::nullopt;
      if (!p) {
        pieces.clear();
        break;
      }
      pieces.push_back(std::move(*p));
    }
    strips->pointed = std::move(pieces);
  }
  // A maker note keeps, where it was, what its own IFDs point to, and every
  // byte of the data nothing of the file's own takes (makers point at
  // previews and blocks in ways not read here), but never the values of the
  // file's fields: a field removed from those must be gone (one that stays
  // keeps its place, see `write_exif`). Where the note points into a table of
  // the file's IFDs, those bytes stay with it, as read.
  auto free_of_file = [&](std::uint64_t note_from, std::uint64_t note_to) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> taken = r.owned;
    taken.insert(taken.end(), pictures.begin(), pictures.end());
    taken.emplace_back(0, 8);
    taken.emplace_back(note_from, note_to);
    std::sort(taken.begin(), taken.end());
    // A gap of a few bytes is a writer's padding between values, and a gap
    // of zeros the room a camera leaves (Nikon's fill the segment): kept,
    // they would take the room the layout needs.
    constexpr std::uint64_t kPadding = 4;
    std::vector<ExifPiece> out;
    auto keep = [&](std::uint64_t from, std::uint64_t to) {
      if (to < from + kPadding) return;
      auto bytes = data.copy(from, to - from);
      if (bytes && bytes->find_first_not_of('\0') != std::string::npos)
        out.push_back({static_cast<std::uint32_t>(from), std::move(*bytes)});
    };
    std::uint64_t pos = 0;
    for (auto [a, b] : taken) {
      if (a > pos) keep(pos, a);
      pos = std::max(pos, b);
    }
    if (pos < data.size()) keep(pos, data.size());
    return out;
  };
  auto values = r.values;
  values.insert(values.end(), pictures.begin(), pictures.end());
  for (auto& f : r.fields) {
    const bool note = is_maker_note(f) && f.offset != 0;
    if (!note && !(is_private_ifd(f) && !f.pointed.empty())) continue;
    auto kept = free_of_file(note ? f.offset : 0, note ? std::uint64_t(f.offset) + f.bytes.size() : 0);
    kept.insert(kept.end(), std::make_move_iterator(f.pointed.begin()), std::make_move_iterator(f.pointed.end()));
    f.pointed = without_ranges(std::move(kept), values);
    if (!note) continue;
    const std::uint64_t from = f.offset, to = from + f.bytes.size();
    for (auto [a, b] : r.owned) {
      if (b > from && a < to) {
        f.foreign.emplace_back(static_cast<std::uint32_t>(std::max(a, from) - from),
                               static_cast<std::uint32_t>(std::min(b, to) - from));
      }
    }
  }
  return ExifData{le, std::move(r.fields)};
}

std::expected<std::string, std::string> write_exif(std::span<const ExifField> fields, bool le) {
  // 0 TIFF, 1 Exif, 2 GPS, 3 Interop, 4 the thumbnail's IFD.
  std::array<std::vector<PendingEntry>, 5> ifds;
  // What must stay where it was: a maker note and what it points to.
  std::vector<ExifPiece> fixed;
  // The thumbnail's IFD is kept whole, with its picture: a JPEG, or strips of
  // pixels, each placed anew. A pointer whose data was not read goes, with its size.
  const ExifField* jpeg = nullptr;
  const ExifField* strips = nullptr;
  for (const auto& f : fields) {
    if (f.image != 1 || f.context != ExifContext::Tiff) continue;
    if (f.tag == kThumbnailStart && f.pointed.size() == 1 && f.count == 1) jpeg = &f;
    if (f.tag == kStripOffsets && !f.pointed.empty() && f.pointed.size() == f.count) strips = &f;
  }
  for (const auto& f : fields) {
    if (f.image == 1 && f.context == ExifContext::Tiff && f.known_type()) {
      if (f.bytes.size() != std::uint64_t(exif_type_size(f.type)) * f.count) continue;
      if ((f.tag == kThumbnailStart || f.tag == kThumbnailLength) && !jpeg) continue;
      if ((f.tag == kStripOffsets || f.tag == kStripByteCounts) && !strips) continue;
      PendingEntry e{f.tag, f.type, f.count, bytes_in_order(f, le), -1};
      if (f.tag == kThumbnailStart) e.child = 5;  // the thumbnail's place, set below
      if (f.tag == kStripOffsets) {
        // LONG offsets, whatever they were: the new places may not fit a SHORT.
        e.type = 4;
        e.bytes.assign(4 * std::size_t(f.count), '\0');
        e.child = 6;
      }
      ifds[4].push_back(std::move(e));
      continue;
    }
    if (f.image != 0 || !f.known_type()) continue;
    const bool pointer = (f.context == ExifContext::Tiff && (f.tag == kExifPointer || f.tag == kGpsPointer)) ||
                         (f.context == ExifContext::Exif && f.tag == kInteropPointer);
    if (pointer) continue;
    if (f.bytes.size() != std::uint64_t(exif_type_size(f.type)) * f.count) continue;
    PendingEntry e{f.tag, f.type, f.count, bytes_in_order(f, le), -1};
    if (is_maker_note(f) && f.offset != 0) {
      // Its offsets count from the TIFF header: moved, it would point at other bytes.
      if (f.offset < 8 || f.bytes.size() <= 4 || f.little_endian != le || f.points_outside)
        return std::unexpected(
            std::string("the camera's maker note cannot stay where it was; remove exif/MakerNote "
                        "to change the other fields"));
      e.fixed_at = f.offset;
      fixed.push_back({f.offset, f.bytes});
      for (auto [a, b] : f.foreign) std::fill(fixed.back().bytes.begin() + a, fixed.back().bytes.begin() + b, '\0');
      fixed.insert(fixed.end(), f.pointed.begin(), f.pointed.end());
    }
    if (is_private_ifd(f) && !f.pointed.empty()) {
      // Its pointer is kept as it was, so what it points to must be too.
      if (f.little_endian != le || f.points_outside)
        return std::unexpected(
            fmt::format("the camera's directory in tag 0x{:04X} cannot stay where it was; remove that field to "
                        "change the other fields",
                        f.tag));
      fixed.insert(fixed.end(), f.pointed.begin(), f.pointed.end());
    }
    ifds[static_cast<std::size_t>(f.context)].push_back(std::move(e));
  }
  // With a maker note kept where it was, every value read from the same data
  // and not changed stays where it was too: a note may point into the file's
  // own values (a PrintIM, a user comment), and some makers' offsets are off
  // by a few bytes, so that readers find the note's values among the file's.
  // Moved, those bytes would change under the note. What was removed or
  // changed leaves its old place as zeros.
  std::vector<ExifPiece> pinned;
  if (!fixed.empty()) {
    for (const auto& f : fields) {
      if (f.image != 0 || !f.known_type() || is_maker_note(f)) continue;
      const bool pointer = (f.context == ExifContext::Tiff && (f.tag == kExifPointer || f.tag == kGpsPointer)) ||
                           (f.context == ExifContext::Exif && f.tag == kInteropPointer);
      if (pointer || f.bytes.size() != std::uint64_t(exif_type_size(f.type)) * f.count) continue;
      if (f.offset < 8 || f.bytes.size() <= 4 || f.little_endian != le || f.points_outside) continue;
      for (auto& e : ifds[static_cast<std::size_t>(f.context)]) {
        if (e.tag == f.tag && !e.fixed_at && e.bytes == f.bytes) {
          e.fixed_at = f.offset;
          pinned.push_back({f.offset, f.bytes});
          break;
        }
      }
    }
  }
  // So does the thumbnail: a maker's preview may be the same bytes.
  const bool pin_thumbnail = !fixed.empty() && !ifds[4].empty();
  if (pin_thumbnail && jpeg) pinned.push_back(jpeg->pointed.front());
  if (pin_thumbnail && strips) pinned.insert(pinned.end(), strips->pointed.begin(), strips->pointed.end());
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
  // Offsets: each IFD, then the values that do not fit in its entries, word
  // aligned, in the room the fixed pieces leave.
  std::vector<ExifPiece> occupied = fixed;
  occupied.insert(occupied.end(), pinned.begin(), pinned.end());
  std::sort(occupied.begin(), occupied.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  // The pieces are in order and places only move forward, so each piece is
  // passed once over all placements.
  std::uint64_t end = 8;
  std::size_t passed = 0;
  auto place = [&](std::uint64_t size) {
    std::uint64_t pos = end + (end & 1);
    for (std::size_t i = passed; i < occupied.size() && occupied[i].at < pos + size; ++i) {
      const std::uint64_t to = std::uint64_t(occupied[i].at) + occupied[i].bytes.size();
      if (pos < to) pos = to + (to & 1);
    }
    end = pos + size;
    while (passed < occupied.size() && std::uint64_t(occupied[passed].at) + occupied[passed].bytes.size() <= end)
      ++passed;
    return pos;
  };
  std::array<std::uint64_t, 6> at{};
  std::uint64_t size = 8;
  for (std::size_t i = 0; i < 5; ++i) {
    if (ifds[i].empty()) continue;
    at[i] = place(2 + 12 * ifds[i].size() + 4);
    for (auto& e : ifds[i]) {
      if (e.bytes.size() > 4 && !e.fixed_at) e.value_at = place(e.bytes.size());
    }
  }
  std::vector<std::uint64_t> strip_at;
  if (!ifds[4].empty() && jpeg)
    at[5] = pin_thumbnail ? jpeg->pointed.front().at : place(jpeg->pointed.front().bytes.size());
  if (!ifds[4].empty() && strips) {
    for (const auto& p : strips->pointed) strip_at.push_back(pin_thumbnail ? p.at : place(p.bytes.size()));
  }
  size = end;
  for (const auto& p : occupied) size = std::max<std::uint64_t>(size, std::uint64_t(p.at) + p.bytes.size());
  if (size > 0xffffffffull) return std::unexpected(std::string("Offset too large"));
  std::string out(static_cast<std::size_t>(size), '\0');
  out[0] = out[1] = le ? 'I' : 'M';
  put_u16(out, 2, 42, le);
  put_u32(out, 4, static_cast<std::uint32_t>(at[0]), le);
  // The note first: where it overlaps a value that stays, the value's bytes are the note's as read.
  for (const auto& p : fixed) std::memcpy(out.data() + p.at, p.bytes.data(), p.bytes.size());
  for (const auto& p : pinned) std::memcpy(out.data() + p.at, p.bytes.data(), p.bytes.size());
  if (!ifds[4].empty() && jpeg) {
    const auto& bytes = jpeg->pointed.front().bytes;
    std::memcpy(out.data() + at[5], bytes.data(), bytes.size());
  }
  for (std::size_t i = 0; i < strip_at.size(); ++i) {
    const auto& bytes = strips->pointed[i].bytes;
    std::memcpy(out.data() + strip_at[i], bytes.data(), bytes.size());
  }
  for (std::size_t i = 0; i < 5; ++i) {
    if (ifds[i].empty()) continue;
    std::size_t pos = static_cast<std::size_t>(at[i]);
    put_u16(out, pos, static_cast<std::uint16_t>(ifds[i].size()), le);
    pos += 2;
    for (const auto& e : ifds[i]) {
      put_u16(out, pos, e.tag, le);
      put_u16(out, pos + 2, e.type, le);
      put_u32(out, pos + 4, e.count, le);
      if (e.child == 6) {
        // Strip offsets: in the entry for one strip, else in a value of their own.
        const std::size_t values = strip_at.size() == 1 ? pos + 8 : static_cast<std::size_t>(e.value_at);
        if (strip_at.size() != 1) put_u32(out, pos + 8, static_cast<std::uint32_t>(e.value_at), le);
        for (std::size_t k = 0; k < strip_at.size(); ++k)
          put_u32(out, values + 4 * k, static_cast<std::uint32_t>(strip_at[k]), le);
      } else if (e.child >= 0) {
        put_u32(out, pos + 8, static_cast<std::uint32_t>(at[static_cast<std::size_t>(e.child)]), le);
      } else if (e.bytes.size() <= 4) {
        std::memcpy(out.data() + pos + 8, e.bytes.data(), e.bytes.size());
      } else if (e.fixed_at) {
        put_u32(out, pos + 8, *e.fixed_at, le);
      } else {
        put_u32(out, pos + 8, static_cast<std::uint32_t>(e.value_at), le);
        std::memcpy(out.data() + e.value_at, e.bytes.data(), e.bytes.size());
      }
      pos += 12;
    }
    // The main image is followed by the thumbnail, when there is one.
    if (i == 0) put_u32(out, pos, static_cast<std::uint32_t>(at[4]), le);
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
  f.offset = 0;  // a new value: it lies nowhere yet
  f.type = static_cast<std::uint16_t>(ExifType::Ascii);
  f.bytes.assign(text);
  f.bytes.push_back('\0');
  f.count = static_cast<std::uint32_t>(f.bytes.size());
  return f;
}

}  // namespace pellucora_metadata
