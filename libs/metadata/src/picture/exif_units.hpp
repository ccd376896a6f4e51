#pragma once
// Which other field of the same IFD a field's shown value takes its unit from.
#include <cstdint>
#include <optional>

#include "pellucora/metadata/exif.hpp"

namespace pellucora_metadata {

/// The tag of the field whose value `exif_display` shows after this one's (a
/// resolution's unit, a latitude's hemisphere); none for most tags.
std::optional<std::uint16_t> exif_unit_field(ExifContext context, std::uint16_t tag);

}  // namespace pellucora_metadata
