#pragma once
// Separable resampling of 8-bit RGBA pictures with a choice of kernel, able to
// compute only a window of the resized picture (a backdrop may be resized to a
// size far larger than the part of it that is kept).
#include <cstdint>

#include "pellucora/codec/picture.hpp"

namespace pellucora_imaging {

enum class Kernel : std::uint8_t { Triangle, CatmullRom };

class Meter;

/// The window (x0, y0, w, h) of `picture` resized to full_w x full_h. With a
/// meter, each row made counts its share of `cost`, and a stop ends the work
/// early (the rows left are then blank: the caller drops the picture).
pellucora_codec::Picture resample_window(const pellucora_codec::Picture& picture, Kernel kernel, std::uint64_t full_w,
                                         std::uint64_t full_h, std::uint64_t x0, std::uint64_t y0, std::uint32_t w,
                                         std::uint32_t h, Meter* meter = nullptr, double cost = 0);

inline pellucora_codec::Picture resample(const pellucora_codec::Picture& picture, Kernel kernel, std::uint32_t w,
                                         std::uint32_t h) {
  return resample_window(picture, kernel, w, h, 0, 0, w, h);
}

}  // namespace pellucora_imaging
