// Running one catalogue row on a file, with the fake runner in place of the
// tools: the command lines the dispatch builds and what it makes of the runs.
#include "pellucora/engine/dispatch.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>

#include "pellucora/codec/picture.hpp"

#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"

namespace {

using namespace pellucora_engine;
using pellucora_core::CancelFlag;
using pellucora_testing::names_in;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;
using pellucora_tools::FakeToolRunner;
namespace fs = std::filesystem;

// FFmpeg (with ffprobe beside it) as found programs that only the fake runs.
struct Fixture {
  Fixture() {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "work");
    for (const char* name : {"ffmpeg", "ffprobe"}) {
      write_file(dir / "bin" / name, "#!/bin/sh\n");
      fs::permissions(dir / "bin" / name, fs::perms::owner_all);
    }
    write_file(dir / "work" / "clip.mov", "video");
    tools.ffmpeg = dir / "bin" / "ffmpeg";
    tools.capabilities = {"libx264", "aac", "muxer:mp4"};
    tools.runner = &runner;
  }
  const Action& mp4() const { return *find_action("vid.mp4"); }
  TempDir dir;
  FakeToolRunner runner;
  pellucora_tools::ToolPaths tools;
};

// A still has no length: its FFmpeg job starts at once, with no probe first.
TEST(RunActionOnFile, StartsAStillPicturesJobWithoutProbingItsLength) {
  Fixture f;
  // Two frames: FFmpeg, not the codec, writes an animated picture's WebP.
  std::string gif = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13);
  for (int frame = 0; frame < 2; ++frame) gif += std::string("\x2c\0\0\0\0\x01\0\x01\0\0\x02\0", 12);
  write_file(f.dir / "work" / "scan.gif", gif + ";");
  f.tools.capabilities = {"libx264", "aac", "muxer:mp4", "libwebp"};
  f.runner.on("ffmpeg", {.effect = FakeToolRunner::writes_output("webp bytes")});
  auto made = run_action_on_file(*find_action("img.webp"), f.dir / "work" / "scan.gif", f.dir / "work", f.tools,
                                 CancelFlag{}, [](std::optional<float>) {});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->filename(), "scan.webp");
  const auto runs = f.runner.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].name(), "ffmpeg");
  EXPECT_FALSE(runs[0].duration);
}

std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string png_chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : body) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return be32(std::uint32_t(data.size())) + body + be32(crc ^ 0xFFFFFFFFu);
}

// The PNG as an animation of two frames: its own picture (IDAT) is the first,
// a copy of it (or of the picture of the PNG `second`) in an fdAT chunk the second.
std::string animated(std::string png, const std::string& second = {}) {
  const std::string& from = second.empty() ? png : second;
  const auto idat = from.find("IDAT") - 4;
  const std::uint32_t n = std::uint32_t(std::uint8_t(from[idat])) << 24 |
                          std::uint32_t(std::uint8_t(from[idat + 1])) << 16 |
                          std::uint32_t(std::uint8_t(from[idat + 2])) << 8 | std::uint8_t(from[idat + 3]);
  const std::string data = from.substr(idat + 8, n);
  auto frame = [](std::uint32_t seq) {
    return png_chunk("fcTL", be32(seq) + be32(2) + be32(1) + be32(0) + be32(0) + std::string(6, '\0'));
  };
  png.insert(png.size() - 12, frame(1) + png_chunk("fdAT", be32(2) + data));
  png.insert(33, png_chunk("acTL", be32(2) + be32(0)) + frame(0));
  return png;
}

// The bytes of a 2x1 picture, red then blue (or all black), in `format`.
std::string two_pixels(const fs::path& scratch, pellucora_codec::PictureFormat format, bool blank = false) {
  pellucora_codec::Picture picture = pellucora_codec::Picture::make(2, 1, pellucora_codec::PixelLayout::Rgb8);
  picture.data = blank ? std::vector<std::uint8_t>(6, 0) : std::vector<std::uint8_t>{255, 0, 0, 0, 0, 255};
  EXPECT_TRUE(pellucora_codec::save_picture(picture, scratch, format, 90));
  return pellucora_testing::read_file(scratch);
}

// FFmpeg keeps an animation's frames in WebP; a result it made blank where
// the input is not is refused and leaves nothing behind.
TEST(RunActionOnFile, ABlankPictureFromFfmpegIsNotAResult) {
  Fixture f;
  f.tools.capabilities = {"libwebp"};
  // A PNG that is an animation of two frames; its default picture is read.
  write_file(f.dir / "work" / "moving.png", animated(two_pixels(f.dir / "a.png", pellucora_codec::PictureFormat::Png)));
  const std::string blank = two_pixels(f.dir / "b.webp", pellucora_codec::PictureFormat::Webp, true);
  const std::string shown = two_pixels(f.dir / "s.webp", pellucora_codec::PictureFormat::Webp);
  f.runner.on("ffmpeg", {.effect = FakeToolRunner::writes_output(blank)});
  auto made = run_action_on_file(*find_action("img.webp"), f.dir / "work" / "moving.png", f.dir / "work", f.tools,
                                 CancelFlag{}, {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "FFmpeg made a blank picture of one that is not");
  EXPECT_EQ(names_in(f.dir / "work"), (std::vector<std::string>{"clip.mov", "moving.png"}));

  FakeToolRunner good;
  good.on("ffmpeg", {.effect = FakeToolRunner::writes_output(shown)});
  f.tools.runner = &good;
  made = run_action_on_file(*find_action("img.webp"), f.dir / "work" / "moving.png", f.dir / "work", f.tools,
                            CancelFlag{}, {});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->filename(), "moving.webp");
  EXPECT_EQ(f.runner.runs().size(), 1u);
  EXPECT_EQ(good.runs().size(), 1u);
}

std::string le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// The still (simple, lossless) WebP `still` of w x h as an animation of two frames of it.
std::string animated_webp(const std::string& still, std::uint32_t w, std::uint32_t h) {
  const std::string image = still.substr(12);  // its VP8L chunk
  auto le24 = [](std::uint32_t v) { return le32(v).substr(0, 3); };
  std::string body = "WEBPVP8X" + le32(10) + std::string("\x02\0\0\0", 4) + le24(w - 1) + le24(h - 1);
  body += "ANIM" + le32(6) + std::string(6, '\0');
  for (int frame = 0; frame < 2; ++frame)
    body += "ANMF" + le32(std::uint32_t(16 + image.size())) + le24(0) + le24(0) + le24(w - 1) + le24(h - 1) +
            le24(100) + std::string(1, '\0') + image;
  return "RIFF" + le32(std::uint32_t(body.size())) + body;
}

// FFmpeg guesses a format from a file's first 2 KiB: an animated PNG whose animation chunk
// lies further is named to it as one ("-f apng" before its "-i"). A still picture made of
// an animation of different frames is refused and leaves nothing behind; an animation is a
// result.
TEST(RunActionOnFile, AnAnimatedPngIsNamedToFfmpegAndMustComeOutAnimated) {
  Fixture f;
  f.tools.capabilities = {"libwebp"};
  std::string png = animated(two_pixels(f.dir / "a.png", pellucora_codec::PictureFormat::Png),
                             two_pixels(f.dir / "b.png", pellucora_codec::PictureFormat::Png, true));
  png.insert(33, png_chunk("tEXt", "Comment" + std::string(1, '\0') + std::string(2100, 'x')));
  ASSERT_GT(png.find("acTL"), 2048u);
  write_file(f.dir / "work" / "moving.png", png);
  const std::string still = two_pixels(f.dir / "s.webp", pellucora_codec::PictureFormat::Webp);
  f.runner.on("ffmpeg", {.effect = FakeToolRunner::writes_output(still)});
  auto made = run_action_on_file(*find_action("img.webp"), f.dir / "work" / "moving.png", f.dir / "work", f.tools,
                                 CancelFlag{}, {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "FFmpeg wrote a still picture of an animation of 2 frames");
  EXPECT_EQ(names_in(f.dir / "work"), (std::vector<std::string>{"clip.mov", "moving.png"}));
  const auto runs = f.runner.runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto& args = runs[0].args;
  const auto i = std::find(args.begin(), args.end(), "-i");
  ASSERT_NE(i, args.end());
  ASSERT_GE(i - args.begin(), 2);
  EXPECT_EQ(*(i - 2), "-f");
  EXPECT_EQ(*(i - 1), "apng");

  FakeToolRunner good;
  good.on("ffmpeg", {.effect = FakeToolRunner::writes_output(animated_webp(still, 2, 1))});
  f.tools.runner = &good;
  made = run_action_on_file(*find_action("img.webp"), f.dir / "work" / "moving.png", f.dir / "work", f.tools,
                            CancelFlag{}, {});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->filename(), "moving.webp");
  EXPECT_TRUE(pellucora_codec::picture_file_animated(*made));
}

// A result of one colour stands when the input's first frame is that colour
// (give or take what lossy WebP moves it by), and is refused when it is one
// other colour: a black picture made of a red one is still wrong.
TEST(RunActionOnFile, AOneColourResultStandsOnlyForAnInputOfThatColour) {
  using Colour = std::array<std::uint8_t, 3>;
  struct Case {
    Colour input, result;
    bool kept;
  };
  const std::vector<Case> cases = {
      {{255, 0, 0}, {0, 0, 0}, false},
      {{0, 0, 0}, {0, 0, 0}, true},
      {{255, 0, 0}, {250, 4, 3}, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.tools.capabilities = {"libwebp"};
    auto picture_of = [&](const Colour& colour, const fs::path& scratch, pellucora_codec::PictureFormat format) {
      pellucora_codec::Picture picture = pellucora_codec::Picture::make(2, 1, pellucora_codec::PixelLayout::Rgb8);
      picture.data = {colour[0], colour[1], colour[2], colour[0], colour[1], colour[2]};
      EXPECT_TRUE(pellucora_codec::save_picture(picture, scratch, format, 90));
      return pellucora_testing::read_file(scratch);
    };
    write_file(f.dir / "work" / "moving.png",
               animated(picture_of(c.input, f.dir / "a.png", pellucora_codec::PictureFormat::Png)));
    f.runner.on("ffmpeg", {.effect = FakeToolRunner::writes_output(
                               picture_of(c.result, f.dir / "r.png", pellucora_codec::PictureFormat::Png))});
    auto made = run_action_on_file(*find_action("img.webp"), f.dir / "work" / "moving.png", f.dir / "work", f.tools,
                                   CancelFlag{}, {});
    EXPECT_EQ(made.has_value(), c.kept) << int(c.input[0]) << " made " << int(c.result[0]);
    if (!made) {
      EXPECT_EQ(made.error().message, "FFmpeg made a blank picture of one that is not");
    }
  }
}

// A HEIC photo is decoded by libheif's program into a PNG in a temporary
// folder, which the program's own codec then writes as the target; the
// folder goes with the job. An edit that keeps the format gives a PNG.
TEST(RunActionOnFile, HeifPicturesGoThroughLibheifsDecoderThenTheCodec) {
  Fixture f;
  write_file(f.dir / "bin" / "heif-convert", "#!/bin/sh\n");
  fs::permissions(f.dir / "bin" / "heif-convert", fs::perms::owner_all);
  f.tools.heif_convert = f.dir / "bin" / "heif-convert";
  write_file(f.dir / "work" / "photo.heic", "heic bytes");
  // A 2x1 PNG, with an EXIF orientation that must not turn it a second time.
  std::string bytes = two_pixels(f.dir / "two.png", pellucora_codec::PictureFormat::Png);
  const std::string exif = std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
  bytes.insert(33, png_chunk("eXIf", exif));  // after the signature and IHDR
  f.runner.on("heif-convert", {.effect = FakeToolRunner::writes_output(bytes)});
  for (const char* id : {"img.jpg", "tool.rotate_cw"}) {
    auto made =
        run_action_on_file(*find_action(id), f.dir / "work" / "photo.heic", f.dir / "work", f.tools, CancelFlag{}, {});
    ASSERT_TRUE(made) << id << ": " << made.error().message;
    auto loaded = pellucora_codec::load_picture(*made);
    ASSERT_TRUE(loaded) << id;
    if (std::string_view(id) == "img.jpg") {
      EXPECT_EQ(made->filename(), "photo.jpg");
      EXPECT_EQ(loaded->picture.width, 2u) << "the EXIF orientation is not applied again";
    } else {
      EXPECT_EQ(made->filename(), "photo (rotated).png");
      EXPECT_EQ(loaded->picture.width, 1u);
    }
  }
  const auto runs = f.runner.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].name(), "heif-convert");
  ASSERT_EQ(runs[0].args.size(), 3u);
  EXPECT_EQ(runs[0].args[0], "--quiet");
  EXPECT_EQ(runs[0].args[1], (f.dir / "work" / "photo.heic").string());
  EXPECT_TRUE(runs[0].args[2].starts_with((f.dir / "work" / ".pellucora-").string())) << runs[0].args[2];
  EXPECT_EQ(names_in(f.dir / "work"),
            (std::vector<std::string>{"clip.mov", "photo (rotated).png", "photo.heic", "photo.jpg"}));
}

// Without heif-convert a HEIC photo fails with what is missing.
TEST(RunActionOnFile, HeifPicturesWithoutLibheifsDecoderNameIt) {
  Fixture f;
  write_file(f.dir / "work" / "photo.heic", "heic bytes");
  auto made = run_action_on_file(*find_action("img.png"), f.dir / "work" / "photo.heic", f.dir / "work", f.tools,
                                 CancelFlag{}, {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().reason, FailReason::MissingConverter);
  EXPECT_EQ(made.error().message,
            "reading HEIC pictures needs heif-convert (libheif's decoder; Debian package libheif-examples), which was "
            "not found");
  EXPECT_TRUE(f.runner.runs().empty());
  EXPECT_EQ(names_in(f.dir / "work"), (std::vector<std::string>{"clip.mov", "photo.heic"}));
}

// The length is measured beside FFmpeg, not before it; the fractions are
// those of that length.
TEST(RunActionOnFile, ProbesTheLengthBesideTheJobsCommandLine) {
  Fixture f;
  f.runner.on("ffprobe", {.out = "20.0\n"});
  f.runner.on("ffmpeg", {.out = FakeToolRunner::progress_report({"5000000", "10000000"}),
                         .effect = FakeToolRunner::writes_output("mp4 bytes")});
  std::vector<std::optional<float>> seen;
  auto made = run_action_on_file(f.mp4(), f.dir / "work" / "clip.mov", f.dir / "work", f.tools, CancelFlag{},
                                 [&](std::optional<float> p) { seen.push_back(p); });
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, f.dir / "work" / "clip.mp4");
  EXPECT_EQ(pellucora_testing::read_file(*made), "mp4 bytes");
  EXPECT_EQ(names_in(f.dir / "work"), (std::vector<std::string>{"clip.mov", "clip.mp4"}));
  EXPECT_EQ(seen, (std::vector<std::optional<float>>{std::nullopt, 0.25f, 0.5f, 1.0f}));

  auto runs = f.runner.runs();
  ASSERT_EQ(runs.size(), 2u);
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.name() > b.name(); });
  EXPECT_EQ(runs[0].name(), "ffprobe");
  EXPECT_FALSE(runs[0].low_priority);
  EXPECT_EQ(runs[1].name(), "ffmpeg");
  EXPECT_TRUE(runs[1].low_priority);
  EXPECT_EQ(runs[1].duration, 20.0);
  EXPECT_TRUE(runs[1].duration_later);
  const auto& args = runs[1].args;
  const std::vector<std::string> expected_head{
      "-nostdin", "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-y", "-i",
      (f.dir / "work" / "clip.mov").string(), "-c:v", "libx264", "-crf", "20", "-preset", "medium", "-pix_fmt",
      "yuv420p", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"};
  ASSERT_EQ(args.size(), expected_head.size() + 1);
  EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), args.begin()));
  const fs::path out(args.back());
  EXPECT_EQ(out.parent_path(), f.dir / "work");
  EXPECT_TRUE(out.filename().string().starts_with(".pellucora-")) << out;
  EXPECT_EQ(out.extension(), ".mp4");
}

// Without a progress function nobody sees a fraction: the length is not probed.
TEST(RunActionOnFile, AnUnwatchedRunProbesNoLength) {
  Fixture f;
  f.runner.on("ffprobe", {.out = "20.0\n"});
  f.runner.on("ffmpeg", {.effect = FakeToolRunner::writes_output("mp4 bytes")});
  auto made = run_action_on_file(f.mp4(), f.dir / "work" / "clip.mov", f.dir / "work", f.tools, CancelFlag{}, {});
  ASSERT_TRUE(made) << made.error().message;
  const auto runs = f.runner.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].name(), "ffmpeg");
  EXPECT_FALSE(runs[0].duration);
}

TEST(RunActionOnFile, AToolFailureIsTheFilesMessageAndLeavesNothing) {
  Fixture f;
  f.runner.on("ffmpeg", {.exit_code = 1,
                         .err = "[libx264 @ 0x1] broken input\n",
                         .effect = FakeToolRunner::writes_output("partial")});
  auto made = run_action_on_file(f.mp4(), f.dir / "work" / "clip.mov", f.dir / "work", f.tools, CancelFlag{}, {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "broken input");
  EXPECT_EQ(made.error().reason, FailReason::Failed);
  EXPECT_EQ(names_in(f.dir / "work"), std::vector<std::string>{"clip.mov"});
}

TEST(RunActionOnFile, CancelDuringTheRunLeavesNothing) {
  Fixture f;
  CancelFlag cancel;
  // Stopped once it has written part of its output.
  f.runner.on("ffmpeg", {.effect =
                             [&](const pellucora_tools::ToolRun& run) {
                               FakeToolRunner::writes_output("partial")(run);
                               cancel.set();
                             },
                         .until_stopped = true});
  auto made = run_action_on_file(f.mp4(), f.dir / "work" / "clip.mov", f.dir / "work", f.tools, cancel, {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "cancelled");
  EXPECT_EQ(made.error().reason, FailReason::NotStarted);
  EXPECT_EQ(names_in(f.dir / "work"), std::vector<std::string>{"clip.mov"});
}

// The built-in WebP writer says how far it got, and a cancel heard while it
// writes stops it: nothing is left.
TEST(RunActionOnFile, ABuiltInWebpWriteReportsItsProgressAndStopsOnCancel) {
  Fixture f;
  auto picture = pellucora_codec::Picture::make(256, 192, pellucora_codec::PixelLayout::Rgb8);
  for (std::size_t i = 0; i < picture.data.size(); ++i) picture.data[i] = static_cast<std::uint8_t>(i * 7 + i / 97);
  ASSERT_TRUE(
      pellucora_codec::save_picture(picture, f.dir / "work" / "still.png", pellucora_codec::PictureFormat::Png, 90));
  std::vector<float> seen;
  auto made = run_action_on_file(*find_action("img.webp"), f.dir / "work" / "still.png", f.dir / "work", f.tools,
                                 CancelFlag{}, [&](std::optional<float> v) {
                                   if (v) seen.push_back(*v);
                                 });
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](float v) { return v > 0 && v < 1; }), 2);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  fs::remove(*made);

  CancelFlag cancel;
  made = run_action_on_file(*find_action("img.webp"), f.dir / "work" / "still.png", f.dir / "work", f.tools, cancel,
                            [&](std::optional<float> v) {
                              if (v && *v > 0) cancel.set();
                            });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "cancelled");
  EXPECT_EQ(names_in(f.dir / "work"), (std::vector<std::string>{"clip.mov", "still.png"}));
}

// FFmpeg 5 ends with 0 when the last write of its file fails on a full disk;
// the file is cut short, so it is no result.
TEST(RunActionOnFile, AToolThatEndsWellAfterLosingTheEndOfItsFileFails) {
  Fixture f;
  f.runner.on("ffmpeg", {.exit_code = 0,
                         .err = "Error writing trailer of /w/.x.mp4: No space left on device\n"
                                "Error closing file /w/.x.mp4: No space left on device\n",
                         .effect = FakeToolRunner::writes_output("cut short")});
  auto made = run_action_on_file(f.mp4(), f.dir / "work" / "clip.mov", f.dir / "work", f.tools, CancelFlag{}, {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message,
            "cannot write " + (f.dir / "work" / "clip.mp4").string() + ": No space left on device (os error 28)");
  EXPECT_EQ(names_in(f.dir / "work"), std::vector<std::string>{"clip.mov"});
}

// A file size limit makes every write past it fail as a full disk would, in
// any folder and without mounting anything.
TEST(RunActionOnFile, ABuiltInWriterThatCannotWriteNamesTheOutputAndLeavesNothing) {
  Fixture f;
  auto picture = pellucora_codec::Picture::make(64, 64, pellucora_codec::PixelLayout::Rgb8);
  ASSERT_TRUE(
      pellucora_codec::save_picture(picture, f.dir / "work" / "pic.png", pellucora_codec::PictureFormat::Png, 90));
  const auto* bmp = find_action("img.bmp");
  ASSERT_NE(bmp, nullptr);
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 4096;  // the 64 x 64 BMP needs 12 KiB
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto made = run_action_on_file(*bmp, f.dir / "work" / "pic.png", f.dir / "work", f.tools, CancelFlag{}, {});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message,
            "cannot write " + (f.dir / "work" / "pic.bmp").string() + ": File too large (os error 27)");
  EXPECT_EQ(made.error().reason, FailReason::Failed);
  EXPECT_EQ(names_in(f.dir / "work"), (std::vector<std::string>{"clip.mov", "pic.png"}));
}

}  // namespace

namespace {

// Ghostscript's text device loops for ever on some PDFs: the run is ended at
// its limit, the file fails saying so, and nothing of it stays.
TEST(RunActionOnFile, AGhostscriptRunThatNeverEndsFailsAtItsLimit) {
  Fixture f;
  f.tools.ghostscript = "/opt/fake/gs";
  write_file(f.dir / "work" / "Type3WordSpacing.pdf", std::string(2700, 'x'));
  f.runner.on("gs", {.effect = FakeToolRunner::writes_output("partial"), .until_stopped = true});
  auto made = run_action_on_file(*find_action("pdf.txt"), f.dir / "work" / "Type3WordSpacing.pdf", f.dir / "work",
                                 f.tools, CancelFlag{}, {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "Ghostscript did not finish within 120 s");
  EXPECT_EQ(f.runner.runs().at(0).time_limit, std::chrono::milliseconds(120'000));
  EXPECT_EQ(names_in(f.dir / "work"), (std::vector<std::string>{"Type3WordSpacing.pdf", "clip.mov"}));
}

}  // namespace
