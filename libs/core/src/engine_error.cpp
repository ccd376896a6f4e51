/*
 * Builds EngineError values and turns them into user-facing messages. The factories fill in a
 * kind, a text, a tool name and an error code. engine_error_message picks the wording by kind and
 * puts names inside backticks. failed_builtin attributes a failure to the program itself.
 */
#include "pellucora/core/engine_error.hpp"

#include <fmt/format.h>

#include "pellucora/platform/text.hpp"

namespace pellucora_core {

EngineError EngineError::failed(std::string message, std::string_view tool) {
  return EngineError{Kind::Failed, std::move(message), std::string(tool), {}};
}

EngineError EngineError::tool_not_found(Tool tool) {
  return EngineError{Kind::ToolNotFound, std::string(tool_display_name(tool)), {}, {}};
}

EngineError EngineError::not_a_file(const std::filesystem::path& path) {
  // The path's bytes are converted lossily, so a name that is not UTF-8 still yields text.
  return EngineError{Kind::NotAFile, pellucora_platform::lossy_utf8(path.string()), {}, {}};
}

EngineError EngineError::cancelled() { return EngineError{Kind::Cancelled, {}, {}, {}}; }

EngineError EngineError::io(std::error_code code) {
  // For a code with value 2, the text reads "<system message> (os error 2)". The code is kept
  // alongside for later inspection.
  return EngineError{Kind::Io, fmt::format("{} (os error {})", code.message(), code.value()), {}, code};
}

EngineError EngineError::io(std::string message, std::error_code code) {
  return EngineError{Kind::Io, std::move(message), {}, code};
}

std::string engine_error_message(const EngineError& e) {
  using K = EngineError::Kind;
  switch (e.kind) {
    case K::UnknownOperation: return fmt::format("unknown operation `{}`", e.text);
    case K::NotAConversion: return fmt::format("operation `{}` is not a conversion job", e.text);
    case K::ToolNotFound: return fmt::format("required tool `{}` was not found", e.text);
    case K::NotAFile: return fmt::format("`{}` is not a regular file", e.text);
    case K::Failed: return fmt::format("{} failed: {}", e.tool, e.text);
    case K::Cancelled: return "cancelled";
    case K::InvalidSettings: return fmt::format("settings are invalid: {}", e.text);
    case K::SettingsParse: return fmt::format("could not parse settings: {}", e.text);
    case K::SettingsWrite: return fmt::format("could not serialize settings: {}", e.text);
    // Io text is already a complete message and is shown as is.
    case K::Io: return e.text;
  }
  // Reached only for a kind value outside the enumerators; it falls back to the raw text.
  return e.text;
}

EngineError failed_builtin(std::string message) {
  return EngineError::failed(std::move(message), "Pellucora");
}

}  // namespace pellucora_core
