// Colour profiles: a wide-gamut (Display P3) picture keeps its profile in every
// target that holds one, as exiftool reads it back, and its pixels become
// ImageMagick's sRGB conversion of them in the targets that hold none.
#include <fmt/format.h>
#include <lcms2.h>

#include <cmath>

#include "pellucora/codec/pdf.hpp"
#include "pellucora/testing/support.hpp"
#include "picture_helpers.hpp"
#include "profile_helpers.hpp"

namespace {

using namespace codec_test;
using pellucora_testing::run_quiet;
using pellucora_testing::TempDir;

// An RGB profile of `primaries` with the D65 white and one tone curve for all three.
Bytes rgb_profile(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve, const std::string& description) {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  Bytes out = described_profile_bytes(cmsCreateRGBProfile(&white, &primaries, curves), description);
  cmsFreeToneCurve(curve);
  return out;
}

// Display P3: the DCI-P3 primaries with the D65 white and sRGB's tone curve, as phones write it.
Bytes display_p3() {
  const cmsFloat64Number srgb_curve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return rgb_profile({{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}},
                     cmsBuildParametricToneCurve(nullptr, 4, srgb_curve), "Display P3 test");
}

// A profile whose red and blue primaries trade places, as the ColorSpin test picture's
// does: stored blue is shown red. `note` bytes of description make it as long as wanted,
// so that a JPEG spreads it over several APP2 segments.
Bytes swapped_profile(std::size_t note) {
  return rgb_profile({{0.150, 0.060, 1.0}, {0.300, 0.600, 1.0}, {0.640, 0.330, 1.0}}, cmsBuildGamma(nullptr, 2.2),
                     "Swapped " + std::string(note, 'x'));
}

// Saturated and middle colours, where P3 and sRGB differ most.
Picture colours(PixelLayout layout) {
  Picture p = Picture::make(48, 32, PixelLayout::Rgba8);
  static constexpr unsigned kColours[6][3] = {{230, 40, 40},  {40, 200, 60},   {50, 60, 220},
                                              {200, 150, 60}, {120, 120, 120}, {250, 250, 250}};
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const auto& c = kColours[(x / 16) + 3 * (y / 16)];
      set_px(p, x, y, {c[0], c[1], c[2], 255});
    }
  return convert_layout(p, layout);
}

Bytes exiftool_profile(const std::filesystem::path& file, const TempDir& dir) {
  const auto out = dir / (file.filename().string() + ".icc");
  EXPECT_EQ(pellucora_testing::run_to_file({"exiftool", "-b", "-ICC_Profile", file.string()}, out), 0) << file;
  return read_bytes(out);
}

TEST(PictureProfileTools, TargetsThatHoldAProfileKeepIt) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  const Bytes p3 = display_p3();
  const struct {
    const char* ext;
    PictureFormat format;
  } targets[] = {{"png", PictureFormat::Png},
                 {"jpg", PictureFormat::Jpeg},
                 {"webp", PictureFormat::Webp},
                 {"tif", PictureFormat::Tiff},
                 {"avif", PictureFormat::Avif}};
  for (const auto& t : targets) {
    const auto path = dir / fmt::format("p3.{}", t.ext);
    auto saved = save_picture(colours(PixelLayout::Rgb8), path, t.format, 90, p3);
    ASSERT_TRUE(saved) << t.ext << ": " << codec_error_message(saved.error());
    EXPECT_EQ(exiftool_profile(path, dir), p3) << t.ext;
    auto loaded = load_picture(path);
    ASSERT_TRUE(loaded) << t.ext;
    EXPECT_EQ(loaded->icc, p3) << t.ext << ": the codec reads back what it wrote";
  }
  // Converted from file to file, through the PNG-to-JPEG stream and the general road alike.
  ASSERT_TRUE(save_picture(colours(PixelLayout::Rgb8), dir / "src.png", PictureFormat::Png, 90, p3));
  ASSERT_TRUE(save_picture(colours(PixelLayout::Rgba16), dir / "deep.png", PictureFormat::Png, 90, p3));
  for (const char* source : {"src.png", "deep.png", "p3.jpg", "p3.webp", "p3.tif", "p3.avif"}) {
    for (const auto& t : targets) {
      const auto out = dir / fmt::format("from-{}.{}", source, t.ext);
      auto done = convert_picture(dir / source, out, {PictureOp::Keep, t.format, 90});
      ASSERT_TRUE(done) << source << " to " << t.ext << ": " << codec_error_message(done.error());
      EXPECT_EQ(exiftool_profile(out, dir), p3) << source << " to " << t.ext;
    }
  }
  // A grey picture is not what an RGB profile describes: none is written.
  ASSERT_TRUE(save_picture(colours(PixelLayout::Grey8), dir / "grey.png", PictureFormat::Png, 90, p3));
  EXPECT_TRUE(load_picture(dir / "grey.png")->icc.empty());
}

// A JPEG goes into a PDF as it is, so its profile must go with it as the image's colour
// space: renderers never read the JPEG's own segments. Stored blue under a profile that
// swaps red and blue is drawn red by poppler and Ghostscript, as ImageMagick's
// colour-managed picture shows it, and the JPEG's bytes are still the image's data.
TEST(PictureProfileTools, AJpegInAPdfIsDrawnInItsProfilesColours) {
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("pdftoppm");
  PELLUCORA_REQUIRE_PROGRAM("gs");
  PELLUCORA_REQUIRE_PROGRAM("convert");
  const std::filesystem::path srgb = "/usr/share/color/icc/ghostscript/srgb.icc";
  if (!std::filesystem::exists(srgb)) GTEST_SKIP() << "SKIPPED: Ghostscript's sRGB profile is not installed";
  TempDir dir;
  Picture blue = Picture::make(48, 32, PixelLayout::Rgb8);
  for (std::uint32_t y = 0; y < blue.height; ++y)
    for (std::uint32_t x = 0; x < blue.width; ++x) set_px(blue, x, y, {20, 30, 230});
  // One APP2 segment, and a profile split over two.
  for (std::size_t note : {std::size_t{0}, std::size_t{70000}}) {
    SCOPED_TRACE(note);
    const Bytes profile = swapped_profile(note);
    const auto jpg = dir / fmt::format("spin-{}.jpg", note);
    ASSERT_TRUE(save_picture(blue, jpg, PictureFormat::Jpeg, 95, profile));
    ASSERT_EQ(exiftool_profile(jpg, dir), profile);
    const auto pdf = dir / fmt::format("spin-{}.pdf", note);
    auto done = convert_picture(jpg, pdf, {PictureOp::Keep, PictureFormat::Pdf, 90});
    ASSERT_TRUE(done) << codec_error_message(done.error());
    // The profile is the image's colour space: the JPEG's own copy of it is left out.
    const Bytes jpeg_bytes = jpeg_without_profile_segments(read_bytes(jpg)), pdf_bytes = read_bytes(pdf);
    EXPECT_NE(std::search(pdf_bytes.begin(), pdf_bytes.end(), jpeg_bytes.begin(), jpeg_bytes.end()), pdf_bytes.end())
        << "the JPEG goes in as it is but for its profile";
    ASSERT_EQ(
        run_quiet({"convert", jpg.string(), "-profile", srgb.string(), "+profile", "*", (dir / "magick.png").string()}),
        0);
    auto magick = load_picture(dir / "magick.png");
    ASSERT_TRUE(magick);
    ASSERT_EQ(run_quiet({"pdftoppm", "-r", "96", "-png", "-singlefile", pdf.string(), (dir / "poppler").string()}), 0);
    ASSERT_EQ(run_quiet({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=png16m", "-r96",
                         "-sOutputFile=" + (dir / "gs.png").string(), pdf.string()}),
              0);
    for (const char* page : {"poppler.png", "gs.png"}) {
      SCOPED_TRACE(page);
      auto drawn = load_picture(dir / page);
      ASSERT_TRUE(drawn);
      const Picture rgb = convert_layout(drawn->picture, PixelLayout::Rgb8);
      const std::uint8_t* centre = rgb.row(16) + 24 * 3;
      EXPECT_GT(centre[0], 180) << "red";
      EXPECT_LT(centre[2], 90) << "not blue";
      EXPECT_LE(compare(rgb, magick->picture).max, 24);
    }
  }
}

// The peak signal-to-noise ratio of two RGB pictures, in dB; 0 when their sizes differ.
double psnr(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height) return 0;
  const Picture x = convert_layout(a, PixelLayout::Rgb8), y = convert_layout(b, PixelLayout::Rgb8);
  double sum = 0;
  for (std::size_t i = 0; i < x.data.size(); ++i) {
    const double d = double{x.data[i]} - double{y.data[i]};
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(x.data.size());
  return mse == 0 ? 100 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A CMYK JPEG of a print workflow (ImageMagick's: Adobe's inverted samples, black generated by
// Ghostscript's SWOP profile, which it carries) is turned into RGB through its profile, as
// ImageMagick's colour-managed picture (Little CMS) shows it, not by the plain formula (16 dB
// away on this picture; 11 to 13 dB on photos, and half as bright). Into a PDF it goes
// unchanged, with its profile as the image's colour space and the decode Adobe's samples need:
// Ghostscript and poppler draw the page as ImageMagick shows the picture (and img2pdf's page,
// when it is installed, no closer).
TEST(PictureProfileTools, ACmykJpegIsShownThroughItsProfile) {
  for (const char* program : {"convert", "gs", "pdftoppm", "qpdf"}) PELLUCORA_REQUIRE_PROGRAM(program);
  const std::filesystem::path srgb = "/usr/share/color/icc/ghostscript/srgb.icc";
  const std::filesystem::path cmyk = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
  if (!std::filesystem::exists(srgb) || !std::filesystem::exists(cmyk))
    GTEST_SKIP() << "SKIPPED: Ghostscript's sRGB and CMYK profiles are not installed";
  TempDir dir;
  // Smooth in both directions, as a photo is: poppler rings around a hard edge of a CMYK JPEG.
  ASSERT_EQ(run_quiet({"convert", "-size", "96x64", "gradient:red-blue", "(", "-size", "64x96", "gradient:lime-black",
                       "-rotate", "-90", ")", "-compose", "screen", "-composite", (dir / "src.png").string()}),
            0);
  const auto jpg = dir / "print.jpg";
  ASSERT_EQ(run_quiet({"convert", (dir / "src.png").string(), "-profile", srgb.string(), "-profile", cmyk.string(),
                       "-quality", "95", jpg.string()}),
            0);
  const Bytes jpeg = read_bytes(jpg);
  ASSERT_EQ(jpeg_components(jpeg), 4u);
  // The colour-managed picture, as ImageMagick turns the JPEG into sRGB through its own profile
  // (relative colorimetric with black point compensation, as print software shows CMYK).
  ASSERT_EQ(run_quiet({"convert", jpg.string(), "-intent", "Relative", "-black-point-compensation", "-profile",
                       srgb.string(), "+profile", "*", (dir / "magick.png").string()}),
            0);
  auto magick = load_picture(dir / "magick.png");
  ASSERT_TRUE(magick);

  auto loaded = load_picture(jpg);
  ASSERT_TRUE(loaded) << codec_error_message(loaded.error());
  EXPECT_GT(psnr(loaded->picture, magick->picture), 40);
  // Converted to a target that holds no CMYK: the same sRGB pixels, without the CMYK profile.
  ASSERT_TRUE(convert_picture(jpg, dir / "out.png", {PictureOp::Keep, PictureFormat::Png, 90}));
  auto png = load_picture(dir / "out.png");
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->icc.empty());
  EXPECT_GT(psnr(png->picture, magick->picture), 40);

  const auto pdf = dir / "print.pdf";
  auto done = convert_picture(jpg, pdf, {PictureOp::Keep, PictureFormat::Pdf, 90});
  ASSERT_TRUE(done) << codec_error_message(done.error());
  const Bytes pdf_bytes = read_bytes(pdf);
  const std::string text(pdf_bytes.begin(), pdf_bytes.end());
  const Bytes lighter = jpeg_without_profile_segments(jpeg);
  EXPECT_LT(lighter.size(), jpeg.size()) << "the JPEG carries its profile";
  EXPECT_NE(std::search(pdf_bytes.begin(), pdf_bytes.end(), lighter.begin(), lighter.end()), pdf_bytes.end())
      << "the JPEG goes in as it is but for its profile, which is the image's colour space";
  EXPECT_NE(text.find("/ColorSpace [/ICCBased 6 0 R]"), std::string::npos);
  EXPECT_NE(text.find("/Decode [1 0 1 0 1 0 1 0]"), std::string::npos);
  EXPECT_NE(text.find("<< /N 4 /Alternate /DeviceCMYK"), std::string::npos);
  EXPECT_EQ(run_quiet({"qpdf", "--check", pdf.string()}), 0);

  const auto pages = [&](const std::filesystem::path& file, const std::string& stem) {
    EXPECT_EQ(
        run_quiet({"pdftoppm", "-r", "96", "-png", "-singlefile", file.string(), (dir / (stem + "-poppler")).string()}),
        0);
    EXPECT_EQ(run_quiet({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=png16m", "-r96",
                         "-sOutputFile=" + (dir / (stem + "-gs.png")).string(), file.string()}),
              0);
    std::vector<double> scores;
    for (const char* renderer : {"-poppler.png", "-gs.png"}) {
      auto drawn = load_picture(dir / (stem + renderer));
      EXPECT_TRUE(drawn) << stem << renderer;
      scores.push_back(drawn ? psnr(drawn->picture, magick->picture) : 0);
    }
    return scores;
  };
  const auto ours = pages(pdf, "ours");
  for (double score : ours) EXPECT_GT(score, 36);
  if (!pellucora_testing::find_program("img2pdf").empty()) {
    ASSERT_EQ(run_quiet({"img2pdf", "-o", (dir / "img2pdf.pdf").string(), jpg.string()}), 0);
    const auto theirs = pages(dir / "img2pdf.pdf", "img2pdf");
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_GT(ours[i], theirs[i] - 1) << "renderer " << i;
  }
}

TEST(PictureProfileTools, TargetsWithoutAProfileGetSrgbPixels) {
  PELLUCORA_REQUIRE_PROGRAM("convert");
  const std::filesystem::path srgb = "/usr/share/color/icc/ghostscript/srgb.icc";
  if (!std::filesystem::exists(srgb)) GTEST_SKIP() << "SKIPPED: Ghostscript's sRGB profile is not installed";
  TempDir dir;
  const Bytes p3 = display_p3();
  ASSERT_TRUE(save_picture(colours(PixelLayout::Rgb8), dir / "src.png", PictureFormat::Png, 90, p3));
  // ImageMagick turns the picture from its own profile into sRGB.
  ASSERT_EQ(run_quiet({"convert", (dir / "src.png").string(), "-profile", srgb.string(), "+profile", "*",
                       (dir / "magick.png").string()}),
            0);
  auto magick = load_picture(dir / "magick.png");
  ASSERT_TRUE(magick);
  auto plain = load_picture(dir / "src.png");
  ASSERT_TRUE(plain);
  // The colours do move: a picture shown without its profile would look wrong.
  EXPECT_GT(compare(magick->picture, plain->picture).max, 20);
  for (const char* ext : {"bmp", "gif", "ico", "pdf"}) {
    const auto out = dir / fmt::format("made.{}", ext);
    auto done = convert_picture(dir / "src.png", out, {PictureOp::Keep, picture_format_from_extension(ext), 90});
    ASSERT_TRUE(done) << ext << ": " << codec_error_message(done.error());
    if (std::string(ext) == "pdf") continue;
    auto made = load_picture(out);
    ASSERT_TRUE(made) << ext;
    EXPECT_TRUE(made->icc.empty()) << ext;
    const Diff d = compare(made->picture, magick->picture);
    EXPECT_LE(d.max, 3) << ext;
  }
  // The edits' own reading of a picture does the same.
  Picture edited = plain->picture;
  convert_to_srgb(edited, plain->icc);
  EXPECT_LE(compare(edited, magick->picture).max, 3);
}

}  // namespace
