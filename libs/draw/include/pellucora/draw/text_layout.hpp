#pragma once
/// Text layout shared by picture marks and documents written as PDF: the
/// bidirectional levels of a paragraph (FriBiDi), where its lines may break
/// (ICU), the script of each character,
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

/// Whether the text holds a letter or mark of a script other than Latin, Greek and Cyrillic: such
/// text changes shape with its neighbours, so it is measured by its shaped advances and laid out a
/// line at a time.
bool has_complex_script(std::u32string_view text);
/// Whether the character is a letter or mark of such a script.
bool complex_script_char(char32_t c);
/// Whether the character belongs to no script of its own (white space, digits, punctuation, signs,
/// marks that take their base's script): in a laid-out line it takes the script around it.
bool script_neutral(char32_t c);

/// Whether the text holds a character that continues the cluster before it (`continues_cluster`):
/// such text is drawn shaped (a letter and its mark may become one wider glyph), so it is measured
/// and laid out as shaped, whatever its script.
bool has_cluster_marks(std::u32string_view text);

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

/// The direction of the paragraph's first strong character outside isolates; `Auto` when it has none.
/// Linear in the text, for callers that need no levels.
BaseDirection paragraph_direction(std::u32string_view text);

/// Line-break opportunities: `out[i]` is true when a line may start at
/// character i (never at 0), by ICU's line breaker: the words of Thai, Lao,
/// Khmer and Burmese come from its dictionaries, a line never starts inside a
/// grapheme cluster or with a closing mark such as U+FF0C or U+3002. Korean
/// is kept in words: beside Hangul a line starts only after white space.
std::vector<bool> line_breaks(std::u32string_view text);

/// Grapheme-cluster boundaries by ICU: `out[i]` is true when a cluster starts at character i (always
/// at 0 of a non-empty text). A word cut where it does not fit is cut only there.
std::vector<bool> grapheme_starts(std::u32string_view text);

/// Whether the character belongs to a script written without spaces between
/// words (Thai, Lao, Khmer, Myanmar, Chinese, Japanese), whose lines break
/// inside what looks like one word.
bool breaks_without_spaces(char32_t c);

/// The ISO 15924 script of each character (HarfBuzz's tags), with common and
/// inherited characters (spaces, digits, marks) taking the script around them.
std::vector<std::uint32_t> scripts_of(std::u32string_view text);

/// Whether the script is written from right to left (Arabic, Hebrew and the like).
bool script_right_to_left(std::uint32_t script);

/// The language a script is most often written in ("ar" for Arabic), for
/// shaping; null when the script is shared by many languages or needs none.
const char* language_of_script(std::uint32_t script);

/// Whether the character continues the cluster before it: a combining mark, a joiner or a variation
/// selector, drawn with its base character's face whenever that face has it.
bool continues_cluster(char32_t c);

/// The face of each character of a paragraph, chosen per run of one script rather than per
/// character: of the faces that the run's characters would get alone (`alone(i)`, -1 for none), the
/// one that has every letter and mark of the run's own script, preferring the face most of them
/// would get; then each cluster keeps that face where it has the cluster, else its base
/// character's own face where that has the whole cluster, and only what neither has falls back
/// character by character. `has(face, c)` says whether a face draws c. So a word's letters and
/// signs are shaped together in the face made for their script.
std::vector<int> run_faces(std::u32string_view text, const std::vector<std::uint32_t>& scripts,
                           const std::function<int(std::size_t)>& alone, const std::function<bool(int, char32_t)>& has);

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
