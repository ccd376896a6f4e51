#include "pdf_raw_objects.hpp"

#include <qpdf/QPDFXRefEntry.hh>

#include <fmt/format.h>

#include <algorithm>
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

/// What a reader takes: only what holds no reference (copied as stored); any
/// well-formed value, to find a dictionary's entries; or what the writer would write
/// the same way from the object model (no strings: those it writes in its own form).
enum class Mode { kPlain, kScan, kRewrite };

/// A strict reader of one stored object: it accepts only what it can vouch for and
/// says no to the rest, which the object model then reads (and repairs) as always.
class Reader {
 public:
  Reader(std::string_view s, std::size_t at, Mode mode = Mode::kPlain) : s_(s), i_(at), mode_(mode) {}

  std::optional<PlainObject> object(Key k) {
    if (!header(k)) return std::nullopt;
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

  /// The entries of the dictionary starting here, in stored order; none when one
  /// is not read as `mode` says, or a name comes twice.
  std::optional<std::vector<StoredEntry>> entries() {
    skip_space();
    if (!(peek('<') && peek_at(1, '<'))) return std::nullopt;
    i_ += 2;
    std::vector<StoredEntry> found;
    for (;;) {
      skip_space();
      if (peek('>')) {
        if (!peek_at(1, '>')) return std::nullopt;
        i_ += 2;
        break;
      }
      if (!peek('/')) return std::nullopt;
      std::string_view key;
      if (!name(key)) return std::nullopt;
      skip_space();
      const std::size_t at = i_;
      if (!value(1)) return std::nullopt;
      found.push_back({key, s_.substr(at, i_ - at)});
    }
    // The object model keeps the last of two equal names; which one a reader takes is
    // not for this reader to guess.
    std::vector<std::string_view> names;
    names.reserve(found.size());
    for (const auto& e : found) names.push_back(e.key);
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) return std::nullopt;
    return found;
  }

  /// Whether a value as `mode` says starts here; moves past it.
  bool check_value() { return value(1); }

  /// Whether only white space and "endobj" follow.
  bool at_end_of_object() {
    skip_space();
    return keyword("endobj");
  }

  /// Checks "n g obj" for `k` and moves past it.
  bool header(Key k) {
    std::int64_t number = 0, generation = 0;
    skip_space();
    if (!integer(number)) return false;
    if (!skip_space() || !integer(generation)) return false;
    if (!skip_space() || !keyword("obj")) return false;
    if (number <= 0 || generation < 0 || number > 0x7fffffff || generation > 0xffff) return false;
    if (key_of(QPDFObjGen(static_cast<int>(number), static_cast<int>(generation))) != k) return false;
    skip_space();
    return true;
  }

  /// Writes the value starting here as the writer writes it; each reference is left
  /// out and listed in `refs`. The caller has checked the value in this mode.
  /// A stream's dictionary leaves out its `Length` for `stream_length`, put last.
  void rewrite(std::string& out, std::vector<RefSlot>& refs, std::optional<std::size_t> stream_length = {}) {
    const char c = s_[i_];
    if (c == '<') {
      auto listed = entries();
      std::sort(listed->begin(), listed->end(),
                [](const StoredEntry& a, const StoredEntry& b) { return a.key < b.key; });
      out.append("<<");
      for (const auto& e : *listed) {
        // An entry whose value is null is the same as none.
        if (e.value == "null" || (stream_length && e.key == "Length")) continue;
        out.push_back('/');
        out.append(e.key);
        out.push_back(' ');
        Reader(s_, static_cast<std::size_t>(e.value.data() - s_.data()), mode_).rewrite(out, refs);
      }
      if (stream_length) {
        out.append("/Length ");
        const fmt::format_int text(*stream_length);
        out.append(text.data(), text.size());
      }
      out.append(">>");
      return;
    }
    if (c == '[') {
      ++i_;
      out.push_back('[');
      for (bool first = true;; first = false) {
        skip_space();
        if (peek(']')) {
          ++i_;
          out.push_back(']');
          return;
        }
        if (!first) out.push_back(' ');
        rewrite(out, refs);
      }
    }
    if (c == '/') {
      std::string_view n;
      name(n);
      out.push_back('/');
      out.append(n);
      return;
    }
    if (c == '+' || c == '-' || c == '.' || is_digit(c)) {
      const std::size_t from = i_;
      bool whole = false;
      std::int64_t v = 0;
      number(whole, v);
      if (int target = 0; whole && reference(target)) {
        refs.push_back({out.size(), target});
        return;
      }
      if (whole) {
        const fmt::format_int text(v);
        out.append(text.data(), text.size());
      } else {
        out.append(s_.substr(from, i_ - from));
      }
      return;
    }
    for (std::string_view word : {"true", "false", "null"}) {
      if (keyword(word)) {
        out.append(word);
        return;
      }
    }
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

  /// After a whole number: " g R" makes it a reference to that object, which is
  /// taken only when the generation is 0. Moves past it when it is one.
  bool reference(int& target) {
    if (mode_ == Mode::kPlain) return false;
    const std::size_t number_end = i_;
    const std::string_view whole = s_.substr(0, number_end);
    std::size_t from = number_end;
    while (from > 0 && is_digit(whole[from - 1])) --from;
    std::int64_t generation = -1;
    if (skip_space() && integer(generation) && skip_space() && keyword("R")) {
      std::int64_t number = 0;
      for (std::size_t j = from; j < number_end; ++j) number = number * 10 + (s_[j] - '0');
      // A sign makes no reference to the object model either.
      const bool signed_number = from > 0 && (s_[from - 1] == '+' || s_[from - 1] == '-' || s_[from - 1] == '.');
      if (!signed_number && generation == 0 && number > 0 && number <= 0x7fffffff) {
        target = static_cast<int>(number);
        return true;
      }
      bad_reference_ = true;
    }
    i_ = number_end;
    return false;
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

  /// A name without "#" escapes (a PDF 1.0 file reads "#" as itself) and, unless
  /// scanning, none that makes a page-tree node or the file's own structure.
  bool name(std::string_view& out) {
    ++i_;  // the slash
    const std::size_t from = i_;
    while (i_ < s_.size() && is_regular(s_[i_])) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '#' || c < 33 || c > 126) return false;
      ++i_;
    }
    out = s_.substr(from, i_ - from);
    return mode_ == Mode::kScan || (out != "Page" && out != "Pages" && out != "XRef" && out != "ObjStm");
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
    // The writer gives strings in the object model's own form.
    if (c == '(') return mode_ != Mode::kRewrite && literal_string();
    if (c == '<') {
      if (!peek_at(1, '<')) return mode_ != Mode::kRewrite && hex_string();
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
        if (mode_ == Mode::kPlain && keyword("null")) return false;
        if (!value(depth + 1)) return false;
      }
    }
    if (c == '+' || c == '-' || c == '.' || is_digit(c)) {
      bool whole = false;
      std::int64_t v = 0;
      if (!number(whole, v)) return false;
      int target = 0;
      if (whole && reference(target)) return true;
      return !bad_reference_;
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
      // A filter kept elsewhere ("/Filter 9 0 R") is the object model's to read.
      has_filter_ = text != "null" && (text.front() == '/' || text.front() == '[');
    } else if (key == "F" || key == "FFilter" || key == "FDecodeParms") {
      has_external_ = true;
    }
  }

  std::string_view s_;
  std::size_t i_;
  Mode mode_;
  bool top_dict_ = false;
  bool has_filter_ = false;
  bool has_external_ = false;
  bool bad_reference_ = false;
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

namespace pellucora_pdf {

std::optional<RewrittenObject> rewrite_stored_object(std::string_view bytes, std::size_t at, Key k) {
  if (at >= bytes.size()) return std::nullopt;
  Reader check(bytes, at, Mode::kRewrite);
  auto stored = check.object(k);
  if (!stored || (stored->value.front() != '<' && stored->value.front() != '[')) return std::nullopt;
  RewrittenObject out;
  Reader(bytes, static_cast<std::size_t>(stored->value.data() - bytes.data()), Mode::kRewrite)
      .rewrite(out.value, out.refs, stored->stream ? std::optional(stored->data.size()) : std::nullopt);
  out.data = stored->data;
  out.stream = stored->stream;
  return out;
}

std::optional<std::vector<StoredEntry>> stored_dictionary(std::string_view bytes, std::size_t at, Key k) {
  if (at >= bytes.size()) return std::nullopt;
  Reader r(bytes, at, Mode::kScan);
  if (!r.header(k)) return std::nullopt;
  auto entries = r.entries();
  if (!entries || !r.at_end_of_object()) return std::nullopt;
  return entries;
}

std::optional<std::vector<StoredEntry>> stored_entries_at(std::string_view bytes, std::size_t at) {
  if (at >= bytes.size()) return std::nullopt;
  return Reader(bytes, at, Mode::kScan).entries();
}

bool rewrite_value(std::string_view bytes, std::string_view value, std::string& out, std::vector<RefSlot>& refs) {
  const auto at = static_cast<std::size_t>(value.data() - bytes.data());
  Reader check(bytes, at, Mode::kRewrite);
  if (!check.check_value()) return false;
  Reader(bytes, at, Mode::kRewrite).rewrite(out, refs);
  return true;
}

std::optional<int> reference_to(std::string_view bytes, std::string_view value) {
  std::vector<RefSlot> refs;
  std::string text;
  const auto at = static_cast<std::size_t>(value.data() - bytes.data());
  Reader check(bytes, at, Mode::kScan);
  if (value.empty() || !is_digit(value.front()) || !check.check_value()) return std::nullopt;
  Reader(bytes, at, Mode::kScan).rewrite(text, refs);
  if (refs.size() != 1 || !text.empty()) return std::nullopt;
  return refs.front().number;
}

}  // namespace pellucora_pdf
