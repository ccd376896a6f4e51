#include "converter_fonts.hpp"

#include <optional>

#include "pellucora/draw/fonts.hpp"

namespace pellucora_office {

namespace fs = std::filesystem;
using pellucora_documents::PdfFont;

// The fonts of the computer under the given folders, asked through the one font service for the
// characters the converter's own fonts lack; listed when a character first needs them.
struct ConverterFonts::Installed {
  std::vector<fs::path> folders;
  std::optional<std::vector<pellucora_draw::InstalledFont>> fonts;
  std::optional<pellucora_draw::FontFinder> regular, bold;

  std::optional<PdfFont> find(char32_t c, bool is_bold, std::string_view language) {
    if (!fonts) fonts = pellucora_draw::installed_fonts_under(folders);
    auto& finder = is_bold ? bold : regular;
    if (!finder) finder.emplace(*fonts, is_bold ? 200 : 80);
    auto face = finder->installed(c, pellucora_draw::cjk_order_of({}, language));
    if (!face) return std::nullopt;
    return PdfFont{std::span<const std::uint8_t>(*face->bytes), face->face_index, face->bytes};
  }
};

ConverterFonts::~ConverterFonts() = default;

std::expected<std::unique_ptr<ConverterFonts>, std::string> ConverterFonts::make(const ConvertOptions& options) {
  std::unique_ptr<ConverterFonts> out(new ConverterFonts);
  std::array<bool, 4> have{};
  for (const EmbeddedFont& font : options.fonts) {
    const auto names = pellucora_draw::face_names(font.bytes);
    if (!names) continue;  // a file that is not a font is left out
    const bool family = !names->family.empty() && options.default_family == names->family;
    if (!names->family.empty()) out->families_.push_back(names->family);
    const std::size_t style = (names->italic ? 2 : 0) + (names->bold ? 1 : 0);
    if (family && !have[style]) {
      have[style] = true;
      out->fonts_.faces[style] = PdfFont{font.bytes, 0};
    } else {
      out->fonts_.fallback.push_back(PdfFont{font.bytes, 0});
    }
  }
  if (!have[0]) return std::unexpected("no regular face of the font family " + options.default_family);
  out->installed_ = std::make_unique<Installed>();
  out->installed_->folders = options.font_folders;
  Installed* installed = out->installed_.get();
  out->fonts_.more = [installed](char32_t c, bool bold, std::string_view language) {
    return installed->find(c, bold, language);
  };
  return out;
}

}  // namespace pellucora_office
