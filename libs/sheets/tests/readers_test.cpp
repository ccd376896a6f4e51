/*
 * Tests the workbook readers on LibreOffice-saved fixtures and on hand-built BIFF8 streams,
 * comparing the dump_workbook text or the exact error message. The helpers build streams from the
 * bottom up. rec frames a record, u16s packs little-endian words, and biff and biff_sheets
 * assemble a globals substream whose sheet entries hold the byte offset of each sheet's BOF.
 * read_xls_stream then wraps the stream in a compound file. Most tests read through
 * read_workbook_bytes with the xls extension. The text-budget test calls detail::read_xls with a
 * WorkbookCollector so it can set and inspect text_left.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "pellucora/sheets/workbook.hpp"
#include "pellucora/testing/compound_file_builder.hpp"
#include "pellucora/testing/support.hpp"
#include "readers.hpp"
#include "sheet_builder.hpp"
#include "workbook_dump.hpp"

using namespace pellucora_sheets;

namespace {

// Built on the PELLUCORA_SOURCE_DIR macro, so the fixtures are found whatever the test run's
// working directory.
const std::filesystem::path kFixtures = std::filesystem::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/sheets";

// The cells of tests/fixtures/sheets/book.fods as LibreOffice saved them. The
// formula =0.1+0.2 keeps its exact double in XLS; XLSX and ODS store 15 digits.
std::string expected_book(bool exact_sum) {
  // The three formats share one expectation, and only the sum's text differs between them; the
  // blank line between the Pear and Big rows is a row with no cells.
  return std::string(
             "== Data\n"
             "S:Name | S:Amount | S:When | S:Flag | S:Note\n"
             "S:Apple | F:1.5 | D:2024-01-31 | F:1 | S:text with, comma\n"
             "S:Pear | F:-42 | D:2024-02-29 08:30:00 | F:0 | S:quote \" and\\nsecond  line\n"
             "\n"
             "S:Big | F:100000000000000000000 | D:1899-12-30 12:30:00 | F:3 | S:#Div0\n"
             "S:007 | F:") +
         (exact_sum ? "0.30000000000000004" : "0.3") +
         " | S:#NA | S:#Value | S:abcdef\n"
         "B:TRUE | F:0.25 | F:123456789012 | F:1.5 | S:Grüße 日本 😀\n"
         "E | F:0.001 | F:0 | F:-0.5 | S:#Ref\n"
         "== Second\n"
         "\n"
         "\n"
         "E | E | F:1 | S:x\n"
         "E | E | E | F:2\n"
         "== Empty\n"
         "== Hidden\n"
         "S:secret\n";
}

// The 4-byte header is the record type, then the payload length, each as a little-endian 16-bit
// word; the length field is 16 bits wide.
std::string rec(std::uint16_t type, const std::string& data) {
  std::string r(4, '\0');
  pellucora_testing::put16(r, 0, type);
  pellucora_testing::put16(r, 2, static_cast<std::uint16_t>(data.size()));
  return r + data;
}

// Each value gives two bytes, low byte first, so {0x0600} becomes the bytes 0x00 0x06.
std::string u16s(std::initializer_list<std::uint16_t> values) {
  std::string s;
  for (auto v : values) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  }
  return s;
}

// A BIFF8 workbook stream: globals with one sheet "S", then the sheet's records.
std::string biff(const std::string& globals_extra, const std::string& cells) {
  // Both BOF records carry version 0x0600, and all the words after the second are zero; the second
  // word is 0x0005 for the globals and 0x0010 for the sheet.
  const std::string bof_globals = rec(0x0809, u16s({0x0600, 0x0005, 0, 0, 0, 0, 0, 0}));
  const std::string bof_sheet = rec(0x0809, u16s({0x0600, 0x0010, 0, 0, 0, 0, 0, 0}));
  const std::string eof = rec(0x000A, "");
  // The sheet entry payload is a 4-byte offset patched below, two zero bytes, the name length 1, a
  // zero flag byte for 8-bit characters, and the name S.
  std::string boundsheet_data = std::string(4, '\0') + std::string("\0\0\x01\x00S", 5);
  // The sheet's BOF starts right after the globals, so its offset is their total length; the 4 is
  // the header rec adds to the sheet entry. With no extra globals this gives 20 + 4 + 9 + 4 = 37.
  const std::size_t globals_size = bof_globals.size() + globals_extra.size() + 4 + boundsheet_data.size() + eof.size();
  // Only the first four bytes are overwritten, so the payload length counted above stays valid.
  pellucora_testing::put32(boundsheet_data, 0, static_cast<std::uint32_t>(globals_size));
  return bof_globals + globals_extra + rec(0x0085, boundsheet_data) + eof + bof_sheet + cells + eof;
}

std::expected<Workbook, std::string> read_xls_stream(const std::string& stream) {
  return read_workbook_bytes(pellucora_testing::build_compound_file("Workbook", stream), "xls");
}

}  // namespace

TEST(LibreOfficeWorkbooks, ReadCellExact) {
  struct Case {
    const char* file;
    bool exact_sum;
  } cases[] = {{"book.xls", true}, {"book.xlsx", false}, {"book.ods", false}};
  // ASSERT_TRUE returns from the whole test, so once a file fails to open, the files after it are
  // not compared.
  for (const auto& c : cases) {
    auto book = read_workbook(kFixtures / c.file);
    ASSERT_TRUE(book) << c.file << ": " << book.error();
    EXPECT_EQ(dump_workbook(*book), expected_book(c.exact_sum)) << c.file;
  }
}

TEST(XlsReader, ReadsEachCellRecord) {
  // A cell payload starts with row, column and format-index words, here all zero; the double then
  // sits at byte 6.
  std::string number = u16s({0, 0, 0}) + std::string(8, '\0');
  const double pi = 3.25;
  std::memcpy(number.data() + 6, &pi, 8);
  // An RK value keeps flags in its two low bits: bit 1 marks an integer held in the upper 30 bits,
  // and bit 0 means divide by 100. (7 << 2 | 2) = 30 decodes to 7, and (1234 << 2 | 3) = 4939
  // decodes to 1234 / 100 = 12.34.
  const std::string rk_int = u16s({0, 1, 0}) + u16s({(7 << 2 | 2) & 0xFFFF, 0});              // 7
  const std::string rk_x100 = u16s({0, 2, 0}) + u16s({(1234 << 2 | 3) & 0xFFFF, 0});         // 12.34
  // This covers row 1 from column 0: two format/RK pairs that decode to 1 and 2, then the
  // last-column word, 1.
  const std::string mulrk = u16s({1, 0, 0}) + u16s({(1 << 2 | 2), 0}) + u16s({0, (2 << 2 | 2), 0, 1});
  // Value 1 with flag 0 is the boolean TRUE; in the next record, value 7 with flag 1 is an error
  // code, which dumps as #Div0.
  const std::string boolerr = u16s({2, 0, 0}) + std::string("\x01\x00", 2);
  const std::string err = u16s({2, 1, 0}) + std::string("\x07\x01", 2);
  // The length is 2 with flag 1, so the characters are 16-bit: U+65E5 and U+672C.
  const std::string label = u16s({2, 2, 0}) + u16s({2}) + std::string("\x01", 1) + u16s({0x65E5, 0x672C});
  // A formula whose text follows in a STRING record.
  const std::string formula = u16s({3, 0, 0}) + std::string("\x00\x00\x00\x00\x00\x00\xFF\xFF", 8) + u16s({0, 0, 0});
  // The string record holds length 3 and flag 0 for 8-bit characters, and it supplies the text abc
  // for the formula cell at row 3.
  const std::string string = u16s({3}) + std::string("\x00", 1) + "abc";
  // The table has total and unique counts of 2, then two 8-bit strings; the cell at row 4, column
  // 0 takes index 1, which is yo!.
  const std::string sst = std::string("\x02\x00\x00\x00\x02\x00\x00\x00", 8) + u16s({2}) + std::string("\x00", 1) + "hi" +
                          u16s({3}) + std::string("\x00", 1) + "yo!";
  const std::string labelsst = u16s({4, 0, 0}) + std::string("\x01\x00\x00\x00", 4);
  // A 2-character 8-bit text is followed by a zero run count.
  const std::string rstring = u16s({4, 1, 0}) + u16s({2}) + std::string("\x00", 1) + "rs" + u16s({0});
  // The string table goes in the globals and the cells go in the sheet, with the string record
  // placed directly after its formula.
  auto book = read_xls_stream(biff(rec(0x00FC, sst), rec(0x0203, number) + rec(0x027E, rk_int) + rec(0x027E, rk_x100) +
                                                         rec(0x00BD, mulrk) + rec(0x0205, boolerr) + rec(0x0205, err) +
                                                         rec(0x0204, label) + rec(0x0006, formula) +
                                                         rec(0x0207, string) + rec(0x00FD, labelsst) + rec(0x00D6, rstring)));
  ASSERT_TRUE(book) << book.error();
  // Each pair of row words above lands in its own line of the dump, rows 0 through 4.
  EXPECT_EQ(dump_workbook(*book),
            "== S\nF:3.25 | F:7 | F:12.34\nF:1 | F:2\nB:TRUE | S:#Div0 | S:日本\nS:abc\nS:yo! | S:rs\n");
}

TEST(XlsReader, JoinsSharedStringsSplitAcrossContinueRecords) {
  // "abcdef" as 8-bit characters, split after "abc"; the rest restarts as 16-bit.
  const std::string sst = std::string("\x01\x00\x00\x00\x01\x00\x00\x00", 8) + u16s({6}) + std::string("\x00", 1) + "abc";
  // The length 6 counts characters across both records, so the last three come from the
  // continuation record. Its first byte, 1, switches them to 16-bit, and é is U+00E9.
  const std::string cont = std::string("\x01", 1) + u16s({'d', 'e', 0x00E9});
  const std::string labelsst = u16s({0, 0, 0}) + std::string("\x00\x00\x00\x00", 4);
  auto book = read_xls_stream(biff(rec(0x00FC, sst) + rec(0x003C, cont), rec(0x00FD, labelsst)));
  ASSERT_TRUE(book) << book.error();
  EXPECT_EQ(dump_workbook(*book), "== S\nS:abcdeé\n");
}

TEST(XlsReader, RefusesDamagedAndProtectedWorkbooks) {
  // Cut in half, the fixture's sector chains point past its end.
  const std::string full = pellucora_testing::read_file(kFixtures / "book.xls");
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"a truncated file", full.substr(0, full.size() / 2),
       "the compound file is damaged: a sector chain points outside the file"},
      {"a password", pellucora_testing::build_compound_file("Workbook", biff(rec(0x002F, std::string(6, '\0')), "")),
       "the workbook is password-protected"},
      {"a record cut short", pellucora_testing::build_compound_file("Workbook", biff("", "\x03\x02\xFF\xFF")),
       "the XLS workbook is damaged: a record is cut short"},
      {"BIFF5", pellucora_testing::build_compound_file("Book", rec(0x0809, u16s({0x0500, 0x0005, 0, 0}))),
       "only Excel 97 and later XLS workbooks (BIFF8) can be read"},
      {"an encrypted XLSX named .xls", pellucora_testing::build_encrypted_package(),
       "the workbook is password-protected"},
  };
  // The other cases are a protection record in the globals, a cell header claiming 0xFFFF bytes
  // with none following, and a BOF of version 0x0500 in a stream named Book. An encrypted package
  // completes the list; each case must fail with exactly its message.
  for (const auto& c : cases) {
    auto book = read_workbook_bytes(c.bytes, "xls");
    ASSERT_FALSE(book) << c.what;
    EXPECT_EQ(book.error(), c.message) << c.what;
  }
}

TEST(XlsReader, NeverSizesListsByTheCountsAFileClaims) {
  // Four billion shared strings claimed, none present: the reader reads what is there.
  const std::string sst = std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
  auto book = read_xls_stream(biff(rec(0x00FC, sst), ""));
  ASSERT_TRUE(book) << book.error();
  EXPECT_EQ(dump_workbook(*book), "== S\n");
}

// Each cell that uses a shared string holds a copy, and each copy counts against the workbook's text.
TEST(XlsReader, CopiesOfASharedStringCountAgainstTheWorkbooksText) {
  // The total count is 3 with one unique string of 4 characters; the cell records at row 0,
  // columns 0 to 2, all take index 0.
  const std::string sst =
      std::string("\x03\x00\x00\x00\x01\x00\x00\x00", 8) + u16s({4}) + std::string("\x00", 1) + "abcd";
  std::string cells;
  for (std::uint16_t col = 0; col < 3; ++col)
    cells += rec(0x00FD, u16s({0, col, 0}) + std::string("\x00\x00\x00\x00", 4));
  const std::string file = pellucora_testing::build_compound_file("Workbook", biff(rec(0x00FC, sst), cells));
  detail::WorkbookCollector enough;
  // Three copies of 4 characters need exactly 12, leaving text_left at 0; with 11, the third copy
  // goes over the budget.
  enough.text_left = 12;
  EXPECT_TRUE(detail::read_xls(file, enough));
  EXPECT_EQ(enough.text_left, 0u);
  detail::WorkbookCollector short_of_one;
  short_of_one.text_left = 11;
  auto r = detail::read_xls(file, short_of_one);
  ASSERT_FALSE(r);
  // The message names a fixed size, not the budget set in this test.
  EXPECT_EQ(r.error(), "the workbook's cells hold more than 256 MiB of text, more than the converter handles");
}

namespace {

// A date cell: 45000 shown with the built-in date format 14 through XF 0.
std::string date_cell_stream(const std::string& extra_globals) {
  // The format record starts with font 0 and format 14, and the number cell's format index 0
  // points at it.
  const std::string xf = u16s({0, 14}) + std::string(16, '\0');
  std::string number = u16s({0, 0, 0}) + std::string(8, '\0');
  // Day 45000 plus half a day, so the time shows as 12:00:00.
  const double serial = 45000.5;
  std::memcpy(number.data() + 6, &serial, 8);
  return biff(extra_globals + rec(0x00E0, xf), rec(0x0203, number));
}

// Globals naming the sheets (name, BOUNDSHEET type, index of the substream the sheet points at),
// then the substreams in order.
std::string biff_sheets(const std::vector<std::tuple<std::string, std::uint8_t, std::size_t>>& sheets,
                        const std::vector<std::string>& substreams) {
  const std::string bof_globals = rec(0x0809, u16s({0x0600, 0x0005, 0, 0, 0, 0, 0, 0}));
  const std::string eof = rec(0x000A, "");
  std::size_t globals_size = bof_globals.size() + eof.size();
  // Each sheet entry is a 4-byte record header, 8 fixed bytes (offset, two type bytes, name
  // length, flag) and the name. Together with the globals' BOF and EOF, this fixes where the first
  // substream begins.
  for (const auto& s : sheets) globals_size += 4 + 8 + std::get<0>(s).size();
  std::vector<std::size_t> offsets;
  // Offsets accumulate from the end of the globals, and sheets pick a substream by index, so
  // several sheets may point at the same one.
  std::size_t at = globals_size;
  for (const auto& sub : substreams) {
    offsets.push_back(at);
    at += sub.size();
  }
  std::string out = bof_globals;
  for (const auto& [name, type, index] : sheets) {
    // The name length is a single byte, so names must stay under 256 bytes.
    std::string data = std::string(4, '\0') + std::string(1, '\0') + std::string(1, static_cast<char>(type)) +
                       std::string(1, static_cast<char>(name.size())) + std::string(1, '\0') + name;
    pellucora_testing::put32(data, 0, static_cast<std::uint32_t>(offsets[index]));
    out += rec(0x0085, data);
  }
  out += eof;
  for (const auto& sub : substreams) out += sub;
  return out;
}

std::string substream(std::uint16_t kind, const std::string& records) {
  // In these tests, kind 0x0010 marks worksheets and 0x0020 marks chart substreams.
  return rec(0x0809, u16s({0x0600, kind, 0, 0, 0, 0, 0, 0})) + records + rec(0x000A, "");
}

std::string number_record(std::uint16_t row, std::uint16_t col, double value) {
  std::string number = u16s({row, col, 0}) + std::string(8, '\0');
  std::memcpy(number.data() + 6, &value, 8);
  return rec(0x0203, number);
}

}  // namespace

TEST(XlsReader, CountsDatesFrom1904WhenTheWorkbookSaysSo) {
  auto plain = read_xls_stream(date_cell_stream(""));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(dump_workbook(*plain), "== S\nD:2023-03-15 12:00:00\n");
  // Serial 45000 counts from 1899-12-30 and lands on 2023-03-15; with the 1904 record set to 1 it
  // counts from 1904-01-01, 1462 days later, giving 2027-03-16.
  auto in1904 = read_xls_stream(date_cell_stream(rec(0x0022, u16s({1}))));
  ASSERT_TRUE(in1904) << in1904.error();
  EXPECT_EQ(dump_workbook(*in1904), "== S\nD:2027-03-16 12:00:00\n");
}

TEST(XlsReader, ChartSheetsAndChartsInSheetsGiveNoCells) {
  // A chart's substream caches its series as number records; they are no cells of any sheet.
  const std::string chart_cache = number_record(0, 0, 11) + number_record(1, 0, 22);
  // Data nests a complete chart substream after its own number cell, and the chart's cached
  // numbers must not become Data's cells.
  const std::string sheet = substream(0x0010, number_record(0, 0, 1) + substream(0x0020, chart_cache));
  // Chart1 has sheet type 2 and Tagged has type 0, yet both point at chart substreams and come out
  // empty.
  auto book = read_xls_stream(biff_sheets({{"Data", 0, 0}, {"Chart1", 2, 1}, {"Tagged", 0, 2}},
                                          {sheet, substream(0x0020, chart_cache), substream(0x0020, chart_cache)}));
  ASSERT_TRUE(book) << book.error();
  EXPECT_EQ(dump_workbook(*book), "== Data\nF:1\n== Chart1\n== Tagged\n");
}

TEST(XlsReader, RefusesSheetsThatShareRecords) {
  const std::string one = substream(0x0010, number_record(0, 0, 1));
  const std::string two = substream(0x0010, number_record(0, 0, 2));
  auto fine = read_xls_stream(biff_sheets({{"A", 0, 0}, {"B", 0, 1}}, {one, two}));
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(dump_workbook(*fine), "== A\nF:1\n== B\nF:2\n");

  // All three entries resolve to offset 0, so one substream is claimed by more than one sheet.
  auto shared = read_xls_stream(biff_sheets({{"A", 0, 0}, {"B", 0, 0}, {"C", 0, 0}}, {one}));
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), "the XLS workbook is damaged: two sheets share the same records");

  // A sheet pointing into the middle of another's records is read only up to the next sheet's start.
  const std::string no_eof = substream(0x0010, number_record(0, 0, 1)).substr(0, one.size() - 4);
  // Dropping the last 4 bytes removes A's EOF record, so A's records run on into B's BOF.
  auto runs_on = read_xls_stream(biff_sheets({{"A", 0, 0}, {"B", 0, 1}}, {no_eof, two}));
  ASSERT_FALSE(runs_on);
  EXPECT_EQ(runs_on.error(), "the XLS workbook is damaged: a sheet runs into the next one");
}

// The version is in the stream's first record, not its name: some writers of BIFF8 name the stream
// "Book", and names compare ignoring case.
TEST(XlsReader, ReadsBiff8WhateverTheStreamIsNamed) {
  for (const char* name : {"Workbook", "WORKBOOK", "Book", "BOOK"}) {
    auto book = read_workbook_bytes(
        pellucora_testing::build_compound_file(name, biff("", rec(0x027E, u16s({0, 0, 0}) + u16s({(7 << 2 | 2), 0})))),
        "xls");
    ASSERT_TRUE(book) << name << ": " << book.error();
    EXPECT_EQ(dump_workbook(*book), "== S\nF:7\n") << name;
  }
}

// An XLSX or XLSB saved with a password is a compound file around the encrypted package.
TEST(ReadWorkbook, AnEncryptedPackageSaysItIsPasswordProtected) {
  // Even under the xls extension, the encrypted package reports the password message rather than a
  // format error.
  for (const char* ext : {"xlsx", "xlsm", "xlsb", "xls"}) {
    auto book = read_workbook_bytes(pellucora_testing::build_encrypted_package(), ext);
    ASSERT_FALSE(book) << ext;
    EXPECT_EQ(book.error(), "the workbook is password-protected") << ext;
  }
}
