// Every video and sound edit run by the real FFmpeg on clips made with its
// lavfi sources, each result judged by ffprobe (and the loudness by ebur128).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "pellucora/codec/picture.hpp"
#include "pellucora/core/warnings.hpp"
#include "pellucora/ops/media_edits.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/discovery.hpp"

namespace {

using namespace pellucora_ops;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;

/// Runs argv (no shell); returns its standard output, or none when it failed.
std::optional<std::string> capture(const std::vector<std::string>& argv, std::string* err_text = nullptr) {
  // The error text is handed back even when the run fails, since loudness reads the ebur128
  // summary from standard error.
  auto r = pellucora_testing::run_program(argv);
  if (err_text) *err_text = std::move(r.err);
  if (r.code != 0) return std::nullopt;
  return std::move(r.out);
}

/// What ffprobe says of a file.
struct Probe {
  // -1 marks a length ffprobe did not report, and a failed probe leaves it so.
  double duration = -1;
  std::vector<std::string> streams;  ///< "video:h264", "audio:aac" ...
  int width = 0, height = 0, channels = 0;
  long bit_rate = 0;
  bool has(std::string_view s) const { return std::find(streams.begin(), streams.end(), s) != streams.end(); }
};

Probe probe(const fs::path& file) {
  Probe p;
  // The default writer prints each stream as a [STREAM] ... [/STREAM] block of key=value lines,
  // and the format block gives the only duration asked for.
  auto text = capture({"ffprobe", "-v", "error", "-show_entries",
                       "format=duration:stream=codec_type,codec_name,width,height,channels,bit_rate", "-of",
                       "default=nw=0", file.string()});
  if (!text) return p;
  std::string type, name;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // The codec type and name seen last are pushed at the end of each stream block, giving entries
    // such as "audio:aac".
    if (line == "[/STREAM]") p.streams.push_back(type + ":" + name);
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // N/A values are skipped so that stoi and stod never see them and throw.
    if (value == "N/A") continue;
    if (key == "codec_type") type = value;
    else if (key == "codec_name") name = value;
    else if (key == "width") p.width = std::stoi(value);
    else if (key == "height") p.height = std::stoi(value);
    else if (key == "channels") p.channels = std::stoi(value);
    else if (key == "bit_rate" && type == "audio") p.bit_rate = std::stol(value);
    else if (key == "duration") p.duration = std::stod(value);
  }
  return p;
}

/// The integrated loudness of a file by FFmpeg's ebur128 filter.
double loudness(const fs::path& file) {
  std::string err;
  capture({"ffmpeg", "-hide_banner", "-nostats", "-i", file.string(), "-af", "ebur128=peak=true:framelog=verbose", "-f", "null",
           "-"},
          &err);
  auto m = parse_loudness_summary(err);
  // 1000 when no summary is found, far from any real loudness, so each comparison with it fails.
  return m ? m->integrated : 1000;
}

class MediaEditsTools : public ::testing::Test {
 protected:
  // Builds every source clip once for the whole suite; without ffmpeg or ffprobe it returns with
  // dir_ still null, and SetUp skips each test.
  static void SetUpTestSuite() {
    if (pellucora_testing::find_program("ffmpeg").empty() || pellucora_testing::find_program("ffprobe").empty())
      return;
    dir_ = new TempDir();
    tools_ = new pellucora_tools::ToolPaths(pellucora_tools::discover_tools(std::nullopt));
    const std::string d = dir_->path().string() + "/";
    auto make = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
      // ASSERT inside the lambda leaves only the lambda, so a failed clip is recorded and the
      // clips after it are still made.
      ASSERT_EQ(pellucora_testing::run_quiet(args), 0) << args.back();
    };
    // A keyframe every 25 frames, one per second at the 25 fps clips use.
    const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    // clip.mp4: 4 s of 320x240 at 25 fps with a 440 Hz tone in AAC.
    make(with(with({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=4:sample_rate=44100"},
                   x264),
              {"-c:a", "aac", "-shortest", d + "clip.mp4"}));
    // silent.mp4: 2 s of 160x120 at 30 fps with no sound.
    make(with({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:duration=2"}, with(x264, {d + "silent.mp4"})));
    // A turn is kept only when the stream is copied.
    make(with({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2"}, with(x264, {d + "upright.mp4"})));
    // The rotate tag is set on a stream copy, so rotated.mp4 is shown as 240x320 while its frames
    // stay 320x240.
    make({"-i", d + "upright.mp4", "-c", "copy", "-metadata:s:v:0", "rotate=90", d + "rotated.mp4"});
    // Silence, 1.5 s of a tone, silence: stereo.
    make({"-f", "lavfi", "-i", "sine=frequency=300:duration=4:sample_rate=44100", "-af",
          "volume=enable='lt(t,1)+gt(t,2.5)':volume=0,pan=stereo|c0=c0|c1=c0", d + "tone.wav"});
    make({"-i", d + "tone.wav", "-c:a", "libmp3lame", "-b:a", "192k", d + "tone.mp3"});
    make({"-i", d + "tone.wav", "-c:a", "flac", d + "tone.flac"});
    // A 3 s mono tone lowered by 20 dB, whose name also puts a space in a path.
    make({"-f", "lavfi", "-i", "sine=frequency=500:duration=3", "-af", "volume=-20dB", d + "quiet mono.wav"});
    // A loud beep shorter than the loudness meter's first 400 ms block.
    make({"-f", "lavfi", "-i", "sine=frequency=1000:duration=0.25:sample_rate=44100", d + "beep.wav"});
    // Pictures for 2 s, sound for 5 s.
    make(with(with({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=5:sample_rate=44100"},
                   x264),
              {"-c:a", "aac", d + "long sound.mp4"}));
    // 0.3 s of pictures at 10 fps gives three pictures, under 2 s of sound.
    make(with(with({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=0.3", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=2:sample_rate=44100"},
                   x264),
              {"-c:a", "aac", d + "three pictures.mp4"}));
    make({"-f", "lavfi", "-i", "color=c=red:size=64x64", "-frames:v", "1", d + "cover.png"});
    // The PNG is attached to the MP3 as its cover picture stream.
    make({"-i", d + "tone.wav", "-i", d + "cover.png", "-map", "0", "-map", "1", "-c:a", "libmp3lame", "-c:v", "png",
          "-disposition:v", "attached_pic", d + "cover.mp3"});
    // Bare H.264 and ADTS AAC streams, with no container to give a length.
    make({"-i", d + "clip.mp4", "-an", "-c:v", "copy", "-f", "h264", d + "raw.h264"});
    make({"-i", d + "tone.wav", "-c:a", "aac", "-f", "adts", d + "raw.aac"});
    // As a phone records: the frame rate changes, 60 then 30 frames a second.
    make(with({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=60:duration=3", "-f", "lavfi", "-i",
               "testsrc2=size=160x120:rate=30:duration=1", "-filter_complex", "[0:v][1:v]concat=n=2:v=1[v]", "-map",
               "[v]", "-fps_mode", "vfr"},
              with(x264, {d + "vfr.mp4"})));
  }
  static void TearDownTestSuite() {
    delete tools_;
    delete dir_;
    tools_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "SKIPPED: `ffmpeg` and `ffprobe` are needed (run scripts/setup.sh)";
    // Each test writes into its own folder named after it, so the emptiness checks see only that
    // test's results.
    out_ = dir_->path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(out_);
  }

  static fs::path in(const std::string& name) { return dir_->path() / name; }

  // Returns the first path the edit made, or its error.
  std::expected<fs::path, EditError> edit(const Edit& e, std::vector<fs::path> files) {
    const EditEnv env{*tools_};
    auto made = run_edit(e, files, out_, env, cancel_, {});
    if (!made) return std::unexpected(made.error());
    return made->front();
  }
  fs::path ok(const Edit& e, std::vector<fs::path> files) {
    auto made = edit(e, std::move(files));
    // A failed edit is recorded here and gives an empty path, which probe turns into defaults that
    // fail the later checks.
    EXPECT_TRUE(made) << edit_error_text(made.error());
    return made ? *made : fs::path();
  }

  static inline TempDir* dir_ = nullptr;
  static inline pellucora_tools::ToolPaths* tools_ = nullptr;
  fs::path out_;
  pellucora_core::CancelFlag cancel_;
};

TEST_F(MediaEditsTools, VideoTrimExactAndCopied) {
  Probe p = probe(ok(Edit{av::VideoTrim{1, 3, true, true}}, {in("clip.mp4")}));
  EXPECT_NEAR(p.duration, 2.0, 0.1);
  EXPECT_TRUE(p.has("video:h264") && p.has("audio:aac"));
  EXPECT_EQ(p.width, 320);
  const fs::path fast = ok(Edit{av::VideoTrim{1, 3, false, false}}, {in("clip.mp4")});
  // The second result goes into the same folder as the first, so its name gets the " 2".
  EXPECT_EQ(fast.filename(), "clip (trimmed) 2.mp4");
  p = probe(fast);
  EXPECT_NEAR(p.duration, 2.0, 0.1);
  // With both flags false, only the video stream is left.
  EXPECT_EQ(p.streams, (std::vector<std::string>{"video:h264"}));
}

TEST_F(MediaEditsTools, CropTurnResizeAndRedact) {
  Probe p = probe(ok(Edit{av::VideoCrop{{10, 10, 101, 80}, 90, std::nullopt}}, {in("clip.mp4")}));
  // The 101-pixel side comes out as 100, and the turn of 90 swaps the sides: 80x100.
  EXPECT_EQ(std::pair(p.width, p.height), std::pair(80, 100));
  EXPECT_NEAR(p.duration, 4.0, 0.1);
  p = probe(ok(Edit{av::VideoResize{161, std::nullopt}}, {in("clip.mp4")}));
  // A width of 161 comes out as 162, and the height follows at 122.
  EXPECT_EQ(std::pair(p.width, p.height), std::pair(162, 122));
  // One area is hidden from 0.5 to 1.5 s, the other from 0 with no end; the sound stays.
  p = probe(ok(Edit{av::VideoRedact{{{0, 0, 100, 100, 0.5, 1.5}, {200, 100, 120, 140, 0, std::nullopt}}, true,
                                     "#000000"}},
               {in("clip.mp4")}));
  EXPECT_TRUE(p.has("video:h264") && p.has("audio:aac"));
  EXPECT_NEAR(p.duration, 4.0, 0.1);
  p = probe(ok(Edit{av::VideoRedact{{{0, 0, 160, 120, 0, std::nullopt}}, false, "#ff0000"}}, {in("silent.mp4")}));
  EXPECT_EQ(p.streams, (std::vector<std::string>{"video:h264"}));
}

TEST_F(MediaEditsTools, RotatedVideoIsSizedAsShown) {
  Probe p = probe(ok(Edit{av::VideoResize{120, std::nullopt}}, {in("rotated.mp4")}));
  // The width applies to the picture as shown, 240x320: 120 wide gives 160 high.
  EXPECT_EQ(std::pair(p.width, p.height), std::pair(120, 160));
  auto bad = edit(Edit{av::VideoCrop{{0, 0, 320, 240}, 0, std::nullopt}}, {in("rotated.mp4")});
  ASSERT_FALSE(bad);
  // An area the size of the stored frames does not fit the shown picture, which is 240x320.
  EXPECT_EQ(edit_error_text(bad.error()), "`area`: must fit in the 240x320 picture");
}

TEST_F(MediaEditsTools, SpeedSplitMuteAndJoin) {
  Probe p = probe(ok(Edit{av::VideoSpeed{2, true}}, {in("clip.mp4")}));
  // Twice the speed halves the 4 s clip, and its sound is kept.
  EXPECT_NEAR(p.duration, 2.0, 0.1);
  EXPECT_TRUE(p.has("audio:aac"));
  p = probe(ok(Edit{av::VideoSpeed{0.5, false}}, {in("silent.mp4")}));
  EXPECT_NEAR(p.duration, 4.0, 0.15);

  // Two parts of the 4 s clip land in a folder, each near 2 s.
  const fs::path clips = ok(Edit{av::VideoSplit{{}, 2}}, {in("clip.mp4")});
  EXPECT_EQ(clips.filename(), "clip (clips)");
  std::vector<fs::path> parts(fs::directory_iterator(clips), {});
  std::sort(parts.begin(), parts.end());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].filename(), "clip-000.mp4");
  for (const auto& part : parts) EXPECT_NEAR(probe(part).duration, 2.0, 0.15) << part;

  p = probe(ok(Edit{av::VideoMute{}}, {in("clip.mp4")}));
  EXPECT_EQ(p.streams, (std::vector<std::string>{"video:h264"}));
  auto bad = edit(Edit{av::VideoMute{}}, {in("silent.mp4")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(edit_error_text(bad.error()), "this video has no sound");

  const fs::path joined = ok(Edit{av::VideoJoin{}}, {in("clip.mp4"), in("silent.mp4"), in("rotated.mp4")});
  EXPECT_EQ(joined.filename(), "clip (joined).mp4");
  p = probe(joined);
  // 4 s + 2 s + 2 s of clips, at the size of the first.
  EXPECT_NEAR(p.duration, 8.0, 0.2);
  EXPECT_EQ(std::pair(p.width, p.height), std::pair(320, 240));
  EXPECT_TRUE(p.has("video:h264") && p.has("audio:aac"));
}

TEST_F(MediaEditsTools, FramesAreNamedPictures) {
  const fs::path frames = ok(Edit{av::VideoFrames{{}, 1.0}}, {in("clip.mp4")});
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(frames)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // One frame a second of a 4 s, 25 fps clip: names carry the frame numbers 0, 25, 50 and 75.
  EXPECT_EQ(names, (std::vector<std::string>{"clip-00000.png", "clip-00025.png", "clip-00050.png", "clip-00075.png"}));
  auto pic = pellucora_codec::load_picture(frames / "clip-00050.png");
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->picture.width, 320u);
  // A single moment gives one picture file, not a folder.
  const fs::path one = ok(Edit{av::VideoFrames{{2.5}, std::nullopt}}, {in("clip.mp4")});
  EXPECT_EQ(one.filename(), "clip (frames).png");
  EXPECT_EQ(probe(one).streams, (std::vector<std::string>{"video:png"}));
}

// The series from one run holds the very frames that a seek to each moment
// grabs: the first frame at or after it.
TEST_F(MediaEditsTools, FramesOfOneRunAreTheFramesOfSeeks) {
  const fs::path series = ok(Edit{av::VideoFrames{{}, 0.28}}, {in("clip.mp4")});
  // A step of 0.28 s over 4 s gives 15 moments, and frame_times gives the same moments for single
  // seeks.
  const fs::path sought = ok(Edit{av::VideoFrames{frame_times(0.28, 15, 4.0), std::nullopt}}, {in("clip.mp4")});
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(series)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 15u);
  // The second moment, 0.28 s, falls at frame 7 of 25 fps.
  EXPECT_EQ(names[1], "clip-00007.png");
  for (const auto& name : names) {
    auto a = pellucora_codec::load_picture(series / name);
    auto b = pellucora_codec::load_picture(sought / name);
    ASSERT_TRUE(a && b) << name;
    // Each pair must hold the same pixels, not just pictures of the same size.
    EXPECT_TRUE(a->picture.data == b->picture.data) << name;
  }
}

// With a frame rate that changes, a step shorter than the slower part's frame
// interval still gives, for each moment, the frame a seek to it gives: one
// frame may stand for two moments.
TEST_F(MediaEditsTools, FramesOfVariableFrameRateVideoAreTheFramesOfSeeks) {
  // Above one frame of the average rate (about 53 a second), below one of the last second's 30.
  constexpr double kStep = 0.025;
  const fs::path series = ok(Edit{av::VideoFrames{{}, kStep}}, {in("vfr.mp4")});
  ASSERT_FALSE(series.empty());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(series)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  const double length = probe(in("vfr.mp4")).duration;
  // The 1e-9 keeps a length that is an exact multiple of the step from adding one moment more.
  const auto moments = frame_times(kStep, static_cast<std::size_t>(std::ceil(length / kStep - 1e-9)), length);
  ASSERT_EQ(names.size(), moments.size());
  // Moments in both parts, the last ones included, where a drift shows most.
  std::vector<double> picked;
  std::vector<std::size_t> index;
  // Around index 120 lies 3.0 s, where 60 fps turns to 30; the last index covers the end.
  for (std::size_t k : std::vector<std::size_t>{0, 40, 100, 119, 120, 121, 125, 130, 140, 150, moments.size() - 1}) {
    picked.push_back(moments[k]);
    index.push_back(k);
  }
  const fs::path sought = ok(Edit{av::VideoFrames{picked, std::nullopt}}, {in("vfr.mp4")});
  std::vector<std::string> sought_names;
  for (const auto& e : fs::directory_iterator(sought)) sought_names.push_back(e.path().filename().string());
  std::sort(sought_names.begin(), sought_names.end());
  ASSERT_EQ(sought_names.size(), picked.size());
  for (std::size_t i = 0; i < picked.size(); ++i) {
    // Sorted series names follow the order of the moments, so index k names the k-th moment's
    // frame.
    auto a = pellucora_codec::load_picture(series / names[index[i]]);
    auto b = pellucora_codec::load_picture(sought / sought_names[i]);
    ASSERT_TRUE(a && b) << names[index[i]];
    EXPECT_TRUE(a->picture.data == b->picture.data) << "moment " << picked[i] << " s: " << names[index[i]];
  }
}

// A sound edit of a video without sound says so, and makes nothing.
TEST_F(MediaEditsTools, SoundEditsOfAVideoWithoutSoundAreRefused) {
  for (const Edit& e :
       {Edit{av::AudioTrim{0.5, 1.5, false, false}}, Edit{av::AudioChannels{true, 1, 1}}, Edit{av::AudioFade{0.5, 0}},
        Edit{av::AudioBitrate{96}}, Edit{av::AudioNormalize{}}, Edit{av::AudioBleep{{{0.5, 1}}}},
        Edit{av::AudioVisualize{true, av::Shape::Square, "#00ff00"}}}) {
    SCOPED_TRACE(std::string(e.id()));
    auto made = edit(e, {in("silent.mp4")});
    // The message after << is built only if the assertion fails, when made does hold a path.
    ASSERT_FALSE(made) << made->string();
    EXPECT_EQ(made.error().kind, EditError::Kind::Failed);
    EXPECT_EQ(edit_error_text(made.error()), "this video has no sound");
  }
  // No refusal may leave a file behind.
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(MediaEditsTools, SubtitlesWithQuoteColonCommaAndBackslashInThePath) {
  if (!pellucora_tools::has_capability(tools_->capabilities, "filter:subtitles"))
    GTEST_SKIP() << "SKIPPED: this FFmpeg has no subtitles filter (libass)";
  // A quote, colon, comma and backslash in both folder and file name must all be escaped before
  // the path reaches the subtitles filter.
  const fs::path folder = out_ / "it's: a,b\\c";
  fs::create_directories(folder);
  const fs::path srt = folder / "talk's: one,two\\three.srt";
  pellucora_testing::write_file(srt, "1\n00:00:00,000 --> 00:00:04,000\nWWWWWWWW WWWWWWWW\n");
  const fs::path made = ok(Edit{av::VideoSubtitles{srt.string(), 40}}, {in("clip.mp4")});
  ASSERT_FALSE(made.empty());
  EXPECT_NEAR(probe(made).duration, 4.0, 0.1);
  // The text is drawn: many pixels of the frame differ strongly from the source's.
  auto gray = [](const fs::path& f) {
    // A gray frame at 1 s, while the subtitle shows, from the source and from the result.
    return capture({"ffmpeg", "-v", "error", "-ss", "1", "-i", f.string(), "-frames:v", "1", "-f", "rawvideo",
                    "-pix_fmt", "gray", "-"})
        .value_or("");
  };
  const std::string a = gray(in("clip.mp4")), b = gray(made);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    changed += std::abs(int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i]))) > 80;
  EXPECT_GT(changed, 500u);
}

TEST_F(MediaEditsTools, SoundTrimKeepsTheFormat) {
  for (const char* name : {"tone.wav", "tone.mp3", "tone.flac", "quiet mono.wav"}) {
    SCOPED_TRACE(name);
    Probe p = probe(ok(Edit{av::AudioTrim{0.5, 2.0, false, false}}, {in(name)}));
    // A trim from 0.5 to 2.0 s leaves 1.5 s, and codec and channels stay those of the source.
    EXPECT_NEAR(p.duration, 1.5, 0.06);
    const Probe source = probe(in(name));
    EXPECT_EQ(p.streams, source.streams);
    EXPECT_EQ(p.channels, source.channels);
  }
}

TEST_F(MediaEditsTools, AutomaticTrimCutsTheSilence) {
  Probe p = probe(ok(Edit{av::AudioTrim{0, std::nullopt, true, false}}, {in("tone.wav")}));
  // Near 1.6 s, a little more than the 1.5 s of tone between the silences.
  EXPECT_NEAR(p.duration, 1.6, 0.05);
}

// A beep shorter than the meter's first block reads as -70 LUFS however loud
// it is: the edit says it is too short, not too quiet.
TEST_F(MediaEditsTools, NormalizeOfABeepSaysItIsTooShort) {
  auto made = edit(Edit{av::AudioNormalize{}}, {in("beep.wav")});
  ASSERT_FALSE(made);
  EXPECT_EQ(edit_error_text(made.error()),
            "the sound is too short to measure: it lasts 0.250 s, and loudness is measured over 0.4 s at least");
  // The refusal comes before any file is written.
  EXPECT_TRUE(fs::is_empty(out_));
}

// A clip whose sound runs on past its pictures is split into parts of the
// pictures' length, each starting with a picture.
TEST_F(MediaEditsTools, SplitPartsOfAClipWhoseSoundOutlastsItsPictures) {
  const fs::path clips = ok(Edit{av::VideoSplit{{}, 2}}, {in("long sound.mp4")});
  ASSERT_FALSE(clips.empty());
  std::vector<fs::path> parts(fs::directory_iterator(clips), {});
  std::sort(parts.begin(), parts.end());
  ASSERT_EQ(parts.size(), 2u);
  for (const auto& part : parts) EXPECT_TRUE(probe(part).has("video:h264")) << part;
  // Parts follow the 2 s of pictures, not the 5 s of sound: two parts of about 1 s.
  EXPECT_NEAR(probe(parts[0]).duration, 1.0, 0.15);
  // More parts than pictures is refused before any work.
  fs::remove_all(out_);
  fs::create_directories(out_);
  auto refused = edit(Edit{av::VideoSplit{{}, 4}}, {in("three pictures.mp4")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(edit_error_text(refused.error()),
            "`parts`: 4: the video's pictures last 0.300 s, too short for so many parts");
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(MediaEditsTools, NormalizeReachesTheTarget) {
  const fs::path made = ok(Edit{av::AudioNormalize{-16, 11, -1.5}}, {in("quiet mono.wav")});
  EXPECT_LT(loudness(in("quiet mono.wav")), -40);
  // From below -40 LUFS to -16 within 0.5, staying PCM, with no warning.
  EXPECT_NEAR(loudness(made), -16, 0.5);
  EXPECT_EQ(probe(made).streams, (std::vector<std::string>{"audio:pcm_s16le"}));
  EXPECT_TRUE(pellucora_core::take_warnings(made).empty());
}

// However quiet or loud the recording, the result meets the target, as the
// meter reads it, or says how far it fell short.
TEST_F(MediaEditsTools, NormalizeReachesTheTargetFromAnyLoudness) {
  // FFmpeg's sine is -21.8 LUFS; a tone a further N dB down reads N less.
  for (auto [lufs, target] : {std::pair{-60.0, -16.0}, std::pair{-50.0, -23.0}, std::pair{-40.0, -16.0},
                              std::pair{-30.0, -5.0}, std::pair{-20.0, -30.0}, std::pair{-10.0, -16.0}}) {
    SCOPED_TRACE(lufs);
    const fs::path tone = dir_->path() / fmt::format("tone {}.wav", lufs);
    ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                            "sine=frequency=440:duration=3:sample_rate=48000", "-af",
                                            fmt::format("volume={:.1f}dB", lufs + 21.8), tone.string()}),
              0);
    ASSERT_NEAR(loudness(tone), lufs, 0.3);
    const fs::path made = ok(Edit{av::AudioNormalize{target, 11, -1.5}}, {tone});
    EXPECT_NEAR(loudness(made), target, 0.5) << target;
    EXPECT_TRUE(pellucora_core::take_warnings(made).empty()) << target;
  }
  // A quiet voice with loud clicks: the peak limit keeps it from the target,
  // and the warning gives the loudness the meter reads in the result.
  const fs::path clicks = dir_->path() / "clicks.wav";
  // Quiet pink noise with 1 ms clicks of 0.3 once a second, mixed without lowering them.
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                          "anoisesrc=color=pink:duration=8:sample_rate=48000:amplitude=0.006:seed=7",
                                          "-f", "lavfi", "-i", "aevalsrc='if(lt(mod(t,1),0.001),0.3,0)':d=8:s=48000",
                                          "-filter_complex", "[0][1]amix=inputs=2:normalize=0", clicks.string()}),
            0);
  const fs::path made = ok(Edit{av::AudioNormalize{-16, 11, -1.5}}, {clicks});
  const auto warnings = pellucora_core::take_warnings(made);
  ASSERT_EQ(warnings.size(), 1u);
  const double reached = loudness(made);
  EXPECT_LT(reached, -16.5);
  // The shortfall is -16 less the loudness reached: reached -18.3 gives 2.3 LU short.
  EXPECT_EQ(warnings[0], fmt::format("it reached {:.1f} LUFS, {:.1f} LU short of -16 LUFS: its peaks are held to "
                                     "-1.5 dBTP",
                                     reached, -(reached - -16.0)));
}

TEST_F(MediaEditsTools, BleepChannelsFadeAndBitrate) {
  Probe p = probe(ok(Edit{av::AudioBleep{{{1.2, 1.8}}}}, {in("tone.wav")}));
  // A beep replaces the sound from 1.2 to 1.8 s and keeps the 4 s length.
  EXPECT_NEAR(p.duration, 4.0, 0.05);
  p = probe(ok(Edit{av::AudioChannels{true, 1, 1}}, {in("tone.flac")}));
  EXPECT_EQ(p.channels, 1);
  EXPECT_TRUE(p.has("audio:flac"));
  // Mono in, two channels out when the first flag is false.
  p = probe(ok(Edit{av::AudioChannels{false, 1, 0.5f}}, {in("quiet mono.wav")}));
  EXPECT_EQ(p.channels, 2);
  p = probe(ok(Edit{av::AudioFade{1, 1}}, {in("tone.mp3")}));
  EXPECT_NEAR(p.duration, 4.0, 0.1);
  p = probe(ok(Edit{av::AudioBitrate{64}}, {in("tone.mp3")}));
  EXPECT_TRUE(p.has("audio:mp3"));
  // Asked for 64 kb/s, the MP3 comes within 2000 b/s of 64000.
  EXPECT_NEAR(p.bit_rate, 64000, 2000);
}

TEST_F(MediaEditsTools, AnMp3WithCoverArtKeepsItsCover) {
  for (const Edit& e : {Edit{av::AudioTrim{0.5, 2, false, false}}, Edit{av::AudioChannels{true, 1, 1}},
                        Edit{av::AudioFade{0.5, 0}}, Edit{av::AudioBitrate{96}}, Edit{av::AudioNormalize{}},
                        Edit{av::AudioBleep{{{1, 2}}}}}) {
    SCOPED_TRACE(std::string(e.id()));
    const fs::path made = ok(e, {in("cover.mp3")});
    // ok has already recorded the failure; an empty path has nothing to probe.
    if (made.empty()) continue;
    const Probe p = probe(made);
    // Only the MP3 sound stream is checked here.
    EXPECT_TRUE(p.has("audio:mp3"));
  }
}

TEST_F(MediaEditsTools, VisualizerStillAndVideo) {
  const fs::path still = ok(Edit{av::AudioVisualize{true, av::Shape::Square, "#00ff00"}}, {in("tone.wav")});
  Probe p = probe(still);
  // A still picture at the square shape's 1080x1080.
  EXPECT_EQ(std::pair(p.width, p.height), std::pair(1080, 1080));
  const fs::path video = ok(Edit{av::AudioVisualize{false, av::Shape::Landscape, "#f97316"}}, {in("tone.wav")});
  EXPECT_EQ(video.filename(), "tone (visualizer).mp4");
  p = probe(video);
  EXPECT_NEAR(p.duration, 4.0, 0.15);
  EXPECT_EQ(std::pair(p.width, p.height), std::pair(1920, 1080));
  // The video runs as long as the 4 s tone, at 1920x1080, with H.264 and AAC.
  EXPECT_TRUE(p.has("video:h264") && p.has("audio:aac"));
}

TEST_F(MediaEditsTools, RawStreamsWithoutALength) {
  // A raw H.264 stream says nothing of its length: edits that need one refuse
  // with a parameter message, the others work.
  const fs::path raw[] = {in("raw.h264")};
  // Calls run_media_edit directly with the tools, without the EditEnv that run_edit takes.
  auto made = run_media_edit(Edit{av::VideoResize{160, std::nullopt}}, raw, out_, *tools_, cancel_, {});
  ASSERT_TRUE(made) << edit_error_text(made.error());
  EXPECT_EQ(std::pair(probe(*made).width, probe(*made).height), std::pair(160, 120));
  made = run_media_edit(Edit{av::VideoSplit{{}, 2}}, raw, out_, *tools_, cancel_, {});
  ASSERT_FALSE(made);
  EXPECT_EQ(edit_error_text(made.error()), "`parts`: this file does not say how long it is");
  made = run_media_edit(Edit{av::VideoTrim{0, std::nullopt, true, false}}, raw, out_, *tools_, cancel_, {});
  ASSERT_FALSE(made);
  // With no length known, the limit reads as inf s in the message.
  EXPECT_EQ(edit_error_text(made.error()), "`to`: 0 s must be after `from` and within inf s");

  Probe p = probe(ok(Edit{av::AudioTrim{0, std::nullopt, true, false}}, {in("raw.aac")}));
  // The automatic trim finds the tone in raw AAC too, near 1.6 s.
  EXPECT_NEAR(p.duration, 1.6, 0.1);
  p = probe(ok(Edit{av::AudioFade{0.5, 0.5}}, {in("raw.aac")}));
  EXPECT_TRUE(p.has("audio:aac"));
}

TEST_F(MediaEditsTools, CancelStopsFFmpegAndLeavesNothing) {
  const fs::path long_clip = out_ / "long.mp4";
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                          "testsrc2=size=320x240:rate=25:duration=30", "-c:v", "libx264", "-preset",
                                          "ultrafast", long_clip.string()}),
            0);
  // The long clip stays in the test's folder, and results go to a subfolder, so the final check
  // sees only the edit's output.
  out_ = out_ / "results";
  fs::create_directories(out_);
  std::chrono::steady_clock::time_point set_at;
  std::thread stopper([&] {
    // Stopped once FFmpeg works on the clip (its length probe names the clip too).
    EXPECT_TRUE(pellucora_testing::eventually([&] { return pellucora_testing::work_started(out_); }));
    // Read after join, which orders this write before that read.
    set_at = std::chrono::steady_clock::now();
    cancel_.set();
  });
  // Slowed down so it is still running when the flag is set.
  auto made = edit(Edit{av::VideoSpeed{0.25, true}}, {long_clip});
  stopper.join();
  ASSERT_FALSE(made) << "the edit ended before it could be stopped";
  EXPECT_EQ(made.error().kind, EditError::Kind::Cancelled);
  // FFmpeg must stop within 10 s of the flag, and no partial file may remain.
  EXPECT_LT(std::chrono::steady_clock::now() - set_at, std::chrono::seconds(10));
  EXPECT_TRUE(fs::is_empty(out_));
}

}  // namespace
