#include "pellucora/draw/text_layout.hpp"

#include <fribidi.h>
#include <hb.h>
#include <unicode/ubrk.h>

#include <algorithm>
#include <memory>
#include <string>

#include "pellucora/draw/fonts.hpp"

namespace pellucora_draw {

bool has_right_to_left(std::u32string_view text) {
  // Arabic presentation forms end at U+FEFC: U+FEFF, the byte order mark, has no direction.
  return std::any_of(text.begin(), text.end(), [](char32_t c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFC) ||
           (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF) || c == 0x200F || c == 0x202B ||
           c == 0x202E || c == 0x2067;
  });
}

bool complex_script_char(char32_t c) {
  if (c < 0x0370) return false;
  switch (hb_unicode_script(hb_unicode_funcs_get_default(), c)) {
    case HB_SCRIPT_COMMON:
    case HB_SCRIPT_INHERITED:
    case HB_SCRIPT_UNKNOWN:
    case HB_SCRIPT_LATIN:
    case HB_SCRIPT_GREEK:
    case HB_SCRIPT_CYRILLIC: return false;
    default: return true;
  }
}

bool script_neutral(char32_t c) {
  switch (hb_unicode_script(hb_unicode_funcs_get_default(), c)) {
    case HB_SCRIPT_COMMON:
    case HB_SCRIPT_INHERITED:
    case HB_SCRIPT_UNKNOWN: return true;
    default: return false;
  }
}

bool has_complex_script(std::u32string_view text) {
  return std::any_of(text.begin(), text.end(), [](char32_t c) { return c >= 0x0370 && complex_script_char(c); });
}

bool has_cluster_marks(std::u32string_view text) {
  return std::any_of(text.begin(), text.end(), [](char32_t c) { return c >= 0x0300 && continues_cluster(c); });
}

namespace {

// FriBiDi's isolate handling costs the square of the text it is given (U+2066 to U+2069 each scan
// the rest of the paragraph): a longer paragraph is resolved a piece at a time, each piece cut after
// white space and resolved in the paragraph's direction, so the cost stays linear. Only text that
// nests embeddings or isolates across a cut can come out otherwise than whole, and no line is
// longer than a piece.
constexpr std::size_t kBidiPiece = 4096;
constexpr std::size_t kBidiContext = 256;

// The n characters given are resolved and those of [skip, skip + keep) stored at `at`; the others
// are there for context, so that numbers and white space at the cuts resolve as they would in the
// whole paragraph.
bool resolve_piece(const FriBidiChar* chars, std::size_t n, std::size_t skip, std::size_t keep, FriBidiParType& dir,
                   BidiParagraph& out, std::size_t at) {
  const auto len = static_cast<FriBidiStrIndex>(n);
  std::vector<FriBidiCharType> types(n);
  std::vector<FriBidiBracketType> brackets(n);
  std::vector<FriBidiLevel> levels(n);
  fribidi_get_bidi_types(chars, len, types.data());
  fribidi_get_bracket_types(chars, len, types.data(), brackets.data());
  if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), len, &dir, levels.data()) == 0) return false;
  for (std::size_t i = 0; i < keep; ++i) {
    out.levels[at + i] = static_cast<std::uint8_t>(levels[skip + i]);
    out.white[at + i] = FRIBIDI_IS_EXPLICIT_OR_BN_OR_WS(types[skip + i]) || FRIBIDI_IS_ISOLATE(types[skip + i]);
  }
  return true;
}

}  // namespace

BaseDirection paragraph_direction(std::u32string_view text) {
  // Rule P2: the first strong character outside isolates.
  int isolates = 0;
  for (char32_t c : text) {
    if (c >= 0x2066 && c <= 0x2068) {
      ++isolates;
      continue;
    }
    if (c == 0x2069) {
      isolates = std::max(0, isolates - 1);
      continue;
    }
    if (isolates > 0) continue;
    const FriBidiCharType type = fribidi_get_bidi_type(c);
    if (FRIBIDI_IS_LETTER(type)) return FRIBIDI_IS_RTL(type) ? BaseDirection::RightToLeft : BaseDirection::LeftToRight;
  }
  return BaseDirection::Auto;
}

BidiParagraph bidi_paragraph(std::u32string_view text, BaseDirection base) {
  BidiParagraph out;
  const std::size_t n = text.size();
  if (base == BaseDirection::Auto && n > kBidiPiece) base = paragraph_direction(text);
  FriBidiParType dir = base == BaseDirection::RightToLeft   ? FRIBIDI_PAR_RTL
                       : base == BaseDirection::LeftToRight ? FRIBIDI_PAR_LTR
                                                            : FRIBIDI_PAR_ON;
  if (n == 0 || n > 0x7FFFFFFF) {
    out.right_to_left = base == BaseDirection::RightToLeft;
    out.levels.assign(n, out.right_to_left ? 1 : 0);
    out.white.assign(n, false);
    return out;
  }
  const auto* chars = reinterpret_cast<const FriBidiChar*>(text.data());
  out.levels.resize(n);
  out.white.resize(n);
  for (std::size_t at = 0; at < n;) {
    std::size_t piece = n - at;
    if (piece > kBidiPiece) {
      // Cut after the last white space of the piece's final quarter, else at the bound.
      piece = kBidiPiece;
      for (std::size_t k = kBidiPiece; k > kBidiPiece * 3 / 4; --k) {
        if (fribidi_get_bidi_type(text[at + k - 1]) == FRIBIDI_TYPE_WS) {
          piece = k;
          break;
        }
      }
    }
    FriBidiParType piece_dir = dir;
    const std::size_t before = std::min(at, kBidiContext), after = std::min(n - at - piece, kBidiContext);
    if (!resolve_piece(chars + at - before, before + piece + after, before, piece, piece_dir, out, at)) {
      out.levels.assign(n, 0);
      out.white.assign(n, false);
      return out;
    }
    if (at == 0) {
      out.right_to_left = FRIBIDI_IS_RTL(piece_dir);
      dir = piece_dir;  // the later pieces take the first one's direction
    }
    at += piece;
  }
  return out;
}

bool breaks_without_spaces(char32_t c) {
  return (c >= 0x0E00 && c <= 0x0EFF) ||  // Thai, Lao
         (c >= 0x1000 && c <= 0x109F) ||  // Myanmar
         (c >= 0x1780 && c <= 0x17FF) ||  // Khmer
         (c >= 0x2E80 && c <= 0x312F) ||  // CJK radicals, punctuation, kana, bopomofo
         (c >= 0x31A0 && c <= 0x9FFF) ||  // CJK ideographs and extensions
         (c >= 0xF900 && c <= 0xFAFF) ||  // compatibility ideographs
         (c >= 0xFE30 && c <= 0xFE4F) ||  // CJK compatibility forms
         (c >= 0xFF00 && c <= 0xFFEF) ||  // full and half width forms
         (c >= 0x20000 && c <= 0x3FFFF);  // ideographs of the supplementary planes
}

namespace {

// ICU's breakers, each opened once per thread: opening one loads its rules and dictionaries.
struct Breaker {
  UBreakIterator* it = nullptr;
  explicit Breaker(UBreakIteratorType type) {
    UErrorCode status = U_ZERO_ERROR;
    it = ubrk_open(type, "", nullptr, 0, &status);
    if (U_FAILURE(status)) it = nullptr;
  }
  ~Breaker() {
    if (it) ubrk_close(it);
  }
};

// The characters at which the breaker finds a boundary, in (0, n).
std::vector<bool> boundaries(std::u32string_view text, UBreakIterator* it) {
  const std::size_t n = text.size();
  std::vector<bool> out(n, false);
  if (n < 2 || !it) return out;
  // ICU reads UTF-16: each unit's character, to map its boundaries back.
  std::u16string units;
  std::vector<std::size_t> char_of;
  units.reserve(n);
  char_of.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = text[i];
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
      char_of.push_back(i);
      char_of.push_back(i);
    } else {
      units.push_back(static_cast<char16_t>(c));
      char_of.push_back(i);
    }
  }
  char_of.push_back(n);
  if (units.size() > 0x7FFFFFFF) return out;
  UErrorCode status = U_ZERO_ERROR;
  ubrk_setText(it, units.data(), static_cast<std::int32_t>(units.size()), &status);
  if (U_FAILURE(status)) return out;
  for (std::int32_t b = ubrk_first(it); b != UBRK_DONE; b = ubrk_next(it)) {
    const std::size_t at = char_of[static_cast<std::size_t>(b)];
    if (at > 0 && at < n) out[at] = true;
  }
  // The text is ICU's only while it is broken: it is released before this call's copy goes.
  ubrk_setText(it, u"", 0, &status);
  return out;
}

// Where a Korean word ends: after white space or a zero-width space.
bool ends_korean_word(char32_t c) {
  return c == U'\t' || c == U'\u200B' ||
         hb_unicode_general_category(hb_unicode_funcs_get_default(), c) == HB_UNICODE_GENERAL_CATEGORY_SPACE_SEPARATOR;
}

}  // namespace

std::vector<bool> line_breaks(std::u32string_view text) {
  // Words of Thai, Lao, Khmer and Burmese come from ICU's dictionaries; a line never starts
  // inside a cluster or with a closing mark such as U+FF0C or U+3002.
  thread_local Breaker breaker(UBRK_LINE);
  std::vector<bool> out = boundaries(text, breaker.it);
  // ICU's Khmer dictionary offers a break before the repetition sign, which repeats the word
  // before it and so stays with it, as Thai's and Lao's do.
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == U'\u17D7') out[i] = false;
  }
  // Korean is set in words, as Word and LibreOffice set it: ICU's rules (UAX #14's default, ICU 72
  // having no keep-all) let a line end between any two Hangul syllables, which cuts words in half.
  // Beside Hangul a line ends only after white space; a word longer than a line is cut apart from
  // these, between grapheme clusters.
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (out[i] && (is_hangul(text[i - 1]) || is_hangul(text[i])) && !ends_korean_word(text[i - 1])) out[i] = false;
  }
  return out;
}

std::vector<bool> grapheme_starts(std::u32string_view text) {
  thread_local Breaker breaker(UBRK_CHARACTER);
  std::vector<bool> out = boundaries(text, breaker.it);
  if (!breaker.it) {
    for (std::size_t i = 1; i < text.size(); ++i) out[i] = !continues_cluster(text[i]);
  }
  if (!out.empty()) out[0] = true;
  return out;
}

std::vector<std::uint32_t> scripts_of(std::u32string_view text) {
  std::vector<std::uint32_t> out(text.size(), HB_SCRIPT_COMMON);
  hb_unicode_funcs_t* funcs = hb_unicode_funcs_get_default();
  std::uint32_t last = HB_SCRIPT_COMMON;
  std::size_t first_real = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t s = hb_unicode_script(funcs, text[i]);
    if (s == HB_SCRIPT_COMMON || s == HB_SCRIPT_INHERITED || s == HB_SCRIPT_UNKNOWN) {
      out[i] = last;
    } else {
      out[i] = last = s;
      if (first_real == text.size()) first_real = i;
    }
  }
  // Common characters before the first real script take it.
  if (first_real < text.size()) {
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(first_real), out[first_real]);
  }
  return out;
}

bool script_right_to_left(std::uint32_t script) {
  return hb_script_get_horizontal_direction(static_cast<hb_script_t>(script)) == HB_DIRECTION_RTL;
}

const char* language_of_script(std::uint32_t script) {
  switch (static_cast<hb_script_t>(script)) {
    case HB_SCRIPT_ARABIC: return "ar";
    case HB_SCRIPT_HEBREW: return "he";
    case HB_SCRIPT_SYRIAC: return "syr";
    case HB_SCRIPT_THAANA: return "dv";
    case HB_SCRIPT_DEVANAGARI: return "hi";
    case HB_SCRIPT_BENGALI: return "bn";
    case HB_SCRIPT_GURMUKHI: return "pa";
    case HB_SCRIPT_GUJARATI: return "gu";
    case HB_SCRIPT_ORIYA: return "or";
    case HB_SCRIPT_TAMIL: return "ta";
    case HB_SCRIPT_TELUGU: return "te";
    case HB_SCRIPT_KANNADA: return "kn";
    case HB_SCRIPT_MALAYALAM: return "ml";
    case HB_SCRIPT_SINHALA: return "si";
    case HB_SCRIPT_THAI: return "th";
    case HB_SCRIPT_LAO: return "lo";
    case HB_SCRIPT_TIBETAN: return "bo";
    case HB_SCRIPT_MYANMAR: return "my";
    case HB_SCRIPT_KHMER: return "km";
    case HB_SCRIPT_GREEK: return "el";
    case HB_SCRIPT_ARMENIAN: return "hy";
    case HB_SCRIPT_GEORGIAN: return "ka";
    case HB_SCRIPT_ETHIOPIC: return "am";
    case HB_SCRIPT_HANGUL: return "ko";
    case HB_SCRIPT_HIRAGANA:
    case HB_SCRIPT_KATAKANA: return "ja";
    default: return nullptr;
  }
}

bool continues_cluster(char32_t c) {
  if (c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) ||
      (c >= 0x1F3FB && c <= 0x1F3FF)) {
    return true;
  }
  switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), c)) {
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK: return true;
    default: return false;
  }
}

std::vector<int> run_faces(std::u32string_view text, const std::vector<std::uint32_t>& scripts,
                           const std::function<int(std::size_t)>& alone,
                           const std::function<bool(int, char32_t)>& has) {
  const std::size_t n = std::min(text.size(), scripts.size());
  std::vector<int> own(n), out(n, -1);
  for (std::size_t i = 0; i < n; ++i) own[i] = alone(i);
  hb_unicode_funcs_t* funcs = hb_unicode_funcs_get_default();
  // A few candidates are plenty: a run's characters seldom ask for more than two faces.
  constexpr std::size_t kCandidates = 6;
  for (std::size_t r0 = 0; r0 < n;) {
    std::size_t r1 = r0 + 1;
    while (r1 < n && scripts[r1] == scripts[r0]) ++r1;
    struct Candidate {
      int face;
      std::size_t picked = 0, missing = 0;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = r0; i < r1; ++i) {
      if (own[i] < 0) continue;
      auto it =
          std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.face == own[i]; });
      if (it != candidates.end()) {
        ++it->picked;
      } else if (candidates.size() < kCandidates) {
        candidates.push_back({own[i], 1, 0});
      }
    }
    int run_face = -1;
    if (candidates.size() == 1) {
      run_face = candidates.front().face;
    } else if (candidates.size() > 1) {
      // Only the run's own letters and marks decide: spaces, digits and symbols may come from anywhere.
      for (std::size_t i = r0; i < r1; ++i) {
        if (hb_unicode_script(funcs, text[i]) != static_cast<hb_script_t>(scripts[r0])) continue;
        for (Candidate& c : candidates) {
          if (c.face != own[i] && !has(c.face, text[i])) ++c.missing;
        }
      }
      const Candidate* best = &candidates.front();
      for (const Candidate& c : candidates) {
        if (c.missing < best->missing || (c.missing == best->missing && c.picked > best->picked)) best = &c;
      }
      run_face = best->face;
    }
    // Cluster by cluster: the run's face, else the base's own face for the whole cluster, else
    // each character's own.
    for (std::size_t c0 = r0; c0 < r1;) {
      std::size_t c1 = c0 + 1;
      while (c1 < r1 && continues_cluster(text[c1])) ++c1;
      const auto holds = [&](int face) {
        if (face < 0) return false;
        for (std::size_t k = c0; k < c1; ++k) {
          if (own[k] != face && !has(face, text[k])) return false;
        }
        return true;
      };
      const int face = holds(run_face) ? run_face : holds(own[c0]) ? own[c0] : -2;
      for (std::size_t k = c0; k < c1; ++k) {
        if (face != -2) {
          out[k] = face;
        } else if (k > c0 && out[k - 1] >= 0 && has(out[k - 1], text[k])) {
          out[k] = out[k - 1];  // a mark stays with what it is drawn on where it can
        } else {
          out[k] = run_face >= 0 && has(run_face, text[k]) ? run_face : own[k];
        }
      }
      c0 = c1;
    }
    r0 = r1;
  }
  return out;
}

std::vector<LayoutRun> line_runs(std::u32string_view paragraph, const BidiParagraph& bidi,
                                 const std::vector<std::uint32_t>& scripts, std::size_t start, std::size_t end,
                                 const std::function<int(std::size_t)>& face_of) {
  std::vector<LayoutRun> runs;
  end = std::min({end, paragraph.size(), bidi.levels.size(), scripts.size()});
  if (start >= end) return runs;
  const std::uint8_t base = bidi.right_to_left ? 1 : 0;
  // White space at the line's end sits at the paragraph's level (rule L1), so
  // it stays at the line's far end rather than between its runs.
  std::size_t trailing = end;
  while (trailing > start && trailing - 1 < bidi.white.size() && bidi.white[trailing - 1]) {
    --trailing;
  }
  for (std::size_t i = start; i < end; ++i) {
    const std::uint8_t level = i >= trailing ? base : bidi.levels[i];
    const int face = face_of(i);
    if (!runs.empty() && runs.back().level == level && runs.back().script == scripts[i] && runs.back().face == face) {
      runs.back().end = i + 1;
    } else {
      runs.push_back({i, i + 1, level, scripts[i], face});
    }
  }
  // Rule L2: from the highest level down to the lowest odd one, reverse every
  // sequence of runs at that level or above.
  std::uint8_t highest = 0, lowest_odd = 255;
  for (const LayoutRun& r : runs) {
    highest = std::max(highest, r.level);
    if (r.level & 1) lowest_odd = std::min(lowest_odd, r.level);
  }
  for (int level = highest; level >= lowest_odd && level > 0; --level) {
    for (std::size_t i = 0; i < runs.size();) {
      if (runs[i].level < level) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < runs.size() && runs[j].level >= level) ++j;
      std::reverse(runs.begin() + static_cast<std::ptrdiff_t>(i), runs.begin() + static_cast<std::ptrdiff_t>(j));
      i = j;
    }
  }
  return runs;
}

}  // namespace pellucora_draw

namespace pellucora_draw::detail {

void shape_run(hb_font_t* font, hb_buffer_t* buffer, std::u32string_view paragraph, std::size_t start, std::size_t end,
               std::uint32_t script, bool right_to_left) {
  hb_buffer_clear_contents(buffer);
  // Left to right, joiners and other invisible characters get no glyph: a space glyph drawn for them
  // would take the character map's entry of the real spaces beside them, and readers would drop
  // those spaces. (Right to left they keep it: readers reverse a cluster's text character by
  // character, and a joiner held in its letter's cluster would move past the next letter.)
  hb_buffer_set_flags(buffer, right_to_left ? HB_BUFFER_FLAG_DEFAULT : HB_BUFFER_FLAG_REMOVE_DEFAULT_IGNORABLES);
  // HarfBuzz reads only a few characters of context on either side.
  constexpr std::size_t kContext = 8;
  const std::size_t from = start > kContext ? start - kContext : 0;
  const std::size_t to = std::min(paragraph.size(), end + kContext);
  hb_buffer_add_utf32(buffer, reinterpret_cast<const std::uint32_t*>(paragraph.data() + from),
                      static_cast<int>(to - from), static_cast<unsigned>(start - from), static_cast<int>(end - start));
  hb_buffer_set_direction(buffer, right_to_left ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  hb_buffer_set_script(buffer, static_cast<hb_script_t>(script));
  const char* language = language_of_script(script);
  hb_buffer_set_language(buffer, language ? hb_language_from_string(language, -1) : hb_language_get_default());
  hb_shape(font, buffer, nullptr, 0);
  // Clusters count from the start of the text added, which was `from`.
  if (from > 0) {
    unsigned count = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
    for (unsigned i = 0; i < count; ++i) info[i].cluster += static_cast<std::uint32_t>(from);
  }
}

}  // namespace pellucora_draw::detail
