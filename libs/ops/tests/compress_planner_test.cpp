// The compress planner: the FFmpeg and Ghostscript command lines against the
// fake runner, the PDF steps and which result is kept, the picture search on
// real pictures, and what is left behind on failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "pellucora/codec/picture.hpp"
#include "pellucora/ops/compress_planner.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"

namespace {

using namespace pellucora_ops;
using pellucora_testing::TempDir;
using pellucora_tools::FakeToolRunner;
using pellucora_tools::MediaInfo;
namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Builds options that aim at v megabytes, with the remaining three fields left at zero or false.
CompressOptions mb(double v) { return {{CompressTarget::Kind::Megabytes, v}, 0, 0, false}; }

// Describes a 1920x1080 clip of the given length. Cases then reset single fields from it.
MediaInfo clip(double seconds, bool audio = true) {
  MediaInfo info;
  info.duration = seconds;
  info.has_video = true;
  info.has_audio = audio;
  info.size = std::make_pair(1920u, 1080u);
  return info;
}

// The names are sorted, so comparisons do not depend on the order in which the directory is
// listed.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> n;
  for (const auto& e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
  std::sort(n.begin(), n.end());
  return n;
}

TEST(CompressPlanner, TargetBytesSaturate) {
  using K = CompressTarget::Kind;
  // With no target there is no byte count, whatever the input size.
  EXPECT_EQ(compress_target_bytes({K::None, 0}, 100), std::nullopt);
  EXPECT_EQ(compress_target_bytes({K::Megabytes, 2}, 0), 2'000'000u);
  // 50 percent of 1,000,001 is 500,000.5, which rounds down to 500,000.
  EXPECT_EQ(compress_target_bytes({K::Percent, 50}, 1'000'001), 500'000u);
  // Values too large for 64 bits clamp to UINT64_MAX, and a NaN target becomes 0.
  EXPECT_EQ(compress_target_bytes({K::Megabytes, 1e300}, 0), UINT64_MAX);
  EXPECT_EQ(compress_target_bytes({K::Megabytes, std::nan("")}, 0), 0u);
  EXPECT_EQ(target_bit_rate(UINT64_MAX, 0.0), UINT64_MAX);
  // A NaN duration still yields a finite rate: 76,800 for 1000 bytes.
  EXPECT_EQ(target_bit_rate(1000, std::nan("")), 76'800u);
}

TEST(CompressPlanner, VideoArguments) {
  const Words x264 = {"libx264"};
  struct Case {
    CompressOptions options;
    std::optional<MediaInfo> info;
    Words caps;
    Words want;
  };
  CompressOptions none{};
  CompressOptions strong{};
  strong.strong = true;
  CompressOptions high = none;
  high.video_height = 720;
  MediaInfo small = clip(10);
  small.size = std::make_pair(1280u, 720u);
  MediaInfo unknown_size = clip(10);
  unknown_size.size.reset();
  MediaInfo no_length = clip(10);
  no_length.duration.reset();
  // These are the audio words used while a sound stream is assumed; with a target set, the sound
  // gets 128,000 bits per second.
  const Words tail = {"-pix_fmt", "yuv420p", "-movflags", "+faststart", "-c:a", "aac", "-b:a", "128000", "{out}"};
  auto with_tail = [&](Words w, const Words& t) {
    w.insert(w.end(), t.begin(), t.end());
    return w;
  };
  // Worked first case: 10,000,000 bytes × 8 × 0.96 / 50 s is 1,536,000. Taking away the 128,000
  // for audio leaves 1,408,000, with maxrate at 1.5 times and bufsize at 2 times that. For 60 s on
  // h264_mf the float quotient is 1,279,999, less 128,000 gives 1,151,999, with cbr and no
  // maxrate. With no capabilities listed, mpeg4 is used. With no duration, crf 26 is used in place
  // of a rate. strong means crf 30 or quality 40 and 96,000 for audio. A clip without sound drops
  // the audio words. Scaling to 720 happens only when the height is not already 720.
  const Case cases[] = {
      {mb(10), clip(50), x264,
       with_tail({"-i", "{in}", "-c:v", "libx264", "-preset", "medium", "-b:v", "1408000", "-maxrate", "2112000",
                  "-bufsize", "2816000"},
                 tail)},
      {mb(0.5), clip(50), x264,
       with_tail({"-i", "{in}", "-c:v", "libx264", "-preset", "medium", "-b:v", "80000", "-maxrate", "120000",
                  "-bufsize", "160000"},
                 tail)},
      {mb(10), clip(60), {"h264_mf"},
       with_tail({"-i", "{in}", "-c:v", "h264_mf", "-rate_control", "cbr", "-b:v", "1151999"}, tail)},
      {mb(10), clip(50), {}, with_tail({"-i", "{in}", "-c:v", "mpeg4", "-b:v", "1408000"}, tail)},
      {mb(10), no_length, x264, with_tail({"-i", "{in}", "-c:v", "libx264", "-crf", "26", "-preset", "medium"}, tail)},
      {strong, std::nullopt, x264,
       {"-i", "{in}", "-c:v", "libx264", "-crf", "30", "-preset", "medium", "-pix_fmt", "yuv420p", "-movflags",
        "+faststart", "-c:a", "aac", "-b:a", "96000", "{out}"}},
      {none, clip(10, false), {},
       {"-i", "{in}", "-c:v", "mpeg4", "-q:v", "5", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "{out}"}},
      {strong, std::nullopt, {"h264_mf"},
       {"-i", "{in}", "-c:v", "h264_mf", "-rate_control", "quality", "-quality", "40", "-pix_fmt", "yuv420p",
        "-movflags", "+faststart", "-c:a", "aac", "-b:a", "96000", "{out}"}},
      {high, clip(10), x264,
       with_tail({"-i", "{in}", "-vf", "scale=-2:720", "-c:v", "libx264", "-crf", "26", "-preset", "medium"}, tail)},
      {high, small, x264, with_tail({"-i", "{in}", "-c:v", "libx264", "-crf", "26", "-preset", "medium"}, tail)},
      {high, unknown_size, x264,
       with_tail({"-i", "{in}", "-vf", "scale=-2:720", "-c:v", "libx264", "-crf", "26", "-preset", "medium"}, tail)},
  };
  for (const auto& c : cases) {
    // An input size of 0 is enough here, because every case aims at megabytes or at nothing.
    const auto target = compress_target_bytes(c.options.target, 0);
    EXPECT_EQ(video_compress_args(c.options, target, c.info, c.caps), c.want);
  }
  // The float arithmetic is followed exactly: a hair below 1,280,000.
  EXPECT_EQ(target_bit_rate(10'000'000, 60), 1'279'999u);
  // A huge target saturates instead of wrapping the derived rates.
  const auto huge = video_compress_args(mb(1e300), UINT64_MAX, clip(1), x264);
  // Index 7 is the value after -b:v: the clamped total minus the 128,000 for audio.
  EXPECT_EQ(huge[7], std::to_string(UINT64_MAX - 128'000));
  // Index 11 is the bufsize value, which stays at UINT64_MAX rather than doubling past it.
  EXPECT_EQ(huge[11], std::to_string(UINT64_MAX));
}

TEST(CompressPlanner, SoundPlans) {
  CompressOptions half{{CompressTarget::Kind::Percent, 50}, 0, 0, false};
  MediaInfo podcast;
  podcast.duration = 180;
  podcast.has_audio = true;
  // 50 percent of 4,320,000 is 2,160,000 bytes, and × 8 × 0.96 / 180 s gives 92,160. The mp3 keeps
  // its format, and -vn leaves out any video.
  auto p = sound_compress_plan("podcast.mp3", half, compress_target_bytes(half.target, 4'320'000), podcast);
  EXPECT_EQ(p.args, (Words{"-i", "{in}", "-vn", "-c:a", "libmp3lame", "-b:a", "92160", "{out}"}));
  EXPECT_EQ(p.ext, "mp3");
  MediaInfo second;
  second.duration = 1;
  // Index 6 is the -b:a value. A 100 MB target over one second is capped at 320,000.
  EXPECT_EQ(sound_compress_plan("a.wav", mb(100), 100'000'000, second).args[6], "320000");
  // 1000 bytes over one second works out to 7,680, which is raised to 24,000.
  EXPECT_EQ(sound_compress_plan("a.wav", mb(0.001), 1000, second).args[6], "24000");
  EXPECT_EQ(sound_compress_plan("a.wav", {}, std::nullopt, std::nullopt).ext, "m4a");
  EXPECT_EQ(sound_compress_plan("a.wav", {}, std::nullopt, std::nullopt).args[4], "aac");
  // The extension is matched without regard to case: .OGA is treated as Ogg.
  EXPECT_EQ(sound_compress_plan("a.OGA", {}, std::nullopt, std::nullopt).ext, "ogg");
  EXPECT_EQ(sound_compress_plan("a.OGA", {}, std::nullopt, std::nullopt).args[4], "libvorbis");
  EXPECT_EQ(sound_compress_plan("a.opus", {}, std::nullopt, std::nullopt).args[4], "libopus");
  CompressOptions strong{};
  strong.strong = true;
  // strong with no target gives 80,000 bits per second.
  EXPECT_EQ(sound_compress_plan("a.flac", strong, std::nullopt, std::nullopt).args[6], "80000");
}

TEST(CompressPlanner, PdfSteps) {
  auto words = [](const std::vector<PdfStep>& steps) {
    Words w;
    for (auto s : steps) w.push_back(std::string(s.settings) + "@" + std::to_string(s.dpi));
    return w;
  };
  // With the first flag false there is a single step. With it true there is a list of steps, three
  // for a true second flag and five otherwise.
  EXPECT_EQ(words(pdf_compress_steps(false, false)), (Words{"/ebook@150"}));
  EXPECT_EQ(words(pdf_compress_steps(false, true)), (Words{"/screen@96"}));
  EXPECT_EQ(words(pdf_compress_steps(true, true)), (Words{"/screen@96", "/screen@72", "/screen@50"}));
  EXPECT_EQ(pdf_compress_steps(true, false).size(), 5u);
}

// The input's name starts with a dash, to show that it is never read as a switch. The fake gs
// writes 9,000, 6,000 or 7,000 bytes depending on the -dPDFSETTINGS value, against an input of
// 10,000.
struct PdfFixture {
  TempDir dir;
  FakeToolRunner runner;
  pellucora_tools::ToolPaths tools;
  pellucora_core::CancelFlag cancel;
  fs::path input;
  PdfFixture() {
    tools.ghostscript = "/usr/bin/gs";
    tools.runner = &runner;
    input = dir / "-report.pdf";
    pellucora_testing::write_file(input, std::string(10'000, 'p'));
    fs::create_directories(dir / "out");
    const std::pair<const char*, std::size_t> sizes[] = {
        {"/printer", 9000}, {"/ebook", 6000}, {"/screen", 7000}};
    for (auto [step, size] : sizes)
      runner.on("gs", std::string("-dPDFSETTINGS=") + step, {.effect = FakeToolRunner::writes_output(std::string(size, 'x'))});
  }
  pellucora_core::EngineResult<fs::path> run(const CompressOptions& options) {
    // Passes 10,000 as the input size and no media facts or progress, so a percent target is
    // measured against that size.
    return compress_file(tools, input, dir / "out", 10'000, std::nullopt, options, {}, cancel);
  }
};

TEST(CompressPlanner, PdfStopsAtTheFirstFitAndKeepsTheSmallest) {
  {
    PdfFixture f;
    // 95 percent of 10,000 is 9,500. /printer's 9,000 fits at the first step, so no further step
    // runs.
    auto made = f.run({{CompressTarget::Kind::Percent, 95}, 0, 0, false});
    ASSERT_TRUE(made) << pellucora_core::engine_error_message(made.error());
    EXPECT_EQ(made->filename(), "-report (compressed).pdf");
    EXPECT_EQ(fs::file_size(*made), 9000u);
    const auto runs = f.runner.args_of("gs");
    ASSERT_EQ(runs.size(), 1u);
    const auto& a = runs[0];
    const Words want_tail = {"-sDEVICE=pdfwrite",
                             "-dPDFSETTINGS=/printer",
                             "-dCompatibilityLevel=1.6",
                             "-dAutoRotatePages=/None",
                             "-dDownsampleColorImages=true",
                             "-dColorImageResolution=300",
                             "-dDownsampleGrayImages=true",
                             "-dGrayImageResolution=300",
                             "-dDownsampleMonoImages=true",
                             "-dMonoImageResolution=300",
                             "-o"};
    // Whatever comes before it, the fixed switches run for 11 words from -sDEVICE up to -o, at 300
    // dpi for /printer.
    auto start = std::find(a.begin(), a.end(), "-sDEVICE=pdfwrite");
    ASSERT_NE(start, a.end());
    EXPECT_EQ(Words(start, start + 11), want_tail);
    // Absolute paths only: the input named "-report.pdf" is never a switch.
    EXPECT_EQ(a.back(), f.input.string());
    // Only the result is in the folder, with no working file left from the try.
    EXPECT_EQ(names(f.dir / "out"), (Words{"-report (compressed).pdf"}));
  }
  {
    PdfFixture f;
    // A target of 500 bytes is never met, so all five steps run and the smallest output is kept.
    auto made = f.run({{CompressTarget::Kind::Percent, 5}, 0, 0, false});
    ASSERT_TRUE(made);
    EXPECT_EQ(f.runner.args_of("gs").size(), 5u);
    EXPECT_EQ(fs::file_size(*made), 6000u);  // the /ebook result, smallest of all five
    EXPECT_EQ(names(f.dir / "out"), (Words{"-report (compressed).pdf"}));
  }
}

// Every try reads all the pages again; each gets its share of one range, so
// the whole run rises once from 0 to 1 and no try starts again at 0.
TEST(CompressPlanner, PdfTriesShareOneRisingRange) {
  PdfFixture f;
  // Fake stdout in the shape of Ghostscript's page messages, four pages long.
  const std::string pages = "Processing pages 1 through 4.\nPage 1\nPage 2\nPage 3\nPage 4\n";
  const std::pair<const char*, std::size_t> sizes[] = {{"/printer", 9000}, {"/ebook", 6000}, {"/screen", 7000}};
  for (auto [step, size] : sizes)
    f.runner.on("gs", std::string("-dPDFSETTINGS=") + step,
                {.out = pages, .effect = FakeToolRunner::writes_output(std::string(size, 'x'))});
  std::vector<float> seen;
  // An unknown share is stored as -1, so it would show up in the order and range checks below.
  const pellucora_core::ProgressFn progress = [&](std::optional<float> v) { seen.push_back(v.value_or(-1.0f)); };
  auto made = compress_file(f.tools, f.input, f.dir / "out", 10'000, std::nullopt,
                            {{CompressTarget::Kind::Percent, 5}, 0, 0, false}, progress, f.cancel);
  ASSERT_TRUE(made) << pellucora_core::engine_error_message(made.error());
  ASSERT_EQ(f.runner.args_of("gs").size(), 5u);
  // Every run is marked to have its pages read from stdout.
  for (const auto& run : f.runner.runs()) EXPECT_TRUE(run.ghostscript_pages);
  // Five tries of four pages: the start, the pages and the end of each.
  ASSERT_EQ(seen.size(), 5u * 6u);
  EXPECT_EQ(seen.front(), 0.0f);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]) << i;
  // Each try covers a fifth of the range. The second one, for example, runs from 0.2 to 0.4 in
  // steps of 0.05, and its end is the next try's start. The run therefore lands on 0, 0.05, … 1.0:
  // 21 distinct values.
  EXPECT_EQ(std::set<float>(seen.begin(), seen.end()).size(), 5u * 4u + 1u);
  EXPECT_FLOAT_EQ(seen[6], 0.2f);  // the second try starts where the first ended
  EXPECT_FLOAT_EQ(seen[9], 0.3f);  // at its third page, half of its fifth is done
  EXPECT_EQ(seen.back(), 1.0f);
}

TEST(CompressPlanner, PdfFailureAndCancelLeaveNothing) {
  {
    PdfFixture f;
    // /ebook is the second step, so the run stops after two gs calls.
    f.runner.on("gs", "-dPDFSETTINGS=/ebook", {.exit_code = 1, .err = "Error: /syntaxerror in pdfmark\n"});
    auto made = f.run({{CompressTarget::Kind::Percent, 5}, 0, 0, false});
    ASSERT_FALSE(made);
    // The error text is the tool's stderr without its closing newline.
    EXPECT_EQ(made.error().text, "Error: /syntaxerror in pdfmark");
    EXPECT_EQ(f.runner.args_of("gs").size(), 2u);
    // The first try's output is gone as well.
    EXPECT_TRUE(names(f.dir / "out").empty());
  }
  {
    PdfFixture f;
    // The fake gs runs until it is stopped, and the flag is set before the call, so the run ends
    // as cancelled.
    f.runner.on("gs", {.until_stopped = true});
    f.cancel.set();
    auto made = f.run({});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, pellucora_core::EngineError::Kind::Cancelled);
    EXPECT_TRUE(names(f.dir / "out").empty());
  }
}

TEST(CompressPlanner, VideoRunsOneFfmpegJob) {
  TempDir dir;
  FakeToolRunner runner;
  pellucora_tools::ToolPaths tools;
  tools.ffmpeg = "/usr/bin/ffmpeg";
  tools.capabilities = {"libx264"};
  tools.runner = &runner;
  runner.on("ffmpeg", {.effect = FakeToolRunner::writes_output("small")});
  const fs::path input = dir / "clip.mov";
  pellucora_testing::write_file(input, "video");
  // Takes the same numbers as the first video case, so the rate 1,408,000 must appear, and a .mov
  // comes out as .mp4.
  auto made = compress_file(tools, input, dir.path(), 5, clip(50), mb(10), {}, {});
  ASSERT_TRUE(made) << pellucora_core::engine_error_message(made.error());
  EXPECT_EQ(made->filename(), "clip (compressed).mp4");
  const auto args = runner.args_of("ffmpeg").at(0);
  EXPECT_NE(std::find(args.begin(), args.end(), "1408000"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), input.string()), args.end());
}

// A fixed linear congruential sequence makes the same pixels on every run, and noise of this kind
// compresses poorly. Alpha bytes are forced to 255, so the picture counts as opaque.
pellucora_codec::Picture noise(std::uint32_t w, std::uint32_t h, bool alpha) {
  auto p = pellucora_codec::Picture::make(w, h, alpha ? pellucora_codec::PixelLayout::Rgba8
                                                      : pellucora_codec::PixelLayout::Rgb8);
  std::uint32_t s = 12345;
  for (auto& b : p.data) {
    s = s * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(s >> 16);
  }
  if (alpha) {
    for (std::size_t i = 3; i < p.data.size(); i += 4) p.data[i] = 255;
  }
  return p;
}

TEST(CompressPlanner, Pictures) {
  TempDir dir;
  // No tool paths are set, yet every picture below is handled.
  pellucora_tools::ToolPaths tools;  // no programs: pictures need none
  auto save = [&](const char* name, const pellucora_codec::Picture& p) {
    ASSERT_TRUE(pellucora_codec::save_picture(p, dir / name, pellucora_codec::PictureFormat::Png, 90));
  };
  auto size_of = [](const fs::path& p) {
    auto l = pellucora_codec::load_picture(p);
    EXPECT_TRUE(l);
    return std::make_pair(l->picture.width, l->picture.height);
  };
  // Opaque PNG becomes JPEG; one transparent pixel keeps it PNG.
  save("opaque.png", noise(64, 48, true));
  auto transparent = noise(64, 48, true);
  // The first pixel's alpha becomes 0.
  transparent.data[3] = 0;
  save("clear.png", transparent);
  fs::create_directories(dir / "out");
  auto a = compress_file(tools, dir / "opaque.png", dir / "out", 1, std::nullopt, {}, {}, {});
  ASSERT_TRUE(a) << pellucora_core::engine_error_message(a.error());
  EXPECT_EQ(a->filename(), "opaque (compressed).jpg");
  auto b = compress_file(tools, dir / "clear.png", dir / "out", 1, std::nullopt, {}, {}, {});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->filename(), "clear (compressed).png");

  // Half rounds up; a max side larger than the picture leaves it.
  save("small.png", noise(5, 3, false));
  CompressOptions half{};
  half.pictures = 1;
  auto c = compress_file(tools, dir / "small.png", dir / "out", 1, std::nullopt, half, {}, {});
  ASSERT_TRUE(c);
  // Halving 5x3 gives 3x2.
  EXPECT_EQ(size_of(*c), std::make_pair(3u, 2u));
  save("tiny.png", noise(10, 8, false));
  CompressOptions side{};
  side.pictures = 16;
  auto d = compress_file(tools, dir / "tiny.png", dir / "out", 1, std::nullopt, side, {}, {});
  ASSERT_TRUE(d);
  // 16 is larger than both sides of 10x8, so the size is kept. Opaque pictures are still saved as
  // JPEG.
  EXPECT_EQ(size_of(*d), std::make_pair(10u, 8u));

  // An impossible target shrinks 40 -> 32 -> 25, then the last resort.
  save("forty.png", noise(40, 40, false));
  auto e = compress_file(tools, dir / "forty.png", dir / "out", 1, std::nullopt, mb(0.000001), {}, {});
  ASSERT_TRUE(e);
  // Each shrink takes 0.8 of the side: 40 becomes 32, and 32 × 0.8 = 25.6 comes out as 25.
  EXPECT_EQ(size_of(*e), std::make_pair(25u, 25u));

  // A reachable target is met, and by the largest quality that fits.
  save("photo.png", noise(200, 150, false));
  auto f = compress_file(tools, dir / "photo.png", dir / "out", 1, std::nullopt, mb(0.02), {}, {});
  ASSERT_TRUE(f);
  EXPECT_LE(fs::file_size(*f), 20'000u);
  // 20,000 bytes is reached at full size, with no shrinking.
  EXPECT_EQ(size_of(*f), std::make_pair(200u, 150u));

  // Only the results are left.
  EXPECT_EQ(names(dir / "out"),
            (Words{"clear (compressed).png", "forty (compressed).jpg", "opaque (compressed).jpg",
                   "photo (compressed).jpg", "small (compressed).jpg", "tiny (compressed).jpg"}));

  // Other kinds are not compressed.
  pellucora_testing::write_file(dir / "a.docx", "x");
  auto g = compress_file(tools, dir / "a.docx", dir / "out", 1, std::nullopt, {}, {}, {});
  ASSERT_FALSE(g);
  // The error text is the path of the file that was refused.
  EXPECT_EQ(g.error().kind, pellucora_core::EngineError::Kind::NotAConversion);
  EXPECT_EQ(g.error().text, (dir / "a.docx").string());
}

// The search for a photo's size reports each save it tries, and a stop asked
// between or inside them leaves neither the result, nor its reserved name,
// nor a working file.
TEST(CompressPlanner, PictureSearchReportsItsSavesAndStopsClean) {
  TempDir dir;
  pellucora_tools::ToolPaths tools;
  ASSERT_TRUE(pellucora_codec::save_picture(noise(300, 200, false), dir / "photo.png",
                                            pellucora_codec::PictureFormat::Png, 90));
  fs::create_directories(dir / "out");
  for (const int stop_after : {1, 3}) {
    pellucora_core::CancelFlag cancel;
    std::vector<float> seen;
    const pellucora_core::ProgressFn progress = [&](std::optional<float> share) {
      if (!share) return;
      seen.push_back(*share);
      // The flag is set from inside the progress call, so the stop comes between saves or during
      // one.
      if (static_cast<int>(seen.size()) >= stop_after) cancel.set();
    };
    // The impossible target makes sure there are enough saves to stop after the third.
    auto made = compress_file(tools, dir / "photo.png", dir / "out", 1, std::nullopt, mb(0.000001), progress, cancel);
    ASSERT_FALSE(made) << made->string();
    EXPECT_EQ(made.error().kind, pellucora_core::EngineError::Kind::Cancelled);
    EXPECT_EQ(static_cast<int>(seen.size()), stop_after);
    // Shares strictly rise and never reach 1.0 before the stop.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
    EXPECT_LT(seen.back(), 1.0f);
    EXPECT_TRUE(names(dir / "out").empty()) << names(dir / "out").front();
  }
}

TEST(CompressPlanner, RunCompressChecksTheToolFirstAndSurvivesAFailedProbe) {
  TempDir dir;
  pellucora_tools::ToolPaths none;
  // The file does not exist, yet the error is ToolMissing, because the tool is checked before the
  // input is read.
  auto r = run_compress(Compress{}, dir / "missing.pdf", dir.path(), none, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EditError::Kind::ToolMissing);
  FakeToolRunner runner;
  pellucora_tools::ToolPaths tools;
  tools.ffmpeg = "/usr/bin/ffmpeg";
  tools.runner = &runner;
  // Without a more specific match, an ffmpeg call fails like an unreadable probe.
  runner.on("ffmpeg", {.exit_code = 1, .err = "garbage: Invalid data found when processing input\n"});
  runner.on("ffmpeg", "{out}", {});
  // Only the call that carries -progress writes an output.
  runner.on("ffmpeg", "-progress", {.effect = FakeToolRunner::writes_output("out")});
  pellucora_testing::write_file(dir / "v.mp4", "video");
  auto made = run_compress(Compress{}, dir / "v.mp4", dir.path(), tools, {}, {});
  ASSERT_TRUE(made) << edit_error_text(made.error());
  const auto runs = runner.args_of("ffmpeg");
  // Two calls are made: the probe that fails and the encode that still goes ahead.
  ASSERT_EQ(runs.size(), 2u);
  // Without media facts the sound words stay in.
  EXPECT_NE(std::find(runs[1].begin(), runs[1].end(), "aac"), runs[1].end());
}

}  // namespace
