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

/// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

}  // namespace pellucora_documents::detail
