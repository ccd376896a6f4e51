/*
 * Gives the ten font files built into the program's read-only data as byte spans, and says which
 * characters neither they nor the installed fonts cover. Each PELLUCORA_FONT use places one file
 * between a start symbol and an end symbol, and `between` turns that pair into a span.
 * `embedded_fonts` lists the spans in a fixed order. `missing_characters` walks UTF-8 text and
 * asks the embedded faces first; it lists and searches the installed faces only once a character
 * is found that the embedded faces lack.
 */
#include "pellucora/office/fonts.hpp"

#include <optional>

#include "pellucora/containers/xml.hpp"
#include "pellucora/draw/fonts.hpp"
#include "pellucora/platform/text.hpp"

// The ten font files are built into the program's image from the folder the
// build found them in.
#define PELLUCORA_FONT(sym, file)                                                            \
  asm(".section .rodata\n.balign 16\n.global " #sym "\n" #sym ":\n.incbin \"" PELLUCORA_NOTO_DIR \
      "/" file "\"\n.global " #sym "_end\n" #sym "_end:\n.previous\n");                         \
  extern "C" const std::uint8_t sym[];                                                        \
  extern "C" const std::uint8_t sym##_end[];

// Each file's end label comes right after its last included byte, so end minus start is the file's
// size in bytes.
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

}  // namespace

std::span<const EmbeddedFont> embedded_fonts() {
  // The array is a function-local static, built once on the first call; its spans point into the
  // program image's own data.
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
  // A negative face index covers nothing rather than being converted to a huge unsigned index.
  return face_index >= 0 && pellucora_draw::face_has_char(bytes, static_cast<std::uint32_t>(face_index), code_point);
}

std::string missing_characters(std::string_view characters, const std::vector<std::filesystem::path>& folders) {
  std::string missing;
  // Empty input returns at once, before any installed font is listed.
  if (characters.empty()) return missing;
  // The installed faces are listed once, when a character first needs them, and asked the way the
  // converter asks them, so what is reported covered is what gets drawn.
  std::optional<std::vector<pellucora_draw::InstalledFont>> installed;
  std::optional<pellucora_draw::FontFinder> finder;
  for (std::size_t i = 0; i < characters.size();) {
    // next_code_point moves `i` forward itself, which is why the loop has no increment of its own.
    const char32_t c = pellucora_platform::next_code_point(characters, i);
    bool covered = false;
    for (const auto& f : embedded_fonts()) {
      // Only face 0 of each embedded file is asked; the assignment inside the condition keeps the
      // answer for the check below.
      if ((covered = font_has_char(c, 0, f.bytes))) break;
    }
    if (!covered) {
      if (!finder) {
        // `installed` is filled before the finder is emplaced, because the finder is built from
        // *installed.
        installed = pellucora_draw::installed_fonts_under(folders);
        finder.emplace(*installed);
      }
      covered = finder->installed(c).has_value();
    }
    // Repeats are kept: an uncovered character that appears twice is appended twice, in input
    // order.
    if (!covered) pellucora_containers::append_utf8(missing, c);
  }
  return missing;
}

}  // namespace pellucora_office
