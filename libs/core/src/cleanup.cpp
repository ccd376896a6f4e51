#include "pellucora/core/cleanup.hpp"

#include "pellucora/core/naming.hpp"
#include "pellucora/platform/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
  fs::path journal;
  std::set<fs::path> journaled;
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

// Adds the folder to the journal once; the caller holds the registry's mutex.
void journal_folder(Registry& r, const fs::path& folder) {
  if (r.journal.empty() || folder.empty()) return;
  std::error_code ec;
  fs::path abs = folder.is_absolute() ? folder : fs::absolute(folder, ec);
  if (ec || !r.journaled.insert(abs).second) return;
  const int fd = ::open(r.journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = abs.native();
  line.push_back('\0');
  // One write of a short line with O_APPEND: a reader never sees half of it.
  (void)pellucora_platform::write_all(fd, line);
  ::close(fd);
}

}  // namespace

bool is_temporary_of(std::string_view name, std::string_view pid) {
  if (pid.empty()) return false;
  if (is_our_temporary(name, pid)) return true;
  // "pellucora-{kind}-{pid}-...": the private folders made in the system's temporary folder.
  constexpr std::string_view kFolderStart = "pellucora-";
  if (!name.starts_with(kFolderStart)) return false;
  name.remove_prefix(kFolderStart.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  for (char c : name.substr(0, dash)) {
    if (c < 'a' || c > 'z') return false;
  }
  const std::string_view rest = name.substr(dash + 1);
  return rest.starts_with(pid) && rest.substr(pid.size()).starts_with('-');
}

void keep_debris_journal(const fs::path& journal) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (journal.empty() && !r.journal.empty()) {
    std::error_code ec;
    fs::remove(r.journal, ec);
  }
  r.journal = journal;
  r.journaled.clear();
  for (const auto& p : r.paths) journal_folder(r, p.parent_path());
  for (const auto& f : r.folders) journal_folder(r, f);
}

void register_cleanup(const fs::path& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.paths.insert(path);
  journal_folder(r, path.parent_path());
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
  journal_folder(r, folder);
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
