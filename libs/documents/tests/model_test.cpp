/*
 * Tests for DocumentBuilder, which is fed in calls and returns blocks. Text goes in through
 * push_text_run and is closed into a block by finish_paragraph, optionally with a kind, a level
 * and a flag. Tables are bracketed by start_table and finish_table, with start_table_row and
 * finish_table_cell inside. finish_document, called on the builder as an rvalue, hands back the
 * finished blocks. The tests pin down how same-style runs merge, how empty paragraphs are dropped,
 * kept or counted, and how cell paragraphs and nested tables flatten into runs.
 */
#include "pellucora/documents/model.hpp"

#include <gtest/gtest.h>

using pellucora_documents::BlockKind;
using pellucora_documents::DocBlock;
using pellucora_documents::DocumentBuilder;
using pellucora_documents::Runs;
using pellucora_documents::TextRun;

namespace {

// A TextRun is its text and then two style flags; plain clears both, and bold sets only the first.
TextRun plain(std::string t) { return {std::move(t), false, false}; }
TextRun bold(std::string t) { return {std::move(t), true, false}; }

// The empty run with both flags set leaves no run behind. "d" does not join "ab" because the bold
// "c" stands between them, so only neighbouring runs merge.
TEST(DocumentBuilder, JoinsOnlyWithTheLastRunOfTheSameStyle) {
  DocumentBuilder b;
  b.push_text_run("a", false, false);
  b.push_text_run("b", false, false);
  b.push_text_run("c", true, false);
  b.push_text_run("", true, true);
  b.push_text_run("d", false, false);
  b.finish_paragraph();
  auto blocks = std::move(b).finish_document();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].runs, (Runs{plain("ab"), bold("c"), plain("d")}));
}

// Traced: the two opening empties are dropped, the single empty between the heading and the item
// stays as one empty paragraph, and the two after the item are gone.
TEST(DocumentBuilder, LeadingEmptyParagraphsVanishMiddleOnesStayTrailingOnesGo) {
  DocumentBuilder b;
  b.finish_paragraph();
  b.finish_paragraph();
  b.push_text_run("x", false, false);
  b.finish_paragraph({BlockKind::Heading, 2, false});
  b.finish_paragraph();
  b.push_text_run("y", false, false);
  b.finish_paragraph({BlockKind::ListItem, 0, true});
  b.finish_paragraph();
  b.finish_paragraph();
  auto blocks = std::move(b).finish_document();
  EXPECT_EQ(blocks, (std::vector<DocBlock>{DocBlock::heading(2, {plain("x")}), DocBlock::paragraph(),
                                           DocBlock::list_item(true, {plain("y")})}));
}

// An empty first paragraph adds no leading line feed, yet an empty last paragraph still leaves a
// trailing "\n" run, as the third case shows.
TEST(DocumentBuilder, CellParagraphsAreSeparatedByLineFeedRuns) {
  struct Case {
    std::vector<std::string> paragraphs;
    Runs cell;
  } cases[] = {
      {{"x", "y"}, {plain("x"), plain("\n"), plain("y")}},
      {{"", "y"}, {plain("y")}},
      {{"x", ""}, {plain("x"), plain("\n")}},
  };
  for (const auto& c : cases) {
    DocumentBuilder b;
    b.start_table();
    b.start_table_row();
    for (const auto& p : c.paragraphs) {
      b.push_text_run(p, false, false);
      b.finish_paragraph({BlockKind::Heading, 1, false});  // the kind does not matter in a cell
    }
    b.finish_table_cell();
    b.finish_table();
    auto blocks = std::move(b).finish_document();
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(blocks[0].rows.size(), 1u);
    EXPECT_EQ(blocks[0].rows[0], (std::vector<Runs>{c.cell}));
  }
}

// Text pushed after start_table but before any start_table_row is discarded together with its
// cell; only the row opened later is kept.
TEST(DocumentBuilder, ACellBeforeAnyRowIsLost) {
  DocumentBuilder b;
  b.start_table();
  b.push_text_run("lost", false, false);
  b.finish_paragraph();
  b.finish_table_cell();
  b.start_table_row();
  b.push_text_run("kept", false, false);
  b.finish_paragraph();
  b.finish_table_cell();
  b.finish_table();
  auto blocks = std::move(b).finish_document();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].rows, (std::vector<std::vector<Runs>>{{{plain("kept")}}}));
}

// The inner table's bold cells come out as plain runs, each row's cells joined by " | ", so the
// nested table's styling does not survive.
TEST(DocumentBuilder, NestedTableIsFlattenedIntoItsCell) {
  DocumentBuilder b;
  b.start_table();
  b.start_table_row();
  b.push_text_run("t", false, false);
  b.finish_paragraph();
  b.start_table();
  for (auto row : {std::pair{"a", "b"}, std::pair{"c", "d"}}) {
    b.start_table_row();
    for (const char* cell : {row.first, row.second}) {
      b.push_text_run(cell, true, false);
      b.finish_paragraph();
      b.finish_table_cell();
    }
  }
  b.finish_table();
  b.finish_table_cell();
  b.finish_table();
  auto blocks = std::move(b).finish_document();
  ASSERT_EQ(blocks.size(), 1u);
  // Each row on a line of its own, apart from the paragraph before it.
  EXPECT_EQ(blocks[0].rows[0][0], (Runs{plain("t"), plain("\n"), plain("a | b"), plain("\n"), plain("c | d")}));
}

// A table with no rows still yields a table block rather than vanishing.
TEST(DocumentBuilder, AnOuterTableWithoutRowsIsStillATable) {
  DocumentBuilder b;
  b.start_table();
  b.finish_table();
  auto blocks = std::move(b).finish_document();
  EXPECT_EQ(blocks, (std::vector<DocBlock>{DocBlock::table({})}));
}

// Both the unfinished "open" text and the table still open are discarded by finish_document,
// leaving only the paragraph that was finished.
TEST(DocumentBuilder, UnfinishedWorkIsDropped) {
  DocumentBuilder b;
  b.push_text_run("a", false, false);
  b.finish_paragraph();
  b.push_text_run("open", false, false);
  b.start_table();
  auto blocks = std::move(b).finish_document();
  EXPECT_EQ(blocks, (std::vector<DocBlock>{DocBlock::paragraph({plain("a")})}));
}

}  // namespace

// The first finish_paragraph closes "x"; the 1000 empties after it fold into one block with repeat
// 1000. The empty item breaks that run, so the next empty paragraph is a separate block.
TEST(DocumentBuilder, EmptyParagraphsInARowBecomeOneBlockThatCountsThem) {
  DocumentBuilder b;
  b.push_text_run("x", false, false);
  b.finish_paragraph();
  for (int i = 0; i < 1000; ++i) b.finish_paragraph();
  b.finish_paragraph({BlockKind::ListItem, 0, false});  // an empty item is not a paragraph
  b.finish_paragraph();
  b.push_text_run("y", false, false);
  b.finish_paragraph();
  auto blocks = std::move(b).finish_document();
  DocBlock run = DocBlock::paragraph();
  run.repeat = 1000;
  EXPECT_EQ(blocks, (std::vector<DocBlock>{DocBlock::paragraph({TextRun{"x"}}), run, DocBlock::list_item(false, {}),
                                           DocBlock::paragraph(), DocBlock::paragraph({TextRun{"y"}})}));
}
