// PNG to JPEG row by row must give the very bytes of the general road (load
// the whole picture, then save it), and leave every odd or damaged file to it.
#include <fmt/format.h>
#include <lcms2.h>
#include <turbojpeg.h>

#include <cmath>

#include "../src/formats.hpp"
#include "pellucora/testing/support.hpp"
#include "picture_helpers.hpp"

namespace {

using namespace codec_test;
using pellucora_testing::TempDir;
namespace detail = pellucora_codec::detail;
using pellucora_codec::PictureFormat;
using pellucora_codec::PictureOp;
using pellucora_codec::PictureOptions;

// The same PNG with its compressed data cut into IDAT chunks of `size` bytes.
Bytes rechunk(const Bytes& png, std::size_t size) {
  // 33 bytes are the 8-byte signature and the 25-byte IHDR chunk: 4 length, 4 type, 13 data and 4
  // CRC.
  Bytes idat, out(png.begin(), png.begin() + 33);  // signature and IHDR
  // Walks the chunks, each 12 bytes plus its data, and gathers only IDAT data. Every other chunk
  // after IHDR, the old IEND among them, is dropped.
  for (std::size_t i = 33; i + 12 <= png.size();) {
    const std::uint32_t n = (png[i] << 24) | (png[i + 1] << 16) | (png[i + 2] << 8) | png[i + 3];
    if (std::string(png.begin() + i + 4, png.begin() + i + 8) == "IDAT")
      idat.insert(idat.end(), png.begin() + i + 8, png.begin() + i + 8 + n);
    i += 12 + n;
  }
  // Splits the data into `size`-byte chunks with a shorter last one; 2500 bytes at 997 give 997,
  // 997 and 506.
  for (std::size_t at = 0; at < idat.size(); at += size) {
    const Bytes c = png_chunk("IDAT", Bytes(idat.begin() + at, idat.begin() + std::min(idat.size(), at + size)));
    out.insert(out.end(), c.begin(), c.end());
  }
  const Bytes end = png_chunk("IEND", {});
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

// Loads and then saves the whole picture, and returns the saved file's bytes, or nothing if the
// load fails.
Bytes general_road(const std::filesystem::path& in, const std::filesystem::path& out, int quality) {
  auto loaded = pellucora_codec::load_picture(in);
  EXPECT_TRUE(loaded);
  if (!loaded) return {};
  EXPECT_TRUE(pellucora_codec::save_picture(std::move(loaded->picture), out, PictureFormat::Jpeg,
                                            static_cast<std::uint8_t>(quality)));
  return read_bytes(out);
}

TEST(PngToJpegStream, GivesTheGeneralRoadsBytesForEveryPlainLayout) {
  TempDir dir;
  const PixelLayout layouts[] = {PixelLayout::Grey8,  PixelLayout::GreyAlpha8,  PixelLayout::Rgb8,
                                 PixelLayout::Rgba8,  PixelLayout::Grey16,      PixelLayout::GreyAlpha16,
                                 PixelLayout::Rgb16,  PixelLayout::Rgba16};
  for (PixelLayout layout : layouts) {
    for (int quality : {75, 90, 97}) {
      const std::string what = fmt::format("layout {} quality {}", static_cast<int>(layout), quality);
      // 333 x 77 and 997-byte chunks make chunk boundaries fall in the middle of rows.
      auto png = detail::encode_png(gradient(333, 77, layout));
      ASSERT_TRUE(png);
      const auto in = dir.path() / "in.png";
      write_bytes(in, rechunk(*png, 997));
      const auto streamed_path = dir.path() / "streamed.jpg";
      auto streamed = detail::stream_png_to_jpeg(in, streamed_path, quality);
      // An empty outer value means the streaming road declined the file.
      ASSERT_TRUE(streamed.has_value()) << what << ": the file was left to the general road";
      ASSERT_TRUE(*streamed) << what;
      EXPECT_EQ(read_bytes(streamed_path), general_road(in, dir.path() / "general.jpg", quality)) << what;
    }
  }
}

// EXIF that shows the picture as stored keeps the row-by-row road, wherever the
// chunk stands; the bytes are still the general road's.
TEST(PngToJpegStream, KeepsStreamingWhenTheExifNeedsNoTurn) {
  TempDir dir;
  auto good = detail::encode_png(gradient(200, 150, PixelLayout::Rgb8));
  ASSERT_TRUE(good);
  const Bytes chunked = rechunk(*good, 500);
  const Bytes as_stored = png_chunk("eXIf", exif_block(1));
  // A big-endian TIFF header ("MM", 42, first IFD at 8) with an IFD of zero entries and no next
  // IFD: EXIF with no orientation tag.
  const Bytes no_orientation = png_chunk("eXIf", Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0});
  struct Case {
    std::string name;
    Bytes chunk;
    bool before_data;
  };
  const std::vector<Case> cases = {{"orientation 1 before the data", as_stored, true},
                                   {"orientation 1 after the data", as_stored, false},
                                   {"EXIF without orientation", no_orientation, true}};
  for (const auto& c : cases) {
    Bytes file = chunked;
    // Before IEND, the last 12 bytes, or right after IHDR.
    file.insert(c.before_data ? file.begin() + 33 : file.end() - 12, c.chunk.begin(), c.chunk.end());
    const auto in = dir.path() / "exif.png";
    write_bytes(in, file);
    const auto streamed_path = dir.path() / "streamed.jpg";
    auto streamed = detail::stream_png_to_jpeg(in, streamed_path, 90);
    ASSERT_TRUE(streamed.has_value()) << c.name << ": the file was left to the general road";
    ASSERT_TRUE(*streamed) << c.name;
    EXPECT_EQ(read_bytes(streamed_path), general_road(in, dir.path() / "general.jpg", 90)) << c.name;
  }
}

TEST(PngToJpegStream, LeavesOddAndDamagedFilesToTheGeneralRoad) {
  TempDir dir;
  auto good = detail::encode_png(gradient(200, 150, PixelLayout::Rgb8));
  ASSERT_TRUE(good);
  const Bytes chunked = rechunk(*good, 500);
  struct Case {
    std::string name;
    Bytes file;
  };
  Bytes bad_crc = chunked;
  // Skips the first IDAT's 8-byte header, then goes 100 bytes into its 500 data bytes.
  bad_crc[33 + 8 + 100] ^= 0x40;  // inside the first IDAT's data
  Bytes cut = chunked;
  cut.resize(chunked.size() / 2);
  Bytes with_exif = chunked;
  {
    // Orientation 6 needs a turn, so streaming must decline.
    const Bytes exif = png_chunk("eXIf", exif_block(6));
    with_exif.insert(with_exif.begin() + 33, exif.begin(), exif.end());
  }
  Bytes mirrored = chunked;
  {
    const Bytes exif = png_chunk("eXIf", exif_block(2));
    // Orientation 2 is a mirror, and it stands after the pixel data.
    mirrored.insert(mirrored.end() - 12, exif.begin(), exif.end());
  }
  Bytes two_exif = chunked;
  {
    const Bytes exif = png_chunk("eXIf", exif_block(1));
    two_exif.insert(two_exif.begin() + 33, exif.begin(), exif.end());
    // Two identical orientation-1 chunks, both ahead of the data.
    two_exif.insert(two_exif.begin() + 33, exif.begin(), exif.end());
  }
  const std::vector<Case> cases = {{"idat crc", bad_crc},
                                   {"truncated", cut},
                                   {"orientation", with_exif},
                                   {"mirror after the data", mirrored},
                                   {"two EXIF chunks", two_exif}};
  for (const auto& c : cases) {
    const auto in = dir.path() / "odd.png";
    write_bytes(in, c.file);
    EXPECT_FALSE(detail::stream_png_to_jpeg(in, dir.path() / "s.jpg", 90).has_value()) << c.name;
    // Through the public call, the verdict and the bytes are the general road's.
    const auto out = dir.path() / "c.jpg";
    auto converted = pellucora_codec::convert_picture(in, out, PictureOptions{PictureOp::Keep, PictureFormat::Jpeg, 90});
    auto loaded = pellucora_codec::load_picture(in);
    // convert_picture and load_picture must agree on success or failure and, on failure, on the
    // message.
    ASSERT_EQ(converted.has_value(), loaded.has_value()) << c.name;
    if (!converted) {
      EXPECT_EQ(pellucora_codec::codec_error_message(converted.error()),
                pellucora_codec::codec_error_message(loaded.error()))
          << c.name;
    } else {
      EXPECT_EQ(read_bytes(out), general_road(in, dir.path() / "g.jpg", 90)) << c.name;
    }
  }
}

// A scanned bilevel halftone (as libtiff's jim___ah.tif): black and white squares of 4 x 4 pixels
// in a checkerboard set 2 pixels off the transform's 8 x 8 blocks. The fast integer transform
// overflows on such blocks and writes stripes.
Picture halftone(std::uint32_t w, std::uint32_t h) {
  Picture p = Picture::make(w, h, PixelLayout::Rgb8);
  // Columns or rows 0, 1, 6 and 7 of every 8 are ink. A pixel is black when both or neither of its
  // coordinates are ink: (0,0) is black and (2,0) is white.
  auto ink = [](std::uint32_t v) { return v % 8 < 2 || v % 8 >= 6; };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const unsigned c = ink(x) == ink(y) ? 0 : 255;
      set_px(p, x, y, {c, c, c});
    }
  return p;
}

// The reference encoder: TurboJPEG, RGB, 4:4:4, quality 90, with the flags choosing the DCT.
Bytes turbojpeg(const Picture& rgb, int flags) {
  tjhandle h = tjInitCompress();
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(h, rgb.data.data(), static_cast<int>(rgb.width), 0, static_cast<int>(rgb.height), TJPF_RGB,
                        &buffer, &size, TJSAMP_444, 90, flags),
            0);
  Bytes out(buffer, buffer + size);
  tjFree(buffer);
  tjDestroy(h);
  return out;
}

// Peak signal-to-noise ratio in dB over every byte. Both pictures must be the same size. Identical
// pictures give a zero sum, and so an infinite result.
double psnr(const Picture& a, const Picture& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.data.size(); ++i) sum += std::pow(double(a.data[i]) - b.data[i], 2);
  return 10 * std::log10(255.0 * 255.0 / (sum / a.data.size()));
}

// Both roads write JPEG with libjpeg's accurate transform: the bytes TurboJPEG writes when asked
// for it, and a halftone kept far better than the fast transform keeps it.
TEST(PngToJpegStream, BothRoadsUseTheAccurateTransform) {
  TempDir dir;
  const Picture picture = halftone(256, 192);
  auto png = detail::encode_png(picture);
  ASSERT_TRUE(png);
  write_bytes(dir.path() / "dots.png", *png);
  ASSERT_TRUE(pellucora_codec::save_picture(picture, dir.path() / "general.jpg", PictureFormat::Jpeg, 90));
  auto streamed = detail::stream_png_to_jpeg(dir.path() / "dots.png", dir.path() / "streamed.jpg", 90);
  ASSERT_TRUE(streamed.has_value() && *streamed);
  const Bytes accurate = turbojpeg(picture, TJFLAG_ACCURATEDCT), fast = turbojpeg(picture, TJFLAG_FASTDCT);
  EXPECT_EQ(read_bytes(dir.path() / "general.jpg"), accurate);
  EXPECT_EQ(read_bytes(dir.path() / "streamed.jpg"), accurate);
  auto ours = pellucora_codec::load_picture_bytes(accurate, "jpg");
  auto theirs = pellucora_codec::load_picture_bytes(fast, "jpg");
  ASSERT_TRUE(ours && theirs);
  // The accurate transform must keep the halftone more than 10 dB better than the fast one.
  EXPECT_GT(psnr(ours->picture, picture), psnr(theirs->picture, picture) + 10.0);
}

// A PNG's colour profile reaches the JPEG the same way on both roads.
TEST(PngToJpegStream, CarriesTheProfileAsTheGeneralRoadDoes) {
  TempDir dir;
  // Serialises the built-in sRGB profile: the first call returns only the size, and the second
  // fills a buffer of that size.
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(srgb, nullptr, &size);
  Bytes icc(size);
  cmsSaveProfileToMem(srgb, icc.data(), &size);
  cmsCloseProfile(srgb);
  auto png = detail::encode_png(gradient(120, 90, PixelLayout::Rgb8), icc);
  ASSERT_TRUE(png);
  const auto in = dir.path() / "tagged.png";
  write_bytes(in, *png);
  auto streamed = detail::stream_png_to_jpeg(in, dir.path() / "streamed.jpg", 90);
  ASSERT_TRUE(streamed.has_value() && *streamed);
  ASSERT_TRUE(
      pellucora_codec::convert_picture(in, dir.path() / "converted.jpg", {PictureOp::Keep, PictureFormat::Jpeg, 90}));
  auto loaded = pellucora_codec::load_picture(in);
  ASSERT_TRUE(loaded);
  // The loader must return the PNG's profile byte for byte.
  ASSERT_EQ(loaded->icc, icc);
  // The profile is passed explicitly, so this file is the general road with the profile carried.
  ASSERT_TRUE(pellucora_codec::save_picture(loaded->picture, dir.path() / "general.jpg", PictureFormat::Jpeg, 90, icc));
  const Bytes general = read_bytes(dir.path() / "general.jpg");
  EXPECT_EQ(read_bytes(dir.path() / "streamed.jpg"), general);
  EXPECT_EQ(read_bytes(dir.path() / "converted.jpg"), general);
  auto back = pellucora_codec::load_picture(dir.path() / "streamed.jpg");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->icc, icc);
}

}  // namespace
