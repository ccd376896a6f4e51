/*
 * Tests the writers' sheet-name rules, the exact ODS content and package layout, whole-file
 * conversion through convert_spreadsheet, and XLSX limits and round trips. Naming and XML
 * generation are tested directly through the detail functions, apart from file output. Round-trip
 * tests write with detail::write_xlsx or write_ods into a TempDir and read back through
 * read_workbook. They compare dump_workbook text, so each cell's kind and text are checked
 * together.
 */
#include <gtest/gtest.h>

#include <limits>

#include "pellucora/sheets/sheets.hpp"
#include "pellucora/sheets/workbook.hpp"
#include "pellucora/testing/support.hpp"
#include "workbook_dump.hpp"
#include "writers.hpp"

using namespace pellucora_sheets;
using pellucora_testing::TempDir;

TEST(XlsxSheetNames, CleansShortensAndMakesUniqueIgnoringAsciiCase) {
  // unique_sheet_name records each result in the vector it is given, so the same vector must be
  // reused for later calls to see the earlier names.
  std::vector<std::string> given;
  EXPECT_EQ(detail::unique_sheet_name("Data", given), "Data");
  // Data, data and DATA clash when ASCII case is ignored, so the suffixes count up from (2).
  EXPECT_EQ(detail::unique_sheet_name("data", given), "data (2)");
  EXPECT_EQ(detail::unique_sheet_name("DATA", given), "DATA (3)");
  // Apostrophes at the ends are stripped and / becomes _; when nothing is left, the name becomes
  // Sheet.
  EXPECT_EQ(detail::unique_sheet_name("'Q1/Q2'", given), "Q1_Q2");
  EXPECT_EQ(detail::unique_sheet_name("''", given), "Sheet");
  // Each of [ ] : * ? and backslash is replaced by an underscore, one for one.
  EXPECT_EQ(detail::unique_sheet_name("a[b]:c*d?e\\f", given), "a_b__c_d_e_f");
  const std::string long31(31, 'x');
  std::vector<std::string> names;
  // Names are cut to 31 characters. To fit a suffix, the base is shortened so the whole name stays
  // at 31: 27 + 4 for " (2)" and 26 + 5 for " (10)".
  EXPECT_EQ(detail::unique_sheet_name(long31 + "yyy", names), long31);
  EXPECT_EQ(detail::unique_sheet_name(long31, names), std::string(27, 'x') + " (2)");
  // These calls take (3) through (9), so the next clash gets (10).
  for (int n = 3; n <= 9; ++n) detail::unique_sheet_name(long31, names);
  EXPECT_EQ(detail::unique_sheet_name(long31, names), std::string(26, 'x') + " (10)");
  std::vector<std::string> wide;  // characters, not bytes
  EXPECT_EQ(detail::unique_sheet_name(std::string(40, 'a') + "", wide).size(), 31u);
  // 33 two-byte letters are cut to 31 letters, 62 bytes, so the cut falls between characters.
  EXPECT_EQ(detail::clean_sheet_name("ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ"), "ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ");
}

TEST(OdsContent, WritesEveryCellKindExactly) {
  // Sheet R&D has an empty first row, then a row of an Empty cell, 3, negative zero and 1e20. Its
  // last row holds text with XML specials and line breaks, a boolean and two dates. Sheet Empty
  // has no rows.
  Workbook book{{"R&D",
                 {{},
                  {Empty{}, 3.0, -0.0, 1e20},
                  {std::string("a<b>&\"c'\nnext\n"), true, DateTime{45322, false}, DateTime{45351.3541666667, true}}}},
                {"Empty", {}}};
  const std::string content = detail::ods_content(book);
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
      "xmlns:number=\"urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\">"
      "<office:automatic-styles>"
      "<number:date-style style:name=\"N1\"><number:year number:style=\"long\"/><number:text>-</number:text>"
      "<number:month number:style=\"long\"/><number:text>-</number:text><number:day number:style=\"long\"/>"
      "</number:date-style>"
      "<number:date-style style:name=\"N2\"><number:year number:style=\"long\"/><number:text>-</number:text>"
      "<number:month number:style=\"long\"/><number:text>-</number:text><number:day number:style=\"long\"/>"
      "<number:text> </number:text><number:hours number:style=\"long\"/><number:text>:</number:text>"
      "<number:minutes number:style=\"long\"/><number:text>:</number:text><number:seconds number:style=\"long\"/>"
      "</number:date-style>"
      "<number:boolean-style style:name=\"N3\"><number:boolean/></number:boolean-style>"
      "<style:style style:name=\"D\" style:family=\"table-cell\" style:data-style-name=\"N1\"/>"
      "<style:style style:name=\"DT\" style:family=\"table-cell\" style:data-style-name=\"N2\"/>"
      "<style:style style:name=\"B\" style:family=\"table-cell\" style:data-style-name=\"N3\"/>"
      "</office:automatic-styles>"
      "<office:body><office:spreadsheet>";
  // The manifest is fixed text, and checking its length pins it without repeating it here.
  EXPECT_EQ(detail::ods_manifest().size(), 369u);
  // The empty row still gets a table-row element, and -0 keeps its sign in office:value but
  // displays as 0. Each newline starts a new text:p, so the trailing one leaves an empty
  // paragraph. Serial 45322 is 2024-01-31, and 45351.3541666667 is 2024-02-29 plus 0.3541666667 ×
  // 24 = 8.5 hours, shown as 08:30:00.
  EXPECT_EQ(
      content,
      head +
          "<table:table table:name=\"R&amp;D\"><table:table-row></table:table-row><table:table-row>"
          "<table:table-cell/>"
          "<table:table-cell office:value-type=\"float\" office:value=\"3\"><text:p>3</text:p></table:table-cell>"
          "<table:table-cell office:value-type=\"float\" office:value=\"-0\"><text:p>0</text:p></table:table-cell>"
          "<table:table-cell office:value-type=\"float\" office:value=\"100000000000000000000\"><text:p>"
          "100000000000000000000</text:p></table:table-cell></table:table-row><table:table-row>"
          "<table:table-cell office:value-type=\"string\"><text:p>a&lt;b&gt;&amp;&quot;c'</text:p><text:p>next"
          "</text:p><text:p></text:p></table:table-cell>"
          "<table:table-cell table:style-name=\"B\" office:value-type=\"boolean\" office:boolean-value=\"true\">"
          "<text:p>TRUE</text:p>"
          "</table:table-cell>"
          "<table:table-cell table:style-name=\"D\" office:value-type=\"date\" office:date-value=\"2024-01-31\">"
          "<text:p>2024-01-31"
          "</text:p></table:table-cell>"
          "<table:table-cell table:style-name=\"DT\" office:value-type=\"date\" "
          "office:date-value=\"2024-02-29T08:30:00\"><text:p>"
          "2024-02-29 08:30:00</text:p></table:table-cell></table:table-row></table:table>"
          "<table:table table:name=\"Empty\"></table:table>"
          "</office:spreadsheet></office:body></office:document-content>");
}

TEST(OdsPackage, StartsWithTheStoredMediaType) {
  TempDir dir;
  const auto out = dir / "out.ods";
  ASSERT_TRUE(detail::write_ods({{"S", {{1.0}}}}, out));
  const std::string bytes = pellucora_testing::read_file(out);
  ASSERT_GT(bytes.size(), 80u);
  // This checks the ZIP local file header. After the signature, bytes 8 and 9 hold the method,
  // zero meaning stored. The 30-byte header is followed by the 8-byte name mimetype, and with no
  // extra field the content starts at byte 38.
  EXPECT_EQ(bytes.substr(0, 4), "PK\x03\x04");
  EXPECT_EQ(bytes[8], 0);  // method: stored
  EXPECT_EQ(bytes[9], 0);
  EXPECT_EQ(bytes.substr(30, 8), "mimetype");
  EXPECT_EQ(bytes.substr(38, 46), "application/vnd.oasis.opendocument.spreadsheet");
}

TEST(ConvertSpreadsheet, CsvToCsvAndTsvKeepsTheTexts) {
  TempDir dir;
  pellucora_testing::write_file(dir / "in.csv", "name,n\r\n\"a,b\",1.50\r\n,\r\nx\ty,007\r\n");
  ASSERT_TRUE(convert_spreadsheet(dir / "in.csv", dir / "out.csv", SheetFormat::Csv));
  // 1.50 is rewritten as 1.5 while 007 keeps its zeros. The row of two empty fields becomes an
  // empty line, and a tab inside a CSV field needs no quotes.
  EXPECT_EQ(pellucora_testing::read_file(dir / "out.csv"), "name,n\r\n\"a,b\",1.5\r\n\r\nx\ty,007\r\n");
  ASSERT_TRUE(convert_spreadsheet(dir / "in.csv", dir / "out.tsv", SheetFormat::Tsv));
  // In TSV the comma no longer needs quotes, but the tab does.
  EXPECT_EQ(pellucora_testing::read_file(dir / "out.tsv"), "name\tn\r\na,b\t1.5\r\n\r\n\"x\ty\"\t007\r\n");
}

TEST(ConvertSpreadsheet, ReportsUnreadableInputsAndWritesNothing) {
  TempDir dir;
  auto r = convert_spreadsheet(dir / "missing.csv", dir / "out.csv", SheetFormat::Csv);
  ASSERT_FALSE(r);
  // The error is the system's message for the missing input, and no output file is created.
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "out.csv"));
  std::filesystem::create_directory(dir / "folder.csv");
  // A directory whose name ends in .csv is refused as input too.
  EXPECT_FALSE(convert_spreadsheet(dir / "folder.csv", dir / "out.csv", SheetFormat::Csv));
  // An upper-case extension on content of no known format gives the detection message.
  pellucora_testing::write_file(dir / "junk.XLSX", "not a workbook");
  r = convert_spreadsheet(dir / "junk.XLSX", dir / "out.csv", SheetFormat::Csv);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot detect file format");
}

TEST(XlsxWriter, RefusesCellsBeyondTheGrid) {
  TempDir dir;
  // Columns run from 0 to 16383, so index 16384 is one past the grid.
  Sheet wide{"W", {std::vector<Cell>(16385)}};
  wide.rows[0][16384] = 1.0;
  auto r = detail::write_xlsx({wide}, dir / "w.xlsx");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Row or column exceeds Excel's allowed limits (1,048,576 x 16,384).");
  // 70000 rows fit, but a row of 65537 cells is refused with a different message from the first
  // case.
  Sheet far{"F", std::vector<std::vector<Cell>>(70000)};
  far.rows.back() = std::vector<Cell>(65537);
  far.rows.back().back() = 1.0;
  r = detail::write_xlsx({far}, dir / "f.xlsx");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "too many columns for XLSX");
}

// What our XLSX holds comes back cell for cell: texts with XML specials, control
// characters, a literal escape-like sequence and blanks at the ends; numbers in
// their exact shortest form; dates with their formats.
TEST(XlsxWriter, CellsComeBackExactly) {
  TempDir dir;
  // The texts include blanks at the start, XML specials, control characters and _x0041_, which
  // must come back as written rather than as A.
  const Workbook book = {
      {"Data",
       {{std::string(" lead"), std::string("a<b>&\"c\""), std::string("tab\there\nline\rcr\x01"),
         std::string("_x0041_ and _x00zz_")},
        {0.1 + 0.2, 1e20, -0.0, 123456789012.0},
        {DateTime{45000.5, true}, DateTime{45000, false}, true, false},
        {}},
       },
      {"data", {{std::string("x")}}}};
  const auto out = dir / "book.xlsx";
  ASSERT_TRUE(detail::write_xlsx(book, out));
  auto back = read_workbook(out);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].name, "Data");
  // The second sheet is renamed because data clashes with Data when case is ignored.
  EXPECT_EQ((*back)[1].name, "data (2)");
  Workbook expected = book;
  expected[0].rows.pop_back();  // a row without cells is not written, and nothing follows it
  expected[1].name = "data (2)";
  EXPECT_EQ(dump_workbook(*back), dump_workbook(expected));
}

TEST(XlsxWriter, RefusesTextsLongerThanExcelHoldsAndWritesNotANumberAsAnError) {
  TempDir dir;
  // 32768 ASCII characters is one over the limit.
  auto r = detail::write_xlsx({{"S", {{std::string(32768, 'a')}}}}, dir / "long.xlsx");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "String exceeds Excel's limit of 32,767 characters.");
  // Characters count, not bytes: 32,767 two-byte letters fit.
  std::string wide;
  // 32767 copies of é make 65534 bytes but only 32767 characters, which is within the limit.
  for (int i = 0; i < 32767; ++i) wide += "é";
  ASSERT_TRUE(detail::write_xlsx({{"S", {{wide, std::numeric_limits<double>::quiet_NaN()}}}}, dir / "ok.xlsx"));
  auto back = read_workbook(dir / "ok.xlsx");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)[0].rows[0][0], Cell(wide));
  // The NaN written beside the text reads back as the string #Num.
  EXPECT_EQ((*back)[0].rows[0][1], Cell(std::string("#Num")));
}

// The XLSX writer names a whole workbook's sheets by the same rule, in time that grows with their number.
TEST(XlsxSheetNames, AWorkbookOfManySheetsGetsTheSameNamesQuickly) {
  const std::string long31(31, 'x');
  const std::vector<std::string> names = {"Data", "data",       "Data (2)",     "Data (4)", "DATA",
                                          "Data", "''",         "Sheet",        "sheet",    long31,
                                          long31, long31 + "z", "Data (2) (2)", "data (2)"};
  std::vector<std::string> given;
  detail::SheetNames workbook;
  // SheetNames::take must give, in order, the same names as unique_sheet_name with one shared
  // vector, including for names that already carry a suffix, such as Data (2) (2).
  for (const auto& n : names) EXPECT_EQ(workbook.take(n), detail::unique_sheet_name(n, given)) << n;
  detail::SheetNames many;
  std::string last;
  // The first take returns Data and the n-th returns Data (n), so the last of 100000 is Data
  // (100000).
  for (int i = 0; i < 100000; ++i) last = many.take("Data");
  EXPECT_EQ(last, "Data (100000)");
}
