#pragma once
// Shaping one run of a laid-out paragraph, shared by the picture text and the PDF writer.
#include <hb.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pellucora_draw::detail {

/// Fills the buffer with characters [start, end) of the paragraph (the characters around them as context,
/// so letters join across runs) and shapes them with the run's script, direction and language. Glyph
/// clusters are character indices into the paragraph.
void shape_run(hb_font_t* font, hb_buffer_t* buffer, std::u32string_view paragraph, std::size_t start, std::size_t end,
               std::uint32_t script, bool right_to_left);

}  // namespace pellucora_draw::detail
