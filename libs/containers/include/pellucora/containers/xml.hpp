#pragma once
/// A small pull reader for the XML parts of office packages, and text escaping for the XML we write.
///
/// The reader never loads a DTD, never defines or expands an entity beyond the five predefined ones and
/// numeric character references, and never reads anything but the text it is given: a DOCTYPE, processing
/// instructions and comments are skipped unread. Names are compared as written, prefix included
/// ("w:p"); namespaces are not resolved.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellucora_containers {

enum class XmlEvent : std::uint8_t {
  Start,  ///< a start tag; an empty-element tag gives Start and then End
  End,    ///< a closing tag (or the end of an empty-element tag)
  Text,   ///< character data as written, CDATA content, or the text of one reference
  Eof,    ///< the end of the input (elements still open are not an error)
};

/// One attribute of the current start tag: its name as written and its value with references resolved
/// (a value holding a reference that cannot be resolved is given as written).
struct XmlAttribute {
  std::string_view name;
  std::string_view value;
};

/// Gives a document in pieces: the next piece (valid until the next call), empty at the end.
using XmlSource = std::function<std::expected<std::string_view, std::string>()>;

class XmlReader {
 public:
  /// `text` must be UTF-8 and outlive the reader; a leading byte order mark is skipped.
  explicit XmlReader(std::string_view text);
  /// Reads the document piece by piece as it needs it, holding only what one event needs. The pieces
  /// must be UTF-8 and may split it anywhere. A failure of the source is returned by `next`.
  explicit XmlReader(XmlSource source);

  /// The next event, or the description of a syntax error ("malformed XML at line 3, column 7: ...").
  /// Text is never trimmed. Each entity or character reference in content is a Text of its own; a
  /// reference to anything but the five predefined entities or a valid character gives no event.
  std::expected<XmlEvent, std::string> next();

  /// The element name of the current Start or End.
  std::string_view name() const { return name_; }
  /// The characters of the current Text; valid until the next call of `next`.
  std::string_view text() const { return text_; }

  /// The attributes of the current Start, in document order. Attributes that cannot be parsed are skipped.
  std::span<const XmlAttribute> attributes();
  /// The value of the first attribute of the current Start whose name is exactly `name`.
  std::optional<std::string_view> attribute(std::string_view name);

  /// Right after a Start: when the element holds only plain text (no markup, no reference) and its
  /// closing tag follows as written by most writers ("</name>"), appends the text to `out`, reads
  /// past the closing tag and gives true, as if its Text and End had been read (name() is then the
  /// element's). Otherwise gives false and reads nothing, so the events come as usual.
  bool take_plain_text(std::string& out);

  /// How deep the reader is: the number of open elements.
  std::size_t depth() const { return open_.size(); }

  /// From now on, names of elements and attributes in the namespaces of office packages are given with
  /// the prefix their own writers use ("w:p", "text:p", "office:text"), whatever prefix the file binds
  /// the namespace to ("ns0:p", or a default namespace). Names in other namespaces stay as written.
  void use_usual_prefixes() { usual_prefixes_ = true; }

  /// How many bytes the reader has looked at to find where its tokens end: about the length of the
  /// document however the source splits it, never its square.
  std::uint64_t scanned_bytes() const { return scanned_; }

 private:
  std::string error(std::size_t at, std::string_view what) const;
  void parse_attributes();
  // Drops what is read and appends the next piece of the source.
  std::expected<void, std::string> fill();

  // What reading one token gave: an event for the caller, nothing to report (a comment, a
  // declaration, an unknown entity, an empty CDATA section: read on), or a token cut off by the
  // buffer's end, to be read again once the source's next piece is in.
  enum class Step : std::uint8_t { Start, End, Text, Eof, Skip, More };
  using StepResult = std::expected<Step, std::string>;
  StepResult read_token();
  StepResult read_reference();
  StepResult read_text();
  StepResult read_markup();
  StepResult skip_past(std::size_t skip, std::string_view close, std::string_view unclosed);
  StepResult read_cdata();
  StepResult skip_declaration();
  StepResult read_end_tag();
  StepResult read_start_tag();
  std::size_t find_close(std::size_t skip, std::string_view close);
  std::string_view open_name(std::size_t i) const {
    return std::string_view(open_names_).substr(open_[i].first, open_[i].second);
  }

  std::string_view doc_;
  std::size_t pos_ = 0;
  // A text whose line ends had to be rewritten as line feeds.
  std::string line_fed_;
  // The names of the open elements, kept apart from the text, which a source replaces.
  std::string open_names_;
  // A namespace bound in the open elements to a prefix other than its usual one.
  struct Rebinding {
    std::string prefix;
    std::string_view usual;  // a static name; empty with `as_written`
    std::size_t depth;
    bool as_written = false;  // a namespace of no usual prefix: names keep the prefix they were written with
  };
  void bind_namespaces(bool empty);
  void unbind_namespaces();
  std::string_view usual_name(std::string_view name, bool element, std::string& store);
  void rename_attributes();
  bool usual_prefixes_ = false;
  std::vector<Rebinding> bindings_;
  std::string usual_name_;
  std::deque<std::string> usual_attribute_names_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> open_;
  XmlSource source_;
  std::string buffer_;
  std::uint64_t dropped_ = 0;  // bytes of the source already dropped from the buffer
  // How far the scan of a token cut by the buffer's end got (offsets from the token's start; the
  // token identified by its offset in the document), and what it had seen there.
  struct Resume {
    std::uint64_t token = UINT64_MAX;
    std::size_t from = 0, name_end = 0;
    char quote = 0;
    int brackets = 0;
  };
  Resume resume_;
  // Where an earlier look at the token at `pos_` stopped; nothing for a new token.
  Resume resumed() const { return resume_.token == dropped_ + pos_ ? resume_ : Resume{}; }
  // Notes how far the scan of the token at `pos_` got before the buffer's end cut it.
  void stop_at(std::size_t scanned_to, std::size_t name_end = 0, char quote = 0, int brackets = 0) {
    resume_ = Resume{dropped_ + pos_, scanned_to - pos_, name_end, quote, brackets};
  }
  std::uint64_t scanned_ = 0;
  bool at_end_ = true;        // no more pieces to come
  bool start_checked_ = true;  // the byte order mark has been looked for
  std::size_t base_line_ = 1, base_column_ = 1;  // where the buffer starts
  std::string_view name_;
  std::string_view text_;
  std::string_view raw_attributes_;
  bool pending_end_ = false;
  bool attributes_parsed_ = true;
  char reference_[4] = {};
  std::vector<XmlAttribute> attributes_;
  std::deque<std::string> decoded_;
};

/// Text for XML content or a double-quoted attribute: "&", "<", ">" and the double quote become
/// "&amp;", "&lt;", "&gt;" and "&quot;". Characters that XML 1.0 forbids (below U+0020 other than tab,
/// line feed and carriage return) are dropped, so what we write always parses.
std::string xml_escape(std::string_view text);
/// The same, appended to `out`.
void append_xml_escaped(std::string& out, std::string_view text);

/// The character that a reference's name gives ("amp", "#233", "#x1F600"), as UTF-8, or nothing.
std::optional<std::string> resolve_xml_reference(std::string_view name);

/// Appends the UTF-8 form of a Unicode scalar value (no check).
void append_utf8(std::string& out, char32_t c);

}  // namespace pellucora_containers
