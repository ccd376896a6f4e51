#include "tool_call.hpp"

#include <fmt/format.h>

#include "call_support.hpp"
#include "pellucora/engine/failure.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/settings/data_folders.hpp"
#include "pellucora/settings/settings.hpp"
#include "pellucora/tools/discovery.hpp"
#include "tool_list.hpp"

namespace pellucora_cli::mcp {
namespace {

CallContext prepare_call(const pellucora_core::CancelFlag& cancel, const CallProgress& progress) {
  CallContext context;
  context.cancel = cancel;
  context.progress = progress;
  context.tools = pellucora_tools::discover_tools(pellucora_settings::tools_cache_path());
  // Settings are read anew at every call so a change made in the window app
  // applies to the next one; unreadable settings mean the default rule.
  if (auto path = pellucora_settings::settings_path())
    if (auto settings = pellucora_settings::load_settings(*path)) context.output = settings->output;
  return context;
}

CallOutcome call_tool_unguarded(const std::string& name, const nlohmann::json& arguments, bool open_editor,
                                const pellucora_core::CancelFlag& cancel, const CallProgress& progress) {
  // Held until the call returns, on every path; whether another holder has it
  // does not matter: the call runs either way.
  auto busy = pellucora_settings::take_busy_lock();

  // Only an offered tool runs: a name that is none of them is refused here.
  const auto tool = find_tool(name, open_editor);
  if (!tool) return std::unexpected(fmt::format("no tool `{}`", pellucora_platform::echo_value(name)));

  const CallContext context = prepare_call(cancel, progress);
  auto outcome = run_tool(*tool, arguments, context);
  // A call stopped while it ran answers for nothing: what it made as the stop
  // came goes first, so that the folders it made for it can go too.
  if (cancel.is_set() && outcome && remove_outputs(*outcome)) outcome = std::unexpected(std::string("cancelled"));
  // A call that failed or was cancelled leaves no empty folder it made; one
  // that made something keeps them until the server knows its answer is wanted.
  if (outcome) keep_folders_until_answered(cancel, context.made_folders);
  else remove_if_empty(*context.made_folders);
  return outcome;
}

}  // namespace

CallOutcome call_tool(const std::string& name, const nlohmann::json& arguments, bool open_editor,
                      const pellucora_core::CancelFlag& cancel, const CallProgress& progress) {
  // An exception (memory running out, say) fails this call alone; the server
  // goes on serving the others.
  CallOutcome outcome = std::unexpected(std::string());
  try {
    outcome = call_tool_unguarded(name, arguments, open_editor, cancel, progress);
  } catch (...) {
    outcome = std::unexpected(pellucora_engine::file_failure_from_exception().message);
  }
  // An app reads the system's words; its error numbers mean nothing there.
  // Every value a message quotes is cut, wherever it was put in: an answer
  // that echoed a hostile request whole would be too long for the app to read.
  auto plain = [](std::string text) {
    return pellucora_platform::cut_quoted_values(without_os_error(std::move(text)));
  };
  if (!outcome) return std::unexpected(plain(std::move(outcome.error())));
  if (outcome->is_object())
    if (auto failed = outcome->find("failed"); failed != outcome->end() && failed->is_array())
      for (auto& item : *failed)
        if (auto error = item.find("error"); error != item.end() && error->is_string())
          *error = plain(error->get<std::string>());
  return outcome;
}

}  // namespace pellucora_cli::mcp
