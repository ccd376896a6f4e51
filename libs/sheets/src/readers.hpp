#pragma once
// The readers of the office workbook formats, each over the whole file in memory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "pellucora/sheets/workbook.hpp"
#include "sheet_builder.hpp"

namespace pellucora_sheets::detail {

using Reader = std::expected<void, std::string> (*)(std::string_view, WorkbookSink&);

std::expected<void, std::string> read_xls(std::string_view bytes, WorkbookSink& sink);
std::expected<void, std::string> read_xlsx(std::string_view bytes, WorkbookSink& sink);
std::expected<void, std::string> read_xlsb(std::string_view bytes, WorkbookSink& sink);
std::expected<void, std::string> read_ods(std::string_view bytes, WorkbookSink& sink);

/// Reads the workbook at `path` into `sink`: what read_workbook reads, sheet by
/// sheet. A workbook without sheets gives the sink nothing and no error.
std::expected<void, std::string> read_workbook_into(const std::filesystem::path& path, WorkbookSink& sink);

/// The delimited-text reader, row by row into `sink`.
std::expected<void, std::string> read_delimited_into(std::string_view bytes, std::string_view lowercase_ext,
                                                     std::string sheet_name, WorkbookSink& sink);

/// The same over an open file, read a piece at a time.
std::expected<void, std::string> read_delimited_file(int fd, std::string_view lowercase_ext, std::string sheet_name,
                                                     WorkbookSink& sink);

/// The number an RK value of XLS and XLSB cells packs into 32 bits.
double rk_value(std::uint32_t rk);
/// The text of an XLS or XLSB error code ("#Div0"); "#Value" for unknown codes.
std::string error_name(std::uint8_t code);

/// The first of XLS, XLSX, XLSB and ODS whose container opens on these bytes; null when none.
Reader detect_reader(std::string_view bytes);

}  // namespace pellucora_sheets::detail
