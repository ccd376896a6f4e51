/*
 * Declares the parameter records that the edits read: one plain struct per edit, plus the smaller
 * records and enumerations those structs hold. Each record pairs ordinary members, whose
 * initialisers stand in for left-out keys, with a static kName, a kDescription and a kFields tuple
 * that ties each JSON key to a member pointer. Enumerations get a table of names and a choice_info
 * overload in place of a field table. Records nest by value, in std::optional or in std::vector,
 * so reading an outer record reaches into the tables of the records it holds. Mark alone swaps
 * kFields for its own read, write and schema functions, and its shape is a std::variant.
 */
#pragma once
/// The parameter records of the edits and the records and choices they hold.
/// Each record's field table (kFields) is its one description: reading from
/// JSON, writing to JSON and the JSON Schema all walk it (record.hpp). Member
/// initialisers are the defaults. Ranges and rules between fields are the edit
/// runners' to check; reading checks only the JSON form.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pellucora/ops/record.hpp"

namespace pellucora_ops {

/// A rectangle of a picture in pixels; every key must be given.
struct Area {
  // The four coordinates are unsigned 32-bit, so an Area cannot hold a negative edge. The zero
  // defaults only remain when an enclosing record leaves the whole area out, because each key is
  // required whenever an Area is given.
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  static constexpr std::string_view kName = "Area";
  static constexpr std::string_view kDescription = "A rectangle of a picture, in pixels from the top left corner.";
  // Each entry pairs the JSON key with a member pointer, so renaming a key changes the JSON form
  // while the C++ member keeps its name, and the reverse is also true.
  static constexpr auto kFields = std::tuple{
      required_field("x", &Area::x, "Left edge, in pixels from the left."),
      required_field("y", &Area::y, "Top edge, in pixels from the top."),
      required_field("w", &Area::w, "Width in pixels."),
      required_field("h", &Area::h, "Height in pixels."),
  };
  // The defaulted equality compares x, y, w and h in declaration order; the static constexpr
  // members take no part in it.
  friend bool operator==(const Area&, const Area&) = default;
};

/// The parameters of `compress`.
struct Compress {
  // The optionals here separate a left-out key (nullopt) from a given value. target_percent and
  // target_mb are two ways to state one target, and nothing in this record stops a request from
  // setting both.
  bool strong = false;
  std::optional<double> target_percent;
  std::optional<double> target_mb;
  // max_side and half act on pictures, and video_height acts on video. All three sit in one
  // record, so a single request can carry settings for both kinds of file.
  std::optional<std::uint32_t> max_side;
  bool half = false;
  std::optional<std::uint32_t> video_height;
  static constexpr std::string_view kName = "Compress";
  static constexpr std::string_view kDescription =
      "Make a file smaller: a preset, optionally a target size, optionally smaller pictures or video.\n"
      "A result that misses its target is still written and listed in `over_target` in the answer.";
  static constexpr auto kFields = std::tuple{
      field("strong", &Compress::strong, "Smaller files, lower quality (the default is balanced)."),
      field("target_percent", &Compress::target_percent,
            "What each result must fit, as a share of the original, 5 to 95 percent."),
      field("target_mb", &Compress::target_mb, "Or as a size in megabytes."),
      field("max_side", &Compress::max_side, "Pictures: the longest side at most this many pixels."),
      field("half", &Compress::half, "Pictures: half the width and height."),
      field("video_height", &Compress::video_height, "Video: at most this many pixels high (1080, 720, 480...)."),
  };
  friend bool operator==(const Compress&, const Compress&) = default;
};

/// The parameters of `strip_metadata`: none.
struct StripMetadata {
  // A record with no fields. Its empty kFields tuple gives every walk nothing to visit, and the
  // defaulted equality of an empty struct is always true.
  static constexpr std::string_view kName = "StripMetadata";
  static constexpr std::string_view kDescription =
      "No parameters: everything that can be removed is (a photo keeps its orientation).";
  static constexpr auto kFields = std::tuple{};
  friend bool operator==(const StripMetadata&, const StripMetadata&) = default;
};

namespace picture {

/// A width and a height in pixels; both keys must be given.
struct Size {
  // Both members are required keys, so the zero defaults never reach a runner through a Size that
  // was read from JSON.
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  static constexpr std::string_view kName = "Size";
  static constexpr std::string_view kDescription = "A width and a height in pixels.";
  static constexpr auto kFields = std::tuple{
      required_field("w", &Size::w, "Width in pixels."),
      required_field("h", &Size::h, "Height in pixels."),
  };
  friend bool operator==(const Size&, const Size&) = default;
};

}  // namespace picture

namespace av {

/// A stretch of time; both keys must be given.
struct Span {
  // Both ends are plain doubles in seconds. Nothing here requires from to be below to; that check
  // belongs to the runner that uses the Span.
  double from = 0.0;
  double to = 0.0;
  static constexpr std::string_view kName = "Span";
  static constexpr std::string_view kDescription = "A stretch of time, in seconds.";
  static constexpr auto kFields = std::tuple{
      required_field("from", &Span::from, "Start, in seconds."),
      required_field("to", &Span::to, "End, in seconds."),
  };
  friend bool operator==(const Span&, const Span&) = default;
};

/// An area of a video for a stretch of time; its size must be given.
struct TimedArea {
  // Unlike Area, x and y are optional keys that default to 0. So `{"w":100,"h":50}` covers a 100 ×
  // 50 box at the top left corner, and with from at 0 and to left out it covers that box for the
  // whole video.
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  double from = 0.0;
  // nullopt stands for the end of the video. A given value is kept as a separate state even when
  // it equals the duration.
  std::optional<double> to;
  static constexpr std::string_view kName = "TimedArea";
  static constexpr std::string_view kDescription = "An area of the picture for a stretch of time.";
  static constexpr auto kFields = std::tuple{
      field("x", &TimedArea::x, "Left edge, in pixels from the left."),
      field("y", &TimedArea::y, "Top edge, in pixels from the top."),
      required_field("w", &TimedArea::w, "Width in pixels."),
      required_field("h", &TimedArea::h, "Height in pixels."),
      field("from", &TimedArea::from, "From, in seconds."),
      field("to", &TimedArea::to, "To, in seconds; the end when left out."),
  };
  friend bool operator==(const TimedArea&, const TimedArea&) = default;
};

/// The picture shape of a sound visualisation.
enum class Shape : std::uint8_t { Landscape, Portrait, Square };
// The names are listed in the same order as the enumerators (Landscape, Portrait, Square), so each
// entry sits at its enumerator's position.
inline constexpr ChoiceName kShapeNames[] = {
    {"landscape", "1920 × 1080."},
    {"portrait", "1080 × 1920."},
    {"square", "1080 × 1080."},
};
// The pointer parameter is never read. Its type alone picks this overload, which bundles the
// enum's name, its description and kShapeNames.
constexpr ChoiceInfo choice_info(Shape*) { return {"Shape", "The picture of a visualization.", kShapeNames}; }

// With every default, from 0 and to nullopt keep the whole video, and exact true re-encodes to MP4
// rather than copying the streams.
struct VideoTrim {
  double from = 0.0;
  std::optional<double> to;
  bool exact = true;
  bool keep_audio = true;
  static constexpr std::string_view kName = "VideoTrim";
  static constexpr std::string_view kDescription = "Keep one section of a video.";
  static constexpr auto kFields = std::tuple{
      field("from", &VideoTrim::from, "Start, in seconds."),
      field("to", &VideoTrim::to, "End, in seconds; the end of the video when left out."),
      field("exact", &VideoTrim::exact,
            "Re-encode for a cut on the exact frame (MP4). `false` copies the streams: fast, but cut at\n"
            "the nearest key frame, in the input's own format."),
      field("keep_audio", &VideoTrim::keep_audio, "Keep the sound (`false` leaves it out)."),
  };
  friend bool operator==(const VideoTrim&, const VideoTrim&) = default;
};

struct VideoCrop {
  // area is value-initialised to all zeros. Because area is a plain field, a request may leave it
  // out and keep that zero Area; but if it gives an area, Area's required keys make all four
  // coordinates needed.
  Area area{};
  // turn is an unsigned integer that can hold any value; only 0, 90, 180 and 270 are described.
  // Cropping comes before the turn, so a 1000 × 600 area turned 90 becomes 600 × 1000 before size
  // scales it.
  std::uint32_t turn = 0;
  // size is applied last, so its width and height are the final frame. Left out (nullopt), the
  // frame keeps the cropped and turned dimensions.
  std::optional<picture::Size> size;
  static constexpr std::string_view kName = "VideoCrop";
  static constexpr std::string_view kDescription =
      "Crop a video to an area, then turn it, then optionally scale it to an exact size.";
  static constexpr auto kFields = std::tuple{
      field("area", &VideoCrop::area, "The part to keep, in pixels; rounded down to even numbers, as H.264 needs."),
      field("turn", &VideoCrop::turn, "Clockwise turn after cropping: 0, 90, 180 or 270."),
      field("size", &VideoCrop::size,
            "Scale the result to this size at the end, e.g. 1080 × 1350 for an Instagram portrait post;\n"
            "rounded down to even numbers, as H.264 needs."),
  };
  friend bool operator==(const VideoCrop&, const VideoCrop&) = default;
};

struct VideoSpeed {
  // The default of 1.0 keeps the speed as it is. A factor of 0.5 plays at half speed, so a
  // 10-second clip lasts 20 seconds; a factor of 2 makes it last 5.
  double factor = 1.0;
  // With keep_pitch false, the sound changes pitch along with the factor instead of being
  // corrected.
  bool keep_pitch = true;
  static constexpr std::string_view kName = "VideoSpeed";
  static constexpr std::string_view kDescription = "Play faster or slower.";
  static constexpr auto kFields = std::tuple{
      field("factor", &VideoSpeed::factor, "0.25 to 4: 2 is twice as fast."),
      field("keep_pitch", &VideoSpeed::keep_pitch,
            "Keep the voices' pitch (`false`: they get higher or lower with the speed)."),
  };
  friend bool operator==(const VideoSpeed&, const VideoSpeed&) = default;
};

struct VideoSplit {
  // These are cut points in seconds. Cutting a 30-second video at 10 and 20 leaves three clips: 0
  // to 10, 10 to 20 and 20 to 30. Both at and parts default to empty.
  std::vector<double> at;
  // parts is optional, and nullopt means no equal split. Nothing in the record itself forbids
  // giving both at and parts.
  std::optional<std::uint32_t> parts;
  static constexpr std::string_view kName = "VideoSplit";
  static constexpr std::string_view kDescription = "Cut a video into clips.";
  static constexpr auto kFields = std::tuple{
      field("at", &VideoSplit::at, "Where to cut, in seconds."),
      field("parts", &VideoSplit::parts, "Instead of `at`: this many clips of equal length (2 to 50)."),
  };
  friend bool operator==(const VideoSplit&, const VideoSplit&) = default;
};

struct VideoFrames {
  // Each entry in at is one moment and yields one PNG. With every at 2.5 instead, the moments run
  // 0, 2.5, 5 and so on from the start.
  std::vector<double> at;
  std::optional<double> every;
  static constexpr std::string_view kName = "VideoFrames";
  static constexpr std::string_view kDescription = "Save frames of a video as PNG pictures.";
  static constexpr auto kFields = std::tuple{
      field("at", &VideoFrames::at, "The moments, in seconds."),
      field("every", &VideoFrames::every, "Instead of `at`: one frame every this many seconds, from the start."),
  };
  friend bool operator==(const VideoFrames&, const VideoFrames&) = default;
};

// Holds no parameters. The videos to join and their order do not come from this record.
struct VideoJoin {
  static constexpr std::string_view kName = "VideoJoin";
  static constexpr std::string_view kDescription =
      "Join videos one after another, in the order given; each is fitted to the first one's size.";
  static constexpr auto kFields = std::tuple{};
  friend bool operator==(const VideoJoin&, const VideoJoin&) = default;
};

struct VideoRedact {
  // Each TimedArea carries its own stretch of time, so one request can cover different boxes at
  // different moments.
  std::vector<TimedArea> areas;
  bool blur = false;
  // The colour is kept as the text given and is not parsed when read. While blur is true the
  // description leaves it unused.
  std::string color = "#000000";
  static constexpr std::string_view kName = "VideoRedact";
  static constexpr std::string_view kDescription = "Cover areas of a video, each for a stretch of time.";
  static constexpr auto kFields = std::tuple{
      field("areas", &VideoRedact::areas, "The areas to cover, each with its stretch of time."),
      field("blur", &VideoRedact::blur, "Blur the areas instead of filling them with `color`."),
      field("color", &VideoRedact::color, "The fill, `#rrggbb`."),
  };
  friend bool operator==(const VideoRedact&, const VideoRedact&) = default;
};

struct VideoResize {
  // Both sizes are optional. With width 1280 alone, a 1920 × 1080 video becomes 1280 × 720. With
  // width and height both at 1000, the width limits first, giving about 1000 × 562 before the
  // height is made even.
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  static constexpr std::string_view kName = "VideoResize";
  static constexpr std::string_view kDescription =
      "Change a video's size, keeping its proportions; the numbers are rounded to even ones, as H.264\nneeds.";
  static constexpr auto kFields = std::tuple{
      field("width", &VideoResize::width, "The width in pixels. With `height` too: the result fits inside both."),
      field("height", &VideoResize::height, "The height in pixels (1080, 720, 480...)."),
  };
  friend bool operator==(const VideoResize&, const VideoResize&) = default;
};

// No parameters. The copy keeps the picture stream unchanged and leaves out the sound.
struct VideoMute {
  static constexpr std::string_view kName = "VideoMute";
  static constexpr std::string_view kDescription =
      "A copy of a video without its sound; the picture is copied as it is, not encoded again.";
  static constexpr auto kFields = std::tuple{};
  friend bool operator==(const VideoMute&, const VideoMute&) = default;
};

struct VideoSubtitles {
  // file is held as std::string, unlike ImageFrame::image and mark::Picture::path, which are
  // std::filesystem::path.
  std::string file;
  // The scale is a 288-line picture. A size of 20 on a 1080-line video is therefore drawn 1080 /
  // 288 = 3.75 times larger, about 75 pixels. nullopt keeps an ASS file's own size.
  std::optional<std::uint32_t> size;
  static constexpr std::string_view kName = "VideoSubtitles";
  static constexpr std::string_view kDescription =
      "Draw subtitles into the picture, so they show in every player. Needs an `FFmpeg` with the\n"
      "`subtitles` filter (libass).";
  static constexpr auto kFields = std::tuple{
      field("file", &VideoSubtitles::file, "The subtitles: an SRT, VTT, ASS or SSA file in UTF-8."),
      field("size", &VideoSubtitles::size,
            "The size of the letters, 1 to 200 (of a picture 288 lines high, whatever its real size).\n"
            "An ASS file's own size when left out."),
  };
  friend bool operator==(const VideoSubtitles&, const VideoSubtitles&) = default;
};

struct AudioTrim {
  double from = 0.0;
  std::optional<double> to;
  // The trailing underscore is needed because `auto` is a C++ keyword; the JSON key stays "auto",
  // as the table shows.
  bool auto_ = false;
  // This flag is separate from the trimming choice, so pauses can be shortened together with
  // either auto or from/to.
  bool shorten_pauses = false;
  static constexpr std::string_view kName = "AudioTrim";
  static constexpr std::string_view kDescription = "Keep one section of a sound file.";
  static constexpr auto kFields = std::tuple{
      field("from", &AudioTrim::from, "Start, in seconds."),
      field("to", &AudioTrim::to, "End, in seconds; the end of the file when left out."),
      field("auto", &AudioTrim::auto_, "Instead of `from` and `to`: cut the silence at both ends (below -50 dB)."),
      field("shorten_pauses", &AudioTrim::shorten_pauses, "Shorten pauses inside to half a second."),
  };
  friend bool operator==(const AudioTrim&, const AudioTrim&) = default;
};

struct AudioNormalize {
  // The defaults of -16 LUFS, 11 LU and -1.5 dBTP each lie inside their described ranges. All
  // three keys are declared with field_or_null rather than field.
  double lufs = -16.0;
  double lra = 11.0;
  double peak = -1.5;
  static constexpr std::string_view kName = "AudioNormalize";
  static constexpr std::string_view kDescription = "Even out the loudness, to a target in LUFS.";
  static constexpr auto kFields = std::tuple{
      field_or_null("lufs", &AudioNormalize::lufs,
                    "Target loudness, -30 to -5 LUFS (-16: podcasts and online video; -14: music services)."),
      field_or_null("lra", &AudioNormalize::lra, "Loudness range allowed, 1 to 20 LU."),
      field_or_null("peak", &AudioNormalize::peak, "Highest true peak, -9 to 0 dBTP."),
  };
  friend bool operator==(const AudioNormalize&, const AudioNormalize&) = default;
};

struct AudioBleep {
  // Each Span names one section with both ends required. Sections are given in seconds, like every
  // other time in the av records.
  std::vector<Span> at;
  static constexpr std::string_view kName = "AudioBleep";
  static constexpr std::string_view kDescription = "Replace sections with a beep.";
  static constexpr auto kFields = std::tuple{
      field("at", &AudioBleep::at, "The sections to replace with a beep."),
  };
  friend bool operator==(const AudioBleep&, const AudioBleep&) = default;
};

struct AudioChannels {
  // left and right are float gains where 1 leaves a side as it is and 0 silences it. Together with
  // mono, they describe the output channels.
  bool mono = false;
  float left = 1.0f;
  float right = 1.0f;
  static constexpr std::string_view kName = "AudioChannels";
  static constexpr std::string_view kDescription = "Make a sound file mono or stereo, with a volume for each side.";
  static constexpr auto kFields = std::tuple{
      field("mono", &AudioChannels::mono, "One channel (`true`) or two."),
      field("left", &AudioChannels::left, "Volume of the left channel, 0 to 2 (1: as it is)."),
      field("right", &AudioChannels::right, "Volume of the right channel, 0 to 2."),
  };
  friend bool operator==(const AudioChannels&, const AudioChannels&) = default;
};

struct AudioVisualize {
  // still true makes a PNG; false makes an MP4 that carries the sound. shape sets the picture
  // size, 1920 × 1080 by default.
  bool still = false;
  Shape shape = Shape::Landscape;
  std::string color = "#f97316";
  static constexpr std::string_view kName = "AudioVisualize";
  static constexpr std::string_view kDescription =
      "The sound's waveform as bars: a video that lights them up as it plays, or a still picture.";
  // The shape entry is the only field here given no description argument.
  static constexpr auto kFields = std::tuple{
      field("still", &AudioVisualize::still, "A PNG instead of an MP4 with the sound."),
      field("shape", &AudioVisualize::shape),
      field("color", &AudioVisualize::color, "The bars' colour, `#rrggbb`."),
  };
  friend bool operator==(const AudioVisualize&, const AudioVisualize&) = default;
};

struct AudioFade {
  // Both lengths default to 0, which means no fade. With fade_in 2 and fade_out 3 on a 60-second
  // file, the sound rises over 0 to 2 seconds and falls over 57 to 60.
  double fade_in = 0.0;
  double fade_out = 0.0;
  static constexpr std::string_view kName = "AudioFade";
  static constexpr std::string_view kDescription = "Fade the sound in at the start, out at the end, or both.";
  static constexpr auto kFields = std::tuple{
      field("fade_in", &AudioFade::fade_in, "How long the fade in lasts, in seconds."),
      field("fade_out", &AudioFade::fade_out, "How long the fade out lasts, in seconds."),
  };
  friend bool operator==(const AudioFade&, const AudioFade&) = default;
};

struct AudioBitrate {
  // The default of 128 kbps lies inside the described 8 to 512 range. The value is an unsigned
  // integer, so fractional rates cannot be expressed.
  std::uint32_t kbps = 128;
  static constexpr std::string_view kName = "AudioBitrate";
  static constexpr std::string_view kDescription =
      "Encode the sound again at a bitrate, in the same format. WAV, FLAC and AIFF have no bitrate.";
  static constexpr auto kFields = std::tuple{
      field("kbps", &AudioBitrate::kbps,
            "Kilobits per second, 8 to 512 (64: speech; 128: music online; 320: the most MP3 holds)."),
  };
  friend bool operator==(const AudioBitrate&, const AudioBitrate&) = default;
};

}  // namespace av

namespace pdf {

/// One area to cover, in points from the top left corner of the page as shown.
struct PageArea {
  // The coordinates are doubles in points measured from the top of the page as shown. For example,
  // an inch-wide strip at the left edge is x 0, w 72.
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
  // This uses the same page-list text as the PDF records, such as `1,3-5`. The default empty
  // string applies the area to every page.
  std::string pages;
  static constexpr std::string_view kName = "PageArea";
  static constexpr std::string_view kDescription =
      "An area of the pages, in points from the top left corner of the page as it is shown (72 points\n"
      "are an inch; `inspect` gives each page's size).";
  static constexpr auto kFields = std::tuple{
      field_or_null("x", &PageArea::x, "Left edge, in points from the left."),
      field_or_null("y", &PageArea::y, "Top edge, in points from the top."),
      required_field_or_null("w", &PageArea::w, "Width in points."),
      required_field_or_null("h", &PageArea::h, "Height in points."),
      field("pages", &PageArea::pages, "The pages it applies to, e.g. `1,3-5`. Empty: every page."),
  };
  friend bool operator==(const PageArea&, const PageArea&) = default;
};

// All three page lists are free text and are only stored when read. With every default, the result
// is every page unchanged.
struct PdfPages {
  std::string pages;
  // The description says remove names input pages and is applied after pages. So with pages
  // `3,1-2` and remove `1`, input page 1 drops out and the order becomes 3, 2.
  std::string remove;
  std::string rotate;
  bool same_width = false;
  static constexpr std::string_view kName = "PdfPages";
  static constexpr std::string_view kDescription = "Reorder, remove, duplicate or turn the pages of one PDF.";
  static constexpr auto kFields = std::tuple{
      field("pages", &PdfPages::pages,
            "The pages of the result, in order, e.g. `3,1-2,5-` or `1,2@90,2`. Empty: every page as it is."),
      field("remove", &PdfPages::remove, "Pages of the input to leave out, e.g. `4,7-9`. Applied after `pages`."),
      field("rotate", &PdfPages::rotate,
            "Turn pages of the input clockwise, e.g. `2:90,5:180`: every copy of that page."),
      field("same_width", &PdfPages::same_width, "Scale pages wider than the narrowest down to its width."),
  };
  friend bool operator==(const PdfPages&, const PdfPages&) = default;
};

struct PdfSplit {
  // On a 12-page PDF, ranges `1-3,4-9,10-` gives three parts: 1–3, 4–9 and 10–12. The open range
  // 10- runs to the last page.
  std::string ranges;
  // every is a 64-bit count. every 5 on a 12-page PDF gives parts 1–5, 6–10 and 11–12.
  std::optional<std::uint64_t> every;
  static constexpr std::string_view kName = "PdfSplit";
  static constexpr std::string_view kDescription = "Cut one PDF into several, one per range.";
  static constexpr auto kFields = std::tuple{
      field("ranges", &PdfSplit::ranges,
            "One part per entry, e.g. `1-3,4-9,10-`. Empty (and no `every`): one part per page."),
      field("every", &PdfSplit::every, "Instead of `ranges`: a part every this many pages."),
  };
  friend bool operator==(const PdfSplit&, const PdfSplit&) = default;
};

struct PdfMerge {
  // With same_width true, pages wider than the narrowest page across all the merged PDFs are
  // scaled down to its width; narrower pages are not scaled up.
  bool same_width = false;
  static constexpr std::string_view kName = "PdfMerge";
  static constexpr std::string_view kDescription = "Join PDFs into one, in the order given; named after the first.";
  static constexpr auto kFields = std::tuple{
      field("same_width", &PdfMerge::same_width, "Scale pages wider than the narrowest down to its width."),
  };
  friend bool operator==(const PdfMerge&, const PdfMerge&) = default;
};

struct PdfRedact {
  // Only pages named by some area's pages list are turned into pictures. An area whose pages
  // string is empty names every page.
  std::vector<PageArea> areas;
  std::string color = "#000000";
  // At the default of 200 dpi, a page 612 points wide (8.5 inches) becomes a picture 8.5 × 200 =
  // 1700 pixels wide.
  std::uint32_t dpi = 200;
  static constexpr std::string_view kName = "PdfRedact";
  static constexpr std::string_view kDescription =
      "Remove areas of pages for good. A page with an area becomes a picture of itself with the areas\n"
      "painted over, so its text can no longer be selected or searched; the other pages stay as they\n"
      "are. The bookmarks, attachments, form list and document information go too.";
  static constexpr auto kFields = std::tuple{
      field("areas", &PdfRedact::areas, "The areas to remove."),
      field("color", &PdfRedact::color, "The paint, `#rrggbb`."),
      field("dpi", &PdfRedact::dpi, "How sharp the pages that become pictures are, 72 to 600 dots per inch."),
  };
  friend bool operator==(const PdfRedact&, const PdfRedact&) = default;
};

}  // namespace pdf

namespace picture {

// The order differs from VideoCrop: here the turn and flips come first and the crop second. So on
// a 4000 × 3000 photo turned 90, area is measured in a 3000 × 4000 frame.
struct ImageCrop {
  Area area{};
  std::uint32_t turn = 0;
  bool flip_h = false;
  bool flip_v = false;
  // size is applied last and is exact, so it can change the proportions. nullopt keeps the cropped
  // size.
  std::optional<Size> size;
  static constexpr std::string_view kName = "ImageCrop";
  static constexpr std::string_view kDescription =
      "Turn, mirror, then crop a picture; optionally resize the result exactly.";
  static constexpr auto kFields = std::tuple{
      field("area", &ImageCrop::area, "The part to keep, in pixels of the picture after `turn` and the flips."),
      field("turn", &ImageCrop::turn, "Clockwise turn first: 0, 90, 180 or 270."),
      field("flip_h", &ImageCrop::flip_h, "Mirror left to right (after the turn)."),
      field("flip_v", &ImageCrop::flip_v, "Mirror top to bottom (after the turn)."),
      field("size", &ImageCrop::size,
            "Resize the result to exactly this size, e.g. 1080 × 1350 for an Instagram portrait post."),
  };
  friend bool operator==(const ImageCrop&, const ImageCrop&) = default;
};

// width and height behave as in VideoResize. percent is a separate way to state the size.
struct ImageResize {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  // percent 50 on a 4000 × 3000 picture gives 2000 × 1500. It is a double, so shares like 33.3 can
  // be expressed.
  std::optional<double> percent;
  static constexpr std::string_view kName = "ImageResize";
  static constexpr std::string_view kDescription = "Change a picture's size, keeping its proportions.";
  static constexpr auto kFields = std::tuple{
      field("width", &ImageResize::width, "The width in pixels. With `height` too: the result fits inside both."),
      field("height", &ImageResize::height, "The height in pixels."),
      field("percent", &ImageResize::percent,
            "Instead of `width` and `height`: a share of the size, 1 to 1000 percent."),
  };
  friend bool operator==(const ImageResize&, const ImageResize&) = default;
};

/// The eighteen photo sliders; all 0 leaves the picture as it is.
struct ImageAdjust {
  // All eighteen are floats with 0 defaults. Exposure is in stops and hue in degrees; the rest use
  // the shared range texts below.
  float exposure = 0.0f;
  float brightness = 0.0f;
  float contrast = 0.0f;
  float highlights = 0.0f;
  float shadows = 0.0f;
  float whites = 0.0f;
  float blacks = 0.0f;
  float gamma = 0.0f;
  float temperature = 0.0f;
  float tint = 0.0f;
  float saturation = 0.0f;
  float vibrance = 0.0f;
  float hue = 0.0f;
  float clarity = 0.0f;
  float sharpness = 0.0f;
  float noise_reduction = 0.0f;
  float grain = 0.0f;
  float dehaze = 0.0f;
  static constexpr std::string_view kName = "ImageAdjust";
  static constexpr std::string_view kDescription =
      "Light, colour and detail, as the Photo window's sliders. All 0 is the picture as it is.";
  // kHundred and kPositive are description texts shared by several table entries. They are not
  // fields, take no part in equality and are absent from JSON.
  static constexpr std::string_view kHundred = "-100 to 100.";
  static constexpr std::string_view kPositive = "0 to 100.";
  static constexpr auto kFields = std::tuple{
      field("exposure", &ImageAdjust::exposure, "Stops, -3 to 3."),
      field("brightness", &ImageAdjust::brightness, kHundred),
      field("contrast", &ImageAdjust::contrast, kHundred),
      field("highlights", &ImageAdjust::highlights, kHundred),
      field("shadows", &ImageAdjust::shadows, kHundred),
      field("whites", &ImageAdjust::whites, kHundred),
      field("blacks", &ImageAdjust::blacks, kHundred),
      field("gamma", &ImageAdjust::gamma, kHundred),
      field("temperature", &ImageAdjust::temperature, kHundred),
      field("tint", &ImageAdjust::tint, kHundred),
      field("saturation", &ImageAdjust::saturation, kHundred),
      field("vibrance", &ImageAdjust::vibrance, kHundred),
      field("hue", &ImageAdjust::hue, "Degrees, -180 to 180."),
      field("clarity", &ImageAdjust::clarity, kHundred),
      field("sharpness", &ImageAdjust::sharpness, kPositive),
      field("noise_reduction", &ImageAdjust::noise_reduction, kPositive),
      field("grain", &ImageAdjust::grain, kPositive),
      field("dehaze", &ImageAdjust::dehaze, kHundred),
  };
  friend bool operator==(const ImageAdjust&, const ImageAdjust&) = default;
};

struct ImageFrame {
  // gradient, color and image are three optional ways to fill the canvas. With all three left out,
  // gradient 1 fills it.
  std::optional<std::uint32_t> gradient;
  std::optional<std::string> color;
  std::optional<std::filesystem::path> image;
  // blur, padding, corners and shadow are percentages of the photo's longer side. padding 8 on a
  // 4000 × 3000 photo is 0.08 × 4000 = 320 pixels on each side.
  float blur = 3.0f;
  float padding = 8.0f;
  float corners = 2.0f;
  float shadow = 2.0f;
  // ratio is text in width:height form. With ratio left out (nullopt), the canvas is the photo
  // plus its padding.
  std::optional<std::string> ratio;
  static constexpr std::string_view kName = "ImageFrame";
  static constexpr std::string_view kDescription =
      "The picture on a new canvas: a gradient, a colour or another picture behind it.";
  static constexpr auto kFields = std::tuple{
      field("gradient", &ImageFrame::gradient, "One of the nine gradients, 1 to 9 (the default fill is gradient 1)."),
      field("color", &ImageFrame::color, "A plain colour instead, `#rrggbb`."),
      field("image", &ImageFrame::image, "Another picture instead, scaled to cover the canvas."),
      field("blur", &ImageFrame::blur, "How much that picture is blurred, in percent of the longer side of the photo."),
      field("padding", &ImageFrame::padding, "Space around the photo, in percent of its longer side."),
      field("corners", &ImageFrame::corners, "Corner radius, in percent of the longer side."),
      field("shadow", &ImageFrame::shadow, "Shadow softness, in percent of the longer side (0: none)."),
      field("ratio", &ImageFrame::ratio,
            "The canvas shape, width:height such as `4:5`; the photo plus padding when left out."),
  };
  friend bool operator==(const ImageFrame&, const ImageFrame&) = default;
};

/// How the pictures of a collage are laid out.
enum class CollageLayout : std::uint8_t { Grid, Row, Column, Featured };
// The names follow the enumerator order Grid, Row, Column, Featured. Only featured carries a
// description of its own.
inline constexpr ChoiceName kCollageLayoutNames[] = {
    {"grid", ""},
    {"row", ""},
    {"column", ""},
    {"featured", "The first picture large on the left, the others stacked on the right."},
};
// As with the other choice_info overloads, the CollageLayout* argument only selects this overload.
constexpr ChoiceInfo choice_info(CollageLayout*) {
  return {"CollageLayout", "How the pictures of a collage are laid out.", kCollageLayoutNames};
}

struct ImageCollage {
  CollageLayout layout = CollageLayout::Grid;
  // With columns left out, five pictures get 3 columns, so they fill two rows; four pictures get 2
  // columns, a 2 × 2 grid.
  std::optional<std::uint32_t> columns;
  // The canvas height follows from width and ratio. The default 1:1 at 2048 gives 2048 × 2048, and
  // `4:5` gives 2048 × 2560.
  std::string ratio = "1:1";
  std::uint32_t width = 2048;
  bool whole = false;
  // spacing is in pixels, both between cells and around the edge, and it counts against the canvas
  // width given above.
  std::uint32_t spacing = 16;
  std::uint32_t corners = 0;
  std::string background = "#ffffff";
  static constexpr std::string_view kName = "ImageCollage";
  static constexpr std::string_view kDescription =
      "Several pictures in one, in the order given (a JPEG named after the first).";
  static constexpr auto kFields = std::tuple{
      field("layout", &ImageCollage::layout, "How the pictures are laid out."),
      field("columns", &ImageCollage::columns,
            "Columns of the grid; 2, or 3 for more than four pictures, when left out."),
      field("ratio", &ImageCollage::ratio, "The canvas shape, width:height: `1:1`, `4:5`, `3:2`, `16:9`, `9:16`..."),
      field("width", &ImageCollage::width, "Width of the result in pixels."),
      field("whole", &ImageCollage::whole,
            "Show each picture whole, with background around it, instead of filling its cell."),
      field("spacing", &ImageCollage::spacing, "Space between and around the pictures, in pixels."),
      field("corners", &ImageCollage::corners, "Corner radius of each picture, in pixels."),
      field("background", &ImageCollage::background, "`#rrggbb`."),
  };
  friend bool operator==(const ImageCollage&, const ImageCollage&) = default;
};

/// The outline of a redacted area inside its box.
enum class Outline : std::uint8_t { Rect, Ellipse, Free };
// The names follow the enumerator order Rect, Ellipse, Free. Only free has a description, which
// points to ShapedArea::points.
inline constexpr ChoiceName kOutlineNames[] = {
    {"rect", ""},
    {"ellipse", ""},
    {"free", "The closed outline in `points`."},
};
constexpr ChoiceInfo choice_info(Outline*) {
  return {"Outline", "The outline of a redacted area inside its box.", kOutlineNames};
}

// As in TimedArea, x and y may be left out and default to 0, while w and h are required.
struct ShapedArea {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  Outline outline = Outline::Rect;
  // Points are box-relative, from 0 to 1. In a box at x 100 with w 200, u 0.5 lands at pixel 100 +
  // 0.5 × 200 = 200. The key is declared with field_or_null.
  std::vector<Point> points;
  static constexpr std::string_view kName = "ShapedArea";
  static constexpr std::string_view kDescription = "An area to cover: its box in pixels and the outline inside it.";
  static constexpr auto kFields = std::tuple{
      field("x", &ShapedArea::x, "Left edge of the box, in pixels."),
      field("y", &ShapedArea::y, "Top edge of the box, in pixels."),
      required_field("w", &ShapedArea::w, "Width of the box in pixels."),
      required_field("h", &ShapedArea::h, "Height of the box in pixels."),
      field("outline", &ShapedArea::outline,
            "What is covered inside the box: all of it, the ellipse in it, or a free outline."),
      field_or_null("points", &ShapedArea::points,
                    "For `free`: the outline as points from 0 to 1 across the box, `[[u, v], ...]`."),
  };
  friend bool operator==(const ShapedArea&, const ShapedArea&) = default;
};

struct ImageRedact {
  // Each ShapedArea carries its own outline, so one request can mix rectangles, ellipses and free
  // outlines.
  std::vector<ShapedArea> areas;
  bool blur = false;
  // Unlike VideoRedact, the described colour form here also allows an alpha pair, `#rrggbbaa`.
  std::string color = "#000000";
  static constexpr std::string_view kName = "ImageRedact";
  static constexpr std::string_view kDescription = "Cover areas of a picture, filled with a colour or blurred.";
  static constexpr auto kFields = std::tuple{
      field("areas", &ImageRedact::areas, "The areas to cover."),
      field("blur", &ImageRedact::blur, "Blur instead of filling with `color`."),
      field("color", &ImageRedact::color, "`#rrggbb` or `#rrggbbaa`."),
  };
  friend bool operator==(const ImageRedact&, const ImageRedact&) = default;
};

struct MetadataChange {
  // The two flags and the remove list each pick fields to drop. set is a TextMap from field names
  // to text values.
  bool remove_all = false;
  bool remove_camera = false;
  // Names follow the `group/key` form, with `#2` and so on picking a later field of the same name.
  std::vector<std::string> remove;
  TextMap set;
  static constexpr std::string_view kName = "MetadataChange";
  static constexpr std::string_view kDescription =
      "Change the metadata of a picture, video, sound file or PDF. Fields are named `group/key`, as\n"
      "`inspect` lists them (`image/Model`, `gps/GPSLatitude`, `file/Title`); `group/key#2` is the\n"
      "second field of that name.";
  static constexpr auto kFields = std::tuple{
      field("remove_all", &MetadataChange::remove_all,
            "Remove everything that can be removed (a photo keeps its orientation)."),
      field("remove_camera", &MetadataChange::remove_camera,
            "Remove the camera (make, model, serial numbers, lens, maker notes, software, image id) and\n"
            "every GPS position: the EXIF GPS fields, the GPS properties of XMP, a video's location.\n"
            "Dates and exposure settings stay."),
      field("remove", &MetadataChange::remove, "Fields to remove."),
      field("set", &MetadataChange::set,
            "Fields to set, `{\"file/Title\": \"Holiday\"}`; only text fields can be set."),
  };
  friend bool operator==(const MetadataChange&, const MetadataChange&) = default;
};

/// The shapes a mark can take; every field of a shape must be given.
namespace mark {

// The mark shapes use only required fields, so their default members never survive a read. Their
// kName values are lowercase, unlike the parameter records.
struct Arrow {
  Point from{};
  Point to{};
  static constexpr std::string_view kName = "arrow";
  static constexpr std::string_view kDescription = "";
  static constexpr auto kFields = std::tuple{required_field("from", &Arrow::from), required_field("to", &Arrow::to)};
  friend bool operator==(const Arrow&, const Arrow&) = default;
};

// a and b are two corners of the box, both required.
struct Rectangle {
  Point a{};
  Point b{};
  static constexpr std::string_view kName = "rectangle";
  static constexpr std::string_view kDescription = "";
  static constexpr auto kFields = std::tuple{required_field("a", &Rectangle::a), required_field("b", &Rectangle::b)};
  friend bool operator==(const Rectangle&, const Rectangle&) = default;
};

// Same fields as Rectangle, but a separate type, so the variant in Mark tells the two apart.
struct Ellipse {
  Point a{};
  Point b{};
  static constexpr std::string_view kName = "ellipse";
  static constexpr std::string_view kDescription = "";
  static constexpr auto kFields = std::tuple{required_field("a", &Ellipse::a), required_field("b", &Ellipse::b)};
  friend bool operator==(const Ellipse&, const Ellipse&) = default;
};

// points holds the whole line as one required list.
struct Pen {
  std::vector<Point> points;
  static constexpr std::string_view kName = "pen";
  static constexpr std::string_view kDescription = "A freehand line through the points.";
  static constexpr auto kFields = std::tuple{required_field("points", &Pen::points)};
  friend bool operator==(const Pen&, const Pen&) = default;
};

// Same single points field as Pen; only the type and kName differ.
struct Highlight {
  std::vector<Point> points;
  static constexpr std::string_view kName = "highlight";
  static constexpr std::string_view kDescription = "A broad translucent stroke through the points.";
  static constexpr auto kFields = std::tuple{required_field("points", &Highlight::points)};
  friend bool operator==(const Highlight&, const Highlight&) = default;
};

// size defaults to 0.0f, but it is a required key, so a Text read from JSON always has a given
// size.
struct Text {
  Point at{};
  std::string text;
  float size = 0.0f;
  static constexpr std::string_view kName = "text";
  static constexpr std::string_view kDescription =
      "Text whose top-left corner is `at`; `size` is the font size in pixels.";
  static constexpr auto kFields = std::tuple{required_field("at", &Text::at), required_field("text", &Text::text),
                                             required_field("size", &Text::size)};
  friend bool operator==(const Text&, const Text&) = default;
};

// Like Text, with a required tip for the tail as well.
struct Callout {
  Point at{};
  Point tip{};
  std::string text;
  float size = 0.0f;
  static constexpr std::string_view kName = "callout";
  static constexpr std::string_view kDescription = "Text in a bubble at `at`, its tail pointing to `tip`.";
  static constexpr auto kFields =
      std::tuple{required_field("at", &Callout::at), required_field("tip", &Callout::tip),
                 required_field("text", &Callout::text), required_field("size", &Callout::size)};
  friend bool operator==(const Callout&, const Callout&) = default;
};

// n is an unsigned 32-bit number shown on the disc, and size is required like the text marks.
struct Number {
  Point at{};
  std::uint32_t n = 0;
  float size = 0.0f;
  static constexpr std::string_view kName = "number";
  static constexpr std::string_view kDescription = "A numbered disc centred on `at`.";
  static constexpr auto kFields = std::tuple{required_field("at", &Number::at), required_field("n", &Number::n),
                                             required_field("size", &Number::size)};
  friend bool operator==(const Number&, const Number&) = default;
};

// radius and zoom are both required floats. zoom 2 shows the area under the circle at twice its
// size.
struct Magnifier {
  Point center{};
  float radius = 0.0f;
  float zoom = 0.0f;
  static constexpr std::string_view kName = "magnifier";
  static constexpr std::string_view kDescription = "A circle showing the picture under it enlarged `zoom` times.";
  static constexpr auto kFields =
      std::tuple{required_field("center", &Magnifier::center), required_field("radius", &Magnifier::radius),
                 required_field("zoom", &Magnifier::zoom)};
  friend bool operator==(const Magnifier&, const Magnifier&) = default;
};

// path is a std::filesystem::path, like ImageFrame::image, and is required along with the box
// corners.
struct Picture {
  Point a{};
  Point b{};
  std::filesystem::path path;
  static constexpr std::string_view kName = "picture";
  static constexpr std::string_view kDescription = "Another picture placed in the box from `a` to `b`.";
  static constexpr auto kFields = std::tuple{required_field("a", &Picture::a), required_field("b", &Picture::b),
                                             required_field("path", &Picture::path)};
  friend bool operator==(const Picture&, const Picture&) = default;
};

}  // namespace mark

/// One mark on a picture: its shape (selected by the member `shape`, by name
/// or index), with its colour and line width beside the shape's members.
struct Mark {
  using Shape = std::variant<mark::Arrow, mark::Rectangle, mark::Ellipse, mark::Pen, mark::Highlight, mark::Text,
                             mark::Callout, mark::Number, mark::Magnifier, mark::Picture>;
  // A default-constructed Mark holds mark::Arrow, since std::variant value-initialises its first
  // alternative. The alternatives' positions are the indices: 0 is Arrow and 9 is Picture, so
  // reordering them changes what each index selects.
  Shape shape;
  // colour and line width are kept beside the shape rather than in it. The defaults are a red
  // `#ef4444` and 6 pixels.
  std::string color = "#ef4444";
  float width = 6.0f;
  static constexpr std::string_view kName = "Mark";
  static constexpr std::string_view kDescription =
      "A mark, its colour and its line width in pixels. (Unknown fields are refused by the shape,\n"
      "which gets every field but these two.)";
  // Mark has no kFields table, so reading, writing and the schema each get a hand-written function
  // here. read_json returns a ReadResult<Mark> rather than throwing.
  static ReadResult<Mark> read_json(const Json& value);
  // defs is taken by non-const reference, so building this schema may add to the shared
  // definitions.
  static Json object_schema(Json& defs);
  static Json write_json(const Mark& mark);
  // Two Marks are equal only if their shapes are the same alternative with equal members and their
  // colour and width match.
  friend bool operator==(const Mark&, const Mark&) = default;
};

struct ImageAnnotate {
  // Marks are drawn in list order, so a mark listed later is drawn over an earlier one where they
  // overlap.
  std::vector<Mark> marks;
  static constexpr std::string_view kName = "ImageAnnotate";
  static constexpr std::string_view kDescription =
      "Draw marks on a picture: arrows, boxes, freehand lines, text, numbers, a magnifier, pictures.";
  static constexpr auto kFields = std::tuple{
      field("marks", &ImageAnnotate::marks, "The marks, drawn in this order."),
  };
  friend bool operator==(const ImageAnnotate&, const ImageAnnotate&) = default;
};

}  // namespace picture

}  // namespace pellucora_ops
