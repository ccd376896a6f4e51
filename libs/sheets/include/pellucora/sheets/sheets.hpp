#pragma once
/// Spreadsheet conversion done by the program itself.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace pellucora_sheets {

enum class SheetFormat : std::uint8_t { Xlsx, Ods, Csv, Tsv };

/// Reads a workbook and writes it in `format` at exactly `output`. Failure: a message text.
std::expected<void, std::string> convert_spreadsheet(const std::filesystem::path& input,
                                                     const std::filesystem::path& output, SheetFormat format);

}  // namespace pellucora_sheets
