#pragma once
/// The picture formats, one row each: the words a file of the format is known
/// by, whether the program's codec reads and writes it, and how the program
/// reads it. The decoders (`load_picture`), the encoders (`save_picture`), the
/// extension words (`picture_format_from_extension`) and the engine's picture
/// routes all derive from these rows; `libs/core`'s image kind and `libs/tools`'
/// HEIF family sit below this library and are held to the rows by a test of the
/// engine.
#include <cstdint>
#include <span>
#include <string_view>

#include "pellucora/codec/picture.hpp"

namespace pellucora_codec {

/// How the program reads a picture of the format.
enum class PictureReader : std::uint8_t {
  /// Never read: the program only writes it (a picture into a PDF).
  None,
  /// The program's own decoder.
  Codec,
  /// libheif's program decodes it into a PNG, which the codec reads; without
  /// the program the picture cannot be read.
  HeifConvert,
  /// As HeifConvert, but without libheif's program FFmpeg still reads it.
  HeifConvertElseFfmpeg,
};

/// One picture format.
struct PictureFormatRow {
  /// "PNG", "JPEG", ...
  std::string_view name;
  /// Its code; None for a format the codec has no code for (it only reads it,
  /// or another program reads it).
  PictureFormat code = PictureFormat::None;
  /// The extensions (lower case, no dot) a user and the file kinds know it by.
  std::span<const std::string_view> extensions;
  /// Further extensions the decoder takes it by when no signature matches.
  std::span<const std::string_view> also_decoded_as;
  /// True when the first bytes of a file are this format's; null when the
  /// format is told by its extension alone.
  bool (*signature)(std::span<const std::uint8_t> head) = nullptr;
  /// A file of the format is a picture (its file kind is Image).
  bool picture_file = false;
  /// The codec decodes it.
  bool reads = false;
  /// The codec encodes it (`save_picture`).
  bool writes = false;
  /// How the program reads it.
  PictureReader reader = PictureReader::None;
};

/// Every picture format, in the order signatures are tried.
std::span<const PictureFormatRow> picture_formats();

/// The row whose `extensions` hold `extension` (no dot, case ignored), or null.
const PictureFormatRow* picture_format_row(std::string_view extension);

/// The row of a format code, or null (None has no row).
const PictureFormatRow* picture_format_row(PictureFormat code);

}  // namespace pellucora_codec
