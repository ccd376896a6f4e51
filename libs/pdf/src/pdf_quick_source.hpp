#pragma once
// A merge's source read without the object model. Most files a merge takes are plain:
// cross-reference sections in a chain, a page tree of dictionaries, pages that hold no
// link to other files' pages. For those, parsing the tree and the pages with the object model was
// most of what a merge of many small files cost; the strict readers of stored objects
// read them instead, and whatever they cannot vouch for leaves the whole file to the
// object model. The file written is the one the object model's path writes, byte for
// byte.
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pdf_raw_objects.hpp"
#include "pdf_writer.hpp"
#include "pellucora/core/progress.hpp"

namespace pellucora_pdf {

/// An object as it goes out: copied as stored (`text` empty), or rewritten with the
/// references it holds to be numbered.
struct QuickObject {
  std::string text;
  PlainObject stored;  // what is copied; for a rewritten stream, its data
  std::vector<RefSlot> refs;
  /// A stream without a filter: `text` is its entries, `params` where the filter
  /// parameters are among them.
  bool unfiltered = false;
  bool metadata = false;
  std::pair<std::size_t, std::size_t> params{0, 0};
};

/// Stands in a page's `Parent` for the new page tree's root.
inline constexpr int kNewTreeRoot = 0;

/// Every page of a document and everything they reach.
struct QuickSource {
  std::string bytes;
  std::string display;
  std::vector<QuickObject> pages;  // made whole: inherited entries, `Rotate`, the new parent
  std::vector<int> page_numbers;   // each page's object number in the source
  std::unordered_map<int, QuickObject> objects;
};

/// The document in `bytes`, read when every page and everything the pages reach reads
/// to the strict readers as it does to the object model, and nothing reached leads
/// back to the page tree or the catalogue: cross-reference tables or streams (objects
/// packed in object streams) chained by updates, no encryption, no link whose
/// destination the assembly would tidy away. Otherwise none, with `bytes`
/// left as it was; on success `bytes` is moved into the result.
std::optional<QuickSource> read_quick_source(std::string& bytes, std::string display,
                                             const pellucora_core::CancelFlag& cancel);

/// Writes the pages under the numbers `pages` (one a page, reserved in page order)
/// and then every object they reach, in the order the object model's path writes them.
void write_quick_source(const QuickSource& src, PdfWriter& writer, int root, const std::vector<int>& pages);

}  // namespace pellucora_pdf
