#pragma once
/// Unpacking ZIP, TAR, TAR.GZ and single .gz files next to the archive, safely.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/progress.hpp"

namespace pellucora_containers {

/// The error of archive work: a system error value with the text the user sees.
struct ArchiveError {
  std::error_code code;
  std::string message;
};

template <typename T>
using ArchiveResult = std::expected<T, ArchiveError>;

/// An error of the kind "invalid input" with the given text.
ArchiveError archive_error(std::string message);

/// The same failure as an engine I/O error, for front ends that report `EngineError`s.
pellucora_core::EngineError to_engine_error(const ArchiveError& error);

/// folder / ".pellucora-{kind}-{pid}-{n}", n from a process-wide counter of its own.
/// Nothing is created.
std::filesystem::path archive_temp_path(const std::filesystem::path& folder, std::string_view kind);

/// Limits that stop archive bombs. A real archive never comes near them.
struct ExtractLimits {
  std::uint64_t max_total_bytes = 16ULL << 30;  ///< everything unpacked, 16 GiB
  std::uint64_t max_entries = 1'000'000;        ///< entries of one archive
};

/// Unpacks the archive (kind from its name: .tar.gz, .tgz, .tar, .zip, .gz) into the
/// output folder and returns the single item made there: the archive's only file,
/// its only folder, or a new folder named after the archive holding everything.
/// An entry named to land outside the folder fails the whole extraction, and nothing
/// is left behind on failure. Links (symbolic, or hard links to anything but a file
/// written before them), devices, FIFOs and sockets are never made, in a ZIP as in a
/// TAR: each is left out and named in a warning beside the result.
/// The input must be a regular file. A set cancel flag stops the work between
/// entries and blocks; it then fails with "cancelled" (errc::operation_canceled)
/// and leaves nothing.
ArchiveResult<std::filesystem::path> extract_archive(const std::filesystem::path& archive,
                                                     const std::filesystem::path& out_folder,
                                                     const ExtractLimits& limits = {},
                                                     const pellucora_core::CancelFlag& cancel = {});

/// Deletes every symbolic link in the tree (never following one).
ArchiveResult<void> remove_links(const std::filesystem::path& folder);

/// Renames every entry of `from` into `to`; on failure removes `to` with its content.
ArchiveResult<std::filesystem::path> move_entries(const std::filesystem::path& from,
                                                  const std::filesystem::path& to);

}  // namespace pellucora_containers
