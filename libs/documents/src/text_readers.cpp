// The plain-text and Markdown readers: they build blocks directly, without the builder.
#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellucora/documents/read.hpp"
#include "pellucora/platform/text.hpp"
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

// Where an ordered item's marker ends: its one to nine digits and the "." or ")" that follows
// them, when a space or the line's end comes next ("1. one", "2) two", "3."), as CommonMark reads
// them; npos for any other line (ten digits are no list number).
std::size_t ordered_marker_end(std::string_view line) {
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits == 0 || digits > 9 || digits >= line.size()) return std::string_view::npos;
  if (line[digits] != '.' && line[digits] != ')') return std::string_view::npos;
  if (digits + 1 < line.size() && line[digits + 1] != ' ' && line[digits + 1] != '\t') return std::string_view::npos;
  return digits + 1;
}

// The line with the tabs of its indent, and of the blanks after a list marker, expanded to the
// next column that is a multiple of four, as CommonMark measures a line's structure ("1.\ttext" is
// an item whose text starts at column 4); tabs elsewhere stay. `given` itself when it has none
// there, else a view of `out`.
std::string_view expand_structure_tabs(std::string_view given, std::string& out) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t indent = 0;
  while (indent < given.size() && blank(given[indent])) ++indent;
  std::size_t marker = indent;
  if (marker < given.size() && (given[marker] == '-' || given[marker] == '*' || given[marker] == '+')) {
    ++marker;
  } else if (const std::size_t end = ordered_marker_end(given.substr(indent)); end != std::string_view::npos) {
    marker += end;
  }
  std::size_t after = marker;
  if (marker > indent) {
    while (after < given.size() && blank(given[after])) ++after;
  }
  if (given.substr(0, indent).find('\t') == std::string_view::npos &&
      given.substr(marker, after - marker).find('\t') == std::string_view::npos)
    return given;
  out.clear();
  for (std::size_t k = 0; k < after; ++k) {
    if (given[k] == '\t') {
      out.append(4 - out.size() % 4, ' ');
    } else {
      out += given[k];
    }
  }
  out += given.substr(after);
  return out;
}

// HTML's named character references, as CommonMark decodes them.
constexpr std::pair<std::string_view, std::string_view> kHtmlEntities[] = {
#include "html_entities.inc"
};

// The character reference at `at` ("&amp;", "&#169;", "&#x41;"), as CommonMark decodes it: its
// text, and where it ends; none where the text there is no reference (an unknown name, no ";").
std::optional<std::pair<std::string, std::size_t>> character_reference(std::string_view t, std::size_t at) {
  std::size_t i = at + 1;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (i < t.size() && t[i] == '#') {
    ++i;
    const bool hex = i < t.size() && (t[i] == 'x' || t[i] == 'X');
    if (hex) ++i;
    const std::size_t from = i;
    std::uint32_t value = 0;
    for (; i < t.size() && i - from < (hex ? 6u : 7u); ++i) {
      const char c = t[i];
      const int d = digit(c)                      ? c - '0'
                    : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                  : -1;
      if (d < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    if (i == from || i >= t.size() || t[i] != ';') return std::nullopt;
    // No character, a surrogate half or a number past Unicode stand for the replacement character.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
    std::string text;
    pellucora_platform::append_utf8(text, static_cast<char32_t>(value));
    return std::pair{std::move(text), i + 1};
  }
  const std::size_t from = i;
  while (i < t.size() && i - from < 32 && (letter(t[i]) || digit(t[i]))) ++i;
  if (i == from || !letter(t[from]) || i >= t.size() || t[i] != ';') return std::nullopt;
  const std::string_view name = t.substr(from, i - from);
  const auto* it = std::lower_bound(std::begin(kHtmlEntities), std::end(kHtmlEntities), name,
                                    [](const auto& entry, std::string_view n) { return entry.first < n; });
  if (it == std::end(kHtmlEntities) || it->first != name) return std::nullopt;
  return std::pair{std::string(it->second), i + 1};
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

namespace {

bool is_md_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_md_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// A piece of inline text: literal text (a span of the literals buffer), or a run of one emphasis
// mark and how much of it is left unpaired. Kept small: a paragraph may hold millions of them.
struct InlinePiece {
  std::size_t begin = 0, size = 0;
  std::size_t length = 0, left = 0;
  char mark = 0;  // '*' or '_' for a run of marks
  bool can_open = false, can_close = false;
};

// The end of the code span whose opening run of `ticks` backquotes ends at `from`, or npos.
std::size_t code_span_end(std::string_view text, std::size_t from, std::size_t ticks) {
  for (std::size_t i = from; i < text.size();) {
    if (text[i] != '`') {
      ++i;
      continue;
    }
    std::size_t run = i;
    while (run < text.size() && text[run] == '`') ++run;
    if (run - i == ticks) return i;
    i = run;
  }
  return std::string_view::npos;
}

// An inline link "[text](destination "title")" whose "[" is at `open`: where its text ends and
// where the whole link ends. Every look stops at the next "[", so that a paragraph costs its length
// however many brackets it holds.
struct InlineLink {
  std::size_t text_end = 0, end = 0;
};

std::optional<InlineLink> inline_link(std::string_view t, std::size_t open) {
  const std::size_t n = t.size();
  std::size_t i = open + 1;
  for (; i < n && t[i] != ']'; ++i) {
    if (t[i] == '[') return std::nullopt;
    if (t[i] == '\\') ++i;
  }
  if (i + 1 >= n || t[i + 1] != '(') return std::nullopt;
  const std::size_t text_end = i;
  i += 2;
  while (i < n && t[i] == ' ') ++i;
  if (i < n && t[i] == '<') {
    for (++i; i < n && t[i] != '>'; ++i) {
      if (t[i] == '[') return std::nullopt;
    }
    if (i >= n) return std::nullopt;
    ++i;
  } else {
    int depth = 0;
    for (; i < n; ++i) {
      const char c = t[i];
      if (c == '\\') {
        ++i;
      } else if (c == '[') {
        return std::nullopt;
      } else if (is_md_space(c) || (c == ')' && depth == 0)) {
        break;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
    }
  }
  while (i < n && t[i] == ' ') ++i;
  if (i < n && (t[i] == '"' || t[i] == '\'' || t[i] == '(')) {
    const char close = t[i] == '(' ? ')' : t[i];
    for (++i; i < n && t[i] != close; ++i) {
      if (t[i] == '[') return std::nullopt;
      if (t[i] == '\\') ++i;
    }
    if (i >= n) return std::nullopt;
    ++i;
    while (i < n && t[i] == ' ') ++i;
  }
  if (i >= n || t[i] != ')') return std::nullopt;
  return InlineLink{text_end, i + 1};
}

}  // namespace

// Emphasis as Markdown readers find it: a run of "*" or "_" opens or closes by what stands on its
// two sides (an "_" inside a word is a character), marks pair from the inside out, and a mark
// without a partner stays as it was typed. A code span's text is taken as it stands.
Runs parse_emphasis(std::string_view text) {
  std::vector<InlinePiece> pieces;
  // Run lengths of backquotes known to have no closing run further on: a later run of such a length
  // is not looked for again, so that a paragraph of unmatched runs costs its length, not its square.
  std::vector<bool> unclosed_ticks;
  std::string literals;
  auto literal = [&](std::string_view t) {
    if (pieces.empty() || pieces.back().mark != 0) pieces.push_back(InlinePiece{literals.size()});
    literals.append(t);
    pieces.back().size += t.size();
  };
  // The link being read: its text is read as any text, its destination and title are dropped.
  std::optional<InlineLink> link;
  for (std::size_t i = 0; i < text.size();) {
    if (link && i >= link->text_end) {
      i = std::exchange(link, std::nullopt)->end;
      continue;
    }
    const char c = text[i];
    if (c == '[' && !link && (i == 0 || text[i - 1] != '!')) {
      if ((link = inline_link(text, i))) {
        ++i;
        continue;
      }
    }
    if (c == '\\' && i + 1 < text.size()) {
      const char n = text[i + 1];
      // Any ASCII punctuation mark may be escaped, as in CommonMark.
      if ((n >= '!' && n <= '/') || (n >= ':' && n <= '@') || (n >= '[' && n <= '`') || (n >= '{' && n <= '~')) {
        literal(text.substr(i + 1, 1));
        i += 2;
        continue;
      }
      literal("\\");
      ++i;
      continue;
    }
    if (c == '`') {
      std::size_t run = i;
      while (run < text.size() && text[run] == '`') ++run;
      const std::size_t ticks = run - i;
      const bool known_unclosed = ticks < unclosed_ticks.size() && unclosed_ticks[ticks];
      const std::size_t close = known_unclosed ? std::string_view::npos : code_span_end(text, run, ticks);
      if (close == std::string_view::npos) {
        if (ticks >= unclosed_ticks.size()) unclosed_ticks.resize(ticks + 1);
        unclosed_ticks[ticks] = true;
        literal(text.substr(i, run - i));
        i = run;
        continue;
      }
      std::string_view code = text.substr(run, close - run);
      // One space on each side is padding, so that a span can begin or end with a backquote.
      if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ' &&
          code.find_first_not_of(' ') != std::string_view::npos) {
        code = code.substr(1, code.size() - 2);
      }
      literal(code);
      i = close + (run - i);
      continue;
    }
    if (c == '&') {
      if (auto reference = character_reference(text, i)) {
        literal(reference->first);
        i = reference->second;
        continue;
      }
    }
    if (c == '*' || c == '_') {
      std::size_t run = i;
      while (run < text.size() && text[run] == c) ++run;
      const char before = i == 0 ? ' ' : text[i - 1];
      const char after = run == text.size() ? ' ' : text[run];
      const bool left =
          !is_md_space(after) && (!is_md_punctuation(after) || is_md_space(before) || is_md_punctuation(before));
      const bool right =
          !is_md_space(before) && (!is_md_punctuation(before) || is_md_space(after) || is_md_punctuation(after));
      InlinePiece p;
      p.mark = c;
      p.length = p.left = run - i;
      p.can_open = c == '*' ? left : left && (!right || is_md_punctuation(before));
      p.can_close = c == '*' ? right : right && (!left || is_md_punctuation(after));
      pieces.push_back(p);
      i = run;
      continue;
    }
    std::size_t run = i + 1;
    while (run < text.size() && text[run] != '\\' && text[run] != '`' && text[run] != '*' && text[run] != '_' &&
           text[run] != '[' && text[run] != ']' && text[run] != '&')
      ++run;
    literal(text.substr(i, run - i));
    i = run;
  }

  // Pair the runs: each closer with the nearest opener of its mark before it. `bottom` keeps, for
  // each kind of closer, where the last fruitless search began, so that no search walks the same
  // openers twice and the pairing stays linear.
  std::vector<int> bold_change(pieces.size() + 1, 0), italic_change(pieces.size() + 1, 0);
  std::vector<std::size_t> openers;
  std::size_t bottom[2][2][3] = {};
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    InlinePiece& closer = pieces[k];
    if (closer.mark == 0) continue;
    while (closer.can_close && closer.left > 0) {
      std::size_t& floor = bottom[closer.mark == '_'][closer.can_open][closer.length % 3];
      std::size_t found = openers.size();
      for (std::size_t s = openers.size(); s-- > 0 && openers[s] >= floor;) {
        const InlinePiece& o = pieces[openers[s]];
        if (o.mark != closer.mark) continue;
        // A run that can both open and close pairs only when the two lengths add up to no
        // multiple of three, unless both are multiples of three.
        if ((o.can_close || closer.can_open) && (o.length + closer.length) % 3 == 0 &&
            !(o.length % 3 == 0 && closer.length % 3 == 0))
          continue;
        found = s;
        break;
      }
      if (found == openers.size()) {
        floor = k;
        break;
      }
      const std::size_t o = openers[found];
      const std::size_t use = pieces[o].left >= 2 && closer.left >= 2 ? 2 : 1;
      auto& change = use == 2 ? bold_change : italic_change;
      ++change[o + 1];
      --change[k];
      pieces[o].left -= use;
      closer.left -= use;
      openers.resize(found + 1);
      if (pieces[o].left == 0) openers.pop_back();
    }
    if (closer.can_open && closer.left > 0) openers.push_back(k);
  }

  Runs runs;
  std::string current;
  bool bold = false, italic = false;
  int bold_depth = 0, italic_depth = 0;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    bold_depth += bold_change[k];
    italic_depth += italic_change[k];
    const InlinePiece& piece = pieces[k];
    if ((piece.mark == 0 ? piece.size : piece.left) == 0) continue;
    if ((bold_depth > 0) != bold || (italic_depth > 0) != italic) {
      if (!current.empty()) runs.push_back(TextRun{std::exchange(current, {}), bold, italic});
      bold = bold_depth > 0;
      italic = italic_depth > 0;
    }
    if (piece.mark == 0) {
      current.append(literals, piece.begin, piece.size);
    } else {
      current.append(piece.left, piece.mark);
    }
  }
  if (!current.empty()) runs.push_back(TextRun{std::move(current), bold, italic});
  return runs;
}

Document read_markdown(std::string_view bytes) {
  const std::string text = decode_text(bytes);
  Document doc;
  // The open paragraph's lines: a paragraph's, or those of the list item `item` begins.
  std::vector<std::string_view> para;
  std::optional<DocBlock> item;
  std::vector<TableRow> table;
  auto joined_paragraph = [&] {
    std::string joined;
    for (std::size_t i = 0; i < para.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += para[i];
    }
    para.clear();
    return joined;
  };
  auto flush_paragraph = [&] {
    if (item) {
      item->runs = parse_emphasis(joined_paragraph());
      doc.blocks.push_back(std::move(*item));
      item.reset();
      return;
    }
    if (para.empty()) return;
    doc.blocks.push_back(DocBlock::paragraph(parse_emphasis(joined_paragraph())));
  };
  auto flush_table = [&] {
    if (table.empty()) return;
    doc.blocks.push_back(DocBlock::table(std::exchange(table, {})));
  };
  // An open fenced code block: its fence, the column its container's content starts at, the fence's
  // indent from there, and the lines read so far.
  struct Fence {
    char mark = 0;
    std::size_t length = 0, base = 0, indent = 0;
    std::string code;
    bool empty = true;
  };
  std::optional<Fence> fence;
  // The open list items, innermost last, each with the column its content starts at (lines
  // indented that far belong to the item, and their indent is counted from there: CommonMark's
  // containers) and its list's marker: the bullet, or the mark after the number.
  struct OpenItem {
    std::size_t column;
    char mark;
  };
  std::vector<OpenItem> items;
  // An indented code block being read, with the blank lines that may still belong to it.
  std::optional<std::string> indented_code;
  std::size_t code_blanks = 0;
  auto flush_code = [&] {
    if (indented_code) doc.blocks.push_back(DocBlock::paragraph({TextRun{std::move(*indented_code), false, false}}));
    indented_code.reset();
    code_blanks = 0;
  };
  std::string expanded;
  for_each_line(text, [&](std::string_view given) {
    std::size_t indent = std::min(given.find_first_not_of(' '), given.size());
    if (fence) {
      const std::string_view raw = given;
      // A closing fence: the same mark, at least as many, nothing after but spaces.
      const std::string_view at = raw.substr(indent);
      const std::size_t marks = std::min(at.find_first_not_of(fence->mark), at.size());
      if (indent < fence->base + 4 && marks >= fence->length && trim(at.substr(marks)).empty()) {
        if (!fence->empty) doc.blocks.push_back(DocBlock::paragraph({TextRun{std::move(fence->code), false, false}}));
        fence.reset();
        return;
      }
      // Each line as typed, less its container's and the fence's own indent: lines of code keep
      // their spaces and marks.
      if (!fence->empty) fence->code += '\n';
      fence->empty = false;
      fence->code += raw.substr(std::min(indent, fence->base + fence->indent));
      return;
    }
    // Structure is read with the line's tabs expanded; its text is taken from the line as given.
    const std::string_view raw = expand_structure_tabs(given, expanded);
    indent = std::min(raw.find_first_not_of(' '), raw.size());
    if (indent == raw.size()) {
      // A blank line: it ends a paragraph, and belongs to indented code only if more code follows.
      if (indented_code) ++code_blanks;
      flush_paragraph();
      flush_table();
      return;
    }
    const std::string_view start = raw.substr(indent);
    // The items whose content column the line does not reach: over, unless the line goes on with
    // the open paragraph (a lazy continuation).
    std::size_t outside = 0;
    while (outside < items.size() && indent < items[items.size() - 1 - outside].column) ++outside;
    // A list item's marker: a bullet, or one to nine digits and "." or ")"; then a space or the
    // line's end.
    std::size_t marker = 0;
    char mark = 0;
    if ((start[0] == '-' || start[0] == '*' || start[0] == '+') && (start.size() == 1 || start[1] == ' ')) {
      marker = 1;
      mark = start[0];
    } else if (const std::size_t end = ordered_marker_end(start); end != std::string_view::npos) {
      marker = end;
      mark = start[end - 1];
    }
    // An item of the list an earlier line left open at the depth this one goes to.
    const bool sibling = marker != 0 && outside > 0 && items[items.size() - outside].mark == mark;
    if (marker != 0 && !para.empty() && outside == 0) {
      // An item that would begin a new list inside the paragraph's own container must start at 1
      // and hold something, or the line goes on with the paragraph (CommonMark). A line that no
      // longer reaches an open item's text is no part of that item's paragraph: any item may
      // begin there ("- a" then "5. b" is a bullet list and a list from 5).
      std::uint32_t number = 0;
      if (mark == '.' || mark == ')') std::from_chars(start.data(), start.data() + marker - 1, number);
      const bool empty = trim(start.substr(marker)).empty();
      if (empty || ((mark == '.' || mark == ')') && number != 1)) marker = 0;
    }
    const std::string_view line = trim(given);
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    const bool heading = hashes >= 1 && hashes <= 6 && hashes < line.size() && line[hashes] == ' ';
    const bool fence_line = (start[0] == '`' || start[0] == '~') && start.starts_with(std::string(3, start[0]));
    const bool table_line = line.size() >= 2 && line.front() == '|' && line.back() == '|';
    const bool lazy = !para.empty() && marker == 0 && !heading && !fence_line && !table_line;
    if (!lazy && outside > 0) {
      // An item with no text yet ends where its container does.
      if (para.empty()) flush_paragraph();
      items.resize(items.size() - outside);
    }
    const std::size_t base = items.empty() ? 0 : std::min(items.back().column, indent);
    const std::size_t rel = indent - base;
    // Four columns past the container's content, outside a paragraph: a line of indented code.
    if (rel >= 4 && para.empty() && !item) {
      flush_table();
      if (!indented_code) {
        indented_code.emplace();
      } else {
        indented_code->append(code_blanks + 1, '\n');
      }
      code_blanks = 0;
      indented_code->append(raw.substr(base + 4));
      return;
    }
    flush_code();
    if (rel < 4 && fence_line) {
      const char fence_mark = raw[indent];
      const std::size_t marks = std::min(start.find_first_not_of(fence_mark), start.size());
      // A backquote fence's info string holds no backquote.
      if (fence_mark == '~' || start.substr(marks).find('`') == std::string_view::npos) {
        flush_paragraph();
        flush_table();
        fence = Fence{fence_mark, marks, base, rel, {}, true};
        return;
      }
    }
    // The column the content of a list item starting on this line begins at: after its marker
    // and the one to four spaces that follow it.
    const auto item_content = [&](std::size_t marker) {
      const std::string_view after = raw.substr(indent + marker);
      std::size_t spaces = std::min(after.find_first_not_of(' '), after.size());
      if (spaces == 0 || spaces > 4 || spaces == after.size()) spaces = 1;
      return indent + marker + spaces;
    };
    // A line of "=" or "-" under paragraph text (in the same container) makes that text a heading
    // of level 1 or 2.
    if (!para.empty() && outside == 0 && rel < 4 && !line.empty() && (line.front() == '=' || line.front() == '-') &&
        line.find_first_not_of(line.front()) == std::string_view::npos) {
      item.reset();
      doc.blocks.push_back(DocBlock::heading(line.front() == '=' ? 1 : 2, parse_emphasis(joined_paragraph())));
      return;
    }
    if (table_line) {
      flush_paragraph();
      auto cells = split_cells(line.substr(1, line.size() - 2));
      // A delimiter row: every cell dashes, with a colon at either end; a row of empty cells is
      // a row of the table.
      bool separator = true;
      for (const auto& cell : cells) {
        if (cell.find('-') == std::string::npos || cell.find_first_not_of("-: ") != std::string::npos)
          separator = false;
      }
      if (separator) return;
      TableRow row;
      for (const auto& cell : cells) row.push_back(parse_emphasis(cell));
      table.push_back(std::move(row));
      return;
    }
    flush_table();
    if (heading) {
      flush_paragraph();
      const auto level = static_cast<std::uint8_t>(hashes > 3 ? 3 : hashes);
      doc.blocks.push_back(DocBlock::heading(level, parse_emphasis(trim(line.substr(hashes + 1)))));
      return;
    }
    if (marker != 0) {
      // The item's text is a paragraph that later lines may go on with; it is read when it ends.
      flush_paragraph();
      const auto depth = static_cast<std::uint8_t>(std::min<std::size_t>(items.size(), 9));
      const bool ordered = mark == '.' || mark == ')';
      item = DocBlock::list_item(ordered, {});
      item->list_level = depth;
      // Numbers after bullets begin a list of their own, and so does a change of bullet or from
      // "." to ")".
      item->list_start = !sibling;
      if (ordered) {
        // Each item keeps the number it was typed with (CommonMark shows only the first: pandoc
        // and LibreOffice show them as typed).
        std::uint32_t number = 0;
        std::from_chars(start.data(), start.data() + marker - 1, number);
        item->number = number;
        item->own_number = true;  // 0 is a number too: "0." starts a list at 0
      }
      // The text after the marker, from the line as given: expanding touched only the blanks before it.
      const std::size_t content_size = trim(start.substr(marker)).size();
      if (content_size > 0) para.push_back(line.substr(line.size() - content_size));
      items.push_back({item_content(marker), mark});
      return;
    }
    para.push_back(line);
  });
  flush_paragraph();
  flush_table();
  flush_code();
  // A fence never closed runs to the end of the file.
  if (fence && !fence->empty)
    doc.blocks.push_back(DocBlock::paragraph({TextRun{std::move(fence->code), false, false}}));
  return doc;
}

}  // namespace pellucora_documents
