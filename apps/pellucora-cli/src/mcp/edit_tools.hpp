#pragma once
// Every edit of the catalogue as a tool of its own, and `open_editor`, which
// starts the window app on one of its editors for a person to finish by hand.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "call_support.hpp"
#include "pellucora/ops/edit.hpp"

namespace pellucora_cli::mcp {

/// Runs the edit `name` (an edit id) on the files, once per file or once for
/// all of them as its catalogue row says.
Result<json> edit_tool(std::string_view name, const json& arguments, const std::vector<fs::path>& files,
                       const std::optional<fs::path>& output_dir, const CallContext& context);

/// The window app's program: "pellucora" beside this program when there, else
/// the first on PATH; none when neither exists.
std::optional<fs::path> find_window_app();

/// Starts the window app on the editor named by `tool` ("trim_video" or
/// "edit.trim_video") with the files, detached; does not wait for it.
Result<json> open_editor_tool(const std::string& tool, const std::vector<fs::path>& files);

}  // namespace pellucora_cli::mcp
