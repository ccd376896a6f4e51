// The compress planner. Video and sound are one FFmpeg run each, PDFs go
// through Ghostscript's PDF writer step by step until a result fits, and
// pictures are re-encoded here, searching the JPEG quality that fits a target.
// Every size computation saturates: a huge target or a tiny length never wraps.
#include "pellucora/ops/compress_planner.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "pellucora/codec/picture.hpp"
#include "pellucora/codec/pixels.hpp"
#include "pellucora/codec/resample.hpp"
#include "pellucora/core/kinds.hpp"
#include "pellucora/core/naming.hpp"
#include "pellucora/ops/codec_error.hpp"
#include "pellucora/ops/picture_edits.hpp"
#include "pellucora/ops/picture_size.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/pdf/pdf.hpp"
#include "pellucora/tools/tool_job.hpp"

namespace pellucora_ops {

namespace fs = std::filesystem;
using pellucora_core::EngineError;
using pellucora_core::EngineResult;
using pellucora_core::Tool;
using pellucora_tools::MediaInfo;
using pellucora_tools::ToolPaths;

namespace {

// The ceiling for every saturating size below, and the size given to a PDF try whose size cannot
// be read.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Truncation toward zero; NaN and negatives give 0, 2^64 and above the largest value.
std::uint64_t saturating_u64(double value) {
  if (!(value > 0.0)) return 0;
  // This literal is exactly 2^64, which a double holds exactly; converting a value at or above it
  // would be undefined. For example, 1e20 gives kMax and 2.9 gives 2.
  if (value >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  // The GCC/Clang builtin returns true when the product does not fit, and then kMax replaces the
  // wrapped result.
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

// The sound track's bit rate in a compressed video, in bits per second; it is taken out of the
// total budget before the video's share is set.
std::uint64_t video_sound_rate(bool strong) { return strong ? 96'000 : 128'000; }

std::uint64_t nanos_since_epoch() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // A clock reading before the epoch gives 0 rather than a wrapped value; together with the
  // process id it keeps the work folder's name apart from others.
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// Compresses a PDF with Ghostscript: it refuses protected files, makes a hidden work folder,
// reserves the final name, then runs one try per step and keeps the smallest, stopping at the
// first that fits the target. The kept try is moved through a temporary name onto the reserved
// one.
EngineResult<fs::path> compress_pdf(const ToolPaths& tools, const fs::path& input, const fs::path& output_folder,
                                    std::optional<std::uint64_t> target, const CompressOptions& options,
                                    const pellucora_core::ProgressFn& progress,
                                    const pellucora_core::CancelFlag& cancel) {
  // Ghostscript would write a blank page for a PDF it cannot open, or an
  // unprotected copy of one that opens with an empty password.
  if (auto open = pellucora_pdf::refuse_password_protected(input); !open) return std::unexpected(open.error());
  // With a target there are several ever-lower settings to try; without one there is a single
  // step.
  const auto steps = pdf_compress_steps(target.has_value(), options.strong);
  // The work folder sits inside the output folder, so the later rename of the best try stays on
  // one file system, where a rename can move a file instead of failing.
  const fs::path work = output_folder / fmt::format(".pellucora-pdf-{}-{}", ::getpid(), nanos_since_epoch());
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  // The destructor removes the work folder and every try in it on each return, whether it
  // succeeded or failed; removal errors are ignored.
  struct RemoveWork {
    fs::path path;
    ~RemoveWork() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_work{work};

  pellucora_core::TempPaths temps;
  auto reserved = pellucora_core::create_unique_file(output_folder, pellucora_core::output_stem(input),
                                                     " (compressed)", "pdf");
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  // The reserved name goes along with temps on any failed return, as the temporary one does; only
  // the `forget_path` after the final move keeps it.
  temps.push(*reserved);
  fs::path temporary = pellucora_core::temp_path(output_folder);
  temporary += ".pdf";
  temps.push(temporary);

  std::optional<fs::path> best;
  std::uint64_t best_size = kMax;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const PdfStep& step = steps[i];
    // pdfwrite turns a page whose text runs up it unless told not to: a landscape page
    // would come back standing.
    std::vector<std::string> args = {"-sDEVICE=pdfwrite", fmt::format("-dPDFSETTINGS={}", step.settings),
                                     "-dCompatibilityLevel=1.6", "-dAutoRotatePages=/None"};
    // All three image classes are downsampled to the same resolution, the step's dpi.
    for (const char* kind : {"Color", "Gray", "Mono"}) {
      args.push_back(fmt::format("-dDownsample{}Images=true", kind));
      args.push_back(fmt::format("-d{}ImageResolution={}", kind, step.dpi));
    }
    for (const char* word : {"-o", "{out}", "{in}"}) args.emplace_back(word);
    auto job = pellucora_tools::compress_job(input, std::move(args), "pdf", Tool::Ghostscript, std::nullopt);
    // Each try reads every page again: it gets its share of one rising
    // range, so an app that hears only rising values hears the later ones.
    const auto share = [&](std::size_t k) { return static_cast<float>(k) / static_cast<float>(steps.size()); };
    auto made = pellucora_tools::run_tool_job(job, work, tools, cancel,
                                              pellucora_core::progress_part(progress, share(i), share(i + 1)));
    if (!made) {
      // The tries are made in a hidden work folder; a write failure names the result.
      EngineError e = std::move(made.error());
      // Only an Io failure whose text starts with "cannot write " and that carries an error code
      // is renamed to the reserved result, with the same code.
      if (e.kind == EngineError::Kind::Io && e.text.starts_with("cannot write ") && e.code)
        e = pellucora_core::write_error(*reserved, e.code);
      return std::unexpected(pellucora_core::output_failure(std::move(e), *reserved));
    }
    const auto size = fs::file_size(*made, ec);
    // A try whose size cannot be read counts as kMax: it is kept only as the first try, and it
    // never fits a target.
    const std::uint64_t made_size = ec ? kMax : static_cast<std::uint64_t>(size);
    // The strict comparison keeps the earlier, higher-quality try when two sizes tie.
    if (!best || made_size < best_size) {
      best = *made;
      best_size = made_size;
    }
    // When no try fits, the loop runs through every step and the smallest try is used anyway;
    // `best` is always set here, because every step list has at least one entry.
    if (!target || made_size <= *target) break;
  }
  // The best try leaves the work folder before that folder is removed, and `move_into_place` then
  // puts it onto the reserved name.
  fs::rename(*best, temporary, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  if (auto moved = pellucora_core::move_into_place(temporary, *reserved); !moved) return std::unexpected(moved.error());
  temps.forget_path(*reserved);
  return *reserved;
}

// Compresses a picture in-process: it decodes, possibly through heif-convert, refuses animations,
// shrinks by the resize option, and picks JPEG, or PNG when some pixel is transparent. Without a
// target it saves once; with one it searches JPEG quality, shrinking the picture by a fifth each
// time a pass finds nothing that fits.
EngineResult<fs::path> compress_picture(const ToolPaths& tools, const fs::path& input, const fs::path& output_folder,
                                        std::optional<std::uint64_t> target, const CompressOptions& options,
                                        const pellucora_core::ProgressFn& progress,
                                        const pellucora_core::CancelFlag& cancel) {
  using pellucora_codec::PictureFormat;
  // A HEIC photo is read as `convert` reads it, and its copy is a JPEG (a
  // PNG with transparency), as for every picture the codec cannot write.
  std::optional<pellucora_tools::HeifPicture> heif;
  // A HEIC file is first decoded to a PNG, and that PNG is what gets loaded.
  if (read_by_heif_convert(input, tools)) {
    auto decoded = decode_heif_primary(tools, input, output_folder, cancel);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    heif.emplace(std::move(*decoded));
  }
  auto loaded = pellucora_codec::load_picture(heif ? heif->png : input);
  // The fallback is tried only when the first load failed and heif-convert was not already used.
  if (!loaded && !heif) {
    // An AVIF libavif refuses is read as `convert` reads it.
    if (auto through = avif_through_heif_convert(tools, input, output_folder, cancel,
                                                 pellucora_codec::codec_error_message(loaded.error()))) {
      heif.emplace(std::move(*through));
      // If the second load also fails, `loaded` keeps the first error, so the message is the
      // codec's own.
      if (auto again = pellucora_codec::load_picture(heif->png)) loaded = std::move(again);
    }
  }
  // Cancel is checked once after the possibly long decode, before any resizing or saving.
  if (cancel.is_set()) return std::unexpected(EngineError::cancelled());
  if (!loaded) return std::unexpected(engine_error_from_codec(loaded.error()));
  // Only the first frame is read: a smaller copy of it would lose the animation.
  if (loaded->animated)
    return std::unexpected(
        pellucora_core::failed_builtin("the picture is animated, and compressing it would keep only its first frame"));
  pellucora_codec::Picture picture = std::move(loaded->picture);
  // The smaller copy shows the same colours: the profile goes along.
  const std::vector<std::uint8_t> icc = std::move(loaded->icc);

  // Keeps the aspect ratio through `fit_within` and skips the resample when the size would not
  // change.
  auto resize_to = [&](std::uint32_t box_w, std::uint32_t box_h) {
    if (picture.width == box_w && picture.height == box_h) return;
    const auto [w, h] = fit_within(picture.width, picture.height, box_w, box_h);
    if (w == picture.width && h == picture.height) return;
    picture = pellucora_codec::resize_lanczos3(picture, w, h);
  };
  if (options.pictures == 1) {
    // Halving rounds up: 1001×667 gives a box of 501×334, which `fit_within` turns into 501×334.
    resize_to(picture.width - picture.width / 2, picture.height - picture.height / 2);
  } else if (options.pictures >= 2 && std::max(picture.width, picture.height) > options.pictures) {
    resize_to(options.pictures, options.pictures);
  }

  PictureFormat format = PictureFormat::Jpeg;
  // An alpha layout that is fully opaque still ends up as JPEG; PNG is chosen only when some alpha
  // byte is below 255.
  if (pellucora_codec::has_alpha(picture.layout)) {
    picture = pellucora_codec::convert_layout(picture, pellucora_codec::PixelLayout::Rgba8);
    // In RGBA8 the alpha byte is every fourth byte, starting at index 3.
    for (std::size_t i = 3; i < picture.data.size(); i += 4) {
      if (picture.data[i] < 255) {
        format = PictureFormat::Png;
        break;
      }
    }
  }
  const char* ext = format == PictureFormat::Png ? "png" : "jpg";

  pellucora_core::TempPaths temps;
  auto reserved =
      pellucora_core::create_unique_file(output_folder, pellucora_core::output_stem(input), " (compressed)", ext);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  temps.push(*reserved);
  fs::path temporary = pellucora_core::temp_path(output_folder);
  temporary += std::string(".") + ext;
  temps.push(temporary);

  // This is the quality of the one save made without a target, and of every PNG save.
  const std::uint8_t standard_quality = options.strong ? 60 : 80;
  // A search of many trial saves of a large photo takes long: a cancel stops
  // it inside the encoder, and the temporary and reserved names go.
  pellucora_codec::EncodeWatch watch;
  watch.stop = [&cancel] { return cancel.is_set(); };
  // How many saves the search takes is not known before: each one tried
  // moves the share on, ever less, toward the end.
  int tried = 0;
  // Progress is reported only with a target, at tried/(tried+4): 0.2 after one save, 0.5 after
  // four, 0.8 after sixteen; it never reaches 1.
  auto save = [&](std::uint8_t quality) -> EngineResult<std::uint64_t> {
    if (cancel.is_set()) return std::unexpected(EngineError::cancelled());
    auto size = save_picture_size(picture, temporary, format, quality, icc, watch);
    ++tried;
    if (progress && target) progress(static_cast<float>(tried) / static_cast<float>(tried + 4));
    return size;
  };

  // Cancel is checked again before the move, so a cancelled run leaves no result under the
  // reserved name.
  auto finish = [&]() -> EngineResult<fs::path> {
    if (cancel.is_set()) return std::unexpected(EngineError::cancelled());
    if (auto moved = pellucora_core::move_into_place(temporary, *reserved); !moved)
      return std::unexpected(moved.error());
    temps.forget_path(*reserved);
    return *reserved;
  };

  if (!target) {
    if (auto size = save(standard_quality); !size) return std::unexpected(std::move(size.error()));
    return finish();
  }
  for (int pass = 0; pass < 8; ++pass) {
    if (format == PictureFormat::Jpeg) {
      int lo = 20;
      int hi = 95;
      std::optional<int> best;
      // A binary search over qualities 20 to 95 for the highest one whose size fits, on the basis
      // that size grows with quality; the first trial is 57, then 76 if 57 fits, about seven saves
      // in all.
      while (lo <= hi) {
        const int q = lo + (hi - lo) / 2;
        auto size = save(static_cast<std::uint8_t>(q));
        if (!size) return std::unexpected(std::move(size.error()));
        if (*size <= *target) {
          best = q;
          lo = q + 1;
        } else {
          hi = q - 1;
        }
      }
      // The temporary file holds the last trial, which may not be the best one, so the best
      // quality is saved again before the move.
      if (best) {
        if (auto size = save(static_cast<std::uint8_t>(*best)); !size)
          return std::unexpected(std::move(size.error()));
        return finish();
      }
    } else {
      auto size = save(standard_quality);
      if (!size) return std::unexpected(std::move(size.error()));
      // A PNG at a fixed quality can only get smaller through the resize below.
      if (*size <= *target) return finish();
    }
    // A picture under 32 pixels on its shorter side is not shrunk further, and the search ends.
    if (std::min(picture.width, picture.height) < 32) break;
    // The 64-bit product avoids overflow for very wide pictures; 1000×750 becomes 800×600, and no
    // side drops below 1.
    resize_to(std::max<std::uint32_t>(1, static_cast<std::uint32_t>(4ull * picture.width / 5)),
              std::max<std::uint32_t>(1, static_cast<std::uint32_t>(4ull * picture.height / 5)));
  }
  // When nothing fit, the file is still saved at quality 20 and kept, so it may remain above the
  // target.
  if (auto size = save(20); !size) return std::unexpected(std::move(size.error()));
  return finish();
}

}  // namespace

// For example, 50 percent of 3,000,000 bytes gives 1,500,000; the return after the switch covers a
// kind value outside the listed ones.
std::optional<std::uint64_t> compress_target_bytes(const CompressTarget& target, std::uint64_t input_size) {
  switch (target.kind) {
    case CompressTarget::Kind::Megabytes: return saturating_u64(target.value * 1'000'000.0);
    case CompressTarget::Kind::Percent:
      return saturating_u64(target.value * static_cast<double>(input_size) / 100.0);
    case CompressTarget::Kind::None: return std::nullopt;
  }
  return std::nullopt;
}

std::uint64_t target_bit_rate(std::uint64_t target_bytes, double seconds) {
  const double length = std::max(seconds, 0.1);
  // Bits per second for the whole file, 4 percent under the exact rate: 10,000,000 bytes over 100
  // s gives 768,000. `std::max` passes NaN through, so the `isnan` check replaces it with 0.1 s.
  return saturating_u64(static_cast<double>(target_bytes) * 8.0 / (std::isnan(length) ? 0.1 : length) * 0.96);
}

std::vector<std::string> video_compress_args(const CompressOptions& options, std::optional<std::uint64_t> target_bytes,
                                             const std::optional<MediaInfo>& info,
                                             const std::vector<std::string>& capabilities) {
  using pellucora_tools::has_capability;
  const std::uint64_t sound = video_sound_rate(options.strong);
  std::vector<std::string> args = {"-i", "{in}"};
  if (options.video_height != 0) {
    // No scaling happens when the probed height is already at or below the limit, so a video is
    // never enlarged; `scale=-2` lets FFmpeg pick an even width that keeps the aspect.
    const bool already_low = info && info->size && info->size->second <= options.video_height;
    if (!already_low) {
      args.emplace_back("-vf");
      args.push_back(fmt::format("scale=-2:{}", options.video_height));
    }
  }
  const std::optional<double> duration = info ? info->duration : std::nullopt;
  // A bit rate is set only when there is both a target and a known length; otherwise a fixed
  // quality is used.
  if (target_bytes && duration) {
    const std::uint64_t total = target_bit_rate(*target_bytes, *duration);
    // The video gets the total minus the sound, with a floor of 80,000: 768,000 - 128,000 gives
    // 640,000.
    std::uint64_t v = total > sound ? total - sound : 0;
    if (v <= 80'000) v = 80'000;
    if (has_capability(capabilities, "libx264")) {
      // The maximum rate is 1.5 times and the buffer 2 times the video rate, so 640,000 gives
      // 960,000 and 1,280,000; a rate whose triple would overflow gets kMax/2.
      const std::uint64_t maxrate = saturating_mul(v, 3) == kMax ? kMax / 2 : 3 * v / 2;
      for (auto word : {std::string("-c:v"), std::string("libx264"), std::string("-preset"), std::string("medium"),
                        std::string("-b:v"), std::to_string(v), std::string("-maxrate"), std::to_string(maxrate),
                        std::string("-bufsize"), std::to_string(saturating_mul(v, 2))})
        args.push_back(word);
    } else if (has_capability(capabilities, "h264_mf")) {
      for (auto word : {std::string("-c:v"), std::string("h264_mf"), std::string("-rate_control"), std::string("cbr"),
                        std::string("-b:v"), std::to_string(v)})
        args.push_back(word);
    } else {
      for (auto word : {std::string("-c:v"), std::string("mpeg4"), std::string("-b:v"), std::to_string(v)})
        args.push_back(word);
    }
  } else if (has_capability(capabilities, "libx264")) {
    for (const char* word : {"-c:v", "libx264", "-crf", options.strong ? "30" : "26", "-preset", "medium"})
      args.emplace_back(word);
  } else if (has_capability(capabilities, "h264_mf")) {
    for (auto& word : pellucora_tools::h264_mf_args(options.strong ? 40 : 60)) args.push_back(word);
  } else {
    for (const char* word : {"-c:v", "mpeg4", "-q:v", options.strong ? "9" : "5"}) args.emplace_back(word);
  }
  // yuv420p keeps the video widely playable, and +faststart puts the MP4 index at the front.
  for (const char* word : {"-pix_fmt", "yuv420p", "-movflags", "+faststart"}) args.emplace_back(word);
  // The sound settings are left out only when a probe said there is no audio; when the probe is
  // unknown, they stay.
  if (!(info && !info->has_audio)) {
    args.emplace_back("-c:a");
    args.emplace_back("aac");
    args.emplace_back("-b:a");
    args.push_back(std::to_string(sound));
  }
  args.emplace_back("{out}");
  return args;
}

SoundPlan sound_compress_plan(const fs::path& input, const CompressOptions& options,
                              std::optional<std::uint64_t> target_bytes, const std::optional<MediaInfo>& info) {
  // With a target and a known length the rate comes from the budget, clamped to 24 to 320 kb/s:
  // 1,000,000 bytes over 300 s gives 25,600.
  std::uint64_t rate = options.strong ? 80'000 : 128'000;
  if (target_bytes && info && info->duration) {
    rate = std::clamp<std::uint64_t>(target_bit_rate(*target_bytes, *info->duration), 24'000, 320'000);
  }
  const std::string ext = pellucora_core::lowercase_extension(input);
  SoundPlan plan;
  std::string codec;
  // MP3, Ogg/oga and Opus keep their own codec, and oga is written as ogg; every other input
  // becomes AAC in m4a.
  if (ext == "mp3") {
    codec = "libmp3lame";
    plan.ext = "mp3";
  } else if (ext == "ogg" || ext == "oga") {
    codec = "libvorbis";
    plan.ext = "ogg";
  } else if (ext == "opus") {
    codec = "libopus";
    plan.ext = "opus";
  } else {
    codec = "aac";
    plan.ext = "m4a";
  }
  plan.args = {"-i", "{in}", "-vn", "-c:a", codec, "-b:a", std::to_string(rate), "{out}"};
  return plan;
}

// libvorbis' lowest quality is -1, but FFmpeg drops a negative "-q:a" and
// libvorbis then encodes at its default quality 3, a file bigger than the one
// a less strict target gives. The quality is set as FFmpeg keeps it inside:
// -1 times its scale of 118.
std::vector<std::string> vorbis_smallest_args() {
  return {"-i", "{in}", "-vn", "-c:a", "libvorbis", "-flags:a", "+qscale", "-global_quality:a", "-118", "{out}"};
}

// With a target, the normal mode tries all five steps from /printer 300 down to /screen 50, and
// the strong mode the last three; without a target there is one step, /ebook 150 or /screen 96.
std::vector<PdfStep> pdf_compress_steps(bool with_target, bool strong) {
  static constexpr PdfStep kSteps[] = {
      {"/printer", 300}, {"/ebook", 150}, {"/screen", 96}, {"/screen", 72}, {"/screen", 50},
  };
  if (with_target) return strong ? std::vector<PdfStep>(kSteps + 2, kSteps + 5) : std::vector<PdfStep>(kSteps, kSteps + 5);
  return {strong ? kSteps[2] : kSteps[1]};
}

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t w, std::uint32_t h, std::uint32_t box_w,
                                                   std::uint32_t box_h) {
  // A zero side comes back unchanged, which avoids dividing by zero; the other sides are scaled to
  // fit the box, kept at 1 or more and capped at the uint32 maximum.
  if (w == 0 || h == 0) return {w, h};
  const double scale = std::min(static_cast<double>(box_w) / w, static_cast<double>(box_h) / h);
  auto side = [&](std::uint32_t v) {
    const double r = std::round(v * scale);
    return r < 1.0 ? std::uint32_t{1} : r >= 4294967295.0 ? std::uint32_t{4294967295u} : static_cast<std::uint32_t>(r);
  };
  return {side(w), side(h)};
}

EngineResult<fs::path> compress_file(const ToolPaths& tools, const fs::path& input, const fs::path& output_folder,
                                    std::uint64_t input_size, const std::optional<MediaInfo>& info,
                                    const CompressOptions& options, const pellucora_core::ProgressFn& progress,
                                    const pellucora_core::CancelFlag& cancel) {
  // A percent target is taken from the input's size, which the caller measures before this point.
  const auto target = compress_target_bytes(options.target, input_size);
  const std::optional<double> duration = info ? info->duration : std::nullopt;
  switch (pellucora_core::file_kind(input)) {
    case pellucora_core::FileKind::Image:
      return compress_picture(tools, input, output_folder, target, options, progress, cancel);
    case pellucora_core::FileKind::Video: {
      auto job = pellucora_tools::compress_job(input, video_compress_args(options, target, info, tools.capabilities),
                                               "mp4", Tool::FFmpeg, duration);
      return pellucora_tools::run_tool_job(job, output_folder, tools, cancel, progress);
    }
    case pellucora_core::FileKind::Audio: {
      auto plan = sound_compress_plan(input, options, target, info);
      const bool vorbis = plan.ext == "ogg";
      auto job = pellucora_tools::compress_job(input, std::move(plan.args), plan.ext, Tool::FFmpeg, duration);
      auto made = pellucora_tools::run_tool_job(job, output_folder, tools, cancel, progress);
      // libvorbis refuses a bit rate below what its modes allow for the sound's
      // channels and sample rate; its lowest quality is the smallest file it makes.
      if (!made && vorbis && target && made.error().kind == EngineError::Kind::Failed) {
        auto smallest = pellucora_tools::compress_job(input, vorbis_smallest_args(), plan.ext, Tool::FFmpeg, duration);
        made = pellucora_tools::run_tool_job(smallest, output_folder, tools, cancel, progress);
      }
      return made;
    }
    case pellucora_core::FileKind::Pdf:
      return compress_pdf(tools, input, output_folder, target, options, progress, cancel);
    // Any other kind is refused, with the input's path as the text.
    default: {
      EngineError error;
      error.kind = EngineError::Kind::NotAConversion;
      error.text = input.string();
      return std::unexpected(std::move(error));
    }
  }
}


// Checks run in this order: options, the tools the file's kind needs, heif-convert, libavif for
// AVIF, the file's size, then the probe for media; after compression, a copy that is not smaller
// is deleted.
std::expected<fs::path, EditError> run_compress(const Compress& record, const fs::path& input,
                                                const fs::path& output_folder, const ToolPaths& tools,
                                                const pellucora_core::CancelFlag& cancel,
                                                const pellucora_core::ProgressFn& progress) {
  auto options = compress_options(record);
  if (!options) return std::unexpected(std::move(options.error()));
  const auto kind = pellucora_core::file_kind(input);
  const bool media = kind == pellucora_core::FileKind::Video || kind == pellucora_core::FileKind::Audio;
  if (media && !tools.ffmpeg)
    return std::unexpected(edit_error_from_engine(EngineError::tool_not_found(Tool::FFmpeg)));
  if (kind == pellucora_core::FileKind::Pdf && !tools.ghostscript)
    return std::unexpected(edit_error_from_engine(EngineError::tool_not_found(Tool::Ghostscript)));
  if (read_by_heif_convert(input, tools) && !tools.heif_convert) return std::unexpected(heif_convert_missing(input));
  // As `convert` says it: FFmpeg would ignore an AVIF's turn, mirror, crop and alpha.
  if (kind == pellucora_core::FileKind::Image) {
    const std::string ext = pellucora_core::lowercase_extension(input);
    if (ext == "avif" || ext == "avifs") {
      if (auto missing = pellucora_codec::avif_library_missing())
        return std::unexpected(EditError::tool_missing("libavif", *missing));
    }
  }
  std::error_code ec;
  const auto size = fs::file_size(input, ec);
  if (ec) return std::unexpected(EditError::failed(ec.message()));
  // An empty input is refused, since any result would be as large as or larger than it.
  if (size == 0) return std::unexpected(EditError::failed("the file is empty"));
  std::optional<MediaInfo> info;
  if (media) {
    // A failed probe leaves `info` empty, so a video falls back to quality mode and keeps its
    // sound settings.
    if (auto probed = pellucora_tools::probe_media(tools, input)) info = std::move(*probed);
  }
  auto made = compress_file(tools, input, output_folder, size, info, *options, progress, cancel);
  if (!made) return std::unexpected(edit_error_from_engine(made.error()));
  // A copy that is not smaller is no compression: the user keeps the original
  // and gets no file that only looks like one.
  const auto made_size = fs::file_size(*made, ec);
  // When the made file's size cannot be read, the file is kept and returned.
  if (!ec && made_size >= size) {
    fs::remove(*made, ec);
    return std::unexpected(EditError::failed("could not be made smaller than the original"));
  }
  return *made;
}

}  // namespace pellucora_ops
