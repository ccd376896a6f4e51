#pragma once
/// Reading only part of a large JPEG: its upright size from the header alone,
/// and the pixels of one box of it, decoding only the rows and columns the box
/// lies on (a crop of a huge photo needs neither its time nor its memory).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pellucora/codec/picture.hpp"

namespace pellucora_codec {

/// A lossless turn or mirror of a whole picture.
enum class Transform : std::uint8_t { RotateCw, RotateCcw, Rotate180, MirrorLeftRight, MirrorTopBottom };

/// The picture turned or mirrored.
Picture apply_transform(Picture picture, Transform transform);

/// Width and height of a JPEG after its EXIF orientation, from its header alone;
/// none when the bytes are not a JPEG whose header reads.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_upright_size(std::span<const std::uint8_t> bytes);

/// A JPEG file read whole, with its upright size, for `load_jpeg_box`.
struct JpegFile {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// The file when it is a JPEG whose header reads; none for any other file or a
/// file that cannot be read (the caller then takes the general road).
std::optional<JpegFile> open_jpeg(const std::filesystem::path& path);

/// The box (x, y, w, h) of the JPEG's upright picture as `then` leaves it (the
/// transforms in order), decoding only the stored rows and columns under the
/// box. The pixels equal those of `load_picture_bytes`, the transforms and
/// `crop`; the same size limit applies to the whole picture. A box outside the
/// picture is an error. Rows below the box are not read, so damage there is not seen.
CodecResult<Picture> load_jpeg_box(std::span<const std::uint8_t> bytes, std::span<const Transform> then,
                                   std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h);

}  // namespace pellucora_codec
