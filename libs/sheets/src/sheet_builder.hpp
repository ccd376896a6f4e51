#pragma once
// Collects the cells of one sheet at their true row and column. Rows end at
// their last value, so an empty area (a lone cell at the far corner, a huge
// repeat of empty cells) costs nothing; every cell and row stored counts against
// a budget shared by the whole workbook, so a hostile file cannot exhaust memory.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "pellucora/sheets/workbook.hpp"

namespace pellucora_sheets::detail {

inline constexpr std::uint32_t kMaxRows = 1048576;
inline constexpr std::uint32_t kMaxColumns = 16384;
inline constexpr std::size_t kMaxCells = 16'000'000;
// Cell text is counted as it is stored, since a few bytes of a file (a shared
// string, a repeated cell, a run of spaces) may stand for any number of copies.
// A sink that keeps the whole workbook holds at most this much text ...
inline constexpr std::uint64_t kMaxKeptText = 256ull << 20;
// ... a writer is handed at most this much, a few GiB of output ...
inline constexpr std::uint64_t kMaxWrittenText = 4ull << 30;
// ... and one row, which a writer holds whole, at most this much.
inline constexpr std::uint64_t kMaxRowText = 64ull << 20;

std::string beyond_grid_message();
std::string too_many_cells_message();
std::string too_much_text_message(std::uint64_t limit);
std::string row_text_message();

/// Where a reader puts what it reads: the sheets in workbook order, each as
/// its rows from the top. A sink that keeps whole sheets takes rows in any
/// order; the others (the writers) take them as they come and are told, by the
/// error `rows_out_of_order()`, when a file lists a row after a later one.
class WorkbookSink {
 public:
  virtual ~WorkbookSink() = default;
  /// True when the sink keeps whole sheets, so rows may come in any order.
  virtual bool keeps_whole_sheets() const { return false; }
  virtual std::expected<void, std::string> begin_sheet(std::string_view name) = 0;
  /// The next row down; a row may hold no cells.
  virtual std::expected<void, std::string> row(std::span<const Cell> cells) = 0;
  /// The same, for a row the caller no longer needs.
  virtual std::expected<void, std::string> take_row(std::vector<Cell>& cells) { return row(cells); }
  virtual std::expected<void, std::string> end_sheet() = 0;
  /// A whole sheet at once.
  virtual std::expected<void, std::string> sheet(Sheet&& sheet);

  /// The cell text still allowed in this workbook, shared by all its sheets.
  std::uint64_t text_left = kMaxWrittenText;
};

/// Keeps the whole workbook.
class WorkbookCollector final : public WorkbookSink {
 public:
  WorkbookCollector() { text_left = kMaxKeptText; }
  bool keeps_whole_sheets() const override { return true; }
  std::expected<void, std::string> begin_sheet(std::string_view name) override;
  std::expected<void, std::string> row(std::span<const Cell> cells) override;
  std::expected<void, std::string> take_row(std::vector<Cell>& cells) override;
  std::expected<void, std::string> end_sheet() override { return {}; }
  std::expected<void, std::string> sheet(Sheet&& sheet) override;
  Workbook book;
};

/// The error a streaming sink's builder gives for a row listed after a later one.
const std::string& rows_out_of_order();

class SheetBuilder {
 public:
  SheetBuilder(std::string name, std::size_t& budget, WorkbookSink& sink)
      : budget_(budget), sink_(sink), whole_(sink.keeps_whole_sheets()) {
    sheet_.name = std::move(name);
  }

  /// Places a cell; Empty cells are not stored.
  std::expected<void, std::string> set(std::uint64_t row, std::uint64_t col, Cell cell) {
    if (std::holds_alternative<Empty>(cell)) return {};
    if (row >= kMaxRows || col >= kMaxColumns) return std::unexpected(beyond_grid_message());
    if (const auto* text = std::get_if<std::string>(&cell)) {
      const std::uint64_t limit = whole_ ? kMaxKeptText : kMaxWrittenText;
      if (text->size() > sink_.text_left) return std::unexpected(too_much_text_message(limit));
      sink_.text_left -= text->size();
    }
    if (!whole_) return stream(row, col, std::move(cell));
    auto& rows = sheet_.rows;
    if (row >= rows.size()) {
      // Rows cost memory even empty: they count against the budget like cells.
      const std::size_t grow = row + 1 - rows.size();
      if (grow > budget_) return std::unexpected(too_many_cells_message());
      budget_ -= grow;
      rows.resize(row + 1);
    }
    return place(rows[row], col, std::move(cell));
  }

  /// Hands the sheet to the sink.
  std::expected<void, std::string> finish();

 private:
  std::expected<void, std::string> place(std::vector<Cell>& r, std::uint64_t col, Cell cell) {
    if (col < r.size())
      if (const auto* old = std::get_if<std::string>(&r[col])) sink_.text_left += old->size();
    if (col >= r.size()) {
      const std::size_t grow = col + 1 - r.size();
      if (grow > budget_) return std::unexpected(too_many_cells_message());
      budget_ -= grow;
      r.resize(col + 1);
    }
    r[col] = std::move(cell);
    return {};
  }
  // Rows go to the sink as soon as a later one starts, counted against the
  // budget exactly as a whole sheet counts them.
  std::expected<void, std::string> stream(std::uint64_t row, std::uint64_t col, Cell cell);

  Sheet sheet_;
  std::size_t& budget_;
  WorkbookSink& sink_;
  bool whole_;
  bool begun_ = false;
  bool has_row_ = false;
  std::uint64_t current_ = 0;
  std::uint64_t row_text_ = 0;
  std::vector<Cell> row_;
};

/// What a number format makes of a number: a plain number, a date or time, or an elapsed duration.
enum class NumberKind : std::uint8_t { Number, Date, Duration };

/// The kind of one of the built-in number formats (ids below 164).
NumberKind builtin_format_kind(std::uint32_t id);

/// The kind of a format code such as "yyyy-mm-dd" or "[h]:mm:ss".
NumberKind format_code_kind(std::string_view code);

/// Days from 1899-12-30 to 1904-01-01: a workbook in the 1904 date system counts its dates from there.
inline constexpr double kDays1900To1904 = 1462;

/// The cell of a number shown with a format of `kind`; `date1904` when the workbook counts
/// its dates from 1904-01-01.
Cell number_cell(double value, NumberKind kind, bool date1904 = false);

/// The texts of cells and numbers (cell_text, number_text, decimal_text) appended to `out`.
void append_cell_text(std::string& out, const Cell& cell);
void append_number_text(std::string& out, double value);
void append_decimal_text(std::string& out, double value);

/// "#" and the name of a spreadsheet error written as "#DIV/0!", "#N/A" ...; the
/// text itself when it names no error.
std::string error_cell_text(std::string_view shown);

}  // namespace pellucora_sheets::detail
