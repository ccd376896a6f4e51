#pragma once
/// Document conversion done by the program itself.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "pellucora/core/progress.hpp"

namespace pellucora_documents {

/// The target of a document conversion; the numbers are the format codes of a route.
enum class DocumentFormat : std::uint8_t { Docx, Odt, Rtf, Txt, Html, Md, Epub, Pdf };

/// Reads a document (DOCX, ODT, RTF, TXT or Markdown, by its extension) or a workbook (a table per
/// sheet) and writes it in `format` at exactly `output`, titled by the input's file stem. Nothing is
/// written when reading or building fails, nor when `cancel` is set while a PDF is made ("cancelled").
/// Failure: a message text.
std::expected<void, std::string> convert_document(const std::filesystem::path& input,
                                                  const std::filesystem::path& output, DocumentFormat format,
                                                  const pellucora_core::CancelFlag& cancel = {});

}  // namespace pellucora_documents
