#pragma once
// The tools that `tools/list` offers: names, titles, descriptions, argument
// schemas and hints. Built afresh for every request from fixed texts, the
// edit catalogue and each edit's JSON Schema.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol.hpp"

namespace pellucora_cli::mcp {

/// Names of the file tools, in the order the list gives them.
inline constexpr std::string_view kFileTools[] = {"list_operations", "inspect", "convert",
                                                  "run_operation", "zip", "extract"};

/// {"type": "object", "properties": ..., "required": [names in order]}.
nlohmann::json object_schema(nlohmann::json properties, const std::vector<std::string>& required);

/// Rewrites a schema for clients: drops every string-valued `format`, and
/// turns a `prefixItems` whose positions are all equal into `items`.
void adapt_schema(nlohmann::json& schema);

/// One tool record as the client sees it (the schema is adapted first).
ojson tool_record(std::string_view name, std::string_view title, std::string_view description,
                  nlohmann::json schema, bool read_only);

/// Every tool, in order; `open_editor` adds the `open_editor` tool last.
ojson tool_list(bool open_editor);

}  // namespace pellucora_cli::mcp
