#pragma once
/// The edit catalogue (one row per edit), the parsed edit `Edit`, reading an
/// edit request from JSON, the JSON Schema of each edit, and `EditError`, the
/// one error of every edit runner.
///
/// An edit request is a JSON object whose key `edit` holds the edit id and
/// whose other keys are the parameters:
///   auto edit = pellucora_ops::read_edit(Json{{"edit", "video_trim"}, {"from", 5}});
///   if (!edit) print(edit.error());          // the complete error text
///   edit->id() == "video_trim"; edit->get_if<av::VideoTrim>()->from == 5.0;
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "pellucora/core/kinds.hpp"
#include "pellucora/ops/records.hpp"

namespace pellucora_ops {

/// One row of the edit catalogue; the table never changes at run time.
struct EditEntry {
  std::string_view id;     ///< the `edit` value of a request and the MCP tool name
  std::string_view title;  ///< short human title
  std::span<const pellucora_core::FileKind> kinds;  ///< the kinds of input accepted
  std::optional<pellucora_core::Tool> tool;         ///< FFmpeg or Ghostscript when needed
  bool many;  ///< takes all inputs at once and makes one result from them
  /// Draws text: its runs need the fonts, which `edit_fonts` finds once for all of them.
  bool needs_fonts = false;
  /// Fields of which a request must give at least one: without any, the edit
  /// would copy its input unchanged or refuse every input. Both front ends
  /// refuse such a request before any work (`unmet_needs`). Empty: none.
  std::span<const std::string_view> needs = {};
  /// A needed field given at its record's default still asks for something
  /// (`mono: false` is stereo). Otherwise the default changes nothing and
  /// counts as not given (a speed of 1, sliders at 0, nothing to set).
  bool default_is_a_choice = false;
};

namespace catalog_detail {
using pellucora_core::FileKind;
inline constexpr FileKind kPdf[] = {FileKind::Pdf};
inline constexpr FileKind kVideo[] = {FileKind::Video};
// The sound edits also take videos: the picture is copied and the container kept.
inline constexpr FileKind kSound[] = {FileKind::Audio, FileKind::Video};
inline constexpr FileKind kImage[] = {FileKind::Image};
inline constexpr FileKind kAll[] = {FileKind::Image, FileKind::Video, FileKind::Audio, FileKind::Pdf};
inline constexpr auto kFFmpeg = pellucora_core::Tool::FFmpeg;
inline constexpr auto kGhostscript = pellucora_core::Tool::Ghostscript;
using Needs = std::span<const std::string_view>;
inline constexpr std::string_view kArea[] = {"area"};
inline constexpr std::string_view kAreas[] = {"areas"};
inline constexpr std::string_view kFactor[] = {"factor"};
inline constexpr std::string_view kCuts[] = {"at", "parts"};
inline constexpr std::string_view kMoments[] = {"at", "every"};
inline constexpr std::string_view kSides[] = {"width", "height"};
inline constexpr std::string_view kSubtitleFile[] = {"file"};
inline constexpr std::string_view kSections[] = {"at"};
inline constexpr std::string_view kMono[] = {"mono"};
inline constexpr std::string_view kFades[] = {"fade_in", "fade_out"};
inline constexpr std::string_view kKbps[] = {"kbps"};
inline constexpr std::string_view kSliders[] = {
    "exposure", "brightness", "contrast", "highlights", "shadows",   "whites",          "blacks", "gamma", "temperature",
    "tint",     "saturation", "vibrance", "hue",        "clarity",   "sharpness",       "noise_reduction", "grain",  "dehaze"};
inline constexpr std::string_view kMarks[] = {"marks"};
inline constexpr std::string_view kSizes[] = {"width", "height", "percent"};
inline constexpr std::string_view kChanges[] = {"set", "remove", "remove_camera", "remove_all"};
inline constexpr std::string_view kPageChanges[] = {"pages", "remove", "rotate", "same_width"};
inline constexpr std::string_view kCut[] = {"from", "to"};
inline constexpr std::string_view kSoundCut[] = {"from", "to", "auto", "shorten_pauses"};
}  // namespace catalog_detail

/// The parameter records in catalogue order: the number of edits is the number of records.
using EditParams =
    std::variant<pdf::PdfPages, pdf::PdfSplit, pdf::PdfMerge, pdf::PdfRedact, av::VideoTrim, av::VideoCrop,
                 av::VideoSpeed, av::VideoSplit, av::VideoFrames, av::VideoJoin, av::VideoRedact, av::VideoResize,
                 av::VideoMute, av::VideoSubtitles, av::AudioTrim, av::AudioNormalize, av::AudioBleep,
                 av::AudioChannels, av::AudioVisualize, av::AudioFade, av::AudioBitrate, picture::ImageCrop,
                 picture::ImageAdjust, picture::ImageFrame, picture::ImageCollage, picture::ImageRedact,
                 picture::ImageAnnotate, picture::ImageResize, picture::MetadataChange, Compress, StripMetadata>;

/// The edits, in fixed order: a row's position is its `Edit` variant number.
inline constexpr std::array<EditEntry, std::variant_size_v<EditParams>> edit_catalog = [] {
  using namespace catalog_detail;
  const std::optional<pellucora_core::Tool> none;
  return std::array<EditEntry, std::variant_size_v<EditParams>>{{
      {"pdf_pages", "Organize pages", kPdf, none, false, false, Needs(kPageChanges)},
      {"pdf_split", "Split into parts", kPdf, none, false},
      {"pdf_merge", "Merge", kPdf, none, true},
      {"pdf_redact", "Redact", kPdf, kGhostscript, false, false, Needs(kAreas)},
      {"video_trim", "Trim", kVideo, kFFmpeg, false, false, Needs(kCut)},
      {"video_crop", "Crop", kVideo, kFFmpeg, false, false, Needs(kArea)},
      {"video_speed", "Change the speed", kVideo, kFFmpeg, false, false, Needs(kFactor)},
      {"video_split", "Split into clips", kVideo, kFFmpeg, false, false, Needs(kCuts)},
      {"video_frames", "Save frames", kVideo, kFFmpeg, false, false, Needs(kMoments)},
      {"video_join", "Join", kVideo, kFFmpeg, true},
      {"video_redact", "Redact", kVideo, kFFmpeg, false, false, Needs(kAreas)},
      {"video_resize", "Resize", kVideo, kFFmpeg, false, false, Needs(kSides)},
      {"video_mute", "Remove the sound", kVideo, kFFmpeg, false},
      {"video_subtitles", "Draw subtitles", kVideo, kFFmpeg, false, false, Needs(kSubtitleFile)},
      {"audio_trim", "Trim", kSound, kFFmpeg, false, false, Needs(kSoundCut)},
      {"audio_normalize", "Even out the loudness", kSound, kFFmpeg, false},
      {"audio_bleep", "Bleep", kSound, kFFmpeg, false, false, Needs(kSections)},
      {"audio_channels", "Channels", kSound, kFFmpeg, false, false, Needs(kMono), true},
      {"audio_visualize", "Sound to video", kSound, kFFmpeg, false},
      {"audio_fade", "Fade in and out", kSound, kFFmpeg, false, false, Needs(kFades)},
      // Any rate asked for is a choice; none would encode the sound again at
      // a rate nobody chose, a second lossy copy reported as made.
      {"audio_bitrate", "Change the bitrate", kSound, kFFmpeg, false, false, Needs(kKbps), true},
      {"image_crop", "Crop", kImage, none, false, false, Needs(kArea)},
      {"image_adjust", "Adjust the photo", kImage, none, false, false, Needs(kSliders)},
      {"image_frame", "Put on a background", kImage, none, false},
      {"image_collage", "Collage", kImage, none, true},
      {"image_redact", "Redact", kImage, none, false, false, Needs(kAreas)},
      {"image_annotate", "Annotate", kImage, none, false, true, Needs(kMarks)},
      {"image_resize", "Resize", kImage, none, false, false, Needs(kSizes)},
      {"metadata", "Change the metadata", kAll, none, false, false, Needs(kChanges)},
      {"compress", "Compress", kAll, none, false},
      {"strip_metadata", "Remove the metadata", kAll, none, false},
  }};
}();
// A row left out would stand as an empty one at the end: every row has its id.
static_assert(std::ranges::none_of(edit_catalog, [](const EditEntry& e) { return e.id.empty(); }));

/// The catalogue row of a parameter record type: `edit_row<pdf::PdfPages>()` is 0.
template <typename R>
constexpr std::size_t edit_row() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t row = sizeof...(I);
    ((std::is_same_v<R, std::variant_alternative_t<I, EditParams>> ? (row = I, true) : false) || ...);
    return row;
  }(std::make_index_sequence<std::variant_size_v<EditParams>>{});
}
// Each record stands once in `EditParams`, so its row is its own position.
static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
  return ((edit_row<std::variant_alternative_t<I, EditParams>>() == I) && ...);
}(std::make_index_sequence<std::variant_size_v<EditParams>>{}));

// What a row needs is fields of its own record: a name no field has could never be given.
namespace catalog_detail {
template <typename R>
constexpr bool has_field(std::string_view name) {
  bool found = false;
  std::apply([&](const auto&... f) { ((found = found || f.name == name), ...); }, R::kFields);
  return found;
}
}  // namespace catalog_detail
static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
  return (std::ranges::all_of(edit_catalog[I].needs,
                              [](std::string_view n) {
                                return catalog_detail::has_field<std::variant_alternative_t<I, EditParams>>(n);
                              }) &&
          ...);
}(std::make_index_sequence<std::variant_size_v<EditParams>>{}));

/// One parsed edit: the parameter record of one catalogue row. Built by
/// `read_edit`, or directly from a record (`Edit{pdf::PdfMerge{}}`).
class Edit {
 public:
  template <typename R>
    requires std::is_constructible_v<EditParams, R&&> && (!std::is_same_v<std::remove_cvref_t<R>, Edit>)
  Edit(R&& record) : params_(std::forward<R>(record)) {}

  /// The catalogue row number (also the variant number).
  std::size_t index() const { return params_.index(); }
  /// The edit id, e.g. "video_trim".
  std::string_view id() const { return edit_catalog[params_.index()].id; }
  const EditParams& params() const { return params_; }
  /// The record when the edit is of that type, else null.
  template <typename R>
  const R* get_if() const {
    return std::get_if<R>(&params_);
  }
  friend bool operator==(const Edit&, const Edit&) = default;

 private:
  EditParams params_;
};

/// Reads an edit request. The error text is complete: "`edit` must name the
/// edit, e.g. \"video_trim\"", "no edit `{}`", or the record's failure with its
/// path in front ("areas[2].x: invalid type: ...").
std::expected<Edit, std::string> read_edit(Json request);

/// An edit request as read: the edit, or the reader's message.
using EditRead = std::expected<Edit, std::string>;

/// The request form of an edit: {"edit": id, and every field of the record}.
Json edit_request(const Edit& edit);

/// The row of an edit (never fails: every variant has a row).
const EditEntry& edit_entry(const Edit& edit);

/// The row with that id, or null.
const EditEntry* find_edit_entry(std::string_view id);

/// The fields the request must give one of and gives none of: the row's
/// `needs` when the request (an object with `edit` naming a row) has none of
/// them with a value other than null; else empty.
std::span<const std::string_view> unmet_needs(const Json& request);

/// "`a`", "`a` or `b`", "`a`, `b` or `c`".
std::string needs_text(std::span<const std::string_view> names);

/// The JSON Schema (draft 2020-12) document of an edit's parameters, built
/// afresh on every call; none when the id is not an edit id.
std::optional<Json> edit_schema(std::string_view id);

/// The error of every edit operation.
struct EditError {
  enum class Kind : std::uint8_t { BadInput, ToolMissing, BadParameter, Failed, Cancelled };
  Kind kind = Kind::Failed;
  std::string message;     ///< BadInput, BadParameter, Failed; ToolMissing when it says more than the name
  std::string_view field;  ///< BadParameter: the record field's JSON name
  std::string tool;        ///< ToolMissing: the tool's display name

  static EditError bad_input(std::string message) { return {Kind::BadInput, std::move(message), {}, {}}; }
  static EditError tool_missing(std::string_view tool, std::string message = {}) {
    return {Kind::ToolMissing, std::move(message), {}, std::string(tool)};
  }
  static EditError bad_parameter(std::string_view field, std::string message) {
    return {Kind::BadParameter, std::move(message), field, {}};
  }
  static EditError failed(std::string message) { return {Kind::Failed, std::move(message), {}, {}}; }
  static EditError cancelled() { return {Kind::Cancelled, {}, {}, {}}; }
  friend bool operator==(const EditError&, const EditError&) = default;
};

/// The display form: the message; "this needs {}, which was not found" (or
/// the message a missing tool came with);
/// "`{field}`: {message}"; "cancelled".
std::string edit_error_text(const EditError& error);

}  // namespace pellucora_ops
