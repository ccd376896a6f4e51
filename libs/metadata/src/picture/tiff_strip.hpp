#pragma once
// Taking the metadata out of a TIFF picture in place: its pages keep their
// pixels, and every offset in the file stays true.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "picture/picture_scan.hpp"

namespace pellucora_metadata {

/// Whether the bytes begin with a TIFF header (either byte order).
bool tiff_file(ByteReader& in);

/// Writes the TIFF without the metadata fields of its pages (texts naming the
/// camera, the software, the author and the dates, XMP, IPTC, Photoshop's
/// data, the Exif and GPS directories): each page's directory keeps its place
/// with the other fields, and the bytes of what went become zeros. The
/// orientation, the colour profile and everything that draws the picture stay.
/// The error text says why it cannot be done; an empty one means the sink failed.
std::expected<void, std::string> strip_tiff(ByteReader& in, const std::function<bool(std::string_view)>& sink);

}  // namespace pellucora_metadata
