#pragma once
/// The external programs found on this computer and what FFmpeg can do.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/core/kinds.hpp"
#include "pellucora/tools/watched_run.hpp"

namespace pellucora_tools {

struct ToolPaths {
  /// Encoder names, then "filter:" names, then "muxer:" names, as FFmpeg lists them.
  std::vector<std::string> capabilities;
  std::optional<std::filesystem::path> ffmpeg;
  std::optional<std::filesystem::path> ghostscript;
  std::optional<std::filesystem::path> libreoffice;
  std::optional<std::filesystem::path> cli_program;
  /// libheif's decoder program, which reads HEIC, HEIF and AVIF pictures.
  std::optional<std::filesystem::path> heif_convert;
  /// Why an FFmpeg that was found is not used (it crashed or hung while it was
  /// asked what it can do); `ffmpeg` is then empty.
  std::optional<std::string> ffmpeg_problem;
  /// How these programs are started: the system's runner, or a test's fake.
  /// Never null.
  ToolRunner* runner = &system_runner();
};

/// The found program of a tool; never a path for Builtin.
inline const std::optional<std::filesystem::path>& tool_path(const ToolPaths& paths, pellucora_core::Tool tool) {
  static const std::optional<std::filesystem::path> none;
  switch (tool) {
    case pellucora_core::Tool::FFmpeg: return paths.ffmpeg;
    case pellucora_core::Tool::Ghostscript: return paths.ghostscript;
    case pellucora_core::Tool::LibreOffice: return paths.libreoffice;
    case pellucora_core::Tool::Builtin: return none;
    case pellucora_core::Tool::HeifConvert: return paths.heif_convert;
  }
  return none;
}

/// How a message ends that says a tool is missing: "which was not found", or
/// for an FFmpeg that was found but cannot be used, "which could not be used: {why}".
inline std::string missing_tool_text(const ToolPaths& paths, pellucora_core::Tool tool) {
  if (tool == pellucora_core::Tool::FFmpeg && paths.ffmpeg_problem)
    return "which could not be used: " + *paths.ffmpeg_problem;
  return "which was not found";
}

/// True when the list holds exactly that name.
inline bool has_capability(const std::vector<std::string>& capabilities, std::string_view name) {
  for (const auto& c : capabilities) {
    if (c == name) return true;
  }
  return false;
}

}  // namespace pellucora_tools
