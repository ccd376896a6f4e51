#pragma once
/// Paths that must not outlive the process: temporary files and folders and
/// reserved empty results. A second Ctrl+C removes them before the process
/// ends at once.
#include <filesystem>
#include <vector>

#include "pellucora/core/naming.hpp"

namespace pellucora_engine {

/// Adds a path to the process-wide list.
void register_cleanup(const std::filesystem::path& path);
/// Takes one entry of the path out of the list.
void unregister_cleanup(const std::filesystem::path& path);
/// Removes every listed path (folders with their contents). Safe to call from
/// the Ctrl+C thread while workers run.
void remove_registered_paths();

/// An output folder whose ".pellucora-{pid}-" leftovers are removed on a hard stop.
void register_output_folder(const std::filesystem::path& folder);
/// Removes this process's temporary names from the registered output folders.
void remove_temporaries_in_output_folders();

/// The engine's cleanup list, with every entry also registered process-wide.
class CleanupList {
 public:
  CleanupList() = default;
  CleanupList(const CleanupList&) = delete;
  CleanupList& operator=(const CleanupList&) = delete;
  ~CleanupList();

  void push(const std::filesystem::path& path);
  /// Keeps the path: it is neither removed nor listed any more.
  void forget_path(const std::filesystem::path& path);

 private:
  std::vector<std::filesystem::path> registered_;
  pellucora_core::TempPaths paths_;
};

}  // namespace pellucora_engine
