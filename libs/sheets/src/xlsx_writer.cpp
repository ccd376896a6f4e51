// XLSX written by the program: each worksheet goes out row by row as the
// reader gives it, into a ZIP entry deflated on several threads. Strings are
// written inline in their cells, so nothing has to be kept for a shared table.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pellucora/containers/xml.hpp"
#include "pellucora/containers/zip_stream.hpp"
#include "pellucora/platform/text.hpp"
#include "writers.hpp"

namespace pellucora_sheets::detail {

namespace {

// Compares two sheet names after ASCII lower-casing both, so "Data" and "DATA" count as the same
// name.
bool same_name_folded(std::string_view a, std::string_view b) {
  return pellucora_platform::ascii_lower(a) == pellucora_platform::ascii_lower(b);
}

// Deflate level of the worksheet entries: the fast end, as the parts are large
// and mostly markup; the result is still about a tenth of the text.
constexpr int kDeflateLevel = 1;
// Once the buffered worksheet text reaches 1 MiB (1,048,576 bytes), row() hands it to the ZIP
// entry and empties it, so memory per sheet stays near that size however many rows arrive.
constexpr std::size_t kFlushAt = 1u << 20;
// Longest text a cell may hold, counted in code points; append_cell rejects a longer string rather
// than cutting it.
constexpr std::size_t kMaxStringChars = 32767;

// begin_sheet appends the sheet view and the opening of sheetData after this head, and kSheetTail
// closes sheetData and the worksheet, so a sheet part is only well formed once end_sheet has run.
constexpr std::string_view kSheetHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">";
constexpr std::string_view kSheetTail =
    "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
    "footer=\"0.3\"/></worksheet>";

// Package relationships pointing at the workbook and the two property parts that close() writes
// under exactly these names.
constexpr std::string_view kRootRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/>"
    "<Relationship Id=\"rId2\" "
    "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" "
    "Target=\"docProps/core.xml\"/>"
    "<Relationship Id=\"rId3\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties\" "
    "Target=\"docProps/app.xml\"/></Relationships>";

// Style 1 shows a date, style 2 a date and time.
constexpr std::string_view kStyles =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/>"
    "<numFmt numFmtId=\"165\" formatCode=\"yyyy-mm-dd hh:mm:ss\"/></numFmts>"
    "<fonts count=\"1\"><font><sz val=\"11\"/><color theme=\"1\"/><name val=\"Calibri\"/><family val=\"2\"/>"
    "<scheme val=\"minor\"/></font></fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"3\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
    "<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/></cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
    "<dxfs count=\"0\"/><tableStyles count=\"0\" defaultTableStyle=\"TableStyleMedium9\" "
    "defaultPivotStyle=\"PivotStyleLight16\"/></styleSheet>";

// Writes the letters for a zero-based column in bijective base 26: col+1 is split into digits
// 1..26, least significant first, then reversed. Col 0 gives A; col 26 gives c=27, digits 1 and 1,
// so AA; col 16383, the last one row() lets through, gives XFD. Three letters already reach col
// 18277, so four slots are enough.
void append_column(std::string& out, std::uint32_t col) {
  char letters[4];
  int n = 0;
  for (std::uint32_t c = col + 1; c > 0; c = (c - 1) / 26) letters[n++] = static_cast<char>('A' + (c - 1) % 26);
  while (n > 0) out += letters[--n];
}

// Appends the decimal digits of v with no terminator; 24 bytes hold the 20 digits of the largest
// 64-bit value.
void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Cell text: the XML specials as entities, control characters XML cannot hold
// as _xHHHH_, and an underscore that would start such an escape as _x005F_ so
// that it reads back as itself.
void append_cell_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Every byte above '>' except the underscore, including all UTF-8 lead and continuation bytes,
    // stays in the pending run untouched; quote and apostrophe sit below '>' but are kept by the
    // default case, which element text allows.
    if (c > '>' && c != '_') continue;
    std::string_view rep;
    char escape[7];
    switch (c) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '_':
        // Only an underscore that opens a full _xHHHH_ pattern with four hex digits is escaped,
        // and only the underscore itself: "_x0041_" goes out as "_x005F_x0041_" and reads back as
        // those seven literal characters.
        if (!(i + 6 < text.size() && text[i + 1] == 'x' && is_hex(text[i + 2]) && is_hex(text[i + 3]) &&
              is_hex(text[i + 4]) && is_hex(text[i + 5]) && text[i + 6] == '_'))
          continue;
        rep = "_x005F_";
        break;
      default:
        // Tab and newline stay as they are; any other byte below 0x20 becomes _x00HH_ from its two
        // hex digits, so byte 0x01 becomes _x0001_.
        if (c >= 0x20 || c == '\t' || c == '\n') continue;
        escape[0] = '_';
        escape[1] = 'x';
        escape[2] = '0';
        escape[3] = '0';
        escape[4] = kHex[c >> 4];
        escape[5] = kHex[c & 15];
        escape[6] = '_';
        rep = std::string_view(escape, 7);
    }
    // The untouched run since the last replacement is copied in one slice, then the replacement,
    // and the run restarts after the replaced byte.
    out.append(text.substr(run, i - run));
    out.append(rep);
    run = i + 1;
  }
  // Appends the tail after the last replacement; for text with nothing to escape this is the whole
  // string.
  out.append(text.substr(run));
}

// Counts UTF-8 code points as the bytes that are not continuation bytes (10xxxxxx): "é" in two
// bytes counts as 1.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

// These four bytes at either end of a string are what make append_cell mark its text
// xml:space="preserve", so the edge whitespace is kept.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Streams one workbook through the WorkbookWriter calls: begin_sheet, row for each row and
// end_sheet per sheet, then close once. Worksheet XML collects in buf_ and goes into the open ZIP
// entry in 1 MiB pieces; the workbook, relationships, content types, styles and properties parts
// are built only in close(), from the names gathered in names_.
class XlsxWriter final : public WorkbookWriter {
 public:
  explicit XlsxWriter(std::filesystem::path output) : output_(std::move(output)) {}

  std::expected<void, std::string> begin_sheet(std::string_view name) override {
    // The ZIP writer is created on the first sheet only, so nothing is opened until a sheet
    // begins.
    if (!zip_) {
      auto zip = pellucora_containers::ZipFileWriter::create(output_, kDeflateLevel);
      if (!zip) return std::unexpected(std::move(zip.error()));
      zip_.emplace(std::move(*zip));
    }
    // given_ makes the requested name unique among earlier sheets; names_ keeps it in sheet order,
    // and its size after the push numbers the part, so the first sheet goes to sheet1.xml.
    names_.push_back(given_.take(name));
    if (auto r = zip_->begin(fmt::format("xl/worksheets/sheet{}.xml", names_.size())); !r) return r;
    // Row numbers restart for each sheet, and the buffer is cleared so nothing left in it lands in
    // the new part.
    row_ = 0;
    buf_.clear();
    buf_ += kSheetHead;
    // Only the first sheet is marked as the selected tab.
    buf_ += names_.size() == 1 ? "<sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"/></sheetViews>"
                               : "<sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>";
    buf_ += "<sheetFormatPr defaultRowHeight=\"15\"/><sheetData>";
    return {};
  }

  std::expected<void, std::string> row(std::span<const Cell> cells) override {
    // row_ counts every call, including rows that write nothing, so a blank row leaves a gap in
    // the r numbers instead of moving later rows up.
    const std::uint64_t r = row_++;
    if (r > UINT32_MAX) return std::unexpected(std::string("too many rows for XLSX"));
    bool open = false;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (c >= 65536) return std::unexpected(std::string("too many columns for XLSX"));
      const Cell& cell = cells[c];
      // Empty cells are skipped before the Excel limit check, so only a cell with content past row
      // 1,048,576 or column 16,384 fails; an all-empty row beyond the limit writes nothing and
      // passes.
      if (std::holds_alternative<Empty>(cell)) continue;
      if (r >= 1048576 || c >= 16384)
        return std::unexpected(std::string("Row or column exceeds Excel's allowed limits (1,048,576 x 16,384)."));
      // Index 2 is the string alternative, as append_cell reads it; because empty strings stop
      // here, append_cell can read text.front() and text.back().
      if (cell.index() == 2 && std::get<std::string>(cell).empty()) continue;  // a blank: nothing to write
      // The row element opens at the first cell actually written, so a row holding only empty
      // cells adds no row element at all.
      if (!open) {
        buf_ += "<row r=\"";
        append_uint(buf_, r + 1);
        buf_ += "\">";
        open = true;
      }
      // Both narrowing casts keep their values, since r and c have just passed the 1,048,576 and
      // 16,384 limits.
      if (auto w = append_cell(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c), cell); !w) return w;
    }
    if (open) buf_ += "</row>";
    if (buf_.size() >= kFlushAt) return flush();
    return {};
  }

  std::expected<void, std::string> end_sheet() override {
    // Closes sheetData and the worksheet, pushes what is left of the buffer, then ends this ZIP
    // entry so the next begin_sheet can start another.
    buf_ += kSheetTail;
    if (auto r = flush(); !r) return r;
    return zip_->end();
  }

  std::expected<void, std::string> close() override {
    // Checked before zip_ is used: with no sheet begun, the ZIP writer was never created.
    if (names_.empty()) return std::unexpected(std::string("the file has no sheets"));
    struct Part {
      std::string name, text;
    };
    // All package parts are built here from names_, after every worksheet has been written, so
    // their sheet counts and names match the parts already in the archive; the styles part
    // supplies styles 1 and 2 that date cells refer to.
    const Part parts[] = {{"[Content_Types].xml", content_types()}, {"_rels/.rels", std::string(kRootRels)},
                          {"docProps/app.xml", app_properties()},   {"docProps/core.xml", core_properties()},
                          {"xl/workbook.xml", workbook()},          {"xl/_rels/workbook.xml.rels", workbook_rels()},
                          {"xl/styles.xml", std::string(kStyles)}};
    for (const auto& p : parts) {
      if (auto r = zip_->begin(p.name); !r) return r;
      if (auto r = zip_->write(p.text); !r) return r;
    }
    // finish() completes the archive after the last part, and its result is the writer's result.
    return zip_->finish();
  }

 private:
  // Moves the whole buffer into the current ZIP entry; buf_ is emptied even when the write fails.
  std::expected<void, std::string> flush() {
    auto r = zip_->write(buf_);
    buf_.clear();
    return r;
  }

  // Opens a cell element with its A1 reference, e.g. r=0, c=2 gives <c r="C1"; the tag is left
  // open for a type or style attribute.
  void append_ref(std::uint32_t r, std::uint32_t c) {
    buf_ += "<c r=\"";
    append_column(buf_, c);
    append_uint(buf_, std::uint64_t{r} + 1);
    buf_ += '"';
  }

  // A number Excel can hold goes out in its shortest exact form; not-a-number
  // and the infinities, which it cannot, as the error #NUM!.
  void append_number(std::uint32_t r, std::uint32_t c, double v, std::string_view style) {
    append_ref(r, c);
    if (!std::isfinite(v)) {
      buf_ += " t=\"e\"><v>#NUM!</v></c>";
      return;
    }
    // style is empty for plain numbers or " s=\"1\"" / " s=\"2\"" for dates, the positions of the
    // date formats in the cellXfs of kStyles.
    buf_ += style;
    buf_ += "><v>";
    char text[32];
    // std::to_chars with no format gives the shortest text that reads back to the same double,
    // e.g. 0.1 as "0.1"; 32 bytes cover the longest such form.
    auto res = std::to_chars(text, text + sizeof text, v);
    buf_.append(text, res.ptr);
    buf_ += "</v></c>";
  }

  std::expected<void, std::string> append_cell(std::uint32_t r, std::uint32_t c, const Cell& cell) {
    // Alternatives by index: 1 double, 2 string, 3 bool, 4 DateTime; any other, such as Empty,
    // writes nothing and succeeds.
    switch (cell.index()) {
      case 1: append_number(r, c, std::get<double>(cell), {}); break;
      case 2: {
        const std::string& text = std::get<std::string>(cell);
        // Byte length is never below the code point count, so only strings over 32,767 bytes are
        // counted: 40,000 bytes of two-byte characters are 20,000 code points and pass.
        if (text.size() > kMaxStringChars && code_points(text) > kMaxStringChars)
          return std::unexpected(std::string("String exceeds Excel's limit of 32,767 characters."));
        append_ref(r, c);
        buf_ += is_blank(text.front()) || is_blank(text.back()) ? " t=\"inlineStr\"><is><t xml:space=\"preserve\">"
                                                                : " t=\"inlineStr\"><is><t>";
        append_cell_text(buf_, text);
        buf_ += "</t></is></c>";
        break;
      }
      case 3:
        append_ref(r, c);
        // Booleans go out as type b with the value 1 or 0.
        buf_ += std::get<bool>(cell) ? " t=\"b\"><v>1</v></c>" : " t=\"b\"><v>0</v></c>";
        break;
      case 4: {
        const auto& d = std::get<DateTime>(cell);
        // A date is written as its plain serial number; only the style makes it show as a date
        // (style 1) or a date and time (style 2).
        append_number(r, c, d.serial, d.with_time ? " s=\"2\"" : " s=\"1\"");
        break;
      }
      default: break;
    }
    return {};
  }

  // Gives a content type to every part close() writes, plus one worksheet Override for each sheet
  // from 1 to the sheet count, matching the part names begin_sheet used.
  std::string content_types() const {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/docProps/app.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
        "<Override PartName=\"/docProps/core.xml\" "
        "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
        "<Override PartName=\"/xl/styles.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
    for (std::size_t i = 1; i <= names_.size(); ++i)
      out += fmt::format(
          "<Override PartName=\"/xl/worksheets/sheet{}.xml\" "
          "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>",
          i);
    return out + "</Types>";
  }

  std::string workbook() const {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
        "<bookViews><workbookView/></bookViews><sheets>";
    // Sheet i+1 gets sheetId i+1 and r:id rId(i+1), the Id workbook_rels gives that sheet's
    // target, so the two loops must keep the same numbering; names are XML-escaped here.
    for (std::size_t i = 0; i < names_.size(); ++i) {
      out += "<sheet name=\"";
      pellucora_containers::append_xml_escaped(out, names_[i]);
      out += fmt::format("\" sheetId=\"{}\" r:id=\"rId{}\"/>", i + 1, i + 1);
    }
    return out + "</sheets><calcPr fullCalcOnLoad=\"1\"/></workbook>";
  }

  std::string workbook_rels() const {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    // Worksheets take rId1 to rIdN and styles takes rId(N+1), so its Id never collides: with three
    // sheets, styles is rId4.
    for (std::size_t i = 1; i <= names_.size(); ++i)
      out += fmt::format(
          "<Relationship Id=\"rId{}\" "
          "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
          "Target=\"worksheets/sheet{}.xml\"/>",
          i, i);
    out += fmt::format(
        "<Relationship Id=\"rId{}\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
        "Target=\"styles.xml\"/>",
        names_.size() + 1);
    return out + "</Relationships>";
  }

  std::string app_properties() const {
    // The sheet count appears twice, as the Worksheets heading count and as the size of the title
    // vector, and both equal the number of names written below.
    std::string out = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
        "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
        "<Application>Pellucora</Application><DocSecurity>0</DocSecurity><ScaleCrop>false</ScaleCrop>"
        "<HeadingPairs><vt:vector size=\"2\" baseType=\"variant\"><vt:variant><vt:lpstr>Worksheets</vt:lpstr>"
        "</vt:variant><vt:variant><vt:i4>{}</vt:i4></vt:variant></vt:vector></HeadingPairs>"
        "<TitlesOfParts><vt:vector size=\"{}\" baseType=\"lpstr\">",
        names_.size(), names_.size());
    for (const auto& n : names_) {
      out += "<vt:lpstr>";
      pellucora_containers::append_xml_escaped(out, n);
      out += "</vt:lpstr>";
    }
    return out +
           "</vt:vector></TitlesOfParts><LinksUpToDate>false</LinksUpToDate><SharedDoc>false</SharedDoc>"
           "<HyperlinksChanged>false</HyperlinksChanged><AppVersion>12.0000</AppVersion></Properties>";
  }

  // The document properties carry the time the workbook was made.
  static std::string core_properties() {
    // gmtime_r fills in UTC; tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1,
    // and the one stamp serves as both created and modified time.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    const std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                                          utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
        "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
        "<dc:creator></dc:creator><cp:lastModifiedBy></cp:lastModifiedBy>"
        "<dcterms:created xsi:type=\"dcterms:W3CDTF\">{}</dcterms:created>"
        "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">{}</dcterms:modified></cp:coreProperties>",
        stamp, stamp);
  }

  std::filesystem::path output_;
  // Empty until the first begin_sheet creates the archive.
  std::optional<pellucora_containers::ZipFileWriter> zip_;
  // Holds every name handed out so far, in the form used to keep the next one unique.
  SheetNames given_;
  // Final sheet names in order; entry i belongs to part sheet{i+1}.xml.
  std::vector<std::string> names_;
  // Rows seen in the current sheet, in 64 bits so a count past UINT32_MAX is reported instead of
  // wrapping.
  std::uint64_t row_ = 0;
  // Worksheet XML not yet passed to the ZIP entry.
  std::string buf_;
};

}  // namespace

std::string clean_sheet_name(std::string_view name) {
  std::string s(name);
  for (char& ch : s) {
    if (ch == '[' || ch == ']' || ch == ':' || ch == '*' || ch == '?' || ch == '/' || ch == '\\') ch = '_';
  }
  std::string_view v = s;
  while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  std::string base(pellucora_platform::first_code_points(v, 31));
  if (base.empty()) base = "Sheet";
  return base;
}

// Tries the cleaned base, then the base with " (2)", " (3)" and so on, until no name in given
// matches it ignoring ASCII case, scanning all of given on each try; the result is added to given.
std::string unique_sheet_name(std::string_view name, std::vector<std::string>& given) {
  const std::string base = clean_sheet_name(name);
  std::string candidate = base;
  auto taken = [&](const std::string& c) {
    for (const auto& g : given)
      if (same_name_folded(g, c)) return true;
    return false;
  };
  for (unsigned n = 2; taken(candidate); ++n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    // The suffix is ASCII, so its byte size is also its code point count and the result stays
    // within 31; a third "Data" gives "Data (3)".
    candidate = std::string(pellucora_platform::first_code_points(base, 31 - suffix.size())) + suffix;
  }
  given.push_back(candidate);
  return candidate;
}

// Same naming as unique_sheet_name, but taken names live in a set of folded forms and each folded
// base remembers its next number, so repeats do not count up from 2 again. The result keeps the
// case given: "Data", "data", "DATA" become "Data", "data (2)", "DATA (3)".
std::string SheetNames::take(std::string_view name) {
  const std::string base = clean_sheet_name(name);
  const std::string folded_base = pellucora_platform::ascii_lower(base);
  std::string candidate = base;
  std::string folded = folded_base;
  if (folded_.contains(folded)) {
    // Every number below the last one given for this base was taken then and still is.
    unsigned& n = next_try_.try_emplace(folded_base, 2).first->second;
    for (;; ++n) {
      const std::string suffix = " (" + std::to_string(n) + ")";
      candidate = std::string(pellucora_platform::first_code_points(base, 31 - suffix.size())) + suffix;
      folded = pellucora_platform::ascii_lower(candidate);
      if (!folded_.contains(folded)) break;
    }
    // Moves the counter past the number just used, so the next duplicate of this base starts one
    // higher.
    ++n;
  }
  // The folded form is stored, so later names that differ only in ASCII case count as taken.
  folded_.insert(std::move(folded));
  return candidate;
}

// Returns the streaming writer; write_xlsx below feeds an in-memory workbook through it with
// write_whole.
std::unique_ptr<WorkbookWriter> xlsx_writer(const std::filesystem::path& output) {
  return std::make_unique<XlsxWriter>(output);
}

std::expected<void, std::string> write_xlsx(const Workbook& book, const std::filesystem::path& output) {
  auto writer = xlsx_writer(output);
  return write_whole(book, *writer);
}

}  // namespace pellucora_sheets::detail
