#pragma once
/// Subtitle conversion between SRT, WebVTT and plain text, done by the program itself.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellucora_engine {

/// The target form of a subtitle conversion. The numbers are fixed.
enum class SubtitleFormat : std::uint8_t { Srt = 0, Vtt = 1, Txt = 2 };

/// One cue: its text (lines joined by "\n") and its times in milliseconds.
struct SubtitleCue {
  std::string text;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const SubtitleCue&, const SubtitleCue&) = default;
};

/// The only failure of `convert_subtitles`.
inline constexpr std::string_view kNoSubtitlesMessage = "no subtitles found in this file";

/// Reads the bytes of an SRT or WebVTT file (UTF-8, UTF-16 with a byte-order mark,
/// or single-byte text) and writes them in the target form. Single-byte input
/// gives single-byte output; every other input gives UTF-8 without a byte-order mark.
/// Fails only with `kNoSubtitlesMessage`.
std::expected<std::string, std::string> convert_subtitles(std::string_view bytes, SubtitleFormat target);

/// The cues of an SRT or WebVTT text (already decoded to UTF-8, line feeds only).
std::vector<SubtitleCue> parse_subtitle_cues(std::string_view text);

/// "[hh:]mm:ss,f" or "[hh:]mm:ss.f" with 1 to 3 fraction digits, in milliseconds.
std::optional<std::uint64_t> parse_timestamp(std::string_view text);

/// "hh:mm:ss{sep}mmm", at least two digits for the hours.
std::string format_timestamp(std::uint64_t ms, char separator);

/// The text without markup; keeps <i>, <b>, <u> and their closing tags when asked.
std::string clean_cue_text(std::string_view text, bool keep_basic_tags);

}  // namespace pellucora_engine
