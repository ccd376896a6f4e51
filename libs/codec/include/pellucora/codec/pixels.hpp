#pragma once
/// Pixel layout conversions and the lossless geometric transforms of a
/// decoded picture. Shared by the codec and the picture edits.
#include <cstdint>
#include <span>

#include "pellucora/codec/picture.hpp"

namespace pellucora_codec {

/// The picture in another layout. Grey is copied to R, G and B; a picture
/// without alpha gets full alpha; 16-bit and float values are scaled (float
/// clamped to 0..1). RGB to grey uses the Rec. 709 weights.
Picture convert_layout(const Picture& picture, PixelLayout target);

/// Turned a quarter clockwise / counter-clockwise, half a turn; mirrored.
Picture rotate_cw(const Picture& picture);
Picture rotate_ccw(const Picture& picture);
Picture rotate_180(const Picture& picture);
Picture mirror_left_right(const Picture& picture);
Picture mirror_top_bottom(const Picture& picture);

/// The pixels of the box (x, y, width, height); the box must lie inside.
Picture crop(const Picture& picture, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

/// Applies an orientation's transform (see `Orientation`).
Picture apply_orientation(Picture picture, Orientation orientation);

/// The orientation to apply for an EXIF Orientation value (tag 274);
/// values outside 2..8 give None.
Orientation orientation_from_exif(unsigned exif_value);

/// The EXIF Orientation value in a TIFF-structured EXIF block (starting at
/// the "II"/"MM" byte order mark), or 1 when absent or damaged.
unsigned exif_orientation(std::span<const std::uint8_t> tiff);

}  // namespace pellucora_codec
