#pragma once
/// Photo adjustment: eighteen sliders over an RGBA picture, and the blurs they use.
#include <cstdint>
#include <functional>
#include <vector>

#include "pellucora/codec/picture.hpp"

namespace pellucora_imaging {

/// Slider values; every one at 0 means no change.
struct Adjustments {
  float exposure = 0;    ///< -3..3 stops
  float brightness = 0;  ///< -100..100
  float contrast = 0;
  float highlights = 0;
  float shadows = 0;
  float whites = 0;
  float blacks = 0;
  float gamma = 0;
  float temperature = 0;  ///< warm (+) or cool (-)
  float tint = 0;         ///< magenta (+) or green (-)
  float saturation = 0;
  float vibrance = 0;
  float hue = 0;  ///< -180..180 degrees
  float clarity = 0;
  float sharpness = 0;        ///< 0..100
  float noise_reduction = 0;  ///< 0..100
  float grain = 0;            ///< 0..100
  float dehaze = 0;           ///< -100..100
};

/// A new picture of the same size with the sliders applied; alpha is kept.
/// The input must be 8-bit RGBA. A large photo takes many seconds: `progress`,
/// when given, hears the share of the whole adjustment done (0 to 1, rising,
/// every thousandth of the work and 1 at the end), and `stop` is asked as
/// often; when it answers true the work ends there and the result is an
/// empty picture.
pellucora_codec::Picture adjust_photo(const pellucora_codec::Picture& picture, const Adjustments& adjustments,
                                      const std::function<void(float)>& progress = {},
                                      const std::function<bool()>& stop = {});

/// Three running-sum box passes (close to a Gaussian) over a width x height
/// plane; edges repeat. Radius 0 gives the plane unchanged.
std::vector<float> box_blur(const std::vector<float>& plane, std::uint32_t width, std::uint32_t height,
                            std::uint32_t radius);

/// Adds (luma - blurred luma) x amount to r, g and b alike, optionally
/// weighted towards the mid-tones. `rgb` is interleaved r, g, b floats.
void unsharp_mask(std::vector<float>& rgb, std::uint32_t width, std::uint32_t height, std::uint32_t radius,
                  float amount, bool midtones);

}  // namespace pellucora_imaging
