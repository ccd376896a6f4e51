#pragma once
// The tools the server offers, one row each: the same row gives the tool's
// record in `tools/list` and the function `tools/call` runs, so a tool cannot
// be listed without running, nor run without being listed. The edits come from
// the edit catalogue, one tool per row there; the other tools are `kToolRows`.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "call_support.hpp"
#include "pellucora/ops/edit.hpp"
#include "protocol.hpp"

namespace pellucora_cli::mcp {

/// Where a row's tool stands in the list: the edit tools come between the
/// first rows and the last ones.
enum class ToolPlace { BeforeEdits, AfterEdits, OpenEditorOnly };

/// A tool that is not an edit.
struct ToolRow {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  nlohmann::json (*schema)();  ///< its arguments, before `adapt_schema`
  bool read_only;              ///< the read-only and idempotent hints
  ToolPlace place;
  /// Reads the tool's own arguments and does its work.
  Result<json> (*run)(const json& arguments, const CallContext& context);
};

/// The tools that are not edits, in the order of the list within each place.
extern const std::span<const ToolRow> kToolRows;

/// One tool as offered: a row of `kToolRows`, or an edit of the catalogue.
struct Tool {
  std::string_view name;
  const ToolRow* row = nullptr;
  const pellucora_ops::EditEntry* edit = nullptr;
};

/// Every tool offered, in the order of `tools/list`; `open_editor` adds the
/// `open_editor` tool last.
std::vector<Tool> offered_tools(bool open_editor);

/// The offered tool called `name`, or none.
std::optional<Tool> find_tool(std::string_view name, bool open_editor);

/// Runs the tool: its own arguments read, then its work.
Result<json> run_tool(const Tool& tool, const json& arguments, const CallContext& context);

/// {"type": "object", "properties": ..., "required": [names in order]}.
nlohmann::json object_schema(nlohmann::json properties, const std::vector<std::string>& required);

/// Rewrites a schema for clients: drops every string-valued `format`, and
/// turns a `prefixItems` whose positions are all equal into `items`.
void adapt_schema(nlohmann::json& schema);

/// One tool record as the client sees it (the schema is adapted first).
ojson tool_record(std::string_view name, std::string_view title, std::string_view description,
                  nlohmann::json schema, bool read_only);

/// Every tool's record, in order; `open_editor` adds the `open_editor` tool last.
ojson tool_list(bool open_editor);

}  // namespace pellucora_cli::mcp
