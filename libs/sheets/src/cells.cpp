/*
 * Turns cell values into display text and fields of delimited text into cells. append_number_text
 * prints whole values below 1e15 as integers and passes the rest to append_decimal_text, which
 * writes the shortest round-trip digits without an exponent. Date cells convert a serial day
 * count, shifted by kDaysFrom1899To1970, into a civil date using the day arithmetic in the
 * anonymous namespace. The detail functions append to a caller's string, and the public functions
 * wrap them to return a new string.
 */
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pellucora/sheets/workbook.hpp"
#include "sheet_builder.hpp"

namespace pellucora_sheets {

namespace {

// Serial 25569 is day 0 of civil_from_days, so 25569.75 is shown as 1970-01-01 18:00:00.
constexpr std::int64_t kDaysFrom1899To1970 = 25569;

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
Civil civil_from_days(std::int64_t z) {
  // Works on whole days and floors toward negative infinity, so serials before 1970 give correct
  // earlier dates.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

// The inverse of civil_from_days; serial_from_civil adds the 1899 offset back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Beyond this many days from 1899 a serial names no date worth writing, and the
// day arithmetic would leave 64-bit integers: such serials are shown as numbers.
constexpr double kMaxSerialDays = 1e15;

}  // namespace

namespace detail {

// Example traces: 0.85 is written as "8.5e-01", giving digits "85" and point 0, hence "0.85".
// 1.5e20 gives digits "15" and point 21, hence "15" followed by 19 zeros. -0.0 gives "-" and "0",
// hence "-0".
void append_decimal_text(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest round-trip digits come from the scientific form; they are then
  // written out in full, with zeros for the places the double does not hold.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // The exponent text may begin with '+', which is skipped so that from_chars reads only the sign
  // and digits it accepts.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  char digit_buf[32];
  std::size_t count = 0;
  for (char ch : mantissa)
    if (ch != '.') digit_buf[count++] = ch;
  const std::string_view digits(digit_buf, count);
  // digits = d1 d2 d3 ... with the point after d1, moved by the exponent.
  const int point = 1 + exponent;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
}

void append_number_text(std::string& out, double value) {
  // Only finite whole values below 1e15 take the integer path, so the cast to int64 cannot
  // overflow. On this path -0.0 prints as "0", unlike decimal_text.
  if (std::isfinite(value) && std::fabs(value) < 1e15 && value == std::trunc(value)) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value));
    out.append(buf, res.ptr);
    return;
  }
  append_decimal_text(out, value);
}

void append_cell_text(std::string& out, const Cell& cell) {
  // The cases follow the variant's order; index 0 (Empty) writes nothing.
  switch (cell.index()) {
    case 1: append_number_text(out, std::get<double>(cell)); return;
    case 2: out += std::get<std::string>(cell); return;
    case 3: out += std::get<bool>(cell) ? "TRUE" : "FALSE"; return;
    case 4: {
      const auto& d = std::get<DateTime>(cell);
      out += serial_date_text(d.serial, d.with_time, ' ');
      return;
    }
    default: return;
  }
}

}  // namespace detail

std::string decimal_text(double value) {
  std::string out;
  detail::append_decimal_text(out, value);
  return out;
}

std::string number_text(double value) {
  std::string out;
  detail::append_number_text(out, value);
  return out;
}

// NaN counts as in the calendar and serial_date_text shows it as serial 0, the 1899-12-30 date.
bool serial_in_calendar(double serial) { return std::isnan(serial) || std::fabs(serial) < kMaxSerialDays; }

std::string serial_date_text(double serial, bool with_time, char separator) {
  if (!serial_in_calendar(serial)) return number_text(serial);
  if (std::isnan(serial)) serial = 0;
  const double floor_day = std::floor(serial);
  const auto day = static_cast<std::int64_t>(floor_day);
  const Civil c = civil_from_days(day - kDaysFrom1899To1970);
  std::string out = fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  if (with_time) {
    // The fraction of the day is rounded to whole seconds, so 0.75 gives 64800 seconds and
    // 18:00:00.
    const auto secs = static_cast<std::int64_t>(std::round((serial - floor_day) * 86400.0));
    out += separator;
    out += fmt::format("{:02}:{:02}:{:02}", secs / 3600, (secs / 60) % 60, secs % 60);
  }
  return out;
}

double serial_from_civil(long long year, unsigned month, unsigned day, double seconds_of_day) {
  const std::int64_t days = days_from_civil(year, month, day) + kDaysFrom1899To1970;
  return static_cast<double>(days) + seconds_of_day / 86400.0;
}

std::string cell_text(const Cell& cell) {
  std::string out;
  detail::append_cell_text(out, cell);
  return out;
}

// Quoted fields, and fields starting with '+', stay text. After any leading signs, a '0' followed
// by anything but '.' keeps leading zeros, so "007" stays text while "0.5" and "-0" become
// numbers.
Cell text_to_cell(std::string field, bool quoted) {
  if (field.empty()) return Empty{};
  if (field.front() == '+' || quoted) return Cell(std::move(field));
  std::size_t signs = 0;
  while (signs < field.size() && (field[signs] == '-' || field[signs] == '+')) ++signs;
  if (field.size() - signs >= 2 && field[signs] == '0' && field[signs + 1] != '.') return Cell(std::move(field));
  // Only digits, signs, '.', 'e' and 'E' may reach the number parser; anything else keeps the
  // field as text.
  for (char ch : field) {
    const bool ok = (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.' || ch == 'e' || ch == 'E';
    if (!ok) return Cell(std::move(field));
  }
  double value = 0;
  const char* first = field.data();
  const char* last = first + field.size();
  auto res = std::from_chars(first, last, value);
  // The whole field must be consumed, so "1.5x" or "--5" stays text.
  if (res.ptr != last) return Cell(std::move(field));
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero or a subnormal; only an overflow stays text.
    value = std::strtod(field.c_str(), nullptr);
    if (std::isinf(value)) return Cell(std::move(field));
  } else if (res.ec != std::errc()) {
    return Cell(std::move(field));
  }
  if (std::isinf(value)) return Cell(std::move(field));
  return value;
}

}  // namespace pellucora_sheets
