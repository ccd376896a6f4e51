#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdio>
#include <jpeglib.h>

#include "pellucora/codec/pdf.hpp"
#include "pellucora/testing/support.hpp"
#include "picture_helpers.hpp"

namespace {

using namespace codec_test;
using pellucora_testing::TempDir;

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

Bytes png_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  for (const Bytes& c : {png_chunk("IHDR", ihdr), png_chunk("IDAT", Bytes{0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}),
                         png_chunk("IEND", {})})
    png.insert(png.end(), c.begin(), c.end());
  return png;
}

Bytes jpeg_claiming(std::uint16_t w, std::uint16_t h) {
  Bytes j = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08};
  j.insert(j.end(), {static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(w >> 8),
                     static_cast<std::uint8_t>(w), 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0, 0xFF, 0xD9});
  return j;
}

Bytes bmp_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes b = {'B', 'M'};
  put_le32(b, 60);
  put_le32(b, 0);
  put_le32(b, 54);
  for (std::uint32_t v : {40u, w, h}) put_le32(b, v);
  b.insert(b.end(), {1, 0, 24, 0});
  for (int i = 0; i < 6; ++i) put_le32(b, 0);
  b.insert(b.end(), 6, 0);
  return b;
}

Bytes gif_claiming(std::uint16_t w, std::uint16_t h) {
  Bytes g = {'G', 'I', 'F', '8', '9', 'a', static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
             static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  // One 1 x 1 frame, then the trailer.
  g.insert(g.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3B});
  return g;
}

Bytes tiff_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const std::uint16_t n = 8;
  t.push_back(n);
  t.push_back(0);
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    t.insert(t.end(), {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(type), 0});
    put_le32(t, 1);
    put_le32(t, value);
  };
  entry(256, 4, w);
  entry(257, 4, h);
  entry(258, 3, 8);
  entry(259, 3, 1);
  entry(262, 3, 1);
  entry(273, 4, 200);
  entry(278, 4, h);
  entry(279, 4, 16);
  put_le32(t, 0);
  t.resize(216, 0);
  return t;
}

Bytes webp_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  put_le32(body, 10);
  body.insert(body.end(), {0, 0, 0, 0});
  for (std::uint32_t v : {w - 1, h - 1})
    for (int i = 0; i < 3; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  body.insert(body.end(), {'V', 'P', '8', 'L', 5, 0, 0, 0, 0x2f, 0, 0, 0, 0, 0});
  Bytes out = {'R', 'I', 'F', 'F'};
  put_le32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(HostilePictures, HugeClaimedSizesFailWithinTheMemoryLimit) {
  const long before = peak_rss_kib();
  struct Case {
    const char* what;
    Bytes file;
  } cases[] = {
      {"png", png_claiming(100000, 100000)},      {"jpeg", jpeg_claiming(65000, 65000)},
      {"bmp", bmp_claiming(100000, 100000)},      {"gif", gif_claiming(65535, 65535)},
      {"tiff", tiff_claiming(100000, 100000)},    {"webp", webp_claiming(16000, 16000)},
      {"qoi", Bytes{'q', 'o', 'i', 'f', 0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"farbfeld", Bytes{'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd', 0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0}},
  };
  for (const auto& c : cases) {
    auto loaded = load_picture_bytes(c.file, "");
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().kind, CodecError::Kind::Image) << c.what;
    EXPECT_TRUE(codec_error_message(loaded.error()).starts_with("not an image this build can read (")) << c.what;
  }
  // Nothing close to the claimed sizes was ever allocated.
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
  // A TIFF whose strips cannot hold the claimed size is refused before its memory is taken.
  auto small_strips = load_picture_bytes(tiff_claiming(8000, 8000), "");
  ASSERT_FALSE(small_strips);
  EXPECT_NE(codec_error_message(small_strips.error()).find("too short"), std::string::npos);
  auto png = load_picture_bytes(png_claiming(100000, 100000), "");
  EXPECT_NE(codec_error_message(png.error()).find("512 MiB"), std::string::npos) << codec_error_message(png.error());
}

// A 16 x 16 picture of 16-bit CMYK in one uncompressed tile whose size is claimed as `side` x `side`.
Bytes cmyk16_tiff_claiming_tile(std::uint32_t side) {
  Bytes t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const std::uint16_t n = 10;
  t.push_back(n);
  t.push_back(0);
  const std::uint32_t data_at = 8 + 2 + n * 12 + 4;
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    t.insert(t.end(),
             {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(type), 0});
    put_le32(t, 1);
    put_le32(t, value);
  };
  entry(256, 4, 16);
  entry(257, 4, 16);
  entry(258, 3, 16);
  entry(259, 3, 1);
  entry(262, 3, 5);  // separated: CMYK
  entry(277, 3, 4);
  entry(322, 4, side);
  entry(323, 4, side);
  entry(324, 4, data_at);
  entry(325, 4, 16 * 16 * 8);
  put_le32(t, 0);
  t.resize(data_at + 16 * 16 * 8, 0x40);
  return t;
}

TEST(HostilePictures, ClaimedTilesOfSixteenBitCmykAreHeldToTheLimit) {
  const long before = peak_rss_kib();
  for (std::uint32_t side : {8192u, 16384u, 32768u}) {
    auto loaded = load_picture_bytes(cmyk16_tiff_claiming_tile(side), "");
    ASSERT_FALSE(loaded) << side;
    const std::string text = codec_error_message(loaded.error());
    EXPECT_NE(text.find("512 MiB"), std::string::npos) << side << ": " << text;
  }
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
  // The same file with the tile it really has reads.
  auto fair = load_picture_bytes(cmyk16_tiff_claiming_tile(16), "");
  ASSERT_TRUE(fair) << codec_error_message(fair.error());
  EXPECT_EQ(fair->picture.width, 16u);
}

// A run-length (RLE8 or RLE4) BMP of `w` x `h` whose pixel data the file header puts at
// `data_at`: two palette entries and a run of entry 1 on each of the first rows.
Bytes rle_bmp(std::uint32_t compression, std::uint32_t w, std::uint32_t h, std::uint32_t data_at) {
  Bytes b = {'B', 'M'};
  put_le32(b, 0);
  put_le32(b, 0);
  put_le32(b, data_at);
  for (std::uint32_t v : {40u, w, h}) put_le32(b, v);
  b.insert(b.end(), {1, 0, static_cast<std::uint8_t>(compression == 1 ? 8 : 4), 0});
  put_le32(b, compression);
  for (int i = 0; i < 3; ++i) put_le32(b, 0);
  put_le32(b, 2);
  put_le32(b, 0);
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 255, 0});  // black, red
  for (int row = 0; row < 4; ++row)
    b.insert(b.end(), {4, static_cast<std::uint8_t>(compression == 1 ? 1 : 0x11), 0, 0});
  b.insert(b.end(), {0, 1});
  return b;
}

TEST(HostilePictures, RunLengthBmpDataPastTheEndIsRefused) {
  const Bytes fair = rle_bmp(1, 4, 4, 62);
  auto read = load_picture_bytes(fair, "");
  ASSERT_TRUE(read) << codec_error_message(read.error());
  EXPECT_EQ(read->picture.row(0)[0], 255) << "the runs are drawn";
  // Uncompressed data past the end: the text run-length data must get too.
  Bytes plain = bmp_claiming(4, 4);
  plain[10] = 0x88;
  plain[11] = 0x13;
  auto uncompressed = load_picture_bytes(plain, "");
  ASSERT_FALSE(uncompressed);
  const std::string expected = codec_error_message(uncompressed.error());
  EXPECT_EQ(expected, "not an image this build can read (BMP: truncated pixel data)");
  const long before = peak_rss_kib();
  for (std::uint32_t compression : {1u, 2u}) {
    for (std::uint32_t h : {4u, 33554431u}) {
      for (std::uint32_t data_at : {5000u, static_cast<std::uint32_t>(fair.size())}) {
        SCOPED_TRACE(fmt::format("RLE{} 4 x {} data at {}", compression == 1 ? 8 : 4, h, data_at));
        auto loaded = load_picture_bytes(rle_bmp(compression, 4, h, data_at), "");
        ASSERT_FALSE(loaded);
        EXPECT_EQ(codec_error_message(loaded.error()), expected);
      }
    }
  }
  // Refused before the claimed picture's memory was taken.
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
}

// Run-length data that ends before the picture does (no end-of-bitmap mark, rows left to
// draw) is refused, not drawn with blank rows; a claimed height its data cannot reach is
// refused before the picture's memory is taken. Every row drawn without the end mark is whole.
TEST(HostilePictures, RunLengthBmpDataEndingEarlyIsRefused) {
  const long before = peak_rss_kib();
  for (std::uint32_t compression : {1u, 2u}) {
    const Bytes fair = rle_bmp(compression, 4, 4, 62), tall = rle_bmp(compression, 4, 33554431, 62);
    const auto cut = [](const Bytes& b, std::size_t keep) {
      return Bytes(b.begin(), b.begin() + static_cast<long>(keep));
    };
    const struct {
      const char* name;
      Bytes bytes;
      bool whole;
    } cases[] = {
        {"one byte of data", cut(fair, 63), false},
        {"a row and a half", cut(fair, 62 + 4 + 2), false},
        {"a run cut in its middle", cut(fair, 62 + 4 + 1), false},
        {"every row without the end mark", cut(fair, fair.size() - 2), true},
        {"whole", fair, true},
        // 4 x 33,554,431 with one byte of data.
        {"a huge claim", cut(tall, 63), false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("RLE{}: {}", compression == 1 ? 8 : 4, c.name));
      auto loaded = load_picture_bytes(c.bytes, "");
      if (c.whole) {
        ASSERT_TRUE(loaded) << codec_error_message(loaded.error());
        for (std::uint32_t y = 0; y < 4; ++y) EXPECT_EQ(loaded->picture.row(y)[0], 255) << "row " << y << " is drawn";
      } else {
        ASSERT_FALSE(loaded);
        EXPECT_EQ(codec_error_message(loaded.error()), "not an image this build can read (BMP: truncated pixel data)");
      }
    }
  }
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
}

// A WebP of a few hundred bytes that claims 13,306 x 9,759 pixels is refused by its headers,
// before the picture's 390 MB are taken (and filled).
TEST(HostilePictures, AWebpClaimingAHugeSizeIsRefusedBeforeItsMemoryIsTaken) {
  TempDir dir;
  const Picture p = gradient(64, 48, PixelLayout::Rgb8);
  std::vector<Bytes> lies;
  for (bool lossy : {true, false}) {
    PictureOptions options{PictureOp::Keep, PictureFormat::Webp, 50};
    options.lossy = lossy;
    ASSERT_TRUE(save_picture(p, dir / "small.png", PictureFormat::Png, 90));
    ASSERT_TRUE(convert_picture(dir / "small.png", dir / "small.webp", options));
    Bytes b = read_bytes(dir / "small.webp");
    auto fair = load_picture_bytes(b, "");
    ASSERT_TRUE(fair) << codec_error_message(fair.error());
    const auto at = [&](const char* tag) {
      return static_cast<std::size_t>(std::search(b.begin(), b.end(), tag, tag + 4) - b.begin());
    };
    if (lossy) {
      // The key frame's start code, then 14-bit width and height.
      const std::uint8_t start[] = {0x9d, 0x01, 0x2a};
      const std::size_t code = static_cast<std::size_t>(std::search(b.begin(), b.end(), start, start + 3) - b.begin());
      ASSERT_LT(code + 7, b.size());
      b[code + 3] = 13306 & 0xFF, b[code + 4] = 13306 >> 8, b[code + 5] = 9759 & 0xFF, b[code + 6] = 9759 >> 8;
    } else {
      // The lossless header: a signature byte, then width - 1 and height - 1 in 14 bits each.
      const std::size_t vp8l = at("VP8L") + 8;
      ASSERT_LT(vp8l + 5, b.size());
      ASSERT_EQ(b[vp8l], 0x2f);
      std::uint32_t bits = b[vp8l + 1] | b[vp8l + 2] << 8 | b[vp8l + 3] << 16 | std::uint32_t{b[vp8l + 4]} << 24;
      bits = (bits & ~((1u << 28) - 1)) | (13306 - 1) | (9759 - 1) << 14;
      for (int k = 0; k < 4; ++k)
        b[vp8l + 1 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(bits >> (8 * k));
    }
    // The simple format carries the size only in the bitstream; an extended one in VP8X too.
    ASSERT_EQ(at("VP8X"), b.size()) << "a simple WebP";
    lies.push_back(std::move(b));
  }
  const long before = peak_rss_kib();
  for (const Bytes& lie : lies) {
    auto loaded = load_picture_bytes(lie, "");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(codec_error_message(loaded.error()), "not an image this build can read (WebP: damaged file)");
  }
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
}

TEST(HostilePictures, TruncatedFilesFailCleanly) {
  TempDir dir;
  const Picture p = gradient(64, 48, PixelLayout::Rgba8);
  for (PictureFormat f : {PictureFormat::Png, PictureFormat::Jpeg, PictureFormat::Webp, PictureFormat::Bmp,
                          PictureFormat::Tiff, PictureFormat::Gif, PictureFormat::Ico}) {
    ASSERT_TRUE(save_picture(p, dir / "whole", f, 90));
    const Bytes whole = read_bytes(dir / "whole");
    for (std::size_t keep : {whole.size() / 2, whole.size() - 16, std::size_t{20}}) {
      auto loaded = load_picture_bytes(Bytes(whole.begin(), whole.begin() + static_cast<long>(keep)), "");
      ASSERT_FALSE(loaded) << static_cast<int>(f) << " cut at " << keep;
      EXPECT_EQ(loaded.error().kind, CodecError::Kind::Image);
    }
  }
}

TEST(HostilePictures, TinyFilesAreStillTriedByTheirExtension) {
  TempDir dir;
  for (const char* name : {"ten.png", "ten.jpg", "ten.tga", "ten.unknown", "ten"}) {
    write_bytes(dir / name, Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    auto loaded = load_picture(dir / name);
    ASSERT_FALSE(loaded) << name;
    EXPECT_TRUE(codec_error_message(loaded.error()).starts_with("not an image this build can read (")) << name;
  }
  write_bytes(dir / "empty.png", {});
  EXPECT_FALSE(load_picture(dir / "empty.png"));
}

TEST(HostilePictures, AnAvifOfOnlyItsFileTypeIsRefused) {
  Bytes avif = {0, 0, 0, 0x1c, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0};
  auto loaded = load_picture_bytes(avif, "avif");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, CodecError::Kind::Image);
  EXPECT_TRUE(codec_error_message(loaded.error()).starts_with("not an image this build can read (AVIF: "));
}

// A CMYK JPEG as Adobe writes it (inverted values, APP14 marker), all red.
Bytes cmyk_jpeg(std::uint32_t w, std::uint32_t h) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(w * 4);
  for (std::uint32_t x = 0; x < w; ++x) {
    row[4 * x] = 255;  // inverted: no cyan
    row[4 * x + 1] = 0;
    row[4 * x + 2] = 0;
    row[4 * x + 3] = 255;  // inverted: no black
  }
  while (c.next_scanline < h) {
    JSAMPROW r[1] = {row.data()};
    jpeg_write_scanlines(&c, r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

TEST(HostilePictures, CmykJpegLoadsAsRgbAndGoesToPdfAsPixels) {
  TempDir dir;
  write_bytes(dir / "cmyk.jpg", cmyk_jpeg(16, 8));
  auto loaded = load_picture(dir / "cmyk.jpg");
  ASSERT_TRUE(loaded) << codec_error_message(loaded.error());
  ASSERT_EQ(loaded->picture.layout, PixelLayout::Rgb8);
  EXPECT_GE(loaded->picture.data[0], 240);
  EXPECT_LE(loaded->picture.data[1], 15);
  EXPECT_LE(loaded->picture.data[2], 15);
  ASSERT_TRUE(convert_picture(dir / "cmyk.jpg", dir / "out.pdf", {PictureOp::Keep, PictureFormat::Pdf, 90}));
  const Bytes pdf = read_bytes(dir / "out.pdf");
  const std::string s(pdf.begin(), pdf.end());
  EXPECT_NE(s.find("/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode"), std::string::npos);
  EXPECT_EQ(s.find("DCTDecode"), std::string::npos);
}

TEST(HostilePictures, GifFramesPastTheFirstAreNeverRead) {
  // The first frame, then a second image block whose data is garbage: only the
  // first frame is decoded, so the damage after it does not matter.
  Bytes g = gif_claiming(2, 2);
  g.pop_back();
  g.insert(g.end(), {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 2, 0xFF, 0xFF, 0xFF});
  auto loaded = load_picture_bytes(g, "");
  ASSERT_TRUE(loaded) << codec_error_message(loaded.error());
  EXPECT_EQ(loaded->picture.width, 2u);
  EXPECT_EQ(loaded->format, PictureFormat::Gif);
  // The 1 x 1 frame sits at the top left of a transparent 2 x 2 canvas.
  EXPECT_EQ(loaded->picture.data[3], 255);
  EXPECT_EQ(loaded->picture.data[7], 0);
}

}  // namespace

// A PNG whose animation control claims frames it does not hold is a still
// picture (viewers show its default image); with two frame controls it is an
// animation.
TEST(HostilePictures, APngClaimingFramesItLacksIsAStill) {
  TempDir dir;
  Bytes frames;
  put_be32(frames, 2);
  put_be32(frames, 0);
  Bytes control(26, 0);
  ASSERT_TRUE(save_picture(gradient(4, 2, PixelLayout::Rgb8), dir / "still.png", PictureFormat::Png, 90));
  const std::string still = pellucora_testing::read_file(dir / "still.png");
  auto with = [&](int controls) {
    Bytes png(still.begin(), still.end());
    Bytes extra = png_chunk("acTL", frames);
    for (int i = 0; i < controls; ++i) {
      const Bytes c = png_chunk("fcTL", control);
      extra.insert(extra.end(), c.begin(), c.end());
    }
    png.insert(png.begin() + 33, extra.begin(), extra.end());
    return png;
  };
  for (int controls : {0, 1, 2}) {
    const auto path = dir / fmt::format("claims-{}.png", controls);
    write_bytes(path, with(controls));
    auto loaded = load_picture(path);
    ASSERT_TRUE(loaded) << controls;
    EXPECT_EQ(loaded->animated, controls == 2) << controls;
    EXPECT_EQ(picture_file_animated(path), controls == 2) << controls;
  }
}
