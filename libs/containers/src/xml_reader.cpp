#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "pellucora/containers/xml.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_containers {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A reference name longer than this is not one: "&" followed by a long run of text with a
// semicolon far away is a syntax error, not a lookup.
constexpr std::size_t kMaxReferenceName = 32;

// The UTF-8 sequences that start in `text`: its bytes less the continuation bytes, eight at a time.
std::size_t code_points(std::string_view text) {
  std::size_t n = text.size(), i = 0, continuations = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const std::uint64_t marks = (w & ~(w << 1) & 0x8080808080808080ull) >> 7;  // 1 in each continuation byte
    continuations += static_cast<std::size_t>((marks * 0x0101010101010101ull) >> 56);
  }
  for (; i < n; ++i) continuations += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  return n - continuations;
}

// `text.substr(pos, n)` without the bounds check, for the hot paths whose callers
// already know pos + n is inside the text (the checked call is not inlined).
[[gnu::always_inline]] inline std::string_view slice(std::string_view text, std::size_t pos, std::size_t n) {
  return {text.data() + pos, n};
}

// `text.find(c, from)` for what is usually a few bytes away.
[[gnu::always_inline]] inline std::size_t find_short(std::string_view text, char c, std::size_t from) {
  const std::size_t near = std::min(text.size(), from + 32);
  for (std::size_t i = from; i < near; ++i)
    if (text[i] == c) return i;
  return near == text.size() ? std::string_view::npos : text.find(c, near);
}

// XML reads every CR LF and every lone CR of the document as one LF, before it parses; a
// character reference "&#13;" is not a line end and stays a CR.
std::string_view with_line_feeds(std::string_view text, std::string& store) {
  if (text.empty() || std::memchr(text.data(), '\r', text.size()) == nullptr) return text;
  store.clear();
  store.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      store += text[i];
      continue;
    }
    store += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return store;
}

bool valid_scalar(std::uint32_t c) { return c != 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

using pellucora_platform::encode_utf8;

// The code point a reference names, when it names one.
std::optional<char32_t> reference_char(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  int base = 10;
  std::string_view digits = name.substr(1);
  if (digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || end != digits.data() + digits.size() || !valid_scalar(value)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// An attribute value with its references resolved; nullopt when one of them cannot be.
std::optional<std::string> decode_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    const std::size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    auto c = reference_char(raw.substr(amp + 1, semi - amp - 1));
    if (!c) return std::nullopt;
    append_utf8(out, *c);
    i = semi + 1;
  }
  return out;
}

// The namespaces of office packages and the prefixes their writers bind them to; an empty prefix
// is the one these formats use as the default namespace.
constexpr std::pair<std::string_view, std::string_view> kUsualPrefixes[] = {
    {"http://schemas.openxmlformats.org/wordprocessingml/2006/main", "w"},
    {"http://purl.oclc.org/ooxml/wordprocessingml/main", "w"},
    {"http://schemas.openxmlformats.org/markup-compatibility/2006", "mc"},
    {"http://schemas.openxmlformats.org/officeDocument/2006/relationships", "r"},
    {"http://purl.oclc.org/ooxml/officeDocument/relationships", "r"},
    {"http://schemas.openxmlformats.org/package/2006/relationships", ""},
    {"http://schemas.openxmlformats.org/drawingml/2006/main", "a"},
    {"http://schemas.openxmlformats.org/presentationml/2006/main", "p"},
    {"http://schemas.openxmlformats.org/spreadsheetml/2006/main", ""},
    {"http://purl.oclc.org/ooxml/spreadsheetml/main", ""},
    {"urn:oasis:names:tc:opendocument:xmlns:office:1.0", "office"},
    {"urn:oasis:names:tc:opendocument:xmlns:text:1.0", "text"},
    {"urn:oasis:names:tc:opendocument:xmlns:table:1.0", "table"},
    {"urn:oasis:names:tc:opendocument:xmlns:style:1.0", "style"},
    {"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0", "fo"},
    {"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0", "draw"},
    {"urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0", "number"},
    {"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0", "svg"},
    {"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0", "manifest"},
    {"urn:oasis:names:tc:opendocument:xmlns:meta:1.0", "meta"},
    {"http://purl.org/dc/elements/1.1/", "dc"},
};

std::optional<std::string_view> usual_prefix(std::string_view uri) {
  for (const auto& [u, prefix] : kUsualPrefixes) {
    if (u == uri) return prefix;
  }
  return std::nullopt;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) { pellucora_platform::append_utf8(out, c); }

std::optional<std::string> resolve_xml_reference(std::string_view name) {
  auto c = reference_char(name);
  if (!c) return std::nullopt;
  std::string out;
  append_utf8(out, *c);
  return out;
}

XmlReader::XmlReader(std::string_view text) : doc_(text) {
  if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

XmlReader::XmlReader(XmlSource source) : source_(std::move(source)), at_end_(false), start_checked_(false) {}

std::expected<void, std::string> XmlReader::fill() {
  if (pos_ > 0) {
    // Keep the line and column of the buffer's start for error messages.
    const std::string_view gone = doc_.substr(0, pos_);
    std::string_view tail = gone;
    for (const char* p = gone.data(); const void* nl = std::memchr(p, '\n', gone.data() + gone.size() - p);) {
      ++base_line_;
      base_column_ = 1;
      p = static_cast<const char*>(nl) + 1;
      tail = std::string_view(p, gone.data() + gone.size() - p);
    }
    base_column_ += code_points(tail);
    buffer_.erase(0, pos_);
    dropped_ += pos_;
    pos_ = 0;
  }
  auto piece = source_();
  if (!piece) return std::unexpected(std::move(piece.error()));
  if (piece->empty()) at_end_ = true;
  buffer_.append(*piece);
  doc_ = buffer_;
  if (!start_checked_ && (doc_.size() >= 3 || at_end_)) {
    start_checked_ = true;
    if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }
  return {};
}

std::string XmlReader::error(std::size_t at, std::string_view what) const {
  at = std::min(at, doc_.size());
  std::size_t line = base_line_, column = base_column_;
  for (std::size_t i = 0; i < at; ++i) {
    if (doc_[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(doc_[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format("malformed XML at line {}, column {}: {}", line, column, what);
}

std::expected<XmlEvent, std::string> XmlReader::next() {
  attributes_parsed_ = true;
  raw_attributes_ = {};
  if (pending_end_) {
    pending_end_ = false;
    if (!bindings_.empty()) unbind_namespaces();
    return XmlEvent::End;  // name_ is still the empty element's
  }
  for (;;) {
    auto step = read_token();
    if (!step) return std::unexpected(std::move(step.error()));
    switch (*step) {
      case Step::Start: return XmlEvent::Start;
      case Step::End: return XmlEvent::End;
      case Step::Text: return XmlEvent::Text;
      case Step::Eof: return XmlEvent::Eof;
      case Step::Skip: break;
      case Step::More:
        // With a source, a token that runs past the buffer's end is read again once the next piece
        // is in. Its scan goes on where it stopped (`resume_`), so a long token costs its length
        // once, not once per piece.
        if (auto filled = fill(); !filled) return std::unexpected(std::move(filled.error()));
        break;
    }
  }
}

XmlReader::StepResult XmlReader::read_token() {
  if (!start_checked_ || pos_ >= doc_.size()) return at_end_ ? Step::Eof : Step::More;
  const char c = doc_[pos_];
  // Markup is told apart by up to its first nine bytes ("<![CDATA[").
  if (c == '<' && doc_.size() - pos_ < 9 && !at_end_) return Step::More;
  if (c == '&') return read_reference();
  if (c != '<') return read_text();
  return read_markup();
}

XmlReader::StepResult XmlReader::read_reference() {
  const std::size_t start = pos_;
  // A reference's name is short: the semicolon is looked for only where it could be.
  const std::size_t window = std::min(doc_.size(), pos_ + 2 + kMaxReferenceName);
  const void* found = std::memchr(doc_.data() + pos_ + 1, ';', window - pos_ - 1);
  scanned_ += window - pos_;
  if (!found && window == doc_.size() && !at_end_) return Step::More;
  if (!found) return std::unexpected(error(start, "an `&` that does not start a reference"));
  const std::size_t semi = static_cast<std::size_t>(static_cast<const char*>(found) - doc_.data());
  std::string_view ref = slice(doc_, pos_ + 1, semi - pos_ - 1);
  pos_ = semi + 1;
  if (ref.empty() || std::any_of(ref.begin(), ref.end(), is_space)) {
    return std::unexpected(error(start, "an `&` that does not start a reference"));
  }
  auto ch = reference_char(ref);
  if (!ch) return Step::Skip;  // an entity we do not know (and never define) gives no text
  text_ = std::string_view(reference_, encode_utf8(*ch, reference_));
  return Step::Text;
}

XmlReader::StepResult XmlReader::read_text() {
  // The text runs to the next markup or reference.
  const std::size_t from = pos_ + resumed().from;
  std::size_t end = from;
  // Most texts of office parts are short: look at them byte by byte first.
  const std::size_t near = std::min(doc_.size(), from + 32);
  while (end < near && doc_[end] != '<' && doc_[end] != '&') ++end;
  if (end == near) {
    const char* at = doc_.data() + end;
    const std::size_t left = doc_.size() - end;
    const auto* lt = static_cast<const char*>(std::memchr(at, '<', left));
    const std::size_t to_lt = lt ? static_cast<std::size_t>(lt - at) : left;
    const auto* amp = static_cast<const char*>(std::memchr(at, '&', to_lt));
    end = amp ? end + static_cast<std::size_t>(amp - at) : lt ? end + to_lt : std::string_view::npos;
  }
  scanned_ += (end == std::string_view::npos ? doc_.size() : end) - from;
  if (end == std::string_view::npos) {
    stop_at(doc_.size());
    if (!at_end_) return Step::More;
  }
  const std::size_t stop = end == std::string_view::npos ? doc_.size() : end;
  text_ = with_line_feeds(slice(doc_, pos_, stop - pos_), line_fed_);
  pos_ = stop;
  return Step::Text;
}

XmlReader::StepResult XmlReader::read_markup() {
  std::string_view rest = slice(doc_, pos_, doc_.size() - pos_);
  const char second = rest.size() > 1 ? rest[1] : '\0';
  if (second == '!' && rest.starts_with("<!--")) return skip_past(4, "-->", "a comment that never ends");
  if (second == '!' && rest.starts_with("<![CDATA[")) return read_cdata();
  if (second == '?') return skip_past(2, "?>", "a processing instruction that never ends");
  if (second == '!') return skip_declaration();
  if (second == '/') return read_end_tag();
  return read_start_tag();
}

// The end of a comment, CDATA section or processing instruction: `close` after `skip` bytes.
std::size_t XmlReader::find_close(std::size_t skip, std::string_view close) {
  const std::size_t from = pos_ + std::max(skip, resumed().from);
  const std::size_t end = doc_.find(close, from);
  scanned_ += (end == std::string_view::npos ? doc_.size() : end) - from;
  // A later look starts where this one could not have seen a whole `close`.
  if (end == std::string_view::npos) stop_at(std::max(from, doc_.size() - std::min(doc_.size(), close.size() - 1)));
  return end;
}

XmlReader::StepResult XmlReader::skip_past(std::size_t skip, std::string_view close, std::string_view unclosed) {
  const std::size_t end = find_close(skip, close);
  if (end == std::string_view::npos) {
    if (!at_end_) return Step::More;
    return std::unexpected(error(pos_, unclosed));
  }
  pos_ = end + close.size();
  return Step::Skip;
}

XmlReader::StepResult XmlReader::read_cdata() {
  const std::size_t end = find_close(9, "]]>");
  if (end == std::string_view::npos) {
    if (!at_end_) return Step::More;
    return std::unexpected(error(pos_, "a CDATA section that never ends"));
  }
  text_ = with_line_feeds(doc_.substr(pos_ + 9, end - pos_ - 9), line_fed_);
  pos_ = end + 3;
  return text_.empty() ? Step::Skip : Step::Text;
}

// A DOCTYPE or another declaration: skipped without reading what it declares, quoted strings and
// an internal subset in brackets included.
XmlReader::StepResult XmlReader::skip_declaration() {
  const Resume resume = resumed();
  std::size_t i = pos_ + std::max<std::size_t>(2, resume.from);
  const std::size_t from = i;
  int brackets = resume.brackets;
  char quote = resume.quote;
  for (; i < doc_.size(); ++i) {
    const char d = doc_[i];
    if (quote) {
      if (d == quote) quote = 0;
    } else if (d == '"' || d == '\'') {
      quote = d;
    } else if (d == '[') {
      ++brackets;
    } else if (d == ']') {
      if (brackets > 0) --brackets;
    } else if (d == '>' && brackets == 0) {
      break;
    }
  }
  scanned_ += i - from;
  if (i >= doc_.size()) {
    stop_at(i, 0, quote, brackets);
    if (!at_end_) return Step::More;
    return std::unexpected(error(pos_, "a declaration that never ends"));
  }
  pos_ = i + 1;
  return Step::Skip;
}

XmlReader::StepResult XmlReader::read_end_tag() {
  const std::size_t start = pos_;
  const std::size_t from = pos_ + std::max<std::size_t>(2, resumed().from);
  const std::size_t end = find_short(doc_, '>', from);
  scanned_ += (end == std::string_view::npos ? doc_.size() : end) - from;
  if (end == std::string_view::npos) {
    stop_at(doc_.size());
    if (!at_end_) return Step::More;
    return std::unexpected(error(start, "a closing tag that never ends"));
  }
  std::string_view name = slice(doc_, pos_ + 2, end - pos_ - 2);
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  if (open_.empty()) {
    return std::unexpected(error(start, fmt::format("closing tag `{}` without an open element", name)));
  }
  const std::string_view open = open_name(open_.size() - 1);
  if (open != name) {
    return std::unexpected(
        error(start, fmt::format("closing tag `{}` does not match the open element `{}`", name, open)));
  }
  open_names_.resize(open_.back().first);
  open_.pop_back();
  name_ = name;
  pos_ = end + 1;
  if (!bindings_.empty()) {
    name_ = usual_name(name_, true, usual_name_);
    unbind_namespaces();
  }
  return Step::End;
}

// A start tag: the name, then attributes up to a '>' outside quotes.
XmlReader::StepResult XmlReader::read_start_tag() {
  const std::size_t start = pos_;
  const Resume resume = resumed();
  std::size_t i = pos_ + std::max<std::size_t>(1, resume.from);
  const std::size_t from = i;
  std::size_t name_end = resume.name_end ? pos_ + resume.name_end : 0;
  if (!name_end) {
    while (i < doc_.size() && !is_space(doc_[i]) && doc_[i] != '>' && doc_[i] != '/') ++i;
    if (i < doc_.size() || at_end_) name_end = i;
  }
  std::string_view name = slice(doc_, pos_ + 1, (name_end ? name_end : i) - pos_ - 1);
  if (name_end && name.empty()) return std::unexpected(error(start, "a `<` that does not start a tag"));
  const std::size_t attrs_start = name_end ? name_end : i;
  char quote = resume.quote;
  for (; i < doc_.size(); ++i) {
    const char d = doc_[i];
    if (quote) {
      if (d == quote) quote = 0;
    } else if (d == '"' || d == '\'') {
      quote = d;
    } else if (d == '>') {
      break;
    }
  }
  scanned_ += i - from;
  if (i >= doc_.size()) {
    stop_at(i, name_end ? name_end - pos_ : 0, quote);
    if (!at_end_) return Step::More;
    return std::unexpected(error(start, fmt::format("the tag `{}` never ends", name)));
  }
  std::size_t attrs_end = i;
  const bool empty = attrs_end > attrs_start && doc_[attrs_end - 1] == '/';
  if (empty) --attrs_end;
  raw_attributes_ = slice(doc_, attrs_start, attrs_end - attrs_start);
  attributes_parsed_ = false;
  name_ = name;
  pos_ = i + 1;
  if (empty) {
    pending_end_ = true;
  } else {
    open_.emplace_back(static_cast<std::uint32_t>(open_names_.size()), static_cast<std::uint32_t>(name.size()));
    open_names_ += name;
  }
  if (usual_prefixes_) bind_namespaces(empty);
  return Step::Start;
}

bool XmlReader::take_plain_text(std::string& out) {
  if (pending_end_ || open_.empty()) return false;
  const std::size_t n = doc_.size();
  std::size_t i = pos_;
  while (i < n && doc_[i] != '<' && doc_[i] != '&') ++i;
  const std::string_view name = open_name(open_.size() - 1);
  if (i + 3 + name.size() > n || doc_[i] != '<' || doc_[i + 1] != '/' ||
      slice(doc_, i + 2, name.size()) != name || doc_[i + 2 + name.size()] != '>')
    return false;
  out.append(with_line_feeds(slice(doc_, pos_, i - pos_), line_fed_));
  name_ = slice(doc_, i + 2, name.size());
  open_names_.resize(open_.back().first);
  open_.pop_back();
  pos_ = i + 3 + name_.size();
  attributes_parsed_ = true;
  raw_attributes_ = {};
  if (!bindings_.empty()) {
    name_ = usual_name(name_, true, usual_name_);
    unbind_namespaces();
  }
  return true;
}

void XmlReader::bind_namespaces(bool empty) {
  if (raw_attributes_.find("xmlns") != std::string_view::npos) {
    parse_attributes();
    const std::size_t depth = open_.size() + (empty ? 1 : 0);
    for (const auto& a : attributes_) {
      if (a.name != "xmlns" && !a.name.starts_with("xmlns:")) continue;
      const std::string_view prefix = a.name.size() > 5 ? a.name.substr(6) : std::string_view();
      const auto usual = usual_prefix(a.value);
      // A prefix bound again hides its outer binding, also when it now means its usual namespace.
      const bool rebound =
          std::any_of(bindings_.begin(), bindings_.end(), [&](const Rebinding& b) { return b.prefix == prefix; });
      if ((usual && *usual != prefix) || rebound) {
        // Only names of the static table are kept as views: the prefix itself lies in the text being
        // read, which moves on as a streamed document is read.
        bindings_.push_back({std::string(prefix), usual.value_or(std::string_view()), depth, !usual});
      }
    }
  }
  if (bindings_.empty()) return;
  name_ = usual_name(name_, true, usual_name_);
  if (attributes_parsed_) rename_attributes();
}

void XmlReader::unbind_namespaces() {
  while (!bindings_.empty() && bindings_.back().depth > open_.size()) bindings_.pop_back();
}

std::string_view XmlReader::usual_name(std::string_view name, bool element, std::string& store) {
  const std::size_t colon = name.find(':');
  // An attribute without a prefix is in no namespace, whatever the default one is.
  if (colon == std::string_view::npos && !element) return name;
  const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
  if (prefix == "xmlns" || prefix == "xml") return name;
  for (auto b = bindings_.rbegin(); b != bindings_.rend(); ++b) {
    if (b->prefix != prefix) continue;
    if (b->as_written || b->usual == prefix) return name;
    const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    // The default namespace's names are the local names themselves, a part of the name as read.
    if (b->usual.empty()) return local;
    store.assign(b->usual);
    if (!store.empty()) store += ':';
    store += local;
    return store;
  }
  return name;
}

void XmlReader::rename_attributes() {
  usual_attribute_names_.clear();
  for (auto& a : attributes_) {
    std::string store;
    const std::string_view renamed = usual_name(a.name, false, store);
    if (renamed.data() == store.data()) {
      usual_attribute_names_.push_back(std::move(store));
      a.name = usual_attribute_names_.back();
    } else {
      a.name = renamed;  // the name itself or its local part
    }
  }
}

void XmlReader::parse_attributes() {
  attributes_.clear();
  if (!decoded_.empty()) decoded_.clear();
  attributes_parsed_ = true;
  std::string_view s = raw_attributes_;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    if (i >= s.size()) break;
    const std::size_t name_start = i;
    while (i < s.size() && !is_space(s[i]) && s[i] != '=' && s[i] != '"' && s[i] != '\'') ++i;
    std::string_view name = slice(s, name_start, i - name_start);
    while (i < s.size() && is_space(s[i])) ++i;
    if (name.empty() || i >= s.size() || s[i] != '=') {
      // Not an attribute: skip this token (and a stray quoted string after it) and go on.
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        const std::size_t close = s.find(s[i], i + 1);
        i = close == std::string_view::npos ? s.size() : close + 1;
      } else if (name.empty()) {
        ++i;
      }
      continue;
    }
    ++i;  // '='
    while (i < s.size() && is_space(s[i])) ++i;
    if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) {
      while (i < s.size() && !is_space(s[i])) ++i;  // an unquoted value: skipped
      continue;
    }
    const char quote = s[i];
    const std::size_t close = find_short(s, quote, i + 1);
    if (close == std::string_view::npos) break;
    std::string_view raw = slice(s, i + 1, close - i - 1);
    i = close + 1;
    std::string_view value = raw;
    if (find_short(raw, '&', 0) != std::string_view::npos) {
      if (auto decoded = decode_value(raw)) {
        decoded_.push_back(std::move(*decoded));
        value = decoded_.back();
      }
    }
    attributes_.push_back({name, value});
  }
}

std::span<const XmlAttribute> XmlReader::attributes() {
  if (!attributes_parsed_) {
    parse_attributes();
    if (!bindings_.empty()) rename_attributes();
  }
  if (raw_attributes_.empty()) attributes_.clear();
  return attributes_;
}

std::optional<std::string_view> XmlReader::attribute(std::string_view name) {
  for (const auto& a : attributes()) {
    if (a.name == name) return a.value;
  }
  return std::nullopt;
}

void append_xml_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the pending stretch that needs no change
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char* rep = nullptr;
    switch (c) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      default:
        if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') continue;
        rep = "";  // a control character XML 1.0 cannot hold
    }
    out.append(text.substr(run, i - run));
    out.append(rep);
    run = i + 1;
  }
  out.append(text.substr(run));
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  append_xml_escaped(out, text);
  return out;
}

}  // namespace pellucora_containers
