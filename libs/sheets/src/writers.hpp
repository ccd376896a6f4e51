#pragma once
// The workbook writers behind convert_spreadsheet. Each takes the sheets as the
// reader gives them, row by row, so a workbook never has to be held whole.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pellucora/sheets/workbook.hpp"
#include "sheet_builder.hpp"

namespace pellucora_sheets::detail {

/// A sheet name made fit for XLSX: forbidden characters become "_", apostrophes
/// at the ends go, at most 31 characters, "Sheet" when nothing is left.
std::string clean_sheet_name(std::string_view name);

/// The cleaned name made unique among `given` (ASCII case folded), then added to it.
std::string unique_sheet_name(std::string_view name, std::vector<std::string>& given);

/// The same rule for a whole workbook's worth of names, in time linear in their number.
class SheetNames {
 public:
  std::string take(std::string_view name);

 private:
  std::unordered_set<std::string> folded_;              // the names given, ASCII case folded
  std::unordered_map<std::string, unsigned> next_try_;  // folded base to the next suffix number worth trying
};

/// A writer fed by a reader. The output file is created with the first sheet;
/// `close` completes it. After a failure the caller removes what was written.
class WorkbookWriter : public WorkbookSink {
 public:
  virtual std::expected<void, std::string> close() = 0;
};

/// The first sheet as delimited text (the other sheets are read and dropped).
std::unique_ptr<WorkbookWriter> delimited_writer(const std::filesystem::path& output, char delimiter);
std::unique_ptr<WorkbookWriter> xlsx_writer(const std::filesystem::path& output);
std::unique_ptr<WorkbookWriter> ods_writer(const std::filesystem::path& output);

/// Appends one row of delimited text, ended by CR LF.
void append_delimited_row(std::string& out, std::span<const Cell> row, char delimiter);

std::expected<void, std::string> write_xlsx(const Workbook& book, const std::filesystem::path& output);

/// The content.xml of the OpenDocument package.
std::string ods_content(const Workbook& book);

/// The manifest of the OpenDocument package.
std::string_view ods_manifest();

std::expected<void, std::string> write_ods(const Workbook& book, const std::filesystem::path& output);

/// Feeds a whole workbook to a writer and closes it.
std::expected<void, std::string> write_whole(const Workbook& book, WorkbookWriter& writer);

}  // namespace pellucora_sheets::detail
