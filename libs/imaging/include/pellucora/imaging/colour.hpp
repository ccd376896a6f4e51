#pragma once
/// The colour and box types shared by the picture edits.
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>

#include "pellucora/codec/picture.hpp"

namespace pellucora_imaging {

/// A colour of four bytes with straight alpha (255 opaque), laid out exactly
/// like one pixel of an RGBA picture at 8 bits per channel.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};
static_assert(sizeof(Rgba) == 4);

/// A box in pixels: its top-left corner and its size. It may reach beyond the
/// picture; every user clamps it.
struct PixelRect {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

/// The box cut to a width x height picture (empty when it lies outside).
PixelRect clamp_rect(PixelRect rect, std::uint32_t width, std::uint32_t height);

/// A new RGBA picture of that size with every pixel set to `fill`, or a
/// message when the picture would exceed the memory one picture may take.
std::expected<pellucora_codec::Picture, std::string> make_canvas(std::uint64_t width, std::uint64_t height,
                                                                 Rgba fill);

/// The picture as 8-bit RGBA (a copy when it is in another layout).
pellucora_codec::Picture as_rgba8(const pellucora_codec::Picture& picture);

/// Rounds halves away from zero and clamps to a byte.
inline std::uint8_t to_byte(float value) {
  if (!(value > 0.0f)) return 0;  // also NaN
  if (value >= 255.0f) return 255;
  return static_cast<std::uint8_t>(value + 0.5f);
}

inline Rgba pixel_at(const pellucora_codec::Picture& p, std::uint32_t x, std::uint32_t y) {
  Rgba c;
  std::memcpy(&c, p.data.data() + (std::size_t{y} * p.width + x) * 4, 4);
  return c;
}

}  // namespace pellucora_imaging
