#pragma once
/// Numbers written out as a language writes them: "one", "first", "1st".
#include <cstdint>
#include <string>
#include <string_view>

namespace pellucora_draw {

enum class NumberWords : std::uint8_t {
  Cardinal,       ///< "one", "twenty-one"
  Ordinal,        ///< "first", "twenty-first"
  OrdinalDigits,  ///< "1st", "21st" (German "1.")
};

/// `n` in `language` (a tag as documents give it: "en-US", "de-DE"; English when empty or unknown), as
/// ICU's rule-based number format writes it, its first letter a capital when `capital`. Empty when
/// ICU has no such rules.
std::string number_words(std::uint32_t n, NumberWords kind, std::string_view language, bool capital = false);

}  // namespace pellucora_draw
