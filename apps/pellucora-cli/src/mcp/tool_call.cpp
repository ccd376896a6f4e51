#include "mcp/tool_call.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mcp/tool_list.hpp"

namespace pellucora_cli::mcp {

CallOutcome call_tool(const std::string& name, const nlohmann::json& /*arguments*/, bool open_editor) {
  const bool known = std::ranges::find(kFileTools, name) != std::end(kFileTools) ||
                     (open_editor && name == "open_editor");
  if (!known) return std::unexpected(fmt::format("no tool `{}`", name));
  return std::unexpected(fmt::format("`{}` is not built yet", name));
}

}  // namespace pellucora_cli::mcp
