#pragma once
/// Plain text drawn and measured with font fallback: each run of one script comes
/// from the face of the list (or, past the list, of the installed faces) that has
/// it, chosen as documents written as PDF choose. Glyphs follow one another by their
/// advances and lines are stacked at a fixed line height; each line is laid
/// out by the shared text layout (text_layout.hpp): runs in bidirectional
/// order, right-to-left runs and scripts whose letters combine (Devanagari,
/// Thai and the like) shaped.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellucora/draw/canvas.hpp"
#include "pellucora/draw/fonts.hpp"

namespace pellucora_draw {

/// The Unicode scalar values of UTF-8 text; each invalid sequence gives U+FFFD.
std::u32string code_points(std::string_view utf8);
/// The scalar value at byte `i` of non-empty UTF-8 text, moving `i` past it; an invalid sequence gives
/// U+FFFD for its first byte.
char32_t next_code_point(std::string_view utf8, std::size_t& i);

/// Receives a glyph outline (font units already scaled to pixels, y up) and
/// appends it to a path at an origin on a baseline (y down).
class GlyphPen {
 public:
  GlyphPen(Path& path, float origin_x, float origin_y) : path_(path), ox_(origin_x), oy_(origin_y) {}
  void move_to(float x, float y) { path_.move_to(ox_ + x, oy_ - y); }
  void line_to(float x, float y) { path_.line_to(ox_ + x, oy_ - y); }
  void quad_to(float cx, float cy, float x, float y) { path_.quad_to(ox_ + cx, oy_ - cy, ox_ + x, oy_ - y); }
  void curve_to(float c1x, float c1y, float c2x, float c2y, float x, float y) {
    path_.curve_to(ox_ + c1x, oy_ - c1y, ox_ + c2x, oy_ - c2y, ox_ + x, oy_ - y);
  }
  void close() { path_.close(); }

 private:
  Path& path_;
  float ox_, oy_;
};

/// Which face of the opened face list supplies a character, and its glyph.
struct GlyphChoice {
  int face = -1;  ///< -1: no face has the character
  std::uint32_t glyph = 0;
  friend bool operator==(const GlyphChoice&, const GlyphChoice&) = default;
};

/// The faces of a font list that open, ready for look-ups; made per call and
/// never shared between threads.
class FaceList {
 public:
  explicit FaceList(const std::vector<FontFace>& fonts);
  ~FaceList();
  FaceList(const FaceList&) = delete;
  FaceList& operator=(const FaceList&) = delete;

  bool empty() const;
  /// How many of the given fonts opened.
  std::size_t size() const;
  /// The face and glyph for a character (symbol faces also answer U+F000 + code
  /// for codes below 256): the first face of the list that has it, else the installed face that has
  /// it (added to the list; never for an empty list).
  GlyphChoice find(char32_t c) const;
  /// The same, with Han characters in the forms of `han`'s writing system.
  GlyphChoice find(char32_t c, CjkOrder han) const;
  /// The glyph of a character in one face; 0 when that face lacks it.
  std::uint32_t glyph(int face, char32_t c) const;
  /// The character's advance at the size: its glyph's, or size / 2.
  float advance(char32_t c, float size) const;
  /// max(size, ascent - descent + leading) of the first face at the size.
  float line_height(float size) const;
  /// The first face's ascent at the size.
  float ascent(float size) const;
  /// Appends the glyph's unhinted outline at the size with its origin at (x, baseline).
  void outline(const GlyphChoice& glyph, float size, float x, float baseline, Path& path) const;

  /// A glyph of shaped text: the offsets and advance at the size, in pixels, y up, and the paragraph's
  /// character its cluster starts at.
  struct Shaped {
    std::uint32_t glyph = 0;
    float x_offset = 0, y_offset = 0, advance = 0;
    std::uint32_t cluster = 0;
  };
  /// Characters [start, end) of a paragraph shaped with one face (OpenType shaping, default features,
  /// the run's script and direction, the characters around the run as context), in drawing order from
  /// the left: a right-to-left run comes out reversed, its letters joined.
  void shape(int face, std::u32string_view paragraph, std::size_t start, std::size_t end, std::uint32_t script,
             bool right_to_left, float size, std::vector<Shaped>& out) const;

 private:
  struct Impl;
  Impl* impl_;
};

/// Where drawn text can be seen: glyphs and lines past these edges (in the
/// text's own coordinates) are neither laid out nor outlined, so the cost of
/// a text follows the area it is drawn on rather than its length.
struct TextClip {
  float right = std::numeric_limits<float>::infinity();
  float bottom = std::numeric_limits<float>::infinity();
};

/// The outlines of the text, first line's top at y, each line's glyphs one
/// after the other from x; one path for everything.
Path text_path(std::string_view text, float x, float y, float size, const std::vector<FontFace>& fonts,
               const TextClip& clip = {});

/// Fills the text's glyphs into the canvas with one non-zero fill; what falls
/// outside the canvas is not laid out.
void draw_text(Canvas& canvas, std::string_view text, float x, float y, float size, Color paint,
               const Affine& transform, const std::vector<FontFace>& fonts);

/// (width of the widest line, number of lines x line height); (0, 0) without a
/// usable face. Widths stop being measured past `max_width`.
std::pair<float, float> measure_text(std::string_view text, float size, const std::vector<FontFace>& fonts,
                                     float max_width = std::numeric_limits<float>::infinity());

}  // namespace pellucora_draw
