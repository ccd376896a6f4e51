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

/// The listing's plain text (with a final newline).
std::string operations_text(const nlohmann::json& listing);
void print_operations(bool json, const nlohmann::json& listing);

nlohmann::json tools_json(const pellucora_tools::ToolPaths& tools);
std::string tools_text(const nlohmann::json& listing);
void print_tools(bool json, const nlohmann::json& listing);

/// One metadata field of a file, as the metadata reader names it (GROUP/KEY).
struct MetadataField {
  std::string name;
  std::string value;
  bool editable = false;
};

/// What is known of one file. Absent facts are left out of its JSON.
struct Inspection {
  std::string kind;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> pages;
  std::vector<std::pair<float, float>> page_sizes;  ///< points
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  ///< pixels
  std::optional<double> duration;  ///< seconds
  std::optional<bool> has_audio;
  std::vector<MetadataField> fields;
};

/// The JSON object of an inspection (without `file`); keys in byte order.
nlohmann::json inspection_json(const Inspection& inspection);

/// One entry per file: what is known of it today (kind and size), or its error.
std::vector<nlohmann::json> inspect_files(const std::vector<std::filesystem::path>& files,
                                          const pellucora_tools::ToolPaths& tools);
std::string inspection_text(const nlohmann::json& object);
void print_inspection(bool json, const nlohmann::json& object);

}  // namespace pellucora_cli
