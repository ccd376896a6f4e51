#pragma once
/// Documents laid out as PDF: A4 pages, one column, greedy word wrapping by
/// measured glyph advances, headings, list markers and ruled tables, with four
/// faces of one system font family embedded as subsets.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "pellucora/documents/model.hpp"

namespace pellucora_documents {

/// The PDF bytes of the blocks, or a failure message.
std::expected<std::vector<std::uint8_t>, std::string> write_text_pdf(const std::vector<DocBlock>& blocks);

}  // namespace pellucora_documents
