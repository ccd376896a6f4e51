/*
 * Picks the catalogue actions that fit a set of files, and turns a request for a target extension
 * into one conversion action or a failure that says why. `applicable_actions` filters the
 * catalogue by ring, by how many files there are, by file kind, by whether a file is already in
 * the target format, and by whether an external tool or a builtin route can do the work.
 * `plan_conversion` builds on that list. When nothing matches, it searches the catalogue again to
 * tell "already that format", "program missing" and "not supported" apart, and it lists the
 * targets the file can reach. `job_tool`, `edit_tool` and `edit_starts_no_program` report which
 * external program an action or an edit would start.
 */
#include "pellucora/engine/planner.hpp"

#include <fmt/format.h>

#include "pellucora/engine/operations.hpp"
#include "pellucora/engine/routes.hpp"
#include "pellucora/ops/edit.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/tools/heif.hpp"

namespace pellucora_engine {

using pellucora_tools::ToolPaths;

// Returns pointers into `actions()` in catalogue order. With an empty set, most rows still pass,
// because the per-file loop has nothing to reject. Only rows that need one or several files drop
// out: jobs with `several_inputs`, and editors of kind One or Several.
std::vector<const Action*> applicable_actions(ActionCategory ring, const std::vector<std::filesystem::path>& files,
                                              const ToolPaths& tools) {
  std::vector<const Action*> out;
  const std::size_t n = files.size();
  for (const Action& a : actions()) {
    if (a.category != ring) continue;
    // A job that joins files needs at least two of them.
    if (const auto* job = a.job(); job && job->several_inputs && n < 2) continue;
    if (const auto* ed = a.editor()) {
      // An editor of one file runs on each file of a set, one by one.
      if (ed->inputs == InputCount::One && n == 0) continue;
      if (ed->inputs == InputCount::Several && n < 2) continue;
    }
    // Every file must pass three checks. Its kind must be accepted, it must not already be in the
    // action's format, and either the action's tool is available or a builtin route reads that
    // file. One failing file drops the action for the whole set.
    bool ok = true;
    for (const auto& f : files) {
      if (!a.accepts_kind(pellucora_core::file_kind(f)) || same_format(a, f) ||
          !(is_available(a, tools) || builtin_route(a, f, tools))) {
        ok = false;
        break;
      }
    }
    if (ok) out.push_back(&a);
  }
  return out;
}

std::expected<const Action*, FileFailure> plan_conversion(const std::filesystem::path& input,
                                                          std::string_view target, const ToolPaths& tools) {
  // Computed once and used twice: first to find a match, then to build the list of advised
  // targets.
  const auto applicable = applicable_actions(ActionCategory::Convert, {input}, tools);
  for (const Action* a : applicable) {
    const auto* job = a->job();
    // The first applicable row whose extension matches wins, so catalogue order decides between
    // matching rows.
    if (job && job->ext && pellucora_core::extensions_match(*job->ext, target)) return a;
  }
  // Reached only when no row matched, because `same_format` had already removed the row for the
  // file's own extension.
  if (pellucora_core::extensions_match(pellucora_core::lowercase_extension(input), target)) {
    return std::unexpected(file_failure(FailReason::Unsupported, fmt::format("it is already {}", target)));
  }
  const auto kind = pellucora_core::file_kind(input);
  const std::string_view kind_text = pellucora_core::file_kind_text(kind);
  // A HEIF-family image gets its own missing-program message when heif_convert is absent. AVIF
  // files are left to the general checks below.
  if (kind == pellucora_core::FileKind::Image && !tools.heif_convert && pellucora_tools::is_heif_family(input) &&
      pellucora_core::lowercase_extension(input) != "avif") {
    return std::unexpected(file_failure(FailReason::MissingConverter, pellucora_tools::heif_missing_text(input)));
  }
  // This second pass ignores availability. A row of the right kind and target exists here, so only
  // its program is missing. `effective_job` names the tool that the row would use with the present
  // capabilities.
  for (const Action& a : actions()) {
    if (a.category != ActionCategory::Convert || !a.accepts_kind(kind)) continue;
    const auto* job = a.job();
    if (!job || !job->ext || !pellucora_core::extensions_match(*job->ext, target)) continue;
    const auto tool = effective_job(*job, tools.capabilities).tool;
    return std::unexpected(file_failure(
        FailReason::MissingConverter,
        fmt::format("{} to {} needs {}, {}", kind_text, target, pellucora_core::tool_display_name(tool),
                    pellucora_tools::missing_tool_text(tools, tool))));
  }
  // Only targets that run on this very file are advised: a video without
  // sound goes to no sound format.
  const bool silent_video = is_silent_video(input, tools);
  // Comma-separated extensions, such as "png, jpg, webp", or "nothing" when none fit.
  std::string list;
  for (const Action* a : applicable) {
    const auto* job = a->job();
    if (!job || !job->ext) continue;
    if (silent_video && operation_needs_sound(*a)) continue;
    if (!list.empty()) list += ", ";
    list += *job->ext;
  }
  if (list.empty()) list = "nothing";
  return std::unexpected(
      file_failure(FailReason::Unsupported, fmt::format("{} files cannot be converted to {} (this one can go to: {})",
                                                        kind_text, pellucora_platform::echo_value(target), list)));
}

// Gives nullopt when the action is not a job, or when a builtin route will handle this file, since
// then no external program starts.
std::optional<pellucora_core::Tool> job_tool(const Action& action, const std::filesystem::path& file,
                                             const ToolPaths& tools) {
  const auto* job = action.job();
  if (!job || builtin_route(action, file, tools)) return std::nullopt;
  return effective_job(*job, tools.capabilities).tool;
}

std::optional<pellucora_core::Tool> edit_tool(std::string_view edit_id) {
  const auto* entry = pellucora_ops::find_edit_entry(edit_id);
  if (!entry) return std::nullopt;
  return entry->tool;
}

// True only for a known edit that has no tool and whose kinds are all Pdf. An entry with an empty
// kind list gives false.
bool edit_starts_no_program(std::string_view edit_id) {
  const auto* entry = pellucora_ops::find_edit_entry(edit_id);
  if (!entry || entry->tool || entry->kinds.empty()) return false;
  for (auto kind : entry->kinds) {
    if (kind != pellucora_core::FileKind::Pdf) return false;
  }
  return true;
}

}  // namespace pellucora_engine
