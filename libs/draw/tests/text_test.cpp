#include "pellucora/draw/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "pellucora/testing/support.hpp"

using namespace pellucora_draw;

namespace {

FontFace font(const char* path, std::uint32_t index = 0) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                           std::istreambuf_iterator<char>());
  return FontFace{bytes, index};
}

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
constexpr const char* kArabic = "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf";
constexpr const char* kHebrew = "/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf";
constexpr const char* kSymbol = "/usr/share/fonts/opentype/urw-base35/StandardSymbolsPS.otf";

#define NEED_FONT(path)                                                                     \
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "SKIPPED: font " << (path) << " is not installed " \
                                                   "(scripts/setup.sh installs it)"

// Counts the pixels a fill left with any alpha.
std::size_t inked(const Canvas& canvas) {
  std::size_t n = 0;
  const auto rgba = canvas.to_rgba();
  for (std::size_t i = 3; i < rgba.size(); i += 4) n += rgba[i] != 0;
  return n;
}

}  // namespace

// The path of the text followed by the path of more text from x.
std::vector<Path::Op> joined(std::string_view a, std::string_view b, float b_x, const std::vector<FontFace>& fonts) {
  auto ops = text_path(a, 0, 0, 30, fonts).ops();
  const auto more = text_path(b, b_x, 0, 30, fonts).ops();
  ops.insert(ops.end(), more.begin(), more.end());
  return ops;
}

bool same_ops(const std::vector<Path::Op>& a, const std::vector<Path::Op>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].verb != b[i].verb) return false;
    for (int k = 0; k < 6; ++k) {
      if (std::abs(a[i].v[k] - b[i].v[k]) > 1e-3f) return false;
    }
  }
  return true;
}

TEST(Text, RightToLeftRunsReadFromTheRightAndJoin) {
  NEED_FONT(kDejaVu);
  NEED_FONT(kHebrew);
  NEED_FONT(kArabic);
  const std::vector<FontFace> fonts{font(kDejaVu), font(kHebrew), font(kArabic)};
  // Hebrew alef then bet: bet is drawn first, at the left, alef after it.
  const char* alef = "\xD7\x90";
  const char* bet = "\xD7\x91";
  const auto both = text_path(std::string(alef) + bet, 0, 0, 30, fonts).ops();
  EXPECT_TRUE(same_ops(both, joined(bet, alef, measure_text(bet, 30, fonts).first, fonts)));
  EXPECT_FALSE(same_ops(both, joined(alef, bet, measure_text(alef, 30, fonts).first, fonts)));
  // Two Arabic beh join: their shapes are not the letter drawn alone twice, in either order.
  const char* beh = "\xD8\xA8";
  const float w = measure_text(beh, 30, fonts).first;
  const auto joined_beh = text_path(std::string(beh) + beh, 0, 0, 30, fonts).ops();
  EXPECT_FALSE(same_ops(joined_beh, joined(beh, beh, w, fonts)));
  // A left-to-right line keeps its runs in order, the right-to-left word read from its right.
  const auto mixed = text_path(std::string("ab ") + alef + bet, 0, 0, 30, fonts).ops();
  const float ab = measure_text("ab ", 30, fonts).first;
  EXPECT_TRUE(same_ops(mixed, joined("ab ", std::string(alef) + bet, ab, fonts)));
}

TEST(CodePoints, DecodesAndReplacesInvalidSequences) {
  EXPECT_EQ(code_points("a\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80"), (std::u32string{U'a', U'\u00E9', U'\u3042', U'\U0001F600'}));
  EXPECT_EQ(code_points("\xC3"), std::u32string(1, U'\uFFFD'));
  EXPECT_EQ(code_points("\xC0\xAF"), (std::u32string{U'\uFFFD', U'\uFFFD'}));  // overlong
  EXPECT_EQ(code_points("\xED\xA0\x80x").back(), U'x');                         // surrogate then x
}

TEST(Text, FallsBackAcrossTheFaceList) {
  NEED_FONT(kDejaVu);
  NEED_FONT(kCjk);
  const FaceList faces({font(kDejaVu), font(kCjk)});
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces.find(U'A').face, 0);
  EXPECT_EQ(faces.find(U'\u3042').face, 1);  // hiragana a: only the CJK face has it
  EXPECT_EQ(faces.find(U'\u4E2D').face, 1);
  EXPECT_EQ(faces.find(U'\u03A9').face, 0);  // Greek
  EXPECT_EQ(faces.find(U'\u0416').face, 0);  // Cyrillic
  EXPECT_EQ(faces.find(U'\U0010FFFD').face, -1);
  // The line height comes from the first face alone.
  const FaceList latin({font(kDejaVu)});
  EXPECT_FLOAT_EQ(faces.line_height(40), latin.line_height(40));
}

TEST(Text, ArabicDrawsFromTheFaceThatHasIt) {
  NEED_FONT(kArabic);
  NEED_FONT(kCjk);
  const FaceList faces({font(kCjk), font(kArabic)});
  EXPECT_EQ(faces.find(U'\u0628').face, 1);
  auto canvas = Canvas::blank(200, 60);
  draw_text(*canvas, "\xD8\xA8\xD8\xB3\xD9\x85", 5, 5, 30, Color{0, 0, 0, 1}, Affine{}, {font(kCjk), font(kArabic)});
  EXPECT_GT(inked(*canvas), 50u);
}

TEST(Text, MissingCharactersLeaveAGapOfHalfTheSize) {
  NEED_FONT(kDejaVu);
  const std::vector<FontFace> fonts{font(kDejaVu)};
  const float a = measure_text("A", 20, fonts).first;
  EXPECT_FLOAT_EQ(measure_text("A\U0010FFFDA", 20, fonts).first, 2 * a + 10);
  // The rest of the line still draws: the second A lies beyond the gap.
  auto one = Canvas::blank(200, 40), two = Canvas::blank(200, 40);
  draw_text(*one, "A", 0, 0, 20, Color{0, 0, 0, 1}, Affine{}, fonts);
  draw_text(*two, "A\U0010FFFDA", 0, 0, 20, Color{0, 0, 0, 1}, Affine{}, fonts);
  EXPECT_GT(inked(*two), inked(*one) * 3 / 2);
}

TEST(Text, MeasuresLinesAndLineHeights) {
  NEED_FONT(kDejaVu);
  const std::vector<FontFace> fonts{font(kDejaVu)};
  const FaceList faces(fonts);
  const float lh = faces.line_height(20);
  const auto [w, h] = measure_text("ab\ncde", 20, fonts);
  EXPECT_FLOAT_EQ(w, measure_text("cde", 20, fonts).first);
  EXPECT_FLOAT_EQ(h, 2 * lh);
  EXPECT_EQ(measure_text("", 20, fonts), std::make_pair(0.0f, lh));
  EXPECT_FLOAT_EQ(measure_text("a\n", 20, fonts).second, 2 * lh);
  // DejaVu's ascent - descent + leading is 1.164 em: below a size of 1 em it never wins.
  EXPECT_FLOAT_EQ(faces.line_height(40), std::max(40.0f, lh * 2));
  EXPECT_GE(faces.line_height(40), 40.0f);
}

TEST(Text, EmptyLinesKeepTheirPlace) {
  NEED_FONT(kDejaVu);
  const std::vector<FontFace> fonts{font(kDejaVu)};
  const float lh = FaceList(fonts).line_height(20);
  const Path one = text_path("x", 0, 0, 20, fonts);
  const Path three = text_path("x\n\nx", 0, 0, 20, fonts);
  // The second x's outline is the first's moved two line heights down.
  ASSERT_EQ(three.ops().size(), 2 * one.ops().size());
  const Path::Op& first = one.ops()[0];
  const Path::Op& moved = three.ops()[one.ops().size()];
  EXPECT_FLOAT_EQ(moved.v[0], first.v[0]);
  EXPECT_NEAR(moved.v[1], first.v[1] + 2 * lh, 1e-3);
  EXPECT_TRUE(text_path("\n", 0, 0, 20, fonts).empty());
}

TEST(Text, NoUsableFaceDrawsNothingAndMeasuresZero) {
  const auto junk = std::make_shared<std::vector<std::uint8_t>>(100, std::uint8_t{7});
  for (const std::vector<FontFace>& fonts : {std::vector<FontFace>{}, std::vector<FontFace>{{junk, 0}, {nullptr, 0}}}) {
    EXPECT_EQ(measure_text("Hello", 20, fonts), std::make_pair(0.0f, 0.0f));
    auto canvas = Canvas::blank(50, 50);
    draw_text(*canvas, "Hello", 0, 0, 20, Color{0, 0, 0, 1}, Affine{}, fonts);
    EXPECT_EQ(inked(*canvas), 0u);
  }
}

TEST(Text, SymbolFacesAnswerPlainCodesThroughTheirPrivateArea) {
  NEED_FONT(kSymbol);
  const FaceList faces({font(kSymbol)});
  ASSERT_EQ(faces.size(), 1u);
  const GlyphChoice a = faces.find(U'a');
  EXPECT_EQ(a.face, 0);
  EXPECT_NE(a.glyph, 0u);
}

TEST(GlyphPen, ClosesOncePerContourAndRestartsAtTheContourStart) {
  Path path;
  GlyphPen pen(path, 10, 100);
  pen.close();  // nothing on an empty path
  EXPECT_TRUE(path.ops().empty());
  pen.move_to(1, 2);
  pen.line_to(3, 4);
  pen.close();
  pen.close();
  ASSERT_EQ(path.ops().size(), 3u);
  EXPECT_EQ(path.ops()[0].v[0], 11);
  EXPECT_EQ(path.ops()[0].v[1], 98);  // y flips: the baseline minus y
  pen.line_to(5, 6);                  // no move: starts again at the contour's start
  ASSERT_EQ(path.ops().size(), 5u);
  EXPECT_EQ(path.ops()[3].verb, Path::Verb::Move);
  EXPECT_EQ(path.ops()[3].v[0], 11);
  EXPECT_EQ(path.ops()[3].v[1], 98);
}

// What lies past the clip is not laid out: a text far longer than the area it is drawn on gives the
// same outlines as one just longer than the area, in every direction it can grow.
TEST(Text, TextPastTheClipIsNotLaidOut) {
  NEED_FONT(kDejaVu);
  NEED_FONT(kHebrew);
  const std::vector<FontFace> fonts{font(kDejaVu), font(kHebrew)};
  const TextClip clip{300, 200};
  const auto repeat = [](std::string_view s, std::size_t n, std::string_view separator = "") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.append(s).append(separator);
    return out;
  };
  const std::string shalom = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D ";  // right to left: its end is drawn at the left
  const std::string acute = "\xCC\x81";
  const std::pair<std::string, std::string> cases[] = {
      {repeat(shalom, 20000), repeat(shalom, 100)},
      {repeat("fox ", 20000), repeat("fox ", 100)},
      {"a" + repeat(acute, 100000), "a" + repeat(acute, 3000)},
      {repeat("line", 10000, "\n"), repeat("line", 40, "\n")},
  };
  for (const auto& [long_text, short_text] : cases) {
    const auto clipped = text_path(long_text, 0, 0, 30, fonts, clip).ops();
    EXPECT_FALSE(clipped.empty());
    EXPECT_TRUE(same_ops(clipped, text_path(short_text, 0, 0, 30, fonts, clip).ops())) << short_text.substr(0, 12);
  }
  // Within the clip nothing changes.
  EXPECT_TRUE(same_ops(text_path("fox", 0, 0, 30, fonts, clip).ops(), text_path("fox", 0, 0, 30, fonts).ops()));
}

namespace {

// The first article of the Declaration in each script, by name (tests/fixtures/scripts).
std::vector<std::pair<std::string, std::string>> script_samples() {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(std::string(PELLUCORA_SOURCE_DIR) + "/tests/fixtures/scripts/udhr.tsv");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto a = line.find('\t'), b = line.find('\t', a + 1);
    if (b != std::string::npos) out.emplace_back(line.substr(0, a), line.substr(b + 1));
  }
  return out;
}

}  // namespace

// Marks draw every script an installed face has, choosing faces as documents written as PDF do:
// past the list's own faces, from every installed face.
TEST(Text, MarksDrawEveryScriptFromTheInstalledFaces) {
  NEED_FONT("/usr/share/fonts/truetype/noto/NotoSansTamil-Regular.ttf");
  const std::vector<FontFace> fonts = text_fonts();
  ASSERT_FALSE(fonts.empty());
  const auto samples = script_samples();
  ASSERT_GE(samples.size(), 25u);
  for (const auto& [name, text] : samples) {
    auto canvas = Canvas::blank(1600, 60);
    draw_text(*canvas, text.substr(0, 120), 5, 5, 24, Color{0, 0, 0, 1}, Affine{}, fonts);
    EXPECT_GT(inked(*canvas), 500u) << name;
  }
}

// Every run is shaped, Latin too: decomposed accents take their places as the composed letters do.
TEST(Text, DecomposedAccentsAreDrawnAsTheComposedLetters) {
  NEED_FONT(kDejaVu);
  const std::vector<FontFace> fonts{font(kDejaVu)};
  // Vietnamese "Tất cả mọi người", composed and decomposed.
  const std::string composed = "T\xE1\xBA\xA5t c\xE1\xBA\xA3 m\xE1\xBB\x8Di ng\xC6\xB0\xE1\xBB\x9Di";
  const std::string decomposed = "Ta\xCC\x82\xCC\x81t ca\xCC\x89 mo\xCC\xA3i ngu\xCC\x9Bo\xCC\x9B\xCC\x80i";
  EXPECT_TRUE(same_ops(text_path(decomposed, 0, 0, 30, fonts).ops(), text_path(composed, 0, 0, 30, fonts).ops()));
  EXPECT_FLOAT_EQ(measure_text(decomposed, 30, fonts).first, measure_text(composed, 30, fonts).first);
}

// Han characters take the forms of the paragraph's language: Japanese beside kana, Chinese
// otherwise; fallback faces keep the weight asked for.
TEST(Text, InstalledFacesFollowLanguageAndWeight) {
  NEED_FONT(kCjk);
  NEED_FONT("/usr/share/fonts/truetype/noto/NotoSansArabic-Bold.ttf");
  FontFinder regular(installed_fonts(), 80), bold(installed_fonts(), 200);
  const auto family = [](const std::optional<FontFace>& face) {
    if (!face) return std::string("none");
    const auto names = face_names(*face->bytes, face->face_index);
    return names ? names->family + (names->bold ? " bold" : "") : std::string("?");
  };
  EXPECT_EQ(cjk_order_of(U"\u76F4\u3059"), CjkOrder::JapaneseFirst);
  EXPECT_EQ(cjk_order_of(U"\u76F4\u89D2"), CjkOrder::ChineseFirst);
  EXPECT_EQ(cjk_order_of(U"\u76F4", "ja-JP"), CjkOrder::JapaneseFirst);
  EXPECT_EQ(family(regular.installed(U'\u76F4', CjkOrder::JapaneseFirst)), "Noto Sans CJK JP");
  EXPECT_EQ(family(regular.installed(U'\u76F4', CjkOrder::ChineseFirst)), "Noto Sans CJK SC");
  // Chinese by its script or region: Traditional (Taiwan's forms), Hong Kong's, Simplified.
  const std::pair<const char*, CjkOrder> tags[] = {
      {"zh-TW", CjkOrder::TraditionalFirst}, {"zh-Hant", CjkOrder::TraditionalFirst},
      {"zh_MO", CjkOrder::TraditionalFirst}, {"ZH-hant-TW", CjkOrder::TraditionalFirst},
      {"zh-HK", CjkOrder::HongKongFirst},    {"zh-Hant-HK", CjkOrder::HongKongFirst},
      {"zh-CN", CjkOrder::ChineseFirst},     {"zh-Hans", CjkOrder::ChineseFirst},
      {"zh-SG", CjkOrder::ChineseFirst},     {"zh", CjkOrder::ChineseFirst},
      {"ko-KR", CjkOrder::KoreanFirst}};
  for (const auto& [tag, order] : tags) EXPECT_EQ(cjk_order_of(U"\u76F4\u3059", tag), order) << tag;
  // Another language leaves it to the text.
  EXPECT_EQ(cjk_order_of(U"\u76F4\u3059", "en-US"), CjkOrder::JapaneseFirst);
  EXPECT_EQ(cjk_order_of(U"\u76F4\u3059", "zhx"), CjkOrder::JapaneseFirst);
  EXPECT_EQ(family(regular.installed(U'\u76F4', CjkOrder::TraditionalFirst)), "Noto Sans CJK TC");
  EXPECT_EQ(family(regular.installed(U'\u76F4', CjkOrder::HongKongFirst)), "Noto Sans CJK HK");
  EXPECT_EQ(family(bold.installed(U'\u76F4', CjkOrder::TraditionalFirst)), "Noto Sans CJK TC bold");
  EXPECT_EQ(family(bold.installed(U'\u0628')), "Noto Sans Arabic bold");
  EXPECT_EQ(family(regular.installed(U'\u0628')), "Noto Sans Arabic");
}

// Marks are bold: kana and Hangul come from the bold face of the CJK family. Judged by HarfBuzz's
// own renderer: the pixels the mark inks are as many as hb-view inks with that bold face, well more
// than it inks with the regular one.
TEST(Text, MarksDrawKanaAndHangulInTheBoldCjkFace) {
  NEED_FONT(kCjk);
  PELLUCORA_REQUIRE_PROGRAM("hb-view");
  PELLUCORA_REQUIRE_PROGRAM("convert");
  pellucora_testing::TempDir dir;
  const auto face_of = [](std::string_view family, bool bold) -> std::optional<InstalledFont> {
    for (const InstalledFont& f : installed_fonts()) {
      if (!f.families.empty() && f.families.front() == family && f.slant == 0 &&
          (bold ? f.weight >= 180 : f.weight == 80)) {
        return f;
      }
    }
    return std::nullopt;
  };
  // Pixels at least half covered, in hb-view's picture of the text at 40 pixels to the em.
  const auto hb_view_ink = [&](const InstalledFont& f, const std::string& text) {
    const auto png = dir / "text.png";
    pellucora_testing::run_program({"hb-view", "--font-file=" + f.path.string(),
                                    "--face-index=" + std::to_string(f.face_index), "--font-size=40", "--margin=0",
                                    "-O", "png", "-o", png.string(), text});
    const auto counted = pellucora_testing::run_program({"convert", png.string(), "-colorspace", "gray", "-threshold",
                                                         "50%", "-format", "%[fx:(1-mean)*w*h]", "info:"});
    return std::atof(counted.out.c_str());
  };
  const std::pair<const char*, std::string_view> cases[] = {
      {"\xE3\x81\xB2\xE3\x82\x89\xE3\x81\x8C\xE3\x81\xAA\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A",
       "Noto Sans CJK JP"},  // ひらがなカタカナ
      {"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xED\x85\x8D\xEC\x8A\xA4\xED\x8A\xB8",
       "Noto Sans CJK KR"}};  // 한국어 텍스트
  const std::vector<FontFace> fonts = text_fonts();
  for (const auto& [text, family] : cases) {
    SCOPED_TRACE(family);
    const auto bold = face_of(family, true), regular = face_of(family, false);
    if (!bold || !regular) GTEST_SKIP() << "SKIPPED: " << family << " Bold is not installed";
    auto canvas = Canvas::blank(700, 100);
    draw_text(*canvas, text, 5, 5, 40, Color{0, 0, 0, 1}, Affine{}, fonts);
    const auto rgba = canvas->to_rgba();
    double ours = 0;
    for (std::size_t i = 3; i < rgba.size(); i += 4) ours += rgba[i] >= 128;
    const double with_bold = hb_view_ink(*bold, text), with_regular = hb_view_ink(*regular, text);
    ASSERT_GT(with_regular, 500);
    EXPECT_NEAR(ours, with_bold, with_bold * 0.08) << with_regular;
    EXPECT_GT(ours, with_regular * 1.25);
  }
}
