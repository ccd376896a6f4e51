#pragma once
// The layout behind write_text_pdf, open to the tests: measuring is a function
// so positions can be checked with known widths.
#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/documents/model.hpp"
#include "pellucora/documents/pdf_writer.hpp"
#include "pellucora/draw/fonts.hpp"

namespace pellucora_documents::pdf {

inline constexpr double kPageWidth = 595, kPageHeight = 842;
inline constexpr double kMargin = 56, kUsable = 483, kBottom = 786;

/// Width in points of the text at the size in the face chosen by bold and italic.
using TextWidth = std::function<double(std::u32string_view text, double size, bool bold, bool italic)>;

struct LinePiece {
  std::string text;
  double x = 0;  ///< offset from the start of the line
  bool bold = false, italic = false;
};
/// How a paragraph's lines are drawn: piece by piece from the left, or (when it holds right-to-left
/// text, a script other than Latin, Greek and Cyrillic or combining marks, or is written right to left) each line
/// laid out whole by the text layout, in bidirectional order, from the right edge when the
/// paragraph is right to left.
struct LineDirection {
  bool bidi = false, right_to_left = false;
  double width = 0;  ///< the line's room
  pellucora_draw::CjkOrder han = pellucora_draw::CjkOrder::ChineseFirst;  ///< whose forms its Han takes
};
struct WrappedLine {
  double size = 11;
  std::vector<LinePiece> pieces;
  LineDirection direction;
};
struct TextItem {
  std::string text;
  double x = 0, baseline = 0, size = 11;
  bool bold = false, italic = false;
  LineDirection direction;
  double line_start = 0;  ///< the left edge of its line's room
};
struct CellBox {
  double x = 0, y = 0, width = 0, height = 0;
};
struct Page {
  std::vector<TextItem> items;
  std::vector<CellBox> boxes;
};

/// `direction` is the paragraph's as its file gives it; under `Auto` its first strong character decides.
std::vector<WrappedLine> wrap_text_lines(const Runs& runs, double size, double width, bool force_bold,
                                         const TextWidth& measure, TextDirection direction = TextDirection::Auto);
std::vector<double> column_widths(const std::vector<double>& natural);

/// The most columns a table may have on a page: with more, an even share of the width leaves a
/// cell no room inside its padding, and each character would take a line of its own.
inline constexpr std::size_t kMaxTableColumns = 60;
/// The message for the first table of `blocks` with more columns than that, if any.
std::optional<std::string> too_wide_table(const std::vector<DocBlock>& blocks);
std::string too_wide_message(std::size_t columns);

/// What a first pass over a table's rows finds: how many columns it has and how wide each would be
/// unwrapped, in 10 pt text (widths kept only while the table fits a page).
struct TableColumns {
  std::size_t columns = 0;
  std::vector<double> natural;
};
void measure_row(const TableRow& row, TableColumns& table, const TextWidth& measure);

/// Where the body may go on a page: its first line starts at `top`, and nothing goes below `bottom`.
struct BodyArea {
  double top = kMargin, bottom = kBottom;
};
/// The body's area on page `number` (from 1); none means the same margins on every page.
using BodyAreas = std::function<BodyArea(std::size_t number)>;

/// The pages of the blocks; no empty page is ever made.
std::vector<Page> lay_out(const std::vector<DocBlock>& blocks, const TextWidth& measure, const BodyAreas& areas = {});
/// Takes each page as soon as it is laid out; false stops the layout.
using PageSink = std::function<bool(Page&& page)>;
/// The same pages handed to `sink` one at a time, so that only one page is held at once.
void lay_out(const std::vector<DocBlock>& blocks, const TextWidth& measure, const PageSink& sink,
             const BodyAreas& areas = {});

/// The pages of a document read twice by `pass` (its tables measured first) handed to `sink` one
/// at a time, as lay_out lays out the same blocks. `go_on` false stops the measuring.
std::expected<void, std::string> lay_out(const DocumentPass& pass, const TextWidth& measure, const PageSink& sink,
                                         const std::function<bool()>& go_on);

/// Headers and footers: 9 pt lines from 28 pt below the top edge down, and up to 28 pt above the
/// bottom edge. The area they leave the body on each page, and the pages with their text added (the
/// page marks filled in).
inline constexpr double kMarginTextSize = 9, kMarginTextEdge = 28;
BodyAreas margin_areas(const PageMargins& margins, const TextWidth& measure);
void add_margin_text(std::vector<Page>& pages, const PageMargins& margins, const TextWidth& measure);

/// For each name, its path in the folder when that file exists.
std::array<std::optional<std::filesystem::path>, 4> find_font_files(const std::filesystem::path& folder,
                                                                    const std::array<std::string_view, 4>& names);

/// The four files (regular, bold, italic, bold italic; a missing style gives
/// the regular file) of the family to lay out with, or the failure message.
std::expected<std::array<std::filesystem::path, 4>, std::string> choose_font_files();

}  // namespace pellucora_documents::pdf
