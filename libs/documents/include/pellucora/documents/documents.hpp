#pragma once
/// Document conversion done by the program itself.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace pellucora_documents {

enum class DocumentFormat : std::uint8_t { Docx, Odt, Rtf, Txt, Html, Md, Epub, Pdf };

/// Reads a document (or a spreadsheet, as a heading and a table per sheet) and
/// writes it in `format` at exactly `output`. Failure: a message text.
std::expected<void, std::string> convert_document(const std::filesystem::path& input,
                                                  const std::filesystem::path& output, DocumentFormat format);

}  // namespace pellucora_documents
