#pragma once
/// How a terminal runs each catalogue row: the pellucora-cli command that does
/// the same work, or none.
#include <cstdint>
#include <string_view>

#include "pellucora/engine/actions.hpp"

namespace pellucora_cli {

struct CliForm {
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
  std::string_view words;  ///< for Edit: "video trim"
};

/// The terminal form of a row. Pure.
CliForm cli_form(const pellucora_engine::Action& action);

/// The example options the listing appends to an edit's words (" --from T --to T"),
/// empty when the words have none.
std::string_view edit_example_options(std::string_view words);

}  // namespace pellucora_cli
