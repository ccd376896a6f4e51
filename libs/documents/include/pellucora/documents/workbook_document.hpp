#pragma once
/// A workbook as a document: a heading per sheet (when there are several) and a table of its cells.
#include <cstddef>
#include <expected>
#include <string>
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

/// The most pages one sheet's table may take in a PDF.
inline constexpr std::size_t kMostSheetPdfPages = 1000;

/// Fails, naming the sheet, when a sheet's table would take more than kMostSheetPdfPages pages in a
/// PDF: a few cells far apart (A1 and A65536) make a grid of thousands of pages of empty boxes.
/// Counted from its rows alone, each at least one line tall, so the check costs nothing.
std::expected<void, std::string> check_sheet_pdf_pages(const pellucora_sheets::Workbook& sheets);

}  // namespace pellucora_documents
