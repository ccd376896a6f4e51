#include "pellucora/engine/dispatch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pellucora/codec/animation.hpp"
#include "pellucora/codec/picture.hpp"
#include "pellucora/codec/picture_formats.hpp"
#include "pellucora/codec/pixels.hpp"
#include "pellucora/core/naming.hpp"
#include "pellucora/core/warnings.hpp"
#include "pellucora/documents/documents.hpp"
#include "pellucora/engine/cleanup.hpp"
#include "pellucora/engine/office_pdf.hpp"
#include "pellucora/engine/planner.hpp"
#include "pellucora/engine/routes.hpp"
#include "pellucora/engine/subtitles.hpp"
#include "pellucora/ops/codec_error.hpp"
#include "pellucora/ops/picture_edits.hpp"
#include "pellucora/pdf/pdf.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/sheets/sheets.hpp"
#include "pellucora/tools/heif.hpp"
#include "pellucora/tools/libreoffice.hpp"
#include "pellucora/tools/media.hpp"
#include "pellucora/tools/tool_job.hpp"
#include "pellucora/tools/tool_runner.hpp"

namespace pellucora_engine {
namespace fs = std::filesystem;
using pellucora_core::EngineError;
using pellucora_core::EngineResult;
using pellucora_core::Tool;

namespace {

constexpr std::string_view kEmptyFile = "the file is empty";

std::string join_kinds(const Action& action) {
  std::string out;
  for (auto k : action.accepts) {
    if (!out.empty()) out += ", ";
    out += pellucora_core::file_kind_text(k);
  }
  return out;
}

void report(const pellucora_core::ProgressFn& progress, std::optional<float> value) {
  if (progress) progress(value);
}

EngineResult<void> run_subtitles(const fs::path& input, const fs::path& output, SubtitleFormat format) {
  const auto bytes = pellucora_platform::read_file(input);
  if (!bytes) return std::unexpected(EngineError::io(std::make_error_code(std::errc::io_error)));
  auto text = convert_subtitles(*bytes, format);
  if (!text) return std::unexpected(EngineError::io(text.error(), std::make_error_code(std::errc::invalid_argument)));
  return pellucora_core::write_text_file(output, *text);
}

EngineResult<void> run_route(const BuiltinRoute& route, const fs::path& input, const fs::path& output,
                             const pellucora_core::CancelFlag& cancel, const pellucora_core::ProgressFn& progress) {
  switch (route.kind) {
    case BuiltinRoute::Kind::Picture: {
      // Lossless WebP of a large photo takes many seconds: its encoder says
      // how far it got and is stopped by a cancel.
      pellucora_codec::EncodeWatch watch;
      if (progress) watch.progress = [&](float share) { progress(std::min(share, 0.99f)); };
      watch.stop = [&] { return cancel.is_set(); };
      if (auto done = pellucora_codec::convert_picture(input, output, route.picture, watch); !done) {
        if (cancel.is_set()) return std::unexpected(EngineError::cancelled());
        return std::unexpected(pellucora_ops::engine_error_from_codec(done.error()));
      }
      return {};
    }
    case BuiltinRoute::Kind::Subtitles: return run_subtitles(input, output, route.subtitles);
    case BuiltinRoute::Kind::Sheet: {
      auto r = pellucora_sheets::convert_spreadsheet(input, output, route.sheet);
      if (!r) return std::unexpected(pellucora_core::failed_builtin(r.error()));
      return {};
    }
    case BuiltinRoute::Kind::Document: {
      auto r = pellucora_documents::convert_document(input, output, route.document, cancel);
      if (!r && cancel.is_set()) return std::unexpected(EngineError::cancelled());
      if (!r) return std::unexpected(pellucora_core::failed_builtin(r.error()));
      return {};
    }
    case BuiltinRoute::Kind::OfficePdf:
      // Run by the caller, which has the tools and the cancel flag.
      return std::unexpected(pellucora_core::failed_builtin("the office route needs its tools"));
  }
  return std::unexpected(pellucora_core::failed_builtin("unknown route"));
}

bool one_colour(const pellucora_codec::Picture& picture) {
  const std::size_t step = pellucora_codec::pixel_bytes(picture.layout);
  const std::size_t size = picture.data.size() - picture.data.size() % step;
  for (std::size_t at = step; at < size; at += step)
    if (std::memcmp(picture.data.data(), picture.data.data() + at, step) != 0) return false;
  return true;
}

// Every pixel of `picture` is `colour` (RGBA at 8 bits), give or take what a
// lossy encoder moves a flat colour by; a fully transparent pixel matches any
// fully transparent colour.
bool all_of_colour(const pellucora_codec::Picture& picture, const std::array<std::uint8_t, 4>& colour) {
  constexpr int kSlack = 12;
  const pellucora_codec::Picture rgba = pellucora_codec::convert_layout(picture, pellucora_codec::PixelLayout::Rgba8);
  auto near = [](int a, int b) { return std::abs(a - b) <= kSlack; };
  for (std::size_t at = 0; at + 4 <= rgba.data.size(); at += 4) {
    const std::uint8_t* p = rgba.data.data() + at;
    if (!near(p[3], colour[3])) return false;
    if (colour[3] == 0 && p[3] == 0) continue;
    if (!near(p[0], colour[0]) || !near(p[1], colour[1]) || !near(p[2], colour[2])) return false;
  }
  return true;
}

// FFmpeg has written all black, or one colour, for pictures it misread (and
// for animations whose frames it could not read): a result of one colour is a
// failure, never a result, unless the input's first frame (as the program's
// codec reads it) is that colour too. An animation of several frames is not
// one colour: libwebp folds a frame that changes nothing into the one before.
EngineResult<void> not_blank(const fs::path& input, const fs::path& made) {
  if (pellucora_codec::picture_file_animated(made)) return {};
  auto result = pellucora_codec::load_picture(made);
  if (!result || !one_colour(result->picture)) return {};
  result->picture.width = result->picture.height = 1;
  result->picture.data.resize(pellucora_codec::pixel_bytes(result->picture.layout));
  const auto first = pellucora_codec::convert_layout(result->picture, pellucora_codec::PixelLayout::Rgba8).data;
  result->picture.data = {};
  auto source = pellucora_codec::load_picture(input);
  if (!source || all_of_colour(source->picture, {first[0], first[1], first[2], first[3]})) return {};
  return std::unexpected(EngineError::failed("FFmpeg made a blank picture of one that is not", "FFmpeg"));
}

// A video without a sound track converted to a sound format: FFmpeg finds no
// stream to write and says so in its own terms.
EngineError sound_missing(EngineError error, const fs::path& input, std::string_view ext) {
  if (error.kind == EngineError::Kind::Failed && error.tool == "FFmpeg" &&
      pellucora_core::file_kind(input) == pellucora_core::FileKind::Video &&
      pellucora_core::file_kind(fs::path("x." + std::string(ext))) == pellucora_core::FileKind::Audio &&
      error.text.find("does not contain any stream") != std::string::npos)
    return EngineError::failed("this video has no sound", "FFmpeg");
  return error;
}

// FFmpeg cannot blend the frames of a 16-bit animated PNG and drops them: it
// is given an 8-bit copy, made beside the result and cleaned up with it. Any
// other input goes to it as it is.
fs::path input_for_ffmpeg(const fs::path& source, const fs::path& out_folder, CleanupList& cleanup) {
  fs::path narrowed = pellucora_core::temp_path(out_folder);
  narrowed += ".png";
  cleanup.push(narrowed);
  auto written = pellucora_codec::write_eight_bit_animation(source, narrowed);
  return written && *written ? narrowed : source;
}

// A picture format the codec both writes and reads back, so that it can look
// at what FFmpeg made of one.
bool codec_reads_and_writes(std::string_view ext) {
  const auto* row = pellucora_codec::picture_format_row(ext);
  return row && row->reads && row->writes;
}

// A file that can be opened for reading and holds at least one byte.
EngineResult<void> readable_input(const fs::path& input) {
  const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(EngineError::io(std::error_code(errno, std::generic_category())));
  struct stat info {};
  const bool empty = ::fstat(fd, &info) == 0 && info.st_size == 0;
  ::close(fd);
  if (empty) return std::unexpected(pellucora_core::failed_builtin(std::string(kEmptyFile)));
  return {};
}

// The row's external job into `temp` (a file path without extension); gives
// the file to move onto the final name.
EngineResult<fs::path> run_external(const Action& action, const ConversionJob& job, const fs::path& input,
                                    const fs::path& temp, const std::string& ext,
                                    const pellucora_tools::ToolPaths& tools, const pellucora_core::CancelFlag& cancel,
                                    const pellucora_core::ProgressFn& progress, CleanupList& cleanup,
                                    std::vector<OfficeNote>& notes_out, std::string_view input_format = {}) {
  auto program = job_tool_path(job, tools);
  if (!program) return std::unexpected(program.error());
  if (job.tool == Tool::LibreOffice) {
    cleanup.push(temp);
    std::optional<std::string> target;
    if (!job.args.empty()) target = std::string(job.args.front());
    auto made = pellucora_tools::libreoffice_convert(*program, input, temp, ext, target, cancel, *tools.runner);
    const bool office_pdf = action.id == "office.pdf" && pellucora_core::is_office_package(input);
    if (made && office_pdf) {
      // LibreOffice makes what it can of a package whose text is cut short,
      // without a word: its PDF would pass for the whole document.
      if (auto damaged = office_damage(input)) return std::unexpected(std::move(*damaged));
    }
    // An office package LibreOffice could not turn into a PDF still gets one
    // from the office worker or the built-in converter; a cancel stops here.
    if (made || made.error().kind == EngineError::Kind::Cancelled || !office_pdf) return made;
    fs::path out = temp;
    out += "." + ext;
    cleanup.push(out);
    auto notes = office_to_pdf(input, out, tools, cancel);
    if (!notes) {
      // When neither could do it, the user hears LibreOffice's reason.
      if (notes.error().kind == EngineError::Kind::Cancelled) return std::unexpected(notes.error());
      return made;
    }
    notes_out = std::move(*notes);
    return out;
  }
  fs::path out = temp;
  out += "." + ext;
  cleanup.push(out);
  const fs::path inputs[] = {input};
  auto args = recipe_args(job, inputs, out, input_format);
  // A still picture has no length to measure progress against, and probing
  // one decodes its frame: a quarter of a small conversion's time. A run that
  // nobody watches (quiet, not on a terminal, an MCP call) needs no length.
  if (job.tool != Tool::FFmpeg || pellucora_core::file_kind(input) == pellucora_core::FileKind::Image || !progress) {
    auto ran = pellucora_tools::run_tool(job.tool, *program, std::move(args), std::nullopt, cancel, progress,
                                         *tools.runner);
    if (!ran) return std::unexpected(sound_missing(ran.error(), input, ext));
    return out;
  }
  // The length is only needed for the first progress report, half a second
  // in: measured beside FFmpeg, a short clip's batch does not wait for it.
  pellucora_tools::LengthWhileRunning length(tools, *program, input);
  auto ran = pellucora_tools::run_tool(job.tool, *program, std::move(args), length.length(), cancel, progress,
                                       *tools.runner);
  if (!ran) return std::unexpected(sound_missing(ran.error(), input, ext));
  return out;
}

}  // namespace

FileOutcome run_action_on_file(const Action& action, const fs::path& input, const fs::path& out_folder,
                               const pellucora_tools::ToolPaths& tools, const pellucora_core::CancelFlag& cancel,
                               const pellucora_core::ProgressFn& progress) {
  // 1. Does the row apply to this file?
  const auto kind = pellucora_core::file_kind(input);
  bool applies = false;
  for (const Action* a : applicable_actions(action.category, {input}, tools)) {
    if (a->id == action.id) applies = true;
  }
  if (!applies) {
    // The editors a batch runs as edits (compress, strip, merge) stop below
    // with "not a conversion" rather than "cannot run on this file".
    const auto* editor = action.editor();
    const bool edit_like =
        editor && (editor->editor == "compress" || editor->editor == "metadata" || editor->editor == "merge_pdf");
    if (!(edit_like && action.accepts_kind(kind))) {
      if (!action.accepts_kind(kind)) {
        return std::unexpected(file_failure(FailReason::Unsupported,
                                            fmt::format("{} takes {} files, not this one", action.id, join_kinds(action))));
      }
      if (action.job() && kind == pellucora_core::FileKind::Image && !tools.heif_convert &&
          pellucora_tools::is_heif_family(input) && pellucora_core::lowercase_extension(input) != "avif") {
        return std::unexpected(file_failure(FailReason::MissingConverter, pellucora_tools::heif_missing_text(input)));
      }
      if (const auto* job = action.job()) {
        const Tool tool = effective_job(*job, tools.capabilities).tool;
        if (tool != Tool::Builtin && !pellucora_tools::tool_path(tools, tool)) {
          return std::unexpected(file_failure(
              FailReason::MissingConverter,
              fmt::format("{} needs {}, {}", action.id, pellucora_core::tool_display_name(tool),
                          pellucora_tools::missing_tool_text(tools, tool))));
        }
      }
      return std::unexpected(file_failure(
          FailReason::Unsupported,
          fmt::format("{} cannot run on this file here (same format, or a converter lacks a feature)", action.id)));
    }
  }

  // 2. Only conversion jobs run here.
  const auto* row_job = action.job();
  if (!row_job) {
    EngineError e;
    e.kind = EngineError::Kind::NotAConversion;
    e.text = std::string(action.id);
    return std::unexpected(file_failure_from_engine(e));
  }

  // 3. A regular file, made absolute.
  std::error_code ec;
  if (!fs::is_regular_file(input, ec)) {
    return std::unexpected(file_failure_from_engine(EngineError::not_a_file(input)));
  }
  auto absolute = pellucora_core::absolute_paths({input});
  if (!absolute) return std::unexpected(file_failure_from_engine(absolute.error()));
  const fs::path abs_input = absolute->front();
  // Every road meets an empty or unreadable input the same way: LibreOffice
  // would make a blank page of it, and each reader would word it differently.
  if (auto readable = readable_input(abs_input); !readable)
    return std::unexpected(file_failure_from_engine(readable.error()));

  // HEIC and HEIF pictures are decoded first by libheif's program, turned and
  // mirrored as their container says; every picture route and tool then reads
  // that PNG. AVIF pictures are the codec's own (libavif).
  std::optional<pellucora_tools::HeifPicture> heif;
  fs::path source = abs_input;
  const std::string input_ext = pellucora_core::lowercase_extension(abs_input);
  const bool avif = input_ext == "avif" || input_ext == "avifs";
  if (kind == pellucora_core::FileKind::Image && pellucora_tools::is_heif_family(abs_input) && !avif) {
    if (!tools.heif_convert) {
      return std::unexpected(file_failure(FailReason::MissingConverter, pellucora_tools::heif_missing_text(input)));
    }
    {
      auto decoded = pellucora_ops::decode_heif_primary(tools, abs_input, out_folder, cancel);
      if (!decoded) return std::unexpected(file_failure_from_engine(decoded.error()));
      heif.emplace(std::move(*decoded));
      source = heif->png;
    }
  }

  // 4. What will run, and the names.
  const auto job = effective_job(*row_job, tools.capabilities);
  auto route = builtin_route(action, source, tools);
  // Without libavif an AVIF is neither read nor written: FFmpeg would ignore
  // the container's turn, mirror, crop and alpha and report success.
  if (kind == pellucora_core::FileKind::Image &&
      (avif || (route && route->kind == BuiltinRoute::Kind::Picture &&
                route->picture.target == pellucora_codec::PictureFormat::Avif))) {
    if (auto missing = pellucora_codec::avif_library_missing())
      return std::unexpected(file_failure(FailReason::MissingConverter, *missing));
  }
  const std::string stem = pellucora_core::output_stem(input);
  std::string ext = job.ext ? std::string(*job.ext) : pellucora_core::lowercase_extension(input);
  if (heif && !job.ext) {
    // An edit that keeps the input's format cannot write HEIF: it gives a PNG.
    ext = "png";
    if (route && route->kind == BuiltinRoute::Kind::Picture &&
        route->picture.target == pellucora_codec::PictureFormat::None)
      route->picture.target = pellucora_codec::PictureFormat::Png;
  }
  const std::string suffix(job.suffix);
  const fs::path temp = pellucora_core::temp_path(out_folder);

  // 5. The program's own PDF split first; Ghostscript only when it fails.
  if (action.id == "tool.split_pdf") {
    CleanupList split_cleanup;
    split_cleanup.push(temp);
    if (fs::create_directories(temp, ec) && !ec) {
      auto pages = pellucora_pdf::split_pdf_pages(abs_input, temp, stem, cancel);
      if (!pages && pages.error().kind == EngineError::Kind::Cancelled)
        return std::unexpected(file_failure_from_engine(pages.error()));
      // Ghostscript would split a PDF with an empty user password and hand
      // out its pages unprotected, so a password refusal is final.
      if (!pages && pellucora_pdf::is_password_refusal(pages.error()))
        return std::unexpected(file_failure_from_engine(pages.error()));
      // A full or read-only disk would fail Ghostscript as well.
      if (!pages) {
        const fs::path shown = out_folder / (stem + suffix);
        if (auto cause = pellucora_core::output_side_cause(pages.error().text, pages.error().code, out_folder))
          return std::unexpected(file_failure_from_engine(pellucora_core::write_error(shown, cause)));
      }
      if (pages && *pages > 0) {
        auto collected = pellucora_core::collect_outputs(temp, out_folder, stem, suffix, "pdf", "Pellucora");
        if (collected) {
          report(progress, 1.0f);
          return *collected;
        }
      }
    }
  }

  // 6. Per-page external jobs.
  if (job.per_page && !route) {
    auto program = job_tool_path(job, tools);
    if (!program) return std::unexpected(file_failure_from_engine(program.error()));
    std::vector<std::string> tmpl(job.args.begin(), job.args.end());
    const fs::path page_temp = pellucora_core::temp_path(out_folder);
    CleanupList page_cleanup;
    page_cleanup.push(page_temp);
    auto made = pellucora_tools::run_per_page_job(job.tool, tmpl, suffix, *program, {abs_input}, page_temp, out_folder,
                                                  stem, ext, std::nullopt, cancel, progress, *tools.runner);
    if (!made) return std::unexpected(file_failure_from_engine(made.error()));
    return *made;
  }

  // 7. Reserve the final name.
  CleanupList cleanup;
  auto final_path = pellucora_core::create_unique_file(out_folder, stem, suffix, ext);
  if (!final_path) return std::unexpected(file_failure_from_engine(final_path.error()));
  cleanup.push(*final_path);

  EngineResult<fs::path> made = std::unexpected(EngineError::cancelled());
  if (route) {
    // 8. Built in.
    fs::path out = temp;
    out += "." + ext;
    cleanup.push(out);
    if (cancel.is_set()) return std::unexpected(file_failure_from_engine(EngineError::cancelled()));
    report(progress, std::nullopt);
    EngineResult<void> done;
    if (route->kind == BuiltinRoute::Kind::OfficePdf) {
      auto notes = office_to_pdf(abs_input, out, tools, cancel);
      if (notes) {
        report_office_notes(*final_path, *notes);
      } else {
        done = std::unexpected(notes.error());
      }
    } else {
      done = run_route(*route, source, out, cancel, progress);
      // An AVIF libavif refuses (two `ipma` boxes, a colour matrix it cannot
      // turn into RGB) is read through heif-convert, as viewers read it.
      if (!done && avif && route->kind == BuiltinRoute::Kind::Picture) {
        if (auto through =
                pellucora_ops::avif_through_heif_convert(tools, abs_input, out_folder, cancel, done.error().text)) {
          heif.emplace(std::move(*through));
          BuiltinRoute again = *route;
          // Turning an AVIF writes an AVIF, not the PNG it was read from.
          if (again.picture.target == pellucora_codec::PictureFormat::None)
            again.picture.target = pellucora_codec::PictureFormat::Avif;
          if (auto second = run_route(again, heif->png, out, cancel, progress)) done = std::move(second);
        }
      }
    }
    // The program's own converters read every input in full: a file they refuse is damaged or
    // hostile, and LibreOffice would only salvage part of it.
    if (!done) {
      return std::unexpected(file_failure_from_engine(pellucora_core::output_failure(done.error(), *final_path)));
    } else {
      report(progress, 1.0f);
      made = out;
    }
  } else {
    // 9. The row's external tool.
    std::vector<OfficeNote> notes;
    const bool animation = job.tool == Tool::FFmpeg && kind == pellucora_core::FileKind::Image &&
                           pellucora_codec::picture_file_animated(source);
    // FFmpeg stops on an animated PNG with a frame short of data without
    // saying why, and may wait for ever on a 16-bit one: it never gets one.
    if (animation) {
      if (auto damage = pellucora_codec::apng_damage(source))
        return std::unexpected(file_failure_from_engine(pellucora_core::failed_builtin(*damage)));
    }
    const fs::path tool_input = animation ? input_for_ffmpeg(source, out_folder, cleanup) : source;
    const auto frames = animation ? pellucora_codec::animation_frames(source) : std::nullopt;
    // FFmpeg guesses the format from the file's first 2 KiB: an animated PNG whose
    // animation chunk comes after a large colour profile or text would be read as
    // its still picture. The program knows better and says so.
    const bool apng = frames && frames->format == pellucora_codec::PictureFormat::Png;
    made =
        run_external(action, job, tool_input, temp, ext, tools, cancel, progress, cleanup, notes, apng ? "apng" : "");
    // FFmpeg's WebP encoder ends the last frame at a time of its own; the
    // input's own delays say how long it lasts.
    if (made && animation && ext == "webp") {
      if (auto length = pellucora_codec::animation_length_ms(source)) {
        if (auto set = pellucora_codec::set_webp_animation_length(*made, *length); !set)
          made = std::unexpected(pellucora_ops::engine_error_from_codec(set.error()));
      }
      // Nor does it carry the colour profile that gives the frames' samples their colours.
      if (made) {
        if (auto carried = pellucora_codec::carry_animation_profile(source, *made); !carried)
          made = std::unexpected(pellucora_ops::engine_error_from_codec(carried.error()));
      }
    }
    if (made && job.tool == Tool::FFmpeg && kind == pellucora_core::FileKind::Image && codec_reads_and_writes(ext)) {
      if (auto shown = not_blank(source, *made); !shown) made = std::unexpected(shown.error());
    }
    // An animation of different pictures going to a format that holds one must come
    // out as one: a still picture of its first frame is a failure, never a result.
    // (libwebp folds a frame that changes nothing into the one before: fewer frames,
    // or for an animation of one picture a still one, may be whole.)
    if (made && frames && frames->distinct && (ext == "webp" || ext == "gif")) {
      const auto out = pellucora_codec::animation_frames(*made);
      if (!out || out->count < 2)
        made = std::unexpected(EngineError::failed(
            fmt::format("FFmpeg wrote a still picture of an animation of {} frames", frames->count), "FFmpeg"));
    }
    if (made) {
      if (auto written = pellucora_core::check_written(*final_path); !written) made = std::unexpected(written.error());
    }
    if (made) report_office_notes(*final_path, notes);
  }
  if (!made)
    return std::unexpected(file_failure_from_engine(pellucora_core::output_failure(made.error(), *final_path)));

  // 10. Onto the reserved name.
  if (auto moved = pellucora_core::move_into_place(*made, *final_path); !moved) {
    return std::unexpected(file_failure_from_engine(moved.error()));
  }
  cleanup.forget_path(*final_path);
  return *final_path;
}

}  // namespace pellucora_engine
