#pragma once
// The readers of the office workbook formats, each over the whole file in memory.
#include <expected>
#include <string>
#include <string_view>

#include "pellucora/sheets/workbook.hpp"

namespace pellucora_sheets::detail {

using Reader = std::expected<Workbook, std::string> (*)(std::string_view);

std::expected<Workbook, std::string> read_xls(std::string_view bytes);
std::expected<Workbook, std::string> read_xlsx(std::string_view bytes);
std::expected<Workbook, std::string> read_xlsb(std::string_view bytes);
std::expected<Workbook, std::string> read_ods(std::string_view bytes);

/// The first of XLS, XLSX, XLSB and ODS whose container opens on these bytes; null when none.
Reader detect_reader(std::string_view bytes);

}  // namespace pellucora_sheets::detail
