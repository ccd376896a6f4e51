#include <system_error>

#include "pellucora/sheets/sheets.hpp"
#include "pellucora/sheets/workbook.hpp"
#include "readers.hpp"
#include "writers.hpp"

namespace pellucora_sheets {

namespace detail {

std::expected<void, std::string> write_whole(const Workbook& book, WorkbookWriter& writer) {
  for (const auto& sheet : book) {
    if (auto r = writer.begin_sheet(sheet.name); !r) return r;
    for (const auto& row : sheet.rows)
      if (auto r = writer.row(row); !r) return r;
    if (auto r = writer.end_sheet(); !r) return r;
  }
  return writer.close();
}

}  // namespace detail

namespace {

std::unique_ptr<detail::WorkbookWriter> writer_for(const std::filesystem::path& output, SheetFormat format) {
  switch (format) {
    case SheetFormat::Csv: return detail::delimited_writer(output, ',');
    case SheetFormat::Tsv: return detail::delimited_writer(output, '\t');
    case SheetFormat::Xlsx: return detail::xlsx_writer(output);
    case SheetFormat::Ods: return detail::ods_writer(output);
  }
  return nullptr;
}

}  // namespace

// The cells go from the reader straight into the writer, row by row. A file
// that lists a row after a later one is read again whole and then written.
std::expected<void, std::string> convert_spreadsheet(const std::filesystem::path& input,
                                                     const std::filesystem::path& output, SheetFormat format) {
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    std::error_code ec;
    std::filesystem::remove(output, ec);
    return std::unexpected(std::move(message));
  };
  auto writer = writer_for(output, format);
  if (!writer) return std::unexpected(std::string("unknown spreadsheet format"));
  auto streamed = detail::read_workbook_into(input, *writer);
  if (streamed) {
    if (auto r = writer->close(); !r) return fail(std::move(r.error()));
    return {};
  }
  if (streamed.error() != detail::rows_out_of_order()) return fail(std::move(streamed.error()));
  writer.reset();
  auto book = read_workbook(input);
  if (!book) return fail(std::move(book.error()));
  writer = writer_for(output, format);
  if (auto r = detail::write_whole(*book, *writer); !r) return fail(std::move(r.error()));
  return {};
}

}  // namespace pellucora_sheets
