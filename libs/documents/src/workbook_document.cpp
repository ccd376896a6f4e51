#include "pellucora/documents/workbook_document.hpp"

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
    if (sheets.size() > 1) blocks.push_back(DocBlock::heading(2, {TextRun{sheet.name}}));
    if (sheet.rows.empty()) continue;
    std::vector<TableRow> rows;
    rows.reserve(sheet.rows.size());
    for (auto& row : sheet.rows) {
      std::size_t used = row.size();
      while (used > 0 && std::holds_alternative<pellucora_sheets::Empty>(row[used - 1])) --used;
      TableRow cells;
      cells.reserve(used);
      for (std::size_t i = 0; i < used; ++i) {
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

std::expected<void, std::string> check_sheet_pdf_pages(const pellucora_sheets::Workbook& sheets) {
  // A table row is at least one 10 pt line tall: 13.5 pt and 8 pt of padding.
  constexpr double kLeastRowHeight = 13.5 + 8;
  const auto rows_per_page = static_cast<std::size_t>((pdf::kBottom - pdf::kMargin) / kLeastRowHeight);
  for (const auto& sheet : sheets) {
    const std::size_t pages = (sheet.rows.size() + rows_per_page - 1) / rows_per_page;
    if (pages > kMostSheetPdfPages)
      return std::unexpected(fmt::format(
          "the sheet {} would take at least {} pages as a PDF ({} rows), more than the limit of {}; convert it to "
          "XLSX, ODS or CSV instead",
          sheet.name, pages, sheet.rows.size(), kMostSheetPdfPages));
  }
  return {};
}

}  // namespace pellucora_documents
