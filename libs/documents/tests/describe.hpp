#pragma once
// A compact text form of a document model for the tests: one line per block, "H1 ", "P ", "UL ",
// "OL " or "T " and then the runs, bold as **x**, italic as _x_, both as ***x***; table cells in
// brackets, rows separated by " / ".
#include <string>
#include <vector>

#include "pellucora/documents/model.hpp"

namespace pellucora_documents::testing {

inline std::string describe_runs(const Runs& runs) {
  std::string out;
  for (const auto& r : runs) {
    const char* m = r.bold && r.italic ? "***" : r.bold ? "**" : r.italic ? "_" : "";
    out += m;
    out += r.text;
    out += m;
  }
  return out;
}

inline std::string describe(const std::vector<DocBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    switch (b.kind) {
      case BlockKind::Heading: out += "H" + std::to_string(b.level) + " " + describe_runs(b.runs); break;
      case BlockKind::Paragraph: out += "P " + describe_runs(b.runs); break;
      case BlockKind::ListItem: out += (b.ordered ? "OL " : "UL ") + describe_runs(b.runs); break;
      case BlockKind::Table:
        out += "T";
        for (std::size_t r = 0; r < b.rows.size(); ++r) {
          out += r ? " /" : "";
          for (const auto& cell : b.rows[r]) out += " [" + describe_runs(cell) + "]";
        }
        break;
    }
    out += "\n";
  }
  return out;
}

}  // namespace pellucora_documents::testing
