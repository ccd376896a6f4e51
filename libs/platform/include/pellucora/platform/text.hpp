#pragma once
/// Text helpers shared by every library: UTF-8 checks, lossy decoding of bytes
/// that come from files, names and tool output, and cuts that count code points.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellucora_platform {

/// True when the bytes form valid UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// The byte offset of the first sequence in `bytes` that is not UTF-8 (as
/// `is_valid_utf8` judges it), or -1 when it is all UTF-8.
std::int64_t first_invalid_utf8(std::string_view bytes);

/// The length of the valid UTF-8 sequence that starts at byte `i` (1 for
/// ASCII), or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

/// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// The code point that starts at `i`, moving `i` past it; a malformed or
/// cut sequence gives U+FFFD and moves one byte.
char32_t next_code_point(std::string_view utf8, std::size_t& i);

/// Writes the UTF-8 form of `c` to `out` (room for four bytes), giving its
/// length. Callers pass scalar values; nothing is checked or replaced.
std::size_t encode_utf8(char32_t c, char* out);

/// Appends the UTF-8 form of `c`, as `encode_utf8` writes it.
void append_utf8(std::string& out, char32_t c);

/// True for the characters Unicode calls white space (tab to carriage return,
/// space, U+0085, no-break spaces, the U+2000 spaces, line and paragraph
/// separators, U+3000).
bool is_unicode_space(char32_t c);

/// Number of code points in valid UTF-8 text (each invalid byte counts as one).
std::size_t count_code_points(std::string_view text);

/// The text itself when it has at most `max_chars` code points; otherwise its
/// first `max_chars - 1` code points followed by "…". Never splits a sequence.
std::string cut_with_ellipsis(std::string_view text, std::size_t max_chars);

/// Code points of a value that a message quotes back (a name, a key, a path).
inline constexpr std::size_t kEchoChars = 256;

/// A value as a message quotes it back: as `lossy_utf8` shows it, cut by
/// `cut_with_ellipsis` to `kEchoChars`, so a hostile megabyte-long argument
/// never makes a megabyte-long message. Reads only the start of the value.
std::string echo_value(std::string_view value);

/// The message with each value it quotes between backticks cut as
/// `echo_value` cuts it: the last guard of a message made of values the
/// program was given, wherever they were put in.
std::string cut_quoted_values(std::string_view message);

/// The first `max_chars` code points of the text, never splitting a sequence.
std::string_view first_code_points(std::string_view text, std::size_t max_chars);

/// Terminal columns of one code point, as the C library's UTF-8 table gives
/// them: 2 for wide and full-width characters, 0 for combining marks and
/// other zero-width ones, 1 otherwise (also for control characters and when no
/// UTF-8 table is installed).
std::size_t code_point_width(char32_t c);

/// Terminal columns of UTF-8 text: the sum of `code_point_width`.
std::size_t display_width(std::string_view text);

/// The longest start of the text that fills at most `max_columns` columns,
/// never splitting a sequence; marks of zero width after the last character
/// stay with it.
std::string_view first_columns(std::string_view text, std::size_t max_columns);

/// ASCII-only lower-casing: only A to Z change.
std::string ascii_lower(std::string_view text);

/// Trims ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
std::string_view trim_ascii(std::string_view text);

/// The lines of a program's output: split at line feeds, a carriage return
/// before a line feed dropped, no empty last line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

/// Shortest text that reads back as the same double ("1", "0.5", "1e+100");
/// "NaN", "inf" and "-inf" for the numbers without digits.
std::string shortest_double(double value);

/// Shortest text that reads back as the same float, printed from the float
/// itself; "NaN", "inf" and "-inf" as `shortest_double`.
std::string shortest_float(float value);

/// How `decimal_text` lays out the shortest digits of a number.
enum class DecimalForm : std::uint8_t {
  Plain,         ///< never an exponent, whole numbers bare, "-0" as "0": "120", "2.5", "0.0001"
  WithFraction,  ///< whole numbers with ".0", an exponent below 1e-5 and from 1e16: "120.0", "1.5e-7", "1e16"
};

/// The shortest digits that read back as the same double, laid out as `form`
/// says; "NaN", "inf" and "-inf" for the numbers without digits.
std::string decimal_text(double value, DecimalForm form);

}  // namespace pellucora_platform
