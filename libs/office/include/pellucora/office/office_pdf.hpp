#pragma once
/// Office packages (DOCX, PPTX, XLSX) laid out as PDF by the program itself: the text, headings, lists
/// and tables of a document, the cells of each sheet, the text of each slide under a heading of its own.
/// What it does not draw (pictures, charts, shapes, embedded objects) is reported, one warning each.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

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

/// Converts the document's bytes. Failure: a message text.
std::expected<OfficePdf, std::string> convert_office(std::string_view bytes, OfficeFormat format);

}  // namespace pellucora_office
