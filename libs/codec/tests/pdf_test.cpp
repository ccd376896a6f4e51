/*
 * Checks the PDF writer in three parts: `pdf_points` turns pixel counts into point strings,
 * `jpeg_components` reads the component count from a JPEG's first start-of-frame, and
 * `picture_pdf_bytes` builds a one-picture PDF. That picture comes from raw RGB pixels, compressed
 * with FlateDecode, or from JPEG bytes, copied as they are under DCTDecode. The layout test finds
 * each object at a fixed offset and follows every cross-reference entry back to its object.
 */
#include "pellucora/codec/pdf.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace pellucora_codec;

// Copies the bytes into a string, bytes above 127 included, so that `find` and `substr` can search
// the PDF text.
std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(PdfPoints, DropsTrailingZerosAndPoint) {
  struct Case {
    std::uint32_t px;
    const char* pt;
  } cases[] = {{100, "75"}, {50, "37.5"}, {1, "0.75"}, {1920, "1440"}, {4, "3"}, {0, "0"}, {3, "2.25"}};
  for (const auto& c : cases) EXPECT_EQ(pdf_points(c.px), c.pt) << c.px;
}

TEST(JpegComponents, ReadsFirstStartOfFrame) {
  using B = std::vector<std::uint8_t>;
  // SOI, DHT (C4, skipped), SOF0 with 3 components.
  const B rgb = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03, 0x01};
  EXPECT_EQ(jpeg_components(rgb), 3u);
  // A second start-of-frame marker, C2, also counts; this one gives a single component.
  const B grey = {0xFF, 0xD8, 0xFF, 0xC2, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01};
  EXPECT_EQ(jpeg_components(grey), 1u);
  EXPECT_EQ(jpeg_components(B{0xFF, 0xD8, 0xFF, 0xC0, 0x00}), std::nullopt);  // fewer than 6 bytes
  // These bytes do not open with FF D8, so the scan never starts.
  EXPECT_EQ(jpeg_components(B{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}), std::nullopt);
  // A byte other than FF where a marker should stand ends the scan.
  EXPECT_EQ(jpeg_components(B{0xFF, 0xD8, 0x00, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03}), std::nullopt);
  // SOF found but its count lies beyond the end.
  EXPECT_EQ(jpeg_components(B{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10}), std::nullopt);
}

TEST(PicturePdf, RgbLayoutMatchesTheFixedOffsets) {
  // The 100 x 50 RGB pixels take 15,000 bytes, each set to 200.
  std::vector<std::uint8_t> pixels(100 * 50 * 3, 200);
  auto pdf = picture_pdf_bytes(PdfRgb{100, 50, pixels});
  ASSERT_TRUE(pdf);
  const std::string s = text(*pdf);
  // The header takes 15 bytes, which is why object 1 is expected at offset 15.
  ASSERT_EQ(s.substr(0, 15), "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  EXPECT_EQ(s.find("1 0 obj\n"), 15u);
  EXPECT_EQ(s.find("2 0 obj\n"), 64u);
  EXPECT_EQ(s.find("3 0 obj\n"), 121u);
  EXPECT_EQ(s.find("4 0 obj\n"), 251u);
  EXPECT_NE(s.find("/MediaBox [0 0 75 37.5]"), std::string::npos);
  // Length 30 is the character count of the content line `q 75 0 0 37.5 0 0 cm /Im0 Do Q`.
  EXPECT_NE(s.find("<< /Length 30 >>\nstream\nq 75 0 0 37.5 0 0 cm /Im0 Do Q\nendstream\n"), std::string::npos);
  EXPECT_NE(s.find("/Width 100 /Height 50 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode"),
            std::string::npos);
  // Cross-reference offsets point at each object's first digit; startxref at "xref".
  const std::size_t xref = s.rfind("xref\n0 6\n");
  ASSERT_NE(xref, std::string::npos);
  const std::size_t startxref = s.find("startxref\n");
  // Adding 10 skips "startxref\n" to reach the number that follows it.
  EXPECT_EQ(std::stoul(s.substr(startxref + 10)), xref);
  // Every xref entry, the free entry for object 0 included, is 20 bytes: a 10-digit offset, then "
  // 00000 n \n" for objects in use.
  std::size_t entry = xref + std::string("xref\n0 6\n0000000000 65535 f \n").size();
  for (int obj = 1; obj <= 5; ++obj, entry += 20) {
    const std::string line = s.substr(entry, 20);
    ASSERT_EQ(line.substr(10), " 00000 n \n");
    // Reads as many bytes as "N 0 obj" holds at the recorded offset, so an offset that is one byte
    // off fails the test.
    EXPECT_EQ(s.substr(std::stoul(line.substr(0, 10)), std::to_string(obj).size() + 6), std::to_string(obj) + " 0 obj");
  }
  EXPECT_EQ(s.substr(s.size() - 6), "%%EOF\n");
  EXPECT_EQ(s.find("/Info"), std::string::npos);
  EXPECT_EQ(s.find("/ID"), std::string::npos);
}

TEST(PicturePdf, JpegBytesAreCopiedUnchanged) {
  const std::vector<std::uint8_t> grey = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0xFF, 0xD9};
  auto pdf = picture_pdf_bytes(PdfJpeg{grey, 1, 1});
  ASSERT_TRUE(pdf);
  const std::string s = text(*pdf);
  // Length 15 is the size of `grey`, and its single component selects DeviceGray.
  EXPECT_NE(s.find("/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode /Length 15 >>\nstream\n" +
                   std::string(grey.begin(), grey.end()) + "\nendstream"),
            std::string::npos);
  // One pixel is 0.75 points on each side.
  EXPECT_NE(s.find("/MediaBox [0 0 0.75 0.75]"), std::string::npos);
  EXPECT_NE(s.find("q 0.75 0 0 0.75 0 0 cm /Im0 Do Q"), std::string::npos);
}

}  // namespace
