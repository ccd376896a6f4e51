// Documents made by the text readers from arbitrary bytes, laid out and written
// as PDF. The first byte chooses the reader (Markdown, plain text, RTF, or
// a DOCX package around the rest as its main part); the rest is the document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/documents/pdf_writer.hpp"
#include "pellucora/documents/read.hpp"

namespace {

void write(const pellucora_documents::Document& doc) {
  const auto pdf = pellucora_documents::write_text_pdf(doc.blocks);
  if (!pdf) return;
  const std::string_view bytes(reinterpret_cast<const char*>(pdf->data()), pdf->size());
  // Every written file is a whole PDF: a header, and the end-of-file marker last.
  if (!bytes.starts_with("%PDF-") || !bytes.ends_with("%%EOF\n")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: write(pellucora_documents::read_markdown(bytes)); break;
    case 1: write(pellucora_documents::read_txt(bytes)); break;
    case 2: write(pellucora_documents::read_rtf(bytes)); break;
    default: {
      const pellucora_containers::ZipPart parts[] = {{"word/document.xml", bytes}};
      if (auto zip = pellucora_containers::write_zip_package(parts, false)) {
        if (auto doc = pellucora_documents::read_docx(*zip)) write(*doc);
      }
    }
  }
  return 0;
}
