/*
 * Parses colours given as hex text and works out the output size of a resize, turning every bad
 * value into a parameter error named after its field. parse_color accepts six or eight hex digits
 * after optional leading '#' marks. fit_size checks the requested sides against a range, then
 * scales both sides by one exact fraction. scale_size multiplies both sides by a floating factor
 * instead, and refuses any result over the largest side.
 */
#include "pellucora/ops/picture_params.hpp"
#include "pellucora/ops/run_edit.hpp"

#include <cmath>

#include <fmt/format.h>

#include "pellucora/platform/text.hpp"

namespace pellucora_ops {

namespace {

// Returns the value of one hex digit in either case, or -1 for any other character, which
// parse_color treats as failure.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<Rgba, EditError> parse_color(std::string_view field, std::string_view text) {
  // Surrounding whitespace and any number of leading '#' marks are dropped, so "##ff0000" is read
  // like "ff0000".
  std::string_view t = pellucora_platform::trim_ascii(text);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  // The message quotes the text as given, before trimming.
  auto fail = [&] {
    return std::unexpected(parameter_error(field, fmt::format("`{}` is not a colour: write #rrggbb", text)));
  };
  // Six digits give red, green and blue, with alpha left at 255; eight digits also give alpha.
  if (t.size() != 6 && t.size() != 8) return fail();
  std::uint8_t bytes[4] = {0, 0, 0, 255};
  // For "ff8000", i runs 0 to 2 and fills bytes with 255, 128 and 0.
  for (std::size_t i = 0; i < t.size() / 2; ++i) {
    const int hi = hex_digit(t[2 * i]);
    const int lo = hex_digit(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail();
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Rgba{bytes[0], bytes[1], bytes[2], bytes[3]};
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, EditError> fit_size(std::uint32_t width, std::uint32_t height,
                                                                           std::optional<std::uint32_t> to_width,
                                                                           std::optional<std::uint32_t> to_height,
                                                                           std::uint32_t smallest,
                                                                           std::uint32_t largest) {
  // A side that was given must lie within smallest to largest inclusive; an absent side always
  // passes.
  auto check = [&](std::string_view field, std::optional<std::uint32_t> v) -> std::optional<EditError> {
    if (v && (*v < smallest || *v > largest))
      return parameter_error(field, fmt::format("{}: use {} to {} pixels", *v, smallest, largest));
    return std::nullopt;
  };
  if (auto e = check("width", to_width)) return std::unexpected(std::move(*e));
  if (auto e = check("height", to_height)) return std::unexpected(std::move(*e));
  // The factor is kept as the fraction target ÷ side, so a half lands on .5
  // exactly and rounds up (1000 × 1001 ÷ 2000 is 500.5, not 500.4999…).
  std::uint64_t num = 0, den = 1;
  // For 1000 × 500 fitted into 400 × 400: 400 × 500 = 200000 is at most 400 × 1000 = 400000, so
  // the width leads with a factor of 400/1000 and the height becomes 200.
  if (to_width && to_height) {
    // The smaller of w/W and h/H: compare w × H with h × W.
    if (std::uint64_t{*to_width} * height <= std::uint64_t{*to_height} * width) num = *to_width, den = width;
    else num = *to_height, den = height;
  } else if (to_width) {
    num = *to_width, den = width;
  } else if (to_height) {
    num = *to_height, den = height;
  } else {
    // With neither side given, the error is filed under the height field.
    return std::unexpected(parameter_error("height", "give `width`, `height` or both"));
  }
  // den is a source side, and a zero side cannot be divided by; it is reported as passing the
  // largest size.
  if (den == 0) return std::unexpected(parameter_error("height", fmt::format("the result would pass {} pixels", largest)));
  auto side = [&](std::uint32_t s) {
    // Rounds half up in integers as (2·s·num + den) ÷ (2·den), and 2·s·num can pass 64 bits. For s
    // = 1001, num = 1000, den = 2000: (2002000 + 2000) ÷ 4000 = 501.
    const unsigned __int128 v = (2 * static_cast<unsigned __int128>(s) * num + den) / (2 * static_cast<unsigned __int128>(den));
    // Each side is at least one pixel, so a tiny factor never yields zero.
    return std::max<unsigned __int128>(v, 1);
  };
  const auto w = side(width), h = side(height);
  // The side that was not requested can pass largest even when the requested one is in range, as
  // with a very tall, narrow picture.
  if (w > largest || h > largest)
    return std::unexpected(parameter_error("height", fmt::format("the result would pass {} pixels", largest)));
  return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, EditError> scale_size(std::uint32_t width, std::uint32_t height,
                                                                             double factor, std::uint32_t largest) {
  // std::round sends halves away from zero; a zero or negative factor ends at the one-pixel floor.
  auto side = [&](std::uint32_t s) {
    const double v = std::round(static_cast<double>(s) * factor);
    return std::max(v, 1.0);
  };
  const double w = side(width);
  const double h = side(height);
  // NaN compares false: a factor that is not a number is refused too.
  if (!(w <= largest && h <= largest))
    return std::unexpected(parameter_error("height", fmt::format("the result would pass {} pixels", largest)));
  return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

}  // namespace pellucora_ops
