// Cutting what a written file keeps off the pages it leaves out.
//
// The split and the assemblies keep the rest of the document (catalogue entries,
// named trees, forms), so both must make sure that nothing kept leads back to a page
// that is not in the result: bookmarks, named destinations, link annotations, form
// fields and the like would otherwise keep the other pages, with their text, inside
// the written file. The LinkCutter walks what the file will hold and replaces every
// reference to a page that does not belong there by null (or by its copy, when the
// page was picked).
#include <functional>
#include <unordered_set>
#include <vector>

#include "pdf_pages.hpp"

namespace pellucora_pdf {

using namespace pellucora_core;

/// The page-tree nodes (not the pages) reached from `root` through `Kids`.
std::unordered_set<Key> page_tree_nodes(QPDFObjectHandle root) {
  std::unordered_set<Key> nodes;
  std::vector<QPDFObjectHandle> stack{root};
  while (!stack.empty()) {
    QPDFObjectHandle node = stack.back();
    stack.pop_back();
    if (!node.isDictionary()) continue;
    if (node.isIndirect() && !nodes.insert(key_of(node)).second) continue;
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray()) continue;
    const int n = kids.getArrayNItems();
    for (int i = 0; i < n; ++i) {
      QPDFObjectHandle kid = kids.getArrayItem(i);
      if (kid.isDictionary() && kid.hasKey("/Kids")) stack.push_back(kid);
    }
  }
  return nodes;
}

/// The indirect annotations a page lists.
std::vector<Key> annotation_keys(QPDFObjectHandle page) {
  std::vector<Key> keys;
  QPDFObjectHandle annots = page.getKey("/Annots");
  if (!annots.isArray()) return keys;
  const int n = annots.getArrayNItems();
  for (int i = 0; i < n; ++i) {
    QPDFObjectHandle a = annots.getArrayItem(i);
    if (a.isIndirect()) keys.push_back(key_of(a));
  }
  return keys;
}

/// Form fields of the catalogue's `AcroForm` that have no widget on a kept page:
/// such a field (its value included) belonged only to pages that are gone.
std::unordered_set<Key> orphan_fields(QPDFObjectHandle catalog, const std::unordered_set<Key>& all_annots,
                                      const std::unordered_set<Key>& kept_annots) {
  std::unordered_set<Key> dropped;
  QPDFObjectHandle form = catalog.getKey("/AcroForm");
  if (!form.isDictionary()) return dropped;
  QPDFObjectHandle fields = form.getKey("/Fields");
  if (!fields.isArray()) return dropped;
  std::unordered_map<Key, bool> memo;
  // Post-order walk with an explicit stack; a loop among `Kids` counts as kept.
  std::function<bool(QPDFObjectHandle, int)> kept = [&](QPDFObjectHandle node, int depth) -> bool {
    if (!node.isDictionary()) return true;
    Key k = node.isIndirect() ? key_of(node) : 0;
    if (k) {
      if (auto it = memo.find(k); it != memo.end()) return it->second;
      memo[k] = true;  // a loop back here counts as kept
    }
    bool result = true;
    if (k && all_annots.contains(k) && !kept_annots.contains(k)) {
      result = false;
    } else if (depth < 64) {
      QPDFObjectHandle kids = node.getKey("/Kids");
      if (kids.isArray() && kids.getArrayNItems() > 0) {
        bool any = false;
        const int n = kids.getArrayNItems();
        for (int i = 0; i < n; ++i) any = kept(kids.getArrayItem(i), depth + 1) || any;
        result = any || (k && kept_annots.contains(k));
      }
    }
    if (k) {
      memo[k] = result;
      if (!result) dropped.insert(k);
    }
    return result;
  };
  const int n = fields.getArrayNItems();
  for (int i = 0; i < n; ++i) kept(fields.getArrayItem(i), 0);
  return dropped;
}

/// After cutting, drops the nulls left in the form's field lists.
void tidy_form(QPDFObjectHandle catalog, UndoLog* log) {
  QPDFObjectHandle form = catalog.getKey("/AcroForm");
  if (!form.isDictionary()) return;
  auto without_nulls = [&](QPDFObjectHandle holder, const char* key) {
    QPDFObjectHandle list = holder.getKey(key);
    if (!list.isArray()) return;
    std::vector<QPDFObjectHandle> items;
    bool changed = false;
    for (auto& item : list.getArrayAsVector()) {
      if (item.isNull()) changed = true;
      else items.push_back(item);
    }
    if (!changed) return;
    QPDFObjectHandle fresh = QPDFObjectHandle::newArray(items);
    if (log) log->set_key(holder, key, fresh);
    else holder.replaceKey(key, fresh);
  };
  without_nulls(form, "/Fields");
  without_nulls(form, "/CO");
  std::unordered_set<Key> seen;
  std::vector<QPDFObjectHandle> stack;
  QPDFObjectHandle fields = form.getKey("/Fields");
  if (fields.isArray()) stack = fields.getArrayAsVector();
  while (!stack.empty()) {
    QPDFObjectHandle node = stack.back();
    stack.pop_back();
    if (!node.isDictionary()) continue;
    if (node.isIndirect() && !seen.insert(key_of(node)).second) continue;
    without_nulls(node, "/Kids");
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (kids.isArray())
      for (auto& kid : kids.getArrayAsVector()) stack.push_back(kid);
  }
}

namespace {

bool dead_destination(QPDFObjectHandle dest) {
  return dest.isArray() && dest.getArrayNItems() > 0 && dest.getArrayItem(0).isNull();
}

bool dead_action(QPDFObjectHandle action) {
  return action.isDictionary() && action.getKey("/S").isName() && action.getKey("/S").getName() == "/GoTo" &&
         dead_destination(action.getKey("/D"));
}

}  // namespace

/// After cutting, links, bookmarks and the open action whose page is gone would send a
/// viewer nowhere: they lose their destination (a bookmark keeps its title).
void tidy_destinations(QPDFObjectHandle catalog, const std::vector<QPDFObjectHandle>& pages, UndoLog* log) {
  auto drop = [&](QPDFObjectHandle holder, const char* key) {
    if (log) log->set_key(holder, key, QPDFObjectHandle::newNull());
    else holder.removeKey(key);
  };
  auto tidy = [&](QPDFObjectHandle item) {
    if (!item.isDictionary()) return;
    if (dead_destination(item.getKey("/Dest"))) drop(item, "/Dest");
    if (dead_action(item.getKey("/A"))) drop(item, "/A");
  };
  for (auto page : pages) {
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (annots.isArray())
      for (auto& a : annots.getArrayAsVector()) tidy(a);
  }
  if (!catalog.isDictionary()) return;
  QPDFObjectHandle open = catalog.getKey("/OpenAction");
  if (dead_destination(open) || dead_action(open)) drop(catalog, "/OpenAction");
  QPDFObjectHandle outlines = catalog.getKey("/Outlines");
  if (!outlines.isDictionary()) return;
  std::unordered_set<Key> seen;
  std::vector<QPDFObjectHandle> stack{outlines.getKey("/First")};
  while (!stack.empty()) {
    QPDFObjectHandle item = stack.back();
    stack.pop_back();
    if (!item.isDictionary()) continue;
    if (item.isIndirect() && !seen.insert(key_of(item)).second) continue;
    tidy(item);
    stack.push_back(item.getKey("/Next"));
    stack.push_back(item.getKey("/First"));
  }
}

}  // namespace pellucora_pdf
