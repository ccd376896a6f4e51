#include <string>
#include <string_view>

#include "pellucora/platform/text.hpp"
#include "pellucora/sheets/workbook.hpp"
#include "sheet_builder.hpp"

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

std::expected<Sheet, std::string> read_delimited(std::string_view bytes, std::string_view lowercase_ext,
                                                 std::string sheet_name) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const std::string text = pellucora_platform::is_valid_utf8(bytes) ? std::string(bytes)
                                                                    : pellucora_platform::lossy_utf8(bytes);
  const char delim = choose_delimiter(text, lowercase_ext);

  Sheet sheet;
  sheet.name = std::move(sheet_name);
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
    sheet.rows.push_back(std::move(row));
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
    } else if (ch == '\r') {
      end_row();
      if (i + 1 < n && text[i + 1] == '\n') ++i;
    } else {
      field += ch;
    }
  }
  if (!field.empty() || !row.empty() || quoted) end_row();
  return sheet;
}

std::string write_delimited(const std::vector<std::vector<Cell>>& rows, char delimiter) {
  std::string out;
  for (const auto& row : rows) {
    std::size_t used = row.size();
    while (used > 0 && std::holds_alternative<Empty>(row[used - 1])) --used;
    for (std::size_t c = 0; c < used; ++c) {
      if (c > 0) out += delimiter;
      const std::string text = cell_text(row[c]);
      const bool quote = text.find_first_of(std::string_view{"\"\n\r", 3}) != std::string::npos ||
                         text.find(delimiter) != std::string::npos;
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
  return out;
}

}  // namespace pellucora_sheets
