#include "pellucora/draw/number_words.hpp"

#include <unicode/uchar.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

namespace pellucora_draw {

namespace {

struct CloseFormat {
  void operator()(UNumberFormat* f) const { unum_close(f); }
};

}  // namespace

std::string number_words(std::uint32_t n, NumberWords kind, std::string_view language, bool capital) {
  // ICU names locales with "_"; a document's tag may be anything, so it is kept to letters.
  std::string locale;
  for (char c : language.substr(0, 32)) {
    if (c == '-') c = '_';
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) break;
    locale += c;
  }
  if (locale.empty()) locale = "en";
  // Opening a format loads its rules: a list's labels are made with the one opened last, per thread.
  struct Opened {
    std::string locale;
    NumberWords kind = NumberWords::Cardinal;
    std::unique_ptr<UNumberFormat, CloseFormat> format;
    bool usable = false;
  };
  thread_local Opened opened;
  UErrorCode status = U_ZERO_ERROR;
  if (!opened.format || opened.locale != locale || opened.kind != kind) {
    opened.locale = locale;
    opened.kind = kind;
    opened.format.reset(unum_open(kind == NumberWords::OrdinalDigits ? UNUM_ORDINAL : UNUM_SPELLOUT, nullptr, 0,
                                  locale.c_str(), nullptr, &status));
    opened.usable = U_SUCCESS(status) && opened.format;
    if (opened.usable && kind == NumberWords::Ordinal) {
      // Languages whose ordinals agree with a gender (French, Spanish, Russian, Hebrew...) have no
      // plain rule set, only one per gender: a list counts in the masculine, as office suites show
      // it. A language with neither has no spelled-out ordinals: its words are not ordinals.
      static constexpr const UChar* kOrdinalRules[] = {u"%spellout-ordinal", u"%spellout-ordinal-masculine"};
      opened.usable = false;
      for (const UChar* rules : kOrdinalRules) {
        status = U_ZERO_ERROR;
        unum_setTextAttribute(opened.format.get(), UNUM_DEFAULT_RULESET, rules, -1, &status);
        if (U_SUCCESS(status)) {
          opened.usable = true;
          break;
        }
      }
    }
  }
  if (!opened.usable) return {};
  status = U_ZERO_ERROR;
  std::array<UChar, 256> units{};
  int32_t length =
      unum_formatInt64(opened.format.get(), static_cast<int64_t>(n), units.data(), units.size(), nullptr, &status);
  if (U_FAILURE(status) || length <= 0 || length >= static_cast<int32_t>(units.size())) return {};
  // Some languages' rules mark where a long word may be hyphenated (German "ein\u00ADund\u00ADzwanzig");
  // a label is never hyphenated, and office suites show it without them.
  length = static_cast<int32_t>(std::remove(units.begin(), units.begin() + length, u'\u00AD') - units.begin());
  if (capital) {
    UChar32 first = 0;
    int32_t at = 0;
    U16_NEXT(units.data(), at, length, first);
    const UChar32 upper = u_toupper(first);
    if (upper != first && U16_LENGTH(upper) == at) {
      int32_t put = 0;
      U16_APPEND_UNSAFE(units.data(), put, upper);
    }
  }
  std::array<char, 1024> bytes{};
  int32_t written = 0;
  u_strToUTF8(bytes.data(), bytes.size(), &written, units.data(), length, &status);
  if (U_FAILURE(status) || written >= static_cast<int32_t>(bytes.size())) return {};
  return std::string(bytes.data(), static_cast<std::size_t>(written));
}

}  // namespace pellucora_draw
