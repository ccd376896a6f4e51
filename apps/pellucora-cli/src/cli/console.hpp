#pragma once
/// Writing to standard output and standard error. Failures to write are
/// ignored everywhere: a closed pipe must not change what a command does.
#include <nlohmann/json.hpp>
#include <string_view>

namespace pellucora_cli {

/// Writes the bytes to standard output (file descriptor 1), whole, ignoring failures.
void write_stdout(std::string_view text);
/// Writes the bytes to standard error (file descriptor 2), whole, ignoring failures.
void write_stderr(std::string_view text);

/// The JSON value pretty-printed with two-space indentation and a newline, on
/// standard output. Keys come out in byte order.
void print_json(const nlohmann::json& value);

}  // namespace pellucora_cli
