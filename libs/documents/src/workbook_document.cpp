#include "pellucora/documents/workbook_document.hpp"

#include <fmt/format.h>

#include "pdf_layout.hpp"

namespace pellucora_documents {

std::vector<DocBlock> sheets_to_document(const pellucora_sheets::Workbook& sheets) {
  std::vector<DocBlock> blocks;
  for (const auto& sheet : sheets) {
    if (sheets.size() > 1) blocks.push_back(DocBlock::heading(2, {TextRun{sheet.name}}));
    if (sheet.rows.empty()) continue;
    std::vector<TableRow> rows;
    rows.reserve(sheet.rows.size());
    for (const auto& row : sheet.rows) {
      std::size_t used = row.size();
      while (used > 0 && std::holds_alternative<pellucora_sheets::Empty>(row[used - 1])) --used;
      TableRow cells;
      cells.reserve(used);
      for (std::size_t i = 0; i < used; ++i) cells.push_back({TextRun{pellucora_sheets::cell_text(row[i])}});
      rows.push_back(std::move(cells));
    }
    blocks.push_back(DocBlock::table(std::move(rows)));
  }
  return blocks;
}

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
