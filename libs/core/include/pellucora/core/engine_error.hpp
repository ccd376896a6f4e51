#pragma once
/// The engine's error value and its texts.
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "pellucora/core/kinds.hpp"

namespace pellucora_core {

/// Every engine operation (and the settings code) ends in a result or one of these.
struct EngineError {
  enum class Kind : std::uint8_t {
    UnknownOperation,  ///< text: the id
    NotAConversion,    ///< text: the id
    ToolNotFound,      ///< text: the tool's display name
    NotAFile,          ///< text: the path, shown lossily
    Failed,            ///< text: the message; tool: the display name
    Cancelled,
    InvalidSettings,   ///< text: what is invalid
    SettingsParse,     ///< text: the TOML reader's error
    SettingsWrite,     ///< text: the TOML writer's error
    Io,                ///< text: the full message; code: the system error, if any
  };
  Kind kind = Kind::Io;
  std::string text;
  std::string tool;
  std::error_code code;

  static EngineError failed(std::string message, std::string_view tool);
  static EngineError tool_not_found(Tool tool);
  static EngineError not_a_file(const std::filesystem::path& path);
  static EngineError cancelled();
  /// A system error: "{system message} (os error {code})".
  static EngineError io(std::error_code code);
  /// An I/O error made by the program itself: just the message.
  static EngineError io(std::string message, std::error_code code = {});
};

/// The text of the error, as every front end shows it.
std::string engine_error_message(const EngineError& error);

/// Failed with the tool "Pellucora": a failure of the program's own work.
EngineError failed_builtin(std::string message);

template <typename T>
using EngineResult = std::expected<T, EngineError>;

}  // namespace pellucora_core
