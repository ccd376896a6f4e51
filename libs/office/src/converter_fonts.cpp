#include "converter_fonts.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <unordered_map>

#include "pellucora/draw/fonts.hpp"
#include "pellucora/office/text_scan.hpp"

namespace pellucora_office {

namespace fs = std::filesystem;
using pellucora_documents::PdfFont;

namespace {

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

// The fonts of the computer under the given folders, opened one file at a time
// as characters ask for them and kept open (mapped, not read) for the whole conversion.
struct ConverterFonts::Installed {
  std::vector<fs::path> folders;
  FT_Library library = nullptr;
  bool listed = false;
  // Candidates in the order they are tried: regular upright faces first.
  std::vector<pellucora_draw::FontFile> files;
  std::vector<pellucora_draw::FontFile> han, kana, hangul;

  struct Open {
    void* data = MAP_FAILED;
    std::size_t size = 0;
    FT_Face face = nullptr;
    bool tried = false;
  };
  std::vector<Open> open;  // one per entry of `files`
  std::unordered_map<char32_t, std::optional<PdfFont>> answers;

  ~Installed() {
    for (Open& o : open) {
      if (o.face) FT_Done_Face(o.face);
      if (o.data != MAP_FAILED) ::munmap(o.data, o.size);
    }
    if (library) FT_Done_FreeType(library);
  }

  void list() {
    listed = true;
    if (FT_Init_FreeType(&library) != 0) library = nullptr;
    std::vector<pellucora_draw::InstalledFont> fonts;
    for (const auto& f : pellucora_draw::installed_fonts()) {
      if (under(f.path, folders)) fonts.push_back(f);
    }
    std::stable_sort(fonts.begin(), fonts.end(), [](const auto& a, const auto& b) {
      const auto rank = [](const pellucora_draw::InstalledFont& f) {
        return (f.slant != 0 || f.width != 100 ? 1000 : 0) + std::abs(f.weight - 80);
      };
      return rank(a) < rank(b);
    });
    for (const auto& f : fonts) files.push_back({f.path, f.face_index});
    han = pellucora_draw::cjk_font_files(fonts, pellucora_draw::CjkOrder::ChineseFirst);
    kana = pellucora_draw::cjk_font_files(fonts, pellucora_draw::CjkOrder::JapaneseFirst);
    hangul = pellucora_draw::cjk_font_files(fonts, pellucora_draw::CjkOrder::KoreanFirst);
    open.resize(files.size());
  }

  FT_Face face(std::size_t i) {
    Open& o = open[i];
    if (o.tried) return o.face;
    o.tried = true;
    if (!library) return nullptr;
    const int fd = ::open(files[i].path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      o.size = static_cast<std::size_t>(st.st_size);
      o.data = ::mmap(nullptr, o.size, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (o.data == MAP_FAILED) return nullptr;
    if (FT_New_Memory_Face(library, static_cast<const FT_Byte*>(o.data), static_cast<FT_Long>(o.size),
                           static_cast<FT_Long>(files[i].face_index), &o.face) != 0) {
      o.face = nullptr;
    }
    return o.face;
  }

  std::optional<PdfFont> find(char32_t c) {
    // Control characters and the marks no font draws are not worth opening every font of the computer.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE ||
        (c >= 0xD800 && c <= 0xDFFF)) {
      return std::nullopt;
    }
    if (auto known = answers.find(c); known != answers.end()) return known->second;
    if (!listed) list();
    std::optional<PdfFont> found;
    // The East Asian scripts first try the faces made for them, best first.
    const std::vector<pellucora_draw::FontFile>* preferred = is_kana(c)     ? &kana
                                                             : is_hangul(c) ? &hangul
                                                             : is_han(c)    ? &han
                                                                            : nullptr;
    auto try_file = [&](std::size_t i) {
      FT_Face f = face(i);
      if (f && FT_Get_Char_Index(f, c) != 0) {
        // The writer keeps the file from the process's font cache, not a copy of the mapped bytes.
        if (auto bytes = pellucora_draw::load_font_file(files[i].path)) {
          found = PdfFont{std::span<const std::uint8_t>(*bytes), files[i].face_index, bytes};
        } else {
          found = PdfFont{{static_cast<const std::uint8_t*>(open[i].data), open[i].size}, files[i].face_index, nullptr};
        }
      }
      return found.has_value();
    };
    if (preferred) {
      for (const auto& want : *preferred) {
        const auto it = std::find(files.begin(), files.end(), want);
        if (it != files.end() && try_file(static_cast<std::size_t>(it - files.begin()))) break;
      }
    }
    for (std::size_t i = 0; !found && i < files.size(); ++i) try_file(i);
    answers.emplace(c, found);
    return found;
  }
};

ConverterFonts::~ConverterFonts() = default;

std::expected<std::unique_ptr<ConverterFonts>, std::string> ConverterFonts::make(const ConvertOptions& options) {
  std::unique_ptr<ConverterFonts> out(new ConverterFonts);
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return std::unexpected(std::string("the font reader could not start"));
  std::array<bool, 4> have{};
  for (const EmbeddedFont& font : options.fonts) {
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, font.bytes.data(), static_cast<FT_Long>(font.bytes.size()), 0, &face) != 0) {
      continue;  // a file that is not a font is left out
    }
    const bool family = face->family_name && options.default_family == face->family_name;
    if (face->family_name) out->families_.emplace_back(face->family_name);
    const std::size_t style =
        ((face->style_flags & FT_STYLE_FLAG_ITALIC) ? 2 : 0) + ((face->style_flags & FT_STYLE_FLAG_BOLD) ? 1 : 0);
    FT_Done_Face(face);
    if (family && !have[style]) {
      have[style] = true;
      out->fonts_.faces[style] = PdfFont{font.bytes, 0};
    } else {
      out->fonts_.fallback.push_back(PdfFont{font.bytes, 0});
    }
  }
  FT_Done_FreeType(library);
  if (!have[0]) return std::unexpected("no regular face of the font family " + options.default_family);
  out->installed_ = std::make_unique<Installed>();
  out->installed_->folders = options.font_folders;
  Installed* installed = out->installed_.get();
  out->fonts_.more = [installed](char32_t c) { return installed->find(c); };
  return out;
}

}  // namespace pellucora_office
