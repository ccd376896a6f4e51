#pragma once
/// Font files for text drawn on pictures, and the process-wide cache of their bytes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pellucora_draw {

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

/// One face installed on the computer, as the font list reports it.
struct InstalledFont {
  std::filesystem::path path;
  std::uint32_t face_index = 0;
  std::vector<std::string> families;
  int weight = 80;    ///< fontconfig's scale: 80 regular, 200 bold
  int slant = 0;      ///< 0 upright
  int width = 100;    ///< 100 normal
  bool latin = false;     ///< holds the basic Latin letters
  bool japanese = false;  ///< holds kana and common kanji
  bool chinese = false;   ///< holds common simplified Chinese
  bool korean = false;    ///< holds common Hangul
};

/// Every TrueType/OpenType face fontconfig lists, plus those in /usr/share/fonts,
/// /usr/local/share/fonts and ~/.local/share/fonts that it does not (read once).
const std::vector<InstalledFont>& installed_fonts();

/// The user-interface font of the first preferred family that has an upright
/// regular face: its bold face first when there is one, then the regular face.
/// Without any preferred family, the first bold and regular faces that hold Latin.
std::vector<FontFile> ui_font_files(const std::vector<InstalledFont>& fonts);

/// The faces holding the script of that order, preferred families first.
std::vector<FontFile> cjk_font_files(const std::vector<InstalledFont>& fonts, CjkOrder order);

}  // namespace pellucora_draw
