#pragma once
/// A workbook as read: sheets of rows of cells, and the rules that turn cells
/// into text and fields of delimited text into cells.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellucora_sheets {

struct Empty {
  bool operator==(const Empty&) const = default;
};

/// A day number counted from 1899-12-30; the fraction is the time of day.
struct DateTime {
  double serial = 0;
  bool with_time = false;
  bool operator==(const DateTime&) const = default;
};

/// One cell value: Empty, Float, String, Bool or DateTime, in this order.
using Cell = std::variant<Empty, double, std::string, bool, DateTime>;

/// One sheet: its name as read and its rows from the top. Rows differ in length;
/// a missing cell and an Empty one mean the same.
struct Sheet {
  std::string name;
  std::vector<std::vector<Cell>> rows;
};

using Workbook = std::vector<Sheet>;

/// Reads any workbook the program accepts (csv, tsv and txt as delimited text;
/// XLS, XLSX, XLSM, XLSB and ODS). Never an empty list. Failure: a text for the user.
std::expected<Workbook, std::string> read_workbook(const std::filesystem::path& path);

/// Takes a workbook as it is read, sheet by sheet and row by row from the top, so that it never
/// has to stand whole in memory.
class RowReceiver {
 public:
  virtual ~RowReceiver() = default;
  virtual std::expected<void, std::string> begin_sheet(std::string_view name) = 0;
  /// The next row down; a row may hold no cells.
  virtual std::expected<void, std::string> row(std::span<const Cell> cells) = 0;
  virtual std::expected<void, std::string> end_sheet() = 0;
};

/// Reads what read_workbook reads into `receiver`, failing with the receiver's first error. A file
/// that lists a row after a later one cannot be handed over in order: then it fails with a text
/// for which rows_out_of_order is true, and read_workbook is the way to read it.
std::expected<void, std::string> read_workbook_rows(const std::filesystem::path& path, RowReceiver& receiver);
bool rows_out_of_order(std::string_view error);
/// The same for a workbook held in memory, as read_workbook_bytes reads it.
std::expected<void, std::string> read_workbook_bytes_rows(std::string_view bytes, std::string_view extension,
                                                          RowReceiver& receiver);

/// Reads a workbook held in memory; `extension` is the file's extension as written.
std::expected<Workbook, std::string> read_workbook_bytes(std::string_view bytes, std::string_view extension);

/// The delimited-text reader over bytes already read; `extension` lower-cased. Fails only
/// when the text holds more cells than the converter keeps in memory.
std::expected<Sheet, std::string> read_delimited(std::string_view bytes, std::string_view lowercase_ext,
                                                 std::string sheet_name);

/// The text shown for a cell.
std::string cell_text(const Cell& cell);

/// A number's text: integers below 1e15 plainly, else the shortest round-trip
/// decimal written out without an exponent.
std::string number_text(double value);

/// The shortest round-trip decimal without an exponent, keeping a negative zero's
/// sign ("-0"); "NaN", "inf", "-inf" for the specials.
std::string decimal_text(double value);

/// The date of a serial day number (and with `with_time` the time after `separator`).
std::string serial_date_text(double serial, bool with_time, char separator);

/// False for serials so far from 1899 that they name no date (they are shown as numbers).
bool serial_in_calendar(double serial);

/// The cell made of one field of delimited text.
Cell text_to_cell(std::string field, bool quoted);

/// The text of all rows, each ended by CR LF, fields quoted only where needed.
std::string write_delimited(const std::vector<std::vector<Cell>>& rows, char delimiter);

/// The serial day number of a calendar date and time (proleptic Gregorian).
double serial_from_civil(long long year, unsigned month, unsigned day, double seconds_of_day);

}  // namespace pellucora_sheets
