/*
 * Shared helpers for the sheet readers. They supply the texts of limit errors and decide whether a
 * built-in format id or a format code means a plain number, a date or a duration. They also make
 * cells from numbers of a given kind and map shown error texts to error names. format_code_kind
 * reads only the first section of a code, skipping quoted text, escaped characters and bracketed
 * tags.
 */
#include <fmt/format.h>

#include <cmath>
#include <string_view>

#include "sheet_builder.hpp"

namespace pellucora_sheets::detail {

std::string beyond_grid_message() {
  return "a cell lies beyond the last row or column a workbook can hold (1,048,576 x 16,384)";
}

std::string too_many_cells_message() {
  return "the workbook holds more than 16,000,000 cells, more than the converter keeps in memory";
}

std::string too_much_text_message(std::uint64_t limit) {
  // The limit is shown in whole MiB, rounded down, so 3.5 MiB reads as 3.
  return fmt::format("the workbook's cells hold more than {} MiB of text, more than the converter handles",
                     limit >> 20);
}

std::string row_text_message() {
  return fmt::format("a row holds more than {} MiB of text, more than the converter handles", kMaxRowText >> 20);
}

NumberKind builtin_format_kind(std::uint32_t id) {
  if (id == 46) return NumberKind::Duration;  // [h]:mm:ss
  // Only these id ranges and 46 count as other than plain numbers.
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || id == 45 || id == 47 || (id >= 50 && id <= 58))
    return NumberKind::Date;
  return NumberKind::Number;
}

NumberKind format_code_kind(std::string_view code) {
  bool date = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char ch = code[i];
    switch (ch) {
      case '"': {  // literal text
        const auto end = code.find('"', i + 1);
        if (end == std::string_view::npos) return date ? NumberKind::Date : NumberKind::Number;
        i = end;
        break;
      }
      case '\\':
      case '_':
      case '*': ++i; break;  // an escaped, padding or fill character
      case '[': {
        const auto end = code.find(']', i + 1);
        if (end == std::string_view::npos) return date ? NumberKind::Date : NumberKind::Number;
        const std::string_view inside = code.substr(i + 1, end - i - 1);
        // A bracket holding only h, m or s in either case, as in [h] or [mm], means elapsed time.
        // Any other bracket, such as [Red], is skipped whole, so its d does not make a date.
        bool elapsed = !inside.empty();
        for (char c : inside) {
          const char l = static_cast<char>(c | 0x20);
          if (l != 'h' && l != 'm' && l != 's') elapsed = false;
        }
        if (elapsed) return NumberKind::Duration;
        i = end;
        break;
      }
      case ';': return date ? NumberKind::Date : NumberKind::Number;  // only the first section decides
      default: {
        const char l = static_cast<char>(ch | 0x20);
        // Outside quotes and brackets, any y, m, d, h or s makes a date: "yyyy-mm-dd" is a date
        // and "0.00" a number. OR with 0x20 lowercases ASCII letters.
        if (l == 'y' || l == 'm' || l == 'd' || l == 'h' || l == 's') date = true;
      }
    }
  }
  return date ? NumberKind::Date : NumberKind::Number;
}

Cell number_cell(double value, NumberKind kind, bool date1904) {
  if (kind == NumberKind::Date) {
    // Only dates shift by kDays1900To1904 in 1904-based workbooks. with_time is set when the
    // serial has a fraction, so 45000.5 keeps a time and 45000 does not. Numbers and durations
    // come back as plain doubles.
    if (date1904) value += kDays1900To1904;
    return DateTime{value, value - std::trunc(value) != 0};
  }
  return value;
}

std::string error_cell_text(std::string_view shown) {
  struct Row {
    std::string_view shown, name;
  };
  static constexpr Row kErrors[] = {{"#DIV/0!", "#Div0"}, {"#N/A", "#NA"},     {"#NAME?", "#Name"},
                                    {"#NULL!", "#Null"},  {"#NUM!", "#Num"},   {"#REF!", "#Ref"},
                                    {"#VALUE!", "#Value"}, {"#GETTING_DATA", "#GettingData"}};
  for (const auto& e : kErrors)
    if (e.shown == shown) return std::string(e.name);
  // Texts missing from the table come back unchanged.
  return std::string(shown);
}

}  // namespace pellucora_sheets::detail
