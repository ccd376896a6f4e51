#include "readers.hpp"

namespace pellucora_sheets::detail {

std::expected<Workbook, std::string> read_xls(std::string_view) {
  return std::unexpected(std::string("reading XLS workbooks is not built yet"));
}

}  // namespace pellucora_sheets::detail
