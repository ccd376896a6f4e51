#include "pellucora/engine/subtitles.hpp"

#include <gtest/gtest.h>

using pellucora_engine::SubtitleFormat;

namespace {

std::string convert_ok(std::string_view in, SubtitleFormat f) {
  auto r = pellucora_engine::convert_subtitles(in, f);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : std::string();
}

}  // namespace

TEST(ParseTimestamp, ReadsFieldsAndFractions) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> ms;
  } cases[] = {
      {"00:01:02,5", 62'500},
      {"01:02.345", 62'345},
      {"00:00:01,05", 1'050},
      {"00:75:00,000", 4'500'000},
      {"100:00:00,000", 360'000'000},
      {"00:00:01,5000", std::nullopt},
      {"1,000", std::nullopt},
      {"00:00:01", std::nullopt},
      {"00:00:01,", std::nullopt},
      {"00:00:0a,100", std::nullopt},
      {"00::01,100", std::nullopt},
      {"1:2:3:4,000", std::nullopt},
      {"1234567890:00,000", std::nullopt},
      {"00:00:01,1a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pellucora_engine::parse_timestamp(c.text), c.ms) << c.text;
}

TEST(FormatTimestamp, PadsAndGrowsHours) {
  EXPECT_EQ(pellucora_engine::format_timestamp(62'345, ','), "00:01:02,345");
  EXPECT_EQ(pellucora_engine::format_timestamp(360'000'000 + 1, '.'), "100:00:00.001");
  EXPECT_EQ(pellucora_engine::format_timestamp(0, '.'), "00:00:00.000");
}

TEST(CleanCueText, DropsMarkupKeepsText) {
  struct Case {
    std::string_view in;
    bool keep;
    std::string_view out;
  } cases[] = {
      {"<font color=\"red\">Hi</font> <i>there</i>", true, "Hi <i>there</i>"},
      {"<font color=\"red\">Hi</font> <i>there</i>", false, "Hi there"},
      {"{\\an8}Top", true, "Top"},
      {"{laughs} ok", true, "{laughs} ok"},
      {"a < b and <3", true, "a < b and <3"},
      {"<00:00:01.500>word <c.yellow>x</c>", true, "word x"},
      {"<1 no colon>", true, "<1 no colon>"},
      {"<b>unclosed", true, "<b>unclosed"},
      {"tail <i", true, "tail <i"},
      {"{open", true, "{open"},
      {"<v Bob>Hello</v>", true, "Hello"},
      {"<I>upper</I>", true, "upper"},
  };
  for (const auto& c : cases) EXPECT_EQ(pellucora_engine::clean_cue_text(c.in, c.keep), c.out) << c.in;
}

TEST(ConvertSubtitles, SrtWithBomAndCrlfToVtt) {
  std::string in = "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\nworld\r\n\r\n";
  EXPECT_EQ(convert_ok(in, SubtitleFormat::Vtt), "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nHello\nworld\n\n");
}

TEST(ConvertSubtitles, VttSettingsAndIdentifiersAreDropped) {
  std::string in =
      "WEBVTT - title\n\nNOTE a comment\n\ncue-1\n00:01.000 --> 00:02.000 align:start position:10%\n"
      "1 &lt; 2 &amp; 3 &gt; 0 &lt;b&gt;x&lt;/b&gt;\n";
  EXPECT_EQ(convert_ok(in, SubtitleFormat::Srt),
            "1\n00:00:01,000 --> 00:00:02,000\n1 < 2 & 3 > 0 <b>x</b>\n\n");
  EXPECT_EQ(convert_ok(in, SubtitleFormat::Vtt),
            "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n1 &lt; 2 &amp; 3 > 0 <b>x</b>\n\n");
}

TEST(ConvertSubtitles, HundredHoursAndTags) {
  std::string in = "1\n100:00:00,000 --> 100:00:01,000\n<font color=\"red\">Hi</font> <i>there</i>\n";
  EXPECT_EQ(convert_ok(in, SubtitleFormat::Srt), "1\n100:00:00,000 --> 100:00:01,000\nHi <i>there</i>\n\n");
  EXPECT_EQ(convert_ok(in, SubtitleFormat::Vtt),
            "WEBVTT\n\n100:00:00.000 --> 100:00:01.000\nHi <i>there</i>\n\n");
  EXPECT_EQ(convert_ok(in, SubtitleFormat::Txt), "Hi there\n");
}

TEST(ConvertSubtitles, BadBlocksAreSkipped) {
  std::string in =
      "1\n00:00:01,5000 --> 00:00:02,000\nbad fraction\n\n"
      "2\n1,000 --> 00:00:02,000\nbad fields\n\n"
      "3\n00:00:01,000 -->\nno end\n\n"
      "4\n00:00:03,000 --> 00:00:04,000\n   \n\n"
      "5\n00:00:05,000 --> 00:00:06,000\n{\\an8}good {laughs}\n";
  EXPECT_EQ(convert_ok(in, SubtitleFormat::Srt), "1\n00:00:05,000 --> 00:00:06,000\ngood {laughs}\n\n");
}

TEST(ConvertSubtitles, TextSkipsRepeatsAndBlankLines) {
  std::string in =
      "1\n00:00:01,000 --> 00:00:02,000\n  Same line  \n\n"
      "2\n00:00:02,000 --> 00:00:03,000\nSame line\nNext\n\n"
      "3\n00:00:03,000 --> 00:00:04,000\n<b></b>\nSame line\n";
  EXPECT_EQ(convert_ok(in, SubtitleFormat::Txt), "Same line\nNext\nSame line\n");
}

TEST(ConvertSubtitles, SingleByteInputStaysSingleByte) {
  // "café" in Windows-1252 is not valid UTF-8; an entity turns into a character outside Latin-1.
  std::string in = "WEBVTT\n\n00:01.000 --> 00:02.000\ncaf\xE9 &lrm;ok\n";
  EXPECT_EQ(convert_ok(in, SubtitleFormat::Srt), "1\n00:00:01,000 --> 00:00:02,000\ncaf\xE9 ?ok\n\n");
}

TEST(ConvertSubtitles, Utf16WithByteOrderMarks) {
  std::string text = "1\r\n00:00:01,000 --> 00:00:02,000\r\n\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\r\n";
  std::u16string u = u"1\r\n00:00:01,000 --> 00:00:02,000\r\n\u00e9t\u00e9 \U0001F600\r\n";
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  for (char16_t c : u) {
    le += static_cast<char>(c & 0xFF);
    le += static_cast<char>(c >> 8);
    be += static_cast<char>(c >> 8);
    be += static_cast<char>(c & 0xFF);
  }
  const std::string want = "1\n00:00:01,000 --> 00:00:02,000\n\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\n\n";
  EXPECT_EQ(convert_ok(le + "x", SubtitleFormat::Srt), want);  // odd last byte ignored
  EXPECT_EQ(convert_ok(be, SubtitleFormat::Srt), want);
  // A lone surrogate becomes U+FFFD.
  std::string lone = "\xFF\xFE";
  for (char c : std::string_view("00:01.000 --> 00:02.000\n")) lone += {c, '\0'};
  lone += std::string("\x00\xD8", 2);
  EXPECT_EQ(convert_ok(lone, SubtitleFormat::Txt), "\xEF\xBF\xBD\n");
}

TEST(ConvertSubtitles, OldMacLineEndsAndManyBoms) {
  std::string in = "\xEF\xBB\xBF\xEF\xBB\xBF" "00:00:01,000 --> 00:00:02,000\rA\r\r00:00:03,000 --> 00:00:04,000\rB\r";
  EXPECT_EQ(convert_ok(in, SubtitleFormat::Txt), "A\nB\n");
}

TEST(ConvertSubtitles, NothingFound) {
  for (std::string_view in : {"WEBVTT", "WEBVTT\n", "", "just text\n\nmore", "\xFF\xFE"}) {
    auto r = pellucora_engine::convert_subtitles(in, SubtitleFormat::Srt);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error(), "no subtitles found in this file");
  }
}

TEST(ConvertSubtitles, RandomBytesNeverBreakTheReader) {
  std::uint32_t state = 7;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  const std::string alphabet = "0123456789:,.-> \n\r<>{}\\/ibuWEBVTT&;lt\xEF\xBB\xBF\xFF\xFE\xC3\xA9";
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    const std::size_t len = next() % 200;
    for (std::size_t i = 0; i < len; ++i) in += alphabet[next() % alphabet.size()];
    if (round % 3 == 0) in = "1\n00:00:01,000 --> 00:00:02,000\n" + in;
    for (auto f : {SubtitleFormat::Srt, SubtitleFormat::Vtt, SubtitleFormat::Txt}) {
      auto r = pellucora_engine::convert_subtitles(in, f);
      if (!r) {
        EXPECT_EQ(r.error(), "no subtitles found in this file");
      }
    }
  }
}

TEST(ConvertSubtitles, ATimingLineStartsACueWithoutABlankLineBefore) {
  struct Case {
    const char* in;
    const char* srt;
  } cases[] = {
      {"WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nfirst\n00:00:02.000 --> 00:00:03.000\nsecond\n",
       "1\n00:00:01,000 --> 00:00:02,000\nfirst\n\n2\n00:00:02,000 --> 00:00:03,000\nsecond\n\n"},
      // An SRT index right before the timing line belongs to the next cue.
      {"1\n00:00:01,000 --> 00:00:02,000\nfirst\n2\n00:00:02,000 --> 00:00:03,000\nsecond\n3\n"
       "00:00:03,000 --> 00:00:04,000\nthird\n",
       "1\n00:00:01,000 --> 00:00:02,000\nfirst\n\n2\n00:00:02,000 --> 00:00:03,000\nsecond\n\n"
       "3\n00:00:03,000 --> 00:00:04,000\nthird\n\n"},
      // A WebVTT identifier is not an index: only timing lines split the block.
      {"WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nline 1\n42\n00:00:02.000 --> 00:00:03.000 align:start\nsecond\n",
       "1\n00:00:01,000 --> 00:00:02,000\nline 1\n42\n\n2\n00:00:02,000 --> 00:00:03,000\nsecond\n\n"},
      // An arrow that is not a timing line is text, and a timing line with no text gives no cue.
      {"1\n00:00:01,000 --> 00:00:02,000\na --> b\n00:00:02,000 --> 00:00:03,000\n",
       "1\n00:00:01,000 --> 00:00:02,000\na --> b\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_ok(c.in, SubtitleFormat::Srt), c.srt) << c.in;
}

TEST(ConvertSubtitles, ABadTimingLineLosesOnlyWhatComesBeforeTheNextGoodOne) {
  struct Case {
    const char* in;
    const char* txt;
  } cases[] = {
      // A typo in the block's first timing line: the cues after it in the same block stay.
      {"1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n00:00:03,0000 --> 00:00:04,000\nB\n3\n"
       "00:00:05,000 --> 00:00:06,000\nC\n4\n00:00:07,000 --> 00:00:08,000\nD\n",
       "A\nC\nD\n"},
      // The same typo after a cue ends that cue; its index does not become text.
      {"1\n00:00:01,000 --> 00:00:02,000\nA\n2\n00:00:03,0000 --> 00:00:04,000\nB\n3\n"
       "00:00:05,000 --> 00:00:06,000\nC\n",
       "A\nC\n"},
      // The WebVTT parsing tests' arrows.vtt (w3c): arrow lines that are no timing lines before
      // and between the cues end the cue text, so the six cues read "text0" to "text5" alone, as
      // the test expects.
      {"WEBVTT\n\n-->\n00:00:00.000 --> 00:00:01.000\ntext0\nfoo-->\n00:00:00.000 --> 00:00:01.000\ntext1\n"
       "-->foo\n00:00:00.000 --> 00:00:01.000\ntext2\n--->\n00:00:00.000 --> 00:00:01.000\ntext3\n-->-->\n"
       "00:00:00.000 --> 00:00:01.000\ntext4\n00:00:00.000 --> 00:00:01.000\ntext5\n\n00:00:00.000 -a -->\n\n"
       "00:00:00.000 --a -->\n\n00:00:00.000 - -->\n\n00:00:00.000 -- -->\n",
       "text0\ntext1\ntext2\ntext3\ntext4\ntext5\n"},
      // In WebVTT a line holding "-->" ends the cue text even when it is no timing line; what
      // follows it up to the next timing line belongs to no cue.
      {"WEBVTT\n\n00:01.000 --> 00:02.000\nfirst\nthen --> now\nstray\n00:03.000 --> 00:04.000\nsecond\n",
       "first\nsecond\n"},
      // In SRT only a time before the arrow makes a damaged timing line: "10 --> 20 points" and
      // "2 --> the sequel" are text, as FFmpeg reads them; "00:00:07 --> ..." (no milliseconds)
      // ends the cue, and the lines up to the next good timing line go with it.
      {"1\n00:00:01,000 --> 00:00:02,000\nScore:\n10 --> 20 points\n\n2\n00:00:03,000 --> 00:00:04,000\nPart\n"
       "2 --> the sequel\n\n3\n00:00:05,000 --> 00:00:06,000\nbroken next\n00:00:07 --> 00:00:08,000\nlost\n"
       "4\n00:00:09,000 --> 00:00:10,000\nlast\n",
       "Score:\n10 --> 20 points\nPart\n2 --> the sequel\nbroken next\nlast\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_ok(c.in, SubtitleFormat::Txt), c.txt) << c.in;
}

TEST(ConvertSubtitles, AnArrowInCueTextIsEscapedInWebVtt) {
  const std::string in = "1\n00:00:01,000 --> 00:00:02,000\nthen --> now\n\n";
  const std::string vtt = convert_ok(in, SubtitleFormat::Vtt);
  EXPECT_EQ(vtt, "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nthen --&gt; now\n\n");
  // Read back, the cue keeps its text.
  EXPECT_EQ(convert_ok(vtt, SubtitleFormat::Srt), in);
}
