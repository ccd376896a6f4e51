#pragma once
// What every tool call shares: the context prepared once per call, the readers
// of the common arguments, the choice of output folder, the engine's file job,
// the per-file loop and the answer `ToolReport`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

namespace pellucora_cli::mcp {

namespace fs = std::filesystem;
using json = nlohmann::json;

/// A message saying why a call (or one file of it) did not do what was asked.
template <typename T>
using Result = std::expected<T, std::string>;

/// Prepared once per call and handed to the tool functions.
struct CallContext {
  pellucora_settings::Output output;  ///< the settings' output rule
  pellucora_tools::ToolPaths tools;
  pellucora_core::CancelFlag cancel;  ///< set when the server stops
};

/// The text under `key`, or "`{key}` is missing".
Result<std::string> text_argument(const json& arguments, std::string_view key);
/// The items of `files` as paths, or "`files` holds paths as text".
Result<std::vector<fs::path>> path_texts(const json& items);
/// The validated `files` list (absolute and existing, in the order given).
Result<std::vector<fs::path>> file_arguments(const json& arguments, bool required);
/// The `output_dir` folder, created with its parents; none when not given.
Result<std::optional<fs::path>> output_dir_argument(const json& arguments);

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

/// The work of one input: the made path, or the message of its failure.
using FileWork = std::function<Result<fs::path>(const fs::path& input)>;
/// Runs after a successful input, before its warnings and path are recorded.
using AfterMade = std::function<void(const fs::path& input, const fs::path& made, ToolReport& report)>;

/// Runs `work` on each input in turn; one failing input never stops the
/// others. Fails with "`{label}` made nothing. {file}: {error}; ..." when no
/// input made anything.
Result<json> collect_per_file(std::string_view label, const std::vector<fs::path>& inputs, const FileWork& work,
                              const AfterMade& after = nullptr);

/// A path is absolute here when it starts at the root.
bool is_absolute_path(const fs::path& path);

}  // namespace pellucora_cli::mcp
