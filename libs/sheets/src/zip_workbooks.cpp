#include "readers.hpp"

namespace pellucora_sheets::detail {

std::expected<Workbook, std::string> read_xlsx(std::string_view) {
  return std::unexpected(std::string("reading XLSX workbooks is not built yet"));
}
std::expected<Workbook, std::string> read_xlsb(std::string_view) {
  return std::unexpected(std::string("reading XLSB workbooks is not built yet"));
}
std::expected<Workbook, std::string> read_ods(std::string_view) {
  return std::unexpected(std::string("reading ODS workbooks is not built yet"));
}

Reader detect_reader(std::string_view bytes) {
  if (bytes.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return read_xls;
  return nullptr;
}

}  // namespace pellucora_sheets::detail
