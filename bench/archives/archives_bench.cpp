// Timings of ZIP packing, extraction, subtitle conversion and the font list.
// Run: build with -DPELLUCORA_BUILD_BENCH=ON, then ./bench/archives/archives_bench
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "pellucora/containers/archive.hpp"
#include "pellucora/containers/zip.hpp"
#include "pellucora/draw/fonts.hpp"
#include "pellucora/engine/subtitles.hpp"

namespace {

using namespace pellucora_containers;
using namespace pellucora_core;
using namespace pellucora_draw;
using namespace pellucora_engine;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Returns the wall time since `start` in milliseconds as a double, read from the steady clock so
// that clock changes cannot skew a timing.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

}  // namespace

int main() {
  // The process id in the folder name keeps two runs at once apart; the whole folder is removed at
  // the end.
  const fs::path dir = fs::temp_directory_path() / ("pellucora-archives-bench-" + std::to_string(::getpid()));
  const fs::path src = dir / "src";
  fs::create_directories(src / "text");
  fs::create_directories(src / "photos");
  // A fixed seed makes every run write the same text and the same noise, so timings compare across
  // runs.
  std::mt19937 rng(1);
  std::uint64_t total = 0;
  // Compressible text (deflated) and incompressible "photos" (stored).
  std::string text;
  while (text.size() < (256 << 10)) text += "line " + std::to_string(rng() % 1000) + " of some ordinary text\n";
  // 200 copies of the same text of at least 256 KiB each, about 51 MB in all, counted into
  // `total`.
  for (int i = 0; i < 200; ++i) {
    write(src / "text" / ("t" + std::to_string(i) + ".txt"), text);
    total += text.size();
  }
  // One 2 MiB buffer is refilled with fresh random bytes for each of the 25 files, so no two
  // photos repeat.
  std::string noise(2 << 20, '\0');
  for (int i = 0; i < 25; ++i) {
    for (auto& c : noise) c = static_cast<char>(rng());
    write(src / "photos" / ("p" + std::to_string(i) + ".jpg"), noise);
    total += noise.size();
  }
  // Decimal megabytes of input; `mb / ms * 1000` turns this into MB per second for both the
  // packing and the extraction lines.
  const double mb = static_cast<double>(total) / 1e6;

  auto t = Clock::now();
  // On success the result holds the path of the archive written into `dir`, whose size is printed
  // next.
  auto zip = zip_paths({src}, dir);
  const double zip_ms = ms_since(t);
  if (!zip) {
    std::printf("zip failed: %s\n", zip.error().message.c_str());
    return 1;
  }
  std::printf("zip_paths   %7.1f MB in %8.1f ms  (%6.1f MB/s), archive %.1f MB\n", mb, zip_ms, mb / zip_ms * 1000,
              static_cast<double>(fs::file_size(*zip)) / 1e6);
  fs::create_directory(dir / "out");
  t = Clock::now();
  // The archive is extracted into the `out` folder created just before, and timed against the same
  // input size.
  auto out = extract_archive(*zip, dir / "out");
  const double x_ms = ms_since(t);
  if (!out) {
    std::printf("extract failed: %s\n", out.error().message.c_str());
    return 1;
  }
  std::printf("extract zip %7.1f MB in %8.1f ms  (%6.1f MB/s)\n", mb, x_ms, mb / x_ms * 1000);

  std::string srt;
  // 20000 cues with CRLF line ends, italic and brace tags; cue i starts at i*2000 ms and ends 1500
  // ms later, so the third cue (i = 2) runs from 4000 to 5500 ms.
  for (int i = 0; i < 20000; ++i) {
    srt += std::to_string(i + 1) + "\r\n" + format_timestamp(i * 2000ULL, ',') + " --> " +
           format_timestamp(i * 2000ULL + 1500, ',') + "\r\n<i>Cue</i> number " + std::to_string(i) + " {\\an8}\r\n\r\n";
  }
  t = Clock::now();
  auto vtt = convert_subtitles(srt, SubtitleFormat::Vtt);
  std::printf("subtitles   20000 cues (%.1f MB) SRT to WebVTT in %.1f ms\n", static_cast<double>(srt.size()) / 1e6,
              ms_since(t));

  t = Clock::now();
  // Two back-to-back calls set the cost of the first against a repeat.
  auto faces = text_fonts();
  const double first = ms_since(t);
  t = Clock::now();
  faces = text_fonts();
  std::printf("text_fonts  first call %.1f ms, second %.3f ms, %zu faces\n", first, ms_since(t), faces.size());

  std::error_code ec;
  // The error_code form keeps a failed cleanup from throwing at exit.
  fs::remove_all(dir, ec);
  // Only the subtitle result decides the status here; zip and extraction failures have already
  // returned 1.
  return vtt ? 0 : 1;
}
