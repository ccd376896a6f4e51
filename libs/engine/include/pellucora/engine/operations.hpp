#pragma once
/// The operation listing's data: how each catalogue row is run outside the
/// window app (the command-line form and the MCP tool both follow it), the
/// rows a listing shows, and their names.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/engine/actions.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_engine {

struct OperationForm {
  enum class Kind : std::uint8_t {
    Convert,         ///< every job row: `convert` for the Convert ring, `run ID` for the tool jobs
    Compress,        ///< the editor "compress"
    Strip,           ///< the editor "metadata"
    Merge,           ///< the editor "merge_pdf"
    Edit,            ///< a group command and an edit word, in `words`
    Zip,             ///< the file action zip
    Extract,         ///< the file action extract
    NoCommand,       ///< an editor only the window app has
    NotForTerminal,  ///< copy path, reveal, terminal, copy to, move to
  };
  Kind kind = Kind::NoCommand;
  std::string_view words;  ///< for Edit: "video trim" (the edit id with a space for the "_")
};

/// The form of a row. Pure.
OperationForm operation_form(const Action& action);

/// The edit a row runs from a terminal or over MCP ("audio_normalize",
/// "compress", "pdf_merge"); empty for a row that runs none.
std::string operation_edit_id(const Action& action);

/// The row's name in listings: "Convert to {label}" for conversions, else its title.
std::string operation_name(const Action& action);

/// "convert", "tools" or "actions".
std::string_view ring_text(ActionCategory ring);

/// Whether the row works on a file's sound: the sound edits, taking the
/// sound out of a video, and conversions to a sound format.
bool operation_needs_sound(const Action& action);

/// Whether the file is a video, as FFmpeg finds it, with a picture and no
/// sound. False without FFmpeg or for any other kind of file.
bool is_silent_video(const std::filesystem::path& file, const pellucora_tools::ToolPaths& tools);

/// The rows a listing shows, in order. Without files, every row a terminal can
/// run; with files, the rows of each ring (Convert, Tools, Actions) that apply
/// to all of them; none that works on sound when one of them is a video
/// without sound.
std::vector<const Action*> listed_operations(const std::vector<std::filesystem::path>& files,
                                             const pellucora_tools::ToolPaths& tools);

/// Whether the row can run here: built-in jobs always, others when their tool is found.
bool operation_available(const Action& action, const pellucora_tools::ToolPaths& tools);

}  // namespace pellucora_engine
