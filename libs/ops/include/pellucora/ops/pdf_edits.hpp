#pragma once
/// The PDF page edits (`pdf_pages`, `pdf_split`, `pdf_merge`) and the page-list reader
/// that every PDF edit shares. Pages are copied, never drawn again; inputs never change.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "pellucora/ops/edit.hpp"
#include "pellucora/ops/records.hpp"
#include "pellucora/ops/run_edit.hpp"

namespace pellucora_ops::pdf {

/// One entry of a page selection: the page (from 0) and its clockwise turn (0, 90,
/// 180 or 270). A selection may hold a page several times.
struct PageEntry {
  std::size_t page = 0;
  int turn = 0;
  friend bool operator==(const PageEntry&, const PageEntry&) = default;
};

/// Reads a page list such as "3,1-2,5-" or "1,2@90,2" against a PDF of `page_count`
/// pages: pieces cut at commas (blank ones skipped), "a-b" ranges (backwards allowed,
/// either end left open), and "@turn" when `allow_turn`. A blank text selects nothing.
/// Errors are parameter errors on `field`, which must name a record field (a string
/// that lives for the whole program, as the error keeps it).
std::expected<std::vector<PageEntry>, EditError> parse_page_list(std::string_view field, std::string_view text,
                                                                 std::size_t page_count, bool allow_turn);

/// Reads a turn in degrees: a whole multiple of 90, brought into 0 to 359.
std::expected<int, EditError> parse_turn(std::string_view field, std::string_view text);

/// One page number from 1 (already trimmed), as an index from 0. `piece` is what the
/// error quotes.
std::expected<std::size_t, EditError> parse_page_number(std::string_view field, std::string_view text,
                                                        std::string_view piece, std::size_t page_count);

/// "NAME (organized).pdf": the chosen pages of one PDF, reordered, repeated, turned.
/// A set cancel flag stops it while reading and writing: Cancelled, nothing left.
std::expected<std::filesystem::path, EditError> run_pdf_pages(const PdfPages& record,
                                                              const std::filesystem::path& input,
                                                              const std::filesystem::path& output_folder,
                                                              const pellucora_core::CancelFlag& cancel = {});

/// One PDF per range (or every N pages, or per page): a single part becomes
/// "NAME (parts).pdf", several go into the folder "NAME (parts)" as "NAME 1-3.pdf"...
/// A set cancel flag stops it between parts and while writing: Cancelled, nothing left.
std::expected<std::filesystem::path, EditError> run_pdf_split(const PdfSplit& record, const std::filesystem::path& input,
                                                              const std::filesystem::path& output_folder,
                                                              const pellucora_core::CancelFlag& cancel = {});

/// "NAME (merged).pdf" after the first input: every page of every input, in order.
/// A set cancel flag stops it between inputs and while writing: Cancelled, nothing left.
std::expected<std::filesystem::path, EditError> run_pdf_merge(const PdfMerge& record,
                                                              std::span<const std::filesystem::path> inputs,
                                                              const std::filesystem::path& output_folder,
                                                              const pellucora_core::CancelFlag& cancel = {});

/// "NAME (redacted).pdf": every page with an area becomes a picture of itself with the
/// areas painted over; the other pages keep their content. The new catalogue holds only
/// the page tree, so bookmarks, attachments, the form list and the information go too.
std::expected<std::filesystem::path, EditError> run_pdf_redact(const PdfRedact& record,
                                                               const std::filesystem::path& input,
                                                               const std::filesystem::path& output_folder,
                                                               const pellucora_tools::ToolPaths& tools,
                                                               const pellucora_core::CancelFlag& cancel,
                                                               const pellucora_core::ProgressFn& progress = {});

/// The dispatcher's entries for the four edits (see run_edit.hpp).
std::expected<std::filesystem::path, EditError> run_pdf_pages_edit(const EditRun& run);
std::expected<std::filesystem::path, EditError> run_pdf_split_edit(const EditRun& run);
std::expected<std::filesystem::path, EditError> run_pdf_merge_edit(const EditRun& run);
std::expected<std::filesystem::path, EditError> run_pdf_redact_edit(const EditRun& run);

}  // namespace pellucora_ops::pdf
