#include "pellucora/draw/text_layout.hpp"

#include <fribidi.h>
#include <hb.h>
#include <linebreak.h>
#include <thai/thbrk.h>
#include <thai/thwbrk.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

namespace pellucora_draw {

bool has_right_to_left(std::u32string_view text) {
  return std::any_of(text.begin(), text.end(), [](char32_t c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
           (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF) || c == 0x200F || c == 0x202B ||
           c == 0x202E || c == 0x2067;
  });
}

BidiParagraph bidi_paragraph(std::u32string_view text, BaseDirection base) {
  BidiParagraph out;
  const std::size_t n = text.size();
  FriBidiParType dir = base == BaseDirection::RightToLeft   ? FRIBIDI_PAR_RTL
                       : base == BaseDirection::LeftToRight ? FRIBIDI_PAR_LTR
                                                            : FRIBIDI_PAR_ON;
  if (n == 0 || n > 0x7FFFFFFF) {
    out.right_to_left = base == BaseDirection::RightToLeft;
    out.levels.assign(n, out.right_to_left ? 1 : 0);
    return out;
  }
  const auto* chars = reinterpret_cast<const FriBidiChar*>(text.data());
  const auto len = static_cast<FriBidiStrIndex>(n);
  std::vector<FriBidiCharType> types(n);
  std::vector<FriBidiBracketType> brackets(n);
  std::vector<FriBidiLevel> levels(n);
  fribidi_get_bidi_types(chars, len, types.data());
  fribidi_get_bracket_types(chars, len, types.data(), brackets.data());
  if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), len, &dir, levels.data()) == 0) {
    out.levels.assign(n, 0);
    return out;
  }
  out.right_to_left = FRIBIDI_IS_RTL(dir);
  out.levels.resize(n);
  out.white.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.levels[i] = static_cast<std::uint8_t>(levels[i]);
    out.white[i] = FRIBIDI_IS_EXPLICIT_OR_BN_OR_WS(types[i]) || FRIBIDI_IS_ISOLATE(types[i]);
  }
  return out;
}

namespace {

bool is_thai(char32_t c) { return c >= 0x0E01 && c <= 0x0E5B; }

struct ThaiBreaker {
  ThBrk* brk = th_brk_new(nullptr);
  ~ThaiBreaker() {
    if (brk) th_brk_delete(brk);
  }
};

}  // namespace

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

std::vector<bool> line_breaks(std::u32string_view text) {
  const std::size_t n = text.size();
  std::vector<bool> out(n, false);
  if (n < 2) return out;
  static std::once_flag once;
  std::call_once(once, [] { init_linebreak(); });
  std::string brks(n, '\0');
  set_linebreaks_utf32(reinterpret_cast<const utf32_t*>(text.data()), n, nullptr, brks.data());
  for (std::size_t i = 0; i + 1 < n; ++i) {
    out[i + 1] = brks[i] == LINEBREAK_ALLOWBREAK || brks[i] == LINEBREAK_MUSTBREAK;
  }
  // Thai is written without spaces: its words come from a dictionary.
  for (std::size_t i = 0; i < n;) {
    if (!is_thai(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && is_thai(text[j])) ++j;
    if (j - i > 1) {
      thread_local ThaiBreaker breaker;
      if (breaker.brk) {
        const std::wstring run(text.begin() + static_cast<std::ptrdiff_t>(i),
                               text.begin() + static_cast<std::ptrdiff_t>(j));
        std::vector<int> pos(j - i);
        const int found = th_brk_wc_find_breaks(breaker.brk, run.c_str(), pos.data(), pos.size());
        for (int k = 0; k < found; ++k) {
          const auto p = static_cast<std::size_t>(pos[static_cast<std::size_t>(k)]);
          if (p > 0 && p < j - i) out[i + p] = true;
        }
      }
    }
    i = j;
  }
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
