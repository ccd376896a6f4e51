#pragma once
/// Framing a picture: padding, a canvas shape, a backdrop, rounded corners and a shadow.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pellucora/codec/picture.hpp"
#include "pellucora/imaging/colour.hpp"

namespace pellucora_imaging {

/// A backdrop of one colour (its alpha is not used).
struct BackdropColor {
  Rgba color;
};
/// Colour stops from the top-left corner to the bottom-right one (alpha not used);
/// an empty list counts as one white stop.
struct BackdropGradient {
  std::vector<Rgba> stops;
};
/// Another picture scaled to cover the canvas, optionally blurred.
struct BackdropPicture {
  pellucora_codec::Picture picture;
  std::uint32_t blur = 0;
};
using Backdrop = std::variant<BackdropColor, BackdropGradient, BackdropPicture>;

struct FrameSpec {
  Backdrop backdrop = BackdropColor{Rgba{255, 255, 255, 255}};
  std::optional<float> ratio;     ///< canvas width / height; the canvas only grows to reach it
  std::uint32_t padding = 0;      ///< pixels on each side
  std::uint32_t corners = 0;      ///< corner radius in pixels
  std::uint32_t shadow = 0;       ///< shadow size in pixels, 0 for none
};

/// The picture on its canvas (alpha 255 everywhere), or a message when the
/// canvas would exceed the memory one picture may take. A large photo takes
/// many seconds: `progress`, when given, hears the share done (0 to 1,
/// rising, every thousandth of the work and 1 at the end), and `stop` is
/// asked as often; when it answers true the work ends there with the
/// message "stopped".
std::expected<pellucora_codec::Picture, std::string> frame_picture(const pellucora_codec::Picture& picture,
                                                                   const FrameSpec& design,
                                                                   const std::function<void(float)>& progress = {},
                                                                   const std::function<bool()>& stop = {});

/// How much of the pixel in column j and row i of a w x h box lies inside the
/// box with corners rounded to radius r (0 to 1).
float corner_coverage(std::uint32_t j, std::uint32_t i, std::uint32_t w, std::uint32_t h, float r);

}  // namespace pellucora_imaging
