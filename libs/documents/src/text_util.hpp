#pragma once
// Small UTF-8 helpers shared by the readers and writers.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "pellucora/documents/model.hpp"

namespace pellucora_documents::detail {

/// The RTF reader, failing with `document_text_message()` where its text outgrows a document.
std::expected<Document, std::string> read_rtf_within_limit(std::string_view bytes);

/// The length of the UTF-8 sequence a lead byte starts (1 for ASCII and for stray bytes).
inline std::size_t utf8_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

/// Decodes the character at `i` of valid UTF-8 text.
char32_t utf8_at(std::string_view s, std::size_t i, std::size_t* len);

/// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

}  // namespace pellucora_documents::detail
