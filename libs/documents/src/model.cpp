#include "pellucora/documents/model.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pellucora/draw/number_words.hpp"
#include "pellucora/draw/text.hpp"
#include "pellucora/draw/text_layout.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_documents {

DocBlock DocBlock::heading(std::uint8_t level, Runs runs) {
  DocBlock b;
  b.kind = BlockKind::Heading;
  b.level = level;
  b.runs = std::move(runs);
  return b;
}

DocBlock DocBlock::paragraph(Runs runs) {
  DocBlock b;
  b.runs = std::move(runs);
  return b;
}

DocBlock DocBlock::list_item(bool ordered, Runs runs) {
  DocBlock b;
  b.kind = BlockKind::ListItem;
  b.ordered = ordered;
  b.runs = std::move(runs);
  return b;
}

DocBlock DocBlock::table(std::vector<TableRow> rows) {
  DocBlock b;
  b.kind = BlockKind::Table;
  b.rows = std::move(rows);
  return b;
}

std::string document_text_message() {
  return "the document holds more than " + std::to_string(kMaxDocumentText >> 20) +
         " MiB of text, more than the converter handles";
}

std::string runs_text(const Runs& runs) {
  std::string out;
  for (const auto& r : runs) out += r.text;
  return out;
}

std::uint32_t ListNumbering::next(const DocBlock& block) {
  if (block.kind != BlockKind::ListItem) {
    // A paragraph inside an item leaves the counts of its depth and the outer ones alone.
    if (block.continues_item) {
      if (ordered_.size() > block.list_level + 1u) ordered_.resize(block.list_level + 1u);
    } else {
      ordered_.clear();
    }
    return 0;
  }
  const std::size_t at = block.list_level;
  // A new list counts again from its start, and so do the items inside an earlier item of this depth.
  if (ordered_.size() > at + 1) ordered_.resize(at + 1);
  if (block.list_start && ordered_.size() > at) ordered_.resize(at);
  if (!block.ordered) return 0;
  if (ordered_.size() <= at) ordered_.resize(at + 1, 0);
  std::uint32_t& count = ordered_[at];
  if (block.own_number || block.number != 0) {
    count = block.number;
  } else if (count < UINT32_MAX) {
    ++count;
  }
  return count;
}

ListNesting::Step ListNesting::next(const DocBlock& b, std::uint32_t number) {
  Step step;
  if (b.kind != BlockKind::ListItem) {
    // A paragraph inside an item closes only the lists deeper than it: it goes in the open item.
    const bool inside = b.continues_item && b.kind == BlockKind::Paragraph;
    while (!open_.empty() && (!inside || open_.back().level > b.list_level)) {
      open_.pop_back();
      ++step.close;
    }
    return step;
  }
  if (b.list_start) {
    // A new list begins at its own depth; the lists around it stay open.
    while (!open_.empty() && open_.back().level >= b.list_level) {
      open_.pop_back();
      ++step.close;
    }
  }
  while (!open_.empty() && open_.back().level > b.list_level) {
    open_.pop_back();
    ++step.close;
  }
  if (!open_.empty() && open_.back().level == b.list_level) {
    const Open& o = open_.back();
    const bool goes_on = o.ordered == b.ordered && (!b.ordered || (o.format == b.number_format && number == o.next));
    if (goes_on) {
      open_.back().next = number + 1;
      return step;
    }
    open_.pop_back();
    ++step.close;
  }
  open_.push_back({b.list_level, b.ordered, b.number_format, number + 1});
  step.open = true;
  return step;
}

std::string list_number_text(std::uint32_t number, NumberFormat format, std::string_view language) {
  switch (format) {
    case NumberFormat::Ordinal:
    case NumberFormat::CardinalText:
    case NumberFormat::OrdinalText: {
      using pellucora_draw::NumberWords;
      const NumberWords kind = format == NumberFormat::Ordinal        ? NumberWords::OrdinalDigits
                               : format == NumberFormat::CardinalText ? NumberWords::Cardinal
                                                                      : NumberWords::Ordinal;
      std::string words = pellucora_draw::number_words(number, kind, language, true);
      if (!words.empty()) return words;
      break;
    }
    case NumberFormat::Chicago: {
      // *, †, ‡, §, then each doubled, tripled...; past a few dozen signs, digits.
      if (number == 0 || number > 4 * 16) break;
      static constexpr std::string_view kSigns[] = {"*", "\xE2\x80\xA0", "\xE2\x80\xA1", "\xC2\xA7"};
      std::string out;
      for (std::uint32_t k = 0; k <= (number - 1) / 4; ++k) out += kSigns[(number - 1) % 4];
      return out;
    }
    case NumberFormat::Circled: {
      // ① to ⑳, then the circled numbers 21 to 50 of the CJK block; others in digits.
      if (number == 0 || number > 50) break;
      const char32_t c = number <= 20   ? U'\u2460' + (number - 1)
                         : number <= 35 ? U'\u3251' + (number - 21)
                                        : U'\u32B1' + (number - 36);
      std::string out;
      pellucora_platform::append_utf8(out, c);
      return out;
    }
    case NumberFormat::LowerLetter:
    case NumberFormat::UpperLetter: {
      if (number == 0) return "0";
      // Bijective base 26, as Word and LibreOffice count past z: y, z, aa, ab.
      std::string out;
      const char a = format == NumberFormat::LowerLetter ? 'a' : 'A';
      for (std::uint64_t n = number; n > 0; n = (n - 1) / 26)
        out.insert(out.begin(), static_cast<char>(a + (n - 1) % 26));
      return out;
    }
    case NumberFormat::LowerLetterRepeated:
    case NumberFormat::UpperLetterRepeated: {
      if (number == 0) return "0";
      const char a = format == NumberFormat::LowerLetterRepeated ? 'a' : 'A';
      // Repeated past a few dozen letters, a label would outgrow its line: such numbers are digits.
      if (number > 26 * 64) return std::to_string(number);
      return std::string((number - 1) / 26 + 1, static_cast<char>(a + (number - 1) % 26));
    }
    case NumberFormat::LowerRoman:
    case NumberFormat::UpperRoman: {
      // Roman numerals stop at 3999; larger numbers are written in digits.
      if (number == 0 || number > 3999) return std::to_string(number);
      static constexpr std::pair<std::uint32_t, const char*> kRoman[] = {
          {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
          {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"}};
      std::string out;
      for (const auto& [value, text] : kRoman) {
        for (; number >= value; number -= value) out += text;
      }
      if (format == NumberFormat::UpperRoman) {
        for (char& c : out) c = static_cast<char>(c - 'a' + 'A');
      }
      return out;
    }
    case NumberFormat::Decimal: break;
  }
  return std::to_string(number);
}

std::string list_marker(const DocBlock& block, std::uint32_t number) {
  if (block.no_label) return {};
  if (!block.ordered) {
    static constexpr const char* kBullets[] = {"\xE2\x80\xA2", "\xE2\x97\xA6", "\xE2\x96\xAA"};
    return kBullets[block.list_level % 3];
  }
  if (!block.label.empty()) return block.label;
  return list_number_text(number, block.number_format) + ".";
}

std::string east_asian_language(std::string_view east_asian, std::string_view main) {
  for (std::string_view tag : {east_asian, main}) {
    const std::string_view first = tag.substr(0, tag.find_first_of("-_"));
    if (first.size() != 2) continue;
    const char a = static_cast<char>(first[0] | 0x20), b = static_cast<char>(first[1] | 0x20);
    if ((a == 'z' && b == 'h') || (a == 'j' && b == 'a') || (a == 'k' && b == 'o')) return std::string(tag);
  }
  return {};
}

void DocumentBuilder::push_text_run(std::string_view text, bool bold, bool italic, std::string_view language,
                                    bool underline) {
  if (text.empty()) return;
  // Spaces written as counts and nested tables copied into cells make text grow faster than the file.
  if (text.size() > kMaxDocumentText - std::min(text_, kMaxDocumentText)) {
    text_ = kMaxDocumentText + 1;
    return;
  }
  text_ += text.size();
  if (!runs_.empty() && runs_.back().bold == bold && runs_.back().italic == italic &&
      runs_.back().language == language && runs_.back().underline == underline) {
    runs_.back().text.append(text);
    return;
  }
  runs_.push_back(TextRun{std::string(text), bold, italic, std::string(language), underline});
}

bool DocumentBuilder::count_text(std::size_t size) {
  if (size > text_room()) {
    text_ = kMaxDocumentText + 1;
    return false;
  }
  text_ += size;
  return true;
}

void DocumentBuilder::finish_paragraph(ParagraphKind kind) {
  // A label is text the document shows: one written thousands of times over in a small file must
  // not grow the output past what the document's text may be.
  if (!count_text(kind.label.size())) kind.label.clear();
  Runs taken = std::exchange(runs_, {});
  // Text grown by appending may hold twice its size; a finished paragraph keeps only its own.
  for (TextRun& r : taken) {
    if (r.text.capacity() > 2 * r.text.size() + 64) r.text.shrink_to_fit();
  }
  if (!tables_.empty()) {
    if (!cell_runs_.empty()) {
      cell_runs_.push_back(TextRun{"\n", false, false});
      cell_runs_.back().direction = kind.direction;
    }
    // A list item in a cell shows its label before its text, as it does outside tables. Only its
    // source can count it (a cell holds no run of items for a writer to count): a numbered item
    // without a number of its own shows none.
    if (kind.kind == BlockKind::ListItem &&
        (!kind.ordered || kind.own_number || kind.number != 0 || !kind.label.empty())) {
      DocBlock item;
      item.ordered = kind.ordered;
      item.list_level = kind.list_level;
      item.number_format = kind.number_format;
      item.label = std::move(kind.label);
      item.no_label = kind.no_label;
      if (std::string marker = list_marker(item, kind.number); !marker.empty()) {
        marker += ' ';
        cell_runs_.push_back(TextRun{std::move(marker), false, false});
        cell_runs_.back().direction = kind.direction;
      }
    }
    for (auto& r : taken) {
      r.direction = kind.direction;
      cell_runs_.push_back(std::move(r));
    }
    return;
  }
  if (taken.empty() && blocks_.empty()) return;
  if (taken.empty() && kind.kind == BlockKind::Paragraph) {
    DocBlock& last = blocks_.back();
    // Only with one of its own kind: an empty paragraph inside an item and one after the list
    // are not the same block.
    if (last.kind == BlockKind::Paragraph && last.runs.empty() && last.repeat < UINT32_MAX &&
        last.continues_item == kind.continues_item && last.list_level == kind.list_level) {
      ++last.repeat;
      return;
    }
  }
  DocBlock b;
  b.kind = kind.kind;
  b.level = kind.level;
  b.ordered = kind.ordered;
  b.list_start = kind.list_start;
  b.direction = kind.direction;
  b.list_level = kind.list_level;
  b.number = kind.number;
  b.own_number = kind.own_number;
  b.no_label = kind.no_label;
  b.continues_item = kind.continues_item;
  b.number_format = kind.number_format;
  b.label = std::move(kind.label);
  b.runs = std::move(taken);
  blocks_.push_back(std::move(b));
}

void DocumentBuilder::start_table() {
  // A nested table's cells must not take what the enclosing cell already holds: keep it aside
  // until the nested table ends and is flattened after it.
  OpenTable t;
  if (!tables_.empty()) t.enclosing_cell = std::exchange(cell_runs_, {});
  tables_.push_back(std::move(t));
}

void DocumentBuilder::start_table_row() {
  if (!tables_.empty()) tables_.back().rows.emplace_back();
}

void DocumentBuilder::finish_table_cell() {
  Runs taken = std::exchange(cell_runs_, {});
  if (!tables_.empty() && !tables_.back().rows.empty()) tables_.back().rows.back().push_back(std::move(taken));
}

void DocumentBuilder::finish_table(TextDirection direction) {
  if (tables_.empty()) return;
  std::vector<TableRow> rows = std::move(tables_.back().rows);
  Runs enclosing = std::move(tables_.back().enclosing_cell);
  tables_.pop_back();
  if (tables_.empty()) {
    blocks_.push_back(DocBlock::table(std::move(rows)));
    blocks_.back().direction = direction;
    return;
  }
  // A table nested in a cell becomes one line of text per row in the enclosing cell, its cells
  // parted by " | ", each row on a line of its own, apart from what comes before and after it. A
  // row reads in its table's direction: the line carries it (a right-to-left table's first cell
  // stands on the right), and where some text of the row runs the other way (Arabic cells of a
  // left-to-right table, Latin ones of a right-to-left one), a mark of the table's direction on
  // each side of every "|" keeps the cells in their order instead of letting them reverse.
  cell_runs_ = std::move(enclosing);
  const bool right_to_left = direction == TextDirection::RightToLeft;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += " | ";
      line += runs_text(row[i]);
    }
    TextDirection line_direction = right_to_left ? TextDirection::RightToLeft : TextDirection::Auto;
    if (row.size() > 1 && (right_to_left || pellucora_draw::has_right_to_left(pellucora_draw::code_points(line)))) {
      const auto bidi = pellucora_draw::bidi_paragraph(
          pellucora_draw::code_points(line),
          right_to_left ? pellucora_draw::BaseDirection::RightToLeft : pellucora_draw::BaseDirection::LeftToRight);
      bool other_way = false;
      for (std::size_t k = 0; k < bidi.levels.size() && !other_way; ++k) {
        other_way = !bidi.white[k] && (bidi.levels[k] % 2 == 1) != right_to_left;
      }
      if (other_way) {
        const std::string_view mark = right_to_left ? "\xE2\x80\x8F" : "\xE2\x80\x8E";  // RLM, LRM
        line.clear();
        for (std::size_t i = 0; i < row.size(); ++i) {
          if (i > 0) line += fmt::format(" {}|{} ", mark, mark);
          line += runs_text(row[i]);
        }
        line_direction = right_to_left ? TextDirection::RightToLeft : TextDirection::LeftToRight;
      }
    }
    if (!cell_runs_.empty()) cell_runs_.push_back(TextRun{"\n", false, false, {}, false, line_direction});
    cell_runs_.push_back(TextRun{std::move(line), false, false, {}, false, line_direction});
  }
}

std::vector<DocBlock> DocumentBuilder::finish_document() && {
  while (!blocks_.empty() && blocks_.back().kind == BlockKind::Paragraph && blocks_.back().runs.empty()) {
    blocks_.pop_back();
  }
  return std::move(blocks_);
}

}  // namespace pellucora_documents
