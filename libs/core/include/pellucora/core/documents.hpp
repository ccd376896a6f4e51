#pragma once
/// Document and spreadsheet conversion done by the program itself.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace pellucora_core {

enum class DocumentFormat : std::uint8_t { Docx, Odt, Rtf, Txt, Html, Md, Epub, Pdf };
enum class SheetFormat : std::uint8_t { Xlsx, Ods, Csv, Tsv };

/// Reads a document (or a spreadsheet, as a heading and a table per sheet) and
/// writes it in `format` at exactly `output`. Failure: a message text.
std::expected<void, std::string> convert_document(const std::filesystem::path& input,
                                                  const std::filesystem::path& output, DocumentFormat format);

/// Reads a workbook and writes it in `format` at exactly `output`. Failure: a message text.
std::expected<void, std::string> convert_spreadsheet(const std::filesystem::path& input,
                                                     const std::filesystem::path& output, SheetFormat format);

}  // namespace pellucora_core
