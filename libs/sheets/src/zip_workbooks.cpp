/*
 * Picks the reader for a file's bytes: a compound-file signature means read_xls, and inside a ZIP
 * the first of xl/workbook.xml, xl/workbook.bin or content.xml found picks read_xlsx, read_xlsb or
 * read_ods; anything else gives nullptr.
 */
#include "pellucora/containers/compound_file.hpp"
#include "pellucora/containers/zip_parts.hpp"
#include "readers.hpp"

namespace pellucora_sheets::detail {

Reader detect_reader(std::string_view bytes) {
  if (pellucora_containers::CompoundFile::has_signature(bytes)) return read_xls;
  auto zip = pellucora_containers::ZipParts::open(bytes);
  if (!zip) return nullptr;
  if (zip->contains("xl/workbook.xml")) return read_xlsx;
  if (zip->contains("xl/workbook.bin")) return read_xlsb;
  if (zip->contains("content.xml")) return read_ods;
  return nullptr;
}

}  // namespace pellucora_sheets::detail
