// Markdown as CommonMark and GFM readers take it: tables whose rows all have a cell for every
// column, lists set apart where CommonMark would run them together, and our own reader's character
// references, list markers and paragraphs. Also the merged cells of DOCX and ODT tables that the
// writers lay out column by column.
#include <gtest/gtest.h>

#include "describe.hpp"
#include "docx_fixture.hpp"
#include "odt_fixture.hpp"
#include "pellucora/documents/read.hpp"
#include "pellucora/documents/write.hpp"

using namespace pellucora_documents;
using pellucora_documents::testing::describe;

namespace {

TextRun plain(std::string t) { return {std::move(t), false, false}; }

DocBlock item(bool ordered, std::uint8_t level, const char* text, std::uint32_t number = 0, bool starts = false) {
  DocBlock b = DocBlock::list_item(ordered, {plain(text)});
  b.list_level = level;
  b.number = number;
  b.list_start = starts;
  return b;
}

std::string md(std::string_view text) { return describe(read_markdown(text).blocks); }

}  // namespace

// A GFM reader drops the cells of a row longer than the delimiter row: every row is written with
// as many cells as the widest one, the missing ones empty, and reads back so.
TEST(MarkdownTables, EveryRowHasTheWidestRowsCells) {
  const std::vector<DocBlock> blocks = {DocBlock::table({{{plain("Header")}},
                                                         {{plain("alpha")}, {plain("beta")}, {plain("gamma")}},
                                                         {{plain("x")}, {plain("y|z")}},
                                                         {}})};
  const std::string out = write_markdown(blocks);
  EXPECT_EQ(out, "| Header |  |  |\n| --- | --- | --- |\n| alpha | beta | gamma |\n| x | y\\|z |  |\n|  |  |  |\n\n");
  EXPECT_EQ(md(out), "T [Header] [] [] / [alpha] [beta] [gamma] / [x] [y|z] [] / [] [] []\n");
}

// A merged cell stands once, with an empty cell for each column it covers, so that every row has
// a cell per column: Word's spans and the columns a row leaves out before and after its cells,
// LibreOffice's covered and repeated cells.
TEST(MergedCells, EachCoveredColumnIsAnEmptyCell) {
  using pellucora_documents::testing::word_package;
  const auto tc = [](const std::string& pr, const std::string& text) {
    return "<w:tc>" + (pr.empty() ? std::string() : "<w:tcPr>" + pr + "</w:tcPr>") + "<w:p><w:r><w:t>" + text +
           "</w:t></w:r></w:p></w:tc>";
  };
  const std::string docx =
      word_package("<w:tbl><w:tr>" + tc("<w:gridSpan w:val=\"3\"/>", "Header") + "</w:tr><w:tr>" + tc("", "alpha") +
                   tc("<w:vMerge w:val=\"restart\"/>", "beta") + tc("", "gamma") + "</w:tr><w:tr>" + tc("", "a2") +
                   tc("<w:vMerge/>", "") + tc("", "g2") +
                   "</w:tr><w:tr><w:trPr><w:gridBefore w:val=\"1\"/><w:gridAfter w:val=\"1\"/></w:trPr>" +
                   tc("", "mid") + "</w:tr><w:tr>" + tc("<w:gridSpan w:val=\"99999\"/>", "wide") + "</w:tr></w:tbl>");
  const auto doc = read_docx(docx);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_EQ(doc->blocks.size(), 1u);
  const auto& rows = doc->blocks[0].rows;
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(describe({DocBlock::table({rows[0], rows[1], rows[2], rows[3]})}),
            "T [Header] [] [] / [alpha] [beta] [gamma] / [a2] [] [g2] / [] [mid] []\n");
  // A span no table has is bounded.
  EXPECT_EQ(rows[4].size(), 64u);

  using pellucora_documents::testing::odt_package;
  const auto cell = [](const std::string& attributes, const std::string& text) {
    return "<table:table-cell" + attributes + "><text:p>" + text + "</text:p></table:table-cell>";
  };
  const std::string odt = odt_package(
      "", "",
      "<table:table><table:table-column table:number-columns-repeated=\"3\"/><table:table-row>" +
          cell(" table:number-columns-spanned=\"3\"", "Header") +
          "<table:covered-table-cell/><table:covered-table-cell/></table:table-row><table:table-row>" +
          cell("", "alpha") + cell(" table:number-rows-spanned=\"2\"", "beta") + cell("", "gamma") +
          "</table:table-row><table:table-row>" + cell("", "a2") + "<table:covered-table-cell/>" + cell("", "g2") +
          "</table:table-row><table:table-row>" + cell(" table:number-columns-repeated=\"2\"", "") + cell("", "last") +
          "</table:table-row></table:table>");
  const auto read = read_odt(odt);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(describe(read->blocks), "T [Header] [] [] / [alpha] [beta] [gamma] / [a2] [] [g2] / [] [] [last]\n");
}

// Two lists that follow each other stay two: CommonMark runs them together unless the second
// changes its marker, so it takes the other one ("." and ")", "-" and "*"). A nested list that
// CommonMark would not let interrupt its parent's text (one starting at another number than 1,
// or with an empty first item) is set apart by a blank line.
TEST(MarkdownLists, WrittenAsCommonMarkReadsThem) {
  struct Case {
    const char* name;
    std::vector<DocBlock> blocks;
    std::string md;
  } cases[] = {
      {"numbered lists one after another",
       {item(true, 0, "a"), item(true, 0, "b"), item(true, 0, "c", 1, true), item(true, 0, "d"),
        item(true, 0, "e", 1, true)},
       "1. a\n2. b\n1) c\n2) d\n1. e\n"},
      {"numbers that do not go on by one", {item(true, 0, "a", 1), item(true, 0, "b", 5)}, "1. a\n5) b\n"},
      {"numbered lists parted by empty paragraphs",
       {item(true, 0, "a"), DocBlock::paragraph(), item(true, 0, "b", 1, true), DocBlock::paragraph({plain("p")}),
        item(true, 0, "c", 1, true)},
       "1. a\n\n\n\n1) b\n\np\n\n1. c\n"},
      {"bullets then numbers then bullets",
       {item(false, 0, "x"), item(true, 0, "a"), item(false, 0, "y")},
       "- x\n1. a\n- y\n"},
      {"nested list from 7",
       {item(true, 0, "First"), item(true, 0, "Second"), item(true, 1, "Third", 7)},
       "1. First\n2. Second\n\n   7. Third\n"},
      {"nested list from 1", {item(true, 0, "First"), item(true, 1, "sub")}, "1. First\n   1. sub\n"},
      {"empty nested item", {item(false, 0, "Second"), item(false, 1, "")}, "- Second\n\n   - \n"},
      {"nested under an empty item", {item(false, 0, ""), item(true, 1, "x", 3)}, "- \n   3. x\n"},
      {"lists of different source levels at one depth",
       {item(true, 1, "a", 1, true), item(true, 1, "b", 2), item(true, 0, "c", 5, true), item(true, 0, "d", 6)},
       "1. a\n2. b\n5) c\n6) d\n"},
      {"a shallower list after a deeper one under one item",
       {item(false, 0, "top"), item(true, 2, "a", 1, true), item(true, 1, "b", 5, true)},
       "- top\n   1. a\n   5) b\n"},
      {"two nested lists under one item",
       {item(false, 0, "top"), item(true, 1, "a"), item(true, 1, "b", 1, true), item(false, 0, "next"),
        item(true, 1, "c")},
       "- top\n   1. a\n   1) b\n- next\n   1. c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_markdown(c.blocks), c.md);
  }
  // Our reader takes the other marker as a new list too: numbering starts again.
  const auto back = read_markdown(write_markdown(cases[0].blocks)).blocks;
  ASSERT_EQ(back.size(), 5u);
  EXPECT_EQ(write_txt(back), "1. a\r\n2. b\r\n1. c\r\n2. d\r\n1. e\r\n");
}

// Entity and numeric character references are decoded as CommonMark decodes them: HTML's whole
// list of names, numbers in decimal and hexadecimal; no character, a surrogate or a number past
// Unicode gives U+FFFD; anything else, a code span and an escaped "&" stay as typed.
TEST(MarkdownReader, CharacterReferences) {
  struct Case {
    const char* md;
    const char* expect;
  } cases[] = {
      {"Fish &amp; chips &copy; 2024, &#169;, &#x41;BC, a&nbsp;b",
       "P Fish & chips \xC2\xA9 2024, \xC2\xA9, ABC, a\xC2\xA0"
       "b\n"},
      {"&NotNestedGreaterGreater; &ngE; &AElig; &Dcaron; &HilbertSpace; &DifferentialD; &frac34; &quot;&lt;&gt;",
       "P \xE2\xAA\xA2\xCC\xB8 \xE2\x89\xA7\xCC\xB8 \xC3\x86 \xC4\x8E \xE2\x84\x8B \xE2\x85\x86 \xC2\xBE \"<>\n"},
      {"&#0; &#xD800; &#X10FFFF; &#1114112; &#12345678; &#xabcdef0;",
       "P \xEF\xBF\xBD \xEF\xBF\xBD \xF4\x8F\xBF\xBF \xEF\xBF\xBD &#12345678; &#xabcdef0;\n"},
      {"&nosuch; &amp &; &#; &#x; & amp; &copy", "P &nosuch; &amp &; &#; &#x; & amp; &copy\n"},
      {"`&amp;` \\&amp; &ast;not emphasis&ast;", "P &amp; &amp; *not emphasis*\n"},
      {"# Caf&eacute;\n| &lt;a&gt; | &#124; |\n", "H1 Caf\xC3\xA9\nT [<a>] [|]\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(md(c.md), c.expect) << c.md;
}

// Only a list starting at 1 may interrupt a paragraph, and only with an item that holds something;
// a number of ten digits is no list number; lines that go on with an item's text join it.
TEST(MarkdownReader, ListsInterruptParagraphsAsCommonMarkLetsThem) {
  struct Case {
    const char* md;
    const char* expect;
  } cases[] = {
      {"In the year\n1984. It was cold.\n", "P In the year 1984. It was cold.\n"},
      {"Intro\n1. one\n2. two\n", "P Intro\nOL one\nOL two\n"},
      {"Intro\n2. two\n", "P Intro 2. two\n"},
      {"Intro\n-\n", "H2 Intro\n"},
      {"Intro\n- \nafter\n", "H2 Intro\nP after\n"},
      {"Intro\n1.\nafter\n", "P Intro 1. after\n"},
      {"Intro\n- item\n", "P Intro\nUL item\n"},
      {"- Second\n   7. Third\n", "UL Second 7. Third\n"},
      {"- Second\n   1. Third\n", "UL Second\nOL Third\n"},
      {"1. one\n2. two\n\n3. three\n", "OL one\nOL two\nOL three\n"},
      {"- a\nlazy\n- b\n", "UL a lazy\nUL b\n"},
      {"-\n  text\n", "UL text\n"},
      {"-\nnext\n", "UL \nP next\n"},
      {"1234567890. ten digits\n", "P 1234567890. ten digits\n"},
      {"123456789. nine digits\n", "OL nine digits\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(md(c.md), c.expect) << c.md;
  const auto nine = read_markdown("123456789. nine digits\n").blocks;
  ASSERT_EQ(nine.size(), 1u);
  EXPECT_EQ(nine[0].number, 123456789u);
}

// A list right after an item of the other kind begins where the item's text no longer goes on,
// whatever its number; inside the item's own text only "1." may begin one. A tab after a marker
// counts to the next multiple of four columns, as CommonMark reads it.
TEST(MarkdownReader, ListsAfterListsAndTabsAsCommonMarkReadsThem) {
  struct Case {
    const char* md;
    const char* txt;
  } cases[] = {
      {"- a\n5. b\n", "\xE2\x80\xA2 a\r\n5. b\r\n"},
      {"1. a\n- b\n7) c\n", "1. a\r\n\xE2\x80\xA2 b\r\n7. c\r\n"},
      {"- a\n  5. b\n", "\xE2\x80\xA2 a 5. b\r\n"},
      {"- a\n  1. b\n", "\xE2\x80\xA2 a\r\n    1. b\r\n"},
      {"1.\ttext\n2.\tmore\n", "1. text\r\n2. more\r\n"},
      {"-\tbullet\n\t- inner\n", "\xE2\x80\xA2 bullet\r\n    \xE2\x97\xA6 inner\r\n"},
      {"Intro\n2.\ttwo\n", "Intro 2.\ttwo\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_txt(read_markdown(c.md).blocks), c.txt) << c.md;
}
