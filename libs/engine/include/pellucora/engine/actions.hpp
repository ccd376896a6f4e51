#pragma once
/// The action catalogue: everything the program offers on a file, in the fixed
/// order every listing uses, and the small tests applied to its entries.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pellucora/core/kinds.hpp"
#include "pellucora/engine/builtin_route.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_engine {

/// The ring of the window app that shows an entry.
enum class ActionCategory : std::uint8_t { Convert, Tools, Actions };

/// How many files an editor takes.
enum class InputCount : std::uint8_t { One, Several, Any };

/// The file actions of the window app ("act.copy_path" .. "act.extract").
enum class FileAction : std::uint8_t { CopyPath, Reveal, Terminal, CopyTo, MoveTo, Zip, Extract };

/// A hardware encoder that can stand in for the software one.
struct HardwareVariant {
  std::string_view encoder;
  std::vector<std::string_view> args;  ///< a complete replacement template
};

/// A conversion or one-step tool run. Template words "{in}" and "{out}" stand
/// for the input paths and the output path; every other word is passed as is.
struct ConversionJob {
  std::optional<HardwareVariant> hardware;
  std::optional<std::string_view> ext;      ///< none: the result keeps the input's extension
  std::optional<std::string_view> encoder;  ///< the FFmpeg encoder the template depends on
  std::string_view suffix;                  ///< " (rotated)"; empty for conversions
  std::vector<std::string_view> args;       ///< LibreOffice: at most one word, its conversion target
  std::vector<std::string_view> needs;      ///< capabilities needed besides the encoder
  pellucora_core::Tool tool = pellucora_core::Tool::Builtin;
  bool per_page = false;
  bool several_inputs = false;
  /// How the program does the job itself, for the inputs its own code reads
  /// (`builtin_route` decides per input); none: always the tool.
  std::optional<BuiltinRoute> builtin;
};

/// An edit done in an editor of the window app (the command line runs the
/// matching edit instead).
struct EditorSpec {
  std::string_view editor;
  std::vector<std::string_view> needs;
  std::optional<pellucora_core::Tool> tool;
  InputCount inputs = InputCount::One;
};

/// Job, File or Editor, in that order.
using ActionKind = std::variant<ConversionJob, FileAction, EditorSpec>;

/// One entry of the catalogue.
struct Action {
  ActionKind kind;
  std::string_view id;
  std::string_view icon;
  std::vector<pellucora_core::FileKind> accepts;
  std::optional<std::string_view> label;
  ActionCategory category = ActionCategory::Convert;

  const ConversionJob* job() const { return std::get_if<ConversionJob>(&kind); }
  const EditorSpec* editor() const { return std::get_if<EditorSpec>(&kind); }
  const FileAction* file_action() const { return std::get_if<FileAction>(&kind); }
  bool accepts_kind(pellucora_core::FileKind k) const;
};

/// The 85 entries in catalogue order: 45 conversions, 33 tools and edits, 7 file actions.
const std::vector<Action>& actions();
/// The same table under its catalogue name.
extern const std::vector<Action>& ACTIONS;

/// The entry whose id equals the text byte for byte, or null.
const Action* find_action(std::string_view id);

/// The job as it will run here: the hardware template when FFmpeg lacks the
/// software encoder but has the hardware one; otherwise unchanged. FFmpeg's
/// abilities are read only for a job that has a hardware template.
ConversionJob effective_job(const ConversionJob& job, const pellucora_tools::Capabilities& capabilities);

/// Whether the entry can run with the tools found on this computer. Built-in
/// jobs are judged by their route, not here, and so are false.
bool is_available(const Action& action, const pellucora_tools::ToolPaths& paths);

/// `build_tool_args` of a catalogue job's tool and template (`input_format`: FFmpeg's
/// reader for the input, when the program knows better than FFmpeg's guess).
std::vector<std::string> recipe_args(const ConversionJob& job, std::span<const std::filesystem::path> inputs,
                                     const std::filesystem::path& output, std::string_view input_format = {});

/// True when running this conversion on the file would give the format it already has.
bool same_format(const Action& action, const std::filesystem::path& path);

}  // namespace pellucora_engine
