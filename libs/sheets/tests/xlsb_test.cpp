#include <gtest/gtest.h>

#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/sheets/workbook.hpp"
#include "pellucora/testing/xlsb_builder.hpp"
#include "workbook_dump.hpp"

using namespace pellucora_sheets;
namespace xlsb = pellucora_testing::xlsb;

namespace {
std::string read(const std::string& bytes, const char* ext = "xlsb") {
  auto book = read_workbook_bytes(bytes, ext);
  return book ? dump_workbook(*book) : "error: " + book.error();
}
}  // namespace

TEST(XlsbReader, ReadsEveryRecordKind) {
  const std::string expected =
      "== Kinds\n"
      "F:7 | F:12.34 | F:1.5 | D:2024-01-31 | D:2024-02-29 12:00:00\n"
      "S:#Div0 | B:TRUE | S:inline | S:Grüße | S:rich\n"
      "S:f-text | F:-2.25 | B:FALSE | S:#NA\n"
      "== Two\n\n\nE | E | F:3\n";
  EXPECT_EQ(read(xlsb::every_record_kind()), expected);
  EXPECT_EQ(read(xlsb::every_record_kind(), "XLSB"), expected);  // found by probing
}

// A workbook in the 1904 date system counts its day numbers from 1904-01-01, as its XLSX and XLS
// forms do; only the workbook properties record says so.
TEST(XlsbReader, TakesTheDateSystemFromTheWorkbookProperties) {
  const std::string dates = xlsb::row_header(0) + xlsb::record(5, xlsb::cell(0, 1) + xlsb::f64(42736)) +
                            xlsb::record(2, xlsb::cell(1, 2) + xlsb::u32(0u << 2 | 2)) +
                            xlsb::record(5, xlsb::cell(2) + xlsb::f64(42736));
  EXPECT_EQ(read(xlsb::workbook({{u"D", dates}}, {}, true)), "== D\nD:2021-01-02 | D:1904-01-01 | F:42736\n");
  EXPECT_EQ(read(xlsb::workbook({{u"D", dates}}, {}, false)), "== D\nD:2017-01-01 | D:1899-12-30 | F:42736\n");
}

TEST(XlsbReader, RefusesRecordsClaimingMoreThanThePartHolds) {
  // A cell record whose size claims 2^28 - 1 bytes, the most four size bytes can say.
  const std::string claim = xlsb::varint(5, 2) + "\xFF\xFF\xFF\x7F" + xlsb::cell(0);
  EXPECT_EQ(read(xlsb::workbook({{u"S", xlsb::row_header(0) + claim}}, {})),
            "error: the workbook is damaged: a record is cut short");
  // A string claiming a billion characters in a small record.
  const std::string text = xlsb::record(6, xlsb::cell(0) + xlsb::u32(1000000000) + "ab");
  EXPECT_EQ(read(xlsb::workbook({{u"S", xlsb::row_header(0) + text}}, {})),
            "error: the workbook is damaged: a record is cut short");
  // A row number beyond the grid.
  EXPECT_EQ(read(xlsb::workbook({{u"S", xlsb::row_header(2000000) + xlsb::record(5, xlsb::cell(0) + xlsb::f64(1))}}, {})),
            "error: a cell lies beyond the last row or column a workbook can hold (1,048,576 x 16,384)");
  // A header cut in its size bytes.
  EXPECT_EQ(read(xlsb::workbook({{u"S", std::string("\x05\xFF", 2)}}, {})),
            "error: the workbook is damaged: a record is cut short");
}

TEST(XlsbReader, RefusesSheetsThatShareOnePart) {
  // The second sheet's relationship made to name the first sheet's part.
  const std::string built = xlsb::workbook({{u"A", ""}, {u"B", ""}}, {});
  auto zip = pellucora_containers::ZipParts::open(built);
  ASSERT_TRUE(zip.has_value()) << zip.error();
  std::vector<std::string> names = zip->names(), data;
  for (const auto& name : names) {
    data.push_back(zip->read(name).value_or(""));
    if (name == "xl/_rels/workbook.bin.rels") {
      const auto at = data.back().find("worksheets/sheet2.bin");
      ASSERT_NE(at, std::string::npos);
      data.back().replace(at, 21, "worksheets/sheet1.bin");
    }
  }
  std::vector<pellucora_containers::ZipPart> parts;
  for (std::size_t i = 0; i < names.size(); ++i) parts.push_back({names[i], data[i]});
  EXPECT_EQ(read(pellucora_containers::write_zip_package(parts, false).value_or("")),
            "error: the workbook is damaged: two sheets share the part xl/worksheets/sheet1.bin");
  EXPECT_EQ(read(built), "== A\n== B\n");
}

// The string table and the sheets are read as they inflate: strings of thousands of characters and
// rows far more than one piece of the part hold read as they were written, and a record cut short at
// the part's end is still refused.
TEST(XlsbReader, ReadsLargePartsAsTheyInflate) {
  std::vector<std::u16string> strings;
  for (int i = 0; i < 200; ++i) {
    std::u16string s;
    for (int k = 0; k < 3000 + 37 * i; ++k) s += static_cast<char16_t>(k % 50 == 0 ? u' ' : u'a' + (k + i) % 26);
    strings.push_back(s + u"\u00e9");
  }
  std::string rows;
  for (std::uint32_t r = 0; r < 30000; ++r) {
    rows += xlsb::row_header(r) + xlsb::record(7, xlsb::cell(0) + xlsb::u32(r % 200)) +
            xlsb::record(5, xlsb::cell(1) + xlsb::f64(r + 0.5));
  }
  auto book = read_workbook_bytes(xlsb::workbook({{u"Big", rows}}, strings), "xlsb");
  ASSERT_TRUE(book.has_value()) << book.error();
  ASSERT_EQ(book->front().rows.size(), 30000u);
  for (std::uint32_t r : {0u, 1u, 199u, 12345u, 29999u}) {
    const auto& row = book->front().rows[r];
    ASSERT_EQ(row.size(), 2u);
    const auto& want = strings[r % 200];
    std::string utf8;
    for (char16_t c : want) {
      if (c < 0x80) utf8 += static_cast<char>(c);
      else utf8 += "\xC3\xA9";
    }
    EXPECT_EQ(row[0], Cell(utf8)) << r;
    EXPECT_EQ(row[1], Cell(r + 0.5)) << r;
  }
  EXPECT_EQ(read(xlsb::workbook({{u"Big", rows + xlsb::varint(5, 2) + "\x7F" + xlsb::cell(0)}}, strings)),
            "error: the workbook is damaged: a record is cut short");
}
