// The FFmpeg command lines of the video and sound edits, from made-up probe
// facts: golden argument vectors, and the order of the checks (which decides
// the message a user sees).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "pellucora/ops/media_edits.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_ops;
using pellucora_tools::MediaInfo;
namespace fs = std::filesystem;

// Checks the FFmpeg command lines that media_edit_job builds for the video and sound edits, using
// probe facts made by hand instead of real files. The helpers build one-stream MediaInfo values,
// wrap them in MediaFacts and flatten argument vectors and errors to strings, so each case table
// compares plain text. One table pins the full argument vector, suffix, extension and length of
// each accepted edit. A second table pins the exact message of each refused edit, where the order
// of the checks decides which message wins. Smaller tests cover edges, capability fallbacks,
// subtitle paths and the filter and parameter helpers. kCaps lists the capabilities of a full
// FFmpeg build; tests that leave entries out see fallbacks or refusals.
const std::vector<std::string> kCaps = {"libx264", "aac", "filter:subtitles"};
// The libx264 encoder options that each re-encoding golden expects after its filters; without
// libx264 in the capabilities they become mpeg4 options instead.
const std::string kVideo = "-c:v libx264 -crf 21 -preset veryfast -pix_fmt yuv420p -movflags +faststart";

// Builds a probe of a 25 fps file with a picture: 1920x1080, 10 s and stereo aac at 44100 Hz by
// default. Passing std::nullopt as the codec gives a file with no sound whose channels and sample
// rate stay unset. Passing std::nullopt as the length gives a file that does not say how long it
// is.
MediaInfo video(std::uint32_t w = 1920, std::uint32_t h = 1080, std::optional<double> d = 10.0,
                std::optional<std::string> codec = "aac") {
  MediaInfo i;
  i.duration = d;
  i.frame_rate = 25;
  i.size = std::pair{w, h};
  i.has_video = true;
  i.has_audio = codec.has_value();
  i.audio_codec = codec;
  if (codec) {
    i.channels = 2;
    i.sample_rate = 44100;
  }
  return i;
}

// Builds a probe of a sound-only pcm_s16le file with no picture size or frame rate; channel count
// and sample rate are given so mono and other rates can be tested.
MediaInfo sound(std::optional<double> d = 10.0, std::uint32_t channels = 2, std::uint32_t rate = 44100) {
  MediaInfo i;
  i.duration = d;
  i.has_audio = true;
  i.audio_codec = "pcm_s16le";
  i.channels = channels;
  i.sample_rate = rate;
  return i;
}

// Wraps a single probe, leaving loudness, peaks and last_frame at their defaults so that each case
// sets only the facts it tests.
MediaFacts facts_of(MediaInfo info) {
  MediaFacts f;
  f.infos = {std::move(info)};
  return f;
}

// Joins with single spaces and no leading space, so an empty vector gives "" and the goldens can
// be written as one command line.
std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

// Adds the numeric error kind in brackets to each error except BadParameter, so "no picture in
// this file [3]" also pins the kind. Parameter errors already name their field in backticks.
std::string error_text(const EditError& e) {
  return edit_error_text(e) + (e.kind == EditError::Kind::BadParameter ? "" : " [" + std::to_string(int(e.kind)) + "]");
}

// One accepted edit: the single input path, the expected arguments with the {in} and {out}
// placeholders left unexpanded, the suffix added to the output name, the output extension, and the
// output length in seconds or std::nullopt when it cannot be known.
struct JobCase {
  std::string name;
  Edit edit;
  MediaFacts facts;
  std::string input;
  std::string args;
  std::string suffix;
  std::string ext;
  std::optional<double> duration;
};

// Each case must be accepted; the first failing ASSERT ends the whole test, so later cases are not
// run.
TEST(MediaEditJob, GoldenArgumentVectors) {
  // This measurement with the default targets expects a plain volume gain of 7.00 dB; loud_video,
  // with other values and explicit targets, expects a loudnorm filter instead.
  MediaFacts loud = facts_of(sound());
  loud.loudness = LoudnessMeasurement{-23.0, 5.0, -10.0, -33.0};
  MediaFacts loud_video = facts_of(video());
  loud_video.loudness = LoudnessMeasurement{-20.0, 5.0, -1.0, -30.0};
  // 400 peak columns over 4 s make 0.01 s a column, so columns 100 to 299 are loud from 1.00 s to
  // 3.00 s. The automatic trim golden expects 0.950 to 3.050, a 0.05 s margin each side and 2.1 s
  // long.
  MediaFacts peaks = facts_of(sound(4.0));
  peaks.peaks.assign(400, PeakColumn{});
  for (std::size_t i = 100; i < 300; ++i) peaks.peaks[i] = {-0.5f, 0.5f};
  // A 4 s picture with no sound: the join golden fills its place with anullsrc for 4.000 s, and
  // other cases expect -an.
  MediaInfo silent = video(1280, 720, 4.0, std::nullopt);
  MediaInfo other_size = video(640, 480, 6.0, "mp3");
  // Three inputs of different sizes, rates and sound: the golden shows the join settling on
  // 1920x1080 and fps=60.000 from an odd 1921x1081 first input at 120 fps, and a length of 10 + 4
  // + 6 = 20 s.
  MediaFacts three;
  three.infos = {video(1921, 1081, 10.0), silent, other_size};
  three.infos[0].frame_rate = 120;

  // Worked numbers the goldens pin: a crop of {11,7,1,301} turned 90 and scaled to 1081x1351
  // becomes crop=2:300:10:6 and scale=1080:1350; speed 4 with pitch kept splits into
  // atempo=2,atempo=2.0000 and lasts 10/4 = 2.5 s; speed 1.25 without it sets the rate to 44100 x
  // 1.25 = 55125; cuts {3.25, 2, 3.25} become 2 and 3.25; a 1001-wide resize of 2000x1000 gives
  // 1002x502; a redact box with no end runs to 10.000; a fade-out of 2 s on 10 s uses
  // (10.000-t)/2.000; an unknown length leaves the duration empty.
  const std::vector<JobCase> cases = {
      {"trim exact", Edit{av::VideoTrim{2, 5.5, true, true}}, facts_of(video()), "a.mov",
       "-ss 2.000 -to 5.500 -i {in} " + kVideo + " -c:a copy -t 3.500 {out}", " (trimmed)", "mp4", 3.5},
      {"trim exact without sound", Edit{av::VideoTrim{0, std::nullopt, true, false}}, facts_of(video()), "a.mov",
       "-ss 0.000 -to 10.000 -i {in} " + kVideo + " -an -t 10.000 {out}", " (trimmed)", "mp4", 10.0},
      {"trim copy", Edit{av::VideoTrim{1, 2, false, true}}, facts_of(video()), "a.MKV",
       "-ss 1.000 -to 2.000 -i {in} -map 0:v:0 -map 0:a? -c copy -avoid_negative_ts make_zero -t 1.000 {out}",
       " (trimmed)", "mkv", 1.0},
      {"trim copy, picture only", Edit{av::VideoTrim{1, 2, false, false}}, facts_of(video()), "a.mp4",
       "-ss 1.000 -to 2.000 -i {in} -map 0:v:0 -c copy -avoid_negative_ts make_zero -t 1.000 {out}", " (trimmed)",
       "mp4", 1.0},
      {"trim with an unknown length", Edit{av::VideoTrim{1, 4, true, true}},
       facts_of(video(1920, 1080, std::nullopt, "opus")), "a.webm",
       "-ss 1.000 -to 4.000 -i {in} " + kVideo + " -c:a copy -t 3.000 {out}", " (trimmed)", "mp4", 3.0},
      {"crop odd sides, turned, scaled", Edit{av::VideoCrop{{11, 7, 1, 301}, 90, picture::Size{1081, 1351}}},
       facts_of(video(1920, 1080, 10.0, "pcm_s16le")), "a.mp4",
       "-i {in} -vf crop=2:300:10:6,transpose=1,scale=1080:1350:flags=lanczos,setsar=1 " + kVideo +
           " -c:a aac -b:a 192k {out}",
       " (cropped)", "mp4", 10.0},
      {"crop whole frame, half turn", Edit{av::VideoCrop{{0, 0, 1920, 1080}, 180, std::nullopt}}, facts_of(video()),
       "a.mp4", "-i {in} -vf crop=1920:1080:0:0,transpose=1,transpose=1 " + kVideo + " -c:a copy {out}", " (cropped)",
       "mp4", 10.0},
      {"crop turned back", Edit{av::VideoCrop{{0, 0, 100, 100}, 270, std::nullopt}}, facts_of(silent), "a.mp4",
       "-i {in} -vf crop=100:100:0:0,transpose=2 " + kVideo + " -an {out}", " (cropped)", "mp4", 4.0},
      {"speed keeping pitch", Edit{av::VideoSpeed{4, true}}, facts_of(video()), "a.mp4",
       "-i {in} -filter:v setpts=PTS/4.0000 " + kVideo +
           " -filter:a atempo=2,atempo=2.0000 -c:a aac -b:a 192k -map_chapters -1 {out}",
       " (4x)", "mp4", 2.5},
      {"speed with pitch", Edit{av::VideoSpeed{1.25, false}}, facts_of(video()), "a.mp4",
       "-i {in} -filter:v setpts=PTS/1.2500 " + kVideo +
           " -filter:a asetrate=55125,aresample=44100 -c:a aac -b:a 192k -map_chapters -1 {out}",
       " (1.25x)", "mp4", 8.0},
      {"slow, no sound", Edit{av::VideoSpeed{0.5, true}}, facts_of(silent), "a.mp4",
       "-i {in} -filter:v setpts=PTS/0.5000 " + kVideo + " -an -map_chapters -1 {out}", " (0.5x)", "mp4", 8.0},
      {"split in parts", Edit{av::VideoSplit{{}, 2}}, facts_of(video()), "a.mp4",
       "-i {in} -map 0:v:0 -map 0:a? -c:v libx264 -crf 21 -preset veryfast -pix_fmt yuv420p -bf 0 -c:a aac "
       "-b:a 192k -force_key_frames expr:gte(t,5.000000-0.0000005)*eq(n_forced,0) -f segment -segment_times 5.000000 "
       "-segment_time_delta 0.000001 -reset_timestamps 1 "
       "-avoid_negative_ts disabled {out}",
       " (clips)", "mp4", 10.0},
      {"split at points, unsorted and repeated", Edit{av::VideoSplit{{3.25, 2, 3.25}, std::nullopt}}, facts_of(silent),
       "a.mp4",
       "-i {in} -map 0:v:0 -map 0:a? -c:v libx264 -crf 21 -preset veryfast -pix_fmt yuv420p -bf 0 -an "
       "-force_key_frames expr:gte(t,2.000000-0.0000005)*eq(n_forced,0)+gte(t,3.250000-0.0000005)*eq(n_forced,1) "
       "-f segment -segment_times 2.000000,3.250000 -segment_time_delta 0.000001 -reset_timestamps 1 "
       "-avoid_negative_ts disabled {out}",
       " (clips)", "mp4", 4.0},
      {"resize rounds up to even", Edit{av::VideoResize{1001, std::nullopt}}, facts_of(video(2000, 1000)), "a.mp4",
       "-i {in} -vf scale=1002:502:flags=lanczos " + kVideo + " -c:a copy {out}", " (resized)", "mp4", 10.0},
      {"resize inside both", Edit{av::VideoResize{1280, 1280}}, facts_of(video(1080, 1920)), "a.mp4",
       "-i {in} -vf scale=720:1280:flags=lanczos " + kVideo + " -c:a copy {out}", " (resized)", "mp4", 10.0},
      {"mute", Edit{av::VideoMute{}}, facts_of(video()), "a.MOV", "-i {in} -map 0:v -c copy {out}", " (no sound)",
       "mov", 10.0},
      {"redact painted",
       Edit{av::VideoRedact{{{10, 20, 30, 40, 1.5, 3.0}, {0, 0, 8, 8, 0, std::nullopt}}, false, "#FF0000"}},
       facts_of(video()), "a.mp4",
       "-i {in} -filter_complex "
       "[0:v]drawbox=x=10:y=20:w=30:h=40:color=0xff0000@1:t=fill:enable='between(t,1.500,3.000)',"
       "drawbox=x=0:y=0:w=8:h=8:color=0xff0000@1:t=fill:enable='between(t,0.000,10.000)'[v] -map [v] -map 0:a? " +
           kVideo + " -c:a copy {out}",
       " (redacted)", "mp4", 10.0},
      {"redact blurred", Edit{av::VideoRedact{{{10, 20, 30, 40, 1, 2}}, true, "#000000"}}, facts_of(video()), "a.mp4",
       "-i {in} -filter_complex "
       "[0:v]split=2[base][c0];[c0]crop=30:40:10:20,gblur=sigma=32.0[k0];"
       "[base][k0]overlay=10:20:enable='between(t,1.000,2.000)'[v] -map [v] -map 0:a? " +
           kVideo + " -c:a copy {out}",
       " (redacted)", "mp4", 10.0},
      {"join three", Edit{av::VideoJoin{}}, three, "/m/a.mp4",
       "-i /m/a.mp4 -i /m/b.mp4 -i /m/c.mp4 -filter_complex "
       "[0:v]scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1,"
       "fps=60.000,format=yuv420p[v0];[0:a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a0];"
       "[1:v]scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1,"
       "fps=60.000,format=yuv420p[v1];anullsrc=r=48000:cl=stereo,atrim=duration=4.000[a1];"
       "[2:v]scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1,"
       "fps=60.000,format=yuv420p[v2];[2:a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a2];"
       "[v0][a0][v1][a1][v2][a2]concat=n=3:v=1:a=1[v][a] -map [v] -map [a] " +
           kVideo + " -c:a aac -b:a 192k -map_chapters 0 {out}",
       " (joined)", "mp4", 20.0},
      {"sound trim by hand", Edit{av::AudioTrim{1, 2.5, false, true}}, facts_of(sound()), "a.mp3",
       "-ss 1.000 -to 2.500 -i {in} -af silenceremove=stop_periods=-1:stop_threshold=-50dB:stop_silence=0.5 "
       "-c:a libmp3lame -q:a 2 -map_chapters -1 {out}",
       " (trimmed)", "mp3", 1.5},
      {"sound trim of a video's sound", Edit{av::AudioTrim{0, 1, false, false}}, facts_of(video()), "a.m4a",
       "-ss 0.000 -to 1.000 -i {in} -c:v copy -c:a aac -b:a 192k -t 1.000 {out}", " (trimmed)", "m4a", 1.0},
      {"sound trim automatic", Edit{av::AudioTrim{0, std::nullopt, true, false}}, peaks, "a.FLAC",
       "-ss 0.950 -to 3.050 -i {in} -c:a flac -t 2.100 {out}", " (trimmed)", "flac", 2.1},
      {"normalize with a gain", Edit{av::AudioNormalize{}}, loud, "a.wav",
       "-i {in} -af volume=7.00dB -ar 44100 -c:a pcm_s16le {out}", " (normalized)", "wav", 10.0},
      {"normalize with loudnorm", Edit{av::AudioNormalize{-14, 7, -1}}, loud_video, "a.ogg",
       "-i {in} -c:v copy -af loudnorm=I=-14:LRA=7:TP=-1 -ar 44100 -c:a libvorbis -q:a 5 {out}", " (normalized)", "ogg",
       10.0},
      {"bleep mono", Edit{av::AudioBleep{{{1, 2}, {5.5, 6}}}}, facts_of(sound(10.0, 1, 22050)), "a.wav",
       "-i {in} -filter_complex "
       "[0:a]aformat=channel_layouts=mono,volume=0:enable='between(t,1.000,2.000)+between(t,5.500,6.000)'[muted];"
       "sine=frequency=1000:sample_rate=22050,aformat=channel_layouts=mono,volume=2.4,"
       "volume=0:enable='not(between(t,1.000,2.000)+between(t,5.500,6.000))'[tone];"
       "[muted][tone]amix=inputs=2:duration=first:normalize=0[out] -map [out] -ar 22050 -c:a pcm_s16le {out}",
       " (bleeped)", "wav", 10.0},
      {"bleep of a video's sound keeps the picture", Edit{av::AudioBleep{{{1, 2}}}}, facts_of(video()), "a.mov",
       "-i {in} -filter_complex "
       "[0:a]aformat=channel_layouts=stereo,volume=0:enable='between(t,1.000,2.000)'[muted];"
       "sine=frequency=1000:sample_rate=44100,aformat=channel_layouts=stereo,volume=2.4,"
       "volume=0:enable='not(between(t,1.000,2.000))'[tone];"
       "[muted][tone]amix=inputs=2:duration=first:normalize=0[out] -map 0:v:0 -c:v copy -map [out] -ar 44100 "
       "-c:a aac -b:a 192k {out}",
       " (bleeped)", "mov", 10.0},
      {"mono mix", Edit{av::AudioChannels{true, 1, 1}}, facts_of(sound()), "a.opus",
       "-i {in} -c:v copy -af aformat=channel_layouts=stereo,pan=mono|c0=0.500*c0+0.500*c1 -c:a libopus -b:a 128k "
       "{out}",
       " (mono)", "opus", 10.0},
      {"stereo levels", Edit{av::AudioChannels{false, 0.25f, 2}}, facts_of(sound()), "a.aiff",
       "-i {in} -c:v copy -af aformat=channel_layouts=stereo,pan=stereo|c0=0.250*c0|c1=2.000*c1 -c:a pcm_s16be {out}",
       " (stereo)", "aiff", 10.0},
      {"stereo of mono", Edit{av::AudioChannels{false, 1, 1}}, facts_of(sound(10.0, 1)), "a.wav",
       "-i {in} -c:v copy -af aformat=channel_layouts=stereo,pan=stereo|c0=1.000*c0|c1=1.000*c1 -c:a pcm_s16le {out}",
       " (stereo)", "wav", 10.0},
      {"fade both", Edit{av::AudioFade{1.5, 2}}, facts_of(sound()), "a.wav",
       "-i {in} -c:v copy -af volume='min(1,t/1.500)*max(0,min(1,(10.000-t)/2.000))':eval=frame -c:a pcm_s16le {out}",
       " (faded)", "wav", 10.0},
      {"fade in without a length", Edit{av::AudioFade{2, 0}}, facts_of(sound(std::nullopt)), "a.aac",
       "-i {in} -c:v copy -af volume='min(1,t/2.000)':eval=frame -c:a aac -b:a 192k {out}", " (faded)", "aac",
       std::nullopt},
      {"bitrate of an MP3", Edit{av::AudioBitrate{96}}, facts_of(sound()), "a.mp3",
       "-i {in} -c:v copy -c:a libmp3lame -b:a 96k {out}", " (96 kbps)", "mp3", 10.0},
  };
  // SCOPED_TRACE labels every failure inside the loop with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases pass their single input path as given, so the extension case (.MKV, .MOV, .FLAC) can
    // decide the output extension.
    std::vector<fs::path> inputs{c.input};
    // Only the join case has three probes; it gets three real paths, and its golden names them
    // directly instead of {in}.
    if (c.facts.infos.size() == 3) inputs = {"/m/a.mp4", "/m/b.mp4", "/m/c.mp4"};
    auto job = media_edit_job(c.edit, inputs, c.facts, kCaps);
    // The streamed error text is only built when the job failed, so error() is read only on an
    // error.
    ASSERT_TRUE(job) << error_text(job.error());
    EXPECT_EQ(joined(job->args), c.args);
    EXPECT_EQ(job->suffix, c.suffix);
    EXPECT_EQ(job->ext, c.ext);
    // Presence is compared first so the value is read only when both sides have one.
    ASSERT_EQ(job->duration.has_value(), c.duration.has_value());
    // Lengths come from arithmetic on times (3.05 - 0.95 for the automatic trim), so they are
    // compared within a tolerance, not exactly.
    if (c.duration) EXPECT_NEAR(*job->duration, *c.duration, 1e-9);
    EXPECT_EQ(job->tool, pellucora_core::Tool::FFmpeg);
    // Only the split edit makes a job whose outputs are one file per part.
    EXPECT_EQ(job->per_page, c.edit.get_if<av::VideoSplit>() != nullptr);
    EXPECT_EQ(job->inputs, inputs.size() == 3 ? inputs : std::vector<fs::path>{c.input});
  }
}

// One refused edit and the exact text, kind suffix included, that error_text must give for it.
struct ErrorCase {
  std::string name;
  Edit edit;
  MediaFacts facts;
  std::string input;
  std::string error;
};

// Several cases break more than one rule at once, so the expected message shows which check runs
// first, such as no picture before a bad turn, or a bad area before a bad turn.
TEST(MediaEditJob, ChecksInOrderWithTheirMessages) {
  const MediaFacts v = facts_of(video(640, 360, 10.0));
  MediaFacts v_last = v;
  // 299/30 is about 9.9667 s; the messages show it as 9.966, rounded down to the millisecond and
  // not to the nearest.
  v_last.last_frame = 299.0 / 30;  // 30 frames a second
  const MediaFacts unknown = facts_of(video(640, 360, std::nullopt));
  MediaInfo no_picture = sound();
  MediaFacts silent_peaks = facts_of(sound());
  // Every column stays within ±0.001, which the automatic trim reports as no sound at all.
  silent_peaks.peaks.assign(50, PeakColumn{-0.001f, 0.001f});
  MediaFacts peaks_no_length = facts_of(sound(std::nullopt));
  // Loud peaks without a length: the automatic trim is refused for the missing length, not for
  // silence.
  peaks_no_length.peaks.assign(50, PeakColumn{-0.5f, 0.5f});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  MediaFacts measured = facts_of(sound());
  measured.loudness = LoudnessMeasurement{-20, 5, -3, -30};
  MediaFacts too_quiet = facts_of(sound());
  // An integrated value of -70 is what the meter reads below its gate; too_short has the same
  // value but a 0.25 s length, and gets a different message about the length.
  too_quiet.loudness = LoudnessMeasurement{-70, 0, -90, -80};
  // A beep of 0.25 s, loud but shorter than the meter's first block, reads as -70 as well.
  MediaFacts too_short = facts_of(sound(0.25));
  too_short.loudness = LoudnessMeasurement{-70, 0, -3, -80};
  // A join whose second input has no picture; the loop names it b.mp3 so the message can quote
  // that name.
  MediaFacts join_bad;
  join_bad.infos = {video(), no_picture};

  // Edges here pair with the accepted edges below: a 10.002 s end fails while 10.001 passes, a
  // 640-wide area from x 1 fails while one from x 0 passes, 0.2 fails while 0.25 passes, 51 parts
  // fail while 50 pass. An x of 4294967295 plus a width of 2 would wrap a 32-bit sum, and must
  // still be refused as outside the picture.
  const std::vector<ErrorCase> cases = {
      {"to left out, no length", Edit{av::VideoTrim{0, std::nullopt, true, true}}, unknown, "a.mp4",
       "`to`: 0 s must be after `from` and within inf s"},
      {"to 1 ms past the end passes, 2 ms does not", Edit{av::VideoTrim{0, 10.002, true, true}}, v, "a.mp4",
       "`to`: 10.002 s must be after `from` and within 10.000 s"},
      {"from at the end", Edit{av::VideoTrim{10, std::nullopt, true, true}}, v, "a.mp4",
       "`from`: 10 s is outside the file (10.000 s long)"},
      {"from not a number", Edit{av::VideoTrim{nan, 5, true, true}}, v, "a.mp4",
       "`from`: NaN s is outside the file (10.000 s long)"},
      {"crop of a sound file", Edit{av::VideoCrop{{0, 0, 10, 10}, 45, std::nullopt}}, facts_of(no_picture), "a.mp4",
       "no picture in this file [3]"},
      {"crop one pixel too wide", Edit{av::VideoCrop{{1, 0, 640, 360}, 0, std::nullopt}}, v, "a.mp4",
       "`area`: must fit in the 640x360 picture"},
      {"crop sums do not wrap", Edit{av::VideoCrop{{4294967295u, 0, 2, 10}, 0, std::nullopt}}, v, "a.mp4",
       "`area`: must fit in the 640x360 picture"},
      {"crop area before turn", Edit{av::VideoCrop{{0, 0, 0, 10}, 45, std::nullopt}}, v, "a.mp4",
       "`area`: give a width and height above 0"},
      {"crop turn", Edit{av::VideoCrop{{0, 0, 10, 10}, 45, picture::Size{1, 1}}}, v, "a.mp4",
       "`turn`: 45: use 0, 90, 180 or 270"},
      {"crop size", Edit{av::VideoCrop{{0, 0, 10, 10}, 0, picture::Size{1, 100}}}, v, "a.mp4",
       "`size`: use 2 to 16384 pixels a side"},
      {"speed too slow", Edit{av::VideoSpeed{0.2, true}}, v, "a.mp4", "`factor`: 0.2: use 0.25 to 4"},
      {"speed not a number", Edit{av::VideoSpeed{nan, true}}, v, "a.mp4", "`factor`: NaN: use 0.25 to 4"},
      {"split with nothing", Edit{av::VideoSplit{}}, v, "a.mp4", "`at`: say where to cut, or how many `parts`"},
      {"split at 0", Edit{av::VideoSplit{{3, 0}, std::nullopt}}, v, "a.mp4",
       "`at`: 0 s is not inside the video (10.000 s)"},
      {"split at the end", Edit{av::VideoSplit{{10}, std::nullopt}}, v, "a.mp4",
       "`at`: 10 s is not inside the video (10.000 s)"},
      {"split after the last frame", Edit{av::VideoSplit{{3, 9.99}, std::nullopt}}, v_last, "a.mp4",
       "`at`: 9.99 s is not inside the video (its last frame starts at 9.966 s)"},
      {"split at the end, last frame known", Edit{av::VideoSplit{{10}, std::nullopt}}, v_last, "a.mp4",
       "`at`: 10 s is not inside the video (its last frame starts at 9.966 s)"},
      {"split both", Edit{av::VideoSplit{{1}, 51}}, v, "a.mp4", "`parts`: give `at` or `parts`, not both"},
      {"split too many", Edit{av::VideoSplit{{}, 51}}, v, "a.mp4", "`parts`: 51: use 2 to 50"},
      {"split parts of an unknown length", Edit{av::VideoSplit{{}, 3}}, unknown, "a.mp4",
       "`parts`: this file does not say how long it is"},
      {"join input without picture", Edit{av::VideoJoin{}}, join_bad, "a.mp4", "b.mp3 has no picture [0]"},
      {"redact of a sound file", Edit{av::VideoRedact{}}, facts_of(no_picture), "a.mp4", "no picture in this file [3]"},
      {"redact nothing", Edit{av::VideoRedact{}}, v, "a.mp4", "`areas`: give at least one area"},
      {"redact outside", Edit{av::VideoRedact{{{0, 0, 10, 10, 0, 1}, {600, 0, 41, 10, 0, 1}}, false, "#000000"}}, v,
       "a.mp4", "`areas`: each must fit in the 640x360 picture"},
      {"redact without a size", Edit{av::VideoRedact{{{0, 0, 10, 10, 0, 1}, {72, 72, 0, 0, 0, 1}}, false, "#000000"}},
       v, "a.mp4", "`areas`: give a width and height above 0"},
      {"redact from at the end", Edit{av::VideoRedact{{{0, 0, 10, 10, 10, std::nullopt}}, false, "#000000"}}, v,
       "a.mp4", "`areas`: 10..10 s is not a stretch of time"},
      {"redact colour even with blur", Edit{av::VideoRedact{{{0, 0, 10, 10, 0, 1}}, true, "#fff"}}, v, "a.mp4",
       "`color`: `#fff` is not a colour: write #rrggbb"},
      {"resize too small", Edit{av::VideoResize{15, std::nullopt}}, v, "a.mp4", "`width`: 15: use 16 to 8192 pixels"},
      {"resize nothing", Edit{av::VideoResize{}}, v, "a.mp4", "`height`: give `width`, `height` or both"},
      {"resize too large", Edit{av::VideoResize{std::nullopt, 8192}}, facts_of(video(640, 100)), "a.mp4",
       "`height`: the result would pass 8192 pixels"},
      {"mute without sound", Edit{av::VideoMute{}}, facts_of(video(640, 360, 10.0, std::nullopt)), "a.mp4",
       "this video has no sound [3]"},
      {"mute a sound file", Edit{av::VideoMute{}}, facts_of(no_picture), "a.mp4", "no picture in this file [3]"},
      {"subtitles no file", Edit{av::VideoSubtitles{}}, v, "a.mp4", "`file`: say which subtitles to draw"},
      {"subtitles wrong kind", Edit{av::VideoSubtitles{"notes.txt", std::nullopt}}, v, "a.mp4",
       "`file`: notes.txt: use an SRT, VTT, ASS or SSA file"},
      {"subtitles missing", Edit{av::VideoSubtitles{"/nonexistent/x.srt", std::nullopt}}, v, "a.mp4",
       "`file`: /nonexistent/x.srt cannot be read: No such file or directory"},
      {"sound trim of silence", Edit{av::AudioTrim{0, std::nullopt, true, false}}, silent_peaks, "a.wav",
       "there is no sound in this file [3]"},
      {"sound trim automatic without a length", Edit{av::AudioTrim{0, std::nullopt, true, false}}, peaks_no_length,
       "a.aac", "`auto`: this file does not say how long it is"},
      {"normalize lufs", Edit{av::AudioNormalize{-31, 50, 5}}, measured, "a.wav", "`lufs`: -31: use -30 to -5"},
      {"normalize lra", Edit{av::AudioNormalize{-5, 0.5, 5}}, measured, "a.wav", "`lra`: 0.5: use 1 to 20"},
      {"normalize peak not a number", Edit{av::AudioNormalize{-30, 20, nan}}, measured, "a.wav",
       "`peak`: NaN: use -9 to 0"},
      {"normalize not measured", Edit{av::AudioNormalize{}}, facts_of(sound()), "a.wav", "not measured [3]"},
      {"normalize below the meter's gate", Edit{av::AudioNormalize{}}, too_quiet, "a.wav",
       "the sound is too quiet to measure (below -70 LUFS) [3]"},
      {"normalize shorter than the meter's block", Edit{av::AudioNormalize{}}, too_short, "a.wav",
       "the sound is too short to measure: it lasts 0.250 s, and loudness is measured over 0.4 s at least [3]"},
      {"bleep nothing", Edit{av::AudioBleep{}}, facts_of(sound()), "a.wav", "`at`: give at least one section"},
      {"bleep empty span", Edit{av::AudioBleep{{{1, 2}, {3, 3}}}}, facts_of(sound()), "a.wav",
       "`at`: 3..3 s is not a stretch of time"},
      {"channels left", Edit{av::AudioChannels{false, 2.5f, -1}}, facts_of(sound()), "a.wav",
       "`left`: 2.5: use 0 to 2"},
      {"channels right", Edit{av::AudioChannels{false, 2, -1}}, facts_of(sound()), "a.wav", "`right`: -1: use 0 to 2"},
      {"stereo of stereo", Edit{av::AudioChannels{false, 1, 1}}, facts_of(sound()), "a.mp3",
       "it is already stereo [0]"},
      {"mono of mono", Edit{av::AudioChannels{true, 1, 1}}, facts_of(sound(10.0, 1)), "a.wav",
       "it is already mono [0]"},
      {"fade nothing", Edit{av::AudioFade{0, 0}}, facts_of(sound()), "a.wav",
       "`fade_in`: give `fade_in`, `fade_out` or both"},
      {"fade negative", Edit{av::AudioFade{-1, 0}}, facts_of(sound()), "a.wav",
       "`fade_in`: -1: must be 0 or more seconds"},
      {"fade longer than the file", Edit{av::AudioFade{0, 12}}, facts_of(sound()), "a.wav",
       "`fade_out`: 12 s is longer than the file (10.000 s)"},
      {"fade out without a length", Edit{av::AudioFade{0, 1}}, facts_of(sound(std::nullopt)), "a.wav",
       "`fade_out`: this file does not say how long it is"},
      {"bitrate range", Edit{av::AudioBitrate{7}}, facts_of(sound()), "a.wav", "`kbps`: 7: use 8 to 512"},
      {"bitrate of a WAV", Edit{av::AudioBitrate{128}}, facts_of(sound()), "a.WAV",
       "wav files have no bitrate: convert to mp3, m4a, ogg or opus first [0]"},
      {"frames are no job", Edit{av::VideoFrames{}}, v, "a.mp4", "video_frames is not one job [0]"},
      {"visualizer is no job", Edit{av::AudioVisualize{}}, facts_of(sound()), "a.wav",
       "audio_visualize is not one job [0]"},
      {"a picture edit is no job", Edit{picture::ImageResize{}}, v, "a.png", "image_resize is not one job [0]"},
  };
  // Each case must be refused; the message, not only the failure, is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> inputs{c.input};
    // The join case is the only one with two probes, and gets paths whose names its message
    // quotes.
    if (c.facts.infos.size() == 2) inputs = {"a.mp4", "b.mp3"};
    auto job = media_edit_job(c.edit, inputs, c.facts, kCaps);
    // The streamed argument list is only built when the job was accepted, so job holds a value
    // whenever it is read.
    ASSERT_FALSE(job) << joined(job->args);
    EXPECT_EQ(error_text(job.error()), c.error);
  }
}

// The ends of each range must pass; together with the error table this pins which side of each
// bound is inclusive.
TEST(MediaEditJob, AcceptsTheEdgesOfEachRange) {
  const MediaFacts v = facts_of(video(640, 360, 10.0));
  // A 10.001 s end on a 10 s file passes within a 1 ms allowance, and a sound trim ending exactly
  // at 10 s passes too.
  for (const Edit& edit : {Edit{av::VideoTrim{0, 10.001, true, true}}, Edit{av::VideoCrop{{0, 0, 640, 360}, 0, std::nullopt}},
                           Edit{av::VideoSpeed{0.25, true}}, Edit{av::VideoSpeed{4, false}},
                           Edit{av::VideoSplit{{}, 50}}, Edit{av::AudioTrim{0, 10, false, false}}}) {
    // The edit's id names the failing case, since this loop has no case names.
    SCOPED_TRACE(std::string(edit.id()));
    auto job = media_edit_job(edit, std::vector<fs::path>{"a.mp4"}, v, kCaps);
    EXPECT_TRUE(job) << error_text(job.error());
  }
  // A cut on the last frame's start, as shown to the millisecond, makes a clip of that frame.
  MediaFacts v_last = v;
  v_last.last_frame = 299.0 / 30;
  // Both the shown 9.966 and the exact 299/30 are accepted as cuts, while 9.99 and 10 are refused
  // in the error table.
  for (double at : {9.966, 299.0 / 30}) {
    auto job = media_edit_job(Edit{av::VideoSplit{{at}, std::nullopt}}, std::vector<fs::path>{"a.mp4"}, v_last, kCaps);
    EXPECT_TRUE(job) << error_text(job.error());
  }
  MediaFacts m = facts_of(sound());
  m.loudness = LoudnessMeasurement{-20, 5, -3, -30};
  // The lowest and highest values of lufs (-30, -5), lra (1, 20) and peak (-9, 0) are each
  // accepted.
  for (auto [lufs, lra, peak] : {std::tuple{-30.0, 1.0, -9.0}, std::tuple{-5.0, 20.0, 0.0}}) {
    auto job = media_edit_job(Edit{av::AudioNormalize{lufs, lra, peak}}, std::vector<fs::path>{"a.wav"}, m, kCaps);
    EXPECT_TRUE(job) << error_text(job.error());
  }
}

// The edit also gives no subtitle file, which alone would give a `file` message; the missing
// filter is reported instead, so that check comes first.
TEST(MediaEditJob, WithoutTheSubtitlesFilterSaysSoFirst) {
  auto job = media_edit_job(Edit{av::VideoSubtitles{}}, std::vector<fs::path>{"a.mp4"}, facts_of(video()),
                            {"libx264"});
  ASSERT_FALSE(job);
  EXPECT_EQ(error_text(job.error()), "this FFmpeg cannot draw subtitles: it was built without libass [3]");
}

// With no capabilities at all, a mute still works because it only copies streams.
TEST(MediaEditJob, WithoutX264FallsBackToMpeg4) {
  auto job = media_edit_job(Edit{av::VideoMute{}}, std::vector<fs::path>{"a.mp4"}, facts_of(video()), {});
  ASSERT_TRUE(job);
  // A 640-wide resize of 1920x1080 keeps the shape at 640x360, and the encoder options fall back
  // to mpeg4 at -q:v 3.
  job = media_edit_job(Edit{av::VideoResize{640, std::nullopt}}, std::vector<fs::path>{"a.mp4"}, facts_of(video()), {});
  ASSERT_TRUE(job);
  EXPECT_EQ(joined(job->args),
            "-i {in} -vf scale=640:360:flags=lanczos -c:v mpeg4 -q:v 3 -pix_fmt yuv420p -movflags +faststart -c:a copy "
            "{out}");
}

// A subtitle path keeps every character of its name: a backslash is a legal
// character of a Linux file name, and each special character is escaped once
// for the filter's options and once more for the graph.
TEST(MediaEditJob, SubtitlePathIsAbsoluteAndEscapedTwice) {
  // The folder name holds a quote, a colon, a comma and a backslash, and the file name holds
  // brackets and a semicolon, so both escaping passes are exercised.
  pellucora_testing::TempDir dir;
  const fs::path folder = dir / "it's: a,b\\c";
  fs::create_directories(folder);
  const fs::path srt = folder / "sub[1];x.srt";
  pellucora_testing::write_file(srt, "1\n00:00:00,000 --> 00:00:01,000\nHello\n");
  auto job = media_edit_job(Edit{av::VideoSubtitles{srt.string(), 30}}, std::vector<fs::path>{"a.mp4"},
                            facts_of(video()), kCaps);
  ASSERT_TRUE(job) << error_text(job.error());
  const std::string base = dir.path().string();
  // Tracing one quote: the first pass for the options turns ' into \', and the second pass for the
  // graph escapes that backslash and the quote again, giving \\\'. A comma and brackets are
  // escaped only in the second pass, and a colon only in the first, whose backslash the second
  // pass then doubles.
  EXPECT_EQ(job->args.at(3), "subtitles=filename=" + base + "/it\\\\\\'s\\\\: a\\,b\\\\\\\\c/sub\\[1\\]\\;x.srt" +
                                 ":force_style=FontSize\\=30");
  // The arguments start -i {in} -vf, so the filter is the fourth argument.
  EXPECT_EQ(job->args.at(2), "-vf");
}

// Each file is refused with a message naming it, before FFmpeg would see it.
TEST(MediaEditJob, SubtitleFilesAreCheckedBeforeUse) {
  pellucora_testing::TempDir dir;
  const fs::path latin1 = dir / "latin1.srt";
  // The byte after "Caf" is not valid UTF-8 on its own, which must be refused instead of being
  // read as another encoding.
  pellucora_testing::write_file(latin1, "1\n00:00:00,000 --> 00:00:01,000\nCaf\xe9\n");
  const fs::path big = dir / "big.srt";
  // One byte over kMaxSubtitleBytes, so the limit itself is allowed and any larger file is not.
  pellucora_testing::write_file(big, std::string(kMaxSubtitleBytes + 1, 'a'));
  const fs::path fifo = dir / "pipe.srt";
  // A FIFO opened for reading waits for a writer, so these cases expect a refusal on the file type
  // instead of a read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir / "folder.srt";
  fs::create_directories(folder);
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {latin1, "`file`: " + latin1.string() + " is not UTF-8: save it as UTF-8"},
      {big, "`file`: " + big.string() + " is too large for subtitles (more than 16 MiB)"},
      {fifo, "`file`: " + fifo.string() + " cannot be read: not a regular file"},
      {folder, "`file`: " + folder.string() + " cannot be read: not a regular file"},
  };
  for (const auto& c : cases) {
    auto job = media_edit_job(Edit{av::VideoSubtitles{c.path.string(), std::nullopt}}, std::vector<fs::path>{"a.mp4"},
                              facts_of(video()), kCaps);
    ASSERT_FALSE(job);
    EXPECT_EQ(error_text(job.error()), c.error);
  }
}

TEST(MediaHelpers, AtempoSplitPointsAndTimes) {
  // A factor beyond one atempo step is split: 3 becomes 2 then 1.5, and 0.25 becomes 0.5 then 0.5;
  // a factor of 1 stays a single filter.
  EXPECT_EQ(atempo_chain(3), "atempo=2,atempo=1.5000");
  EXPECT_EQ(atempo_chain(0.25), "atempo=0.5,atempo=0.5000");
  EXPECT_EQ(atempo_chain(1), "atempo=1.0000");
  // Four equal parts of 10 s give the three inner cuts 2.5, 5 and 7.5.
  EXPECT_EQ(split_points(10, 4), (std::vector<double>{2.5, 5, 7.5}));
  const double times[] = {-1, 0, 1.23456, 7};
  // Times below 0 print as 0.000, and others round to three decimals: 1.23456 gives 1.235.
  EXPECT_EQ(format_times(times), (std::vector<std::string>{"0.000", "0.000", "1.235", "7.000"}));
  EXPECT_EQ(frame_times(2, 5, 10), (std::vector<double>{0, 2, 4, 6, 8}));
  // The list stops at the end value even when the count allows more: steps of 3 before 9 give 0,
  // 3, 6, not four values.
  EXPECT_EQ(frame_times(3, 4, 9), (std::vector<double>{0, 3, 6}));
}

// A cut off the frame grid (10 s in 3 parts at 30 fps) reaches the muxer to
// the microsecond, rounded down so the frame lying on it still starts a clip,
// and the run must make one clip for each cut and one more.
TEST(MediaJobs, SplitCutsReachTheMuxerExactlyAndCountTheClips) {
  auto job = media_edit_job(Edit{av::VideoSplit{{}, 3}}, std::vector<fs::path>{"a.mp4"}, facts_of(video()), kCaps);
  ASSERT_TRUE(job);
  const auto& a = job->args;
  // Gives the argument after a flag, or "" when the flag is missing or last, so a missing flag
  // fails the comparison instead of reading past the end.
  auto after = [&](std::string_view word) {
    auto it = std::find(a.begin(), a.end(), word);
    return it == a.end() || it + 1 == a.end() ? std::string() : *(it + 1);
  };
  // 10/3 is 3.3333333 and 20/3 is 6.6666667; both are cut to six decimals, 3.333333 and 6.666666,
  // so the second is rounded down, not up.
  EXPECT_EQ(after("-segment_times"), "3.333333,6.666666");
  // Each cut forces one key frame half a microsecond early, and eq(n_forced,k) lets the k-th cut
  // force only one.
  EXPECT_EQ(after("-force_key_frames"),
            "expr:gte(t,3.333333-0.0000005)*eq(n_forced,0)+gte(t,6.666666-0.0000005)*eq(n_forced,1)");
  EXPECT_EQ(after("-segment_time_delta"), "0.000001");
  // Two cuts make three files.
  EXPECT_EQ(job->files, std::optional<std::size_t>(3));
  EXPECT_TRUE(job->per_page);
}

// A clip whose sound runs on past its pictures is cut into parts of the
// pictures' length, so every part starts with a picture; a clip with fewer
// pictures than parts is refused before any work.
TEST(MediaJobs, SplitPartsShareThePicturesLengthWhenTheSoundRunsOn) {
  // At 25 fps a picture lasts 0.04 s, so a last frame at 3.96 s gives pictures for 4.00 s, and two
  // parts cut at 2.000 instead of at 5 s of sound.
  MediaFacts f = facts_of(video(640, 360, 10.0));  // 25 frames a second
  f.last_frame = 3.96;                             // pictures for 4 s, sound for 10 s
  auto job = media_edit_job(Edit{av::VideoSplit{{}, 2}}, std::vector<fs::path>{"a.mp4"}, f, kCaps);
  ASSERT_TRUE(job) << error_text(job.error());
  auto it = std::find(job->args.begin(), job->args.end(), "-segment_times");
  ASSERT_NE(it, job->args.end());
  EXPECT_EQ(*(it + 1), "2.000000");
  // Frames at 0, 0.04 and 0.08 s last 0.120 s in all, fewer pictures than the four parts asked
  // for.
  f.last_frame = 0.08;  // three pictures
  auto refused = media_edit_job(Edit{av::VideoSplit{{}, 4}}, std::vector<fs::path>{"a.mp4"}, f, kCaps);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "`parts`: 4: the video's pictures last 0.120 s, too short for so many parts");
}

TEST(RedactFilter, BlurChainsOverlaysAndPaintIgnoresAlpha) {
  const RedactBox boxes[] = {{1, 2, 3, 4, 0, 1}, {5, 6, 7, 8, 1.5, 3}, {9, 10, 11, 12, 2, 2.25}};
  // Three boxes need split=4, one copy each plus the base. The overlays chain through [o0] and
  // [o1] and the last one writes [v]; a sigma of 12.34 prints as 12.3.
  EXPECT_EQ(video_redact_filter(boxes, true, 12.34f, {}),
            "[0:v]split=4[base][c0][c1][c2];"
            "[c0]crop=3:4:1:2,gblur=sigma=12.3[k0];[base][k0]overlay=1:2:enable='between(t,0.000,1.000)'[o0];"
            "[c1]crop=7:8:5:6,gblur=sigma=12.3[k1];[o0][k1]overlay=5:6:enable='between(t,1.500,3.000)'[o1];"
            "[c2]crop=11:12:9:10,gblur=sigma=12.3[k2];[o1][k2]overlay=9:10:enable='between(t,2.000,2.250)'[v]");
  // The colour's alpha of 7 is dropped: painted boxes always print @1.
  EXPECT_EQ(video_redact_filter(std::span(boxes, 1), false, 0, Rgba{255, 0, 16, 7}),
            "[0:v]drawbox=x=1:y=2:w=3:h=4:color=0xff0010@1:t=fill:enable='between(t,0.000,1.000)'[v]");
}

TEST(RedactFilter, EscapesOnlyTheGivenCharacters) {
  // Only the listed characters are escaped, so the second pass doubles the backslash but leaves
  // the colon alone, and non-ASCII letters pass through unchanged.
  EXPECT_EQ(escape_filter_path("C:/a", "\\':"), "C\\:/a");
  EXPECT_EQ(escape_filter_path(escape_filter_path("C:/a", "\\':"), "\\'[],;"), "C\\\\:/a");
  EXPECT_EQ(escape_filter_path("/é'ü", "\\'"), "/é\\'ü");
}

TEST(PictureParams, ColoursAndSizes) {
  // A leading #, a doubled #, spaces around the text and upper case are all accepted, and six
  // digits give alpha 255.
  for (const char* text : {"#ef4444", "ef4444", "##ef4444", "  #EF4444 "}) {
    auto c = parse_color("color", text);
    ASSERT_TRUE(c) << text;
    EXPECT_EQ(*c, (Rgba{0xef, 0x44, 0x44, 255}));
  }
  // Eight digits set the alpha as well: 0x80 is 128.
  EXPECT_EQ(*parse_color("color", "#ef444480"), (Rgba{0xef, 0x44, 0x44, 128}));
  // Three or four digits, letters outside hex and an empty string are refused, and the message
  // quotes the text as given.
  for (const char* text : {"#fff", "#ef44", "#ef44zz", ""}) {
    auto c = parse_color("color", text);
    ASSERT_FALSE(c);
    EXPECT_EQ(edit_error_text(c.error()), fmt::format("`color`: `{}` is not a colour: write #rrggbb", text));
  }
  // Fitting 2000x1000 to width 1001 gives height 500.5, shown here as 501; the resize job then
  // makes both sides even, as 1002x502.
  EXPECT_EQ(*fit_size(2000, 1000, 1001, std::nullopt, 16, 8192), (std::pair<std::uint32_t, std::uint32_t>{1001, 501}));
  // With both sides given, the square fits inside both and ends at 20x20.
  EXPECT_EQ(*fit_size(100, 100, 50, 20, 16, 8192), (std::pair<std::uint32_t, std::uint32_t>{20, 20}));
  // A 3x1 size with 0.1 gives 1x1: neither side comes out as 0.
  EXPECT_EQ(*scale_size(3, 1, 0.1, 100), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
}

}  // namespace
