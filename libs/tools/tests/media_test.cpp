// Reading FFmpeg's report of a file, and the shared FFmpeg argument lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pellucora/tools/media.hpp"

namespace {

using namespace pellucora_core;
using namespace pellucora_tools;
using Size = std::pair<std::uint32_t, std::uint32_t>;
using Args = std::vector<std::string>;

constexpr std::string_view kPhone =
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'phone.mov':\r\n"
    "  Duration: 00:01:02.50, start: 0.000000, bitrate: 17000 kb/s\r\n"
    "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, bt709), 1920x1080, 16000 kb/s, "
    "29.97 fps, 30 tbr, 600 tbn (default)\r\n"
    "    Side data:\r\n"
    "      displaymatrix: rotation of -90.00 degrees\r\n"
    "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, stereo, fltp, 128 kb/s (default)\r\n"
    "    Side data:\r\n"
    "      displaymatrix: rotation of 90.00 degrees\r\n"
    "At least one output file must be specified\r\n";

// The report ends its lines with CR LF and, after both streams, carries the line FFmpeg prints
// when it is given an input and no output; the parse has to get through both.
TEST(ParseMediaReport, PortraitPhoneVideo) {
  auto info = parse_media_report(kPhone);
  ASSERT_TRUE(info);
  // 00:01:02.50 is 0 h, 1 min and 2.50 s, so 60 + 2.5 = 62.5 seconds.
  EXPECT_EQ(info->duration, 62.5);
  EXPECT_EQ(info->rotation, 90u);  // the matrix after the sound stream is ignored
  // The report says 1920x1080, but the rotation is a quarter turn, so the pair comes back swapped
  // as 1080 by 1920.
  EXPECT_EQ(info->size, Size(1080, 1920));
  // The "29.97 fps" field is used here, not "30 tbr", even though both are on the line.
  EXPECT_EQ(info->frame_rate, 29.97);
  EXPECT_TRUE(info->has_video);
  EXPECT_TRUE(info->has_audio);
  EXPECT_EQ(info->audio_codec, std::optional<std::string>("aac"));
  EXPECT_EQ(info->sample_rate, 48000u);
  // "stereo" counts as 2 channels.
  EXPECT_EQ(info->channels, 2u);
}

// An mp3 with a cover image: the cover is reported as a Video stream marked "(attached pic)", and
// it must not make the file count as a video.
TEST(ParseMediaReport, CoverPictureIsNotVideo) {
  auto info = parse_media_report(
      "  Duration: 00:03:00.00, start: 0.025056, bitrate: 320 kb/s\n"
      "  Stream #0:0: Audio: mp3, 44100 Hz, stereo, fltp, 320 kb/s\n"
      "  Stream #0:1: Video: mjpeg (Baseline), yuvj420p(pc), 500x500 [SAR 1:1 DAR 1:1], 90k tbr, 90k tbn "
      "(attached pic)\n");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->has_video);
  EXPECT_TRUE(info->has_audio);
  // Because the picture stream is not taken as video, its 500x500 does not become the size either.
  EXPECT_FALSE(info->size);
  EXPECT_EQ(info->audio_codec, std::optional<std::string>("mp3"));
}

TEST(ParseMediaReport, ChannelLayouts) {
  struct Case {
    std::string_view layout;
    std::optional<std::uint32_t> channels;
  } cases[] = {{"mono", 1},      {"stereo", 2},    {"2.1", 3},         {"quad", 4},
               {"5.0(side)", 5}, {"5.1(side)", 6}, {"7.1", 8},         {"6 channels", 6},
               {"+3 channels", 3}, {"6.1", std::nullopt}, {" channels", std::nullopt}, {"x channels", std::nullopt}};
  for (const auto& c : cases) {
    // The report is a single Audio stream line with the layout as its third field. With no Input
    // or Duration line it still parses, because an audio stream was found.
    auto info = parse_media_report("Stream #0:0: Audio: pcm_s16le, 44100 Hz, " + std::string(c.layout) + ", s16\n");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->channels, c.channels) << c.layout;
  }
}

// Only the first video and first audio stream of input #0 are read. Stream #1:0 comes first but
// belongs to another input, and the later #0 streams of each kind are passed over.
TEST(ParseMediaReport, OnlyFirstStreamsAndInputZeroCount) {
  auto info = parse_media_report(
      "Stream #1:0: Video: h264, yuv420p, 640x480, 25 fps\n"
      "Stream #0:0: Video: h264 (avc1 / 0x31637661), yuv420p, 320x240, 10 tbr\n"
      "Stream #0:1: Video: h264, yuv420p, 1280x720, 60 fps\n"
      "Stream #0:2: Audio: opus, 48000 Hz, mono\n"
      "Stream #0:3: Audio: aac, 44100 Hz, stereo\n"
      "Stream #0:4: Data: none\n"
      "      displaymatrix: rotation of -90.00 degrees\n");
  ASSERT_TRUE(info);
  // 320x240 comes from #0:0. The 640x480 of input #1 and the 1280x720 of the second video stream
  // are not used.
  EXPECT_EQ(info->size, Size(320, 240));
  // #0:0 gives no fps, so its "10 tbr" supplies the rate.
  EXPECT_EQ(info->frame_rate, 10.0);
  // The displaymatrix line follows a Data stream, not the first video stream, so it does not set
  // the rotation.
  EXPECT_EQ(info->rotation, 0u);
  EXPECT_EQ(info->audio_codec, std::optional<std::string>("opus"));
  EXPECT_EQ(info->channels, 1u);
  // There is no Duration line, so no length.
  EXPECT_FALSE(info->duration);
}

// No stream line of either kind gives an error, not an empty MediaInfo.
TEST(ParseMediaReport, NothingFoundFails) {
  auto r = parse_media_report("/x/y.txt: Invalid data found when processing input\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(engine_error_message(r.error()), "FFmpeg failed: no audio or video in this file");
}

// A reader that took the file by its content and gave up on it names a
// damaged file, in its own words; a file no reader took, or one only guessed
// at by its name, stays one without audio or video.
TEST(ParseMediaReport, AReaderThatGaveUpNamesADamagedFile) {
  struct Case {
    std::string report;
    std::string message;
  };
  // In the first case the reader logs its own complaint before "error reading header", and the
  // message quotes that first complaint with the bracketed prefix removed. In the second case the
  // format was only detected with a low score, which by the comment above means it was guessed at
  // by name. So the following "moov atom not found" is not blamed on the file, while the same line
  // alone, in the third case, is.
  const std::vector<Case> cases = {
      {"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55d893005840] The 'keys' atom with the invalid key count: 4294967295\n"
       "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55d893005840] error reading header\n"
       "/x/keys.mov: Invalid data found when processing input\n",
       "FFmpeg failed: the file is damaged (The 'keys' atom with the invalid key count: 4294967295)"},
      {"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5598] Format mov,mp4,m4a,3gp,3g2,mj2 detected only with low score of 1, "
       "misdetection possible!\n[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5598] moov atom not found\n"
       "/x/cut.mp4: Invalid data found when processing input\n",
       "FFmpeg failed: no audio or video in this file"},
      {"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5598] moov atom not found\n"
       "/x/cut.mp4: Invalid data found when processing input\n",
       "FFmpeg failed: the file is damaged (moov atom not found)"},
      {"[mp3 @ 0x1] error reading header\n/x/a.mp3: Invalid data found when processing input\n",
       "FFmpeg failed: the file is damaged (error reading header)"},
      {"/x/y.txt: Invalid data found when processing input\n", "FFmpeg failed: no audio or video in this file"},
      {"Input #0, png_pipe, from '/x/y.mp4':\n  Duration: N/A\n[png @ 0x1] something\n",
       "FFmpeg failed: no audio or video in this file"},
  };
  for (const auto& c : cases) {
    auto r = parse_media_report(c.report);
    // The failing report is printed so the case that broke can be seen.
    ASSERT_FALSE(r) << c.report;
    EXPECT_EQ(engine_error_message(r.error()), c.message);
  }
}

TEST(DurationRule, Cases) {
  // Leading space and the trailing ", start: …" are tolerated: 60 + 2.50 = 62.5.
  EXPECT_EQ(parse_duration_text(" 00:01:02.50, start: 0.000000"), 62.5);
  EXPECT_EQ(parse_duration_text(" N/A, start: 0"), std::nullopt);
  // A length of zero is treated as unknown, the same as N/A.
  EXPECT_EQ(parse_duration_text(" 00:00:00.00, start: 0"), std::nullopt);
  // Only the first three fields count: 01:00:00 is 3600 s, and the extra ":99" adds nothing.
  EXPECT_EQ(parse_duration_text("01:00:00:99"), 3600.0);
  EXPECT_EQ(parse_duration_text("1:2"), std::nullopt);
  EXPECT_EQ(parse_duration_text("a:b:c"), std::nullopt);
  // An unreadable Duration line clears an earlier one.
  auto info = parse_media_report("Duration: 00:00:05.00\nDuration: N/A\nStream #0:0: Audio: aac\n");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->duration);
}

// The matrix angle is negated and brought into 0–359 after rounding. For example -90 gives 90; 90
// gives -90, which is 270; 450 gives -450, which is 270.
TEST(RotationRule, Cases) {
  EXPECT_EQ(rotation_from_matrix(-90), 90u);
  EXPECT_EQ(rotation_from_matrix(90), 270u);
  EXPECT_EQ(rotation_from_matrix(180), 180u);
  EXPECT_EQ(rotation_from_matrix(0), 0u);
  // 359.6 rounds up to 360, and that wraps to 0.
  EXPECT_EQ(rotation_from_matrix(-359.6), 0u);  // rounds to 360, which is 0
  EXPECT_EQ(rotation_from_matrix(450), 270u);
}

TEST(FfmpegFailure, LastNonBlankLineUncut) {
  // An empty error stream gives the fixed text "no output" rather than an empty message.
  EXPECT_EQ(ffmpeg_failure("").text, "no output");
  // Trailing blank and space-only lines are skipped and the chosen line's trailing spaces are
  // trimmed. Unlike the damaged-file message, the bracketed "[x @ 0x1]" prefix is kept.
  EXPECT_EQ(ffmpeg_failure("a\n[x @ 0x1] real problem  \n\n \n").text, "[x @ 0x1] real problem");
  EXPECT_EQ(ffmpeg_failure("\xff\n").text, "\xEF\xBF\xBD");
  EXPECT_EQ(ffmpeg_failure("x").tool, "FFmpeg");
  const std::string long_line(300, 'z');
  // A 300-character line comes back whole; the text is not cut to a length.
  EXPECT_EQ(ffmpeg_failure(long_line).text, long_line);
}

TEST(SummaryValue, FirstLineWithTheLabel) {
  constexpr std::string_view summary =
      "Integrated loudness:\n    I:         -23.4 LUFS\n    Threshold: -33.9 LUFS\n"
      "Loudness range:\n    LRA:         5.1 LU\n  Peak:   -1.2 dBFS\n    I:   7\n";
  // "I:" appears twice, and the first one, -23.4, wins over the 7 at the end. Leading indentation
  // before a label is skipped.
  EXPECT_EQ(summary_value(summary, "I:"), -23.4);
  EXPECT_EQ(summary_value(summary, "LRA:"), 5.1);
  // The label is matched at different indentations: "Peak:" has two spaces, the others four.
  EXPECT_EQ(summary_value(summary, "Peak:"), -1.2);
  EXPECT_EQ(summary_value(summary, "Missing:"), std::nullopt);
  // The first "I:" line decides. Its "n/a" gives no value, and the search does not go on to "I:
  // 5".
  EXPECT_EQ(summary_value("I: n/a\nI: 5\n", "I:"), std::nullopt);
  EXPECT_EQ(summary_value("I:\n", "I:"), std::nullopt);
}

// libx264 is chosen over h264_mf when both are present. With only h264_mf its quality mode is
// used, and with neither the mpeg4 encoder is the fallback. Every list ends with the same pixel
// format and movflags pair.
TEST(H264Args, PicksTheBestEncoder) {
  EXPECT_EQ(h264_args({"libx264", "h264_mf"}), (Args{"-c:v", "libx264", "-crf", "21", "-preset", "veryfast",
                                                      "-pix_fmt", "yuv420p", "-movflags", "+faststart"}));
  EXPECT_EQ(h264_args({"h264_mf"}), (Args{"-c:v", "h264_mf", "-rate_control", "quality", "-quality", "75",
                                          "-pix_fmt", "yuv420p", "-movflags", "+faststart"}));
  EXPECT_EQ(h264_args({}), (Args{"-c:v", "mpeg4", "-q:v", "3", "-pix_fmt", "yuv420p", "-movflags", "+faststart"}));
  // The number given to h264_mf_args becomes the last argument, as the "75" in the list above.
  EXPECT_EQ(h264_mf_args(5).back(), "5");
}

// The extension match is exact and lower-case: "MP3" and the empty extension both give no
// arguments.
TEST(AudioArgs, ByExtensionAndBySource) {
  EXPECT_EQ(audio_args_for_ext("mp3"), (Args{"-c:a", "libmp3lame", "-q:a", "2"}));
  EXPECT_EQ(audio_args_for_ext("ts"), (Args{"-c:a", "aac", "-b:a", "192k"}));
  EXPECT_EQ(audio_args_for_ext("mpeg"), (Args{"-c:a", "mp2", "-b:a", "192k"}));
  EXPECT_EQ(audio_args_for_ext("oga"), (Args{"-c:a", "libvorbis", "-q:a", "5"}));
  EXPECT_EQ(audio_args_for_ext("webm"), (Args{"-c:a", "libopus", "-b:a", "128k"}));
  EXPECT_EQ(audio_args_for_ext("wav"), (Args{"-c:a", "pcm_s16le"}));
  EXPECT_EQ(audio_args_for_ext("flac"), (Args{"-c:a", "flac"}));
  EXPECT_EQ(audio_args_for_ext("aif"), (Args{"-c:a", "pcm_s16be"}));
  EXPECT_EQ(audio_args_for_ext("asf"), (Args{"-c:a", "wmav2", "-b:a", "192k"}));
  EXPECT_TRUE(audio_args_for_ext("MP3").empty());
  EXPECT_TRUE(audio_args_for_ext("").empty());
  MediaInfo info;
  // A default MediaInfo has no audio, so the video is made with audio dropped.
  EXPECT_EQ(audio_args_for_video(info), Args{"-an"});
  info.has_audio = true;
  // Audio with no known codec is re-encoded with the shared AAC arguments.
  EXPECT_EQ(audio_args_for_video(info), aac_audio_args());
  info.audio_codec = "pcm_s16le";
  // pcm_s16le is not copied but re-encoded to AAC.
  EXPECT_EQ(audio_args_for_video(info), aac_audio_args());
  info.audio_codec = "eac3";
  // eac3 is kept as it is.
  EXPECT_EQ(audio_args_for_video(info), (Args{"-c:a", "copy"}));
}

TEST(LoudnessFilter, GainOrLoudnorm) {
  // The gain is target minus measured: -16 - (-20) = 4 dB. The peak then lands at -6 + 4 = -2,
  // which is under the true-peak limit of -1.5, so a plain volume change is used. With a peak of
  // -3 it would reach +1, above -1.5, so loudnorm is used instead.
  EXPECT_EQ(loudness_filter(-20, -6, -16, 11, -1.5), "volume=4.00dB");
  EXPECT_EQ(loudness_filter(-20, -3, -16, 11, -1.5), "loudnorm=I=-16:LRA=11:TP=-1.5");
  // The whole distance, however far: a quiet recording reaches the target.
  EXPECT_EQ(loudness_filter(-66, -80, -16, 11, -1.5), "volume=50.00dB");
  // The same 50 dB would lift a -50 peak to 0, over -1.5, so loudnorm is used.
  EXPECT_EQ(loudness_filter(-66, -50, -16, 11, -1.5), "loudnorm=I=-16:LRA=11:TP=-1.5");
  // A recording louder than the target is turned down: -16 - (-12.5) = -3.5 dB.
  EXPECT_EQ(loudness_filter(-12.5, -20, -16, 11, -1.5), "volume=-3.50dB");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An unreadable loudness gives a 0 dB gain, not loudnorm.
  EXPECT_EQ(loudness_filter(nan, -20, -16, 11, -1.5), "volume=0.00dB");
  // An unreadable peak cannot pass the peak check, so loudnorm is used.
  EXPECT_EQ(loudness_filter(-20, nan, -16, 11, -1.5), "loudnorm=I=-16:LRA=11:TP=-1.5");
}

TEST(WaveformCollector, ColumnsOfMinAndMax) {
  // Two channels by two frames: the four samples are interleaved, so channel 0 gets 0.5 and -0.5,
  // and channel 1 gets -0.1 and 0.2. Each column holds a (min, max) pair.
  Waveform w(2, 2);
  for (float s : {0.5f, -0.1f, -0.5f, 0.2f}) push_sample(w, s);  // one full column
  ASSERT_EQ(w.columns[0].size(), 1u);
  EXPECT_EQ(w.columns[0][0], std::make_pair(-0.5f, 0.5f));
  EXPECT_EQ(w.columns[1][0], std::make_pair(-0.1f, 0.2f));
  push_sample(w, std::nanf(""));
  push_sample(w, 0.3f);
  // The NaN and the 0.3 make one frame of the next column, which is still open.
  EXPECT_EQ(w.frames, 1u);
  flush_column(w);  // the last partial column
  // The NaN was skipped, so channel 0's minimum keeps its starting value of float max.
  EXPECT_EQ(w.columns[0][1].first, std::numeric_limits<float>::max());  // a NaN changes nothing
  EXPECT_EQ(w.columns[1][1], std::make_pair(0.3f, 0.3f));
  // Flushing closes the partial column and resets the frame count to 0.
  EXPECT_EQ(w.frames, 0u);
}

}  // namespace
