/*
 * Converts one spreadsheet file into another format by streaming rows from a reader into a writer
 * chosen by SheetFormat. Every writer is wrapped so that a stop request for the current run ends
 * the work with "cancelled". When streaming reports rows out of order, the input is read whole
 * with read_workbook and written by write_whole through a new writer. Any failure after the writer
 * exists removes the output path before the message is returned.
 */
#include <system_error>

#include "pellucora/platform/run_stop.hpp"
#include "pellucora/sheets/sheets.hpp"
#include "pellucora/sheets/workbook.hpp"
#include "readers.hpp"
#include "writers.hpp"

namespace pellucora_sheets {

namespace detail {

// Returns the first error from any step; close is reached only after every sheet has been written.
std::expected<void, std::string> write_whole(const Workbook& book, WorkbookWriter& writer) {
  for (const auto& sheet : book) {
    if (auto r = writer.begin_sheet(sheet.name); !r) return r;
    for (const auto& row : sheet.rows)
      if (auto r = writer.row(row); !r) return r;
    if (auto r = writer.end_sheet(); !r) return r;
  }
  return writer.close();
}

}  // namespace detail

namespace {

// A writer that gives up once the run it works for is stopped: a workbook of
// millions of rows is asked every so many of them.
class StoppableWriter final : public detail::WorkbookWriter {
 public:
  explicit StoppableWriter(std::unique_ptr<detail::WorkbookWriter> inner) : inner_(std::move(inner)) {
    // Takes over the inner writer's text_left value at construction.
    text_left = inner_->text_left;
  }
  bool keeps_whole_sheets() const override { return inner_->keeps_whole_sheets(); }
  std::expected<void, std::string> begin_sheet(std::string_view name) override {
    if (pellucora_platform::stop_requested()) return stopped();
    return inner_->begin_sheet(name);
  }
  std::expected<void, std::string> row(std::span<const Cell> cells) override {
    // The stop flag is checked only on every 256th row, so a very long sheet pays for the check
    // rarely but still stops within 256 rows.
    if ((++rows_ & 255) == 0 && pellucora_platform::stop_requested()) return stopped();
    return inner_->row(cells);
  }
  std::expected<void, std::string> take_row(std::vector<Cell>& cells) override {
    if ((++rows_ & 255) == 0 && pellucora_platform::stop_requested()) return stopped();
    return inner_->take_row(cells);
  }
  std::expected<void, std::string> end_sheet() override { return inner_->end_sheet(); }
  std::expected<void, std::string> close() override {
    if (pellucora_platform::stop_requested()) return stopped();
    return inner_->close();
  }

 private:
  static std::expected<void, std::string> stopped() { return std::unexpected(std::string("cancelled")); }
  std::unique_ptr<detail::WorkbookWriter> inner_;
  std::uint64_t rows_ = 0;
};

std::unique_ptr<detail::WorkbookWriter> writer_for(const std::filesystem::path& output, SheetFormat format) {
  std::unique_ptr<detail::WorkbookWriter> writer;
  switch (format) {
    case SheetFormat::Csv: writer = detail::delimited_writer(output, ','); break;
    case SheetFormat::Tsv: writer = detail::delimited_writer(output, '\t'); break;
    case SheetFormat::Xlsx: writer = detail::xlsx_writer(output); break;
    case SheetFormat::Ods: writer = detail::ods_writer(output); break;
  }
  // An out-of-range format value leaves writer null; the caller then fails without touching the
  // output.
  if (!writer) return nullptr;
  return std::make_unique<StoppableWriter>(std::move(writer));
}

}  // namespace

// The cells go from the reader straight into the writer, row by row. A file
// that lists a row after a later one is read again whole and then written.
std::expected<void, std::string> convert_spreadsheet(const std::filesystem::path& input,
                                                     const std::filesystem::path& output, SheetFormat format) {
  // Removes any partly written output and ignores errors from the removal, so the caller sees only
  // the original message.
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    std::error_code ec;
    std::filesystem::remove(output, ec);
    return std::unexpected(std::move(message));
  };
  auto writer = writer_for(output, format);
  if (!writer) return std::unexpected(std::string("unknown spreadsheet format"));
  auto streamed = detail::read_workbook_into(input, *writer);
  if (streamed) {
    if (auto r = writer->close(); !r) return fail(std::move(r.error()));
    return {};
  }
  // Only the out-of-order error leads to the second, whole-workbook pass; every other error ends
  // the conversion.
  if (streamed.error() != detail::rows_out_of_order()) return fail(std::move(streamed.error()));
  // The first writer is released before a new one is made for the same output path.
  writer.reset();
  auto book = read_workbook(input);
  if (!book) return fail(std::move(book.error()));
  writer = writer_for(output, format);
  if (auto r = detail::write_whole(*book, *writer); !r) return fail(std::move(r.error()));
  return {};
}

}  // namespace pellucora_sheets
