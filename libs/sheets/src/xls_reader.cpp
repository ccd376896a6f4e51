// Excel 97-2003 workbooks: BIFF8 records in the "Workbook" stream of a compound file.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/containers/compound_file.hpp"
#include "pellucora/containers/xml.hpp"
#include "readers.hpp"
#include "sheet_builder.hpp"

namespace pellucora_sheets::detail {

namespace {

// BIFF record types this reader acts on; records of any other type are skipped.
enum : std::uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kDateMode = 0x0022,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kBoundSheet = 0x0085,
  kRString = 0x00D6,
  kMulRk = 0x00BD,
  kXf = 0x00E0,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRk = 0x027E,
  kFormat = 0x041E,
  kBof = 0x0809,
};

constexpr std::uint16_t kChartSubstream = 0x0020;  // the substream type a BOF record names

// Little-endian; the caller makes sure bytes at and at+1 exist.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
// Two 16-bit halves, the low half first.
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}
// The eight bytes are copied as stored; the caller checks that they exist.
double f64(std::string_view b, std::size_t at) {
  double d;
  std::memcpy(&d, b.data() + at, 8);
  return d;
}

std::unexpected<std::string> damaged(std::string_view why) {
  return std::unexpected("the XLS workbook is damaged: " + std::string(why));
}

// A record's data followed by its CONTINUE records. Strings split across them
// restart with a fresh option byte at each boundary.
class Segments {
 public:
  // The first segment is the record's data after any skipped header; the CONTINUE data follows.
  explicit Segments(std::vector<std::string_view> segs) : segs_(std::move(segs)) {}

  bool at_end() {
    // Moving past exhausted or empty segments first means a zero-length CONTINUE does not count as
    // data.
    settle();
    return seg_ >= segs_.size();
  }
  // Bytes read here cross segment boundaries with no option byte, which suits counts and flags.
  std::optional<std::uint8_t> u8() {
    settle();
    if (seg_ >= segs_.size()) return std::nullopt;
    return static_cast<std::uint8_t>(segs_[seg_][pos_++]);
  }
  // A little-endian value of `bytes` bytes; nullopt when the data ends partway.
  std::optional<std::uint32_t> uint(int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      auto b = u8();
      if (!b) return std::nullopt;
      v |= static_cast<std::uint32_t>(*b) << (8 * i);
    }
    return v;
  }
  // Crosses boundaries with no option byte; false when fewer than n bytes remain.
  bool skip(std::uint64_t n) {
    while (n > 0) {
      settle();
      if (seg_ >= segs_.size()) return false;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, segs_[seg_].size() - pos_));
      pos_ += take;
      n -= take;
    }
    return true;
  }
  // `count` characters, 8-bit or 16-bit as `wide` says, switching at each boundary.
  bool chars(std::uint32_t count, bool wide, std::string& out) {
    // Holds a high surrogate until the next 16-bit unit shows whether it pairs.
    std::uint32_t pending_high = 0;
    while (count > 0) {
      if (seg_ >= segs_.size()) return false;
      // Partway through a string, each new segment starts with an option byte whose bit 0 chooses
      // 16-bit characters for the rest.
      if (pos_ >= segs_[seg_].size()) {
        if (seg_ + 1 >= segs_.size()) return false;
        ++seg_;
        pos_ = 0;
        // An empty continuation cannot hold the option byte, so the string counts as cut short.
        if (segs_[seg_].empty()) return false;
        wide = (static_cast<std::uint8_t>(segs_[seg_][pos_++]) & 1) != 0;
        continue;
      }
      const std::string_view s = segs_[seg_];
      if (!wide) {
        // Each byte becomes the code point of the same value, written as UTF-8.
        pellucora_containers::append_utf8(out, static_cast<unsigned char>(s[pos_++]));
        --count;
        continue;
      }
      // A 16-bit unit split across a boundary is refused.
      if (pos_ + 2 > s.size()) return false;
      std::uint32_t c = u16(s, pos_);
      pos_ += 2;
      --count;
      if (c >= 0xD800 && c < 0xDC00) {
        pending_high = c;
        continue;
      }
      if (c >= 0xDC00 && c < 0xE000 && pending_high) {
        // D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        c = 0x10000 + ((pending_high - 0xD800) << 10) + (c - 0xDC00);
        pending_high = 0;
      } else {
        // An unpaired high surrogate becomes U+FFFD before the current unit; a lone low surrogate
        // is itself replaced.
        if (pending_high) pellucora_containers::append_utf8(out, 0xFFFD);
        pending_high = 0;
        if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
      }
      pellucora_containers::append_utf8(out, c);
    }
    // A string that ends on a high surrogate.
    if (pending_high) pellucora_containers::append_utf8(out, 0xFFFD);
    return true;
  }

 private:
  void settle() {
    while (seg_ < segs_.size() && pos_ >= segs_[seg_].size()) {
      ++seg_;
      pos_ = 0;
    }
  }
  std::vector<std::string_view> segs_;
  std::size_t seg_ = 0;
  std::size_t pos_ = 0;
};

// An XLUnicodeString (16-bit count) or, with `rich_ext`, the rich extended form of the shared strings.
std::optional<std::string> read_unicode_string(Segments& s, int count_bytes, bool rich_ext) {
  // The count takes count_bytes bytes: 1 for sheet names, 2 elsewhere. The option flags follow it.
  auto cch = s.uint(count_bytes);
  auto flags = s.u8();
  if (!cch || !flags) return std::nullopt;
  std::uint32_t runs = 0, ext = 0;
  // In the rich form the run count (0x08) and extension size (0x04) come before the characters.
  // Their data comes after the characters and is skipped.
  if (rich_ext && (*flags & 0x08)) {
    auto r = s.uint(2);
    if (!r) return std::nullopt;
    runs = *r;
  }
  if (rich_ext && (*flags & 0x04)) {
    auto e = s.uint(4);
    if (!e) return std::nullopt;
    ext = *e;
  }
  std::string out;
  if (!s.chars(*cch, (*flags & 1) != 0, out)) return std::nullopt;
  // Summed in 64 bits, so 65535 runs of 4 bytes plus a 32-bit extension size cannot overflow.
  if (!s.skip(static_cast<std::uint64_t>(runs) * 4 + ext)) return std::nullopt;
  return out;
}

struct Record {
  std::uint16_t type;
  std::string_view data;
  // The data excludes the 4-byte header of type and length.
  std::size_t next;  // offset after this record and its CONTINUE records
  std::vector<std::string_view> continues;
};

std::expected<Record, std::string> record_at(std::string_view stream, std::size_t at, bool with_continues) {
  if (at + 4 > stream.size()) return damaged("a record is cut short");
  Record r{u16(stream, at), {}, 0, {}};
  const std::uint16_t len = u16(stream, at + 2);
  if (at + 4 + len > stream.size()) return damaged("a record is cut short");
  r.data = stream.substr(at + 4, len);
  r.next = at + 4 + len;
  // Without continuations, next points at any CONTINUE record, which the caller then reads as a
  // record of its own and skips.
  if (with_continues) {
    // Stops once fewer than 4 bytes remain or the next record is not a CONTINUE.
    while (r.next + 4 <= stream.size() && u16(stream, r.next) == kContinue) {
      const std::uint16_t clen = u16(stream, r.next + 2);
      if (r.next + 4 + clen > stream.size()) return damaged("a record is cut short");
      r.continues.push_back(stream.substr(r.next + 4, clen));
      r.next += 4 + clen;
    }
  }
  return r;
}

Segments segments_of(const Record& r, std::size_t skip) {
  // The skip is clamped, so a record shorter than its header gives an empty first segment.
  std::vector<std::string_view> segs{r.data.substr(std::min(skip, r.data.size()))};
  segs.insert(segs.end(), r.continues.begin(), r.continues.end());
  return Segments(std::move(segs));
}

// The types whose text may run on into CONTINUE records; only these are read with their
// continuations inside sheets.
bool carries_strings(std::uint16_t type) {
  return type == kSst || type == kString || type == kLabel || type == kRString || type == kFormat;
}

struct Globals {
  struct SheetRef {
    std::string name;
    // Stream offset of the sheet's BOF record.
    std::uint32_t offset;
    bool chart = false;  // a chart sheet: its substream holds the chart's cached series, not cells
  };
  std::vector<SheetRef> sheets;
  bool date1904 = false;
  std::vector<std::string> sst;
  // One entry per XF record, in record order, so an XF's index selects its kind.
  std::vector<NumberKind> xf_kinds;
};

std::expected<Globals, std::string> read_globals(std::string_view stream) {
  Globals g;
  auto bof = record_at(stream, 0, false);
  if (!bof) return std::unexpected(bof.error());
  if (bof->type != kBof || bof->data.size() < 4) return damaged("the workbook does not start with a BOF record");
  // The version at bytes 0 and 1 of the first BOF must be 0x0600; every other value is refused.
  if (u16(bof->data, 0) != 0x0600)
    return std::unexpected(std::string("only Excel 97 and later XLS workbooks (BIFF8) can be read"));
  std::vector<std::pair<std::uint16_t, std::string>> formats;
  std::vector<std::uint16_t> xf_formats;
  std::size_t at = bof->next;
  while (at < stream.size()) {
    auto rec = record_at(stream, at, true);
    if (!rec) return std::unexpected(rec.error());
    at = rec->next;
    const std::string_view d = rec->data;
    switch (rec->type) {
      // An EOF record ends the globals early by moving past the stream.
      case kEof: at = stream.size(); break;
      case kFilePass: return std::unexpected(std::string("the workbook is password-protected"));
      case kBoundSheet: {
        if (d.size() < 8) return damaged("a sheet entry is cut short");
        // Byte 5 is the sheet type; the name starts at byte 6 with a 1-byte count. The size check
        // guarantees the count and the flags byte.
        const std::uint8_t type = static_cast<std::uint8_t>(d[5]);
        Segments s = segments_of(*rec, 6);
        auto name = read_unicode_string(s, 1, false);
        if (!name) return damaged("a sheet name is cut short");
        // Type 6 is dropped and type 2 is marked as a chart.
        if (type != 6) g.sheets.push_back({std::move(*name), u32(d, 0), type == 2});  // VBA modules hold no cells
        break;
      }
      case kDateMode:
        if (d.size() >= 2) g.date1904 = u16(d, 0) != 0;
        break;
      case kXf:
        // The format id sits at bytes 2 and 3.
        if (d.size() >= 4) xf_formats.push_back(u16(d, 2));
        break;
      case kFormat: {
        if (d.size() < 2) break;
        Segments s = segments_of(*rec, 2);
        // A format code that is cut short is dropped without an error.
        if (auto code = read_unicode_string(s, 2, false)) formats.emplace_back(u16(d, 0), std::move(*code));
        break;
      }
      case kSst: {
        if (d.size() < 8) return damaged("the shared strings are cut short");
        const std::uint32_t unique = u32(d, 4);
        Segments s = segments_of(*rec, 8);
        // Each string takes at least three bytes: the count claimed never sizes the list alone.
        std::size_t total = d.size();
        for (auto c : rec->continues) total += c.size();
        g.sst.reserve(std::min<std::size_t>(unique, total / 3));
        // Stops at the claimed count or at the end of the data, whichever comes first.
        for (std::uint32_t i = 0; i < unique && !s.at_end(); ++i) {
          auto str = read_unicode_string(s, 2, true);
          if (!str) return damaged("a shared string is cut short");
          g.sst.push_back(std::move(*str));
        }
        break;
      }
      default: break;
    }
  }
  g.xf_kinds.reserve(xf_formats.size());
  for (std::uint16_t f : xf_formats) {
    NumberKind kind = builtin_format_kind(f);
    // A FORMAT record with the same id overrides the built-in kind; with duplicate ids the last
    // one wins.
    for (const auto& [id, code] : formats)
      if (id == f) kind = format_code_kind(code);
    g.xf_kinds.push_back(kind);
  }
  return g;
}

// `end`: where the next sheet's records start, which this sheet's records must not reach.
std::expected<void, std::string> read_sheet(std::string_view stream, const Globals& g, const Globals::SheetRef& ref,
                                            std::size_t end, std::size_t& budget, WorkbookSink& sink) {
  SheetBuilder sheet(ref.name, budget, sink);
  // An XF index beyond the table reads as a plain number.
  auto kind_of = [&](std::uint16_t xf) { return xf < g.xf_kinds.size() ? g.xf_kinds[xf] : NumberKind::Number; };
  auto bof = record_at(stream, ref.offset, false);
  if (!bof) return std::unexpected(bof.error());
  if (bof->type != kBof) return damaged("a sheet does not start with a BOF record");
  // A chart sheet keeps its name and shows no cells, as in the programs that made it.
  if (ref.chart || (bof->data.size() >= 4 && u16(bof->data, 2) == kChartSubstream)) return sheet.finish();
  std::size_t at = bof->next;
  // Nested BOF/EOF pairs raise and lower the depth; the sheet's own EOF brings it to 0.
  int depth = 1;
  bool string_pending = false;  // a formula's text follows in a STRING record
  std::uint16_t pending_row = 0, pending_col = 0;
  while (depth > 0) {
    if (at >= stream.size()) return damaged("a sheet is cut short");
    // For the last sheet `end` is the stream size, so only the previous check can fire.
    if (at >= end) return damaged("a sheet runs into the next one");
    auto peek = record_at(stream, at, false);
    if (!peek) return std::unexpected(peek.error());
    // Records are peeked without continuations, and only string-carrying types are read again with
    // them.
    auto rec = carries_strings(peek->type) ? record_at(stream, at, true) : std::move(peek);
    if (!rec) return std::unexpected(rec.error());
    at = rec->next;
    const std::string_view d = rec->data;
    // A default-constructed expected holds success, so a record that places nothing passes the
    // final check.
    std::expected<void, std::string> placed;
    switch (rec->type) {
      case kBof: ++depth; break;  // an embedded chart
      case kEof: --depth; break;
      default: break;
    }
    // Records inside an embedded chart, and the closing EOF, place no cells.
    if (depth != 1) continue;
    switch (rec->type) {
      case kNumber:
        // Row at bytes 0-1, column at 2-3, XF at 4-5, and the double at 6-13.
        if (d.size() >= 14)
          placed = sheet.set(u16(d, 0), u16(d, 2), number_cell(f64(d, 6), kind_of(u16(d, 4)), g.date1904));
        break;
      case kRk:
        if (d.size() >= 10)
          placed = sheet.set(u16(d, 0), u16(d, 2), number_cell(rk_value(u32(d, 6)), kind_of(u16(d, 4)), g.date1904));
        break;
      case kMulRk: {
        if (d.size() < 6) break;
        const std::uint16_t row = u16(d, 0);
        const std::uint16_t first = u16(d, 2);
        // After row and first column come 6-byte entries, each an XF then an RK value; the last
        // two bytes are not read. A size of 18 gives two cells.
        const std::size_t n = (d.size() - 6) / 6;
        // The loop stops at the first failed set. Columns beyond the grid are refused by set.
        for (std::size_t i = 0; i < n && placed; ++i)
          placed = sheet.set(row, first + i,
                             number_cell(rk_value(u32(d, 4 + i * 6 + 2)), kind_of(u16(d, 4 + i * 6)), g.date1904));
        break;
      }
      case kLabelSst:
        if (d.size() >= 10) {
          const std::uint32_t i = u32(d, 6);
          // An index outside the table, or an empty string, places nothing.
          if (i < g.sst.size() && !g.sst[i].empty()) placed = sheet.set(u16(d, 0), u16(d, 2), g.sst[i]);
        }
        break;
      case kLabel:
      case kRString: {  // the rich form's formatting runs follow the text and are not read
        if (d.size() < 6) break;
        Segments s = segments_of(*rec, 6);
        auto text = read_unicode_string(s, 2, false);
        if (!text) return damaged("a text cell is cut short");
        if (!text->empty()) placed = sheet.set(u16(d, 0), u16(d, 2), std::move(*text));
        break;
      }
      case kBoolErr:
        if (d.size() >= 8) {
          const auto v = static_cast<std::uint8_t>(d[6]);
          // A nonzero byte 7 marks byte 6 as an error code; otherwise byte 6 is a boolean.
          placed = d[7] ? sheet.set(u16(d, 0), u16(d, 2), error_name(v)) : sheet.set(u16(d, 0), u16(d, 2), v != 0);
        }
        break;
      case kFormula: {
        if (d.size() < 14) break;
        const std::uint16_t row = u16(d, 0), col = u16(d, 2);
        // FFFF at bytes 12-13 marks a result that is not a number. Its type is in byte 6 and its
        // value in byte 8; any other value makes bytes 6-13 a double.
        if (u16(d, 12) != 0xFFFF) {
          placed = sheet.set(row, col, number_cell(f64(d, 6), kind_of(u16(d, 4)), g.date1904));
          break;
        }
        switch (static_cast<std::uint8_t>(d[6])) {
          case 0:
            // A text result arrives in the STRING record that follows, so its position is kept
            // until then.
            string_pending = true;
            pending_row = row;
            pending_col = col;
            break;
          case 1: placed = sheet.set(row, col, d[8] != 0); break;
          case 2: placed = sheet.set(row, col, error_name(static_cast<std::uint8_t>(d[8]))); break;
          default: break;
        }
        break;
      }
      case kString: {
        // A STRING record with no pending formula is ignored.
        if (!string_pending) break;
        Segments s = segments_of(*rec, 0);
        auto text = read_unicode_string(s, 2, false);
        if (!text) return damaged("a formula's text is cut short");
        if (!text->empty()) placed = sheet.set(pending_row, pending_col, std::move(*text));
        string_pending = false;
        break;
      }
      default: break;
    }
    if (!placed) return std::unexpected(placed.error());
  }
  return sheet.finish();
}

}  // namespace

double rk_value(std::uint32_t rk) {
  double v;
  // With bit 1 set, the upper 30 bits are a signed integer. Otherwise they are the top bits of a
  // double whose low 32 bits are zero.
  if (rk & 2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, 8);
  }
  // Bit 0 divides by 100. (12345 << 2) | 3 gives 123.45.
  return (rk & 1) ? v / 100 : v;
}

std::string error_name(std::uint8_t code) {
  switch (code) {
    case 0x00: return "#Null";
    case 0x07: return "#Div0";
    case 0x17: return "#Ref";
    case 0x1D: return "#Name";
    case 0x24: return "#Num";
    case 0x2A: return "#NA";
    case 0x2B: return "#GettingData";
    // Codes not listed here all read as "#Value".
    default: return "#Value";
  }
}

std::expected<void, std::string> read_xls(std::string_view bytes, WorkbookSink& sink) {
  auto cf = pellucora_containers::CompoundFile::open(bytes);
  if (!cf) return std::unexpected(std::move(cf.error()));
  // Excel 95 and earlier name the stream "Book"; some writers of BIFF8 do too, so the BOF record
  // that opens the stream, not its name, tells the version.
  auto stream = cf->read_stream("Workbook");
  if (!stream) {
    auto old = cf->read_stream("Book");
    if (!old) {
      // When neither stream exists, the pair of encryption streams marks a password-protected
      // file. Otherwise the error from the "Workbook" lookup is returned.
      if (cf->has_stream("EncryptedPackage") && cf->has_stream("EncryptionInfo"))
        return std::unexpected(std::string("the workbook is password-protected"));
      return std::unexpected(std::move(stream.error()));
    }
    stream = std::move(old);
  }
  auto globals = read_globals(*stream);
  if (!globals) return std::unexpected(std::move(globals.error()));
  // Each sheet's records end where the next sheet's begin. Sheets that share or overlap records
  // are refused: no writer makes them, and reading the same records once per sheet would let a
  // small file cost time growing with the square of its size.
  std::vector<std::uint32_t> starts;
  for (const auto& ref : globals->sheets) starts.push_back(ref.offset);
  std::sort(starts.begin(), starts.end());
  // Sorting brings equal offsets together, so a single adjacent pass finds any duplicate.
  if (std::adjacent_find(starts.begin(), starts.end()) != starts.end())
    return damaged("two sheets share the same records");
  // One cell budget covers every sheet in the workbook.
  std::size_t budget = kMaxCells;
  for (const auto& ref : globals->sheets) {
    // With starts 100, 500 and 900, the sheet at 500 must end before 900. Sheets are read in
    // BOUNDSHEET order, not offset order.
    const auto next = std::upper_bound(starts.begin(), starts.end(), ref.offset);
    const std::size_t end = next == starts.end() ? stream->size() : *next;
    if (auto r = read_sheet(*stream, *globals, ref, end, budget, sink); !r) return r;
  }
  return {};
}

}  // namespace pellucora_sheets::detail
