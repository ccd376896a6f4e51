/*
 * Saves small pictures in each readable raster format, converts every file into every other
 * format, and checks the pixels against what each format is expected to keep, with tolerances for
 * JPEG's loss and GIF's palette. expected_after is the shared model of what a format keeps, and
 * compare supplies the max and mean differences the tolerances are checked against. Further tests
 * pin the edges of saving: 16-bit and float input, JPEG quality clamping and size limits, ICO
 * downscaling, how file errors are reported, and the integer blend used when alpha is flattened
 * onto white.
 */
#include <fmt/format.h>

#include "pellucora/testing/support.hpp"
#include "picture_helpers.hpp"

namespace {

using namespace codec_test;
using pellucora_testing::TempDir;

// The formats every test here both saves and loads back; PDF is named below but is not among them.
constexpr PictureFormat kReadable[] = {PictureFormat::Png, PictureFormat::Jpeg, PictureFormat::Webp, PictureFormat::Bmp,
                                       PictureFormat::Tiff, PictureFormat::Gif, PictureFormat::Ico};

const char* name(PictureFormat f) {
  static const char* kNames[] = {"png", "jpg", "webp", "bmp", "tif", "gif", "ico", "pdf"};
  // kNames must list the names in PictureFormat's declaration order, because the enum value
  // indexes the array directly.
  return kNames[static_cast<int>(f)];
}

bool flattens(PictureFormat f) { return f == PictureFormat::Jpeg || f == PictureFormat::Bmp; }

// What a format keeps of a picture, before lossy encoding: flattening, and
// GIF's one-bit transparency.
Picture expected_after(const Picture& p, PictureFormat f) {
  if (flattens(f)) return flatten_on_white(p);
  if (f == PictureFormat::Gif && has_alpha(p.layout)) {
    Picture q = convert_layout(p, PixelLayout::Rgba8);
    // Alpha is cut at 128: 127 becomes fully transparent and 128 fully opaque.
    for (std::size_t i = 3; i < q.data.size(); i += 4) q.data[i] = q.data[i] < 128 ? 0 : 255;
    return q;
  }
  return p;
}

struct Source {
  const char* label;
  Picture picture;
  // True when the picture has few enough colours for GIF to keep it exactly, so no palette
  // tolerance is needed.
  bool few_colours;
};

std::vector<Source> sources() {
  std::vector<Source> s;
  s.push_back({"rgb", gradient(40, 24, PixelLayout::Rgb8), false});
  s.push_back({"rgba", gradient(40, 24, PixelLayout::Rgba8), false});
  s.push_back({"grey", gradient(40, 24, PixelLayout::Grey8), true});
  s.push_back({"rgb16", gradient(40, 24, PixelLayout::Rgb16), false});
  s.push_back({"palette", blocks(5, 3), true});
  return s;
}

TEST(PictureRoundTrip, EveryPairOfFormatsKeepsThePixels) {
  TempDir dir;
  for (const Source& src : sources()) {
    for (PictureFormat from : kReadable) {
      const auto first = dir / fmt::format("{}-src.{}", src.label, name(from));
      ASSERT_TRUE(save_picture(src.picture, first, from, 90)) << src.label << " " << name(from);
      // Expected pixels are chained through both formats: rgba saved as BMP is flattened onto
      // white, so a later GIF step has no alpha left to threshold.
      const Picture after_first = expected_after(src.picture, from);
      for (PictureFormat to : kReadable) {
        const std::string what = fmt::format("{} {} -> {}", src.label, name(from), name(to));
        const auto second = dir / fmt::format("{}-{}-to.{}", src.label, name(from), name(to));
        auto converted = convert_picture(first, second, {PictureOp::Keep, to, 90});
        ASSERT_TRUE(converted) << what << ": " << codec_error_message(converted.error());
        auto loaded = load_picture(second);
        ASSERT_TRUE(loaded) << what << ": " << codec_error_message(loaded.error());
        EXPECT_EQ(loaded->format, to) << what;
        EXPECT_EQ(loaded->orientation, Orientation::None) << what;
        const Picture want = expected_after(after_first, to);
        const Diff d = compare(loaded->picture, want);
        const bool jpeg = from == PictureFormat::Jpeg || to == PictureFormat::Jpeg;
        // Many-colour sources lose detail to GIF's 256-colour palette, while few_colours sources
        // must still round-trip exactly.
        const bool gif = (from == PictureFormat::Gif || to == PictureFormat::Gif) && !src.few_colours;
        // JPEG on either side allows large single-pixel errors but keeps the mean within 4.
        if (jpeg) {
          EXPECT_LE(d.max, 80) << what;
          EXPECT_LE(d.mean, 4.0) << what;
        } else if (gif) {
          EXPECT_LE(d.max, 24) << what;
          EXPECT_LE(d.mean, 4.0) << what;
        } else {
          // Every other pair of formats must be lossless.
          EXPECT_EQ(d.max, 0) << what;
        }
      }
    }
  }
}

TEST(PictureRoundTrip, PngAndTiffKeepSixteenBits) {
  TempDir dir;
  const Picture p = gradient(20, 10, PixelLayout::Rgba16);
  for (PictureFormat f : {PictureFormat::Png, PictureFormat::Tiff}) {
    const auto path = dir / fmt::format("deep.{}", name(f));
    ASSERT_TRUE(save_picture(p, path, f, 90));
    auto loaded = load_picture(path);
    ASSERT_TRUE(loaded) << codec_error_message(loaded.error());
    EXPECT_EQ(loaded->picture.layout, PixelLayout::Rgba16) << name(f);
    // Byte equality shows that the samples themselves survive the 16-bit round trip, not just the
    // layout.
    EXPECT_EQ(loaded->picture.data, p.data) << name(f);
  }
}

TEST(PictureRoundTrip, FloatPicturesAreStoredInAFormTheFormatHolds) {
  TempDir dir;
  // The float picture is built from 8-bit values, so a format that stores 8 bits can match it
  // within 1.
  Picture f = convert_layout(gradient(16, 8, PixelLayout::Rgba8), PixelLayout::Rgba32F);
  for (PictureFormat fmt_ : kReadable) {
    const auto path = dir / fmt::format("float.{}", name(fmt_));
    ASSERT_TRUE(save_picture(f, path, fmt_, 95)) << name(fmt_);
    auto loaded = load_picture(path);
    ASSERT_TRUE(loaded) << name(fmt_);
    const Diff d = compare(loaded->picture, expected_after(f, fmt_));
    EXPECT_LE(d.max, fmt_ == PictureFormat::Jpeg ? 80 : 1) << name(fmt_);
  }
}

TEST(PictureRoundTrip, PaletteBitmapWrittenByHandLoads) {
  // 2 x 2, 8-bit palette of three colours, bottom-up rows padded to 4 bytes.
  Bytes bmp = {'B', 'M'};
  const Bytes palette = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0};  // red, green, blue (B, G, R, 0)
  const Bytes rows = {2, 1, 0, 0, 0, 1, 0, 0};                          // bottom row: blue green; top: red green
  put_le32(bmp, static_cast<std::uint32_t>(54 + palette.size() + rows.size()));
  put_le32(bmp, 0);
  put_le32(bmp, static_cast<std::uint32_t>(54 + palette.size()));
  for (std::uint32_t v : {40u, 2u, 2u}) put_le32(bmp, v);
  bmp.insert(bmp.end(), {1, 0, 8, 0});
  for (std::uint32_t v : {0u, 8u, 0u, 0u, 3u, 0u}) put_le32(bmp, v);
  bmp.insert(bmp.end(), palette.begin(), palette.end());
  bmp.insert(bmp.end(), rows.begin(), rows.end());
  auto loaded = load_picture_bytes(bmp, "");
  ASSERT_TRUE(loaded) << codec_error_message(loaded.error());
  ASSERT_EQ(loaded->picture.layout, PixelLayout::Rgb8);
  // Rows come out top first: red and green, then blue and green, each index mapped through the B,
  // G, R palette to R, G, B.
  EXPECT_EQ(loaded->picture.data, (Bytes{255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 255, 0}));
  EXPECT_EQ(loaded->format, PictureFormat::Bmp);
}

TEST(PictureSave, JpegQualityIsClamped) {
  TempDir dir;
  const Picture p = gradient(32, 16, PixelLayout::Rgb8);
  // An out-of-range quality must give the same bytes as the nearest bound: 0 behaves as 1, and 255
  // behaves as 100.
  for (auto [given, used] : {std::pair<int, int>{0, 1}, {255, 100}}) {
    ASSERT_TRUE(save_picture(p, dir / "given.jpg", PictureFormat::Jpeg, static_cast<std::uint8_t>(given)));
    ASSERT_TRUE(save_picture(p, dir / "used.jpg", PictureFormat::Jpeg, static_cast<std::uint8_t>(used)));
    EXPECT_EQ(read_bytes(dir / "given.jpg"), read_bytes(dir / "used.jpg")) << given;
  }
}

TEST(PictureSave, JpegRefusesSidesAbove65535ButPngTakesThem) {
  TempDir dir;
  // 70000 is above the 65535 that a JPEG side can hold.
  const Picture wide = Picture::make(70000, 10, PixelLayout::Grey8);
  auto jpeg = save_picture(wide, dir / "wide.jpg", PictureFormat::Jpeg, 90);
  ASSERT_FALSE(jpeg);
  EXPECT_EQ(jpeg.error().kind, CodecError::Kind::Image);
  EXPECT_TRUE(std::filesystem::exists(dir / "wide.jpg"));  // created before the encoder refused
  EXPECT_TRUE(save_picture(wide, dir / "wide.png", PictureFormat::Png, 90));
}

TEST(PictureSave, IcoFitsInto256) {
  TempDir dir;
  struct Case {
    std::uint32_t w, h, ew, eh;
  } cases[] = {{256, 256, 256, 256}, {300, 200, 256, 171}, {4000, 3000, 256, 192}, {10, 1000, 3, 256}, {1000, 1, 256, 1}};
  for (const auto& c : cases) {
    ASSERT_TRUE(save_picture(Picture::make(c.w, c.h, PixelLayout::Grey8), dir / "fit.ico", PictureFormat::Ico, 90));
    auto loaded = load_picture(dir / "fit.ico");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->picture.width, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(loaded->picture.height, c.eh) << c.w << "x" << c.h;
  }
}

TEST(PictureSave, FileErrorsFollowTheFormat) {
  const auto missing = std::filesystem::path("/nonexistent-folder/x");
  auto jpeg = save_picture(gradient(4, 4, PixelLayout::Rgb8), missing, PictureFormat::Jpeg, 90);
  ASSERT_FALSE(jpeg);
  EXPECT_EQ(jpeg.error().kind, CodecError::Kind::Io);
  // JPEG reports the bare system message with kind Io, while PNG wraps the same message in its
  // load-failure text.
  EXPECT_EQ(codec_error_message(jpeg.error()), "No such file or directory");
  auto png = save_picture(gradient(4, 4, PixelLayout::Rgb8), missing, PictureFormat::Png, 90);
  ASSERT_FALSE(png);
  EXPECT_EQ(codec_error_message(png.error()), "not an image this build can read (No such file or directory)");
}

TEST(FlattenOnWhite, BlendsWithIntegerRounding) {
  Picture p = Picture::make(4, 1, PixelLayout::Rgba8);
  set_px(p, 0, 0, {10, 20, 30, 0});
  set_px(p, 1, 0, {10, 20, 30, 255});
  set_px(p, 2, 0, {0, 0, 0, 128});
  set_px(p, 3, 0, {100, 100, 100, 64});
  const Picture f = flatten_on_white(p);
  ASSERT_EQ(f.layout, PixelLayout::Rgb8);
  // Each channel is c*a/255 + 255*(255-a)/255: black at alpha 128 gives 255*127/255 = 127, and 100
  // at alpha 64 gives (6400 + 48705)/255 = 216.1, rounded to 216.
  EXPECT_EQ(f.data, (Bytes{255, 255, 255, 10, 20, 30, 127, 127, 127, 216, 216, 216}));
}

}  // namespace
