#pragma once
/// A whole file mapped for reading, that costs memory only for the pages read
/// and never faults the process: where the file is cut short by someone else
/// while mapped, the pages past its new end read as zeros instead of raising
/// SIGBUS, and `cut_short` says so, so that the reader fails rather than
/// trusts what it read.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace pellucora_platform {

class GuardedMap {
 public:
  /// Maps the regular file at `path` (an empty file gives an empty view).
  static std::expected<GuardedMap, std::error_code> open(const std::filesystem::path& path);

  GuardedMap(GuardedMap&& other) noexcept;
  GuardedMap& operator=(GuardedMap&&) = delete;
  GuardedMap(const GuardedMap&) = delete;
  ~GuardedMap();

  std::string_view view() const noexcept { return {static_cast<const char*>(data_), size_}; }
  /// Whether a page of the view was read after the file had lost it.
  bool cut_short() const noexcept;

 private:
  GuardedMap() = default;
  void* data_ = nullptr;
  std::size_t size_ = 0;
  int slot_ = -1;
};

}  // namespace pellucora_platform
