#include "pellucora/documents/workbook_document.hpp"

#include <utility>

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

}  // namespace pellucora_documents
