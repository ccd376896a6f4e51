/*
 * Turns one document file into another format. A spreadsheet is read through the sheets library
 * and made into blocks; any other input gets its reader from a table, chosen by its lower-cased
 * extension. The blocks then go to the writer of the asked format, and the bytes it returns are
 * written to the output in one go. PDF output may instead be streamed: a large workbook row by row
 * through a document pass, and a text document past a size limit page by page through a buffered
 * sink. A cancel seen after reading, or after the bytes are built, ends the conversion before the
 * output file is opened.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "pellucora/core/kinds.hpp"
#include "pellucora/documents/documents.hpp"
#include "pellucora/documents/pdf_writer.hpp"
#include "pellucora/documents/read.hpp"
#include "pellucora/documents/workbook_document.hpp"
#include "pellucora/documents/write.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/sheets/workbook.hpp"
#include "text_util.hpp"
#include "workbook_pdf.hpp"

namespace pellucora_documents {

namespace fs = std::filesystem;

namespace {

// The number is read in the generic category, the one that errno values belong to.
std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  auto bytes = pellucora_platform::read_file(path);
  // Only the numeric value of the platform's error is kept, and it is reworded as an errno
  // message.
  if (!bytes) return std::unexpected(system_text(bytes.error().code.value()));
  return std::move(*bytes);
}

std::expected<void, std::string> write_whole_file(const fs::path& path, std::string_view bytes) {
  // O_TRUNC replaces an existing file's content; the 0666 mode is narrowed by the process umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(system_text(errno));
  // When a write fails the descriptor is still closed, and the write's error is the one reported.
  if (auto ec = pellucora_platform::write_all(fd, bytes)) {
    ::close(fd);
    return std::unexpected(system_text(ec.value()));
  }
  // close can report an error of its own, so a file that fails on closing is not reported as
  // written.
  if (::close(fd) != 0) return std::unexpected(system_text(errno));
  return {};
}

// Text beyond which a document's PDF is written page by page straight to the file (a few hundred
// pages): its pages and the file then never stand whole in memory. Smaller ones are made in memory,
// their objects in number order.
constexpr std::size_t kPageByPageText = 1u << 20;

// Adds up the bytes of every run, label and table cell, block by block, and answers true as soon
// as the sum passes `limit`, so a huge document is not counted to its end. With a 1 MiB limit and
// blocks of 600 KiB each, it stops at the second block.
bool holds_more_text(const std::vector<DocBlock>& blocks, std::size_t limit) {
  std::size_t size = 0;
  const auto add = [&](const Runs& runs) {
    for (const TextRun& run : runs) size += run.text.size();
  };
  for (const DocBlock& block : blocks) {
    add(block.runs);
    size += block.label.size();  // a label is laid out as text too, however short its item
    for (const TableRow& row : block.rows) {
      for (const Runs& cell : row) add(cell);
    }
    // The test is strictly greater, so a document of exactly `limit` bytes counts as small.
    if (size > limit) return true;
  }
  return false;
}

// The document is given by `pass` when set, else by the blocks.
std::expected<void, std::string> write_pdf_page_by_page(const fs::path& path, const std::vector<DocBlock>& blocks,
                                                        const pellucora_core::CancelFlag& cancel,
                                                        const DocumentPass* pass = nullptr) {
  // The file is opened before any page is made, so a path that cannot be written fails before
  // layout begins.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(system_text(errno));
  std::error_code failed;
  std::string buffer;  // small writes gathered into larger ones
  // Writes what the buffer holds unless a write already failed, and empties the buffer either way:
  // after the first failure, later data is dropped and that first error is kept.
  const auto flush = [&] {
    if (!failed && !buffer.empty()) failed = pellucora_platform::write_all(fd, buffer);
    buffer.clear();
    return !failed;
  };
  const auto sink = [&](std::string_view data) {
    buffer += data;
    // Buffered data is written once it reaches 1 MiB; the sink answers false once a write has
    // failed.
    return buffer.size() < (1u << 20) || flush();
  };
  auto written = pass ? write_text_pdf_to(*pass, sink, cancel) : write_text_pdf_to(blocks, sink, cancel);
  // Writes whatever the writer left in the buffer below 1 MiB, even when the writer itself failed.
  flush();
  // The descriptor is closed before any error is weighed, so it is released on every path. A write
  // failure is reported first, then the writer's own error, then one from close.
  const int closed = ::close(fd);
  if (failed) return std::unexpected(system_text(failed.value()));
  if (!written) return std::unexpected(written.error());
  if (closed != 0) return std::unexpected(system_text(errno));
  return {};
}

}  // namespace

namespace detail {

// Returns nothing when the workbook should be read whole instead: when lay_out_as_read declines it
// against `whole_below`, or when the streamed pass fails because its rows come out of order. A
// failed pass removes the partial output first.
std::optional<std::expected<void, std::string>> write_workbook_pdf(const fs::path& input, const fs::path& output,
                                                                   const pellucora_core::CancelFlag& cancel,
                                                                   std::size_t whole_below) {
  // Each call reads the workbook from `input` and gives its rows to the receiver.
  const WorkbookReading read = [&](pellucora_sheets::RowReceiver& receiver) {
    return pellucora_sheets::read_workbook_rows(input, receiver);
  };
  if (!lay_out_as_read(read, whole_below)) return std::nullopt;
  const DocumentPass pass = workbook_pass(read);
  // The blocks are left empty because the pass supplies the document.
  auto written = write_pdf_page_by_page(output, {}, cancel, &pass);
  if (written) return written;
  std::error_code ignored;
  // The error_code overload reports a failed removal in `ignored` instead of throwing.
  fs::remove(output, ignored);
  if (pellucora_sheets::rows_out_of_order(written.error())) return std::nullopt;
  return written;
}

}  // namespace detail

namespace {

// The document readers, one row each: the extension (lower case, no dot) and
// the reader of a whole file's bytes.
struct Reader {
  std::string_view extension;
  std::expected<Document, std::string> (*read)(std::string_view bytes, const pellucora_core::CancelFlag& cancel);
};

using pellucora_core::CancelFlag;
// Lambdas without captures convert to the function pointer, which keeps the table constexpr. The
// RTF, text and Markdown readers take no cancel flag.
constexpr Reader kReaders[] = {
    {"docx", [](std::string_view b, const CancelFlag& c) { return read_docx(b, c); }},
    {"odt", [](std::string_view b, const CancelFlag& c) { return read_odt(b, c); }},
    {"rtf", [](std::string_view b, const CancelFlag&) { return detail::read_rtf_within_limit(b); }},
    {"txt", [](std::string_view b, const CancelFlag&) -> std::expected<Document, std::string> { return read_txt(b); }},
    {"md",
     [](std::string_view b, const CancelFlag&) -> std::expected<Document, std::string> { return read_markdown(b); }},
};

// A linear search with an exact, case-sensitive match, so callers pass the extension in lower
// case. It gives null for an extension that no reader has.
const Reader* reader_of(std::string_view extension) {
  for (const auto& r : kReaders)
    if (r.extension == extension) return &r;
  return nullptr;
}

}  // namespace

bool reads_document(std::string_view extension) { return reader_of(extension) != nullptr; }

std::expected<Document, std::string> read_document(const fs::path& path, std::string_view extension,
                                                   const pellucora_core::CancelFlag& cancel) {
  const Reader* reader = reader_of(extension);
  if (!reader) return std::unexpected("cannot read ." + std::string(extension) + " documents");
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto read = reader->read(*bytes, cancel);
  // A reader that finished although the flag was set is still reported as cancelled.
  if (read && cancel.is_set()) return std::unexpected(std::string("cancelled"));
  return read;
}

std::expected<void, std::string> convert_document(const fs::path& input, const fs::path& output, DocumentFormat format,
                                                  const pellucora_core::CancelFlag& cancel) {
  const std::string ext = pellucora_core::lowercase_extension(input);
  Document doc;
  // Spreadsheets are told by their kind, not by the reader table, so their extensions need no
  // entry there.
  if (pellucora_core::file_kind(input) == pellucora_core::FileKind::Spreadsheet) {
    // A large workbook is read row by row straight into its pages; one listing its rows out of
    // order, and a small one, whole.
    if (format == DocumentFormat::Pdf) {
      // When set, the streamed result stands, whether it succeeded or failed; otherwise the
      // workbook is read whole below.
      if (auto streamed = detail::write_workbook_pdf(input, output, cancel, kRowByRowText)) return *streamed;
    }
    auto book = pellucora_sheets::read_workbook(input);
    if (!book) return std::unexpected(book.error());
    if (format == DocumentFormat::Pdf) {
      // A workbook whose pages do not fit is refused before any block is made.
      if (auto fits = check_sheet_pdf_pages(*book); !fits) return std::unexpected(fits.error());
    }
    doc.blocks = sheets_to_document(std::move(*book));
  } else {
    auto read = read_document(input, ext, cancel);
    if (!read) return std::unexpected(read.error());
    doc = std::move(*read);
  }
  // The title is the input's name without its extension; only the HTML and EPUB writers use it.
  doc.title = decode_text(input.stem().native());

  std::expected<std::string, std::string> bytes;
  switch (format) {
    case DocumentFormat::Docx: bytes = write_docx(doc.blocks); break;
    case DocumentFormat::Odt: bytes = write_odt(doc.blocks); break;
    case DocumentFormat::Rtf: bytes = write_rtf(doc.blocks); break;
    case DocumentFormat::Txt: bytes = write_txt(doc.blocks); break;
    case DocumentFormat::Html: bytes = write_html(doc.title, doc.blocks); break;
    case DocumentFormat::Md: bytes = write_markdown(doc.blocks); break;
    case DocumentFormat::Epub: bytes = write_epub(doc.title, doc.blocks); break;
    case DocumentFormat::Pdf: {
      // Returns at once because the file is already written, so neither the cancel check nor
      // write_whole_file below applies.
      if (holds_more_text(doc.blocks, kPageByPageText)) return write_pdf_page_by_page(output, doc.blocks, cancel);
      auto pdf = write_text_pdf(doc.blocks, cancel);
      if (!pdf) return std::unexpected(pdf.error());
      // The PDF bytes are copied into a string for write_whole_file.
      bytes = std::string(pdf->begin(), pdf->end());
      break;
    }
  }
  if (!bytes) return std::unexpected(bytes.error());
  // A Ctrl+C while the output was built leaves no file behind.
  if (cancel.is_set()) return std::unexpected(std::string("cancelled"));
  return write_whole_file(output, *bytes);
}

}  // namespace pellucora_documents
