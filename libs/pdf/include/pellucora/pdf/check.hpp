#pragma once
/// The check of a PDF another program made from an office document, before it is given to the user.
#include <expected>
#include <filesystem>
#include <string>

namespace pellucora_pdf {

/// Fails with "the PDF is not readable: {}", "the PDF has no pages", or, when the document has text
/// (`has_text`) and no object of the file is a font, "the PDF came out without its text: no usable font
/// was found".
std::expected<void, std::string> check_office_pdf(const std::filesystem::path& pdf, bool has_text);

}  // namespace pellucora_pdf
