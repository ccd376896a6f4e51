#include "pellucora/draw/text_layout.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace pellucora_draw;

namespace {

// The text of each run in display order, the leftmost first.
std::vector<std::u32string> display_runs(std::u32string_view text) {
  const BidiParagraph bidi = bidi_paragraph(text);
  const auto scripts = scripts_of(text);
  std::vector<std::u32string> out;
  for (const LayoutRun& run : line_runs(text, bidi, scripts, 0, text.size(), [](std::size_t) { return 0; })) {
    out.emplace_back(text.substr(run.start, run.end - run.start));
  }
  return out;
}

}  // namespace

TEST(TextLayout, ParagraphDirectionComesFromTheFirstStrongCharacter) {
  EXPECT_TRUE(bidi_paragraph(U"123 \u05E9\u05DC\u05D5\u05DD abc").right_to_left);
  EXPECT_FALSE(bidi_paragraph(U"123 abc \u05E9\u05DC\u05D5\u05DD").right_to_left);
  EXPECT_FALSE(bidi_paragraph(U"123 ...").right_to_left);
  EXPECT_TRUE(bidi_paragraph(U"abc", BaseDirection::RightToLeft).right_to_left);
  EXPECT_TRUE(has_right_to_left(U"a \u0645"));
  EXPECT_FALSE(has_right_to_left(U"abc \u0928\u092E"));
}

TEST(TextLayout, RunsComeInDisplayOrder) {
  // "marhaba 123 kayfa?" in Arabic: the first word at the right, the number in its place between.
  const std::u32string arabic = U"\u0645\u0631\u062D\u0628\u0627 123 \u0643\u064A\u0641\u061F";
  const auto runs = display_runs(arabic);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], U" \u0643\u064A\u0641\u061F");
  EXPECT_EQ(runs[1], U"123");
  EXPECT_EQ(runs[2], U"\u0645\u0631\u062D\u0628\u0627 ");
  // Hebrew ending in a question mark: the mark belongs to the right-to-left run, so it is drawn leftmost.
  const auto hebrew = display_runs(U"\u05DE\u05D4 \u05E9\u05DC\u05D5\u05DE\u05DA?");
  ASSERT_EQ(hebrew.size(), 1u);
  // A left-to-right paragraph keeps its Latin first and reverses only the Hebrew inside it.
  std::u32string mixed;
  for (const auto& run : display_runs(U"see \u05D0\u05D1\u05D2 now")) mixed += run;
  EXPECT_EQ(mixed, U"see \u05D0\u05D1\u05D2 now");
}

TEST(TextLayout, WhiteSpaceAtALineEndStaysAtTheFarEnd) {
  const std::u32string text = U"\u05D0\u05D1 abc ";
  const BidiParagraph bidi = bidi_paragraph(text);
  const auto runs = line_runs(text, bidi, scripts_of(text), 0, text.size(), [](std::size_t) { return 0; });
  // Right to left: the trailing space is drawn leftmost, then "abc", then the Hebrew.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].start, 6u);
  EXPECT_EQ(runs[1].start, 3u);
  EXPECT_EQ(runs.back().start, 0u);
}

TEST(TextLayout, ThaiBreaksBetweenWordsAndCjkNeverBeforeAClosingMark) {
  // "phasa thai pen phasa": words of 7, 4 and 4 characters.
  const std::u32string thai =
      U"\u0E20\u0E32\u0E29\u0E32\u0E44\u0E17\u0E22\u0E40\u0E1B\u0E47\u0E19\u0E20\u0E32\u0E29\u0E32";
  const auto thai_breaks = line_breaks(thai);
  EXPECT_TRUE(thai_breaks[7]);
  EXPECT_TRUE(thai_breaks[11]);
  EXPECT_FALSE(thai_breaks[1]);
  EXPECT_FALSE(thai_breaks[9]);  // never before a tone mark
  const std::u32string cjk = U"\u4F60\u597D\uFF0C\u4E16\u754C\u3002\u8FD9\u662F";
  const auto cjk_breaks = line_breaks(cjk);
  EXPECT_FALSE(cjk_breaks[2]);  // before U+FF0C
  EXPECT_FALSE(cjk_breaks[5]);  // before U+3002
  EXPECT_TRUE(cjk_breaks[3]);
  EXPECT_TRUE(cjk_breaks[6]);
  EXPECT_TRUE(cjk_breaks[1]);
  // Latin breaks after spaces only, as the words are written.
  const auto latin = line_breaks(U"ab cd");
  EXPECT_TRUE(latin[3]);
  EXPECT_FALSE(latin[1]);
}

TEST(TextLayout, CommonCharactersTakeTheScriptAroundThem) {
  const std::u32string text = U"(\u05D0\u05D1, abc) 12";
  const auto scripts = scripts_of(text);
  EXPECT_EQ(scripts[0], scripts[1]);   // the opening bracket takes the Hebrew after it
  EXPECT_EQ(scripts[3], scripts[1]);   // the comma the Hebrew before it
  EXPECT_EQ(scripts[10], scripts[5]);  // digits the Latin before them
  EXPECT_NE(scripts[1], scripts[5]);
  EXPECT_STREQ(language_of_script(scripts[1]), "he");
  EXPECT_EQ(language_of_script(scripts[5]), nullptr);
}
