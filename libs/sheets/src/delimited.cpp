/*
 * Reads comma-, semicolon- or tab-separated text into a WorkbookSink as one sheet, and writes rows
 * back out as delimited text. Input loses a leading UTF-8 byte-order mark and is made into UTF-8
 * text. choose_delimiter then picks the delimiter from the first line, and DelimitedParser splits
 * fields and rows, handing each finished row to the sink between begin_sheet and end_sheet. The
 * file reader feeds the parser in pieces. It carries forward both the tail bytes of an unfinished
 * UTF-8 character and any character the parser held back. On output, append_delimited_row quotes
 * only the fields that need it, and DelimitedWriter buffers rows and writes only the first sheet
 * it is given.
 */
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "pellucora/platform/io.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/sheets/workbook.hpp"
#include "readers.hpp"
#include "sheet_builder.hpp"
#include "writers.hpp"

namespace pellucora_sheets {

namespace {

// The extension "tsv" forces tabs. Otherwise the first line decides, with a trailing CR ignored.
// Tabs must outnumber both others, and semicolons must outnumber commas; every tie falls to the
// comma. So "a;b,c" gives ',', "a;b;c,d" gives ';', and a line with none of the three gives ','.
char choose_delimiter(std::string_view text, std::string_view ext) {
  if (ext == "tsv") return '\t';
  // With no line feed, find gives npos and substr takes the whole text as the first line.
  std::string_view first = text.substr(0, text.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  std::size_t tabs = 0, commas = 0, semicolons = 0;
  for (char ch : first) {
    tabs += ch == '\t';
    commas += ch == ',';
    semicolons += ch == ';';
  }
  if (tabs > commas && tabs > semicolons) return '\t';
  if (semicolons > commas) return ';';
  return ',';
}

// The parser of delimited text, fed the text in pieces: a field, a row and the one character whose
// meaning the next decides (a quote inside quotes, a CR) wait for what follows.
class DelimitedParser {
 public:
  DelimitedParser(char delim, detail::WorkbookSink& sink) : delim_(delim), sink_(sink) {}

  // Takes what it can of `text` and gives how much; `last` when no text follows.
  std::expected<std::size_t, std::string> feed(std::string_view text, bool last) {
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
      // The budget is checked before every character, so once kMaxCells fields have ended, any
      // further character fails the read.
      if (budget_ == 0) return std::unexpected(detail::too_many_cells_message());
      const char ch = text[i];
      // On a piece that is not the last, a final quote inside quotes may be half of an escaped "",
      // and a final CR may be followed by LF. The parser stops before that character and returns
      // its index, so the caller offers it again with the next piece. Field, row and quote state
      // stay in the parser between calls.
      if (!last && i + 1 == n && (in_quotes_ ? ch == '"' : ch == '\r')) return i;
      if (in_quotes_) {
        if (ch == '"') {
          // Inside quotes, "" gives one quote character and a lone quote ends the quoted part.
          // Anything after it, up to the delimiter, is still added to the same field.
          if (i + 1 < n && text[i + 1] == '"') {
            field_ += '"';
            ++i;
          } else {
            in_quotes_ = false;
          }
        } else {
          field_ += ch;
        }
        continue;
      }
      // A quote opens quoting only at the start of a field; in ab"c the quote stays as text.
      // quoted_ lasts until the field ends and is passed on to text_to_cell.
      if (ch == '"' && field_.empty()) {
        in_quotes_ = true;
        quoted_ = true;
      } else if (ch == delim_) {
        end_field();
      } else if (ch == '\n') {
        if (auto sent = end_row(); !sent) return std::unexpected(std::move(sent.error()));
      } else if (ch == '\r') {
        // A lone CR, CR LF and LF each end one row. The LF after a CR is skipped, so CR LF does
        // not add an empty row.
        if (auto sent = end_row(); !sent) return std::unexpected(std::move(sent.error()));
        if (i + 1 < n && text[i + 1] == '\n') ++i;
      } else {
        field_ += ch;
      }
    }
    return n;
  }

  std::expected<void, std::string> finish() {
    // A last row without a line ending is still sent, and quoted_ makes a final field of just ""
    // count. Input that ends in a line break sends no extra empty row.
    if (!field_.empty() || !row_.empty() || quoted_) {
      if (auto sent = end_row(); !sent) return sent;
    }
    return sink_.end_sheet();
  }

 private:
  void end_field() {
    if (budget_ > 0) --budget_;
    row_.push_back(text_to_cell(std::move(field_), quoted_));
    // The moved-from string is cleared so that the next field starts empty.
    field_.clear();
    quoted_ = false;
  }
  std::expected<void, std::string> end_row() {
    end_field();
    auto sent = sink_.take_row(row_);
    row_.clear();
    return sent;
  }

  char delim_;
  detail::WorkbookSink& sink_;
  std::string field_;
  bool in_quotes_ = false;
  bool quoted_ = false;
  std::vector<Cell> row_;
  // A file of nothing but delimiters would make a cell of every byte.
  std::size_t budget_ = detail::kMaxCells;
};

// Valid UTF-8 is copied unchanged; anything else goes through lossy_utf8.
std::string as_text(std::string_view bytes) {
  return pellucora_platform::is_valid_utf8(bytes) ? std::string(bytes) : pellucora_platform::lossy_utf8(bytes);
}

// Where the bytes may be cut without splitting a UTF-8 sequence: before a lead byte among the last
// three whose sequence would run past the end, else at the end.
std::size_t utf8_cut(std::string_view bytes) {
  // Example: bytes ending E2 82. At back 1 the continuation byte 82 is skipped; at back 2 the lead
  // E2 starts a 3-byte sequence, and 3 > 2, so the cut falls two bytes before the end. With E2 82
  // AC the lead sits at back 3, the sequence is complete, and nothing is held. An ASCII last byte
  // ends the search at once.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if (b < 0x80) break;
    if (b < 0xC0) continue;
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    return length > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

}  // namespace

namespace detail {

std::expected<void, std::string> read_delimited_into(std::string_view bytes, std::string_view lowercase_ext,
                                                     std::string sheet_name, WorkbookSink& sink) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const std::string text = as_text(bytes);
  // begin_sheet comes before any row. feed runs once with last set, so no character is held back,
  // and finish sends an unterminated last row and ends the sheet.
  if (auto r = sink.begin_sheet(sheet_name); !r) return r;
  DelimitedParser parser(choose_delimiter(text, lowercase_ext), sink);
  if (auto fed = parser.feed(text, true); !fed) return std::unexpected(std::move(fed.error()));
  return parser.finish();
}

// The file is read a piece at a time, so that only a piece of it (and the first line, which
// chooses the delimiter) is held at once.
std::expected<void, std::string> read_delimited_file(int fd, std::string_view lowercase_ext, std::string sheet_name,
                                                     WorkbookSink& sink) {
  // Each read adds up to 2^20 bytes after whatever was left from the previous piece.
  constexpr std::size_t kPiece = 1u << 20;
  std::string bytes;  // read and not yet made text: at most the start of one character
  std::string text;   // made text and not yet parsed
  std::optional<DelimitedParser> parser;
  bool at_start = true, last = false;
  while (!last) {
    const std::size_t had = bytes.size();
    bytes.resize(had + kPiece);
    auto got = pellucora_platform::read_some(fd, bytes.data() + had, kPiece);
    if (!got) return std::unexpected(std::make_error_code(std::errc::io_error).message());
    bytes.resize(had + *got);
    // A read of zero bytes marks the end. That pass still runs, so everything left is converted,
    // fed with last set and finished.
    last = *got == 0;
    if (at_start) {
      // The mark is three bytes, so the test waits until three bytes are in or the file has ended,
      // and it runs only once.
      if (!last && bytes.size() < 3) continue;
      if (std::string_view(bytes).starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
      at_start = false;
    }
    // Only whole characters are converted while more may follow. At the end, an incomplete tail is
    // converted too.
    const std::size_t cut = last ? bytes.size() : utf8_cut(bytes);
    text += as_text(std::string_view(bytes).substr(0, cut));
    bytes.erase(0, cut);
    if (!parser) {
      // The parser is made only once a full first line, or the whole file, is in text, since
      // choose_delimiter reads that line.
      if (!last && text.find('\n') == std::string::npos) continue;
      if (auto r = sink.begin_sheet(sheet_name); !r) return r;
      parser.emplace(choose_delimiter(text, lowercase_ext), sink);
    }
    auto fed = parser->feed(text, last);
    if (!fed) return std::unexpected(std::move(fed.error()));
    // The one character feed may hold back stays at the front of text and is parsed with the next
    // piece.
    text.erase(0, *fed);
  }
  // The final pass always creates the parser, so it holds a value here.
  return parser->finish();
}

}  // namespace detail

std::expected<Sheet, std::string> read_delimited(std::string_view bytes, std::string_view lowercase_ext,
                                                 std::string sheet_name) {
  // read_delimited_into makes a single begin_sheet call, so on success the collector's first sheet
  // is the one read.
  detail::WorkbookCollector collector;
  if (auto r = detail::read_delimited_into(bytes, lowercase_ext, std::move(sheet_name), collector); !r)
    return std::unexpected(std::move(r.error()));
  return std::move(collector.book.front());
}

namespace detail {

void append_delimited_row(std::string& out, std::span<const Cell> row, char delimiter) {
  // Trailing empty cells are dropped, so a row of only empty cells writes just the line ending.
  std::size_t used = row.size();
  while (used > 0 && std::holds_alternative<Empty>(row[used - 1])) --used;
  for (std::size_t c = 0; c < used; ++c) {
    if (c > 0) out += delimiter;
    const auto* s = std::get_if<std::string>(&row[c]);
    if (!s) {
      // Numbers, dates and booleans hold no quote, line break, comma or tab.
      append_cell_text(out, row[c]);
      continue;
    }
    const std::string_view text = *s;
    bool quote = false;
    for (char ch : text) {
      // A string is quoted when it holds a quote, CR, LF or the delimiter, and its quotes are
      // doubled. With ',', the text say "hi", ok becomes "say ""hi"", ok".
      if (ch == '"' || ch == '\n' || ch == '\r' || ch == delimiter) {
        quote = true;
        break;
      }
    }
    if (!quote) {
      out += text;
      continue;
    }
    out += '"';
    for (char ch : text) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  out += "\r\n";
}

namespace {

constexpr std::size_t kFlushAt = 1u << 20;

// An errno of zero becomes EIO, so a failure never reports a success message.
std::string system_text(int error) { return std::error_code(error ? error : EIO, std::generic_category()).message(); }

class DelimitedWriter final : public WorkbookWriter {
 public:
  DelimitedWriter(std::filesystem::path output, char delimiter) : output_(std::move(output)), delimiter_(delimiter) {}
  ~DelimitedWriter() override {
    if (file_) std::fclose(file_);
  }

  std::expected<void, std::string> begin_sheet(std::string_view) override {
    // Only the first sheet opens the file. Later sheets succeed, but their rows are dropped by
    // row.
    if (++sheets_ > 1) return {};
    file_ = std::fopen(output_.c_str(), "wb");
    if (!file_) return std::unexpected(system_text(errno));
    return {};
  }

  std::expected<void, std::string> row(std::span<const Cell> cells) override {
    if (sheets_ > 1) return {};
    append_delimited_row(buf_, cells, delimiter_);
    // Rows collect in buf_ and reach the file once it holds at least 1 MiB, and at close.
    if (buf_.size() >= kFlushAt) return flush();
    return {};
  }

  std::expected<void, std::string> end_sheet() override { return {}; }

  std::expected<void, std::string> close() override {
    if (sheets_ == 0) return std::unexpected(std::string("the file has no sheets"));
    if (auto r = flush(); !r) return r;
    // file_ is cleared before fclose, so the destructor never closes it a second time, even when
    // fclose fails.
    std::FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) return std::unexpected(system_text(errno));
    return {};
  }

 private:
  std::expected<void, std::string> flush() {
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), file_) != buf_.size())
      return std::unexpected(system_text(errno));
    buf_.clear();
    return {};
  }

  std::filesystem::path output_;
  char delimiter_;
  std::FILE* file_ = nullptr;
  std::size_t sheets_ = 0;
  std::string buf_;
};

}  // namespace

std::unique_ptr<WorkbookWriter> delimited_writer(const std::filesystem::path& output, char delimiter) {
  return std::make_unique<DelimitedWriter>(output, delimiter);
}

}  // namespace detail

std::string write_delimited(const std::vector<std::vector<Cell>>& rows, char delimiter) {
  std::string out;
  for (const auto& row : rows) detail::append_delimited_row(out, row, delimiter);
  return out;
}

}  // namespace pellucora_sheets
