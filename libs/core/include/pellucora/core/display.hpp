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

/// A message as a terminal line shows it: each value it quotes between
/// backticks that holds a control character (C1 included) or bytes that are
/// not UTF-8 comes as `printed_name` writes it, in place of the backticks, so a
/// name read from inside a file can neither move the cursor, set the title nor
/// start a line of its own. Any other text holding such characters (a quote
/// that a backtick inside a name put out of step) is written so too. A message
/// without them is returned as it is.
std::string printed_message(std::string_view message);

}  // namespace pellucora_core
