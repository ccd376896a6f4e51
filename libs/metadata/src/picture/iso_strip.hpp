#pragma once
// Taking the metadata items (Exif, XMP) out of an ISO media picture (HEIF,
// AVIF) without moving a single byte of anything else.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "picture/picture_scan.hpp"

namespace pellucora_metadata {

/// Whether the file is laid out in ISO media boxes (an "ftyp" box first).
bool iso_media_file(ByteReader& in);

/// Writes the picture without its Exif and XMP items: their entries leave the
/// item list, the locations, the references and the property associations,
/// and their bytes become zeros where they lay. The `meta` box shrinks by what
/// it lost and a `free` box of that size follows it, so every offset in the
/// file stays true and the pictures come out byte for byte. The error text
/// says why it cannot be done; an empty one means the sink failed.
std::expected<void, std::string> strip_iso_picture(ByteReader& in, const std::function<bool(std::string_view)>& sink);

/// Writes the picture so that its primary picture is its only top-level one:
/// the other pictures (and thumbnails) leave the item list, the locations, the
/// references and the property associations, while what the primary is made
/// of (grid tiles, alpha, depth) and the metadata items stay; their bytes stay
/// where they lay, so every offset holds. With `without_profile` its ICC
/// colour properties become `free` boxes. Gives false, having written
/// nothing, when there is nothing to take out; the error text says why it
/// cannot be done, an empty one that the sink failed.
std::expected<bool, std::string> primary_picture_only(ByteReader& in, bool without_profile,
                                                      const std::function<bool(std::string_view)>& sink);

}  // namespace pellucora_metadata
