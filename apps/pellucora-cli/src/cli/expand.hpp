#pragma once
/// Turning FILES arguments (paths, folders, glob patterns) into the list of
/// files a command works on.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli_error.hpp"

namespace pellucora_cli {

/// What a folder among the arguments means.
enum class FolderMode : std::uint8_t {
  Refuse,  ///< a folder is an error; folders matched by a pattern are skipped
  Walk,    ///< a folder is replaced by every visible file inside it, at any depth
  Keep,    ///< a folder stays one item (zip)
};

/// Why an argument cannot be used; each carries the argument as typed.
struct InputError {
  enum class Kind : std::uint8_t { NoSuchFile, NoMatch, IsFolder, BadPattern };
  Kind kind = Kind::NoSuchFile;
  std::string argument;
  std::string reason;  ///< the pattern matcher's reason, for BadPattern
};

/// "{}: no such file", "{}: no file matches", "{} is a folder; ...", "{}: not a valid pattern ({})".
std::string input_error_text(const InputError& error);

/// The command's error for an unusable argument: no_input (3) or usage (2).
CliError cli_error_from_input(const InputError& error);

/// The files (and for Keep, folders) named by the arguments, each once, in order.
/// `repeated`, when given, gets each path left out for naming a file already
/// taken, in the form it was named again.
std::expected<std::vector<std::filesystem::path>, InputError> expand_files(
    const std::vector<std::string>& arguments, FolderMode mode, std::vector<std::filesystem::path>* repeated = nullptr);

/// Every visible file under the folder, depth first, names in byte order; dot
/// entries are skipped and links to folders are never followed. Never fails.
std::vector<std::filesystem::path> walk_folder(const std::filesystem::path& folder);

/// A parsed glob pattern; `match_glob` lists what it matches.
/// Errors are the texts "invalid range pattern",
/// "wildcards are either regular `*` or recursive `**`" and
/// "recursive wildcards must form a single path component".
std::expected<std::vector<std::filesystem::path>, std::string> match_glob(std::string_view pattern);

/// True when one file name matches one pattern component (no separators),
/// with the program's rules: ASCII letters ignore case, a leading dot must be
/// matched literally. An invalid component matches nothing.
bool glob_component_matches(std::string_view component, std::string_view name);

}  // namespace pellucora_cli
