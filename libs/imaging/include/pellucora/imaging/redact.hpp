#pragma once
/// Covering areas of a picture so that what was there can no longer be seen.
#include <variant>
#include <vector>

#include "pellucora/codec/picture.hpp"
#include "pellucora/imaging/colour.hpp"

namespace pellucora_imaging {

struct AreaRect {};
struct AreaEllipse {};
/// A polygon in box units: u from 0 (left edge) to 1 (right edge), v likewise
/// from the top. Fewer than three points cover nothing.
struct AreaFree {
  std::vector<std::pair<float, float>> points;
};
using AreaShape = std::variant<AreaRect, AreaEllipse, AreaFree>;

/// Pixelation: only the average colours of large blocks remain.
struct CoverBlur {};
/// Covered pixels become exactly this colour (alpha included, nothing blended).
using CoverFill = std::variant<Rgba, CoverBlur>;

/// Covers the whole box (clamped to the picture). `picture` is 8-bit RGBA.
void cover_rect(pellucora_codec::Picture& picture, PixelRect rect, const CoverFill& fill);

/// Covers the pixels of the box whose centres lie inside the outline; the
/// outline is that of the full box even where the box hangs over an edge.
void cover_area(pellucora_codec::Picture& picture, PixelRect rect, const AreaShape& shape, const CoverFill& fill);

}  // namespace pellucora_imaging
