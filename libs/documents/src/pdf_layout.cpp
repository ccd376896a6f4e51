#include "pdf_layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <unordered_map>

#include "pellucora/documents/pdf_writer.hpp"
#include "pellucora/draw/fonts.hpp"
#include "pellucora/draw/pdf_surface.hpp"
#include "pellucora/draw/text.hpp"
#include "pellucora/draw/text_layout.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_documents::pdf {

namespace fs = std::filesystem;
using pellucora_draw::code_points;
using pellucora_draw::next_code_point;

namespace {

constexpr double kLineFactor = 1.35;

std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) pellucora_platform::append_utf8(out, c);
  return out;
}

bool is_space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\r' || c == U'\v' || c == U'\f' || c == U'\u00A0'; }

std::u32string_view trim_trailing(std::u32string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The language the file gives the paragraph's East Asian text: that of its first run holding Han,
// kana or Hangul with a language; none when no such run has one.
std::string_view east_asian_language(const Runs& runs) {
  for (const TextRun& run : runs) {
    if (run.language.empty()) continue;
    for (std::size_t i = 0; i < run.text.size();) {
      const char32_t c = next_code_point(run.text, i);
      if (pellucora_draw::is_han(c) || pellucora_draw::is_kana(c) || pellucora_draw::is_hangul(c)) return run.language;
    }
  }
  return {};
}

}  // namespace

std::vector<WrappedLine> wrap_text_lines(const Runs& runs, double size, double width, bool force_bold,
                                         const TextWidth& measure, TextDirection direction_given) {
  std::vector<WrappedLine> lines(1, WrappedLine{size, {}});
  double used = 0;
  const auto new_line = [&] {
    lines.push_back(WrappedLine{size, {}});
    used = 0;
  };
  std::u32string all;
  std::vector<std::uint8_t> style_at;  // each character's face, as style_of numbers it
  for (const TextRun& run : runs) {
    const std::size_t before = all.size();
    all += code_points(run.text);
    style_at.insert(style_at.end(), all.size() - before,
                    static_cast<std::uint8_t>((run.italic ? 2 : 0) + (force_bold || run.bold ? 1 : 0)));
  }
  // Laid out a line at a time: right-to-left text, scripts other than Latin, Greek and Cyrillic, and
  // letters with combining marks (drawn shaped: u with a horn becomes the wider ư).
  const bool whole_lines = direction_given == TextDirection::RightToLeft || pellucora_draw::has_right_to_left(all) ||
                           pellucora_draw::has_complex_script(all) || pellucora_draw::has_cluster_marks(all);
  // In such a line, spaces, digits and signs take the script, and so the face, of the letters before
  // them (of those after them at the paragraph's start): a word of nothing else, such as a list's
  // "1." or bullet and the spaces after it, is measured beside such a letter, as it is drawn. Only
  // letters in the word's own style count: text in another style (bold words after regular tabs)
  // is drawn apart, and the word with its own style's face.
  const auto context_of = [&](std::size_t a, std::size_t b) -> std::optional<char32_t> {
    constexpr std::size_t kReach = 64;
    const std::uint8_t style = style_at[a];
    for (std::size_t k = a; k > 0 && a - k < kReach && style_at[k - 1] == style; --k) {
      if (!pellucora_draw::script_neutral(all[k - 1])) return all[k - 1];
    }
    for (std::size_t k = b; k < all.size() && k - b < kReach && style_at[k] == style; ++k) {
      if (!pellucora_draw::script_neutral(all[k])) return all[k];
    }
    return std::nullopt;
  };
  std::size_t run_at = 0;  // where the run starts in `all`
  for (const TextRun& run : runs) {
    const bool bold = force_bold || run.bold, italic = run.italic;
    const std::u32string text = code_points(run.text);
    const std::size_t text_at = run_at;
    run_at += text.size();
    std::size_t part_start = 0;
    for (bool first = true;; first = false) {
      const std::size_t part_end = std::min(text.find(U'\n', part_start), text.size());
      if (!first) new_line();
      std::u32string part;
      std::vector<std::size_t> origin;  // each character's place in `all`
      for (std::size_t k = part_start; k < part_end; ++k) {
        if (text[k] == U'\t') {
          part += U"    ";
          if (whole_lines) origin.insert(origin.end(), 4, text_at + k);
        } else {
          part += text[k];
          if (whole_lines) origin.push_back(text_at + k);
        }
      }
      const auto measure_word = [&](std::u32string_view word, std::size_t from) {
        if (whole_lines && !word.empty() && std::all_of(word.begin(), word.end(), pellucora_draw::script_neutral)) {
          if (const auto context = context_of(origin[from], origin[from + word.size() - 1] + 1)) {
            std::u32string beside(1, *context);
            const double alone = measure(beside, size, bold, italic);
            beside += word;
            return measure(beside, size, bold, italic) - alone;
          }
        }
        return measure(word, size, bold, italic);
      };
      // Words end after every space and keep their trailing spaces. Beside the letters of scripts
      // other than Latin, Greek and Cyrillic, lines also break where ICU's line-break rules allow:
      // between Thai words, after a Tibetan tsheg or an Ethiopic wordspace, never before a closing
      // mark. (Latin text keeps breaking at its spaces alone.)
      const auto own_breaks = [](char32_t c) {
        return c >= 0x0370 && (pellucora_draw::breaks_without_spaces(c) || pellucora_draw::complex_script_char(c));
      };
      std::vector<bool> breaks;
      if (std::any_of(part.begin(), part.end(), own_breaks)) breaks = pellucora_draw::line_breaks(part);
      const auto break_before = [&](std::size_t k) {
        return !breaks.empty() && breaks[k] && (own_breaks(part[k - 1]) || own_breaks(part[k]));
      };
      std::size_t w0 = 0;
      while (w0 < part.size()) {
        std::size_t w1 = w0;
        while (w1 < part.size() && part[w1] != U' ' && (w1 == w0 || !break_before(w1))) ++w1;
        if (w1 < part.size() && part[w1] == U' ') ++w1;
        const std::u32string_view word = std::u32string_view(part).substr(w0, w1 - w0);
        const double full = measure_word(word, w0);
        const double bare = measure_word(trim_trailing(word), w0);
        w0 = w1;
        if (used > 0 && used + bare > width) new_line();
        if (full <= width) {
          lines.back().pieces.push_back({to_utf8(word), used, bold, italic});
          used += full;
          continue;
        }
        // A word wider than the line is broken as full as each line allows, between grapheme
        // clusters: a mark never starts a line away from its letter. Cluster widths are measured
        // once, so the breaking stays linear.
        std::vector<std::size_t> cut{0};  // where each cluster starts, and the word's end
        if (std::any_of(word.begin(), word.end(), [](char32_t c) { return c >= 0x0300; })) {
          const std::vector<bool> starts = pellucora_draw::grapheme_starts(word);
          for (std::size_t k = 1; k < word.size(); ++k) {
            if (starts[k]) cut.push_back(k);
          }
        } else {
          for (std::size_t k = 1; k < word.size(); ++k) cut.push_back(k);
        }
        cut.push_back(word.size());
        const std::size_t clusters = cut.size() - 1;
        std::vector<double> prefix(clusters + 1, 0.0);
        for (std::size_t k = 0; k < clusters; ++k) {
          prefix[k + 1] = prefix[k] + measure(word.substr(cut[k], cut[k + 1] - cut[k]), size, bold, italic);
        }
        const auto slice = [&](std::size_t a, std::size_t b) { return word.substr(cut[a], cut[b] - cut[a]); };
        std::size_t start = 0;
        while (prefix[clusters] - prefix[start] > width) {
          std::size_t end = start + 1;  // at least one cluster, even when it does not fit
          while (end < clusters && prefix[end + 1] - prefix[start] <= width - used) ++end;
          lines.back().pieces.push_back({to_utf8(slice(start, end)), used, bold, italic});
          if (end == clusters) {
            // Only in a line narrower than one cluster: the last one stays
            // on its line rather than leaving an empty line after it.
            used += prefix[end] - prefix[start];
            start = end;
            break;
          }
          new_line();
          start = end;
        }
        if (start < clusters) {
          lines.back().pieces.push_back({to_utf8(slice(start, clusters)), used, bold, italic});
          used += prefix[clusters] - prefix[start];
        }
      }
      if (part_end >= text.size()) break;
      part_start = part_end + 1;
    }
  }
  LineDirection direction{false, false, width};
  if (whole_lines) {
    direction.bidi = true;
    direction.right_to_left = direction_given == TextDirection::RightToLeft ||
                              (direction_given == TextDirection::Auto &&
                               pellucora_draw::paragraph_direction(all) == pellucora_draw::BaseDirection::RightToLeft);
    direction.han = pellucora_draw::cjk_order_of(all, east_asian_language(runs));
  }
  for (WrappedLine& line : lines) line.direction = direction;
  return lines;
}

std::optional<std::string> too_wide_table(const std::vector<DocBlock>& blocks) {
  for (const DocBlock& block : blocks) {
    if (block.kind != BlockKind::Table) continue;
    std::size_t columns = 0;
    for (const TableRow& row : block.rows) columns = std::max(columns, row.size());
    if (columns > kMaxTableColumns) return too_wide_message(columns);
  }
  return std::nullopt;
}

std::string too_wide_message(std::size_t columns) {
  return fmt::format("a table has {} columns, more than the {} a PDF page can show", columns, kMaxTableColumns);
}

void measure_row(const TableRow& row, TableColumns& table, const TextWidth& measure) {
  table.columns = std::max(table.columns, row.size());
  if (table.columns > kMaxTableColumns) return;  // such a table is refused whole
  if (table.natural.size() < table.columns) table.natural.resize(table.columns, 0.0);
  for (std::size_t c = 0; c < row.size(); ++c) {
    const std::u32string text = code_points(runs_text(row[c]));
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find(U'\n', start), text.size());
      const double w = measure(std::u32string_view(text).substr(start, end - start), 10, false, false);
      table.natural[c] = std::max(table.natural[c], std::min(w, kUsable));
      start = end + 1;
    }
  }
}

std::vector<double> column_widths(const std::vector<double>& natural) {
  std::vector<double> widths(natural.size(), 0.0);
  if (natural.empty()) return widths;
  double sum = 0;
  for (double w : natural) sum += w;
  const double floor_width = 0.4 * kUsable / static_cast<double>(natural.size());
  for (std::size_t i = 0; i < natural.size(); ++i) {
    widths[i] = sum > 0 ? std::max(natural[i] / sum * kUsable, floor_width) : floor_width;
  }
  double total = 0;
  for (double w : widths) total += w;
  for (double& w : widths) w = w * kUsable / total;
  return widths;
}

namespace {

class Layout {
 public:
  Layout(const TextWidth& measure, const BodyAreas& areas, const PageSink& sink)
      : measure_(measure), areas_(areas), sink_(sink) {
    start_area();
  }

  void finish_page() {
    if (page_.items.empty() && page_.boxes.empty()) {
      // A page of blank lines adds no page, but what follows starts at its top, not below it.
      y_ = top_;
      return;
    }
    ++count_;
    if (!stopped_ && !sink_(std::move(page_))) stopped_ = true;
    page_ = {};
    start_area();
  }

  bool stopped() const { return stopped_; }

  void place_lines(const std::vector<WrappedLine>& lines, double x) {
    for (const WrappedLine& line : lines) {
      if (y_ > top_ && y_ + kLineFactor * line.size > bottom_) finish_page();
      for (const LinePiece& piece : line.pieces) {
        page_.items.push_back(
            {piece.text, x + piece.x, y_ + line.size, line.size, piece.bold, piece.italic, line.direction, x});
      }
      y_ += kLineFactor * line.size;
    }
  }

  void paragraph(const Runs& runs, TextDirection direction) {
    place_lines(wrap_text_lines(runs, 11, kUsable, false, measure_, direction), kMargin);
    y_ += 5.5;
  }

  void list_item(const DocBlock& block, std::uint32_t number) {
    if (y_ > top_ && y_ + 14.85 > bottom_) finish_page();
    const std::string marker = list_marker(block, number);
    // Each depth is indented a step further, and a label wider than the indent pushes the text on.
    const double marker_width = measure_(code_points(marker), 11, false, false);
    const double indent = 20.0 * std::min<int>(block.list_level, 8);
    // A label wider than half the column is wrapped on lines of its own, the text below it at the
    // usual indent: pushed on after it, the text would leave the page.
    const double column = kPageWidth - 56 - 60 - indent;
    if (marker_width + 4 > column / 2) {
      const auto label = wrap_text_lines({TextRun{marker}}, 11, column, false, measure_, block.direction);
      const bool right_to_left = label.front().direction.right_to_left;
      place_lines(label, right_to_left ? kPageWidth - 60 - indent - column : 60 + indent);
      const double width = 463 - indent;
      const auto lines = wrap_text_lines(block.runs, 11, width, false, measure_, block.direction);
      place_lines(lines, right_to_left ? kPageWidth - 76 - indent - width : 76 + indent);
      y_ += 2.2;
      return;
    }
    const double text_in = std::max(16.0, marker_width + 4) + indent;
    const double width = 463 - (text_in - 16);
    const auto lines = wrap_text_lines(block.runs, 11, width, false, measure_, block.direction);
    // A right-to-left item is indented from the right margin, its marker in the indent as far in
    // from that margin as a left-to-right item's is from the left.
    const bool right_to_left = lines.front().direction.right_to_left;
    const double marker_x = right_to_left ? kPageWidth - 60 - indent - marker_width : 60 + indent;
    page_.items.push_back({marker, marker_x, y_ + 11, 11, false, false});
    place_lines(lines, right_to_left ? kPageWidth - 60 - text_in - width : 60 + text_in);
    y_ += 2.2;
  }

  void heading(const DocBlock& block) {
    const double size = block.level <= 1 ? 20 : block.level == 2 ? 16 : 13;
    y_ += 0.6 * size;
    if (y_ > top_ && y_ + kLineFactor * size + 29.7 > bottom_) finish_page();
    place_lines(wrap_text_lines(block.runs, size, kUsable, true, measure_, block.direction), kMargin);
    y_ += 2;
  }

  void table(const DocBlock& block) {
    TableColumns measured;
    for (const TableRow& row : block.rows) measure_row(row, measured, measure_);
    if (!begin_table(measured)) return;
    for (const TableRow& row : block.rows) table_row(row, block.direction);
    end_table();
  }

  // A table whose rows follow one by one, its columns measured beforehand. False when it has no
  // columns: its rows then draw nothing.
  bool begin_table(const TableColumns& measured) {
    y_ += 4;
    if (measured.columns == 0) return false;
    widths_ = column_widths(measured.natural);
    return true;
  }

  void table_row(const TableRow& row, TextDirection direction) {
    const std::size_t columns = widths_.size();
    std::vector<std::vector<WrappedLine>> cells(columns);
    std::size_t most = 0;
    for (std::size_t c = 0; c < columns; ++c) {
      cells[c] = wrap_cell(c < row.size() ? row[c] : Runs{}, widths_[c] - 8);
      most = std::max(most, cells[c].size());
    }
    draw_row(cells, widths_, most, direction == TextDirection::RightToLeft);
  }

  void end_table() { y_ += 8; }

  void finish() { finish_page(); }

 private:
  // A row is drawn whole; a row taller than a page is split over as many pages
  // as its lines need, so none of its text is lost past the page's end.
  // A right-to-left table's first column is on the right.
  void draw_row(const std::vector<std::vector<WrappedLine>>& cells, const std::vector<double>& widths, std::size_t most,
                bool right_to_left) {
    const double height = std::max(13.5, 13.5 * static_cast<double>(most)) + 8;
    if (y_ > top_ && y_ + height > bottom_) finish_page();
    std::size_t first = 0;
    while (true) {
      std::size_t count = most - first;
      if (y_ + std::max(13.5, 13.5 * static_cast<double>(count)) + 8 > bottom_) {
        count = static_cast<std::size_t>(std::max(1.0, std::floor((bottom_ - y_ - 8) / 13.5)));
      }
      const double h = std::max(13.5, 13.5 * static_cast<double>(count)) + 8;
      double x = right_to_left ? kMargin + kUsable : kMargin;
      for (std::size_t c = 0; c < cells.size(); ++c) {
        if (right_to_left) x -= widths[c];
        page_.boxes.push_back({x, y_, widths[c], h});
        for (std::size_t k = first; k < std::min(first + count, cells[c].size()); ++k) {
          for (const LinePiece& piece : cells[c][k].pieces) {
            page_.items.push_back({piece.text, x + 4 + piece.x, y_ + 14 + 13.5 * static_cast<double>(k - first), 10,
                                   piece.bold, piece.italic, cells[c][k].direction, x + 4});
          }
        }
        if (!right_to_left) x += widths[c];
      }
      y_ += h;
      first += count;
      if (first >= most) break;
      finish_page();
    }
  }

  // A cell's paragraphs are one run list, each run carrying its paragraph's direction: a run of
  // paragraphs of one direction is wrapped whole, in that direction, so a right-to-left paragraph
  // reads from the cell's right edge.
  std::vector<WrappedLine> wrap_cell(const Runs& runs, double width) const {
    TextDirection direction = runs.empty() ? TextDirection::Auto : runs.front().direction;
    std::vector<WrappedLine> lines;
    std::size_t start = 0;
    for (std::size_t k = 1; k <= runs.size(); ++k) {
      if (k < runs.size() && runs[k].direction == runs[k - 1].direction) continue;
      if (start == 0 && k == runs.size()) break;  // one direction throughout
      const Runs part(runs.begin() + static_cast<std::ptrdiff_t>(start), runs.begin() + static_cast<std::ptrdiff_t>(k));
      auto wrapped = wrap_text_lines(part, 10, width, false, measure_, direction);
      lines.insert(lines.end(), std::make_move_iterator(wrapped.begin()), std::make_move_iterator(wrapped.end()));
      if (k == runs.size()) break;
      direction = runs[k].direction;
      // The line feed between two paragraphs only parts them.
      start = runs[k].text == "\n" ? k + 1 : k;
    }
    if (lines.empty()) return wrap_text_lines(runs, 10, width, false, measure_, direction);
    return lines;
  }

  // The body's area of the page being filled.
  void start_area() {
    const BodyArea area = areas_ ? areas_(count_ + 1) : BodyArea{};
    top_ = area.top;
    bottom_ = area.bottom;
    y_ = top_;
  }

  const TextWidth& measure_;
  const BodyAreas& areas_;
  const PageSink& sink_;
  std::size_t count_ = 0;  // pages finished
  bool stopped_ = false;
  Page page_;
  std::vector<double> widths_;  // the columns of the table being drawn
  double top_ = kMargin, bottom_ = kBottom;
  double y_ = kMargin;
};

}  // namespace

std::vector<Page> lay_out(const std::vector<DocBlock>& blocks, const TextWidth& measure, const BodyAreas& areas) {
  std::vector<Page> pages;
  lay_out(
      blocks, measure,
      [&](Page&& page) {
        pages.push_back(std::move(page));
        return true;
      },
      areas);
  return pages;
}

void lay_out(const std::vector<DocBlock>& blocks, const TextWidth& measure, const PageSink& sink,
             const BodyAreas& areas) {
  Layout layout(measure, areas, sink);
  ListNumbering numbering;
  for (const DocBlock& block : blocks) {
    if (layout.stopped()) return;
    const std::uint32_t number = numbering.next(block);
    switch (block.kind) {
      case BlockKind::Paragraph:
        for (std::uint32_t k = 0; k < block.repeat; ++k) layout.paragraph(block.runs, block.direction);
        break;
      case BlockKind::ListItem:
        layout.list_item(block, number);
        break;
      case BlockKind::Heading:
        layout.heading(block);
        break;
      case BlockKind::Table:
        layout.table(block);
        break;
    }
  }
  layout.finish();
}

namespace {

// The first reading of a streamed document: each table's columns.
class TableMeasurer final : public BlockReceiver {
 public:
  TableMeasurer(const TextWidth& measure, const std::function<bool()>& go_on) : measure_(measure), go_on_(go_on) {}

  bool block(const DocBlock& block) override {
    in_table_ = block.kind == BlockKind::Table;
    if (in_table_) {
      tables.emplace_back();
      for (const TableRow& row : block.rows) measure_row(row, tables.back(), measure_);
    }
    return go_on_();
  }

  bool row(const TableRow& row) override {
    if (in_table_) measure_row(row, tables.back(), measure_);
    return go_on_();
  }

  std::vector<TableColumns> tables;

 private:
  const TextWidth& measure_;
  const std::function<bool()>& go_on_;
  bool in_table_ = false;
};

// The second reading: the blocks laid out as lay_out lays them out, tables a row at a time.
class StreamedLayout final : public BlockReceiver {
 public:
  StreamedLayout(Layout& layout, const std::vector<TableColumns>& tables) : layout_(layout), tables_(tables) {}

  bool block(const DocBlock& block) override {
    end_table();
    if (layout_.stopped()) return false;
    const std::uint32_t number = numbering_.next(block);
    switch (block.kind) {
      case BlockKind::Paragraph:
        for (std::uint32_t k = 0; k < block.repeat; ++k) layout_.paragraph(block.runs, block.direction);
        break;
      case BlockKind::ListItem: layout_.list_item(block, number); break;
      case BlockKind::Heading: layout_.heading(block); break;
      case BlockKind::Table:
        // A document that gives more tables than it gave when measured has changed under us.
        if (next_table_ == tables_.size()) return false;
        in_table_ = layout_.begin_table(tables_[next_table_++]);
        direction_ = block.direction;
        for (const TableRow& row : block.rows) {
          if (!this->row(row)) return false;
        }
        break;
    }
    return !layout_.stopped();
  }

  bool row(const TableRow& row) override {
    if (in_table_) layout_.table_row(row, direction_);
    return !layout_.stopped();
  }

  void finish() {
    end_table();
    layout_.finish();
  }

 private:
  void end_table() {
    if (in_table_) layout_.end_table();
    in_table_ = false;
  }

  Layout& layout_;
  const std::vector<TableColumns>& tables_;
  ListNumbering numbering_;
  std::size_t next_table_ = 0;
  bool in_table_ = false;
  TextDirection direction_ = TextDirection::Auto;
};

}  // namespace

std::expected<void, std::string> lay_out(const DocumentPass& pass, const TextWidth& measure, const PageSink& sink,
                                         const std::function<bool()>& go_on) {
  TableMeasurer measurer(measure, go_on);
  if (auto read = pass(measurer); !read) return read;
  for (const TableColumns& table : measurer.tables) {
    if (table.columns > kMaxTableColumns) return std::unexpected(too_wide_message(table.columns));
  }
  const BodyAreas areas;
  Layout layout(measure, areas, sink);
  StreamedLayout streamed(layout, measurer.tables);
  if (auto read = pass(streamed); !read) return read;
  streamed.finish();
  return {};
}

namespace {

constexpr std::size_t kMostMarginLines = 12;  // a margin never takes more than this much of the page
constexpr double kMarginGap = 8;              // between the margin's text and the body

const MarginText& margin_of(const PageMargins& margins, std::size_t number) {
  if (number == 1 && margins.first) return *margins.first;
  if (number % 2 == 0 && margins.even) return *margins.even;
  return margins.every;
}

// The runs with the page marks filled in.
Runs fill_marks(const Runs& runs, std::string_view page, std::string_view pages) {
  Runs out = runs;
  for (TextRun& run : out) {
    std::u32string text = code_points(run.text);
    if (text.find(kPageNumberMark) == std::u32string::npos && text.find(kPageCountMark) == std::u32string::npos) {
      continue;
    }
    std::string filled;
    for (char32_t c : text) {
      if (c == kPageNumberMark) {
        filled += page;
      } else if (c == kPageCountMark) {
        filled += pages;
      } else {
        filled += to_utf8(std::u32string_view(&c, 1));
      }
    }
    run.text = std::move(filled);
  }
  return out;
}

std::vector<WrappedLine> margin_lines(const std::vector<Runs>& paragraphs, std::string_view page,
                                      std::string_view pages, const TextWidth& measure) {
  std::vector<WrappedLine> lines;
  for (const Runs& runs : paragraphs) {
    for (WrappedLine& line : wrap_text_lines(fill_marks(runs, page, pages), kMarginTextSize, kUsable, false, measure)) {
      if (lines.size() < kMostMarginLines) lines.push_back(std::move(line));
    }
  }
  return lines;
}

double lines_height(std::size_t n) { return kLineFactor * kMarginTextSize * static_cast<double>(n); }

}  // namespace

BodyAreas margin_areas(const PageMargins& margins, const TextWidth& measure) {
  // Heights are measured with room for three-digit page numbers.
  const auto area_of = [&](const MarginText& m) {
    BodyArea area;
    const std::size_t header = margin_lines(m.header, "000", "000", measure).size();
    const std::size_t footer = margin_lines(m.footer, "000", "000", measure).size();
    if (header > 0) area.top = std::max(kMargin, kMarginTextEdge + lines_height(header) + kMarginGap);
    if (footer > 0) area.bottom = std::min(kBottom, kPageHeight - kMarginTextEdge - lines_height(footer) - kMarginGap);
    return area;
  };
  const BodyArea every = area_of(margins.every);
  const std::optional<BodyArea> first = margins.first ? std::optional(area_of(*margins.first)) : std::nullopt;
  const std::optional<BodyArea> even = margins.even ? std::optional(area_of(*margins.even)) : std::nullopt;
  return [=](std::size_t number) {
    if (number == 1 && first) return *first;
    if (number % 2 == 0 && even) return *even;
    return every;
  };
}

void add_margin_text(std::vector<Page>& pages, const PageMargins& margins, const TextWidth& measure) {
  const std::string count = std::to_string(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const MarginText& m = margin_of(margins, i + 1);
    const std::string number = std::to_string(i + 1);
    const auto place = [&](const std::vector<WrappedLine>& lines, double y) {
      for (const WrappedLine& line : lines) {
        for (const LinePiece& piece : line.pieces) {
          pages[i].items.push_back({piece.text, kMargin + piece.x, y + line.size, line.size, piece.bold, piece.italic,
                                    line.direction, kMargin});
        }
        y += kLineFactor * line.size;
      }
    };
    place(margin_lines(m.header, number, count, measure), kMarginTextEdge);
    const auto footer = margin_lines(m.footer, number, count, measure);
    place(footer, kPageHeight - kMarginTextEdge - lines_height(footer.size()));
  }
}

std::array<std::optional<fs::path>, 4> find_font_files(const fs::path& folder,
                                                        const std::array<std::string_view, 4>& names) {
  std::array<std::optional<fs::path>, 4> out;
  for (std::size_t i = 0; i < 4; ++i) {
    fs::path p = folder / std::string(names[i]);
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) out[i] = std::move(p);
  }
  return out;
}

namespace {

// Families whose faces can stand in for the Windows interface fonts, the first
// two drawn to Arial's metrics.
constexpr std::string_view kStandIns[] = {"Liberation Sans", "Arimo", "DejaVu Sans", "Noto Sans", "FreeSans"};

std::optional<std::array<fs::path, 4>> stand_in_family() {
  const auto& fonts = pellucora_draw::installed_fonts();
  for (std::string_view family : kStandIns) {
    std::array<const pellucora_draw::InstalledFont*, 4> best{};
    std::array<int, 4> score{};
    for (const auto& font : fonts) {
      if (font.width != 100 || font.families.empty() || font.families.front() != family) continue;
      const bool bold = font.weight >= 180, italic = font.slant > 0;
      if (!bold && (font.weight < 50 || font.weight > 110)) continue;
      const std::size_t style = (italic ? 2 : 0) + (bold ? 1 : 0);
      const int distance = std::abs(font.weight - (bold ? 200 : 80));
      if (!best[style] || distance < score[style]) best[style] = &font, score[style] = distance;
    }
    if (!best[0]) continue;
    std::array<fs::path, 4> files;
    for (std::size_t i = 0; i < 4; ++i) files[i] = (best[i] ? best[i] : best[0])->path;
    return files;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::array<fs::path, 4>, std::string> choose_font_files() {
  const fs::path folder = pellucora_draw::windows_fonts_folder().value_or(fs::path());
  constexpr std::array<std::string_view, 4> kSegoe = {"segoeui.ttf", "segoeuib.ttf", "segoeuii.ttf", "segoeuiz.ttf"};
  constexpr std::array<std::string_view, 4> kArial = {"arial.ttf", "arialbd.ttf", "ariali.ttf", "arialbi.ttf"};
  for (const auto& names : {kSegoe, kArial}) {
    if (folder.empty()) break;
    const auto found = find_font_files(folder, names);
    if (!found[0]) continue;
    std::array<fs::path, 4> files;
    for (std::size_t i = 0; i < 4; ++i) files[i] = found[i] ? *found[i] : *found[0];
    return files;
  }
  // Without the Windows fonts, a family installed here with the same metrics
  // (or at least a full sans-serif family) keeps the conversion working.
  if (auto family = stand_in_family()) return *family;
  return std::unexpected(std::string("no system font found to lay out the PDF"));
}

}  // namespace pellucora_documents::pdf

namespace pellucora_documents {

using namespace pdf;

namespace {

// The whole file in one read; a failure gives the system's error text.
std::expected<std::shared_ptr<std::vector<std::uint8_t>>, std::string> read_font_file(const fs::path& path) {
  auto bytes = pellucora_platform::read_file_bytes(path);
  if (!bytes) return std::unexpected(std::string(std::strerror(bytes.error().code.value())));
  return std::make_shared<std::vector<std::uint8_t>>(std::move(*bytes));
}

// The faces of one conversion and which of them draws each character. Slots 0
// to 3 are the styles, then the fallback faces in order, then the faces the
// caller's last resort gave. A face is opened in the writer when a character
// first asks for it.
class FaceChoice {
 public:
  FaceChoice(pellucora_draw::PdfSurface& surface, const TextPdfFonts& fonts) : surface_(surface), more_(fonts.more) {
    for (const PdfFont& f : fonts.faces) slots_.push_back({f, nullptr, std::nullopt, false});
    for (const PdfFont& f : fonts.fallback) slots_.push_back({f, nullptr, std::nullopt, false});
    fallback_end_ = slots_.size();
    small_.assign(4 * kSmall, Pick{});
  }

  // Faces whose bytes the writer already holds (the system family).
  void own(std::size_t slot, pellucora_draw::FontBytes bytes) {
    slots_[slot].font = {std::span<const std::uint8_t>(*bytes), 0};
    slots_[slot].owned = std::move(bytes);
  }

  bool open(std::size_t slot) {
    Slot& s = slots_[slot];
    if (!s.tried) {
      s.tried = true;
      if (!s.font.bytes.empty()) {
        pellucora_draw::FontBytes bytes = s.owned ? s.owned : s.font.owner;
        if (!bytes) bytes = std::make_shared<const std::vector<std::uint8_t>>(s.font.bytes.begin(), s.font.bytes.end());
        s.id = surface_.load_font(std::move(bytes), s.font.index);
      }
    }
    return s.id.has_value();
  }

  pellucora_draw::PdfSurface::FontId id(std::size_t slot) const { return *slots_[slot].id; }

  // Which slot draws `c` in the style, and the advance of its glyph in ems (-1
  // when no face maps it: the style's own face then draws the missing glyph).
  struct Pick {
    int slot = -1;
    double em = -1;
  };
  Pick pick(std::size_t style, char32_t c, pellucora_draw::CjkOrder han = pellucora_draw::CjkOrder::ChineseFirst) {
    Pick* cached = nullptr;
    if (c < kSmall) {
      cached = &small_[style * kSmall + c];
    } else {
      const std::uint64_t order = pellucora_draw::is_han(c) ? static_cast<std::uint64_t>(han) << 24 : 0;
      cached = &large_[(static_cast<std::uint64_t>(style) << 32) | order | c];
    }
    if (cached->slot < 0) *cached = choose(style, c, han);
    return *cached;
  }

  // The slot of each character of a text whose characters have the given styles: a face per run
  // of one script and style, as the text layout chooses it.
  std::vector<int> slots(std::u32string_view text, const std::vector<std::uint32_t>& scripts,
                         const std::function<std::size_t(std::size_t)>& style_at, pellucora_draw::CjkOrder han) {
    std::vector<int> out(text.size(), -1);
    for (std::size_t s0 = 0; s0 < text.size();) {
      const std::size_t style = style_at(s0);
      std::size_t s1 = s0 + 1;
      while (s1 < text.size() && style_at(s1) == style) ++s1;
      const std::u32string_view part = text.substr(s0, s1 - s0);
      const std::vector<std::uint32_t> part_scripts(scripts.begin() + static_cast<std::ptrdiff_t>(s0),
                                                    scripts.begin() + static_cast<std::ptrdiff_t>(s1));
      const std::vector<int> chosen = pellucora_draw::run_faces(
          part, part_scripts, [&](std::size_t i) { return pick(style, part[i], han).slot; },
          [&](int slot, char32_t c) { return slot >= 0 && covers(static_cast<std::size_t>(slot), c).has_value(); });
      std::copy(chosen.begin(), chosen.end(), out.begin() + static_cast<std::ptrdiff_t>(s0));
      s0 = s1;
    }
    return out;
  }

  std::optional<double> covers(std::size_t slot, char32_t c) {
    if (!open(slot)) return std::nullopt;
    return surface_.advance_em(*slots_[slot].id, c);
  }

 private:
  static constexpr char32_t kSmall = 0x800;

  struct Slot {
    PdfFont font;
    pellucora_draw::FontBytes owned;
    std::optional<pellucora_draw::PdfSurface::FontId> id;
    bool tried = false;
  };

  std::size_t style_slot(std::size_t style) { return style != 0 && open(style) ? style : 0; }

  Pick choose(std::size_t style, char32_t c, pellucora_draw::CjkOrder han) {
    const std::size_t own = style_slot(style);
    if (auto em = covers(own, c)) return {static_cast<int>(own), *em};
    for (std::size_t s = 4; s < fallback_end_; ++s) {
      if (auto em = covers(s, c)) return {static_cast<int>(s), *em};
    }
    if (more_) {
      using pellucora_draw::CjkOrder;
      const std::string_view language = han == CjkOrder::JapaneseFirst      ? "ja"
                                        : han == CjkOrder::KoreanFirst      ? "ko"
                                        : han == CjkOrder::TraditionalFirst ? "zh-Hant"
                                        : han == CjkOrder::HongKongFirst    ? "zh-HK"
                                                                            : "zh";
      // Bold text falls back on bold faces too.
      if (auto font = more_(c, (style & 1) != 0, language)) {
        std::size_t s = fallback_end_;
        while (s < slots_.size() &&
               (slots_[s].font.bytes.data() != font->bytes.data() || slots_[s].font.index != font->index)) {
          ++s;
        }
        if (s == slots_.size()) slots_.push_back({*font, nullptr, std::nullopt, false});
        if (auto em = covers(s, c)) return {static_cast<int>(s), *em};
      }
    }
    return {static_cast<int>(own), -1};
  }

  pellucora_draw::PdfSurface& surface_;
  std::function<std::optional<PdfFont>(char32_t, bool, std::string_view)> more_;
  std::vector<Slot> slots_;
  std::size_t fallback_end_ = 4;
  std::vector<Pick> small_;
  std::unordered_map<std::uint64_t, Pick> large_;
};

std::size_t style_of(bool bold, bool italic) { return (italic ? 2 : 0) + (bold ? 1 : 0); }

// Zero-width spaces and joiners, direction marks, embeddings and isolates: they steer the layout
// and take no room on the line.
bool invisible_control(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// A line of a paragraph laid out whole (right-to-left text, or scripts whose letters change with
// their neighbours): its items' text in reading order, a face per run of one script and style, runs
// in bidirectional order and written in that order, from the line's right edge when the paragraph
// is right to left.
void draw_bidi_line(pellucora_draw::PdfSurface& surface, FaceChoice& faces, const TextItem* begin,
                    const TextItem* end) {
  const TextItem& first = *begin;
  std::u32string line;
  std::vector<std::uint8_t> styles;
  for (const TextItem* item = begin; item != end; ++item) {
    const std::u32string text = code_points(item->text);  // invalid bytes come out as U+FFFD
    line += text;
    styles.insert(styles.end(), text.size(), static_cast<std::uint8_t>(style_of(item->bold, item->italic)));
  }
  while (!line.empty() && is_space(line.back())) line.pop_back();
  if (line.empty()) return;
  const auto scripts = pellucora_draw::scripts_of(line);
  const std::vector<int> slot = faces.slots(
      line, scripts, [&](std::size_t k) { return styles[k]; }, first.direction.han);
  const auto bidi =
      pellucora_draw::bidi_paragraph(line, first.direction.right_to_left ? pellucora_draw::BaseDirection::RightToLeft
                                                                         : pellucora_draw::BaseDirection::LeftToRight);
  std::vector<pellucora_draw::PdfSurface::LineRun> runs;
  for (const auto& run :
       pellucora_draw::line_runs(line, bidi, scripts, 0, line.size(), [&](std::size_t k) { return slot[k]; })) {
    if (run.face < 0 || !faces.open(static_cast<std::size_t>(run.face))) continue;
    runs.push_back({faces.id(static_cast<std::size_t>(run.face)), run.start, run.end, run.script, run.right_to_left()});
  }
  const bool from_right = first.direction.right_to_left;
  surface.show_line(line, runs, from_right ? first.line_start + first.direction.width : first.line_start, from_right,
                    first.baseline, first.size);
}

// Draws the pages; with `page_by_page` (and no margin text, which needs the page count), each page
// is drawn as soon as it is laid out, so that one page is held at a time.
// A `pass` stands for the blocks: the document is then read from it, twice.
std::expected<void, std::string> draw_pages(const std::vector<DocBlock>& blocks, pellucora_draw::PdfSurface& surface,
                                            FaceChoice& faces, const PageMargins& margins,
                                            const pellucora_core::CancelFlag* cancel, bool page_by_page,
                                            const DocumentPass* pass = nullptr) {
  // Words of scripts whose letters change with their neighbours are measured as they are drawn:
  // shaped, a face per run. The widths at 1 pt are kept per word and style.
  std::unordered_map<std::u32string, double> shaped_widths;
  const TextWidth measure = [&](std::u32string_view text, double size, bool bold, bool italic) {
    const std::size_t style = style_of(bold, italic);
    double width = 0;
    const bool plain = std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x0300; }) ||
                       (!pellucora_draw::has_complex_script(text) && !pellucora_draw::has_cluster_marks(text));
    if (plain) {
      for (char32_t c : text) {
        if (invisible_control(c)) continue;  // shaping draws it as nothing
        const double em = faces.pick(style, c).em;
        width += em >= 0 ? em * size : size / 2;
      }
      return width;
    }
    std::u32string key(text);
    key += static_cast<char32_t>(style);
    if (auto known = shaped_widths.find(key); known != shaped_widths.end()) return known->second * size;
    const auto scripts = pellucora_draw::scripts_of(text);
    const std::vector<int> slot = faces.slots(
        text, scripts, [&](std::size_t) { return style; }, pellucora_draw::cjk_order_of(text));
    for (std::size_t a = 0; a < text.size();) {
      std::size_t b = a + 1;
      while (b < text.size() && slot[b] == slot[a] && scripts[b] == scripts[a]) ++b;
      if (slot[a] >= 0 && faces.open(static_cast<std::size_t>(slot[a]))) {
        width += surface.run_width(faces.id(static_cast<std::size_t>(slot[a])), text, a, b, scripts[a],
                                   pellucora_draw::script_right_to_left(scripts[a]), 1);
      } else {
        width += 0.5 * static_cast<double>(b - a);
      }
      a = b;
    }
    if (shaped_widths.size() >= 65536) shaped_widths.clear();  // a bound for texts without repeats
    shaped_widths.emplace(std::move(key), width);
    return width * size;
  };
  // A piece of an item drawn with one face; items are cut where the face changes.
  struct Segment {
    std::size_t slot;
    std::string_view text;  // a slice of its item's text
    double x;
  };
  std::vector<Segment> segments;
  std::deque<std::string> repaired;  // items' texts with invalid UTF-8 replaced, for one line
  std::u32string chars;              // an item's characters, and where each starts in its text
  std::vector<std::size_t> offsets;
  std::vector<std::pair<std::size_t, std::vector<pellucora_draw::PdfSurface::TextPiece>>> by_face;
  bool cancelled = false;
  const auto draw_page = [&](const Page& page) {
    if (cancel && cancel->is_set()) {
      cancelled = true;
      return false;
    }
    surface.begin_page(kPageWidth, kPageHeight);
    // Consecutive items on one baseline and in one size are written as one run
    // per face: each piece keeps its own place and shaping, with far less overhead.
    for (std::size_t i = 0; i < page.items.size();) {
      const TextItem& first = page.items[i];
      segments.clear();
      repaired.clear();
      std::size_t j = i;
      if (first.direction.bidi) {
        for (j = i + 1; j < page.items.size(); ++j) {
          const TextItem& item = page.items[j];
          if (item.baseline != first.baseline || item.size != first.size || !item.direction.bidi ||
              item.line_start != first.line_start) {
            break;
          }
        }
        draw_bidi_line(surface, faces, page.items.data() + i, page.items.data() + j);
        i = j;
        continue;
      }
      for (; j < page.items.size(); ++j) {
        const TextItem& item = page.items[j];
        if (item.baseline != first.baseline || item.size != first.size || item.direction.bidi) break;
        const std::size_t style = style_of(item.bold, item.italic);
        std::string_view text = item.text;
        std::size_t end = 0;  // trailing white space is not drawn
        bool valid = true;
        for (std::size_t k = 0; k < text.size();) {
          const std::size_t at = k;
          const char32_t c = next_code_point(text, k);
          if (c == U'\uFFFD' && text.substr(at, k - at) != "\xEF\xBF\xBD") valid = false;
          if (!is_space(c)) end = k;
        }
        if (!valid) {
          text = repaired.emplace_back(to_utf8(trim_trailing(code_points(item.text))));
          end = text.size();
        }
        text = text.substr(0, end);
        // Cut where the face changes; each piece starts where the measured
        // advances of the ones before it end.
        chars.clear();
        offsets.clear();
        for (std::size_t k = 0; k < text.size();) {
          offsets.push_back(k);
          chars.push_back(next_code_point(text, k));
        }
        offsets.push_back(text.size());
        const std::vector<int> slot = faces.slots(
            chars, pellucora_draw::scripts_of(chars), [&](std::size_t) { return style; }, first.direction.han);
        double x = item.x, width = 0;
        std::size_t start = 0;
        int current = -1;
        for (std::size_t k = 0;; ++k) {
          if (k == chars.size() || slot[k] != current) {
            if (current >= 0) {
              segments.push_back({static_cast<std::size_t>(current), text.substr(start, offsets[k] - start), x});
            }
            x += width;
            width = 0;
            start = offsets[k];
          }
          if (k == chars.size()) break;
          current = slot[k];
          const auto chosen = faces.pick(style, chars[k]);
          double em = chosen.em;
          if (chosen.slot != current) em = faces.covers(static_cast<std::size_t>(current), chars[k]).value_or(-1);
          width += em >= 0 ? em * item.size : item.size / 2;
        }
      }
      by_face.clear();
      for (const Segment& s : segments) {
        auto it = std::find_if(by_face.begin(), by_face.end(), [&](const auto& e) { return e.first == s.slot; });
        if (it == by_face.end()) {
          by_face.push_back({s.slot, {}});
          it = by_face.end() - 1;
        }
        it->second.push_back({s.text, s.x});
      }
      for (const auto& [slot, pieces] : by_face) {
        if (faces.open(slot)) surface.show_pieces(faces.id(slot), pieces, first.baseline, first.size);
      }
      i = j;
    }
    for (const CellBox& box : page.boxes) surface.stroke_rect(box.x, box.y, box.width, box.height, 0.5, 150 / 255.0);
    return true;
  };
  const bool no_margins =
      margins.every.header.empty() && margins.every.footer.empty() && !margins.first && !margins.even;
  if (pass) {
    const std::function<bool()> go_on = [&] {
      cancelled = cancel && cancel->is_set();
      return !cancelled;
    };
    auto laid = lay_out(
        *pass, measure, [&](Page&& page) { return draw_page(page); }, go_on);
    if (cancelled) return std::unexpected(std::string("cancelled"));
    if (!laid) return laid;
  } else if (page_by_page && no_margins) {
    lay_out(blocks, measure, [&](Page&& page) { return draw_page(page); });
  } else {
    // Laid out whole before drawing (margin text needs the page count), the layout still hears a
    // cancel at each page it finishes, not only once all are laid out.
    std::vector<Page> pages;
    const PageSink keep = [&](Page&& page) {
      pages.push_back(std::move(page));
      cancelled = cancel && cancel->is_set();
      return !cancelled;
    };
    lay_out(blocks, measure, keep, no_margins ? BodyAreas{} : margin_areas(margins, measure));
    if (cancelled) return std::unexpected(std::string("cancelled"));
    if (!no_margins) add_margin_text(pages, margins, measure);
    for (const Page& page : pages) {
      if (!draw_page(page)) break;
    }
  }
  if (cancelled) return std::unexpected(std::string("cancelled"));
  return {};
}

// The system family and the installed faces for what it lacks, opened in the writer.
std::expected<void, std::string> open_system_faces(FaceChoice& faces, const std::array<fs::path, 4>& files) {
  // Font files are read once per process and shared read-only by every
  // conversion; the writer keeps each thread's parsed faces between documents.
  for (std::size_t i = 0; i < 4; ++i) {
    const fs::path& path = files[i];
    pellucora_draw::FontBytes bytes = pellucora_draw::load_font_file(path);
    if (!bytes) {
      auto read = read_font_file(path);  // for the system's reason
      if (!read) return std::unexpected(path.string() + ": " + read.error());
      bytes = std::move(*read);
    }
    faces.own(i, std::move(bytes));
    if (!faces.open(i)) return std::unexpected(path.string() + ": not a usable font");
  }
  return {};
}

// The system family draws everything it has, with its own metrics; a character it lacks comes
// from the installed face that has it, so no text turns into empty boxes.
struct SystemFallback {
  pellucora_draw::FontFinder regular, bold{pellucora_draw::installed_fonts(), 200};
  TextPdfFonts fonts;
  SystemFallback() {
    fonts.more = [this](char32_t c, bool is_bold, std::string_view language) -> std::optional<PdfFont> {
      auto face = (is_bold ? bold : regular).installed(c, pellucora_draw::cjk_order_of({}, language));
      if (!face) return std::nullopt;
      return PdfFont{std::span<const std::uint8_t>(*face->bytes), face->face_index, face->bytes};
    };
  }
  SystemFallback(const SystemFallback&) = delete;
  SystemFallback& operator=(const SystemFallback&) = delete;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> write_text_pdf(const std::vector<DocBlock>& blocks,
                                                                     const pellucora_core::CancelFlag& cancel) {
  if (auto wide = too_wide_table(blocks)) return std::unexpected(std::move(*wide));
  auto files = choose_font_files();
  if (!files) return std::unexpected(files.error());
  pellucora_draw::PdfSurface surface;
  SystemFallback fallback;
  FaceChoice faces(surface, fallback.fonts);
  if (auto opened = open_system_faces(faces, *files); !opened) return std::unexpected(opened.error());
  if (auto drawn = draw_pages(blocks, surface, faces, PageMargins{}, &cancel, false); !drawn) {
    return std::unexpected(drawn.error());
  }
  auto bytes = surface.finish();
  if (!bytes) return std::unexpected("PDF: " + bytes.error());
  return std::move(*bytes);
}

namespace {

// The blocks, or the document a pass reads, drawn with the system's fonts
// and handed to `sink` page by page.
std::expected<void, std::string> stream_with_system_fonts(const std::vector<DocBlock>& blocks, const DocumentPass* pass,
                                                          const std::function<bool(std::string_view)>& sink,
                                                          const pellucora_core::CancelFlag& cancel) {
  auto files = choose_font_files();
  if (!files) return std::unexpected(files.error());
  pellucora_draw::PdfSurface surface;
  SystemFallback fallback;
  FaceChoice faces(surface, fallback.fonts);
  if (auto opened = open_system_faces(faces, *files); !opened) return std::unexpected(opened.error());
  surface.stream_to(sink);
  if (auto drawn = draw_pages(blocks, surface, faces, PageMargins{}, &cancel, true, pass); !drawn) {
    return std::unexpected(drawn.error());
  }
  if (auto bytes = surface.finish(); !bytes) return std::unexpected("PDF: " + bytes.error());
  return {};
}

}  // namespace

std::expected<void, std::string> write_text_pdf_to(const std::vector<DocBlock>& blocks,
                                                   const std::function<bool(std::string_view)>& sink,
                                                   const pellucora_core::CancelFlag& cancel) {
  if (auto wide = too_wide_table(blocks)) return std::unexpected(std::move(*wide));
  return stream_with_system_fonts(blocks, nullptr, sink, cancel);
}

std::expected<void, std::string> write_text_pdf_to(const DocumentPass& pass,
                                                   const std::function<bool(std::string_view)>& sink,
                                                   const pellucora_core::CancelFlag& cancel) {
  return stream_with_system_fonts({}, &pass, sink, cancel);
}

std::expected<void, std::string> write_text_pdf_to(const DocumentPass& pass, const TextPdfFonts& fonts,
                                                   const std::function<bool(std::string_view)>& sink) {
  pellucora_draw::PdfSurface surface;
  FaceChoice faces(surface, fonts);
  if (fonts.faces[0].bytes.empty() || !faces.open(0))
    return std::unexpected(std::string("the regular font is not usable"));
  surface.stream_to(sink);
  if (auto drawn = draw_pages({}, surface, faces, PageMargins{}, nullptr, true, &pass); !drawn) {
    return std::unexpected(drawn.error());
  }
  if (auto bytes = surface.finish(); !bytes) return std::unexpected("PDF: " + bytes.error());
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> write_text_pdf(const std::vector<DocBlock>& blocks,
                                                                     const TextPdfFonts& fonts,
                                                                     const PageMargins& margins) {
  if (auto wide = too_wide_table(blocks)) return std::unexpected(std::move(*wide));
  pellucora_draw::PdfSurface surface;
  FaceChoice faces(surface, fonts);
  if (fonts.faces[0].bytes.empty() || !faces.open(0))
    return std::unexpected(std::string("the regular font is not usable"));
  if (auto drawn = draw_pages(blocks, surface, faces, margins, nullptr, false); !drawn) {
    return std::unexpected(drawn.error());
  }
  auto bytes = surface.finish();
  if (!bytes) return std::unexpected("PDF: " + bytes.error());
  return std::move(*bytes);
}

}  // namespace pellucora_documents
