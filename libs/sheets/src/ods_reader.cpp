// OpenDocument spreadsheets: the tables of content.xml. Repeated rows and cells
// are expanded only where they hold values, so a file asking for a million
// empty columns on a million rows costs nothing, and one asking for a million
// copies of a value stops at the workbook's cell budget.
#include <cmath>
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

// At most this many spaces from one <text:s text:c="..."/>: a cell never asks for billions.
constexpr std::uint64_t kMaxSpaces = 1024;

std::uint64_t repeat_count(std::optional<std::string_view> text) {
  if (!text) return 1;
  auto v = parse_integer<std::uint64_t>(*text);
  // A missing attribute, an unparsable count and zero all give 1. Larger counts are capped at
  // 2^40.
  return v && *v > 0 ? std::min<std::uint64_t>(*v, 1ull << 40) : 1;
}

// "2024-02-29", "2024-02-29T08:30:00" or "-0001-01-01T00:00:00.5" as a serial day number.
std::optional<double> parse_date(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const auto d1 = s.find('-');
  // Trace of "2024-02-29T08:30:00": the first '-' is at 4, so month "02" starts at 5, '-' sits at
  // 7 and day "29" starts at 8. The rest, "T08:30:00", has ':' at 3 and 6, giving 8*3600 + 30*60 +
  // 0 = 30600 seconds. Days are checked only against 1 to 31 here.
  if (d1 == std::string_view::npos || s.size() < d1 + 6 || s[d1 + 3] != '-') return std::nullopt;
  auto year = parse_integer<long long>(s.substr(0, d1));
  auto month = parse_integer<unsigned>(s.substr(d1 + 1, 2));
  auto day = parse_integer<unsigned>(s.substr(d1 + 4, 2));
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *year > 1000000000)
    return std::nullopt;
  double seconds = 0;
  std::string_view rest = s.substr(d1 + 6);
  if (!rest.empty()) {
    if (rest.front() != 'T' || rest.size() < 9 || rest[3] != ':' || rest[6] != ':') return std::nullopt;
    auto h = parse_integer<unsigned>(rest.substr(1, 2));
    auto m = parse_integer<unsigned>(rest.substr(4, 2));
    std::string_view sec = rest.substr(7);
    while (!sec.empty() && (sec.back() == 'Z' || sec.back() == 'z')) sec.remove_suffix(1);
    auto sv = parse_double(sec);
    if (!h || !m || !sv) return std::nullopt;
    seconds = *h * 3600.0 + *m * 60.0 + *sv;
  }
  return serial_from_civil(negative ? -*year : *year, *month, *day, seconds);
}

// "PT12H30M00S", "-PT1H" or "P1DT2H" as a number of days.
std::optional<double> parse_duration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() != 'P') return std::nullopt;
  s.remove_prefix(1);
  double seconds = 0;
  bool in_time = false;
  while (!s.empty()) {
    if (s.front() == 'T') {
      in_time = true;
      s.remove_prefix(1);
      continue;
    }
    // Each part is a number followed by its unit. D is allowed only before T, and H, M and S only
    // after it, so "P1DT2H" is 86400 + 7200 = 93600 seconds, about 1.083 days. Years, months, or a
    // number without a unit make the text unparsable.
    std::size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == 0 || i == s.size()) return std::nullopt;
    auto v = parse_double(s.substr(0, i));
    if (!v) return std::nullopt;
    const char unit = s[i];
    if (unit == 'D' && !in_time) seconds += *v * 86400;
    else if (unit == 'H' && in_time) seconds += *v * 3600;
    else if (unit == 'M' && in_time) seconds += *v * 60;
    else if (unit == 'S' && in_time) seconds += *v;
    else return std::nullopt;
    s.remove_prefix(i + 1);
  }
  const double days = seconds / 86400;
  return negative ? -days : days;
}

// LibreOffice writes errors it has no standard name for as "Err:NNN".
std::string error_text(std::string_view shown) {
  if (shown.starts_with("Err:")) {
    // An unparsable code becomes 0 and so "#Value", like any code not listed.
    const auto code = parse_integer<int>(shown.substr(4)).value_or(0);
    switch (code) {
      case 503: case 330: return "#Num";
      case 532: return "#Div0";
      case 524: return "#Ref";
      case 525: return "#Name";
      case 0x7fff: return "#NA";
      default: return "#Value";
    }
  }
  return error_cell_text(shown);
}

// A time counts as elapsed only through two lookups: the cell style names a data style, and that
// time style was recorded as elapsed. Both maps fill as elements stream by, so a style counts only
// if it appears before the cells that use it.
struct CellStyles {
  std::unordered_map<std::string, bool> elapsed_data_styles;   // time style name to elapsed
  std::unordered_map<std::string, std::string> data_style_of;  // cell style name to data style name
  bool elapsed(std::string_view cell_style) const {
    auto it = data_style_of.find(std::string(cell_style));
    if (it == data_style_of.end()) return false;
    auto e = elapsed_data_styles.find(it->second);
    return e != elapsed_data_styles.end() && e->second;
  }
};

// The paragraphs of a cell, joined by line feeds; annotations left out.
std::expected<std::string, std::string> cell_paragraphs(XmlReader& xml) {
  std::string out;
  bool first = true;
  // home is the depth of the cell element. Events are read until its end, leaving the reader past
  // the cell.
  const std::size_t home = xml.depth();
  std::size_t skip_until = 0;  // inside an annotation: the depth it started at
  for (bool first_event = true;; first_event = false) {
    auto ev = xml.next();
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (*ev == XmlEvent::Eof) return out;
    if (*ev == XmlEvent::End) {
      if (closes(xml, home, first_event)) return out;
      // Events of an annotation are skipped until an end tag takes the depth below the
      // annotation's own.
      if (skip_until && xml.depth() < skip_until) skip_until = 0;
      continue;
    }
    if (skip_until) continue;
    // Spaces written as counts expand: a cell is refused before it outgrows a row.
    if (out.size() > kMaxRowText) return std::unexpected(row_text_message());
    if (*ev == XmlEvent::Text) {
      // Only text nested below the cell element is kept.
      if (xml.depth() > home) out += xml.text();
      continue;
    }
    const auto n = xml.name();
    if (n == "office:annotation") {
      skip_until = xml.depth();
    } else if (n == "text:p" || n == "text:h") {
      // Paragraphs and headings are separated by one line feed, with none before the first.
      if (!first) out += '\n';
      first = false;
    } else if (n == "text:s") {
      // <text:s/> gives one space and text:c="5" gives five; no count gives more than kMaxSpaces.
      out.append(static_cast<std::size_t>(std::min(repeat_count(xml.attribute("text:c")), kMaxSpaces)), ' ');
    } else if (n == "text:tab") {
      out += '\t';
    } else if (n == "text:line-break") {
      out += '\n';
    }
  }
}

// A cell and how many times it repeats to the right; copies are made only as
// the sheet takes them, one row at a time.
struct RowCell {
  std::uint64_t col;
  // Columns covered by the run, at least 1.
  std::uint64_t repeat;
  Cell cell;
};

}  // namespace

std::expected<void, std::string> read_ods(std::string_view bytes, WorkbookSink& sink) {
  auto zip = pellucora_containers::ZipParts::open(bytes);
  if (!zip) return std::unexpected(std::move(zip.error()));
  if (!zip->contains("content.xml")) return std::unexpected(std::string("the file is not an OpenDocument spreadsheet"));
  if (pellucora_containers::odf_encrypted(*zip))
    return std::unexpected(std::string("the workbook is password-protected"));
  // content.xml is streamed under kSheetPartLimit and parsed in a single pass.
  auto content = zip->stream_text("content.xml", kSheetPartLimit);
  if (!content) return std::unexpected(std::move(content.error()));

  // The same budget variable is handed to every SheetBuilder.
  std::size_t budget = kMaxCells;
  CellStyles styles;
  std::string current_time_style;
  std::optional<SheetBuilder> sheet;
  std::uint64_t row = 0, col = 0;
  std::vector<RowCell> row_cells;
  std::uint64_t row_repeat = 1;
  XmlReader xml([&content] { return content->next(); });
  xml.use_usual_prefixes();
  for (;;) {
    auto ev = xml.next();
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (*ev == XmlEvent::Eof) break;
    const std::string_view n = xml.name();
    if (*ev == XmlEvent::End) {
      if (n == "table:table" && sheet) {
        if (auto r = sheet->finish(); !r) return r;
        sheet.reset();
      } else if (n == "table:table-row" && sheet) {
        if (!row_cells.empty()) {
          // Example: a row repeated 3 times, holding a cell at column 2 repeated 2 times, makes 6
          // set calls on columns 2 and 3 of three rows. Rows without values only advance row, so
          // repeated empty rows add no cells.
          for (std::uint64_t k = 0; k < row_repeat; ++k)
            for (const auto& rc : row_cells)
              for (std::uint64_t j = 0; j < rc.repeat; ++j)
                if (auto r = sheet->set(row + k, rc.col + j, rc.cell); !r) return std::unexpected(std::move(r.error()));
        }
        row += row_repeat;
      }
      continue;
    }
    if (*ev != XmlEvent::Start) continue;
    if (n == "number:time-style") {
      // A time style counts as elapsed only when truncate-on-overflow is exactly "false". A style
      // without a name is stored under the empty name.
      styles.elapsed_data_styles[std::string(xml.attribute("style:name").value_or(""))] =
          xml.attribute("number:truncate-on-overflow") == std::optional<std::string_view>("false");
    } else if (n == "style:style") {
      if (auto data = xml.attribute("style:data-style-name"))
        styles.data_style_of[std::string(xml.attribute("style:name").value_or(""))] = std::string(*data);
    } else if (n == "table:table") {
      // Tables may not nest; a second table start inside an open table makes the package damaged.
      if (sheet) return damaged_package("a table lies inside another table");
      sheet.emplace(std::string(xml.attribute("table:name").value_or("")), budget, sink);
      row = 0;
    } else if (n == "table:table-row" && sheet) {
      // The row's repeat is applied when the row ends, and col starts again at 0.
      row_repeat = repeat_count(xml.attribute("table:number-rows-repeated"));
      row_cells.clear();
      col = 0;
    } else if ((n == "table:table-cell" || n == "table:covered-table-cell") && sheet) {
      // Attributes are copied into strings before cell_paragraphs moves the reader past this
      // element.
      const std::uint64_t repeat = repeat_count(xml.attribute("table:number-columns-repeated"));
      const std::string type(xml.attribute("office:value-type").value_or(""));
      const std::string calc_type(xml.attribute("calcext:value-type").value_or(""));
      const std::string value(xml.attribute("office:value").value_or(""));
      const std::string date(xml.attribute("office:date-value").value_or(""));
      const std::string time(xml.attribute("office:time-value").value_or(""));
      const std::string boolean(xml.attribute("office:boolean-value").value_or(""));
      const std::string style(xml.attribute("table:style-name").value_or(""));
      auto text = cell_paragraphs(xml);
      if (!text) return std::unexpected(std::move(text.error()));
      Cell cell;
      // An error result is checked before the value type and takes the cell's shown text.
      if (calc_type == "error") {
        cell = error_text(*text);
      } else if (type == "float" || type == "percentage" || type == "currency") {
        if (auto v = parse_double(value)) cell = *v;
      } else if (type == "date") {
        // A date that does not parse keeps its raw text, and an empty attribute leaves the cell
        // empty.
        if (auto v = parse_date(date)) cell = DateTime{*v, *v - std::trunc(*v) != 0};
        else if (!date.empty()) cell = date;
      } else if (type == "time") {
        // A time is read as days. It becomes a Duration only when its style is elapsed; otherwise
        // number_cell makes a Date of it.
        if (auto v = parse_duration(time)) cell = number_cell(*v, styles.elapsed(style) ? NumberKind::Duration : NumberKind::Date);
        else if (!time.empty()) cell = time;
      } else if (type == "boolean") {
        cell = boolean == "true" || boolean == "1";
      } else if (type == "string") {
        // Empty strings and any other value type leave the cell empty.
        if (!text->empty()) cell = std::move(*text);
      }
      if (!std::holds_alternative<Empty>(cell)) {
        // Only cells with a value are held, so empty runs just move col. A held run must end
        // within kMaxColumns.
        if (col + repeat > kMaxColumns) return std::unexpected(beyond_grid_message());
        row_cells.push_back({col, repeat, std::move(cell)});
      }
      col += repeat;
    }
  }
  // A table still open when the stream ends is finished too.
  if (sheet)
    if (auto r = sheet->finish(); !r) return r;
  return {};
}

}  // namespace pellucora_sheets::detail
