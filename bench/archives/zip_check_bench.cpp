// The cost of the ZIP directory check at 1x, 4x and 16x: opening honest packages, refusing
// packages whose entries share one block (with the count written as 0xFFFF where it fits),
// refusing directories past the package limit, and extracting archives of many small entries.
// Run: build with -DPELLUCORA_BUILD_BENCH=ON, then ./bench/archives/zip_check_bench
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pellucora/containers/archive.hpp"
#include "pellucora/containers/zip_parts.hpp"

namespace {

using namespace pellucora_containers;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

void add16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void add32(std::string& s, std::uint32_t v) {
  add16(s, v & 0xFFFF);
  add16(s, v >> 16);
}

// `n` stored entries of one byte each, or all naming the first entry's bytes.
std::string package(std::size_t n, bool shared) {
  std::string out, cd;
  std::uint32_t offset = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = "xl/worksheets/sheet" + std::to_string(i) + ".xml";
    if (!shared || i == 0) {
      offset = static_cast<std::uint32_t>(out.size());
      add32(out, 0x04034b50), add16(out, 10), add16(out, 0), add16(out, 0), add16(out, 0), add16(out, 0x21);
      add32(out, 0x8CDC1683u), add32(out, 1), add32(out, 1);  // the CRC of "x"
      add16(out, static_cast<std::uint32_t>(name.size())), add16(out, 0);
      out += name + "x";
    }
    add32(cd, 0x02014b50), add16(cd, 20), add16(cd, 10), add16(cd, 0), add16(cd, 0), add16(cd, 0), add16(cd, 0x21);
    add32(cd, 0x8CDC1683u), add32(cd, 1), add32(cd, 1);
    add16(cd, static_cast<std::uint32_t>(name.size())), add16(cd, 0), add16(cd, 0), add16(cd, 0), add16(cd, 0);
    add32(cd, 0), add32(cd, offset);
    cd += name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += cd;
  const std::uint32_t count = n == 0xFFFF ? 0xFFFF : static_cast<std::uint32_t>(n & 0xFFFF);
  add32(out, 0x06054b50), add16(out, 0), add16(out, 0), add16(out, count), add16(out, count);
  add32(out, static_cast<std::uint32_t>(cd.size())), add32(out, cd_offset), add16(out, 0);
  return out;
}

void row(const char* what, std::size_t n, const std::string& bytes, double ms, const std::string& result) {
  std::printf("| %s | %zu | %.1f MB | %.1f ms | %ld MiB | %s |\n", what, n, static_cast<double>(bytes.size()) / 1e6, ms,
              peak_rss_mib(), result.c_str());
}

}  // namespace

int main() {
  std::printf("| case | entries | size | time | peak RSS so far | result |\n|---|---|---|---|---|---|\n");
  // Honest packages, opened and checked in full (the check reads every local header).
  for (std::size_t n : {4096, 16384, 65535}) {
    const std::string bytes = package(n, false);
    const auto t = Clock::now();
    auto parts = ZipParts::open(bytes);
    row("honest package, open", n, bytes, ms_since(t),
        parts ? std::to_string(parts->names().size()) + " parts" : parts.error());
  }
  // Entries sharing one block: refused after the whole directory is read.
  for (std::size_t n : {4096, 16384, 65535}) {
    const std::string bytes = package(n, true);
    const auto t = Clock::now();
    auto parts = ZipParts::open(bytes);
    row("shared block, open", n, bytes, ms_since(t), parts ? "opened" : parts.error());
  }
  // Far past the limit: refused from the end record, before the directory is read.
  for (std::size_t n : {250000, 1000000, 4000000}) {
    const std::string bytes = package(n, false);
    const auto t = Clock::now();
    auto parts = ZipParts::open(bytes);
    row("past the limit, open", n, bytes, ms_since(t), parts ? "opened" : parts.error());
  }
  // Extraction of many empty files: the check and libzip's directory beside the writing.
  const fs::path dir = fs::temp_directory_path() / ("pellucora-zip-check-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "out");
  for (std::size_t n : {2000, 8000, 32000}) {
    const std::string bytes = package(n, false);
    std::ofstream(dir / "many.zip", std::ios::binary) << bytes;
    const auto t = Clock::now();
    auto r = extract_archive(dir / "many.zip", dir / "out");
    row("archive, extract", n, bytes, ms_since(t), r ? "extracted" : r.error().message);
    if (r) fs::remove_all(*r);
  }
  fs::remove_all(dir);
}
