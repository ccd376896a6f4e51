#pragma once
/// Everything the program makes that must not outlive it: temporary files and
/// folders, reserved empty results, archives being written or unpacked, the
/// busy-lock file. Each is registered while it exists, so a hard stop (a
/// second Ctrl+C, a second stop signal to the server) can remove them all
/// before the process ends at once.
#include <filesystem>

namespace pellucora_core {

/// Adds a path to the process-wide list.
void register_cleanup(const std::filesystem::path& path);
/// Takes one entry of the path out of the list.
void unregister_cleanup(const std::filesystem::path& path);
/// Removes every listed path (folders with their contents). Safe to call from
/// the signal thread while workers run.
void remove_registered_paths();

/// An output folder whose leftovers of this process (".pellucora-{pid}-..." and
/// ".pellucora-{kind}-{pid}-...") are removed on a hard stop.
void register_output_folder(const std::filesystem::path& folder);
/// A folder this process made for its results; a hard stop removes it when it
/// holds nothing (register the deepest first).
void register_made_folder(const std::filesystem::path& folder);

/// Removes this process's temporary names from the registered output folders,
/// then the made folders left empty.
void remove_temporaries_in_output_folders();

}  // namespace pellucora_core
