#pragma once
// One `tools/call`: find the offered tool by its name, prepare what every tool
// needs, and run the tool's own function (`tool_list.hpp`).
#include <string>

#include <nlohmann/json.hpp>

#include "pellucora/core/progress.hpp"
#include "protocol.hpp"

namespace pellucora_cli::mcp {

/// Runs the tool `name` with `arguments`; the answer, or a message. Runs on a
/// worker thread; takes the busy lock for its own duration.
/// The cancel flag stops the call's runs; the server sets it when it stops.
/// `progress`, when set, hears how far the call's runs are.
CallOutcome call_tool(const std::string& name, const nlohmann::json& arguments, bool open_editor,
                      const pellucora_core::CancelFlag& cancel = {}, const CallProgress& progress = {});

}  // namespace pellucora_cli::mcp
