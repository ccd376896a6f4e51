#pragma once
// Helpers shared by archive extraction and ZIP packing.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "pellucora/containers/archive.hpp"

namespace pellucora_containers::archive_detail {

/// A system error with its text, "{message} (os error {n})".
ArchiveError system_error(int err);
ArchiveError system_error(std::error_code code);

/// True when the path's bytes are valid UTF-8.
bool is_utf8(const std::filesystem::path& path);

/// `create_unique_file` with its error as an archive error.
ArchiveResult<std::filesystem::path> reserve_unique_file(const std::filesystem::path& folder,
                                                         std::string_view stem, std::string_view suffix,
                                                         std::string_view ext);

/// `create_unique_dir` with its error as an archive error.
ArchiveResult<std::filesystem::path> reserve_unique_dir(const std::filesystem::path& folder,
                                                        std::string_view name);

}  // namespace pellucora_containers::archive_detail
