/*
 * Checks sheets_to_document, which turns a workbook into document blocks. A lone sheet becomes one
 * table with no heading, so its name is not used. Several sheets each get a level-2 heading with
 * the sheet name, followed by a table only when the sheet has rows.
 */
#include "pellucora/documents/workbook_document.hpp"

#include <gtest/gtest.h>

using namespace pellucora_documents;
using pellucora_sheets::Cell;
using pellucora_sheets::DateTime;
using pellucora_sheets::Empty;

namespace {
Runs run(const char* text) { return {TextRun{text}}; }
}  // namespace

TEST(SheetsToDocument, OneSheetIsJustATableWithTrailingEmptiesDropped) {
  const pellucora_sheets::Workbook book{
      {"Ignored", {{std::string("a"), Empty{}, 1.5, Empty{}}, {Empty{}, Empty{}}, {}, {true, DateTime{45000.5, true}}}}};
  const auto blocks = sheets_to_document(book);
  ASSERT_EQ(blocks.size(), 1u);
  // Trailing empty cells are dropped from each row, so an all-empty row becomes an empty row.
  // Cells are written as text: true becomes TRUE, and the half day in 45000.5 becomes the 12:00:00
  // time part.
  EXPECT_EQ(blocks[0], DocBlock::table({{run("a"), run(""), run("1.5")}, {}, {}, {run("TRUE"), run("2023-03-15 12:00:00")}}));
}

TEST(SheetsToDocument, SeveralSheetsGetHeadingsAndEmptySheetsOnlyTheirHeading) {
  const pellucora_sheets::Workbook book{{"First", {{std::string("x")}}}, {"Empty", {}}};
  const auto blocks = sheets_to_document(book);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], DocBlock::heading(2, run("First")));
  EXPECT_EQ(blocks[1], DocBlock::table({{run("x")}}));
  EXPECT_EQ(blocks[2], DocBlock::heading(2, run("Empty")));
}
