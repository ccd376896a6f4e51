#pragma once
/// The precise system time, split the way log lines show it.
#include <cstdint>

namespace pellucora_platform {

struct UnixTime {
  std::int64_t seconds = 0;      ///< whole seconds since 1970-01-01 00:00 UTC
  std::uint32_t milliseconds = 0;  ///< of the current second, truncated
};

/// Now, to the millisecond; 0.000 for a clock set before 1970.
UnixTime now_unix();

/// Splits nanoseconds since 1970 into seconds and truncated milliseconds;
/// a negative value gives 0.000.
UnixTime unix_time_from_nanos(std::int64_t nanos);

}  // namespace pellucora_platform
