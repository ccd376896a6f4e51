/*
 * Checks the conversions in workbook.hpp: numbers and serial dates to text and back, the text of
 * each cell kind, and how a delimited field becomes a cell.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pellucora/sheets/workbook.hpp"

using namespace pellucora_sheets;

// number_text writes the shortest round-trip digits in full, never with an exponent, and shows
// -0.0 as "0", while decimal_text keeps the sign.
TEST(NumberText, FollowsTheShortestRoundTripWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {1e15, "1000000000000000"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {-0.0, "0"},
      {-42, "-42"},
      {1.5, "1.5"},
      {999999999999999, "999999999999999"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.text;
  EXPECT_EQ(decimal_text(-0.0), "-0");
  EXPECT_EQ(decimal_text(3), "3");
}

// Serial 0 is 1899-12-30, so 1 is 31 December and 2 is 1900-01-01; with no 29 February 1900
// counted, 60 is 28 February and 61 is 1 March. A NaN shows as day 0, and 45000.9999999 shows as
// 24:00:00 of the same day.
TEST(SerialDateText, CountsDaysFrom1899WithoutTheFictionalLeapDay) {
  struct Case {
    double serial;
    bool with_time;
    char sep;
    const char* text;
  } cases[] = {
      {1, false, ' ', "1899-12-31"},
      {2, false, ' ', "1900-01-01"},
      {60, false, ' ', "1900-02-28"},
      {61, false, ' ', "1900-03-01"},
      {45000, false, ' ', "2023-03-15"},
      {45000.5, true, ' ', "2023-03-15 12:00:00"},
      {45000.5, true, 'T', "2023-03-15T12:00:00"},
      {45000.9999999, true, ' ', "2023-03-15 24:00:00"},
      {-1, false, ' ', "1899-12-29"},
      {-693960, false, ' ', "-001-12-31"},
      {std::numeric_limits<double>::quiet_NaN(), false, ' ', "1899-12-30"},
      // Far outside the calendar a serial is shown as its number, never overflowing.
      {1e300, true, ' ', number_text(1e300).c_str()},
      {-std::numeric_limits<double>::infinity(), true, ' ', "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(serial_date_text(c.serial, c.with_time, c.sep), c.text) << c.serial;
}

TEST(SerialFromCivil, InvertsTheDateText) {
  // The last argument is seconds since midnight: 43200 is noon, which gives the .5.
  EXPECT_EQ(serial_from_civil(2023, 3, 15, 43200), 45000.5);
  EXPECT_EQ(serial_from_civil(1899, 12, 30, 0), 0);
}

TEST(CellText, GivesEachKindItsText) {
  EXPECT_EQ(cell_text(Empty{}), "");
  EXPECT_EQ(cell_text(1.5), "1.5");
  EXPECT_EQ(cell_text(std::string("x")), "x");
  EXPECT_EQ(cell_text(true), "TRUE");
  EXPECT_EQ(cell_text(false), "FALSE");
  EXPECT_EQ(cell_text(DateTime{45000, false}), "2023-03-15");
  EXPECT_EQ(cell_text(DateTime{45000.5, true}), "2023-03-15 12:00:00");
}

// A field becomes a number only when unquoted and plain: leading zeros, a plus sign, thousands
// commas, spaces, "inf" or an overflowing exponent keep it text, while an underflowing exponent
// reads as 0.
TEST(TextToCell, KeepsTextThatOnlyLooksLikeANumber) {
  struct Case {
    const char* field;
    bool quoted;
    Cell cell;
  } cases[] = {
      {"", false, Empty{}},
      {"", true, Empty{}},
      {"007", false, std::string("007")},
      {"-05", false, std::string("-05")},
      {"00", false, std::string("00")},
      {"0", false, 0.0},
      {"-0", false, -0.0},
      {"0.5", false, 0.5},
      {"-0.25", false, -0.25},
      {"-0.5", false, -0.5},
      {"+1", false, std::string("+1")},
      {"1e3", false, 1000.0},
      {"1.50", false, 1.5},
      {"42", true, std::string("42")},
      {"1,000", false, std::string("1,000")},
      {" 1", false, std::string(" 1")},
      {"inf", false, std::string("inf")},
      {"1e400", false, std::string("1e400")},
      {"1e-400", false, 0.0},
      {"--5", false, std::string("--5")},
      {"5-3", false, std::string("5-3")},
      {".", false, std::string(".")},
      {"1e", false, std::string("1e")},
      {".5", false, 0.5},
      {"5.", false, 5.0},
  };
  for (const auto& c : cases) EXPECT_EQ(text_to_cell(c.field, c.quoted), c.cell) << c.field;
}
