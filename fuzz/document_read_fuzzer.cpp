// One document reader on arbitrary bytes, chosen at build time by DOCUMENT_FORMAT (docx, odt, rtf, md).
// For the package formats, input that is not a ZIP archive is put into a fresh package as the main
// part, so the XML walkers get fuzzed and not only the archive checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/documents/read.hpp"

#define STRINGIFY2(x) #x
#define STRINGIFY(x) STRINGIFY2(x)

namespace {

void check(const pellucora_documents::Document& doc) {
  // Walk everything so a dangling run or cell would show under AddressSanitizer.
  std::size_t total = 0;
  for (const auto& b : doc.blocks) {
    for (const auto& r : b.runs) total += r.text.size();
    for (const auto& row : b.rows)
      for (const auto& cell : row)
        for (const auto& r : cell) total += r.text.size();
  }
  (void)total;
}

template <class Read>
void package(std::string_view bytes, std::string_view part, Read read) {
  if (bytes.starts_with("PK")) {
    if (auto doc = read(bytes)) check(*doc);
    return;
  }
  const pellucora_containers::ZipPart parts[] = {{part, bytes}};
  auto zip = pellucora_containers::write_zip_package(parts, false);
  if (!zip) return;
  if (auto doc = read(*zip)) check(*doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view format = STRINGIFY(DOCUMENT_FORMAT);
  if (format == "docx") {
    package(bytes, "word/document.xml", [](std::string_view b) { return pellucora_documents::read_docx(b); });
  } else if (format == "odt") {
    package(bytes, "content.xml", [](std::string_view b) { return pellucora_documents::read_odt(b); });
  } else if (format == "rtf") {
    check(pellucora_documents::read_rtf(bytes));
  } else {
    check(pellucora_documents::read_markdown(bytes));
  }
  return 0;
}
