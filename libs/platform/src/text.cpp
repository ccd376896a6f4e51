/*
 * Decodes, validates, measures and cuts UTF-8 text, and writes numbers as text. Every function
 * that walks text steps one byte past anything invalid, so counts, cuts and lossy copies agree on
 * their units. Column widths come from wcwidth under a UTF-8 character table that is opened once
 * and switched in for the calling thread only. The number functions give NaN one spelling and lay
 * out the shortest digits.
 */
#include "pellucora/platform/text.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include <locale.h>
#include <wchar.h>

namespace pellucora_platform {

// i must be below s.size() and is moved past the code point read. A bad, truncated or out-of-range
// sequence gives U+FFFD and moves i by one byte only, so the next call starts again on the
// following byte. The min check catches overlong forms, such as C0 80, which decodes to 0.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t c = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  }
  bool ok = len != 0 && i + len <= s.size();
  for (std::size_t k = 1; ok && k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) ok = false;
    c = (c << 6) | (b & 0x3F);
  }
  if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return U'\uFFFD';
  }
  i += len;
  return c;
}
// out needs room for four bytes, and c is not range-checked. Example: U+00E9 is below 0x800 and
// becomes C3 A9.
std::size_t encode_utf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  out.append(buf, encode_utf8(c, buf));
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Returns the length of the well-formed sequence at i, or 0. Leads outside C2 to F4 are refused at
// once. The checks after the loop catch overlong forms, out-of-range values and surrogates, such
// as ED A0 80, which decodes to 0xD800.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}

// Returns the byte offset where the first invalid sequence starts, or -1 when there is none.
std::int64_t first_invalid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      // memcpy reads the eight bytes at any alignment. A high bit in any of them stops the fast
      // path at that block.
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) return static_cast<std::int64_t>(i);
    i += len;
  }
  return -1;
}

bool is_valid_utf8(std::string_view bytes) { return first_invalid_utf8(bytes) < 0; }

// Each byte that starts no valid sequence becomes one replacement on its own, so a three-byte
// sequence cut off after two bytes gives two replacements.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Counts the same units lossy_utf8 emits, one per valid sequence and one per invalid byte, so the
// count equals that of its output.
std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const std::size_t n = utf8_sequence_length(text, i);
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string_view first_code_points(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < max_chars; ++count) {
    const std::size_t n = utf8_sequence_length(text, i);
    i += n == 0 ? 1 : n;
  }
  return text.substr(0, i);
}

// Keeps max_chars - 1 units and appends the mark, so the result holds exactly max_chars. Example:
// seven code points with max_chars 5 give four plus the mark. With 0, not even the mark fits.
std::string cut_with_ellipsis(std::string_view text, std::size_t max_chars) {
  if (count_code_points(text) <= max_chars) return std::string(text);
  if (max_chars == 0) return {};
  std::string out(first_code_points(text, max_chars - 1));
  out += "\xE2\x80\xA6";
  return out;
}

// A longer value's slice of 4 * (kEchoChars + 1) bytes still holds at least kEchoChars + 1 units,
// so the cut always happens. Any sequence split at the slice's end also lies beyond the kEchoChars
// - 1 units kept.
std::string echo_value(std::string_view value) {
  // A code point takes at most four bytes: what lies beyond is cut anyway.
  return cut_with_ellipsis(lossy_utf8(value.substr(0, 4 * (kEchoChars + 1))), kEchoChars);
}

// Shortens each backtick-quoted span with echo_value and copies the rest. The size test counts
// bytes, so a span of at most kEchoChars bytes stays as it is, even when invalid. An unpaired
// backtick and what follows it are copied unchanged.
std::string cut_quoted_values(std::string_view message) {
  std::string out;
  std::size_t at = 0;
  while (at < message.size()) {
    const std::size_t open = message.find('`', at);
    const std::size_t close = open == std::string_view::npos ? open : message.find('`', open + 1);
    if (close == std::string_view::npos) break;
    out.append(message.substr(at, open + 1 - at));
    const std::string_view quoted = message.substr(open + 1, close - open - 1);
    // Short values stay as they are, bytes and all.
    if (quoted.size() <= kEchoChars) out.append(quoted);
    else out += echo_value(quoted);
    out.push_back('`');
    at = close + 1;
  }
  out.append(message.substr(std::min(at, message.size())));
  return out;
}

namespace {

// The C library's character table for UTF-8, apart from the process's own
// locale (which the program never changes); none when it is not installed.
locale_t utf8_ctype() {
  static const locale_t table = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return table;
}

}  // namespace

// Code points below 0x7F count one without a lookup. So does everything when no table could be
// opened, and any code point that wcwidth rates -1.
std::size_t code_point_width(char32_t c) {
  if (c < 0x7F) return 1;
  const locale_t table = utf8_ctype();
  if (!table) return 1;
  // uselocale affects only the calling thread, and the old locale is put back at once, so no other
  // thread sees the switch.
  const locale_t before = ::uselocale(table);
  const int w = ::wcwidth(static_cast<wchar_t>(c));
  ::uselocale(before);
  return w < 0 ? 1 : static_cast<std::size_t>(w);
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) width += code_point_width(next_code_point(text, i));
  return width;
}

// next is a copy, so a code point that would overflow is not taken. Example: "ab" then a
// two-column character with max_columns 3: 1 + 1 = 2, then 2 + 2 > 3, so "ab" is returned.
std::string_view first_columns(std::string_view text, std::size_t max_columns) {
  std::size_t width = 0, i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    const std::size_t w = code_point_width(next_code_point(text, next));
    if (width + w > max_columns) break;
    width += w;
    i = next;
  }
  return text.substr(0, i);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
}

// A trailing newline adds no empty last line, and a carriage return is dropped only before a
// newline: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string shortest_double(double value) {
  // One spelling everywhere a number is shown: to_chars would write "nan" or "-nan".
  if (std::isnan(value)) return "NaN";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string shortest_float(float value) {
  if (std::isnan(value)) return "NaN";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

// Plain writes integers without a fraction. WithFraction always shows one, or uses the exponent
// form outside exponents -5 to 15. Example: 1200 is "1.2e+03", with digits "12" and exponent 3,
// giving "1200" or "1200.0".
std::string decimal_text(double value, DecimalForm form) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits come from the scientific form ("-1.5e-07"), then are laid out again.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  const std::string sci(buffer, end);
  const auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // Example: -1.5e-07 gives "-1.5e-7", with no plus sign or padding in the exponent.
  if (form == DecimalForm::WithFraction && (exponent < -5 || exponent >= 16)) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exponent);
  }
  std::string out;
  if (exponent < 0) {
    // Exponent -7 puts six zeros after the point, so Plain gives "-0.00000015".
    out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0');
      if (form == DecimalForm::WithFraction) out += ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  // -0.0 yields "0" here. Only Plain drops its sign, so WithFraction gives "-0.0".
  if (form == DecimalForm::Plain && out == "0") sign.clear();
  return sign + out;
}

}  // namespace pellucora_platform
