#pragma once
/// The convert planner: from one file and a target extension to the catalogue
/// row that converts it, or the reason nothing can. Also the catalogue filter
/// shared by the planner, the runner and the `ops` listing.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/engine/actions.hpp"
#include "pellucora/engine/failure.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_engine {

/// The rows of the ring that apply to every one of the files (at least one), in
/// catalogue order: the kind is accepted, the format would change, and the row
/// can run here or has a built-in route; editors must fit the number of files.
std::vector<const Action*> applicable_actions(ActionCategory ring, const std::vector<std::filesystem::path>& files,
                                              const pellucora_tools::ToolPaths& tools);

/// The conversion row for one file and target, or why there is none.
std::expected<const Action*, FileFailure> plan_conversion(const std::filesystem::path& input, std::string_view target,
                                                          const pellucora_tools::ToolPaths& tools);

/// The tool that running the row on the file would start; none for a built-in route
/// or a row that is not a job.
std::optional<pellucora_core::Tool> job_tool(const Action& action, const std::filesystem::path& file,
                                             const pellucora_tools::ToolPaths& tools);

/// The tool an edit starts (its edit catalogue row's), by its id; none for an unknown id.
std::optional<pellucora_core::Tool> edit_tool(std::string_view edit_id);

/// True for an edit that never starts a program: it names no tool and takes
/// only PDFs (a picture may need FFmpeg or libheif's decoder just to be read).
bool edit_starts_no_program(std::string_view edit_id);

}  // namespace pellucora_engine
