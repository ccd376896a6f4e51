// The FFmpeg command lines of the video and sound edits. Everything here is a
// pure computation over the probe's facts, so every command line is tested
// without FFmpeg. Range checks are written `!(lo <= v && v <= hi)` so that a
// value that is not a number is refused, never let through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "pellucora/core/kinds.hpp"
#include "pellucora/core/naming.hpp"
#include "pellucora/ops/media_edits.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/tools/tool_runner.hpp"

namespace pellucora_ops {

namespace fs = std::filesystem;
using pellucora_tools::MediaInfo;
using pellucora_tools::ToolJob;
using Args = std::vector<std::string>;

namespace {

using JobResult = std::expected<ToolJob, EditError>;

std::string num(double v) { return pellucora_platform::shortest_double(v); }

/// A seek or cut time: three decimals, never negative.
std::string time3(double t) { return fmt::format("{:.3f}", t < 0 ? 0.0 : t); }

void append(Args& to, const Args& words) { to.insert(to.end(), words.begin(), words.end()); }

/// FFmpeg copies the input's chapters unchanged unless told otherwise, and a
/// player takes the file's length from the last chapter's end when that lies
/// beyond the streams. A cut to a span needs the output cut by time too, so
/// FFmpeg shifts the chapters to the span and cuts them at its end (the input's
/// "-to" alone does not reach them).
Args chapters_cut_to(double seconds) { return {"-t", time3(seconds)}; }

/// An edit that moves the picture and sound in time (a new speed, pauses taken
/// out) leaves no chapter where it was: they are dropped.
const Args kNoChapters = {"-map_chapters", "-1"};

std::string shown(const fs::path& path) { return pellucora_platform::lossy_utf8(path.native()); }

std::unexpected<EditError> bad(std::string_view field, std::string message) {
  return std::unexpected(parameter_error(field, message));
}

std::unexpected<EditError> failed(std::string message) {
  return std::unexpected(EditError::failed(std::move(message)));
}

constexpr std::string_view kNoPicture = "no picture in this file";
constexpr std::string_view kNoLength = "this file does not say how long it is";

/// Everything an edit's builder reads.
struct Ctx {
  std::span<const fs::path> inputs;
  const MediaFacts& facts;
  const std::vector<std::string>& caps;

  const fs::path& input() const { return inputs.front(); }
  const MediaInfo& info() const { return facts.infos.front(); }
  std::optional<double> duration() const { return info().duration; }
  std::string ext() const { return pellucora_core::lowercase_extension(input()); }
  Args video() const { return pellucora_tools::h264_args(caps); }
  Args vaudio() const { return pellucora_tools::audio_args_for_video(info()); }
  Args audio() const { return pellucora_tools::audio_args_for_ext(ext()); }
  std::string rate() const { return info().sample_rate ? fmt::format("{}", *info().sample_rate) : "48000"; }
  JobResult job(Args args, std::string suffix, std::string ext, std::optional<double> duration) const {
    args.push_back("{out}");
    return ffmpeg_job(input(), std::move(args), std::move(suffix), std::move(ext), duration);
  }
};

/// An area inside a W x H picture; the sums are 64-bit so no value wraps.
bool fits(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t W, std::uint32_t H) {
  return w > 0 && h > 0 && std::uint64_t{x} + w <= W && std::uint64_t{y} + h <= H;
}

std::uint32_t even_down(std::uint32_t v) { return v & ~1u; }

JobResult video_trim(const Ctx& c, const av::VideoTrim& p) {
  auto span = check_span(p.from, p.to, c.duration());
  if (!span) return std::unexpected(std::move(span.error()));
  auto [s, e] = *span;
  // A stream copy starts at a key frame, which may lie well before the asked
  // start: FFmpeg moves the chapters by the time it was told, so it is told
  // the key frame's, rounded up to the millisecond so that the seek still
  // finds that frame. The chapters then follow what is kept.
  if (!p.exact && c.facts.copy_start && *c.facts.copy_start < e)
    s = std::max(0.0, std::ceil(*c.facts.copy_start * 1000.0 - 1e-6) / 1000.0);
  Args a{"-ss", time3(s), "-to", time3(e), "-i", "{in}"};
  std::string ext = "mp4";
  if (!p.exact) {
    append(a, {"-map", "0:v:0"});
    if (p.keep_audio) append(a, {"-map", "0:a?"});
    append(a, {"-c", "copy", "-avoid_negative_ts", "make_zero"});
    ext = c.ext();
  } else {
    append(a, c.video());
    if (p.keep_audio) append(a, c.vaudio());
    else a.push_back("-an");
  }
  append(a, chapters_cut_to(e - s));
  return c.job(std::move(a), " (trimmed)", ext, e - s);
}

JobResult video_crop(const Ctx& c, const av::VideoCrop& p) {
  if (!c.info().size) return failed(std::string(kNoPicture));
  const auto [W, H] = *c.info().size;
  const auto& r = p.area;
  if (r.w == 0 || r.h == 0) return bad("area", std::string(kAreaWithoutSize));
  if (!fits(r.x, r.y, r.w, r.h, W, H)) return bad("area", fmt::format("must fit in the {}x{} picture", W, H));
  auto side = [](std::uint32_t v) { return std::max(even_down(v), 2u); };
  std::string filter = fmt::format("crop={}:{}:{}:{}", side(r.w), side(r.h), even_down(r.x), even_down(r.y));
  switch (p.turn) {
    case 0: break;
    case 90: filter += ",transpose=1"; break;
    case 180: filter += ",transpose=1,transpose=1"; break;
    case 270: filter += ",transpose=2"; break;
    default: return bad("turn", fmt::format("{}: use 0, 90, 180 or 270", p.turn));
  }
  if (p.size) {
    auto ok = [](std::uint32_t v) { return v >= 2 && v <= 16384; };
    if (!ok(p.size->w) || !ok(p.size->h)) return bad("size", "use 2 to 16384 pixels a side");
    filter += fmt::format(",scale={}:{}:flags=lanczos,setsar=1", even_down(p.size->w), even_down(p.size->h));
  }
  Args a{"-i", "{in}", "-vf", filter};
  append(a, c.video());
  append(a, c.vaudio());
  return c.job(std::move(a), " (cropped)", "mp4", c.duration());
}

std::string speed_suffix(double factor) {
  std::string text = fmt::format("{:.2f}", factor);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return fmt::format(" ({}x)", text);
}

JobResult video_speed(const Ctx& c, const av::VideoSpeed& p) {
  const double f = p.factor;
  if (!(f >= 0.25 && f <= 4)) return bad("factor", fmt::format("{}: use 0.25 to 4", num(f)));
  Args a{"-i", "{in}", "-filter:v", fmt::format("setpts=PTS/{:.4f}", f)};
  append(a, c.video());
  if (!c.info().has_audio) {
    a.push_back("-an");
  } else {
    const double rate = c.info().sample_rate ? *c.info().sample_rate : 48000.0;
    std::string filter = p.keep_pitch ? atempo_chain(f) : fmt::format("asetrate={:.0f},aresample={}", rate * f, c.rate());
    append(a, {"-filter:a", filter});
    append(a, pellucora_tools::aac_audio_args());
  }
  append(a, kNoChapters);
  std::optional<double> duration;
  if (c.duration()) duration = *c.duration() / f;
  return c.job(std::move(a), speed_suffix(f), "mp4", duration);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

JobResult video_split(const Ctx& c, const av::VideoSplit& p) {
  const double length = c.duration().value_or(0.0);
  std::vector<double> points;
  if (!p.parts) {
    if (p.at.empty()) return bad("at", "say where to cut, or how many `parts`");
    // A cut after the last picture's start would start a clip with no picture
    // in it; FFmpeg makes none, so it is refused here, in the same words as a
    // cut past the end. The microsecond the cuts are rounded to is let through.
    const auto& last = c.facts.last_frame;
    for (double t : p.at) {
      if (!(t > 0 && t < length && (!last || t <= *last + 1e-6))) {
        return bad("at", last ? fmt::format("{} s is not inside the video (its last frame starts at {:.3f} s)", num(t),
                                            std::floor(*last * 1000 + 1e-6) / 1000)
                              : fmt::format("{} s is not inside the video ({:.3f} s)", num(t), length));
      }
    }
    points = p.at;
    // The segment muxer takes its cut times in order only, and one time
    // given twice would be one cut.
    std::sort(points.begin(), points.end());
  } else {
    if (!p.at.empty()) return bad("parts", "give `at` or `parts`, not both");
    if (*p.parts < 2 || *p.parts > 50) return bad("parts", fmt::format("{}: use 2 to 50", *p.parts));
    // Equal parts of an unknown length would all be cut at 0.
    if (!c.duration()) return bad("parts", std::string(kNoLength));
    // The parts share the pictures' length: a sound that runs on past the
    // last picture would put the last cuts where no picture starts a clip.
    double pictures = length;
    const auto& last = c.facts.last_frame;
    if (last && *last < length) {
      const double frame = c.info().frame_rate && *c.info().frame_rate > 0 ? 1 / *c.info().frame_rate : 0.0;
      pictures = std::min(length, *last + frame);
    }
    points = split_points(pictures, *p.parts);
    // Each part must start with a picture of its own.
    if (last && !points.empty() && points.back() > *last + 1e-6)
      return bad("parts", fmt::format("{}: the video's pictures last {:.3f} s, too short for so many parts", *p.parts,
                                      pictures));
  }
  // The cuts in whole microseconds, the segment muxer's own unit, rounded
  // down so that a frame lying on the asked time (10 s in 3 parts at 30 fps
  // puts one at 6.6666...) starts its clip. Three decimals gave the muxer
  // 6.667 while FFmpeg keyed the frame at 6.6667: the muxer waited for a key
  // frame that never came and the clip was lost.
  std::vector<std::int64_t> cuts;
  for (double t : points) cuts.push_back(static_cast<std::int64_t>(std::floor(t * 1e6)));
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<std::string> cut_times, keyed;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    cut_times.push_back(fmt::format("{}.{:06}", cuts[i] / 1000000, cuts[i] % 1000000));
    // The first frame at or after each cut, in turn, is made a key frame. A
    // list of times would key the frame nearest to each (rounded in the
    // encoder's time base), which may lie before the cut. Half a microsecond
    // of slack keeps a frame exactly on the cut from being missed by the
    // rounding of its own time.
    keyed.push_back(fmt::format("gte(t,{}-0.0000005)*eq(n_forced,{})", cut_times.back(), i));
  }
  const std::string times = join(cut_times, ",");
  Args a{"-i", "{in}", "-map", "0:v:0", "-map", "0:a?"};
  Args video = c.video();
  if (auto it = std::find(video.begin(), video.end(), "-movflags"); it != video.end())
    video.erase(it, std::min(it + 2, video.end()));
  append(a, video);
  // The segment muxer starts a clip at the key frame's packet, which with
  // B-frames is written ahead of its time, before the sound of the frames
  // shown before it: that sound went into the next clip, where it lies before
  // 0 and is never played. Without B-frames the packets arrive in time order.
  append(a, {"-bf", "0"});
  if (!c.info().has_audio) a.push_back("-an");
  else append(a, pellucora_tools::aac_audio_args());
  // Negative times (the sound encoder's priming) stay for each clip's own
  // muxer to place as it does in any MP4; shifted up by the segment muxer,
  // they made only the first clip start late and run longer than its streams.
  // The muxer takes a key frame a microsecond early as its cut, so the key
  // frames placed above always end a clip.
  append(a, {"-force_key_frames", "expr:" + join(keyed, "+"), "-f", "segment", "-segment_times", times,
             "-segment_time_delta", "0.000001", "-reset_timestamps", "1", "-avoid_negative_ts", "disabled"});
  auto job = c.job(std::move(a), " (clips)", "mp4", c.duration());
  if (job) {
    job->per_page = true;
    job->files = cuts.size() + 1;
  }
  return job;
}

JobResult video_join(const Ctx& c) {
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    if (!c.facts.infos.at(i).has_video)
      return std::unexpected(EditError::bad_input(fmt::format("{} has no picture", shown(c.inputs[i]))));
  }
  std::uint32_t w = 1280, h = 720;
  if (c.info().size) {
    w = even_down(c.info().size->first);
    h = even_down(c.info().size->second);
  }
  double fps = 30;
  if (c.info().frame_rate) fps = *c.info().frame_rate >= 60 ? 60 : *c.info().frame_rate;
  std::string graph, labels;
  double total = 0;
  Args a;
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    const MediaInfo& info = c.facts.infos[i];
    graph += fmt::format(
        "[{0}:v]scale={1}:{2}:force_original_aspect_ratio=decrease,pad={1}:{2}:(ow-iw)/2:(oh-ih)/2,setsar=1,"
        "fps={3:.3f},format=yuv420p[v{0}];",
        i, w, h, fps);
    if (info.has_audio)
      graph += fmt::format("[{0}:a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a{0}];", i);
    else
      graph += fmt::format("anullsrc=r=48000:cl=stereo,atrim=duration={:.3f}[a{}];", info.duration.value_or(0.0), i);
    labels += fmt::format("[v{0}][a{0}]", i);
    total += info.duration.value_or(0.0);
    // Absolute, so a name such as "concat:a|b" or "-i" is only ever a file.
    append(a, pellucora_tools::ffmpeg_input_args(c.inputs[i]));
  }
  graph += labels + fmt::format("concat=n={}:v=1:a=1[v][a]", c.inputs.size());
  append(a, {"-filter_complex", graph, "-map", "[v]", "-map", "[a]"});
  append(a, c.video());
  append(a, pellucora_tools::aac_audio_args());
  // Only the first input's chapters keep their times in the joined video;
  // FFmpeg would otherwise take those of the first input that has any.
  append(a, {"-map_chapters", "0"});
  auto job = c.job(std::move(a), " (joined)", "mp4", total);
  if (job) job->inputs.assign(c.inputs.begin(), c.inputs.end());
  return job;
}

JobResult video_redact(const Ctx& c, const av::VideoRedact& p) {
  if (!c.info().size) return failed(std::string(kNoPicture));
  const auto [W, H] = *c.info().size;
  if (p.areas.empty()) return bad("areas", "give at least one area");
  std::vector<RedactBox> boxes;
  for (const auto& area : p.areas) {
    if (area.w == 0 || area.h == 0) return bad("areas", std::string(kAreaWithoutSize));
    if (!fits(area.x, area.y, area.w, area.h, W, H))
      return bad("areas", fmt::format("each must fit in the {}x{} picture", W, H));
    const double end = area.to ? *area.to : c.duration().value_or(0.0);
    if (!(area.from >= 0 && end > area.from))
      return bad("areas", fmt::format("{}..{} s is not a stretch of time", num(area.from), num(end)));
    boxes.push_back({area.x, area.y, area.w, area.h, area.from, end});
  }
  float strength = 0;
  if (p.blur) strength = std::max(static_cast<float>(std::max(W, H)) / 60.0f, 12.0f);
  auto color = parse_color("color", p.color);
  if (!color) return std::unexpected(std::move(color.error()));
  Args a{"-i", "{in}", "-filter_complex", video_redact_filter(boxes, p.blur, strength, *color),
         "-map", "[v]", "-map", "0:a?"};
  append(a, c.video());
  append(a, c.vaudio());
  return c.job(std::move(a), " (redacted)", "mp4", c.duration());
}

JobResult video_resize(const Ctx& c, const av::VideoResize& p) {
  if (!c.info().size) return failed(std::string(kNoPicture));
  const auto [W, H] = *c.info().size;
  auto size = fit_size(W, H, p.width, p.height, 16, 8192);
  if (!size) return std::unexpected(std::move(size.error()));
  auto even_up = [](std::uint32_t v) { return std::max<std::uint32_t>((v + 1) / 2, 1) * 2; };
  Args a{"-i", "{in}", "-vf", fmt::format("scale={}:{}:flags=lanczos", even_up(size->first), even_up(size->second))};
  append(a, c.video());
  append(a, c.vaudio());
  return c.job(std::move(a), " (resized)", "mp4", c.duration());
}

JobResult video_mute(const Ctx& c) {
  if (!c.info().has_video) return failed(std::string(kNoPicture));
  if (!c.info().has_audio) return failed("this video has no sound");
  return c.job({"-i", "{in}", "-map", "0:v", "-c", "copy"}, " (no sound)", c.ext(), c.duration());
}

/// The subtitle file must be a readable UTF-8 file of a sane size. It is
/// opened without blocking and checked to be a regular file, so a FIFO or a
/// device named as subtitles cannot hang the edit.
std::optional<EditError> check_subtitle_file(const fs::path& path) {
  auto cannot = [&](std::string why) {
    return parameter_error("file", fmt::format("{} cannot be read: {}", shown(path), why));
  };
  const pellucora_platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return cannot(std::system_category().message(errno));
  auto too_large = [&] {
    return parameter_error("file", fmt::format("{} is too large for subtitles (more than {} MiB)", shown(path),
                                               kMaxSubtitleBytes >> 20));
  };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return cannot(std::system_category().message(errno));
  if (!S_ISREG(st.st_mode)) return cannot("not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxSubtitleBytes) return too_large();
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  if (auto ec = pellucora_platform::read_to_end(fd.get(), bytes, kMaxSubtitleBytes)) {
    if (ec == std::errc::file_too_large) return too_large();
    return cannot(std::system_category().message(ec.value()));
  }
  if (!pellucora_platform::is_valid_utf8(bytes))
    return parameter_error("file", fmt::format("{} is not UTF-8: save it as UTF-8", shown(path)));
  return std::nullopt;
}

JobResult video_subtitles(const Ctx& c, const av::VideoSubtitles& p) {
  if (!pellucora_tools::has_capability(c.caps, "filter:subtitles"))
    return failed("this FFmpeg cannot draw subtitles: it was built without libass");
  if (p.file.empty()) return bad("file", "say which subtitles to draw");
  const fs::path file(p.file);
  const std::string ext = pellucora_core::lowercase_extension(file);
  if (ext != "srt" && ext != "vtt" && ext != "ass" && ext != "ssa")
    return bad("file", fmt::format("{}: use an SRT, VTT, ASS or SSA file", p.file));
  if (auto err = check_subtitle_file(file)) return std::unexpected(std::move(*err));
  // The path reaches FFmpeg absolute, so it names a file and never a protocol.
  // A backslash is an ordinary character of a name here: it stays, escaped.
  const std::string text = shown(pellucora_core::absolute_for_tool(file));
  const std::string escaped = escape_filter_path(escape_filter_path(text, "\\':"), "\\'[],;");
  std::string filter = fmt::format("subtitles=filename={}", escaped);
  if (p.size) {
    if (*p.size < 1 || *p.size > 200) return bad("size", fmt::format("{}: use 1 to 200", *p.size));
    filter += fmt::format(":force_style=FontSize\\={}", *p.size);
  }
  Args a{"-i", "{in}", "-vf", filter};
  append(a, c.video());
  append(a, c.vaudio());
  return c.job(std::move(a), " (subtitled)", "mp4", c.duration());
}

JobResult audio_trim(const Ctx& c, const av::AudioTrim& p) {
  double start = 0, end = 0;
  if (p.auto_) {
    constexpr float kSound = 0.0031622776f;  // -50 dB
    std::optional<std::size_t> first, last;
    for (std::size_t i = 0; i < c.facts.peaks.size(); ++i) {
      const auto& col = c.facts.peaks[i];
      if (std::max(std::fabs(col.low), std::fabs(col.high)) > kSound) {
        if (!first) first = i;
        last = i;
      }
    }
    if (!first) return failed("there is no sound in this file");
    // The end is capped by the length; without one it would be cut at 0.
    if (!c.duration()) return bad("auto", std::string(kNoLength));
    start = std::max(static_cast<double>(*first) * 0.01 - 0.05, 0.0);
    end = std::min(static_cast<double>(*last + 1) * 0.01 + 0.05, *c.duration());
  } else {
    auto span = check_span(p.from, p.to, c.duration());
    if (!span) return std::unexpected(std::move(span.error()));
    std::tie(start, end) = *span;
  }
  Args a{"-ss", time3(start), "-to", time3(end), "-i", "{in}"};
  if (c.info().has_video) append(a, {"-c:v", "copy"});
  if (p.shorten_pauses)
    append(a, {"-af", fmt::format("silenceremove=stop_periods=-1:stop_threshold={}dB:stop_silence={}", -50, 0.5)});
  append(a, c.audio());
  append(a, p.shorten_pauses ? kNoChapters : chapters_cut_to(end - start));
  return c.job(std::move(a), " (trimmed)", c.ext(), end - start);
}

constexpr double kLoudnessFloor = -70;
// The loudness meter's first block: a shorter sound gives it nothing to measure.
constexpr double kShortestMeasured = 0.4;

JobResult audio_normalize(const Ctx& c, const av::AudioNormalize& p) {
  struct Target {
    std::string_view field;
    double value, lo, hi;
  };
  for (const Target& t : {Target{"lufs", p.lufs, -30, -5}, Target{"lra", p.lra, 1, 20}, Target{"peak", p.peak, -9, 0}}) {
    if (!(t.value >= t.lo && t.value <= t.hi))
      return bad(t.field, fmt::format("{}: use {} to {}", num(t.value), num(t.lo), num(t.hi)));
  }
  if (!c.facts.loudness) return failed("not measured");
  const auto& m = *c.facts.loudness;
  // The meter gates out everything below -70 LUFS and then reports -70: the
  // loudness is unknown, and no gain can be worked out from it. It also
  // reports -70 for a sound shorter than its first 400 ms block, however loud.
  if (!(m.integrated > kLoudnessFloor)) {
    if (c.duration() && *c.duration() < kShortestMeasured)
      return failed(
          fmt::format("the sound is too short to measure: it lasts {:.3f} s, and loudness is measured "
                      "over {} s at least",
                      *c.duration(), num(kShortestMeasured)));
    return failed(fmt::format("the sound is too quiet to measure (below {} LUFS)", num(kLoudnessFloor)));
  }
  Args a{"-i", "{in}"};
  if (c.info().has_video) append(a, {"-c:v", "copy"});
  append(a, {"-af", pellucora_tools::loudness_filter(m.integrated, m.true_peak, p.lufs, p.lra, p.peak), "-ar",
             c.rate()});
  append(a, c.audio());
  return c.job(std::move(a), " (normalized)", c.ext(), c.duration());
}

JobResult audio_bleep(const Ctx& c, const av::AudioBleep& p) {
  if (p.at.empty()) return bad("at", "give at least one section");
  std::string when;
  for (const auto& span : p.at) {
    if (!(span.from >= 0 && span.from < span.to))
      return bad("at", fmt::format("{}..{} s is not a stretch of time", num(span.from), num(span.to)));
    when += fmt::format("{}between(t,{:.3f},{:.3f})", when.empty() ? "" : "+", span.from, span.to);
  }
  const std::string layout = c.info().channels == 1u ? "mono" : "stereo";
  const std::string graph = fmt::format(
      "[0:a]aformat=channel_layouts={0},volume=0:enable='{1}'[muted];"
      "sine=frequency={2}:sample_rate={3},aformat=channel_layouts={0},volume={4},volume=0:enable='not({1})'[tone];"
      "[muted][tone]amix=inputs=2:duration=first:normalize=0[out]",
      layout, when, 1000, c.rate(), 2.4);
  Args a{"-i", "{in}", "-filter_complex", graph};
  // A video keeps its picture, copied as it is.
  if (c.info().has_video) append(a, {"-map", "0:v:0", "-c:v", "copy"});
  append(a, {"-map", "[out]", "-ar", c.rate()});
  append(a, c.audio());
  return c.job(std::move(a), " (bleeped)", c.ext(), c.duration());
}

JobResult audio_channels(const Ctx& c, const av::AudioChannels& p) {
  for (auto [field, v] : {std::pair<std::string_view, float>{"left", p.left}, {"right", p.right}}) {
    if (!(v >= 0 && v <= 2)) return bad(field, fmt::format("{}: use 0 to 2", pellucora_platform::shortest_float(v)));
  }
  // Both sides as they are into the channels the sound already has would
  // write the same samples again, a copy reported as made.
  if (p.left == 1.0f && p.right == 1.0f && c.info().channels == (p.mono ? 1u : 2u))
    return std::unexpected(EditError::bad_input(p.mono ? "it is already mono" : "it is already stereo"));
  const std::string mix = p.mono ? fmt::format("pan=mono|c0={:.3f}*c0+{:.3f}*c1", p.left / 2, p.right / 2)
                                 : fmt::format("pan=stereo|c0={:.3f}*c0|c1={:.3f}*c1", p.left, p.right);
  Args a{"-i", "{in}", "-c:v", "copy", "-af", "aformat=channel_layouts=stereo," + mix};
  append(a, c.audio());
  return c.job(std::move(a), p.mono ? " (mono)" : " (stereo)", c.ext(), c.duration());
}

JobResult audio_fade(const Ctx& c, const av::AudioFade& p) {
  const auto d = c.duration();
  for (auto [field, v] : {std::pair<std::string_view, double>{"fade_in", p.fade_in}, {"fade_out", p.fade_out}}) {
    if (!(v >= 0 && std::isfinite(v))) return bad(field, fmt::format("{}: must be 0 or more seconds", num(v)));
    if (d && v > *d) return bad(field, fmt::format("{} s is longer than the file ({:.3f} s)", num(v), *d));
  }
  std::vector<std::string> factors;
  if (p.fade_in > 0) factors.push_back(fmt::format("min(1,t/{:.3f})", p.fade_in));
  if (p.fade_out > 0) {
    if (!d) return bad("fade_out", std::string(kNoLength));
    factors.push_back(fmt::format("max(0,min(1,({:.3f}-t)/{:.3f}))", *d, p.fade_out));
  }
  if (factors.empty()) return bad("fade_in", "give `fade_in`, `fade_out` or both");
  Args a{"-i", "{in}", "-c:v", "copy", "-af", fmt::format("volume='{}':eval=frame", join(factors, "*"))};
  append(a, c.audio());
  return c.job(std::move(a), " (faded)", c.ext(), d);
}

JobResult audio_bitrate(const Ctx& c, const av::AudioBitrate& p) {
  if (p.kbps < 8 || p.kbps > 512) return bad("kbps", fmt::format("{}: use 8 to 512", p.kbps));
  const Args audio = c.audio();
  const bool has_rate = std::find(audio.begin(), audio.end(), "-b:a") != audio.end() ||
                        std::find(audio.begin(), audio.end(), "-q:a") != audio.end();
  if (!has_rate) {
    return std::unexpected(EditError::bad_input(
        fmt::format("{} files have no bitrate: convert to mp3, m4a, ogg or opus first", c.ext())));
  }
  Args a{"-i", "{in}", "-c:v", "copy", audio[0], audio[1], "-b:a", fmt::format("{}k", p.kbps)};
  return c.job(std::move(a), fmt::format(" ({} kbps)", p.kbps), c.ext(), c.duration());
}

}  // namespace

std::expected<std::pair<double, double>, EditError> check_span(double from, std::optional<double> to,
                                                               std::optional<double> duration) {
  const double limit = duration ? *duration : std::numeric_limits<double>::infinity();
  const double end = to ? *to : duration.value_or(0.0);
  if (!(from >= 0 && from < limit))
    return bad("from", fmt::format("{} s is outside the file ({:.3f} s long)", num(from), limit));
  if (!(end > from && end <= limit + 0.001))
    return bad("to", fmt::format("{} s must be after `from` and within {:.3f} s", num(end), limit));
  return std::pair{from, end};
}

std::string atempo_chain(double factor) {
  std::vector<std::string> pieces;
  while (factor > 2) {
    pieces.emplace_back("atempo=2");
    factor /= 2;
  }
  while (factor < 0.5) {
    pieces.emplace_back("atempo=0.5");
    factor *= 2;
  }
  pieces.push_back(fmt::format("atempo={:.4f}", factor));
  return join(pieces, ",");
}

std::vector<double> split_points(double length, std::uint32_t parts) {
  std::vector<double> points;
  for (std::uint32_t k = 1; k < parts; ++k) points.push_back(length * k / parts);
  return points;
}

std::vector<std::string> format_times(std::span<const double> times) {
  std::vector<std::string> out;
  out.reserve(times.size());
  for (double t : times) out.push_back(time3(t));
  return out;
}

ToolJob ffmpeg_job(const fs::path& input, std::vector<std::string> args, std::string suffix, std::string ext,
                   std::optional<double> duration) {
  ToolJob job;
  job.duration = duration;
  job.args = std::move(args);
  job.inputs = {input};
  job.suffix = std::move(suffix);
  job.ext = std::move(ext);
  job.per_page = false;
  job.tool = pellucora_core::Tool::FFmpeg;
  return job;
}

std::expected<ToolJob, EditError> media_edit_job(const Edit& edit, std::span<const fs::path> inputs,
                                                 const MediaFacts& facts, const std::vector<std::string>& capabilities) {
  const Ctx c{inputs, facts, capabilities};
  const EditParams& params = edit.params();
  auto not_one_job = [&] {
    return std::unexpected(EditError::bad_input(fmt::format("{} is not one job", edit_entry(edit).id)));
  };
  if (inputs.empty() || facts.infos.size() < inputs.size()) return not_one_job();
  return std::visit(
      [&]<typename R>(const R& p) -> JobResult {
        if constexpr (std::is_same_v<R, av::VideoTrim>) return video_trim(c, p);
        else if constexpr (std::is_same_v<R, av::VideoCrop>) return video_crop(c, p);
        else if constexpr (std::is_same_v<R, av::VideoSpeed>) return video_speed(c, p);
        else if constexpr (std::is_same_v<R, av::VideoSplit>) return video_split(c, p);
        else if constexpr (std::is_same_v<R, av::VideoJoin>) return video_join(c);
        else if constexpr (std::is_same_v<R, av::VideoRedact>) return video_redact(c, p);
        else if constexpr (std::is_same_v<R, av::VideoResize>) return video_resize(c, p);
        else if constexpr (std::is_same_v<R, av::VideoMute>) return video_mute(c);
        else if constexpr (std::is_same_v<R, av::VideoSubtitles>) return video_subtitles(c, p);
        else if constexpr (std::is_same_v<R, av::AudioTrim>) return audio_trim(c, p);
        else if constexpr (std::is_same_v<R, av::AudioNormalize>) return audio_normalize(c, p);
        else if constexpr (std::is_same_v<R, av::AudioBleep>) return audio_bleep(c, p);
        else if constexpr (std::is_same_v<R, av::AudioChannels>) return audio_channels(c, p);
        else if constexpr (std::is_same_v<R, av::AudioFade>) return audio_fade(c, p);
        else if constexpr (std::is_same_v<R, av::AudioBitrate>) return audio_bitrate(c, p);
        else return not_one_job();
      },
      params);
}

}  // namespace pellucora_ops
