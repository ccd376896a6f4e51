// XLSX and ODS readers on packages made in the test: hostile sizes and counts,
// far corners, and the odd forms other writers use.
#include <gtest/gtest.h>

#include "pellucora/containers/zip_parts.hpp"
#include <filesystem>
#include <utility>

#include "pellucora/sheets/sheets.hpp"
#include "pellucora/sheets/workbook.hpp"
#include "pellucora/testing/support.hpp"
#include "readers.hpp"
#include "sheet_builder.hpp"
#include "workbook_dump.hpp"

using namespace pellucora_sheets;
using pellucora_containers::ZipPart;

namespace {

// Zips the given parts into a package; when writing fails it returns an empty string, which every
// reader then has to reject with an error.
std::string package(std::initializer_list<ZipPart> parts) {
  auto zip = pellucora_containers::write_zip_package(std::vector<ZipPart>(parts), false);
  return zip ? *zip : std::string();
}

// The SpreadsheetML main namespace, which the helpers below bind both as the default namespace and
// to the "x:" prefix.
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// Builds a one-sheet XLSX named "One": rId1 points to the worksheet by a relative target and rId2
// to the shared strings by an absolute one, so both forms of target get resolved.
std::string xlsx(const std::string& sheet_data, const std::string& shared_strings = "") {
  const std::string workbook =
      "<workbook xmlns:r=\"r\"><sheets><sheet name=\"One\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  const std::string rels =
      "<Relationships><Relationship Id=\"rId1\" Type=\"http://x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"http://x/sharedStrings\" Target=\"/xl/sharedStrings.xml\"/></Relationships>";
  // Some writers bind SpreadsheetML to "x:" rather than to the default namespace.
  const std::string sheet = "<worksheet xmlns=\"" + std::string(kMain) + "\" xmlns:x=\"" + std::string(kMain) +
                            "\"><sheetData>" + sheet_data + "</sheetData></worksheet>";
  // The shared strings part is always written, even when `shared_strings` is empty, so a sheet
  // without "s" cells still has an (empty) table.
  const std::string sst = "<sst xmlns=\"" + std::string(kMain) + "\">" + shared_strings + "</sst>";
  return package({{"xl/workbook.xml", workbook},
                  {"xl/_rels/workbook.xml.rels", rels},
                  {"xl/worksheets/sheet1.xml", sheet},
                  {"xl/sharedStrings.xml", sst}});
}

// Wraps the given table elements in an ODS content part; the elements carry their prefixes but no
// namespace declarations.
std::string ods(const std::string& tables) {
  const std::string content =
      "<office:document-content><office:body><office:spreadsheet>" + tables + "</office:spreadsheet></office:body>"
      "</office:document-content>";
  // The "mimetype" part comes first, ahead of content.xml, as in ODF packages.
  return package({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}});
}

// Reads the bytes as the format `ext` names and returns the workbook's text dump, or "error: "
// plus the reader's message, so each test can compare one string.
std::string read(const std::string& bytes, const char* ext) {
  auto book = read_workbook_bytes(bytes, ext);
  return book ? dump_workbook(*book) : "error: " + book.error();
}

}  // namespace

TEST(XlsxReader, ReadsCellTypesAndTheFormsOtherWritersUse) {
  // The first row mixes every cell type with the "x:" prefix; its last two cells are empty and
  // appear nowhere in the dump. The second row is number 3, so row 2 dumps as an empty line and C3
  // is preceded by two empty cells.
  const std::string data =
      "<x:row><x:c t=\"s\"><x:v>1</x:v></x:c><x:c t=\"inlineStr\"><x:is><x:t>in</x:t><x:rPh><x:t>no</x:t></x:rPh></x:is>"
      "</x:c><x:c t=\"b\"><x:v>0</x:v></x:c><x:c t=\"e\"><x:v>#NAME?</x:v></x:c><x:c t=\"d\"><x:v>2024-01-31T10:00:00"
      "</x:v></x:c><x:c><x:v>1E+3</x:v></x:c><x:c/><x:c t=\"str\"><x:v/></x:c></x:row>"
      "<x:row r=\"3\"><x:c r=\"C3\" t=\"s\"><x:v>0</x:v></x:c></x:row>";
  // Shared string 1 joins its runs into "bc"; the inline string keeps "in" and drops the phonetic
  // "no"; boolean 0 is FALSE; "#NAME?" becomes "#Name"; a t="d" value stays text; "1E+3" is the
  // number 1000.
  EXPECT_EQ(read(xlsx(data, "<si><t>a</t></si><si><r><t>b</t></r><r><t>c</t></r></si>"), "xlsx"),
            "== One\nS:bc | S:in | B:FALSE | S:#Name | S:2024-01-31T10:00:00 | F:1000\n\nE | E | S:a\n");
}

TEST(XlsxReader, DecodesEscapedCharacters) {
  // "_x0001_" is the character 1, "_x005F_" an escaped underscore, so "_x005F_x0041_" reads as the
  // literal "_x0041_"; "_xZZ_" has no hex digits and stays as written; "_x0009_" is a tab and
  // "_x00e9_" is é.
  EXPECT_EQ(read(xlsx("<row><c t=\"inlineStr\"><is><t>a_x0001_b_x005F_x0041_ _xZZ_</t></is></c><c t=\"s\"><v>0</v></c>"
                      "<c t=\"str\"><v>_x00e9_</v></c></row>",
                      "<si><t>tab_x0009_</t></si>"),
                 "xlsx"),
            "== One\nS:a\x01" "b_x0041_ _xZZ_ | S:tab\t | S:é\n");
}

TEST(XlsxReader, KeepsFarCornersSparse) {
  // One value at A1 and one at XFD1048576: no billions of cells, just a long list of rows.
  auto book = read_workbook_bytes(
      xlsx("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"1048576\"><c r=\"XFD1048576\"><v>2</v></c></row>"),
      "xlsx");
  ASSERT_TRUE(book) << book.error();
  const auto& rows = book->front().rows;
  // Rows reach the last row number, 1,048,576, while the rows in between hold no cells.
  ASSERT_EQ(rows.size(), 1048576u);
  EXPECT_EQ(rows.front().size(), 1u);
  EXPECT_TRUE(rows[500000].empty());
  // Column XFD is column 16,384, so the last row is filled out to that width with empty cells
  // ahead of the value.
  EXPECT_EQ(rows.back().size(), 16384u);
  EXPECT_EQ(rows.back().back(), Cell(2.0));
}

TEST(XlsxReader, RefusesCellsBeyondTheGridAndDamagedParts) {
  // Row 1,048,577 is one past the last row.
  EXPECT_EQ(read(xlsx("<row r=\"1048577\"><c><v>1</v></c></row>"), "xlsx"),
            "error: a cell lies beyond the last row or column a workbook can hold (1,048,576 x 16,384)");
  // XFE is column 16,385, one past XFD.
  EXPECT_EQ(read(xlsx("<row><c r=\"XFE1\"><v>1</v></c></row>"), "xlsx"),
            "error: a cell lies beyond the last row or column a workbook can hold (1,048,576 x 16,384)");
  // "1A" puts the digits first, so it is no reference at all, and the error says damaged rather
  // than beyond the grid.
  EXPECT_EQ(read(xlsx("<row><c r=\"1A\"><v>1</v></c></row>"), "xlsx"), "error: the workbook is damaged: a cell has no valid reference");
  // The cell element is never closed; only the start of the message is checked.
  EXPECT_NE(read(xlsx("<row><c><v>1</v></row>"), "xlsx").find("error: malformed XML"), std::string::npos);
  // A zip signature followed by junk must still end in an error, whatever its text.
  EXPECT_EQ(read("PK\x03\x04 not really", "xlsx").rfind("error: ", 0), 0u);
}

TEST(OdsReader, ExpandsRepeatsOnlyWhereTheyHoldValues) {
  // A million rows of a million empty cells would be 10^12 cells; they hold no value, so only the
  // row with 1 is kept.
  const std::string huge_empty =
      "<table:table table:name=\"T\"><table:table-row><table:table-cell office:value-type=\"float\" office:value=\"1\"/>"
      "</table:table-row><table:table-row table:number-rows-repeated=\"1000000\"><table:table-cell "
      "table:number-columns-repeated=\"1000000\"/></table:table-row></table:table>";
  EXPECT_EQ(read(ods(huge_empty), "ods"), "== T\nF:1\n");
  // Two rows of three copies give six cells. Inside each: text:s c=2 is two spaces, the two
  // paragraphs join with a newline, text:tab is a tab, text:line-break a newline, and the
  // annotation's text is left out.
  const std::string repeated =
      "<table:table table:name=\"R\"><table:table-row table:number-rows-repeated=\"2\"><table:table-cell "
      "table:number-columns-repeated=\"3\" office:value-type=\"string\"><text:p>a<text:s text:c=\"2\"/>b</text:p>"
      "<text:p>c<text:tab/>d<text:line-break/>e</text:p><office:annotation><text:p>note</text:p></office:annotation>"
      "</table:table-cell></table:table-row></table:table>";
  // The dump writes each newline inside a cell as "\n", keeping one row per line.
  EXPECT_EQ(read(ods(repeated), "ods"),
            "== R\nS:a  b\\nc\td\\ne | S:a  b\\nc\td\\ne | S:a  b\\nc\td\\ne\n"
            "S:a  b\\nc\td\\ne | S:a  b\\nc\td\\ne | S:a  b\\nc\td\\ne\n");
}

TEST(OdsReader, StopsAMillionCopiesOfAValueOnAMillionRows) {
  // 1,000,000 rows of 16,384 valued cells are 16,384,000,000 cells, far above the 16,000,000 cell
  // budget, even though every cell lies within the grid.
  const std::string bomb =
      "<table:table table:name=\"B\"><table:table-row table:number-rows-repeated=\"1000000\"><table:table-cell "
      "table:number-columns-repeated=\"16384\" office:value-type=\"float\" office:value=\"1\"/></table:table-row>"
      "</table:table>";
  EXPECT_EQ(read(ods(bomb), "ods"),
            "error: the workbook holds more than 16,000,000 cells, more than the converter keeps in memory");
  // One row of a million valued columns passes the 16,384 column limit, so this fails on the grid
  // rather than on the budget.
  const std::string wide =
      "<table:table table:name=\"W\"><table:table-row><table:table-cell table:number-columns-repeated=\"1000000\" "
      "office:value-type=\"float\" office:value=\"1\"/></table:table-row></table:table>";
  EXPECT_EQ(read(ods(wide), "ods"),
            "error: a cell lies beyond the last row or column a workbook can hold (1,048,576 x 16,384)");
}

// Each sheet reaches row 1,048,576, which alone fits the 16,000,000 cell budget; sixteen such
// sheets (16,777,216 rows) already exceed it, and forty do so by far, so empty rows must be
// counted.
TEST(XlsxReader, CountsEmptyRowsAgainstTheBudget) {
  // Forty sheets, each with one value on the last row: each sheet's rows count.
  std::string workbook = "<workbook xmlns:r=\"r\"><sheets>";
  std::string rels = "<Relationships>";
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    workbook += "<sheet name=\"S" + n + "\" r:id=\"r" + n + "\"/>";
    // Targets are relative to xl/, so "s0.xml" names the part xl/s0.xml pushed below.
    rels += "<Relationship Id=\"r" + n + "\" Type=\"x/worksheet\" Target=\"s" + n + ".xml\"/>";
    names.push_back("xl/s" + n + ".xml");
  }
  workbook += "</sheets></workbook>";
  rels += "</Relationships>";
  const std::string sheet = "<worksheet><sheetData><row r=\"1048576\"><c><v>1</v></c></row></sheetData></worksheet>";
  std::vector<ZipPart> parts{{"xl/workbook.xml", workbook}, {"xl/_rels/workbook.xml.rels", rels}};
  for (const auto& name : names) parts.push_back({name, sheet});
  const std::string bytes = pellucora_containers::write_zip_package(parts, false).value_or("");
  EXPECT_EQ(read(bytes, "xlsx"),
            "error: the workbook holds more than 16,000,000 cells, more than the converter keeps in memory");
}

TEST(OdsReader, ReadsDatesTimesAndErrors) {
  // The cells cover a good date, an unparsable date, a time, a boolean, an error value and a
  // percentage.
  const std::string cells =
      "<table:table table:name=\"D\"><table:table-row>"
      "<table:table-cell office:value-type=\"date\" office:date-value=\"2023-03-15T12:00:00\"/>"
      "<table:table-cell office:value-type=\"date\" office:date-value=\"not a date\"/>"
      "<table:table-cell office:value-type=\"time\" office:time-value=\"PT06H00M00S\"/>"
      "<table:table-cell office:value-type=\"boolean\" office:boolean-value=\"true\"/>"
      "<table:table-cell office:value-type=\"string\" calcext:value-type=\"error\"><text:p>Err:532</text:p>"
      "</table:table-cell><table:table-cell office:value-type=\"percentage\" office:value=\"0.5\"/>"
      "</table:table-row></table:table>";
  // A date-time keeps its hour; an unparsable date falls back to the text of its attribute; a time
  // alone is PT06H past 1899-12-30; "Err:532" reads as "#Div0"; a percentage is the plain number
  // 0.5.
  EXPECT_EQ(read(ods(cells), "ods"),
            "== D\nD:2023-03-15 12:00:00 | S:not a date | D:1899-12-30 06:00:00 | B:TRUE | S:#Div0 | F:0.5\n");
}

TEST(OdsReader, KnowsElementsByNamespaceAndSaysWhenPasswordProtected) {
  // The prefixes are "o:" and "t:", bound to the ODF office and table namespace URIs, so elements
  // must be known by namespace and not by prefix.
  const std::string content =
      "<o:document-content xmlns:o=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:t=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\"><o:body><o:spreadsheet><t:table t:name=\"N\">"
      "<t:table-row><t:table-cell o:value-type=\"float\" o:value=\"7\"/></t:table-row></t:table></o:spreadsheet>"
      "</o:body></o:document-content>";
  EXPECT_EQ(
      read(package({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}}), "ods"),
      "== N\nF:7\n");
  // The manifest gives content.xml encryption data, so its scrambled bytes are reported as
  // password protection instead of bad XML.
  const std::string manifest =
      "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\"><manifest:file-entry "
      "manifest:full-path=\"content.xml\"><manifest:encryption-data manifest:checksum=\"x\"/></manifest:file-entry>"
      "</manifest:manifest>";
  EXPECT_EQ(read(package({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                          {"META-INF/manifest.xml", manifest},
                          {"content.xml", "\x8F\xFF scrambled"}}),
                 "ods"),
            "error: the workbook is password-protected");
}

// "ODS" and "XLSX" in upper case are taken as unknown extensions, so the format is found from the
// bytes.
TEST(ReadWorkbook, ProbesFormatsWhenTheExtensionIsNotKnown) {
  const std::string book = ods("<table:table table:name=\"P\"/>");
  EXPECT_EQ(read(book, "ODS"), "== P\n");
  EXPECT_EQ(read(xlsx("<row><c><v>1</v></c></row>"), "XLSX"), "== One\nF:1\n");
  // Bytes that are no package of either kind end in the detection error.
  EXPECT_EQ(read("plain text", "XLSX"), "error: Cannot detect file format");
  // A spreadsheet without any table is refused; a table without rows, as in "P" above, is still a
  // sheet.
  EXPECT_EQ(read(ods(""), "ods"), "error: the file has no sheets");
}

// Converting streams the cells from reader to writer; a worksheet that lists a
// row after a later one is read again whole, and the result is the same.
TEST(ConvertSpreadsheet, RowsOutOfOrderGiveTheSameResultAsInOrder) {
  pellucora_testing::TempDir dir;
  const std::string in_order =
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"><c r=\"B2\"><v>2</v></c></row>"
      "<row r=\"4\"><c r=\"A4\"><v>4</v></c></row>";
  const std::string shuffled =
      "<row r=\"4\"><c r=\"A4\"><v>4</v></c></row><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
      "<row r=\"2\"><c r=\"B2\"><v>2</v></c></row>";
  // Both orders are written and converted the same way and must yield the same CSV.
  for (const auto& [name, data] : {std::pair{"a.xlsx", in_order}, std::pair{"b.xlsx", shuffled}}) {
    pellucora_testing::write_file(dir / name, xlsx(data));
    const auto out = dir / (std::string(name) + ".csv");
    auto r = convert_spreadsheet(dir / name, out, SheetFormat::Csv);
    ASSERT_TRUE(r) << r.error();
    // Row 1 is "1", row 2 ",2" with empty A2, row 3 blank and row 4 "4", each ending in CRLF.
    EXPECT_EQ(pellucora_testing::read_file(out), "1\r\n,2\r\n\r\n4\r\n") << name;
  }
}

// A sheet that fails after earlier sheets were written leaves no output behind.
TEST(ConvertSpreadsheet, AFailureLaterInTheFileRemovesTheOutput) {
  pellucora_testing::TempDir dir;
  // Sheet A reads fine; sheet B repeats a value across 20,000 columns, past the 16,384 column
  // limit, so the failure comes after A has been handed on.
  const std::string tables =
      "<table:table table:name=\"A\"><table:table-row><table:table-cell office:value-type=\"float\" office:value=\"1\"/>"
      "</table:table-row></table:table><table:table table:name=\"B\"><table:table-row>"
      "<table:table-cell office:value-type=\"float\" office:value=\"2\" table:number-columns-repeated=\"20000\"/>"
      "</table:table-row></table:table>";
  pellucora_testing::write_file(dir / "late.ods", ods(tables));
  // Every output format must fail with "beyond" and leave no file at the shared "out" path.
  for (auto format : {SheetFormat::Csv, SheetFormat::Xlsx, SheetFormat::Ods}) {
    auto r = convert_spreadsheet(dir / "late.ods", dir / "out", format);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("beyond"), std::string::npos) << r.error();
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
}

// Every copy of a repeated cell or a shared string counts against the workbook's text: what a file
// only refers to is paid for as it is held, so a few bytes cannot stand for gigabytes.
TEST(SheetText, CopiesOfRepeatedCellsAndSharedStringsCountAgainstTheWorkbooksText) {
  // "ab" plus two spaces is 4 bytes, held in 2 x 3 = 6 cells: 24 bytes.
  const std::string repeated =
      ods("<table:table table:name=\"R\"><table:table-row table:number-rows-repeated=\"2\"><table:table-cell "
          "table:number-columns-repeated=\"3\" office:value-type=\"string\"><text:p>ab<text:s text:c=\"2\"/></text:p>"
          "</table:table-cell></table:table-row></table:table>");
  // Five cells refer to the one shared string "abcd": 5 x 4 = 20 bytes.
  const std::string shared = xlsx(
      "<x:row><x:c t=\"s\"><x:v>0</x:v></x:c><x:c t=\"s\"><x:v>0</x:v></x:c></x:row>"
      "<x:row><x:c t=\"s\"><x:v>0</x:v></x:c><x:c t=\"s\"><x:v>0</x:v></x:c><x:c t=\"s\"><x:v>0</x:v></x:c></x:row>",
      "<si><t>abcd</t></si>");
  struct Case {
    const char* what;
    const std::string& bytes;
    // Each case calls the ODS or XLSX reader directly with a collector, so the text budget can be
    // set below its usual size.
    std::expected<void, std::string> (*reader)(std::string_view, detail::WorkbookSink&);
    std::uint64_t text;  // the bytes of all copies
  } cases[] = {{"repeated", repeated, detail::read_ods, 6 * 4}, {"shared", shared, detail::read_xlsx, 5 * 4}};
  for (const auto& c : cases) {
    // With exactly the text of all copies the read succeeds and uses the budget to zero.
    detail::WorkbookCollector enough;
    enough.text_left = c.text;
    EXPECT_TRUE(c.reader(c.bytes, enough)) << c.what;
    EXPECT_EQ(enough.text_left, 0u) << c.what;
    // One byte short must fail; the message names the usual 256 MiB limit even though this budget
    // is much smaller.
    detail::WorkbookCollector short_of_one;
    short_of_one.text_left = c.text - 1;
    auto r = c.reader(c.bytes, short_of_one);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), "the workbook's cells hold more than 256 MiB of text, more than the converter handles");
  }
}

namespace {

// An XLSX package of its workbook, the workbook's relationships and further parts.
std::string xlsx_parts(const std::string& workbook, const std::string& rels,
                       std::vector<std::pair<std::string, std::string>> more) {
  std::vector<ZipPart> parts{{"xl/workbook.xml", workbook}, {"xl/_rels/workbook.xml.rels", rels}};
  for (const auto& [name, data] : more) parts.push_back({name, data});
  auto zip = pellucora_containers::write_zip_package(parts, false);
  return zip ? *zip : std::string();
}

// Style index 0 uses number format 0 and index 1 the built-in format 14, a date format, so a cell
// with s="1" is read as a date.
const std::string kDateStyles =
    "<styleSheet><cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>";

}  // namespace

TEST(XlsxReader, CountsDatesFrom1904WhenTheWorkbookSaysSo) {
  const std::string rels =
      "<Relationships><Relationship Id=\"rId1\" Type=\"http://x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"http://x/styles\" Target=\"styles.xml\"/></Relationships>";
  const std::string sheet =
      "<worksheet><sheetData><row><c s=\"1\"><v>45000.5</v></c><c><v>7</v></c></row></sheetData></worksheet>";
  const std::string sheets = "<sheets><sheet name=\"One\" sheetId=\"1\" r:id=\"rId1\"/></sheets>";
  struct Case {
    const char* workbook_pr;
    const char* expected;
  } cases[] = {
      {"", "== One\nD:2023-03-15 12:00:00 | F:7\n"},
      {"<workbookPr date1904=\"false\"/>", "== One\nD:2023-03-15 12:00:00 | F:7\n"},
      {"<workbookPr date1904=\"1\"/>", "== One\nD:2027-03-16 12:00:00 | F:7\n"},
      {"<x:workbookPr date1904=\"true\" defaultThemeVersion=\"1\"/>", "== One\nD:2027-03-16 12:00:00 | F:7\n"},
      // An extension element of another namespace with the same local name says nothing of dates.
      {"<workbookPr date1904=\"1\"/><extLst><ext uri=\"{1}\"><x15:workbookPr chartTrackingRefBase=\"1\"/></ext>"
       "</extLst>",
       "== One\nD:2027-03-16 12:00:00 | F:7\n"},
      {"<x15:workbookPr date1904=\"1\"/>", "== One\nD:2023-03-15 12:00:00 | F:7\n"},
  };
  for (const auto& c : cases) {
    // The main namespace is bound both as default and as "x:", so "x:workbookPr" is read as the
    // main element.
    const std::string workbook = "<workbook xmlns=\"" + std::string(kMain) + "\" xmlns:x=\"" + std::string(kMain) +
                                 "\" xmlns:x15=\"http://schemas.microsoft.com/office/spreadsheetml/2010/11/main\" "
                                 "xmlns:r=\"r\">" +
                                 c.workbook_pr + sheets + "</workbook>";
    EXPECT_EQ(
        read(xlsx_parts(workbook, rels, {{"xl/worksheets/sheet1.xml", sheet}, {"xl/styles.xml", kDateStyles}}), "xlsx"),
        c.expected)
        << c.workbook_pr;
  }
}

TEST(XlsxReader, FindsPartsWhateverTheCaseOfTheirNames) {
  // Part names compare ignoring case: the relationship says sharedStrings.xml, the archive holds SharedStrings.xml.
  const std::string workbook =
      "<workbook xmlns:r=\"r\"><sheets><sheet name=\"One\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  // The target differs from the stored part name only in case, as does the shared strings part
  // name below.
  const std::string rels =
      "<Relationships><Relationship Id=\"rId1\" Type=\"http://x/worksheet\" Target=\"Worksheets/Sheet1.XML\"/>"
      "<Relationship Id=\"rId2\" Type=\"http://x/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>";
  const std::string sheet =
      "<worksheet><sheetData><row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c></row></sheetData></worksheet>";
  EXPECT_EQ(read(xlsx_parts(workbook, rels,
                            {{"xl/worksheets/sheet1.xml", sheet},
                             {"xl/SharedStrings.xml", "<sst><si><t>a</t></si><si><t>b</t></si></sst>"}}),
                 "xlsx"),
            "== One\nS:a | S:b\n");
}

TEST(XlsxReader, RefusesSheetsThatShareOnePart) {
  const std::string workbook =
      "<workbook xmlns:r=\"r\"><sheets><sheet name=\"A\" sheetId=\"1\" r:id=\"rId1\"/>"
      "<sheet name=\"B\" sheetId=\"2\" r:id=\"rId2\"/></sheets></workbook>";
  // rId2's absolute target names the same part as rId1's relative one once case is ignored; the
  // error quotes the spelling of the second target.
  const std::string rels =
      "<Relationships><Relationship Id=\"rId1\" Type=\"http://x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"http://x/worksheet\" Target=\"/xl/worksheets/Sheet1.xml\"/></Relationships>";
  const std::string sheet = "<worksheet><sheetData><row><c><v>1</v></c></row></sheetData></worksheet>";
  EXPECT_EQ(read(xlsx_parts(workbook, rels, {{"xl/worksheets/sheet1.xml", sheet}}), "xlsx"),
            "error: the workbook is damaged: two sheets share the part xl/worksheets/Sheet1.xml");
}

// Every element is known by its namespace: extension elements whose local names are those of cells,
// rows, strings or styles add nothing.
TEST(XlsxReader, ElementsOfOtherNamespacesAreNotCellsStringsOrStyles) {
  const std::string main = std::string(kMain);
  const std::string ext = "urn:example:extension";
  // The "Ghost" sheet belongs to the extension namespace, so it is no sheet even though it names
  // the same relationship.
  const std::string workbook = "<workbook xmlns=\"" + main +
                               "\" xmlns:r=\"r\"><sheets><sheet name=\"One\" sheetId=\"1\" "
                               "r:id=\"rId1\"/><e:sheet xmlns:e=\"" +
                               ext +
                               "\" name=\"Ghost\" r:id=\"rId1\"/></sheets>"
                               "</workbook>";
  const std::string rels =
      "<Relationships><Relationship Id=\"rId1\" Type=\"http://x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"http://x/sharedStrings\" Target=\"sharedStrings.xml\"/>"
      "<Relationship Id=\"rId3\" Type=\"http://x/styles\" Target=\"styles.xml\"/></Relationships>";
  // The extension "e:v" inside a real cell, the "e:row" and the cell under extLst all have to be
  // skipped.
  const std::string sheet = "<worksheet xmlns=\"" + main + "\" xmlns:e=\"" + ext +
                            "\"><sheetData><row><c t=\"s\"><v>0</v></c><c s=\"1\"><v>1</v><e:v>9</e:v></c></row>"
                            "<e:row r=\"5\"><e:c r=\"A5\"><e:v>3</e:v></e:c></e:row></sheetData><extLst><ext>"
                            "<e:c r=\"B9\"><v>4</v></e:c></ext></extLst></worksheet>";
  // "hidden" must not join "a", and the "e:si" must take no index, else index 0 would change.
  const std::string sst = "<sst xmlns=\"" + main + "\" xmlns:e=\"" + ext +
                          "\"><si><t>a</t><e:t>hidden</e:t></si><e:si><t>not a string</t></e:si></sst>";
  // Skipping "e:xf" leaves the format 14 xf at index 1, so s="1" is a date.
  const std::string styles = "<styleSheet xmlns=\"" + main + "\" xmlns:e=\"" + ext +
                             "\"><cellXfs><xf numFmtId=\"0\"/><e:xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs>"
                             "</styleSheet>";
  // Serial 1 counted from 1899-12-30 is 1899-12-31, with no time since there is no fraction.
  EXPECT_EQ(
      read(xlsx_parts(workbook, rels,
                      {{"xl/worksheets/sheet1.xml", sheet}, {"xl/sharedStrings.xml", sst}, {"xl/styles.xml", styles}}),
           "xlsx"),
      "== One\nS:a | D:1899-12-31\n");
}

// The null date of a spreadsheet counts serial numbers; a cell's date value is written out in full
// and means that day whatever the null date is.
TEST(OdsReader, ADateValueIsTheDayItNamesWhateverTheNullDate) {
  // The run without settings and the run whose null date is 1904-01-01 must dump alike.
  for (const char* null_date : {"",
                                "<table:calculation-settings><table:null-date table:date-value=\"1904-01-01\"/>"
                                "</table:calculation-settings>"}) {
    const std::string cells =
        std::string(null_date) +
        "<table:table table:name=\"D\"><table:table-row>"
        "<table:table-cell office:value-type=\"date\" office:date-value=\"1904-01-02T00:00:00\"/>"
        "<table:table-cell office:value-type=\"date\" office:date-value=\"1899-12-31\"/>"
        "<table:table-cell office:value-type=\"float\" office:value=\"1\"/></table:table-row></table:table>";
    // The date values keep the days they name, and the float stays a plain number under either
    // null date.
    EXPECT_EQ(read(ods(cells), "ods"), "== D\nD:1904-01-02 | D:1899-12-31 | F:1\n") << null_date;
  }
}
