#include "pdf_layout.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pellucora/draw/text.hpp"
#include "pellucora/draw/text_layout.hpp"
#include "pellucora/testing/support.hpp"

using namespace pellucora_documents;
using namespace pellucora_documents::pdf;

namespace {

// Every character is half the size wide, bold ones a little wider.
const TextWidth kHalf = [](std::u32string_view text, double size, bool bold, bool) {
  return static_cast<double>(text.size()) * size * (bold ? 0.6 : 0.5);
};

Runs plain(std::string text) { return {TextRun{std::move(text), false, false}}; }

std::vector<std::string> texts(const Page& page) {
  std::vector<std::string> out;
  for (const TextItem& item : page.items) out.push_back(item.text);
  return out;
}

}  // namespace

TEST(PdfLayout, HeadingThenParagraphAtTheTopOfAPage) {
  const auto pages = lay_out({DocBlock::heading(1, plain("Title")), DocBlock::paragraph(plain("Body")),
                              DocBlock::paragraph(plain("Next"))},
                             kHalf);
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(pages[0].items.size(), 3u);
  EXPECT_DOUBLE_EQ(pages[0].items[0].baseline, 88);
  EXPECT_DOUBLE_EQ(pages[0].items[0].size, 20);
  EXPECT_TRUE(pages[0].items[0].bold);
  EXPECT_DOUBLE_EQ(pages[0].items[1].baseline, 108);
  EXPECT_DOUBLE_EQ(pages[0].items[1].x, 56);
  // The cursor reached 117.35 after the paragraph: the next baseline is 11 below.
  EXPECT_NEAR(pages[0].items[2].baseline, 128.35, 1e-9);
}

TEST(PdfLayout, ColumnWidths) {
  const auto w = column_widths({10, 0});
  ASSERT_EQ(w.size(), 2u);
  EXPECT_NEAR(w[0], 402.5, 1e-9);
  EXPECT_NEAR(w[1], 80.5, 1e-9);
  const auto even = column_widths({0, 0, 0});
  for (double v : even) EXPECT_NEAR(v, 161, 1e-9);
}

TEST(PdfLayout, WrapsWordsKeepingTheirSpaces) {
  // 11 pt: 5.5 a character; width 50 holds 9 characters.
  const auto lines = wrap_text_lines(plain("aaa bbb ccc\tdd"), 11, 50, false, kHalf);
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(lines[0].pieces.size(), 2u);
  EXPECT_EQ(lines[0].pieces[0].text, "aaa ");
  EXPECT_DOUBLE_EQ(lines[0].pieces[1].x, 22);
  // The tab became four spaces: "ccc " and then three words of one space.
  ASSERT_EQ(lines[1].pieces.size(), 5u);
  EXPECT_EQ(lines[1].pieces[0].text, "ccc ");
  EXPECT_EQ(lines[1].pieces[3].text, " ");
  EXPECT_EQ(lines[1].pieces[4].text, "dd");
  EXPECT_DOUBLE_EQ(lines[1].pieces[4].x, 38.5);
  EXPECT_EQ(wrap_text_lines({}, 11, 50, false, kHalf).size(), 1u);
  const auto broken = wrap_text_lines(plain("a\n\nb"), 11, 50, false, kHalf);
  ASSERT_EQ(broken.size(), 3u);
  EXPECT_TRUE(broken[1].pieces.empty());
}

TEST(PdfLayout, VeryLongWordsBreakAsFullAsEachLineAllows) {
  // 100 characters of 5.5 points in lines of 50: 9 a line.
  const auto lines = wrap_text_lines(plain(std::string(100, 'x')), 11, 50, false, kHalf);
  ASSERT_EQ(lines.size(), 12u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].pieces.at(0).text.size(), 9u);
  EXPECT_EQ(lines.back().pieces.at(0).text.size(), 1u);
  // Even a line narrower than one character takes one character.
  const auto narrow = wrap_text_lines(plain("xyz"), 11, 2, false, kHalf);
  ASSERT_EQ(narrow.size(), 3u);
  EXPECT_EQ(narrow[0].pieces.at(0).text, "x");
  // A million characters break in linear time (a quadratic break takes minutes).
  const auto huge = wrap_text_lines(plain(std::string(1000000, 'x')), 11, 483, false, kHalf);
  EXPECT_EQ(huge.size(), 1000000u / 87 + 1);
}

// Numbered items count on their own: a numbered list after bullets starts at 1.
TEST(PdfLayout, ListMarkersCountEachKindOnItsOwn) {
  const auto pages = lay_out({DocBlock::list_item(false, plain("a")), DocBlock::list_item(false, plain("b")),
                              DocBlock::list_item(true, plain("c")), DocBlock::paragraph(plain("p")),
                              DocBlock::list_item(true, plain("d"))},
                             kHalf);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(texts(pages[0]), (std::vector<std::string>{"\u2022", "a", "\u2022", "b", "1.", "c", "p", "1.", "d"}));
  EXPECT_DOUBLE_EQ(pages[0].items[0].x, 60);
  EXPECT_DOUBLE_EQ(pages[0].items[1].x, 76);
}

// Headers and footers go in the margins of every page, the page marks filled in; one taller than its
// margin moves the body's edge; the first and even pages may have their own.
TEST(PdfLayout, MarginTextOnEveryPageWithItsPageNumbers) {
  const std::string page = "\xEE\x80\x80", count = "\xEE\x80\x81";  // the two marks in UTF-8
  PageMargins margins;
  margins.every = {{plain("Head")}, {plain("Page " + page + " of " + count)}};
  margins.first = MarginText{{}, {plain("First")}};
  margins.even = MarginText{{plain("Even one"), plain("Even two"), plain("Even three")}, {}};
  std::vector<DocBlock> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back(DocBlock::paragraph(plain("line")));
  auto pages = lay_out(blocks, kHalf, margin_areas(margins, kHalf));
  ASSERT_GE(pages.size(), 3u);
  // Page 1 has no header of its own and a one-line footer: the body keeps its margins.
  EXPECT_DOUBLE_EQ(pages[0].items[0].baseline, 56 + 11);
  // Three header lines (28 + 3 x 12.15 + 8 = 72.45) push page 2's body down.
  EXPECT_NEAR(pages[1].items[0].baseline, 72.45 + 11, 1e-9);
  EXPECT_DOUBLE_EQ(pages[2].items[0].baseline, 56 + 11);
  const std::size_t body_on_2 = pages[1].items.size();
  add_margin_text(pages, margins, kHalf);
  const std::string n = std::to_string(pages.size());
  EXPECT_EQ(texts(pages[0]).back(), "First");
  EXPECT_EQ(texts(pages[1]).size(), body_on_2 + 6);  // three lines of two words
  EXPECT_EQ(texts(pages[1])[body_on_2], "Even ");
  EXPECT_DOUBLE_EQ(pages[1].items[body_on_2].baseline, 28 + 9);
  const auto third = texts(pages[2]);
  EXPECT_EQ(std::vector<std::string>(third.end() - 5, third.end()),
            (std::vector<std::string>{"Head", "Page ", "3 ", "of ", n}));
  // The footer's one line ends 28 points above the bottom edge.
  EXPECT_NEAR(pages[2].items.back().baseline, 842 - 28 - 12.15 + 9, 1e-9);
}

TEST(PdfLayout, EmptyDocumentsAddNoPage) {
  EXPECT_TRUE(lay_out({}, kHalf).empty());
  EXPECT_TRUE(lay_out({DocBlock::paragraph()}, kHalf).empty());
}

TEST(PdfLayout, HeadingsNearTheBottomMoveToTheNextPage) {
  std::vector<DocBlock> blocks;
  // 44 one-line paragraphs: the cursor ends at 56 + 44 x 20.35 = 951.4 - that is
  // past one page, so count the lines of the first page instead.
  for (int i = 0; i < 34; ++i) blocks.push_back(DocBlock::paragraph(plain("line")));
  // After 34 paragraphs the cursor is at 56 + 34 x 20.35 = 747.9; a heading of
  // 13 pt would start at 755.7 and with its two body lines not fit.
  blocks.push_back(DocBlock::heading(3, plain("Late heading")));
  const auto pages = lay_out(blocks, kHalf);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].items.size(), 34u);
  EXPECT_DOUBLE_EQ(pages[1].items[0].baseline, 56 + 13);
}

TEST(PdfLayout, TablesRuleEveryCellAndContinueOnTheNextPage) {
  std::vector<TableRow> rows;
  rows.push_back({plain("a"), plain("b")});
  rows.push_back({plain("only one")});
  for (int i = 0; i < 60; ++i) rows.push_back({plain("row " + std::to_string(i)), plain("x")});
  const auto pages = lay_out({DocBlock::table(rows)}, kHalf);
  ASSERT_EQ(pages.size(), 2u);
  // The short row still gets two boxes.
  ASSERT_GE(pages[0].boxes.size(), 4u);
  EXPECT_DOUBLE_EQ(pages[0].boxes[2].y, pages[0].boxes[3].y);
  EXPECT_DOUBLE_EQ(pages[0].boxes[0].y, 60);
  EXPECT_DOUBLE_EQ(pages[0].items[0].baseline, 74);
  double total = 0;
  for (int c = 0; c < 2; ++c) total += pages[0].boxes[c].width;
  EXPECT_NEAR(total, 483, 1e-9);
  EXPECT_EQ(pages[1].boxes.front().y, 56);
  std::size_t drawn = 0;
  for (const Page& p : pages) {
    for (const TextItem& item : p.items) drawn += item.text.rfind("row ", 0) == 0;
  }
  EXPECT_EQ(drawn, 60u);
}

TEST(PdfLayout, ARowTallerThanAPageIsSplitAndLosesNoText) {
  Runs tall;
  for (int i = 0; i < 120; ++i) {
    if (i) tall.push_back(TextRun{"\n", false, false});
    tall.push_back(TextRun{"line" + std::to_string(i), false, false});
  }
  const auto pages = lay_out({DocBlock::paragraph(plain("before")), DocBlock::table({{tall, plain("b")}})}, kHalf);
  ASSERT_GE(pages.size(), 3u);
  std::size_t lines = 0;
  for (const Page& p : pages) {
    for (const TextItem& item : p.items) {
      lines += item.text.rfind("line", 0) == 0;
      EXPECT_LE(item.baseline, kBottom) << item.text;
    }
    for (const CellBox& box : p.boxes) EXPECT_LE(box.y + box.height, kBottom + 1e-9);
  }
  EXPECT_EQ(lines, 120u);
}

TEST(PdfLayout, FindsTheFontFilesThatExist) {
  const auto dir = std::filesystem::temp_directory_path() / ("pellucora-fonts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "arial.ttf") << "x";
  std::ofstream(dir / "arialbd.ttf") << "x";
  const auto found = find_font_files(dir, {"arial.ttf", "arialbd.ttf", "ariali.ttf", "arialbi.ttf"});
  EXPECT_EQ(found[0], dir / "arial.ttf");
  EXPECT_EQ(found[1], dir / "arialbd.ttf");
  EXPECT_FALSE(found[2].has_value());
  EXPECT_FALSE(found[3].has_value());
  std::filesystem::remove_all(dir);
}

TEST(PdfLayout, WindowsFontsComeFirstAndMissingStylesUseTheRegularFace) {
  pellucora_testing::TempDir dir;
  std::filesystem::create_directories(dir / "Fonts");
  std::ofstream(dir / "Fonts" / "arial.ttf") << "x";
  std::ofstream(dir / "Fonts" / "arialbd.ttf") << "x";
  {
    pellucora_testing::ScopedEnv env({{"WINDIR", dir.path().string()}});
    const auto files = choose_font_files();
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ((*files)[0], dir / "Fonts" / "arial.ttf");
    EXPECT_EQ((*files)[1], dir / "Fonts" / "arialbd.ttf");
    EXPECT_EQ((*files)[2], dir / "Fonts" / "arial.ttf");
    EXPECT_EQ((*files)[3], dir / "Fonts" / "arial.ttf");
    std::ofstream(dir / "Fonts" / "segoeui.ttf") << "x";
    EXPECT_EQ((*choose_font_files())[1], dir / "Fonts" / "segoeui.ttf");  // Segoe UI first; no bold file
  }
  // Without the Windows fonts a metric-compatible family installed here stands in.
  pellucora_testing::ScopedEnv env({{"WINDIR", (dir / "none").string()}});
  const auto files = choose_font_files();
  if (!files) GTEST_SKIP() << "SKIPPED: no Liberation, DejaVu or Noto Sans installed (scripts/setup.sh installs them)";
  for (const auto& f : *files) EXPECT_TRUE(std::filesystem::is_regular_file(f)) << f;
  EXPECT_NE((*files)[0], (*files)[1]);  // a real bold face
}

// Blank lines enough to fill a page add no page of their own, and the text after them starts at
// the top of the page it is on.
TEST(PdfLayout, TextAfterAPageOfBlankLinesIsOnThePage) {
  for (std::size_t blanks : {37u, 38u, 60u, 120u}) {
    std::vector<DocBlock> blocks(blanks, DocBlock::paragraph());
    blocks.push_back(DocBlock::paragraph(plain("after")));
    blocks.push_back(DocBlock::paragraph(plain("more")));
    const auto pages = lay_out(blocks, kHalf);
    std::vector<std::string> all;
    for (const Page& page : pages) {
      for (const TextItem& item : page.items) {
        all.push_back(item.text);
        EXPECT_LE(item.baseline, 786) << blanks << " " << item.text;
      }
    }
    EXPECT_EQ(all, (std::vector<std::string>{"after", "more"})) << blanks;
  }
}

namespace {

// A table wider than a page can show is refused before anything is laid out.
TEST(PdfLayout, ATableOfMoreColumnsThanAPageShowsIsRefused) {
  auto table_of = [](std::size_t columns) {
    return DocBlock::table({TableRow(columns, Runs{TextRun{"x"}}), TableRow(1, Runs{TextRun{"y"}})});
  };
  EXPECT_EQ(too_wide_table({DocBlock::paragraph({TextRun{"a"}}), table_of(kMaxTableColumns)}), std::nullopt);
  EXPECT_EQ(too_wide_table({table_of(2), table_of(20000)}),
            "a table has 20000 columns, more than the 60 a PDF page can show");
  auto pdf = write_text_pdf({table_of(kMaxTableColumns + 1)});
  ASSERT_FALSE(pdf.has_value());
  EXPECT_EQ(pdf.error(), "a table has 61 columns, more than the 60 a PDF page can show");
}

}  // namespace

// Lines of a paragraph holding right-to-left text say so, with their room, so that they are drawn
// whole from the right margin; a right-to-left list item has its marker at the right.
TEST(PdfLayout, RightToLeftParagraphsAndItemsKnowTheirDirection) {
  const auto pages = lay_out({DocBlock::paragraph(plain("plain words")),
                              DocBlock::paragraph(plain("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D and more")),
                              DocBlock::paragraph(plain("one \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D")),
                              DocBlock::list_item(false, plain("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"))},
                             kHalf);
  ASSERT_EQ(pages.size(), 1u);
  const auto& items = pages[0].items;
  ASSERT_EQ(items.size(), 9u);
  EXPECT_FALSE(items[0].direction.bidi);
  EXPECT_TRUE(items[2].direction.bidi);
  EXPECT_TRUE(items[2].direction.right_to_left);
  EXPECT_DOUBLE_EQ(items[2].line_start, 56);
  EXPECT_DOUBLE_EQ(items[2].direction.width, 483);
  EXPECT_TRUE(items[5].direction.bidi);
  EXPECT_FALSE(items[5].direction.right_to_left);  // its first strong character is Latin
  EXPECT_EQ(items[7].text, "\xE2\x80\xA2");
  EXPECT_DOUBLE_EQ(items[7].x, 595 - 60 - 5.5);  // the marker, mirrored
  EXPECT_TRUE(items[8].direction.right_to_left);
  // The item is indented from the right margin and its marker stands in the indent, clear of the
  // text's end.
  EXPECT_DOUBLE_EQ(items[8].line_start, 56);
  EXPECT_DOUBLE_EQ(items[8].line_start + items[8].direction.width, 595 - 76);
  EXPECT_GT(items[7].x, items[8].line_start + items[8].direction.width);
}

// The direction the file gives a paragraph decides it, whatever its first strong character; a
// paragraph in a script other than Latin, Greek and Cyrillic is laid out a line at a time too.
TEST(PdfLayout, TheFilesDirectionAndComplexScriptsLayLinesOutWhole) {
  DocBlock rtl = DocBlock::paragraph(plain("Wikipedia \xD9\x87\xD9\x8A"));
  rtl.direction = TextDirection::RightToLeft;
  DocBlock ltr = DocBlock::paragraph(plain("\xD9\x87\xD9\x8A Wikipedia"));
  ltr.direction = TextDirection::LeftToRight;
  DocBlock latin_rtl = DocBlock::heading(1, plain("Title"));
  latin_rtl.direction = TextDirection::RightToLeft;
  const auto pages = lay_out({rtl, ltr, DocBlock::paragraph(plain("Wikipedia \xD9\x87\xD9\x8A")), latin_rtl,
                              DocBlock::paragraph(plain("\xE0\xA4\xA8\xE0\xA4\xAE")),
                              DocBlock::paragraph(plain("\xCE\x91\xCE\xBB\xCF\x86\xCE\xB1 abc"))},
                             kHalf);
  ASSERT_EQ(pages.size(), 1u);
  const auto& items = pages[0].items;
  ASSERT_EQ(items.size(), 10u);
  EXPECT_TRUE(items[0].direction.right_to_left);
  EXPECT_FALSE(items[2].direction.right_to_left);
  EXPECT_TRUE(items[2].direction.bidi);
  EXPECT_FALSE(items[4].direction.right_to_left);  // nothing said: the Latin word decides
  EXPECT_TRUE(items[6].direction.bidi);
  EXPECT_TRUE(items[6].direction.right_to_left);
  EXPECT_TRUE(items[7].direction.bidi);  // Devanagari
  EXPECT_FALSE(items[7].direction.right_to_left);
  EXPECT_FALSE(items[8].direction.bidi);  // Greek and Latin: drawn piece by piece
}

// Chinese breaks between characters but never before a closing mark; Thai between its words.
TEST(PdfLayout, ScriptsWithoutSpacesBreakWhereTheirRulesAllow) {
  // Eleven characters a line at half the size each (5.5 points at size 11).
  const auto lines =
      wrap_text_lines(plain("\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE5\xA5\xBD\xE4"
                            "\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE3\x80\x82\xE4\xBD\xA0"),
                      11, 60.5, false, kHalf);
  ASSERT_EQ(lines.size(), 2u);
  // The full stop would be the twelfth character: it goes down with the one before it.
  std::string second;
  for (const auto& piece : lines[1].pieces) second += piece.text;
  EXPECT_EQ(second, "\xE4\xBD\xA0\xE3\x80\x82\xE4\xBD\xA0");
}

// Lines of every script start only where ICU's line breaker allows (after a Tibetan tsheg or an
// Ethiopic wordspace, never before Khmer's repetition sign), and a word longer than a line is cut
// between grapheme clusters only, never between a letter and its marks.
TEST(PdfLayout, LinesStartOnlyAtBreaksAndClusters) {
  const std::string tibetan =  // a clause of syllables, each ending in a tsheg, without a space
      "\xE0\xBD\xA0\xE0\xBD\x82\xE0\xBE\xB2\xE0\xBD\xBC\xE0\xBC\x8B\xE0\xBD\x96\xE0\xBC\x8B\xE0\xBD\x98\xE0\xBD"
      "\xB2\xE0\xBD\xA0\xE0\xBD\xB2\xE0\xBC\x8B\xE0\xBD\xA2\xE0\xBD\xB2\xE0\xBD\x82\xE0\xBD\xA6\xE0\xBC\x8B\xE0"
      "\xBD\xA2\xE0\xBE\x92\xE0\xBE\xB1\xE0\xBD\xB4\xE0\xBD\x91\xE0\xBC\x8B";
  const std::string amharic =
      "\xE1\x8B\xA8\xE1\x88\xB0\xE1\x8B\x8D\xE1\x8D\xA1\xE1\x88\x8D\xE1\x8C\x85\xE1\x8D\xA1"
      "\xE1\x88\x81\xE1\x88\x89\xE1\x8D\xA1";  // የሰው፡ልጅ፡ሁሉ፡
  const std::string khmer = "\xE1\x9E\x80\xE1\x9E\xBB\xE1\x9E\x84\xE1\x9E\x9A\xE1\x9F\x97";  // កុងរៗ
  const std::string devanagari =
      "\xE0\xA4\xB8\xE0\xA4\x82\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\x95\xE0\xA5\x83\xE0"
      "\xA4\xA4\xE0\xA4\xAE\xE0\xA5\x8D";  // संस्कृतम्
  std::string tibetan_long, amharic_long, khmer_long, devanagari_long;
  for (int i = 0; i < 8; ++i) {
    tibetan_long += tibetan, amharic_long += amharic, khmer_long += khmer, devanagari_long += devanagari;
  }
  for (const std::string& text : {tibetan_long, amharic_long, khmer_long, devanagari_long}) {
    const std::u32string chars = pellucora_draw::code_points(text);
    const std::vector<bool> allowed = pellucora_draw::line_breaks(chars);
    const std::vector<bool> clusters = pellucora_draw::grapheme_starts(chars);
    const bool one_word = text == devanagari_long;  // no break anywhere: cut between clusters
    for (double width = 20; width < 200; width += 7) {
      SCOPED_TRACE(width);
      const auto lines = wrap_text_lines(plain(text), 11, width, false, kHalf);
      ASSERT_GE(lines.size(), 2u);
      std::size_t at = 0;
      std::string joined;
      for (std::size_t l = 0; l < lines.size(); ++l) {
        if (l > 0 && at < chars.size()) {
          EXPECT_TRUE(clusters[at]) << at;
          if (!one_word && width >= 60) {
            EXPECT_TRUE(allowed[at]) << at;
          }
          EXPECT_NE(chars[at], U'\u17D7');
        }
        for (const auto& piece : lines[l].pieces) {
          at += pellucora_draw::code_points(piece.text).size();
          joined += piece.text;
        }
      }
      EXPECT_EQ(joined, text);
    }
  }
}
