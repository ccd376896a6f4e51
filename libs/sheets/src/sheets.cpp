#include "pellucora/sheets/sheets.hpp"

namespace pellucora_sheets {

// The spreadsheet readers and writers are not part of this build yet; callers
// report this text as the program's own failure.
std::expected<void, std::string> convert_spreadsheet(const std::filesystem::path&, const std::filesystem::path&,
                                                     SheetFormat) {
  return std::unexpected(std::string("spreadsheet conversion is not built yet"));
}

}  // namespace pellucora_sheets
