/*
 * Tests reading and writing delimited text: row ends, the choice of delimiter, quotes, carriage
 * returns, byte-order marks and bad bytes, quoting on output, round trips, the cell budget, and a
 * file read in 1 MiB pieces matching the same text read whole.
 */
#include <gtest/gtest.h>

#include "pellucora/sheets/workbook.hpp"
#include "pellucora/testing/support.hpp"

using namespace pellucora_sheets;
using Rows = std::vector<std::vector<Cell>>;

namespace {
// Reads text as a sheet named "s" and returns only its rows; meant for inputs that read
// successfully.
Rows rows_of(std::string_view text, std::string_view ext = "csv") { return read_delimited(text, ext, "s")->rows; }
Cell s(const char* t) { return std::string(t); }
}  // namespace

TEST(DelimitedReader, FinalLineEndAddsNoRowButAnEmptyLineIsARow) {
  EXPECT_EQ(rows_of("a,b\n1,2\n"), (Rows{{s("a"), s("b")}, {1.0, 2.0}}));
  EXPECT_EQ(rows_of("a,b\n\n1,2\n"), (Rows{{s("a"), s("b")}, {Empty{}}, {1.0, 2.0}}));
  EXPECT_TRUE(rows_of("").empty());
}

// The delimiter comes from the first line: "x;y;z" picks the semicolon, so "2,5" stays text; one
// tab against one comma picks the comma; a tsv file uses the tab whatever the line holds; a txt
// file with a tab picks it.
TEST(DelimitedReader, ChoosesTheDelimiterFromTheFirstLine) {
  EXPECT_EQ(rows_of("x;y;z\n1;2,5;3"), (Rows{{s("x"), s("y"), s("z")}, {1.0, s("2,5"), 3.0}}));
  EXPECT_EQ(rows_of("a\tb,c\n"), (Rows{{s("a\tb"), s("c")}}));  // a tie never gives the tab
  EXPECT_EQ(rows_of("a,b,c\n1\t2\n", "tsv"), (Rows{{s("a,b,c")}, {1.0, 2.0}}));
  EXPECT_EQ(rows_of("a\tb\n", "txt"), (Rows{{s("a"), s("b")}}));
}

TEST(DelimitedReader, HandlesQuotes) {
  // A doubled quote inside quotes is one quote, a quote inside an unquoted field is kept, an
  // unclosed quote runs to the end of the text, and text after a closing quote joins the field.
  EXPECT_EQ(rows_of("\"42\",\"\",\"a,b\",\"say \"\"hi\"\"\"\n"), (Rows{{s("42"), Empty{}, s("a,b"), s("say \"hi\"")}}));
  EXPECT_EQ(rows_of("ab\"c,d\n"), (Rows{{s("ab\"c"), s("d")}}));
  EXPECT_EQ(rows_of("a,\"open\nstill,open"), (Rows{{s("a"), s("open\nstill,open")}}));
  EXPECT_EQ(rows_of("\"a\"b,c"), (Rows{{s("ab"), s("c")}}));
}

TEST(DelimitedReader, CarriageReturnsEndRowsOutsideQuotesOnly) {
  // A bare CR, CR LF and LF each end a row; inside quotes all of them are kept as text.
  EXPECT_EQ(rows_of("a\rb\r\nc\n"), (Rows{{s("a")}, {s("b")}, {s("c")}}));
  EXPECT_EQ(rows_of("\"x\r\ny\"\n"), (Rows{{s("x\r\ny")}}));
}

TEST(DelimitedReader, DropsOnlyTheFirstByteOrderMarkAndReplacesBadBytes) {
  // Only a byte-order mark at the very start is dropped; one later in the text stays, and a byte
  // that is not valid UTF-8 becomes the replacement character.
  EXPECT_EQ(rows_of("\xEF\xBB\xBF" "a,\xEF\xBB\xBF" "b\n"), (Rows{{s("a"), s("\xEF\xBB\xBF" "b")}}));
  EXPECT_EQ(rows_of("a\xFF\n"), (Rows{{s("a\xEF\xBF\xBD")}}));
}

TEST(WriteDelimited, QuotesOnlyWhereNeededAndEndsEveryRowWithCrLf) {
  const Rows rows{{1.0, Empty{}, 2.0, Empty{}, Empty{}},
                  {s("a,b"), s("say \"hi\""), s("tab\there"), s("line\nend"), s("")},
                  {},
                  {Empty{}, Empty{}},
                  {true, DateTime{45000.5, true}, DateTime{45000, false}, s(" =1"), s("007")}};
  // Trailing empty cells are dropped, so the first row writes "1,,2"; an empty and an all-empty
  // row each give a bare CR LF; only the delimiter, a quote or a line end forces quotes, so a tab
  // is quoted only when it is the delimiter; dates go out as text.
  EXPECT_EQ(write_delimited(rows, ','),
            "1,,2\r\n\"a,b\",\"say \"\"hi\"\"\",tab\there,\"line\nend\",\r\n\r\n\r\n"
            "TRUE,2023-03-15 12:00:00,2023-03-15, =1,007\r\n");
  EXPECT_EQ(write_delimited({{s("a,b"), s("tab\there")}}, '\t'), "a,b\t\"tab\there\"\r\n");
}

TEST(WriteDelimited, ReadsBackTheSameTexts) {
  const Rows rows{{s("x"), 1.5, s("a\"b"), DateTime{45000, false}, s("12")}};
  // The round trip keeps each cell's text but not its kind, as the two checks below show.
  const Rows back = rows_of(write_delimited(rows, ','));
  ASSERT_EQ(back.size(), 1u);
  ASSERT_EQ(back[0].size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(cell_text(back[0][i]), cell_text(rows[0][i]));
  EXPECT_EQ(back[0][4], Cell(12.0));                   // text that looks like a number comes back a number
  EXPECT_EQ(back[0][3], Cell(std::string("2023-03-15")));  // and a date comes back as text
}

TEST(DelimitedReader, StopsAtTheCellBudgetInsteadOfExhaustingMemory) {
  // 20,000,000 commas make a single row of 20,000,001 fields, over the 16,000,000 cell budget, so
  // the read fails with this message instead of building the row.
  const std::string commas(20'000'000, ',');
  auto sheet = read_delimited(commas, "csv", "s");
  ASSERT_FALSE(sheet);
  EXPECT_EQ(sheet.error(), "the workbook holds more than 16,000,000 cells, more than the converter keeps in memory");
}

// A delimited file is read from disk a mebibyte at a time: a quote pair, a CR LF, a character of
// two to four bytes or a bad byte that falls across the cut reads as it does when the text is
// read whole.
TEST(DelimitedReader, AFileReadInPiecesReadsAsTheWholeText) {
  pellucora_testing::TempDir dir;
  constexpr std::size_t kPiece = 1u << 20;
  const std::string patterns[] = {
      "\"q\"\"r\",s\r\nt\r\n",
      "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80,\xFF\xC3,\xE4\xB8,z\n",
      "a\rb\r\n\"x\r\ny\"\r",
  };
  for (const std::string& pattern : patterns) {
    // The pattern starts back bytes before the 1 MiB mark, so with back running from 1 to the
    // pattern's length the cut falls at every position inside it.
    for (std::size_t back = 1; back <= pattern.size(); ++back) {
      std::string text = "\xEF\xBB\xBFname,value\n";
      while (text.size() + 40 < kPiece - back) text += "alpha beta,\"gamma, delta\",42\n";
      text += std::string(kPiece - back - text.size(), 'y');
      text += pattern;
      text += "last,row\n";
      const auto path = dir / "pieces.csv";
      pellucora_testing::write_file(path, text);
      const auto book = read_workbook(path);
      ASSERT_TRUE(book.has_value()) << book.error();
      ASSERT_EQ(book->size(), 1u);
      // The file keeps its three-byte mark, so the whole-text read starts after it, and "pieces"
      // is the sheet name read_workbook is expected to take from the file stem.
      const auto whole = read_delimited(std::string_view(text).substr(3), "csv", "pieces");
      ASSERT_TRUE(whole.has_value());
      EXPECT_EQ(book->front().name, "pieces");
      EXPECT_TRUE(book->front().rows == whole->rows) << "pattern " << &pattern - patterns << ", cut " << back;
    }
  }
}
