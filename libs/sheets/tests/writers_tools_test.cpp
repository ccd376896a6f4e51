// LibreOffice opens what we write and shows the same cells.
#include <gtest/gtest.h>

#include "pellucora/sheets/workbook.hpp"
#include "pellucora/testing/support.hpp"
#include "sheets_peer.hpp"
#include "writers.hpp"

using namespace pellucora_sheets;
using pellucora_testing::TempDir;

namespace {

Workbook sample() {
  return {{"Data",
           {{std::string("name"), std::string("n"), std::string("when"), std::string("ok")},
            {std::string("a,b \"q\""), 1.5, DateTime{45322, false}, true},
            {},
            {std::string("Grüße 日本"), -42.0, DateTime{45351.5, true}, false},
            {Empty{}, 0.001, Empty{}, std::string("two\nlines")}}},
          {"second sheet", {{std::string("x")}}},
          {"data", {{2.0}}}};
}

// What LibreOffice shows: our CSV with LF line ends and the line break inside quotes. Dates and
// booleans show as such in both packages, through their number formats and data styles.
std::string expected_first_sheet() {
  return "name,n,when,ok\n\"a,b \"\"q\"\"\",1.5,2024-01-31,TRUE\n,,,\nGrüße 日本,-42,2024-02-29 12:00:00,FALSE"
         "\n,0.001,,\"two\nlines\"\n";
}

}  // namespace

TEST(WritersJudgedByLibreOffice, XlsxAndOdsShowTheSameCells) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  TempDir dir;
  for (const char* ext : {"xlsx", "ods"}) {
    const auto out = dir / (std::string("book.") + ext);
    const bool xlsx = std::string(ext) == "xlsx";
    const auto r = xlsx ? detail::write_xlsx(sample(), out) : detail::write_ods(sample(), out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sheets_peer::libreoffice_csv(out, dir / ext), expected_first_sheet()) << ext;
    EXPECT_EQ(sheets_peer::libreoffice_csv(out, dir / ext, 3), "2\n") << ext;
  }
}

// Line ends inside a cell (CR LF from XLSX's "_x000D_", a lone CR from old workbooks) become one
// paragraph per line, as LibreOffice itself writes them: opened again, the cell shows its lines
// and no empty ones between them.
TEST(WritersJudgedByLibreOffice, OdsCellsKeepTheirLinesWithoutCarriageReturns) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  TempDir dir;
  const auto out = dir / "lines.ods";
  const Workbook book = {{"S", {{std::string("ABC\r\nDEF"), std::string("a\rb"), std::string("x\ny")}}}};
  ASSERT_TRUE(detail::write_ods(book, out));
  const std::string content = detail::ods_content(book);
  EXPECT_EQ(content.find('\r'), std::string::npos);
  EXPECT_NE(content.find("<text:p>ABC</text:p><text:p>DEF</text:p>"), std::string::npos);
  EXPECT_EQ(sheets_peer::libreoffice_csv(out, dir / "csv"), "\"ABC\nDEF\",\"a\nb\",\"x\ny\"\n");
}
