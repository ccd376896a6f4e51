#include "pdf_raw_objects.hpp"

#include <qpdf/QPDFXRefEntry.hh>

#include <array>

namespace pellucora_pdf {

namespace {

/// Deeper nesting is left to the object model, which has its own limits.
constexpr int kMaxDepth = 64;

enum CharClass : unsigned char { kRegular, kSpace, kDelimiter };

constexpr std::array<CharClass, 256> kClasses = [] {
  std::array<CharClass, 256> classes{};
  for (unsigned char c : std::string_view(" \n\r\t\f", 5)) classes[c] = kSpace;
  classes[0] = kSpace;
  for (unsigned char c : std::string_view("()<>[]{}/%")) classes[c] = kDelimiter;
  return classes;
}();

bool is_space(char c) { return kClasses[static_cast<unsigned char>(c)] == kSpace; }
bool is_regular(char c) { return kClasses[static_cast<unsigned char>(c)] == kRegular; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

/// A strict reader of one stored object: it accepts only what it can vouch for and
/// says no to the rest, which the object model then reads (and repairs) as always.
class Reader {
 public:
  Reader(std::string_view s, std::size_t at) : s_(s), i_(at) {}

  std::optional<PlainObject> object(Key k) {
    std::int64_t number = 0, generation = 0;
    skip_space();
    if (!integer(number)) return std::nullopt;
    if (!skip_space() || !integer(generation)) return std::nullopt;
    if (!skip_space() || !keyword("obj")) return std::nullopt;
    if (number <= 0 || generation < 0 || number > 0x7fffffff || generation > 0xffff) return std::nullopt;
    if (key_of(QPDFObjGen(static_cast<int>(number), static_cast<int>(generation))) != k) return std::nullopt;
    skip_space();
    const std::size_t start = i_;
    top_dict_ = peek('<') && peek_at(1, '<');
    if (!value(0)) return std::nullopt;
    const std::size_t end = i_;
    skip_space();
    PlainObject plain{s_.substr(start, end - start), {}, false};
    if (keyword("endobj")) return plain;
    if (!top_dict_ || !keyword("stream")) return std::nullopt;
    // The stream's data starts after CR LF or LF; a lone CR is a damaged file's.
    if (peek('\r') && peek_at(1, '\n')) i_ += 2;
    else if (peek('\n')) i_ += 1;
    else return std::nullopt;
    // Unfiltered data is deflated by the writer, and data whose length is not
    // where the dictionary says is found by the object model's repair.
    if (!has_filter_ || has_external_ || length_ < 0) return std::nullopt;
    const auto length = static_cast<std::size_t>(length_);
    if (length > s_.size() - i_) return std::nullopt;
    plain.data = s_.substr(i_, length);
    plain.stream = true;
    i_ += length;
    if (peek('\r')) ++i_;
    if (peek('\n')) ++i_;
    if (!keyword("endstream")) return std::nullopt;
    return plain;
  }

 private:
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool peek_at(std::size_t ahead, char c) const { return i_ + ahead < s_.size() && s_[i_ + ahead] == c; }

  /// Skips white space; false when there was none. A comment ends the reading.
  bool skip_space() {
    const std::size_t from = i_;
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
    return i_ > from;
  }

  bool keyword(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    const std::size_t after = i_ + word.size();
    if (after < s_.size() && is_regular(s_[after])) return false;
    i_ = after;
    return true;
  }

  bool integer(std::int64_t& out) {
    const std::size_t from = i_;
    out = 0;
    while (i_ < s_.size() && is_digit(s_[i_])) {
      if (i_ - from > 10) return false;
      out = out * 10 + (s_[i_] - '0');
      ++i_;
    }
    return i_ > from && (i_ == s_.size() || !is_regular(s_[i_]));
  }

  /// A number as the object model reads one: sign, digits, at most one point.
  bool number(bool& whole, std::int64_t& as_integer) {
    const std::size_t from = i_;
    if (peek('+') || peek('-')) ++i_;
    std::size_t digits = 0, points = 0;
    as_integer = 0;
    while (i_ < s_.size() && (is_digit(s_[i_]) || s_[i_] == '.')) {
      if (s_[i_] == '.') {
        ++points;
      } else {
        ++digits;
        if (points == 0 && digits <= 15) as_integer = as_integer * 10 + (s_[i_] - '0');
      }
      ++i_;
    }
    if (digits == 0 || points > 1 || digits > 15) return false;
    if (i_ < s_.size() && is_regular(s_[i_])) return false;
    whole = points == 0;
    if (s_[from] == '-') as_integer = -as_integer;
    return true;
  }

  /// A name without "#" escapes (a PDF 1.0 file reads "#" as itself), and none that
  /// makes a page-tree node or the file's own structure.
  bool name(std::string_view& out) {
    ++i_;  // the slash
    const std::size_t from = i_;
    while (i_ < s_.size() && is_regular(s_[i_])) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '#' || c < 33 || c > 126) return false;
      ++i_;
    }
    out = s_.substr(from, i_ - from);
    return out != "Page" && out != "Pages" && out != "XRef" && out != "ObjStm";
  }

  bool literal_string() {
    ++i_;
    int depth = 1;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        ++i_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  bool hex_string() {
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '>') return true;
      if (!is_hex(c) && !is_space(c)) return false;
    }
    return false;
  }

  bool value(int depth) {
    if (depth > kMaxDepth || i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '/') {
      std::string_view n;
      return name(n);
    }
    if (c == '(') return literal_string();
    if (c == '<') {
      if (!peek_at(1, '<')) return hex_string();
      i_ += 2;
      for (;;) {
        skip_space();
        if (peek('>')) {
          if (!peek_at(1, '>')) return false;
          i_ += 2;
          return true;
        }
        if (!peek('/')) return false;
        std::string_view key;
        if (!name(key)) return false;
        skip_space();
        const std::size_t at = i_;
        if (!value(depth + 1)) return false;
        if (depth == 0 && top_dict_) note_entry(key, at);
      }
    }
    if (c == '[') {
      ++i_;
      for (;;) {
        skip_space();
        if (peek(']')) {
          ++i_;
          return true;
        }
        // A null in a list is what cutting leaves behind, and lists of form fields
        // are tidied of them: such a list is for the object model.
        if (keyword("null")) return false;
        if (!value(depth + 1)) return false;
      }
    }
    if (c == '+' || c == '-' || c == '.' || is_digit(c)) {
      bool whole = false;
      std::int64_t v = 0;
      return number(whole, v);
    }
    // A reference's "R" is no value here, so an object holding one is refused.
    return keyword("true") || keyword("false") || keyword("null");
  }

  void note_entry(std::string_view key, std::size_t at) {
    const std::string_view text = s_.substr(at, i_ - at);
    if (key == "Length") {
      Reader r(s_, at);
      bool whole = false;
      std::int64_t v = 0;
      length_ = r.number(whole, v) && whole && v >= 0 && r.i_ == i_ ? v : -1;
    } else if (key == "Filter") {
      has_filter_ = text != "null";
    } else if (key == "F" || key == "FFilter" || key == "FDecodeParms") {
      has_external_ = true;
    }
  }

  std::string_view s_;
  std::size_t i_;
  bool top_dict_ = false;
  bool has_filter_ = false;
  bool has_external_ = false;
  std::int64_t length_ = -1;
};

}  // namespace

std::optional<PlainObject> read_plain_object(std::string_view bytes, std::size_t at, Key k) {
  if (at >= bytes.size()) return std::nullopt;
  return Reader(bytes, at).object(k);
}

RawObjects::RawObjects(QPDF& q, std::string_view bytes) : bytes_(bytes) {
  if (q.isEncrypted()) return;
  for (const auto& [og, entry] : q.getXRefTable())
    if (entry.getType() == 1) offsets_.emplace(key_of(og), entry.getOffset());
}

std::optional<PlainObject> RawObjects::plain(Key k) {
  auto [it, added] = checked_.try_emplace(k);
  if (added) {
    auto at = offsets_.find(k);
    if (at != offsets_.end() && at->second >= 0)
      it->second = read_plain_object(bytes_, static_cast<std::size_t>(at->second), k);
  }
  return it->second;
}

}  // namespace pellucora_pdf
