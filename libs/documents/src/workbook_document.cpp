#include "pellucora/documents/workbook_document.hpp"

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

}  // namespace pellucora_documents
