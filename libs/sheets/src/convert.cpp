#include <fstream>
#include <system_error>

#include "pellucora/sheets/sheets.hpp"
#include "pellucora/sheets/workbook.hpp"
#include "writers.hpp"

namespace pellucora_sheets {

namespace {

std::expected<void, std::string> write_text(const std::filesystem::path& output, const std::string& text) {
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()).message());
  return {};
}

}  // namespace

std::expected<void, std::string> convert_spreadsheet(const std::filesystem::path& input,
                                                     const std::filesystem::path& output, SheetFormat format) {
  auto book = read_workbook(input);
  if (!book) return std::unexpected(std::move(book.error()));
  switch (format) {
    case SheetFormat::Csv: return write_text(output, write_delimited(book->front().rows, ','));
    case SheetFormat::Tsv: return write_text(output, write_delimited(book->front().rows, '\t'));
    case SheetFormat::Xlsx: return detail::write_xlsx(*book, output);
    case SheetFormat::Ods: return detail::write_ods(std::move(*book), output);
  }
  return std::unexpected(std::string("unknown spreadsheet format"));
}

}  // namespace pellucora_sheets
