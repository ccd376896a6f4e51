/*
 * Writes workbooks as OpenDocument spreadsheets: a zip holding the mimetype entry, a fixed
 * manifest and content.xml. content.xml is kHead, which declares the D, DT and B cell styles, then
 * a table per sheet with row and cell elements, then kTail. OdsWriter streams this through a zip
 * writer as sheets and rows arrive, opening the package on the first begin_sheet and ending it in
 * close. ods_content builds the same content as one string for a whole workbook, and append_cell
 * writes the cell markup for both.
 */
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pellucora/containers/xml.hpp"
#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/containers/zip_stream.hpp"
#include "writers.hpp"

namespace pellucora_sheets::detail {

namespace {

constexpr std::string_view kMimeType = "application/vnd.oasis.opendocument.spreadsheet";

constexpr std::string_view kManifest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
    "manifest:version=\"1.2\">"
    "<manifest:file-entry manifest:full-path=\"/\" "
    "manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>"
    "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
    "</manifest:manifest>";

// Cells hold dates and booleans as values; office suites show them as such only through a data
// style: a date (D), a date and time (DT) and a boolean (B), each as the program's CSV and XLSX
// show it.
constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
    "xmlns:number=\"urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\">"
    "<office:automatic-styles>"
    "<number:date-style style:name=\"N1\"><number:year number:style=\"long\"/><number:text>-</number:text>"
    "<number:month number:style=\"long\"/><number:text>-</number:text><number:day number:style=\"long\"/>"
    "</number:date-style>"
    "<number:date-style style:name=\"N2\"><number:year number:style=\"long\"/><number:text>-</number:text>"
    "<number:month number:style=\"long\"/><number:text>-</number:text><number:day number:style=\"long\"/>"
    "<number:text> </number:text><number:hours number:style=\"long\"/><number:text>:</number:text>"
    "<number:minutes number:style=\"long\"/><number:text>:</number:text><number:seconds number:style=\"long\"/>"
    "</number:date-style>"
    "<number:boolean-style style:name=\"N3\"><number:boolean/></number:boolean-style>"
    "<style:style style:name=\"D\" style:family=\"table-cell\" style:data-style-name=\"N1\"/>"
    "<style:style style:name=\"DT\" style:family=\"table-cell\" style:data-style-name=\"N2\"/>"
    "<style:style style:name=\"B\" style:family=\"table-cell\" style:data-style-name=\"N3\"/>"
    "</office:automatic-styles>"
    "<office:body><office:spreadsheet>";

constexpr std::string_view kTail = "</office:spreadsheet></office:body></office:document-content>";

// Gives append_cell, on a plain string, the operations it needs: raw markup, XML-escaped text,
// decimal value text and displayed number text.
struct Writer {
  std::string& out;
  Writer& operator+=(std::string_view text) {
    out += text;
    return *this;
  }
  void escaped(std::string_view text) { pellucora_containers::append_xml_escaped(out, text); }
  void decimal(double v) { append_decimal_text(out, v); }
  void number(double v) { append_number_text(out, v); }
};

template <typename Sink>
void append_cell(Sink& out, const Cell& cell) {
  // The variant index picks the kind: 1 is a double, 2 a string, 3 a bool and 4 a DateTime. Any
  // other index, such as an empty cell, writes an empty cell element.
  switch (cell.index()) {
    case 1: {
      const double v = std::get<double>(cell);
      // The value attribute takes append_decimal_text and the paragraph takes append_number_text
      // of the same double.
      out += "<table:table-cell office:value-type=\"float\" office:value=\"";
      out.decimal(v);
      out += "\"><text:p>";
      out.number(v);
      out += "</text:p></table:table-cell>";
      return;
    }
    case 2: {
      std::string_view text = std::get<std::string>(cell);
      out += "<table:table-cell office:value-type=\"string\">";
      // One paragraph per line, as LibreOffice writes them: CR LF, CR and LF each end a line, and
      // no CR stays in the text, where it would show as a line of its own.
      for (;;) {
        // Example: "a\r\nb\nc" gives the paragraphs a, b and c. An empty string gives one empty
        // paragraph, and a trailing line break adds a last empty one.
        const auto nl = text.find_first_of("\r\n");
        out += "<text:p>";
        out.escaped(text.substr(0, nl));
        out += "</text:p>";
        if (nl == std::string_view::npos) break;
        text.remove_prefix(text.substr(nl, 2) == "\r\n" ? nl + 2 : nl + 1);
      }
      out += "</table:table-cell>";
      return;
    }
    case 3: {
      const bool b = std::get<bool>(cell);
      // Style B ties the cell to the boolean data style; the paragraph shows TRUE or FALSE.
      out += "<table:table-cell table:style-name=\"B\" office:value-type=\"boolean\" office:boolean-value=\"";
      out += b ? "true" : "false";
      out += "\"><text:p>";
      out += b ? "TRUE" : "FALSE";
      out += "</text:p></table:table-cell>";
      return;
    }
    case 4: {
      const auto& d = std::get<DateTime>(cell);
      if (!serial_in_calendar(d.serial)) {
        // A serial too far outside the calendar to be a date goes out as its number.
        append_cell(out, Cell(d.serial));
        return;
      }
      // with_time picks style DT over D. The value attribute joins date and time with 'T', the
      // shown text with a space.
      out += d.with_time ? "<table:table-cell table:style-name=\"DT\" office:value-type=\"date\" office:date-value=\""
                         : "<table:table-cell table:style-name=\"D\" office:value-type=\"date\" office:date-value=\"";
      out += serial_date_text(d.serial, d.with_time, 'T');
      out += "\"><text:p>";
      out += serial_date_text(d.serial, d.with_time, ' ');
      out += "</text:p></table:table-cell>";
      return;
    }
    default: out += "<table:table-cell/>";
  }
}

// Opens the table element only; end_sheet or ods_content adds the closing tag after the rows.
void append_sheet_head(std::string& out, std::string_view name) {
  out += "<table:table table:name=\"";
  pellucora_containers::append_xml_escaped(out, name);
  out += "\">";
}

void append_row(std::string& out, std::span<const Cell> row) {
  Writer w{out};
  out += "<table:table-row>";
  for (const auto& cell : row) append_cell(w, cell);
  out += "</table:table-row>";
}

constexpr std::size_t kFlushAt = 1u << 20;

// The package goes out as the sheets are read: the media type and the manifest
// first, then the content, deflated in pieces.
class OdsWriter final : public WorkbookWriter {
 public:
  explicit OdsWriter(std::filesystem::path output) : output_(std::move(output)) {}

  std::expected<void, std::string> begin_sheet(std::string_view name) override {
    // Only the first sheet creates the package. It writes mimetype first, then the manifest, then
    // opens content.xml, which stays open for every later sheet; kHead starts the buffer.
    if (!zip_) {
      auto zip = pellucora_containers::ZipFileWriter::create(output_, 1);
      if (!zip) return std::unexpected(std::move(zip.error()));
      zip_.emplace(std::move(*zip));
      if (auto r = zip_->begin("mimetype", true); !r) return r;
      if (auto r = zip_->write(kMimeType); !r) return r;
      if (auto r = zip_->begin("META-INF/manifest.xml"); !r) return r;
      if (auto r = zip_->write(kManifest); !r) return r;
      if (auto r = zip_->begin("content.xml"); !r) return r;
      buf_ += kHead;
    }
    ++sheets_;
    append_sheet_head(buf_, name);
    return {};
  }

  std::expected<void, std::string> row(std::span<const Cell> cells) override {
    append_row(buf_, cells);
    // content.xml goes out in pieces once the buffer reaches kFlushAt.
    if (buf_.size() >= kFlushAt) return flush();
    return {};
  }

  std::expected<void, std::string> end_sheet() override {
    buf_ += "</table:table>";
    return {};
  }

  std::expected<void, std::string> close() override {
    // With no sheet, no package was ever created, so close fails before it touches zip_.
    if (sheets_ == 0) return std::unexpected(std::string("the file has no sheets"));
    buf_ += kTail;
    // The tail goes out with the last flush, before finish ends the package.
    if (auto r = flush(); !r) return r;
    return zip_->finish();
  }

 private:
  std::expected<void, std::string> flush() {
    auto r = zip_->write(buf_);
    // The buffer is cleared even when the write fails.
    buf_.clear();
    return r;
  }

  std::filesystem::path output_;
  std::optional<pellucora_containers::ZipFileWriter> zip_;
  std::size_t sheets_ = 0;
  std::string buf_;
};

}  // namespace

std::string_view ods_manifest() { return kManifest; }

// Builds the whole content.xml in memory with the same markup that OdsWriter streams.
std::string ods_content(const Workbook& book) {
  std::string out(kHead);
  for (const auto& sheet : book) {
    append_sheet_head(out, sheet.name);
    for (const auto& row : sheet.rows) append_row(out, row);
    out += "</table:table>";
  }
  out += kTail;
  return out;
}

std::unique_ptr<WorkbookWriter> ods_writer(const std::filesystem::path& output) {
  return std::make_unique<OdsWriter>(output);
}

std::expected<void, std::string> write_ods(const Workbook& book, const std::filesystem::path& output) {
  auto writer = ods_writer(output);
  // The workbook passes through the streaming writer, so the file matches what OdsWriter produces.
  return write_whole(book, *writer);
}

}  // namespace pellucora_sheets::detail
