// LibreOffice judges the XLSB fixture the tests build: it must read the same cells.
#include <gtest/gtest.h>

#include "pellucora/sheets/workbook.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/testing/xlsb_builder.hpp"
#include "sheets_peer.hpp"

using namespace pellucora_sheets;

TEST(XlsbJudgedByLibreOffice, TheBuiltWorkbookReadsTheSame) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  pellucora_testing::TempDir dir;
  const auto path = dir / "kinds.xlsb";
  pellucora_testing::write_file(path, pellucora_testing::xlsb::every_record_kind());
  auto ours = read_workbook(path);
  ASSERT_TRUE(ours) << ours.error();
  // LibreOffice shows the first sheet's first two rows: the record framing, RK
  // numbers, reals, errors, booleans and the three kinds of text. It applies no
  // number format from the fixture's small style part (so the dates show their
  // day numbers) and drops formula records that carry no formula tokens, which
  // our reader reads by their cached values.
  const std::string theirs = sheets_peer::libreoffice_csv(path, dir.path());
  ASSERT_FALSE(theirs.empty()) << "LibreOffice could not read the XLSB fixture";
  EXPECT_EQ(theirs, "7,12.34,1.5,45322,45351.5\n#DIV/0!,TRUE,inline,Grüße,rich\n");
  const auto& rows = ours->front().rows;
  ASSERT_GE(rows.size(), 2u);
  std::string mine;
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      if (c) mine += ',';
      const Cell& cell = rows[r][c];
      mine += std::holds_alternative<DateTime>(cell) ? number_text(std::get<DateTime>(cell).serial)
              : cell == Cell(std::string("#Div0"))   ? std::string("#DIV/0!")
                                                     : cell_text(cell);
    }
    mine += '\n';
  }
  EXPECT_EQ(mine, theirs);
}
