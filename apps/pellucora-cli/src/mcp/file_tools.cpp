#include "mcp/file_tools.hpp"

#include <fmt/format.h>

#include "cli_form.hpp"
#include "listing.hpp"
#include "pellucora/containers/archive.hpp"
#include "pellucora/containers/zip.hpp"
#include "pellucora/core/progress.hpp"
#include "planner.hpp"
#include "progress_output.hpp"
#include "run_action.hpp"

namespace pellucora_cli::mcp {

using pellucora_engine::Action;

ActionTool tool_for_action(const Action& action, const CliForm& form) {
  switch (form.kind) {
    case CliForm::Kind::Convert: {
      const auto* job = action.job();
      if (job && action.category == pellucora_engine::ActionCategory::Convert && job->suffix.empty() && job->ext)
        return {"convert", std::string(*job->ext)};
      return {"run_operation", std::nullopt};
    }
    case CliForm::Kind::Compress: return {"compress", std::nullopt};
    case CliForm::Kind::Strip: return {"strip_metadata", std::nullopt};
    case CliForm::Kind::Merge: return {"pdf_merge", std::nullopt};
    case CliForm::Kind::Edit: {
      std::string name(form.words);
      for (char& c : name)
        if (c == ' ') c = '_';
      return {name, std::nullopt};
    }
    case CliForm::Kind::Zip: return {"zip", std::nullopt};
    case CliForm::Kind::Extract: return {"extract", std::nullopt};
    case CliForm::Kind::NoCommand:
    case CliForm::Kind::NotForTerminal: return {"open_editor", std::nullopt};
  }
  return {"open_editor", std::nullopt};
}

Result<json> list_operations_tool(const std::vector<fs::path>& files, const CallContext& context) {
  const json listing = operations_json(files, context.tools);
  json operations = json::array();
  if (auto ops = listing.find("operations"); ops != listing.end() && ops->is_array()) {
    for (const auto& entry : *ops) {
      if (!entry.is_object()) continue;
      auto id = entry.find("id");
      if (id == entry.end() || !id->is_string()) continue;
      const Action* action = pellucora_engine::find_action(id->get_ref<const std::string&>());
      if (!action) continue;
      const ActionTool tool = tool_for_action(*action, cli_form(*action));
      json op = json::object();
      op["id"] = std::string(action->id);
      op["name"] = entry.contains("name") ? entry["name"] : json(nullptr);
      op["tool"] = tool.tool;
      if (tool.to) op["to"] = *tool.to;
      if (auto accepts = entry.find("accepts"); accepts != entry.end()) op["accepts"] = *accepts;
      if (auto available = entry.find("available"); available != entry.end() && *available == false)
        op["available"] = false;
      operations.push_back(std::move(op));
    }
  }
  return json{{"files", files.size()}, {"operations", std::move(operations)}};
}

Result<json> inspect_tool(const std::vector<fs::path>& files, const CallContext& context) {
  json entries = json::array();
  std::size_t i = 0;
  for (auto entry : inspect_files(files, context.tools)) {
    if (!entry.is_object()) entry = json::object();
    if (i < files.size()) entry["file"] = display_path(files[i]);
    entries.push_back(std::move(entry));
    ++i;
  }
  return json{{"files", std::move(entries)}};
}

Result<fs::path> run_action_for_tool(const pellucora_tools::ToolPaths& tools, const Action& action,
                                     const fs::path& input, const fs::path& folder) {
  // Nothing sets this flag: a started run goes to its end.
  pellucora_core::CancelFlag cancel;
  auto outcome = run_action_on_file(action, input, folder, tools, cancel, [](std::optional<float>) {});
  if (!outcome) return std::unexpected(outcome.error().message);
  return *outcome;
}

Result<json> convert_tool(const CallContext& context, const std::vector<fs::path>& files,
                          const std::optional<fs::path>& output_dir, std::string_view to) {
  std::string target(to);
  std::size_t dots = 0;
  while (dots < target.size() && target[dots] == '.') ++dots;
  target.erase(0, dots);
  for (char& c : target)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return collect_per_file("convert", files, [&](const fs::path& input) -> Result<fs::path> {
    auto action = plan_conversion(input, target, context.tools);
    if (!action) return std::unexpected(action.error().message);
    return run_action_for_tool(context.tools, **action, input, folder_for_input(context, output_dir, input));
  });
}

Result<json> run_operation_tool(const CallContext& context, const std::string& operation, const json& arguments) {
  const Action* action = pellucora_engine::find_action(operation);
  if (!action) return std::unexpected(fmt::format("no operation `{}`; call list_operations", operation));
  const CliForm form = cli_form(*action);
  if (form.kind != CliForm::Kind::Convert)
    return std::unexpected(
        fmt::format("`{}` has its own tool: call `{}`", operation, tool_for_action(*action, form).tool));
  auto files = file_arguments(arguments, true);
  if (!files) return std::unexpected(files.error());
  auto output_dir = output_dir_argument(arguments);
  if (!output_dir) return std::unexpected(output_dir.error());
  return collect_per_file(operation, *files, [&](const fs::path& input) {
    return run_action_for_tool(context.tools, *action, input, folder_for_input(context, *output_dir, input));
  });
}

Result<json> zip_tool(const CallContext& context, const std::vector<fs::path>& files,
                      const std::optional<fs::path>& output_dir) {
  auto made = pellucora_containers::zip_paths(files, folder_for_all_files(context, output_dir, files));
  if (!made) return std::unexpected(made.error().message);
  ToolReport report;
  report.tool = "zip";
  report.outputs.push_back(display_path(*made));
  return report.to_json();
}

Result<json> extract_tool(const CallContext& context, const std::vector<fs::path>& files,
                          const std::optional<fs::path>& output_dir) {
  return collect_per_file("extract", files, [&](const fs::path& input) -> Result<fs::path> {
    auto made = pellucora_containers::extract_archive(input, folder_for_input(context, output_dir, input));
    if (!made) return std::unexpected(made.error().message);
    return *made;
  });
}

}  // namespace pellucora_cli::mcp
