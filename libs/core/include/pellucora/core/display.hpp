#pragma once
/// Paths as the program shows them to people and in JSON answers.
#include <filesystem>
#include <string>
#include <string_view>

namespace pellucora_core {

/// The path as shown: without a leading "." component ("./photo.png" gives
/// "photo.png"), invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

/// The path as `display_path` shows it, written so that it takes one line and
/// a shell reads it back as the same bytes: a path holding a control character
/// (a line break, a tab, an escape) or bytes that are not UTF-8 comes in the
/// $'...' form of bash, zsh and ksh, with \n, \t, \r, \\, \' and \xHH escapes;
/// any other path as it is.
std::string printed_path(const std::filesystem::path& path);

/// `printed_path` of the bytes of a name.
std::string printed_name(std::string_view bytes);

}  // namespace pellucora_core
