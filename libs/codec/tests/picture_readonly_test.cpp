/*
 * Feeds hand-built bytes of formats the codec only reads (Radiance HDR, DDS, farbfeld, PNM) to
 * load_picture_bytes and checks the layout and samples it decodes; each picture is only a few
 * pixels, so every expected value can be traced by hand.
 */
#include "picture_helpers.hpp"

namespace {

using namespace codec_test;

// Builds the ASCII header part of a file; the binary pixel bytes are appended after it.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ReadOnlyFormats, RadianceHdrFlatAndRunLength) {
  Bytes flat = text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 2\n");
  // Two flat RGBE pixels of four bytes each, the fourth being the shared exponent; the second
  // pixel's zero exponent decodes to black, as px[3] checks.
  flat.insert(flat.end(), {128, 64, 32, 129, 0, 0, 0, 0});
  auto a = load_picture_bytes(flat, "");
  ASSERT_TRUE(a) << codec_error_message(a.error());
  ASSERT_EQ(a->picture.layout, PixelLayout::Rgb32F);
  float px[6];
  std::memcpy(px, a->picture.data.data(), sizeof px);
  EXPECT_FLOAT_EQ(px[0], 128.5f / 128.0f);
  EXPECT_FLOAT_EQ(px[1], 64.5f / 128.0f);
  EXPECT_FLOAT_EQ(px[3], 0.0f);
  // The same value 8 times in the run-length form: each channel one run of 8.
  Bytes rle = text("#?RADIANCE\n\n-Y 1 +X 8\n");
  rle.insert(rle.end(), {2, 2, 0, 8, 136, 128, 136, 64, 136, 32, 136, 129});
  auto b = load_picture_bytes(rle, "hdr");
  ASSERT_TRUE(b) << codec_error_message(b.error());
  EXPECT_EQ(b->picture.width, 8u);
  // Pixel 7 is the last of the eight, each 12 bytes as three floats.
  std::memcpy(px, b->picture.data.data() + 7 * 12, 12);
  EXPECT_FLOAT_EQ(px[2], 32.5f / 128.0f);
}

TEST(ReadOnlyFormats, DdsDxt1AndFarbfeld) {
  Bytes dds = text("DDS ");
  put_le32(dds, 124);
  put_le32(dds, 0x1007);
  put_le32(dds, 4);  // height
  put_le32(dds, 4);  // width
  dds.resize(4 + 72, 0);
  put_le32(dds, 32);
  put_le32(dds, 0x4);
  dds.insert(dds.end(), {'D', 'X', 'T', '1'});
  // The 4 magic bytes and the 124-byte header make the 128 bytes that come before the single
  // 8-byte block.
  dds.resize(128, 0);
  // colour 0 pure red (565: F800), colour 1 black; all indices 0.
  dds.insert(dds.end(), {0x00, 0xF8, 0x00, 0x00, 0, 0, 0, 0});
  auto d = load_picture_bytes(dds, "");
  ASSERT_TRUE(d) << codec_error_message(d.error());
  EXPECT_EQ(d->picture.width, 4u);
  EXPECT_EQ(Bytes(d->picture.data.begin(), d->picture.data.begin() + 4), (Bytes{255, 0, 0, 255}));

  Bytes ff = text("farbfeld");
  put_be32(ff, 1);
  put_be32(ff, 1);
  ff.insert(ff.end(), {0x12, 0x34, 0, 0, 0xFF, 0xFF, 0x80, 0x00});
  auto f = load_picture_bytes(ff, "");
  ASSERT_TRUE(f) << codec_error_message(f.error());
  ASSERT_EQ(f->picture.layout, PixelLayout::Rgba16);
  std::uint16_t s[4];
  // Farbfeld stores its samples big-endian, so reading them back as host uint16 values shows that
  // the loader swapped them.
  std::memcpy(s, f->picture.data.data(), 8);
  EXPECT_EQ(s[0], 0x1234);
  EXPECT_EQ(s[2], 0xFFFF);
  EXPECT_EQ(s[3], 0x8000);
}

TEST(ReadOnlyFormats, PnmTextFormsWithComments) {
  auto bitmap = load_picture_bytes(text("P1\n# two by one\n2 1\n1 0\n"), "");
  ASSERT_TRUE(bitmap);
  // In P1 a 1 is black, so the samples 1 0 load as 0 and 255.
  EXPECT_EQ(bitmap->picture.data, (Bytes{0, 255}));
  auto grey = load_picture_bytes(text("P2 2 1 1000 0 1000"), "");
  ASSERT_TRUE(grey);
  ASSERT_EQ(grey->picture.layout, PixelLayout::Grey16);
  std::uint16_t v[2];
  std::memcpy(v, grey->picture.data.data(), 4);
  EXPECT_EQ(v[0], 0);
  // The maxval of 1000 is stretched to the full 16-bit range.
  EXPECT_EQ(v[1], 65535);
  EXPECT_FALSE(load_picture_bytes(text("P3 2 1 255 1 2 3 4"), ""));  // a sample missing
}

}  // namespace
