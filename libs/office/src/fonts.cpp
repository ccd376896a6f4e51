#include "pellucora/office/fonts.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_IDS_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "pellucora/containers/xml.hpp"
#include "pellucora/platform/text.hpp"

// The ten font files are built into the program's image from the folder the
// build found them in.
#define PELLUCORA_FONT(sym, file)                                                            \
  asm(".section .rodata\n.balign 16\n.global " #sym "\n" #sym ":\n.incbin \"" PELLUCORA_NOTO_DIR \
      "/" file "\"\n.global " #sym "_end\n" #sym "_end:\n.previous\n");                         \
  extern "C" const std::uint8_t sym[];                                                        \
  extern "C" const std::uint8_t sym##_end[];

PELLUCORA_FONT(pellucora_font_0, "NotoSans-Regular.ttf")
PELLUCORA_FONT(pellucora_font_1, "NotoSans-Bold.ttf")
PELLUCORA_FONT(pellucora_font_2, "NotoSans-Italic.ttf")
PELLUCORA_FONT(pellucora_font_3, "NotoSans-BoldItalic.ttf")
PELLUCORA_FONT(pellucora_font_4, "NotoSansArabic-Regular.ttf")
PELLUCORA_FONT(pellucora_font_5, "NotoSansHebrew-Regular.ttf")
PELLUCORA_FONT(pellucora_font_6, "NotoSansDevanagari-Regular.ttf")
PELLUCORA_FONT(pellucora_font_7, "NotoSansThai-Regular.ttf")
PELLUCORA_FONT(pellucora_font_8, "NotoSansGeorgian-Regular.ttf")
PELLUCORA_FONT(pellucora_font_9, "NotoSansArmenian-Regular.ttf")

namespace pellucora_office {

namespace {

std::span<const std::uint8_t> between(const std::uint8_t* begin, const std::uint8_t* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

struct Library {
  FT_Library lib = nullptr;
  Library() {
    if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
  }
  ~Library() {
    if (lib) FT_Done_FreeType(lib);
  }
};

// A font file of the computer, mapped from disk while it is tried.
struct Mapped {
  void* data = MAP_FAILED;
  std::size_t size = 0;
  explicit Mapped(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      size = static_cast<std::size_t>(st.st_size);
      data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
  }
  ~Mapped() {
    if (data != MAP_FAILED) ::munmap(data, size);
  }
  bool ok() const { return data != MAP_FAILED; }
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(data), size}; }
};

long face_count(FT_Library lib, std::span<const std::uint8_t> bytes) {
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), -1, &face) != 0) return 0;
  const long n = face->num_faces;
  FT_Done_Face(face);
  return n;
}

bool has_char(FT_Library lib, char32_t c, int index, std::span<const std::uint8_t> bytes) {
  if (!lib) return false;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), index, &face) != 0) return false;
  bool found = false;
  for (int i = 0; i < face->num_charmaps && !found; ++i) {
    FT_CharMap map = face->charmaps[i];
    const long format = FT_Get_CMap_Format(map);
    if (format == 14) continue;
    const bool unicode = map->platform_id == TT_PLATFORM_APPLE_UNICODE ||
                         (map->platform_id == TT_PLATFORM_MICROSOFT && map->encoding_id == TT_MS_ID_UNICODE_CS) ||
                         (map->platform_id == TT_PLATFORM_MICROSOFT && map->encoding_id == TT_MS_ID_UCS_4 &&
                          (format == 12 || format == 13));
    if (!unicode) continue;
    if (FT_Set_Charmap(face, map) != 0) continue;
    found = FT_Get_Char_Index(face, c) != 0;
  }
  FT_Done_Face(face);
  return found;
}

bool font_file_name(const std::filesystem::path& p) {
  const std::string ext = p.extension().string();
  for (std::string_view e : {".ttf", ".ttc", ".otf", ".otc", ".TTF", ".TTC", ".OTF", ".OTC"}) {
    if (ext == e) return true;
  }
  return false;
}

std::vector<std::filesystem::path> font_files(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::filesystem::path> out;
  for (const auto& folder : folders) {
    std::error_code ec;
    std::vector<std::filesystem::path> here;
    for (auto it = std::filesystem::recursive_directory_iterator(
             folder, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec) && font_file_name(it->path())) here.push_back(it->path());
    }
    std::sort(here.begin(), here.end());
    out.insert(out.end(), here.begin(), here.end());
  }
  return out;
}

}  // namespace

std::span<const EmbeddedFont> embedded_fonts() {
  static const EmbeddedFont fonts[] = {
      {"NotoSans-Regular.ttf", between(pellucora_font_0, pellucora_font_0_end)},
      {"NotoSans-Bold.ttf", between(pellucora_font_1, pellucora_font_1_end)},
      {"NotoSans-Italic.ttf", between(pellucora_font_2, pellucora_font_2_end)},
      {"NotoSans-BoldItalic.ttf", between(pellucora_font_3, pellucora_font_3_end)},
      {"NotoSansArabic-Regular.ttf", between(pellucora_font_4, pellucora_font_4_end)},
      {"NotoSansHebrew-Regular.ttf", between(pellucora_font_5, pellucora_font_5_end)},
      {"NotoSansDevanagari-Regular.ttf", between(pellucora_font_6, pellucora_font_6_end)},
      {"NotoSansThai-Regular.ttf", between(pellucora_font_7, pellucora_font_7_end)},
      {"NotoSansGeorgian-Regular.ttf", between(pellucora_font_8, pellucora_font_8_end)},
      {"NotoSansArmenian-Regular.ttf", between(pellucora_font_9, pellucora_font_9_end)},
  };
  return fonts;
}

bool font_has_char(char32_t code_point, int face_index, std::span<const std::uint8_t> bytes) {
  Library lib;
  return has_char(lib.lib, code_point, face_index, bytes);
}

std::vector<std::filesystem::path> system_font_folders() {
  std::vector<std::filesystem::path> out{"/usr/share/fonts", "/usr/local/share/fonts"};
  if (const char* home = std::getenv("HOME"); home && *home) {
    out.push_back(std::filesystem::path(home) / ".local/share/fonts");
    out.push_back(std::filesystem::path(home) / ".fonts");
  }
  return out;
}

std::string missing_characters(std::string_view characters, const std::vector<std::filesystem::path>& folders) {
  std::string missing;
  if (characters.empty()) return missing;
  Library lib;
  std::optional<std::vector<std::filesystem::path>> files;  // listed once, when first needed
  for (std::size_t i = 0; i < characters.size();) {
    const char32_t c = pellucora_platform::next_code_point(characters, i);
    bool covered = false;
    for (const auto& f : embedded_fonts()) {
      if ((covered = has_char(lib.lib, c, 0, f.bytes))) break;
    }
    if (!covered) {
      if (!files) files = font_files(folders);
      for (const auto& path : *files) {
        Mapped m(path);
        if (!m.ok()) continue;
        const long faces = face_count(lib.lib, m.bytes());
        for (long k = 0; k < faces && !covered; ++k) covered = has_char(lib.lib, c, static_cast<int>(k), m.bytes());
        if (covered) break;
      }
    }
    if (!covered) pellucora_containers::append_utf8(missing, c);
  }
  return missing;
}

}  // namespace pellucora_office
