#pragma once
/// A workbook as a document: a heading per sheet (when there are several) and a table of its cells.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/documents/model.hpp"
#include "pellucora/documents/pdf_writer.hpp"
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

/// The message for a sheet of `rows` rows that would take more than kMostSheetPdfPages pages, if it would.
std::optional<std::string> sheet_pdf_pages_error(std::string_view sheet, std::size_t rows);

/// The workbook at `path` read from its file for write_text_pdf_to as sheets_to_document makes it a
/// document, each time the writer asks, so that it never stands whole in memory. The first reading
/// also counts the sheets (a heading per sheet is kept only when there are several) and fails like
/// check_sheet_pdf_pages; each reading fails with the reader's message.
DocumentPass workbook_pass(const std::filesystem::path& path);
/// The same for a workbook that `read` reads into the receiver it is given, each time it is called.
using WorkbookReading = std::function<std::expected<void, std::string>(pellucora_sheets::RowReceiver& receiver)>;
DocumentPass workbook_pass(WorkbookReading read);

/// A workbook with more cell text than this is laid out from its rows as they are read.
inline constexpr std::size_t kRowByRowText = 1u << 20;
/// True when the workbook `read` reads holds more than `limit` bytes of text (sheet names and the
/// cells' shown text), reads without a failure and lists its rows in order, so that it is to be laid
/// out from its rows as they are read. Any other is read whole, which gives its failure (and refuses
/// one whose cells hold more than kMaxDocumentText, as it always has).
bool lay_out_as_read(const WorkbookReading& read, std::size_t limit = kRowByRowText);

}  // namespace pellucora_documents
