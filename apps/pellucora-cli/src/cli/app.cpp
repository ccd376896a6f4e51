#include "app.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <vector>

#include "args.hpp"
#include "batch.hpp"
#include "cli_error.hpp"
#include "console.hpp"
#include "expand.hpp"
#include "help.hpp"
#include "listing.hpp"
#include "mcp/server.hpp"
#include "pellucora/draw/fonts.hpp"
#include "pellucora/engine/inspect.hpp"
#include "pellucora/office/worker.hpp"
#include "pellucora/platform/process.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/settings/data_folders.hpp"
#include "pellucora/tools/discovery.hpp"

namespace pellucora_cli {

pellucora_tools::ToolPaths load_tool_paths() {
  return pellucora_tools::discover_tools(pellucora_settings::tools_cache_path());
}

namespace {

// `ops` and `inspect` take no -r, so a folder's files are named by a pattern:
// a recursive one, as a plain `*` would take the subfolders too, and quoted,
// so that the program expands it and not a shell that knows no `**`.
CliError listing_input_error(const InputError& e) {
  if (e.kind != InputError::Kind::IsFolder) return cli_error_from_input(e);
  std::string folder = e.argument;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string pattern = folder == "." ? "**/*" : folder == "/" ? "/**/*" : folder + "/**/*";
  std::string quoted = "'";
  for (char c : pattern) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  pattern = quoted + "'";
  return usage_error(fmt::format("{} is a folder; name the files in it, for example {}", e.argument, pattern));
}

std::expected<int, CliError> run_command(const CliArgs& a) {
  const Command cmd = *a.command;
  if (is_file_command(cmd)) return run_batch(a);
  switch (cmd) {
    case Command::Ops: {
      std::vector<std::filesystem::path> repeated;
      auto files = expand_files(a.files, FolderMode::Refuse, &repeated);
      if (!files) return std::unexpected(listing_input_error(files.error()));
      warn_repeated(repeated);
      print_operations(a.json, operations_json(*files, load_tool_paths()));
      return 0;
    }
    case Command::Inspect: {
      std::vector<std::filesystem::path> repeated;
      auto files = expand_files(a.files, FolderMode::Refuse, &repeated);
      if (!files) return std::unexpected(listing_input_error(files.error()));
      warn_repeated(repeated);
      auto entries = pellucora_engine::inspect_files(*files, load_tool_paths());
      nlohmann::json list = nlohmann::json::array();
      // A file that could not be inspected fails the command, as in every other.
      bool failed = false;
      for (auto& e : entries) {
        if (e.is_object() && e.contains("error")) failed = true;
        list.push_back(std::move(e));
      }
      print_inspection(a.json, nlohmann::json{{"files", std::move(list)}});
      return failed ? kExitFailed : 0;
    }
    case Command::Tools:
      print_tools(a.json, tools_json(load_tool_paths()));
      return 0;
    case Command::Notices:
      write_stdout(notices_text());
      return 0;
    case Command::Version:
      write_stdout(kVersionText);
      return 0;
    default: break;
  }
  return 0;
}

}  // namespace

int run_main(int argc, char** argv) {
  pellucora_platform::ignore_sigpipe();

  // Office worker: the office-to-PDF driver starts this program as its worker.
  if (argc >= 2 && std::strcmp(argv[1], "--office-worker") == 0) {
    std::vector<std::string> args(argv + 2, argv + argc);
    std::string out, err;
    const int code = pellucora_office::run_office_worker(args, out, err, pellucora_draw::font_folders());
    write_stdout(out);
    write_stderr(err);
    return code;
  }

  // JSON errors: an error is also printed as JSON when any raw argument is "--json", looked
  // for before parsing so that usage errors are too.
  bool json_requested = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) json_requested = true;
  }

  // Text arguments: each must be valid UTF-8.
  std::vector<std::string> texts;
  for (int i = 1; i < argc; ++i) {
    std::string arg(argv[i]);
    if (!pellucora_platform::is_valid_utf8(arg)) {
      return report_cli_error(
          usage_error(fmt::format("an argument is not valid text: {}", pellucora_platform::lossy_utf8(arg))),
          json_requested);
    }
    texts.push_back(std::move(arg));
  }

  // Parse: the command, its files and options, checked together.
  auto parsed = parse_args(texts);
  if (!parsed) return report_cli_error(parsed.error(), json_requested);
  const CliArgs& a = *parsed;

  // What runs of the program killed outright left behind goes first; this
  // run keeps a journal of its own folders for the same reason.
  pellucora_settings::sweep_debris();
  pellucora_settings::start_debris_journal();
  // The watchdog that ends the tools' own children with us, started with the
  // first tool: most commands on pictures, PDFs and documents start none.
  const bool starts_tools = !a.help_topic && *a.command != Command::Help && *a.command != Command::Version &&
                            *a.command != Command::Notices;
  if (starts_tools) pellucora_platform::arm_group_watchdog();
  struct EndJournal {
    ~EndJournal() { pellucora_settings::end_debris_journal(); }
  } end_journal;

  if (*a.command == Command::Mcp && !a.help_topic) {
    return mcp::run_mcp_server(a.open_editor) == 0 ? 0 : 1;
  }

  // Busy lock: held while the command runs.
  std::expected<int, CliError> result = 0;
  {
    pellucora_settings::BusyLock lock = pellucora_settings::take_busy_lock();
    if (*a.command == Command::Help || a.help_topic) {
      write_stdout(command_help(a.help_topic));
    } else {
      result = run_command(a);
    }
    pellucora_settings::release_busy_lock(std::move(lock));
  }
  if (!result) return report_cli_error(result.error(), json_requested);
  return *result;
}

}  // namespace pellucora_cli
