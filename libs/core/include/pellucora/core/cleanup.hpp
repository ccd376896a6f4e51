#pragma once
/// Everything the program makes that must not outlive it: temporary files and
/// folders, reserved empty results, archives being written or unpacked, the
/// busy-lock file. Each is registered while it exists, so a hard stop (a
/// second Ctrl+C, a second stop signal to the server) can remove them all
/// before the process ends at once.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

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

/// Makes the hard stop's removal ready for a signal handler: copies the
/// registered output folders and made folders (call it once they are all
/// registered), and from now on keeps every registered path where the handler
/// can read it without a lock.
void prepare_removal_in_signal();

/// `remove_registered_paths` then `remove_temporaries_in_output_folders`, for a
/// signal handler: async-signal-safe (no allocation, no lock, system calls
/// only). Folders are removed with what they hold, to a bounded depth. Does
/// nothing before `prepare_removal_in_signal`.
void remove_leftovers_in_signal() noexcept;

/// Writes every folder that gets a registered path or output folder from now
/// on into `journal` (created on the first one, names ended by a zero byte),
/// so that a later run can find what this process left behind if it is
/// killed outright. An empty path stops the journal and removes its file.
void keep_debris_journal(const std::filesystem::path& journal);

/// Writes into the journal that this process made the empty file or folder at
/// `path` for a result (a name reserved before the result is moved onto it,
/// or a folder made to hold results), with its identity on the disk. A later
/// run's sweep removes it when this process was killed and it is still that
/// same item and still empty: a finished result has another identity (it was
/// moved onto the name) or holds something. Nothing happens without a journal.
void journal_reserved(const std::filesystem::path& path);
/// Writes into the journal that the reserved item became a result to keep.
void journal_released(const std::filesystem::path& path);

/// A journal record of a reservation: its path and identity, or the path of a
/// release (`released` true). None for a folder record or any other text.
struct JournalReservation {
  std::filesystem::path path;
  std::uint64_t device = 0, inode = 0;
  bool released = false;
};
std::optional<JournalReservation> parse_journal_reservation(std::string_view record);

/// True for a temporary name of the process `pid` (decimal): ".pellucora-{pid}-...",
/// ".pellucora-{kind}-{pid}-..." and, for folders in the system's temporary
/// folder, "pellucora-{kind}-{pid}-...".
bool is_temporary_of(std::string_view name, std::string_view pid);

}  // namespace pellucora_core
