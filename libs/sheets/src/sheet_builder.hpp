#pragma once
// Collects the cells of one sheet at their true row and column. Rows end at
// their last value, so an empty area (a lone cell at the far corner, a huge
// repeat of empty cells) costs nothing; every cell and row stored counts against
// a budget shared by the whole workbook, so a hostile file cannot exhaust memory.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "pellucora/sheets/workbook.hpp"

namespace pellucora_sheets::detail {

inline constexpr std::uint32_t kMaxRows = 1048576;
inline constexpr std::uint32_t kMaxColumns = 16384;
inline constexpr std::size_t kMaxCells = 16'000'000;

std::string beyond_grid_message();
std::string too_many_cells_message();

class SheetBuilder {
 public:
  SheetBuilder(std::string name, std::size_t& budget) : budget_(budget) { sheet_.name = std::move(name); }

  /// Places a cell; Empty cells are not stored.
  std::expected<void, std::string> set(std::uint64_t row, std::uint64_t col, Cell cell) {
    if (std::holds_alternative<Empty>(cell)) return {};
    if (row >= kMaxRows || col >= kMaxColumns) return std::unexpected(beyond_grid_message());
    auto& rows = sheet_.rows;
    if (row >= rows.size()) {
      // Rows cost memory even empty: they count against the budget like cells.
      const std::size_t grow = row + 1 - rows.size();
      if (grow > budget_) return std::unexpected(too_many_cells_message());
      budget_ -= grow;
      rows.resize(row + 1);
    }
    auto& r = rows[row];
    if (col >= r.size()) {
      const std::size_t grow = col + 1 - r.size();
      if (grow > budget_) return std::unexpected(too_many_cells_message());
      budget_ -= grow;
      r.resize(col + 1);
    }
    r[col] = std::move(cell);
    return {};
  }

  Sheet finish() { return std::move(sheet_); }

 private:
  Sheet sheet_;
  std::size_t& budget_;
};

/// What a number format makes of a number: a plain number, a date or time, or an elapsed duration.
enum class NumberKind : std::uint8_t { Number, Date, Duration };

/// The kind of one of the built-in number formats (ids below 164).
NumberKind builtin_format_kind(std::uint32_t id);

/// The kind of a format code such as "yyyy-mm-dd" or "[h]:mm:ss".
NumberKind format_code_kind(std::string_view code);

/// The cell of a number shown with a format of `kind`.
Cell number_cell(double value, NumberKind kind);

/// "#" and the name of a spreadsheet error written as "#DIV/0!", "#N/A" ...; the
/// text itself when it names no error.
std::string error_cell_text(std::string_view shown);

}  // namespace pellucora_sheets::detail
