// Cost of naming results alike: N results of one name reserved in one folder,
// within a batch (each name remembers its next free number) and one by one
// outside a batch (every earlier name is tried again, as every batch did
// before), at N, 4N and 16N.
// Run: build with -DPELLUCORA_BUILD_BENCH=ON, then ./bench/engine/naming_bench [N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pellucora/core/naming.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double reserve_all(const fs::path& folder, std::size_t count, bool batch) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  const auto start = Clock::now();
  pellucora_core::NameTurns turns(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (batch) {
      const pellucora_core::NameTurns::Turn turn(turns, i);
      if (!pellucora_core::create_unique_file(folder, "photo", "", "jpg")) std::abort();
    } else if (!pellucora_core::create_unique_file(folder, "photo", "", "jpg")) {
      std::abort();
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t base = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
  const fs::path folder = fs::temp_directory_path() / ("pellucora-naming-bench-" + std::to_string(::getpid()));
  std::printf("%-8s %16s %18s\n", "results", "in a batch (s)", "one by one (s)");
  for (std::size_t scale : {1, 4, 16}) {
    const std::size_t n = base * scale;
    if (n > 9999) break;  // the names run out at "photo 9999.jpg"
    const double batch = reserve_all(folder, n, true);
    const double alone = reserve_all(folder, n, false);
    std::printf("%-8zu %16.4f %18.4f\n", n, batch, alone);
  }
  fs::remove_all(folder);
  return 0;
}
