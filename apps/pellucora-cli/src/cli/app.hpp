#pragma once
/// The whole life of a pellucora-cli process, and the services main shares.
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_cli {

/// Runs the program with the process arguments; returns the exit code.
int run_main(int argc, char** argv);

/// The external tools, found with the tools.cache of the local data folder.
pellucora_tools::ToolPaths load_tool_paths();

}  // namespace pellucora_cli
