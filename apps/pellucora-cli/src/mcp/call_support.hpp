#pragma once
// What every tool call shares: the context prepared once per call, the readers
// of the common arguments, the choice of output folder, the engine's file job,
// the per-file loop and the answer `ToolReport`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellucora/core/progress.hpp"
#include "pellucora/engine/file_job.hpp"
#include "pellucora/settings/settings.hpp"
#include "pellucora/tools/tool_paths.hpp"
#include "protocol.hpp"

namespace pellucora_cli::mcp {

namespace fs = std::filesystem;
using json = nlohmann::json;

/// A message saying why a call (or one file of it) did not do what was asked.
template <typename T>
using Result = std::expected<T, std::string>;

/// The folders a call made for its results (deepest first), and the output
/// folders it writes into. Calls run side by side and may share a folder that
/// one of them made: while a call holds a folder, no other call's clean-up
/// takes it away; the hold ends with the call (or this object).
struct MadeFolders {
  std::vector<fs::path> made;
  std::vector<fs::path> held;

  MadeFolders();
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders();
};

/// For a server that ends while calls still run: removes the folders every
/// living call made that are empty now, deepest first, whoever holds them.
void remove_empty_folders_of_all_calls();

/// Prepared once per call and handed to the tool functions.
struct CallContext {
  pellucora_settings::Output output;  ///< the settings' output rule
  pellucora_tools::ToolPaths tools;
  pellucora_core::CancelFlag cancel;  ///< set when the server stops
  CallProgress progress;              ///< empty when the app asked for none
  /// What the call made of its output folders: those it leaves empty go at its end.
  std::shared_ptr<MadeFolders> made_folders = std::make_shared<MadeFolders>();

  /// The progress of the run on input `index` of `count`, as the call's
  /// progress; empty when the app asked for none.
  pellucora_core::ProgressFn run_progress(std::size_t index, std::size_t count) const;
};

/// Ends the call's hold on its folders, then removes those it made and left
/// empty, deepest first; stops at the first that holds something, cannot go,
/// or is held by a call still running.
void remove_if_empty(MadeFolders& folders);

/// Removes the made files and folders an answer names in `outputs` (absolute
/// paths only); true when it names any.
bool remove_outputs(const json& answer);

/// A call that made something keeps its folders (and its hold on them) until
/// the server knows whether its answer is wanted: the app may give it up as it
/// ends, and then the folders it made go after its results.
void keep_folders_until_answered(const pellucora_core::CancelFlag& cancel, std::shared_ptr<MadeFolders> folders);
/// The server's word on the call of `cancel`: given up, its folders left empty
/// go; else they stay and its hold ends. Nothing for a call that kept none.
void settle_call_folders(const pellucora_core::CancelFlag& cancel, bool given_up);

/// The text under `key`; "`{key}` is missing" when it is absent or null, and
/// the type it takes when it holds another ("`to` must be a text, not a list").
Result<std::string> text_argument(const json& arguments, std::string_view key);
/// The items of `files` as paths, or "`files` holds paths as text".
Result<std::vector<fs::path>> path_texts(const json& items);
/// What a path that names nothing does to a call: it fails the whole call
/// (the tools that make one answer from all files), or is kept for the tool
/// to answer for it alone.
enum class MissingFiles { FailTheCall, KeepForTheTool };
/// The validated `files` list (absolute, and existing unless kept, in the order given).
Result<std::vector<fs::path>> file_arguments(const json& arguments, bool required,
                                             MissingFiles missing = MissingFiles::FailTheCall);
/// The `output_dir` folder, created with its parents; none when not given.
/// The folders it made are added to `made`.
Result<std::optional<fs::path>> output_dir_argument(const json& arguments, MadeFolders* made = nullptr);

/// Where the results of `input` go, made with its parents when missing (a
/// folder of the settings may not exist yet, as `output_dir` may not), or why
/// it cannot be made.
Result<fs::path> folder_for_input(const CallContext& context, const std::optional<fs::path>& output_dir,
                                  const fs::path& input);
/// Where one result made from all inputs goes, made likewise.
Result<fs::path> folder_for_all_files(const CallContext& context, const std::optional<fs::path>& output_dir,
                                      const std::vector<fs::path>& inputs);

/// The text with every " (os error N)" taken out: the answers give the
/// system's words without its number.
std::string without_os_error(std::string text);

/// "`{path}` is not an absolute path; pass the full path" when it is not.
std::optional<std::string> relative_path_error(const fs::path& path);

/// Runs the engine's job on the inputs into the folder: the made path, or the
/// message of its failure (an exception included).
Result<fs::path> run_job(const CallContext& context, const pellucora_engine::FileJob& job,
                         std::span<const fs::path> inputs, const fs::path& folder,
                         const pellucora_core::ProgressFn& progress = {});

/// The answer of the tools that make files.
struct ToolReport {
  std::string tool;
  std::vector<std::string> outputs;  ///< made paths as shown
  json failed = json::array();       ///< {file, error}
  json warnings = json::array();     ///< {file, warning}
  json over_target = json::array();  ///< {output, bytes, target_bytes}

  /// The JSON answer: `failed`, `warnings` and `over_target` only when not empty.
  json to_json() const;
  /// Records the warnings kept for the made path, then the path itself.
  void add_output(const fs::path& made);
};

/// The work of one input, with the progress of its run: the made path, or the
/// message of its failure.
using FileWork = std::function<Result<fs::path>(const fs::path& input, const pellucora_core::ProgressFn& progress)>;
/// Runs after a successful input, before its warnings and path are recorded.
using AfterMade = std::function<void(const fs::path& input, const fs::path& made, ToolReport& report)>;

/// Runs `work` on each input in turn; one failing input never stops the
/// others, and an input that is missing, a folder or no regular file fails
/// alone without it. Fails with "`{label}` made nothing. {file}: {error}; ..."
/// when no input made anything. `progress` hears the inputs done (and the
/// runs' fractions) of the count of inputs.
Result<json> collect_per_file(std::string_view label, const std::vector<fs::path>& inputs, const FileWork& work,
                              const AfterMade& after = nullptr, const CallProgress& progress = {});

/// Why an input cannot be a tool's input file: "no such file", "a folder, not
/// a file" or "not a regular file"; none for a regular file.
std::optional<std::string> input_problem(const fs::path& input);

/// A path is absolute here when it starts at the root.
bool is_absolute_path(const fs::path& path);

}  // namespace pellucora_cli::mcp
