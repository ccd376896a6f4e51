/*
 * Entry points that turn a path or a byte buffer into sheets, either collected whole into a
 * Workbook or streamed row by row to a RowReceiver. Delimited text (csv, tsv, txt) is read from an
 * open descriptor a piece at a time. Every other file is read whole and dispatched by
 * read_bytes_into, first by its extension as written and then by detecting the format from the
 * bytes. whole and the ToReceiver adapter both turn a successful read that produced no sheet into
 * "the file has no sheets".
 */
#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "pellucora/core/kinds.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/sheets/workbook.hpp"
#include "readers.hpp"

namespace pellucora_sheets {

namespace {

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  // A directory is refused before any read with the is_a_directory message. The status error code
  // is ignored, so a failed check simply falls through to the read.
  if (std::filesystem::is_directory(path, ec)) return std::unexpected(std::make_error_code(std::errc::is_a_directory).message());
  auto bytes = pellucora_platform::read_file(path);
  // A file that never opened reports its own error code. One that opened but then failed to read
  // reports only a generic I/O error.
  if (!bytes && !bytes.error().opened) return std::unexpected(bytes.error().code.message());
  if (!bytes) return std::unexpected(std::make_error_code(std::errc::io_error).message());
  return std::move(*bytes);
}

}  // namespace

namespace detail {

namespace {

std::expected<void, std::string> read_bytes_into(std::string_view bytes, std::string_view extension, WorkbookSink& sink) {
  struct Format {
    std::string_view ext;
    Reader read;
  };
  // The extensions are compared exactly. "XLSX" matches no entry here and so reaches
  // detect_reader.
  static constexpr Format kByExtension[] = {
      {"xls", read_xls},   {"xla", read_xls},   {"xlsx", read_xlsx}, {"xlsm", read_xlsx},
      {"xlam", read_xlsx}, {"xlsb", read_xlsb}, {"ods", read_ods}};
  for (const auto& f : kByExtension)
    if (f.ext == extension) return f.read(bytes, sink);
  if (Reader r = detect_reader(bytes)) return r(bytes, sink);
  return std::unexpected(std::string("Cannot detect file format"));
}

std::expected<Workbook, std::string> whole(std::expected<void, std::string> read, WorkbookCollector& collector) {
  if (!read) return std::unexpected(std::move(read.error()));
  // A read error is reported before the empty-book check.
  if (collector.book.empty()) return std::unexpected(std::string("the file has no sheets"));
  return std::move(collector.book);
}

}  // namespace

std::expected<void, std::string> read_workbook_into(const std::filesystem::path& path, WorkbookSink& sink) {
  const std::string ext = pellucora_core::lowercase_extension(path);
  // The delimited check uses the lowercased extension, unlike the table in read_bytes_into.
  if (ext == "csv" || ext == "tsv" || ext == "txt") {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
      return std::unexpected(std::make_error_code(std::errc::is_a_directory).message());
    pellucora_platform::UniqueFd fd(pellucora_platform::open_fd(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    // The sheet is named after the file's stem, or "Sheet1" when the path has no file name.
    std::string name = path.has_filename() ? pellucora_platform::lossy_utf8(path.stem().string()) : "Sheet1";
    return read_delimited_file(fd.get(), ext, std::move(name), sink);
  }
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The extension without its dot, in its written case: "book.XLS" gives "XLS".
  const std::string as_written = path.has_extension() ? path.extension().string().substr(1) : std::string();
  return read_bytes_into(*bytes, as_written, sink);
}

}  // namespace detail

std::expected<Workbook, std::string> read_workbook_bytes(std::string_view bytes, std::string_view extension) {
  detail::WorkbookCollector collector;
  return detail::whole(detail::read_bytes_into(bytes, extension, collector), collector);
}

namespace {

// Rows come through a sheet builder that streams them, in file order.
class ToReceiver final : public detail::WorkbookSink {
 public:
  explicit ToReceiver(RowReceiver& to) : to_(to) {}
  // Records that a sheet began, so an empty file can be told from one whose sheets hold no rows.
  std::expected<void, std::string> begin_sheet(std::string_view name) override {
    sheets_ = true;
    return to_.begin_sheet(name);
  }
  // This sink does not keep whole sheets, so its builders stream rows in file order and refuse
  // rows that come out of order.
  std::expected<void, std::string> row(std::span<const Cell> cells) override { return to_.row(cells); }
  std::expected<void, std::string> end_sheet() override { return to_.end_sheet(); }
  bool sheets_ = false;

 private:
  RowReceiver& to_;
};

}  // namespace

std::expected<void, std::string> read_workbook_rows(const std::filesystem::path& path, RowReceiver& receiver) {
  ToReceiver sink(receiver);
  if (auto r = detail::read_workbook_into(path, sink); !r) return r;
  // The same rule that whole applies to a collected workbook.
  if (!sink.sheets_) return std::unexpected(std::string("the file has no sheets"));
  return {};
}

std::expected<void, std::string> read_workbook_bytes_rows(std::string_view bytes, std::string_view extension,
                                                          RowReceiver& receiver) {
  ToReceiver sink(receiver);
  if (auto r = detail::read_bytes_into(bytes, extension, sink); !r) return r;
  if (!sink.sheets_) return std::unexpected(std::string("the file has no sheets"));
  return {};
}

// Recognises the single shared error text by comparing strings.
bool rows_out_of_order(std::string_view error) { return error == detail::rows_out_of_order(); }

std::expected<Workbook, std::string> read_workbook(const std::filesystem::path& path) {
  detail::WorkbookCollector collector;
  return detail::whole(detail::read_workbook_into(path, collector), collector);
}

}  // namespace pellucora_sheets
