#include "pellucora/draw/pdf_surface.hpp"

#include <gtest/gtest.h>

#include "pellucora/draw/fonts.hpp"
#include "pellucora/testing/support.hpp"

using namespace pellucora_draw;
using pellucora_testing::TempDir;

namespace {

std::string pdftotext(const std::filesystem::path& pdf, const std::filesystem::path& out) {
  if (pellucora_testing::run_program({"pdftotext", pdf.string(), out.string()}).code == 127) return {};
  return pellucora_testing::read_file(out);
}

std::filesystem::path write(const TempDir& dir, PdfSurface& surface) {
  const auto bytes = surface.finish();
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error());
  const auto path = dir / "out.pdf";
  pellucora_testing::write_file(path, bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
  return path;
}

}  // namespace

// A face from a collection with CFF outlines (the CJK fonts) embeds and reads
// back, as the TrueType faces of the layout fonts do.
TEST(PdfSurfaceTools, CffFaceFromACollectionReadsBack) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  const auto& files = cjk_font_files(CjkOrder::JapaneseFirst);
  if (files.empty()) GTEST_SKIP() << "SKIPPED: no CJK font installed";
  PdfSurface surface;
  const auto font = surface.load_font(load_font_file(files.front().path), files.front().face_index);
  ASSERT_TRUE(font.has_value()) << files.front().path;
  surface.begin_page(595, 842);
  surface.show_text(*font, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 56, 100, 12);  // 日本語
  TempDir dir;
  const auto pdf = write(dir, surface);
  EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", pdf.string()}), 0);
  EXPECT_NE(pdftotext(pdf, dir / "text.txt").find("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"), std::string::npos);
}

// Right-to-left text is shaped into joined forms and still reads back as the
// characters in their logical order; a character the font lacks reads back as
// the replacement character rather than as some other character.
TEST(PdfSurfaceTools, ShapedArabicAndMissingCharactersReadBack) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  const InstalledFont* arabic = nullptr;
  for (const auto& f : installed_fonts()) {
    if (!f.families.empty() && f.families.front() == "DejaVu Sans" && f.weight == 80 && f.slant == 0) arabic = &f;
  }
  if (!arabic) GTEST_SKIP() << "SKIPPED: DejaVu Sans is not installed";
  PdfSurface surface;
  const auto font = surface.load_font(load_font_file(arabic->path), arabic->face_index);
  ASSERT_TRUE(font.has_value());
  surface.begin_page(595, 842);
  surface.show_text(*font, "\xD8\xB4\xD9\x83\xD8\xB1", 56, 100, 14);  // شكر, joined forms
  surface.show_text(*font, "a\xEE\x80\x80z", 56, 140, 14);                      // a U+E000 z
  TempDir dir;
  const auto pdf = write(dir, surface);
  EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", pdf.string()}), 0);
  const std::string text = pdftotext(pdf, dir / "text.txt");
  EXPECT_NE(text.find("\xD8\xB4\xD9\x83\xD8\xB1"), std::string::npos) << text;
  EXPECT_NE(text.find("a\xEF\xBF\xBDz"), std::string::npos) << text;
}

// Nothing drawn still gives a file with one blank page; a font that is not a
// font is refused.
TEST(PdfSurfaceTools, BlankFileAndRefusedFont) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  PELLUCORA_REQUIRE_PROGRAM("pdftoppm");
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  PdfSurface surface;
  EXPECT_FALSE(surface.load_font(std::make_shared<const std::vector<std::uint8_t>>(100, 7)).has_value());
  EXPECT_FALSE(surface.load_font(nullptr).has_value());
  TempDir dir;
  const auto pdf = write(dir, surface);
  EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", pdf.string()}), 0);
  const auto pages = pellucora_testing::run_program({"qpdf", "--show-npages", pdf.string()});
  EXPECT_EQ(pages.out, "1\n") << pages.err;
  // The page is white all over and holds no text.
  const auto page = dir / "page";
  ASSERT_EQ(pellucora_testing::run_quiet({"pdftoppm", "-r", "10", "-gray", "-singlefile", pdf.string(), page.string()}),
            0);
  const std::string pgm = pellucora_testing::read_file(dir / "page.pgm");
  // "P5\n<width> <height>\n255\n" and then one byte a pixel.
  std::size_t header_end = 0;
  for (int lines = 0; lines < 3 && header_end != std::string::npos; ++lines)
    header_end = pgm.find('\n', header_end == 0 ? 0 : header_end + 1);
  ASSERT_TRUE(pgm.starts_with("P5\n") && header_end != std::string::npos) << pgm.substr(0, 20);
  const std::string pixels = pgm.substr(header_end + 1);
  ASSERT_FALSE(pixels.empty());
  EXPECT_EQ(pixels.find_first_not_of('\xFF'), std::string::npos) << "a page with something on it";
  EXPECT_EQ(pdftotext(pdf, dir / "text.txt").find_first_not_of(" \n\f"), std::string::npos);
}
