#include "pellucora/office/fonts.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pellucora_office
