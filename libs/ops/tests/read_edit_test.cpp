/*
 * Pins down how read_edit turns a JSON request into an Edit. Each refusal must produce one exact
 * message, built from a field path and a reason in the reader's own wording. Each catalogue id
 * read alone must give a default-made record. That record must read back equal from the request
 * edit_request writes for it. Other tests cover non-zero defaults, how numbers and names are read,
 * and the array forms of nested records. They also cover nulls that become NaN in chosen fields,
 * paths holding NUL, and marks chosen by name or index. The last groups check the catalogue's
 * flags, the error display texts, and refusal of very deep nesting.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pellucora/ops/edit.hpp"

namespace {

using namespace pellucora_ops;

// Parses the text first, so every request given here must be well-formed JSON. Only read_edit is
// meant to refuse them.
std::expected<Edit, std::string> read_text(const std::string& text) { return read_edit(Json::parse(text)); }

// Pairs a request text with the exact error text it must produce. Used both by kFaults and by the
// null cases further down.
struct FaultCase {
  const char* request;
  const char* message;
};

// Each request fails with exactly this text.
const FaultCase kFaults[] = {
    // The request itself.
    {R"({"edit": 4})", "`edit` must name the edit, e.g. \"video_trim\""},
    {R"({"from": 1})", "`edit` must name the edit, e.g. \"video_trim\""},
    {R"([{"edit": "video_trim"}])", "`edit` must name the edit, e.g. \"video_trim\""},
    {R"("video_trim")", "`edit` must name the edit, e.g. \"video_trim\""},
    {R"(null)", "`edit` must name the edit, e.g. \"video_trim\""},
    {R"({"edit": "Video_Trim"})", "no edit `Video_Trim`"},
    {R"({"edit": "video_trim "})", "no edit `video_trim `"},
    // Keys that are no field names.
    {R"({"edit": "video_mute", "x": 1})", "x: unknown field `x`, there are no fields"},
    {R"({"edit": "strip_metadata", "quality": 1})", "quality: unknown field `quality`, there are no fields"},
    {R"({"edit": "video_speed", "speed": 2})", "speed: unknown field `speed`, expected `factor` or `keep_pitch`"},
    {R"({"edit": "video_speed", "fps": 2})", "fps: unknown field `fps`, expected `factor` or `keep_pitch`"},
    {R"({"edit": "audio_bitrate", "rate": 2})", "rate: unknown field `rate`, expected `kbps`"},
    {R"({"edit": "video_trim", "start": 2})",
     "start: unknown field `start`, expected one of `from`, `to`, `exact`, `keep_audio`"},
    {R"({"edit": "compress", "quality": 80})",
     "quality: unknown field `quality`, expected one of `strong`, `target_percent`, `target_mb`, `max_side`, "
     "`half`, `video_height`"},
    {R"({"edit": "pdf_merge", "order": [1]})", "order: unknown field `order`, expected `same_width`"},
    {R"({"edit": "metadata", "clear": true})",
     "clear: unknown field `clear`, expected one of `remove_all`, `remove_camera`, `remove`, `set`"},
    {R"({"edit": "image_adjust", "Exposure": 1})",
     "Exposure: unknown field `Exposure`, expected one of `exposure`, `brightness`, `contrast`, `highlights`, "
     "`shadows`, `whites`, `blacks`, `gamma`, `temperature`, `tint`, `saturation`, `vibrance`, `hue`, `clarity`, "
     "`sharpness`, `noise_reduction`, `grain`, `dehaze`"},
    // Values of the wrong kind, with the words the reader uses.
    {R"({"edit": "video_trim", "from": null})", "from: invalid type: null, expected f64"},
    {R"({"edit": "video_trim", "exact": "yes"})", "exact: invalid type: string \"yes\", expected a boolean"},
    {R"({"edit": "audio_bitrate", "kbps": 128.5})", "kbps: invalid type: floating point `128.5`, expected u32"},
    {R"({"edit": "audio_bitrate", "kbps": -1})", "kbps: invalid value: integer `-1`, expected u32"},
    {R"({"edit": "audio_bitrate", "kbps": 4294967296})", "kbps: invalid value: integer `4294967296`, expected u32"},
    {R"({"edit": "audio_bitrate", "kbps": "128"})", "kbps: invalid type: string \"128\", expected u32"},
    {R"({"edit": "audio_bitrate", "kbps": true})", "kbps: invalid type: boolean `true`, expected u32"},
    {R"({"edit": "compress", "max_side": 1600.0})", "max_side: invalid type: floating point `1600.0`, expected u32"},
    {R"({"edit": "audio_channels", "left": "0.5"})", "left: invalid type: string \"0.5\", expected f32"},
    {R"({"edit": "video_split", "at": 5})", "at: invalid type: integer `5`, expected a sequence"},
    {R"({"edit": "video_split", "parts": 2.5})", "parts: invalid type: floating point `2.5`, expected u32"},
    {R"({"edit": "video_split", "at": [1, "2"]})", "at[1]: invalid type: string \"2\", expected f64"},
    {R"({"edit": "pdf_split", "every": 2.0})", "every: invalid type: floating point `2.0`, expected usize"},
    {R"({"edit": "pdf_split", "every": "3"})", "every: invalid type: string \"3\", expected usize"},
    {R"({"edit": "pdf_split", "every": -1})", "every: invalid value: integer `-1`, expected usize"},
    {R"({"edit": "pdf_pages", "same_width": 1})", "same_width: invalid type: integer `1`, expected a boolean"},
    {R"({"edit": "pdf_redact", "dpi": -5})", "dpi: invalid value: integer `-5`, expected u32"},
    {R"({"edit": "pdf_redact", "areas": {}})", "areas: invalid type: map, expected a sequence"},
    {R"({"edit": "image_frame", "padding": null})", "padding: invalid type: null, expected f32"},
    {R"({"edit": "image_frame", "image": 5})", "image: invalid type: integer `5`, expected path string"},
    {R"({"edit": "image_frame", "color": 5})", "color: invalid type: integer `5`, expected a string"},
    {R"({"edit": "image_crop", "turn": -90})", "turn: invalid value: integer `-90`, expected u32"},
    {R"({"edit": "image_crop", "turn": 90.5})", "turn: invalid type: floating point `90.5`, expected u32"},
    {R"({"edit": "metadata", "remove": "Title"})", "remove: invalid type: string \"Title\", expected a sequence"},
    {R"({"edit": "metadata", "set": []})", "set: invalid type: sequence, expected a map"},
    {R"({"edit": "metadata", "set": {"Artist": 5}})", "set.Artist: invalid type: integer `5`, expected a string"},
    {R"({"edit": "metadata", "set": {"Artist": null}})", "set.Artist: invalid type: null, expected a string"},
    {R"({"edit": "video_trim", "from": "a\"b\n"})", "from: invalid type: string \"a\\\"b\\n\", expected f64"},
    // Choices of names.
    {R"({"edit": "audio_visualize", "shape": "circle"})",
     "shape: unknown variant `circle`, expected one of `landscape`, `portrait`, `square`"},
    {R"({"edit": "audio_visualize", "shape": null})", "shape: invalid type: null, expected string or map"},
    {R"({"edit": "audio_visualize", "shape": {"square": 1}})", "shape: invalid type: integer `1`, expected unit"},
    {R"({"edit": "audio_visualize", "shape": {"a": null, "b": null}})",
     "shape: invalid value: map, expected map with a single key"},
    {R"({"edit": "image_collage", "layout": "grid "})",
     "layout: unknown variant `grid `, expected one of `grid`, `row`, `column`, `featured`"},
    {R"({"edit": "image_redact", "areas": [{"outline": "Ellipse"}]})",
     "areas[0].outline: unknown variant `Ellipse`, expected one of `rect`, `ellipse`, `free`"},
    // Records held in records, their array forms and paths.
    {R"({"edit": "video_crop", "area": {"x": 1}})", "area: missing field `y`"},
    {R"({"edit": "video_crop", "area": {"x": 0, "y": 0, "w": 640}})", "area: missing field `h`"},
    {R"({"edit": "video_crop", "area": [1, 2]})", "area: invalid length 2, expected struct Area with 4 elements"},
    {R"({"edit": "video_crop", "area": [1, 2, 3, 4, 5]})", "area: invalid length 5, expected fewer elements in array"},
    {R"({"edit": "video_crop", "area": {"x": -1, "y": 0, "w": 1, "h": 1}})",
     "area.x: invalid value: integer `-1`, expected u32"},
    {R"({"edit": "video_crop", "area": {"x": 1.0, "y": 0, "w": 1, "h": 1}})",
     "area.x: invalid type: floating point `1.0`, expected u32"},
    {R"({"edit": "video_crop", "area": [0, -1, 1, 1]})", "area[1]: invalid value: integer `-1`, expected u32"},
    {R"({"edit": "video_crop", "area": "0,0,1,1"})", "area: invalid type: string \"0,0,1,1\", expected struct Area"},
    {R"({"edit": "video_crop", "size": {"w": 1}})", "size: missing field `h`"},
    {R"({"edit": "image_crop", "size": {}})", "size: missing field `w`"},
    {R"({"edit": "image_crop", "size": [1080]})", "size: invalid length 1, expected struct Size with 2 elements"},
    {R"({"edit": "image_crop", "size": {"w": 1, "h": 2, "d": 3}})", "size.d: unknown field `d`, expected `w` or `h`"},
    {R"({"edit": "audio_bleep", "at": [{"from": 1}]})", "at[0]: missing field `to`"},
    {R"({"edit": "audio_bleep", "at": [[1, 2], "x"]})", "at[1]: invalid type: string \"x\", expected struct Span"},
    {R"({"edit": "video_redact", "areas": [{"w": 1, "h": 1}, {"w": 1, "h": 1}, {"x": "10"}]})",
     "areas[2].x: invalid type: string \"10\", expected u32"},
    {R"({"edit": "video_redact", "areas": [{"from": "1", "w": 1, "h": 1}]})",
     "areas[0].from: invalid type: string \"1\", expected f64"},
    // An area has no size by default: the size is asked for, never taken as 0.
    {R"({"edit": "video_redact", "areas": [{"x": 10, "y": 10}]})", "areas[0]: missing field `w`"},
    {R"({"edit": "video_redact", "areas": [{"w": 10}]})", "areas[0]: missing field `h`"},
    {R"({"edit": "pdf_redact", "areas": [{"x": 72, "y": 72}]})", "areas[0]: missing field `w`"},
    {R"({"edit": "pdf_redact", "areas": [[72, 72]]})",
     "areas[0]: invalid length 2, expected struct PageArea with 5 elements"},
    {R"({"edit": "image_redact", "areas": [{"outline": "ellipse", "w": 5}]})", "areas[0]: missing field `h`"},
    {R"({"edit": "video_redact", "areas": [7]})", "areas[0]: invalid type: integer `7`, expected struct TimedArea"},
    {R"({"edit": "pdf_redact", "areas": [[1, 2, 3, 4, "", 6]]})",
     "areas[0]: invalid length 6, expected fewer elements in array"},
    {R"({"edit": "pdf_redact", "areas": [{"z": 1}]})",
     "areas[0].z: unknown field `z`, expected one of `x`, `y`, `w`, `h`, `pages`"},
    {R"({"edit": "pdf_redact", "areas": ["x"]})", "areas[0]: invalid type: string \"x\", expected struct PageArea"},
    {R"({"edit": "pdf_redact", "areas": [{"x": "1"}]})", "areas[0].x: invalid type: string \"1\", expected f64"},
    {R"({"edit": "image_redact", "areas": [{"w": 1, "h": 1, "points": [[0, 1, 2]]}]})",
     "areas[0].points[0]: invalid length 3, expected fewer elements in array"},
    {R"({"edit": "image_redact", "areas": [{"w": 1, "h": 1, "points": [[0]]}]})",
     "areas[0].points[0]: invalid length 1, expected a tuple of size 2"},
    {R"({"edit": "image_redact", "areas": [{"w": 1, "h": 1, "points": [5]}]})",
     "areas[0].points[0]: invalid type: integer `5`, expected a tuple of size 2"},
    {R"({"edit": "image_redact", "areas": [true]})",
     "areas[0]: invalid type: boolean `true`, expected struct ShapedArea"},
    // The first fault in byte order of the keys wins.
    {R"({"edit": "video_trim", "zoom": 1, "from": "x"})", "from: invalid type: string \"x\", expected f64"},
    {R"({"edit": "video_trim", "alpha": 1, "from": "x"})",
     "alpha: unknown field `alpha`, expected one of `from`, `to`, `exact`, `keep_audio`"},
    {R"({"edit": "image_crop", "zoom": 1, "area": "x"})", "area: invalid type: string \"x\", expected struct Area"},
    // Marks.
    {R"({"edit": "image_annotate", "marks": "x"})", "marks: invalid type: string \"x\", expected a sequence"},
    {R"({"edit": "image_annotate", "marks": [[0, 0]]})", "marks[0]: invalid type: sequence, expected struct Mark"},
    {R"({"edit": "image_annotate", "marks": [{"from": [0, 0], "to": [1, 1]}]})", "marks[0]: missing field `shape`"},
    {R"({"edit": "image_annotate", "marks": [{"shape": "star"}]})",
     "marks[0].shape: unknown variant `star`, expected one of `arrow`, `rectangle`, `ellipse`, `pen`, `highlight`, "
     "`text`, `callout`, `number`, `magnifier`, `picture`"},
    {R"({"edit": "image_annotate", "marks": [{"shape": "Arrow"}]})",
     "marks[0].shape: unknown variant `Arrow`, expected one of `arrow`, `rectangle`, `ellipse`, `pen`, "
     "`highlight`, `text`, `callout`, `number`, `magnifier`, `picture`"},
    {R"({"edit": "image_annotate", "marks": [{"shape": 12}]})",
     "marks[0].shape: invalid value: integer `12`, expected variant index 0 <= i < 10"},
    {R"({"edit": "image_annotate", "marks": [{"shape": -1}]})",
     "marks[0].shape: invalid type: integer `-1`, expected variant identifier"},
    {R"({"edit": "image_annotate", "marks": [{"shape": 1.5}]})",
     "marks[0].shape: invalid type: floating point `1.5`, expected variant identifier"},
    {R"({"edit": "image_annotate", "marks": [{"shape": null}]})",
     "marks[0].shape: invalid type: null, expected variant identifier"},
    {R"({"edit": "image_annotate", "marks": [{"shape": "arrow", "from": [0, 0]}]})", "marks[0]: missing field `to`"},
    {R"({"edit": "image_annotate", "marks": [{"shape": "rectangle", "a": [0, 0], "b": [1, 1], "note": "x"}]})",
     "marks[0].note: unknown field `note`, expected `a` or `b`"},
    {R"({"edit": "image_annotate", "marks": [{"shape": "rectangle", "a": [0, 0], "b": [1, 1], "points": []}]})",
     "marks[0].points: unknown field `points`, expected `a` or `b`"},
    {R"({"edit": "image_annotate", "marks": [{"shape": "callout", "at": [0, 0], "x": 1}]})",
     "marks[0].x: unknown field `x`, expected one of `at`, `tip`, `text`, `size`"},
    {R"({"edit": "image_annotate", "marks": [{"shape": "number", "at": [0, 0], "n": 2.5, "size": 9}]})",
     "marks[0].n: invalid type: floating point `2.5`, expected u32"},
    {R"({"edit": "image_annotate", "marks": [{"shape": "number", "at": [0, 0], "n": 2.0, "size": 9}]})",
     "marks[0].n: invalid type: floating point `2.0`, expected u32"},
    {R"({"edit": "image_annotate", "marks": [{"shape": "number", "at": [0, 0], "n": -1, "size": 9}]})",
     "marks[0].n: invalid value: integer `-1`, expected u32"},
    {R"({"edit": "image_annotate", "marks": [{"shape": "pen", "points": [], "color": 5}]})",
     "marks[0].color: invalid type: integer `5`, expected a string"},
    {R"({"edit": "image_annotate", "marks": [{"shape": "pen", "points": [], "width": "6"}]})",
     "marks[0].width: invalid type: string \"6\", expected f32"},
    {R"({"edit": "image_annotate", "marks": [{"shape": "arrow", "from": [0], "to": [1, 1]}]})",
     "marks[0].from: invalid length 1, expected a tuple of size 2"},
};

// Messages are compared byte for byte, including backticks, quotes and escaped characters, so any
// change to the reader's wording fails here.
TEST(ReadEdit, RefusesEachFaultWithItsText) {
  // Stops at the first request that is wrongly accepted. A wrong message only marks that case and
  // lets the loop go on.
  for (const auto& c : kFaults) {
    auto read = read_text(c.request);
    ASSERT_FALSE(read.has_value()) << c.request;
    EXPECT_EQ(read.error(), c.message) << c.request;
  }
}

// A request holding only the id must be accepted for every catalogue row, with every other field
// taken from its default.
TEST(ReadEdit, EveryEditReadsFromItsIdAloneWithItsDefaults) {
  for (std::size_t i = 0; i < edit_catalog.size(); ++i) {
    const std::string id(edit_catalog[i].id);
    auto read = read_edit(Json{{"edit", id}});
    ASSERT_TRUE(read.has_value()) << id << ": " << read.error();
    // The alternative held by the Edit equals the row's position in the catalogue, so the
    // catalogue order has to follow the order of the EditParams alternatives.
    EXPECT_EQ(read->index(), i);
    EXPECT_EQ(read->id(), id);
    // edit_entry must return the catalogue row itself, checked by address, not a copy of it.
    EXPECT_EQ(&edit_entry(*read), &edit_catalog[i]);
    // The defaults are those of a default-made record.
    std::visit([&](const auto& record) {
      using R = std::remove_cvref_t<decltype(record)>;
      // Each record type needs operator==. R{} is the record built by its default constructor, so
      // the reader's defaults cannot drift from the struct's own.
      EXPECT_TRUE(record == R{}) << id;
    }, read->params());
  }
}

// Writing a record back out with edit_request and reading that request again must give an equal
// Edit.
TEST(ReadEdit, EveryEditRoundTripsThroughItsRequestForm) {
  for (const auto& entry : edit_catalog) {
    auto read = read_edit(Json{{"edit", entry.id}});
    ASSERT_TRUE(read.has_value());
    auto again = read_edit(edit_request(*read));
    ASSERT_TRUE(again.has_value()) << entry.id << ": " << again.error();
    // Equality is exact here. Only default records are used, so no NaN fields occur.
    EXPECT_EQ(*again, *read);
  }
}

// Checks defaults that a zero-filled record would get wrong.
TEST(ReadEdit, DefaultsThatAreNotZero) {
  // get_if returns null when the Edit holds a different record, hence the check before use.
  auto trim = read_text(R"({"edit": "video_trim"})")->get_if<av::VideoTrim>();
  ASSERT_NE(trim, nullptr);
  EXPECT_EQ(trim->from, 0.0);
  // An empty `to` means the trim has no end point.
  EXPECT_FALSE(trim->to.has_value());
  EXPECT_TRUE(trim->exact);
  EXPECT_TRUE(trim->keep_audio);
  // The id fixes the record type, so the pointer is dereferenced without a check.
  auto audio = *read_text(R"({"edit": "audio_trim"})")->get_if<av::AudioTrim>();
  EXPECT_FALSE(audio.auto_);
  EXPECT_FALSE(audio.shorten_pauses);
  auto norm = *read_text(R"({"edit": "audio_normalize"})")->get_if<av::AudioNormalize>();
  EXPECT_EQ(norm.lufs, -16.0);
  EXPECT_EQ(norm.lra, 11.0);
  EXPECT_EQ(norm.peak, -1.5);
  // The redact colour and dpi defaults are fixed here, and the area list starts empty.
  auto redact = *read_text(R"({"edit": "pdf_redact"})")->get_if<pdf::PdfRedact>();
  EXPECT_EQ(redact.color, "#000000");
  EXPECT_EQ(redact.dpi, 200u);
  auto frame = *read_text(R"({"edit": "image_frame"})")->get_if<picture::ImageFrame>();
  EXPECT_EQ(frame.blur, 3.0f);
  EXPECT_EQ(frame.padding, 8.0f);
  EXPECT_EQ(frame.corners, 2.0f);
  EXPECT_EQ(frame.shadow, 2.0f);
  // All four optional frame settings start empty.
  EXPECT_FALSE(frame.gradient || frame.color || frame.image || frame.ratio);
  auto collage = *read_text(R"({"edit": "image_collage"})")->get_if<picture::ImageCollage>();
  EXPECT_EQ(collage.layout, picture::CollageLayout::Grid);
  EXPECT_EQ(collage.ratio, "1:1");
  EXPECT_EQ(collage.width, 2048u);
  EXPECT_EQ(collage.spacing, 16u);
  EXPECT_EQ(collage.background, "#ffffff");
  auto vis = *read_text(R"({"edit": "audio_visualize"})")->get_if<av::AudioVisualize>();
  EXPECT_EQ(vis.shape, av::Shape::Landscape);
  EXPECT_EQ(vis.color, "#f97316");
  EXPECT_EQ(read_text(R"({"edit": "audio_bitrate"})")->get_if<av::AudioBitrate>()->kbps, 128u);
  auto speed = *read_text(R"({"edit": "video_speed"})")->get_if<av::VideoSpeed>();
  EXPECT_EQ(speed.factor, 1.0);
  EXPECT_TRUE(speed.keep_pitch);
  // Only `left` is given, so `right` keeps its default of 1.0 while `left` becomes 0.5.
  auto channels = *read_text(R"({"edit": "audio_channels", "left": 0.5})")->get_if<av::AudioChannels>();
  EXPECT_FALSE(channels.mono);
  EXPECT_EQ(channels.left, 0.5f);
  EXPECT_EQ(channels.right, 1.0f);
}

TEST(ReadEdit, ValuesReadAsTheirKinds) {
  EXPECT_EQ(read_text(R"({"edit": "video_trim", "from": 5})")->get_if<av::VideoTrim>()->from, 5.0);
  EXPECT_FALSE(read_text(R"({"edit": "video_trim", "to": null})")->get_if<av::VideoTrim>()->to.has_value());
  // The reader does no range check, so a factor of 100 is read as given.
  EXPECT_EQ(read_text(R"({"edit": "video_speed", "factor": 100})")->get_if<av::VideoSpeed>()->factor, 100.0);
  EXPECT_EQ(read_text(R"({"edit": "audio_normalize", "lufs": -14})")->get_if<av::AudioNormalize>()->lufs, -14.0);
  EXPECT_EQ(*read_text(R"({"edit": "compress", "target_percent": 50})")->get_if<Compress>()->target_percent, 50.0);
  EXPECT_FALSE(read_text(R"({"edit": "compress", "max_side": null})")->get_if<Compress>()->max_side.has_value());
  EXPECT_EQ(*read_text(R"({"edit": "pdf_split", "every": 3})")->get_if<pdf::PdfSplit>()->every, 3u);
  // The largest 64-bit unsigned value reads into the usize field unchanged.
  EXPECT_EQ(*read_text(R"({"edit": "pdf_split", "every": 18446744073709551615})")->get_if<pdf::PdfSplit>()->every,
            18446744073709551615ull);
  // 4294967295 is the largest u32 and is accepted. One more, 4294967296, is refused in kFaults.
  EXPECT_EQ(read_text(R"({"edit": "audio_bitrate", "kbps": 4294967295})")->get_if<av::AudioBitrate>()->kbps,
            4294967295u);
  // Any u32 is taken for turn. 45 is read as is, with no rounding to a quarter turn.
  EXPECT_EQ(read_text(R"({"edit": "image_crop", "turn": 45})")->get_if<picture::ImageCrop>()->turn, 45u);
  // A 32-bit float takes any number, narrowed: too large becomes infinity,
  // which the runner's range check then refuses.
  EXPECT_TRUE(std::isinf(read_text(R"({"edit": "image_adjust", "shadows": 1e300})")->get_if<picture::ImageAdjust>()->shadows));
  // A key given twice in the text counts once, with its last value.
  EXPECT_EQ(read_text(R"({"edit": "image_crop", "turn": 90, "turn": 180})")->get_if<picture::ImageCrop>()->turn,
            180u);
  // A map with a single key whose value is null chooses the variant just as the bare name would.
  // kFaults shows a non-null value or a second key refused.
  EXPECT_EQ(read_text(R"({"edit": "audio_visualize", "shape": {"portrait": null}})")
                ->get_if<av::AudioVisualize>()->shape,
            av::Shape::Portrait);
  EXPECT_EQ(read_text(R"({"edit": "image_collage", "layout": "featured"})")->get_if<picture::ImageCollage>()->layout,
            picture::CollageLayout::Featured);
  // Field names inside `set` are free-form strings, not checked against a list.
  auto meta = *read_text(R"({"edit": "metadata", "remove": ["a", "a"], "set": {"file/Title": "x", "exif/Model": "5"}})")
                   ->get_if<picture::MetadataChange>();
  // Duplicates in `remove` are kept as given, not merged.
  EXPECT_EQ(meta.remove, (std::vector<std::string>{"a", "a"}));
  ASSERT_EQ(meta.set.size(), 2u);
  // `set` comes back ordered by key, so "exif/Model" sorts before "file/Title" even though it was
  // written second.
  EXPECT_EQ(meta.set.begin()->first, "exif/Model");
  auto frame = *read_text(R"({"edit": "image_frame", "padding": 0, "image": "bg.png"})")->get_if<picture::ImageFrame>();
  EXPECT_EQ(frame.padding, 0.0f);
  // The frame image is read into a filesystem path, and a padding of 0 is kept rather than
  // replaced by the default of 8.
  EXPECT_EQ(*frame.image, std::filesystem::path("bg.png"));
}

// Nested records may be given as objects or as positional arrays. Missing object fields take their
// defaults, except the sizes that kFaults shows are required.
TEST(ReadEdit, ArrayFormsOfHeldRecords) {
  // Array order is x, y, w, h for an area and w, h for a size.
  auto crop = *read_text(R"({"edit": "video_crop", "area": [0, 0, 640, 360], "size": [1080, 1350]})")
                   ->get_if<av::VideoCrop>();
  EXPECT_EQ(crop.area, (Area{0, 0, 640, 360}));
  EXPECT_EQ(*crop.size, (picture::Size{1080, 1350}));
  auto bleep = *read_text(R"({"edit": "audio_bleep", "at": [[1, 2], {"from": 7.5, "to": 8}]})")
                    ->get_if<av::AudioBleep>();
  // A span may be an array [from, to] or an object, and both forms can be mixed in one list.
  EXPECT_EQ(bleep.at, (std::vector<av::Span>{{1.0, 2.0}, {7.5, 8.0}}));
  // A timed area reads from an object, a four-element array, or a six-element array. The last adds
  // from and to after x, y, w, h.
  auto video = *read_text(R"({"edit": "video_redact", "areas": [{"w": 3, "h": 4}, [1, 2, 3, 4], [1, 2, 3, 4, 5, 6]]})")
                    ->get_if<av::VideoRedact>();
  ASSERT_EQ(video.areas.size(), 3u);
  // The object gave only w and h, so x and y are 0, from is 0.0 and there is no end time.
  EXPECT_EQ(video.areas[0], (av::TimedArea{0, 0, 3, 4, 0.0, std::nullopt}));
  EXPECT_EQ(video.areas[1], (av::TimedArea{1, 2, 3, 4, 0.0, std::nullopt}));
  // From [1, 2, 3, 4, 5, 6], the values 5 and 6 become from 5.0 and to 6.0.
  EXPECT_EQ(video.areas[2], (av::TimedArea{1, 2, 3, 4, 5.0, 6.0}));
  // A page area's fifth array element is its pages string. When pages is left out, it reads as the
  // empty string.
  auto pdf =
      *read_text(
           R"({"edit": "pdf_redact", "areas": [{"x": 10, "w": 5, "h": 6}, [10, 20, 30, 40], [1, 2, 3, 4, "2-3"]]})")
           ->get_if<pdf::PdfRedact>();
  ASSERT_EQ(pdf.areas.size(), 3u);
  // The object left out y and pages, which read as 0.0 and the empty string.
  EXPECT_EQ(pdf.areas[0], (pdf::PageArea{10.0, 0.0, 5.0, 6.0, ""}));
  EXPECT_EQ(pdf.areas[1], (pdf::PageArea{10.0, 20.0, 30.0, 40.0, ""}));
  EXPECT_EQ(pdf.areas[2].pages, "2-3");
  // The outline of a shaped area may be a name, a single-key map such as {"free": null}, or the
  // fifth array element.
  auto image =
      *read_text(
           R"({"edit": "image_redact", "areas": [{"w": 7, "h": 8}, {"w": 1, "h": 1, "outline": {"free": null}, "points": [[0, 1], [0.5, 1]]}, [1, 2, 3, 4, "ellipse"]]})")
           ->get_if<picture::ImageRedact>();
  ASSERT_EQ(image.areas.size(), 3u);
  // With only w and h given, a shaped area is a Rect at 0, 0 with no points.
  EXPECT_EQ(image.areas[0], (picture::ShapedArea{0, 0, 7, 8, picture::Outline::Rect, {}}));
  EXPECT_EQ(image.areas[1].outline, picture::Outline::Free);
  // Point coordinates are 32-bit floats, and integer JSON values are accepted for them.
  EXPECT_EQ(image.areas[1].points, (std::vector<Point>{{0.0f, 1.0f}, {0.5f, 1.0f}}));
  EXPECT_EQ(image.areas[2].outline, picture::Outline::Ellipse);
  // From [1, 2, 3, 4, "ellipse"], w is the third element, 3.
  EXPECT_EQ(image.areas[2].w, 3u);
}

// Only the fields tested here accept null, and they read it as NaN.
TEST(ReadEdit, NumbersTheCommandLineWritesAsNullReadAsNotANumber) {
  // "nan" and "inf" typed at the command line reach these fields as null; the
  // runners' range checks refuse the value in their own words.
  auto norm = *read_text(R"({"edit": "audio_normalize", "lufs": null, "lra": null, "peak": null})")
                   ->get_if<av::AudioNormalize>();
  // All three loudness settings are null and come back as NaN.
  EXPECT_TRUE(std::isnan(norm.lufs) && std::isnan(norm.lra) && std::isnan(norm.peak));
  // Null is accepted in both the object and the array form of a page area.
  auto pdf = *read_text(R"({"edit": "pdf_redact", "areas": [{"x": null, "y": 72, "w": null, "h": 36}, [null, 1, 2, null]]})")
                  ->get_if<pdf::PdfRedact>();
  ASSERT_EQ(pdf.areas.size(), 2u);
  EXPECT_TRUE(std::isnan(pdf.areas[0].x) && std::isnan(pdf.areas[0].w));
  EXPECT_EQ(pdf.areas[0].y, 72.0);
  // In [null, 1, 2, null], x and h are NaN while y and w are numbers.
  EXPECT_TRUE(std::isnan(pdf.areas[1].x) && std::isnan(pdf.areas[1].h));
  auto image =
      *read_text(
           R"({"edit": "image_redact", "areas": [{"w": 5, "h": 5, "outline": "free", "points": [[null, 0], [1, null], [0.5, 1]]}]})")
           ->get_if<picture::ImageRedact>();
  // at() checks the index of the one area before the points are read.
  ASSERT_EQ(image.areas.at(0).points.size(), 3u);
  // A null inside a free-outline point becomes NaN in that coordinate only. The other coordinate
  // and later points read normally.
  EXPECT_TRUE(std::isnan(image.areas[0].points[0][0]));
  EXPECT_TRUE(std::isnan(image.areas[0].points[1][1]));
  EXPECT_EQ(image.areas[0].points[2][1], 1.0f);

  // Everywhere else null is still no number, and the other kinds stay refused.
  const FaultCase still_refused[] = {
      {R"({"edit": "audio_channels", "left": null})", "left: invalid type: null, expected f32"},
      {R"({"edit": "video_speed", "factor": null})", "factor: invalid type: null, expected f64"},
      {R"({"edit": "audio_normalize", "lufs": "nan"})", "lufs: invalid type: string \"nan\", expected f64"},
      {R"({"edit": "pdf_redact", "areas": [{"w": 1, "h": 1, "pages": null}]})",
       "areas[0].pages: invalid type: null, expected a string"},
      {R"({"edit": "image_redact", "areas": [{"w": 1, "h": 1, "x": null}]})",
       "areas[0].x: invalid type: null, expected u32"},
      {R"({"edit": "image_redact", "areas": [{"w": 1, "h": 1, "points": [null]}]})",
       "areas[0].points[0]: invalid type: null, expected a tuple of size 2"},
      {R"({"edit": "image_annotate", "marks": [{"shape": "arrow", "from": [null, 0], "to": [1, 1]}]})",
       "marks[0].from[0]: invalid type: null, expected f32"},
  };
  // The same loop as in RefusesEachFaultWithItsText, over the null cases that must still be
  // refused.
  for (const auto& c : still_refused) {
    auto read = read_text(c.request);
    ASSERT_FALSE(read) << c.request;
    EXPECT_EQ(read.error(), c.message) << c.request;
  }
}

// A path holding a NUL byte is refused, whether it is a frame image or the path of a picture mark.
TEST(ReadEdit, PathsHoldingNulAreRefused) {
  // A string holding one NUL byte. It is joined to the path after parsing, so no JSON escape is
  // involved.
  const std::string nul(1, '\0');
  auto frame = read_edit(Json{{"edit", "image_frame"}, {"image", "bg.png" + nul + ".txt"}});
  ASSERT_FALSE(frame);
  // The message shows the NUL as \0 and tells it apart from a path of the wrong kind.
  EXPECT_EQ(frame.error(), R"(image: invalid value: string "bg.png\0.txt", expected path string)");
  // The same picture mark with a plain path is accepted. This proves the refusal below comes only
  // from the NUL.
  auto marks = read_edit(Json::parse(R"({"edit": "image_annotate", "marks": [{"shape": "picture", "a": [0, 0], "b": [1, 1], "path": "p"}]})"));
  ASSERT_TRUE(marks) << marks.error();
  auto request = Json::parse(R"({"edit": "image_annotate", "marks": [{"shape": "picture", "a": [0, 0], "b": [1, 1]}]})");
  request["marks"][0]["path"] = "p" + nul;
  auto refused = read_edit(request);
  ASSERT_FALSE(refused);
  // Only the start of the message is checked. The rest shows the string holding the NUL.
  EXPECT_TRUE(refused.error().starts_with("marks[0].path: invalid value: string")) << refused.error();
}

// A mark's shape may be named or given as its index in the shape list.
TEST(ReadEdit, MarksByNameOrIndex) {
  auto marks = read_text(R"({"edit": "image_annotate", "marks": [
      {"shape": "arrow", "from": [0, 0], "to": [100, 50]},
      {"shape": 3, "points": [[1, 2]]},
      {"shape": "pen", "points": [], "color": "#00ff0080", "width": 2},
      {"shape": "number", "at": [5, 5], "n": 4294967295, "size": 12},
      {"shape": "picture", "a": [0, 0], "b": [10, 10], "path": "logo.png"}]})");
  ASSERT_TRUE(marks.has_value()) << marks.error();
  const auto& list = marks->get_if<picture::ImageAnnotate>()->marks;
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(std::get<picture::mark::Arrow>(list[0].shape), (picture::mark::Arrow{{0, 0}, {100, 50}}));
  // Marks that give no colour or width get "#ef4444" and 6.0. The third mark shows that given
  // values replace both.
  EXPECT_EQ(list[0].color, "#ef4444");
  EXPECT_EQ(list[0].width, 6.0f);
  EXPECT_EQ(std::get<picture::mark::Pen>(list[1].shape).points, (std::vector<Point>{{1, 2}}));
  EXPECT_EQ(list[2].color, "#00ff0080");
  EXPECT_EQ(list[2].width, 2.0f);
  // The largest u32 is accepted as a mark number.
  EXPECT_EQ(std::get<picture::mark::Number>(list[3].shape).n, 4294967295u);
  EXPECT_EQ(std::get<picture::mark::Picture>(list[4].shape).path, std::filesystem::path("logo.png"));
}

// Checks the catalogue against the EditParams variant and the tool and file-kind flags of its
// rows.
TEST(EditCatalog, RowsAndFlags) {
  // One catalogue row for each alternative of EditParams.
  ASSERT_EQ(edit_catalog.size(), std::variant_size_v<EditParams>);
  std::vector<std::string_view> many, ghostscript;
  for (const auto& e : edit_catalog) {
    if (e.many) many.push_back(e.id);
    if (e.tool == pellucora_core::Tool::Ghostscript) ghostscript.push_back(e.id);
    // Every video_ and audio_ id must need FFmpeg. The image ids, metadata, compress and
    // strip_metadata must need no outside tool.
    if (e.id.starts_with("video_") || e.id.starts_with("audio_")) {
      EXPECT_EQ(e.tool, pellucora_core::Tool::FFmpeg);
    }
    if (e.id.starts_with("image_") || e.id == "metadata" || e.id == "compress" || e.id == "strip_metadata") {
      EXPECT_FALSE(e.tool.has_value()) << e.id;
    }
  }
  // The list is compared in catalogue order, so moving a row changes it. Only these three edits
  // take many files.
  EXPECT_EQ(many, (std::vector<std::string_view>{"pdf_merge", "video_join", "image_collage"}));
  EXPECT_EQ(ghostscript, (std::vector<std::string_view>{"pdf_redact"}));
  // A row can be looked up from an Edit holding a default record, without a request.
  const auto& join = edit_entry(Edit{av::VideoJoin{}});
  EXPECT_TRUE(join.many);
  ASSERT_EQ(join.kinds.size(), 1u);
  EXPECT_EQ(join.kinds[0], pellucora_core::FileKind::Video);
  // The metadata edit is listed for four file kinds.
  const auto& meta = edit_entry(Edit{picture::MetadataChange{}});
  EXPECT_EQ(meta.kinds.size(), 4u);
  // An unknown id gives nullptr, not an error.
  EXPECT_EQ(find_edit_entry("nope"), nullptr);
}

// Fixes the text each EditError maker displays as.
TEST(EditError, DisplayForms) {
  // A bad parameter is shown as its name in backticks, then a colon and the reason.
  EXPECT_EQ(edit_error_text(EditError::bad_parameter("target_mb", "must be more than 0")),
            "`target_mb`: must be more than 0");
  // tool_missing puts the tool's name into a fixed sentence.
  EXPECT_EQ(edit_error_text(EditError::tool_missing("Ghostscript")), "this needs Ghostscript, which was not found");
  EXPECT_EQ(edit_error_text(EditError::cancelled()), "cancelled");
  EXPECT_EQ(edit_error_text(EditError::bad_input("x needs a file")), "x needs a file");
  EXPECT_EQ(edit_error_text(EditError::failed("boom")), "boom");
}

}  // namespace

namespace {

// A hostile request nested far deeper than any record is refused without
// recursing into it.
TEST(ReadEdit, DeeplyNestedValuesAreRefusedWithoutRecursion) {
  // One array nested 100000 levels deep.
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  auto request = pellucora_ops::Json::parse(
      R"({"edit": "image_annotate", "marks": [{"shape": "pen", "points": )" + nested + "}]}");
  // The parsed request is moved into read_edit.
  auto read = pellucora_ops::read_edit(std::move(request));
  ASSERT_FALSE(read.has_value());
  // Here points[0] holds a single element, the next array down, but a point needs two. The length
  // check refuses it before any deeper level is read.
  EXPECT_EQ(read.error(), "marks[0].points[0]: invalid length 1, expected a tuple of size 2");
}

}  // namespace
