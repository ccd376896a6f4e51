#pragma once
/// JSON text as the program prints it: keys in byte order (nlohmann's std::map),
/// two-space indentation, invalid UTF-8 replaced rather than thrown.
#include <nlohmann/json.hpp>
#include <string>

namespace pellucora_core {

/// Pretty text with two-space indentation and a final newline.
inline std::string json_pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

/// One-line text, for protocol messages.
inline std::string json_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pellucora_core
