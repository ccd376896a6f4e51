// A TIFF's directories walked with every offset checked; the metadata fields
// leave each page's directory where it lies, their values zeroed.
#include "picture/tiff_strip.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "picture/exif_bytes.hpp"
#include "pellucora/metadata/exif.hpp"

namespace pellucora_metadata {

namespace {

using Range = std::pair<std::uint64_t, std::uint64_t>;

// These caps bound the work a hostile file can cause: the directories visited, the entries in one
// directory and the byte ranges recorded. `kPiece` is the size of each chunk handed to the sink.
constexpr std::size_t kMaxIfds = 4096;
constexpr std::uint32_t kMaxEntries = 4096;
constexpr std::size_t kMaxRanges = 1u << 20;
constexpr std::size_t kPiece = 1 << 20;

// These tags hold offsets of further directories rather than data. Of them, only the Exif and GPS
// pointers are metadata and removed; SubIFDs and Interop pointers are followed.
constexpr std::uint16_t kExifIfd = 34665, kGpsIfd = 34853, kInteropIfd = 40965, kSubIfds = 330;

// The fields that say who, where, when and with what, not how the picture is drawn.
bool metadata_tag(std::uint16_t tag) {
  // Any tag not listed stays in its directory with its value bytes untouched.
  switch (tag) {
    case 269:
    case 270:
    case 271:
    case 272:
    case 285:
    case 305:
    case 306:
    case 315:
    case 316:  // texts
    case 700:
    case 33432:
    case 33723:
    case 34377:
    case 50341:  // XMP, copyright, IPTC, Photoshop, PrintIM
    case kExifIfd:
    case kGpsIfd:
    case 18246:
    case 18249:
    case 36867:
    case 36868:
    case 42016:  // ratings, dates, image id
    case 40091:
    case 40092:
    case 40093:
    case 40094:
    case 40095:  // Windows' title, comment, author...
    case 42032:
    case 42033:
    case 42034:
    case 42035:
    case 42036:
    case 42037:
    case 50708:
    case 50735:  // owner, serials, lens
      return true;
    default: return false;
  }
}

// One 12-byte directory entry as read. `bytes` is count times the size of the type, and only a
// value longer than 4 bytes lies at the offset held in `value`; a shorter one sits in `value`
// itself.
struct Entry {
  std::uint16_t tag = 0, type = 0;
  std::uint32_t count = 0, value = 0;
  std::uint64_t bytes = 0;  // 0 for a type not known
};

// State shared by one whole strip: `visited` ends loops and counts directories, `gone` gathers
// byte ranges to zero, `kept` gathers ranges that must survive, and `error` holds the first
// failure only.
struct Walk {
  ByteReader& in;
  bool le = false;
  std::set<std::uint64_t> visited;
  std::vector<Range> gone, kept;
  std::string error;

  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  // Ranges are stored half-open, as [at, at + size), which is the form `overlap` and the zeroing
  // loop expect.
  void add(std::vector<Range>& into, std::uint64_t at, std::uint64_t size) {
    if (size == 0 || into.size() >= kMaxRanges) return;
    into.emplace_back(at, at + size);
  }

  // Reads the table at `at` and checks that it and every out-of-line value fit in the file. A
  // second visit to the same offset fails, so a cycle of next offsets cannot spin forever.
  std::optional<std::vector<Entry>> entries(std::uint64_t at) {
    if (visited.size() >= kMaxIfds || !visited.insert(at).second) {
      fail("its directories loop");
      return std::nullopt;
    }
    // The size test comes before the subtraction so `in.size() - 2` cannot wrap on a tiny file.
    const std::uint8_t* c = in.size() >= 2 && at <= in.size() - 2 ? in.at(at, 2) : nullptr;
    if (!c) return fail("a directory lies outside the file"), std::nullopt;
    const std::uint32_t n = read_u16(c, le);
    // The table needs 2 + 12n + 4 bytes from `at`; for example, n = 3 needs 42 bytes.
    if (n > kMaxEntries || in.size() - at - 2 < 12ull * n + 4) return fail("a directory is cut short"), std::nullopt;
    auto table = in.copy(at + 2, 12ull * n);
    if (!table) return fail("a directory cannot be read"), std::nullopt;
    std::vector<Entry> out;
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto* e = reinterpret_cast<const std::uint8_t*>(table->data()) + 12 * i;
      Entry x{read_u16(e, le), read_u16(e + 2, le), read_u32(e + 4, le), read_u32(e + 8, le), 0};
      // An unknown type sizes to 0 bytes, so its `value` is never treated as an offset.
      x.bytes = std::uint64_t(exif_type_size(x.type == 13 ? 4 : x.type)) * x.count;
      // The check is written as a subtraction so that `value + bytes` cannot overflow.
      if (x.bytes > 4 && (x.value > in.size() || in.size() - x.value < x.bytes))
        return fail("a field lies outside the file"), std::nullopt;
      out.push_back(x);
    }
    return out;
  }

  // The numbers of a SHORT or LONG array field.
  std::vector<std::uint64_t> numbers(const Entry& e) {
    std::vector<std::uint64_t> out;
    // Other types, or counts over 2^24, yield an empty list, which callers treat as no children
    // and no picture data.
    if ((e.type != 3 && e.type != 4) || e.count > (1u << 24)) return out;
    const unsigned unit = e.type == 3 ? 2 : 4;
    std::optional<std::string> bytes;
    // An inline value is turned back into its four file bytes in the file's byte order, so one
    // decoding loop serves both cases. For example, two SHORTs in a little-endian file come from
    // the low half, then the high half.
    if (e.bytes <= 4) {
      std::string inline_value(4, '\0');
      for (int i = 0; i < 4; ++i) inline_value[i] = char((e.value >> (le ? 8 * i : 8 * (3 - i))) & 0xff);
      bytes = inline_value;
    } else {
      bytes = in.copy(e.value, static_cast<std::size_t>(e.bytes));
    }
    if (!bytes) return out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data());
    for (std::uint32_t i = 0; i < e.count; ++i)
      out.push_back(unit == 2 ? read_u16(p + 2 * i, le) : read_u32(p + 4 * i, le));
    return out;
  }

  // Everything a directory takes: its table, its values, the picture data it
  // points to and its sub-directories, into `into`.
  bool take_whole(std::uint64_t at, std::vector<Range>& into, int depth) {
    if (depth > 8) return fail("its directories nest too deep");
    auto list = entries(at);
    if (!list) return false;
    // This is the table's full extent: the count, 12 bytes per entry and the 4-byte next offset.
    add(into, at, 2 + 12ull * list->size() + 4);
    for (const auto& e : *list) {
      if (e.bytes > 4) add(into, e.value, e.bytes);
      // A child reached from here is taken whole, so all of its contents join `into`. Its own next
      // offset is not followed.
      if ((e.tag == kExifIfd || e.tag == kGpsIfd || e.tag == kInteropIfd || e.tag == kSubIfds) && e.bytes != 0) {
        for (auto child : numbers(e))
          if (!take_whole(child, into, depth + 1)) return false;
      }
    }
    picture_data(*list, into);
    return true;
  }

  void picture_data(const std::vector<Entry>& list, std::vector<Range>& into) {
    auto find = [&](std::uint16_t tag) -> const Entry* {
      for (const auto& e : list)
        if (e.tag == tag) return &e;
      return nullptr;
    };
    // Each pair is an offsets tag and its sizes tag, matched index by index. With 3 offsets and 2
    // sizes, only 2 ranges are recorded.
    for (auto [offsets, sizes] : {std::pair{273, 279}, {324, 325}, {513, 514}}) {
      const Entry* o = find(static_cast<std::uint16_t>(offsets));
      const Entry* s = find(static_cast<std::uint16_t>(sizes));
      if (!o || !s) continue;
      const auto at = numbers(*o), size = numbers(*s);
      for (std::size_t i = 0; i < at.size() && i < size.size(); ++i) add(into, at[i], size[i]);
    }
  }
};

// The parameters are copies, so sorting leaves the callers' vectors as they were. Touching is not
// overlap: [0,8) and [8,12) do not overlap.
bool overlap(std::vector<Range> a, std::vector<Range> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::size_t j = 0;
  for (auto [x, y] : a) {
    while (j < b.size() && b[j].second <= x) ++j;
    for (std::size_t k = j; k < b.size() && b[k].first < y; ++k)
      if (b[k].second > x) return true;
  }
  return false;
}

}  // namespace

// Eight bytes are required, the header plus the first directory offset, and the version must be in
// the file's own byte order.
bool tiff_file(ByteReader& in) {
  const std::uint8_t* h = in.size() >= 8 ? in.at(0, 8) : nullptr;
  return h && ((h[0] == 'I' && h[1] == 'I' && h[2] == 42 && h[3] == 0) ||
               (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == 42));
}

// The directory chain is walked from the header's offset to collect the zeroed ranges, the kept
// ranges and the rewritten tables. The function refuses any conflict, then streams the file in
// chunks with both applied.
std::expected<void, std::string> strip_tiff(ByteReader& in, const std::function<bool(std::string_view)>& sink) {
  if (!tiff_file(in)) return std::unexpected(std::string("not a TIFF file (a BigTIFF is not read here)"));
  const std::uint8_t* h = in.at(0, 8);
  Walk walk{in, h[0] == 'I', {}, {}, {}, {}};
  const bool le = walk.le;
  std::map<std::uint64_t, std::string> patches;  // each directory, rewritten where it lies
  // A chain of directories: the pages, or the pictures a page's SubIFDs hold
  // (reduced-size versions, the raw data of a DNG), each of which may carry
  // the same texts and GPS directory as a page.
  auto strip_chain = [&](auto& self, std::uint64_t at, int depth) -> bool {
    if (depth > 4) return walk.fail("its directories nest too deep");
    // The chain runs until a next offset of 0; a repeated offset fails inside `entries`.
    while (at != 0) {
      auto list = walk.entries(at);
      if (!list) return false;
      const std::uint64_t table = 2 + 12ull * list->size() + 4;
      // The table keeps its place and length; only its contents change.
      walk.add(walk.kept, at, table);
      auto raw = in.copy(at, static_cast<std::size_t>(table));
      if (!raw) return walk.fail("a directory cannot be read");
      std::string rewritten(2, '\0');
      std::uint32_t kept = 0;
      std::vector<Entry> staying;
      for (std::size_t i = 0; i < list->size(); ++i) {
        const Entry& e = (*list)[i];
        // Kept entries are copied verbatim and in order, so the offsets they hold stay true.
        if (!metadata_tag(e.tag)) {
          rewritten += raw->substr(2 + 12 * i, 12);
          ++kept;
          staying.push_back(e);
          if (e.bytes > 4) walk.add(walk.kept, e.value, e.bytes);
          // SubIFD chains are stripped like pages, since their directories may carry the same
          // fields.
          if (e.tag == kSubIfds && e.bytes != 0) {
            for (auto child : walk.numbers(e))
              if (!self(self, child, depth + 1)) return false;
          }
          continue;
        }
        if (e.bytes > 4) walk.add(walk.gone, e.value, e.bytes);
        if ((e.tag == kExifIfd || e.tag == kGpsIfd) && e.bytes != 0) {
          for (auto child : walk.numbers(e))
            if (!walk.take_whole(child, walk.gone, depth + 1)) return false;
        }
      }
      // Only the picture data of entries that stay is protected, since a removed entry's data goes
      // with it.
      walk.picture_data(staying, walk.kept);
      const std::uint64_t next = read_u32(reinterpret_cast<const std::uint8_t*>(raw->data()) + table - 4, le);
      // The count is written in the file's byte order; for example, kept = 5 in a little-endian
      // file gives 05 00.
      rewritten[0] = char(le ? kept & 0xff : kept >> 8);
      rewritten[1] = char(le ? kept >> 8 : kept & 0xff);
      // The next offset follows the last kept entry, and the freed tail is zero-filled. With 10
      // entries and 3 removed, 90 bytes are written into the original 126.
      rewritten += raw->substr(static_cast<std::size_t>(table - 4));
      rewritten.resize(static_cast<std::size_t>(table), '\0');
      // An unchanged table needs no patch.
      if (kept != list->size()) patches.emplace(at, std::move(rewritten));
      at = next;
    }
    return true;
  };
  if (!strip_chain(strip_chain, read_u32(h + 4, le), 0)) return std::unexpected(walk.error);
  // The header is what every reader opens the file by: a value that claims
  // its bytes is no value any writer laid out.
  if (overlap(walk.gone, {{0, 8}})) return std::unexpected(std::string("its metadata claims the file's header"));
  // Zeroing bytes that a kept field or the picture still reads would break the file, so the strip
  // is refused instead.
  if (overlap(walk.gone, walk.kept)) return std::unexpected(std::string("its metadata shares bytes with the picture"));
  // Sorting by start lets the zeroing loop stop at the first range past the chunk.
  std::sort(walk.gone.begin(), walk.gone.end());
  std::string piece;
  for (std::uint64_t from = 0; from < in.size();) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size() - from, kPiece));
    const std::uint8_t* p = in.at(from, n, n);
    if (!p) return std::unexpected(std::string("the file cannot be read"));
    piece.assign(reinterpret_cast<const char*>(p), n);
    const std::uint64_t to = from + n;
    for (auto [a, b] : walk.gone) {
      if (a >= to) break;
      const std::uint64_t x = std::max(a, from), y = std::min(b, to);
      if (x < y) std::memset(piece.data() + (x - from), 0, static_cast<std::size_t>(y - x));
    }
    // A table is at most 2 + 12 × 4096 + 4 bytes, which is less than `kPiece`. Searching from one
    // piece back therefore finds any patch that began in an earlier chunk and runs into this one.
    for (auto it = patches.lower_bound(from > kPiece ? from - kPiece : 0); it != patches.end() && it->first < to;
         ++it) {
      const std::uint64_t a = it->first, b = a + it->second.size();
      const std::uint64_t x = std::max(a, from), y = std::min(b, to);
      if (x < y) std::memcpy(piece.data() + (x - from), it->second.data() + (x - a), static_cast<std::size_t>(y - x));
    }
    // A sink that refuses stops the stream at once, and no further chunk is read.
    if (!sink(piece)) return std::unexpected(std::string());
    from = to;
  }
  return {};
}

}  // namespace pellucora_metadata
