#pragma once
// Objects of a source that go to the output as they are stored. Most objects a page
// reaches (fonts, pictures, content streams) hold no reference at all: nothing in them
// is renumbered or cut, and parsing each one with the object model only to write the
// same values out again was most of what a merge of small files cost.
#include <qpdf/QPDF.hh>

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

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

/// The stored text of the object starting at `at` ("n g obj ..."), checked as
/// `RawObjects::plain` says, when it is object `k`.
std::optional<PlainObject> read_plain_object(std::string_view bytes, std::size_t at, Key k);

}  // namespace pellucora_pdf
