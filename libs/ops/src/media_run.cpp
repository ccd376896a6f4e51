// Runs of the video and sound edits: the probe of every input, the passes some
// edits need before their command line can be written, and the two edits that
// are no single FFmpeg job (frames, the visualizer). Every program starts
// through the tools library's runner.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "pellucora/codec/picture.hpp"
#include "pellucora/core/naming.hpp"
#include "pellucora/core/warnings.hpp"
#include "pellucora/ops/codec_error.hpp"
#include "pellucora/ops/media_edits.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/platform/folders.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/tools/tool_runner.hpp"

namespace pellucora_ops {

namespace fs = std::filesystem;
using pellucora_core::EngineError;
using pellucora_core::EngineResult;
using pellucora_tools::ToolPaths;

namespace {

using MadePath = std::expected<fs::path, EditError>;

constexpr std::size_t kFramesPerColumn = 80;  // 10 ms at 8000 Hz
constexpr std::size_t kMaxFrameGrabs = 10000;
// Below this step (seconds) frames come from one run over the whole video.
constexpr double kSeriesStepLimit = 10.0;

std::unexpected<EditError> engine_failure(const EngineError& e) {
  return std::unexpected(edit_error_from_engine(e));
}

std::string shown(const fs::path& path) { return pellucora_platform::lossy_utf8(path.native()); }

std::pair<std::uint32_t, std::uint32_t> shape_size(av::Shape shape) {
  switch (shape) {
    case av::Shape::Portrait: return {1080, 1920};
    case av::Shape::Square: return {1080, 1080};
    case av::Shape::Landscape: break;
  }
  return {1920, 1080};
}

EngineResult<void> save_png_picture(const pellucora_codec::Picture& picture, const fs::path& path) {
  auto saved = pellucora_codec::save_picture(picture, path, pellucora_codec::PictureFormat::Png, 90);
  if (!saved) return std::unexpected(engine_error_from_codec(saved.error()));
  return {};
}

pellucora_codec::Picture to_picture(RgbaCanvas canvas) {
  pellucora_codec::Picture p;
  p.width = canvas.width;
  p.height = canvas.height;
  p.layout = pellucora_codec::PixelLayout::Rgba8;
  p.data = std::move(canvas.pixels);
  return p;
}

EngineResult<fs::path> save_waveform_picture(const fs::path& input, const fs::path& out_folder,
                                             std::span<const PeakColumn> peaks, std::uint32_t width,
                                             std::uint32_t height, Rgba color) {
  auto final_path = pellucora_core::create_unique_file(out_folder, pellucora_core::output_stem(input), " (waveform)", "png");
  if (!final_path) return std::unexpected(std::move(final_path.error()));
  fs::path temp = pellucora_core::temp_path(out_folder);
  temp += ".png";
  pellucora_core::TempPaths cleanup;
  cleanup.push(*final_path);
  cleanup.push(temp);
  const std::uint32_t bars = width >= 144 ? width / 16 : 8;
  if (auto saved = save_png_picture(to_picture(draw_waveform(peaks, width, height, bars, color, 1.0f)), temp); !saved)
    return std::unexpected(pellucora_core::output_failure(std::move(saved.error()), *final_path));
  if (auto moved = pellucora_core::move_into_place(temp, *final_path); !moved) return std::unexpected(moved.error());
  cleanup.forget_path(*final_path);
  return *final_path;
}

/// Whether the path names a regular file (links followed). FFmpeg would wait
/// for ever on a FIFO or read a device without end.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

// The frame file of one moment: "{stem}-{number:05}.png", and for a moment
// that falls on the frame of an earlier one, "-2", "-3" and so on after it.
fs::path frame_file(const fs::path& folder, const std::string& stem, double frame_rate, double moment,
                    std::map<long long, unsigned>& seen) {
  // Held to a range a long long holds, whatever frame rate a file claims.
  const auto number = static_cast<long long>(std::clamp(std::round(frame_rate * moment), 0.0, 1e15));
  const unsigned repeat = ++seen[number];
  if (repeat == 1) return folder / fmt::format("{}-{:05}.png", stem, number);
  return folder / fmt::format("{}-{:05}-{}.png", stem, number, repeat);
}

EngineResult<fs::path> export_video_frames(const fs::path& input, const fs::path& out_folder,
                                           std::span<const double> moments, double frame_rate, const std::string& stem,
                                           const ToolPaths& tools, const pellucora_core::CancelFlag& cancel,
                                           const pellucora_core::ProgressFn& progress) {
  const fs::path temp = pellucora_core::temp_path(out_folder);
  std::error_code ec;
  if (!fs::create_directory(temp, ec) || ec)
    return std::unexpected(EngineError::io(ec ? ec : std::make_error_code(std::errc::file_exists)));
  pellucora_core::TempPaths cleanup;
  cleanup.push(temp);
  const std::vector<std::string> source = pellucora_tools::ffmpeg_input_args(input);
  const fs::path folder = pellucora_core::absolute_for_tool(temp);
  std::map<long long, unsigned> seen;
  for (std::size_t i = 0; i < moments.size(); ++i) {
    if (cancel.is_set()) return std::unexpected(EngineError::cancelled());
    if (progress) progress(static_cast<float>(i) / static_cast<float>(moments.size()));
    const fs::path file = frame_file(folder, stem, frame_rate, moments[i], seen);
    if (!tools.ffmpeg) return std::unexpected(EngineError::tool_not_found(pellucora_core::Tool::FFmpeg));
    const double at = moments[i] < 0 ? 0.0 : moments[i];
    // "-update 1" writes the one picture under its name as it is: a "%" in the
    // name is not read as a number pattern.
    std::vector<std::string> args{"-v", "error", "-y", "-ss", fmt::format("{:.3f}", at)};
    args.insert(args.end(), source.begin(), source.end());
    args.insert(args.end(), {"-frames:v", "1", "-c:v", "png", "-update", "1", file.string()});
    auto run = pellucora_tools::tool_command(*tools.ffmpeg, std::move(args), false);
    run.out = pellucora_tools::Capture::Discard;
    run.err = pellucora_tools::Capture::Tail;
    auto done = tools.runner->run(run);
    if (!done)
      return std::unexpected(
          pellucora_tools::run_failure_error(pellucora_core::Tool::FFmpeg, done.error(), run.time_limit));
    if (!done->succeeded() || !is_regular(file)) return std::unexpected(pellucora_tools::ffmpeg_failure(done->err));
  }
  return pellucora_core::collect_outputs(temp, out_folder, pellucora_core::output_stem(input), " (frames)", "png",
                                         "Pellucora");
}

// The frames every `every` seconds from the start, `count` of them, from one
// FFmpeg run that decodes the video once: the first frame at or after each
// moment, as a seek to the moment would give it. A video whose frame rate
// changes (phones record so) may have no frame between two moments: one frame
// then stands for several, and is repeated.
EngineResult<fs::path> export_frame_series(const fs::path& input, const fs::path& out_folder, double every,
                                           std::size_t count, double length, double frame_rate, const std::string& stem,
                                           const ToolPaths& tools, const pellucora_core::CancelFlag& cancel,
                                           const pellucora_core::ProgressFn& progress) {
  if (!tools.ffmpeg) return std::unexpected(EngineError::tool_not_found(pellucora_core::Tool::FFmpeg));
  const fs::path temp = pellucora_core::temp_path(out_folder);
  std::error_code ec;
  if (!fs::create_directory(temp, ec) || ec)
    return std::unexpected(EngineError::io(ec ? ec : std::make_error_code(std::errc::file_exists)));
  pellucora_core::TempPaths cleanup;
  cleanup.push(temp);
  const fs::path folder = pellucora_core::absolute_for_tool(temp);
  // A microsecond of slack: a frame's time is its count of time-base units
  // turned into seconds, and may land a hair below the moment it stands on.
  // Only the frames that are the first at or after some moment are kept; each
  // is stamped with the first moment it stands for, and the fps filter then
  // gives one picture a moment, the newest frame stamped at or before it.
  const std::string step = pellucora_platform::shortest_double(every);
  auto moments_by = [&](std::string_view t) { return fmt::format("floor(({}+0.000001)/{})", t, step); };
  const std::string select =
      fmt::format("select='isnan(prev_t)+gt({},{})',setpts='if(isnan(PREV_INT),0,({}+1)*{})/TB',fps=fps=1/{}",
                  moments_by("t"), moments_by("prev_t"), moments_by("PREV_INT"), step, step);
  std::vector<std::string> args{"-nostdin", "-hide_banner", "-loglevel", "error",
                                "-nostats", "-progress",    "pipe:1",    "-y"};
  for (auto& w : pellucora_tools::ffmpeg_input_args(input)) args.push_back(std::move(w));
  args.insert(args.end(),
              {"-map", "0:v:0", "-vf", select, "-fps_mode", "passthrough", "-frames:v", std::to_string(count), "-c:v",
               "png", "-f", "image2", (pellucora_core::escape_percent(folder) / "%06d.png").string()});
  auto ran = pellucora_tools::run_tool(pellucora_core::Tool::FFmpeg, *tools.ffmpeg, std::move(args), length, cancel,
                                       progress, *tools.runner);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (cancel.is_set()) return std::unexpected(EngineError::cancelled());
  // FFmpeg numbers its pictures from 1, in the order of the moments.
  std::vector<std::pair<std::size_t, fs::path>> made;
  for (const auto& e : fs::directory_iterator(temp, ec)) {
    const std::string name = e.path().filename().string();
    std::size_t n = 0;
    const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (err != std::errc() || std::string_view(end) != ".png" || n == 0 || n > count) continue;
    made.emplace_back(n - 1, e.path());
  }
  if (ec) return std::unexpected(EngineError::io(ec));
  std::map<long long, unsigned> seen;
  std::sort(made.begin(), made.end());
  for (const auto& [k, path] : made) {
    const fs::path named = frame_file(temp, stem, frame_rate, static_cast<double>(k) * every, seen);
    fs::rename(path, named, ec);
    if (ec) return std::unexpected(EngineError::io(ec));
  }
  return pellucora_core::collect_outputs(temp, out_folder, pellucora_core::output_stem(input), " (frames)", "png",
                                         "Pellucora");
}

// The value in thousandths, rounded up, so that the step a message offers
// passes the check it names.
double thousandths_up(double v) { return std::ceil(v * 1000 - 1e-6) / 1000; }

MadePath run_frames(const av::VideoFrames& p, const fs::path& input, const fs::path& out_folder, const MediaFacts& facts,
                    const ToolPaths& tools, const pellucora_core::CancelFlag& cancel,
                    const pellucora_core::ProgressFn& progress) {
  const auto& info = facts.infos.front();
  const double length = info.duration.value_or(0.0);
  const double rate = info.frame_rate && *info.frame_rate > 0 ? *info.frame_rate : 25.0;
  std::string stem;
  if (input.has_filename()) stem = shown(input.stem());
  std::vector<double> moments;
  if (p.every) {
    if (!p.at.empty()) return std::unexpected(parameter_error("every", "give `at` or `every`, not both"));
    const double every = *p.every;
    // As typed: "0.0001", never "1e-04".
    const std::string shown_every = pellucora_platform::decimal_text(every, pellucora_platform::DecimalForm::Plain);
    if (!(every > 0))
      return std::unexpected(parameter_error("every", fmt::format("{}: must be more than 0", shown_every)));
    // A step below one frame would save the same frame again and again.
    if (every * rate < 1 - 1e-9)
      return std::unexpected(parameter_error(
          "every", fmt::format("{} s is less than one frame of this video (1/{} s); give {:.3f} or more", shown_every,
                               pellucora_platform::shortest_double(rate), thousandths_up(1 / rate))));
    // A hair of slack, so that a step that divides the length exactly (3600 s
    // by 0.36) is not taken for one frame more.
    const double count = std::max(std::ceil(length / every - 1e-9), 0.0);
    if (count > static_cast<double>(kMaxFrameGrabs))
      return std::unexpected(parameter_error(
          "every", fmt::format("{} s makes {} frames of this {:.3f} s video, and at most {} are saved at once; give "
                               "{:.3f} or more",
                               shown_every, pellucora_platform::shortest_double(count), length, kMaxFrameGrabs,
                               thousandths_up(length / static_cast<double>(kMaxFrameGrabs)))));
    moments = frame_times(every, static_cast<std::size_t>(count), length);
    // Close moments cost a start of FFmpeg and a seek each: one run that
    // decodes the video once is cheaper. Far apart, seeking skips the most.
    if (moments.size() > 1 && every < kSeriesStepLimit) {
      auto made =
          export_frame_series(input, out_folder, every, moments.size(), length, rate, stem, tools, cancel, progress);
      if (!made) return engine_failure(made.error());
      return *made;
    }
  } else {
    if (p.at.empty()) return std::unexpected(parameter_error("at", "say when, or `every` how many seconds"));
    if (p.at.size() > kMaxFrameGrabs)
      return std::unexpected(parameter_error(
          "at", fmt::format("{} moments, and at most {} frames are saved at once", p.at.size(), kMaxFrameGrabs)));
    for (double t : p.at) {
      if (!(t >= 0 && t < length))
        return std::unexpected(parameter_error(
            "at", fmt::format("{} s is not inside the video ({:.3f} s)", pellucora_platform::shortest_double(t), length)));
    }
    moments = p.at;
  }
  auto made = export_video_frames(input, out_folder, moments, rate, stem, tools, cancel, progress);
  if (!made) return engine_failure(made.error());
  return *made;
}

std::atomic<std::uint64_t>& visualizer_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

/// A folder removed with everything in it when the run ends, whatever the outcome.
struct FolderGuard {
  fs::path path;
  ~FolderGuard() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

MadePath run_visualizer(const av::AudioVisualize& p, const fs::path& input, const fs::path& out_folder,
                        const MediaFacts& facts, const ToolPaths& tools, const pellucora_core::CancelFlag& cancel,
                        const pellucora_core::ProgressFn& progress) {
  auto color = parse_color("color", p.color);
  if (!color) return std::unexpected(std::move(color.error()));
  const auto [width, height] = shape_size(p.shape);
  if (p.still) {
    auto made = save_waveform_picture(input, out_folder, facts.peaks, width, height, *color);
    if (!made) return engine_failure(made.error());
    return *made;
  }
  const auto& d = facts.infos.front().duration;
  const double length = d && *d > 0.1 ? *d : 0.1;
  const auto base = pellucora_platform::user_temp_folder();
  if (!base) return std::unexpected(EditError::failed("no private temporary folder can be named"));
  FolderGuard folder{*base / fmt::format("pellucora-{}-{}-{}", "visualizer", ::getpid(), visualizer_counter()++)};
  std::error_code ec;
  fs::create_directories(folder.path, ec);
  if (ec) return std::unexpected(EditError::failed(ec.message()));
  const fs::path lit = folder.path / "lit.png";
  const fs::path dim = folder.path / "dim.png";
  for (auto [path, strength] : {std::pair{lit, 1.0f}, std::pair{dim, 0.3f}}) {
    auto saved = save_png_picture(to_picture(draw_waveform(facts.peaks, width, height, width / 16, *color, strength)), path);
    if (!saved) return engine_failure(saved.error());
  }
  const std::string pos = fmt::format("t/{:.3f}", length);
  const std::string graph = fmt::format(
      "[0:v]loop=loop=-1:size=1:start=0[lit];[1:v]loop=loop=-1:size=1:start=0,pad=iw*2:ih:0:0,"
      "crop=iw/2:ih:x='iw/2*{0}':y=0[dim];[lit][dim]overlay=x='main_w*{0}':y=0,format=yuv420p[v]",
      pos);
  // The two pictures lie in the private temporary folder, whose path may hold a "%d".
  std::vector<std::string> args{"-framerate", "30"};
  for (auto& w : pellucora_tools::ffmpeg_input_args(lit)) args.push_back(std::move(w));
  args.insert(args.end(), {"-framerate", "30"});
  for (auto& w : pellucora_tools::ffmpeg_input_args(dim)) args.push_back(std::move(w));
  args.insert(args.end(), {"-i", "{in}", "-filter_complex", graph, "-map", "[v]", "-map", "2:a"});
  for (auto& w : pellucora_tools::h264_args(tools.capabilities)) args.push_back(std::move(w));
  for (auto& w : pellucora_tools::aac_audio_args()) args.push_back(std::move(w));
  args.push_back("-shortest");
  // The encoder's look-ahead lets the looped pictures run on for up to a
  // second past the sound; a known length is the video's length.
  if (d && *d > 0.1) {
    args.push_back("-t");
    args.push_back(fmt::format("{:.3f}", length));
  }
  args.push_back("{out}");
  auto job = ffmpeg_job(input, std::move(args), " (visualizer)", "mp4", length);
  auto made = pellucora_tools::run_tool_job(job, out_folder, tools, cancel, progress);
  if (!made) return engine_failure(made.error());
  return *made;
}

}  // namespace

PeakReader::PeakReader() : wave_(2, kFramesPerColumn) {}

void PeakReader::feed(std::string_view bytes) {
  auto push = [&](const unsigned char* b) {
    std::uint32_t bits = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                         std::uint32_t{b[3]} << 24;
    float sample;
    std::memcpy(&sample, &bits, sizeof sample);
    pellucora_tools::push_sample(wave_, sample);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  while (carried_ > 0 && n > 0) {
    carry_[carried_++] = *p++;
    --n;
    if (carried_ == 4) {
      push(carry_);
      carried_ = 0;
    }
  }
  for (; n >= 4; p += 4, n -= 4) push(p);
  for (; n > 0; --n) carry_[carried_++] = *p++;
}

bool PeakReader::has_columns() const { return !wave_.columns.empty() && !wave_.columns.front().empty(); }

std::vector<PeakColumn> PeakReader::finish() {
  if (wave_.frames > 0 || wave_.position > 0) pellucora_tools::flush_column(wave_);
  std::size_t n = 0;
  for (const auto& ch : wave_.columns) n = std::max(n, ch.size());
  std::vector<PeakColumn> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    float low = 0, high = 0;
    for (const auto& ch : wave_.columns) {
      if (k >= ch.size()) continue;
      const auto [lo, hi] = ch[k];
      if (!std::isnan(lo)) low = std::min(low, lo);
      if (!std::isnan(hi)) high = std::max(high, hi);
    }
    out[k] = {low, high};
  }
  return out;
}

EngineResult<std::vector<PeakColumn>> read_peak_columns(const ToolPaths& tools, const fs::path& input,
                                                        std::optional<pellucora_core::CancelFlag> cancel) {
  if (!tools.ffmpeg) return std::unexpected(EngineError::tool_not_found(pellucora_core::Tool::FFmpeg));
  PeakReader reader;
  std::vector<std::string> args{"-v", "error"};
  for (auto& w : pellucora_tools::ffmpeg_input_args(input)) args.push_back(std::move(w));
  args.insert(args.end(), {"-vn", "-ac", "2", "-ar", "8000", "-f", "f32le", "-"});
  auto run = pellucora_tools::tool_command(*tools.ffmpeg, std::move(args), false);
  // The samples go straight into the collector as they arrive; standard error
  // is read at the same time, so a damaged file that fills it cannot stall FFmpeg.
  run.out = pellucora_tools::Capture::Stream;
  run.out_sink = [&reader](std::string_view block) { reader.feed(block); };
  run.err = pellucora_tools::Capture::Tail;
  run.cancel = std::move(cancel);
  auto done = tools.runner->run(run);
  if (!done)
    return std::unexpected(
        pellucora_tools::run_failure_error(pellucora_core::Tool::FFmpeg, done.error(), run.time_limit));
  if (!done->succeeded() && !reader.has_columns()) return std::unexpected(pellucora_tools::ffmpeg_failure(done->err));
  return reader.finish();
}

namespace {

std::optional<double> number(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<double> packet_times_from_framecrc(std::string_view listing, double seek, std::size_t most) {
  std::vector<double> times;
  double num = 0, den = 0;
  while (!listing.empty() && times.size() < most) {
    const auto nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    if (line.starts_with("#tb 0: ")) {
      line.remove_prefix(7);
      const auto slash = line.find('/');
      if (slash == std::string_view::npos) break;
      auto n = number(line.substr(0, slash));
      auto d = number(line.substr(slash + 1));
      if (!n || !d || !(*d > 0)) break;
      num = *n, den = *d;
      continue;
    }
    if (line.empty() || line.starts_with('#')) continue;
    // "stream, dts, pts, duration, size, crc"
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      const auto comma = line.find(',');
      std::string_view f = line.substr(0, comma);
      while (!f.empty() && f.front() == ' ') f.remove_prefix(1);
      fields.push_back(f);
      line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
    }
    if (fields.size() < 3 || den == 0) break;
    auto pts = number(fields[2]);
    // FFmpeg writes a missing time as the lowest 64-bit number.
    if (!pts || *pts <= -9.2e18) break;
    const double start = seek + *pts * num / den;
    if (!std::isfinite(start)) break;
    times.push_back(start);
  }
  return times;
}

std::optional<double> copy_start_from_framecrc(std::string_view listing, double seek) {
  const auto times = packet_times_from_framecrc(listing, seek, 1);
  return times.empty() ? std::nullopt : std::optional<double>(times.front());
}

namespace {

// Where a stream copy that seeks to `from` really starts: FFmpeg lists the
// first picture packet of that same copy. Nothing is decoded. Any failure
// leaves it unknown, and the trim then goes by the asked time as before.
std::optional<double> probe_copy_start(const ToolPaths& tools, const fs::path& input, double from) {
  if (!tools.ffmpeg || !tools.runner) return std::nullopt;
  const std::string seek = fmt::format("{:.3f}", from < 0 ? 0.0 : from);
  std::vector<std::string> args{"-v", "error", "-ss", seek};
  for (auto& w : pellucora_tools::ffmpeg_input_args(input)) args.push_back(std::move(w));
  args.insert(args.end(), {"-map", "0:v:0", "-c", "copy", "-frames:v", "1", "-f", "framecrc", "-"});
  auto run = pellucora_tools::tool_command(*tools.ffmpeg, std::move(args), false);
  auto done = tools.runner->run(run);
  if (!done || !done->succeeded()) return std::nullopt;
  auto parsed = number(seek);
  return copy_start_from_framecrc(pellucora_platform::lossy_utf8(done->out), parsed ? *parsed : from);
}

// When the last picture starts: the latest time of the picture packets of the
// last few seconds, copied, not decoded. The container's length runs a frame
// past it, so a cut between the two made no clip. Unknown on any failure.
std::optional<double> probe_last_frame(const ToolPaths& tools, const fs::path& input, std::optional<double> length,
                                       const pellucora_core::CancelFlag& cancel) {
  if (!tools.ffmpeg || !tools.runner || !length) return std::nullopt;
  // The pictures may end well before the sound: a window that finds none is
  // widened, so the listing stays short where the two end together.
  for (double window : {3.0, 30.0, 300.0, std::numeric_limits<double>::infinity()}) {
    const double from = std::max(*length - window, 0.0);
    const std::string seek = fmt::format("{:.3f}", from);
    std::vector<std::string> args{"-v", "error", "-ss", seek};
    for (auto& w : pellucora_tools::ffmpeg_input_args(input)) args.push_back(std::move(w));
    args.insert(args.end(), {"-map", "0:v:0", "-c", "copy", "-f", "framecrc", "-"});
    auto run = pellucora_tools::tool_command(*tools.ffmpeg, std::move(args), false);
    run.cancel = cancel;
    auto done = tools.runner->run(run);
    if (!done || !done->succeeded()) return std::nullopt;
    auto parsed = number(seek);
    const auto times = packet_times_from_framecrc(pellucora_platform::lossy_utf8(done->out), parsed ? *parsed : 0.0);
    if (!times.empty()) return *std::max_element(times.begin(), times.end());
    if (from == 0) break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<LoudnessMeasurement> parse_loudness_summary(std::string_view report) {
  const std::size_t at = report.rfind("Summary:");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view summary = report.substr(at);
  auto i = pellucora_tools::summary_value(summary, "I:");
  auto lra = pellucora_tools::summary_value(summary, "LRA:");
  auto peak = pellucora_tools::summary_value(summary, "Peak:");
  auto threshold = pellucora_tools::summary_value(summary, "Threshold:");
  if (!i || !lra || !peak || !threshold) return std::nullopt;
  return LoudnessMeasurement{*i, *lra, *peak, *threshold};
}

EngineResult<LoudnessMeasurement> measure_loudness(const ToolPaths& tools, const fs::path& input,
                                                   std::optional<pellucora_core::CancelFlag> cancel) {
  if (!tools.ffmpeg) return std::unexpected(EngineError::tool_not_found(pellucora_core::Tool::FFmpeg));
  // "framelog=verbose" keeps the per-frame lines out of the report at the
  // default log level, as "quiet" does on newer FFmpeg; FFmpeg 5 refuses
  // "quiet" and then still prints an empty summary.
  std::vector<std::string> args{"-hide_banner", "-nostats"};
  for (auto& w : pellucora_tools::ffmpeg_input_args(input)) args.push_back(std::move(w));
  args.insert(args.end(), {"-vn", "-af", "ebur128=peak=true:framelog=verbose", "-f", "null", "-"});
  auto run = pellucora_tools::tool_command(*tools.ffmpeg, std::move(args), false);
  run.out = pellucora_tools::Capture::Discard;
  run.cancel = std::move(cancel);
  auto done = tools.runner->run(run);
  if (!done)
    return std::unexpected(
        pellucora_tools::run_failure_error(pellucora_core::Tool::FFmpeg, done.error(), run.time_limit));
  const std::string text = pellucora_platform::lossy_utf8(done->err);
  auto measured = parse_loudness_summary(text);
  if (!measured) return std::unexpected(pellucora_tools::ffmpeg_failure(done->err));
  return *measured;
}

std::vector<double> frame_times(double every, std::size_t count, double length) {
  std::vector<double> out;
  for (std::size_t k = 0; k < count; ++k) {
    const double t = static_cast<double>(k) * every;
    if (t < length) out.push_back(t);
  }
  return out;
}

RgbaCanvas draw_waveform(std::span<const PeakColumn> peaks, std::uint32_t width, std::uint32_t height,
                         std::uint32_t bars, Rgba color, float strength) {
  RgbaCanvas canvas{width, height, {}};
  canvas.pixels.resize(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < canvas.pixels.size(); i += 4) {
    canvas.pixels[i] = canvas.pixels[i + 1] = canvas.pixels[i + 2] = 0;
    canvas.pixels[i + 3] = 255;
  }
  if (peaks.empty() || bars == 0 || width == 0 || height == 0) return canvas;
  auto channel = [&](std::uint8_t c) {
    return static_cast<std::uint8_t>(std::clamp(std::round(static_cast<float>(c) * strength), 0.0f, 255.0f));
  };
  const std::uint8_t bar[4] = {channel(color.r), channel(color.g), channel(color.b), 255};
  auto magnitude = [](const PeakColumn& c) { return std::max(std::fabs(c.low), std::fabs(c.high)); };
  float greatest = 0.0001f;
  for (const auto& c : peaks) greatest = std::max(greatest, magnitude(c));
  const float slot = static_cast<float>(width) / static_cast<float>(bars);
  const float bar_width = std::max(0.55f * slot, 2.0f);
  auto pixel = [](float v) {
    return static_cast<std::uint32_t>(std::clamp(std::round(v), 0.0f, 4294967295.0f));
  };
  const std::size_t n = peaks.size();
  const float h = static_cast<float>(height);
  for (std::uint32_t k = 0; k < bars; ++k) {
    const std::size_t from = n * k / bars;
    const std::size_t to = std::min(std::max(n * (k + 1) / bars, from + 1), n);
    float d = 0;
    for (std::size_t i = from; i < to; ++i) d = std::max(d, magnitude(peaks[i]));
    const float half = std::max((d / greatest) * 0.36f * h, bar_width / 2);
    const std::uint32_t x0 = pixel(static_cast<float>(k) * slot + (slot - bar_width) / 2);
    const std::uint32_t x1 = std::min(pixel(static_cast<float>(x0) + bar_width), width);
    const std::uint32_t y0 = pixel(h / 2 - half);
    const std::uint32_t y1 = std::min(pixel(h / 2 + half), height);
    for (std::uint32_t y = y0; y < y1; ++y) {
      std::uint8_t* row = canvas.pixels.data() + (std::size_t{y} * width) * 4;
      for (std::uint32_t x = x0; x < x1; ++x) std::memcpy(row + std::size_t{x} * 4, bar, 4);
    }
  }
  return canvas;
}

namespace {

// A loudness meter's reading of the same sound varies by a few tenths with the
// codec it was encoded in.
constexpr double kLoudnessTolerance = 0.5;

// The gain is the measured distance to the target, but a limit on the peaks can
// hold the loudness back (loudnorm keeps them under the target peak). The result
// is measured, and a shortfall is said beside it with its size rather than
// passed off as the target.
EngineResult<void> check_loudness_reached(const av::AudioNormalize& p, const fs::path& made, const ToolPaths& tools,
                                          const pellucora_core::CancelFlag& cancel) {
  auto reached = measure_loudness(tools, made, cancel);
  if (!reached) return std::unexpected(reached.error());
  const double off = reached->integrated - p.lufs;
  if (std::fabs(off) <= kLoudnessTolerance) return {};
  const auto shown = [](double v) { return fmt::format("{:.1f}", v); };
  pellucora_core::append_warning(
      made, off < 0 ? fmt::format("it reached {} LUFS, {} LU short of {} LUFS: its peaks are held to {} dBTP",
                                  shown(reached->integrated), shown(-off), pellucora_platform::shortest_double(p.lufs),
                                  pellucora_platform::shortest_double(p.peak))
                    : fmt::format("it reached {} LUFS, {} LU above {} LUFS", shown(reached->integrated), shown(off),
                                  pellucora_platform::shortest_double(p.lufs)));
  return {};
}

}  // namespace

std::expected<fs::path, EditError> run_media_edit(const Edit& edit, std::span<const fs::path> inputs,
                                                  const fs::path& output_folder, const ToolPaths& tools,
                                                  const pellucora_core::CancelFlag& cancel,
                                                  const pellucora_core::ProgressFn& progress) {
  if (inputs.empty()) return std::unexpected(EditError::bad_input(fmt::format("{} needs a file", edit.id())));
  for (const auto& input : inputs) {
    if (auto problem = input_file_error(input)) return std::unexpected(std::move(*problem));
  }
  MediaFacts facts;
  for (const auto& input : inputs) {
    auto info = pellucora_tools::probe_media(tools, input);
    if (!info) return engine_failure(info.error());
    facts.infos.push_back(std::move(*info));
  }
  // A sound edit of a video without sound would copy it unchanged, or fail in
  // FFmpeg's own words.
  if (edit_entry(edit).id.starts_with("audio_")) {
    for (const auto& info : facts.infos)
      if (!info.has_audio)
        return std::unexpected(EditError::failed(info.has_video ? "this video has no sound" : "no sound in this file"));
  }
  const auto* trim = edit.get_if<av::AudioTrim>();
  // The measuring passes read the whole sound before any work begins: they
  // hear a stop as the work itself does.
  if ((trim && trim->auto_) || edit.get_if<av::AudioVisualize>()) {
    auto peaks = read_peak_columns(tools, inputs.front(), cancel);
    if (!peaks) return engine_failure(peaks.error());
    if (cancel.is_set()) return std::unexpected(EditError::cancelled());
    facts.peaks = std::move(*peaks);
  }
  if (edit.get_if<av::AudioNormalize>()) {
    auto loudness = measure_loudness(tools, inputs.front(), cancel);
    if (!loudness) return engine_failure(loudness.error());
    if (cancel.is_set()) return std::unexpected(EditError::cancelled());
    facts.loudness = *loudness;
  }
  if (const auto* cut = edit.get_if<av::VideoTrim>(); cut && !cut->exact && cut->from > 0)
    facts.copy_start = probe_copy_start(tools, inputs.front(), cut->from);
  if (const auto* split = edit.get_if<av::VideoSplit>(); split && facts.infos.front().has_video) {
    facts.last_frame = probe_last_frame(tools, inputs.front(), facts.infos.front().duration, cancel);
    if (cancel.is_set()) return std::unexpected(EditError::cancelled());
  }
  if (const auto* frames = edit.get_if<av::VideoFrames>())
    return run_frames(*frames, inputs.front(), output_folder, facts, tools, cancel, progress);
  if (const auto* vis = edit.get_if<av::AudioVisualize>())
    return run_visualizer(*vis, inputs.front(), output_folder, facts, tools, cancel, progress);
  auto job = media_edit_job(edit, inputs, facts, tools.capabilities);
  if (!job) return std::unexpected(std::move(job.error()));
  auto made = pellucora_tools::run_tool_job(*job, output_folder, tools, cancel, progress);
  if (!made) return engine_failure(made.error());
  if (const auto* normalize = edit.get_if<av::AudioNormalize>()) {
    if (auto checked = check_loudness_reached(*normalize, *made, tools, cancel); !checked) {
      std::error_code ec;
      fs::remove(*made, ec);
      return engine_failure(checked.error());
    }
  }
  return *made;
}

}  // namespace pellucora_ops
