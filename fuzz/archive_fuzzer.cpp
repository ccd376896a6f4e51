// libFuzzer target: archives unpacked as the program unpacks them. The first
// byte picks the kind (.zip, .tar, .tar.gz, .gz), the rest is the archive. A
// result must lie inside the output folder; it is removed after each run.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "pellucora/containers/archive.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kKinds{"zip", "tar", "tar.gz", "gz"};

const fs::path& folder() {
  static const fs::path dir = [] {
    std::string name = (fs::temp_directory_path() / "archive-fuzz-XXXXXX").string();
    if (!::mkdtemp(name.data())) std::abort();
    fs::create_directory(fs::path(name) / "out");
    return fs::path(name);
  }();
  static const bool cleaned = [] { return std::atexit([] { std::error_code ec; fs::remove_all(dir, ec); }) == 0; }();
  (void)cleaned;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fs::path path = folder() / ("in." + std::string(kKinds[data[0] % kKinds.size()]));
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 1 && std::fwrite(data + 1, 1, size - 1, f) != size - 1) std::abort();
    std::fclose(f);
  }
  const fs::path out = folder() / "out";
  pellucora_containers::ExtractLimits limits;
  limits.max_total_bytes = 64 << 20;  // the sanitizers make big writes slow
  limits.max_entries = 10'000;
  auto made = pellucora_containers::extract_archive(path, out, limits);
  if (made && made->parent_path() != out) __builtin_trap();  // outside the folder it was given
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(out, ec)) fs::remove_all(entry.path(), ec);
  return 0;
}
