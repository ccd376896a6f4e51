#include "pdf_raw_objects.hpp"

#include <qpdf/QPDFXRefEntry.hh>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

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
bool is_digit(char c) { return is_pdf_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }

/// A name as the writer writes one: delimiters, "#" and bytes outside the printable
/// range as "#xx".
void put_name_bytes(std::string& out, std::string_view name) {
  out.push_back('/');
  for (unsigned char c : name) {
    if (c < 33 || c > 126 || std::string_view("#()<>[]{}/%").find(static_cast<char>(c)) != std::string_view::npos)
      fmt::format_to(std::back_inserter(out), "#{:02x}", c);
    else
      out.push_back(static_cast<char>(c));
  }
}

/// A string as the object model writes it: in hex when it holds control characters
/// or more than a fifth of bytes outside ASCII, else in parentheses with escapes.
void put_string(std::string& out, std::string_view value) {
  std::size_t non_ascii = 0;
  bool hex = false;
  for (char ch : value) {
    if (ch > 126) {
      ++non_ascii;
    } else if (ch >= 32) {
      continue;
    } else if (ch < 0 || ch >= 24) {
      ++non_ascii;
    } else if (!(ch == '\n' || ch == '\r' || ch == '\t' || ch == '\b' || ch == '\f')) {
      hex = true;
      break;
    }
  }
  if (hex || 5 * non_ascii > value.size()) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out.push_back('<');
    for (unsigned char c : value) {
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
    out.push_back('>');
    return;
  }
  out.push_back('(');
  for (char ch : value) {
    switch (ch) {
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '(': out.append("\\("); break;
      case ')': out.append("\\)"); break;
      case '\\': out.append("\\\\"); break;
      default: {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 32 && c <= 126) || c >= 160) out.push_back(ch);
        else fmt::format_to(std::back_inserter(out), "\\{:03o}", c);
      }
    }
  }
  out.push_back(')');
}

/// What a reader takes: only what holds no reference (copied as stored); any
/// well-formed value, to find a dictionary's entries; or what the writer would write
/// the same way from the object model (no strings: those it writes in its own form).
enum class Mode { kPlain, kScan, kRewrite };

/// A strict reader of one stored object: it accepts only what it can vouch for and
/// says no to the rest, which the object model then reads (and repairs) as always.
class Reader {
 public:
  Reader(std::string_view s, std::size_t at, Mode mode = Mode::kPlain) : s_(s), i_(at), mode_(mode) {}

  /// `length_of` gives the length of a stream whose `Length` is an object of its own
  /// (only outside plain copies).
  std::optional<PlainObject> object(Key k, const LengthOf* length_of = nullptr) {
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
    // Unfiltered data is deflated by the writer (a plain copy would keep it as it
    // is), and data whose length is not where the dictionary says is found by the
    // object model's repair.
    if ((!has_filter_ && mode_ == Mode::kPlain) || has_external_ || odd_type_or_filter_) return std::nullopt;
    if (length_ < 0 && length_ref_ && length_of && *length_of) length_ = (*length_of)(*length_ref_).value_or(-1);
    if (length_ < 0) return std::nullopt;
    const auto length = static_cast<std::size_t>(length_);
    if (length > s_.size() - i_) return std::nullopt;
    plain.data = s_.substr(i_, length);
    plain.stream = true;
    i_ += length;
    if (peek('\r')) ++i_;
    if (peek('\n')) ++i_;
    if (!keyword("endstream")) return std::nullopt;
    // Damage after the data is the object model's to judge, as anywhere else.
    skip_space();
    if (!keyword("endobj")) return std::nullopt;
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

  /// The items of the array starting here, as stored.
  std::optional<std::vector<std::string_view>> items() {
    skip_space();
    if (!peek('[')) return std::nullopt;
    ++i_;
    std::vector<std::string_view> found;
    for (;;) {
      skip_space();
      if (peek(']')) {
        ++i_;
        return found;
      }
      const std::size_t at = i_;
      if (!value(1)) return std::nullopt;
      found.push_back(s_.substr(at, i_ - at));
    }
  }

  /// Whether a value as `mode` says starts here; moves past it.
  bool check_value() { return value(1); }
  std::size_t position() const { return i_; }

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
  /// out and listed in `refs`. The caller has checked the value in this mode; false
  /// (with `out` in any state) should it still not read.
  /// A stream's dictionary leaves out its `Length` for `stream_length`, put last.
  bool rewrite(std::string& out, std::vector<RefSlot>& refs, std::optional<std::size_t> stream_length = {}) {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '<' && peek_at(1, '<')) {
      auto listed = entries();
      if (!listed) return false;
      std::sort(listed->begin(), listed->end(),
                [](const StoredEntry& a, const StoredEntry& b) { return a.key < b.key; });
      out.append("<<");
      for (const auto& e : *listed) {
        // An entry whose value is null is the same as none.
        if (e.value == "null" || (stream_length && e.key == "Length")) continue;
        out.push_back('/');
        out.append(e.key);
        out.push_back(' ');
        if (!Reader(s_, static_cast<std::size_t>(e.value.data() - s_.data()), mode_).rewrite(out, refs))
          return false;
      }
      if (stream_length) {
        out.append("/Length ");
        const fmt::format_int text(*stream_length);
        out.append(text.data(), text.size());
      }
      out.append(">>");
      return true;
    }
    if (c == '[') {
      ++i_;
      out.push_back('[');
      for (bool first = true;; first = false) {
        skip_space();
        if (peek(']')) {
          ++i_;
          out.push_back(']');
          return true;
        }
        if (i_ >= s_.size()) return false;
        if (!first) out.push_back(' ');
        if (!rewrite(out, refs)) return false;
      }
    }
    if (c == '/') {
      std::string_view n;
      std::string decoded;
      if (!name(n, &decoded)) return false;
      put_name_bytes(out, decoded);
      return true;
    }
    if (c == '(' || (c == '<' && !peek_at(1, '<'))) {
      std::string decoded;
      if (!(c == '(' ? literal_string(&decoded) : hex_string(&decoded))) return false;
      put_string(out, decoded);
      return true;
    }
    if (c == '+' || c == '-' || c == '.' || is_digit(c)) {
      const std::size_t from = i_;
      bool whole = false;
      std::int64_t v = 0;
      if (!number(whole, v)) return false;
      if (int target = 0; whole && reference(target)) {
        refs.push_back({out.size(), target});
        return true;
      }
      if (whole) {
        const fmt::format_int text(v);
        out.append(text.data(), text.size());
      } else {
        out.append(s_.substr(from, i_ - from));
      }
      return true;
    }
    for (std::string_view word : {"true", "false", "null"}) {
      if (keyword(word)) {
        out.append(word);
        return true;
      }
    }
    return false;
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

  /// A name. In a plain copy or a key, none with "#" (a PDF 1.0 file reads "#" as
  /// itself; keys are compared as stored); a value's "#xx" escapes are read into
  /// `decoded` otherwise. Unless scanning, none that makes a page-tree node or the
  /// file's own structure.
  bool name(std::string_view& out, std::string* decoded = nullptr) {
    ++i_;  // the slash
    const std::size_t from = i_;
    bool escaped = false;
    while (i_ < s_.size() && is_regular(s_[i_])) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c < 33 || c > 126) return false;
      if (c == '#') {
        // The object model reads "#00" and a "#" without two hex digits its own way.
        if (!decoded || mode_ == Mode::kPlain || i_ + 2 >= s_.size() || !is_hex(s_[i_ + 1]) || !is_hex(s_[i_ + 2]) ||
            (s_[i_ + 1] == '0' && s_[i_ + 2] == '0'))
          return false;
        escaped = true;
        i_ += 3;
        continue;
      }
      ++i_;
    }
    out = s_.substr(from, i_ - from);
    std::string_view meaning = out;
    if (decoded) {
      decoded->clear();
      for (std::size_t j = 0; j < out.size(); ++j) {
        if (escaped && out[j] == '#') {
          decoded->push_back(static_cast<char>(hex_value(out[j + 1]) * 16 + hex_value(out[j + 2])));
          j += 2;
        } else {
          decoded->push_back(out[j]);
        }
      }
      meaning = *decoded;
    }
    return mode_ == Mode::kScan ||
           (meaning != "Page" && meaning != "Pages" && meaning != "XRef" && meaning != "ObjStm");
  }

  /// A string in parentheses; with `decoded`, its bytes as the object model reads
  /// them. Outside a plain copy an octal escape must have three digits: the object
  /// model drops the character after a shorter one.
  bool literal_string(std::string* decoded = nullptr) {
    ++i_;
    int depth = 1;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        const char e = s_[i_++];
        if (mode_ == Mode::kPlain) continue;
        if (is_octal(e)) {
          if (i_ + 1 >= s_.size() || !is_octal(s_[i_]) || !is_octal(s_[i_ + 1])) return false;
          const int code = (e - '0') * 64 + (s_[i_] - '0') * 8 + (s_[i_ + 1] - '0');
          i_ += 2;
          if (decoded) decoded->push_back(static_cast<char>(code % 256));
        } else if (e == '\r') {
          if (peek('\n')) ++i_;
        } else if (e != '\n' && decoded) {
          const char* from = "nrtbf";
          const char* to = "\n\r\t\b\f";
          const char* at = std::strchr(from, e);
          decoded->push_back(at && e ? to[at - from] : e);
        }
      } else if (c == '(') {
        ++depth;
        if (decoded) decoded->push_back(c);
      } else if (c == ')') {
        if (--depth == 0) return true;
        if (decoded) decoded->push_back(c);
      } else if (c == '\r') {
        // A line end inside a string is a line feed, whichever it was.
        if (peek('\n')) ++i_;
        if (decoded) decoded->push_back('\n');
      } else if (decoded) {
        decoded->push_back(c);
      }
    }
    return false;
  }

  /// A string in hex digits; with `decoded`, its bytes (an odd last digit counts as
  /// followed by 0).
  bool hex_string(std::string* decoded = nullptr) {
    ++i_;
    int high = -1;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '>') {
        if (decoded && high >= 0) decoded->push_back(static_cast<char>(high * 16));
        return true;
      }
      if (is_space(c)) continue;
      if (!is_hex(c)) return false;
      if (high < 0) {
        high = hex_value(c);
      } else {
        if (decoded) decoded->push_back(static_cast<char>(high * 16 + hex_value(c)));
        high = -1;
      }
    }
    return false;
  }

  bool value(int depth) {
    if (depth > kMaxDepth || i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '/') {
      std::string_view n;
      std::string decoded;
      return name(n, &decoded);
    }
    if (c == '(') return literal_string();
    if (c == '<') {
      if (!peek_at(1, '<')) return hex_string();
      i_ += 2;
      // A name given twice is read as the object model's last one: a dictionary
      // read anew must hold each name once (a plain copy keeps both, as before).
      std::vector<std::string_view> keys;
      for (;;) {
        skip_space();
        if (peek('>')) {
          if (!peek_at(1, '>')) return false;
          i_ += 2;
          std::sort(keys.begin(), keys.end());
          return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
        }
        if (!peek('/')) return false;
        std::string_view key;
        if (!name(key)) return false;
        if (mode_ != Mode::kPlain) keys.push_back(key);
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
      Reader r(s_, at, Mode::kScan);
      bool whole = false;
      std::int64_t v = 0;
      int target = 0;
      length_ = -1;
      if (r.number(whole, v) && whole) {
        if (mode_ != Mode::kPlain && r.reference(target) && r.i_ == i_) length_ref_ = target;
        else if (v >= 0 && r.i_ == i_) length_ = v;
      }
    } else if (key == "Filter") {
      has_filter_ = text != "null";
      // A filter kept elsewhere ("/Filter 9 0 R") is the object model's to read.
      if (text != "null" && text.front() != '/' && text.front() != '[') odd_type_or_filter_ = true;
    } else if (key == "Type") {
      // Metadata is never deflated: a type kept elsewhere or escaped is the object model's.
      if (text.front() != '/' || text.find('#') != std::string_view::npos) odd_type_or_filter_ = true;
      metadata_ = text == "/Metadata";
    } else if (key == "F" || key == "FFilter" || key == "FDecodeParms") {
      has_external_ = true;
    }
  }

 public:
  bool filtered() const { return has_filter_; }
  bool metadata() const { return metadata_; }

  /// A stream's dictionary without "<<" and ">>", its `Length` and its nulls, for
  /// the writer to deflate the data: `params` is where the filter's parameters are.
  bool rewrite_entries(std::string& out, std::vector<RefSlot>& refs, std::pair<std::size_t, std::size_t>& params) {
    auto listed = entries();
    if (!listed) return false;
    std::sort(listed->begin(), listed->end(), [](const StoredEntry& a, const StoredEntry& b) { return a.key < b.key; });
    params = {std::string::npos, std::string::npos};
    for (const auto& e : *listed) {
      if (e.value == "null" || e.key == "Length") continue;
      if (e.key == "DecodeParms") params.first = out.size();
      out.push_back('/');
      out.append(e.key);
      out.push_back(' ');
      if (!Reader(s_, static_cast<std::size_t>(e.value.data() - s_.data()), mode_).rewrite(out, refs)) return false;
      if (e.key == "DecodeParms") params.second = out.size();
    }
    // Without parameters the writer splits nowhere that matters.
    if (params.first == std::string::npos) params = {out.size(), out.size()};
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_;
  Mode mode_;
  bool top_dict_ = false;
  bool has_filter_ = false;
  bool has_external_ = false;
  bool bad_reference_ = false;
  bool odd_type_or_filter_ = false;
  bool metadata_ = false;
  std::optional<int> length_ref_;
  std::int64_t length_ = -1;
};

}  // namespace

bool is_pdf_space(char c) { return is_space(c); }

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

std::optional<RewrittenObject> rewrite_stored_object(std::string_view bytes, std::size_t at, Key k,
                                                     const LengthOf& length_of) {
  if (at >= bytes.size()) return std::nullopt;
  Reader check(bytes, at, Mode::kRewrite);
  auto stored = check.object(k, &length_of);
  if (!stored || (stored->value.front() != '<' && stored->value.front() != '[')) return std::nullopt;
  RewrittenObject out;
  Reader again(bytes, static_cast<std::size_t>(stored->value.data() - bytes.data()), Mode::kRewrite);
  if (stored->stream && !check.filtered()) {
    out.filtered = false;
    out.metadata = check.metadata();
    if (!again.rewrite_entries(out.value, out.refs, out.params)) return std::nullopt;
  } else if (!again.rewrite(out.value, out.refs,
                            stored->stream ? std::optional(stored->data.size()) : std::nullopt)) {
    return std::nullopt;
  }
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

std::optional<std::vector<std::string_view>> stored_items(std::string_view bytes, std::string_view value) {
  return Reader(bytes, static_cast<std::size_t>(value.data() - bytes.data()), Mode::kScan).items();
}

bool rewrite_value(std::string_view bytes, std::string_view value, std::string& out, std::vector<RefSlot>& refs) {
  const auto at = static_cast<std::size_t>(value.data() - bytes.data());
  Reader check(bytes, at, Mode::kRewrite);
  return check.check_value() && Reader(bytes, at, Mode::kRewrite).rewrite(out, refs);
}

std::optional<std::pair<int, PlainObject>> stored_stream_at(std::string_view bytes, std::size_t at) {
  // The object's number, to check the header against.
  std::size_t i = at;
  while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9' && i - at < 10) ++i;
  if (i == at || i >= bytes.size() || bytes[i] != ' ') return std::nullopt;
  int number = 0;
  for (std::size_t j = at; j < i; ++j) number = number * 10 + (bytes[j] - '0');
  if (number <= 0) return std::nullopt;
  auto stored = Reader(bytes, at, Mode::kScan).object(key_of(QPDFObjGen(number, 0)));
  if (!stored || !stored->stream) return std::nullopt;
  return std::pair{number, *stored};
}

std::optional<std::size_t> stored_value_end(std::string_view bytes, std::size_t at) {
  while (at < bytes.size() && is_space(bytes[at])) ++at;
  Reader r(bytes, at, Mode::kScan);
  if (at >= bytes.size() || !r.check_value()) return std::nullopt;
  return r.position();
}

bool rewrite_value_at(std::string_view bytes, std::size_t at, std::string& out, std::vector<RefSlot>& refs) {
  while (at < bytes.size() && is_space(bytes[at])) ++at;
  if (at >= bytes.size()) return false;
  Reader check(bytes, at, Mode::kRewrite);
  return check.check_value() && Reader(bytes, at, Mode::kRewrite).rewrite(out, refs);
}

std::optional<int> reference_to(std::string_view bytes, std::string_view value) {
  std::vector<RefSlot> refs;
  std::string text;
  const auto at = static_cast<std::size_t>(value.data() - bytes.data());
  Reader check(bytes, at, Mode::kScan);
  if (value.empty() || !is_digit(value.front()) || !check.check_value()) return std::nullopt;
  if (!Reader(bytes, at, Mode::kScan).rewrite(text, refs)) return std::nullopt;
  if (refs.size() != 1 || !text.empty()) return std::nullopt;
  return refs.front().number;
}

}  // namespace pellucora_pdf
