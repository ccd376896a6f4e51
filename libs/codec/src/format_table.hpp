#pragma once
// The picture format rows with what only the codec needs of them: the decoder
// and the frame counter.
#include <span>

#include "formats.hpp"
#include "pellucora/codec/picture_formats.hpp"

namespace pellucora_codec::detail {

// What an encoder is given besides the picture: the quality (0 to 255 as
// given) and the source's ICC profile (empty when none).
struct Encoding {
  std::uint8_t quality = 90;
  Bytes icc;
  const EncodeWatch* watch = nullptr;
};

struct FormatEntry {
  PictureFormatRow row;
  // Null: the codec does not take files of the format at all.
  CodecResult<Decoded> (*decode)(Bytes data) = nullptr;
  // True for a file of more than one frame; null for formats of one frame.
  bool (*animated)(Bytes data) = nullptr;
  // The file's bytes for a picture, made fit for the format first (flattened,
  // fitted), the profile carried where the format holds one and applied to
  // the pixels where it does not. Null: the codec does not encode it this way
  // (PDF has its own writer).
  CodecResult<ByteVec> (*encode)(Picture picture, const Encoding& how) = nullptr;
};

std::span<const FormatEntry> format_entries();

// The entry of a format code, or null.
const FormatEntry* entry_of(PictureFormat code);

// The entry whose signature the first bytes match, or null.
const FormatEntry* sniff(Bytes head);

// The entry the decoder takes an extension (lower case) for when no signature
// matches: its `extensions` or `also_decoded_as`; null when the codec takes
// no file by that word.
const FormatEntry* decoded_as(std::string_view extension);

}  // namespace pellucora_codec::detail
