#include "pellucora/engine/failure.hpp"

#include <fmt/format.h>

namespace pellucora_engine {

using pellucora_core::EngineError;

std::string_view fail_reason_text(FailReason reason) {
  switch (reason) {
    case FailReason::Failed: return "failed";
    case FailReason::MissingConverter: return "missing_converter";
    case FailReason::Unsupported: return "unsupported";
    case FailReason::NotStarted: return "not_started";
  }
  return "failed";
}

FileFailure file_failure(FailReason reason, std::string message) {
  return FileFailure{std::move(message), reason};
}

FileFailure file_failure_from_engine(const EngineError& error) {
  switch (error.kind) {
    case EngineError::Kind::ToolNotFound:
      return file_failure(FailReason::MissingConverter,
                          fmt::format("this needs {}, which was not found (see `pellucora-cli tools`)", error.text));
    case EngineError::Kind::Failed: return file_failure(FailReason::Failed, error.text);
    case EngineError::Kind::Cancelled: return file_failure(FailReason::NotStarted, "cancelled");
    default: return file_failure(FailReason::Failed, pellucora_core::engine_error_message(error));
  }
}

}  // namespace pellucora_engine
