#include "pellucora/draw/text_layout.hpp"

#include <gtest/gtest.h>

#include <map>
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
  EXPECT_TRUE(has_right_to_left(U"a \uFEFC"));
  EXPECT_FALSE(has_right_to_left(U"a \uFEFF b"));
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

// A run takes the face that has all of its own letters and signs, preferring the one most of them
// would get alone; a cluster stays in one face; what no face of the run has falls back alone.
TEST(TextLayout, FacesAreChosenPerRunAndClusterNotPerCharacter) {
  // Faces by what they hold: 0 the document's Latin face, 1 a face with some Tamil letters only
  // (as Noto Sans Grantha), 2 the Tamil face, 3 a face with Arabic tatweel only (as Noto Sans Adlam),
  // 4 the Arabic face, 5 a face with the Devanagari danda only (as Noto Sans Bengali), 6 Devanagari.
  const std::map<int, std::u32string> holds = {
      {0, U"abc "},
      {1, U"\u0BAA\u0BB5"},
      {2, U"\u0BAA\u0BB5\u0BB2\u0BCD\u0BBF\u0BC1 "},
      {3, U"\u0640"},
      {4, U"\u0628\u0633\u0645\u0640 "},
      {5, U"\u0964"},
      {6, U"\u0905\u0917\u094D\u0928\u093F\u0951\u0964 "},
  };
  // Alone, a character takes the first face that holds it.
  const auto alone_face = [&](char32_t c) {
    for (const auto& [face, chars] : holds) {
      if (chars.find(c) != std::u32string::npos) return face;
    }
    return -1;
  };
  const auto has = [&](int face, char32_t c) { return holds.at(face).find(c) != std::u32string::npos; };
  struct Case {
    std::u32string text;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      // Tamil "pavi" and "vali": the letters Grantha has still come from the Tamil face.
      {U"\u0BAA\u0BB5\u0BBF \u0BB5\u0BB2\u0BBF", {2, 2, 2, 2, 2, 2, 2}},
      // Arabic with tatweel, then Latin: tatweel from the Arabic face.
      {U"\u0628\u0640\u0633\u0645 abc", {4, 4, 4, 4, 4, 0, 0, 0}},
      // Devanagari with a Vedic accent and the danda, both from the Devanagari face.
      {U"\u0905\u0917\u094D\u0928\u093F\u0951 \u0964", {6, 6, 6, 6, 6, 6, 6, 6}},
      // A mark the run's face lacks stays with its base's face where that has it: none has U+0301
      // here, so it falls back alone (to nothing).
      {U"ab\u0301c", {0, 0, -1, 0}},
  };
  for (const Case& c : cases) {
    const auto scripts = scripts_of(c.text);
    const auto faces = run_faces(
        c.text, scripts, [&](std::size_t i) { return alone_face(c.text[i]); }, has);
    EXPECT_EQ(faces, c.want) << std::string(c.text.begin(), c.text.end()).size();
  }
}

// A long paragraph is resolved in pieces, each as its lines would be: the levels are those of the
// same text resolved in short, and the paragraph's direction is its first strong character's.
TEST(TextLayout, LongParagraphsResolveInPiecesWithTheSameLevels) {
  const std::u32string unit = U"abc \u05D0\u05D1\u05D2 123 ";  // 12 characters
  std::u32string text;
  while (text.size() < 50000) text += unit;
  const BidiParagraph whole = bidi_paragraph(text);
  std::u32string three = unit + unit + unit;
  const BidiParagraph reference = bidi_paragraph(three);
  ASSERT_EQ(whole.levels.size(), text.size());
  EXPECT_FALSE(whole.right_to_left);
  for (std::size_t i = unit.size(); i + unit.size() < text.size(); ++i) {
    ASSERT_EQ(whole.levels[i], reference.levels[unit.size() + i % unit.size()]) << i;
  }
  // Isolates nested deeply and many in a row keep every character's level within bounds.
  std::u32string isolates = U"\u05D0 ";
  for (int i = 0; i < 100000; ++i) isolates += i % 3 == 2 ? U"\u2069" : U"\u2067a";
  const BidiParagraph nested = bidi_paragraph(isolates);
  ASSERT_EQ(nested.levels.size(), isolates.size());
  EXPECT_TRUE(nested.right_to_left);
  EXPECT_EQ(paragraph_direction(U"\u2066\u05D0\u2069 abc"), BaseDirection::LeftToRight);
  EXPECT_EQ(paragraph_direction(U"123 \u05D0"), BaseDirection::RightToLeft);
  EXPECT_EQ(paragraph_direction(U"123"), BaseDirection::Auto);
}

// Lao, Khmer and Burmese are written without spaces between words, like Thai: their lines break
// between dictionary words, never inside a cluster (never after a Khmer COENG or before a sign).
TEST(TextLayout, LaoKhmerAndBurmeseBreakBetweenWords) {
  struct Case {
    const char* name;
    std::u32string text;
  };
  const std::vector<Case> cases = {
      // "human beings are born with freedom" and the like, in each script.
      {"lao",
       U"\u0EA1\u0EB0\u0E99\u0EB8\u0E94\u0E97\u0EB1\u0E87\u0EAB\u0EBC\u0EB2\u0E8D\u0EC0\u0E81\u0EB5\u0E94"
       U"\u0EA1\u0EB2\u0EA1\u0EB5\u0EAA\u0EB4\u0E94\u0EC0\u0EAA\u0EA5\u0EB5\u0E9E\u0EB2\u0E9A"},
      {"khmer",
       U"\u1798\u1793\u17BB\u179F\u17D2\u179F\u1791\u17B6\u17C6\u1784\u17A2\u179F\u17CB\u1780\u17BE\u178F"
       U"\u1798\u1780\u1798\u17B6\u1793\u179F\u17C1\u179A\u17B8\u1797\u17B6\u1796"},
      {"myanmar",
       U"\u101C\u1030\u1010\u102D\u102F\u1004\u103A\u1038\u101E\u100A\u103A\u1010\u1030\u100A\u102E"
       U"\u101C\u103D\u1010\u103A\u101C\u1015\u103A\u101E\u1031\u102C\u1002\u102F\u100F\u103A"},
  };
  for (const Case& c : cases) {
    const auto breaks = line_breaks(c.text);
    std::size_t inside = 0;
    for (std::size_t i = 1; i < c.text.size(); ++i) {
      if (!breaks[i]) continue;
      ++inside;
      EXPECT_FALSE(continues_cluster(c.text[i])) << c.name << " at " << i;
      EXPECT_NE(c.text[i - 1], U'\u17D2') << c.name << " at " << i;  // COENG joins the next consonant
      EXPECT_NE(c.text[i - 1], U'\u1039') << c.name << " at " << i;  // so does the Burmese virama
    }
    EXPECT_GE(inside, 2u) << c.name;
  }
}

// Khmer's repetition sign repeats the word before it: no line starts with it, whatever ICU's
// dictionary offers, as with Thai's and Lao's signs. Tibetan lines may end after a tsheg, Ethiopic
// ones after a wordspace; grapheme clusters keep a letter with its marks.
TEST(TextLayout, RepetitionSignsStayWithTheirWordAndEveryScriptBreaks) {
  // ផ្សេងៗ តិចៗ ល្អៗ ធំៗ ដទៃៗ ក្មេងៗ ថ្មីៗ, as in "various", "little by little", "good ones".
  const std::u32string khmer =
      U"\u1795\u17D2\u179F\u17C1\u1784\u17D7\u178F\u17B7\u1785\u17D7\u179B\u17D2\u17A2\u17D7\u1792\u17C6\u17D7"
      U"\u178A\u1791\u17C3\u17D7\u1780\u17D2\u1798\u17C1\u1784\u17D7\u1790\u17D2\u1798\u17B8\u17D7";
  const auto khmer_breaks = line_breaks(khmer);
  std::size_t breaks = 0;
  for (std::size_t i = 1; i < khmer.size(); ++i) {
    if (khmer[i] == U'\u17D7') {
      EXPECT_FALSE(khmer_breaks[i]) << i;
    }
    breaks += khmer_breaks[i];
  }
  EXPECT_GE(breaks, 3u);  // between the words
  const std::u32string tibetan =
      U"\u0F56\u0F7C\u0F51\u0F0B\u0F61\u0F72\u0F42\u0F0B\u0F66\u0F90\u0F51\u0F0B";  // བོད་ཡིག་སྐད་
  const auto tibetan_breaks = line_breaks(tibetan);
  EXPECT_TRUE(tibetan_breaks[4]);
  EXPECT_TRUE(tibetan_breaks[8]);
  const std::u32string amharic = U"\u12E8\u1230\u12CD\u1361\u120D\u1305";  // የሰው፡ልጅ
  EXPECT_TRUE(line_breaks(amharic)[4]);
  const auto clusters = grapheme_starts(tibetan);
  EXPECT_TRUE(clusters[0]);
  EXPECT_FALSE(clusters[1]);  // the vowel sign over its letter
  EXPECT_FALSE(clusters[9]);  // the subjoined letter under its head
}

// Korean is set in words, as Word and LibreOffice set it: a line ends only after the space between
// two words, never between the syllables of one, nor between a word and the Latin letters,
// digits, brackets or ideographs written onto it. Chinese and Japanese still break between their
// ideographs and kana.
TEST(TextLayout, KoreanLinesBreakOnlyBetweenWords) {
  struct Case {
    const char* name;
    std::u32string text;
    std::vector<std::size_t> breaks;  // where a line may start
  };
  const std::vector<Case> cases = {
      // 모든 인간은 태어날 때부터 자유로우며
      {"sentence",
       U"\uBAA8\uB4E0 \uC778\uAC04\uC740 \uD0DC\uC5B4\uB0A0 \uB54C\uBD80\uD130 \uC790\uC720\uB85C\uC6B0\uBA70",
       {3, 7, 11, 15}},
      // USB를 (괄호)안에 漢字를: Latin letters, brackets and ideographs joined to a word stay with it
      // (the ideographs between themselves break as Chinese does)
      {"mixed", U"USB\uB97C (\uAD04\uD638)\uC548\uC5D0 \u6F22\u5B57\uB97C", {5, 12, 13}},
      // 한글은 2024년에: digits too; an ideographic space ends a word
      {"digits", U"\uD55C\uAE00\uC740\u30002024\uB144\uC5D0", {4}},
      // A word of conjoining jamo (한글 written decomposed) has no break inside.
      {"jamo", U"\u1112\u1161\u11AB\u1100\u1173\u11AF \u1100\u1161", {7}},
      // Chinese and Japanese keep breaking between characters.
      {"chinese", U"\u4EBA\u4EBA\u751F\u800C\u81EA\u7531", {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto breaks = line_breaks(c.text);
    std::vector<std::size_t> found;
    for (std::size_t i = 1; i < c.text.size(); ++i) {
      if (breaks[i]) found.push_back(i);
    }
    EXPECT_EQ(found, c.breaks);
  }
}
