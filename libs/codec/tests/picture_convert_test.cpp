/*
 * Tests picture conversion: names taken from extensions, error text, the whole-picture operations,
 * which output format is chosen, lossy WebP, loading by content, the 16-to-8-bit fast path,
 * hand-built 16-bit TIFFs, and WebP encode progress and stopping. `coordinates` stores each
 * pixel's own position in it, and `convert` sends a picture through PNG and `convert_picture` and
 * then loads it again, after which `at` reads the position back. Because PNG is lossless, a pixel
 * can be traced exactly through turns, mirrors and crops. `tiff16` writes TIFF bytes field by
 * field, so the reader meets layouts that no saver here writes.
 */
#include <fmt/format.h>

#include <array>
#include <cstring>

#include "pellucora/testing/support.hpp"
#include "picture_helpers.hpp"

namespace {

using namespace codec_test;
using pellucora_testing::TempDir;

// Each pixel holds its own coordinates, so a transform can be checked exactly.
Picture coordinates(std::uint32_t w, std::uint32_t h) {
  // x * 10 and y * 10 stay exact in a byte only while both are at most 25, so callers keep
  // pictures smaller than that.
  Picture p = Picture::make(w, h, PixelLayout::Rgb8);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) set_px(p, x, y, {x * 10, y * 10, 77});
  return p;
}

// Dividing by 10 undoes what `coordinates` stored: the pixel at (2, 1) holds 20 and 10 and reads
// back as {2, 1}. The result is exact only when the picture went through a lossless format.
std::array<unsigned, 2> at(const Picture& p, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* d = p.row(y) + std::size_t{x} * pixel_bytes(p.layout);
  return {d[0] / 10u, d[1] / 10u};
}

// The output name has no extension, so only `target` decides the format. On failure this returns
// an empty Picture, and the size checks that follow then fail without reading past the data. The
// files are removed along with `dir` once the picture has been returned by value.
Picture convert(const Picture& in, PictureOp op, PictureFormat target = PictureFormat::Png) {
  TempDir dir;
  EXPECT_TRUE(save_picture(in, dir / "in.png", PictureFormat::Png, 90));
  auto done = convert_picture(dir / "in.png", dir / "out.bin", {op, target, 90});
  EXPECT_TRUE(done) << (done ? "" : codec_error_message(done.error()));
  auto loaded = load_picture(dir / "out.bin");
  EXPECT_TRUE(loaded);
  return loaded ? loaded->picture : Picture{};
}

TEST(ExtensionWord, NamesFormatsByWholeWordsIgnoringCase) {
  struct Case {
    const char* word;
    PictureFormat format;
  } cases[] = {{"png", PictureFormat::Png},   {"JPEG", PictureFormat::Jpeg}, {"Jpg", PictureFormat::Jpeg},
               {"webp", PictureFormat::Webp}, {"BMP", PictureFormat::Bmp},   {"TIF", PictureFormat::Tiff},
               {"tiff", PictureFormat::Tiff}, {"gif", PictureFormat::Gif},   {"ico", PictureFormat::Ico},
               {"pdf", PictureFormat::Pdf},   {".png", PictureFormat::None}, {"jfif", PictureFormat::None},
               {"jpe", PictureFormat::None},  {"", PictureFormat::None},     {"tga", PictureFormat::None}};
  for (const auto& c : cases) EXPECT_EQ(picture_format_from_extension(c.word), c.format) << c.word;
}

TEST(CodecErrorText, HasOneFormPerVariant) {
  // An image error puts its reason inside this fixed wording, an I/O error gives the system's text
  // for its code, and the missing-format error has one fixed sentence.
  EXPECT_EQ(codec_error_message(CodecError::image("x")), "not an image this build can read (x)");
  EXPECT_EQ(codec_error_message(CodecError::io(std::make_error_code(std::errc::permission_denied))), "Permission denied");
  EXPECT_EQ(codec_error_message(CodecError::no_output_format()), "cannot tell the output format");
}

TEST(PictureOps, HalfDropsTheRemainderButNeverReachesZero) {
  // Integer halving: 3 / 2 = 1 and 5 / 2 = 2.
  Picture a = convert(gradient(3, 5, PixelLayout::Rgb8), PictureOp::Half);
  EXPECT_EQ(a.width, 1u);
  EXPECT_EQ(a.height, 2u);
  // A 1 x 1 picture would halve to 0 x 0; it stays 1 x 1 and keeps its 16-bit layout.
  Picture b = convert(gradient(1, 1, PixelLayout::Rgba16), PictureOp::Half);
  EXPECT_EQ(b.width, 1u);
  EXPECT_EQ(b.height, 1u);
  EXPECT_EQ(b.layout, PixelLayout::Rgba16);
  // A flat picture stays flat through the filter.
  Picture flat = Picture::make(40, 20, PixelLayout::Rgb8);
  // A flat picture checks that the averaging adds no drift: every output byte must still be 123.
  std::fill(flat.data.begin(), flat.data.end(), 123);
  Picture half = convert(flat, PictureOp::Half);
  EXPECT_EQ(half.width, 20u);
  for (auto v : half.data) ASSERT_EQ(v, 123);
}

TEST(PictureOps, TurnsMirrorsAndCropsMovePixelsExactly) {
  const Picture p = coordinates(5, 3);
  // Turning a 5 x 3 picture swaps its sides, giving 3 x 5.
  const Picture cw = convert(p, PictureOp::RotateCw);
  ASSERT_EQ(cw.width, 3u);
  ASSERT_EQ(cw.height, 5u);
  EXPECT_EQ(at(cw, 2, 0), (std::array<unsigned, 2>{0, 0}));  // top-left becomes top-right
  // The new top-left holds the source's bottom-left, (0, 2).
  EXPECT_EQ(at(cw, 0, 0), (std::array<unsigned, 2>{0, 2}));
  const Picture ccw = convert(p, PictureOp::RotateCcw);
  EXPECT_EQ(at(ccw, 0, 4), (std::array<unsigned, 2>{0, 0}));  // top-left becomes bottom-left
  const Picture m = convert(p, PictureOp::Mirror);
  // A horizontal mirror moves source (0, 1) to (4, 1) in a row 5 wide.
  EXPECT_EQ(at(m, 4, 1), (std::array<unsigned, 2>{0, 1}));
  const Picture sq = convert(p, PictureOp::SquareCrop);
  ASSERT_EQ(sq.width, 3u);
  ASSERT_EQ(sq.height, 3u);
  // Cropping 5 x 3 to 3 x 3 keeps the middle: (5 - 3) / 2 = 1 column is cut from the left, so (0,
  // 0) holds source (1, 0).
  EXPECT_EQ(at(sq, 0, 0), (std::array<unsigned, 2>{1, 0}));
  const Picture tall = convert(coordinates(4, 7), PictureOp::SquareCrop);
  ASSERT_EQ(tall.width, 4u);
  // On a 4 x 7 picture the crop cuts rows instead: (7 - 4) / 2 = 1, so (0, 0) holds source (0, 1).
  EXPECT_EQ(at(tall, 0, 0), (std::array<unsigned, 2>{0, 1}));
}

TEST(PictureOps, GrayscaleKeepsAlphaAndDropsToEightBits) {
  // Alpha is kept as GreyAlpha8, and a 16-bit source drops to Grey8.
  EXPECT_EQ(convert(gradient(8, 8, PixelLayout::Rgba8), PictureOp::Grayscale).layout, PixelLayout::GreyAlpha8);
  EXPECT_EQ(convert(gradient(8, 8, PixelLayout::Rgb16), PictureOp::Grayscale).layout, PixelLayout::Grey8);
  Picture red = Picture::make(1, 1, PixelLayout::Rgb8);
  set_px(red, 0, 0, {255, 0, 0});
  const Picture g = convert(red, PictureOp::Grayscale);
  ASSERT_EQ(g.layout, PixelLayout::Grey8);
  EXPECT_EQ(g.data[0], 54);  // 0.2126 * 255
  TempDir dir;
  ASSERT_TRUE(save_picture(gradient(8, 8, PixelLayout::Rgb8), dir / "in.jpg", PictureFormat::Jpeg, 90));
  // A JPEG source also comes out as one grey channel.
  ASSERT_TRUE(convert_picture(dir / "in.jpg", dir / "out.png", {PictureOp::Grayscale, PictureFormat::Png, 90}));
  EXPECT_EQ(load_picture(dir / "out.png")->picture.layout, PixelLayout::Grey8);
}

TEST(PictureConvert, NoTargetMeansTheSourceFormat) {
  TempDir dir;
  for (PictureFormat f : {PictureFormat::Gif, PictureFormat::Bmp, PictureFormat::Webp}) {
    // Neither file name has an extension, so the format is found from the content; turning 4 x 2
    // gives width 2.
    ASSERT_TRUE(save_picture(coordinates(4, 2), dir / "in", f, 90));
    ASSERT_TRUE(convert_picture(dir / "in", dir / "out", {PictureOp::RotateCw, PictureFormat::None, 90}));
    auto loaded = load_picture(dir / "out");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->format, f);
    EXPECT_EQ(loaded->picture.width, 2u);
  }
}

// A photo made for the web is a lossy WebP at the given quality with its alpha kept, as FFmpeg's
// libwebp encoder writes it; without `lossy` the codec writes lossless WebP.
TEST(PictureConvert, LossyWebpKeepsAlphaAndIsFarSmallerThanLossless) {
  TempDir dir;
  // Noise over a gradient, half transparent at the left: what lossless WebP cannot shrink.
  Picture photo = gradient(256, 256, PixelLayout::Rgba8);
  // A linear congruential step: (seed >> 16) % 41 - 20 adds noise from -20 to 20, and the clamp
  // keeps each sum within 0..255.
  std::uint32_t seed = 1;
  for (std::uint32_t y = 0; y < photo.height; ++y)
    for (std::uint32_t x = 0; x < photo.width; ++x) {
      std::uint8_t* px = photo.row(y) + std::size_t{x} * 4;
      for (int c = 0; c < 3; ++c) {
        seed = seed * 1103515245u + 12345u;
        px[c] = static_cast<std::uint8_t>(std::clamp<int>(px[c] + static_cast<int>((seed >> 16) % 41) - 20, 0, 255));
      }
      // The left half is given alpha 128, so the alpha can be checked exactly after the lossy
      // round trip.
      px[3] = x < 128 ? 128 : 255;
    }
  ASSERT_TRUE(save_picture(photo, dir / "in.png", PictureFormat::Png, 90));
  PictureOptions lossy{PictureOp::Keep, PictureFormat::Webp, 90};
  lossy.lossy = true;
  ASSERT_TRUE(convert_picture(dir / "in.png", dir / "lossy.webp", lossy));
  ASSERT_TRUE(convert_picture(dir / "in.png", dir / "lossless.webp", {PictureOp::Keep, PictureFormat::Webp, 90}));
  const Bytes a = read_bytes(dir / "lossy.webp"), b = read_bytes(dir / "lossless.webp");
  auto has_chunk = [](const Bytes& f, const char* id) {
    return std::search(f.begin(), f.end(), id, id + 4) != f.end();
  };
  // Lossy colour is written to a "VP8 " chunk with its alpha in a separate ALPH chunk; lossless
  // writes a single VP8L chunk.
  EXPECT_TRUE(has_chunk(a, "VP8 ") && has_chunk(a, "ALPH")) << "lossy colour with its alpha";
  EXPECT_TRUE(has_chunk(b, "VP8L"));
  // The lossy file must be less than half the size of the lossless one.
  EXPECT_LT(a.size() * 2, b.size());
  auto back = load_picture(dir / "lossy.webp");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->picture.layout, PixelLayout::Rgba8);
  const Diff d = compare(photo, back->picture);
  EXPECT_LT(d.mean, 8.0) << "a lossy copy of the same picture";
  // x = 10 lies in the half-transparent left half, and x = 200 in the opaque right half.
  EXPECT_EQ(back->picture.row(10)[4 * 10 + 3], 128) << "alpha kept exactly";
  EXPECT_EQ(back->picture.row(10)[4 * 200 + 3], 255);
}

TEST(PictureConvert, FormatsWithoutACodeNeedATarget) {
  TempDir dir;
  // A 2 x 1 QOI: one literal RGB pixel, one run, then the end marker.
  Bytes qoi = {'q', 'o', 'i', 'f', 0, 0, 0, 2, 0, 0, 0, 1, 3, 0, 0xFE, 10, 20, 30, 0xC0, 0, 0, 0, 0, 0, 0, 0, 1};
  write_bytes(dir / "a.qoi", qoi);
  // A 1 x 1 uncompressed true-colour TGA.
  write_bytes(dir / "a.tga", Bytes{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0, 30, 20, 10});
  for (const char* name : {"a.qoi", "a.tga"}) {
    // These formats load with format None, so no target means no output format.
    auto none = convert_picture(dir / name, dir / "out", {PictureOp::Keep, PictureFormat::None, 90});
    ASSERT_FALSE(none) << name;
    EXPECT_EQ(codec_error_message(none.error()), "cannot tell the output format");
    ASSERT_TRUE(convert_picture(dir / name, dir / "out.png", {PictureOp::Keep, PictureFormat::Png, 90})) << name;
    auto loaded = load_picture(dir / "out.png");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(Bytes(loaded->picture.data.begin(), loaded->picture.data.begin() + 3), (Bytes{10, 20, 30})) << name;
    EXPECT_EQ(load_picture(dir / name)->format, PictureFormat::None);
  }
}

TEST(PictureLoad, ContentWinsOverTheExtension) {
  TempDir dir;
  // The ".jpg" name holds PNG bytes, and the reported format follows the bytes.
  ASSERT_TRUE(save_picture(gradient(4, 4, PixelLayout::Rgb8), dir / "really-png.jpg", PictureFormat::Png, 90));
  auto loaded = load_picture(dir / "really-png.jpg");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->format, PictureFormat::Png);
}

TEST(PictureLoad, MissingFileIsAFileError) {
  auto loaded = load_picture("/nonexistent/picture.png");
  ASSERT_FALSE(loaded);
  // A file that cannot be opened is an Io error carrying the system's own text.
  EXPECT_EQ(loaded.error().kind, CodecError::Kind::Io);
  EXPECT_EQ(codec_error_message(loaded.error()), "No such file or directory");
}

}  // namespace

// The quick 16-to-8-bit path must round every value exactly as the general
// conversion through floats does.
TEST(PixelConversion, SixteenToEightBitsMatchesTheGeneralConversionForEveryValue) {
  using pellucora_codec::convert_layout;
  for (PixelLayout from : {PixelLayout::Grey16, PixelLayout::GreyAlpha16, PixelLayout::Rgb16, PixelLayout::Rgba16}) {
    Picture p = Picture::make(256, 256, from);
    const unsigned channels = pellucora_codec::channel_count(from);
    for (std::size_t i = 0; i < std::size_t{256} * 256; ++i)
      for (unsigned c = 0; c < channels; ++c) {
        // 7919 is odd, so i * 7919 mod 65536 takes every 16-bit value exactly once in channel 0
        // across the 65,536 pixels; the other channels use further multiples.
        const auto v = static_cast<std::uint16_t>(i * (c + 1) * 7919 % 65536);
        // Samples are interleaved and stored in the machine's byte order.
        std::memcpy(p.data.data() + (i * channels + c) * 2, &v, 2);
      }
    for (PixelLayout to : {PixelLayout::Rgb8, PixelLayout::Rgba8}) {
      const Picture quick = convert_layout(p, to);
      // The reference path goes through Rgba32F.
      const Picture general = convert_layout(convert_layout(p, PixelLayout::Rgba32F), to);
      EXPECT_EQ(quick.data, general.data) << static_cast<int>(from) << " to " << static_cast<int>(to);
    }
  }
}

namespace {

// An uncompressed one-strip little-endian TIFF of 16-bit samples, `spp` a pixel.
Bytes tiff16(std::uint32_t w, std::uint32_t h, std::uint16_t photometric, std::uint16_t spp, std::uint16_t extra,
             const std::vector<std::uint16_t>& samples) {
  // Type 3 is a TIFF SHORT of 2 bytes and type 4 a LONG of 4 bytes.
  struct Entry {
    std::uint16_t tag, type;
    std::vector<std::uint32_t> values;
  };
  // The tags are width, length, bits per sample, compression (1 for none), photometric, strip
  // offset, samples per pixel, rows per strip, strip byte count and planar configuration (1 for
  // interleaved). The strip is one strip holding all the rows.
  std::vector<Entry> entries = {{256, 4, {w}},
                                {257, 4, {h}},
                                {258, 3, std::vector<std::uint32_t>(spp, 16)},
                                {259, 3, {1}},
                                {262, 3, {photometric}},
                                {273, 4, {0}},
                                {277, 3, {spp}},
                                {278, 4, {h}},
                                {279, 4, {static_cast<std::uint32_t>(samples.size() * 2)}},
                                {284, 3, {1}}};
  // Photometric 5 is separated colour, and InkSet 1 marks its inks as CMYK. ExtraSamples 1 marks
  // the extra channel as associated alpha.
  if (photometric == 5) entries.push_back({332, 3, {1}});
  if (extra) entries.push_back({338, 3, {extra}});
  // The directory starts right after the 8-byte header; its size is a 2-byte count, 12 bytes per
  // entry and a 4-byte next offset. With 11 entries that gives 138 bytes, so out-of-line values
  // begin at 146.
  const std::uint32_t ifd = 8, ifd_size = 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  Bytes out = {'I', 'I', 42, 0};
  put_le32(out, ifd);
  Bytes values;  // out-of-line values, after the directory
  Bytes dir;
  dir.push_back(static_cast<std::uint8_t>(entries.size()));
  dir.push_back(0);
  const std::uint32_t values_at = ifd + ifd_size;
  std::size_t strip_at = 0;
  for (auto& e : entries) {
    const std::uint32_t width = e.type == 3 ? 2 : 4;
    dir.insert(dir.end(), {static_cast<std::uint8_t>(e.tag), static_cast<std::uint8_t>(e.tag >> 8),
                           static_cast<std::uint8_t>(e.type), 0});
    put_le32(dir, static_cast<std::uint32_t>(e.values.size()));
    Bytes packed;
    for (std::uint32_t v : e.values) {
      packed.push_back(static_cast<std::uint8_t>(v));
      packed.push_back(static_cast<std::uint8_t>(v >> 8));
      if (width == 4) {
        packed.push_back(static_cast<std::uint8_t>(v >> 16));
        packed.push_back(static_cast<std::uint8_t>(v >> 24));
      }
    }
    // Remembers where the strip offset's value field lies, because the data offset is known only
    // after every out-of-line value has been placed.
    if (e.tag == 273) strip_at = dir.size();
    // Values of up to 4 bytes sit in the entry itself, padded with zeros. Four 16-bit bit depths
    // take 8 bytes, so they are stored after the directory and the entry holds their offset.
    if (packed.size() <= 4) {
      packed.resize(4, 0);
      dir.insert(dir.end(), packed.begin(), packed.end());
    } else {
      put_le32(dir, values_at + static_cast<std::uint32_t>(values.size()));
      values.insert(values.end(), packed.begin(), packed.end());
    }
  }
  // A next-directory offset of 0 ends the file after this one directory.
  put_le32(dir, 0);
  const std::uint32_t data_at = values_at + static_cast<std::uint32_t>(values.size());
  // Writes the real data offset into the strip entry, little-endian: with 8 bytes of values after
  // offset 146, the data starts at 154.
  for (int i = 0; i < 4; ++i) dir[strip_at + i] = static_cast<std::uint8_t>(data_at >> (8 * i));
  out.insert(out.end(), dir.begin(), dir.end());
  out.insert(out.end(), values.begin(), values.end());
  for (std::uint16_t v : samples) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

std::uint16_t sample16(const Picture& p, std::uint32_t x, unsigned channel) {
  std::uint16_t v;
  // Reads only row 0, in the machine's byte order.
  std::memcpy(&v, p.row(0) + (std::size_t{x} * channel_count(p.layout) + channel) * 2, 2);
  return v;
}

}  // namespace

// 16-bit TIFFs that libtiff's RGBA reader refuses or reads wrongly: CMYK (read as the 8-bit CMYK
// reader reads it, each colour (1 - C)(1 - K)) and colour stored multiplied by its alpha.
TEST(PictureLoad, SixteenBitCmykAndAssociatedAlphaTiffs) {
  // C, M, Y, K: white, pure cyan, 50 % black, and cyan half covered by black.
  auto cmyk = load_picture_bytes(
      tiff16(4, 1, 5, 4, 0, {0, 0, 0, 0, 65535, 0, 0, 0, 0, 0, 0, 32768, 65535, 0, 0, 32768}), "tif");
  ASSERT_TRUE(cmyk) << codec_error_message(cmyk.error());
  ASSERT_EQ(cmyk->picture.layout, PixelLayout::Rgb16);
  const std::vector<std::array<std::uint16_t, 3>> want = {
      {65535, 65535, 65535}, {0, 65535, 65535}, {32767, 32767, 32767}, {0, 32767, 32767}};
  for (std::uint32_t x = 0; x < 4; ++x)
    for (unsigned c = 0; c < 3; ++c) EXPECT_NEAR(sample16(cmyk->picture, x, c), want[x][c], 1) << x << "," << c;

  // RGBA with associated alpha: a half-transparent pixel stored as (0.5 × colour, 0.5).
  auto assoc = load_picture_bytes(tiff16(2, 1, 2, 4, 1, {30000, 20000, 10000, 32768, 60000, 40000, 20000, 65535}),
                                  "tif");
  ASSERT_TRUE(assoc) << codec_error_message(assoc.error());
  ASSERT_EQ(assoc->picture.layout, PixelLayout::Rgba16);
  // The stored 30000 with alpha 32768 is divided back out: 30000 × 65535 / 32768 ≈ 59999, within 2
  // of 60000.
  EXPECT_NEAR(sample16(assoc->picture, 0, 0), 60000, 2);
  EXPECT_NEAR(sample16(assoc->picture, 0, 1), 40000, 2);
  EXPECT_NEAR(sample16(assoc->picture, 0, 2), 20000, 2);
  EXPECT_EQ(sample16(assoc->picture, 0, 3), 32768);
  EXPECT_EQ(sample16(assoc->picture, 1, 0), 60000) << "opaque pixels stay as stored";
}

// A WebP encode tells its watcher how far it got, lossless (as `save_picture`
// writes it) or lossy (as `convert` does), and a stop it is asked for ends it
// with an error (the caller removes what it was writing into).
TEST(PictureConvert, WebpEncodeReportsItsProgressAndStopsWhenAsked) {
  TempDir dir;
  ASSERT_TRUE(save_picture(gradient(300, 200, PixelLayout::Rgb8), dir / "in.png", PictureFormat::Png, 90));
  for (const bool lossy : {false, true}) {
    std::vector<float> seen;
    EncodeWatch watch;
    watch.progress = [&](float share) { seen.push_back(share); };
    // The fourth field selects lossy encoding.
    const PictureOptions options{PictureOp::Keep, PictureFormat::Webp, 80, lossy};
    auto done = convert_picture(dir / "in.png", dir / "out.webp", options, watch);
    ASSERT_TRUE(done) << codec_error_message(done.error());
    ASSERT_GE(seen.size(), 3u) << lossy;
    // Reported shares never go backwards, and the last must be above 0.9.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]) << lossy;
    EXPECT_GT(seen.back(), 0.9f) << lossy;
    ASSERT_TRUE(load_picture(dir / "out.webp"));
    // Removing the output means the stopped run starts with no file already there.
    std::filesystem::remove(dir / "out.webp");

    int asked = 0;
    // Answers yes on the second ask. `asked` ending at 2 shows the encode asks no more once it has
    // been told to stop.
    watch.stop = [&] { return ++asked == 2; };
    EXPECT_FALSE(convert_picture(dir / "in.png", dir / "out.webp", options, watch)) << lossy;
    EXPECT_EQ(asked, 2) << lossy;
  }
}
