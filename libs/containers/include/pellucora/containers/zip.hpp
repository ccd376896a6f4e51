#pragma once
/// Packing files and folders into one new ZIP archive.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "pellucora/containers/archive.hpp"

namespace pellucora_containers {

/// Packs the paths into a new archive in `out_folder`, named after the first path
/// (photos.zip, photos 2.zip, ...). Already-compressed files are stored, the rest
/// deflated; links to folders and the program's own temporary items are left out.
/// Every given path must be a regular file or a folder (through links). A set
/// cancel flag stops the work between entries and while the archive is
/// written; it then fails with "cancelled" (errc::operation_canceled) and
/// leaves nothing.
ArchiveResult<std::filesystem::path> zip_paths(const std::vector<std::filesystem::path>& paths,
                                               const std::filesystem::path& out_folder,
                                               const pellucora_core::CancelFlag& cancel = {});

/// True when a file with this lower-cased extension is stored rather than deflated.
bool is_stored_extension(std::string_view lowercase_ext);

/// The DOS (date, time) of a modification time in seconds since 1970 (UTC);
/// 1980-01-01 00:00:00 for a time the ZIP format cannot hold.
std::pair<std::uint16_t, std::uint16_t> dos_date_time(std::int64_t unix_seconds);

}  // namespace pellucora_containers
