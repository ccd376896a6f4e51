#pragma once
/// One file's job as both front ends run it: the conversion planned for the
/// file (or the catalogue row named), the edit, or the archive unpacked, with
/// an exception kept inside that file.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "pellucora/core/progress.hpp"
#include "pellucora/engine/actions.hpp"
#include "pellucora/engine/failure.hpp"
#include "pellucora/ops/edit.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_engine {

/// Both front ends' word on a file named again among the inputs, which is
/// dropped: each file is worked on once.
inline constexpr std::string_view kNamedMoreThanOnce = "named more than once; it is used once, where it first comes";

/// What is done to each file of a batch or a tool call.
struct FileJob {
  enum class Kind : std::uint8_t { Convert, RunAction, Edit, Extract };
  Kind kind = Kind::Convert;
  std::string to;                                 ///< Convert: the extension asked for, as the planner takes it
  const Action* action = nullptr;                 ///< RunAction: the catalogue row
  const pellucora_ops::EditRead* edit = nullptr;  ///< Edit: the request read once, or why it could not be read
  /// Edit: the faces text marks are drawn with; found once by the caller.
  std::span<const pellucora_draw::FontFace> fonts;
  /// Edit: how the caller's user calls it in messages; the edit id when empty.
  std::string_view edit_name;
};

/// Runs the job on its inputs into `folder`: one input, or all of them for an
/// edit that makes one result from all. The made path, or why not; an
/// exception that leaves the job is that file's failure. Never prints.
FileOutcome run_file_job(const FileJob& job, std::span<const std::filesystem::path> inputs,
                         const std::filesystem::path& folder, const pellucora_tools::ToolPaths& tools,
                         const pellucora_core::CancelFlag& cancel, const pellucora_core::ProgressFn& progress);

/// An edit's failure as a file's failure: a bad input or parameter is
/// unsupported, a missing tool missing_converter, a cancel not_started.
FileFailure file_failure_from_edit(const pellucora_ops::EditError& error);

}  // namespace pellucora_engine
