#pragma once
/// A PDF writer for pages of text: fonts embedded as subsets, shaped glyph runs
/// and stroked rectangles, the file built in memory or handed on page by page. Text reads back as
/// written: a glyph that always stands for one text maps to it in the font's
/// character map, any other cluster is marked with its /ActualText and its glyphs
/// still map to the characters they stand for. Coordinates are PDF
/// points with y growing downwards from the top of the page. The same calls
/// give the same bytes: the file carries no date and no random identifier.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/draw/fonts.hpp"

namespace pellucora_draw {

struct Shaped;

class PdfSurface {
 public:
  /// A font loaded into this writer.
  using FontId = std::size_t;

  PdfSurface();
  ~PdfSurface();
  PdfSurface(const PdfSurface&) = delete;
  PdfSurface& operator=(const PdfSurface&) = delete;

  /// Opens face `index` of the font bytes; none when they are not a usable
  /// font (no TrueType or CFF outlines, no character map).
  std::optional<FontId> load_font(FontBytes bytes, std::uint32_t index = 0);

  /// The advance of the glyph that the font's character map gives for `c`, in
  /// ems; none when the font does not map it or has no advance for it.
  std::optional<double> advance_em(FontId font, char32_t c) const;

  /// Starts a new page of that size in points; what follows draws on it.
  void begin_page(double width, double height);
  /// The text shaped with the font (direction and script guessed from the
  /// text, default features) and drawn in black from (x, baseline) at `size`.
  void show_text(FontId font, std::string_view text, double x, double baseline, double size);
  /// Pieces of one line in one font, each shaped on its own and drawn from its
  /// own x, written as one run.
  struct TextPiece {
    std::string_view text;
    double x = 0;
  };
  void show_pieces(FontId font, const std::vector<TextPiece>& pieces, double baseline, double size);
  /// A run of a line laid out by the text layout (text_layout.hpp):
  /// characters [start, end) of the line's text, drawn with one font.
  struct LineRun {
    FontId font = 0;
    std::size_t start = 0, end = 0;
    std::uint32_t script = 0;
    bool right_to_left = false;
  };
  /// Draws a line's runs in the order given (display order, the leftmost
  /// first), each shaped with its script, direction and language and the
  /// characters around it as context, from x, or ending at x when
  /// `from_right`. Gives the line's width.
  double show_line(std::u32string_view text, const std::vector<LineRun>& runs, double x, bool from_right,
                   double baseline, double size);
  /// The width in points of characters [start, end) of the text shaped with the font as one run,
  /// as `show_line` shapes it.
  double run_width(FontId font, std::u32string_view text, std::size_t start, std::size_t end, std::uint32_t script,
                   bool right_to_left, double size);
  /// The outline of a rectangle, `line` points wide, in a grey of 0 (black) to 1.
  void stroke_rect(double x, double y, double width, double height, double line, double grey);

  /// From now on the file is handed to `sink` as it is made: each page as soon as it is finished,
  /// the fonts and the page tree at `finish`, which then gives no bytes. Memory then follows the
  /// page, not the document; the objects come in the order they were finished. A sink that gives
  /// false makes `finish` fail.
  void stream_to(std::function<bool(std::string_view)> sink);

  /// The finished file; a failure gives the writer's own description.
  std::expected<std::vector<std::uint8_t>, std::string> finish();

 private:
  const Shaped& shape(FontId font, std::string_view text);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellucora_draw
