// The picture edits through the dispatcher, judged by the sizes and probe
// pixels of what they write; their messages and the order of their checks;
// opening a picture through FFmpeg with the in-process fake runner.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "pellucora/codec/picture.hpp"
#include "pellucora/imaging/colour.hpp"
#include "pellucora/ops/picture_edits.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"

namespace {

using namespace pellucora_ops;
using pellucora_codec::Picture;
using pellucora_codec::PictureFormat;
using pellucora_codec::PixelLayout;
using pellucora_imaging::Rgba;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;

constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kWhite{255, 255, 255, 255};

// Four flat quadrants: red top left, green top right, blue bottom left, white bottom right.
Picture quadrants(std::uint32_t w, std::uint32_t h) {
  // Fills every pixel by writing four RGBA8 bytes at x times 4 within the row. For a 400x300
  // picture the split falls at x 200 and y 150, so probes near a corner land well inside one flat
  // colour.
  Picture p = Picture::make(w, h, PixelLayout::Rgba8);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const Rgba c = y < h / 2 ? (x < w / 2 ? kRed : kGreen) : (x < w / 2 ? kBlue : kWhite);
      std::memcpy(p.row(y) + std::size_t{x} * 4, &c, 4);
    }
  return p;
}

void save(const Picture& p, const fs::path& path, PictureFormat format) {
  // A fatal gtest assertion only returns from the function it is in, so this helper returns void
  // and a failed save ends the helper, not the test. 95 is passed to save_picture with the format.
  ASSERT_TRUE(pellucora_codec::save_picture(p, path, format, 95).has_value()) << path;
}

// Loads a written result and converts it to RGBA8, so pixel probes compare the same layout
// whatever format or depth the edit wrote.
Picture load_rgba(const fs::path& path) {
  auto loaded = pellucora_codec::load_picture(path);
  EXPECT_TRUE(loaded.has_value()) << path;
  // On a load failure the non-fatal expectation records the path, and a default Picture comes back
  // so the caller's own size checks fail too.
  if (!loaded) return {};
  return pellucora_imaging::as_rgba8(loaded->picture);
}

// Compares each channel, alpha included, within a tolerance, because lossy formats and resampling
// move values a little. With the default of 6, {250, 3, 0, 255} counts as kRed.
bool near(Rgba a, Rgba b, int tolerance = 6) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance &&
         std::abs(a.a - b.a) <= tolerance;
}

// Turns an EditError into the text a user would read, so tests can compare whole messages.
std::string text(const EditError& e) { return edit_error_text(e); }

// Runs the rest of a scope in another working folder.
struct ScopedCwd {
  // The member initialiser runs before the constructor body, so the old folder is captured before
  // the move and restored when the scope ends.
  fs::path before = fs::current_path();
  explicit ScopedCwd(const fs::path& to) { fs::current_path(to); }
  ~ScopedCwd() { fs::current_path(before); }
};

// Each test gets its own temporary folder, tool paths with no FFmpeg, an empty font list and a
// cancel flag that is never set.
class PictureEditsTest : public ::testing::Test {
 protected:
  TempDir dir;
  pellucora_tools::ToolPaths tools;  // no FFmpeg unless a test sets one
  // Left empty here, so an edit that needs a font for text must report that none was found.
  std::vector<pellucora_draw::FontFace> fonts;
  pellucora_core::CancelFlag cancel;

  // Every edit run through run writes into this one folder, so successive runs in a test share it.
  fs::path out() const { return dir / "out"; }

  // Writes a quadrant picture of the given size and format into the test folder and returns its
  // path, ready to hand to an edit.
  fs::path photo(const std::string& name, std::uint32_t w = 400, std::uint32_t h = 300,
                 PictureFormat format = PictureFormat::Png) {
    save(quadrants(w, h), dir / name, format);
    return dir / name;
  }

  // Runs one edit through the dispatcher with no progress callback and returns the first path it
  // made, or its error unchanged.
  std::expected<fs::path, EditError> run(Edit edit, std::vector<fs::path> files) {
    const EditEnv env{tools, fonts};
    // The null pointer is the progress callback; the cancel member is never set, so only a failing
    // edit ends these runs early.
    auto made = run_edit(edit, files, out(), env, cancel, nullptr);
    if (!made) return std::unexpected(made.error());
    return made->front();
  }
};

// parse_ratio accepts two positive whole numbers that fit in 32 bits, with spaces allowed around
// them and the colon.
TEST(ParseRatio, ReadsWidthToHeightAndRefusesTheRest) {
  EXPECT_EQ(parse_ratio("4:5").value(), std::pair(4u, 5u));
  EXPECT_EQ(parse_ratio(" 4 : 5 ").value(), std::pair(4u, 5u));
  // 4294967295 is the largest 32-bit value and is accepted; 4294967296 in the list below is one
  // past it and is refused.
  EXPECT_EQ(parse_ratio("4294967295:1").value(), std::pair(4294967295u, 1u));
  // Covers a zero on either side, a missing or extra part, a sign, a decimal, overflow and an
  // empty string. Each one must fail with the same message, which quotes the input as given.
  for (const char* bad : {"4:0", "0:5", "4", "4:5:6", "-4:5", "4.5:5", "4294967296:1", ":5", "4:", "+4:5", ""}) {
    auto r = parse_ratio(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), parameter_error("ratio", fmt::format("`{}` is not a shape: write width:height, e.g. 4:5", bad)));
  }
}

TEST_F(PictureEditsTest, CropTurnsAndFlipsBeforeCuttingTheArea) {
  const auto input = photo("p.png");
  // Each case gives a turn and the flips, and the colour expected near the top left of the result.
  // A turn of 90 or 270 swaps the sides to 300x400, so the full area is given in turned
  // coordinates.
  struct Case {
    std::uint32_t turn;
    bool flip_h, flip_v;
    Rgba top_left;
    std::uint32_t w, h;
  } cases[] = {
      {0, false, false, kRed, 400, 300},   {90, false, false, kBlue, 300, 400}, {180, false, false, kWhite, 400, 300},
      {270, false, false, kGreen, 300, 400}, {0, true, false, kGreen, 400, 300}, {0, false, true, kBlue, 400, 300},
      {90, true, true, kGreen, 300, 400},
  };
  // A turn of 90 brings the blue bottom-left quadrant to the top left, which is a clockwise
  // quarter turn. 90 together with both flips adds a half turn, which gives 270 and hence green.
  for (const auto& c : cases) {
    picture::ImageCrop crop;
    crop.turn = c.turn;
    crop.flip_h = c.flip_h;
    crop.flip_v = c.flip_v;
    crop.area = {0, 0, c.w, c.h};
    auto made = run(Edit{crop}, {input});
    ASSERT_TRUE(made.has_value()) << text(made.error());
    const Picture p = load_rgba(*made);
    ASSERT_EQ(p.width, c.w);
    ASSERT_EQ(p.height, c.h);
    // The trace streams the turn and both flip flags, so a failure names the case.
    EXPECT_TRUE(near(pellucora_imaging::pixel_at(p, 5, 5), c.top_left)) << c.turn << c.flip_h << c.flip_v;
  }
  // A part of the bottom-right quadrant.
  picture::ImageCrop part;
  // Starts at (250, 200) inside the white quadrant, which begins at (200, 150). Its far corner
  // (350, 250) is still inside 400x300, so every pixel is white.
  part.area = {250, 200, 100, 50};
  auto made = run(Edit{part}, {input});
  ASSERT_TRUE(made.has_value());
  const Picture p = load_rgba(*made);
  EXPECT_EQ(p.width, 100u);
  EXPECT_EQ(p.height, 50u);
  EXPECT_TRUE(near(pellucora_imaging::pixel_at(p, 50, 25), kWhite));
}

// The area is checked against the picture's size after the turn, and each rule has its own
// message.
TEST_F(PictureEditsTest, CropRefusesAreasOutsideThePictureAfterTheTurn) {
  const auto input = photo("p.png");
  auto crop_with = [&](picture::ImageCrop c) { return run(Edit{c}, {input}); };
  picture::ImageCrop c;
  c.turn = 90;
  // After a turn of 90 the picture is 300x400, so a height of 401 passes the bottom by one row.
  c.area = {0, 0, 300, 401};
  EXPECT_EQ(text(crop_with(c).error()), "`area`: must fit in the 300x400 picture (after the turn)");
  // In 32 bits, 4294967295 + 2 wraps to 1, which would seem to fit; the test expects it refused
  // with the same message as any other overflow.
  c.area = {4294967295u, 0, 2, 2};  // the sum would wrap in 32 bits
  EXPECT_EQ(text(crop_with(c).error()), "`area`: must fit in the 300x400 picture (after the turn)");
  // An empty area is not blamed on the picture.
  c.area = {0, 0, 0, 10};
  EXPECT_EQ(text(crop_with(c).error()), "`area`: give a width and height above 0");
  c.area = {10, 10, 10, 0};
  EXPECT_EQ(text(crop_with(c).error()), "`area`: give a width and height above 0");
  // The area is still the empty one here, yet the turn is what is reported, so the turn is checked
  // before the area.
  c.turn = 45;
  EXPECT_EQ(text(crop_with(c).error()), "`turn`: 45: use 0, 90, 180 or 270");
  c.turn = 0;
  c.area = {0, 0, 100, 100};
  // size gives the output in pixels, and each side must lie in 1 to 16384; 0 and 16385 sit just
  // past either end.
  c.size = picture::Size{0, 10};
  EXPECT_EQ(text(crop_with(c).error()), "`size`: use 1 to 16384 pixels each way");
  c.size = picture::Size{16385, 10};
  EXPECT_EQ(text(crop_with(c).error()), "`size`: use 1 to 16384 pixels each way");
  // None of the refused runs above may have left a file in the output folder.
  EXPECT_FALSE(fs::exists(out()) && !pellucora_testing::names_in(out()).empty());
  // The 100x100 red corner is scaled up to 1080x1350, so its middle, (540, 675), is still red.
  c.size = picture::Size{1080, 1350};
  auto made = crop_with(c);
  ASSERT_TRUE(made.has_value());
  const Picture p = load_rgba(*made);
  EXPECT_EQ(p.width, 1080u);
  EXPECT_EQ(p.height, 1350u);
  EXPECT_TRUE(near(pellucora_imaging::pixel_at(p, 540, 675), kRed));
}

TEST_F(PictureEditsTest, ResizeKeepsTheProportionsAndRefusesWhatCannotBe) {
  const auto input = photo("p.png");
  // Each case gives the width, height or percent asked for and the size expected from the 400x300
  // photo. Width 100 gives 300 x 100 / 400 = 75. 1000x500 fits inside both limits: the height's
  // factor, 500 / 300, is the smaller, so the width is 400 x 5/3 = 666.7, rounded to 667.
  struct Case {
    std::optional<std::uint32_t> width, height;
    std::optional<double> percent;
    std::uint32_t w, h;
  } cases[] = {{100, {}, {}, 100, 75}, {1000, 500, {}, 667, 500}, {{}, {}, 50.0, 200, 150}, {{}, 60, {}, 80, 60}};
  for (const auto& c : cases) {
    auto made = run(Edit{picture::ImageResize{c.width, c.height, c.percent}}, {input});
    ASSERT_TRUE(made.has_value()) << text(made.error());
    const Picture p = load_rgba(*made);
    EXPECT_EQ(p.width, c.w);
    EXPECT_EQ(p.height, c.h);
    EXPECT_TRUE(near(pellucora_imaging::pixel_at(p, 1, 1), kRed));
    // Probing one pixel in from opposite corners checks that no quadrant moved or was cut off.
    EXPECT_TRUE(near(pellucora_imaging::pixel_at(p, p.width - 2, p.height - 2), kWhite));
  }
  auto fails = [&](picture::ImageResize r) { return text(run(Edit{r}, {input}).error()); };
  // A 2000x10 strip at 1000 percent would be 20000 pixels wide, which passes the 16384 limit; the
  // test expects the message exactly as written.
  const auto wide = photo("wide.png", 2000, 10);
  EXPECT_EQ(text(run(Edit{picture::ImageResize{{}, {}, 1000.0}}, {wide}).error()),
            "`height`: the result would pass 16384 pixels");
  // percent must lie in 1 to 1000, so 0.5 is refused and the number is echoed in the message.
  EXPECT_EQ(fails({{}, {}, 0.5}), "`percent`: 0.5: use 1 to 1000");
  // Only the first 12 characters are compared, so the test does not depend on how NaN is printed
  // after the field name.
  EXPECT_EQ(fails({{}, {}, std::nan("")}).substr(0, 12), "`percent`: N");
  // percent may not be combined with a width or a height; the message names percent.
  EXPECT_EQ(fails({100, {}, 50.0}), "`percent`: give `percent`, or `width` and `height`");
  // With neither size nor percent given, the refusal names height.
  EXPECT_EQ(fails({}), "`height`: give `width`, `height` or both");
  EXPECT_EQ(fails({0, {}, {}}), "`width`: 0: use 1 to 16384 pixels");
  EXPECT_EQ(fails({{}, 20000, {}}), "`height`: 20000: use 1 to 16384 pixels");

  // A strip whose short side would round to 0 keeps one pixel.
  const auto strip = photo("strip.png", 1000, 1);
  auto made = run(Edit{picture::ImageResize{100, {}, {}}}, {strip});
  ASSERT_TRUE(made.has_value());
  const Picture p = load_rgba(*made);
  EXPECT_EQ(p.width, 100u);
  // The height is held at 1 rather than rounded to 0, the short side the comment above names.
  EXPECT_EQ(p.height, 1u);
}

TEST_F(PictureEditsTest, RedactCoversItsAreasInOrder) {
  const auto input = photo("p.png");
  picture::ImageRedact r;
  r.color = "#00ff00";
  // The second box asks for 500x500 from (350, 250), far past the 400x300 edge, and must be cut to
  // it rather than refused.
  r.areas = {{10, 10, 50, 50, picture::Outline::Rect, {}}, {350, 250, 500, 500, picture::Outline::Rect, {}}};
  auto made = run(Edit{r}, {input});
  ASSERT_TRUE(made.has_value()) << text(made.error());
  const Picture p = load_rgba(*made);
  EXPECT_EQ(pellucora_imaging::pixel_at(p, 30, 30), kGreen);
  EXPECT_EQ(pellucora_imaging::pixel_at(p, 5, 5), kRed);
  // 399, 299 is the last pixel of the picture, inside the cut box, so it was painted green over
  // white.
  EXPECT_EQ(pellucora_imaging::pixel_at(p, 399, 299), kGreen);  // a box past the edge is cut to it
  // The result keeps the input's name and format, with a suffix naming the edit.
  EXPECT_EQ(made->filename(), "p (redacted).png");

  // With blur the colour is never read.
  picture::ImageRedact blur;
  // The colour string is not a colour at all, yet the run succeeds, so a blurred redaction does
  // not check it.
  blur.blur = true;
  blur.color = "not a colour";
  blur.areas = {{0, 0, 400, 300, picture::Outline::Ellipse, {}}};
  EXPECT_TRUE(run(Edit{blur}, {input}).has_value());

  auto fails = [&](picture::ImageRedact x) { return text(run(Edit{x}, {input}).error()); };
  picture::ImageRedact none;
  // Each refusal below changes one thing from the valid r, so only that field can explain the
  // message.
  EXPECT_EQ(fails(none), "`areas`: give at least one area");
  picture::ImageRedact bad_colour = r;
  bad_colour.color = "#fff";
  EXPECT_EQ(fails(bad_colour), "`color`: `#fff` is not a colour: write #rrggbb");
  picture::ImageRedact outside = r;
  // An area starting at x 400 begins just past the last column of a 400-wide picture and is
  // refused. A box that merely extends past the edge is cut to it instead.
  outside.areas.push_back({400, 0, 5, 5, picture::Outline::Rect, {}});
  EXPECT_EQ(fails(outside), "`areas`: each area must start in the 400x300 picture");
  picture::ImageRedact empty_box = r;
  empty_box.areas = {{1, 1, 0, 5, picture::Outline::Rect, {}}};
  EXPECT_EQ(fails(empty_box), "`areas`: give a width and height above 0");
  picture::ImageRedact free = r;
  // Two points are one short of the three that a free outline needs.
  free.areas = {{1, 1, 5, 5, picture::Outline::Free, {{0, 0}, {1, 1}}}};
  EXPECT_EQ(fails(free), "`areas`: a free outline needs 3 points or more");
}

// Every refusal below is made against a file that cannot be decoded. Getting the parameter message
// instead of a decode error shows the marks are checked before the picture is read.
TEST_F(PictureEditsTest, AnnotateChecksMarksAndFontsBeforeOpeningThePicture) {
  // Holds text that is not a picture, so reaching the decode step would produce a codec error
  // instead.
  pellucora_testing::write_file(dir / "broken.png", "not a picture");
  const auto broken = dir / "broken.png";
  auto fails = [&](std::vector<picture::Mark> marks, const fs::path& input) {
    return text(run(Edit{picture::ImageAnnotate{std::move(marks)}}, {input}).error());
  };
  EXPECT_EQ(fails({}, broken), "`marks`: give at least one mark");
  picture::Mark words{picture::mark::Text{{10, 10}, "Hi", 20}};
  // The fixture's font list is empty, so any text mark fails here.
  EXPECT_EQ(fails({words}, broken), "no font for the text was found on this computer (install a sans-serif font)");
  // The third field is the mark's width in pixels; 0 falls below the range, which excludes 0.
  picture::Mark thin{picture::mark::Arrow{{0, 0}, {10, 10}}, "#ef4444", 0};
  EXPECT_EQ(fails({thin}, broken), "`width`: 0: use more than 0, up to 500 pixels");
  // 500 is allowed and 500.5 is refused, so the top bound is 500 itself.
  thin.width = 500.5f;
  EXPECT_EQ(fails({thin}, broken), "`width`: 500.5: use more than 0, up to 500 pixels");
  // Only the range part of the message is matched, so the printed form of NaN does not matter.
  thin.width = std::nanf("");
  EXPECT_NE(fails({thin}, broken).find("use more than 0, up to 500 pixels"), std::string::npos);
  picture::Mark pale{picture::mark::Arrow{{0, 0}, {10, 10}}, "red", 500};
  EXPECT_EQ(fails({pale}, broken), "`color`: `red` is not a colour: write #rrggbb");

  // A placed picture is opened before the mark's width is read.
  picture::Mark missing{picture::mark::Picture{{0, 0}, {10, 10}, dir / "gone.png"}, "#ef4444", 0};
  EXPECT_EQ(fails({missing}, broken),
            (dir / "gone.png").string() + ": " +
                pellucora_codec::codec_error_message(pellucora_codec::load_picture(dir / "gone.png").error()));
  // A folder named like a picture, and a FIFO next, are refused as not regular files; reading a
  // FIFO could block.
  fs::create_directory(dir / "folder.png");
  missing = picture::Mark{picture::mark::Picture{{0, 0}, {10, 10}, dir / "folder.png"}};
  EXPECT_NE(fails({missing}, broken).find("is not a regular file"), std::string::npos);
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  missing = picture::Mark{picture::mark::Picture{{0, 0}, {10, 10}, dir / "fifo.png"}};
  EXPECT_NE(fails({missing}, broken).find("is not a regular file"), std::string::npos);

  // Arrows and a placed picture need no font.
  const auto input = photo("p.png");
  const auto stamp = photo("stamp.png", 20, 20);
  picture::Mark arrow{picture::mark::Arrow{{10, 150}, {390, 150}}, "#000000", 8};
  picture::Mark placed{picture::mark::Picture{{300, 10}, {340, 50}, stamp}};
  // Neither mark is text, so the run succeeds even though the font list is empty.
  auto made = run(Edit{picture::ImageAnnotate{{arrow, placed}}}, {input});
  ASSERT_TRUE(made.has_value()) << text(made.error());
  const Picture p = load_rgba(*made);
  // The 8-pixel black arrow runs along y 150 from x 10 to x 390, so (100, 150) lies on its line.
  // The tolerance of 40 allows for the smoothing of its edges.
  EXPECT_TRUE(near(pellucora_imaging::pixel_at(p, 100, 150), Rgba{0, 0, 0, 255}, 40));
  // The 20x20 stamp is placed in the 40x40 box from (300, 10), over the photo's green top-right
  // quadrant. (305, 15) falls in the stamp's red top-left quarter.
  EXPECT_TRUE(near(pellucora_imaging::pixel_at(p, 305, 15), kRed));  // the stamp's red quarter over green
  EXPECT_EQ(made->filename(), "p (annotated).png");
}

// Each refusal here is tested against the undecodable file, so a slider message proves the value
// was checked before the picture was opened.
TEST_F(PictureEditsTest, AdjustChecksEverySliderBeforeOpening) {
  pellucora_testing::write_file(dir / "broken.png", "not a picture");
  const auto broken = dir / "broken.png";
  auto fails = [&](picture::ImageAdjust a) { return text(run(Edit{a}, {broken}).error()); };
  picture::ImageAdjust a;
  // exposure takes -3 to 3, so 3.5 is refused.
  a.exposure = 3.5f;
  EXPECT_EQ(fails(a), "`exposure`: 3.5: use -3 to 3");
  a.exposure = 3;
  // -180 is the lower end of hue's range and passes, so the grain of -1 is what gets reported.
  a.hue = -180;
  a.grain = -1;
  EXPECT_EQ(fails(a), "`grain`: -1: use 0 to 100");
  a.grain = 0;
  // Both values are out of range; the message names dehaze, which fixes the order in which these
  // two are checked.
  a.dehaze = 101;
  a.sharpness = 101;  // dehaze is tested first
  EXPECT_EQ(fails(a), "`dehaze`: 101: use -100 to 100");
  a.dehaze = 0;
  a.sharpness = 0;
  // One step past hue's lower end of -180.
  a.hue = -181;
  EXPECT_EQ(fails(a), "`hue`: -181: use -180 to 180");
  a.hue = 0;
  // A NaN contrast is refused; only the field name is matched.
  a.contrast = std::nanf("");
  EXPECT_NE(fails(a).find("`contrast`: "), std::string::npos);
  // Every slider is now in range, exposure still at 3, so the undecodable file's codec error is
  // what comes back.
  a.contrast = 0;
  // In range, the broken picture is what fails.
  EXPECT_EQ(fails(a), pellucora_codec::codec_error_message(pellucora_codec::load_picture(broken).error()));

  const auto input = photo("p.png");
  picture::ImageAdjust darker;
  // One stop darker; the name suffix differs from the other edits'.
  darker.exposure = -1;
  auto made = run(Edit{darker}, {input});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->filename(), "p (edited).png");
  const Picture p = load_rgba(*made);
  // (390, 290) sits in the white quadrant. It must come out below 230, and neutral: red equal to
  // blue.
  const Rgba white = pellucora_imaging::pixel_at(p, 390, 290);
  EXPECT_LT(white.r, 230);  // a stop darker
  EXPECT_EQ(white.r, white.b);
  // All sliders at 0 leave every pixel.
  auto same = run(Edit{picture::ImageAdjust{}}, {input});
  ASSERT_TRUE(same.has_value());
  // With every slider at its default the output's pixel bytes must equal the input's, byte for
  // byte.
  EXPECT_EQ(load_rgba(*same).data, load_rgba(input).data);
}

// A stop asked for while the sliders filter the photo, or while the frame is
// drawn, ends the run there: cancelled, nothing saved, and the share heard
// only ever rose.
TEST_F(PictureEditsTest, LongPictureEditsStopInsideTheirWorkWhenCancelled) {
  // A larger 600x400 photo, so the filtering and the frame drawing both report progress several
  // times before finishing.
  const auto input = photo("p.png", 600, 400);
  picture::ImageAdjust adjust;
  // These two sliders are set so the adjust run has filtering work to report while it goes.
  adjust.noise_reduction = 50;
  adjust.clarity = 30;
  picture::ImageFrame frame;
  frame.gradient = 2;
  frame.padding = 30;
  // Both edits run with the same callback rule. The trace prints each edit's id so a failure says
  // which one.
  for (const Edit& edit : {Edit{adjust}, Edit{frame}}) {
    SCOPED_TRACE(edit_entry(edit).id);
    pellucora_core::CancelFlag stop;
    std::vector<float> seen;
    const pellucora_core::ProgressFn progress = [&](std::optional<float> share) {
      if (!share) return;
      seen.push_back(*share);
      // The stop is asked for as soon as a share above 0.3 is heard, so the run must notice it
      // inside its own work.
      if (*share > 0.3f) stop.set();
    };
    const EditEnv env{tools, fonts};
    const std::vector<fs::path> files{input};
    // A fresh flag and progress callback for each edit, so the first run's stop cannot leak into
    // the second.
    auto made = run_edit(edit, files, out(), env, stop, progress);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), EditError::cancelled());
    // The output folder must exist and be empty: a cancelled run keeps nothing it began to write.
    EXPECT_TRUE(fs::is_empty(out()));
    ASSERT_FALSE(seen.empty());
    // Each share heard must be strictly larger than the one before it.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
    // Stopping was asked for past 0.3; a last share under 0.5 shows the run ended soon after, not
    // at the end of its work.
    EXPECT_LT(seen.back(), 0.5f);  // stopped within the work, not after it
  }
}

// A collage reports the pictures it has read and the rows it has drawn; a
// stop asked while it reads, while it draws, or while a picture is annotated
// ends the run there: cancelled, and nothing left in the output folder.
TEST_F(PictureEditsTest, CollageCountsItsPicturesAndRowsAndPictureEditsStopClean) {
  std::vector<fs::path> inputs;
  // Four 600x400 photos named c0.png to c3.png for the collage runs.
  for (int i = 0; i < 4; ++i) inputs.push_back(photo(fmt::format("c{}.png", i), 600, 400));
  picture::ImageCollage collage;
  // Only the width is set; the other collage fields keep their defaults.
  collage.width = 1024;
  const EditEnv env{tools, fonts};
  {
    std::vector<float> seen;
    const pellucora_core::ProgressFn progress = [&](std::optional<float> share) {
      if (share) seen.push_back(*share);
    };
    // This run is never cancelled; it checks how the shares are spread over the work.
    auto made = run_edit(Edit{collage}, inputs, out(), env, cancel, progress);
    ASSERT_TRUE(made.has_value()) << text(made.error());
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
    // Counts shares in the half-open range (from, to].
    const auto heard = [&](float from, float to) {
      return std::count_if(seen.begin(), seen.end(), [&](float f) { return f > from && f <= to; });
    };
    // Up to 0.45, exactly four shares are heard, one for each of the four pictures read.
    EXPECT_EQ(heard(0.0f, 0.45f), 4) << "one for each picture read";
    // From 0.45 to 0.9, at least 50 shares are heard, from the rows drawn.
    EXPECT_GE(heard(0.45f, 0.9f), 50) << "the cells' rows";
    // Removes the collage so the output folder is empty again; the cancelled runs below require
    // exactly that.
    fs::remove(made->front());
  }
  // A single arrow needs no font, so the annotate run can reach its drawing and be stopped there.
  picture::ImageAnnotate annotate{{picture::Mark{picture::mark::Arrow{{0, 0}, {10, 10}}, "#ef4444", 4}}};
  struct Stop {
    const char* when;
    Edit edit;
    std::size_t inputs;
    // The stop is asked for when a share at or above this is heard.
    float at;  // the share heard that asks for the stop
  };
  // Stopping at 0.1 falls in the reading range above, at 0.6 in the drawing range. Annotating
  // takes one picture and is stopped at its first share of 0.01 or more.
  for (const Stop& stop_at : {Stop{"reading", Edit{collage}, 4, 0.1f}, Stop{"drawing", Edit{collage}, 4, 0.6f},
                              Stop{"annotating", Edit{annotate}, 1, 0.01f}}) {
    SCOPED_TRACE(stop_at.when);
    pellucora_core::CancelFlag stop;
    std::vector<float> seen;
    const pellucora_core::ProgressFn progress = [&](std::optional<float> share) {
      if (!share) return;
      seen.push_back(*share);
      // Here the test is greater or equal, unlike the strict test of the earlier cancel test.
      if (*share >= stop_at.at) stop.set();
    };
    // Takes the first stop_at.inputs photos: all four for the collage, the first alone for
    // annotating.
    const std::vector<fs::path> files(inputs.begin(), inputs.begin() + static_cast<long>(stop_at.inputs));
    auto made = run_edit(stop_at.edit, files, out(), env, stop, progress);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), EditError::cancelled());
    // The folder may never have been made, or may be empty; either way no result is left.
    EXPECT_TRUE(!fs::exists(out()) || fs::is_empty(out()));
    ASSERT_FALSE(seen.empty());
    // The last share must be under the stop share plus 0.15, so the run ended near where it was
    // asked.
    EXPECT_LT(seen.back(), stop_at.at + 0.15f) << "stopped where it was asked";
  }
}

TEST_F(PictureEditsTest, FrameSettingsFollowTheLongerSide) {
  picture::ImageFrame f;
  f.padding = 50;
  // 1000 stands for the picture's longer side. padding 50 gives 50 percent of 1000, which is 500
  // pixels.
  auto design = frame_settings(f, 1000.0f, tools);
  ASSERT_TRUE(design.has_value());
  EXPECT_EQ(design->padding, 500u);
  // With corners and shadow left at their defaults, both come to 20 pixels on a 1000 side.
  EXPECT_EQ(design->corners, 20u);
  EXPECT_EQ(design->shadow, 20u);
  // With no colour, picture or gradient given, the backdrop is the first of the built-in
  // gradients.
  ASSERT_TRUE(std::holds_alternative<pellucora_imaging::BackdropGradient>(design->backdrop));
  EXPECT_EQ(std::get<pellucora_imaging::BackdropGradient>(design->backdrop).stops, frame_gradients()[0]);
  // Pins the last stop of the ninth built-in gradient.
  EXPECT_EQ(frame_gradients()[8].back(), (Rgba{0xc4, 0xb5, 0xfd, 255}));

  // Calls frame_settings directly, with no photo involved.
  auto fails = [&](picture::ImageFrame x) { return text(frame_settings(x, 1000.0f, tools).error()); };
  picture::ImageFrame g;
  g.gradient = 0;
  EXPECT_EQ(fails(g), "`gradient`: 0: use 1 to 9");
  g.gradient = 10;
  EXPECT_EQ(fails(g), "`gradient`: 10: use 1 to 9");
  g.gradient = 2;
  g.color = "#ffffff";
  // The gradient and colour backdrop choices exclude each other; giving two is refused, and the
  // message names gradient.
  EXPECT_EQ(fails(g), "`gradient`: give one of `gradient`, `color` or `image`");
  picture::ImageFrame ci;
  ci.color = "#ffffff";
  ci.image = "x.png";
  // Colour with a picture is refused the same way, with the same message naming gradient.
  EXPECT_EQ(fails(ci), "`gradient`: give one of `gradient`, `color` or `image`");
  picture::ImageFrame wide;
  wide.shadow = 50.5f;
  // shadow is a percent of the longer side from 0 to 50, so 50.5 is refused.
  EXPECT_EQ(fails(wide), "`shadow`: 50.5: use 0 to 50 (percent of the longer side)");
  wide.shadow = 2;
  wide.ratio = "4x5";
  EXPECT_EQ(fails(wide), "`ratio`: `4x5` is not a shape: write width:height, e.g. 4:5");
  wide.ratio = "4:5";
  // 4:5 becomes the width over the height, 4 / 5 = 0.8.
  EXPECT_FLOAT_EQ(*frame_settings(wide, 1000.0f, tools)->ratio, 0.8f);

  // The backdrop picture must be a plain file: a FIFO would block its reader.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  // A backdrop picture that is a FIFO is refused while the settings are read.
  picture::ImageFrame piped;
  piped.image = dir / "pipe.png";
  EXPECT_NE(fails(piped).find("is not a regular file"), std::string::npos);
}

// fit_by_area sets the longer side to the given size, keeping the ratio, and averages pixels when
// shrinking.
TEST(FitByArea, AveragesWhenShrinkingAndKeepsTheProportions) {
  Picture halves = Picture::make(4, 2, PixelLayout::Rgba8);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) std::memcpy(halves.row(y) + x * 4, x % 2 ? &kWhite : &kRed, 4);
  // The 4x2 picture has alternate red and white columns; fitting the longer side to 2 gives 2x1.
  // Each output pixel is the mean of red and white: green and blue become 255 / 2 = 127.5, rounded
  // to 128.
  const Picture one = fit_by_area(halves, 2);
  ASSERT_EQ(one.width, 2u);
  ASSERT_EQ(one.height, 1u);
  EXPECT_EQ(pellucora_imaging::pixel_at(one, 0, 0), (Rgba{255, 128, 128, 255}));  // the mean of red and white
  // 3000x10 fitted to 2400 scales by 0.8, so the height is 10 x 0.8 = 8.
  const Picture strip = fit_by_area(quadrants(3000, 10), 2400);
  EXPECT_EQ(strip.width, 2400u);
  EXPECT_EQ(strip.height, 8u);
  // 10x5 grows to 2400x1200; the probes near two opposite corners stay the flat red and white of
  // their quadrants.
  const Picture grown = fit_by_area(quadrants(10, 5), 2400);
  EXPECT_EQ(grown.width, 2400u);
  EXPECT_EQ(grown.height, 1200u);
  EXPECT_EQ(pellucora_imaging::pixel_at(grown, 10, 10), kRed);
  EXPECT_EQ(pellucora_imaging::pixel_at(grown, 2390, 1190), kWhite);
  // A transparent pixel lends no colour to its neighbour.
  Picture see_through = Picture::make(2, 1, PixelLayout::Rgba8);
  // Only the first pixel is set to blue; the second is the transparent one of the comment above.
  std::memcpy(see_through.row(0), &kBlue, 4);
  const Picture blue = fit_by_area(see_through, 1);
  // The colour comes from the blue pixel alone while the alpha is averaged: 255 / 2 gives 128.
  EXPECT_EQ(pellucora_imaging::pixel_at(blue, 0, 0), (Rgba{0, 0, 255, 128}));
}

TEST_F(PictureEditsTest, FramePutsThePhotoOnItsBackdrop) {
  const auto input = photo("p.png", 100, 80);
  // 3000x10 is larger than 2400 on its long side, so it is fitted before use as a backdrop.
  const auto backdrop = photo("b.png", 3000, 10);  // fitted into 2400 x 2400 first
  picture::ImageFrame f;
  f.color = "#0000ff";
  // Padding 10 percent of the longer side 100 gives 10 pixels each side, so the 100x80 photo makes
  // a 120x100 result.
  f.padding = 10;
  f.shadow = 0;
  f.corners = 0;
  auto made = run(Edit{f}, {input});
  ASSERT_TRUE(made.has_value()) << text(made.error());
  EXPECT_EQ(made->filename(), "p (background).png");
  Picture p = load_rgba(*made);
  // 100 + 2 x 10 = 120 wide and 80 + 2 x 10 = 100 high.
  EXPECT_EQ(p.width, 120u);
  EXPECT_EQ(p.height, 100u);
  // (2, 2) lies in the padding, so it is the flat blue backdrop.
  EXPECT_EQ(pellucora_imaging::pixel_at(p, 2, 2), kBlue);
  // (15, 15) is the photo's (5, 5), in its red quadrant.
  EXPECT_TRUE(near(pellucora_imaging::pixel_at(p, 15, 15), kRed));

  picture::ImageFrame pic;
  pic.image = backdrop;
  // Only a picture backdrop is given, and the run must succeed with the fitted 3000x10 file.
  EXPECT_TRUE(run(Edit{pic}, {input}).has_value());

  // A canvas shape no memory holds is refused, not attempted.
  picture::ImageFrame tall;
  // A 1:4000000 canvas is refused for its size with a message in MiB, as a failure and not a
  // parameter error.
  tall.ratio = "1:4000000";
  auto refused = run(Edit{tall}, {input});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, EditError::Kind::Failed);
  EXPECT_NE(refused.error().message.find("MiB"), std::string::npos) << refused.error().message;
}

TEST_F(PictureEditsTest, CollageSettingsAndItsJpeg) {
  picture::ImageCollage c;
  c.ratio = "4:5";
  c.width = 2048;
  // The 2 is the number of pictures; the height follows the width and ratio: 2048 x 5 / 4 = 2560.
  auto design = collage_settings(c, 2);
  ASSERT_TRUE(design.has_value());
  EXPECT_EQ(design->height, 2560u);
  EXPECT_EQ(design->columns, 2u);
  // With no columns given, 6 pictures take 3 columns and 2 or 4 take 2.
  EXPECT_EQ(collage_settings(c, 6)->columns, 3u);
  EXPECT_EQ(collage_settings(c, 4)->columns, 2u);
  auto fails = [&](picture::ImageCollage x) { return text(collage_settings(x, 2).error()); };
  picture::ImageCollage narrow;
  // The width must lie in 256 to 8192; 255 is one under.
  narrow.width = 255;
  EXPECT_EQ(fails(narrow), "`width`: 255: use 256 to 8192 pixels");
  picture::ImageCollage many;
  many.columns = 11;
  EXPECT_EQ(fails(many), "`columns`: 11: use 1 to 10");
  picture::ImageCollage grey;
  grey.background = "grey";
  EXPECT_EQ(fails(grey), "`background`: `grey` is not a colour: write #rrggbb");
  picture::ImageCollage endless;
  // A 1:4000000000 shape would need a canvas far too large, and collage_settings refuses it by
  // itself, with a message in MiB.
  endless.ratio = "1:4000000000";
  auto refused = collage_settings(endless, 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("MiB"), std::string::npos);

  // The parameters are checked before any picture is opened.
  pellucora_testing::write_file(dir / "broken.png", "nope");
  // Two small valid photos; the broken file is used only in the next check.
  const auto a = photo("a.png", 64, 64), b = photo("b.png", 64, 64);
  // The width is refused even though the second input cannot be decoded, so the settings come
  // first.
  EXPECT_EQ(text(run(Edit{narrow}, {a, dir / "broken.png"}).error()), "`width`: 255: use 256 to 8192 pixels");
  picture::ImageCollage small;
  small.width = 512;
  small.ratio = "4:5";
  small.spacing = 0;
  small.layout = picture::CollageLayout::Row;
  auto made = run(Edit{small}, {a, b});
  ASSERT_TRUE(made.has_value()) << text(made.error());
  // A collage is named after the first input and saved as JPEG, whatever the inputs' format.
  EXPECT_EQ(made->filename(), "a (collage).jpg");
  auto loaded = pellucora_codec::load_picture(*made);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->format, PictureFormat::Jpeg);
  EXPECT_EQ(loaded->picture.width, 512u);
  // 512 wide with a 4:5 ratio gives 512 x 5 / 4 = 640.
  EXPECT_EQ(loaded->picture.height, 640u);

  // A canvas past the memory one picture may take is refused with a message.
  picture::ImageCollage huge;
  // 8192 at 1:10 passes the settings checks but asks for an 8192 x 81920 canvas, which the run
  // refuses as a failure whose message gives that size.
  huge.width = 8192;
  huge.ratio = "1:10";
  auto refused_canvas = run(Edit{huge}, {a, b});
  ASSERT_FALSE(refused_canvas.has_value());
  EXPECT_EQ(refused_canvas.error().kind, EditError::Kind::Failed);
  EXPECT_NE(refused_canvas.error().message.find("8192 x 81920"), std::string::npos) << refused_canvas.error().message;
}

TEST_F(PictureEditsTest, ResultsKeepTheInputsFormatUnderAFreeName) {
  const auto webp = photo("photo.webp", 40, 30, PictureFormat::Webp);
  picture::ImageCrop c;
  c.area = {0, 0, 20, 20};
  // The cropped WebP stays WebP, named after the input with the edit's suffix.
  EXPECT_EQ(run(Edit{c}, {webp})->filename(), "photo (cropped).webp");
  // The same run a second time finds the first name taken and appends 2 before the extension.
  EXPECT_EQ(run(Edit{c}, {webp})->filename(), "photo (cropped) 2.webp");
  // The upper-case .JPG input comes out with a lower-case .jpg name.
  const auto jpg = photo("shot.JPG", 40, 30, PictureFormat::Jpeg);
  auto made = run(Edit{c}, {jpg});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->filename(), "shot (cropped).jpg");
  EXPECT_EQ(pellucora_codec::load_picture(*made)->format, PictureFormat::Jpeg);
  // No temporary file is left beside the results.
  EXPECT_EQ(pellucora_testing::names_in(out()),
            (std::vector<std::string>{"photo (cropped) 2.webp", "photo (cropped).webp", "shot (cropped).jpg"}));
  // The input is still there after its edits.
  EXPECT_TRUE(fs::exists(webp));
}

// A JPEG whose EXIF says "turn a quarter clockwise to show".
std::string with_orientation(const std::string& jpeg, std::uint8_t orientation) {
  // Carries the orientation value given by the caller inside a small TIFF block for the EXIF
  // segment.
  const char tiff[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0,
                       static_cast<char>(orientation), 0, 0, 0, 0, 0, 0};
  std::string app1 = std::string("\xFF\xE1", 2);
  // The JPEG segment length counts its own two bytes, then the six of the Exif header and the TIFF
  // block.
  const std::size_t length = 2 + 6 + sizeof tiff;
  app1 += static_cast<char>(length >> 8);
  app1 += static_cast<char>(length & 0xFF);
  app1 += std::string("Exif\0\0", 6);
  app1 += std::string(tiff, sizeof tiff);
  // The APP1 segment is put right after the first two bytes, the JPEG start marker, ahead of the
  // rest of the file.
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

TEST_F(PictureEditsTest, JpegOrientationIsAppliedBeforeTheEdit) {
  // The stored picture is 40x20, its left half red and its right half blue.
  Picture stored = Picture::make(40, 20, PixelLayout::Rgba8);
  for (std::uint32_t y = 0; y < 20; ++y)
    for (std::uint32_t x = 0; x < 40; ++x) std::memcpy(stored.row(y) + x * 4, x < 20 ? &kRed : &kBlue, 4);
  save(stored, dir / "plain.jpg", PictureFormat::Jpeg);
  // Orientation 6 asks for a quarter turn clockwise; the turned picture is 20x40 with the red half
  // on top.
  pellucora_testing::write_file(dir / "turned.jpg", with_orientation(pellucora_testing::read_file(dir / "plain.jpg"), 6));
  picture::ImageCrop c;
  // A 20x20 crop from the top of the turned 20x40 picture, which must be red.
  c.area = {0, 0, 20, 20};
  auto made = run(Edit{c}, {dir / "turned.jpg"});
  ASSERT_TRUE(made.has_value()) << text(made.error());
  const Picture p = load_rgba(*made);
  // The tolerance of 20 allows for JPEG loss.
  EXPECT_TRUE(near(pellucora_imaging::pixel_at(p, 10, 10), kRed, 20));  // the left half went to the top
  // The square just below, from y 20, is the blue half that went to the bottom.
  c.area = {0, 20, 20, 20};
  EXPECT_TRUE(near(pellucora_imaging::pixel_at(load_rgba(*run(Edit{c}, {dir / "turned.jpg"})), 10, 10), kBlue, 20));
}

TEST_F(PictureEditsTest, SixteenBitTiffStaysSixteenBit) {
  Picture deep = Picture::make(8, 6, PixelLayout::Rgb16);
  for (std::uint32_t y = 0; y < 6; ++y) {
    // Each row of Rgb16 holds 8 pixels of three 16-bit channels.
    auto* row = reinterpret_cast<std::uint16_t*>(deep.row(y));
    // Every channel gets its own value, 0x1234 + y x 100 + i, so any shift in the crop shows in
    // the first value.
    for (std::uint32_t i = 0; i < 8 * 3; ++i) row[i] = static_cast<std::uint16_t>(0x1234 + y * 100 + i);
  }
  // Saved as a 16-bit TIFF; the crop below must come back in the same layout.
  save(deep, dir / "deep.tif", PictureFormat::Tiff);
  picture::ImageCrop c;
  // A 4x3 crop from (2, 1); its first channel is pixel (2, 1)'s red, i = 2 x 3 = 6, on row 1.
  c.area = {2, 1, 4, 3};
  auto made = run(Edit{c}, {dir / "deep.tif"});
  ASSERT_TRUE(made.has_value()) << text(made.error());
  EXPECT_EQ(made->filename(), "deep (cropped).tif");
  auto loaded = pellucora_codec::load_picture(*made);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->picture.layout, PixelLayout::Rgb16);
  ASSERT_EQ(loaded->picture.width, 4u);
  const auto* row = reinterpret_cast<const std::uint16_t*>(loaded->picture.row(0));
  // Equal only if no 8-bit round trip changed the value.
  EXPECT_EQ(row[0], 0x1234 + 100 + 6);  // pixel (2, 1), red
}

TEST_F(PictureEditsTest, FfmpegOpensWhatTheCodecCannot) {
  // The fake runner stands in for running FFmpeg: each call is recorded, and what it returns is
  // set with on.
  pellucora_tools::FakeToolRunner runner;
  tools.ffmpeg = "/usr/bin/ffmpeg";
  tools.runner = &runner;
  save(quadrants(40, 30), dir / "frame.bmp", PictureFormat::Bmp);
  // Every ffmpeg call from here returns a real BMP of the quadrant picture on its output.
  runner.on("ffmpeg", {.out = pellucora_testing::read_file(dir / "frame.bmp")});
  // The file's text cannot be decoded, so opening it has to go through FFmpeg. Its name begins
  // with a dash.
  pellucora_testing::write_file(dir / "-clip.tif", "not for the codec");
  const fs::path relative = "-clip.tif";
  {
    // Changes folder so the relative name resolves to the test folder.
    ScopedCwd cwd(dir.path());
    // The picture comes from the BMP the fake runner returned, read as RGBA8 40x30.
    auto picture = decode_picture(relative, tools);
    ASSERT_TRUE(picture.has_value()) << text(picture.error());
    EXPECT_EQ(picture->layout, PixelLayout::Rgba8);
    EXPECT_EQ(picture->width, 40u);
    EXPECT_EQ(pellucora_imaging::pixel_at(*picture, 39, 29), kWhite);
  }
  // The expected call takes the absolute path, so the name never begins with a dash on the command
  // line. It limits the size to 32768 per side and asks for one frame as BMP on standard output.
  const std::vector<std::string> expected{
      "-v",        "error",
      "-i",        (dir / "-clip.tif").string(),
      "-an",       "-sn",
      "-frames:v", "1",
      "-vf",       "scale='min(32768,iw)':'min(32768,ih)':force_original_aspect_ratio=decrease:flags=bilinear",
      "-f",        "image2pipe",
      "-c:v",      "bmp",
      "-"};
  // Exactly one ffmpeg call was made to open the picture.
  ASSERT_EQ(runner.args_of("ffmpeg").size(), 1u);
  EXPECT_EQ(runner.args_of("ffmpeg")[0], expected);

  // A picture whose name holds a frame number is that one picture; a video's
  // first frame is sought at 0.
  pellucora_testing::write_file(dir / "p%03d.jpg", "not for the codec");
  // The percent in this name would not be read as a frame number: the call turns patterns off.
  ASSERT_TRUE(decode_picture(dir / "p%03d.jpg", tools));
  // The first six arguments of the last call, enough to see the options before the path.
  auto head = [&] {
    const auto last = runner.args_of("ffmpeg").back();
    return std::vector<std::string>(last.begin(), last.begin() + 6);
  };
  EXPECT_EQ(head(),
            (std::vector<std::string>{"-v", "error", "-pattern_type", "none", "-i", (dir / "p%03d.jpg").string()}));
  pellucora_testing::write_file(dir / "c%03d.mp4", "not for the codec");
  // The .mp4 name is sought at 0.000 for its first frame.
  ASSERT_TRUE(decode_picture(dir / "c%03d.mp4", tools));
  EXPECT_EQ(head(), (std::vector<std::string>{"-v", "error", "-ss", "0.000", "-i", (dir / "c%03d.mp4").string()}));

  // Whatever FFmpeg says, a failure is told in the codec's words.
  const std::string codec_words =
      pellucora_codec::codec_error_message(pellucora_codec::load_picture(dir / "-clip.tif").error());
  // An exit code of 1 with garbage on standard output must still fail.
  runner.on("ffmpeg", {.exit_code = 1, .out = "BMjunk", .err = "Invalid data found\n"});
  EXPECT_EQ(decode_picture(dir / "-clip.tif", tools).error(), EditError::failed(codec_words));
  // A runner that cannot start ffmpeg fails the same way.
  runner.on("ffmpeg", {.start_error = std::errc::permission_denied});
  EXPECT_EQ(decode_picture(dir / "-clip.tif", tools).error(), EditError::failed(codec_words));
  // With no FFmpeg path at all, the codec's own message is the error.
  tools.ffmpeg.reset();
  EXPECT_EQ(decode_picture(dir / "-clip.tif", tools).error(), EditError::failed(codec_words));

  // Through the dispatcher, the picture FFmpeg opened is written in its own format.
  tools.ffmpeg = "/usr/bin/ffmpeg";
  // Restores the BMP answer so the dispatcher can open the file.
  runner.on("ffmpeg", {.out = pellucora_testing::read_file(dir / "frame.bmp")});
  picture::ImageCrop c;
  c.area = {0, 0, 10, 10};
  // The picture opened through FFmpeg is written back under the input's name and .tif extension.
  auto made = run(Edit{c}, {dir / "-clip.tif"});
  ASSERT_TRUE(made.has_value()) << text(made.error());
  EXPECT_EQ(made->filename(), "-clip (cropped).tif");

  // An AVIF the codec refuses is never handed to FFmpeg, which would ignore its
  // container's turn, mirror, crop and alpha.
  pellucora_testing::write_file(dir / "bad.avif", "not an avif");
  // Counts the ffmpeg calls so far, so the check below can show no new call was made.
  const auto runs = runner.args_of("ffmpeg").size();
  const auto refused = decode_picture(dir / "bad.avif", tools);
  ASSERT_FALSE(refused.has_value());
  // The refusal gives the codec's AVIF reason.
  EXPECT_TRUE(text(refused.error()).starts_with("not an image this build can read (AVIF: ")) << text(refused.error());
  // The call count is unchanged: FFmpeg was not tried for the AVIF.
  EXPECT_EQ(runner.args_of("ffmpeg").size(), runs);
}

}  // namespace
