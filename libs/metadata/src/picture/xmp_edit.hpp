#pragma once
// Taking the camera and the GPS position out of an XMP packet, as text: the
// packet keeps every other byte as it was.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellucora_metadata {

/// The packet without its GPS and camera properties: every element and
/// attribute whose local name begins with "GPS" in any letter case
/// (exif:GPSLatitude, exif:GPSTimeStamp, drone-dji:GpsLongitude), and those
/// that name the camera, its lens and their serial numbers (tiff:Make,
/// tiff:Model, tiff:Software, aux:SerialNumber, aux:Lens, exifEX:LensModel,
/// exifEX:BodySerialNumber...), with what they hold, whatever their prefix, in
/// a default namespace too. The programs that made or edited the file
/// (xmp:CreatorTool, the history) stay. None when the packet cannot be read
/// as XML text (unterminated markup, UTF-16), so that the caller drops it
/// whole rather than keep a position.
std::optional<std::string> xmp_without_camera(std::string_view packet);

/// The packet without every property of that name (after its prefix), read as
/// `xmp_without_camera` reads it.
std::optional<std::string> xmp_without_property(std::string_view packet, std::string_view name);

/// The packet without every property of these qualified names ("dc:title"),
/// read as `xmp_without_camera` reads it; one written without a prefix (in
/// a default namespace) goes by its name alone.
std::optional<std::string> xmp_without_properties(std::string_view packet, std::span<const std::string_view> names);

}  // namespace pellucora_metadata
