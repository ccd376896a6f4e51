#pragma once
/// The texts that help, version and notices print.
#include <optional>
#include <string>
#include <string_view>

#include "args.hpp"

namespace pellucora_cli {

/// The help text of a topic (none: the main help). Ends with one newline.
std::string_view command_help(std::optional<Command> topic);

/// "pellucora-cli 0.1.0\n".
inline constexpr std::string_view kVersionText = "pellucora-cli 0.1.0\n";

/// The licence notices, followed by FFmpeg's licence and source texts when they
/// lie beside the program (in "tools" or "../Resources").
std::string notices_text();

/// The same, with the program's folder given (for tests); none leaves the
/// fixed text unchanged.
std::string notices_text_for(const std::optional<std::string>& program_folder);

/// The fixed notices text alone.
std::string_view fixed_notices_text();

}  // namespace pellucora_cli
