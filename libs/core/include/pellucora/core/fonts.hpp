#pragma once
/// Font files for text drawn on pictures, and the process-wide cache of their bytes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace pellucora_core {

/// The bytes of a font file, shared read-only by every holder.
using FontBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

/// One loaded font: the whole file and the face inside it (0 unless a collection).
struct FontFace {
  FontBytes bytes;
  std::uint32_t face_index = 0;
};

/// The fonts for text marks, in fallback order: the user-interface font (bold
/// preferred), then fonts for Japanese, Chinese and Korean text when installed.
/// Found through fontconfig and the font folders; computed once per process.
std::vector<FontFace> text_fonts();

/// The whole file, read once per process and then shared; null when unreadable.
FontBytes load_font_file(const std::filesystem::path& path);

/// Which writing system an East Asian font list serves first.
enum class CjkOrder : std::uint8_t { JapaneseFirst, ChineseFirst, KoreanFirst };

/// A font file on the computer and the face of it to use.
struct FontFile {
  std::filesystem::path path;
  std::uint32_t face_index = 0;
  friend bool operator==(const FontFile&, const FontFile&) = default;
};

/// The installed fonts that really hold the characters of that script, best
/// first (computed once per order).
const std::vector<FontFile>& cjk_font_files(CjkOrder order);

/// True when two paths name the same item component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace pellucora_core
