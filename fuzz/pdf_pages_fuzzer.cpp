// Hostile PDFs through the page list, the split, the assembly of parts and the merge:
// each must end in a written file or a clear error, never a crash, a hang or a read
// outside the input. A file the merge reads without the object model must also merge
// into the very file the object model's reading gives.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "pdf_pages.hpp"
#include "pdf_quick_source.hpp"
#include "pellucora/pdf/pdf.hpp"

namespace fs = std::filesystem;

namespace {

fs::path scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("pellucora-pdf-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

/// The file, without its identifier (which holds the time and the path); empty when missing.
std::string written(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return std::regex_replace(bytes, std::regex("/ID\\[<[0-9a-f]*><[0-9a-f]*>\\]"), "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path dir = scratch();
  const fs::path in = dir / "in.pdf";
  if (std::FILE* f = std::fopen(in.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  (void)pellucora_pdf::pdf_page_list(in);
  if (auto source = pellucora_pdf::PdfSource::open(in)) {
    const std::size_t n = source->page_count();
    std::vector<pellucora_pdf::AssemblyPart> parts;
    for (std::uint64_t p = 0; p < n && p < 3; ++p)
      parts.push_back({{{0, p, 90}, {0, 0, 0}}, p == 1, dir / ("part" + std::to_string(p) + ".pdf")});
    if (!parts.empty()) (void)pellucora_pdf::assemble_pdf_parts(*source, parts);
    if (n > 0)
      (void)pellucora_pdf::assemble_pdf(std::move(*source), {{0, n - 1, 0}, {0, 0, 180}}, true, dir / "pages.pdf");
  }
  (void)pellucora_pdf::assemble_every_page({in, in}, false, dir / "merged.pdf");
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (pellucora_pdf::read_quick_source(bytes, "in.pdf", {})) {
    (void)pellucora_pdf::assemble_every_page_modelled({in, in}, dir / "modelled.pdf");
    if (written(dir / "merged.pdf") != written(dir / "modelled.pdf")) __builtin_trap();
  }
  (void)pellucora_pdf::split_pdf_pages(in, dir, "s");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove(entry.path(), ec);
  return 0;
}
