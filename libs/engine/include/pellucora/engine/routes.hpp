#pragma once
/// Built-in routes: for one catalogue entry and one input, whether the program
/// does the job itself (pictures, subtitles, spreadsheets, documents, office
/// files to PDF) instead of starting the entry's external tool. The route is on
/// the entry's own row; here it is matched to the input.
#include <filesystem>
#include <optional>
#include <string>

#include "pellucora/core/engine_error.hpp"
#include "pellucora/engine/actions.hpp"
#include "pellucora/engine/builtin_route.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_engine {

/// The route for the entry on this input, or none (the external job runs).
/// Reads only the input's name and the found tools; never opens the file.
std::optional<BuiltinRoute> builtin_route(const Action& action, const std::filesystem::path& input,
                                          const pellucora_tools::ToolPaths& tools);

/// The path of the tool that the job starts. ToolNotFound when it is missing;
/// Failed "this FFmpeg build has no `{}` encoder" when its encoder is not there.
pellucora_core::EngineResult<std::filesystem::path> job_tool_path(const ConversionJob& job,
                                                                  const pellucora_tools::ToolPaths& tools);

/// Why AVIF pictures can be neither read nor written on this computer (libavif,
/// loaded on first use, is missing), in a sentence; nothing when they can.
std::optional<std::string> avif_missing();

}  // namespace pellucora_engine
