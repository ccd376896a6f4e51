// What Ghostscript shows of a PDF made from an arithmetic-coded JPEG: the
// decoded picture, pixel for pixel where it matters. (Some readers, and some
// builds of Ghostscript, drew a blank page when the JPEG went in as it was.)
#include <gtest/gtest.h>

#include "jpeg_samples.hpp"
#include "pellucora/codec/pdf.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace codec_test;
using pellucora_testing::TempDir;

TEST(JpegInPdfTools, GhostscriptDrawsTheArithmeticCodedPicture) {
  PELLUCORA_REQUIRE_PROGRAM("gs");
  TempDir dir;
  write_bytes(dir / "in.jpg", make_jpeg(Coding::Arithmetic));
  ASSERT_TRUE(convert_picture(dir / "in.jpg", dir / "out.pdf", {PictureOp::Keep, PictureFormat::Pdf, 90}));
  ASSERT_EQ(pellucora_testing::run_quiet({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=png16m", "-r96",
                                          "-sOutputFile=" + (dir / "page.png").string(), (dir / "out.pdf").string()}),
            0);
  auto page = load_picture(dir / "page.png");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->picture.width, 48u);
  EXPECT_EQ(page->picture.height, 32u);
  // The gradient runs from black at the top left: a blank page is white throughout.
  const auto* px = page->picture.row(0);
  EXPECT_LT(px[0] + px[1] + px[2], 3 * 64) << "top-left pixel";
  std::size_t dark = 0;
  for (std::uint32_t y = 0; y < page->picture.height; ++y)
    for (std::uint32_t x = 0; x < page->picture.width; ++x) {
      const auto* p = page->picture.row(y) + std::size_t{x} * pixel_bytes(page->picture.layout);
      if (p[0] < 128) ++dark;
    }
  EXPECT_GT(dark, 48u * 32u / 4);
}

}  // namespace
