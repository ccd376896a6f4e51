#pragma once
/// Tool jobs: one external-tool run from inputs to a result under a unique name
/// beside them, growing under a temporary name first.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/kinds.hpp"
#include "pellucora/core/progress.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_tools {

/// One external-tool run from inputs to a named result.
struct ToolJob {
  std::optional<double> duration;  ///< input length in seconds, for progress
  std::vector<std::string> args;   ///< template with "{in}" and "{out}"
  std::vector<std::filesystem::path> inputs;
  std::string suffix;  ///< " (compressed)"
  std::string ext;     ///< without a dot; may be empty
  bool per_page = false;
  /// How many files a per-page run must make; another count fails the run.
  std::optional<std::size_t> files;
  pellucora_core::Tool tool = pellucora_core::Tool::FFmpeg;
};

/// A compression job of one input with the suffix " (compressed)".
ToolJob compress_job(const std::filesystem::path& input, std::vector<std::string> args, std::string ext,
                     pellucora_core::Tool tool, std::optional<double> duration);

/// Runs one tool job and returns the result: a file, or a folder for a per-page
/// job that wrote several files. On any failure nothing is left behind.
pellucora_core::EngineResult<std::filesystem::path> run_tool_job(const ToolJob& job,
                                                                 const std::filesystem::path& out_folder,
                                                                 const ToolPaths& tools,
                                                                 const pellucora_core::CancelFlag& cancel,
                                                                 const pellucora_core::ProgressFn& progress);

/// The per-page branch: the tool writes "{stem}-%03d.{ext}" into the folder
/// `temp` (created here and always removed), and the pages are collected. With
/// `files`, a run that wrote another count of files fails and leaves nothing.
pellucora_core::EngineResult<std::filesystem::path> run_per_page_job(
    pellucora_core::Tool tool, const std::vector<std::string>& tmpl, std::string_view suffix,
    const std::filesystem::path& program, const std::vector<std::filesystem::path>& inputs,
    const std::filesystem::path& temp, const std::filesystem::path& out_folder, std::string_view stem,
    std::string_view ext, std::optional<double> duration, const pellucora_core::CancelFlag& cancel,
    const pellucora_core::ProgressFn& progress, ToolRunner& runner, std::optional<std::size_t> files = std::nullopt);

}  // namespace pellucora_tools
