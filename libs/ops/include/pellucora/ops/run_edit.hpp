#pragma once
/// The edit dispatcher: `run_edit` checks an edit against its catalogue row
/// and hands it to the runner of that row.
///
/// How a runner plugs in: write the runner in its own source file with the
/// signature the dispatcher's table in src/edit_runners.cpp adapts to (for the
/// PDF page edits, `run_pdf_pages(record, input, output folder)` and the like,
/// declared in pellucora/ops/pdf_edits.hpp), then add one line to that table.
/// The dispatch logic in src/run_edit.cpp never changes. Until a row has a
/// runner, its edit fails with "`{id}` is not built yet".
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/progress.hpp"
#include "pellucora/draw/fonts.hpp"
#include "pellucora/ops/edit.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_ops {

/// What an edit needs besides its parameters, files and folder. It borrows.
struct EditEnv {
  const pellucora_tools::ToolPaths& tools;
  /// Fonts for text marks: `edit_fonts` of the edit, empty unless its row needs them.
  std::span<const pellucora_draw::FontFace> fonts = {};
  /// How the caller's user calls the edit in messages (`audio normalize` on the
  /// command line); the edit id when empty.
  std::string_view name = {};
};

/// What the runs of the edit `edit_id` draw text with, for the caller to find
/// once and lend to each run through `EditEnv`: the text fonts when its row
/// `needs_fonts`, else none (and none for an unknown id).
std::vector<pellucora_draw::FontFace> edit_fonts(std::string_view edit_id);

/// "sound and video files": the kinds an edit's row takes, in words.
std::string edit_kinds_text(const EditEntry& entry);

/// Runs one edit on its inputs (one file, or all of them for a row with
/// `many`) into `output_folder`, created when missing. Checks, in order: the
/// number of inputs, each input's existence and kind, the row's tool, the
/// cancel flag. Progress gets none at the start and 1.0 on success. The result
/// holds exactly one path: the made file, or the folder of several made files.
std::expected<std::vector<std::filesystem::path>, EditError> run_edit(
    const Edit& edit, std::span<const std::filesystem::path> files, const std::filesystem::path& output_folder,
    const EditEnv& env, const pellucora_core::CancelFlag& cancel, const pellucora_core::ProgressFn& progress);

/// Why the input cannot be edited, when it is not a regular file:
/// "{path}: no such file" when it is missing or a folder, "{path}: not a
/// regular file" for anything else that is there (a FIFO, a device, a socket).
std::optional<EditError> input_file_error(const std::filesystem::path& file);

/// An engine error as an edit error: ToolNotFound -> ToolMissing, Failed ->
/// Failed (the tool dropped), Cancelled -> Cancelled, the rest -> Failed with its text.
EditError edit_error_from_engine(const pellucora_core::EngineError& error);

/// A parameter out of range or contradicting another, on the record field `field`.
EditError parameter_error(std::string_view field, std::string_view message);

/// What every area without a size (a crop, a redaction) is refused with.
inline constexpr std::string_view kAreaWithoutSize = "give a width and height above 0";

/// Everything a runner may use; the inputs are already checked.
struct EditRun {
  const Edit& edit;
  std::span<const std::filesystem::path> files;
  const std::filesystem::path& output_folder;
  const EditEnv& env;
  const pellucora_core::CancelFlag& cancel;
  const pellucora_core::ProgressFn& progress;
};

/// A runner: the one made path, or why not.
using EditRunner = std::expected<std::filesystem::path, EditError> (*)(const EditRun& run);

/// The runner of a catalogue row (src/edit_runners.cpp); never null.
EditRunner edit_runner(std::size_t row);

/// Replaces the runner of a row for the life of the process (null restores the
/// built-in one). For tests that need a runner with a known outcome.
void override_edit_runner(std::size_t row, EditRunner runner);

}  // namespace pellucora_ops
