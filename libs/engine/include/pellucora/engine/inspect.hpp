#pragma once
/// What is known of each file, for `inspect`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellucora/ops/inspect.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_engine {

/// The facts of one file come from the edit runners' `inspect_file`.
using pellucora_ops::Inspection;
using pellucora_ops::MetadataField;

/// The JSON object of an inspection (without `file`); keys in byte order.
nlohmann::json inspection_json(const Inspection& inspection);

/// One entry per file, in order: its facts, or its error; `file` holds the path.
std::vector<nlohmann::json> inspect_files(const std::vector<std::filesystem::path>& files,
                                          const pellucora_tools::ToolPaths& tools);

}  // namespace pellucora_engine
