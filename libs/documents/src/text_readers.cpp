// The plain-text and Markdown readers: they build blocks directly, without the builder.
#include <utility>

#include "pellucora/documents/read.hpp"
#include "text_util.hpp"

namespace pellucora_documents {

using detail::trim;

namespace {

// Calls `f` with each line: split at "\n", a "\r" before it removed, no line after a final break.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The cells of a table row between its outer bars. A bar after a backslash is part of the cell, as
// the Markdown writer escapes bars in cells that way.
std::vector<std::string> split_cells(std::string_view inner) {
  std::vector<std::string> cells(1);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c == '\\' && i + 1 < inner.size() && inner[i + 1] == '|') {
      cells.back() += '|';
      ++i;
    } else if (c == '|') {
      cells.emplace_back();
    } else {
      cells.back() += c;
    }
  }
  for (auto& cell : cells) cell = std::string(trim(cell));
  return cells;
}

}  // namespace

Document read_txt(std::string_view bytes) {
  const std::string text = decode_text(bytes);
  Document doc;
  for_each_line(text, [&](std::string_view line) {
    if (line.empty()) {
      if (!doc.blocks.empty() && doc.blocks.back().runs.empty() && doc.blocks.back().repeat < UINT32_MAX) {
        ++doc.blocks.back().repeat;
        return;
      }
      doc.blocks.push_back(DocBlock::paragraph());
    } else {
      doc.blocks.push_back(DocBlock::paragraph({TextRun{std::string(line), false, false}}));
    }
  });
  while (!doc.blocks.empty() && doc.blocks.back().runs.empty()) doc.blocks.pop_back();
  return doc;
}

Runs parse_emphasis(std::string_view text) {
  Runs runs;
  std::string current;
  bool bold = false, italic = false;
  auto emit = [&] {
    if (!current.empty()) runs.push_back(TextRun{std::exchange(current, {}), bold, italic});
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '*' || c == '_') {
      emit();
      if (i + 1 < text.size() && text[i + 1] == c) {
        bold = !bold;
        ++i;
      } else {
        italic = !italic;
      }
    } else if (c == '`') {
      // dropped
    } else if (c == '\\') {
      if (i + 1 < text.size()) {
        const char n = text[i + 1];
        if (n == '*' || n == '_' || n == '`' || n == '\\' || n == '#' || n == '[' || n == ']') {
          current += n;
          ++i;
          continue;
        }
      }
      current += '\\';
    } else {
      current += c;
    }
  }
  emit();
  return runs;
}

Document read_markdown(std::string_view bytes) {
  const std::string text = decode_text(bytes);
  Document doc;
  std::vector<std::string_view> para;
  std::vector<TableRow> table;
  auto flush_paragraph = [&] {
    if (para.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < para.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += para[i];
    }
    para.clear();
    doc.blocks.push_back(DocBlock::paragraph(parse_emphasis(joined)));
  };
  auto flush_table = [&] {
    if (table.empty()) return;
    doc.blocks.push_back(DocBlock::table(std::exchange(table, {})));
  };
  for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = trim(raw);
    if (line.size() >= 2 && line.front() == '|' && line.back() == '|') {
      flush_paragraph();
      auto cells = split_cells(line.substr(1, line.size() - 2));
      bool separator = true;
      for (const auto& cell : cells) {
        if (cell.find_first_not_of("-: ") != std::string::npos) separator = false;
      }
      if (separator) return;
      TableRow row;
      for (const auto& cell : cells) row.push_back(parse_emphasis(cell));
      table.push_back(std::move(row));
      return;
    }
    flush_table();
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    if (hashes >= 1 && hashes <= 6 && hashes < line.size() && line[hashes] == ' ') {
      flush_paragraph();
      const auto level = static_cast<std::uint8_t>(hashes > 3 ? 3 : hashes);
      doc.blocks.push_back(DocBlock::heading(level, parse_emphasis(trim(line.substr(hashes + 1)))));
      return;
    }
    if (line.size() >= 2 && (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ "))) {
      flush_paragraph();
      doc.blocks.push_back(DocBlock::list_item(false, parse_emphasis(line.substr(2))));
      return;
    }
    if (const std::size_t dot = line.find(". "); dot != std::string_view::npos && all_digits(line.substr(0, dot))) {
      flush_paragraph();
      doc.blocks.push_back(DocBlock::list_item(true, parse_emphasis(line.substr(dot + 2))));
      return;
    }
    if (line.empty()) {
      flush_paragraph();
      return;
    }
    para.push_back(line);
  });
  flush_paragraph();
  flush_table();
  return doc;
}

}  // namespace pellucora_documents
