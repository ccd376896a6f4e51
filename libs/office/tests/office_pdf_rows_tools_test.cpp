// A workbook of more than a mebibyte of text laid out from its rows as they are read, judged
// against the same workbook converted whole by qpdf and pdftotext.
#include <gtest/gtest.h>

#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/office/fonts.hpp"
#include "pellucora/office/office_pdf.hpp"
#include "pellucora/office/worker.hpp"
#include "pellucora/testing/office_fixtures.hpp"
#include "pellucora/testing/support.hpp"

namespace pellucora_office {
namespace {

namespace fs = std::filesystem;
using pellucora_testing::TempDir;

// An XLSX of `rows` rows of a number and a long shared string, with `broken` (when not empty) put
// in place of a row far down.
std::string long_strings_xlsx(int rows, const std::string& broken = {}) {
  const std::string ns = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  const std::string office = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  const std::string rel = R"(xmlns="http://schemas.openxmlformats.org/package/2006/relationships")";
  std::string strings = "<sst " + ns + ">", sheet = "<worksheet " + ns + "><sheetData>";
  for (int i = 0; i < rows; ++i) {
    strings += "<si><t>";
    for (int w = 0; w < 60 + i % 140; ++w)
      strings += w % 7 == 3 ? "\xC3\xA9t\xC3\xA9 " : "word" + std::to_string(w) + " ";
    strings += "end" + std::to_string(i) + "</t></si>";
    const std::string r = std::to_string(i + 1);
    sheet += i == rows / 2 && !broken.empty()
                 ? broken
                 : "<row r=\"" + r + "\"><c r=\"A" + r + "\"><v>" + r + "</v></c><c r=\"B" + r + "\" t=\"s\"><v>" +
                       std::to_string(i) + "</v></c></row>";
  }
  strings += "</sst>";
  sheet += "</sheetData></worksheet>";
  const std::string types =
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" )"
      R"(ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" )"
      R"(ContentType="application/xml"/></Types>)";
  const std::string root = "<Relationships " + rel + "><Relationship Id=\"rId1\" Type=\"" + office +
                           "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
  const std::string book = "<workbook " + ns + " xmlns:r=\"" + office.substr(0, office.size() - 1) +
                           "\"><sheets><sheet name=\"Long\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  const std::string book_rels = "<Relationships " + rel + "><Relationship Id=\"rId1\" Type=\"" + office +
                                "worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" +
                                office + "sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>";
  const std::vector<pellucora_containers::ZipPart> parts{
      {"[Content_Types].xml", types},    {"_rels/.rels", root},
      {"xl/workbook.xml", book},         {"xl/_rels/workbook.xml.rels", book_rels},
      {"xl/sharedStrings.xml", strings}, {"xl/worksheets/sheet1.xml", sheet}};
  auto zip = pellucora_containers::write_zip_package(parts, false);
  return zip ? *zip : std::string();
}

ConvertOptions built_in() {
  ConvertOptions o;
  o.fonts = embedded_fonts();
  return o;
}

TEST(OfficePdfRowsTools, ALargeWorkbookLaidOutAsReadGivesTheWholeOnesPages) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  const std::string xlsx = long_strings_xlsx(2500);
  ASSERT_GT(xlsx.size(), 10000u);
  const auto whole = convert_office(xlsx, OfficeFormat::Xlsx, built_in());
  ASSERT_TRUE(whole.has_value()) << whole.error();
  std::string streamed;
  const auto warnings = convert_office_to(xlsx, OfficeFormat::Xlsx, built_in(), [&](std::string_view data) {
    streamed += data;
    return true;
  });
  ASSERT_TRUE(warnings.has_value()) << warnings.error();
  EXPECT_EQ(warnings->size(), whole->warnings.size());
  pellucora_testing::write_file(dir / "whole.pdf", std::string(whole->pdf.begin(), whole->pdf.end()));
  pellucora_testing::write_file(dir / "rows.pdf", streamed);
  // Made page by page, the file's objects come in another order than the whole one's.
  EXPECT_NE(streamed, std::string(whole->pdf.begin(), whole->pdf.end()));
  EXPECT_TRUE(pellucora_office_testing::qpdf_check(dir / "rows.pdf"));
  const std::string text = pellucora_office_testing::pdf_text(dir / "rows.pdf", dir.path());
  EXPECT_EQ(text, pellucora_office_testing::pdf_text(dir / "whole.pdf", dir.path()));
  EXPECT_NE(text.find("end2499"), std::string::npos);

  // Through the worker, the same pages reach the file.
  pellucora_testing::write_file(dir / "long.xlsx", xlsx);
  std::string out, err;
  const std::vector<std::string> args{(dir / "long.xlsx").string(), (dir / "worker.pdf").string()};
  EXPECT_EQ(run_office_worker(args, out, err, {}), 0) << err;
  EXPECT_EQ(pellucora_office_testing::pdf_text(dir / "worker.pdf", dir.path()), text);
}

// A row the reader refuses far down such a workbook fails the worker with the reader's message,
// and leaves no file.
TEST(OfficePdfRowsTools, ABrokenRowFarDownLeavesNoFile) {
  TempDir dir;
  pellucora_testing::write_file(dir / "broken.xlsx", long_strings_xlsx(2500, "<row r=\"1251\"><c r=\"A1251\">"));
  std::string out, err;
  const std::vector<std::string> args{(dir / "broken.xlsx").string(), (dir / "o.pdf").string()};
  EXPECT_EQ(run_office_worker(args, out, err, {}), 1);
  EXPECT_NE(err, "");
  EXPECT_EQ(
      err,
      std::string(
          convert_office(pellucora_testing::read_file(dir / "broken.xlsx"), OfficeFormat::Xlsx, built_in()).error()) +
          "\n");
  EXPECT_FALSE(fs::exists(dir / "o.pdf"));
}

}  // namespace
}  // namespace pellucora_office
