#pragma once
/// Text layout shared by picture marks and documents written as PDF: the
/// bidirectional levels of a paragraph (FriBiDi), where its lines may break
/// (libunibreak, with libthai for Thai words), the script of each character,
/// and a line cut into runs of one level, script and face put in the order
/// they are drawn from the left. Shaping each run is left to the caller's
/// fonts (HarfBuzz, with the run's script, direction and language).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace pellucora_draw {

/// Whether the text holds a character of a right-to-left script (or a
/// bidirectional control): text without one needs no reordering at all.
bool has_right_to_left(std::u32string_view text);

enum class BaseDirection : std::uint8_t { Auto, LeftToRight, RightToLeft };

/// A paragraph's resolved embedding levels, one per character (odd: right to
/// left), and its base direction: from its first strong character under
/// `Auto`, left to right when it has none.
struct BidiParagraph {
  std::vector<std::uint8_t> levels;
  std::vector<bool> white;  ///< white space or a control: at a line's end it takes the base level
  bool right_to_left = false;
};
BidiParagraph bidi_paragraph(std::u32string_view text, BaseDirection base = BaseDirection::Auto);

/// Line-break opportunities: `out[i]` is true when a line may start at
/// character i (never at 0). Thai words come from libthai's dictionary; a line
/// never starts with a closing mark such as U+FF0C or U+3002.
std::vector<bool> line_breaks(std::u32string_view text);

/// Whether the character belongs to a script written without spaces between
/// words (Thai, Lao, Khmer, Myanmar, Chinese, Japanese), whose lines break
/// inside what looks like one word.
bool breaks_without_spaces(char32_t c);

/// The ISO 15924 script of each character (HarfBuzz's tags), with common and
/// inherited characters (spaces, digits, marks) taking the script around them.
std::vector<std::uint32_t> scripts_of(std::u32string_view text);

/// The language a script is most often written in ("ar" for Arabic), for
/// shaping; null when the script is shared by many languages or needs none.
const char* language_of_script(std::uint32_t script);

/// A piece of a line of one embedding level, script and face.
struct LayoutRun {
  std::size_t start = 0, end = 0;  ///< characters of the paragraph
  std::uint8_t level = 0;
  std::uint32_t script = 0;
  int face = -1;
  bool right_to_left() const { return (level & 1) != 0; }
};

/// Characters [start, end) of a paragraph cut into runs of one level, script
/// and face (`face_of(i)` for character i) and put in display order, the
/// leftmost first. White space at the line's end takes the paragraph's level.
std::vector<LayoutRun> line_runs(std::u32string_view paragraph, const BidiParagraph& bidi,
                                 const std::vector<std::uint32_t>& scripts, std::size_t start, std::size_t end,
                                 const std::function<int(std::size_t)>& face_of);

}  // namespace pellucora_draw
