#pragma once
/// Font files for text drawn on pictures, and the process-wide cache of their bytes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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
/// preferred), then fonts for Japanese, Chinese and Korean text when installed,
/// then one face for each of Greek, Cyrillic, Arabic, Hebrew, Devanagari, Thai,
/// Korean and emoji that the faces before lack, when one is installed.
std::vector<FontFace> text_fonts();

/// The whole file, read once per process and then shared; null when unreadable.
FontBytes load_font_file(const std::filesystem::path& path);

/// Which East Asian script a character belongs to: Han ideographs, Kana, Hangul.
bool is_han(char32_t c);
bool is_kana(char32_t c);
bool is_hangul(char32_t c);

/// Which writing system an East Asian font list serves first. Chinese is Simplified; Traditional
/// Chinese takes Taiwan's forms, and Hong Kong's where the text is written there.
enum class CjkOrder : std::uint8_t { JapaneseFirst, ChineseFirst, KoreanFirst, TraditionalFirst, HongKongFirst };

/// Whose forms the Han characters of a paragraph take: Japanese when it holds kana, Korean when it
/// holds Hangul, else Simplified Chinese. A language tag given by the document decides where it is
/// set: "ja", "ko", and "zh" with its script or region ("zh-Hant", "zh-TW", "zh-MO": Traditional;
/// "zh-HK": Hong Kong's; "zh-Hans", "zh-CN", "zh-SG" or none: Simplified).
CjkOrder cjk_order_of(std::u32string_view paragraph, std::string_view language = {});

/// A font file on the computer and the face of it to use.
struct FontFile {
  std::filesystem::path path;
  std::uint32_t face_index = 0;
  friend bool operator==(const FontFile&, const FontFile&) = default;
};

/// The installed fonts that really hold the characters of that script, best
/// first (computed once per order).
const std::vector<FontFile>& cjk_font_files(CjkOrder order);

/// The characters a face holds, as the font list found them when it scanned the file.
struct FontCharacters;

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
  bool traditional = false;  ///< holds common traditional Chinese
  /// What the face holds; null when the list did not say (the face is then opened to ask).
  std::shared_ptr<const FontCharacters> characters;
};

/// The Windows fonts folder: WINDIR's "Fonts"; without WINDIR, "C:\\Windows\\Fonts" only where that is
/// an absolute path (elsewhere it would name a folder under the working folder, and a font planted
/// there would be parsed). None here without WINDIR.
std::optional<std::filesystem::path> windows_fonts_folder();

/// The folders of installed fonts: /usr/share/fonts, /usr/local/share/fonts, and in the home
/// folder .local/share/fonts and .fonts.
std::vector<std::filesystem::path> font_folders();

/// Every TrueType/OpenType face with outlines that fontconfig lists, plus those in `font_folders`
/// that it does not (read once). Faces of coloured bitmaps only are left out: no caller can draw them.
const std::vector<InstalledFont>& installed_fonts();

/// The installed faces whose files lie under the folders: those of `installed_fonts`, and the font
/// files found there that it does not hold.
std::vector<InstalledFont> installed_fonts_under(const std::vector<std::filesystem::path>& folders);

/// Whether the face maps `c` to a glyph through one of its Unicode character maps (platform 0,
/// platform 3 encoding 1, platform 3 encoding 10 of format 12 or 13; never format 14). Bytes that are
/// not a font hold nothing. Faces are opened once per thread and kept while their bytes live.
bool face_has_char(const FontFace& face, char32_t c);

/// The same for font bytes that are not shared (the program's own fonts): the face is opened for
/// this one question.
bool face_has_char(std::span<const std::uint8_t> bytes, std::uint32_t index, char32_t c);

/// The family name and style a face gives itself.
struct FaceNames {
  std::string family;  ///< empty when the face names none
  bool bold = false;
  bool italic = false;
};
/// None when the bytes hold no such face.
std::optional<FaceNames> face_names(std::span<const std::uint8_t> bytes, std::uint32_t index = 0);

/// Which face draws a character: the caller's own faces first, then the installed ones. Every
/// lookup of the program (text on pictures, documents as PDF, the office converter and its coverage
/// report) asks here, so what one reports as covered the others draw. One finder per thread.
class FontFinder {
 public:
  /// Chooses among `fonts` (kept by reference: they must outlive the finder), preferring faces
  /// nearest to `weight` (fontconfig's scale: 80 regular, 200 bold).
  explicit FontFinder(const std::vector<InstalledFont>& fonts = installed_fonts(), int weight = 80);
  FontFinder(const FontFinder&) = delete;
  FontFinder& operator=(const FontFinder&) = delete;

  /// The first face of `preferred` that has `c`; else the installed face that has it: for Han, Kana
  /// and Hangul the faces made for that script first, then the Noto Sans families, then the others,
  /// upright normal faces nearest the weight before the rest. None when no face has it.
  std::optional<FontFace> find(char32_t c, std::span<const FontFace> preferred = {});
  /// The installed face only (the answer is kept per character). Han characters take the forms of
  /// `han`'s writing system; the East Asian faces come in the weight nearest the finder's.
  std::optional<FontFace> installed(char32_t c, CjkOrder han = CjkOrder::ChineseFirst);

 private:
  const std::vector<InstalledFont>& fonts_;
  int weight_;
  std::vector<std::size_t> order_;  // indexes into fonts_, in the order they are tried
  std::vector<FontFile> han_, kana_, hangul_, traditional_, hong_kong_;
  std::unordered_map<std::uint32_t, std::optional<FontFace>> answers_;
};

/// The user-interface font of the first preferred family that has an upright
/// regular face: its bold face first when there is one, then the regular face.
/// Without any preferred family, the first bold and regular faces that hold Latin.
std::vector<FontFile> ui_font_files(const std::vector<InstalledFont>& fonts);

/// The faces holding the script of that order, preferred families first.
std::vector<FontFile> cjk_font_files(const std::vector<InstalledFont>& fonts, CjkOrder order);

}  // namespace pellucora_draw
