// The two metadata edits: what to keep and what to change, by the names that
// `inspect` shows, and the result written beside the other outputs.
#include "pellucora/ops/metadata_edits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "pellucora/core/kinds.hpp"
#include "pellucora/core/naming.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_ops {

namespace fs = std::filesystem;
using pellucora_metadata::MetadataEntry;
using pellucora_metadata::MetadataReport;

namespace {

// Reserve the final name, write into a temporary file beside it, move it there.
// On any failure neither is left behind.
std::expected<fs::path, EditError> write_result(const fs::path& input, const fs::path& output_folder,
                                                std::string_view suffix, const MetadataReport& report,
                                                const pellucora_tools::ToolPaths& tools,
                                                const pellucora_core::CancelFlag& cancel) {
  const std::string ext = pellucora_core::lowercase_extension(input);
  pellucora_core::TempPaths cleanup;
  auto final_path = pellucora_core::create_unique_file(output_folder, pellucora_core::output_stem(input), suffix, ext);
  if (!final_path) return std::unexpected(edit_error_from_engine(final_path.error()));
  cleanup.push(*final_path);
  fs::path temp = pellucora_core::temp_path(output_folder);
  if (!ext.empty()) temp += "." + ext;
  cleanup.push(temp);
  if (auto written = pellucora_metadata::write_metadata(report, tools, input, temp, cancel); !written) {
    return std::unexpected(edit_error_from_engine(pellucora_core::output_failure(
        pellucora_core::naming_output(written.error(), temp, *final_path), *final_path)));
  }
  if (auto moved = pellucora_core::move_into_place(temp, *final_path); !moved) {
    return std::unexpected(edit_error_from_engine(moved.error()));
  }
  cleanup.forget_path(*final_path);
  return *final_path;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Edits needed to turn one name into the other, letter case aside.
std::size_t name_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "this file has no field `x`", with what the user likely meant: the field
// that differs only in letter case (FFmpeg keeps a tag's name as the file
// spells it, COMMENT in Matroska, comment in MP4), else the field of that name
// in another group (`exif/Model` typed for `image/Model`), else the nearest
// names of the same group (or of the whole file when that group has none).
std::string no_field_message(const std::string& name, const std::vector<std::string>& names) {
  std::string message = fmt::format("this file has no field `{}`", pellucora_platform::echo_value(name));
  std::size_t longest = 0;
  for (const auto& n : names) longest = std::max(longest, n.size());
  for (const auto& n : names) {
    if (n.size() == name.size() && name_distance(n, name) == 0)
      return message + fmt::format("; it has `{}`, which differs only in letter case", n);
  }
  if (names.empty()) return message + "; it has no fields";
  // A name far longer than every field is near none of them, and measuring it
  // against each would take time in proportion to its length.
  constexpr std::size_t kNearLength = 16;
  if (name.size() > longest + kNearLength) return message;
  const auto slash = name.find('/');
  const std::string key = slash == std::string::npos ? name : name.substr(slash + 1);
  std::vector<const std::string*> same_key;
  for (const auto& n : names) {
    const auto n_slash = n.find('/');
    const std::string_view n_key =
        n_slash == std::string::npos ? std::string_view(n) : std::string_view(n).substr(n_slash + 1);
    if (n_key.size() == key.size() && name_distance(n_key, key) == 0 && n != name) same_key.push_back(&n);
  }
  if (!same_key.empty()) {
    std::string list;
    for (const auto* n : same_key) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", *n);
    return message + fmt::format("; it has {}, in another group", list);
  }
  const std::string group = name.substr(0, slash == std::string::npos ? 0 : slash + 1);
  std::vector<std::pair<std::size_t, const std::string*>> near;
  for (const auto& n : names)
    if (!group.empty() && n.starts_with(group)) near.emplace_back(name_distance(n, name), &n);
  const bool in_group = !near.empty();
  if (!in_group)
    for (const auto& n : names) near.emplace_back(name_distance(n, name), &n);
  std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  near.erase(std::unique(near.begin(), near.end(), [](const auto& a, const auto& b) { return *a.second == *b.second; }),
             near.end());
  if (near.size() > 3) near.resize(3);
  std::string list;
  for (const auto& [distance, n] : near) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", *n);
  return message + fmt::format("; the nearest {}: {}",
                               in_group ? fmt::format("in `{}`", group.substr(0, group.size() - 1)) : "of its fields",
                               list);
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
    if (!index_of(name)) return std::unexpected(parameter_error("remove", no_field_message(name, names)));
  }
  for (const auto& [name, value] : change.set) {
    if (!index_of(name)) return std::unexpected(parameter_error("set", no_field_message(name, names)));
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
  auto report = pellucora_metadata::read_metadata(run.env.tools, input, run.cancel);
  if (!report) return std::unexpected(edit_error_from_engine(report.error()));
  pellucora_metadata::keep_orientation_only(report->entries);
  report->drop_unlisted = true;
  return write_result(input, run.output_folder, " (no metadata)", *report, run.env.tools, run.cancel);
}

std::expected<fs::path, EditError> run_metadata_edit(const EditRun& run) {
  const fs::path& input = run.files.front();
  const auto* change = run.edit.get_if<picture::MetadataChange>();
  if (!change) return std::unexpected(EditError::failed("the edit is not a metadata change"));
  auto report = pellucora_metadata::read_metadata(run.env.tools, input, run.cancel);
  if (!report) return std::unexpected(edit_error_from_engine(report.error()));
  if (auto applied = apply_metadata_change(*change, report->entries); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  report->drop_unlisted = change->remove_all;
  report->without_camera = change->remove_camera;
  return write_result(input, run.output_folder, " (edited)", *report, run.env.tools, run.cancel);
}

}  // namespace pellucora_ops
