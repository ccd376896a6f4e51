#include "pellucora/engine/cleanup.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "pellucora/core/warnings.hpp"

namespace pellucora_engine {
namespace fs = std::filesystem;

namespace {

struct Registry {
  std::mutex mutex;
  std::multiset<fs::path> paths;
  std::set<fs::path> folders;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: the Ctrl+C thread may use it at exit
  return *r;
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

void remove_temporaries_in_output_folders() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const std::string prefix = pellucora_core::temp_name_prefix();
  for (const auto& folder : r.folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().native().starts_with(prefix)) {
        std::error_code rm;
        fs::remove_all(it->path(), rm);
      }
    }
  }
}

CleanupList::~CleanupList() {
  for (const auto& p : registered_) unregister_cleanup(p);
}

void CleanupList::push(const fs::path& path) {
  register_cleanup(path);
  registered_.push_back(path);
  paths_.push(path);
}

void CleanupList::forget_path(const fs::path& path) {
  paths_.forget_path(path);
  auto it = std::remove_if(registered_.begin(), registered_.end(), [&](const fs::path& p) {
    if (!pellucora_core::paths_equal(p, path)) return false;
    unregister_cleanup(p);
    return true;
  });
  registered_.erase(it, registered_.end());
}

}  // namespace pellucora_engine
