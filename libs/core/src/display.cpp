/*
 * Turns paths and messages into text that is safe to show in a terminal. display_path gives lossy
 * UTF-8 text of a path after dropping a leading "." component. printed_name passes plain text
 * through unchanged and otherwise writes a $'...' form with backslash escapes. printed_path
 * applies printed_name to the same shortened path bytes. printed_message escapes only the parts of
 * a message that need it, span by span. Each of them judges plainness one sequence at a time
 * through plain_sequence.
 */
#include "pellucora/core/display.hpp"

#include <algorithm>

#include "pellucora/platform/text.hpp"

namespace pellucora_core {

namespace fs = std::filesystem;

namespace {

// The path without a leading "." component, as bytes.
std::string shown_bytes(const fs::path& path) {
  auto it = path.begin();
  if (it != path.end() && *it == ".") {
    fs::path rest;
    for (++it; it != path.end(); ++it) rest /= *it;
    // If the path is only ".", rest stays empty and the original is returned; "./a/b" gives "a/b".
    if (!rest.empty()) return rest.native();
  }
  return path.native();
}

// Length of the valid UTF-8 sequence at `s[i]` that is not a control
// character (C1 included); 0 for anything else.
std::size_t plain_sequence(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c < 0xC2 || c > 0xF4) return 0;
  // The lead byte picks the length: 0xC2..0xDF gives 2, 0xE0..0xEF gives 3, 0xF0..0xF4 gives 4.
  // is_valid_utf8 then checks the continuation bytes.
  const std::size_t n = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (s.size() - i < n || !pellucora_platform::is_valid_utf8(s.substr(i, n))) return 0;
  // "\xC2\x85" is valid UTF-8 but a C1 control, so it is rejected like an invalid byte.
  if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return 0;  // U+0080..U+009F
  return n;
}

// Whether the text holds nothing that `printed_name` would escape.
bool is_plain_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = plain_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string display_path(const fs::path& path) { return pellucora_platform::lossy_utf8(shown_bytes(path)); }

std::string printed_name(std::string_view s) {
  // Text that already starts with "$'" is escaped even when plain, so it cannot be mistaken for an
  // escaped form.
  bool plain = !s.starts_with("$'");
  for (std::size_t i = 0; plain && i < s.size();) {
    const std::size_t n = plain_sequence(s, i);
    if (n == 0) plain = false;
    i += n;
  }
  if (plain) return std::string(s);
  std::string out = "$'";
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (const std::size_t n = plain_sequence(s, i); n > 0) {
      // Inside the quotes, backslash and quote are the only plain characters that need a
      // backslash.
      if (c == '\\' || c == '\'') out.push_back('\\');
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        const auto b = static_cast<unsigned char>(c);
        out += "\\x";
        // Byte 0x1B becomes "\x1b". An invalid sequence is escaped byte by byte, because i
        // advances by one.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      }
    }
    ++i;
  }
  out += "'";
  return out;
}

std::string printed_path(const fs::path& path) { return printed_name(shown_bytes(path)); }

std::string printed_message(std::string_view message) {
  if (is_plain_text(message)) return std::string(message);
  std::string out;
  auto put = [&](std::string_view text) {
    if (is_plain_text(text)) out.append(text);
    else out += printed_name(text);
  };
  std::size_t at = 0;
  while (at < message.size()) {
    const std::size_t open = message.find('`', at);
    // An unmatched backtick ends the scan, and the rest, lone backtick included, goes through put.
    const std::size_t close = open == std::string_view::npos ? open : message.find('`', open + 1);
    if (close == std::string_view::npos) break;
    put(message.substr(at, open - at));
    const std::string_view quoted = message.substr(open + 1, close - open - 1);
    // A plain quoted span keeps its backticks. Otherwise the backticks are dropped and the $'...'
    // form stands in their place, so "`a\nb`" becomes "$'a\nb'".
    if (is_plain_text(quoted)) out.append(message.substr(open, close + 1 - open));
    else out += printed_name(quoted);
    at = close + 1;
  }
  // Handles what follows the last closing backtick, or the whole tail if the loop stopped early.
  put(message.substr(std::min(at, message.size())));
  return out;
}

}  // namespace pellucora_core
