#pragma once
/// The checked parameters of the `compress` edit, and whether a result missed
/// its size target.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "pellucora/ops/edit.hpp"

namespace pellucora_ops {

/// The size a compressed result must fit.
struct CompressTarget {
  enum class Kind : std::uint8_t { Megabytes, Percent, None };
  Kind kind = Kind::None;
  double value = 0.0;
  friend bool operator==(const CompressTarget&, const CompressTarget&) = default;
};

/// The `compress` parameters as the compress planner takes them.
struct CompressOptions {
  CompressTarget target;
  /// 0: pictures keep their size; 1: half the width and height; 16 or more: the longest side.
  std::uint32_t pictures = 0;
  /// 0: video keeps its height; else an even number of at least 16.
  std::uint32_t video_height = 0;
  bool strong = false;
  friend bool operator==(const CompressOptions&, const CompressOptions&) = default;
};

/// Checks the record: both targets, a percent outside 5 to 95, a size not above
/// 0, `max_side` with `half`, sides below 16 pixels are BadParameter errors.
std::expected<CompressOptions, EditError> compress_options(const Compress& record);

/// For a `compress` edit with a target: (result size, target size) in bytes when
/// the result is larger than its target; none otherwise or when a size cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> compress_over_target(const Edit& edit,
                                                                            const std::filesystem::path& input,
                                                                            const std::filesystem::path& output);

/// "999 bytes", "1.0 KB" (to 999,999 bytes), "1.23 MB": decimal units.
std::string byte_size_text(std::uint64_t bytes);

/// "{size}, over the {target} target", each size by `byte_size_text`, with more
/// decimals when the two would read the same ("96.95 KB, over the 96.90 KB target").
std::string over_target_text(std::uint64_t bytes, std::uint64_t target_bytes);

/// A real number as messages print it: plain decimals, fewest digits, no
/// exponent, no fraction when whole ("120", "2.5", "0.0001", "NaN", "inf").
std::string plain_number(double value);

}  // namespace pellucora_ops
