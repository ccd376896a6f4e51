#include "pellucora/core/display.hpp"

#include "pellucora/platform/text.hpp"

namespace pellucora_core {

namespace fs = std::filesystem;

std::string display_path(const fs::path& path) {
  auto it = path.begin();
  if (it != path.end() && *it == ".") {
    fs::path rest;
    for (++it; it != path.end(); ++it) rest /= *it;
    if (!rest.empty()) return pellucora_platform::lossy_utf8(rest.native());
  }
  return pellucora_platform::lossy_utf8(path.native());
}

}  // namespace pellucora_core
