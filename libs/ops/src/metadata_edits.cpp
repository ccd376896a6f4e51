// The two metadata edits: what to keep and what to change, by the names that
// `inspect` shows, and the result written beside the other outputs.
#include "pellucora/ops/metadata_edits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "pellucora/core/kinds.hpp"
#include "pellucora/core/naming.hpp"

namespace pellucora_ops {

namespace fs = std::filesystem;
using pellucora_metadata::MetadataEntry;
using pellucora_metadata::MetadataReport;

namespace {

// Reserve the final name, write into a temporary file beside it, move it there.
// On any failure neither is left behind.
std::expected<fs::path, EditError> write_result(const fs::path& input, const fs::path& output_folder,
                                                std::string_view suffix, const MetadataReport& report,
                                                const pellucora_tools::ToolPaths& tools) {
  const std::string ext = pellucora_core::lowercase_extension(input);
  pellucora_core::TempPaths cleanup;
  auto final_path = pellucora_core::create_unique_file(output_folder, pellucora_core::output_stem(input), suffix, ext);
  if (!final_path) return std::unexpected(edit_error_from_engine(final_path.error()));
  cleanup.push(*final_path);
  fs::path temp = pellucora_core::temp_path(output_folder);
  if (!ext.empty()) temp += "." + ext;
  cleanup.push(temp);
  if (auto written = pellucora_metadata::write_metadata(report, tools, input, temp); !written) {
    return std::unexpected(edit_error_from_engine(pellucora_core::output_failure(written.error(), *final_path)));
  }
  if (auto moved = pellucora_core::move_into_place(temp, *final_path); !moved) {
    return std::unexpected(edit_error_from_engine(moved.error()));
  }
  cleanup.forget_path(*final_path);
  return *final_path;
}

}  // namespace

std::expected<void, EditError> apply_metadata_change(const picture::MetadataChange& change,
                                                     std::vector<MetadataEntry>& entries) {
  if (change.remove_all) pellucora_metadata::keep_orientation_only(entries);
  if (change.remove_camera) pellucora_metadata::remove_camera_fields(entries);
  const auto names = pellucora_metadata::metadata_field_names(entries);
  auto index_of = [&](const std::string& name) -> std::optional<std::size_t> {
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return std::nullopt;
    return static_cast<std::size_t>(it - names.begin());
  };
  for (const auto& name : change.remove) {
    if (!index_of(name)) return std::unexpected(parameter_error("remove", fmt::format("this file has no field `{}`", name)));
  }
  for (const auto& [name, value] : change.set) {
    if (!index_of(name)) return std::unexpected(parameter_error("remove", fmt::format("this file has no field `{}`", name)));
  }
  for (const auto& [name, value] : change.set) {
    if (!entries[*index_of(name)].editable) {
      return std::unexpected(parameter_error("set", fmt::format("`{}` cannot be changed, only removed", name)));
    }
  }
  for (const auto& [name, value] : change.set) {
    if (auto set = pellucora_metadata::set_entry_value(entries[*index_of(name)], value); !set) {
      return std::unexpected(parameter_error("set", fmt::format("`{}` {}", name, set.error())));
    }
  }
  std::set<std::string> removed(change.remove.begin(), change.remove.end());
  std::vector<MetadataEntry> kept;
  kept.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!removed.contains(names[i])) kept.push_back(std::move(entries[i]));
  }
  entries = std::move(kept);
  return {};
}

std::expected<fs::path, EditError> run_strip_metadata_edit(const EditRun& run) {
  const fs::path& input = run.files.front();
  auto report = pellucora_metadata::read_metadata(run.env.tools, input);
  if (!report) return std::unexpected(edit_error_from_engine(report.error()));
  pellucora_metadata::keep_orientation_only(report->entries);
  report->drop_unlisted = true;
  return write_result(input, run.output_folder, " (no metadata)", *report, run.env.tools);
}

std::expected<fs::path, EditError> run_metadata_edit(const EditRun& run) {
  const fs::path& input = run.files.front();
  const auto* change = run.edit.get_if<picture::MetadataChange>();
  if (!change) return std::unexpected(EditError::failed("the edit is not a metadata change"));
  auto report = pellucora_metadata::read_metadata(run.env.tools, input);
  if (!report) return std::unexpected(edit_error_from_engine(report.error()));
  if (auto applied = apply_metadata_change(*change, report->entries); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  report->drop_unlisted = change->remove_all;
  return write_result(input, run.output_folder, " (edited)", *report, run.env.tools);
}

}  // namespace pellucora_ops
