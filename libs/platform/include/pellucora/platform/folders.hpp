#pragma once
/// The per-user folders of this computer: data, settings and a private
/// temporary folder. On Windows these were LOCALAPPDATA, APPDATA and %TEMP%;
/// here the Windows variables are still honoured when set, and the XDG
/// folders stand in for them otherwise.
#include <filesystem>
#include <optional>
#include <string_view>

namespace pellucora_platform {

/// The variable's value as a path; none when unset or empty.
std::optional<std::filesystem::path> env_path(std::string_view name);

/// The user's home folder: $HOME, else the password database; none when neither.
std::optional<std::filesystem::path> home_folder();

/// LOCALAPPDATA; else $XDG_DATA_HOME; else ~/.local/share. None without any.
std::optional<std::filesystem::path> local_data_base();

/// APPDATA; else $XDG_CONFIG_HOME; else ~/.config. None without any.
std::optional<std::filesystem::path> roaming_data_base();

/// A temporary folder only this user can reach: $XDG_RUNTIME_DIR when it is a
/// real folder owned by us and closed to others; else $XDG_CACHE_HOME or
/// ~/.cache. Never a shared, guessable path under /tmp (someone else could
/// create it first). None when no such folder can be named.
std::optional<std::filesystem::path> user_temp_folder();

/// True when the path is a folder (not a link) owned by this user that no one
/// else can write to.
bool is_private_folder(const std::filesystem::path& path);

}  // namespace pellucora_platform
