#pragma once
/// What is known of each file, for `inspect`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_engine {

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

}  // namespace pellucora_engine
