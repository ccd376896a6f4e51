// The engine against the real FFmpeg, ffprobe and Ghostscript, on files made
// here with FFmpeg's lavfi sources and Ghostscript's PostScript.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "pellucora/core/naming.hpp"
#include "pellucora/engine/actions.hpp"
#include "pellucora/platform/process.hpp"
#include "pellucora/settings/data_folders.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/discovery.hpp"
#include "pellucora/tools/media.hpp"
#include "pellucora/tools/tool_job.hpp"

namespace {

using namespace pellucora_core;
using namespace pellucora_engine;
using namespace pellucora_settings;
using namespace pellucora_tools;
namespace fs = std::filesystem;
using pellucora_testing::names_in;
using pellucora_testing::read_file;
using pellucora_testing::run_quiet;
using pellucora_testing::TempDir;

// Runs the engine's tool jobs, media probing and tool discovery against real FFmpeg and
// Ghostscript binaries, and each test skips through PELLUCORA_REQUIRE_PROGRAM when its program is
// absent. make_clip or make_pdf generates the inputs in a fresh TempDir. catalogue_job copies an
// action's ConversionJob into a ToolJob, and run_tool_job is then called with the ToolPaths built
// here. The assertions read the returned path, the fractions given to the progress callback, and
// the directory listing afterwards. real_tools takes both program paths from find_program and
// declares only libx264 and aac as capabilities, so these jobs do not depend on a capability
// probe; discovery has its own test at the end.
ToolPaths real_tools() {
  ToolPaths t;
  t.ffmpeg = pellucora_testing::find_program("ffmpeg");
  t.ghostscript = pellucora_testing::find_program("gs");
  t.capabilities = {"libx264", "aac"};
  return t;
}

// Builds an ffmpeg command with each non-empty lavfi source as its own input (video first, then
// audio), followed by the extra options and the output, and returns run_quiet's exit code. An
// empty source string adds no input, so a picture or a silent clip needs only the video argument,
// and -y lets the output overwrite an existing file.
int make_clip(const fs::path& out, const std::string& video, const std::string& audio,
              std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  if (!video.empty()) argv.insert(argv.end(), {"-f", "lavfi", "-i", video});
  if (!audio.empty()) argv.insert(argv.end(), {"-f", "lavfi", "-i", audio});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(out.string());
  return run_quiet(argv);
}

// Copies a catalogue action's ConversionJob into a ToolJob for one input. find_action's result and
// its job() are dereferenced unchecked, so the id must name an action that has a conversion job.
// The duration is passed through as given: the probed length, a fixed 40.0, or none.
ToolJob catalogue_job(std::string_view id, const fs::path& input, std::optional<double> duration) {
  const ConversionJob& j = *find_action(id)->job();
  ToolJob job;
  job.duration = duration;
  for (auto w : j.args) job.args.emplace_back(w);
  job.inputs = {input};
  job.suffix = std::string(j.suffix);
  // A tool entry's result keeps the input's extension.
  job.ext = j.ext ? std::string(*j.ext) : input.extension().string().substr(1);
  job.per_page = j.per_page;
  job.tool = j.tool;
  return job;
}

// Processes (not zombies) whose command line mentions the text.
using pellucora_testing::processes_mentioning;

// Probes a 2-second mpeg4/aac clip, converts it twice with the vid.mp4 action, and checks three
// things: the progress sequence, the streams of the result, and that the second run picks a new
// name instead of overwriting the first.
TEST(EngineTools, VideoToMp4MakesUniqueResultsWithProgress) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  const fs::path clip = dir / "NAME.mov";
  ASSERT_EQ(make_clip(clip, "testsrc=size=160x120:rate=25:duration=2", "sine=frequency=440:duration=2",
                      {"-c:v", "mpeg4", "-c:a", "aac", "-shortest"}),
            0);
  const ToolPaths tools = real_tools();
  auto duration = probe_duration(true, tools, *tools.ffmpeg, clip).length();
  ASSERT_TRUE(duration);
  EXPECT_NEAR(*duration, 2.0, 0.1);

  // Each progress call is recorded. The test expects an empty value first (no fraction yet), then
  // values below 1 that never decrease, and an exact 1.0 last.
  std::vector<std::optional<float>> seen;
  auto first = run_tool_job(catalogue_job("vid.mp4", clip, duration), dir.path(), tools, CancelFlag{},
                            [&](std::optional<float> f) { seen.push_back(f); });
  ASSERT_TRUE(first) << engine_error_message(first.error());
  EXPECT_EQ(*first, dir / "NAME.mp4");
  ASSERT_GE(seen.size(), 2u);
  EXPECT_FALSE(seen.front());
  EXPECT_EQ(seen.back(), 1.0f);
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    ASSERT_TRUE(seen[i]);
    EXPECT_LT(*seen[i], 1.0f);
    // Starts comparing at i = 2, because seen[0] is empty and has nothing to compare.
    if (i > 1) {
      EXPECT_GE(*seen[i], *seen[i - 1]);
    }
  }
  auto info = probe_media(tools, *first);
  ASSERT_TRUE(info) << engine_error_message(info.error());
  EXPECT_TRUE(info->has_video);
  EXPECT_TRUE(info->has_audio);
  EXPECT_EQ(info->audio_codec, std::optional<std::string>("aac"));

  // This run passes nullptr as the progress callback, so a job must also run with no receiver.
  auto second = run_tool_job(catalogue_job("vid.mp4", clip, duration), dir.path(), tools, CancelFlag{}, nullptr);
  ASSERT_TRUE(second);
  // Because NAME.mp4 already exists, the next result is "NAME 2.mp4", with a space and a counter
  // before the extension. The expected listing is in byte order, where the space sorts before the
  // dot.
  EXPECT_EQ(*second, dir / "NAME 2.mp4");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"NAME 2.mp4", "NAME.mov", "NAME.mp4"}));
}

// Starts a 40-second encode and sets the cancel flag from another thread once a process naming the
// clip is seen. It expects a Cancelled error, a prompt stop, no partial output and no process left
// behind.
TEST(EngineTools, CancelStopsFFmpegAndLeavesNothing) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  const fs::path clip = dir / "long.mov";
  ASSERT_EQ(make_clip(clip, "testsrc=size=320x240:rate=25:duration=40", "", {"-c:v", "mpeg4", "-q:v", "25"}), 0);
  const ToolPaths tools = real_tools();
  CancelFlag cancel;
  std::chrono::steady_clock::time_point set_at;
  // The canceller waits until the encoder process is visible, so the flag is set during the run
  // rather than before it starts. set_at is recorded just before the flag is set, so took measures
  // only the stop.
  std::thread canceller([&] {
    EXPECT_TRUE(pellucora_testing::eventually([&] { return processes_mentioning(clip.string()) > 0; }));
    set_at = std::chrono::steady_clock::now();
    cancel.set();
  });
  auto r = run_tool_job(catalogue_job("vid.mp4", clip, 40.0), dir.path(), tools, cancel, nullptr);
  const auto took = std::chrono::steady_clock::now() - set_at;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineError::Kind::Cancelled);
  // The latency goal (about 100 ms) is measured in bench/engine; here only that the
  // 40-second run stopped promptly, with room for a loaded two-core CI machine.
  EXPECT_LT(took, std::chrono::seconds(10));
  std::printf("cancel took %lld ms\n", static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Only the source file remains, so the cancelled job's partial mp4 must have been removed.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"long.mov"});
  EXPECT_EQ(processes_mentioning(clip.string()), 0);
}

// Writes a PDF with the given number of pages by running gs with the pdfwrite device on inline
// PostScript; each page shows "Page N" at the same point. The output path goes through
// escape_percent so that a % in it (such as "%d" below) gives one file with that literal name.
fs::path make_pdf(const fs::path& out, int pages) {
  std::string ps = "/Helvetica findfont 24 scalefont setfont";
  for (int i = 1; i <= pages; ++i) ps += " 72 720 moveto (Page " + std::to_string(i) + ") show showpage";
  EXPECT_EQ(run_quiet({"gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=pdfwrite", "-o",
                       escape_percent(out).string(), "-c",
                       ps}),
            0);
  // The path is returned even if gs failed, because the EXPECT only records the failure; the
  // caller's later assertions then report it.
  return out;
}

// A one-page PDF converted to PNG gives a single file named after the input. A three-page PDF
// gives a folder named after its stem that holds numbered pages, and the split tool gives a
// "(pages)" folder. All of this happens in a directory whose name contains %, with a file name
// that starts with a dash and contains %d.
TEST(EngineTools, GhostscriptPagesGatherIntoAFileOrAFolder) {
  PELLUCORA_REQUIRE_PROGRAM("gs");
  TempDir dir;
  const ToolPaths tools = real_tools();
  auto one = run_tool_job(catalogue_job("pdf.png", make_pdf(dir / "one.pdf", 1), std::nullopt), dir.path(), tools,
                          CancelFlag{}, nullptr);
  ASSERT_TRUE(one) << engine_error_message(one.error());
  EXPECT_EQ(*one, dir / "one.png");
  // A PNG file starts with one non-ASCII byte followed by the letters PNG.
  EXPECT_EQ(read_file(*one).substr(1, 3), "PNG");

  fs::create_directories(dir / "50% off");
  const fs::path three_pdf = make_pdf(dir / "50% off" / "-three%d.pdf", 3);
  auto three = run_tool_job(catalogue_job("pdf.png", three_pdf, std::nullopt), three_pdf.parent_path(), tools,
                            CancelFlag{}, nullptr);
  ASSERT_TRUE(three) << engine_error_message(three.error());
  // With three pages the result is a folder named after the input stem with the literal "%d" kept,
  // and the pages inside are numbered with three digits.
  EXPECT_EQ(*three, dir / "50% off" / "-three%d");
  EXPECT_EQ(names_in(*three),
            (std::vector<std::string>{"-three%d-001.png", "-three%d-002.png", "-three%d-003.png"}));
  auto split = run_tool_job(catalogue_job("tool.split_pdf", three_pdf, std::nullopt), three_pdf.parent_path(),
                            tools, CancelFlag{}, nullptr);
  ASSERT_TRUE(split) << engine_error_message(split.error());
  EXPECT_EQ(split->filename(), "-three%d (pages)");
  EXPECT_EQ(names_in(*split).size(), 3u);
  // The split folder sits beside the page folder and the source, so neither job overwrote or
  // renamed the other.
  EXPECT_EQ(names_in(dir / "50% off"),
            (std::vector<std::string>{"-three%d", "-three%d (pages)", "-three%d.pdf"}));
}

// Extracts text from a PDF inside a folder named "a%d". The result lands beside the input, and
// nothing new appears in the parent directory.
TEST(EngineTools, GhostscriptTextIntoAFolderWithPercent) {
  PELLUCORA_REQUIRE_PROGRAM("gs");
  TempDir dir;
  fs::create_directories(dir / "a%d");
  const fs::path pdf = make_pdf(dir / "a%d" / "doc.pdf", 1);
  auto r = run_tool_job(catalogue_job("pdf.txt", pdf, std::nullopt), pdf.parent_path(), real_tools(), CancelFlag{},
                        nullptr);
  ASSERT_TRUE(r) << engine_error_message(r.error());
  EXPECT_EQ(*r, dir / "a%d" / "doc.txt");
  EXPECT_NE(read_file(*r).find("Page 1"), std::string::npos);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a%d"});
}

// Runs three picture actions on a file whose folder and name both contain %. The empty sibling
// "a1" would receive any output whose folder name had been expanded as a %d pattern with 1, so it
// must stay empty.
TEST(EngineTools, PictureIntoAFolderNamedLikeAPattern) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  fs::create_directories(dir / "a%d");
  fs::create_directories(dir / "a1");
  const fs::path picture = dir / "a%d" / "50%.bmp";
  // -frames:v 1 writes a single frame, so the .bmp holds one picture.
  ASSERT_EQ(make_clip(picture, "testsrc=size=64x48:duration=0.2", "", {"-frames:v", "1"}), 0);
  for (const char* id : {"img.png", "img.jpg", "tool.rotate_cw"}) {
    auto r = run_tool_job(catalogue_job(id, picture, std::nullopt), picture.parent_path(), real_tools(),
                          CancelFlag{}, nullptr);
    ASSERT_TRUE(r) << id << ": " << engine_error_message(r.error());
    EXPECT_EQ(r->parent_path(), dir / "a%d") << id;
    EXPECT_GT(fs::file_size(*r), 0u) << id;
  }
  // The two conversions change only the extension, while tool.rotate_cw keeps bmp and adds "
  // (rotated)" to the stem.
  EXPECT_EQ(names_in(dir / "a%d"),
            (std::vector<std::string>{"50% (rotated).bmp", "50%.bmp", "50%.jpg", "50%.png"}));
  EXPECT_TRUE(names_in(dir / "a1").empty());
}

TEST(EngineTools, ProbeMediaReadsRealFiles) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  const ToolPaths tools = real_tools();
  ASSERT_EQ(make_clip(dir / "plain.mp4", "testsrc=size=320x240:rate=25:duration=1", "", {"-c:v", "mpeg4"}), 0);
  // Stream-copies plain.mp4 without re-encoding and adds a rotate=90 tag to its video stream, so
  // the two files differ only in that tag.
  ASSERT_EQ(run_quiet({"ffmpeg", "-loglevel", "error", "-y", "-i", (dir / "plain.mp4").string(), "-c", "copy",
                       "-metadata:s:v:0", "rotate=90", (dir / "rotated.mp4").string()}),
            0);
  ASSERT_EQ(make_clip(dir / "sound.wav", "", "sine=frequency=440:sample_rate=48000:duration=1.5",
                      {"-ac", "2"}),
            0);

  auto rotated = probe_media(tools, dir / "rotated.mp4");
  ASSERT_TRUE(rotated) << engine_error_message(rotated.error());
  // For the rotate=90 tag probe_media reports rotation 270 and gives the size with width and
  // height swapped, 240x320 instead of 320x240.
  EXPECT_EQ(rotated->rotation, 270u);
  EXPECT_EQ(rotated->size, (std::pair<std::uint32_t, std::uint32_t>{240, 320}));
  EXPECT_EQ(rotated->frame_rate, 25.0);

  auto silent = probe_media(tools, dir / "plain.mp4");
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->has_video);
  EXPECT_FALSE(silent->has_audio);
  EXPECT_EQ(silent->rotation, 0u);
  EXPECT_EQ(silent->size, (std::pair<std::uint32_t, std::uint32_t>{320, 240}));
  ASSERT_TRUE(silent->duration);
  EXPECT_NEAR(*silent->duration, 1.0, 0.05);
  // With no audio stream, audio_args_for_video yields only -an.
  EXPECT_EQ(audio_args_for_video(*silent), std::vector<std::string>{"-an"});

  auto sound = probe_media(tools, dir / "sound.wav");
  ASSERT_TRUE(sound);
  EXPECT_FALSE(sound->has_video);
  EXPECT_TRUE(sound->has_audio);
  EXPECT_EQ(sound->audio_codec, std::optional<std::string>("pcm_s16le"));
  EXPECT_EQ(sound->sample_rate, 48000u);
  EXPECT_EQ(sound->channels, 2u);
  ASSERT_TRUE(sound->duration);
  EXPECT_NEAR(*sound->duration, 1.5, 0.05);
  // An audio-only file reports no picture size at all.
  EXPECT_FALSE(sound->size);

  pellucora_testing::write_file(dir / "not-media.mp4", "hello");
  auto bad = probe_media(tools, dir / "not-media.mp4");
  ASSERT_FALSE(bad);
  // A file that is not media fails with the engine's FFmpeg message instead of returning empty
  // stream information.
  EXPECT_EQ(engine_error_message(bad.error()), "FFmpeg failed: no audio or video in this file");
  // A name that looks like an option is still only a file.
  fs::copy_file(dir / "sound.wav", dir / "-i");
  // Works from dir so that the relative name "-i" resolves there. The working directory is reset
  // to / before any assertion can return early, so the process is never left inside the temporary
  // directory.
  fs::current_path(dir.path());
  auto dash = probe_media(tools, "-i");
  fs::current_path("/");
  ASSERT_TRUE(dash) << engine_error_message(dash.error());
  EXPECT_TRUE(dash->has_audio);
  // Empty ToolPaths, with no ffmpeg path, make probing fail.
  EXPECT_FALSE(probe_media(ToolPaths{}, dir / "sound.wav"));
}

// discover_tools finds the system's FFmpeg and Ghostscript, finds ffprobe next to ffmpeg, and
// lists capabilities that include codecs, filters and muxers. It writes a cache whose first line
// is the ffmpeg stamp, and a second discovery reads the same capabilities back from that cache,
// faster and without rewriting it.
TEST(EngineTools, DiscoverFindsDebiansToolsAndCachesThem) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("gs");
  TempDir dir;
  const fs::path cache = dir / "pellucora" / "tools.cache";
  // The timing spans discovery and the first capability read, because the capabilities are filled
  // only when they are first read.
  const auto start = std::chrono::steady_clock::now();
  const ToolPaths found = discover_tools(cache);
  // FFmpeg is asked (or the cache read) when its abilities are first read, not at discovery.
  EXPECT_TRUE(has_capability(found.capabilities, "aac"));
  const auto probe_time = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(found.ffmpeg);
  EXPECT_TRUE(pellucora_platform::is_executable_file(found.ffmpeg->parent_path() / "ffprobe"));
  EXPECT_TRUE(found.ghostscript);
  if (!pellucora_testing::find_program("soffice").empty()) {
    EXPECT_TRUE(found.libreoffice);
  }
  for (const char* cap : {"libx264", "aac", "mpeg4", "filter:scale", "filter:loudnorm", "muxer:avi", "muxer:mp4"})
    EXPECT_TRUE(has_capability(found.capabilities, cap)) << cap;
  EXPECT_FALSE(has_capability(found.capabilities, "muxer:aa"));  // demux only
  EXPECT_TRUE(is_available(*find_action("vid.avi"), found));
  EXPECT_TRUE(is_available(*find_action("edit.normalize"), found));
  ASSERT_TRUE(fs::exists(cache));
  const std::string text = read_file(cache);
  // The cache's first line is tool_cache_stamp's value for this ffmpeg, followed by a newline.
  EXPECT_TRUE(text.starts_with(*tool_cache_stamp(*found.ffmpeg) + "\n"));

  const auto again_start = std::chrono::steady_clock::now();
  const ToolPaths again = discover_tools(cache);
  EXPECT_TRUE(has_capability(again.capabilities, "aac"));
  const auto cached_time = std::chrono::steady_clock::now() - again_start;
  // The cache is one comma-separated line, so a listed name that itself holds a
  // comma (FFmpeg's "sdl,sdl2" muxer) comes back as two names; the line is the same.
  auto joined = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += n + ",";
    return out;
  };
  EXPECT_EQ(joined(again.capabilities), joined(found.capabilities));
  // The cached read must be faster than the first probe, and the file's bytes must be unchanged,
  // so a cache hit does not rewrite the file.
  EXPECT_LT(cached_time, probe_time);
  EXPECT_EQ(read_file(cache), text);
}

}  // namespace
