#pragma once
// The six tools that are not edits: list_operations, inspect, convert,
// run_operation, zip and extract. They do the work of the matching commands
// through the same calls, answer in JSON and never print.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call_support.hpp"
#include "pellucora/engine/actions.hpp"
#include "pellucora/engine/operations.hpp"

namespace pellucora_cli::mcp {

/// The MCP tool that does a catalogue action, and for `convert` the extension.
struct ActionTool {
  std::string tool;
  std::optional<std::string> to;
};
ActionTool tool_for_action(const pellucora_engine::Action& action, const pellucora_engine::OperationForm& form);

Result<json> list_operations_tool(const std::vector<fs::path>& files, const CallContext& context);
Result<json> inspect_tool(const std::vector<fs::path>& files, const CallContext& context);
Result<json> convert_tool(const CallContext& context, const std::vector<fs::path>& files,
                          const std::optional<fs::path>& output_dir, std::string_view to);
/// Reads `files` and `output_dir` itself, once the operation id is accepted.
Result<json> run_operation_tool(const CallContext& context, const std::string& operation, const json& arguments);
Result<json> zip_tool(const CallContext& context, const std::vector<fs::path>& files,
                      const std::optional<fs::path>& output_dir);
Result<json> extract_tool(const CallContext& context, const std::vector<fs::path>& files,
                          const std::optional<fs::path>& output_dir);

}  // namespace pellucora_cli::mcp
