// Hostile PDFs through the page list, the split, the assembly of parts and the merge:
// each must end in a written file or a clear error, never a crash, a hang or a read
// outside the input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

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
  (void)pellucora_pdf::split_pdf_pages(in, dir, "s");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove(entry.path(), ec);
  return 0;
}

#ifdef PELLUCORA_MUTATION_DRIVER
// qpdf's headers do not build with clang 14 against libstdc++ 12 in C++23 mode, so
// this target also builds with g++ and the sanitizers alone, with a small mutating
// driver: seeds are changed by byte flips, cuts and PDF tokens dropped in, and the
// input about to run is kept in `current` so that a crash leaves it behind.
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: pdf_pages_fuzzer SECONDS CURRENT SEED...\n";
    return 2;
  }
  const auto seconds = std::chrono::seconds(std::stoi(argv[1]));
  const std::string current = argv[2];
  std::vector<std::string> seeds;
  for (int i = 3; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  static const char* const tokens[] = {" obj ", " endobj ", " 0 R ", "<<", ">>", "[", "]", "/Kids", "/Pages",
                                       "/Parent", "/Contents", "/Resources", "/Length 99999", "stream\n",
                                       "endstream", "xref", "trailer", "/Root 1 0 R", " 1 ", " -1 ", "(", ")",
                                       "/Type /ObjStm", "/Filter /FlateDecode", "/Annots", "/Dest", "9999999999"};
  std::mt19937_64 rng(std::random_device{}());
  const auto end = std::chrono::steady_clock::now() + seconds;
  std::size_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string input = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const std::size_t at = rng() % input.size();
      switch (rng() % 4) {
        case 0: input[at] = static_cast<char>(rng()); break;
        case 1: input.insert(at, tokens[rng() % std::size(tokens)]); break;
        case 2: input.erase(at, rng() % 64); break;
        default: input.resize(at); break;
      }
    }
    std::ofstream(current, std::ios::binary) << input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    ++runs;
  }
  std::cout << runs << " inputs, no crash\n";
  return 0;
}
#endif
