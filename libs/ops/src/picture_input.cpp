// Opening, reading the shapes and marks of, and saving the pictures of the
// picture edits.
#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "pellucora/codec/pixels.hpp"
#include "pellucora/core/naming.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/ops/codec_error.hpp"
#include "pellucora/ops/picture_edits.hpp"
#include "pellucora/ops/picture_params.hpp"
#include "pellucora/platform/folders.hpp"
#include "pellucora/platform/run_stop.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/tools/heif.hpp"
#include "pellucora/tools/tool_runner.hpp"

namespace pellucora_ops {

namespace fs = std::filesystem;
using pellucora_codec::Picture;
using pellucora_codec::PictureFormat;
using pellucora_codec::PixelLayout;

namespace {

// A BMP of a picture within the memory cap is at most the cap's size plus
// its headers and row padding; more bytes than that are never kept.
constexpr std::size_t kBmpReadLimit = pellucora_codec::kDecodeMemoryLimit + (1u << 20);

}  // namespace

// Builds FFmpeg arguments that write one frame as a BMP to standard output, scaled down (never up)
// to fit kFfmpegPictureSide each way, with its shape kept.
std::vector<std::string> first_frame_args(const fs::path& path) {
  const std::string scale = fmt::format(
      "scale='min({0},iw)':'min({0},ih)':force_original_aspect_ratio=decrease:flags=bilinear", kFfmpegPictureSide);
  std::vector<std::string> args{"-v", "error"};
  // A still picture has no time to seek to, and FFmpeg's single-picture
  // readers drop a frame without a time stamp when asked to seek to 0.
  if (pellucora_core::file_kind(path) != pellucora_core::FileKind::Image) args.insert(args.end(), {"-ss", "0.000"});
  // Absolute, so that a name such as "-x.png", "concat:a|b" or "http:x" is only ever a file to FFmpeg,
  // and literal, so that "p%03d.png" is that one picture.
  for (auto& w : pellucora_tools::ffmpeg_input_args(path)) args.push_back(std::move(w));
  // Audio and subtitles are dropped and one video frame is taken. image2pipe with the bmp codec
  // and "-" writes that frame to the output pipe.
  args.insert(args.end(), {"-an", "-sn", "-frames:v", "1", "-vf", scale, "-f", "image2pipe", "-c:v", "bmp", "-"});
  return args;
}

// Hands the metadata writer to the HEIF decoder as a function pointer; the input, folder and
// cancel flag pass through unchanged.
pellucora_core::EngineResult<pellucora_tools::HeifPicture> decode_heif_primary(const pellucora_tools::ToolPaths& tools,
                                                                              const fs::path& input,
                                                                              const fs::path& folder,
                                                                              const pellucora_core::CancelFlag& cancel) {
  return pellucora_tools::decode_heif(tools, input, folder, cancel, &pellucora_metadata::write_primary_picture_copy);
}

namespace {

// A file counts as AVIF by its extension, or otherwise by its first 12 bytes. A shorter or
// unreadable file is not AVIF.
bool is_avif_file(const fs::path& path) {
  const std::string ext = pellucora_core::lowercase_extension(path);
  if (ext == "avif" || ext == "avifs") return true;
  char head[12] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(head, sizeof head)) return false;
  // Bytes 4 to 11 hold the "ftyp" box type followed by the major brand.
  const std::string_view brand(head + 4, 8);
  return brand == "ftypavif" || brand == "ftypavis";
}

}  // namespace

// Falls back only when heif-convert is present, the run is not cancelled, the codec's message
// shows libavif refused the file, and the file is AVIF. Any failure after that gives none, and the
// caller keeps the codec's message.
std::optional<pellucora_tools::HeifPicture> avif_through_heif_convert(const pellucora_tools::ToolPaths& tools,
                                                                      const fs::path& input, const fs::path& folder,
                                                                      const pellucora_core::CancelFlag& cancel,
                                                                      std::string_view codec_message) {
  if (!tools.heif_convert || cancel.is_set() || !pellucora_codec::avif_refused_by_libavif(codec_message) ||
      !is_avif_file(input))
    return std::nullopt;
  auto decoded = decode_heif_primary(tools, input, folder, cancel);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// The decision rests on the path alone; the tool paths are not consulted.
bool read_by_heif_convert(const fs::path& path, const pellucora_tools::ToolPaths&) {
  return pellucora_tools::is_heif_family(path);
}

EditError heif_convert_missing(const fs::path& path) {
  return EditError::tool_missing(pellucora_core::tool_display_name(pellucora_core::Tool::HeifConvert),
                                 pellucora_tools::heif_missing_text(path));
}

namespace {

// In a private temporary folder that goes once the PNG is read.
std::expected<Picture, EditError> decode_heif_picture(const fs::path& path, const pellucora_tools::ToolPaths& tools) {
  // Without heif-convert, a HEIF-family picture is reported as a missing tool and is not tried any
  // other way.
  if (!tools.heif_convert) return std::unexpected(heif_convert_missing(path));
  const auto base = pellucora_platform::user_temp_folder();
  if (!base) return std::unexpected(EditError::failed("no private temporary folder can be named"));
  std::error_code ec;
  fs::create_directories(*base, ec);
  if (ec) return std::unexpected(EditError::failed(ec.message()));
  // A fresh, never-set cancel flag, so this decode runs to its end.
  auto decoded = decode_heif_primary(tools, path, *base, pellucora_core::CancelFlag{});
  if (!decoded) return std::unexpected(edit_error_from_engine(decoded.error()));
  auto loaded = pellucora_codec::load_picture(decoded->png);
  if (!loaded) return std::unexpected(EditError::failed(engine_error_from_codec(loaded.error()).text));
  // The decoded PNG's pixels are moved to sRGB through its profile, as on the codec road.
  pellucora_codec::convert_to_srgb(loaded->picture, loaded->icc);
  return std::move(loaded->picture);
}

// An AVIF libavif refuses, read by heif-convert in a private temporary folder; none when it cannot.
std::optional<Picture> avif_through_heif_convert_picture(const fs::path& path, const pellucora_tools::ToolPaths& tools,
                                                         std::string_view codec_message) {
  // Both the folder and heif-convert must be available; otherwise the caller reports the codec's
  // own message.
  const auto base = pellucora_platform::user_temp_folder();
  if (!base || !tools.heif_convert) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*base, ec);
  if (ec) return std::nullopt;
  auto decoded = avif_through_heif_convert(tools, path, *base, pellucora_core::CancelFlag{}, codec_message);
  if (!decoded) return std::nullopt;
  auto loaded = pellucora_codec::load_picture(decoded->png);
  if (!loaded) return std::nullopt;
  pellucora_codec::convert_to_srgb(loaded->picture, loaded->icc);
  return std::move(loaded->picture);
}

}  // namespace

// Roads in order: HEIF-family pictures through heif-convert; AVIF with libavif missing, refused as
// a missing tool; the codec; a stopped run, reported cancelled. After a codec failure, AVIF may go
// through heif-convert, and any other file through FFmpeg's first frame. Every FFmpeg failure
// reports the codec's error.
std::expected<Picture, EditError> decode_picture(const fs::path& path, const pellucora_tools::ToolPaths& tools) {
  // libheif's program turns a HEIC or HEIF picture as its container says; the
  // codec reads AVIF itself (libavif), and FFmpeg never stands in for it: it
  // would ignore the container's turn, mirror, crop and alpha.
  if (read_by_heif_convert(path, tools)) return decode_heif_picture(path, tools);
  const bool avif = is_avif_file(path);
  if (avif && pellucora_codec::avif_library_missing())
    return std::unexpected(EditError::tool_missing("libavif (Debian package libavif15)"));
  auto loaded = pellucora_codec::load_picture(path);
  if (loaded) {
    // Edits compose pictures and write no profile: their pixels are sRGB.
    pellucora_codec::convert_to_srgb(loaded->picture, loaded->icc);
    return std::move(loaded->picture);
  }
  // A stopped run reads the picture no other way.
  if (pellucora_platform::stop_requested()) return std::unexpected(EditError::cancelled());
  if (avif) {
    const std::string message = engine_error_from_codec(loaded.error()).text;
    if (auto picture = avif_through_heif_convert_picture(path, tools, message)) return std::move(*picture);
    return std::unexpected(EditError::failed(message));
  }
  EditError codec_error = EditError::failed(engine_error_from_codec(loaded.error()).text);
  // Without FFmpeg, the codec's error stands.
  if (!tools.ffmpeg) return std::unexpected(std::move(codec_error));

  auto run = pellucora_tools::tool_command(*tools.ffmpeg, first_frame_args(path), false);
  // The BMP is kept only up to the cap; past it FFmpeg is stopped and the
  // picture refused, so a huge frame never sits whole in memory first.
  std::string bmp;
  bool too_large = false;
  // A flag local to this run. The sink sets it to stop FFmpeg once the cap is passed, without
  // touching any outside cancel.
  pellucora_core::CancelFlag stop;
  run.out = pellucora_tools::Capture::Stream;
  run.err = pellucora_tools::Capture::Tail;
  run.cancel = stop;
  run.out_sink = [&](std::string_view block) {
    if (too_large) return;
    if (bmp.size() + block.size() > kBmpReadLimit) {
      too_large = true;
      // Memory is released at once, and later blocks are ignored.
      bmp.clear();
      bmp.shrink_to_fit();
      stop.set();
      return;
    }
    bmp.append(block);
  };
  auto outcome = tools.runner->run(run);
  // Any FFmpeg failure, an overflow or no output at all gives the codec's original error, not
  // FFmpeg's.
  if (!outcome || too_large || bmp.empty()) return std::unexpected(std::move(codec_error));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(bmp.data()), bmp.size());
  auto decoded = pellucora_codec::load_picture_bytes(bytes, "bmp");
  // The output must really decode as a BMP.
  if (!decoded || decoded->format != PictureFormat::Bmp) return std::unexpected(std::move(codec_error));
  // The raw bytes are freed before the layout is converted. Pixels from this road get no sRGB
  // conversion.
  bmp.clear();
  bmp.shrink_to_fit();
  if (decoded->picture.layout == PixelLayout::Rgba8) return std::move(decoded->picture);
  return pellucora_codec::convert_layout(decoded->picture, PixelLayout::Rgba8);
}

// Opens a picture named in the parameters, such as a backdrop or a picture mark, as opposed to the
// picture being edited.
std::expected<Picture, EditError> decode_named_picture(const fs::path& path, const pellucora_tools::ToolPaths& tools) {
  std::error_code ec;
  // A status error is ignored: exists() is then false, so the decode below reports it.
  const auto status = fs::status(path, ec);
  // A missing file gets the codec's own words; anything else that is not a
  // plain file (a folder, a FIFO that would block, a device) is refused here.
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    return std::unexpected(edit_error_from_engine(pellucora_core::EngineError::not_a_file(path)));
  }
  // Named, since the message would otherwise seem to be about the edited picture.
  auto picture = decode_picture(path, tools);
  if (!picture) {
    // Prefixes the path, so the message reads like "logo.png: …".
    picture.error().message =
        fmt::format("{}: {}", pellucora_platform::lossy_utf8(path.native()), picture.error().message);
  }
  return picture;
}

// Reads "W:H", trimming the whole text and each side. A side must be digits only and fit 32 bits.
// An empty side, a sign, a zero or an overflow all fail. For example, " 16 : 9 " gives (16, 9);
// "1:2:3" fails because "2:3" is not all digits.
std::expected<std::pair<std::uint32_t, std::uint32_t>, EditError> parse_ratio(std::string_view text) {
  auto fail = [&] {
    return std::unexpected(
        parameter_error("ratio", fmt::format("`{}` is not a shape: write width:height, e.g. 4:5", text)));
  };
  const std::string_view t = pellucora_platform::trim_ascii(text);
  const auto colon = t.find(':');
  if (colon == std::string_view::npos) return fail();
  auto side = [](std::string_view s) -> std::uint32_t {
    s = pellucora_platform::trim_ascii(s);
    if (s.empty()) return 0;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
    }
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars reports a number beyond 32 bits as out of range, which turns into 0 here and so
    // fails.
    if (ec != std::errc{} || end != s.data() + s.size()) return 0;
    return v;
  };
  const std::uint32_t w = side(t.substr(0, colon)), h = side(t.substr(colon + 1));
  if (w == 0 || h == 0) return fail();
  return std::pair{w, h};
}

namespace {

pellucora_imaging::Point point(const Point& p) { return {p[0], p[1]}; }

std::vector<pellucora_imaging::Point> points(const std::vector<Point>& list) {
  std::vector<pellucora_imaging::Point> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back(point(p));
  return out;
}

}  // namespace

// The shape is converted first, and a picture mark decodes its file at this point. Then the width
// (more than 0, up to 500) and the colour are checked. A bad width on a picture mark is therefore
// reported only after its file has opened.
std::expected<pellucora_imaging::Annotation, EditError> mark_to_annotation(const picture::Mark& mark,
                                                                           const pellucora_tools::ToolPaths& tools) {
  namespace m = picture::mark;
  namespace im = pellucora_imaging;
  im::Annotation annotation;
  if (const auto* s = std::get_if<m::Arrow>(&mark.shape)) {
    annotation.shape = im::MarkArrow{point(s->from), point(s->to)};
  } else if (const auto* s = std::get_if<m::Rectangle>(&mark.shape)) {
    annotation.shape = im::MarkRectangle{point(s->a), point(s->b)};
  } else if (const auto* s = std::get_if<m::Ellipse>(&mark.shape)) {
    annotation.shape = im::MarkEllipse{point(s->a), point(s->b)};
  } else if (const auto* s = std::get_if<m::Pen>(&mark.shape)) {
    annotation.shape = im::MarkPen{points(s->points)};
  } else if (const auto* s = std::get_if<m::Highlight>(&mark.shape)) {
    annotation.shape = im::MarkHighlight{points(s->points)};
  } else if (const auto* s = std::get_if<m::Text>(&mark.shape)) {
    annotation.shape = im::MarkText{s->text, point(s->at), s->size};
  } else if (const auto* s = std::get_if<m::Callout>(&mark.shape)) {
    annotation.shape = im::MarkCallout{s->text, point(s->at), point(s->tip), s->size};
  } else if (const auto* s = std::get_if<m::Number>(&mark.shape)) {
    annotation.shape = im::MarkNumber{s->n, point(s->at), s->size};
  } else if (const auto* s = std::get_if<m::Magnifier>(&mark.shape)) {
    annotation.shape = im::MarkMagnifier{point(s->center), s->radius, s->zoom};
  } else if (const auto* s = std::get_if<m::Picture>(&mark.shape)) {
    auto picture = decode_named_picture(s->path, tools);
    if (!picture) return std::unexpected(std::move(picture.error()));
    // Converted to RGBA8 once and shared read-only with the drawing code.
    auto rgba = std::make_shared<const Picture>(im::as_rgba8(*picture));
    annotation.shape = im::MarkPicture{std::move(rgba), point(s->a), point(s->b)};
  }
  // The negated test also refuses NaN.
  if (!(mark.width > 0.0f && mark.width <= 500.0f)) {
    return std::unexpected(parameter_error(
        "width", fmt::format("{}: use more than 0, up to 500 pixels", pellucora_platform::shortest_float(mark.width))));
  }
  annotation.width = mark.width;
  auto color = parse_color("color", mark.color);
  if (!color) return std::unexpected(std::move(color.error()));
  annotation.color = *color;
  return annotation;
}

// Converts the marks in order and stops at the first one that fails.
std::expected<std::vector<pellucora_imaging::Annotation>, EditError> prepare_annotations(
    std::span<const picture::Mark> marks, const pellucora_tools::ToolPaths& tools) {
  std::vector<pellucora_imaging::Annotation> out;
  out.reserve(marks.size());
  for (const auto& mark : marks) {
    auto a = mark_to_annotation(mark, tools);
    if (!a) return std::unexpected(std::move(a.error()));
    out.push_back(std::move(*a));
  }
  return out;
}

pellucora_core::EngineResult<void> write_picture(const fs::path& path, Picture picture, PictureFormat format,
                                                 const pellucora_codec::EncodeWatch& watch) {
  // Saves with fixed encoder settings; the watch passes stop and progress into the encoder.
  auto saved = pellucora_codec::save_picture(std::move(picture), path, format, 92, {}, watch);
  if (!saved) return std::unexpected(engine_error_from_codec(saved.error()));
  return {};
}

namespace {

// Reserves a unique final name first, writes to a temporary path in the same folder, then moves it
// into place. Cleanup is given both paths, and the final one is dropped from it only after the
// move succeeds.
pellucora_core::EngineResult<fs::path> save_as(const fs::path& input, const fs::path& folder, std::string_view suffix,
                                               std::string_view ext, PictureFormat format, Picture picture,
                                               const pellucora_codec::EncodeWatch& watch = {}) {
  auto final_path = pellucora_core::create_unique_file(folder, pellucora_core::output_stem(input), suffix, ext);
  if (!final_path) return std::unexpected(std::move(final_path.error()));
  fs::path temp = pellucora_core::temp_path(folder);
  // The temporary file carries the output's extension.
  temp += ".";
  temp += std::string(ext);
  pellucora_core::TempPaths cleanup;
  cleanup.push(*final_path);
  cleanup.push(temp);
  if (auto written = write_picture(temp, std::move(picture), format, watch); !written) {
    // The failure is reported against the final path.
    return std::unexpected(pellucora_core::output_failure(std::move(written.error()), *final_path));
  }
  if (auto moved = pellucora_core::move_into_place(temp, *final_path); !moved) return std::unexpected(moved.error());
  cleanup.forget_path(*final_path);
  return *final_path;
}

}  // namespace

std::expected<fs::path, EditError> save_edited_picture(const fs::path& input, const fs::path& folder,
                                                       std::string_view suffix, Picture picture,
                                                       const pellucora_codec::EncodeWatch& watch) {
  // The output format follows the input's extension. An unknown format, a PDF or an AVIF becomes a
  // PNG.
  std::string ext = pellucora_core::lowercase_extension(input);
  PictureFormat format = pellucora_codec::picture_format_from_extension(ext);
  // An edited AVIF is given as a PNG, as a HEIC is: the edits write what every viewer opens.
  if (format == PictureFormat::None || format == PictureFormat::Pdf || format == PictureFormat::Avif) {
    ext = "png";
    format = PictureFormat::Png;
  }
  auto saved = save_as(input, folder, suffix, ext, format, std::move(picture), watch);
  if (!saved) return std::unexpected(edit_error_from_engine(saved.error()));
  return std::move(*saved);
}

pellucora_core::EngineResult<fs::path> save_collage(const fs::path& first_input, const fs::path& folder,
                                                    Picture picture, const pellucora_codec::EncodeWatch& watch) {
  // A collage is always a JPEG, named after the first input with " (collage)".
  return save_as(first_input, folder, " (collage)", "jpg", PictureFormat::Jpeg, std::move(picture), watch);
}

}  // namespace pellucora_ops
