#pragma once
// The `mcp` command: serves the Model Context Protocol to an AI app over
// standard input and output until the app closes standard input.

namespace pellucora_cli::mcp {

/// Runs the MCP server on the calling thread until standard input ends.
/// `open_editor` offers the `open_editor` tool (the `--open-editor` switch).
/// Returns the exit status: 0 for a normal end, 1 when the server could not
/// start or its initialization failed (both reported to the log file and to
/// standard error). `main` takes no busy lock for this command: every tool
/// call takes it for itself.
int run_mcp_server(bool open_editor);

}  // namespace pellucora_cli::mcp
