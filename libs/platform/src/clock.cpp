/*
 * Reads the system clock as nanoseconds and splits them into seconds and truncated milliseconds
 * through one shared helper.
 */
#include "pellucora/platform/clock.hpp"

#include <chrono>

namespace pellucora_platform {

UnixTime unix_time_from_nanos(std::int64_t nanos) {
  if (nanos < 0) return {};
  // 1'234'567'890 ns gives 1 s and 234 ms.
  return UnixTime{nanos / 1'000'000'000, static_cast<std::uint32_t>((nanos % 1'000'000'000) / 1'000'000)};
}

UnixTime now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return unix_time_from_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace pellucora_platform
