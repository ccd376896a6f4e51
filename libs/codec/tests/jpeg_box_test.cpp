// A box of a JPEG decoded alone equals the same box of the whole decode, turned
// and mirrored the same way: every chroma sampling, progressive coding, every
// EXIF orientation, boxes at the edges and in the middle.
#include "pellucora/codec/jpeg_box.hpp"

#include <gtest/gtest.h>

#include <jpeglib.h>

#include <cstdlib>
#include <random>

#include "pellucora/codec/pixels.hpp"
#include "picture_helpers.hpp"

namespace codec_test {
namespace {

// Encoding settings for noisy_jpeg: `components` also chooses the input colour space. With every
// other component at 1, a first component of 2x2 halves the chroma both ways, 2x1 only across and
// 1x2 only down.
struct Coding {
  int components;  // 1 grey, 3 colour, 4 CMYK
  int h_samp, v_samp;  // of the first component; the others take 1
  bool progressive;
};

// Noise over a gradient, so the chroma upsampling has something to smooth.
Bytes noisy_jpeg(std::uint32_t w, std::uint32_t h, const Coding& coding, const Bytes& icc = {}) {
  // The seed depends only on the size, so two calls with the same width and height encode the same
  // pixels.
  std::mt19937 rng(w * 7 + h);
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * coding.components);
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<std::uint8_t>((i * 13 / coding.components) % 200 + rng() % 56);
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The library allocates the output buffer into `out` and `size`. It is copied into Bytes and
  // released with std::free before returning.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = coding.components;
  c.in_color_space = coding.components == 1 ? JCS_GRAYSCALE : coding.components == 3 ? JCS_RGB : JCS_CMYK;
  // jpeg_set_defaults derives the JPEG colour space and component count from in_color_space, so it
  // must follow that field. It also resets the sampling factors, so those are set after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  c.comp_info[0].h_samp_factor = coding.h_samp;
  c.comp_info[0].v_samp_factor = coding.v_samp;
  // Without this loop, the defaults would leave chroma subsampled even when the first component
  // asks for 1x1.
  for (int k = 1; k < c.num_components; ++k) c.comp_info[k].h_samp_factor = c.comp_info[k].v_samp_factor = 1;
  if (coding.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  // The profile markers must be written after jpeg_start_compress and before the first scanline.
  if (!icc.empty()) jpeg_write_icc_profile(&c, icc.data(), static_cast<unsigned>(icc.size()));
  while (c.next_scanline < c.image_height) {
    // Each scanline starts at next_scanline * width * components bytes into the packed buffer.
    JSAMPROW row = pixels.data() + std::size_t{c.next_scanline} * w * coding.components;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

// A box in the coordinates of the picture after EXIF orientation and the extra transforms.
struct Box {
  std::uint32_t x, y, w, h;
};

TEST(JpegBox, EqualsTheSameBoxOfTheWholeDecode) {
  const Coding codings[] = {{3, 2, 2, false}, {3, 2, 1, false}, {3, 1, 2, false}, {3, 1, 1, false},
                            {1, 1, 1, false}, {3, 2, 2, true},  {4, 1, 1, false}};
  const std::vector<Transform> thens[] = {
      {}, {Transform::RotateCw}, {Transform::Rotate180, Transform::MirrorLeftRight},
      {Transform::RotateCcw, Transform::MirrorTopBottom}};
  std::mt19937 rng(5);
  for (const auto& coding : codings) {
    // Neither 203 nor 157 is a multiple of 8 or 16, so the last block column and row are partial
    // under every sampling.
    const Bytes plain = noisy_jpeg(203, 157, coding);
    for (unsigned exif = 1; exif <= 8; ++exif) {
      // EXIF orientation 1 is upright and needs no tag; values 2 to 8 cover the other turns and
      // mirrors.
      const Bytes jpeg = exif == 1 ? plain : jpeg_with_exif(plain, exif);
      auto whole = load_picture_bytes(jpeg, "jpg");
      ASSERT_TRUE(whole);
      const auto size = jpeg_upright_size(jpeg);
      ASSERT_TRUE(size);
      EXPECT_EQ(size->first, whole->picture.width);
      EXPECT_EQ(size->second, whole->picture.height);
      for (const auto& then : thens) {
        // The reference is the whole decode, already upright, then transformed here step by step
        // in order.
        Picture turned = whole->picture;
        for (Transform t : then) turned = apply_transform(std::move(turned), t);
        // The fixed boxes are the whole picture, each corner pixel, an interior box and a
        // right-hand strip. The interior box needs at least 57x42, which 203x157 meets in either
        // orientation.
        std::vector<Box> boxes = {{0, 0, turned.width, turned.height}, {0, 0, 1, 1},
                                  {turned.width - 1, turned.height - 1, 1, 1}, {17, 9, 40, 33},
                                  {turned.width - 50, 3, 50, turned.height - 3}};
        for (int i = 0; i < 4; ++i) {
          // x lies in [0, width), and the width drawn next lies in [1, width - x]. With width 157
          // and x 150, for example, it is 1 to 7, so each box stays inside.
          const auto x = static_cast<std::uint32_t>(rng() % turned.width), y = static_cast<std::uint32_t>(rng() % turned.height);
          boxes.push_back({x, y, static_cast<std::uint32_t>(1 + rng() % (turned.width - x)),
                         static_cast<std::uint32_t>(1 + rng() % (turned.height - y))});
        }
        for (const auto& b : boxes) {
          auto part = load_jpeg_box(jpeg, then, b.x, b.y, b.w, b.h);
          ASSERT_TRUE(part) << codec_error_message(part.error());
          const Picture want = crop(turned, b.x, b.y, b.w, b.h);
          ASSERT_EQ(part->width, want.width);
          ASSERT_EQ(part->height, want.height);
          ASSERT_EQ(part->layout, want.layout);
          ASSERT_TRUE(part->data == want.data)
              << "components " << coding.components << " sampling " << coding.h_samp << "x" << coding.v_samp
              << (coding.progressive ? " progressive" : "") << " exif " << exif << " transforms " << then.size()
              << " box " << b.x << "," << b.y << "," << b.w << "," << b.h;
        }
      }
    }
  }
}

// A CMYK JPEG with its CMYK profile is turned into sRGB through it on both roads alike.
TEST(JpegBox, ACmykJpegWithItsProfileEqualsTheWholeDecode) {
  const std::filesystem::path cmyk = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
  if (!std::filesystem::exists(cmyk)) GTEST_SKIP() << "SKIPPED: Ghostscript's CMYK profile is not installed";
  std::ifstream in(cmyk, std::ios::binary);
  const Bytes icc((std::istreambuf_iterator<char>(in)), {});
  // The two encodes get the same pixels from the same size and coding, so only the embedded
  // profile differs.
  const Bytes plain = noisy_jpeg(203, 157, {4, 1, 1, false});
  const Bytes profiled = noisy_jpeg(203, 157, {4, 1, 1, false}, icc);
  auto formula = load_picture_bytes(plain, "jpg");
  auto whole = load_picture_bytes(profiled, "jpg");
  ASSERT_TRUE(formula && whole);
  EXPECT_EQ(whole->icc, icc);
  // A difference above 20 shows the profile, not the plain CMYK formula, drove the whole decode.
  EXPECT_GT(compare(whole->picture, formula->picture).max, 20) << "the profile is used";
  for (const Box& b : {Box{0, 0, 203, 157}, Box{17, 9, 40, 33}, Box{202, 156, 1, 1}}) {
    auto part = load_jpeg_box(profiled, {}, b.x, b.y, b.w, b.h);
    ASSERT_TRUE(part) << codec_error_message(part.error());
    EXPECT_TRUE(part->data == crop(whole->picture, b.x, b.y, b.w, b.h).data) << b.x << "," << b.y;
  }
}

TEST(JpegBox, RefusesWhatTheWholeDecodeRefuses) {
  const Bytes jpeg = noisy_jpeg(64, 48, {3, 2, 2, false});
  // 60 + 5 = 65 runs past the 64-pixel width.
  EXPECT_FALSE(load_jpeg_box(jpeg, {}, 60, 0, 5, 5)) << "a box past the edge";
  EXPECT_FALSE(load_jpeg_box(jpeg, {}, 0, 0, 0, 5)) << "an empty box";
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_FALSE(jpeg_upright_size(png));
  EXPECT_FALSE(load_jpeg_box(png, {}, 0, 0, 1, 1));
  // Cut inside the box's rows: an error, as the whole decode gives one.
  Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2));
  EXPECT_FALSE(load_picture_bytes(cut, "jpg"));
  EXPECT_FALSE(load_jpeg_box(cut, {}, 0, 40, 64, 8));
  // A header claiming more than the decoding limit is refused before any pixel.
  Bytes huge = jpeg;
  // After the FF C0 marker come a two-byte length and a precision byte, then height at i+5 and
  // width at i+7. Setting both high bytes to FF makes each dimension at least 65280; the bound
  // keeps i+8 in range.
  for (std::size_t i = 2; i + 9 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = huge[i + 7] = 0xFF;  // 65xxx x 65xxx
      break;
    }
  }
  auto refused = load_jpeg_box(huge, {}, 0, 0, 8, 8);
  ASSERT_FALSE(refused);
  EXPECT_NE(codec_error_message(refused.error()).find("512 MiB"), std::string::npos);
}

}  // namespace
}  // namespace codec_test
