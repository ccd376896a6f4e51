#pragma once
/// What is known of one file without changing it: its kind and size, a PDF's
/// pages, a picture's or video's pixel size, a video's or sound's length and
/// whether it has sound, and its metadata fields under the names the
/// `metadata` edit takes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellucora/ops/edit.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_ops {

/// One metadata field of a file, named GROUP/KEY as `metadata` takes it.
struct MetadataField {
  std::string name;
  std::string value;
  bool editable = false;
  friend bool operator==(const MetadataField&, const MetadataField&) = default;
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

/// Gathers the facts of one file. Fails when its size cannot be read, when
/// FFmpeg (when found) cannot probe a video or sound file, or when a PDF's
/// pages cannot be listed; a picture whose header cannot be read and metadata
/// that cannot be read are not errors, they are just absent.
std::expected<Inspection, EditError> inspect_file(const std::filesystem::path& path,
                                                  const pellucora_tools::ToolPaths& tools);

}  // namespace pellucora_ops
