/*
 * Turns a workbook's sheets into document blocks and limits how many PDF pages a sheet may fill.
 * blocks_of builds the blocks from a workbook held in memory: one table per sheet, with a level-2
 * heading for each sheet when there are several. SheetBlocks makes the same blocks row by row
 * through a BlockReceiver while a reader streams the workbook. workbook_pass wraps a reading so
 * that its first run counts the sheets and checks page counts, and later runs use that count.
 * TextCounter measures the text of one reading without keeping it.
 */
#include "pellucora/documents/workbook_document.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pdf_layout.hpp"

namespace pellucora_documents {

namespace {

// `take` moves a cell's text out when the workbook is no longer needed, so its text is held once.
template <class Book>
std::vector<DocBlock> blocks_of(Book& sheets, bool take) {
  std::vector<DocBlock> blocks;
  for (auto& sheet : sheets) {
    // A lone sheet gets no heading. The heading comes before the empty check, so an empty sheet
    // among several still shows its name.
    if (sheets.size() > 1) blocks.push_back(DocBlock::heading(2, {TextRun{sheet.name}}));
    if (sheet.rows.empty()) continue;
    std::vector<TableRow> rows;
    rows.reserve(sheet.rows.size());
    for (auto& row : sheet.rows) {
      // Trailing empty cells are dropped, so rows may differ in width and a row of only empty
      // cells becomes an empty row.
      std::size_t used = row.size();
      while (used > 0 && std::holds_alternative<pellucora_sheets::Empty>(row[used - 1])) --used;
      TableRow cells;
      cells.reserve(used);
      for (std::size_t i = 0; i < used; ++i) {
        // Only the rvalue overload instantiates a non-const Book, so only it moves strings out.
        if constexpr (!std::is_const_v<Book>) {
          if (auto* text = std::get_if<std::string>(&row[i]); text && take) {
            cells.push_back({TextRun{std::move(*text)}});
            continue;
          }
        }
        cells.push_back({TextRun{pellucora_sheets::cell_text(row[i])}});
      }
      rows.push_back(std::move(cells));
      if constexpr (!std::is_const_v<Book>) {
        // Swapping with an empty vector frees the row's storage as well as its cells, so the
        // workbook shrinks as the blocks grow.
        if (take) std::vector<pellucora_sheets::Cell>().swap(row);
      }
    }
    blocks.push_back(DocBlock::table(std::move(rows)));
  }
  return blocks;
}

}  // namespace

std::vector<DocBlock> sheets_to_document(const pellucora_sheets::Workbook& sheets) { return blocks_of(sheets, false); }

std::vector<DocBlock> sheets_to_document(pellucora_sheets::Workbook&& sheets) { return blocks_of(sheets, true); }

namespace {

// A table row is at least one 10 pt line tall: 13.5 pt and 8 pt of padding.
constexpr double kLeastRowHeight = 13.5 + 8;
const auto kRowsPerPage = static_cast<std::size_t>((pdf::kBottom - pdf::kMargin) / kLeastRowHeight);

}  // namespace

std::optional<std::string> sheet_pdf_pages_error(std::string_view sheet, std::size_t rows) {
  // Rounds up, so zero rows take no page and one row past a full page takes another. Each row
  // counts at its least height, so this is a lower bound on the pages.
  const std::size_t pages = (rows + kRowsPerPage - 1) / kRowsPerPage;
  if (pages <= kMostSheetPdfPages) return std::nullopt;
  return fmt::format(
      "the sheet {} would take at least {} pages as a PDF ({} rows), more than the limit of {}; convert it to "
      "XLSX, ODS or CSV instead",
      sheet, pages, rows, kMostSheetPdfPages);
}

std::expected<void, std::string> check_sheet_pdf_pages(const pellucora_sheets::Workbook& sheets) {
  for (const auto& sheet : sheets) {
    if (auto error = sheet_pdf_pages_error(sheet.name, sheet.rows.size())) return std::unexpected(std::move(*error));
  }
  return {};
}

namespace {

// One reading of the workbook handed on as blocks: the sheet's heading when it begins, its table
// when its first row comes.
class SheetBlocks final : public pellucora_sheets::RowReceiver {
 public:
  SheetBlocks(BlockReceiver& to, bool headings, bool counting) : to_(to), headings_(headings), counting_(counting) {}

  std::expected<void, std::string> begin_sheet(std::string_view name) override {
    name_ = name;
    rows_ = 0;
    ++sheets;
    if (headings_) return pass(to_.block(DocBlock::heading(2, {TextRun{std::string(name)}})));
    return {};
  }

  std::expected<void, std::string> row(std::span<const pellucora_sheets::Cell> cells) override {
    // The table block goes out with the first row, so a sheet without rows sends none, just as
    // blocks_of leaves such a sheet out.
    if (rows_++ == 0) {
      if (auto sent = pass(to_.block(DocBlock::table({}))); !sent) return sent;
    }
    std::size_t used = cells.size();
    while (used > 0 && std::holds_alternative<pellucora_sheets::Empty>(cells[used - 1])) --used;
    // row_ is reused between rows: resizing keeps the cells it already holds, and each is cut back
    // to a single run before its text is set.
    row_.resize(used);
    for (std::size_t i = 0; i < used; ++i) {
      Runs& cell = row_[i];
      cell.resize(1);
      cell[0] = TextRun{pellucora_sheets::cell_text(cells[i])};
    }
    return pass(to_.row(row_));
  }

  std::expected<void, std::string> end_sheet() override {
    if (counting_) {
      if (auto error = sheet_pdf_pages_error(name_, rows_)) return std::unexpected(std::move(*error));
    }
    return {};
  }

  std::size_t sheets = 0;

 private:
  // The writer that stopped the reading tells why.
  static std::expected<void, std::string> pass(bool go_on) {
    if (go_on) return {};
    return std::unexpected(std::string("the file changed while it was read"));
  }

  BlockReceiver& to_;
  bool headings_, counting_;
  std::string name_;
  std::size_t rows_ = 0;
  TableRow row_;
};

}  // namespace

DocumentPass workbook_pass(const std::filesystem::path& path) {
  return workbook_pass(
      [path](pellucora_sheets::RowReceiver& receiver) { return pellucora_sheets::read_workbook_rows(path, receiver); });
}

DocumentPass workbook_pass(WorkbookReading read_rows) {
  // How many sheets the first reading found; none before it.
  auto sheets = std::make_shared<std::optional<std::size_t>>();
  // Every copy of the returned pass shares this count. A failed reading leaves it unset, so the
  // next call counts again. Later readings give headings only when the count is above one.
  return [read_rows = std::move(read_rows), sheets](BlockReceiver& receiver) -> std::expected<void, std::string> {
    const bool first = !sheets->has_value();
    // The first reading only measures tables, so its headings are given whatever the count.
    SheetBlocks blocks(receiver, first || **sheets > 1, first);
    if (auto read = read_rows(blocks); !read) return read;
    if (first) *sheets = blocks.sheets;
    return {};
  };
}

namespace {

class TextCounter final : public pellucora_sheets::RowReceiver {
 public:
  std::expected<void, std::string> begin_sheet(std::string_view name) override {
    size += name.size();
    return {};
  }
  std::expected<void, std::string> row(std::span<const pellucora_sheets::Cell> cells) override {
    for (const auto& cell : cells) {
      if (const auto* text = std::get_if<std::string>(&cell)) {
        size += text->size();
        strings += text->size();
      } else if (!std::holds_alternative<pellucora_sheets::Empty>(cell)) {
        size += pellucora_sheets::cell_text(cell).size();
      }
    }
    return {};
  }
  std::expected<void, std::string> end_sheet() override { return {}; }
  std::size_t size = 0;
  std::uint64_t strings = 0;  // of the text cells alone, as a whole workbook counts what it keeps
};

}  // namespace

// True only when the reading succeeds, its whole text (sheet names and each non-empty cell's text
// form) is over limit, and its text cells alone stay within kMaxDocumentText.
bool lay_out_as_read(const WorkbookReading& read, std::size_t limit) {
  TextCounter counter;
  return read(counter).has_value() && counter.size > limit && counter.strings <= kMaxDocumentText;
}

}  // namespace pellucora_documents
