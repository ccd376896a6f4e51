#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <string_view>

#include "pellucora/platform/text.hpp"
#include "pellucora/sheets/workbook.hpp"
#include "readers.hpp"
#include "sheet_builder.hpp"
#include "writers.hpp"

namespace pellucora_sheets {

namespace {

char choose_delimiter(std::string_view text, std::string_view ext) {
  if (ext == "tsv") return '\t';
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

}  // namespace

namespace detail {

std::expected<void, std::string> read_delimited_into(std::string_view bytes, std::string_view lowercase_ext,
                                                     std::string sheet_name, WorkbookSink& sink) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const std::string text = pellucora_platform::is_valid_utf8(bytes) ? std::string(bytes)
                                                                    : pellucora_platform::lossy_utf8(bytes);
  const char delim = choose_delimiter(text, lowercase_ext);

  if (auto r = sink.begin_sheet(sheet_name); !r) return r;
  std::expected<void, std::string> sent;
  std::string field;
  bool in_quotes = false;
  bool quoted = false;
  std::vector<Cell> row;
  // A file of nothing but delimiters would make a cell of every byte.
  std::size_t budget = detail::kMaxCells;
  auto end_field = [&] {
    if (budget > 0) --budget;
    row.push_back(text_to_cell(std::move(field), quoted));
    field.clear();
    quoted = false;
  };
  auto end_row = [&] {
    end_field();
    sent = sink.take_row(row);
    row.clear();
  };
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (budget == 0) return std::unexpected(detail::too_many_cells_message());
    const char ch = text[i];
    if (in_quotes) {
      if (ch == '"') {
        if (i + 1 < n && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        field += ch;
      }
      continue;
    }
    if (ch == '"' && field.empty()) {
      in_quotes = true;
      quoted = true;
    } else if (ch == delim) {
      end_field();
    } else if (ch == '\n') {
      end_row();
      if (!sent) return sent;
    } else if (ch == '\r') {
      end_row();
      if (!sent) return sent;
      if (i + 1 < n && text[i + 1] == '\n') ++i;
    } else {
      field += ch;
    }
  }
  if (!field.empty() || !row.empty() || quoted) {
    end_row();
    if (!sent) return sent;
  }
  return sink.end_sheet();
}

}  // namespace detail

std::expected<Sheet, std::string> read_delimited(std::string_view bytes, std::string_view lowercase_ext,
                                                 std::string sheet_name) {
  detail::WorkbookCollector collector;
  if (auto r = detail::read_delimited_into(bytes, lowercase_ext, std::move(sheet_name), collector); !r)
    return std::unexpected(std::move(r.error()));
  return std::move(collector.book.front());
}

namespace detail {

void append_delimited_row(std::string& out, std::span<const Cell> row, char delimiter) {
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

std::string system_text(int error) { return std::error_code(error ? error : EIO, std::generic_category()).message(); }

class DelimitedWriter final : public WorkbookWriter {
 public:
  DelimitedWriter(std::filesystem::path output, char delimiter) : output_(std::move(output)), delimiter_(delimiter) {}
  ~DelimitedWriter() override {
    if (file_) std::fclose(file_);
  }

  std::expected<void, std::string> begin_sheet(std::string_view) override {
    if (++sheets_ > 1) return {};
    file_ = std::fopen(output_.c_str(), "wb");
    if (!file_) return std::unexpected(system_text(errno));
    return {};
  }

  std::expected<void, std::string> row(std::span<const Cell> cells) override {
    if (sheets_ > 1) return {};
    append_delimited_row(buf_, cells, delimiter_);
    if (buf_.size() >= kFlushAt) return flush();
    return {};
  }

  std::expected<void, std::string> end_sheet() override { return {}; }

  std::expected<void, std::string> close() override {
    if (sheets_ == 0) return std::unexpected(std::string("the file has no sheets"));
    if (auto r = flush(); !r) return r;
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
