#include <zip.h>

#include <fstream>
#include <string>
#include <string_view>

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

void append_escaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
}

void append_cell(std::string& out, const Cell& cell) {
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
        append_escaped(out, text.substr(0, nl));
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

}  // namespace

std::string_view ods_manifest() { return kManifest; }

std::string ods_content(const Workbook& book) {
  std::string out;
  out += kHead;
  for (const auto& sheet : book) {
    out += "<table:table table:name=\"";
    append_escaped(out, sheet.name);
    out += "\">";
    for (const auto& row : sheet.rows) {
      out += "<table:table-row>";
      for (const auto& cell : row) append_cell(out, cell);
      out += "</table:table-row>";
    }
    out += "</table:table>";
  }
  out += kTail;
  return out;
}

std::expected<void, std::string> write_ods(const Workbook& book, const std::filesystem::path& output) {
  const std::string content = ods_content(book);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) {
    std::string msg = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(msg);
  }
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) {
    std::string msg = zip_error_strerror(&error);
    zip_error_fini(&error);
    zip_source_free(buffer);
    return std::unexpected(msg);
  }
  auto fail = [&](zip_t* za) {
    std::string msg = zip_strerror(za);
    zip_discard(za);
    zip_source_free(buffer);
    return std::unexpected(msg);
  };
  struct Entry {
    const char* name;
    std::string_view data;
    bool stored;
  };
  const Entry entries[] = {{"mimetype", kMimeType, true},
                           {"META-INF/manifest.xml", kManifest, false},
                           {"content.xml", content, false}};
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
    if (!src) return fail(archive);
    const zip_int64_t index = zip_file_add(archive, e.name, src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      return fail(archive);
    }
    if (zip_set_file_compression(archive, index, e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) < 0 ||
        zip_file_set_dostime(archive, index, 0, 0x0021, 0) < 0)
      return fail(archive);
  }
  if (zip_close(archive) < 0) return fail(archive);

  std::string bytes;
  if (zip_source_open(buffer) < 0) {
    zip_source_free(buffer);
    return std::unexpected(std::string("cannot read the assembled package"));
  }
  zip_source_seek(buffer, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  bytes.resize(static_cast<std::size_t>(size < 0 ? 0 : size));
  const zip_int64_t got = zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  if (got != size) return std::unexpected(std::string("cannot read the assembled package"));

  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return {};
}

}  // namespace pellucora_sheets::detail
