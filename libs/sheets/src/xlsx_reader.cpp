// Office Open XML workbooks (XLSX, XLSM): the workbook, its relationships, the
// shared strings, the number formats that mark dates, and each worksheet.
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

using pellucora_containers::XmlEvent;
using pellucora_containers::XmlReader;
using pellucora_containers::ZipParts;

// `text == lit` for the short names of the sheet loop, compared inline: the
// library call `==` makes costs more than the compare itself.
template <std::size_t N>
[[gnu::always_inline]] inline bool is(std::string_view text, const char (&lit)[N]) {
  // N counts the literal's terminating null, hence N - 1; is(n, "row") compares three bytes.
  return text.size() == N - 1 && std::memcmp(text.data(), lit, N - 1) == 0;
}

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Text in these parts writes characters XML cannot hold as "_xHHHH_" (and a
// literal "_x" sequence with its underscore as "_x005F_").
std::string decode_escapes(std::string text) {
  // Text without "_x" is returned as it is, with no copy.
  std::size_t at = text.find("_x");
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (; at != std::string::npos; at = text.find("_x", at)) {
    char32_t code = 0;
    // A match needs four hex digits and a closing underscore after "_x"; "_x41_" fails and stays
    // literal text.
    bool ok = at + 7 <= text.size() && text[at + 6] == '_';
    for (std::size_t i = 0; ok && i < 4; ++i) {
      const int d = hex_digit(text[at + 2 + i]);
      ok = d >= 0;
      // A bad digit ends the loop through ok; adding 0 for it only keeps code defined.
      code = code * 16 + static_cast<char32_t>(d < 0 ? 0 : d);
    }
    if (!ok) {
      // Skipping just past "_x" lets a later escape in the same text still match.
      at += 2;
      continue;
    }
    // Text between the previous escape and this one is copied unchanged. "a_x0041_b" becomes
    // "aAb", and "_x005F_" becomes "_".
    out.append(text, from, at - from);
    // Codes in the surrogate range cannot be written alone in UTF-8, so they become U+FFFD.
    if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;
    pellucora_containers::append_utf8(out, code);
    at += 7;
    from = at;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// The text of the current element's <t> descendants, phonetic runs (<rPh>) left out.
std::expected<std::string, std::string> rich_text(XmlReader& xml) {
  // Called right after a Start event; home is that element's depth, which closes uses to find its
  // End.
  std::string out;
  const std::size_t home = xml.depth();
  int in_t = 0, in_phonetic = 0;
  for (bool first = true;; first = false) {
    auto ev = xml.next();
    if (!ev) return std::unexpected(std::move(ev.error()));
    switch (*ev) {
      case XmlEvent::Start: {
        const auto n = xml.name();
        // When take_plain_text returns true it has appended the text, and the counters are left as
        // they are.
        if (n == "t" && !in_phonetic && xml.take_plain_text(out)) break;
        // Counters rather than flags, so nested elements of the same name are matched on their
        // ends.
        in_t += n == "t";
        in_phonetic += n == "rPh";
        break;
      }
      case XmlEvent::End: {
        if (closes(xml, home, first)) return decode_escapes(std::move(out));
        const auto n = xml.name();
        // Decrements stop at zero, so a stray end tag cannot drive a counter negative.
        in_t -= n == "t" && in_t > 0;
        in_phonetic -= n == "rPh" && in_phonetic > 0;
        break;
      }
      case XmlEvent::Text:
        // Only text inside <t> and outside every phonetic run is kept.
        if (in_t && !in_phonetic) out += xml.text();
        break;
      // A part that ends inside the element still yields the text gathered so far.
      case XmlEvent::Eof: return decode_escapes(std::move(out));
    }
  }
}

// One entry per <si>, in document order, so a cell's index i finds entry i. The part is streamed
// as it inflates, and a missing part gives an empty table.
std::expected<std::vector<std::string>, std::string> read_shared_strings(const ZipParts& zip, const std::string& path) {
  std::vector<std::string> out;
  if (path.empty() || !zip.contains(path)) return out;
  auto text = zip.stream_text(path, kSheetPartLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  XmlReader xml([&text] { return text->next(); });
  xml.use_usual_prefixes();
  for (;;) {
    auto ev = xml.next();
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (*ev == XmlEvent::Eof) break;
    if (*ev == XmlEvent::Start && xml.name() == "si") {
      auto s = rich_text(xml);
      if (!s) return std::unexpected(std::move(s.error()));
      // rich_text consumes the whole <si>, so its inner elements never reach this loop.
      out.push_back(std::move(*s));
    }
  }
  return out;
}

// One number kind per <xf> inside <cellXfs>, indexed by a cell's s attribute.
std::expected<std::vector<NumberKind>, std::string> read_styles(const ZipParts& zip, const std::string& path) {
  std::vector<NumberKind> kinds;
  if (path.empty() || !zip.contains(path)) return kinds;
  auto text = zip.read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  std::unordered_map<std::uint32_t, NumberKind> custom;
  XmlReader xml(*text);
  xml.use_usual_prefixes();
  bool in_cell_xfs = false;
  for (;;) {
    auto ev = xml.next();
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (*ev == XmlEvent::Eof) break;
    const auto n = xml.name();
    // Checked before the Start filter because the closing of <cellXfs> is an End event.
    if (*ev == XmlEvent::End && n == "cellXfs") in_cell_xfs = false;
    if (*ev != XmlEvent::Start) continue;
    if (n == "numFmt") {
      auto id = parse_integer<std::uint32_t>(xml.attribute("numFmtId").value_or(""));
      // A numFmt whose id does not parse is ignored.
      if (id) custom[*id] = format_code_kind(xml.attribute("formatCode").value_or(""));
    } else if (n == "cellXfs") {
      in_cell_xfs = true;
    } else if (n == "xf" && in_cell_xfs) {
      // An xf without a usable numFmtId counts as format 0. Custom formats are looked up as each
      // xf is met, so only numFmt elements before it apply.
      const auto id = parse_integer<std::uint32_t>(xml.attribute("numFmtId").value_or("0")).value_or(0);
      auto it = custom.find(id);
      kinds.push_back(it != custom.end() ? it->second : builtin_format_kind(id));
    }
  }
  return kinds;
}

// "BC12" gives column 54 (from 0) and row 11; only the column when there are no digits.
bool parse_reference(std::string_view ref, std::uint64_t& col, std::uint64_t& row, bool& has_row) {
  std::size_t i = 0;
  std::uint64_t c = 0;
  // Letters of either case are accepted; | 0x20 lowercases them, so 'B' and 'b' both give 2.
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    c = c * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1);
    // Capping the running value at 2^24 keeps the product within 64 bits whatever the reference's
    // length; larger columns are refused.
    if (c > (1u << 24)) return false;
    ++i;
  }
  if (i == 0) return false;
  // Letters count from 1 (A = 1, Z = 26, AA = 27), hence the minus one; BC is 2 * 26 + 3 = 55,
  // column 54.
  col = c - 1;
  has_row = i < ref.size();
  if (has_row) {
    auto r = parse_integer<std::uint64_t>(ref.substr(i));
    // Rows start at 1, so a row of 0, or text that parse_integer rejects, makes the reference
    // invalid.
    if (!r || *r == 0) return false;
    row = *r - 1;
  }
  return true;
}

// Walks a worksheet and tracks the current row and column, so cells without references still land
// in place.
std::expected<void, std::string> read_sheet_data(XmlReader& xml, const std::vector<std::string>& strings,
                                                 const std::vector<NumberKind>& kinds, bool date1904,
                                                 SheetBuilder& sheet) {
  std::uint64_t row = 0, next_row = 0, col = 0;
  for (;;) {
    auto ev = xml.next();
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (*ev == XmlEvent::Eof) return {};
    if (*ev != XmlEvent::Start) continue;
    const auto n = xml.name();
    if (is(n, "row")) {
      // A row without r follows the previous one: <row r="5"> is index 4, and the next unnumbered
      // row is 5.
      row = next_row;
      if (auto r = xml.attribute("r")) {
        auto v = parse_integer<std::uint64_t>(*r);
        if (!v || *v == 0) return damaged_package("a row has no valid number");
        row = *v - 1;
      }
      next_row = row + 1;
      // Each row starts at column 0 for cells that carry no reference.
      col = 0;
      continue;
    }
    if (!is(n, "c")) continue;
    // The first r, t and s among the cell's attributes, in one pass.
    std::optional<std::string_view> ref, type_attr, style_attr;
    for (const auto& a : xml.attributes()) {
      if (is(a.name, "r") && !ref) ref = a.value;
      else if (is(a.name, "t") && !type_attr) type_attr = a.value;
      else if (is(a.name, "s") && !style_attr) style_attr = a.value;
    }
    if (ref) {
      bool has_row = false;
      std::uint64_t ref_row = row;
      if (!parse_reference(*ref, col, ref_row, has_row)) return damaged_package("a cell has no valid reference");
      // A reference without digits moves only the column. One with digits also moves the current
      // row, while next_row stays as the <row> set it.
      if (has_row) row = ref_row;
    }
    const std::string type(type_attr.value_or("n"));  // the attribute's text ends with the next event
    // A missing or unparsable s is style 0.
    const auto style = parse_integer<std::uint32_t>(style_attr.value_or("0")).value_or(0);
    // The cell's value: the text of <v>, or of <is> for inline strings.
    std::string value;
    bool has_value = false;
    // home is the <c> element's depth. The loop ends at its matching End and passes over <f> and
    // any other children.
    const std::size_t home = xml.depth();
    for (bool first = true;; first = false) {
      auto inner = xml.next();
      if (!inner) return std::unexpected(std::move(inner.error()));
      if (*inner == XmlEvent::Eof) break;
      if (*inner == XmlEvent::End && closes(xml, home, first)) break;
      if (*inner != XmlEvent::Start) continue;
      const auto m = xml.name();
      if (is(m, "v")) {
        has_value = true;
        // If take_plain_text fills value, the loop reads the next event. Otherwise text events are
        // joined until <v> closes, so text split over several events is kept whole.
        if (xml.take_plain_text(value)) continue;
        const std::size_t vhome = xml.depth();
        for (bool vfirst = true;; vfirst = false) {
          auto t = xml.next();
          if (!t) return std::unexpected(std::move(t.error()));
          if (*t == XmlEvent::Text) value += xml.text();
          if (*t == XmlEvent::Eof || (*t == XmlEvent::End && closes(xml, vhome, vfirst))) break;
        }
      } else if (is(m, "is")) {
        has_value = true;
        auto s = rich_text(xml);
        if (!s) return std::unexpected(std::move(s.error()));
        value = std::move(*s);
      }
    }
    Cell cell;
    // A cell with no <v> or <is> is still placed, as Empty.
    if (!has_value) {
      cell = Empty{};
    } else if (is(type, "s")) {
      auto i = parse_integer<std::size_t>(value);
      // An index that does not parse, is out of range or names an empty string leaves the default
      // cell.
      if (i && *i < strings.size() && !strings[*i].empty()) cell = strings[*i];
    } else if (is(type, "str")) {
      // Formula strings are decoded here; inline strings were already decoded by rich_text.
      if (!value.empty()) cell = decode_escapes(std::move(value));
    } else if (is(type, "inlineStr")) {
      if (!value.empty()) cell = std::move(value);
    } else if (is(type, "b")) {
      // Only "1" and "true" are true.
      cell = value == "1" || value == "true";
    } else if (is(type, "e")) {
      cell = error_cell_text(value);
    } else if (is(type, "d")) {
      // Date cells keep their text as written.
      if (!value.empty()) cell = std::move(value);
    } else if (auto v = parse_double(value)) {
      cell = number_cell(*v, style < kinds.size() ? kinds[style] : NumberKind::Number, date1904);
    }
    if (auto placed = sheet.set(row, col, std::move(cell)); !placed) return placed;
    // The column moves on after every cell, so the next unreferenced cell takes the column to its
    // right.
    ++col;
  }
}

}  // namespace

// Checks the main part, reads sheet names and the date system from the workbook XML, then the
// shared strings and styles, then streams each worksheet into sink.
std::expected<void, std::string> read_xlsx(std::string_view bytes, WorkbookSink& sink) {
  auto zip = open_workbook_package(bytes);
  if (!zip) return std::unexpected(std::move(zip.error()));
  auto found = main_part_path(*zip, "xl/workbook.xml");
  if (!found) return std::unexpected(std::move(found.error()));
  const std::string& workbook_path = *found;
  if (!zip->contains(workbook_path)) return std::unexpected(std::string("the file is not an XLSX workbook"));
  // A binary main part gets its own message instead of the generic one.
  if (workbook_path.ends_with(".bin")) return std::unexpected(std::string("the file is an XLSB workbook, not XLSX"));
  auto rels = part_relationships(*zip, workbook_path);
  if (!rels) return std::unexpected(std::move(rels.error()));

  auto workbook = zip->read_text(workbook_path);
  if (!workbook) return std::unexpected(std::move(workbook.error()));
  std::vector<SheetPart> sheets;
  std::unordered_map<std::string_view, std::string_view> target_of;  // the last relationship of each id
  // The map holds views into rels, which must therefore outlive it.
  for (const auto& r : *rels) target_of[r.id] = r.target;
  bool date1904 = false;
  XmlReader xml(*workbook);
  xml.use_usual_prefixes();
  for (;;) {
    auto ev = xml.next();
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (*ev == XmlEvent::Eof) break;
    if (*ev == XmlEvent::Start && xml.name() == "workbookPr") {
      const auto flag = xml.attribute("date1904").value_or("");
      // Only "1" and "true" turn on the 1904 date system.
      date1904 = flag == "1" || flag == "true";
    }
    if (*ev != XmlEvent::Start || xml.name() != "sheet") continue;
    SheetPart part;
    part.name = std::string(xml.attribute("name").value_or(""));
    const std::string id(xml.attribute("r:id").value_or(""));
    // A sheet whose id has no relationship keeps an empty path and is still listed.
    if (auto it = target_of.find(id); it != target_of.end()) part.path = std::string(it->second);
    sheets.push_back(std::move(part));
  }

  // Refused before strings, styles or any sheet is read.
  if (auto shared = shared_part(sheets)) return damaged_package(fmt::format("two sheets share the part {}", *shared));

  auto strings = read_shared_strings(*zip, relationship_target(*rels, "/sharedStrings"));
  if (!strings) return std::unexpected(std::move(strings.error()));
  auto kinds = read_styles(*zip, relationship_target(*rels, "/styles"));
  if (!kinds) return std::unexpected(std::move(kinds.error()));

  return read_sheet_parts(sheets, sink,
                          [&](const std::string& path, SheetBuilder& sheet) -> std::expected<void, std::string> {
                            // A sheet entry without a worksheet part (a chart sheet, a dangling id) has no cells.
                            if (!zip->contains(path) || path.ends_with(".bin")) return {};
                            // Worksheets are read as they inflate, never whole.
                            auto text = zip->stream_text(path, kSheetPartLimit);
                            if (!text) return std::unexpected(std::move(text.error()));
                            // The reader pulls each inflated piece through a callback that refers
                            // to text, which lives until this lambda returns.
                            XmlReader xml([&text] { return text->next(); });
                            xml.use_usual_prefixes();
                            // strings, kinds and date1904 are captured by reference; they stay
                            // valid because read_sheet_parts returns before read_xlsx does.
                            if (auto r = read_sheet_data(xml, *strings, *kinds, date1904, sheet); !r)
                              return std::unexpected(std::move(r.error()));
                            return {};
                          });
}

}  // namespace pellucora_sheets::detail
