#include "tool_call.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "call_support.hpp"
#include "edit_tools.hpp"
#include "file_tools.hpp"
#include "pellucora/engine/failure.hpp"
#include "pellucora/ops/edit.hpp"
#include "pellucora/settings/data_folders.hpp"
#include "pellucora/settings/settings.hpp"
#include "pellucora/tools/discovery.hpp"
#include "tool_list.hpp"

namespace pellucora_cli::mcp {
namespace {

CallContext prepare_call(const pellucora_core::CancelFlag& cancel) {
  CallContext context;
  context.cancel = cancel;
  context.tools = pellucora_tools::discover_tools(pellucora_settings::tools_cache_path());
  // Settings are read anew at every call so a change made in the window app
  // applies to the next one; unreadable settings mean the default rule.
  if (auto path = pellucora_settings::settings_path())
    if (auto settings = pellucora_settings::load_settings(*path)) context.output = settings->output;
  return context;
}

CallOutcome run_file_tool(const std::string& name, const json& arguments, const CallContext& context) {
  if (name == "list_operations") {
    auto files = file_arguments(arguments, false);
    if (!files) return std::unexpected(files.error());
    return list_operations_tool(*files, context);
  }
  if (name == "inspect") {
    auto files = file_arguments(arguments, true);
    if (!files) return std::unexpected(files.error());
    return inspect_tool(*files, context);
  }
  if (name == "convert") {
    auto to = text_argument(arguments, "to");
    if (!to) return std::unexpected(to.error());
    auto files = file_arguments(arguments, true);
    if (!files) return std::unexpected(files.error());
    auto output_dir = output_dir_argument(arguments);
    if (!output_dir) return std::unexpected(output_dir.error());
    return convert_tool(context, *files, *output_dir, *to);
  }
  if (name == "run_operation") {
    auto operation = text_argument(arguments, "operation");
    if (!operation) return std::unexpected(operation.error());
    return run_operation_tool(context, *operation, arguments);
  }
  // zip and extract
  auto files = file_arguments(arguments, true);
  if (!files) return std::unexpected(files.error());
  auto output_dir = output_dir_argument(arguments);
  if (!output_dir) return std::unexpected(output_dir.error());
  if (name == "zip") return zip_tool(context, *files, *output_dir);
  return extract_tool(context, *files, *output_dir);
}

}  // namespace

namespace {

CallOutcome call_tool_unguarded(const std::string& name, const nlohmann::json& arguments, bool open_editor,
                                const pellucora_core::CancelFlag& cancel) {
  // Held until the call returns, on every path; whether another holder has it
  // does not matter: the call runs either way.
  auto busy = pellucora_settings::take_busy_lock();

  enum class Kind { Edit, File, Editor } kind;
  if (pellucora_ops::find_edit_entry(name)) {
    kind = Kind::Edit;
  } else if (std::ranges::find(kFileTools, name) != std::end(kFileTools)) {
    kind = Kind::File;
  } else if (open_editor && name == "open_editor") {
    kind = Kind::Editor;
  } else {
    return std::unexpected(fmt::format("no tool `{}`", name));
  }

  const CallContext context = prepare_call(cancel);
  switch (kind) {
    case Kind::File: return run_file_tool(name, arguments, context);
    case Kind::Editor: {
      auto tool = text_argument(arguments, "tool");
      if (!tool) return std::unexpected(tool.error());
      auto files = file_arguments(arguments, false);
      if (!files) return std::unexpected(files.error());
      return open_editor_tool(*tool, *files);
    }
    case Kind::Edit: {
      auto files = file_arguments(arguments, true);
      if (!files) return std::unexpected(files.error());
      auto output_dir = output_dir_argument(arguments);
      if (!output_dir) return std::unexpected(output_dir.error());
      return edit_tool(name, arguments, *files, *output_dir, context);
    }
  }
  return std::unexpected(fmt::format("no tool `{}`", name));
}

}  // namespace

CallOutcome call_tool(const std::string& name, const nlohmann::json& arguments, bool open_editor,
                      const pellucora_core::CancelFlag& cancel) {
  // An exception (memory running out, say) fails this call alone; the server
  // goes on serving the others.
  CallOutcome outcome = std::unexpected(std::string());
  try {
    outcome = call_tool_unguarded(name, arguments, open_editor, cancel);
  } catch (...) {
    outcome = std::unexpected(pellucora_engine::file_failure_from_exception().message);
  }
  // An app reads the system's words; its error numbers mean nothing there.
  if (!outcome) return std::unexpected(without_os_error(std::move(outcome.error())));
  if (outcome->is_object())
    if (auto failed = outcome->find("failed"); failed != outcome->end() && failed->is_array())
      for (auto& item : *failed)
        if (auto error = item.find("error"); error != item.end() && error->is_string())
          *error = without_os_error(error->get<std::string>());
  return outcome;
}

}  // namespace pellucora_cli::mcp
