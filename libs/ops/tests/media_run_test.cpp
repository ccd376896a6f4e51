// Runs of the video and sound edits against the in-process fake runner: which
// programs start with which arguments, what the passes read from them, and
// what is left behind when a run fails or is stopped.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "pellucora/codec/picture.hpp"
#include "pellucora/core/warnings.hpp"
#include "pellucora/ops/media_edits.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"

namespace {

using namespace pellucora_ops;
using pellucora_testing::TempDir;
using pellucora_tools::FakeToolRunner;
namespace fs = std::filesystem;

// FFmpeg's report for an input given no output, as the probe reads it from stderr. The checks
// below lean on its numbers: 10.00 s gives "10 s is not inside the video (10.000 s)", and 25 fps
// gives the 1/25 s frame and frame numbers such as 50 for 2 s.
constexpr const char* kVideoReport =
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'in.mp4':\n"
    "  Duration: 00:00:10.00, start: 0.000000, bitrate: 785 kb/s\n"
    "  Stream #0:0(und): Video: h264 (High) (avc1 / 0x31637661), yuv420p, 640x360 [SAR 1:1 DAR 16:9], 706 kb/s, "
    "25 fps, 25 tbr, 12800 tbn (default)\n"
    "  Stream #0:1(und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, stereo, fltp, 69 kb/s (default)\n"
    "At least one output file must be specified\n";

// The sound input's report. Its 4.00 s length returns in the visualizer job as `-t 4.000` and in
// the sweep `x='iw/2*t/4.000'`.
constexpr const char* kSoundReport =
    "Input #0, wav, from 'in.wav':\n"
    "  Duration: 00:00:04.00, bitrate: 1411 kb/s\n"
    "  Stream #0:0: Audio: pcm_s16le ([1][0][0][0] / 0x0001), 44100 Hz, 2 channels, s16, 1411 kb/s\n"
    "At least one output file must be specified\n";

// An ebur128 summary with integrated loudness -23.0 LUFS. Against the -16 LUFS target named in the
// warnings below, it gives the gain `volume=7.00dB`, since -16 - (-23.0) = 7.
constexpr const char* kLoudnessReport =
    "[Parsed_ebur128_0 @ 0x1] Summary:\n\n  Integrated loudness:\n    I:         -23.0 LUFS\n"
    "    Threshold: -33.0 LUFS\n\n  Loudness range:\n    LRA:         5.0 LU\n    Threshold: -43.0 LUFS\n\n"
    "  True peak:\n    Peak:      -10.0 dBFS\n";

// Each test builds its own fixture: a temporary folder, the fake runner wired into the tool paths,
// a cancel flag the fake's effects can set, and one input file. A fixture can be run more than
// once, so a failed or stopped run must leave `out` empty for the runs after it.
struct Fixture {
  TempDir dir;
  FakeToolRunner runner;
  pellucora_tools::ToolPaths tools;
  pellucora_core::CancelFlag cancel;
  fs::path input;

  // Every ffmpeg run gets `report` on stderr unless a rule keyed on a word of its command line
  // answers instead, as the tests' later `on` calls rely on. The input holds five bytes so that it
  // exists as a regular file; names such as "-i.mp4" or "talk%d.mp4" are kept as given.
  explicit Fixture(const char* name, const char* report) {
    tools.ffmpeg = "/usr/bin/ffmpeg";
    tools.capabilities = {"libx264", "filter:subtitles"};
    tools.runner = &runner;
    input = dir / name;
    pellucora_testing::write_file(input, "media");
    runner.on("ffmpeg", {.err = report});
  }
  // Initialised from `dir`, which works because `dir` is declared, and so built, before this
  // member.
  fs::path out_dir = dir / "out";
  fs::path out() const { return out_dir; }
  // Makes `out` if missing, which does nothing on later calls. It runs the edit on the single
  // input with no progress callback.
  std::expected<fs::path, EditError> run(const Edit& edit) {
    fs::create_directories(out());
    const fs::path inputs[] = {input};
    return run_media_edit(edit, inputs, out(), tools, cancel, {});
  }
  // Sorted, because directory order is unspecified. The result is what a run left behind in `out`.
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(out())) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }
};

// Packs the floats as raw 4-byte values in host byte order, interleaved as given and repeated
// `repeat` times. For example `f32le({0.5f, -0.25f}, 8000)` is 8000 stereo frames, 64000 bytes.
std::string f32le(std::initializer_list<float> samples, std::size_t repeat) {
  std::string bytes;
  for (std::size_t r = 0; r < repeat; ++r) {
    for (float s : samples) {
      char b[4];
      std::memcpy(b, &s, 4);
      bytes.append(b, 4);
    }
  }
  return bytes;
}

// The input is named like an option. Each run passes its full path, so "-i.mp4" can only be read
// as a file. Three runs follow: the probe, the key-frame listing and the job.
TEST(RunMediaEdit, ProbesThenRunsTheJobWithAbsolutePaths) {
  Fixture f("-i.mp4", kVideoReport);
  // Only the job's command line carries `-progress`, so only it writes the clip.
  f.runner.on("ffmpeg", "-progress", {.effect = FakeToolRunner::writes_output("clip")});
  auto made = f.run(Edit{av::VideoTrim{2, 5, false, true}});
  ASSERT_TRUE(made) << edit_error_text(made.error());
  EXPECT_EQ(made->filename(), "-i (trimmed).mp4");
  EXPECT_EQ(pellucora_testing::read_file(*made), "clip");
  const auto runs = f.runner.args_of("ffmpeg");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-hide_banner", "-i", f.input.string()}));
  // Where the copy really starts; this fake lists no packet, so the asked start stands.
  EXPECT_EQ(runs[1], (std::vector<std::string>{"-v", "error", "-ss", "2.000", "-i", f.input.string(), "-map", "0:v:0",
                                               "-c", "copy", "-frames:v", "1", "-f", "framecrc", "-"}));
  // The job's times run from `-ss` to just before the output path. `-t 3.000` is the kept span, 5
  // - 2.
  const auto& job = runs[2];
  auto at = std::find(job.begin(), job.end(), "-ss");
  ASSERT_NE(at, job.end());
  EXPECT_EQ(std::vector<std::string>(at, job.end() - 1),
            (std::vector<std::string>{"-ss", "2.000", "-to", "5.000", "-i", f.input.string(), "-map", "0:v:0", "-map",
                                      "0:a?", "-c", "copy", "-avoid_negative_ts", "make_zero", "-t", "3.000"}));
  // The output path itself is checked apart: it only has to sit in `out`. The name that is kept is
  // the trimmed one below.
  EXPECT_EQ(fs::path(job.back()).parent_path(), f.out());
  EXPECT_EQ(f.names(), (std::vector<std::string>{"-i (trimmed).mp4"}));
  // Only the job is started at low priority; the probe is not.
  EXPECT_TRUE(f.runner.runs()[2].low_priority);
  EXPECT_FALSE(f.runner.runs()[0].low_priority);
}

// A stream copy starts at the key frame before the asked start: the job is
// told that frame's time, so FFmpeg moves the chapters by what it really cut.
TEST(RunMediaEdit, ACopiedTrimStartsAtTheKeyFrameItReallyKeeps) {
  // `listing` is what the framecrc run prints: time base lines, then stream, dts, pts, duration,
  // size and checksum. `expected` is the job's `-ss`/`-to`/`-t` pairs in order.
  struct Case {
    const char* listing;
    std::vector<std::string> expected;
  } cases[] = {
      // The key frame at 0 s: 2 s before the seek.
      {"#tb 0: 1/12800\n#media_type 0: video\n0,      -26624,     -25600,      512,     1433, 0x82f458ca\n",
       {"-ss", "0.000", "-to", "5.000", "-t", "5.000"}},
      // 1.2345 s rounds up, so that the seek still finds that frame.
      {"#tb 0: 1/10000\n0, 0, -7655, 400, 10, 0x1\n", {"-ss", "1.235", "-to", "5.000", "-t", "3.765"}},
      // Nothing usable: the asked start.
      {"#tb 0: 1/0\n0, 0, 0, 1, 1, 0x1\n", {"-ss", "2.000", "-to", "5.000", "-t", "3.000"}},
      {"#tb 0: 1/1000\n0, -9223372036854775808, -9223372036854775808, 1, 1, 0x1\n",
       {"-ss", "2.000", "-to", "5.000", "-t", "3.000"}},
  };
  // A fresh fixture for each case. The trace tags any failure with its listing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    Fixture f("in.mp4", kVideoReport);
    // The listing is given on stdout, so only the key-frame probe sees it. In the first case pts
    // -25600 at 1/12800 is -2 s from the seek, so the start becomes 0.000 and `-t` becomes 5.000.
    f.runner.on("ffmpeg", "framecrc", {.out = c.listing});
    f.runner.on("ffmpeg", "-progress", {.effect = FakeToolRunner::writes_output("clip")});
    auto made = f.run(Edit{av::VideoTrim{2, 5, false, true}});
    ASSERT_TRUE(made) << edit_error_text(made.error());
    const auto job = f.runner.args_of("ffmpeg").back();
    std::vector<std::string> times;
    // Collects each time option with its value. For the second case: -7655/10000 = -0.7655 s, 2 -
    // 0.7655 = 1.2345, which rounds up to 1.235, and the length is 5 - 1.235 = 3.765.
    for (auto it = job.begin(); it != job.end(); ++it) {
      if ((*it == "-ss" || *it == "-to" || *it == "-t") && it + 1 != job.end()) {
        times.push_back(*it);
        times.push_back(*(it + 1));
      }
    }
    EXPECT_EQ(times, c.expected);
  }
  // An exact trim re-encodes from the asked frame: no probe.
  Fixture f("in.mp4", kVideoReport);
  f.runner.on("ffmpeg", "-progress", {.effect = FakeToolRunner::writes_output("clip")});
  ASSERT_TRUE(f.run(Edit{av::VideoTrim{2, 5, true, true}}));
  // The two runs are the probe and the job; no framecrc run took place.
  EXPECT_EQ(f.runner.args_of("ffmpeg").size(), 2u);
}

// FFmpeg fails with two stderr lines. The error keeps the last one, not the libx264 line, and no
// file stays in `out`.
TEST(RunMediaEdit, AFailedJobLeavesNothingAndSaysWhy) {
  Fixture f("in.mp4", kVideoReport);
  f.runner.on("ffmpeg", "-progress", {.exit_code = 1, .err = "[libx264 @ 0x5] broken\nConversion failed!\n"});
  auto made = f.run(Edit{av::VideoResize{320, std::nullopt}});
  ASSERT_FALSE(made);
  EXPECT_EQ(edit_error_text(made.error()), "Conversion failed!");
  EXPECT_TRUE(f.names().empty());
}

// The effect writes half an output and then sets the flag. `until_stopped` keeps the fake run
// going, so the edit ends only by stopping it, and the half-written file must be gone afterwards.
TEST(RunMediaEdit, CancelStopsTheJobAndLeavesNothing) {
  Fixture f("in.mp4", kVideoReport);
  // Stopped once it has written half its output.
  f.runner.on("ffmpeg", "-progress",
              {.effect =
                   [&](const pellucora_tools::ToolRun& run) {
                     FakeToolRunner::writes_output("half")(run);
                     f.cancel.set();
                   },
               .until_stopped = true});
  auto made = f.run(Edit{av::VideoResize{320, std::nullopt}});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, EditError::Kind::Cancelled);
  EXPECT_TRUE(f.names().empty());
}

/// An ebur128 summary with this integrated loudness.
std::string loudness_report(double integrated) {
  std::string report = kLoudnessReport;
  const auto at = report.find("-23.0");
  return report.replace(at, 5, fmt::format("{:.1f}", integrated));
}

// Four runs in order: the probe, the measurement of the input, the job with the gain, and the
// measurement of the finished file.
TEST(RunMediaEdit, LoudnessPassFeedsTheNormalizeJob) {
  Fixture f("in.wav", kSoundReport);
  f.runner.on("ffmpeg", "ebur128=peak=true:framelog=verbose", {.err = kLoudnessReport});
  f.runner.on("ffmpeg", "-progress", {.effect = FakeToolRunner::writes_output("even")});
  const fs::path result = f.out() / "in (normalized).wav";
  // Keyed on the result's path, this answers the measurement of the finished file with -16.2 LUFS.
  f.runner.on("ffmpeg", result.string(), {.err = loudness_report(-16.2)});
  auto made = f.run(Edit{av::AudioNormalize{}});
  ASSERT_TRUE(made) << edit_error_text(made.error());
  EXPECT_EQ(*made, result);
  const auto runs = f.runner.args_of("ffmpeg");
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[1], (std::vector<std::string>{"-hide_banner", "-nostats", "-i", f.input.string(), "-vn", "-af",
                                               "ebur128=peak=true:framelog=verbose", "-f", "null", "-"}));
  auto af = std::find(runs[2].begin(), runs[2].end(), "-af");
  ASSERT_NE(af, runs[2].end());
  // The gain is the target minus the measured loudness: -16 - (-23.0) = 7.00 dB.
  EXPECT_EQ(*(af + 1), "volume=7.00dB");
  // The result itself is measured: within half a unit, nothing is said.
  EXPECT_EQ(runs[3], (std::vector<std::string>{"-hide_banner", "-nostats", "-i", result.string(), "-vn", "-af",
                                               "ebur128=peak=true:framelog=verbose", "-f", "null", "-"}));
  // -16.2 is 0.2 LU from -16, inside the half unit, so no warning is attached to the result.
  EXPECT_TRUE(pellucora_core::take_warnings(result).empty());
}

// A stop during a measuring pass (the loudness before normalizing, the peaks
// before an automatic trim or a visualizer) stops the pass's FFmpeg, and the
// edit ends cancelled with nothing made and no other run started.
TEST(RunMediaEdit, AStopDuringAMeasuringPassEndsIt) {
  // Each case names a measuring pass by a word that only its command line holds.
  struct Case {
    const char* label;
    Edit edit;
    const char* pass;  ///< a word of the pass's command line
  } cases[] = {
      {"normalize", Edit{av::AudioNormalize{}}, "ebur128=peak=true:framelog=verbose"},
      {"trim --auto", Edit{av::AudioTrim{0, std::nullopt, true, false}}, "f32le"},
      {"visualize", Edit{av::AudioVisualize{}}, "f32le"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f("in.wav", kSoundReport);
    // The pass sets the flag as soon as it starts and lasts until stopped.
    f.runner.on("ffmpeg", c.pass,
                {.effect = [&](const pellucora_tools::ToolRun&) { f.cancel.set(); }, .until_stopped = true});
    auto made = f.run(c.edit);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, EditError::Kind::Cancelled);
    // Only the probe and the stopped pass ran: no job followed the stop.
    EXPECT_EQ(f.runner.args_of("ffmpeg").size(), 2u) << "a run after the stopped pass";
    EXPECT_TRUE(f.names().empty());
  }
}

// Where the peak limit holds the loudness back, the result says by how much;
// where the result cannot be measured, or the measuring is stopped, nothing is kept.
TEST(RunMediaEdit, NormalizeSaysHowFarTheResultFellShort) {
  // The loudness the finished file is measured at, and the warnings expected for it.
  struct Case {
    const char* label;
    std::optional<double> reached;  ///< none: the result's measuring is stopped
    std::vector<std::string> warnings;
  } cases[] = {
      {"reached", -15.6, {}},
      {"short", -29.5, {"it reached -29.5 LUFS, 13.5 LU short of -16 LUFS: its peaks are held to -1.5 dBTP"}},
      {"above", -14.9, {"it reached -14.9 LUFS, 1.1 LU above -16 LUFS"}},
      {"stopped", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f("in.wav", kSoundReport);
    f.runner.on("ffmpeg", "ebur128=peak=true:framelog=verbose", {.err = kLoudnessReport});
    f.runner.on("ffmpeg", "-progress", {.effect = FakeToolRunner::writes_output("even")});
    const fs::path result = f.out() / "in (normalized).wav";
    // When a value is given, the finished file's measurement reports it; otherwise that
    // measurement sets the flag and waits to be stopped.
    if (c.reached) {
      f.runner.on("ffmpeg", result.string(), {.err = loudness_report(*c.reached)});
    } else {
      f.runner.on("ffmpeg", result.string(),
                  {.effect = [&](const pellucora_tools::ToolRun&) { f.cancel.set(); }, .until_stopped = true});
    }
    auto made = f.run(Edit{av::AudioNormalize{}});
    // A stop while measuring the result cancels the edit even though the job already wrote "even",
    // and that file is gone from `out`.
    if (!c.reached) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().kind, EditError::Kind::Cancelled);
      EXPECT_TRUE(f.names().empty());
      continue;
    }
    ASSERT_TRUE(made) << edit_error_text(made.error());
    EXPECT_EQ(pellucora_core::take_warnings(*made), c.warnings);
  }
}

// The measuring pass prints no summary. The edit fails with FFmpeg's last line, without the
// newline, and starts no job: there are only two runs.
TEST(RunMediaEdit, LoudnessPassWithoutSummaryFailsWithFFmpegsLine) {
  Fixture f("in.wav", kSoundReport);
  f.runner.on("ffmpeg", "ebur128=peak=true:framelog=verbose", {.err = "in.wav: Invalid data found\n"});
  auto made = f.run(Edit{av::AudioNormalize{}});
  ASSERT_FALSE(made);
  EXPECT_EQ(edit_error_text(made.error()), "in.wav: Invalid data found");
  EXPECT_EQ(f.runner.args_of("ffmpeg").size(), 2u);
}

TEST(RunMediaEdit, PeakPassFindsTheSoundForAutomaticTrim) {
  Fixture f("in.wav", kSoundReport);
  // 1 s of silence, 1 s of sound, 2 s of silence: 8000 frames a second, 2 channels.
  std::string pcm = f32le({0.0f, 0.0f}, 8000) + f32le({0.5f, -0.25f}, 8000) + f32le({0.0f, 0.001f}, 16000);
  // The decoded samples come on stdout of the run that asks for f32le.
  f.runner.on("ffmpeg", "f32le", {.out = pcm});
  f.runner.on("ffmpeg", "-progress", {.effect = FakeToolRunner::writes_output("cut")});
  // The sound lies between 1 s and 2 s. The job cuts from 0.950 to 2.050, 0.05 s on each side, so
  // the 0.001 samples in the last 2 s count as silence.
  auto made = f.run(Edit{av::AudioTrim{0, std::nullopt, true, false}});
  ASSERT_TRUE(made) << edit_error_text(made.error());
  const auto runs = f.runner.args_of("ffmpeg");
  ASSERT_EQ(runs.size(), 3u);
  // The peak pass decodes to two channels at 8000 Hz as raw f32le on stdout, and `Capture::Stream`
  // shows that stdout is read as it comes rather than kept whole.
  EXPECT_EQ(runs[1], (std::vector<std::string>{"-v", "error", "-i", f.input.string(), "-vn", "-ac", "2", "-ar", "8000",
                                               "-f", "f32le", "-"}));
  EXPECT_EQ(f.runner.runs()[1].out, pellucora_tools::Capture::Stream);
  auto ss = std::find(runs[2].begin(), runs[2].end(), "-ss");
  ASSERT_NE(ss, runs[2].end());
  EXPECT_EQ(std::vector<std::string>(ss, ss + 4), (std::vector<std::string>{"-ss", "0.950", "-to", "2.050"}));
}

TEST(RunMediaEdit, PeakPassKeepsWhatWasDecodedBeforeAnError) {
  Fixture f("in.wav", kSoundReport);
  // FFmpeg fails after 800 stereo frames. These still give 10 columns at 80 frames each, so a
  // decode error keeps what came before it.
  f.runner.on("ffmpeg", "f32le", {.exit_code = 1, .out = f32le({0.5f, 0.5f}, 800), .err = "damaged\n"});
  auto peaks = read_peak_columns(f.tools, f.input);
  ASSERT_TRUE(peaks);
  EXPECT_EQ(peaks->size(), 10u);
  // With no samples the read fails. The message is the last line that is not empty, "last line",
  // even with a blank line at the end.
  f.runner.on("ffmpeg", "f32le", {.exit_code = 1, .err = "first line\nlast line\n\n"});
  peaks = read_peak_columns(f.tools, f.input);
  ASSERT_FALSE(peaks);
  EXPECT_EQ(edit_error_from_engine(peaks.error()).message, "last line");
}

// Feeding three bytes at a time splits the 4-byte floats across calls: 80*8 + 81*8 + 4 = 1292
// bytes, so the last piece holds two bytes. Each column holds 80 frames, and its low and high
// values are taken across both channels.
TEST(PeakReader, CarriesSplitSamplesAndMergesChannels) {
  const std::string bytes = f32le({-0.5f, 0.25f}, 80) + f32le({0.75f, -1.0f}, 81) + f32le({0.125f}, 1);
  PeakReader reader;
  for (std::size_t i = 0; i < bytes.size(); i += 3) reader.feed(std::string_view(bytes).substr(i, 3));
  const auto columns = reader.finish();
  // Frames 0 to 79 make the first column, 80 to 159 the second, and frame 160 plus the half frame
  // the third.
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0], (PeakColumn{-0.5f, 0.25f}));
  EXPECT_EQ(columns[1], (PeakColumn{-1.0f, 0.75f}));
  // The last column holds one frame and a half: 0.75/-1 and then 0.125 alone.
  EXPECT_EQ(columns[2], (PeakColumn{-1.0f, 0.75f}));
}

TEST(RunMediaEdit, FramesAtMomentsAreGrabbedOneByOneAndGathered) {
  // A name containing a printf-style pattern, which must come back literally in every file name.
  Fixture f("talk%d.mp4", kVideoReport);
  f.runner.on("ffmpeg", "-frames:v", {.effect = FakeToolRunner::writes_output("png")});
  // Five moments give one grab each, so six runs with the probe.
  auto made = f.run(Edit{av::VideoFrames{{0, 2, 4, 6, 8}, std::nullopt}});
  ASSERT_TRUE(made) << edit_error_text(made.error());
  EXPECT_EQ(made->filename(), "talk%d (frames)");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(*made)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  // At 25 fps the moments 0, 2, 4, 6 and 8 s are frames 0, 50, 100, 150 and 200, written with five
  // digits after the input's stem.
  EXPECT_EQ(files, (std::vector<std::string>{"talk%d-00000.png", "talk%d-00050.png", "talk%d-00100.png",
                                             "talk%d-00150.png", "talk%d-00200.png"}));
  const auto runs = f.runner.args_of("ffmpeg");
  ASSERT_EQ(runs.size(), 6u);
  // The fourth run is the grab for 4 s: it seeks to the moment, writes one PNG frame and ends with
  // the output path, 14 arguments in all.
  const auto& grab = runs[3];
  ASSERT_EQ(grab.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(grab.begin(), grab.end() - 1),
            (std::vector<std::string>{"-v", "error", "-y", "-ss", "4.000", "-i", f.input.string(), "-frames:v", "1",
                                      "-c:v", "png", "-update", "1"}));
  EXPECT_EQ(fs::path(grab.back()).filename(), "talk%d-00100.png");
  // The pictures are gathered in one folder, and that folder is all that is left in `out`.
  EXPECT_EQ(f.names(), (std::vector<std::string>{"talk%d (frames)"}));
}

// FFmpeg's picture series: NNNNNN.png from 1, as many as the run was asked for.
std::function<void(const pellucora_tools::ToolRun&)> writes_series(std::size_t count) {
  // Writes `count` pictures named 000001.png upwards into the folder of the run's last argument,
  // its output.
  return [count](const pellucora_tools::ToolRun& run) {
    const fs::path folder = fs::path(run.args.back()).parent_path();
    for (std::size_t n = 1; n <= count; ++n) pellucora_testing::write_file(folder / fmt::format("{:06}.png", n), "png");
  };
}

TEST(RunMediaEdit, FramesEveryFewSecondsComeFromOneRun) {
  Fixture f("talk%d.mp4", kVideoReport);
  // Five pictures, as asked, are renamed after their frame numbers: every 2 s at 25 fps is every
  // 50th frame.
  f.runner.on("ffmpeg", "-frames:v", {.effect = writes_series(5)});
  auto made = f.run(Edit{av::VideoFrames{{}, 2.0}});
  ASSERT_TRUE(made) << edit_error_text(made.error());
  EXPECT_EQ(made->filename(), "talk%d (frames)");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(*made)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"talk%d-00000.png", "talk%d-00050.png", "talk%d-00100.png",
                                             "talk%d-00150.png", "talk%d-00200.png"}));
  const auto runs = f.runner.args_of("ffmpeg");
  ASSERT_EQ(runs.size(), 2u);  // the probe and one run
  const auto& series = runs[1];
  // The value after the first `word`, or empty when the word is missing or last.
  auto after = [&](std::string_view word) {
    auto it = std::find(series.begin(), series.end(), word);
    return it != series.end() && it + 1 != series.end() ? *(it + 1) : std::string();
  };
  // The select keeps the first frame and each frame whose 2 s slot differs from the previous
  // frame's. setpts places each kept frame at the start of its slot, and fps keeps one frame every
  // 2 s.
  EXPECT_EQ(after("-vf"),
            "select='isnan(prev_t)+gt(floor((t+0.000001)/2),floor((prev_t+0.000001)/2))',"
            "setpts='if(isnan(PREV_INT),0,(floor((PREV_INT+0.000001)/2)+1)*2)/TB',fps=fps=1/2");
  // The 10 s video every 2 s gives 10/2 = 5 frames.
  EXPECT_EQ(after("-frames:v"), "5");
  EXPECT_EQ(after("-map"), "0:v:0");
  EXPECT_EQ(fs::path(series.back()).filename(), "%06d.png");
  EXPECT_EQ(f.names(), (std::vector<std::string>{"talk%d (frames)"}));
}

TEST(RunMediaEdit, FramesFromAFailedOrStoppedSeriesLeaveNothing) {
  Fixture f("in.mp4", kVideoReport);
  f.runner.on("ffmpeg", "-frames:v", {.exit_code = 1, .err = "Invalid frame\n"});
  // The series fails; its last stderr line becomes the error and `out` stays empty.
  auto made = f.run(Edit{av::VideoFrames{{}, 2.0}});
  ASSERT_FALSE(made);
  EXPECT_EQ(edit_error_text(made.error()), "Invalid frame");
  EXPECT_TRUE(f.names().empty());

  // Three pictures are written and then the flag is set, yet nothing is kept.
  f.runner.on("ffmpeg", "-frames:v", {.effect = [&](const pellucora_tools::ToolRun& run) {
                writes_series(3)(run);
                f.cancel.set();
              }});
  made = f.run(Edit{av::VideoFrames{{}, 2.0}});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, EditError::Kind::Cancelled);
  EXPECT_TRUE(f.names().empty());
}

// Two moments on one frame keep both pictures, under two names.
TEST(RunMediaEdit, MomentsOnOneFrameGetNamesOfTheirOwn) {
  Fixture f("in.mp4", kVideoReport);
  f.runner.on("ffmpeg", "-frames:v", {.effect = FakeToolRunner::writes_output("png")});
  // At 25 fps, 1.0 s and 1.01 s (25.25) both fall on frame 25. The first keeps the plain name and
  // the later ones get -2 and -3; after sorting, '-' comes before '.'.
  auto made = f.run(Edit{av::VideoFrames{{1.0, 1.01, 1.0}, std::nullopt}});
  ASSERT_TRUE(made) << edit_error_text(made.error());
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(*made)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"in-00025-2.png", "in-00025-3.png", "in-00025.png"}));
}

TEST(RunMediaEdit, OneFrameIsOneFile) {
  Fixture f("in.mp4", kVideoReport);
  f.runner.on("ffmpeg", "-frames:v", {.effect = FakeToolRunner::writes_output("png")});
  // A single moment gives one PNG named after the input, not a folder.
  auto made = f.run(Edit{av::VideoFrames{{0}, std::nullopt}});
  ASSERT_TRUE(made) << edit_error_text(made.error());
  EXPECT_EQ(made->filename(), "in (frames).png");
}

TEST(RunMediaEdit, FrameChecksComeBeforeAnyGrab) {
  Fixture f("in.mp4", kVideoReport);
  // Each bad request and the message it gets. All are refused before any picture is grabbed.
  struct Case {
    av::VideoFrames p;
    std::string error;
  } cases[] = {
      {{{1}, 2.0}, "`every`: give `at` or `every`, not both"},
      {{{}, 0.0}, "`every`: 0: must be more than 0"},
      {{{}, std::nullopt}, "`at`: say when, or `every` how many seconds"},
      {{{1, 10}, std::nullopt}, "`at`: 10 s is not inside the video (10.000 s)"},
      // 25 frames a second: one frame lasts 0.04 s.
      {{{}, 0.001}, "`every`: 0.001 s is less than one frame of this video (1/25 s); give 0.040 or more"},
      {{{}, 0.0001}, "`every`: 0.0001 s is less than one frame of this video (1/25 s); give 0.040 or more"},
      {{{}, 0.039}, "`every`: 0.039 s is less than one frame of this video (1/25 s); give 0.040 or more"},
      {{std::vector<double>(10001, 1.0), std::nullopt},
       "`at`: 10001 moments, and at most 10000 frames are saved at once"},
  };
  for (const auto& c : cases) {
    auto made = f.run(Edit{c.p});
    ASSERT_FALSE(made);
    EXPECT_EQ(edit_error_text(made.error()), c.error);
  }
  // Each recorded run has the three arguments of the probe, one per attempt, so no grab ever
  // started.
  for (const auto& r : f.runner.args_of("ffmpeg")) EXPECT_EQ(r.size(), 3u);  // probes only
  EXPECT_TRUE(f.names().empty());
}

TEST(RunMediaEdit, AFailedOrStoppedFramesExportLeavesNothing) {
  Fixture f("in.mp4", kVideoReport);
  const av::VideoFrames moments{{0, 2, 4, 6, 8}, std::nullopt};
  f.runner.on("ffmpeg", "-frames:v", {.effect = FakeToolRunner::writes_output("png")});
  // Only the fourth grab has "6.000" on its command line, so three pictures already exist when it
  // fails. None of them stays.
  f.runner.on("ffmpeg", "6.000", {.exit_code = 1, .err = "Invalid frame\n"});
  auto made = f.run(Edit{moments});
  ASSERT_FALSE(made);
  EXPECT_EQ(edit_error_text(made.error()), "Invalid frame");
  EXPECT_TRUE(f.names().empty());

  // This time the fourth grab writes its picture and then sets the flag; nothing is kept either.
  f.runner.on("ffmpeg", "6.000", {.effect = [&](const pellucora_tools::ToolRun& run) {
                                   FakeToolRunner::writes_output("png")(run);
                                   f.cancel.set();
                                 }});
  made = f.run(Edit{moments});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, EditError::Kind::Cancelled);
  EXPECT_TRUE(f.names().empty());
}

TEST(RunMediaEdit, FramesOverTheLimitAreRefusedWithTheStepThatFits) {
  // The report of a one-hour video at 30 fps, which this fixture's catch-all rule returns to every
  // probe.
  Fixture f("in.mp4",
            "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'in.mp4':\n  Duration: 01:00:00.00, start: 0.000000\n"
            "  Stream #0:0(und): Video: h264 (High), yuv420p, 640x360, 30 fps, 30 tbr, 15360 tbn (default)\n");
  auto made = f.run(Edit{av::VideoFrames{{}, 0.05}});
  ASSERT_FALSE(made);
  // 3600/0.05 = 72000 frames, over the 10000 limit. The step that fits is 3600/10000 = 0.36,
  // written as 0.360.
  EXPECT_EQ(edit_error_text(made.error()),
            "`every`: 0.05 s makes 72000 frames of this 3600.000 s video, and at most 10000 are saved at once; give "
            "0.360 or more");
  // The step it offers passes: one run asked for 10000 frames.
  f.runner.on("ffmpeg", "-frames:v", {.effect = writes_series(2)});
  made = f.run(Edit{av::VideoFrames{{}, 0.36}});
  ASSERT_TRUE(made) << edit_error_text(made.error());
  const auto runs = f.runner.args_of("ffmpeg");
  // Each of the two `run` calls probed once; the refused one started nothing else.
  ASSERT_EQ(runs.size(), 3u);  // two probes and one run
  const auto it = std::find(runs[2].begin(), runs[2].end(), "-frames:v");
  ASSERT_NE(it, runs[2].end());
  EXPECT_EQ(*(it + 1), "10000");
}

TEST(RunMediaEdit, FramesOfAFileWithoutLengthWriteNothing) {
  // A stream without a length: "Duration: N/A".
  Fixture f("in.mp4",
            "Input #0, h264, from 'in.h264':\n  Duration: N/A, bitrate: N/A\n"
            "  Stream #0:0: Video: h264 (High), yuv420p(progressive), 320x240, 25 fps, 25 tbr, 1200k tbn\n");
  // No rule answers the series run, so no picture appears, the edit says so, and `out` stays
  // empty.
  auto made = f.run(Edit{av::VideoFrames{{}, 2.0}});
  ASSERT_FALSE(made);
  EXPECT_EQ(edit_error_text(made.error()), "nothing was written");
  EXPECT_TRUE(f.names().empty());
}

TEST(RunMediaEdit, StillWaveformIsAPictureOfTheShape) {
  Fixture f("in.wav", kSoundReport);
  // 32000 frames at 8000 a second make the 4 s of the report.
  f.runner.on("ffmpeg", "f32le", {.out = f32le({0.5f, -0.5f}, 32000)});
  auto made = f.run(Edit{av::AudioVisualize{true, av::Shape::Portrait, "#00ff00"}});
  ASSERT_TRUE(made) << edit_error_text(made.error());
  EXPECT_EQ(made->filename(), "in (waveform).png");
  auto pic = pellucora_codec::load_picture(*made);
  ASSERT_TRUE(pic);
  // A portrait picture is 1080 wide and 1920 high, read back from the PNG that was written.
  EXPECT_EQ(pic->picture.width, 1080u);
  EXPECT_EQ(pic->picture.height, 1920u);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"in (waveform).png"}));

  // A colour name, rather than #rrggbb, is refused.
  auto bad = f.run(Edit{av::AudioVisualize{true, av::Shape::Square, "green"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(edit_error_text(bad.error()), "`color`: `green` is not a colour: write #rrggbb");
}

TEST(RunMediaEdit, VisualizerVideoUsesTwoPicturesAndRemovesThem) {
  Fixture f("in.wav", kSoundReport);
  f.runner.on("ffmpeg", "f32le", {.out = f32le({0.5f, -0.5f}, 8000)});
  std::vector<fs::path> pictures;
  // Records the job's output (last argument) and then each `-i` value in order. It checks that
  // both drawn pictures exist while the job runs, then writes the output.
  f.runner.on("ffmpeg", "-progress", {.effect = [&](const pellucora_tools::ToolRun& run) {
                                        pictures = {run.args.at(run.args.size() - 1)};
                                        for (std::size_t i = 0; i + 1 < run.args.size(); ++i)
                                          if (run.args[i] == "-i") pictures.push_back(run.args[i + 1]);
                                        for (std::size_t i = 1; i < 3; ++i)
                                          EXPECT_TRUE(fs::is_regular_file(pictures.at(i))) << pictures[i];
                                        FakeToolRunner::writes_output("mp4")(run);
                                      }});
  auto made = f.run(Edit{av::AudioVisualize{false, av::Shape::Landscape, "#f97316"}});
  ASSERT_TRUE(made) << edit_error_text(made.error());
  EXPECT_EQ(made->filename(), "in (visualizer).mp4");
  ASSERT_EQ(pictures.size(), 4u);
  // pictures[1] and [2] are the two drawn PNGs and pictures[3] is the sound. After the run their
  // folder is removed.
  EXPECT_EQ(pictures[1].filename(), "lit.png");
  EXPECT_EQ(pictures[2].filename(), "dim.png");
  EXPECT_EQ(pictures[3], f.input);
  EXPECT_FALSE(fs::exists(pictures[1].parent_path()));
  const auto job = f.runner.args_of("ffmpeg").back();
  auto graph = std::find(job.begin(), job.end(), "-filter_complex");
  ASSERT_NE(graph, job.end());
  // The sweep divides by the 4.000 s length from the probe.
  EXPECT_NE((graph + 1)->find("x='iw/2*t/4.000'"), std::string::npos);
  // The seven arguments before the output path: AAC at 192k, `-shortest`, and `-t` at the sound's
  // length.
  EXPECT_EQ(std::vector<std::string>(job.end() - 8, job.end() - 1),
            (std::vector<std::string>{"-c:a", "aac", "-b:a", "192k", "-shortest", "-t", "4.000"}));
}

TEST(RunMediaEdit, VisualizerPicturesInAFolderNamedLikeAPatternAreReadLiterally) {
  Fixture f("in.wav", kSoundReport);
  // The two pictures are drawn in the private temporary folder.
  const fs::path runtime = f.dir / "run %02d";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);
  f.runner.on("ffmpeg", "f32le", {.out = f32le({0.5f, -0.5f}, 8000)});
  f.runner.on("ffmpeg", "-progress", {.effect = FakeToolRunner::writes_output("mp4")});
  auto made = f.run(Edit{av::AudioVisualize{false, av::Shape::Landscape, "#f97316"}});
  ASSERT_TRUE(made) << edit_error_text(made.error());
  const auto job = f.runner.args_of("ffmpeg").back();
  std::vector<std::string> inputs;
  // The word before each `-i` marks whether the input is read literally ("none"), so "run %02d" is
  // not taken as a picture sequence. The sound input has no such mark.
  for (std::size_t i = 1; i < job.size(); ++i)
    if (job[i] == "-i")
      inputs.push_back((job[i - 1] == "none" ? "literal " : "") + fs::path(job.at(i + 1)).filename().string());
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(inputs, (std::vector<std::string>{"literal lit.png", "literal dim.png", "in.wav"}));
}

TEST(DrawWaveform, SilenceGivesEqualSquareBars) {
  const std::vector<PeakColumn> silence(100);
  // 100 silent columns into 10 bars on 160x90, with brightness 0.5. The orange 255,128,0 is drawn
  // as 128,64,0 on opaque black.
  const RgbaCanvas c = draw_waveform(silence, 160, 90, 10, Rgba{255, 128, 0, 255}, 0.5f);
  // Slot 16, bar width 8.8 (columns 4 to 12), half height 4.4: rows 41 to 48.
  auto px = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = &c.pixels[(std::size_t{y} * c.width + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(4, 45), (std::array<int, 4>{128, 64, 0, 255}));
  EXPECT_EQ(px(3, 45), (std::array<int, 4>{0, 0, 0, 255}));
  EXPECT_EQ(px(4, 40), (std::array<int, 4>{0, 0, 0, 255}));
  EXPECT_EQ(px(4, 41), (std::array<int, 4>{128, 64, 0, 255}));
  EXPECT_EQ(px(12, 48), (std::array<int, 4>{128, 64, 0, 255}));
  EXPECT_EQ(px(13, 48), (std::array<int, 4>{0, 0, 0, 255}));
  // The last bar's slot starts at 9*16 = 144, so its bar starts at 144 + 4 = 148.
  EXPECT_EQ(px(148, 48), (std::array<int, 4>{128, 64, 0, 255}));
  EXPECT_EQ(px(4, 49), (std::array<int, 4>{0, 0, 0, 255}));
}

TEST(DrawWaveform, TheLoudestBarReachesThirtySixPercentEachWay) {
  // Only the last column has sound. Its larger swing, 0.8, sets the bar.
  std::vector<PeakColumn> peaks(10);
  peaks[9] = {-0.8f, 0.4f};
  const RgbaCanvas c = draw_waveform(peaks, 100, 100, 10, Rgba{255, 255, 255, 255}, 1.0f);
  auto lit = [&](std::uint32_t x, std::uint32_t y) { return c.pixels[(std::size_t{y} * c.width + x) * 4] == 255; };
  // Row 14 through row 85 is lit: 36 rows above the middle (50 - 36) and 36 below it (50 + 36 -
  // 1). The bar spans both ways even though the high side is only 0.4; x = 95 lies in the last
  // 10-pixel slot.
  EXPECT_TRUE(lit(95, 14));
  EXPECT_FALSE(lit(95, 13));
  EXPECT_TRUE(lit(95, 85));
  EXPECT_FALSE(lit(95, 86));
}

TEST(RunEdit, MediaEditsReachTheirRunner) {
  Fixture f("in.mp4", kVideoReport);
  f.runner.on("ffmpeg", "-progress", {.effect = FakeToolRunner::writes_output("muted")});
  const EditEnv env{f.tools};
  std::vector<std::optional<float>> seen;
  fs::create_directories(f.out());
  const fs::path inputs[] = {f.input};
  // `run_edit` takes its tools from the environment and reports progress through the callback.
  auto made = run_edit(Edit{av::VideoMute{}}, inputs, f.out(), env, f.cancel,
                       [&](std::optional<float> p) { seen.push_back(p); });
  ASSERT_TRUE(made) << edit_error_text(made.error());
  EXPECT_EQ(made->at(0).filename(), "in (no sound).mp4");
  // At least two reports: the first has no fraction yet and the last is 1.0.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_FALSE(seen.front().has_value());
  EXPECT_EQ(seen.back(), 1.0f);
}

TEST(RunMediaEdit, RefusesInputsThatAreNotRegularFiles) {
  Fixture f("in.mp4", kVideoReport);
  const fs::path fifo = f.dir / "pipe.mp4";
  // A named pipe with owner read and write, standing as a non-regular input.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path inputs[] = {fifo};
  fs::create_directories(f.out());
  auto made = run_media_edit(Edit{av::VideoMute{}}, inputs, f.out(), f.tools, f.cancel, {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, EditError::Kind::BadInput);
  // The input is refused with BadInput before any program starts, not even the probe.
  EXPECT_TRUE(f.runner.runs().empty());
}

}  // namespace
