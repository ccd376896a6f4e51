/*
 * Implements the MCP tools that are not edits. Each takes file paths and a CallContext, calls the
 * engine or containers library, and returns a JSON answer or an error string as a Result.
 * tool_for_action maps a catalogue action and its operation form to the tool an app should call.
 * list_operations_tool and run_operation_tool both use it, so a listing and a redirect name the
 * same tool. Convert, run_operation and extract give collect_per_file a lambda that finds the
 * output folder for one input and then works on that input alone. Zip instead picks one folder for
 * all inputs and makes a single archive.
 */
#include "file_tools.hpp"

#include <fmt/format.h>

#include "pellucora/containers/archive.hpp"
#include "pellucora/containers/zip.hpp"
#include "pellucora/core/display.hpp"
#include "pellucora/core/kinds.hpp"
#include "pellucora/core/progress.hpp"
#include "pellucora/engine/inspect.hpp"
#include "pellucora/engine/operations.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_cli::mcp {

using pellucora_core::display_path;
using pellucora_engine::Action;
using pellucora_engine::OperationForm;

// A Convert-form action maps to the dedicated convert tool only when it is a plain conversion: its
// category is Convert, it adds no suffix to the output name, and it names a target extension,
// which becomes `to`. Any other Convert-form action is reachable only through run_operation with
// its id.
ActionTool tool_for_action(const Action& action, const OperationForm& form) {
  switch (form.kind) {
    case OperationForm::Kind::Convert: {
      const auto* job = action.job();
      if (job && action.category == pellucora_engine::ActionCategory::Convert && job->suffix.empty() && job->ext)
        return {"convert", std::string(*job->ext)};
      return {"run_operation", std::nullopt};
    }
    case OperationForm::Kind::Compress: return {"compress", std::nullopt};
    case OperationForm::Kind::Strip: return {"strip_metadata", std::nullopt};
    case OperationForm::Kind::Merge: return {"pdf_merge", std::nullopt};
    case OperationForm::Kind::Edit: {
      // Edit actions are named after their form words with spaces turned into underscores, so
      // words "crop video" would give the tool name "crop_video".
      std::string name(form.words);
      for (char& c : name)
        if (c == ' ') c = '_';
      return {name, std::nullopt};
    }
    case OperationForm::Kind::Zip: return {"zip", std::nullopt};
    case OperationForm::Kind::Extract: return {"extract", std::nullopt};
    // Forms with no terminal command fall back to opening the editor.
    case OperationForm::Kind::NoCommand:
    case OperationForm::Kind::NotForTerminal: return {"open_editor", std::nullopt};
  }
  // Reached only when form.kind holds a value outside the enumerators; it answers like the
  // no-command cases.
  return {"open_editor", std::nullopt};
}

// Builds one row for each action that listed_operations returns for these files: its id, display
// name, tool and, for a plain convert, the `to` extension. The answer also carries the number of
// files.
Result<json> list_operations_tool(const std::vector<fs::path>& files, const CallContext& context) {
  json operations = json::array();
  for (const Action* action : pellucora_engine::listed_operations(files, context.tools)) {
    const ActionTool tool = tool_for_action(*action, pellucora_engine::operation_form(*action));
    json op = json::object();
    op["id"] = std::string(action->id);
    op["name"] = pellucora_engine::operation_name(*action);
    op["tool"] = tool.tool;
    if (tool.to) op["to"] = *tool.to;
    // Without files the listing is the whole catalogue: each row says what it
    // takes and whether it can run here.
    if (files.empty()) {
      json accepts = json::array();
      for (auto k : action->accepts) accepts.push_back(std::string(pellucora_core::file_kind_text(k)));
      op["accepts"] = std::move(accepts);
      // `available` is written only when false, so a row without the key can run with the
      // context's tools.
      if (!pellucora_engine::operation_available(*action, context.tools)) op["available"] = false;
    }
    operations.push_back(std::move(op));
  }
  return json{{"files", files.size()}, {"operations", std::move(operations)}};
}

// Labels entries by position: the i-th entry gets the i-th path. A non-object entry is replaced by
// an empty object so that `file` can be set, and entries past the number of files get no `file` at
// all.
Result<json> inspect_tool(const std::vector<fs::path>& files, const CallContext& context) {
  json entries = json::array();
  std::size_t i = 0;
  for (auto entry : pellucora_engine::inspect_files(files, context.tools)) {
    if (!entry.is_object()) entry = json::object();
    if (i < files.size()) entry["file"] = display_path(files[i]);
    entries.push_back(std::move(entry));
    ++i;
  }
  return json{{"files", std::move(entries)}};
}

Result<json> convert_tool(const CallContext& context, const std::vector<fs::path>& files,
                          const std::optional<fs::path>& output_dir, std::string_view to) {
  // Normalizes the target: leading dots are dropped and ASCII capitals lowered, so ".JPG" becomes
  // "jpg" and "..Png" becomes "png".
  std::string target(to);
  std::size_t dots = 0;
  while (dots < target.size() && target[dots] == '.') ++dots;
  target.erase(0, dots);
  for (char& c : target)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // One job is built for all files and captured by reference; each call of the lambda runs it on a
  // one-element span holding only that input.
  pellucora_engine::FileJob job;
  job.kind = pellucora_engine::FileJob::Kind::Convert;
  job.to = std::move(target);
  // Progress is asked for only when the app wants it: a video's length is then probed.
  return collect_per_file(
      "convert", files,
      [&](const fs::path& input, const pellucora_core::ProgressFn& progress) -> Result<fs::path> {
        // If no folder can be had, its error becomes this input's result and the job is not run.
        auto folder = folder_for_input(context, output_dir, input);
        if (!folder) return folder;
        return run_job(context, job, {&input, 1}, *folder, progress);
      },
      nullptr, context.progress);
}

// The checks run in order. The id must name an action, and that action must have the Convert form;
// any other form is redirected to the tool that tool_for_action names for it. Only then are
// `files` and `output_dir` read from the raw arguments, so an unknown or misrouted operation is
// refused before any path is examined.
Result<json> run_operation_tool(const CallContext& context, const std::string& operation, const json& arguments) {
  const Action* action = pellucora_engine::find_action(operation);
  // The unknown id goes through echo_value before it is put into the message.
  if (!action)
    return std::unexpected(
        fmt::format("no operation `{}`; call list_operations", pellucora_platform::echo_value(operation)));
  const OperationForm form = pellucora_engine::operation_form(*action);
  if (form.kind != OperationForm::Kind::Convert)
    return std::unexpected(
        fmt::format("`{}` has its own tool: call `{}`", operation, tool_for_action(*action, form).tool));
  auto files = file_arguments(arguments, true, MissingFiles::KeepForTheTool);
  if (!files) return std::unexpected(files.error());
  auto output_dir = output_dir_argument(arguments, context.made_folders.get());
  if (!output_dir) return std::unexpected(output_dir.error());
  pellucora_engine::FileJob job;
  // A RunAction job carries the action itself rather than a target extension, unlike the Convert
  // job of convert_tool.
  job.kind = pellucora_engine::FileJob::Kind::RunAction;
  job.action = action;
  return collect_per_file(
      operation, *files,
      [&](const fs::path& input, const pellucora_core::ProgressFn& progress) -> Result<fs::path> {
        auto folder = folder_for_input(context, *output_dir, input);
        if (!folder) return folder;
        return run_job(context, job, {&input, 1}, *folder, progress);
      },
      nullptr, context.progress);
}

// Makes one archive from all inputs, in a single folder chosen for the whole set, and reports that
// one path. A zip failure's message becomes the tool's error string, and context.cancel is handed
// to zip_paths.
Result<json> zip_tool(const CallContext& context, const std::vector<fs::path>& files,
                      const std::optional<fs::path>& output_dir) {
  auto folder = folder_for_all_files(context, output_dir, files);
  if (!folder) return std::unexpected(folder.error());
  auto made = pellucora_containers::zip_paths(files, *folder, context.cancel);
  if (!made) return std::unexpected(made.error().message);
  ToolReport report;
  report.tool = "zip";
  report.outputs.push_back(display_path(*made));
  return report.to_json();
}

Result<json> extract_tool(const CallContext& context, const std::vector<fs::path>& files,
                          const std::optional<fs::path>& output_dir) {
  return collect_per_file(
      "extract", files,
      [&](const fs::path& input, const pellucora_core::ProgressFn&) -> Result<fs::path> {
        auto folder = folder_for_input(context, output_dir, input);
        if (!folder) return folder;
        // On purpose the contents decide here, not the extension as for the command line's `extract`.
        auto made = pellucora_containers::extract_archive(input, *folder, {}, context.cancel);
        if (!made) return std::unexpected(made.error().message);
        return *made;
      },
      nullptr, context.progress);
}

}  // namespace pellucora_cli::mcp
