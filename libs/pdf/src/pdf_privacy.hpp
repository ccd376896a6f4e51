#pragma once
// What a written part keeps of the document around its pages: only what those
// pages draw, and only the outline items, destination names, page labels and
// article beads that belong to them. Text of a page that is not in the part must
// not reach its bytes through a shared resource dictionary, a bookmark title, a
// destination name or a label prefix.
#include <qpdf/QPDFObjectHandle.hh>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "pdf_undo.hpp"

namespace pellucora_pdf {

/// Replaces the resource dictionaries of `pages` (and of the forms, patterns,
/// Type 3 fonts and soft masks they draw, and of their annotations' appearances) by
/// copies that hold only the names looked up in them. A name a form lacks is looked
/// up in whatever draws it, and outwards from there, as readers do: it counts as used
/// where it is found. Content that cannot be decoded keeps every dictionary it could
/// look into whole.
void keep_used_resources(const std::vector<QPDFObjectHandle>& pages, UndoLog* log);

/// Removes from the catalogue's `Dests` and from the `Dests`, `Pages` and
/// `Templates` name trees every entry that does not lead to one of `pages`.
/// Returns the destination names left (name-tree strings and `Dests` keys
/// without their slash).
std::set<std::string> drop_dead_names(QPDFObjectHandle catalog, const std::unordered_set<Key>& pages, UndoLog* log);

/// Rebuilds the outline with only the items that lead to one of `pages`
/// (directly or through a name in `names`) and the items above them; removes the
/// outline when none is left.
void keep_outline_into(QPDF& pdf, QPDFObjectHandle catalog, const std::unordered_set<Key>& pages,
                       const std::set<std::string>& names, UndoLog* log);

/// Gives the catalogue page labels for a part whose only page was page `index`
/// (from 0) of the source: that page's own label, numbered as it was.
void label_single_page(QPDFObjectHandle catalog, long long index, UndoLog* log);

/// Unlinks from every article thread the beads that are not on one of `pages`,
/// and drops threads left without beads.
void unlink_foreign_beads(QPDFObjectHandle catalog, const std::unordered_set<Key>& pages, UndoLog* log);

}  // namespace pellucora_pdf
