// Excel binary workbooks (XLSB): the same package as XLSX with binary parts made
// of records. Every length and count read from a record is checked against the
// bytes the record really holds before anything is read or allocated.
#include <fmt/format.h>

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "package_support.hpp"
#include "readers.hpp"
#include "sheet_builder.hpp"

namespace pellucora_sheets::detail {

namespace {

// The record type numbers the reader acts on; a record whose type is not listed here is skipped by
// the loops below.
enum : std::uint32_t {
  kRowHdr = 0,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellSt = 6,
  kCellIsst = 7,
  kFmlaString = 8,
  kFmlaNum = 9,
  kFmlaBool = 10,
  kFmlaError = 11,
  kSstItem = 19,
  kWbProp = 153,
  kFmt = 44,
  kXf = 47,
  kCellRString = 62,
  kBundleSh = 156,
  kBeginCellXfs = 617,
  kEndCellXfs = 618,
};

// One shared error for any record whose data ends before a field it must hold, so every short read
// reports the same damaged-package message.
std::unexpected<std::string> cut_short() { return damaged_package("a record is cut short"); }

// A record's data with a read position; every read is bounds-checked.
struct Data {
  // The record's bytes. pos only moves forward, and a reader that finds fewer bytes left than its
  // field needs returns false without moving it.
  std::string_view b;
  std::size_t pos = 0;
  bool u8(std::uint8_t& v) {
    if (pos + 1 > b.size()) return false;
    v = static_cast<std::uint8_t>(b[pos++]);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (pos + 4 > b.size()) return false;
    v = 0;
    // Bytes are little-endian, and the loop starts from the highest one, so bytes 01 02 00 00 give
    // 0x00000201 = 513.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[pos + static_cast<std::size_t>(i)]);
    pos += 4;
    return true;
  }
  bool f64(double& v) {
    if (pos + 8 > b.size()) return false;
    // The eight bytes are copied as they lie, so the double is taken in the host's byte order;
    // memcpy avoids an unaligned read.
    std::memcpy(&v, b.data() + pos, 8);
    pos += 8;
    return true;
  }
  // XLWideString: a 32-bit count of UTF-16 units, then the units. A null string (count 0xFFFFFFFF) is empty.
  bool wide_string(std::string& out) {
    std::uint32_t n = 0;
    if (!u32(n)) return false;
    if (n == 0xFFFFFFFF) return true;
    // The check divides instead of multiplying, so a count near 2^32 cannot overflow. A count of 3
    // with 5 bytes left fails before any unit is read.
    if (n > (b.size() - pos) / 2) return false;
    std::uint32_t high = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t c = static_cast<unsigned char>(b[pos]) | static_cast<std::uint32_t>(static_cast<unsigned char>(b[pos + 1])) << 8;
      pos += 2;
      // A high surrogate is held until the next unit arrives; a second high surrogate first writes
      // U+FFFD for the one already held.
      if (c >= 0xD800 && c < 0xDC00) {
        if (high) pellucora_containers::append_utf8(out, 0xFFFD);
        high = c;
        continue;
      }
      if (c >= 0xDC00 && c < 0xE000 && high) {
        // A pair joins into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        c = 0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00);
      } else {
        if (high) pellucora_containers::append_utf8(out, 0xFFFD);
        // A lone low surrogate becomes U+FFFD, so no unpaired surrogate is written as UTF-8.
        if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
      }
      high = 0;
      pellucora_containers::append_utf8(out, static_cast<char32_t>(c));
    }
    // A high surrogate left at the end of the string is replaced too.
    if (high) pellucora_containers::append_utf8(out, 0xFFFD);
    return true;
  }
};

// One record: its type number and a view of its data, which points into the buffer it was read
// from.
struct Record {
  std::uint32_t type;
  std::string_view data;
};

// Walks the records of a binary part: a type of one or two bytes and a size of
// up to four, seven bits in each byte.
class Records {
 public:
  explicit Records(std::string_view part) : part_(part) {}
  // False at the end; an error when a header or the data it claims runs past the part.
  std::expected<bool, std::string> next(Record& r) {
    if (pos_ >= part_.size()) return false;
    std::uint32_t type = 0;
    // Bit 7 of each byte says another byte follows, so the type has at most 14 bits; 0x81 0x01
    // gives 1 | 1 << 7 = 129.
    for (int i = 0; i < 2; ++i) {
      if (pos_ >= part_.size()) return cut_short();
      const auto byte = static_cast<unsigned char>(part_[pos_++]);
      type |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
      if (!(byte & 0x80)) break;
    }
    std::uint32_t size = 0;
    // The size uses the same scheme with up to four bytes.
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= part_.size()) return cut_short();
      const auto byte = static_cast<unsigned char>(part_[pos_++]);
      size |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
      if (!(byte & 0x80)) break;
    }
    // Compared with the bytes left rather than with pos_ + size, so the sum cannot wrap.
    if (size > part_.size() - pos_) return cut_short();
    r = {type, part_.substr(pos_, size)};
    pos_ += size;
    return true;
  }

  // Where the next record starts.
  std::size_t position() const { return pos_; }

 private:
  std::string_view part_;
  std::size_t pos_ = 0;
};

// The records of a part read as it inflates: only a piece of it and the record being read are
// held, so that a large string table or sheet never stands whole in memory. A record is valid
// until the next is asked for.
class PartRecords {
 public:
  explicit PartRecords(pellucora_containers::ZipPartStream stream) : stream_(std::move(stream)) {}

  std::expected<bool, std::string> next(Record& r) {
    for (;;) {
      Records records(std::string_view(buffer_).substr(pos_));
      auto more = records.next(r);
      // Only a whole record advances pos_. A partial one leaves pos_ at its header, so it is
      // parsed again once more bytes are appended.
      if (more && *more) {
        pos_ += records.position();
        return true;
      }
      // What is left is the start of a record (or nothing): the part's end decides.
      if (ended_) return more;
      auto piece = stream_.next();
      if (!piece) return std::unexpected(std::move(piece.error()));
      // An empty piece marks the end of the inflated part; the loop runs once more to reach that
      // final verdict.
      if (piece->empty()) {
        ended_ = true;
        continue;
      }
      // Consumed bytes are dropped before the new piece is appended, so the buffer holds only the
      // unread tail; this erase is why the previous record's view stops being valid.
      buffer_.erase(0, pos_);
      pos_ = 0;
      buffer_.append(*piece);
    }
  }

 private:
  pellucora_containers::ZipPartStream stream_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

// Reads a whole part at once, capped at limit bytes. The workbook and styles parts are read this
// way.
std::expected<std::string, std::string> read_part(const pellucora_containers::ZipParts& zip, const std::string& path,
                                                  std::uint64_t limit = pellucora_containers::kDefaultPartLimit) {
  return zip.read(path, limit);
}

// Shared strings in the order of their records, so entry i answers a cell's string index i. A
// missing part gives an empty table.
std::expected<std::vector<std::string>, std::string> read_strings(const pellucora_containers::ZipParts& zip,
                                                                  const std::string& path) {
  std::vector<std::string> out;
  if (path.empty() || !zip.contains(path)) return out;
  auto part = zip.stream(path, kSheetPartLimit);
  if (!part) return std::unexpected(std::move(part.error()));
  PartRecords records(std::move(*part));
  Record r;
  for (;;) {
    auto more = records.next(r);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (r.type != kSstItem) continue;
    Data d{r.data};
    // The leading flags byte is read only to reach the string; anything after the string is
    // ignored.
    std::uint8_t flags = 0;
    std::string s;
    if (!d.u8(flags) || !d.wide_string(s)) return cut_short();
    out.push_back(std::move(s));
  }
  return out;
}

// One number kind per cell-format record, in record order, so a cell's style index picks its kind.
std::expected<std::vector<NumberKind>, std::string> read_styles(const pellucora_containers::ZipParts& zip,
                                                                const std::string& path) {
  std::vector<NumberKind> kinds;
  if (path.empty() || !zip.contains(path)) return kinds;
  auto part = read_part(zip, path);
  if (!part) return std::unexpected(std::move(part.error()));
  std::unordered_map<std::uint32_t, NumberKind> custom;
  std::vector<std::uint16_t> xf_formats;
  // Only format records between the begin and end records of the cell-format block are counted.
  bool in_cell_xfs = false;
  Records records(*part);
  Record r;
  for (;;) {
    auto more = records.next(r);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    Data d{r.data};
    if (r.type == kFmt) {
      if (r.data.size() < 2) return cut_short();
      // The format id is the first two bytes, little-endian, and the format code string starts at
      // byte 2.
      const auto id = static_cast<std::uint16_t>(static_cast<unsigned char>(r.data[0]) | static_cast<unsigned char>(r.data[1]) << 8);
      d.pos = 2;
      std::string code;
      if (!d.wide_string(code)) return cut_short();
      custom[id] = format_code_kind(code);
    } else if (r.type == kBeginCellXfs) {
      in_cell_xfs = true;
    } else if (r.type == kEndCellXfs) {
      in_cell_xfs = false;
    } else if (r.type == kXf && in_cell_xfs) {
      if (r.data.size() < 4) return cut_short();
      // Only the 16-bit number-format id at bytes 2 and 3 is kept.
      xf_formats.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(r.data[2]) | static_cast<unsigned char>(r.data[3]) << 8));
    }
  }
  // Resolved after the whole part is read, so a format record also applies when it comes after the
  // cell formats. An xf naming 164 takes the code of a format record for 164 if there is one;
  // otherwise builtin_format_kind decides.
  for (auto f : xf_formats) {
    auto it = custom.find(f);
    kinds.push_back(it != custom.end() ? it->second : builtin_format_kind(f));
  }
  return kinds;
}

// Streams one sheet's records into sheet: a row header sets the row for the cells after it, and
// each cell record carries its own column.
std::expected<void, std::string> read_sheet_part(PartRecords& records, const std::vector<std::string>& strings,
                                                 const std::vector<NumberKind>& kinds, bool date1904,
                                                 SheetBuilder& sheet) {
  Record r;
  std::uint32_t row = 0;
  for (;;) {
    auto more = records.next(r);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    Data d{r.data};
    if (r.type == kRowHdr) {
      // Only the row number at the start of the header is read. Cells before any header go to row
      // 0.
      if (!d.u32(row)) return cut_short();
      continue;
    }
    // Cell records are types 2 to 11 plus the rich-string cell; all other records are skipped.
    if (!(r.type >= kCellRk && r.type <= kFmlaError) && r.type != kCellRString) continue;
    std::uint32_t col = 0, style = 0;
    if (!d.u32(col) || !d.u32(style)) return cut_short();
    // Only the low 24 bits are the style index. An index past the known formats falls back to a
    // plain number.
    style &= 0xFFFFFF;
    const NumberKind kind = style < kinds.size() ? kinds[style] : NumberKind::Number;
    Cell cell;
    std::uint8_t byte = 0;
    std::uint32_t word = 0;
    double number = 0;
    std::string text;
    switch (r.type) {
      case kCellRk:
        if (!d.u32(word)) return cut_short();
        // An RK cell packs its number into 32 bits, which rk_value turns into a double.
        cell = number_cell(rk_value(word), kind, date1904);
        break;
      case kCellReal:
      case kFmlaNum:
        if (!d.f64(number)) return cut_short();
        cell = number_cell(number, kind, date1904);
        break;
      case kCellError:
      case kFmlaError:
        if (!d.u8(byte)) return cut_short();
        cell = error_name(byte);
        break;
      case kCellBool:
      case kFmlaBool:
        if (!d.u8(byte)) return cut_short();
        // Any nonzero byte counts as true.
        cell = byte != 0;
        break;
      case kCellSt:
      case kFmlaString:
        if (!d.wide_string(text)) return cut_short();
        // An empty string leaves the cell at its default rather than storing "".
        if (!text.empty()) cell = std::move(text);
        break;
      case kCellRString:
        // The byte before the string is read only to reach the text.
        if (!d.u8(byte) || !d.wide_string(text)) return cut_short();
        if (!text.empty()) cell = std::move(text);
        break;
      case kCellIsst:
        if (!d.u32(word)) return cut_short();
        // An index outside the table, or one naming an empty string, leaves the cell at its
        // default and is not an error.
        if (word < strings.size() && !strings[word].empty()) cell = strings[word];
        break;
      default: break;
    }
    if (auto placed = sheet.set(row, col, std::move(cell)); !placed) return placed;
  }
}

}  // namespace

// Reads the workbook part for sheet names and the date system, then the shared strings and styles,
// then streams each sheet into sink.
std::expected<void, std::string> read_xlsb(std::string_view bytes, WorkbookSink& sink) {
  auto zip = open_workbook_package(bytes);
  if (!zip) return std::unexpected(std::move(zip.error()));
  auto found = main_part_path(*zip, "xl/workbook.bin");
  if (!found) return std::unexpected(std::move(found.error()));
  const std::string& workbook_path = *found;
  // The main part must exist and end in .bin, so an XLSX main part is turned away here.
  if (!zip->contains(workbook_path) || !workbook_path.ends_with(".bin"))
    return std::unexpected(std::string("the file is not an XLSB workbook"));
  auto rels = part_relationships(*zip, workbook_path);
  if (!rels) return std::unexpected(std::move(rels.error()));

  auto workbook = read_part(*zip, workbook_path);
  if (!workbook) return std::unexpected(std::move(workbook.error()));
  std::vector<SheetPart> sheets;
  std::unordered_map<std::string_view, std::string_view> target_of;  // the last relationship of each id
  // Keys and values are views into rels, so rels must live as long as the map.
  for (const auto& rel : *rels) target_of[rel.id] = rel.target;
  Records records(*workbook);
  Record r;
  bool date1904 = false;  // the workbook's day numbers count from 1904-01-01
  for (;;) {
    auto more = records.next(r);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (r.type == kWbProp) {
      Data d{r.data};
      std::uint32_t flags = 0;
      if (!d.u32(flags)) return cut_short();
      // Only bit 0 of the properties flags is used.
      date1904 = (flags & 1) != 0;
      continue;
    }
    if (r.type != kBundleSh) continue;
    Data d{r.data};
    // The state and tab id are read only to reach the relationship id and the name after them.
    std::uint32_t state = 0, tab = 0;
    std::string id, name;
    if (!d.u32(state) || !d.u32(tab) || !d.wide_string(id) || !d.wide_string(name)) return cut_short();
    SheetPart part{std::move(name), {}};
    // A sheet whose id has no relationship keeps an empty path and is still listed.
    if (auto it = target_of.find(id); it != target_of.end()) part.path = std::string(it->second);
    sheets.push_back(std::move(part));
  }

  // Refused before any strings, styles or sheet data are read.
  if (auto shared = shared_part(sheets)) return damaged_package(fmt::format("two sheets share the part {}", *shared));

  // read_strings and read_styles return empty tables for an empty or absent path, so cells then
  // get no shared text and plain-number kinds.
  auto strings = read_strings(*zip, relationship_target(*rels, "/sharedStrings"));
  if (!strings) return std::unexpected(std::move(strings.error()));
  auto kinds = read_styles(*zip, relationship_target(*rels, "/styles"));
  if (!kinds) return std::unexpected(std::move(kinds.error()));

  return read_sheet_parts(sheets, sink,
                          [&](const std::string& path, SheetBuilder& sheet) -> std::expected<void, std::string> {
                            // An absent or non-binary part gives a sheet with no cells, not an
                            // error.
                            if (!zip->contains(path) || !path.ends_with(".bin")) return {};
                            // zip, strings, kinds and date1904 are captured by reference; they
                            // stay valid because read_sheet_parts returns before read_xlsb does.
                            auto data = zip->stream(path, kSheetPartLimit);
                            if (!data) return std::unexpected(std::move(data.error()));
                            PartRecords records(std::move(*data));
                            if (auto done = read_sheet_part(records, *strings, *kinds, date1904, sheet); !done)
                              return std::unexpected(std::move(done.error()));
                            return {};
                          });
}

}  // namespace pellucora_sheets::detail
