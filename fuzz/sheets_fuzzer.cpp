// libFuzzer target for the workbook readers. The first byte chooses the reader
// (XLS through the compound file, XLSX, XLSB, ODS or delimited text); the rest
// is the file. Build and run: fuzz/run.sh sheets_fuzzer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pellucora/sheets/workbook.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::string_view kExtensions[] = {"xls", "xlsx", "xlsb", "ods", "csv"};
  const std::string_view ext = kExtensions[data[0] % 5];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (ext == "csv") {
    auto sheet = pellucora_sheets::read_delimited(bytes, ext, "s");
    if (sheet) pellucora_sheets::write_delimited(sheet->rows, ',');
    return 0;
  }
  auto book = pellucora_sheets::read_workbook_bytes(bytes, ext);
  if (book)
    for (const auto& sheet : *book) pellucora_sheets::write_delimited(sheet.rows, '\t');
  return 0;
}
