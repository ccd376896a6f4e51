#pragma once
/// Documents laid out as PDF: A4 pages, one column, greedy word wrapping by
/// measured glyph advances, headings, list markers and ruled tables, with four
/// faces of one system font family embedded as subsets.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/core/progress.hpp"
#include "pellucora/documents/model.hpp"

namespace pellucora_documents {

/// The PDF bytes of the blocks, or a failure message. Characters the system family lacks are drawn
/// with the installed face that has them, embedded like the family's. A set `cancel` stops the work
/// before the next page with the message "cancelled" and no bytes.
std::expected<std::vector<std::uint8_t>, std::string> write_text_pdf(const std::vector<DocBlock>& blocks,
                                                                     const pellucora_core::CancelFlag& cancel = {});

/// The same file handed to `sink` piece by piece as it is made, each page laid out and drawn as soon
/// as the one before is written, so that memory follows the page, not the document (the file's
/// objects then come in the order they were finished). A sink that gives false makes it fail with
/// "PDF: the file could not be written".
std::expected<void, std::string> write_text_pdf_to(const std::vector<DocBlock>& blocks,
                                                   const std::function<bool(std::string_view)>& sink,
                                                   const pellucora_core::CancelFlag& cancel = {});

/// Takes a document too large to hold whole as it is read, block by block in order.
class BlockReceiver {
 public:
  virtual ~BlockReceiver() = default;
  /// The next block. A table goes on with the rows given to `row` after it.
  virtual bool block(const DocBlock& block) = 0;
  /// One more row of the table given last.
  virtual bool row(const TableRow& row) = 0;
};

/// Hands a whole document to the receiver, block by block, and stops with a failure message or
/// when the receiver gives false (its failure is then the writer's to tell).
using DocumentPass = std::function<std::expected<void, std::string>(BlockReceiver& receiver)>;

/// The PDF of a document read twice by `pass`, handed to `sink` as write_text_pdf_to hands it: the
/// first reading measures its tables' columns, the second lays it out page by page, so that only
/// a page and a table's column widths are held at once. Its pages and text are those of the
/// blocks read whole.
std::expected<void, std::string> write_text_pdf_to(const DocumentPass& pass,
                                                   const std::function<bool(std::string_view)>& sink,
                                                   const pellucora_core::CancelFlag& cancel = {});

/// One face of a font file held in memory by the caller for the whole call.
struct PdfFont {
  std::span<const std::uint8_t> bytes;
  std::uint32_t index = 0;  ///< the face inside a collection
  /// When set, the shared file `bytes` lies in: the writer keeps it instead of copying the bytes.
  std::shared_ptr<const std::vector<std::uint8_t>> owner;
};

/// Fonts chosen by the caller instead of the system family. Each character is
/// drawn with the face of its text's style when that face has it, else with the
/// first face of `fallback` that has it, else with the face `more` gives for it.
/// Faces are opened only once a character needs them.
struct TextPdfFonts {
  /// Regular, bold, italic and bold italic; a style without bytes uses the regular face.
  std::array<PdfFont, 4> faces;
  std::vector<PdfFont> fallback;
  /// The last resort for a character none of the faces above has (may be empty): the face for it in
  /// bold text or not, Han characters in the forms of the language ("ja", "ko", "zh", "zh-Hant" or "zh-HK").
  std::function<std::optional<PdfFont>(char32_t c, bool bold, std::string_view language)> more;
};

/// Marks in header and footer text that stand for the page's number and for the number of pages.
inline constexpr char32_t kPageNumberMark = U'\uE000';
inline constexpr char32_t kPageCountMark = U'\uE001';

/// Paragraphs drawn small in the top (header) and bottom (footer) margin of a page. A header or
/// footer taller than its margin moves the body's edge, as word processors do.
struct MarginText {
  std::vector<Runs> header, footer;
};
/// What the margins of each page hold.
struct PageMargins {
  MarginText every;                 ///< every page not given its own below
  std::optional<MarginText> first;  ///< the first page's own
  std::optional<MarginText> even;   ///< the even pages' own
};

/// A document read twice by `pass`, as write_text_pdf_to(pass, ...) writes it, drawn with the
/// caller's fonts.
std::expected<void, std::string> write_text_pdf_to(const DocumentPass& pass, const TextPdfFonts& fonts,
                                                   const std::function<bool(std::string_view)>& sink);

/// The same layout drawn with the caller's fonts, and the margins' text on every page.
std::expected<std::vector<std::uint8_t>, std::string> write_text_pdf(const std::vector<DocBlock>& blocks,
                                                                     const TextPdfFonts& fonts,
                                                                     const PageMargins& margins = {});

}  // namespace pellucora_documents
