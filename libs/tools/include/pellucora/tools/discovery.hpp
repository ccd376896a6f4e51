#pragma once
/// Finding FFmpeg, Ghostscript, LibreOffice and our own command-line program,
/// and asking FFmpeg what its build can do (cached in `tools.cache`).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/core/kinds.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_tools {

/// The file name of the command-line program.
inline constexpr std::string_view kCliProgramName = "pellucora-cli";

/// Finds the four programs and FFmpeg's capabilities. With a cache path, a cache
/// whose stamp (FFmpeg's path, size, mtime) matches is used and FFmpeg is not
/// started; after a full successful probe the cache is rewritten atomically.
/// Never fails: whatever is missing is left empty.
/// The probes run through `runner`, which the result keeps for later runs.
ToolPaths discover_tools(const std::optional<std::filesystem::path>& cache_path,
                         ToolRunner& runner = system_runner());

/// Candidate program names of a tool, in search order.
std::vector<std::string_view> tool_candidate_names(pellucora_core::Tool tool);

/// Searches for the tool's program: a "tools" folder beside the running program
/// (as started, then canonical), each PATH entry, then the usual program folders.
/// Every place is searched for one name before the next name is tried.
std::optional<std::filesystem::path> find_tool(pellucora_core::Tool tool);

/// The command-line program beside (or equal to) the given program, or none.
std::optional<std::filesystem::path> cli_program_path(const std::filesystem::path& running);

/// Whether the encoder really works here; only hardware encoders are tried.
/// Each probe of FFmpeg has a time limit; when the test hangs or crashes,
/// `problem` (if given) says so.
bool probe_encoder(const std::filesystem::path& ffmpeg, std::string_view encoder, ToolRunner& runner,
                   std::optional<std::string>* problem = nullptr);

/// The names of one FFmpeg listing ("-encoders", "-filters", "-muxers"), each
/// with the prefix in front. Entries begin after the first line that starts with
/// "--" once trimmed; a listing without one (FFmpeg 5.1's "-filters") starts
/// after its legend, the "X = description" lines below the title.
std::vector<std::string> listing_names(std::string_view text, std::string_view prefix, bool muxers);

/// The name of one listing line ("{prefix}{name}"); muxer lines need "E" in the flags.
std::optional<std::string> listing_entry(std::string_view line, std::string_view prefix, bool muxers);

/// "v2 {path} {size} {mtime seconds}" for the FFmpeg program, or none.
std::optional<std::string> tool_cache_stamp(const std::filesystem::path& ffmpeg);

}  // namespace pellucora_tools
