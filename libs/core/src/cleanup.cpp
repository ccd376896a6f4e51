#include "pellucora/core/cleanup.hpp"

#include "pellucora/core/naming.hpp"

#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pellucora_core {
namespace fs = std::filesystem;

namespace {

struct Registry {
  std::mutex mutex;
  std::multiset<fs::path> paths;
  std::set<fs::path> folders;
  std::vector<fs::path> made;  // deepest first
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: the signal thread may use it at exit
  return *r;
}

/// ".pellucora-{pid}-{n}" or ".pellucora-{kind}-{pid}-{n}" of this process.
bool is_our_temporary(std::string_view name, std::string_view pid) {
  if (!name.starts_with(kTempNameStart)) return false;
  name.remove_prefix(kTempNameStart.size());
  auto ours = [&](std::string_view rest) { return rest.starts_with(pid) && rest.substr(pid.size()).starts_with('-'); };
  if (ours(name)) return true;
  const auto dash = name.find('-');
  return dash != std::string_view::npos && ours(name.substr(dash + 1));
}

}  // namespace

void register_cleanup(const fs::path& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.paths.insert(path);
}

void unregister_cleanup(const fs::path& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.paths.find(path);
  if (it != r.paths.end()) r.paths.erase(it);
}

void remove_registered_paths() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& p : r.paths) {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
  r.paths.clear();
}

void register_output_folder(const fs::path& folder) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.folders.insert(folder);
}

void register_made_folder(const fs::path& folder) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.made.push_back(folder);
}

void remove_temporaries_in_output_folders() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const std::string pid = std::to_string(::getpid());
  for (const auto& folder : r.folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_our_temporary(it->path().filename().native(), pid)) {
        std::error_code rm;
        fs::remove_all(it->path(), rm);
      }
    }
  }
  // Only an empty folder goes: removing a folder never takes what it holds.
  for (const auto& folder : r.made) {
    if (::rmdir(folder.c_str()) != 0) break;
  }
}

}  // namespace pellucora_core
