/*
 * Tests the font-selection layer: picking interface font files from a list of installed faces,
 * ordering CJK faces by language, checking that the coverage flags match the real character sets
 * read through FreeType, building the text font list, caching font bytes across threads, and
 * finding a face for a character. The helpers build InstalledFont records by hand, so the
 * selection rules can be checked without real files. The other tests read the machine's own fonts
 * and skip when a needed file is absent. One test sets WINDIR so that the interface font comes
 * from a temporary folder.
 */
#include "pellucora/draw/fonts.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "pellucora/testing/support.hpp"

namespace fs = std::filesystem;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

namespace {

// Fills only the fields the selection rules here read; slant and width stay as the type
// initialises them, which the italic and condensed cases below change explicitly.
pellucora_draw::InstalledFont face(const char* path, const char* family, int weight, bool latin = true, bool ja = false,
                                   bool zh = false, bool ko = false, std::uint32_t index = 0) {
  pellucora_draw::InstalledFont f;
  f.path = path;
  f.face_index = index;
  f.families = {family};
  f.weight = weight;
  f.latin = latin;
  f.japanese = ja;
  f.chinese = zh;
  f.korean = ko;
  return f;
}

// Flattens each file to "path#index" so an expected order compares as one vector; for example,
// face 2 of /f/NotoSansCJK.ttc becomes "/f/NotoSansCJK.ttc#2".
std::vector<std::string> paths(const std::vector<pellucora_draw::FontFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path.string() + "#" + std::to_string(f.face_index));
  return out;
}

/// True when the face of the file really has a glyph for every character.
bool has_glyphs(const pellucora_draw::FontFile& file, std::u32string_view chars) {
  // Each call opens its own FreeType library, so no state carries between checks; a failed init or
  // face open reports false, which counts as missing coverage.
  FT_Library lib;
  if (FT_Init_FreeType(&lib)) return false;
  FT_Face ftface;
  bool ok = FT_New_Face(lib, file.path.c_str(), file.face_index, &ftface) == 0;
  if (ok) {
    // FT_Get_Char_Index returns 0 for a character without a glyph; once ok is false, the && skips
    // the remaining lookups.
    for (char32_t c : chars) ok = ok && FT_Get_Char_Index(ftface, c) != 0;
    // The face is released before its library, as FreeType requires.
    FT_Done_Face(ftface);
  }
  FT_Done_FreeType(lib);
  return ok;
}

}  // namespace

// In these cases a family qualifies only with a regular face at weight 80; its weight-200 face,
// when present, is listed first. Segoe UI wins over Arial even without its bold, and a lone Segoe
// bold does not qualify.
TEST(UiFontFiles, PreferredFamilyBoldFirst) {
  struct Case {
    const char* label;
    std::vector<pellucora_draw::InstalledFont> fonts;
    std::vector<std::string> want;
  } cases[] = {
      {"segoe with bold",
       {face("/f/arial.ttf", "Arial", 80), face("/f/segoeui.ttf", "Segoe UI", 80),
        face("/f/segoeuib.ttf", "Segoe UI", 200)},
       {"/f/segoeuib.ttf#0", "/f/segoeui.ttf#0"}},
      {"segoe regular only: arial never tried",
       {face("/f/arialbd.ttf", "Arial", 200), face("/f/arial.ttf", "Arial", 80),
        face("/f/segoeui.ttf", "Segoe UI", 80)},
       {"/f/segoeui.ttf#0"}},
      {"bold without regular does not count",
       {face("/f/segoeuib.ttf", "Segoe UI", 200), face("/f/DejaVuSans-Bold.ttf", "DejaVu Sans", 200),
        face("/f/DejaVuSans.ttf", "DejaVu Sans", 80), face("/f/DejaVuSans-ExtraLight.ttf", "DejaVu Sans", 40)},
       {"/f/DejaVuSans-Bold.ttf#0", "/f/DejaVuSans.ttf#0"}},
      {"no preferred family: first Latin family with a regular face",
       {face("/f/Zed-Bold.ttf", "Zed", 200), face("/f/Zed.ttf", "Zed", 80),
        face("/f/Han.ttf", "Han", 80, false, true)},
       {"/f/Zed-Bold.ttf#0", "/f/Zed.ttf#0"}},
      {"nothing usable", {face("/f/Han.ttf", "Han", 80, false, true)}, {}},
  };
  // The label names the failing case, since all cases share one assertion.
  for (auto& c : cases) {
    EXPECT_EQ(paths(pellucora_draw::ui_font_files(c.fonts)), c.want) << c.label;
  }
  // Italic, condensed and light faces never stand in for the regular one.
  auto italic = face("/f/NotoSans-Italic.ttf", "Noto Sans", 80);
  // Slant 100, width 75 and weight 50 each disqualify a face, so this Noto Sans family has no
  // usable regular face and the result is empty.
  italic.slant = 100;
  auto condensed = face("/f/NotoSans-Condensed.ttf", "Noto Sans", 80);
  condensed.width = 75;
  EXPECT_TRUE(
      pellucora_draw::ui_font_files({italic, condensed, face("/f/NotoSans-Light.ttf", "Noto Sans", 50)}).empty());
}

// The three Noto faces share one file and differ only by face index, which is why the expected
// strings end in #0, #1 and #2.
TEST(CjkFontFiles, OrdersAndRealCoverage) {
  std::vector<pellucora_draw::InstalledFont> fonts = {
      face("/f/NotoSansCJK.ttc", "Noto Sans CJK JP", 80, true, true, true, true, 0),
      face("/f/NotoSansCJK.ttc", "Noto Sans CJK KR", 80, true, true, true, true, 1),
      face("/f/NotoSansCJK.ttc", "Noto Sans CJK SC", 80, true, true, true, true, 2),
      face("/f/wqy.ttc", "WenQuanYi Zen Hei", 80, true, false, true, true),
      // Claims a Japanese family but lacks the characters: never chosen for them.
      face("/f/fake-ipa.ttf", "IPAGothic", 80, true, false, false, false),
      face("/f/other-kana.ttf", "Some Kana", 80, false, true, false, false),
  };
  using O = pellucora_draw::CjkOrder;
  // Only faces flagged Japanese appear: wqy and the fake IPA face are absent, while the kana-only
  // face comes last.
  EXPECT_EQ(paths(pellucora_draw::cjk_font_files(fonts, O::JapaneseFirst)),
            (std::vector<std::string>{"/f/NotoSansCJK.ttc#0", "/f/NotoSansCJK.ttc#2", "/f/NotoSansCJK.ttc#1",
                                      "/f/other-kana.ttf#0"}));
  // Only faces flagged Chinese appear: SC first, then wqy, then the other collection faces; the
  // kana-only face is dropped.
  EXPECT_EQ(paths(pellucora_draw::cjk_font_files(fonts, O::ChineseFirst)),
            (std::vector<std::string>{"/f/NotoSansCJK.ttc#2", "/f/wqy.ttc#0", "/f/NotoSansCJK.ttc#0",
                                      "/f/NotoSansCJK.ttc#1"}));
  EXPECT_EQ(paths(pellucora_draw::cjk_font_files(fonts, O::KoreanFirst)).front(), "/f/NotoSansCJK.ttc#1");
  // A Latin-only face gives no CJK files at all.
  EXPECT_TRUE(pellucora_draw::cjk_font_files({face("/f/DejaVuSans.ttf", "DejaVu Sans", 80)}, O::JapaneseFirst).empty());
}

TEST(InstalledFonts, CoverageComesFromTheRealCharacterSets) {
  const auto& fonts = pellucora_draw::installed_fonts();
  ASSERT_FALSE(fonts.empty()) << "no fonts installed (run scripts/setup.sh)";
  int checked = 0;
  for (const auto& f : fonts) {
    // Only the first 20 faces are opened, so the cost stays bounded on machines with many fonts.
    if (checked >= 20) break;
    ++checked;
    pellucora_draw::FontFile file{f.path, f.face_index};
    if (f.latin) {
      EXPECT_TRUE(has_glyphs(file, U"AZaz0")) << f.path;
    }
    if (f.japanese) {
      EXPECT_TRUE(has_glyphs(file, U"\u3042\u65E5")) << f.path;
    }
    // The reverse check is made only for Korean: a face holding all three Hangul samples must
    // carry the korean flag.
    if (!f.korean && has_glyphs(file, U"\uD55C\uAE00\uAC00")) ADD_FAILURE() << "Hangul missed in " << f.path;
  }
  for (auto order : {pellucora_draw::CjkOrder::JapaneseFirst, pellucora_draw::CjkOrder::ChineseFirst,
                     pellucora_draw::CjkOrder::KoreanFirst}) {
    // The argumentless overload works from the installed fonts; each language is checked with its
    // own pair: kana plus a Han ideograph for Japanese, two Han for Chinese, two Hangul for
    // Korean.
    for (const auto& file : pellucora_draw::cjk_font_files(order)) {
      const std::u32string_view chars = order == pellucora_draw::CjkOrder::JapaneseFirst  ? U"\u3042\u65E5"
                                        : order == pellucora_draw::CjkOrder::ChineseFirst ? U"\u4E2D\u8BF4"
                                                                                          : U"\uD55C\uAC00";
      EXPECT_TRUE(has_glyphs(file, chars)) << file.path;
    }
  }
}

TEST(TextFonts, BoldInterfaceFontFirstSharingCachedBytes) {
  const auto faces = pellucora_draw::text_fonts();
  ASSERT_FALSE(faces.empty()) << "no interface font found (fonts-dejavu-core or fonts-noto-core expected)";
  const auto ui = pellucora_draw::ui_font_files(pellucora_draw::installed_fonts());
  ASSERT_FALSE(ui.empty());
  const std::string first = read_file(ui.front().path);
  EXPECT_TRUE(std::string(faces[0].bytes->begin(), faces[0].bytes->end()) == first) << ui.front().path;
  // Two interface files means the family had a bold face, and that bold face must come first;
  // weight 180 is the threshold checked here.
  if (ui.size() == 2) {
    // The bold face, when the family has one, comes before the regular face.
    const auto& fonts = pellucora_draw::installed_fonts();
    auto it = std::find_if(fonts.begin(), fonts.end(), [&](const pellucora_draw::InstalledFont& f) {
      return f.path == ui.front().path && f.face_index == ui.front().face_index;
    });
    ASSERT_NE(it, fonts.end());
    EXPECT_GE(it->weight, 180);
  }
  std::size_t cjk = 0;
  for (auto order : {pellucora_draw::CjkOrder::JapaneseFirst, pellucora_draw::CjkOrder::ChineseFirst,
                     pellucora_draw::CjkOrder::KoreanFirst}) {
    cjk += pellucora_draw::cjk_font_files(order).empty() ? 0 : 1;
  }
  // The list needs at least the interface face plus one face for each language order that has any
  // CJK file.
  ASSERT_GE(faces.size(), 1 + cjk);
  // Then the faces for the scripts the Windows interface font covers and the others marks must draw:
  // each script installed here is covered by the list, each added face for a script the ones before lacked.
  pellucora_draw::FontFinder finder;
  // The samples are Greek, Cyrillic, Arabic, Hebrew, Devanagari, Thai, Hangul and an emoji; a
  // sample no installed face holds is skipped.
  for (char32_t sample : {U'\u03A9', U'\u0416', U'\u0628', U'\u05D0', U'\u0915', U'\u0E01', U'\uD55C', U'\U0001F600'}) {
    if (!finder.installed(sample)) continue;
    EXPECT_TRUE(
        std::any_of(faces.begin(), faces.end(),
                    [&](const pellucora_draw::FontFace& f) { return pellucora_draw::face_has_char(f, sample); }))
        << "no face for U+" << std::hex << static_cast<std::uint32_t>(sample);
  }
  // Every face after the interface and CJK ones must hold some sample none of the faces before it
  // holds, so a face that duplicates coverage fails.
  for (std::size_t i = 1 + cjk; i < faces.size(); ++i) {
    const std::vector<pellucora_draw::FontFace> before(faces.begin(), faces.begin() + static_cast<std::ptrdiff_t>(i));
    bool adds = false;
    for (char32_t sample :
         {U'\u03A9', U'\u0416', U'\u0628', U'\u05D0', U'\u0915', U'\u0E01', U'\uD55C', U'\U0001F600'}) {
      const auto has = [&](const pellucora_draw::FontFace& f) { return pellucora_draw::face_has_char(f, sample); };
      adds = adds || (has(faces[i]) && std::none_of(before.begin(), before.end(), has));
    }
    EXPECT_TRUE(adds) << "face " << i << " adds no script";
  }
  const auto again = pellucora_draw::text_fonts();
  ASSERT_EQ(again.size(), faces.size());
  // A second call must hand back the same buffers, so the bytes come from a cache and are not read
  // again.
  for (std::size_t i = 0; i < faces.size(); ++i) EXPECT_EQ(again[i].bytes.get(), faces[i].bytes.get());
}

TEST(LoadFontFile, ReadsOnceAndSharesAcrossThreads) {
  TempDir dir;
  write_file(dir / "a.ttf", "font bytes");
  std::vector<pellucora_draw::FontBytes> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Odd-numbered threads spell the path with "/./", so the cache must treat both spellings as
    // one file and all eight must share one buffer.
    threads.emplace_back(
        [&, i] { got[i] = pellucora_draw::load_font_file(i % 2 ? dir / "." / "a.ttf" : dir / "a.ttf"); });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(std::string(got[0]->begin(), got[0]->end()), "font bytes");
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  // Once read, the bytes stay even when the file changes or goes away.
  fs::remove(dir / "a.ttf");
  // Once cached, the bytes outlive the file; a path never loaded that does not exist gives
  // nullptr.
  EXPECT_EQ(pellucora_draw::load_font_file(dir / "a.ttf").get(), got[0].get());
  EXPECT_EQ(pellucora_draw::load_font_file(dir / "missing.ttf"), nullptr);
}

TEST(TextFonts, TheWindowsFolderSuppliesTheInterfaceFontWhenThereIsOne) {
  const char* bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  if (!fs::exists(bold)) GTEST_SKIP() << "SKIPPED: fonts-dejavu-core is not installed";
  TempDir dir;
  fs::create_directories(dir / "Fonts");
  // The regular Arial file is junk and the bold one is a real DejaVu copy; the first text face
  // must still be the bold file's bytes.
  write_file(dir / "Fonts" / "arial.ttf", "not a font");
  fs::copy_file(bold, dir / "Fonts" / "arialbd.ttf");
  pellucora_testing::ScopedEnv env({{"WINDIR", dir.path().string()}});
  ASSERT_EQ(pellucora_draw::windows_fonts_folder(), dir / "Fonts");
  const auto faces = pellucora_draw::text_fonts();
  ASSERT_FALSE(faces.empty());
  EXPECT_EQ(std::string(faces[0].bytes->begin(), faces[0].bytes->end()), read_file(dir / "Fonts" / "arialbd.ttf"));
}

TEST(FontFinder, CallersFacesFirstThenScriptFacesThenNotoSans) {
  const char* dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  const char* arabic = "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf";
  const char* cjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
  for (const char* f : {dejavu, arabic, cjk}) {
    if (!fs::exists(f)) GTEST_SKIP() << "SKIPPED: " << f << " is not installed (scripts/setup.sh installs it)";
  }
  // DejaVu Sans, listed first, has Arabic letters too: the Noto Sans face is still preferred.
  const std::vector<pellucora_draw::InstalledFont> fonts = {
      face(dejavu, "DejaVu Sans", 80),
      face(arabic, "Noto Sans Arabic", 80, false),
      face(cjk, "Noto Sans CJK JP", 80, true, true, true, true, 0),
      face(cjk, "Noto Sans CJK KR", 80, true, true, true, true, 1),
      face(cjk, "Noto Sans CJK SC", 80, true, true, true, true, 2),
  };
  // The finder searches only the list given here, not the machine's fonts.
  pellucora_draw::FontFinder finder(fonts);
  const auto at = [&](char32_t c) {
    const auto found = finder.installed(c);
    if (!found) return std::string("none");
    for (const auto& f : fonts) {
      // Each found face maps back to its record by its buffer pointer and index, which works
      // because load_font_file returns the same buffer for a path.
      if (pellucora_draw::load_font_file(f.path) == found->bytes && f.face_index == found->face_index) {
        return f.families.front();
      }
    }
    return std::string("unknown");
  };
  EXPECT_EQ(at(U'A'), "Noto Sans CJK JP");  // Noto Sans families first, then the nearest weight and the file order
  EXPECT_EQ(at(U'\u0628'), "Noto Sans Arabic");
  EXPECT_EQ(at(U'\u4E2D'), "Noto Sans CJK SC");  // Han: the Chinese faces first
  EXPECT_EQ(at(U'\u3042'), "Noto Sans CJK JP");
  EXPECT_EQ(at(U'\uD55C'), "Noto Sans CJK KR");
  // U+10FFFD, a private-use character, and the newline control both find no face.
  EXPECT_EQ(at(U'\U0010FFFD'), "none");
  EXPECT_EQ(at(U'\n'), "none");
  // The caller's own faces come before all of them.
  const pellucora_draw::FontFace own{pellucora_draw::load_font_file(dejavu), 0};
  // With the caller's DejaVu face passed first, it answers for Arabic even though the finder alone
  // chose Noto Sans Arabic.
  const auto mine = finder.find(U'\u0628', std::span(&own, 1));
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->bytes, own.bytes);
}
