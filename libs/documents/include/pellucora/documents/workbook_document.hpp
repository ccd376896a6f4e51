#pragma once
/// A workbook as a document: a heading per sheet (when there are several) and a table of its cells.
#include <vector>

#include "pellucora/documents/model.hpp"
#include "pellucora/sheets/workbook.hpp"

namespace pellucora_documents {

/// The blocks of a workbook: per sheet, a level-2 heading with its name when the workbook has more
/// than one sheet, then a table of its rows (trailing empty cells dropped, each cell one plain run
/// holding its shown text) when the sheet has rows.
std::vector<DocBlock> sheets_to_document(const pellucora_sheets::Workbook& sheets);
/// The same, taking the cells' texts out of a workbook that is no longer needed.
std::vector<DocBlock> sheets_to_document(pellucora_sheets::Workbook&& sheets);

}  // namespace pellucora_documents
