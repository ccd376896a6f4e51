#include "pellucora/office/fonts.hpp"

#include <gtest/gtest.h>

#include "pellucora/containers/xml.hpp"
#include "pellucora/draw/fonts.hpp"

#include "converter_fonts.hpp"
#include "pellucora/testing/support.hpp"

namespace pellucora_office {
namespace {

TEST(EmbeddedFonts, TenFontsInTheirOrder) {
  const auto fonts = embedded_fonts();
  ASSERT_EQ(fonts.size(), 10u);
  EXPECT_STREQ(fonts[0].name, "NotoSans-Regular.ttf");
  EXPECT_STREQ(fonts[9].name, "NotoSansArmenian-Regular.ttf");
  for (const auto& f : fonts) {
    ASSERT_GT(f.bytes.size(), 12u) << f.name;
    // A TrueType file begins with the version 1.0 tag.
    EXPECT_EQ(f.bytes[0], 0);
    EXPECT_EQ(f.bytes[1], 1) << f.name;
  }
}

TEST(FontHasChar, AnswersFromTheUnicodeMaps) {
  const auto fonts = embedded_fonts();
  EXPECT_TRUE(font_has_char(U'A', 0, fonts[0].bytes));
  EXPECT_TRUE(font_has_char(U'\u0416', 0, fonts[0].bytes));   // Cyrillic Zhe in Noto Sans
  EXPECT_FALSE(font_has_char(U'\u4E2D', 0, fonts[0].bytes));  // no Han
  EXPECT_TRUE(font_has_char(U'\u05D0', 0, fonts[5].bytes));   // Hebrew alef
  EXPECT_FALSE(font_has_char(U'A', 3, fonts[0].bytes));       // no fourth face
  const std::uint8_t junk[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(font_has_char(U'A', 0, junk));
}

TEST(MissingCharacters, KeepsOrderAndRepeatsOfWhatNoFontCovers) {
  pellucora_testing::TempDir dir;
  // 中 A 中 ა (Georgian): only the Han characters are missing without installed fonts.
  EXPECT_EQ(missing_characters("\xE4\xB8\xAD" "A" "\xE4\xB8\xAD" "\xE1\x83\x90", {dir.path()}),
            "\xE4\xB8\xAD\xE4\xB8\xAD");
  EXPECT_EQ(missing_characters("", {dir.path()}), "");
  // A folder holding a font that covers Han fills the gap.
  const char* cjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
  if (!std::filesystem::exists(cjk)) GTEST_SKIP() << "SKIPPED: fonts-noto-cjk is not installed";
  std::filesystem::create_directories(dir / "sub");
  std::filesystem::copy_file(cjk, dir / "sub" / "cjk.TTC");
  EXPECT_EQ(missing_characters("\xE4\xB8\xAD", {dir.path()}), "");
}

// The coverage report and the converter ask the same faces: a character is reported covered exactly
// when the converter has a face to draw it with, for any folders, a font no font list knows included.
TEST(MissingCharacters, AgreesWithTheFacesTheConverterDrawsWith) {
  pellucora_testing::TempDir dir;
  const char* cjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
  if (!std::filesystem::exists(cjk)) GTEST_SKIP() << "SKIPPED: fonts-noto-cjk is not installed";
  std::filesystem::create_directories(dir / "sub");
  std::filesystem::copy_file(cjk, dir / "sub" / "cjk.TTC");
  const std::u32string chars = U"\u4E2D\u3042\uD55C\u05D0\U0001F600\U0010FFFD";
  for (const auto& folders : {std::vector<std::filesystem::path>{dir.path()},
                              std::vector<std::filesystem::path>{dir / "none"}, pellucora_draw::font_folders()}) {
    ConvertOptions options;
    options.fonts = embedded_fonts();
    options.font_folders = folders;
    auto fonts = ConverterFonts::make(options);
    ASSERT_TRUE(fonts) << fonts.error();
    for (char32_t c : chars) {
      std::string utf8;
      pellucora_containers::append_utf8(utf8, c);
      bool embedded = false;
      for (const auto& f : embedded_fonts()) embedded = embedded || font_has_char(c, 0, f.bytes);
      const bool drawn = embedded || (*fonts)->fonts().more(c, false, "").has_value();
      EXPECT_EQ(missing_characters(utf8, folders).empty(), drawn)
          << "U+" << std::hex << static_cast<std::uint32_t>(c) << " under " << folders.front();
    }
  }
  // The copied collection alone covers Han, Kana and Hangul.
  EXPECT_EQ(missing_characters("\xE4\xB8\xAD\xE3\x81\x82\xED\x95\x9C", {dir.path()}), "");
}

}  // namespace
}  // namespace pellucora_office
