/*
 * The sink side of sheet building: the default whole-sheet forwarding of WorkbookSink, the
 * WorkbookCollector that appends into its Workbook, and the streaming half of SheetBuilder. A
 * builder feeding a collector keeps the whole sheet and hands it over in finish. A streaming
 * builder calls begin_sheet on its first cell and holds one row at a time in row_. It sends
 * skipped rows as empty rows, and flushes the held row when a later row starts or when finish
 * runs.
 */
#include "sheet_builder.hpp"

namespace pellucora_sheets::detail {

std::expected<void, std::string> WorkbookSink::sheet(Sheet&& sheet) {
  if (auto r = begin_sheet(sheet.name); !r) return r;
  for (const auto& row_cells : sheet.rows)
    if (auto r = row(row_cells); !r) return r;
  return end_sheet();
}

std::expected<void, std::string> WorkbookCollector::begin_sheet(std::string_view name) {
  book.push_back(Sheet{std::string(name), {}});
  return {};
}

std::expected<void, std::string> WorkbookCollector::row(std::span<const Cell> cells) {
  // begin_sheet must come first: book.back() needs a sheet to append to.
  book.back().rows.emplace_back(cells.begin(), cells.end());
  return {};
}

std::expected<void, std::string> WorkbookCollector::take_row(std::vector<Cell>& cells) {
  book.back().rows.push_back(std::move(cells));
  return {};
}

std::expected<void, std::string> WorkbookCollector::sheet(Sheet&& sheet) {
  book.push_back(std::move(sheet));
  return {};
}

const std::string& rows_out_of_order() {
  static const std::string text = "a row comes after a later one";
  return text;
}

std::expected<void, std::string> SheetBuilder::stream(std::uint64_t row, std::uint64_t col, Cell cell) {
  if (!begun_) {
    if (auto r = sink_.begin_sheet(sheet_.name); !r) return r;
    begun_ = true;
  }
  // Only a strictly earlier row is refused; more cells for the current row keep filling it.
  if (has_row_ && row < current_) return std::unexpected(rows_out_of_order());
  if (!has_row_ || row > current_) {
    // With row 2 held and a cell for row 5: rows_now is 3 and grow is 3, so row 2 is flushed, rows
    // 3 and 4 go out empty, and row 5 is held. A first cell at row 4 gives grow 5 and four empty
    // rows.
    const std::uint64_t rows_now = has_row_ ? current_ + 1 : 0;
    const std::size_t grow = row + 1 - rows_now;
    if (grow > budget_) return std::unexpected(too_many_cells_message());
    budget_ -= grow;
    if (has_row_) {
      if (auto r = sink_.take_row(row_); !r) return r;
    }
    for (std::uint64_t k = rows_now; k < row; ++k)
      if (auto r = sink_.row({}); !r) return r;
    // take_row may have moved from row_, so it is cleared before reuse.
    row_.clear();
    row_text_ = 0;
    current_ = row;
    has_row_ = true;
  }
  if (const auto* text = std::get_if<std::string>(&cell)) {
    row_text_ += text->size();
    // A cap on one row's text, in addition to the workbook-wide text_left already charged in set.
    if (row_text_ > kMaxRowText) return std::unexpected(row_text_message());
  }
  return place(row_, col, std::move(cell));
}

std::expected<void, std::string> SheetBuilder::finish() {
  if (whole_) return sink_.sheet(std::move(sheet_));
  // A sheet that got no cells still begins and ends at the sink.
  if (!begun_) {
    if (auto r = sink_.begin_sheet(sheet_.name); !r) return r;
    begun_ = true;
  }
  if (has_row_) {
    if (auto r = sink_.take_row(row_); !r) return r;
    has_row_ = false;
  }
  return sink_.end_sheet();
}

}  // namespace pellucora_sheets::detail
