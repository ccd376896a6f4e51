/*
 * Finds, loads and queries the fonts installed on the system for the drawing code. The installed
 * list is built once from fontconfig plus a walk of the usual font folders, then sorted by file
 * and face index. Text and script lookups choose from that list: named family lists come first,
 * then any face whose character set and real character map hold the character. Font bytes sit in a
 * process-wide cache guarded by a mutex, while FreeType faces opened for coverage checks stay with
 * the thread that opened them.
 */
#include "pellucora/draw/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_IDS_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

#include "pellucora/core/kinds.hpp"
#include "pellucora/core/warnings.hpp"
#include "pellucora/platform/folders.hpp"
#include "pellucora/platform/io.hpp"

namespace pellucora_draw {

// Owns one counted reference to a fontconfig character set, so an InstalledFont can keep the set
// after the pattern it came from is destroyed; copying is deleted so the reference is released
// exactly once.
struct FontCharacters {
  FcCharSet* set = nullptr;
  explicit FontCharacters(FcCharSet* s) : set(FcCharSetCopy(s)) {}
  ~FontCharacters() {
    if (set) FcCharSetDestroy(set);
  }
  FontCharacters(const FontCharacters&) = delete;
  FontCharacters& operator=(const FontCharacters&) = delete;
  bool has(char32_t c) const { return FcCharSetHasChar(set, static_cast<FcChar32>(c)) != 0; }
};

using namespace pellucora_core;

namespace fs = std::filesystem;

namespace {

// Families in order of preference: the Windows interface fonts when someone has
// installed them, then the common free sans-serif families of Linux systems.
constexpr std::array<std::string_view, 7> kUiFamilies = {
    "Segoe UI", "Arial", "Noto Sans", "DejaVu Sans", "Liberation Sans", "Open Sans", "Cantarell"};

// Preference lists per CJK region, searched in order by families_for; a family is used only when
// its regular face also covers the region's sample characters.
constexpr std::string_view kJapaneseFamilies[] = {
    "Noto Sans CJK JP", "Noto Sans JP", "Source Han Sans JP", "Source Han Sans", "IPAexGothic", "IPAGothic",
    "TakaoGothic", "VL Gothic", "Yu Gothic", "Meiryo", "MS Gothic"};
constexpr std::string_view kChineseFamilies[] = {
    "Noto Sans CJK SC", "Noto Sans SC", "Source Han Sans SC", "Source Han Sans CN", "Microsoft YaHei", "SimSun",
    "WenQuanYi Zen Hei", "WenQuanYi Micro Hei", "AR PL UMing CN", "AR PL UKai CN", "Droid Sans Fallback"};
constexpr std::string_view kTraditionalFamilies[] = {"Noto Sans CJK TC",   "Noto Sans TC",       "Source Han Sans TC",
                                                     "Source Han Sans TW", "Microsoft JhengHei", "AR PL UMing TW",
                                                     "AR PL UKai TW"};
constexpr std::string_view kHongKongFamilies[] = {"Noto Sans CJK HK",   "Noto Sans HK",   "Source Han Sans HC",
                                                  "Source Han Sans HK", "AR PL UMing HK", "AR PL UKai HK"};
constexpr std::string_view kKoreanFamilies[] = {
    "Noto Sans CJK KR", "Noto Sans KR", "Source Han Sans KR", "Source Han Sans K", "NanumGothic", "Nanum Gothic",
    "UnDotum", "Baekmuk Gulim", "Malgun Gothic"};

// Characters a face must really hold to serve a script: a matched font can lack them.
constexpr char32_t kLatinChars[] = {U'A', U'Z', U'a', U'z', U'0'};
constexpr char32_t kJapaneseChars[] = {U'\u3042', U'\u30A2', U'\u65E5', U'\u672C'};  // あ ア 日 本
constexpr char32_t kChineseChars[] = {U'\u4E2D', U'\u6587', U'\u8BF4', U'\u4EEC'};   // 中 文 说 们
constexpr char32_t kTraditionalChars[] = {U'\u4E2D', U'\u6587', U'\u8AAA', U'\u5011'};  // 中 文 說 們
constexpr char32_t kKoreanChars[] = {U'\uD55C', U'\uAE00', U'\uAC00'};               // 한 글 가

// One letter of each script text marks must draw when a font for it is installed: Greek, Cyrillic,
// Arabic, Hebrew, Devanagari, Thai, Korean, and an emoji.
constexpr char32_t kMarkScripts[] = {U'\u03A9', U'\u0416', U'\u0628', U'\u05D0',
                                     U'\u0915', U'\u0E01', U'\uD55C', U'\U0001F600'};

// Decides by extension only, so the file's contents are not checked here.
bool is_font_file(const fs::path& path) {
  const std::string ext = lowercase_extension(path);
  return ext == "ttf" || ext == "otf" || ext == "ttc" || ext == "otc";
}

// True only when every listed character is in the set; a missing set counts as no coverage.
template <std::size_t N>
bool covers(FcCharSet* charset, const char32_t (&chars)[N]) {
  if (!charset) return false;
  for (char32_t c : chars) {
    if (!FcCharSetHasChar(charset, static_cast<FcChar32>(c))) return false;
  }
  return true;
}

// Turns one fontconfig pattern into an InstalledFont, or nothing when the pattern has no file,
// names a non-font file, is a variable-font instance or has no outlines. The coverage flags stay
// false when the pattern carries no character set.
std::optional<InstalledFont> from_pattern(FcPattern* pattern) {
  FcChar8* file = nullptr;
  if (FcPatternGetString(pattern, FC_FILE, 0, &file) != FcResultMatch || !file) return std::nullopt;
  InstalledFont font;
  font.path = reinterpret_cast<const char*>(file);
  if (!is_font_file(font.path)) return std::nullopt;
  int index = 0;
  if (FcPatternGetInteger(pattern, FC_INDEX, 0, &index) == FcResultMatch) {
    // Variable-font instances carry the instance in the high bits; the face is the low part.
    font.face_index = static_cast<std::uint32_t>(index) & 0xFFFFu;
    // Only the base face of a file is kept: an index such as 0x10000, instance 1 of face 0, is
    // dropped, so each file and face pair appears at most once.
    if ((static_cast<std::uint32_t>(index) >> 16) != 0) return std::nullopt;
  }
  FcChar8* family = nullptr;
  // Fontconfig can store several family names, for example localized ones; all are kept in pattern
  // order, and later code often treats the first as the family.
  for (int i = 0; FcPatternGetString(pattern, FC_FAMILY, i, &family) == FcResultMatch; ++i) {
    font.families.emplace_back(reinterpret_cast<const char*>(family));
  }
  // Missing values leave the InstalledFont defaults in place, because the return codes are ignored
  // here.
  FcPatternGetInteger(pattern, FC_WEIGHT, 0, &font.weight);
  FcPatternGetInteger(pattern, FC_SLANT, 0, &font.slant);
  FcPatternGetInteger(pattern, FC_WIDTH, 0, &font.width);
  // Coloured bitmap faces (emoji) have no outlines to fill or embed.
  FcBool outline = FcTrue;
  if (FcPatternGetBool(pattern, FC_OUTLINE, 0, &outline) == FcResultMatch && !outline) return std::nullopt;
  FcCharSet* charset = nullptr;
  if (FcPatternGetCharSet(pattern, FC_CHARSET, 0, &charset) == FcResultMatch && charset) {
    font.characters = std::make_shared<const FontCharacters>(charset);
    font.latin = covers(charset, kLatinChars);
    font.japanese = covers(charset, kJapaneseChars);
    font.chinese = covers(charset, kChineseChars);
    font.korean = covers(charset, kKoreanChars);
    font.traditional = covers(charset, kTraditionalChars);
  }
  return font;
}

// Adds the faces of the font files under the folders that `fonts` does not hold yet.
void add_unlisted_files(std::vector<InstalledFont>& fonts, const std::vector<fs::path>& folders) {
  // `known` removes duplicate faces, while `listed_files` stops a file from being queried again
  // when folders overlap or when it is already listed.
  std::set<std::pair<std::string, std::uint32_t>> known;
  std::set<std::string> listed_files;
  for (const auto& f : fonts) {
    known.emplace(f.path.native(), f.face_index);
    listed_files.insert(f.path.native());
  }
  for (const auto& folder : folders) {
    std::error_code ec;
    // Errors end the walk of that folder only; unreadable subfolders are skipped instead of
    // failing the walk.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec) || !is_font_file(it->path()) || listed_files.contains(it->path().native())) {
        continue;
      }
      listed_files.insert(it->path().native());
      FcFontSet* set = FcFontSetCreate();
      if (!set) continue;
      // The query fills `set` with the file's faces; from_pattern then applies the same filters as
      // the fontconfig listing.
      FcFreeTypeQueryAll(reinterpret_cast<const FcChar8*>(it->path().c_str()), -1, nullptr, nullptr, set);
      for (int i = 0; i < set->nfont; ++i) {
        if (auto font = from_pattern(set->fonts[i])) {
          // emplace's second member is false for a pair already present, so only new faces are
          // appended.
          if (known.emplace(font->path.native(), font->face_index).second) fonts.push_back(std::move(*font));
        }
      }
      FcFontSetDestroy(set);
    }
  }
}

// Sorting by path then face index makes the order independent of fontconfig's listing order;
// pick_face and ui_font_files rely on this order to break ties.
void sort_by_file(std::vector<InstalledFont>& fonts) {
  std::stable_sort(fonts.begin(), fonts.end(), [](const InstalledFont& a, const InstalledFont& b) {
    return std::tie(a.path, a.face_index) < std::tie(b.path, b.face_index);
  });
}

// Built once through installed_fonts. When FcInit fails, the list still gets the faces found by
// walking font_folders.
std::vector<InstalledFont> scan_installed_fonts() {
  std::vector<InstalledFont> fonts;
  std::set<std::pair<std::string, std::uint32_t>> known;
  if (FcInit()) {
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects =
        FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, FC_WEIGHT, FC_SLANT, FC_WIDTH, FC_CHARSET, FC_OUTLINE, nullptr);
    if (pattern && objects) {
      // An empty pattern matches every font; `objects` limits each result to the properties
      // from_pattern reads.
      FcFontSet* set = FcFontList(nullptr, pattern, objects);
      for (int i = 0; set && i < set->nfont; ++i) {
        if (auto font = from_pattern(set->fonts[i])) {
          if (known.emplace(font->path.native(), font->face_index).second) fonts.push_back(std::move(*font));
        }
      }
      if (set) FcFontSetDestroy(set);
    }
    if (objects) FcObjectSetDestroy(objects);
    if (pattern) FcPatternDestroy(pattern);
  }
  // Font files in the usual folders that fontconfig's configuration leaves out.
  add_unlisted_files(fonts, font_folders());
  sort_by_file(fonts);
  return fonts;
}

// Compares normalized path strings by prefix, with a slash added to each folder so that
// "/usr/share/fonts" does not match "/usr/share/fonts2/a.ttf". Empty folders match nothing.
bool under(const fs::path& path, const std::vector<fs::path>& folders) {
  const std::string p = path.lexically_normal().string();
  for (const auto& folder : folders) {
    std::string f = folder.lexically_normal().string();
    if (f.empty()) continue;
    if (f.back() != '/') f += '/';
    if (p.starts_with(f)) return true;
  }
  return false;
}

}  // namespace

// The CJK ideograph blocks: Extension A, the main block, compatibility ideographs and the plane 2
// extensions.
bool is_han(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2FA1F);
}
// Hiragana, Katakana and the Katakana phonetic extensions.
bool is_kana(char32_t c) { return (c >= 0x3041 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF); }
// Hangul Jamo, compatibility Jamo and precomposed syllables.
bool is_hangul(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7AF);
}

namespace {

// Faces opened for coverage questions, kept for the life of the thread: a FreeType face must stay
// on one thread, and the bytes it reads are kept with it.
class ThreadFaces {
 public:
  // Faces are released before the library that created them, as FreeType requires.
  ~ThreadFaces() {
    for (auto& [key, entry] : faces_) {
      if (entry.face) FT_Done_Face(entry.face);
    }
    if (library_) FT_Done_FreeType(library_);
  }

  // Caches by buffer address and face index. The entry keeps a shared reference to the bytes, so
  // the address stays valid and the memory face's buffer outlives it. A failed open is stored as a
  // null face and is not retried; a failed library setup is retried on the next call.
  FT_Face face(const FontFace& font) {
    if (!font.bytes || font.bytes->empty()) return nullptr;
    const auto key = std::make_pair(static_cast<const void*>(font.bytes->data()), font.face_index);
    if (auto it = faces_.find(key); it != faces_.end()) return it->second.face;
    Entry& entry = faces_[key];
    entry.bytes = font.bytes;
    if (!library_ && FT_Init_FreeType(&library_) != 0) library_ = nullptr;
    if (library_ && FT_New_Memory_Face(library_, font.bytes->data(), static_cast<FT_Long>(font.bytes->size()),
                                       static_cast<FT_Long>(font.face_index), &entry.face) != 0) {
      entry.face = nullptr;
    }
    return entry.face;
  }

 private:
  struct Entry {
    FontBytes bytes;
    FT_Face face = nullptr;
  };
  FT_Library library_ = nullptr;
  std::map<std::pair<const void*, std::uint32_t>, Entry> faces_;
};

ThreadFaces& thread_faces() {
  thread_local ThreadFaces faces;
  return faces;
}

// Matches any of the font's family names exactly, including case.
bool has_family(const InstalledFont& font, std::string_view family) {
  return std::any_of(font.families.begin(), font.families.end(), [&](const std::string& f) { return f == family; });
}

// Upright, normal-width faces only; italic, condensed and expanded faces are excluded wherever
// family faces are picked.
bool upright_normal(const InstalledFont& f) { return f.slant == FC_SLANT_ROMAN && f.width == FC_WIDTH_NORMAL; }

/// The upright face of the family nearest to the weight, within [low, high].
const InstalledFont* pick_face(const std::vector<InstalledFont>& fonts, std::string_view family, int target, int low,
                               int high) {
  // Uses a strict comparison, so among equally near weights the first face in the list wins, which
  // is the earliest file once sorted.
  const InstalledFont* best = nullptr;
  for (const auto& f : fonts) {
    if (!has_family(f, family) || !upright_normal(f) || f.weight < low || f.weight > high) continue;
    if (!best || std::abs(f.weight - target) < std::abs(best->weight - target)) best = &f;
  }
  return best;
}

// Range BOOK..MEDIUM around REGULAR, that is 75..100 around 80 in fontconfig's scale.
const InstalledFont* regular_face(const std::vector<InstalledFont>& fonts, std::string_view family) {
  return pick_face(fonts, family, FC_WEIGHT_REGULAR, FC_WEIGHT_BOOK, FC_WEIGHT_MEDIUM);
}

// Range DEMIBOLD..EXTRABOLD around BOLD; a family with only a semibold face still yields it.
const InstalledFont* bold_face(const std::vector<InstalledFont>& fonts, std::string_view family) {
  return pick_face(fonts, family, FC_WEIGHT_BOLD, FC_WEIGHT_DEMIBOLD, FC_WEIGHT_EXTRABOLD);
}

FontFile file_of(const InstalledFont& f) { return FontFile{f.path, f.face_index}; }

// Empty when the family has no regular face, even if a bold one exists; otherwise bold comes first
// so that callers trying files in order prefer bold.
std::vector<FontFile> family_pair(const std::vector<InstalledFont>& fonts, std::string_view family) {
  const InstalledFont* regular = regular_face(fonts, family);
  if (!regular) return {};
  std::vector<FontFile> out;
  if (const InstalledFont* bold = bold_face(fonts, family)) out.push_back(file_of(*bold));
  out.push_back(file_of(*regular));
  return out;
}

// Traditional and Hong Kong orders both ask for the traditional sample characters.
bool serves(const InstalledFont& f, CjkOrder order) {
  switch (order) {
    case CjkOrder::JapaneseFirst: return f.japanese;
    case CjkOrder::ChineseFirst: return f.chinese;
    case CjkOrder::KoreanFirst: return f.korean;
    case CjkOrder::TraditionalFirst:
    case CjkOrder::HongKongFirst: return f.traditional;
  }
  return false;
}

// The Japanese and Chinese orders fall back to each other's families; the Korean order has no
// fallback list.
std::vector<std::string_view> families_for(CjkOrder order) {
  std::vector<std::string_view> out;
  auto append = [&](auto& list) { out.insert(out.end(), std::begin(list), std::end(list)); };
  switch (order) {
    case CjkOrder::JapaneseFirst: append(kJapaneseFamilies); append(kChineseFamilies); break;
    case CjkOrder::ChineseFirst: append(kChineseFamilies); append(kJapaneseFamilies); break;
    case CjkOrder::KoreanFirst: append(kKoreanFamilies); break;
    // Where no face is made for the region's forms, the other Traditional faces come before the
    // Simplified ones.
    case CjkOrder::TraditionalFirst:
      append(kTraditionalFamilies), append(kHongKongFamilies), append(kChineseFamilies);
      break;
    case CjkOrder::HongKongFirst:
      append(kHongKongFamilies), append(kTraditionalFamilies), append(kChineseFamilies);
      break;
  }
  return out;
}

// Holds every font file read so far for the life of the process; lookups scan the list with
// paths_equal and are made under `mutex`.
struct FontCache {
  std::mutex mutex;
  std::vector<std::pair<fs::path, FontBytes>> entries;

  FontBytes find(const fs::path& path) {
    for (const auto& [p, bytes] : entries) {
      if (paths_equal(p, path)) return bytes;
    }
    return nullptr;
  }
};

FontCache& font_cache() {
  static FontCache cache;
  return cache;
}

}  // namespace

// Returns the shared bytes of a font file, reading it at most once when calls do not race, and
// null when it cannot be read.
FontBytes load_font_file(const fs::path& path) {
  FontCache& cache = font_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto found = cache.find(path)) return found;
  }
  // Read without the lock: other threads keep using the cache meanwhile.
  // In one read of the size the file has: East Asian font collections run to tens of MiB.
  auto read = pellucora_platform::read_file_bytes(path);
  if (!read) return nullptr;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(*read));
  std::lock_guard lock(cache.mutex);
  // Checked again after the read: when two threads read the same file, the first to insert wins
  // and the other's copy is dropped, so all callers share one buffer.
  if (auto found = cache.find(path)) return found;
  cache.entries.emplace_back(path, bytes);
  return bytes;
}

// Uses WINDIR when set; on POSIX systems "C:\Windows" is not an absolute path, so without WINDIR
// the result there is empty.
std::optional<fs::path> windows_fonts_folder() {
  if (auto windir = pellucora_platform::env_path("WINDIR")) return *windir / "Fonts";
  if (const fs::path fixed("C:\\Windows"); fixed.is_absolute()) return fixed / "Fonts";
  return std::nullopt;
}

// The system and per-user folders; the user folders are added only when HOME is set.
std::vector<fs::path> font_folders() {
  std::vector<fs::path> folders{"/usr/share/fonts", "/usr/local/share/fonts"};
  if (auto home = pellucora_platform::env_path("HOME")) {
    folders.push_back(*home / ".local/share/fonts");
    folders.push_back(*home / ".fonts");
  }
  return folders;
}

// Takes the listed faces inside the folders, then scans the same folders for files that the
// fontconfig listing lacks.
std::vector<InstalledFont> installed_fonts_under(const std::vector<fs::path>& folders) {
  std::vector<InstalledFont> fonts;
  for (const auto& f : installed_fonts()) {
    if (under(f.path, folders)) fonts.push_back(f);
  }
  add_unlisted_files(fonts, folders);
  sort_by_file(fonts);
  return fonts;
}

namespace {

// Asks each Unicode character map in turn. Format 14 maps carry variation sequences and cannot map
// a plain character, so they are skipped; UCS-4 maps count only in formats 12 and 13. The face's
// active map is left changed.
bool maps_char(FT_Face face, char32_t c) {
  for (int i = 0; i < face->num_charmaps; ++i) {
    FT_CharMap map = face->charmaps[i];
    const long format = FT_Get_CMap_Format(map);
    if (format == 14) continue;
    const bool unicode = map->platform_id == TT_PLATFORM_APPLE_UNICODE ||
                         (map->platform_id == TT_PLATFORM_MICROSOFT && map->encoding_id == TT_MS_ID_UNICODE_CS) ||
                         (map->platform_id == TT_PLATFORM_MICROSOFT && map->encoding_id == TT_MS_ID_UCS_4 &&
                          (format == 12 || format == 13));
    if (!unicode || FT_Set_Charmap(face, map) != 0) continue;
    if (FT_Get_Char_Index(face, c) != 0) return true;
  }
  return false;
}

}  // namespace

// Uses the calling thread's cached face, so repeated checks on one font open it only once.
bool face_has_char(const FontFace& font, char32_t c) {
  FT_Face face = thread_faces().face(font);
  return face && maps_char(face, c);
}

// Opens a separate FreeType library and face for this single question, so nothing is kept between
// calls.
bool face_has_char(std::span<const std::uint8_t> bytes, std::uint32_t index, char32_t c) {
  FT_Library library = nullptr;
  if (bytes.empty() || FT_Init_FreeType(&library) != 0) return false;
  FT_Face face = nullptr;
  bool found = false;
  if (FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), static_cast<FT_Long>(index),
                         &face) == 0) {
    found = maps_char(face, c);
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return found;
}

// Empty when the bytes do not open as a face at that index; a face with no family name gets an
// empty string.
std::optional<FaceNames> face_names(std::span<const std::uint8_t> bytes, std::uint32_t index) {
  FT_Library library = nullptr;
  if (bytes.empty() || FT_Init_FreeType(&library) != 0) return std::nullopt;
  std::optional<FaceNames> names;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), static_cast<FT_Long>(index),
                         &face) == 0) {
    names = FaceNames{face->family_name ? face->family_name : "", (face->style_flags & FT_STYLE_FLAG_BOLD) != 0,
                      (face->style_flags & FT_STYLE_FLAG_ITALIC) != 0};
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return names;
}

CjkOrder cjk_order_of(std::u32string_view paragraph, std::string_view language) {
  // The tag's subtags, lower-cased: language, then script and region in any order.
  std::vector<std::string> tags;
  // Stops at four subtags. An empty tag still yields one empty subtag, so tags.front() below
  // always exists. Example: "zh_Hant-TW" gives zh, hant, tw.
  for (std::size_t i = 0; i <= language.size() && tags.size() < 4;) {
    const std::size_t end = std::min(language.find_first_of("-_", i), language.size());
    std::string tag(language.substr(i, end - i));
    for (char& ch : tag) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    tags.push_back(std::move(tag));
    i = end + 1;
  }
  // Searches from the second subtag, so the language itself never counts as a script or region.
  const auto has = [&](std::string_view t) { return std::find(tags.begin() + 1, tags.end(), t) != tags.end(); };
  if (tags.front() == "ja") return CjkOrder::JapaneseFirst;
  if (tags.front() == "ko") return CjkOrder::KoreanFirst;
  if (tags.front() == "zh") {
    // Hong Kong wins over an explicit script: "zh-Hant-HK" gives HongKongFirst, "zh-Hans-TW" gives
    // ChineseFirst, "zh-MO" gives TraditionalFirst.
    if (has("hk")) return CjkOrder::HongKongFirst;
    if (has("hans")) return CjkOrder::ChineseFirst;
    if (has("hant") || has("tw") || has("mo")) return CjkOrder::TraditionalFirst;
    return CjkOrder::ChineseFirst;
  }
  // Without a CJK language, the first kana or Hangul character decides; Han alone, or no CJK at
  // all, falls back to Chinese.
  for (char32_t c : paragraph) {
    if (is_kana(c)) return CjkOrder::JapaneseFirst;
    if (is_hangul(c)) return CjkOrder::KoreanFirst;
  }
  return CjkOrder::ChineseFirst;
}

// Keeps a reference to `fonts`, which must outlive the finder. The constructor ranks the faces
// once for the fallback scan and precomputes the five script lists.
FontFinder::FontFinder(const std::vector<InstalledFont>& fonts, int weight) : fonts_(fonts), weight_(weight) {
  order_.resize(fonts.size());
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  // The Noto Sans families are drawn to match one another; among the rest the file order decides.
  const auto rank = [&](const InstalledFont& f) {
    const bool noto = !f.families.empty() && f.families.front().starts_with("Noto Sans") &&
                      f.families.front().find("Mono") == std::string::npos;
    // Lower is better. With a weight of 200, a Noto Sans upright face of weight 200 ranks 0, while
    // an italic non-Noto face of weight 80 ranks 10000 + 1000 + 120 = 11120.
    return (noto ? 0 : 10000) + (upright_normal(f) ? 0 : 1000) + std::abs(f.weight - weight);
  };
  std::stable_sort(order_.begin(), order_.end(),
                   [&](std::size_t a, std::size_t b) { return rank(fonts[a]) < rank(fonts[b]); });
  han_ = cjk_font_files(fonts, CjkOrder::ChineseFirst);
  kana_ = cjk_font_files(fonts, CjkOrder::JapaneseFirst);
  hangul_ = cjk_font_files(fonts, CjkOrder::KoreanFirst);
  traditional_ = cjk_font_files(fonts, CjkOrder::TraditionalFirst);
  hong_kong_ = cjk_font_files(fonts, CjkOrder::HongKongFirst);
}

// Preferred faces are tried in order and are not cached; only the installed lookup remembers its
// answers.
std::optional<FontFace> FontFinder::find(char32_t c, std::span<const FontFace> preferred) {
  for (const FontFace& face : preferred) {
    if (face_has_char(face, c)) return face;
  }
  return installed(c);
}

std::optional<FontFace> FontFinder::installed(char32_t c, CjkOrder han) {
  // Control characters and non-characters are drawn by no font: not worth opening every face.
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE ||
      (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    return std::nullopt;
  }
  const bool han_char = is_han(c);
  // Code points fit in 21 bits, so the order in bits 24 and up keeps separate answers for one Han
  // character under different orders; other characters share one answer whatever the order.
  const std::uint32_t key = static_cast<std::uint32_t>(c) | (han_char ? static_cast<std::uint32_t>(han) << 24 : 0);
  if (auto known = answers_.find(key); known != answers_.end()) return known->second;
  std::optional<FontFace> found;
  auto try_face = [&](const InstalledFont& f) {
    // The fontconfig set rejects most faces cheaply before the file is read; a face without a set
    // is always opened and checked.
    if (f.characters && !f.characters->has(c)) return false;
    auto bytes = load_font_file(f.path);
    if (!bytes) return false;
    FontFace face{std::move(bytes), f.face_index};
    if (!face_has_char(face, c)) return false;
    found = std::move(face);
    return true;
  };
  // Kana and Hangul have their own lists whatever the order; Han follows the requested region, and
  // other characters skip straight to the ranked scan.
  const std::vector<FontFile>* script = is_kana(c)     ? &kana_
                                        : is_hangul(c) ? &hangul_
                                        : han_char     ? (han == CjkOrder::JapaneseFirst      ? &kana_
                                                          : han == CjkOrder::KoreanFirst      ? &hangul_
                                                          : han == CjkOrder::TraditionalFirst ? &traditional_
                                                          : han == CjkOrder::HongKongFirst    ? &hong_kong_
                                                                                              : &han_)
                                                       : nullptr;
  if (script) {
    for (const FontFile& want : *script) {
      const auto it = std::find_if(fonts_.begin(), fonts_.end(), [&](const InstalledFont& f) {
        return f.face_index == want.face_index && f.path == want.path;
      });
      if (it == fonts_.end()) continue;
      // The lists hold regular faces: bold text takes the family's face nearest its weight.
      const InstalledFont* nearest = nullptr;
      // Looks for a face of the same first family, upright and normal width, that is strictly
      // nearer the wanted weight than the listed regular face.
      if (!it->families.empty() && weight_ != it->weight) {
        for (const auto& f : fonts_) {
          if (f.families.empty() || f.families.front() != it->families.front() || !upright_normal(f)) continue;
          if (std::abs(f.weight - weight_) < std::abs((nearest ? nearest->weight : it->weight) - weight_)) nearest = &f;
        }
      }
      // A nearer face that lacks the character falls back to the regular face; the first list
      // entry that succeeds ends the search.
      if ((nearest && try_face(*nearest)) || try_face(*it)) break;
    }
  }
  // The ranked scan runs only when the script lists found nothing.
  for (std::size_t k = 0; !found && k < order_.size(); ++k) try_face(fonts_[order_[k]]);
  // Misses are stored too, so a character no font holds is not searched again.
  answers_.emplace(key, found);
  return found;
}

const std::vector<InstalledFont>& installed_fonts() {
  // Scanned once per process, on first use.
  static const std::vector<InstalledFont> fonts = scan_installed_fonts();
  return fonts;
}

// Takes the first preferred family with a regular face. Failing that, it takes the first family in
// file order whose upright face holds the Latin sample letters; each family is tried once.
std::vector<FontFile> ui_font_files(const std::vector<InstalledFont>& fonts) {
  for (auto family : kUiFamilies) {
    if (auto pair = family_pair(fonts, family); !pair.empty()) return pair;
  }
  std::set<std::string_view> tried;
  for (const auto& f : fonts) {
    if (!f.latin || !upright_normal(f) || f.families.empty()) continue;
    if (!tried.insert(f.families.front()).second) continue;
    if (auto pair = family_pair(fonts, f.families.front()); !pair.empty()) return pair;
  }
  return {};
}

std::vector<FontFile> cjk_font_files(const std::vector<InstalledFont>& fonts, CjkOrder order) {
  std::vector<FontFile> out;
  // Ignores a face already pushed, so a face that appears both in a named family and in the
  // general scan is listed once.
  auto push = [&](const InstalledFont& f) {
    FontFile file = file_of(f);
    if (std::find(out.begin(), out.end(), file) == out.end()) out.push_back(std::move(file));
  };
  for (auto family : families_for(order)) {
    const InstalledFont* regular = regular_face(fonts, family);
    if (regular && serves(*regular, order)) push(*regular);
  }
  // Any other face that holds the script, regular weights first.
  for (const auto& f : fonts) {
    // The same regular weight range as regular_face, in file order, after all the named families.
    if (serves(f, order) && upright_normal(f) && f.weight >= FC_WEIGHT_BOOK && f.weight <= FC_WEIGHT_MEDIUM) push(f);
  }
  return out;
}

// All five lists are built on the first call, whatever order is asked for, and kept for the life
// of the process.
const std::vector<FontFile>& cjk_font_files(CjkOrder order) {
  static const std::vector<FontFile> japanese = cjk_font_files(installed_fonts(), CjkOrder::JapaneseFirst);
  static const std::vector<FontFile> chinese = cjk_font_files(installed_fonts(), CjkOrder::ChineseFirst);
  static const std::vector<FontFile> korean = cjk_font_files(installed_fonts(), CjkOrder::KoreanFirst);
  static const std::vector<FontFile> traditional = cjk_font_files(installed_fonts(), CjkOrder::TraditionalFirst);
  static const std::vector<FontFile> hong_kong = cjk_font_files(installed_fonts(), CjkOrder::HongKongFirst);
  switch (order) {
    case CjkOrder::JapaneseFirst: return japanese;
    case CjkOrder::ChineseFirst: return chinese;
    case CjkOrder::KoreanFirst: return korean;
    case CjkOrder::TraditionalFirst: return traditional;
    case CjkOrder::HongKongFirst: return hong_kong;
  }
  return japanese;
}

std::vector<FontFace> text_fonts() {
  std::vector<FontFace> faces;
  // Bold first, the regular face when the bold one cannot be read; never another family. The
  // Windows interface fonts come from the Windows folder when there is one, else from the list.
  std::vector<FontFile> ui;
  if (auto folder = windows_fonts_folder()) {
    // Only the regular file's existence is checked; the bold file is listed first and the load
    // loop below falls back to the regular file when the bold one cannot be read.
    for (auto [regular, bold] : {std::pair{"segoeui.ttf", "segoeuib.ttf"}, std::pair{"arial.ttf", "arialbd.ttf"}}) {
      std::error_code ec;
      if (!fs::is_regular_file(*folder / regular, ec)) continue;
      ui = {FontFile{*folder / bold, 0}, FontFile{*folder / regular, 0}};
      break;
    }
  }
  if (ui.empty()) ui = ui_font_files(installed_fonts());
  // Takes the first readable file only, so `faces` holds at most one interface face.
  for (const auto& file : ui) {
    if (auto bytes = load_font_file(file.path)) {
      faces.push_back(FontFace{std::move(bytes), file.face_index});
      break;
    }
  }
  // The CJK faces are bold too, where their family has a bold face: kana and Hangul come from these
  // faces, and would stand thin beside the bold letters around them.
  const auto& fonts = installed_fonts();
  // One face per order, from the first list entry whose bold or regular file loads.
  for (auto order : {CjkOrder::JapaneseFirst, CjkOrder::ChineseFirst, CjkOrder::KoreanFirst}) {
    for (const auto& file : cjk_font_files(order)) {
      const auto it = std::find_if(fonts.begin(), fonts.end(), [&](const InstalledFont& f) {
        return f.path == file.path && f.face_index == file.face_index;
      });
      const InstalledFont* bold =
          it != fonts.end() && !it->families.empty() ? bold_face(fonts, it->families.front()) : nullptr;
      if (bold) {
        if (auto bytes = load_font_file(bold->path)) {
          faces.push_back(FontFace{std::move(bytes), bold->face_index});
          // Leaves the loop over this order's files, so the regular face is not added as well.
          break;
        }
      }
      if (auto bytes = load_font_file(file.path)) {
        faces.push_back(FontFace{std::move(bytes), file.face_index});
        break;
      }
    }
  }
  // The Windows list covers Greek, Cyrillic, Arabic and Hebrew with its interface font; here each
  // script the faces so far lack gets the installed face that has it, bold when there is one.
  FontFinder finder(installed_fonts(), FC_WEIGHT_BOLD);
  for (char32_t sample : kMarkScripts) {
    // A script is skipped when any face collected so far already holds its sample character.
    if (std::any_of(faces.begin(), faces.end(), [&](const FontFace& f) { return face_has_char(f, sample); })) continue;
    // Faces found here follow the bold ranking of the finder, which prefers Noto Sans and weights
    // near bold.
    if (auto face = finder.installed(sample)) faces.push_back(std::move(*face));
  }
  return faces;
}

}  // namespace pellucora_draw
