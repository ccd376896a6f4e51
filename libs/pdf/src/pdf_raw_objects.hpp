#pragma once
// Objects of a source that go to the output as they are stored. Most objects a page
// reaches (fonts, pictures, content streams) hold no reference at all: nothing in them
// is renumbered or cut, and parsing each one with the object model only to write the
// same values out again was most of what a merge of small files cost.
#include <qpdf/QPDF.hh>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pdf_undo.hpp"

namespace pellucora_pdf {

/// An object's stored text: a value, or a stream's dictionary and its data.
struct PlainObject {
  std::string_view value;
  std::string_view data;
  bool stream = false;
};

class RawObjects {
 public:
  RawObjects() = default;
  /// Where the objects of `q` start, from its cross-reference table; `bytes` is the
  /// whole file the table describes and must outlive this. None for an encrypted
  /// document, whose stored strings and streams are not what it means.
  RawObjects(QPDF& q, std::string_view bytes);

  /// Never given as plain: objects the caller changes or judges itself.
  void exclude(Key k) { checked_[k] = std::nullopt; }

  /// The object's stored text when it can be copied as it is: well-formed, without
  /// a reference, a comment, a name the object model would read differently, or
  /// anything a page tree is made of; a stream only with a filter and its direct
  /// `Length` ending at "endstream". Anything else is for the object model.
  std::optional<PlainObject> plain(Key k);

 private:
  std::string_view bytes_;
  std::unordered_map<Key, std::int64_t> offsets_;
  std::unordered_map<Key, std::optional<PlainObject>> checked_;
};

/// White space as the file format counts it, NUL included, and the digits: the
/// readers of stored objects and of the cross-reference data agree on them.
bool is_pdf_space(char c);
inline bool is_pdf_digit(char c) { return c >= '0' && c <= '9'; }

/// The stored text of the object starting at `at` ("n g obj ..."), checked as
/// `RawObjects::plain` says, when it is object `k`.
std::optional<PlainObject> read_plain_object(std::string_view bytes, std::size_t at, Key k);

/// Where a reference goes in rewritten text, and the object (generation 0) it names.
struct RefSlot {
  std::size_t at;
  int number;
};

/// An object holding references, written again as the writer writes one the object
/// model read: a dictionary's entries in name order without nulls, whole numbers
/// without sign or leading zeros, other numbers as stored, and each reference left
/// out for the number it gets in the new file (`refs`, in the order written).
struct RewrittenObject {
  std::string value;  // a stream's dictionary ends with its data's Length
  std::string_view data;
  bool stream = false;
  std::vector<RefSlot> refs;
  /// A stream without a filter, which the writer deflates: `value` is then its
  /// entries alone, `params` where its filter parameters are among them.
  bool filtered = true;
  bool metadata = false;  // never deflated
  std::pair<std::size_t, std::size_t> params{0, 0};
};

/// The value of a whole-number object of the same file (a stream's `Length`), or none.
using LengthOf = std::function<std::optional<std::int64_t>(int)>;

/// Object `k` stored at `at`, rewritten, strings and names in the form the object
/// model writes them; none for anything it might read another way, as for
/// `read_plain_object`, and for references with a sign or a generation, octal
/// escapes of fewer than three digits, and values other than a dictionary, a stream
/// or an array.
std::optional<RewrittenObject> rewrite_stored_object(std::string_view bytes, std::size_t at, Key k,
                                                     const LengthOf& length_of = {});

/// A dictionary's entry as stored: the name without its slash, the value's text.
struct StoredEntry {
  std::string_view key;
  std::string_view value;
};

/// The entries of dictionary object `k` stored at `at` (not a stream); none when it is
/// damaged, holds a key with "#", a comment, a reference with a generation or a key
/// twice.
std::optional<std::vector<StoredEntry>> stored_dictionary(std::string_view bytes, std::size_t at, Key k);
/// The same for a direct dictionary starting at `at` (a trailer).
std::optional<std::vector<StoredEntry>> stored_entries_at(std::string_view bytes, std::size_t at);

/// The items of an array (`value`, text inside `bytes`) as stored, read as
/// `stored_dictionary` reads values.
std::optional<std::vector<std::string_view>> stored_items(std::string_view bytes, std::string_view value);

/// Appends `value` (text inside `bytes`) as `rewrite_stored_object` writes values;
/// false, with `out` in any state, when it would refuse it.
bool rewrite_value(std::string_view bytes, std::string_view value, std::string& out, std::vector<RefSlot>& refs);

/// The stream object (generation 0) stored at `at`, with its number: any well-formed
/// dictionary, a direct `Length` ending at "endstream", then "endobj".
std::optional<std::pair<int, PlainObject>> stored_stream_at(std::string_view bytes, std::size_t at);

/// Where the value starting at `at` (after white space) ends, read as
/// `stored_dictionary` reads values; none when it does not read so.
std::optional<std::size_t> stored_value_end(std::string_view bytes, std::size_t at);

/// Appends the value starting at `at` (after white space) as `rewrite_value` does.
bool rewrite_value_at(std::string_view bytes, std::size_t at, std::string& out, std::vector<RefSlot>& refs);

/// The object `value` ("n 0 R", text inside `bytes`) refers to, when it is one.
std::optional<int> reference_to(std::string_view bytes, std::string_view value);

}  // namespace pellucora_pdf
