// Video and sound edits as a user runs them: the result's name on standard
// output, the result judged by ffprobe, and Ctrl+C in the middle of a long edit.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include <fstream>
#include <sstream>

#include "cli_support.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::in;
using cli_test::run;
using pellucora_testing::TempDir;

bool make_clip(const fs::path& out, int seconds, const std::string& size = "320x240") {
  return pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc2=size=" + size + ":rate=25:duration=" + std::to_string(seconds), "-f",
                                       "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds),
                                       "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
                                       out.string()}) == 0;
}

double duration_of(const fs::path& file) {
  cli_test::Options o;
  o.program = pellucora_testing::find_program("ffprobe");
  auto r = run({"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()}, o);
  return r.code == 0 ? std::stod(r.out) : -1;
}

/// A clip with keyframes every second and two chapters, 0-4 s and 4-8 s.
bool make_chaptered_clip(const fs::path& out, const fs::path& dir) {
  pellucora_testing::write_file(dir / "chapters.txt",
                                ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=4000\ntitle=One\n"
                                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=4000\nEND=8000\ntitle=Two\n");
  return pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc2=size=160x120:rate=25:duration=8", "-f", "lavfi", "-i",
                                       "sine=frequency=440:duration=8", "-i", (dir / "chapters.txt").string(),
                                       "-map", "0", "-map", "1", "-map_chapters", "2", "-c:v", "libx264", "-g", "25",
                                       "-preset", "ultrafast", "-c:a", "aac", "-shortest", out.string()}) == 0;
}

/// The container's length and its chapters' ends, as ffprobe reads them.
struct Timeline {
  double length = -1;
  std::vector<double> chapter_ends;
};

Timeline timeline_of(const fs::path& file) {
  cli_test::Options o;
  o.program = pellucora_testing::find_program("ffprobe");
  auto r = run({"-v", "error", "-show_entries", "format=duration:chapter=end_time", "-of", "default=nw=1",
                file.string()},
               o);
  Timeline t;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("duration=")) t.length = std::stod(line.substr(9));
    if (line.starts_with("end_time=")) t.chapter_ends.push_back(std::stod(line.substr(9)));
  }
  return t;
}

/// Whether a process whose command line names `needle` still runs.

TEST(CliMedia, TrimAndFramesAsAUserRunsThem) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  ASSERT_TRUE(make_clip(dir / "clip.mp4", 3));
  auto r = run({"video", "trim", "clip.mp4", "--from", "0.5", "--to", "2"}, in(dir));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "clip (trimmed).mp4\n");
  EXPECT_NEAR(duration_of(dir / "clip (trimmed).mp4"), 1.5, 0.1);

  r = run({"video", "frames", "clip.mp4", "--every", "1"}, in(dir));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "clip (frames)\n");
  EXPECT_TRUE(fs::is_regular_file(dir / "clip (frames)" / "clip-00050.png"));

  r = run({"video", "trim", "clip.mp4", "--from", "5"}, in(dir));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("`from`: 5 s is outside the file (3.000 s long)"), std::string::npos) << r.err;
}

/// "codec_type,codec_name" of each stream, one per line, as ffprobe reads them.
std::string streams_of(const fs::path& file) {
  cli_test::Options o;
  o.program = pellucora_testing::find_program("ffprobe");
  auto r = run({"-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0", file.string()}, o);
  return r.out;
}

// The sound edits take videos: the picture is copied as it is, the container kept.
TEST(CliMedia, SoundEditsOnAVideoKeepItsPicture) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  ASSERT_TRUE(make_clip(dir / "talk.mov", 2));
  const std::string before = streams_of(dir / "talk.mov");
  ASSERT_NE(before.find("h264,video"), std::string::npos) << before;
  struct Case {
    std::vector<std::string> args;
    std::string made;
  } cases[] = {
      {{"audio", "normalize", "talk.mov"}, "talk (normalized).mov"},
      {{"audio", "bleep", "talk.mov", "--at", "0.5-1"}, "talk (bleeped).mov"},
      // The clip's sound is mono: made stereo, as a change must.
      {{"audio", "channels", "talk.mov", "--stereo"}, "talk (stereo).mov"},
      {{"audio", "fade", "talk.mov", "--fade-in", "0.5"}, "talk (faded).mov"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, in(dir));
    EXPECT_EQ(r.code, 0) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, c.made + "\n");
    const std::string after = streams_of(dir / c.made);
    EXPECT_NE(after.find("h264,video"), std::string::npos) << c.made << ": " << after;
    EXPECT_NE(after.find(",audio"), std::string::npos) << c.made << ": " << after;
  }
  // What an edit does not take is said in the command's own words.
  pellucora_testing::write_file(dir / "notes.txt", "x");
  auto refused = run({"audio", "normalize", "notes.txt"}, in(dir));
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("notes.txt: audio normalize works on sound and video files"), std::string::npos)
      << refused.err;
  auto picture = run({"image", "resize", "talk.mov", "--percent", "50"}, in(dir));
  EXPECT_NE(picture.err.find("talk.mov: image resize works on picture files"), std::string::npos) << picture.err;
}

// The length a player shows is the container's, which reaches to the last
// chapter's end: edits that change the timeline must not keep the old chapters.
TEST(CliMedia, EditsThatChangeTheTimelineCarryNoChapterBeyondTheEnd) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  ASSERT_TRUE(make_chaptered_clip(dir / "clip.mp4", dir.path()));
  ASSERT_NEAR(timeline_of(dir / "clip.mp4").length, 8.0, 0.1);
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-i", (dir / "clip.mp4").string(), "-map", "0:a",
                                          "-c", "copy", (dir / "clip.m4a").string()}),
            0);
  ASSERT_EQ(timeline_of(dir / "clip.m4a").chapter_ends.size(), 2u);
  struct Case {
    std::vector<std::string> args;
    std::string made;
    double length;
  } cases[] = {
      {{"video", "trim", "clip.mp4", "--from", "2", "--to", "5.5"}, "clip (trimmed).mp4", 3.5},
      {{"video", "trim", "clip.mp4", "--from", "2", "--to", "5.5", "--fast"}, "clip (trimmed) 2.mp4", 3.5},
      {{"video", "speed", "clip.mp4", "--factor", "2"}, "clip (2x).mp4", 4.0},
      {{"audio", "trim", "clip.m4a", "--from", "1", "--to", "3"}, "clip (trimmed).m4a", 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    auto r = run(c.args, in(dir));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.made + "\n");
    const Timeline t = timeline_of(dir / c.made);
    EXPECT_NEAR(t.length, c.length, 0.1);
    for (double end : t.chapter_ends) EXPECT_LE(end, c.length + 0.1);
  }
  // A trim keeps the chapters that fall in the span, shifted to it.
  EXPECT_EQ(timeline_of(dir / "clip (trimmed).mp4").chapter_ends, (std::vector<double>{2.0, 3.5}));
}

TEST(CliMedia, SplitTakesItsPointsInAnyOrder) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  ASSERT_TRUE(make_chaptered_clip(dir / "clip.mp4", dir.path()));
  auto r = run({"video", "split", "clip.mp4", "--at", "7,2.5"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "clip (clips)\n");
  std::vector<fs::path> parts(fs::directory_iterator(dir / "clip (clips)"), {});
  std::sort(parts.begin(), parts.end());
  ASSERT_EQ(parts.size(), 3u);
  const double lengths[] = {2.5, 4.5, 1.0};
  for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_NEAR(duration_of(parts[i]), lengths[i], 0.15) << parts[i];
}

TEST(CliMedia, CtrlCStopsFFmpegAtOnceAndLeavesNothing) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  ASSERT_TRUE(make_clip(dir / "long.mp4", 60, "640x360"));
  auto options = in(dir);
  std::chrono::steady_clock::time_point signalled;
  options.while_running = [&](pid_t pid) {
    // FFmpeg has started once its temporary output appears.
    ASSERT_TRUE(pellucora_testing::eventually([&] { return pellucora_testing::work_started(dir.path()); }));
    signalled = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
  };
  auto r = run({"video", "speed", "long.mp4", "--factor", "0.5"}, options);
  // At once: well within the minute the slowed-down clip would take, even on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_EQ(r.out, "");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::erase(left, "long.mp4");
  std::erase(left, "data");
  EXPECT_EQ(left, std::vector<std::string>{}) << "nothing under the final name, no temporary file";
  EXPECT_EQ(pellucora_testing::processes_mentioning((dir / "long.mp4").string()), 0) << "FFmpeg is stopped with the run";
}

}  // namespace

namespace {

/// ffprobe's JSON of a file's format and streams (and chapters).
nlohmann::json probe_json(const fs::path& file) {
  cli_test::Options o;
  o.program = pellucora_testing::find_program("ffprobe");
  auto r = run({"-v", "error", "-of", "json", "-show_format", "-show_streams", "-show_chapters", file.string()}, o);
  return nlohmann::json::parse(r.out, nullptr, false);
}

double number_of(const nlohmann::json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? std::stod(j[key].get<std::string>()) : -1;
}

}  // namespace

// A copied trim starts at the key frame before the asked start (here 0 s for
// a cut from 2 s): the chapters follow the content that was kept.
TEST(CliMedia, AFastTrimMovesChaptersByTheRealCut) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  pellucora_testing::write_file(dir / "chapters.txt",
                                ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=3000\ntitle=Intro\n"
                                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=3000\nEND=7000\ntitle=Middle\n"
                                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=7000\nEND=10000\ntitle=End\n");
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                          "testsrc2=size=160x120:rate=25:duration=10", "-f", "lavfi", "-i",
                                          "sine=frequency=440:duration=10", "-i", (dir / "chapters.txt").string(),
                                          "-map", "0", "-map", "1", "-map_chapters", "2", "-c:v", "libx264", "-g",
                                          "250", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
                                          (dir / "clip.mp4").string()}),
            0);
  auto r = run({"video", "trim", "clip.mp4", "--from", "2", "--to", "8", "--fast"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  const auto doc = probe_json(dir / "clip (trimmed).mp4");
  // 0 to 8 s of the input were kept, so the chapters stay where they were.
  EXPECT_NEAR(number_of(doc["format"], "duration"), 8.0, 0.1);
  std::vector<std::pair<double, double>> chapters;
  for (const auto& c : doc["chapters"]) chapters.emplace_back(number_of(c, "start_time"), number_of(c, "end_time"));
  ASSERT_EQ(chapters.size(), 3u) << doc["chapters"].dump();
  const std::pair<double, double> expected[] = {{0, 3}, {3, 7}, {7, 8}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(chapters[i].first, expected[i].first, 0.01) << i;
    EXPECT_NEAR(chapters[i].second, expected[i].second, 0.01) << i;
  }
}

// Each clip is as long as its streams, starts at 0, and the clips together
// hold the input's picture and sound, with nothing lost at the cuts.
TEST(CliMedia, SplitClipsAddUpToTheInput) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  ASSERT_TRUE(make_clip(dir / "clip.mp4", 8, "160x120"));
  const auto input = probe_json(dir / "clip.mp4");
  double input_sound = -1;
  for (const auto& s : input["streams"])
    if (s["codec_type"] == "audio") input_sound = number_of(s, "duration");
  ASSERT_GT(input_sound, 7.9);
  auto r = run({"video", "split", "clip.mp4", "--at", "2.5,7"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<fs::path> parts(fs::directory_iterator(dir / "clip (clips)"), {});
  std::sort(parts.begin(), parts.end());
  ASSERT_EQ(parts.size(), 3u);
  double picture = 0, sound = 0;
  for (const auto& part : parts) {
    SCOPED_TRACE(part.filename().string());
    const auto doc = probe_json(part);
    double longest = 0;
    for (const auto& s : doc["streams"]) {
      const double d = number_of(s, "duration");
      longest = std::max(longest, d);
      (s["codec_type"] == "video" ? picture : sound) += d;
      if (s["codec_type"] == "video") EXPECT_NEAR(number_of(s, "start_time"), 0.0, 0.001);
    }
    // At most the part of one sound frame (1024 samples) past the picture.
    EXPECT_NEAR(number_of(doc["format"], "duration"), longest, 0.025);
  }
  EXPECT_NEAR(picture, 8.0, 0.05);
  EXPECT_NEAR(sound, input_sound, 0.03);
}

namespace {

/// A short test picture with sound at `rate` frames a second; `setpts`, when
/// given, retimes the frames, and they are then kept at their own times.
bool make_rated_clip(const fs::path& out, int rate, double seconds, const std::string& setpts = "") {
  std::vector<std::string> args{
      "ffmpeg", "-v",    "error", "-y",
      "-f",     "lavfi", "-i",    fmt::format("testsrc=size=96x64:rate={}:duration={}", rate, seconds),
      "-f",     "lavfi", "-i",    fmt::format("sine=frequency=440:duration={}", seconds)};
  if (!setpts.empty()) args.insert(args.end(), {"-vf", "setpts=" + setpts, "-fps_mode", "vfr"});
  args.insert(args.end(),
              {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", out.string()});
  return pellucora_testing::run_quiet(args) == 0;
}

/// A clip's picture: its length and frame rate.
struct Picture {
  double length = -1;
  double rate = 0;
};

Picture picture_of(const fs::path& file) {
  Picture p;
  const auto doc = probe_json(file);
  for (const auto& s : doc["streams"]) {
    if (s["codec_type"] != "video") continue;
    p.length = number_of(s, "duration");
    const std::string rate = s.value("r_frame_rate", "0/1");
    const auto slash = rate.find('/');
    p.rate = std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1));
  }
  return p;
}

}  // namespace

// Every asked cut, on the frame grid or between two frames, makes a clip that
// starts at the first frame at or after it: the clips' picture lengths add up
// to where each one starts in the input. Times given to FFmpeg with three
// decimals lost the cuts that fell between frames, and the run said nothing.
TEST(CliMedia, SplitMakesAClipAtEveryCutForEveryFrameRate) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  struct Case {
    std::string name;
    int rate;
    double seconds;
    std::string setpts;
    std::vector<std::string> args;
    std::vector<double> cuts;
  } cases[] = {
      {"24", 24, 2, "", {"--parts", "5"}, {0.4, 0.8, 1.2, 1.6}},
      {"25", 25, 2, "", {"--at", "1.3333,0.77"}, {0.77, 1.3333}},
      {"30", 30, 2, "", {"--parts", "3"}, {2.0 / 3, 4.0 / 3}},
      {"60", 60, 1.5, "", {"--parts", "7"}, {1.5 / 7, 3.0 / 7, 4.5 / 7, 6.0 / 7, 7.5 / 7, 9.0 / 7}},
      // Frames 1/30 s apart, then 1/20 s apart from the 21st.
      {"variable", 30, 2, "'(N+if(gte(N,20),(N-20)/2,0))/30/TB'", {"--parts", "4"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(make_rated_clip(dir / "clip.mp4", c.rate, c.seconds, c.setpts));
    std::vector<double> cuts = c.cuts;
    if (cuts.empty()) {
      const double length = picture_of(dir / "clip.mp4").length;
      ASSERT_GT(length, 2.0);
      for (int k = 1; k < 4; ++k) cuts.push_back(length * k / 4);
    }
    std::vector<std::string> args{"video", "split", "clip.mp4"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args, in(dir));
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<fs::path> clips(fs::directory_iterator(dir / "clip (clips)"), {});
    std::sort(clips.begin(), clips.end());
    ASSERT_EQ(clips.size(), cuts.size() + 1);
    double start = 0;
    for (std::size_t i = 0; i < clips.size(); ++i) {
      const Picture p = picture_of(clips[i]);
      ASSERT_GT(p.rate, 0) << clips[i];
      if (i > 0) {
        // The first frame at or after the cut: not before it, and less than
        // a frame after it.
        EXPECT_GE(start, cuts[i - 1] - 1e-4) << clips[i];
        EXPECT_LT(start, cuts[i - 1] + 1 / p.rate - 1e-4) << clips[i];
      }
      start += p.length;
    }
  }
}

// The container's length runs one frame past the last picture's start: a cut
// in between would start a clip without a picture. It is refused before any
// work, in the words of a cut past the end; a cut on the last frame makes a
// clip of that one frame.
TEST(CliMedia, SplitCutsAfterTheLastFrameAreRefused) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  ASSERT_TRUE(make_rated_clip(dir / "clip.mp4", 30, 2));  // the 60th frame starts at 1.9667 s
  for (const char* at : {"1.99", "2"}) {
    SCOPED_TRACE(at);
    auto r = run({"video", "split", "clip.mp4", "--at", std::string("1,") + at}, in(dir));
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(fmt::format("`at`: {} s is not inside the video (its last frame starts at 1.966 s)", at)),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "clip (clips)"));
  }
  auto r = run({"video", "split", "clip.mp4", "--at", "1.966"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<fs::path> clips(fs::directory_iterator(dir / "clip (clips)"), {});
  std::sort(clips.begin(), clips.end());
  ASSERT_EQ(clips.size(), 2u);
  const Picture last = picture_of(clips[1]);
  ASSERT_GT(last.rate, 0);
  EXPECT_NEAR(last.length, 1 / last.rate, 1e-3);
}

// A change of channels that changes nothing is refused, as a speed of 1 is,
// and nothing is made; one that changes something runs.
TEST(CliMedia, ChannelsAlreadyAsAskedAreRefused) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-ac", "2",
                                          "-c:a", "libmp3lame", (dir / "two.mp3").string()}),
            0);
  ASSERT_EQ(pellucora_testing::run_quiet(
                {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", (dir / "one.wav").string()}),
            0);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"audio", "channels", "two.mp3", "--stereo"}, "it is already stereo"},
      {{"audio", "channels", "one.wav", "--mono"}, "it is already mono"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    auto r = run(c.args, in(dir));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  auto names = pellucora_testing::names_in(dir.path());
  std::erase(names, "data");
  EXPECT_EQ(names, (std::vector<std::string>{"one.wav", "two.mp3"})) << "nothing was made";
  auto quieter = run({"audio", "channels", "two.mp3", "--stereo", "--left", "0.5"}, in(dir));
  EXPECT_EQ(quieter.code, 0) << quieter.err;
  EXPECT_EQ(quieter.out, "two (stereo).mp3\n");
}
