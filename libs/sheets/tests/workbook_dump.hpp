#pragma once
// A workbook as one text: "== name" per sheet, then one line per row with each
// cell as its kind letter and text (E, F:1.5, S:text, B:TRUE, D:2024-01-31).
#include <string>

#include "pellucora/sheets/workbook.hpp"

inline std::string dump_workbook(const pellucora_sheets::Workbook& book) {
  using namespace pellucora_sheets;
  std::string out;
  for (const auto& sheet : book) {
    out += "== " + sheet.name + "\n";
    for (const auto& row : sheet.rows) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) out += " | ";
        static constexpr const char* kKinds[] = {"E", "F:", "S:", "B:", "D:"};
        out += kKinds[row[i].index()];
        for (char ch : cell_text(row[i])) out += ch == '\n' ? std::string("\\n") : std::string(1, ch);
      }
      out += "\n";
    }
  }
  return out;
}
