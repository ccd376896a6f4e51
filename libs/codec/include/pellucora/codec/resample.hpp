#pragma once
/// Resampling a picture to a new size with a windowed sinc filter.
#include <cstdint>

#include "pellucora/codec/picture.hpp"

namespace pellucora_codec {

/// The picture resampled to exactly width x height (each at least 1) with the
/// Lanczos filter of radius 3, in the same pixel layout. Colour is weighted by
/// alpha so transparent pixels do not bleed their colour into visible ones.
Picture resize_lanczos3(const Picture& picture, std::uint32_t width, std::uint32_t height);

namespace detail {
/// The same, choosing the whole-picture road once the rows kept between the two
/// passes would pass `ring_limit` bytes (tests reach both roads through it).
Picture resize_lanczos3(const Picture& picture, std::uint32_t width, std::uint32_t height, std::uint64_t ring_limit);
}  // namespace detail

}  // namespace pellucora_codec
