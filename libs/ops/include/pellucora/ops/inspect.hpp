#pragma once
/// What is known of one file without changing it: its kind and size, a PDF's
/// pages, a picture's or video's pixel size, a video's or sound's length and
/// whether it has sound, and its metadata fields under the names the
/// `metadata` edit takes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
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
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  ///< pixels, as shown
  /// Degrees (90, 180, 270) the stored picture is turned clockwise to be shown
  /// as `size` says, by its EXIF orientation; none when it is shown as stored.
  std::optional<std::uint32_t> turned;
  std::optional<double> duration;  ///< seconds
  std::optional<bool> has_audio;
  std::vector<MetadataField> fields;
};

/// What a listing of fields may carry, so that no file, however built, makes
/// an answer too large to send: the bytes of the values (`values`) and the
/// weight of the fields as JSON text (`fields`). A value over the rest of the
/// budget, or over `kFieldValueBytes`, is cut and ends with "… (cut; N bytes)",
/// N its whole length; fields past the budget are left out, and a last field
/// named "…" says "(cut; N more fields)".
struct ListingBudget {
  std::size_t values = 0;
  std::size_t fields = 0;
};

/// Most bytes of one value that a listing carries.
inline constexpr std::size_t kFieldValueBytes = 8192;
/// The budget of one file's fields, and of all files of one answer.
inline constexpr ListingBudget kFileListingBudget{256u << 10, 1u << 20};
// An MCP answer carries its JSON twice (as text and as structured content): 2 MiB
// of fields keep it well under the 10 MiB a client reads at most.
inline constexpr ListingBudget kAnswerListingBudget{1u << 20, 2u << 20};

/// Cuts the fields to the budget, which is spent by what is kept.
void fit_fields(std::vector<MetadataField>& fields, ListingBudget& budget);

/// Gathers the facts of one file. Fails when its size cannot be read, when
/// FFmpeg (when found) cannot probe a video or sound file, or when a PDF's
/// pages cannot be listed; a picture whose header cannot be read and metadata
/// that cannot be read are not errors, they are just absent. A picture is
/// read from one opening of the file, its segments before the picture data only.
std::expected<Inspection, EditError> inspect_file(const std::filesystem::path& path,
                                                  const pellucora_tools::ToolPaths& tools);

/// `inspect_file` of each of several video or sound files, read with one
/// FFmpeg run where it can (a file FFmpeg could not get to is read alone).
std::vector<std::expected<Inspection, EditError>> inspect_media_files(std::span<const std::filesystem::path> paths,
                                                                      const pellucora_tools::ToolPaths& tools);

}  // namespace pellucora_ops
