/*
 * Builds FileFailure values, a message paired with a FailReason, from a plain reason, from an
 * engine error or from the exception being handled, and names each reason with a fixed snake_case
 * tag.
 */
#include "pellucora/engine/failure.hpp"

#include <fmt/format.h>

#include <new>
#include <stdexcept>

namespace pellucora_engine {

using pellucora_core::EngineError;

std::string_view fail_reason_text(FailReason reason) {
  switch (reason) {
    case FailReason::Failed: return "failed";
    case FailReason::MissingConverter: return "missing_converter";
    case FailReason::Unsupported: return "unsupported";
    case FailReason::NotStarted: return "not_started";
  }
  // Reached only for a value outside the four enumerators; it falls back to the Failed tag.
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
    // Other kinds take the core library's general message for the error.
    default: return file_failure(FailReason::Failed, pellucora_core::engine_error_message(error));
  }
}

FileFailure file_failure_from_exception() {
  try {
    // Rethrows the exception being handled, so this must be called from inside a catch block; with
    // none active, the program terminates.
    throw;
  } catch (const std::bad_alloc&) {
    return file_failure(FailReason::Failed, "not enough memory to convert this file");
  } catch (const std::length_error&) {
    // A container asked for more than it can ever hold: a size taken from the file.
    return file_failure(FailReason::Failed, "not enough memory to convert this file");
  } catch (const std::exception& e) {
    // An empty what() text is replaced by "failed" so the message is never blank.
    const std::string_view what = e.what();
    return file_failure(FailReason::Failed, what.empty() ? std::string("failed") : std::string(what));
  } catch (...) {
    return file_failure(FailReason::Failed, "failed");
  }
}

}  // namespace pellucora_engine
