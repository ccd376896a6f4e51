#pragma once
/// Text helpers shared by every library: UTF-8 checks, lossy decoding of bytes
/// that come from files, names and tool output, and cuts that count code points.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pellucora_platform {

/// True when the bytes form valid UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// Number of code points in valid UTF-8 text (each invalid byte counts as one).
std::size_t count_code_points(std::string_view text);

/// The text itself when it has at most `max_chars` code points; otherwise its
/// first `max_chars - 1` code points followed by "…". Never splits a sequence.
std::string cut_with_ellipsis(std::string_view text, std::size_t max_chars);

/// The first `max_chars` code points of the text, never splitting a sequence.
std::string_view first_code_points(std::string_view text, std::size_t max_chars);

/// ASCII-only lower-casing: only A to Z change.
std::string ascii_lower(std::string_view text);

/// Trims ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
std::string_view trim_ascii(std::string_view text);

/// The lines of a program's output: split at line feeds, a carriage return
/// before a line feed dropped, no empty last line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

/// Shortest text that reads back as the same double ("1", "0.5", "1e+100").
std::string shortest_double(double value);

/// Shortest text that reads back as the same float, printed from the float itself.
std::string shortest_float(float value);

}  // namespace pellucora_platform
