// PNG to JPEG row by row must give the very bytes of the general road (load
// the whole picture, then save it), and leave every odd or damaged file to it.
#include <fmt/format.h>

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
  Bytes idat, out(png.begin(), png.begin() + 33);  // signature and IHDR
  for (std::size_t i = 33; i + 12 <= png.size();) {
    const std::uint32_t n = (png[i] << 24) | (png[i + 1] << 16) | (png[i + 2] << 8) | png[i + 3];
    if (std::string(png.begin() + i + 4, png.begin() + i + 8) == "IDAT")
      idat.insert(idat.end(), png.begin() + i + 8, png.begin() + i + 8 + n);
    i += 12 + n;
  }
  for (std::size_t at = 0; at < idat.size(); at += size) {
    const Bytes c = png_chunk("IDAT", Bytes(idat.begin() + at, idat.begin() + std::min(idat.size(), at + size)));
    out.insert(out.end(), c.begin(), c.end());
  }
  const Bytes end = png_chunk("IEND", {});
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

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
      auto png = detail::encode_png(gradient(333, 77, layout));
      ASSERT_TRUE(png);
      const auto in = dir.path() / "in.png";
      write_bytes(in, rechunk(*png, 997));
      const auto streamed_path = dir.path() / "streamed.jpg";
      auto streamed = detail::stream_png_to_jpeg(in, streamed_path, quality);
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
  bad_crc[33 + 8 + 100] ^= 0x40;  // inside the first IDAT's data
  Bytes cut = chunked;
  cut.resize(chunked.size() / 2);
  Bytes with_exif = chunked;
  {
    const Bytes exif = png_chunk("eXIf", exif_block(6));
    with_exif.insert(with_exif.begin() + 33, exif.begin(), exif.end());
  }
  Bytes mirrored = chunked;
  {
    const Bytes exif = png_chunk("eXIf", exif_block(2));
    mirrored.insert(mirrored.end() - 12, exif.begin(), exif.end());
  }
  Bytes two_exif = chunked;
  {
    const Bytes exif = png_chunk("eXIf", exif_block(1));
    two_exif.insert(two_exif.begin() + 33, exif.begin(), exif.end());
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

}  // namespace
