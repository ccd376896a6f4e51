#pragma once
/// Running one catalogue row on one file: a built-in route when the program can
/// do it itself, else the row's FFmpeg, Ghostscript or LibreOffice job.
#include <expected>
#include <filesystem>

#include "cli_error.hpp"
#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/progress.hpp"
#include "pellucora/engine/actions.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_cli {

/// The result of one file's job: the made path (a file, or a folder of pages), or why not.
using FileOutcome = std::expected<std::filesystem::path, FileFailure>;

/// An engine error as a file's failure: ToolNotFound is missing_converter,
/// Cancelled not_started with "cancelled", Failed its message alone.
FileFailure file_failure_from_engine(const pellucora_core::EngineError& error);

/// Runs the row on the input and puts the one result into `out_folder` under a
/// new unique name. Never prints; leaves nothing behind on failure.
FileOutcome run_action_on_file(const pellucora_engine::Action& action, const std::filesystem::path& input,
                               const std::filesystem::path& out_folder, const pellucora_tools::ToolPaths& tools,
                               const pellucora_core::CancelFlag& cancel, const pellucora_core::ProgressFn& progress);

}  // namespace pellucora_cli
