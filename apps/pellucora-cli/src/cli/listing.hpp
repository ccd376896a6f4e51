#pragma once
/// The listings: `ops` (what can be done, with the command for each), `tools`
/// (the converters found) and `inspect` (what is known of each file).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellucora/engine/actions.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_cli {

/// A file name as a POSIX shell reads it back: bare when it holds only ASCII
/// letters, digits and ". _ - / :", else in single quotes (a quote inside
/// written as '\''), so pasting the command can never run anything else.
std::string shell_quote(std::string_view text);

/// The description of one row; `files` empty for the listing of everything.
nlohmann::json describe_operation(const pellucora_engine::Action& action,
                                  const std::vector<std::filesystem::path>& files);

/// The listing: with FILES, what applies to all of them; without, every row.
nlohmann::json operations_json(const std::vector<std::filesystem::path>& files,
                               const pellucora_tools::ToolPaths& tools);

/// The example options the listing appends to an edit's words (" --from T --to T"),
/// empty when the words have none.
std::string_view edit_example_options(std::string_view words);

/// The listing's plain text (with a final newline).
std::string operations_text(const nlohmann::json& listing);
void print_operations(bool json, const nlohmann::json& listing);

nlohmann::json tools_json(const pellucora_tools::ToolPaths& tools);
std::string tools_text(const nlohmann::json& listing);
void print_tools(bool json, const nlohmann::json& listing);

std::string inspection_text(const nlohmann::json& object);
void print_inspection(bool json, const nlohmann::json& object);

}  // namespace pellucora_cli
