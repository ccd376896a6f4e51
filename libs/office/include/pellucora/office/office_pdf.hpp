#pragma once
/// Office packages (DOCX, PPTX, XLSX) laid out as PDF by the program itself: the text, headings, lists
/// and tables of a document, the cells of each sheet, the text of each slide under a heading of its own.
/// What it does not draw (pictures, charts, shapes, embedded objects) is reported, one warning each.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/office/fonts.hpp"

namespace pellucora_office {

enum class OfficeFormat : std::uint8_t { Docx, Pptx, Xlsx };

/// One warning of the converter, in the order it met them.
struct OfficeWarning {
  enum class Kind : std::uint8_t {
    Unsupported,  ///< "[{part}] unsupported element: {what}": left out of the PDF
    Partial,      ///< "[{part}] partial rendering of {what}: {how}"
    Fallback,     ///< "[{part}] fallback: {what} rendered as {as}"
    Skipped,      ///< "[{part}] skipped: {reason}": the document cannot be converted
  };
  Kind kind = Kind::Unsupported;
  std::string text;
  std::string reason;  ///< a skipped warning's reason
};

struct OfficePdf {
  std::vector<std::uint8_t> pdf;
  std::vector<OfficeWarning> warnings;
};

/// What the converter draws with.
struct ConvertOptions {
  /// Font files in memory, tried in this order for a character the text's own face lacks.
  std::span<const EmbeddedFont> fonts;
  /// The family whose regular, bold, italic and bold italic faces (found among `fonts` by the names
  /// the files give) draw the text.
  std::string default_family = "Noto Sans";
  /// Folders of installed fonts, searched for characters that none of `fonts` has.
  std::vector<std::filesystem::path> font_folders;
};

/// Converts the document's bytes. Failure: a message text.
std::expected<OfficePdf, std::string> convert_office(std::string_view bytes, OfficeFormat format,
                                                     const ConvertOptions& options);

/// The same PDF handed to `sink` as it is made, and the warnings. A workbook of more than a mebibyte
/// of text is laid out from its rows as they are read, page by page, so that neither it nor its PDF
/// stands whole in memory; the rest are made whole and handed over at once. A sink that gives false
/// makes it fail with "PDF: the file could not be written".
std::expected<std::vector<OfficeWarning>, std::string> convert_office_to(
    std::string_view bytes, OfficeFormat format, const ConvertOptions& options,
    const std::function<bool(std::string_view)>& sink);

}  // namespace pellucora_office
