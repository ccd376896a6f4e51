/*
 * Resolves the per-user data, settings and temporary folders from environment variables, falling
 * back to the home folder, with every variable read through env_path so that an empty value counts
 * as unset. HOME and the XDG values are taken only when absolute, while the Windows-style
 * variables are taken as they are. The temporary folder takes the runtime folder only after
 * is_private_folder checks it with lstat, so a link in its place is refused.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "pellucora/platform/folders.hpp"

namespace pellucora_platform {

namespace fs = std::filesystem;

std::optional<fs::path> env_path(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !*v) return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> home_folder() {
  // A relative HOME would put the data folders inside whatever folder the
  // program runs in: it is ignored, as a relative XDG folder is.
  if (auto h = env_path("HOME"); h && h->is_absolute()) return h;
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A password record that does not fit this buffer makes getpwuid_r fail, which gives none.
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
      fs::path(found->pw_dir).is_absolute())
    return fs::path(found->pw_dir);
  return std::nullopt;
}

namespace {

// XDG says relative values are to be ignored.
std::optional<fs::path> xdg(std::string_view name) {
  auto p = env_path(name);
  if (p && p->is_absolute()) return p;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> local_data_base() {
  if (auto p = env_path("LOCALAPPDATA")) return p;
  if (auto p = xdg("XDG_DATA_HOME")) return p;
  if (auto h = home_folder()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> roaming_data_base() {
  if (auto p = env_path("APPDATA")) return p;
  if (auto p = xdg("XDG_CONFIG_HOME")) return p;
  if (auto h = home_folder()) return *h / ".config";
  return std::nullopt;
}

bool is_private_folder(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  // Only the group and other write bits are checked: a folder that others may read or enter still
  // counts as private.
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<fs::path> user_temp_folder() {
  if (auto p = xdg("XDG_RUNTIME_DIR"); p && is_private_folder(*p)) return p;
  if (auto p = xdg("XDG_CACHE_HOME")) return p;
  if (auto h = home_folder()) return *h / ".cache";
  return std::nullopt;
}

}  // namespace pellucora_platform
