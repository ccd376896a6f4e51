// The RTF, Markdown and plain-text writers.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "pellucora/documents/write.hpp"
#include "pellucora/platform/text.hpp"
#include "text_util.hpp"

namespace pellucora_documents {

namespace {

void append_rtf_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      if (c == '\\' || c == '{' || c == '}') {
        out += '\\';
        out += c;
      } else if (c == '\t') {
        out += "\\tab ";
      } else if (c == '\n') {
        out += "\\line ";
      } else {
        out += c;
      }
      ++i;
      continue;
    }
    const char32_t cp = pellucora_platform::next_code_point(text, i);
    auto unit = [&](std::uint32_t v) { out += fmt::format("\\u{}?", static_cast<std::int16_t>(v)); };
    if (cp >= 0x10000) {
      const std::uint32_t v = cp - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(cp);
    }
  }
}

void append_rtf_runs(std::string& out, const Runs& runs) {
  for (const auto& r : runs) {
    out += '{';
    if (r.bold) out += "\\b ";
    if (r.italic) out += "\\i ";
    if (r.underline) out += "\\ul ";
    append_rtf_escaped(out, r.text);
    out += '}';
  }
}

std::size_t widest_row(const DocBlock& table) {
  std::size_t n = 0;
  for (const auto& row : table.rows) n = std::max(n, row.size());
  return n;
}

// Whether the text at `at` reads as a character reference ("&amp;", "&#38;", "&#x26;"), which a
// Markdown reader would turn into the character it names.
bool character_reference_at(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  const auto in = [&](auto&& accepts, std::size_t most) {
    const std::size_t from = i;
    while (i < text.size() && i - from < most && accepts(text[i])) ++i;
    return i - from;
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  const auto alnum = [&](char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::size_t length = 0;
  if (i < text.size() && text[i] == '#') {
    ++i;
    if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
      ++i;
      length = in(hex, 6);
    } else {
      length = in(digit, 7);
    }
  } else if (i < text.size() && alnum(text[i]) && !digit(text[i])) {
    length = in(alnum, 32);
  }
  return length > 0 && i < text.size() && text[i] == ';';
}

void append_md_runs(std::string& out, const Runs& runs) {
  for (const auto& r : runs) {
    // The reader treats backslashes, backquotes and the emphasis marks specially: escape them all.
    std::string esc;
    esc.reserve(r.text.size() + 8);
    for (std::size_t k = 0; k < r.text.size(); ++k) {
      const char c = r.text[k];
      // Brackets would make links of the text around them; "<" would begin raw HTML, a comment or an
      // autolink, and "&" a character reference, none of which the text says.
      if (c == '\\' || c == '*' || c == '_' || c == '`' || c == '[' || c == ']' || c == '<' ||
          (c == '&' && character_reference_at(r.text, k))) {
        esc += '\\';
        esc += c;
      } else if (c == '\n') {
        esc += "  \n";
      } else {
        esc += c;
      }
    }
    const char* marker = r.bold && r.italic ? "***" : r.bold ? "**" : r.italic ? "*" : "";
    const std::string_view all = esc;
    const std::string_view middle = detail::trim(all);
    // White space alone needs no emphasis, and an empty pair of marks is no emphasis to a reader:
    // "****" would stand as typed, or make a rule of its line.
    if (middle.empty()) {
      out += esc;
      continue;
    }
    const std::size_t lead = detail::trim_start(all).data() - all.data();
    out += all.substr(0, lead);
    out += marker;
    out += middle;
    out += marker;
    out += all.substr(lead + middle.size());
  }
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Text of a block as Markdown, with what would read as structure at the start of each of its lines
// escaped as pandoc's writer escapes it: "#" (heading), ">" (quote), "-", "+", "=" and "~" (list
// items, rules, setext underlines, fences), digits before "." or ")" (ordered items), "|" (table
// rows). Blanks that would indent a line (into code) become no-break spaces.
void append_md_block_runs(std::string& out, const Runs& runs) {
  std::string text;
  append_md_runs(text, runs);
  out.reserve(out.size() + text.size() + 8);
  bool line_start = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      out += c;
      line_start = true;
      continue;
    }
    if (c == '|') {
      out += "\\|";
      line_start = false;
      continue;
    }
    if (!line_start) {
      out += c;
      continue;
    }
    if (c == ' ' || c == '\t') {
      out += "\xC2\xA0";
      continue;
    }
    line_start = false;
    if (c == '#' || c == '>' || c == '-' || c == '+' || c == '=' || c == '~') {
      out += '\\';
      out += c;
      continue;
    }
    if (ascii_digit(c)) {
      std::size_t end = i;
      while (end < text.size() && ascii_digit(text[end])) ++end;
      out.append(text, i, end - i);
      if (end < text.size() && (text[end] == '.' || text[end] == ')')) {
        out += '\\';
        out += text[end];
        ++end;
      }
      i = end - 1;
      continue;
    }
    out += c;
  }
}

}  // namespace

std::string rtf_runs(const Runs& runs) {
  std::string out;
  append_rtf_runs(out, runs);
  return out;
}

std::string write_rtf(const std::vector<DocBlock>& blocks) {
  std::string out = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Calibri;}}\\uc1\\f0\\fs22\n";
  ListNumbering numbering;
  for (const auto& b : blocks) {
    const std::uint32_t number = numbering.next(b);
    switch (b.kind) {
      case BlockKind::Paragraph:
        for (std::uint32_t k = 0; k < b.repeat; ++k) {
          out += "\\pard\\sa120 ";
          append_rtf_runs(out, b.runs);
          out += "\\par\n";
        }
        break;
      case BlockKind::ListItem:
        // Each depth is indented a step further; the label goes in the hanging indent.
        out += fmt::format("\\pard\\li{}\\fi-240\\sa60 ", 360 * (b.list_level + 1));
        if (const std::string marker = list_marker(b, number); !marker.empty()) {
          append_rtf_escaped(out, marker);
          out += "\\tab ";
        }
        append_rtf_runs(out, b.runs);
        out += "\\par\n";
        break;
      case BlockKind::Heading: {
        const int size = b.level == 1 ? 36 : b.level == 2 ? 30 : 26;
        out += fmt::format("\\pard\\sb240\\sa120{{\\b\\fs{} ", size);
        append_rtf_runs(out, b.runs);
        out += "}\\par\n";
        break;
      }
      case BlockKind::Table: {
        const std::size_t width = 9000 / std::max<std::size_t>(1, widest_row(b));
        for (const auto& row : b.rows) {
          out += "\\trowd\\trgaph80";
          for (std::size_t i = 1; i <= row.size(); ++i) {
            out += fmt::format("\\clbrdrt\\brdrs\\clbrdrl\\brdrs\\clbrdrb\\brdrs\\clbrdrr\\brdrs\\cellx{}", i * width);
          }
          out += '\n';
          for (const auto& cell : row) {
            out += "\\pard\\intbl ";
            append_rtf_runs(out, cell);
            out += "\\cell ";
          }
          out += "\\row\n";
        }
        out += "\\pard\\par\n";
        break;
      }
    }
  }
  out += '}';
  return out;
}

std::string md_runs(const Runs& runs) {
  std::string out;
  append_md_runs(out, runs);
  return out;
}

std::string write_markdown(const std::vector<DocBlock>& blocks) {
  std::string out;
  ListNumbering numbering;
  ListNesting nesting;
  bool in_list = false;
  // The open items, outermost first: each one's level in the source and where its text begins. A
  // deeper item is indented that far, so that it nests under it.
  struct OpenItem {
    std::size_t level, column;
  };
  std::vector<OpenItem> open_items;
  // The marker of the list last written at each depth under the current parent item ("." or ")"
  // after numbers, "-" or "*" for bullets). CommonMark runs two lists that follow each other, with
  // nothing but blank lines between them, into one unless the second changes its marker, so a new
  // list takes the other one.
  std::string list_marks;
  // The depth of the item written last and whether its text is a paragraph that a next line could
  // go on with.
  std::size_t last_depth = 0;
  bool last_has_text = false;
  for (const auto& b : blocks) {
    const std::uint32_t number = numbering.next(b);
    const ListNesting::Step step = nesting.next(b, number);
    // A paragraph inside an open item is indented to the item's text, after a blank line, so that
    // readers keep it in the item and the list goes on after it.
    const bool inside_item =
        b.kind == BlockKind::Paragraph && b.continues_item && in_list &&
        std::ranges::any_of(open_items, [&](const OpenItem& o) { return o.level <= b.list_level; });
    if (b.kind != BlockKind::ListItem && in_list) out += '\n';
    switch (b.kind) {
      case BlockKind::Paragraph:
        if (inside_item) {
          while (open_items.back().level > b.list_level) open_items.pop_back();
          if (b.runs.empty()) break;
          std::string text;
          append_md_block_runs(text, b.runs);
          // A blank line after it too: "2. b" right under it would go on with its text.
          out.append(open_items.back().column, ' ');
          out += text;
          out += "\n\n";
          last_depth = open_items.size() - 1;
          last_has_text = false;
          break;
        }
        for (std::uint32_t k = 0; k < b.repeat; ++k) {
          append_md_block_runs(out, b.runs);
          out += "\n\n";
        }
        break;
      case BlockKind::Heading:
        out.append(b.level, '#');
        out += ' ';
        append_md_block_runs(out, b.runs);
        out += "\n\n";
        break;
      case BlockKind::ListItem: {
        // Deeper items are indented under their parent, so that Markdown readers nest them. Depth
        // counts the open items of lower level, not the level itself: an item with no parent (after
        // a paragraph, or in a list that starts at level 2) indented by its level would read as code.
        // Markdown has only digits for numbers.
        if (!in_list) open_items.clear();
        while (!open_items.empty() && open_items.back().level >= b.list_level) open_items.pop_back();
        const std::size_t depth = open_items.size();
        const std::size_t indent = depth == 0 ? 0 : std::max(std::size_t{3} * depth, open_items.back().column);
        const char usual = b.ordered ? '.' : '-';
        const char other = b.ordered ? ')' : '*';
        list_marks.resize(depth + 1, '\0');
        char& mark = list_marks[depth];
        // A list the source begins where another list was just written at this depth takes the
        // other marker, whatever source level each came from: with the same one, a reader would
        // run them into one list and number the second on from the first.
        if (step.open || (mark != usual && mark != other)) mark = mark == usual ? other : usual;
        std::string text;
        append_md_block_runs(text, b.runs);
        // A list that begins right under its parent's text would go on with that text unless it is
        // one CommonMark lets interrupt a paragraph: one that starts at 1, with an item that is not
        // empty. Any other is set apart by a blank line.
        if (step.open && in_list && depth > 0 && depth == last_depth + 1 && last_has_text &&
            (text.empty() || (b.ordered && number != 1)))
          out += '\n';
        const std::string marker = b.ordered ? fmt::format("{}{} ", number, mark) : fmt::format("{} ", mark);
        out.append(indent, ' ');
        out += marker;
        open_items.push_back({b.list_level, indent + marker.size()});
        out += text;
        out += '\n';
        last_depth = depth;
        last_has_text = !text.empty();
        break;
      }
      case BlockKind::Table: {
        // Every row gets as many cells as the widest one: GFM readers drop the cells of a row
        // longer than the delimiter row, and the first row may be a title over several columns.
        const std::size_t columns = std::max<std::size_t>(1, widest_row(b));
        for (std::size_t r = 0; r < b.rows.size(); ++r) {
          out += '|';
          for (std::size_t i = 0; i < columns; ++i) {
            out += ' ';
            if (i < b.rows[r].size()) {
              const std::string cell = md_runs(b.rows[r][i]);
              for (std::size_t k = 0; k < cell.size(); ++k) {
                if (cell[k] == '|') {
                  out += "\\|";
                } else if (cell.compare(k, 3, "  \n") == 0) {
                  out += ' ';
                  k += 2;
                } else {
                  out += cell[k];
                }
              }
            }
            out += " |";
          }
          out += '\n';
          if (r == 0) {
            out += '|';
            for (std::size_t i = 0; i < columns; ++i) out += " --- |";
            out += '\n';
          }
        }
        out += '\n';
        break;
      }
    }
    in_list = b.kind == BlockKind::ListItem || inside_item;
    // Blank lines alone do not part two lists: only a block that shows something does.
    if (!in_list && !(b.kind == BlockKind::Paragraph && runs_text(b.runs).empty())) list_marks.clear();
  }
  return out;
}

std::string write_txt(const std::vector<DocBlock>& blocks) {
  std::string out;
  ListNumbering numbering;
  for (const auto& b : blocks) {
    const std::uint32_t number = numbering.next(b);
    switch (b.kind) {
      case BlockKind::Paragraph:
      case BlockKind::Heading:
        for (std::uint32_t k = 0; k < b.repeat; ++k) {
          out += runs_text(b.runs);
          out += "\r\n";
        }
        break;
      case BlockKind::ListItem:
        out.append(std::size_t{4} * b.list_level, ' ');
        if (const std::string marker = list_marker(b, number); !marker.empty()) {
          out += marker;
          out += ' ';
        }
        out += runs_text(b.runs);
        out += "\r\n";
        break;
      case BlockKind::Table:
        for (const auto& row : b.rows) {
          for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0) out += '\t';
            std::string text = runs_text(row[i]);
            std::replace(text.begin(), text.end(), '\n', ' ');
            out += text;
          }
          out += "\r\n";
        }
        break;
    }
  }
  return out;
}

}  // namespace pellucora_documents
