// A JPEG goes into a PDF as it is only when every PDF reader can decode it:
// baseline, extended and progressive Huffman frames. Arithmetic-coded and the
// other frame kinds are decoded and written as pixels instead.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "jpeg_samples.hpp"
#include "pellucora/codec/pdf.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace codec_test;
using pellucora_testing::TempDir;

/// The marker of the first start-of-frame segment.
int frame_marker(const Bytes& b) {
  for (std::size_t p = 2; p + 4 <= b.size();) {
    const int m = b[p + 1];
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) return m;
    p += 2 + (std::size_t{b[p + 2]} * 256 + b[p + 3]);
  }
  return -1;
}

TEST(JpegInPdf, OnlyHuffmanFramesPassThroughUnchanged) {
  TempDir dir;
  struct Case {
    Coding coding;
    int marker;
    bool as_is;
  } cases[] = {{Coding::Baseline, 0xC0, true},
               {Coding::Progressive, 0xC2, true},
               {Coding::Arithmetic, 0xC9, false},
               {Coding::ArithmeticProgressive, 0xCA, false}};
  for (const auto& c : cases) {
    const Bytes jpeg = make_jpeg(c.coding);
    ASSERT_EQ(frame_marker(jpeg), c.marker);
    write_bytes(dir / "in.jpg", jpeg);
    ASSERT_TRUE(convert_picture(dir / "in.jpg", dir / "out.pdf", {PictureOp::Keep, PictureFormat::Pdf, 90}));
    const std::string pdf = pellucora_testing::read_file(dir / "out.pdf");
    const std::string as_text(jpeg.begin(), jpeg.end());
    EXPECT_EQ(pdf.find(as_text) != std::string::npos, c.as_is) << std::hex << c.marker;
    EXPECT_EQ(pdf.find("/DCTDecode") != std::string::npos, c.as_is) << std::hex << c.marker;
    if (c.as_is) continue;
    // The decoded pixels, deflated: the picture the JPEG shows, not a blank page.
    const auto head = pdf.find("/Subtype /Image /Width 48 /Height 32 /ColorSpace /DeviceRGB");
    ASSERT_NE(head, std::string::npos);
    const auto start = pdf.find("stream\n", head) + 7;
    const auto end = pdf.find("\nendstream", start);
    Bytes pixels(48 * 32 * 3);
    uLongf got = pixels.size();
    ASSERT_EQ(uncompress(pixels.data(), &got, reinterpret_cast<const Bytef*>(pdf.data() + start), end - start), Z_OK);
    ASSERT_EQ(got, pixels.size());
    auto decoded = load_picture(dir / "in.jpg");
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), decoded->picture.data.begin())) << std::hex << c.marker;
  }
}

TEST(JpegInPdf, PassThroughDecisionReadsTheFirstFrame) {
  EXPECT_TRUE(jpeg_passes_into_pdf(make_jpeg(Coding::Baseline)));
  EXPECT_TRUE(jpeg_passes_into_pdf(make_jpeg(Coding::Progressive)));
  EXPECT_FALSE(jpeg_passes_into_pdf(make_jpeg(Coding::Arithmetic)));
  EXPECT_FALSE(jpeg_passes_into_pdf(make_jpeg(Coding::ArithmeticProgressive)));
  // Extended Huffman (SOF1) passes; lossless (SOF3) does not; neither do broken files.
  Bytes sof1 = {0xFF, 0xD8, 0xFF, 0xC1, 0x00, 0x0B, 0x08, 0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xD9};
  EXPECT_TRUE(jpeg_passes_into_pdf(sof1));
  Bytes sof3 = sof1;
  sof3[3] = 0xC3;
  EXPECT_FALSE(jpeg_passes_into_pdf(sof3));
  Bytes four = sof1;
  four[11] = 4;  // CMYK: the colour space would be wrong
  EXPECT_FALSE(jpeg_passes_into_pdf(four));
  EXPECT_FALSE(jpeg_passes_into_pdf(Bytes{0xFF, 0xD8, 0xFF}));
}

}  // namespace
