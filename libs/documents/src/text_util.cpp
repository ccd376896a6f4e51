/*
 * Trims Unicode whitespace from either end of UTF-8 text, and turns raw bytes into well-formed
 * UTF-8. The readers use the trims on lines and cells, and run every input through the decoder
 * first.
 */
#include "text_util.hpp"

#include "pellucora/containers/xml.hpp"
#include "pellucora/documents/read.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_documents {

namespace detail {

using pellucora_platform::is_unicode_space;

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!is_unicode_space(pellucora_platform::next_code_point(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    if (!is_unicode_space(pellucora_platform::next_code_point(s, next))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

}  // namespace detail

// Apart from platform's lossy_utf8 on purpose: one U+FFFD per maximal ill-formed subpart, not per byte.
std::string decode_text(std::string_view bytes) {
  // A leading UTF-8 byte order mark is dropped, not decoded.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && s[run] < 0x80) ++run;
    out.append(bytes.substr(i, run - i));
    i = run;
    if (i >= n) break;
    const unsigned char c = s[i];
    // Each maximal ill-formed subpart becomes one U+FFFD, as the Unicode standard recommends.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // Narrowing the second byte's range rules out overlong forms after E0 and F0, surrogates
      // after ED, and values past U+10FFFF after F4.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Bytes 80–C1 and F5–FF never start a sequence, so each becomes its own U+FFFD.
      out.append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    std::size_t k = 1;
    bool ok = true;
    for (; k <= need; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      const unsigned char d = s[i + k];
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (d < l || d > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips the lead byte and any continuation bytes that were valid. For E2 82 41, k stops at
      // 2, so E2 82 become one U+FFFD and 41 is read next as ASCII.
      i += k;
    }
  }
  return out;
}

}  // namespace pellucora_documents
