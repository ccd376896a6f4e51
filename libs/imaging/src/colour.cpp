/*
 * Shared pixel helpers: clipping a rectangle to a picture, making a canvas filled with one colour
 * within the one-picture memory limit, and getting an 8-bit RGBA copy of any picture.
 */
#include "pellucora/imaging/colour.hpp"

#include <algorithm>

#include "pellucora/codec/pixels.hpp"

namespace pellucora_imaging {

using pellucora_codec::Picture;
using pellucora_codec::PixelLayout;

PixelRect clamp_rect(PixelRect rect, std::uint32_t width, std::uint32_t height) {
  PixelRect out;
  // The origin is pinned inside the bounds first, so the subtractions below cannot wrap. Example:
  // x 90, w 20 in width 100 gives w 10, and x 120 gives x 100, w 0.
  out.x = std::min(rect.x, width);
  out.y = std::min(rect.y, height);
  out.w = std::min(width - out.x, rect.w);
  out.h = std::min(height - out.y, rect.h);
  return out;
}

std::expected<Picture, std::string> make_canvas(std::uint64_t width, std::uint64_t height, Rgba fill) {
  if (width == 0 || height == 0) return std::unexpected(std::string("the canvas would be empty"));
  const std::uint64_t limit = pellucora_codec::kDecodeMemoryLimit;
  // Divides instead of multiplying so the byte count cannot overflow before it is compared.
  if (width > 0xFFFFFFFFull || height > 0xFFFFFFFFull || width > limit / 4 / height) {
    return std::unexpected("the canvas of " + std::to_string(width) + " x " + std::to_string(height) +
                           " pixels would need more than " + std::to_string(limit / (1024 * 1024)) +
                           " MiB, the most one picture may take");
  }
  Picture canvas;
  canvas.width = static_cast<std::uint32_t>(width);
  canvas.height = static_cast<std::uint32_t>(height);
  canvas.layout = PixelLayout::Rgba8;
  canvas.data.resize(width * height * 4);
  std::uint8_t* out = canvas.data.data();
  for (std::uint64_t i = 0; i < width * height; ++i) std::memcpy(out + i * 4, &fill, 4);
  return canvas;
}

Picture as_rgba8(const Picture& picture) {
  if (picture.layout == PixelLayout::Rgba8) return picture;
  return pellucora_codec::convert_layout(picture, PixelLayout::Rgba8);
}

}  // namespace pellucora_imaging
