#pragma once
/// The errors that end a whole command, and the exit codes. One file's failure
/// inside a batch is the engine's FileFailure.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "pellucora/engine/failure.hpp"

namespace pellucora_cli {

using pellucora_engine::fail_reason_text;
using pellucora_engine::FailReason;
using pellucora_engine::file_failure;
using pellucora_engine::FileFailure;

/// An error that ends a command. kind and code are one of three fixed pairs:
/// "usage" 2, "no_input" 3, "output" 1.
struct CliError {
  std::string message;
  std::string kind;
  std::uint8_t code = 2;
};

/// A wrong command line: kind "usage", exit code 2.
CliError usage_error(std::string message);
/// Nothing to work on: kind "no_input", exit code 3.
CliError no_input_error(std::string message);
/// The output folder cannot be made: kind "output", exit code 1.
CliError output_error(std::string message);
/// "{path}: {error}" as a usage error.
CliError usage_path_error(const std::filesystem::path& path, std::string_view error);

/// Prints the error as main reports it: the JSON object on standard output when
/// `json_requested`, then "pellucora-cli: {message}" on standard error.
/// Returns the exit code.
int report_cli_error(const CliError& error, bool json_requested);

/// Process exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoInput = 3;
inline constexpr int kExitMissingConverter = 4;
inline constexpr int kExitInterrupted = 130;

}  // namespace pellucora_cli
