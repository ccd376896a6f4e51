// Driver for the drawing benchmarks: runs one built-in operation over every
// file of a folder on a number of worker threads, as the batch runner does.
//   drawing_bench adjust IN OUT WORKERS   photo adjustment, saved as JPEG 90
//   drawing_bench frame IN OUT WORKERS    a 40-pixel white frame, saved as JPEG 90
//   drawing_bench pdf IN OUT WORKERS      documents to PDF with the built-in layout
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pellucora/codec/picture.hpp"
#include "pellucora/codec/pixels.hpp"
#include "pellucora/documents/documents.hpp"
#include "pellucora/imaging/adjust.hpp"
#include "pellucora/imaging/frame.hpp"

namespace fs = std::filesystem;
using namespace pellucora_codec;

namespace {

// The ImageMagick side runs -modulate 110,120 and -brightness-contrast 10x15:
// the same kind of work (brightness, saturation, contrast) through our sliders.
pellucora_imaging::Adjustments bench_adjustments() {
  pellucora_imaging::Adjustments a;
  a.brightness = 10;
  a.contrast = 15;
  a.saturation = 20;
  return a;
}

bool run_one(const std::string& mode, const fs::path& in, const fs::path& out_dir) {
  if (mode == "pdf") {
    const auto done = pellucora_documents::convert_document(in, out_dir / (in.stem().string() + ".pdf"),
                                                            pellucora_documents::DocumentFormat::Pdf);
    if (!done) fmt::print(stderr, "{}: {}\n", in.string(), done.error());
    return done.has_value();
  }
  auto loaded = load_picture(in);
  if (!loaded) return false;
  Picture rgba = convert_layout(loaded->picture, PixelLayout::Rgba8);
  Picture result;
  if (mode == "adjust") {
    result = pellucora_imaging::adjust_photo(rgba, bench_adjustments());
  } else {
    pellucora_imaging::FrameSpec design;
    design.padding = 40;
    design.backdrop = pellucora_imaging::BackdropColor{pellucora_imaging::Rgba{255, 255, 255, 255}};
    auto framed = pellucora_imaging::frame_picture(rgba, design);
    if (!framed) return false;
    result = std::move(*framed);
  }
  return save_picture(std::move(result), out_dir / (in.stem().string() + ".jpg"), PictureFormat::Jpeg, 90)
      .has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fmt::print(stderr, "usage: drawing_bench adjust|frame|pdf IN OUT WORKERS\n");
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path in = argv[2], out = argv[3];
  const unsigned workers = std::max(1, std::atoi(argv[4]));
  fs::create_directories(out);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(in)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::atomic<std::size_t> next{0}, failed{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < workers; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < files.size();) {
        if (!run_one(mode, files[i], out)) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  return failed ? 1 : 0;
}
