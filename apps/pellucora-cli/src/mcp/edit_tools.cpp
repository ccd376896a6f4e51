/*
 * Turns a tool call into a catalogue edit and runs it, or opens the window app on one of its
 * editors. `edit_tool` drops `files` and `output_dir` from the arguments and reads the rest as an
 * edit request. It then checks what the edit needs and that any file named in its parameters is
 * absolute. Last, it runs the engine's file job, either once over all files into one folder or
 * once per file through `collect_per_file`. `open_editor_tool` checks the editor against the
 * actions' editors, finds the app and starts it detached without waiting.
 */
#include "edit_tools.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "pellucora/core/display.hpp"
#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/progress.hpp"
#include "pellucora/engine/actions.hpp"
#include "pellucora/ops/compress.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/platform/process.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_cli::mcp {

using pellucora_core::display_path;
namespace {

/// The program's name on this system (no ".exe" here).
constexpr const char* kWindowApp = "pellucora";
constexpr const char* kEditorNote = "The editor window is open on the user's screen; the user finishes there.";

// Gives an errno value as the engine's message for an I/O error with that generic code, so these
// answers word it as other I/O failures are worded.
std::string system_error_text(int err) {
  return pellucora_core::engine_error_message(
      pellucora_core::EngineError::io(std::error_code(err, std::generic_category())));
}

// A file named in the parameters is read as `files` are: only by its full
// path, never against the server's own working folder.
std::optional<std::string> relative_parameter_path(const pellucora_ops::Edit& edit) {
  namespace ops = pellucora_ops;
  // Each edit kind returns at once, so only the first kind that matches is checked; a subtitles
  // edit gives back its own result, even when that is none.
  if (const auto* subtitles = edit.get_if<ops::av::VideoSubtitles>())
    return relative_path_error(fs::path(subtitles->file));
  // A frame without an image names no file and passes.
  if (const auto* frame = edit.get_if<ops::picture::ImageFrame>(); frame && frame->image)
    return relative_path_error(*frame->image);
  if (const auto* annotate = edit.get_if<ops::picture::ImageAnnotate>()) {
    for (const auto& mark : annotate->marks) {
      // Only picture marks carry a path; the first relative one fails the whole call.
      if (const auto* picture = std::get_if<ops::picture::mark::Picture>(&mark.shape))
        if (auto relative = relative_path_error(picture->path)) return relative;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<json> edit_tool(std::string_view name, const json& arguments, const std::vector<fs::path>& files,
                       const std::optional<fs::path>& output_dir, const CallContext& context) {
  // An arguments value that is not an object becomes an empty request, so the edit is read from
  // its name alone.
  json request = arguments.is_object() ? arguments : json::object();
  request.erase("files");
  request.erase("output_dir");
  request["edit"] = std::string(name);
  // Taken before the request is moved into `read_edit`, which then owns it.
  const auto needs = pellucora_ops::unmet_needs(request);
  auto edit = pellucora_ops::read_edit(std::move(request));
  // Parameters that do not parse are reported before anything the edit still needs.
  if (!edit) return std::unexpected(fmt::format("`{}`: the parameters do not fit: {}", name, edit.error()));
  // Without what the edit needs, every file would fail alike, or come back unchanged.
  if (!needs.empty())
    return std::unexpected(fmt::format("`{}` needs {} in its arguments", name, pellucora_ops::needs_text(needs)));
  if (auto relative = relative_parameter_path(*edit)) return std::unexpected(std::move(*relative));

  const auto fonts = pellucora_ops::edit_fonts(edit->id());
  pellucora_engine::FileJob job;
  job.kind = pellucora_engine::FileJob::Kind::Edit;
  // Points at the local `edit`, which lives until this function returns, past every `run_job`
  // below.
  job.edit = &edit;
  job.fonts = fonts;

  const auto& entry = pellucora_ops::edit_entry(*edit);
  // An edit that takes many files makes one result from all of them; its progress counts as one
  // run of one.
  if (entry.many) {
    auto folder = folder_for_all_files(context, output_dir, files);
    if (!folder) return std::unexpected(fmt::format("`{}` made nothing. {}", name, folder.error()));
    auto made = run_job(context, job, files, *folder, context.run_progress(0, 1));
    if (!made) return std::unexpected(fmt::format("`{}` made nothing. {}", name, made.error()));
    ToolReport report;
    report.tool = std::string(name);
    report.outputs.push_back(display_path(*made));
    return report.to_json();
  }
  // Records the output's size and its target when the compress check reports the output is over
  // the target.
  auto over_target = [&](const fs::path& input, const fs::path& made, ToolReport& report) {
    if (auto sizes = pellucora_ops::compress_over_target(*edit, input, made))
      report.over_target.push_back(
          {{"output", display_path(made)}, {"bytes", sizes->first}, {"target_bytes", sizes->second}});
  };
  return collect_per_file(
      name, files,
      [&](const fs::path& input, const pellucora_core::ProgressFn& progress) -> Result<fs::path> {
        // Each input gets its own folder under the settings unless `output_dir` was given.
        auto folder = folder_for_input(context, output_dir, input);
        if (!folder) return folder;
        // A span over this one input.
        return run_job(context, job, {&input, 1}, *folder, progress);
      },
      over_target, context.progress);
}

std::optional<fs::path> find_window_app() {
  std::vector<fs::path> places;
  // This program's own folder is searched first, then only the absolute PATH entries; a relative
  // entry would be read against the server's working folder.
  if (auto self = pellucora_platform::current_exe()) places.push_back(self->parent_path());
  for (auto& dir : pellucora_platform::search_path_entries())
    if (dir.is_absolute()) places.push_back(std::move(dir));
  return pellucora_platform::find_executable(kWindowApp, places);
}

Result<json> open_editor_tool(const std::string& tool, const std::vector<fs::path>& files) {
  std::string_view editor = tool;
  // The "edit." prefix is optional; 5 is its length.
  if (editor.starts_with("edit.")) editor.remove_prefix(5);
  bool known = false;
  for (const auto& action : pellucora_engine::actions())
    if (const auto* e = action.editor(); e && e->editor == editor) known = true;
  if (!known) return std::unexpected(fmt::format("no editor `{}`", pellucora_platform::echo_value(tool)));

  auto program = find_window_app();
  // An app that cannot be found is reported with the words for "no such file".
  if (!program) return std::unexpected(fmt::format("cannot open the Pellucora app: {}", system_error_text(ENOENT)));
  std::vector<std::string> args = {"edit", std::string(editor)};
  for (const auto& f : files) args.push_back(f.string());
  if (auto err = pellucora_platform::start_detached(*program, args))
    return std::unexpected(fmt::format("cannot open the Pellucora app: {}", system_error_text(err.value())));
  return json{{"opened", std::string(editor)},
              {"files", files.size()},
              {"note", kEditorNote}};
}

}  // namespace pellucora_cli::mcp
