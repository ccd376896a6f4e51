#pragma once
/// One file's failure inside a batch or a tool call, and why it failed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "pellucora/core/engine_error.hpp"

namespace pellucora_engine {

/// Why one file of a batch failed; the text is its JSON `reason`.
enum class FailReason : std::uint8_t { Failed, MissingConverter, Unsupported, NotStarted };

/// "failed", "missing_converter", "unsupported", "not_started".
std::string_view fail_reason_text(FailReason reason);

struct FileFailure {
  std::string message;
  FailReason reason = FailReason::Failed;
};

FileFailure file_failure(FailReason reason, std::string message);

/// The result of one file's job: the made path (a file, or a folder of pages), or why not.
using FileOutcome = std::expected<std::filesystem::path, FileFailure>;

/// An engine error as a file's failure: ToolNotFound is missing_converter,
/// Cancelled not_started with "cancelled", Failed its message alone.
FileFailure file_failure_from_engine(const pellucora_core::EngineError& error);

/// Called inside a catch block: the exception that ended one file's job as that
/// file's failure, so the batch or the server goes on. An allocation that failed
/// is "not enough memory to convert this file"; any other exception gives its
/// own text.
FileFailure file_failure_from_exception();

/// Runs one file's job and turns an exception that leaves it into the file's
/// failure. Whatever the job holds (its temporary file, its reserved final
/// name) is released on the way out, before the failure is returned.
template <typename Job>
FileOutcome guarded_file_job(Job&& job) {
  try {
    return std::forward<Job>(job)();
  } catch (...) {
    return std::unexpected(file_failure_from_exception());
  }
}

}  // namespace pellucora_engine
