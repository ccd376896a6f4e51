#pragma once
// The workbook writers behind convert_spreadsheet.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/sheets/workbook.hpp"

namespace pellucora_sheets::detail {

/// A sheet name made fit for XLSX: forbidden characters become "_", apostrophes
/// at the ends go, at most 31 characters, "Sheet" when nothing is left.
std::string clean_sheet_name(std::string_view name);

/// The cleaned name made unique among `given` (ASCII case folded), then added to it.
std::string unique_sheet_name(std::string_view name, std::vector<std::string>& given);

std::expected<void, std::string> write_xlsx(const Workbook& book, const std::filesystem::path& output);

/// The content.xml of the OpenDocument package.
std::string ods_content(const Workbook& book);

/// The manifest of the OpenDocument package.
std::string_view ods_manifest();

/// Writes the package; takes the workbook to free its cells once they are text.
std::expected<void, std::string> write_ods(Workbook book, const std::filesystem::path& output);

}  // namespace pellucora_sheets::detail
