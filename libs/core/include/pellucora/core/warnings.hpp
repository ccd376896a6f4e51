#pragma once
/// The process-wide list of per-file warnings: notes that do not fail a file
/// but must reach the user next to its result. Shared by all worker threads.
#include <filesystem>
#include <string>
#include <vector>

#include "pellucora/core/engine_error.hpp"

namespace pellucora_core {

struct Warning {
  std::filesystem::path file;  ///< the result the warning is about
  std::string message;
};

/// The list keeps at most this many entries; the oldest go first.
inline constexpr std::size_t kMaxWarnings = 256;

/// Appends the entries under the lock, then trims the list to its last 256.
void append_warnings(std::vector<Warning> entries);
void append_warning(std::filesystem::path file, std::string message);

/// Removes and returns, in order, the messages of every entry about `file`.
std::vector<std::string> take_warnings(const std::filesystem::path& file);

/// Equal when the texts are identical, or their components are equal one by one:
/// "/" and "\" both separate, repeated separators, "." components and a trailing
/// separator do not count, nor does a drive letter's case; names' case does.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

/// The fallback's success; Cancelled when it was cancelled; else the first error.
template <typename T>
EngineResult<T> or_fallback(EngineResult<T> fallback, EngineError first) {
  if (fallback) return fallback;
  if (fallback.error().kind == EngineError::Kind::Cancelled) return fallback;
  return std::unexpected(std::move(first));
}

/// Writes the text as the whole file (created or truncated). Failure: Io.
EngineResult<void> write_text_file(const std::filesystem::path& path, std::string_view text);

}  // namespace pellucora_core
