/*
 * Checks a compress record and turns it into options, tests whether a made file missed its size
 * target, and words sizes for messages. compress_options refuses contradicting or out-of-range
 * fields and encodes the picture resize as one number; compress_over_target derives those options
 * again from the edit and compares the output's size on disk with a byte target worked out from
 * the input's size; over_target_text turns that pair into text and adds decimals until the two
 * sizes read differently.
 */
#include "pellucora/ops/compress.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "pellucora/platform/text.hpp"

namespace pellucora_ops {

// Quotes a refused number back to the user in the parameter messages below.
std::string plain_number(double value) {
  return pellucora_platform::decimal_text(value, pellucora_platform::DecimalForm::Plain);
}

std::expected<CompressOptions, EditError> compress_options(const Compress& record) {
  CompressOptions options;
  // Two targets at once are refused before either one is range-checked, and the error is filed
  // under `target_mb`.
  if (record.target_percent && record.target_mb) {
    return std::unexpected(EditError::bad_parameter("target_mb", "give `target_percent` or `target_mb`, not both"));
  }
  if (record.target_percent) {
    const double p = *record.target_percent;
    // The negated test also refuses NaN, because every comparison with NaN is false: 4.9 and 96
    // fail, while 5 and 95 pass.
    if (!(p >= 5.0 && p <= 95.0)) {
      return std::unexpected(EditError::bad_parameter("target_percent", plain_number(p) + ": use 5 to 95"));
    }
    options.target = {CompressTarget::Kind::Percent, p};
  } else if (record.target_mb) {
    const double mb = *record.target_mb;
    // `isfinite` refuses infinity and NaN; the second test refuses 0 and negative sizes.
    if (!(std::isfinite(mb) && mb > 0.0)) {
      return std::unexpected(EditError::bad_parameter("target_mb", plain_number(mb) + ": must be more than 0"));
    }
    options.target = {CompressTarget::Kind::Megabytes, mb};
  }
  // `pictures` holds the picture resize: 0 for none, 1 for halving, 16 or more for a longest-side
  // limit; 2 to 15 never come out, since a smaller `max_side` is refused.
  if (record.max_side) {
    // `half` together with `max_side` is refused here; `half` alone goes to the else branch and
    // gives 1.
    if (record.half) return std::unexpected(EditError::bad_parameter("half", "give `max_side` or `half`, not both"));
    if (*record.max_side < 16) {
      return std::unexpected(
          EditError::bad_parameter("max_side", fmt::format("{}: use 16 pixels or more", *record.max_side)));
    }
    options.pictures = *record.max_side;
  } else {
    options.pictures = record.half ? 1 : 0;
  }
  if (record.video_height) {
    if (*record.video_height < 16) {
      return std::unexpected(
          EditError::bad_parameter("video_height", fmt::format("{}: use 16 pixels or more", *record.video_height)));
    }
    // Clearing the lowest bit rounds an odd height down to an even one, e.g. 721 becomes 720;
    // since the least allowed height is 16, the result is never below 16.
    options.video_height = *record.video_height & ~std::uint32_t{1};
  }
  options.strong = record.strong;
  return options;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> compress_over_target(const Edit& edit,
                                                                            const std::filesystem::path& input,
                                                                            const std::filesystem::path& output) {
  const auto* record = edit.get_if<Compress>();
  // Any other edit has no size target to miss.
  if (!record) return std::nullopt;
  auto options = compress_options(*record);
  // Options that fail to check, or no target at all, give nullopt, which callers read as "not
  // over".
  if (!options || options->target.kind == CompressTarget::Kind::None) return std::nullopt;
  std::error_code ec;
  const auto input_size = std::filesystem::file_size(input, ec);
  if (ec) return std::nullopt;
  // For example, `target_mb` 2.5 gives 2,500,000 bytes, and 50 percent of a 3,000,000-byte input
  // gives 1,500,000.
  double target = options->target.kind == CompressTarget::Kind::Megabytes
                      ? options->target.value * 1'000'000.0
                      : options->target.value * static_cast<double>(input_size) / 100.0;
  std::uint64_t target_bytes = 0;
  // As a double this literal rounds to 2^64, and turning a double at or above that into uint64 is
  // undefined, so such targets clamp to the largest value; zero or negative ones stay 0.
  if (target >= 18446744073709551615.0) {
    target_bytes = std::numeric_limits<std::uint64_t>::max();
  } else if (target > 0) {
    target_bytes = static_cast<std::uint64_t>(target);
  }
  // If the output's size cannot be read, the result is nullopt as well, so a failed size query
  // never reports a miss.
  const auto output_size = std::filesystem::file_size(output, ec);
  if (ec) return std::nullopt;
  // Only a strictly larger output counts as a miss; one equal to the target fits.
  if (output_size > target_bytes) return std::make_pair(static_cast<std::uint64_t>(output_size), target_bytes);
  return std::nullopt;
}

namespace {

// A size with `extra` more decimals than its unit usually has.
std::string byte_size_text(std::uint64_t bytes, int extra) {
  // Units are decimal (1000 bytes to a KB): 1500 bytes with `extra` 0 give "1.5 KB", and 2,345,678
  // bytes give "2.35 MB".
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  if (bytes < 1'000'000) return fmt::format("{:.{}f} KB", static_cast<double>(bytes) / 1000.0, 1 + extra);
  return fmt::format("{:.{}f} MB", static_cast<double>(bytes) / 1'000'000.0, 2 + extra);
}

}  // namespace

// The public form uses each unit's usual number of decimals.
std::string byte_size_text(std::uint64_t bytes) { return byte_size_text(bytes, 0); }

// For example, 1,234,567 against 1,230,000 reads "1.23 MB" for both at first; one more decimal
// gives "1.235 MB, over the 1.230 MB target".
std::string over_target_text(std::uint64_t bytes, std::uint64_t target_bytes) {
  // Two sizes that round alike would read as no miss at all: more digits
  // until they differ (at most to the byte, which KB with three decimals is).
  for (int extra = 0; extra <= 4; ++extra) {
    std::string size = byte_size_text(bytes, extra), target = byte_size_text(target_bytes, extra);
    if (size != target) return fmt::format("{}, over the {} target", size, target);
  }
  // This is reached only when even the widest form could not tell the two apart, as for two equal
  // counts.
  return fmt::format("{} bytes, over the {} bytes target", bytes, target_bytes);
}

}  // namespace pellucora_ops
