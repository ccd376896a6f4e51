#pragma once
/// Running one catalogue row on one file: a built-in route when the program can
/// do it itself, else the row's FFmpeg, Ghostscript or LibreOffice job.
#include <expected>
#include <filesystem>

#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/progress.hpp"
#include "pellucora/engine/actions.hpp"
#include "pellucora/engine/failure.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_engine {

/// Runs the row on the input and puts the one result into `out_folder` under a
/// new unique name. Never prints; leaves nothing behind on failure. Without a
/// progress function nobody sees fractions, so a video's length is not probed.
FileOutcome run_action_on_file(const Action& action, const std::filesystem::path& input,
                               const std::filesystem::path& out_folder, const pellucora_tools::ToolPaths& tools,
                               const pellucora_core::CancelFlag& cancel, const pellucora_core::ProgressFn& progress);

}  // namespace pellucora_engine
