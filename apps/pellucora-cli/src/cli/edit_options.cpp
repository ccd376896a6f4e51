/*
 * Maps each command word of an edit group to its edit id and option table, and turns the option
 * texts given on the command line into the JSON request the edit reader accepts. An option is
 * found by exact name in its word's row, its value is parsed by its OptionValueKind, and the
 * result is stored under the row's key; list kinds append, name-value pairs merge and other kinds
 * overwrite. The built request is then checked by pellucora_ops::read_edit. The same tables serve
 * the reverse path, where missing_main_option maps the reader's unmet needs back to option names
 * and help text. Requests from a `--params` file go through a depth-limited parse, then the same
 * reader and need checks.
 */
#include "edit_options.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include "help.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_cli {

namespace {

using Json = nlohmann::json;
using K = OptionValueKind;

// Each row is option name, request key and value kind; a FlagOff option stores false under its
// key, so `--fast` sets `exact` to false and `--no-audio` sets `keep_audio` to false.
constexpr EditWordOption kVideoTrim[] = {{"--from", "from", K::Time},
                                         {"--to", "to", K::Time},
                                         {"--fast", "exact", K::FlagOff},
                                         {"--no-audio", "keep_audio", K::FlagOff}};
constexpr EditWordOption kVideoCrop[] = {
    {"--area", "area", K::PixelArea}, {"--turn", "turn", K::WholeNumber}, {"--size", "size", K::PixelSize}};
constexpr EditWordOption kVideoSpeed[] = {{"--factor", "factor", K::Number},
                                          {"--change-pitch", "keep_pitch", K::FlagOff}};
constexpr EditWordOption kVideoSplit[] = {{"--at", "at", K::TimeList}, {"--parts", "parts", K::WholeNumber}};
constexpr EditWordOption kVideoFrames[] = {{"--at", "at", K::TimeList}, {"--every", "every", K::Time}};
constexpr EditWordOption kVideoRedact[] = {
    {"--area", "areas", K::TimedAreaList}, {"--blur", "blur", K::FlagOn}, {"--color", "color", K::Text}};
constexpr EditWordOption kVideoResize[] = {{"--width", "width", K::WholeNumber},
                                           {"--height", "height", K::WholeNumber}};
constexpr EditWordOption kVideoSubtitles[] = {{"--file", "file", K::Text}, {"--size", "size", K::WholeNumber}};

// Each row pairs the command word with the edit id and its option table; `join` and `mute` have
// empty tables, so any option given to them is refused by build_request.
constexpr EditWord kVideo[] = {
    {"trim", "video_trim", kVideoTrim},
    {"crop", "video_crop", kVideoCrop},
    {"speed", "video_speed", kVideoSpeed},
    {"split", "video_split", kVideoSplit},
    {"frames", "video_frames", kVideoFrames},
    {"join", "video_join", {}},
    {"redact", "video_redact", kVideoRedact},
    {"resize", "video_resize", kVideoResize},
    {"mute", "video_mute", {}},
    {"subtitles", "video_subtitles", kVideoSubtitles},
};

// Here the flags are FlagOn: `--auto` and `--shorten-pauses` store true under their keys.
constexpr EditWordOption kAudioTrim[] = {{"--from", "from", K::Time},
                                         {"--to", "to", K::Time},
                                         {"--auto", "auto", K::FlagOn},
                                         {"--shorten-pauses", "shorten_pauses", K::FlagOn}};
constexpr EditWordOption kAudioNormalize[] = {
    {"--lufs", "lufs", K::Number}, {"--lra", "lra", K::Number}, {"--peak", "peak", K::Number}};
constexpr EditWordOption kAudioBleep[] = {{"--at", "at", K::SectionList}};
// `--mono` and `--stereo` share the key `mono`, storing true and false; because plain kinds
// overwrite, the one given last decides.
constexpr EditWordOption kAudioChannels[] = {{"--mono", "mono", K::FlagOn},
                                             {"--stereo", "mono", K::FlagOff},
                                             {"--left", "left", K::Number},
                                             {"--right", "right", K::Number}};
constexpr EditWordOption kAudioVisualize[] = {
    {"--still", "still", K::FlagOn}, {"--shape", "shape", K::Text}, {"--color", "color", K::Text}};
constexpr EditWordOption kAudioFade[] = {{"--fade-in", "fade_in", K::Time}, {"--fade-out", "fade_out", K::Time}};
constexpr EditWordOption kAudioBitrate[] = {{"--kbps", "kbps", K::WholeNumber}};

constexpr EditWord kAudio[] = {
    {"trim", "audio_trim", kAudioTrim},           {"normalize", "audio_normalize", kAudioNormalize},
    {"bleep", "audio_bleep", kAudioBleep},        {"channels", "audio_channels", kAudioChannels},
    {"visualize", "audio_visualize", kAudioVisualize}, {"fade", "audio_fade", kAudioFade},
    {"bitrate", "audio_bitrate", kAudioBitrate},
};

constexpr EditWordOption kImageCrop[] = {{"--area", "area", K::PixelArea},
                                         {"--turn", "turn", K::WholeNumber},
                                         {"--flip-h", "flip_h", K::FlagOn},
                                         {"--flip-v", "flip_v", K::FlagOn},
                                         {"--size", "size", K::PixelSize}};
constexpr EditWordOption kImageAdjust[] = {
    {"--exposure", "exposure", K::Number},
    {"--brightness", "brightness", K::Number},
    {"--contrast", "contrast", K::Number},
    {"--highlights", "highlights", K::Number},
    {"--shadows", "shadows", K::Number},
    {"--whites", "whites", K::Number},
    {"--blacks", "blacks", K::Number},
    {"--gamma", "gamma", K::Number},
    {"--temperature", "temperature", K::Number},
    {"--tint", "tint", K::Number},
    {"--saturation", "saturation", K::Number},
    {"--vibrance", "vibrance", K::Number},
    {"--hue", "hue", K::Number},
    {"--clarity", "clarity", K::Number},
    {"--sharpness", "sharpness", K::Number},
    {"--noise-reduction", "noise_reduction", K::Number},
    {"--grain", "grain", K::Number},
    {"--dehaze", "dehaze", K::Number},
};
constexpr EditWordOption kImageFrame[] = {
    {"--gradient", "gradient", K::WholeNumber}, {"--color", "color", K::Text},     {"--image", "image", K::Text},
    {"--blur", "blur", K::Number},              {"--padding", "padding", K::Number}, {"--corners", "corners", K::Number},
    {"--shadow", "shadow", K::Number},          {"--ratio", "ratio", K::Text},
};
constexpr EditWordOption kImageCollage[] = {
    {"--layout", "layout", K::Text},          {"--columns", "columns", K::WholeNumber},
    {"--ratio", "ratio", K::Text},            {"--width", "width", K::WholeNumber},
    {"--whole", "whole", K::FlagOn},          {"--spacing", "spacing", K::WholeNumber},
    {"--corners", "corners", K::WholeNumber}, {"--background", "background", K::Text},
};
constexpr EditWordOption kImageRedact[] = {
    {"--area", "areas", K::ShapedAreaList}, {"--blur", "blur", K::FlagOn}, {"--color", "color", K::Text}};
constexpr EditWordOption kImageResize[] = {{"--width", "width", K::WholeNumber},
                                           {"--height", "height", K::WholeNumber},
                                           {"--percent", "percent", K::Number}};

// `annotate` has no options; its `marks` field comes only as JSON, as kJsonOnly records and
// edit_command_request enforces.
constexpr EditWord kImage[] = {
    {"crop", "image_crop", kImageCrop},         {"adjust", "image_adjust", kImageAdjust},
    {"frame", "image_frame", kImageFrame},      {"collage", "image_collage", kImageCollage},
    {"redact", "image_redact", kImageRedact},   {"annotate", "image_annotate", {}},
    {"resize", "image_resize", kImageResize},
};

// `--area` stores under the plural key `areas`, which build_request turns into an array with one
// entry per use.
constexpr EditWordOption kPdfRedact[] = {
    {"--area", "areas", K::PageAreaList}, {"--color", "color", K::Text}, {"--dpi", "dpi", K::WholeNumber}};
constexpr EditWord kPdf[] = {{"redact", "pdf_redact", kPdfRedact}};

constexpr EditWordOption kMetadataChange[] = {{"--remove-all", "remove_all", K::FlagOn},
                                              {"--remove-camera", "remove_camera", K::FlagOn},
                                              {"--remove", "remove", K::TextList},
                                              {"--set", "set", K::NameValue}};
// The command word `change` maps to the edit id `metadata`, which edit_command_words turns back
// into the single word `metadata`.
constexpr EditWord kMetadata[] = {{"change", "metadata", kMetadataChange}};

// The fields of the records above that no option sets: a `--params` file or an MCP call gives them.
struct JsonOnly {
  std::string_view edit_id;
  std::span<const std::string_view> fields;
};
constexpr std::string_view kAnnotateJsonOnly[] = {"marks"};
// Searched by json_only_fields; an edit id not listed here has no JSON-only fields.
constexpr JsonOnly kJsonOnly[] = {{"image_annotate", kAnnotateJsonOnly}};

// The group's name in messages: `picture` shares the `image` table and name.
std::string_view group_name(std::string_view group) { return group == "picture" ? "image" : group; }

// Linear scan returning the first row whose word matches exactly; an unknown group gives an empty
// table and so always null.
const EditWord* find_word(std::string_view group, std::string_view word) {
  for (const auto& row : edit_table(group)) {
    if (row.word == word) return &row;
  }
  return nullptr;
}

// ---- Lexical rules ----

// White space (the Unicode White_Space set) removed from both ends.
std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    // next_code_point advances `next` past one code point; the loop stops at the first code point
    // that is not white space.
    if (!pellucora_platform::is_unicode_space(pellucora_platform::next_code_point(text, next))) break;
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
    std::size_t next = begin;
    const char32_t cp = pellucora_platform::next_code_point(text, next);
    // Stops when the decoded code point does not end exactly at `end`, as with a malformed
    // sequence, or when it is not white space.
    if (next != end || !pellucora_platform::is_unicode_space(cp)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

// Empty pieces are kept: "a,,b" gives three pieces and "" gives one empty piece, so the callers'
// field counts are exact.
std::vector<std::string_view> split_all(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Only `a` is folded, and only ASCII A to Z, so `b` must already be lower case; the callers pass
// lower-case literals.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number by the grammar: sign, then "inf"/"infinity"/"nan" in any
// case, or digits with at most one point and an optional exponent. Read to the
// nearest double; too large for a double reads as infinity.
std::optional<double> decimal_number(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::string_view body = text.substr(i);
  // The sign was taken off above, so "-INF" gives negative infinity; a NaN is returned without the
  // sign applied.
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (equals_ignoring_case(body, "nan")) return std::nan("");
  // Digits are counted across the integer and fraction parts; a second point ends the scan, so
  // "1.2.3" is then refused by the exponent check.
  std::size_t digits = 0;
  bool point = false;
  std::size_t j = 0;
  for (; j < body.size(); ++j) {
    if (is_digit(body[j])) {
      ++digits;
    } else if (body[j] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // A body with no digits, such as "", "." or "e5", is refused.
  if (digits == 0) return std::nullopt;
  if (j < body.size()) {
    // Anything after the mantissa must be one complete exponent running to the end: "1e", "1e+"
    // and "1e5x" are refused, while "2.5E-3" passes.
    if (body[j] != 'e' && body[j] != 'E') return std::nullopt;
    ++j;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    const std::size_t exponent_start = j;
    while (j < body.size() && is_digit(body[j])) ++j;
    if (j == exponent_start || j != body.size()) return std::nullopt;
  }
  // The grammar holds; from_chars reads it without regard to the locale.
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars signals out of range for both overflow and underflow; strtod then yields HUGE_VAL
  // for overflow, so "1e400" reads as infinity, and a tiny or zero value for underflow.
  if (ec == std::errc::result_out_of_range) {
    const std::string copy(body);
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  // The sign is applied after reading the unsigned body, so "-0" gives negative zero and "-1.5"
  // gives -1.5.
  return negative ? -value : value;
}

// Only an optional plus followed by decimal digits is accepted: no minus, spaces, points or
// exponent, and "+" alone is refused.
std::optional<std::uint32_t> whole_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Checked after every digit, so 4294967295 passes and 4294967296 is refused before the 64-bit
    // accumulator could ever overflow.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// A finite number as a floating JSON number; any other as null.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Needs exactly `count` comma pieces; each is trimmed and read as a decimal, with infinities and
// NaN stored as null.
std::optional<Json> read_number_list(std::string_view text, std::size_t count) {
  const auto pieces = split_all(text, ',');
  if (pieces.size() != count) return std::nullopt;
  Json out = Json::array();
  for (auto piece : pieces) {
    auto n = decimal_number(trim(piece));
    if (!n) return std::nullopt;
    out.push_back(finite_or_null(*n));
  }
  return out;
}

}  // namespace

// Up to three colon fields read as hours, minutes and seconds by multiplying by 60 before each
// field: "1:30" gives 90, "1:02:03" gives 3723. Each field is trimmed, may be fractional, and must
// be finite and non-negative; an empty field such as "1:" is refused.
std::optional<double> parse_time(std::string_view text) {
  const auto fields = split_all(text, ':');
  if (fields.size() > 3) return std::nullopt;
  double t = 0;
  for (auto field : fields) {
    auto n = decimal_number(trim(field));
    if (!n || !std::isfinite(*n) || *n < 0) return std::nullopt;
    t = t * 60 + *n;
  }
  return t;
}

// Splits at the first dash, so neither time can carry a minus sign; "3.2-3.9" gives from 3.2 and
// to 3.9, and the order of the two is not checked here.
std::optional<Json> parse_span(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto from = parse_time(text.substr(0, dash));
  auto to = parse_time(text.substr(dash + 1));
  if (!from || !to) return std::nullopt;
  return Json{{"from", *from}, {"to", *to}};
}

// Exactly four comma pieces, each a trimmed whole number, become x, y, w and h.
std::optional<Json> parse_area(std::string_view text) {
  const auto pieces = split_all(text, ',');
  if (pieces.size() != 4) return std::nullopt;
  std::uint32_t n[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = whole_number(trim(pieces[i]));
    if (!v) return std::nullopt;
    n[i] = *v;
  }
  return Json{{"x", n[0]}, {"y", n[1]}, {"w", n[2]}, {"h", n[3]}};
}

// The message quotes the whole value, not just the side that failed, so "10x" reports "10x".
std::expected<std::uint32_t, std::string> parse_size_side(std::string_view option, std::string_view whole,
                                                          std::string_view side) {
  if (auto v = whole_number(trim(side))) return *v;
  return std::unexpected(
      fmt::format("`{}` takes {}, not `{}`", option, option_kind_text(OptionValueKind::PixelSize), whole));
}

// The flag kinds take no value and the text kinds take any text, so they have no description to
// show.
std::string_view option_kind_text(OptionValueKind kind) {
  switch (kind) {
    case K::FlagOff:
    case K::FlagOn:
    case K::Text:
    case K::TextList: return "";
    case K::Time: return "a time such as 90 or 1:30";
    case K::Number: return "a number";
    case K::WholeNumber: return "a whole number";
    case K::TimeList: return "times separated by commas";
    case K::PixelArea: return "an area X,Y,W,H in pixels";
    case K::TimedAreaList: return "an area X,Y,W,H or X,Y,W,H@FROM-TO";
    case K::SectionList: return "sections such as 3.2-3.9,1:05-1:07";
    case K::PixelSize: return "a size such as 1080x1350";
    case K::ShapedAreaList: return "an area X,Y,W,H, X,Y,W,H@ellipse or X,Y,W,H@U,V;U,V;U,V";
    case K::NameValue: return "NAME=VALUE";
    case K::PageAreaList: return "an area X,Y,W,H or X,Y,W,H@PAGES";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::optional<Json> read_option_value(OptionValueKind kind, std::string_view value) {
  switch (kind) {
    // Flags ignore the value text entirely; their presence alone sets the key.
    case K::FlagOff: return Json(false);
    case K::FlagOn: return Json(true);
    case K::Time: {
      auto t = parse_time(value);
      if (!t) return std::nullopt;
      return Json(*t);
    }
    case K::Number: {
      // The value is not trimmed here, unlike list pieces, so " 2" is refused while "2" passes.
      auto n = decimal_number(value);
      if (!n) return std::nullopt;
      return finite_or_null(*n);
    }
    case K::WholeNumber: {
      auto n = whole_number(value);
      if (!n) return std::nullopt;
      return Json(*n);
    }
    // An empty value is refused, because its single empty piece is not a time; "10, 20" gives [10,
    // 20] since each piece is trimmed.
    case K::TimeList: {
      Json out = Json::array();
      for (auto piece : split_all(value, ',')) {
        auto t = parse_time(trim(piece));
        if (!t) return std::nullopt;
        out.push_back(*t);
      }
      return out;
    }
    case K::PixelArea: return parse_area(value);
    case K::TimedAreaList: {
      // Without `@`, substr(0, npos) takes the whole value as the area; with it, the span's from
      // and to join the area: "0,0,10,10@1-2" gives x, y, w, h plus from 1 and to 2.
      const auto at = value.find('@');
      auto area = parse_area(value.substr(0, at));
      if (!area) return std::nullopt;
      if (at == std::string_view::npos) return area;
      auto span = parse_span(value.substr(at + 1));
      if (!span) return std::nullopt;
      (*area)["from"] = (*span)["from"];
      (*area)["to"] = (*span)["to"];
      return area;
    }
    case K::SectionList: {
      Json out = Json::array();
      for (auto piece : split_all(value, ',')) {
        auto span = parse_span(trim(piece));
        if (!span) return std::nullopt;
        out.push_back(std::move(*span));
      }
      return out;
    }
    case K::Text:
    case K::TextList: return Json(std::string(value));
    case K::PixelSize: {
      // A lower- or upper-case x separates the sides at its first occurrence: "1080x1350" gives w
      // 1080, h 1350.
      const auto x = value.find_first_of("xX");
      if (value.empty() || x == std::string_view::npos) return std::nullopt;
      // The option name is left blank because the message is discarded; only whether each side
      // reads matters here.
      auto w = parse_size_side("", value, value.substr(0, x));
      auto h = parse_size_side("", value, value.substr(x + 1));
      if (!w || !h) return std::nullopt;
      return Json{{"w", *w}, {"h", *h}};
    }
    case K::ShapedAreaList: {
      const auto at = value.find('@');
      auto area = parse_area(value.substr(0, at));
      if (!area) return std::nullopt;
      if (at == std::string_view::npos) return area;
      // After `@`, "rect" keeps the plain area, "ellipse" marks the outline, and anything else
      // must be U,V points separated by semicolons, each split at its first comma.
      const auto shape = trim(value.substr(at + 1));
      if (shape == "rect") return area;
      if (shape == "ellipse") {
        (*area)["outline"] = "ellipse";
        return area;
      }
      Json points = Json::array();
      for (auto piece : split_all(shape, ';')) {
        const auto comma = piece.find(',');
        if (comma == std::string_view::npos) return std::nullopt;
        auto u = decimal_number(trim(piece.substr(0, comma)));
        auto v = decimal_number(trim(piece.substr(comma + 1)));
        if (!u || !v) return std::nullopt;
        // Each point becomes a two-element array, with infinite or NaN coordinates stored as null.
        points.push_back(Json::array({finite_or_null(*u), finite_or_null(*v)}));
      }
      (*area)["outline"] = "free";
      (*area)["points"] = std::move(points);
      return area;
    }
    case K::NameValue: {
      // Split at the first `=`, so the value may itself contain `=`; the name may be empty.
      const auto eq = value.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      return Json::array({std::string(value.substr(0, eq)), std::string(value.substr(eq + 1))});
    }
    case K::PageAreaList: {
      const auto at = value.find('@');
      // Unlike the other area kinds, the four numbers may be fractional; the pages text after `@`
      // is kept untrimmed and unparsed, and is empty when there is no `@`.
      auto numbers = read_number_list(value.substr(0, at), 4);
      if (!numbers) return std::nullopt;
      const std::string pages = at == std::string_view::npos ? std::string() : std::string(value.substr(at + 1));
      return Json{{"x", (*numbers)[0]}, {"y", (*numbers)[1]}, {"w", (*numbers)[2]}, {"h", (*numbers)[3]},
                  {"pages", pages}};
    }
  }
  return std::nullopt;
}

// An edit id not listed in kJsonOnly gives an empty span.
std::span<const std::string_view> json_only_fields(std::string_view edit_id) {
  for (const auto& row : kJsonOnly) {
    if (row.edit_id == edit_id) return row.fields;
  }
  return {};
}

// `picture` shares the image table; any other unknown group gives an empty span, so every word and
// option lookup in it fails.
std::span<const EditWord> edit_table(std::string_view group) {
  if (group == "video") return kVideo;
  if (group == "audio") return kAudio;
  if (group == "image" || group == "picture") return kImage;
  if (group == "pdf") return kPdf;
  if (group == "metadata") return kMetadata;
  return {};
}

// Null both for an unknown word and for an option the word's row does not list.
const EditWordOption* find_edit_option(std::string_view group, std::string_view word, std::string_view option) {
  const EditWord* row = find_word(group, word);
  if (!row) return nullptr;
  for (const auto& o : row->options) {
    if (o.option == option) return &o;
  }
  return nullptr;
}

namespace {

// The request of the options before it is read: keys as the options set them.
std::expected<Json, std::string> build_request(std::string_view group, std::string_view word,
                                               std::span<const EditOptionText> options, const EditWord*& row) {
  // `row` is an out parameter, set even when the word is unknown, in which case it is null.
  const std::string_view name = group_name(group);
  row = find_word(group, word);
  if (!row) {
    // The error lists every word of the group in table order, as in "no pdf edit `x`: redact".
    std::string words;
    for (const auto& r : edit_table(group)) {
      if (!words.empty()) words += ", ";
      words += r.word;
    }
    return std::unexpected(fmt::format("no {} edit `{}`: {}", name, word, words));
  }
  Json request = Json::object();
  request["edit"] = row->edit_id;
  for (const auto& arg : options) {
    const EditWordOption* option = nullptr;
    // Keeps the last row with the name; the option names in each table here are distinct, so that
    // is the only match.
    for (const auto& o : row->options) {
      if (o.option == arg.name) option = &o;
    }
    if (!option) return std::unexpected(fmt::format("`{}` does not apply to `{} {}`", arg.name, name, word));
    // A missing value reads as the empty string, which flags ignore, Text stores as "", and the
    // numeric kinds refuse.
    const std::string_view value = arg.value.value_or(std::string_view{});
    auto read = read_option_value(option->kind, value);
    if (!read) {
      return std::unexpected(
          fmt::format("`{}` takes {}, not `{}`", arg.name, option_kind_text(option->kind), value));
    }
    const std::string key(option->key);
    // List kinds append one element per use, so `--area` twice gives two areas; NameValue merges
    // into an object in which a repeated name keeps its last value; every other kind overwrites,
    // so its last use wins.
    switch (option->kind) {
      case K::TimedAreaList:
      case K::ShapedAreaList:
      case K::PageAreaList:
      case K::TextList:
        if (!request.contains(key)) request[key] = Json::array();
        request[key].push_back(std::move(*read));
        break;
      case K::NameValue:
        if (!request.contains(key)) request[key] = Json::object();
        request[key][(*read)[0].get<std::string>()] = (*read)[1];
        break;
      default: request[key] = std::move(*read);
    }
  }
  return request;
}

}  // namespace

// The request is read only to validate it; what is returned is the unread JSON, and reader errors
// are prefixed with the group and word.
std::expected<Json, std::string> edit_request_from_options(std::string_view group, std::string_view word,
                                                           std::span<const EditOptionText> options) {
  const EditWord* row = nullptr;
  auto request = build_request(group, word, options, row);
  // Errors from building, such as an unknown word or a bad value, are passed on without the
  // prefix.
  if (!request) return request;
  auto edit = pellucora_ops::read_edit(*request);
  if (!edit) return std::unexpected(fmt::format("`{} {}`: {}", group_name(group), word, edit.error()));
  return request;
}

std::expected<pellucora_ops::Edit, std::string> edit_from_options(std::string_view group, std::string_view word,
                                                                  std::span<const EditOptionText> options) {
  const EditWord* row = nullptr;
  auto request = build_request(group, word, options, row);
  if (!request) return std::unexpected(std::move(request.error()));
  // Same path as edit_request_from_options, but the Edit produced by the reader is returned
  // instead of the JSON.
  auto edit = pellucora_ops::read_edit(std::move(*request));
  if (!edit) return std::unexpected(fmt::format("`{} {}`: {}", group_name(group), word, edit.error()));
  return edit;
}

std::string edit_command_words(std::string_view edit_id) {
  // Edit ids with commands of their own come first; `metadata` must be here because the scan below
  // does not cover the metadata group.
  if (edit_id == "metadata") return "metadata";
  if (edit_id == "strip_metadata") return "strip";
  if (edit_id == "compress") return "compress";
  if (edit_id == "pdf_pages") return "pdf pages";
  if (edit_id == "pdf_split") return "pdf split";
  if (edit_id == "pdf_merge") return "merge";
  // Other ids are found in the group tables: `video_trim` gives "video trim"; an id found nowhere
  // is returned unchanged.
  for (std::string_view group : {"video", "audio", "image", "pdf"}) {
    for (const auto& row : edit_table(group)) {
      if (row.edit_id == edit_id) return fmt::format("{} {}", group, row.word);
    }
  }
  return std::string(edit_id);
}

namespace {

// The options of the edit `edit_id` that set the fields `keys`, in the order of
// the keys and, for one key, of the table (`--mono` before `--stereo`).
// `pdf pages` takes the page options the other PDF commands share (args.cpp),
// not options of its own table.
constexpr EditWordOption kPdfPageOptions[] = {{"--pages", "pages", K::Text},
                                              {"--remove", "remove", K::Text},
                                              {"--rotate", "rotate", K::Text},
                                              {"--same-width", "same_width", K::FlagOn}};

std::vector<std::string_view> options_for(std::string_view edit_id, std::span<const std::string_view> keys) {
  std::vector<std::string_view> out;
  // The keys form the outer loop, so the result follows the keys' order and, within one key, the
  // table's order.
  if (edit_id == "pdf_pages") {
    for (auto key : keys)
      for (const auto& o : kPdfPageOptions)
        if (o.key == key) out.push_back(o.option);
    return out;
  }
  for (std::string_view group : {"video", "audio", "image", "pdf", "metadata"}) {
    for (const auto& row : edit_table(group)) {
      // The first row whose id matches ends the search, whether or not any of its options set the
      // keys.
      if (row.edit_id != edit_id) continue;
      for (auto key : keys)
        for (const auto& o : row.options)
          if (o.key == key) out.push_back(o.option);
      return out;
    }
  }
  return out;
}

// An option with its value as the group's help writes it in the edit's usage
// line ("--area X,Y,W,H", "--factor 0.25..4"); the option alone when that line
// shows no value for it.
std::string option_as_help_writes_it(std::string_view words, std::string_view option) {
  // The first word of `words` picks the group whose help is searched; an unknown group leaves the
  // option shown alone.
  const std::string_view group = words.substr(0, words.find(' '));
  auto command = command_from_word(std::string(group));
  if (!command) return std::string(option);
  const std::string_view help = command_help(command);
  const std::string lead = fmt::format("pellucora-cli {}", words);
  for (std::size_t at = 0; at < help.size();) {
    const auto end = std::min(help.find('\n', at), help.size());
    const std::string_view line = help.substr(at, end - at);
    at = end + 1;
    // Only a usage line that starts with "pellucora-cli " and the words, followed by a space, is
    // considered, so "video trim" does not match a line for "video trimx".
    if (!line.starts_with(lead) || line.size() == lead.size() || line[lead.size()] != ' ') continue;
    const std::string with_blank = std::string(option) + " ";
    const auto found = line.find(with_blank);
    // Only the first matching usage line is searched; if it does not contain the option followed
    // by a space, the option is shown alone.
    if (found == std::string_view::npos) break;
    const std::string_view rest = line.substr(found + with_blank.size());
    const std::string_view value = rest.substr(0, rest.find_first_of(" ["));
    // The value ends at a space or `[`; an empty value, another option or an alternative bar means
    // the line shows no value for this option.
    if (value.empty() || value.starts_with('-') || value.starts_with('|')) break;
    return fmt::format("{} {}", option, value);
  }
  return std::string(option);
}

}  // namespace

std::optional<std::string> missing_main_option(const Json& request, bool from_params) {
  const auto needs = pellucora_ops::unmet_needs(request);
  if (needs.empty()) return std::nullopt;
  const std::string edit_id = request["edit"].get<std::string>();
  const std::string words = edit_command_words(edit_id);
  // For a params file the message names the missing fields, not options.
  if (from_params) return fmt::format("`{}` needs {} in these parameters", words, pellucora_ops::needs_text(needs));
  const auto options = options_for(edit_id, needs);
  // An edit whose needs no option sets takes them only as JSON.
  if (options.empty()) return fmt::format("`{}` needs {} in `--params`", words, pellucora_ops::needs_text(needs));
  std::vector<std::string> shown;
  // A single option is shown with the value the help gives it, for example "--factor 0.25..4";
  // when several options could meet the needs they are listed bare.
  if (options.size() == 1) {
    shown.push_back(option_as_help_writes_it(words, options.front()));
  } else {
    shown.assign(options.begin(), options.end());
  }
  std::vector<std::string_view> views(shown.begin(), shown.end());
  // The help hint names only the group word, so `video trim` points to `pellucora-cli help video`.
  return fmt::format("`{}` needs {} (see `pellucora-cli help {}`)", words, pellucora_ops::needs_text(views),
                     std::string_view(words).substr(0, words.find(' ')));
}

std::expected<Json, std::string> edit_command_request(std::string_view group, std::string_view word,
                                                      std::span<const EditOptionText> options, bool has_params) {
  // `image annotate`, or `picture annotate`, is refused without a params file because no option
  // sets its marks.
  if (group_name(group) == "image" && word == "annotate" && !has_params) {
    return std::unexpected(std::string(
        "`image annotate` takes its marks as JSON: --params marks.json (see `pellucora-cli help image`)"));
  }
  if (has_params && !options.empty()) {
    return std::unexpected(std::string("give the parameters as options or in `--params`, not both"));
  }
  // When there are parameters, the options are empty by the check above, so only the group and
  // word are validated; the params file supplies the fields.
  auto request = edit_request_from_options(group, word, has_params ? std::span<const EditOptionText>{} : options);
  // Needs are checked only for requests built from options; request_from_params_file checks its
  // own with the from_params wording.
  if (request && !has_params) {
    if (auto missing = missing_main_option(*request, false)) return std::unexpected(std::move(*missing));
  }
  return request;
}

std::expected<Json, std::string> request_from_params_file(const std::filesystem::path& file,
                                                          std::string_view edit_id) {
  std::error_code dir_check;
  // A directory is reported as EISDIR before any read, in the same "message (os error N)" form as
  // other file errors.
  if (std::filesystem::is_directory(file, dir_check)) {
    const std::error_code code(EISDIR, std::generic_category());
    return std::unexpected(fmt::format("{} (os error {})", code.message(), code.value()));
  }
  const auto read = pellucora_platform::read_file(file);
  if (!read) {
    // A file that opened but could not be read is reported as EIO; a failed open keeps its own
    // error code.
    const std::error_code code = read.error().opened ? std::error_code(EIO, std::generic_category()) : read.error().code;
    return std::unexpected(fmt::format("{} (os error {})", code.message(), code.value()));
  }
  const std::string& text = *read;
  // Values are copied and printed recursively later; a file nested deeper
  // than any edit request needs is refused here rather than overflowing the stack.
  constexpr int kMaxDepth = 64;
  bool too_deep = false;
  Json value;
  try {
    // The callback sees each element's depth; once the limit is passed it returns false for every
    // later event, which discards those values without throwing, and the flag is checked after
    // parsing.
    value = Json::parse(text, [&](int depth, Json::parse_event_t, Json&) {
      if (depth > kMaxDepth) too_deep = true;
      return !too_deep;
    });
  } catch (const Json::exception& e) {
    // The reader's own words, without its internal error number.
    std::string message = e.what();
    // Strips the "[json.exception.NAME.ID] " prefix that nlohmann puts before its messages.
    if (message.starts_with("[json.exception.")) {
      if (auto close = message.find("] "); close != std::string::npos) message.erase(0, close + 2);
    }
    return std::unexpected(message);
  }
  if (too_deep) return std::unexpected(fmt::format("the JSON nests more than {} levels deep", kMaxDepth));
  // A file holding only JSON null counts as no parameters, an empty object.
  if (value.is_null()) value = Json::object();
  if (value.is_object()) {
    // A file that names another edit is refused; a missing or non-string `edit` is replaced by the
    // command's id, and values that are not objects are left for the reader to refuse.
    if (auto it = value.find("edit"); it != value.end() && it->is_string() && it->get<std::string>() != edit_id) {
      return std::unexpected(
          fmt::format("these are parameters for `{}`, not `{}`", it->get<std::string>(), edit_id));
    }
    value["edit"] = edit_id;
  }
  auto edit = pellucora_ops::read_edit(value);
  if (!edit) return std::unexpected(std::move(edit.error()));
  if (auto missing = missing_main_option(value, true)) return std::unexpected(std::move(*missing));
  return value;
}

std::expected<pellucora_ops::Edit, std::string> edit_from_params_file(const std::filesystem::path& file,
                                                                      std::string_view edit_id) {
  auto request = request_from_params_file(file, edit_id);
  if (!request) return std::unexpected(std::move(request.error()));
  // The request already passed read_edit inside request_from_params_file; it is read again here to
  // obtain the Edit value.
  return *pellucora_ops::read_edit(std::move(*request));
}

}  // namespace pellucora_cli
