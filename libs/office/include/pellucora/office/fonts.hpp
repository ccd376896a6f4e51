#pragma once
/// Which fonts cover which characters: the ten fonts the program carries and the fonts of the computer.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace pellucora_office {

/// One font file the program carries in its own image.
struct EmbeddedFont {
  const char* name;  ///< its file name
  std::span<const std::uint8_t> bytes;
};

/// The ten fonts, in their fixed order: Noto Sans Regular, Bold, Italic, Bold Italic, then Noto Sans
/// Arabic, Hebrew, Devanagari, Thai, Georgian and Armenian.
std::span<const EmbeddedFont> embedded_fonts();

/// Whether the face at `face_index` of the font file `bytes` maps `code_point` to a glyph, through its
/// Unicode character maps only (platform 0, platform 3 encoding 1, platform 3 encoding 10 of format 12
/// or 13; never format 14). Bytes that are not a font cover nothing.
bool font_has_char(char32_t code_point, int face_index, std::span<const std::uint8_t> bytes);

/// The characters of the UTF-8 `characters` that neither the embedded fonts nor any installed face
/// under `folders` (`pellucora_draw::font_folders` for the computer's) covers, in order, repeats kept.
/// The faces are asked exactly as the converter asks them for characters its own fonts lack.
std::string missing_characters(std::string_view characters, const std::vector<std::filesystem::path>& folders);

}  // namespace pellucora_office
