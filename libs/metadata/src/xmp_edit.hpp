#pragma once
// Taking the GPS position out of an XMP packet, as text: the packet keeps
// every other byte as it was.
#include <optional>
#include <string>
#include <string_view>

namespace pellucora_metadata {

/// The packet without its GPS properties: every element and attribute whose
/// local name begins with "GPS" in any letter case (exif:GPSLatitude,
/// exif:GPSTimeStamp, drone-dji:GpsLongitude), with what it holds. None when
/// the packet cannot be read as XML text (unterminated markup, UTF-16), so that
/// the caller drops it whole rather than keep a position.
std::optional<std::string> xmp_without_gps(std::string_view packet);

/// The packet without every property of that name (after its prefix), read as
/// `xmp_without_gps` reads it.
std::optional<std::string> xmp_without_property(std::string_view packet, std::string_view name);

}  // namespace pellucora_metadata
