// The text scan that runs before an office file is given to the office worker, on arbitrary bytes: a
// ZIP package is scanned as a DOCX, a PPTX and an XLSX; any other input is scanned as one XML text part
// and also put into a fresh package of each kind as its main part, so that the XML judge and the
// character scan get fuzzed and not only the archive checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/office/text_scan.hpp"

namespace {

void check(const pellucora_office::TextScan& scan) {
  // Touch every result so a dangling value would show under AddressSanitizer.
  volatile std::size_t n = scan.samples().size() + (scan.damaged ? scan.damaged->size() : 0) + scan.has_text;
  (void)n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellucora_office;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.starts_with("PK")) {
    for (std::string_view ext : {"docx", "pptx", "xlsx"}) check(scan_office_bytes(bytes, ext));
    return 0;
  }
  TextScan scan;
  scan_text_part(bytes, false, false, scan);
  check(scan);
  static constexpr std::pair<std::string_view, std::string_view> kMain[] = {
      {"docx", "word/document.xml"}, {"pptx", "ppt/slides/slide1.xml"}, {"xlsx", "xl/sharedStrings.xml"}};
  for (const auto& [ext, part] : kMain) {
    const pellucora_containers::ZipPart parts[] = {{part, bytes}};
    if (auto zip = pellucora_containers::write_zip_package(parts, false)) check(scan_office_bytes(*zip, ext));
  }
  return 0;
}
