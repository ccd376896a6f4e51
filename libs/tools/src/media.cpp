/*
 * Runs FFmpeg or ffprobe to learn a media file's length and streams, and builds the encoder
 * arguments used when converting it. parse_media_report walks FFmpeg's stderr line by line, taking
 * the duration, the first non-cover video stream's size, rate and rotation, and the first audio
 * stream's codec, rate and channels. probe_duration prefers an ffprobe beside ffmpeg and falls
 * back to FFmpeg's Duration line. LengthWhileRunning runs that probe on a thread behind a shared
 * future and cancels it on destruction. Waveform, push_sample and flush_column fold interleaved
 * samples into per-channel min/max columns.
 */
#include "pellucora/tools/media.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "pellucora/core/naming.hpp"
#include "pellucora/platform/process.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/tools/tool_runner.hpp"

namespace pellucora_tools {

using namespace pellucora_core;

namespace fs = std::filesystem;
using pellucora_platform::trim_ascii;

namespace {

// Splits at any one character of seps and keeps empty parts: "a, b" with ", " gives "a", "" and
// "b".
std::vector<std::string_view> split_on(std::string_view text, std::string_view seps) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t j = text.find_first_of(seps, start);
    parts.push_back(text.substr(start, j == std::string_view::npos ? std::string_view::npos : j - start));
    if (j == std::string_view::npos) break;
    start = j + 1;
  }
  return parts;
}

// Accepts a leading '+' after trimming; the whole text must be one number, so "12 fps" fails.
std::optional<double> read_double(std::string_view text) {
  text = trim_ascii(text);
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Does not trim; callers do. A minus sign or a value over 4294967295 fails.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Splitting on comma and space alone isolates "1920x1080" from "1920x1080 [SAR 1:1 DAR 16:9]"; a
// codec tag like "0x31637661" is refused because its width is 0.
void read_video(std::string_view text, MediaInfo& info) {
  for (auto piece : split_on(text, ", ")) {
    piece = trim_ascii(piece);
    auto x = piece.find('x');
    if (x == std::string_view::npos) continue;
    auto w = read_u32(piece.substr(0, x));
    auto h = read_u32(piece.substr(x + 1));
    if (w && h && *w > 0 && *h > 0) {
      info.size = std::make_pair(*w, *h);
      break;
    }
  }
  // The first part ending in " fps" or " tbr" decides the rate, even if its number does not parse.
  for (auto part : split_on(text, ",")) {
    part = trim_ascii(part);
    std::string_view number;
    if (part.ends_with(" fps") || part.ends_with(" tbr"))
      number = part.substr(0, part.size() - 4);
    else
      continue;
    info.frame_rate = read_double(number);
    break;
  }
}

// Named layouts map to counts; otherwise "6 channels" gives 6. The size check refuses a bare "
// channels".
std::optional<std::uint32_t> layout_channels(std::string_view part) {
  struct Layout {
    std::string_view name;
    std::uint32_t count;
  };
  static constexpr Layout layouts[] = {{"mono", 1}, {"stereo", 2}, {"2.1", 3},       {"3.0", 3},
                                       {"4.0", 4},  {"quad", 4},   {"5.0", 5},       {"5.0(side)", 5},
                                       {"5.1", 6},  {"5.1(side)", 6}, {"7.1", 8}};
  for (const auto& l : layouts)
    if (part == l.name) return l.count;
  constexpr std::string_view tail = " channels";
  if (part.size() > tail.size() && part.ends_with(tail)) return read_u32(part.substr(0, part.size() - tail.size()));
  return std::nullopt;
}

// From "aac (LC), 48000 Hz, stereo, fltp" this takes codec "aac", rate 48000 and 2 channels.
void read_audio(std::string_view text, MediaInfo& info) {
  auto parts = split_on(text, ",");
  for (auto& p : parts) p = trim_ascii(p);
  if (!parts.empty()) {
    std::string_view first = parts.front();
    std::size_t e = first.find_first_of(" \t");
    std::string_view word = first.substr(0, e);
    if (!word.empty()) info.audio_codec = std::string(word);
  }
  for (auto p : parts) {
    if (p.ends_with(" Hz")) {
      info.sample_rate = read_u32(trim_ascii(p.substr(0, p.size() - 3)));
      break;
    }
  }
  for (auto p : parts) {
    if (auto c = layout_channels(p)) {
      info.channels = c;
      break;
    }
  }
}

}  // namespace

// " 00:01:02.50, start: 0" is cut at the comma and gives 0·3600 + 1·60 + 2.5 = 62.5; "N/A" has no
// colon and fails, and a total of 0 or less is refused.
std::optional<double> parse_duration_text(std::string_view text) {
  auto comma = text.find(',');
  if (comma != std::string_view::npos) text = text.substr(0, comma);
  text = trim_ascii(text);
  auto c1 = text.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  auto c2 = text.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  auto c3 = text.find(':', c2 + 1);
  auto h = read_double(text.substr(0, c1));
  auto m = read_double(text.substr(c1 + 1, c2 - c1 - 1));
  auto s = read_double(text.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1));
  if (!h || !m || !s) return std::nullopt;
  double total = *h * 3600 + *m * 60 + *s;
  if (!(total > 0)) return std::nullopt;
  return total;
}

// The angle is negated and folded into 0–359: -90 gives 90, 90 gives 270, -90.4 gives 90. NaN
// falls through to 0.
std::uint32_t rotation_from_matrix(double x) {
  double r = std::fmod(-x, 360.0);
  if (r < 0) r += 360.0;
  r = std::round(r);
  if (!(r >= 0)) r = 0;
  if (r > 4294967295.0) r = 4294967295.0;
  return static_cast<std::uint32_t>(r) % 360;
}

EngineResult<MediaInfo> parse_media_report(std::string_view stderr_text) {
  const std::string text = pellucora_platform::lossy_utf8(stderr_text);
  MediaInfo info;
  bool watch = false;
  bool input = false;
  // What the reader FFmpeg chose for the file said before it gave up: that
  // reader knew the file's form, so the file is damaged, not of another kind.
  // A reader only guessed at (by the name, "misdetection possible") knew nothing.
  std::string_view complaint;
  bool guessed = false;
  for (auto raw : pellucora_platform::split_lines(text)) {
    std::string_view line = trim_ascii(raw);
    // Reader messages count only before the first "Input #" line.
    if (line.starts_with("Input #")) input = true;
    if (!input && line.starts_with('[')) {
      const auto close = line.find("] ");
      // Only bracketed tags holding " @ 0x" are taken as reader messages.
      if (close != std::string_view::npos && line.substr(0, close).find(" @ 0x") != std::string_view::npos) {
        const std::string_view said = trim_ascii(line.substr(close + 2));
        if (said.ends_with("misdetection possible!")) guessed = true;
        // The closing "error reading header" says less than what came before it.
        if (!said.empty() && !said.ends_with("misdetection possible!") &&
            (complaint.empty() || complaint == "error reading header"))
          complaint = said;
      }
    }
    if (line.starts_with("Duration:")) {
      info.duration = parse_duration_text(line.substr(9));
      continue;
    }
    // Every stream line clears watch, so a rotation line is read only right under the chosen video
    // stream.
    if (line.starts_with("Stream #0:")) {
      watch = false;
      auto v = line.find("Video:");
      if (v != std::string_view::npos) {
        std::string_view rest = line.substr(v + 6);
        // Cover art and any second video stream are skipped.
        if (info.has_video || rest.find("(attached pic)") != std::string_view::npos) continue;
        read_video(rest, info);
        info.has_video = true;
        watch = true;
        continue;
      }
      auto a = line.find("Audio:");
      if (a != std::string_view::npos) {
        if (info.has_audio) continue;
        read_audio(line.substr(a + 6), info);
        info.has_audio = true;
      }
      continue;
    }
    if (watch) {
      constexpr std::string_view head = "displaymatrix: rotation of ";
      constexpr std::string_view tail = " degrees";
      // 35 is the head's 27 characters plus the tail's 8. "displaymatrix: rotation of -90.00
      // degrees" gives 90, and 1920x1080 becomes 1080x1920.
      if (line.size() >= 35 && line.starts_with(head) && line.ends_with(tail)) {
        auto x = read_double(line.substr(head.size(), line.size() - head.size() - tail.size()));
        if (x) {
          info.rotation = rotation_from_matrix(*x);
          if ((info.rotation == 90 || info.rotation == 270) && info.size)
            std::swap(info.size->first, info.size->second);
        }
      }
    }
  }
  // "Damaged" is reported only for a complaint from a reader that was not guessed, seen before any
  // Input line.
  if (!info.has_video && !info.has_audio) {
    if (!input && !guessed && !complaint.empty())
      return std::unexpected(EngineError::failed(fmt::format("the file is damaged ({})", complaint), "FFmpeg"));
    return std::unexpected(EngineError::failed("no audio or video in this file", "FFmpeg"));
  }
  return info;
}

namespace {

// Absolute, so a file named like an option or a protocol ("-i", "concat:a|b")
// is only ever read as a file.
fs::path absolute_or_same(const fs::path& p) { return absolute_for_tool(p); }

// A probe reads a file's header and ends in well under a second; one that
// hangs (a damaged file, a stuck network share) must not hold a batch for good.
constexpr std::chrono::seconds kMediaProbeLimit{60};

// Every probe carries the 60-second limit.
ToolRun probe_command(const fs::path& program, std::vector<std::string> args) {
  ToolRun run = tool_command(program, std::move(args), false);
  run.time_limit = kMediaProbeLimit;
  return run;
}

}  // namespace

// The exit code is not looked at; only stderr is parsed. Failures other than a timeout are passed
// on as I/O errors.
EngineResult<MediaInfo> probe_media(const ToolPaths& tools, const fs::path& file) {
  if (!tools.ffmpeg) return std::unexpected(EngineError::tool_not_found(Tool::FFmpeg));
  std::vector<std::string> args{"-hide_banner"};
  for (auto& w : ffmpeg_input_args(file)) args.push_back(std::move(w));
  auto out = tools.runner->run(probe_command(*tools.ffmpeg, std::move(args)));
  if (!out && out.error().kind == RunFailure::Kind::TimedOut)
    return std::unexpected(EngineError::failed(
        fmt::format("reading this file took longer than {} s", kMediaProbeLimit.count()), "FFmpeg"));
  if (!out) return std::unexpected(EngineError::io(out.error().error));
  return parse_media_report(out->err);
}

namespace {

// A probe not asked for returns a default DurationProbe; a failed run or an unreadable value
// returns NoLength.
DurationProbe probe_duration_until(bool asked, const ToolPaths& tools, const fs::path& fallback_ffmpeg,
                                   const fs::path& file, const std::optional<CancelFlag>& stop) {
  auto command = [&](const fs::path& program, std::vector<std::string> args) {
    ToolRun run = probe_command(program, std::move(args));
    run.cancel = stop;
    return run;
  };
  DurationProbe none{DurationProbe::State::NoLength, 0};
  if (!asked) return DurationProbe{};
  const std::string target = absolute_or_same(file).string();
  if (tools.ffmpeg) {
    fs::path ffprobe = *tools.ffmpeg;
    // ffprobe is looked for in ffmpeg's folder and used only if it is an executable file.
    ffprobe.replace_filename("ffprobe");
    if (pellucora_platform::is_executable_file(ffprobe)) {
      // This output form prints the bare number; "N/A" does not parse and gives NoLength.
      std::vector<std::string> args{"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0"};
      for (auto& w : literal_input_options(file)) args.push_back(std::move(w));
      args.push_back(target);
      auto out = tools.runner->run(command(ffprobe, std::move(args)));
      if (!out) return none;
      auto v = read_double(pellucora_platform::lossy_utf8(out->out));
      if (v && *v > 0) return DurationProbe{DurationProbe::State::Length, *v};
      return none;
    }
  }
  // The fallback runs fallback_ffmpeg, not tools.ffmpeg.
  std::vector<std::string> args{"-hide_banner"};
  for (auto& w : ffmpeg_input_args(file)) args.push_back(std::move(w));
  auto out = tools.runner->run(command(fallback_ffmpeg, std::move(args)));
  if (!out) return none;
  const std::string text = pellucora_platform::lossy_utf8(out->err);
  // The first Duration line decides; if it does not parse, no later line is tried.
  for (auto line : pellucora_platform::split_lines(text)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.starts_with("Duration:")) {
      if (auto d = parse_duration_text(l.substr(9))) return DurationProbe{DurationProbe::State::Length, *d};
      return none;
    }
  }
  return none;
}

}  // namespace

DurationProbe probe_duration(bool asked, const ToolPaths& tools, const fs::path& fallback_ffmpeg,
                             const fs::path& file) {
  return probe_duration_until(asked, tools, fallback_ffmpeg, file, std::nullopt);
}

// tools is captured by reference and must outlive this object; the probe gets a copy of stop_ as
// its cancel flag.
LengthWhileRunning::LengthWhileRunning(const ToolPaths& tools, fs::path fallback_ffmpeg, fs::path file) {
  std::promise<std::optional<double>> promise;
  length_ = promise.get_future().share();
  auto probe = [&tools, fallback = std::move(fallback_ffmpeg), file = std::move(file), stop = stop_](
                   std::promise<std::optional<double>> result) {
    result.set_value(probe_duration_until(true, tools, fallback, file, stop).length());
  };
  // If no thread can be created, the probe runs here, and the future is ready before the
  // constructor returns.
  try {
    thread_ = std::thread(probe, std::move(promise));
  } catch (const std::system_error&) {
    // No thread to spare: measure it first, as without one.
    std::promise<std::optional<double>> inline_result;
    // The first promise is dropped unset, so length_ is pointed at the inline result.
    length_ = inline_result.get_future().share();
    probe(std::move(inline_result));
  }
}

// The flag is set before the join, so a probe still running is cancelled instead of holding up the
// destructor until its limit.
LengthWhileRunning::~LengthWhileRunning() {
  stop_.set();
  if (thread_.joinable()) thread_.join();
}

// The last non-blank stderr line becomes the message.
EngineError ffmpeg_failure(std::string_view stderr_bytes) {
  const std::string text = pellucora_platform::lossy_utf8(stderr_bytes);
  auto lines = pellucora_platform::split_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto t = trim_ascii(*it);
    if (!t.empty()) return EngineError::failed(std::string(t), "FFmpeg");
  }
  return EngineError::failed("no output", "FFmpeg");
}

// The first line starting with label decides: "Input Integrated: -23.5 LUFS" gives -23.5. An empty
// value gives none, with no further search.
std::optional<double> summary_value(std::string_view text, std::string_view label) {
  for (auto raw : pellucora_platform::split_lines(text)) {
    auto line = trim_ascii(raw);
    if (!line.starts_with(label)) continue;
    auto rest = trim_ascii(line.substr(label.size()));
    auto end = rest.find_first_of(" \t");
    auto word = rest.substr(0, end);
    if (word.empty()) return std::nullopt;
    return read_double(word);
  }
  return std::nullopt;
}

std::vector<std::string> h264_mf_args(std::uint8_t quality) {
  return {"-c:v", "h264_mf", "-rate_control", "quality", "-quality", std::to_string(quality)};
}

// libx264 is preferred, then h264_mf, then mpeg4; yuv420p and faststart are appended in every
// case.
std::vector<std::string> h264_args(const std::vector<std::string>& caps) {
  std::vector<std::string> args;
  if (has_capability(caps, "libx264"))
    args = {"-c:v", "libx264", "-crf", "21", "-preset", "veryfast"};
  else if (has_capability(caps, "h264_mf"))
    args = h264_mf_args(75);
  else
    args = {"-c:v", "mpeg4", "-q:v", "3"};
  for (const char* a : {"-pix_fmt", "yuv420p", "-movflags", "+faststart"}) args.emplace_back(a);
  return args;
}

std::vector<std::string> aac_audio_args() { return {"-c:a", "aac", "-b:a", "192k"}; }

// An unknown extension gives no arguments, leaving the codec choice to FFmpeg.
std::vector<std::string> audio_args_for_ext(std::string_view ext) {
  auto in = [&](std::initializer_list<std::string_view> list) {
    for (auto e : list)
      if (e == ext) return true;
    return false;
  };
  if (in({"mp3", "avi"})) return {"-c:a", "libmp3lame", "-q:a", "2"};
  if (in({"m4a", "aac", "mp4", "m4v", "mov", "3gp", "mkv", "mka", "flv", "ts"})) return aac_audio_args();
  if (in({"mpg", "mpeg"})) return {"-c:a", "mp2", "-b:a", "192k"};
  if (in({"ogg", "oga"})) return {"-c:a", "libvorbis", "-q:a", "5"};
  if (in({"opus", "webm"})) return {"-c:a", "libopus", "-b:a", "128k"};
  if (in({"wav"})) return {"-c:a", "pcm_s16le"};
  if (in({"flac"})) return {"-c:a", "flac"};
  if (in({"aif", "aiff"})) return {"-c:a", "pcm_s16be"};
  if (in({"wma", "wmv", "asf"})) return {"-c:a", "wmav2", "-b:a", "192k"};
  return {};
}

// Known codecs are copied and other named codecs become AAC; with no codec name, audio still goes
// to AAC and no audio gives "-an".
std::vector<std::string> audio_args_for_video(const MediaInfo& info) {
  if (info.audio_codec) {
    for (std::string_view c : {"aac", "mp3", "opus", "alac", "ac3", "eac3", "flac"})
      if (*info.audio_codec == c) return {"-c:a", "copy"};
    return aac_audio_args();
  }
  if (!info.has_audio) return {"-an"};
  return aac_audio_args();
}

std::string loudness_filter(double measured_i, double measured_tp, double target_i, double target_lra,
                            double target_tp) {
  // The whole distance to the target: a cap on the gain left quiet recordings
  // short of it without a word. The peak check below still holds the peaks.
  double gain = target_i - measured_i;
  // A non-finite gain, as from a measured -inf, becomes 0.
  if (!std::isfinite(gain)) gain = 0;
  // Target -16 with measured -20 and peak -8 gives gain 4 and peak -4 ≤ -1.5, so "volume=4.00dB";
  // with peak -5 the peak would pass -1.5 and loudnorm is used.
  if (measured_tp + gain <= target_tp) return fmt::format("volume={:.2f}dB", gain);
  return fmt::format("loudnorm=I={}:LRA={}:TP={}", pellucora_platform::shortest_double(target_i),
                     pellucora_platform::shortest_double(target_lra), pellucora_platform::shortest_double(target_tp));
}

// Each slot starts at (max, lowest), so the first sample sets both ends.
Waveform::Waveform(std::size_t channel_count, std::size_t frames_per_col)
    : current(channel_count,
              {std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest()}),
      channels(channel_count),
      frames_per_column(frames_per_col),
      columns(channel_count) {}

// Samples arrive interleaved; position is the channel index. With 2 channels and 100 frames per
// column, every 200 samples close a column.
void push_sample(Waveform& w, float s) {
  if (w.position < w.current.size()) {
    auto& [lo, hi] = w.current[w.position];
    if (s < lo) lo = s;
    if (s > hi) hi = s;
  }
  if (++w.position >= w.channels) {
    w.position = 0;
    if (++w.frames == w.frames_per_column) flush_column(w);
  }
}

// A channel that got no sample in a column still pushes its (max, lowest) pair.
void flush_column(Waveform& w) {
  const std::size_t n = std::min(w.current.size(), w.columns.size());
  for (std::size_t i = 0; i < n; ++i) {
    w.columns[i].push_back(w.current[i]);
    w.current[i] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest()};
  }
  w.frames = 0;
}

}  // namespace pellucora_tools
