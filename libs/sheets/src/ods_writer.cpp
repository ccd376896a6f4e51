#include <fstream>
#include <string>
#include <string_view>

#include "pellucora/containers/xml.hpp"
#include "pellucora/containers/zip_parts.hpp"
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

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\">"
    "<office:body><office:spreadsheet>";

constexpr std::string_view kTail = "</office:spreadsheet></office:body></office:document-content>";

// Where content goes: counted first, so the text is allocated once at its exact
// size, then written.
struct Counter {
  std::size_t size = 0;
  std::string scratch;
  Counter& operator+=(std::string_view text) {
    size += text.size();
    return *this;
  }
  void escaped(std::string_view text) {
    scratch.clear();
    pellucora_containers::append_xml_escaped(scratch, text);
    size += scratch.size();
  }
};

struct Writer {
  std::string& out;
  Writer& operator+=(std::string_view text) {
    out += text;
    return *this;
  }
  void escaped(std::string_view text) { pellucora_containers::append_xml_escaped(out, text); }
};

template <typename Sink>
void append_cell(Sink& out, const Cell& cell) {
  switch (cell.index()) {
    case 1: {
      const double v = std::get<double>(cell);
      out += "<table:table-cell office:value-type=\"float\" office:value=\"";
      out += decimal_text(v);
      out += "\"><text:p>";
      out += number_text(v);
      out += "</text:p></table:table-cell>";
      return;
    }
    case 2: {
      std::string_view text = std::get<std::string>(cell);
      out += "<table:table-cell office:value-type=\"string\">";
      for (;;) {
        const auto nl = text.find('\n');
        out += "<text:p>";
        out.escaped(text.substr(0, nl));
        out += "</text:p>";
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
      }
      out += "</table:table-cell>";
      return;
    }
    case 3: {
      const bool b = std::get<bool>(cell);
      out += "<table:table-cell office:value-type=\"boolean\" office:boolean-value=\"";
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
      out += "<table:table-cell office:value-type=\"date\" office:date-value=\"";
      out += serial_date_text(d.serial, d.with_time, 'T');
      out += "\"><text:p>";
      out += serial_date_text(d.serial, d.with_time, ' ');
      out += "</text:p></table:table-cell>";
      return;
    }
    default: out += "<table:table-cell/>";
  }
}


template <typename Sink>
void append_content(Sink& out, const Workbook& book) {
  out += kHead;
  for (const auto& sheet : book) {
    out += "<table:table table:name=\"";
    out.escaped(sheet.name);
    out += "\">";
    for (const auto& row : sheet.rows) {
      out += "<table:table-row>";
      for (const auto& cell : row) append_cell(out, cell);
      out += "</table:table-row>";
    }
    out += "</table:table>";
  }
  out += kTail;
}

}  // namespace

std::string_view ods_manifest() { return kManifest; }

std::string ods_content(const Workbook& book) {
  Counter counter;
  append_content(counter, book);
  std::string out;
  out.reserve(counter.size);
  Writer writer{out};
  append_content(writer, book);
  return out;
}

std::expected<void, std::string> write_ods(Workbook book, const std::filesystem::path& output) {
  const std::string content = ods_content(book);
  Workbook().swap(book);  // the cells are in the text now
  const pellucora_containers::ZipPart parts[] = {
      {"mimetype", kMimeType}, {"META-INF/manifest.xml", kManifest}, {"content.xml", content}};
  auto package = pellucora_containers::write_zip_package(parts, true);
  if (!package) return std::unexpected(std::move(package.error()));
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(package->data(), static_cast<std::streamsize>(package->size()));
  out.close();
  if (!out) return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()).message());
  return {};
}

}  // namespace pellucora_sheets::detail
