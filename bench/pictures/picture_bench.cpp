// Picture conversion benchmark driver.
//   picture_bench make <folder> <count> <width> <height>   writes generated PNGs
//   picture_bench convert <in-folder> <out-folder> [workers] [quality]
// `convert` turns every .png of the folder into a .jpg with the built-in codec on
// a batch of worker threads (default: up to 6, never more than the processors,
// as the command line's batch runner uses for built-in work).
// By default the driver keeps freed picture buffers in the allocator instead of
// giving them back to the system after every picture: on this kind of virtual
// machine the page faults of fresh memory cost more than the decoding. Set
// PELLUCORA_BENCH_DEFAULT_MALLOC=1 to measure with glibc's default behaviour.
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "pellucora/codec/picture.hpp"

namespace fs = std::filesystem;
using namespace pellucora_codec;

namespace {

// Photo-like content: smooth light, a few shapes and a little grain, so PNG and
// JPEG both have real work to do.
Picture generated(std::uint32_t w, std::uint32_t h, unsigned seed) {
  Picture p = Picture::make(w, h, PixelLayout::Rgb8);
  std::uint32_t state = 2463534242u ^ (seed * 2654435761u);
  const double cx = w * (0.3 + 0.4 * ((seed * 37) % 100) / 100.0), cy = h * (0.3 + 0.4 * ((seed * 61) % 100) / 100.0);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = p.row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const int grain = static_cast<int>(state % 7) - 3;
      const double d = std::hypot(x - cx, y - cy) / w;
      const double wave = 0.5 + 0.5 * std::sin(x * 0.013 + seed) * std::cos(y * 0.021);
      const bool disc = std::hypot(x - w * 0.7, y - h * 0.35) < h * 0.12;
      const int r = static_cast<int>(disc ? 220 : 255 * (1 - d) * 0.8 + 40 * wave);
      const int g = static_cast<int>(disc ? 60 : 180 * wave + 30 * (y / double(h)));
      const int b = static_cast<int>(disc ? 40 : 200 * d + 50 * (x / double(w)));
      row[3 * x] = static_cast<std::uint8_t>(std::clamp(r + grain, 0, 255));
      row[3 * x + 1] = static_cast<std::uint8_t>(std::clamp(g + grain, 0, 255));
      row[3 * x + 2] = static_cast<std::uint8_t>(std::clamp(b + grain, 0, 255));
    }
  }
  return p;
}

int make(const fs::path& folder, unsigned count, std::uint32_t w, std::uint32_t h) {
  fs::create_directories(folder);
  std::atomic<unsigned> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
    threads.emplace_back([&] {
      for (unsigned i; (i = next++) < count;) {
        auto r = save_picture(generated(w, h, i), folder / fmt::format("picture-{:03}.png", i), PictureFormat::Png, 90);
        if (!r) fmt::print(stderr, "{}\n", codec_error_message(r.error()));
      }
    });
  for (auto& t : threads) t.join();
  return 0;
}

int convert(const fs::path& in, const fs::path& out, unsigned workers, unsigned quality) {
  std::vector<fs::path> inputs;
  for (const auto& e : fs::directory_iterator(in))
    if (e.path().extension() == ".png") inputs.push_back(e.path());
  std::sort(inputs.begin(), inputs.end());
  fs::create_directories(out);
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::size_t> next{0};
  std::atomic<unsigned> failed{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < workers; ++t)
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < inputs.size();) {
        const fs::path target = out / inputs[i].filename().replace_extension(".jpg");
        auto r = convert_picture(inputs[i], target, {PictureOp::Keep, PictureFormat::Jpeg, static_cast<std::uint8_t>(quality)});
        if (!r) {
          ++failed;
          fmt::print(stderr, "{}: {}\n", inputs[i].string(), codec_error_message(r.error()));
        }
      }
    });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{} pictures, {} workers, quality {}: {:.2f} s ({:.1f} pictures/s), {} failed\n", inputs.size(), workers,
             quality, seconds, inputs.size() / seconds, failed.load());
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 6)
    return make(argv[2], static_cast<unsigned>(std::atoi(argv[3])), static_cast<std::uint32_t>(std::atoi(argv[4])),
                static_cast<std::uint32_t>(std::atoi(argv[5])));
  if (mode == "convert" && argc >= 4) {
    if (!std::getenv("PELLUCORA_BENCH_DEFAULT_MALLOC")) {
      mallopt(M_MMAP_THRESHOLD, 64 << 20);
      mallopt(M_TRIM_THRESHOLD, 256 << 20);
    }
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    const unsigned workers = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : std::min(6u, cpus);
    const unsigned quality = argc > 5 ? static_cast<unsigned>(std::atoi(argv[5])) : 90;
    return convert(argv[2], argv[3], std::max(1u, workers), quality);
  }
  fmt::print(stderr,
             "usage: picture_bench make <folder> <count> <width> <height>\n"
             "       picture_bench convert <in-folder> <out-folder> [workers] [quality]\n");
  return 2;
}
