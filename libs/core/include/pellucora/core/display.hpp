#pragma once
/// Paths as the program shows them to people and in JSON answers.
#include <filesystem>
#include <string>

namespace pellucora_core {

/// The path as shown: without a leading "." component ("./photo.png" gives
/// "photo.png"), invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

}  // namespace pellucora_core
