/*
 * Converts SRT or WebVTT subtitle files between SRT, WebVTT and plain text. Input may be UTF-16
 * with a byte-order mark, UTF-8, or, failing both, single-byte text read byte for byte.
 * `convert_subtitles` decodes the bytes, strips byte-order marks and makes every line end a single
 * '\n'. It then has `parse_subtitle_cues` split the text into blank-line blocks and cut those
 * blocks at timing lines. Each writer passes cue text through `clean_cue_text`, and WebVTT output
 * also goes through `escape_vtt`. Times travel as milliseconds between `parse_timestamp` and
 * `format_timestamp`. Single-byte input is written back as single bytes.
 */
#include "pellucora/engine/subtitles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "pellucora/platform/text.hpp"

namespace pellucora_engine {

namespace {

// These tags survive cleaning when asked, and a '<' that starts one of them is not escaped in
// WebVTT output.
constexpr std::array<std::string_view, 6> kBasicTags = {"<i>", "</i>", "<b>", "</b>", "<u>", "</u>"};

using pellucora_platform::append_utf8;

// Called only after `decode_input` has seen a byte-order mark, so unit 0 is skipped. A high
// surrogate followed by a low one makes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600. A surrogate without its partner becomes U+FFFD.
std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size() / 2;  // an odd last byte is ignored
  auto unit = [&](std::size_t i) -> char16_t {
    auto a = static_cast<unsigned char>(bytes[2 * i]);
    auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return little_endian ? static_cast<char16_t>(a | (b << 8)) : static_cast<char16_t>((a << 8) | b);
  };
  for (std::size_t i = 1; i < n; ++i) {  // unit 0 is the byte-order mark
    char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      char16_t v = unit(i + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// `single_byte` marks input that was neither UTF-16 with a mark nor valid UTF-8. Each of its bytes
// became the code point of the same value.
struct Decoded {
  std::string text;
  bool single_byte = false;
};

// The byte-order marks are checked before UTF-8 validity, so UTF-16 text is never taken as UTF-8.
Decoded decode_input(std::string_view bytes) {
  Decoded d;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    d.text = decode_utf16(bytes, true);
  } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
             static_cast<unsigned char>(bytes[1]) == 0xFF) {
    d.text = decode_utf16(bytes, false);
  } else if (pellucora_platform::is_valid_utf8(bytes)) {
    d.text.assign(bytes);
  } else {
    d.single_byte = true;
    d.text.reserve(bytes.size() * 2);
    // Bytes 0x80 to 0xFF become two-byte UTF-8 sequences, which is why twice the size is reserved.
    for (char c : bytes) append_utf8(d.text, static_cast<unsigned char>(c));
  }
  return d;
}

// The text is valid UTF-8 here (`decode_input` made it so), so each step is one whole character.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const std::size_t start = i;
  const char32_t cp = pellucora_platform::next_code_point(s, i);
  return {cp, i - start};
}

using pellucora_platform::is_unicode_space;

// Returns the index of the first non-space character at or after `i`, or `s.size()`.
std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    auto [cp, len] = code_point_at(s, i);
    if (!is_unicode_space(cp)) break;
    i += len;
  }
  return i;
}

// `e` follows the end of the last non-space character, so text made only of spaces gives an empty
// view.
std::string_view trim(std::string_view s) {
  std::size_t b = skip_space(s, 0);
  std::size_t e = b;
  std::size_t i = b;
  while (i < s.size()) {
    auto [cp, len] = code_point_at(s, i);
    i += len;
    if (!is_unicode_space(cp)) e = i;
  }
  return s.substr(b, e - b);
}

/// The first white-space-separated word of the text, or empty.
std::string_view first_word(std::string_view s) {
  std::size_t b = skip_space(s, 0);
  std::size_t i = b;
  while (i < s.size()) {
    auto [cp, len] = code_point_at(s, i);
    if (is_unicode_space(cp)) break;
    i += len;
  }
  return s.substr(b, i - b);
}

// Builds a new string: replacing in place would move the tail once per match.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = s.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t last = 0;
  for (; pos != std::string::npos; pos = s.find(from, last)) {
    out.append(s, last, pos - last);
    out.append(to);
    // The search resumes after the match, so text just inserted is never searched again.
    last = pos + from.size();
  }
  out.append(s, last, std::string::npos);
  s = std::move(out);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_with_basic_tag(std::string_view s) {
  for (auto tag : kBasicTags) {
    if (s.starts_with(tag)) return true;
  }
  return false;
}

// Every '&' is escaped. A '<' is kept only where a basic tag starts, and a '>' is escaped only
// right after "--".
std::string escape_vtt(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<' && !starts_with_basic_tag(text.substr(i))) {
      out += "&lt;";
    } else if (c == '>' && i >= 2 && text.compare(i - 2, 2, "--") == 0) {
      // "-->" in a cue's text would end the cue for every WebVTT reader.
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// Reverses the single-byte decoding. Code points up to 0xFF go back to one byte each; anything
// higher becomes '?'.
std::string to_single_byte(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = code_point_at(text, i);
    out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    i += len;
  }
  return out;
}

/// A line made of digits alone: an SRT cue's index.
bool is_cue_number(std::string_view line) {
  std::string_view t = trim(line);
  return !t.empty() && std::all_of(t.begin(), t.end(), is_ascii_digit);
}

/// Whether the text has the shape of a time, even a damaged one: digits in two or three fields
/// separated by ':' ("00:00:01", "1:02,5"), with anything after a first ',' or '.'.
bool looks_like_time(std::string_view text) {
  // The clock is the part before the first ',' or '.'. "1:02,5" gives clock "1:02" with two
  // fields, so true. "10" has one field and "then" has a letter, so both give false.
  const std::string_view clock = text.substr(0, text.find_first_of(",."));
  std::size_t fields = 1;
  for (char c : clock) {
    if (c == ':') ++fields;
    else if (!is_ascii_digit(c)) return false;
  }
  return fields >= 2 && fields <= 3 && !clock.starts_with(':') && !clock.ends_with(':') &&
         clock.find("::") == std::string_view::npos;
}

/// The start and end of a timing line ("start --> end [settings]"), or none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_timing_line(std::string_view line) {
  // The end time is only the first word after the arrow, so cue settings after it are ignored. The
  // start time is all the trimmed text before the arrow.
  const std::size_t arrow = line.find("-->");
  if (arrow == std::string_view::npos) return std::nullopt;
  std::string_view end_text = first_word(line.substr(arrow + 3));
  if (end_text.empty()) return std::nullopt;
  auto start = parse_timestamp(trim(line.substr(0, arrow)));
  auto end = parse_timestamp(end_text);
  if (!start || !end) return std::nullopt;
  return std::pair{*start, *end};
}

}  // namespace

// The fraction must have one to three digits and is scaled to milliseconds. "1:02,5" gives 500 ms;
// its fields 1 and 2 read as minutes and seconds, for 62500 in all. Minutes and seconds are not
// limited to 59. The limit of nine digits per field keeps the sum far inside 64 bits.
std::optional<std::uint64_t> parse_timestamp(std::string_view text) {
  std::size_t dot = text.find_first_of(",.");
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view frac = text.substr(dot + 1);
  if (frac.empty() || frac.size() > 3) return std::nullopt;
  std::uint64_t ms = 0;
  for (char c : frac) {
    if (!is_ascii_digit(c)) return std::nullopt;
    ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
  }
  for (std::size_t k = frac.size(); k < 3; ++k) ms *= 10;

  std::uint64_t fields[3] = {0, 0, 0};
  std::size_t count = 0;
  std::string_view rest = text.substr(0, dot);
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view field = rest.substr(0, colon);
    // `count == 3` rejects a fourth field before it is stored.
    if (field.empty() || field.size() > 9 || count == 3) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : field) {
      if (!is_ascii_digit(c)) return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    fields[count++] = v;
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  if (count < 2) return std::nullopt;
  std::uint64_t h = count == 3 ? fields[0] : 0;
  std::uint64_t m = count == 3 ? fields[1] : fields[0];
  std::uint64_t s = count == 3 ? fields[2] : fields[1];
  return (h * 3600 + m * 60 + s) * 1000 + ms;
}

// Hours do not wrap at 24: 3723004 ms gives "01:02:03,004". The separator is ',' for SRT and '.'
// for WebVTT.
std::string format_timestamp(std::uint64_t ms, char separator) {
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                     separator, ms % 1000);
}

// Markup is removed while plain text is copied. A '<' followed by '/' or a letter starts a tag. It
// also starts one when followed by a digit with a ':' before the next '>', as in a timestamp tag.
// Any other '<' stays text. Tags are dropped unless they are basic tags and `keep_basic_tags` is
// set. Brace blocks are dropped only when they start with "{\", and other braces stay. An opener
// that is never closed keeps the rest of the text unchanged.
std::string clean_cue_text(std::string_view text, bool keep_basic_tags) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find_first_of("<{", i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    const char opener = text[open];
    if (opener == '<') {
      bool markup = false;
      if (open + 1 < text.size()) {
        char next = text[open + 1];
        if (next == '/' || is_ascii_letter(next)) {
          markup = true;
        } else if (is_ascii_digit(next)) {
          std::size_t gt = text.find('>', open);
          std::size_t colon = text.find(':', open);
          markup = gt != std::string_view::npos && colon != std::string_view::npos && colon < gt;
        }
      }
      if (!markup) {
        out += '<';
        i = open + 1;
        continue;
      }
    }
    const char closer = opener == '<' ? '>' : '}';
    std::size_t close = text.find(closer, open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    std::string_view markup = text.substr(open, close - open + 1);
    if (opener == '<') {
      bool basic = false;
      for (auto tag : kBasicTags) basic = basic || markup == tag;
      if (basic && keep_basic_tags) out.append(markup);
    } else if (!markup.starts_with("{\\")) {
      out.append(markup);
    }
    i = close + 1;
  }
  return out;
}

std::vector<SubtitleCue> parse_subtitle_cues(std::string_view text) {
  // A file counts as WebVTT when its first non-space text is "WEBVTT"; that choice changes how
  // cues end and which entities are decoded.
  const bool vtt = text.substr(skip_space(text, 0)).starts_with("WEBVTT");

  // Starts with one block so the first lines have somewhere to go. Each blank line opens a new
  // block, even when this leaves empty blocks, which yield no cues.
  std::vector<std::vector<std::string_view>> blocks(1);
  std::size_t pos = 0;
  // `<=` still reads an empty last line when the text ends in '\n', and the npos check then stops
  // the loop.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (trim(line).empty()) {
      blocks.emplace_back();
    } else {
      blocks.back().push_back(line);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }

  std::vector<SubtitleCue> cues;
  // Cues whose text is only spaces are dropped. "&amp;" is decoded last so that "&amp;lt;" becomes
  // "&lt;" and not "<".
  auto add_cue = [&](std::string cue_text, std::uint64_t start, std::uint64_t end) {
    if (trim(cue_text).empty()) return;
    if (vtt) {
      replace_all(cue_text, "&lt;", "<");
      replace_all(cue_text, "&gt;", ">");
      replace_all(cue_text, "&nbsp;", "\u00A0");
      replace_all(cue_text, "&lrm;", "\u200E");
      replace_all(cue_text, "&rlm;", "\u200F");
      replace_all(cue_text, "&amp;", "&");
    }
    cues.push_back(SubtitleCue{std::move(cue_text), start, end});
  };
  // In WebVTT any line holding "-->" ends the cue text (the format's parsing rules). In SRT a
  // "-->" line that does not read as a timing line ends the cue before it only when it is a
  // damaged timing line, with a time before the arrow; "10 --> 20 points" and "then --> now" stay
  // the cue's text, as FFmpeg reads them.
  auto ends_cue = [&](std::string_view line) { return vtt || looks_like_time(trim(line.substr(0, line.find("-->")))); };
  for (const auto& block : blocks) {
    // Writers often leave out the blank line between cues: a line that reads as a
    // timing line starts the next cue, as the WebVTT parsing rules say, and in SRT
    // the bare number right before it is that cue's index, not text. A timing line
    // with a typo loses only the lines up to the next good one, not the whole block.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> times;
    std::size_t first = 0;
    // `k` runs one past the end so that the last cue of the block is flushed.
    for (std::size_t k = 0; k <= block.size(); ++k) {
      std::optional<std::pair<std::uint64_t, std::uint64_t>> next;
      const bool end = k == block.size();
      if (!end) {
        if (block[k].find("-->") == std::string_view::npos) continue;
        next = parse_timing_line(block[k]);
        // Inside a cue, a "-->" line that fails to parse stays as text, unless `ends_cue` says it
        // ends the cue. Lines before the block's first timing line are never kept.
        if (!next && times && !ends_cue(block[k])) continue;
      }
      if (times) {
        std::size_t last = k;
        // In SRT, a number line right before the next timing line is that cue's index and is left
        // out of the text. This is not done at the end of the block.
        if (!end && !vtt && last > first && is_cue_number(block[last - 1])) --last;
        std::string cue_text;
        for (std::size_t t = first; t < last; ++t) {
          if (t > first) cue_text += '\n';
          cue_text.append(block[t]);
        }
        add_cue(std::move(cue_text), times->first, times->second);
      }
      // After a damaged timing line `next` is empty, so the lines that follow are dropped until a
      // good timing line appears.
      times = next;
      first = k + 1;
    }
  }
  return cues;
}

// Fails only when no cue was found, and then returns the fixed no-subtitles message.
std::expected<std::string, std::string> convert_subtitles(std::string_view bytes, SubtitleFormat target) {
  Decoded decoded = decode_input(bytes);
  std::string& text = decoded.text;

  std::size_t bom = 0;
  while (text.compare(bom, 3, "\xEF\xBB\xBF") == 0) bom += 3;
  text.erase(0, bom);
  // "\r\n" is replaced first so that it becomes one newline; a lone '\r' then becomes '\n' as
  // well.
  replace_all(text, "\r\n", "\n");
  for (char& c : text) {
    if (c == '\r') c = '\n';
  }

  std::vector<SubtitleCue> cues = parse_subtitle_cues(text);
  if (cues.empty()) return std::unexpected(std::string(kNoSubtitlesMessage));

  std::string out;
  switch (target) {
    case SubtitleFormat::Srt: {
      std::size_t n = 0;
      for (const auto& cue : cues) {
        // Cues are numbered afresh from 1, whatever their indexes were in the input.
        out += fmt::format("{}\n{} --> {}\n{}\n\n", ++n, format_timestamp(cue.start, ','),
                           format_timestamp(cue.end, ','), clean_cue_text(cue.text, true));
      }
      break;
    }
    case SubtitleFormat::Vtt:
      out = "WEBVTT\n\n";
      for (const auto& cue : cues) {
        out += fmt::format("{} --> {}\n{}\n\n", format_timestamp(cue.start, '.'),
                           format_timestamp(cue.end, '.'), escape_vtt(clean_cue_text(cue.text, true)));
      }
      break;
    case SubtitleFormat::Txt: {
      // Basic tags are removed here too. A line equal to the last one written is skipped, even
      // across cues, so text repeated in back-to-back cues appears once. Empty lines are skipped.
      std::string last;
      bool have_last = false;
      for (const auto& cue : cues) {
        std::string cleaned = clean_cue_text(cue.text, false);
        std::string_view rest = cleaned;
        while (true) {
          std::size_t nl = rest.find('\n');
          std::string_view line = trim(rest.substr(0, nl));
          if (!line.empty() && !(have_last && line == last)) {
            out.append(line);
            out += '\n';
            last.assign(line);
            have_last = true;
          }
          if (nl == std::string_view::npos) break;
          rest = rest.substr(nl + 1);
        }
      }
      break;
    }
  }
  // Output keeps the single-byte encoding when the input had it.
  if (decoded.single_byte) return to_single_byte(out);
  return out;
}

}  // namespace pellucora_engine
