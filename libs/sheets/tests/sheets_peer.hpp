#pragma once
// LibreOffice as the judge of workbooks: it converts a workbook's sheets to CSV
// files showing each cell as formatted.
#include <filesystem>
#include <string>

#include "pellucora/testing/support.hpp"

namespace sheets_peer {

namespace fs = std::filesystem;

/// The CSV text LibreOffice makes of sheet `sheet` (from 1) of `book`, or "" when it fails.
inline std::string libreoffice_csv(const fs::path& book, const fs::path& work, int sheet = 1) {
  const fs::path out = work / ("lo-out-" + std::to_string(sheet));
  fs::create_directories(out);
  // Comma, double quote, UTF-8, first line 1, formatted as shown, sheet N.
  const std::string filter = "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false," +
                             std::to_string(sheet);
  const int rc = pellucora_testing::run_quiet(
      {"soffice", "-env:UserInstallation=file://" + (work / "lo-profile").string(), "--headless", "--convert-to",
       filter, "--outdir", out.string(), book.string()});
  if (rc != 0) return {};
  for (const auto& e : fs::directory_iterator(out)) return pellucora_testing::read_file(e.path());
  return {};
}

}  // namespace sheets_peer
