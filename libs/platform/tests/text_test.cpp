/*
 * Tests the platform text helpers: UTF-8 checking, repair, encoding and decoding, cutting by code
 * points, number spelling, line splitting, white space and column widths. Several tests use
 * `is_valid_utf8` and `count_code_points` to check what other helpers return. A cut result must
 * stay valid UTF-8 and hold exactly the asked number of code points.
 */
#include "pellucora/platform/text.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace pellucora_platform;

TEST(Utf8, ValidityFollowsTheStandard) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},        // emoji
      {"\xC0\xAF", false},               // overlong "/"
      {"\xED\xA0\x80", false},           // surrogate
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"\xE2\x82", false},               // truncated
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyReplacesEachBadByte) {
  // Each byte that starts no valid sequence becomes its own three-byte replacement character, so
  // one bad byte gives one replacement.
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated sequence counts as two bad bytes here, so it gives two replacements, not one.
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(Cut, CountsCodePointsNotBytes) {
  const std::string e140(140, 'e');
  EXPECT_EQ(cut_with_ellipsis(e140, 140), e140);
  const std::string e141(141, 'e');
  // With 141 characters against a limit of 140, the result is 139 kept characters plus the
  // three-byte ellipsis, which makes 140 code points.
  const std::string cut = cut_with_ellipsis(e141, 140);
  EXPECT_EQ(count_code_points(cut), 140u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
  std::string accents;
  for (int i = 0; i < 141; ++i) accents += "\xC3\xA9";
  // Each unit here is two bytes, so a cut by bytes would split a character; counting code points
  // keeps the result whole and valid.
  const std::string cut2 = cut_with_ellipsis(accents, 140);
  EXPECT_EQ(count_code_points(cut2), 140u);
  EXPECT_TRUE(is_valid_utf8(cut2));
}

TEST(Cut, EchoedValuesAreBoundedWholeCodePoints) {
  const std::string fits(kEchoChars, 'p');
  EXPECT_EQ(echo_value(fits), fits);
  // Four-byte characters and bytes that are no UTF-8, megabytes of them.
  for (const std::string unit : {std::string("\xF0\x9F\x98\x80"), std::string("\xFF"), std::string("a\xC3\xA9")}) {
    std::string huge;
    while (huge.size() < 5'000'000) huge += unit;
    // Each unit ends whole on the way to five megabytes, so every case is cut from the front to
    // `kEchoChars` code points, the last of them the ellipsis.
    const std::string cut = echo_value(huge);
    EXPECT_EQ(count_code_points(cut), kEchoChars);
    EXPECT_TRUE(is_valid_utf8(cut));
    EXPECT_TRUE(cut.ends_with("\xE2\x80\xA6"));
  }
}

TEST(Cut, QuotedValuesOfAMessageAreCutEachAlone) {
  const std::string huge(1'000'000, 'k');
  const std::string cut = cut_quoted_values("unknown field `" + huge + "`, expected `a` or `b`; `" + huge);
  // Only the first backquoted value is closed and long, so only it is cut; `a` and `b` are short,
  // and the final backquote opens a value that never closes, so its text stays whole.
  EXPECT_EQ(cut, "unknown field `" + echo_value(huge) + "`, expected `a` or `b`; `" + huge);
  EXPECT_EQ(count_code_points(echo_value(huge)), kEchoChars);
  // A short value is left byte for byte, even when it holds a byte that is not UTF-8.
  EXPECT_EQ(cut_quoted_values("no `x\xFF` here"), "no `x\xFF` here") << "short values keep their bytes";
  EXPECT_EQ(cut_quoted_values(""), "");
}

TEST(Numbers, ShortestRoundTripText) {
  EXPECT_EQ(shortest_double(1.0), "1");
  EXPECT_EQ(shortest_double(0.1), "0.1");
  EXPECT_EQ(shortest_float(595.2756f), "595.2756");
}

TEST(Numbers, NotANumberIsSpelledOneWayEverywhere) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN of either sign, through every formatter and both decimal forms, spells the same way, while
  // infinities keep their sign.
  for (const std::string& text :
       {shortest_double(nan), shortest_double(-nan), shortest_float(static_cast<float>(nan)),
        shortest_float(-static_cast<float>(nan)), decimal_text(nan, DecimalForm::Plain),
        decimal_text(-nan, DecimalForm::WithFraction)})
    EXPECT_EQ(text, "NaN");
  EXPECT_EQ(shortest_double(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(shortest_float(-std::numeric_limits<float>::infinity()), "-inf");
}

TEST(Lines, SplitAtLineFeedsDroppingCarriageReturns) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines("a\r\nb\nc"), (V{"a", "b", "c"}));
  // A final line feed ends the last line and adds no empty line after it; an empty line between
  // two others is kept.
  EXPECT_EQ(split_lines("a\n\nb\n"), (V{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\rb\n"), (V{"a\rb"}));  // a lone CR is not a line end
  EXPECT_EQ(split_lines(""), V{});
}

TEST(Utf8, EncodingReadsBackAtEachLength) {
  struct Case {
    char32_t c;
    std::string bytes;
  } cases[] = {
      {U'A', "A"},
      {0xE9, "\xC3\xA9"},
      {0x20AC, "\xE2\x82\xAC"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_utf8(out, c.c);
    EXPECT_EQ(out, "x" + c.bytes) << static_cast<std::uint32_t>(c.c);
    std::size_t i = 1;
    // Decoding starts after the leading "x" and must leave the index just past the character it
    // read.
    EXPECT_EQ(next_code_point(out, i), c.c);
    EXPECT_EQ(i, out.size());
  }
}

TEST(Utf8, UnicodeSpaceIsTheWhiteSpaceProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_unicode_space(c)) << static_cast<std::uint32_t>(c);
  }
  // Zero-width characters and the byte-order mark are not white space.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x200B, 0x2027, 0x202A, 0x2060, 0x3001, 0xFEFF}) {
    EXPECT_FALSE(is_unicode_space(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(Columns, WideCountTwoAndCombiningMarksNone) {
  // A wide character measuring one column means no UTF-8 character table is loaded, and the width
  // checks below would fail, so the test is skipped.
  if (pellucora_platform::code_point_width(U'\u65E5') == 1)
    GTEST_SKIP() << "SKIPPED: no UTF-8 character table (C.UTF-8)";
  struct Case {
    std::string text;
    std::size_t width;
  };
  const Case cases[] = {
      {"abc", 3},
      {"\xE6\x97\xA5\xE6\x9C\xAC", 4},  // 日本: wide
      {"e\xCC\x81", 1},                 // e + combining acute
      {"\xEF\xBC\xA1", 2},              // full-width A
      {"\xF0\x9F\x98\x80", 2},          // an emoji
      {"\xE2\x80\x8B", 0},              // zero-width space
      {"a\xFF", 2},                     // an invalid byte is one replacement character
  };
  for (const auto& c : cases) EXPECT_EQ(pellucora_platform::display_width(c.text), c.width) << c.text;

  const std::string mixed =
      "a\xE6\x97\xA5\xE6\x9C\xAC"
      "e\xCC\x81x";  // a日本éx: 1+2+2+1+1 columns
  EXPECT_EQ(pellucora_platform::first_columns(mixed, 0), "");
  // 'a' takes one column and the next character two, which would make 3 > 2, so the cut stops
  // before it.
  EXPECT_EQ(pellucora_platform::first_columns(mixed, 2), "a");  // 日 would make 3
  EXPECT_EQ(pellucora_platform::first_columns(mixed, 3), "a\xE6\x97\xA5");
  // Six columns end right after the 'e', and its zero-width combining mark stays with it.
  EXPECT_EQ(pellucora_platform::first_columns(mixed, 6),
            "a\xE6\x97\xA5\xE6\x9C\xAC"
            "e\xCC\x81");  // the mark stays
  EXPECT_EQ(pellucora_platform::first_columns(mixed, 99), mixed);
}

TEST(Utf8Check, FindsTheFirstBadSequence) {
  struct Case {
    std::string text;
    std::int64_t at;
  } cases[] = {
      {"plain ascii text that is long enough", -1},
      {"\xF0\x9F\x98\x80 ok", -1},
      {"overlong \xC0\xAF", 9},
      {"surrogate \xED\xA0\x80", 10},
      {"cut \xE2\x82", 4},
      {"above \xF4\x90\x80\x80", 6},
      {"lone \x80", 5},
  };
  // The expected offset is the byte where the bad sequence begins, for example 9 after "overlong "
  // and 4 after "cut ", and -1 when the whole text is valid.
  for (const auto& c : cases) EXPECT_EQ(first_invalid_utf8(c.text), c.at) << c.text;
}
