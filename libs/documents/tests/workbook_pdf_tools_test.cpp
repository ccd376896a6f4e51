#include "workbook_pdf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pellucora/documents/documents.hpp"
#include "pellucora/sheets/sheets.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/testing/xlsb_builder.hpp"

using namespace pellucora_documents;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;
namespace xlsb = pellucora_testing::xlsb;

namespace {

std::pair<int, std::string> capture(const std::vector<std::string>& argv) {
  auto r = pellucora_testing::run_program(argv);
  return {r.code, std::move(r.out)};
}

std::string pdf_text(const fs::path& pdf) { return capture({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"}).second; }

// Rows of many kinds: wrapped and multi-line cells, a cell taller than a page, empty rows and
// trailing empty cells, numbers, and text in several scripts.
std::string varied_csv(int rows) {
  std::string csv = "name,amount,note,,\n";
  for (int i = 0; i < rows; ++i) {
    csv += "row " + std::to_string(i) + "," + std::to_string(i * 1.25) + ",";
    switch (i % 5) {
      case 0: csv += "\"caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85\",,\n"; break;
      case 1: csv += "\"two\nlines, quoted\"\n"; break;
      case 2: csv += "\n\n"; break;
      default:
        for (int w = 0; w < 10 + i % 37; ++w) csv += "word" + std::to_string(w) + " ";
        csv += "\n";
    }
  }
  csv += "tall,1,\"";
  for (int line = 0; line < 90; ++line) csv += "line " + std::to_string(line) + "\n";
  csv += "\"\n";
  return csv;
}

// An XLSB workbook of shared strings over two sheets, the first with long strings, and an empty
// third sheet.
std::string shared_strings_xlsb() {
  std::vector<std::u16string> strings;
  for (int i = 0; i < 40; ++i) {
    std::u16string s;
    for (int k = 0; k < 40 * i; ++k) s += static_cast<char16_t>(u'a' + (k * 7 + i) % 26);
    strings.push_back(u"s" + s);
  }
  std::string first, second;
  for (std::uint32_t r = 0; r < 120; ++r) {
    first += xlsb::row_header(r);
    first += xlsb::record(7, xlsb::cell(0) + xlsb::u32(r % 40));
    first += xlsb::record(5, xlsb::cell(1) + xlsb::f64(r * 0.5));
    if (r % 3 == 0) first += xlsb::record(7, xlsb::cell(3) + xlsb::u32((r * 11) % 40));
    second += xlsb::row_header(r * 2);
    second += xlsb::record(6, xlsb::cell(1) + xlsb::wide(u"inline " + std::u16string(1, u'A' + r % 26)));
  }
  return xlsb::workbook({{u"Long", first}, {u"Gaps", second}, {u"Empty", ""}}, strings);
}

}  // namespace

// A workbook laid out from its rows as they are read gives the pages and text of the same workbook
// read whole, in a file qpdf finds sound.
TEST(WorkbookPdfTools, RowsLaidOutAsReadGiveTheWholeWorkbooksPages) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  const struct {
    std::string name, bytes;
  } cases[] = {{"varied.csv", varied_csv(400)}, {"shared.xlsb", shared_strings_xlsb()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = dir / c.name;
    pellucora_testing::write_file(input, c.bytes);
    const fs::path whole = dir / (c.name + ".whole.pdf"), streamed = dir / (c.name + ".rows.pdf");
    auto made = convert_document(input, whole, DocumentFormat::Pdf);
    ASSERT_TRUE(made.has_value()) << made.error();
    auto by_rows = detail::write_workbook_pdf(input, streamed, {}, 0);
    ASSERT_TRUE(by_rows.has_value()) << "read whole";
    ASSERT_TRUE(by_rows->has_value()) << by_rows->error();
    EXPECT_EQ(capture({"qpdf", "--check", streamed.string()}).first, 0);
    const std::string text = pdf_text(streamed);
    EXPECT_EQ(text, pdf_text(whole));
    EXPECT_GT(std::count(text.begin(), text.end(), '\f'), 3);
  }
  // Through the converter, a workbook of more than a mebibyte of text takes the same way.
  std::string big = varied_csv(10000);
  ASSERT_GT(big.size(), 1u << 20);
  pellucora_testing::write_file(dir / "big.csv", big);
  ASSERT_TRUE(convert_document(dir / "big.csv", dir / "big.pdf", DocumentFormat::Pdf).has_value());
  EXPECT_EQ(capture({"qpdf", "--check", (dir / "big.pdf").string()}).first, 0);
  EXPECT_NE(pdf_text(dir / "big.pdf").find("row 9999"), std::string::npos);
}

// A damaged cell far down the file, a sheet too long for pages and a cancel each stop the
// conversion with the message of the whole route, leaving no file behind; the damaged workbook is
// found out before any page is made and left to the whole reading, which tells what is wrong.
TEST(WorkbookPdfTools, FailuresPartWayLeaveNoFile) {
  TempDir dir;
  std::string rows;
  for (std::uint32_t r = 0; r < 3000; ++r) {
    rows += xlsb::row_header(r) + xlsb::record(6, xlsb::cell(0) + xlsb::wide(u"cell text for the page"));
    if (r == 2000) rows += xlsb::record(6, xlsb::cell(1) + xlsb::u32(1000000000) + "ab");
  }
  pellucora_testing::write_file(dir / "damaged.xlsb", xlsb::workbook({{u"S", rows}}, {}));
  pellucora_testing::write_file(dir / "long.csv", "x\n" + std::string(39998, '\n') + "y\n");
  pellucora_testing::write_file(dir / "fine.csv", varied_csv(50));
  pellucora_core::CancelFlag cancelled;
  cancelled.set();
  const struct {
    const char* input;
    pellucora_core::CancelFlag cancel;
    bool by_rows;
    std::string message;
  } cases[] = {
      {"damaged.xlsb", {}, false, "the workbook is damaged: a record is cut short"},
      {"long.csv",
       {},
       true,
       "the sheet long would take at least 1213 pages as a PDF (40000 rows), more than the limit of 1000; convert it "
       "to XLSX, ODS or CSV instead"},
      {"fine.csv", cancelled, true, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const fs::path out = dir / "out.pdf";
    auto by_rows = detail::write_workbook_pdf(dir / c.input, out, c.cancel, 0);
    ASSERT_EQ(by_rows.has_value(), c.by_rows);
    if (by_rows) {
      ASSERT_FALSE(by_rows->has_value());
      EXPECT_EQ(by_rows->error(), c.message);
    }
    EXPECT_FALSE(fs::exists(out));
    auto whole = convert_document(dir / c.input, out, DocumentFormat::Pdf, c.cancel);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error(), c.message);
    EXPECT_FALSE(fs::exists(out));
  }
}
