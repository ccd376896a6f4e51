/*
 * Tests how the edit options typed after a group and an edit word become a JSON edit request and
 * an edit value. The local `collect` splits raw arguments into name and value pairs, and `request`
 * passes them to `edit_request_from_options`. Each good case is compared with expected JSON and
 * with `read_edit` of that JSON; each refusal is compared with its exact text. Further tests probe
 * the single value readers, option lookup per edit word, the rule that options and `--params`
 * exclude each other, and reading parameter files with their error texts.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "cli/edit_options.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_cli;
using Json = nlohmann::json;

// Splits "--from=5 --to 7 --fast" the way the argument parser collects edit
// options: a flag takes no value, any other option the text after '=' or the
// next argument.
std::vector<EditOptionText> collect(std::string_view group, std::string_view word,
                                    const std::vector<std::string>& args) {
  // Each argument gives exactly one EditOptionText, in order. Names missing from the table are
  // still collected, so the request builder refuses them with its own message. The views point
  // into `args`, so `args` must outlive the result.
  std::vector<EditOptionText> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inline_value;
    // The value is the text after the first '=' only, so '--set=a=b' keeps 'a=b' as its value and
    // '--lufs=-16' gives the name '--lufs' and the value '-16'.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const auto* option = find_edit_option(group, word, arg);
    // A flag never takes the next argument, and any inline value on it is dropped. So '--fast=no'
    // is recorded as a bare '--fast', which is why that case expects `exact` to be false.
    if (option && !option_takes_value(option->kind)) {
      out.push_back({arg, std::nullopt});
    } else if (inline_value) {
      out.push_back({arg, inline_value});
    } else {
      // Without '=', a value-taking option or an unknown name consumes the following argument, and
      // `i` is advanced past it. At the end of the list the value is nullopt, which the refusal
      // for a bare '--from' shows as an empty quoted text.
      out.push_back({arg, i + 1 < args.size() ? std::optional<std::string_view>(args[++i]) : std::nullopt});
    }
  }
  return out;
}

// Builds the request for one command line; on refusal the error is the builder's message text.
std::expected<Json, std::string> request(std::string_view group, std::string_view word,
                                         const std::vector<std::string>& args) {
  return edit_request_from_options(group, word, collect(group, word, args));
}

// One command line and the request it must give. The request is written as JSON text and parsed
// before comparing, so key order and spacing do not matter.
struct GoodCase {
  const char* group;
  const char* word;
  std::vector<std::string> args;
  const char* request;
};

TEST(EditOptions, CommandLinesBecomeRequests) {
  // Worked examples: '1:05' reads as 60+5 = 65 seconds and '1:30.5' as 90.5. A repeated value
  // option keeps its last value, so '--from 5 --from 7' gives 7. '--mono' and '--stereo' set the
  // same field and the later one wins. Repeated '--set' for one name keeps the last value, and the
  // text is split at its first '=' only, so 'a=b=c' sets `a` to 'b=c'.
  const GoodCase cases[] = {
      {"video", "trim", {"--from", "1:05", "--to", "1:30.5"}, R"({"edit": "video_trim", "from": 65.0, "to": 90.5})"},
      {"video", "trim", {"--from", "1:30", "--to", "2:00", "--fast"},
       R"({"edit": "video_trim", "from": 90.0, "to": 120.0, "exact": false})"},
      {"video", "trim", {"--from", "5", "--from", "7"}, R"({"edit": "video_trim", "from": 7.0})"},
      {"video", "trim", {"--fast=no", "--no-audio"}, R"({"edit": "video_trim", "exact": false, "keep_audio": false})"},
      {"video", "trim", {"--to", "90"}, R"({"edit": "video_trim", "to": 90.0})"},
      {"video", "join", {}, R"({"edit": "video_join"})"},
      {"video", "mute", {}, R"({"edit": "video_mute"})"},
      {"video", "crop", {"--area", "0,0,640,360", "--turn", "90", "--size", "1080x1350"},
       R"({"edit": "video_crop", "area": {"x": 0, "y": 0, "w": 640, "h": 360}, "turn": 90, "size": {"w": 1080, "h": 1350}})"},
      {"video", "speed", {"--factor", "2", "--change-pitch"}, R"({"edit": "video_speed", "factor": 2.0, "keep_pitch": false})"},
      {"video", "split", {"--at", "1, 2:00,3"}, R"({"edit": "video_split", "at": [1.0, 120.0, 3.0]})"},
      {"video", "frames", {"--every", "0:10"}, R"({"edit": "video_frames", "every": 10.0})"},
      {"video", "redact", {"--area", "0,0,10,10", "--area", "5,5,20,20@1-2", "--blur"},
       R"({"edit": "video_redact", "blur": true, "areas": [{"x": 0, "y": 0, "w": 10, "h": 10},
           {"x": 5, "y": 5, "w": 20, "h": 20, "from": 1.0, "to": 2.0}]})"},
      {"video", "subtitles", {"--file", "a.srt", "--size", "24"}, R"({"edit": "video_subtitles", "file": "a.srt", "size": 24})"},
      {"audio", "normalize", {"--lufs", "-14"}, R"({"edit": "audio_normalize", "lufs": -14.0})"},
      {"audio", "normalize", {"--lufs=-16", "--lra", "7"}, R"({"edit": "audio_normalize", "lufs": -16.0, "lra": 7.0})"},
      {"audio", "channels", {"--mono", "--stereo"}, R"({"edit": "audio_channels", "mono": false})"},
      {"audio", "channels", {"--stereo", "--mono", "--left", "0.5"}, R"({"edit": "audio_channels", "mono": true, "left": 0.5})"},
      {"audio", "bleep", {"--at", "3.2-3.9,1:05-1:07"},
       R"({"edit": "audio_bleep", "at": [{"from": 3.2, "to": 3.9}, {"from": 65.0, "to": 67.0}]})"},
      {"audio", "visualize", {"--still", "--shape", "square"}, R"({"edit": "audio_visualize", "still": true, "shape": "square"})"},
      {"audio", "trim", {"--auto", "--shorten-pauses"}, R"({"edit": "audio_trim", "auto": true, "shorten_pauses": true})"},
      {"audio", "bitrate", {"--kbps", "+64"}, R"({"edit": "audio_bitrate", "kbps": 64})"},
      {"image", "crop", {"--area", "10,10,200,100", "--flip-h"},
       R"({"edit": "image_crop", "area": {"x": 10, "y": 10, "w": 200, "h": 100}, "flip_h": true})"},
      {"picture", "resize", {"--percent", "50"}, R"({"edit": "image_resize", "percent": 50.0})"},
      {"image", "adjust", {"--noise-reduction", "20", "--exposure", "-1.5"},
       R"({"edit": "image_adjust", "noise_reduction": 20.0, "exposure": -1.5})"},
      {"image", "frame", {"--blur", "5", "--corners", "1.5", "--ratio", "4:5"},
       R"({"edit": "image_frame", "blur": 5.0, "corners": 1.5, "ratio": "4:5"})"},
      {"image", "collage", {"--corners", "8", "--layout", "row", "--whole"},
       R"({"edit": "image_collage", "corners": 8, "layout": "row", "whole": true})"},
      {"image", "redact", {"--area", "10,10,80,40@ellipse", "--blur"},
       R"({"edit": "image_redact", "blur": true, "areas": [{"x": 10, "y": 10, "w": 80, "h": 40, "outline": "ellipse"}]})"},
      {"image", "redact", {"--area", "10,10,50,50@0,0;1,0;0.5,1", "--area", "1,2,3,4@ rect "},
       R"({"edit": "image_redact", "areas": [{"x": 10, "y": 10, "w": 50, "h": 50, "outline": "free",
           "points": [[0.0, 0.0], [1.0, 0.0], [0.5, 1.0]]}, {"x": 1, "y": 2, "w": 3, "h": 4}]})"},
      {"pdf", "redact", {"--area", "72,72,144,36@1-3,5", "--area", "72.5, 10, 5, 5", "--dpi", "300"},
       R"({"edit": "pdf_redact", "dpi": 300, "areas": [{"x": 72.0, "y": 72.0, "w": 144.0, "h": 36.0, "pages": "1-3,5"},
           {"x": 72.5, "y": 10.0, "w": 5.0, "h": 5.0, "pages": ""}]})"},
      {"metadata", "change", {"--remove", "Title", "--set", "Artist=Me"},
       R"({"edit": "metadata", "remove": ["Title"], "set": {"Artist": "Me"}})"},
      {"metadata", "change",
       {"--remove", "exif/Model", "--remove", "gps/GPSLatitude", "--set", "file/Title=A", "--set", "file/Title=B",
        "--set", "a=b=c", "--set", "=x", "--remove-all"},
       R"({"edit": "metadata", "remove_all": true, "remove": ["exif/Model", "gps/GPSLatitude"],
           "set": {"file/Title": "B", "a": "b=c", "": "x"}})"},
  };
  // Each case is checked twice. The request must equal the expected JSON, and `edit_from_options`
  // on the same arguments must equal `read_edit` applied to that request, which ties the two paths
  // together.
  for (const auto& c : cases) {
    auto got = request(c.group, c.word, c.args);
    ASSERT_TRUE(got.has_value()) << c.group << " " << c.word << ": " << got.error();
    EXPECT_EQ(*got, Json::parse(c.request)) << c.group << " " << c.word;
    // The request is exactly what the edit reader takes.
    auto edit = edit_from_options(c.group, c.word, collect(c.group, c.word, c.args));
    ASSERT_TRUE(edit.has_value());
    EXPECT_EQ(*edit, *pellucora_ops::read_edit(*got));
  }
  // Whole numbers stay integers and times become floating numbers.
  EXPECT_TRUE((*request("video", "subtitles", {"--size", "24"}))["size"].is_number_unsigned());
  EXPECT_TRUE((*request("video", "trim", {"--from", "90"}))["from"].is_number_float());
}

// A command line that must be refused, with its exact error text.
struct BadCase {
  const char* group;
  const char* word;
  std::vector<std::string> args;
  const char* message;
};

TEST(EditOptions, RefusalsWithTheirTexts) {
  // Refusals come from two layers. The option reader rejects text by its form, naming the option
  // and echoing the text in backquotes. A value of the right form can still be rejected by the
  // edit reader, whose message is prefixed with the group and edit word. An unknown edit word
  // lists the words of its table, and 'picture' gives the same list as 'image'.
  const BadCase cases[] = {
      {"image", "blur", {}, "no image edit `blur`: crop, adjust, frame, collage, redact, annotate, resize"},
      {"picture", "blur", {}, "no image edit `blur`: crop, adjust, frame, collage, redact, annotate, resize"},
      {"video", "cut", {}, "no video edit `cut`: trim, crop, speed, split, frames, join, redact, resize, mute, subtitles"},
      {"audio", "cut", {}, "no audio edit `cut`: trim, normalize, bleep, channels, visualize, fade, bitrate"},
      {"video", "trim", {"--lufs", "3"}, "`--lufs` does not apply to `video trim`"},
      {"video", "trim", {"--from", "1:3x"}, "`--from` takes a time such as 90 or 1:30, not `1:3x`"},
      {"video", "trim", {"--from", "-5"}, "`--from` takes a time such as 90 or 1:30, not `-5`"},
      {"video", "crop", {"--size", "24"}, "`--size` takes a size such as 1080x1350, not `24`"},
      {"video", "crop", {"--size", "1080×1350"}, "`--size` takes a size such as 1080x1350, not `1080×1350`"},
      {"video", "crop", {"--area", "10,20,300"}, "`--area` takes an area X,Y,W,H in pixels, not `10,20,300`"},
      {"video", "split", {"--at", "1,2,"}, "`--at` takes times separated by commas, not `1,2,`"},
      {"video", "split", {"--parts", "2.0"}, "`--parts` takes a whole number, not `2.0`"},
      {"video", "redact", {"--area", "0,0,100,50@5"},
       "`--area` takes an area X,Y,W,H or X,Y,W,H@FROM-TO, not `0,0,100,50@5`"},
      {"audio", "normalize", {"--lufs", " 2"}, "`--lufs` takes a number, not ` 2`"},
      {"audio", "bleep", {"--at", "3-"}, "`--at` takes sections such as 3.2-3.9,1:05-1:07, not `3-`"},
      {"image", "redact", {"--area", "10,10,50,50@Ellipse"},
       "`--area` takes an area X,Y,W,H, X,Y,W,H@ellipse or X,Y,W,H@U,V;U,V;U,V, not `10,10,50,50@Ellipse`"},
      {"pdf", "redact", {"--area", "72,72,144"}, "`--area` takes an area X,Y,W,H or X,Y,W,H@PAGES, not `72,72,144`"},
      {"metadata", "change", {"--set", "Title"}, "`--set` takes NAME=VALUE, not `Title`"},
      {"video", "trim", {"--from"}, "`--from` takes a time such as 90 or 1:30, not ``"},
      // Form is right, but the edit reader refuses the value.
      {"image", "collage", {"--layout", "circle"},
       "`image collage`: layout: unknown variant `circle`, expected one of `grid`, `row`, `column`, `featured`"},
      {"audio", "visualize", {"--shape", "round"},
       "`audio visualize`: shape: unknown variant `round`, expected one of `landscape`, `portrait`, `square`"},
  };
  for (const auto& c : cases) {
    auto got = request(c.group, c.word, c.args);
    ASSERT_FALSE(got.has_value()) << c.group << " " << c.word;
    EXPECT_EQ(got.error(), c.message);
  }
}

TEST(EditOptions, NumbersThatAreNotFiniteReachTheEditAsNotANumber) {
  // The readers write them as null, and these fields take null: the runner's
  // range check has the last word, not the JSON reader.
  auto norm = edit_from_options("audio", "normalize", collect("audio", "normalize", {"--lufs", "nan", "--lra", "inf", "--peak", "-1e400"}));
  ASSERT_TRUE(norm) << norm.error();
  const auto& n = *norm->get_if<pellucora_ops::av::AudioNormalize>();
  EXPECT_TRUE(std::isnan(n.lufs) && std::isnan(n.lra) && std::isnan(n.peak));
  // The same holds inside list values: the first coordinate of an outline point, and the X of a
  // page area.
  auto image = edit_from_options("image", "redact", collect("image", "redact", {"--area", "10,10,50,50@nan,0;1,0;0.5,1"}));
  ASSERT_TRUE(image) << image.error();
  EXPECT_TRUE(std::isnan(image->get_if<pellucora_ops::picture::ImageRedact>()->areas.at(0).points.at(0)[0]));
  auto pdf = edit_from_options("pdf", "redact", collect("pdf", "redact", {"--area", "nan,72,144,36"}));
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_TRUE(std::isnan(pdf->get_if<pellucora_ops::pdf::PdfRedact>()->areas.at(0).x));
}

TEST(EditOptions, ValueReaders) {
  struct TimeCase {
    const char* text;
    std::optional<double> seconds;
  };
  // Accepted forms are plain seconds, M:S and H:M:S with an optional fraction, spaces around or
  // between parts (including no-break and ideographic spaces), an exponent, and a leading '+'. A
  // part over 59 is not refused, so '1:75' is 60+75 = 135, and '01:02:03.250' is 3600+120+3.25 =
  // 3723.25. '-0' reads as 0 though '-5' is refused. Four parts, empty parts, non-finite values,
  // commas, underscores and hex are refused.
  const TimeCase times[] = {{"90", 90.0},        {"1:30", 90.0},   {"0:01:30.5", 90.5}, {"01:02:03.250", 3723.25},
                            {" 1 : 30 ", 90.0},  {"1:75", 135.0},  {"1e2", 100.0},     {"+5", 5.0},
                            {"-0", 0.0},         {"5.", 5.0},      {".5", 0.5},         {"\u00a01:30\u3000", 90.0},
                            {"1:2:3:4", {}},     {"-5", {}},       {"1:", {}},          {":30", {}},
                            {"", {}},            {"inf", {}},      {"1,5", {}},         {"1_000", {}},
                            {"0x10", {}},        {"1e", {}},       {".", {}},           {"nan", {}}};
  for (const auto& c : times) EXPECT_EQ(parse_time(c.text), c.seconds) << c.text;

  // Number values come back as JSON floats. Non-finite ones, including the overflowing '1e400',
  // become JSON null rather than an error. Unlike times, a leading space is refused, as are hex,
  // commas, a bare sign, an exponent without digits and two dots.
  auto number = [](const char* t) { return read_option_value(OptionValueKind::Number, t); };
  EXPECT_EQ(*number("-16"), Json(-16.0));
  EXPECT_EQ(*number("2"), Json(2.0));
  EXPECT_TRUE(number("nan")->is_null());
  EXPECT_TRUE(number("1e400")->is_null());
  EXPECT_TRUE(number("-Infinity")->is_null());
  for (const char* bad : {" 2", "0x10", "1,5", "", "+", "1e+", "1.2.3"}) EXPECT_FALSE(number(bad)) << bad;

  // Whole numbers are unsigned and fit 32 bits: 4294967295 is accepted and 4294967296 is refused.
  // A '+' and leading zeros are allowed, while '-0', '-1', '2.0' and surrounding spaces are not.
  auto whole = [](const char* t) { return read_option_value(OptionValueKind::WholeNumber, t); };
  EXPECT_EQ(*whole("24"), Json(24u));
  EXPECT_EQ(*whole("+24"), Json(24u));
  EXPECT_EQ(*whole("0024"), Json(24u));
  EXPECT_EQ(*whole("4294967295"), Json(4294967295u));
  for (const char* bad : {"4294967296", "-1", "-0", "2.0", " 24", "", "+"}) EXPECT_FALSE(whole(bad)) << bad;

  // An area takes four non-negative integers separated by commas, with spaces allowed around each.
  // Three or five parts, an empty part, a fraction or a negative value are refused.
  EXPECT_EQ(*parse_area(" 10 , 20 ,300,200 "), Json::parse(R"({"x": 10, "y": 20, "w": 300, "h": 200})"));
  for (const char* bad : {"10,20,300", "10,20,300,200,5", "10,20,,200", "10.5,20,300,200", "-1,20,300,200"}) {
    EXPECT_FALSE(parse_area(bad)) << bad;
  }
  // A size is WxH with either case of 'x' and optional spaces around it. The '×' character is not
  // accepted as the separator, and neither is a missing side or a third part.
  auto size = [](const char* t) { return read_option_value(OptionValueKind::PixelSize, t); };
  for (const char* good : {"1080x1350", "1080X1350", " 1080 x 1350 "}) {
    EXPECT_EQ(*size(good), Json::parse(R"({"w": 1080, "h": 1350})")) << good;
  }
  for (const char* bad : {"1080", "x1350", "1080x", "1080x1350x2", "1080×1350", ""}) EXPECT_FALSE(size(bad)) << bad;
  // The message quotes the whole option text passed as the second argument, not the side passed as
  // the third.
  EXPECT_EQ(parse_size_side("--size", "1080xa", "a").error(), "`--size` takes a size such as 1080x1350, not `1080xa`");

  // A timed area adds '@FROM-TO' in any time form, so '1:00-1:30' gives 60 and 90. An '@' with
  // nothing after it is refused.
  auto timed = [](const char* t) { return read_option_value(OptionValueKind::TimedAreaList, t); };
  EXPECT_EQ(*timed("0,0,100,50@1:00-1:30"),
            Json::parse(R"({"x": 0, "y": 0, "w": 100, "h": 50, "from": 60.0, "to": 90.0})"));
  EXPECT_FALSE(timed("0,0,100,50@"));
  // Outline points need a complete U,V pair after every ';'. A non-finite coordinate is kept as
  // null in the points list, as 'inf' shows here.
  auto shaped = [](const char* t) { return read_option_value(OptionValueKind::ShapedAreaList, t); };
  EXPECT_FALSE(shaped("10,10,50,50@0,0;"));
  EXPECT_FALSE(shaped("10,10,50,50@"));
  EXPECT_EQ((*shaped("1,1,5,5@0,inf"))["points"], Json::parse("[[0.0, null]]"));
  // Sections need a start before the '-', and an empty list is refused.
  auto sections = [](const char* t) { return read_option_value(OptionValueKind::SectionList, t); };
  EXPECT_FALSE(sections("-3"));
  EXPECT_FALSE(sections(""));
  // Page areas store floating numbers and give an empty 'pages' text when there is no '@'. The
  // text after '@' is kept exactly as typed, spaces included, and a 'nan' X becomes null.
  auto page = [](const char* t) { return read_option_value(OptionValueKind::PageAreaList, t); };
  EXPECT_EQ(*page("72,72,144,36"), Json::parse(R"({"x": 72.0, "y": 72.0, "w": 144.0, "h": 36.0, "pages": ""})"));
  EXPECT_EQ((*page("nan,1,2,3@ 2 "))["x"], nullptr);
  EXPECT_EQ((*page("1,1,2,3@ 2 "))["pages"], " 2 ");
}

// Options are looked up per group and edit word, so one name can have different kinds. '--size' is
// a whole number for subtitles and a pixel size for crop; '--blur' is a number for frame and a
// flag for redact. Lookup is case-sensitive, so '--To' is not found, and 'picture' reaches the
// image table.
TEST(EditOptions, OptionsBelongToTheirEditWord) {
  ASSERT_NE(find_edit_option("video", "subtitles", "--size"), nullptr);
  EXPECT_EQ(find_edit_option("video", "subtitles", "--size")->kind, OptionValueKind::WholeNumber);
  EXPECT_EQ(find_edit_option("video", "crop", "--size")->kind, OptionValueKind::PixelSize);
  EXPECT_EQ(find_edit_option("image", "frame", "--blur")->kind, OptionValueKind::Number);
  EXPECT_EQ(find_edit_option("image", "redact", "--blur")->kind, OptionValueKind::FlagOn);
  EXPECT_EQ(find_edit_option("picture", "collage", "--corners")->kind, OptionValueKind::WholeNumber);
  EXPECT_EQ(find_edit_option("video", "trim", "--To"), nullptr);
  EXPECT_EQ(find_edit_option("video", "cut", "--from"), nullptr);
  EXPECT_EQ(find_edit_option("metadata", "change", "--remove")->key, "remove");
  EXPECT_FALSE(option_takes_value(find_edit_option("video", "trim", "--fast")->kind));
  EXPECT_TRUE(option_takes_value(find_edit_option("audio", "normalize", "--lufs")->kind));
  // These sizes match the word lists in the refusal texts above: ten video words, seven audio
  // words and seven image words. A group with no edit words, such as 'convert', has an empty
  // table.
  EXPECT_EQ(edit_table("video").size(), 10u);
  EXPECT_EQ(edit_table("audio").size(), 7u);
  EXPECT_EQ(edit_table("image").size(), 7u);
  EXPECT_EQ(edit_table("pdf").size(), 1u);
  EXPECT_EQ(edit_table("metadata").size(), 1u);
  EXPECT_TRUE(edit_table("convert").empty());
  // Every table row names a catalogue edit that reads from its id alone.
  for (const char* group : {"video", "audio", "image", "pdf", "metadata"}) {
    for (const auto& row : edit_table(group)) {
      ASSERT_NE(pellucora_ops::find_edit_entry(row.edit_id), nullptr) << row.edit_id;
      // With no options, every row still yields a request, so no edit is refused at this layer for
      // lacking an option.
      EXPECT_TRUE(edit_request_from_options(group, row.word, {}).has_value()) << row.edit_id;
    }
  }
}

TEST(EditOptions, ParamsAndOptionsExcludeEachOther) {
  const std::vector<EditOptionText> some = {{"--from", "5"}};
  // The last argument says whether `--params` was given. Options together with it are refused;
  // with it and no options, the request holds only the edit id.
  EXPECT_EQ(edit_command_request("video", "trim", std::span<const EditOptionText>(some), true).error(),
            "give the parameters as options or in `--params`, not both");
  EXPECT_EQ(*edit_command_request("video", "trim", std::span<const EditOptionText>{}, true),
            Json::parse(R"({"edit": "video_trim"})"));
  // 'image annotate' is refused without `--params`, with the same text under 'picture', because
  // its marks can only come as JSON.
  EXPECT_EQ(edit_command_request("image", "annotate", std::span<const EditOptionText>{}, false).error(),
            "`image annotate` takes its marks as JSON: --params marks.json (see `pellucora-cli help image`)");
  EXPECT_EQ(edit_command_request("picture", "annotate", std::span<const EditOptionText>{}, false).error(),
            "`image annotate` takes its marks as JSON: --params marks.json (see `pellucora-cli help image`)");
  EXPECT_TRUE(edit_command_request("image", "annotate", std::span<const EditOptionText>{}, true).has_value());
  // Any list of items with `name` and `value`, as the parser keeps them.
  struct Arg {
    std::string name;
    std::optional<std::string> value;
  };
  // A value-less '--fast' among these items sets `exact` to false, just as it does from
  // EditOptionText.
  const std::vector<Arg> args = {{"--from", "5"}, {"--fast", std::nullopt}};
  EXPECT_EQ(*edit_command_request("video", "trim", args, false),
            Json::parse(R"({"edit": "video_trim", "from": 5.0, "exact": false})"));
}

TEST(EditOptions, ParamsFiles) {
  pellucora_testing::TempDir dir;
  auto file = [&](const std::string& name, const std::string& text) {
    pellucora_testing::write_file(dir / name, text);
    return dir / name;
  };
  // The parameters file is read for a given edit id. An 'edit' key in the file must agree with
  // that id, and the edit reader checks the field types; read, parse and nesting failures come
  // back as text.
  auto marks = request_from_params_file(
      file("marks.json", R"({"marks": [{"shape": "arrow", "from": [0, 0], "to": [100, 50]}]})"), "image_annotate");
  ASSERT_TRUE(marks.has_value()) << marks.error();
  EXPECT_EQ((*marks)["edit"], "image_annotate");
  EXPECT_TRUE(edit_from_params_file(dir / "marks.json", "image_annotate")->get_if<pellucora_ops::picture::ImageAnnotate>());

  EXPECT_EQ(*request_from_params_file(file("same.json", R"({"edit": "video_trim", "from": 3})"), "video_trim"),
            Json::parse(R"({"edit": "video_trim", "from": 3})"));
  // A file holding only null gives a request with just the edit id.
  EXPECT_EQ(*request_from_params_file(file("null.json", "null"), "video_mute"), Json::parse(R"({"edit": "video_mute"})"));
  EXPECT_EQ(request_from_params_file(file("other.json", R"({"edit": "audio_trim"})"), "video_trim").error(),
            "these are parameters for `audio_trim`, not `video_trim`");
  EXPECT_EQ(request_from_params_file(file("bad.json", R"({"from": "x"})"), "video_trim").error(),
            "from: invalid type: string \"x\", expected f64");
  // A top-level array cannot carry an 'edit' key and is refused with the naming message.
  EXPECT_EQ(request_from_params_file(file("list.json", "[1]"), "video_trim").error(),
            "`edit` must name the edit, e.g. \"video_trim\"");
  const auto not_json = request_from_params_file(file("broken.json", "{from: 1"), "video_trim");
  ASSERT_FALSE(not_json.has_value());
  // Parse failures keep the parser's description but drop the JSON library's exception tag.
  EXPECT_NE(not_json.error().find("parse error"), std::string::npos) << not_json.error();
  EXPECT_EQ(not_json.error().find("[json.exception"), std::string::npos) << not_json.error();
  // 100000 nested brackets inside a pen mark; the refusal names the 64-level limit.
  const std::string deep = R"({"marks": [{"shape": "pen", "points": )" + std::string(100000, '[') +
                           std::string(100000, ']') + "}]}";
  EXPECT_EQ(request_from_params_file(file("deep.json", deep), "image_annotate").error(),
            "the JSON nests more than 64 levels deep");
  // File failures carry the operating system's message and error number.
  EXPECT_EQ(request_from_params_file(dir / "missing.json", "video_trim").error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(request_from_params_file(dir.path(), "video_trim").error(), "Is a directory (os error 21)");
}

}  // namespace
