#pragma once
/// The main loop of every command that makes files: plan, expand FILES, run one
/// job per file on worker threads (or once for all), print, exit code.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "args.hpp"
#include "cli_error.hpp"
#include "pellucora/engine/dispatch.hpp"
#include "pellucora/ops/edit.hpp"

namespace pellucora_cli {

using pellucora_engine::FileOutcome;

/// What is done to each file.
struct JobPlan {
  enum class Kind : std::uint8_t { ConvertTo, RunAction, Compress, Extract, Edit, Zip };
  Kind kind = Kind::ConvertTo;
  const pellucora_engine::Action* action = nullptr;  ///< RunAction
  std::string edit_id;                               ///< Compress and Edit: the edit the request names
  std::string edit_words;                            ///< the same as the command line says it: `audio normalize`
  /// Compress and Edit: the request read once for the whole batch, or why it
  /// cannot be read (each file then fails with that message).
  pellucora_ops::EditRead edit = std::unexpected(std::string());
};

/// One file's result, in FILES order.
struct FileResult {
  std::filesystem::path input;
  FileOutcome outcome;
  bool started = true;  ///< false: its turn never came (a stop, --fail-fast)
};

/// The edit request of `compress` from the command line's compress choices.
nlohmann::json compress_edit(const CliArgs& args);

/// Folders a run made for `-o`, deepest first.
using MadeFolders = std::vector<std::filesystem::path>;

/// Makes the `-o` folder with its missing parents; the folders it made, or why
/// the option cannot be used (empty, a file, a path through a file, no right).
std::expected<MadeFolders, CliError> make_output_folder(const std::filesystem::path& folder);

/// Removes the folders a run made and left empty, deepest first; stops at the
/// first that holds something.
void remove_if_empty(const MadeFolders& folders);

/// Warns on standard error, once for each, of the files `expand_files` left out
/// for being named again.
void warn_repeated(const std::vector<std::filesystem::path>& repeated);

/// The plan of a file command, or the usage error of `run`, `--params` or the edit.
std::expected<JobPlan, CliError> plan_batch(const CliArgs& args);

/// The `-o` folder when given, else the input's parent, else ".".
std::filesystem::path output_folder_for(const CliArgs& args, const std::filesystem::path& input);

/// Runs a file command to its end: the exit code, or the error that stopped it
/// before anything was made.
std::expected<int, CliError> run_batch(const CliArgs& args);

/// Exit code of finished results: 130 when Ctrl+C stopped a file (or came
/// before any), 0 when none failed (a Ctrl+C as the last job ended included:
/// what is printed is kept and done), 4 when every failure is a missing
/// converter, else 1.
int batch_exit_code(const std::vector<FileResult>& results, bool cancelled);

/// The batch document printed with --json.
nlohmann::json batch_json(const CliArgs& args, const std::vector<FileResult>& results,
                          const std::vector<std::optional<std::pair<std::uint64_t, std::uint64_t>>>& over,
                          const std::vector<std::vector<std::string>>& warnings);

}  // namespace pellucora_cli
