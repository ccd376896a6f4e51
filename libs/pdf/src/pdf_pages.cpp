// The one-file-per-page split and the assembly of new PDFs from picked pages.
//
// Both keep the rest of the document (catalogue entries, named trees, forms), so both
// must make sure that nothing kept leads back to a page that is not in the result:
// bookmarks, named destinations, link annotations, form fields and the like would
// otherwise keep the other pages, with their text, inside the written file. The
// LinkCutter below walks what the file will hold and replaces every reference to a
// page that does not belong there by null (or by its copy, when the page was picked).
#include <fmt/format.h>
#include <qpdf/QPDFExc.hh>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "pdf_document.hpp"
#include "pdf_privacy.hpp"
#include "pdf_undo.hpp"
#include "pdf_writer.hpp"
#include "pellucora/pdf/pdf.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_pdf {

using namespace pellucora_core;

namespace {

std::string display_path(const std::filesystem::path& path) {
  return pellucora_platform::lossy_utf8(path.string());
}

/// What may stay in one written file, and what references must be rewritten.
struct CutRules {
  /// Page and page-tree objects that belong to the file.
  std::unordered_set<Key> keep;
  /// Objects to replace by another one (a picked page by its first copy).
  std::unordered_map<Key, QPDFObjectHandle> remap;
  /// Kept objects whose own references are left alone (a stand-in the writer replaces).
  std::unordered_set<Key> opaque;
  /// Objects whose references become null: other pages, old page-tree nodes, the
  /// annotations of other pages, form fields left without a widget.
  std::function<bool(Key)> cut;
};

/// Walks everything reachable from `start` (without following cut references) and
/// rewrites references as `rules` say. Iterative, so hostile nesting cannot exhaust
/// the stack.
class LinkCutter {
 public:
  LinkCutter(const CutRules& rules, UndoLog* log) : rules_(rules), log_(log) {}

  void walk(QPDFObjectHandle start) {
    if (start.isIndirect()) visited_.insert(key_of(start));
    stack_.push_back(start);
    while (!stack_.empty()) {
      QPDFObjectHandle c = stack_.back();
      stack_.pop_back();
      if (c.isStream()) {
        scan_dict(c.getDict());
      } else if (c.isDictionary()) {
        scan_dict(c);
      } else if (c.isArray()) {
        const int n = c.getArrayNItems();
        for (int i = 0; i < n; ++i) {
          QPDFObjectHandle item = c.getArrayItem(i);
          if (auto replacement = rewrite(item)) {
            if (log_) log_->set_item(c, i, *replacement);
            else c.setArrayItem(i, *replacement);
          } else {
            follow(item);
          }
        }
      }
    }
  }

 private:
  void scan_dict(QPDFObjectHandle dict) {
    for (const auto& key : dict.getKeys()) {
      QPDFObjectHandle value = dict.getKey(key);
      if (auto replacement = rewrite(value)) {
        if (log_) log_->set_key(dict, key, *replacement);
        else dict.replaceKey(key, *replacement);
      } else {
        follow(value);
      }
    }
  }

  std::optional<QPDFObjectHandle> rewrite(QPDFObjectHandle value) {
    if (!value.isIndirect()) return std::nullopt;
    const Key k = key_of(value);
    if (auto it = rules_.remap.find(k); it != rules_.remap.end()) {
      if (key_of(it->second) == k) return std::nullopt;
      return it->second;
    }
    if (rules_.keep.contains(k)) return std::nullopt;
    if (rules_.cut && rules_.cut(k)) return QPDFObjectHandle::newNull();
    // Page objects outside the page tree (and stray tree nodes) are never wanted.
    if (value.isDictionary() && (value.isPageObject() || value.isPagesObject()))
      return QPDFObjectHandle::newNull();
    return std::nullopt;
  }

  void follow(QPDFObjectHandle value) {
    if (value.isIndirect()) {
      const Key k = key_of(value);
      if (rules_.opaque.contains(k) || !visited_.insert(k).second) return;
    }
    if (value.isDictionary() || value.isArray() || value.isStream()) stack_.push_back(value);
  }

  const CutRules& rules_;
  UndoLog* log_;
  std::unordered_set<Key> visited_;
  std::vector<QPDFObjectHandle> stack_;
};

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

bool dead_destination(QPDFObjectHandle dest) {
  return dest.isArray() && dest.getArrayNItems() > 0 && dest.getArrayItem(0).isNull();
}

bool dead_action(QPDFObjectHandle action) {
  return action.isDictionary() && action.getKey("/S").isName() && action.getKey("/S").getName() == "/GoTo" &&
         dead_destination(action.getKey("/D"));
}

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

/// The trailer's entries that a new file keeps, as text: not those describing the old
/// cross-reference data or encryption, nor `Root`, which the writer sets.
std::string trailer_entries(PdfWriter& writer, QPDFObjectHandle trailer, bool keep_info) {
  static const std::unordered_set<std::string> kDropped = {
      "/Size", "/Prev", "/XRefStm", "/Root", "/Encrypt", "/ID", "/Type",
      "/W",    "/Index", "/Filter", "/DecodeParms", "/Length"};
  std::string text;
  for (auto& [key, value] : trailer.getDictAsMap()) {
    if (kDropped.contains(key) || value.isNull() || (!keep_info && key == "/Info")) continue;
    writer.append_entry(text, key, value);
  }
  return text;
}

/// The number under which `object` is written: its reference, or a new object for a
/// value held directly.
int object_number(PdfWriter& writer, QPDFObjectHandle object) {
  if (object.isIndirect()) return writer.reference(object);
  const int n = writer.reserve();
  writer.write_object(n, object);
  return n;
}

std::int64_t wrap_turn(std::int64_t degrees) {
  std::int64_t r = degrees % 360;
  return r < 0 ? r + 360 : r;
}

/// A real number as PDF text: six decimals at most, never an exponent.
std::string real_text(double v) {
  std::string s = fmt::format("{:.6f}", v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.push_back('0');
  if (s == "-0.0") s = "0.0";
  return s;
}

}  // namespace

EngineResult<std::size_t> split_pdf_pages(const std::filesystem::path& input, const std::filesystem::path& folder,
                                          std::string_view stem, const CancelFlag& cancel) {
  auto loaded = open_pdf(input, cancel);
  if (!loaded) return std::unexpected(loaded.error());
  LoadedPdf& pdf = *loaded;
  const std::string& display = pdf.display();
  auto listed = pdf_page_objects(pdf);
  if (!listed) return std::unexpected(listed.error());
  const std::vector<QPDFObjectHandle> pages = *listed;
  try {
    QPDFObjectHandle trailer = pdf.qpdf().getTrailer();
    QPDFObjectHandle catalog = trailer.getKey("/Root");
    if (!catalog.isDictionary())
      return std::unexpected(failed_builtin(fmt::format("{}: the document has no catalogue", display)));
    QPDFObjectHandle root = catalog.getKey("/Pages");
    if (!root.isIndirect())
      return std::unexpected(failed_builtin(fmt::format("{}: the catalogue has no page tree reference", display)));

    // Everything each file needs is read before the first change to the document.
    std::vector<QPDFObjectHandle> attributes;
    std::vector<std::vector<Key>> annots;
    std::unordered_set<Key> page_keys, all_annots;
    for (auto& page : pages) {
      attributes.push_back(page_attributes(page));
      annots.push_back(annotation_keys(page));
      page_keys.insert(key_of(page));
      all_annots.insert(annots.back().begin(), annots.back().end());
    }
    std::unordered_set<Key> tree_nodes = page_tree_nodes(root);
    const Key root_key = key_of(root);

    for (std::size_t i = 0; i < pages.size(); ++i) {
      QPDFObjectHandle page = pages[i];
      const Key page_key = key_of(page);
      // The page takes what it inherited as its own, so that it shows the same alone.
      for (const char* k : {"/Resources", "/MediaBox", "/CropBox", "/Rotate"}) {
        if (attributes[i].hasKey(k)) page.replaceKey(k, attributes[i].getKey(k));
      }
      page.replaceKey("/Parent", root);

      UndoLog log;
      if (root.isDictionary()) {
        log.set_key(root, "/Kids", QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{page}));
        log.set_key(root, "/Count", QPDFObjectHandle::newInteger(1));
      }
      // The structure tree carries the other pages' alternate and actual texts.
      if (catalog.hasKey("/StructTreeRoot")) log.set_key(catalog, "/StructTreeRoot", QPDFObjectHandle::newNull());
      // Pages often share one resource dictionary: the file keeps only what this page draws.
      keep_used_resources(page, &log);

      std::unordered_set<Key> kept_annots(annots[i].begin(), annots[i].end());
      std::unordered_set<Key> dropped_fields = orphan_fields(catalog, all_annots, kept_annots);
      CutRules rules;
      rules.keep = {page_key, root_key};
      rules.cut = [&](Key k) {
        return (page_keys.contains(k) && k != page_key) || (tree_nodes.contains(k) && k != root_key) ||
               (all_annots.contains(k) && !kept_annots.contains(k)) || dropped_fields.contains(k);
      };
      LinkCutter cutter(rules, &log);
      cutter.walk(trailer);
      tidy_form(catalog, &log);
      tidy_destinations(catalog, {page}, &log);
      // Names, bookmark titles, labels and articles of other pages are their text too.
      const std::unordered_set<Key> kept_pages{page_key};
      const auto names = drop_dead_names(catalog, kept_pages, &log);
      keep_outline_into(pdf.qpdf(), catalog, kept_pages, names, &log);
      label_single_page(catalog, static_cast<long long>(i), &log);
      unlink_foreign_beads(catalog, kept_pages, &log);

      const auto path = folder / fmt::format("{}-{:03}.pdf", stem, i + 1);
      PdfWriter writer;
      auto opened = writer.open(path, display, pdf.qpdf().getPDFVersion(), false);
      if (!opened) return std::unexpected(opened.error());
      const std::string entries = trailer_entries(writer, trailer, true);
      const int catalog_number = object_number(writer, catalog);
      writer.drain();
      auto saved = writer.finish(catalog_number, entries);
      log.undo();
      if (!saved) return std::unexpected(saved.error());
    }
  } catch (const ReadCancelled&) {
    return std::unexpected(EngineError::cancelled());
  } catch (const QPDFExc& e) {
    return std::unexpected(failed_builtin(fmt::format("{}: {}", display, e.getMessageDetail())));
  } catch (const std::exception& e) {
    return std::unexpected(failed_builtin(fmt::format("{}: {}", display, e.what())));
  }
  return pages.size();
}

namespace {

/// A source of an assembly, read once: its pages, their attributes and the sets the
/// link cutting needs.
struct Source {
  LoadedPdf pdf;
  std::vector<QPDFObjectHandle> pages;
  std::vector<QPDFObjectHandle> attributes;  // computed once per page, picked or not
  std::unordered_set<Key> page_keys, tree_nodes, all_annots;
  Key catalog_key = 0;
};

EngineResult<Source> load_source(const std::filesystem::path& path, const CancelFlag& cancel) {
  auto loaded = open_pdf(path, cancel);
  if (!loaded) return std::unexpected(loaded.error());
  Source s{std::move(*loaded), {}, {}, {}, {}, {}, 0};
  auto listed = pdf_page_objects(s.pdf);
  if (!listed) return std::unexpected(listed.error());
  s.pages = std::move(*listed);
  try {
    s.attributes.reserve(s.pages.size());
    for (auto& page : s.pages) {
      s.attributes.push_back(page_attributes(page));
      s.page_keys.insert(key_of(page));
      for (Key a : annotation_keys(page)) s.all_annots.insert(a);
    }
    QPDFObjectHandle catalog = s.pdf.qpdf().getRoot();
    if (catalog.isIndirect()) s.catalog_key = key_of(catalog);
    if (catalog.isDictionary()) s.tree_nodes = page_tree_nodes(catalog.getKey("/Pages"));
  } catch (const ReadCancelled&) {
    return std::unexpected(EngineError::cancelled());
  } catch (const QPDFExc& e) {
    return std::unexpected(failed_builtin(fmt::format("{}: {}", s.pdf.display(), e.getMessageDetail())));
  } catch (const std::exception& e) {
    return std::unexpected(failed_builtin(fmt::format("{}: {}", s.pdf.display(), e.what())));
  }
  return s;
}

EngineError bad_pick(const PagePick& pick) {
  return failed_builtin(fmt::format("no page {} in document {}", pick.page + 1, pick.document + 1));
}

/// The width of a picked page as shown after its turn; the smallest over all picks is
/// the width `same_width` scales to.
float shown_width(QPDFObjectHandle attributes, std::int64_t turn) {
  auto [w, h] = page_size(attributes);
  return wrap_turn(wrap_turn(turn) + page_rotation(attributes)) % 180 != 0 ? h : w;
}

/// The file being assembled. Its page tree root is written last; every other object
/// is written while its source is loaded.
struct Assembly {
  PdfWriter writer;
  int root = 0;
  std::vector<int> kids;  // the page object of each pick
  int catalog = 0;
  std::string trailer;    // the first source's other trailer entries
};

/// Makes the pages of the picks `mine` (indexes into `picks`, all of source `d`) and
/// writes them with everything they reach; for the first source also the catalogue
/// and what the trailer keeps. With `log`, every change to what the source already
/// held is recorded, so that another assembly can start from the document as loaded.
void emit_source(Source& src, std::size_t d, const std::vector<PagePick>& picks, const std::vector<std::size_t>& mine,
                 bool same_width, float target, Assembly& out, UndoLog* log) {
  QPDF& q = src.pdf.qpdf();
  const bool first_source = d == 0;
  // The old page tree root stands for the new one, which the writer makes itself.
  QPDFObjectHandle root = q.getRoot().getKey("/Pages");
  if (!root.isIndirect()) root = q.makeIndirectObject(QPDFObjectHandle::newDictionary());

  struct Made {
    std::size_t pick;
    QPDFObjectHandle page;
  };
  std::vector<Made> made;
  made.reserve(mine.size());
  std::unordered_map<Key, QPDFObjectHandle> first_copy;
  for (std::size_t i : mine) {
    const PagePick& pick = picks[i];
    QPDFObjectHandle copy = src.attributes[pick.page].shallowCopy();
    const std::int64_t rotate = wrap_turn(wrap_turn(pick.turn) + page_rotation(copy));
    copy.replaceKey("/Rotate", QPDFObjectHandle::newInteger(rotate));
    copy.replaceKey("/Parent", root);
    const Key source_key = key_of(src.pages[pick.page]);
    const bool first = !first_copy.contains(source_key);
    // Annotations stay with the first copy of a page only.
    if (!first) copy.removeKey("/Annots");

    auto [w, h] = page_size(copy);
    const float shown = rotate % 180 != 0 ? h : w;
    if (same_width && shown > target + 0.5f) {
      const double s = static_cast<double>(target) / static_cast<double>(shown);
      for (const char* box : {"/MediaBox", "/CropBox", "/BleedBox", "/TrimBox", "/ArtBox"}) {
        QPDFObjectHandle entry = copy.getKey(box);
        if (!entry.isArray()) continue;
        std::vector<QPDFObjectHandle> scaled;
        for (auto& item : entry.getArrayAsVector()) {
          const double v = pdf_number(item).value_or(0.0f);
          scaled.push_back(QPDFObjectHandle::newReal(real_text(v * s)));
        }
        copy.replaceKey(box, QPDFObjectHandle::newArray(scaled));
      }
      std::vector<QPDFObjectHandle> contents;
      QPDFObjectHandle old = copy.getKey("/Contents");
      if (old.isArray()) contents = old.getArrayAsVector();
      else if (!old.isNull()) contents.push_back(old);
      contents.insert(contents.begin(),
                      QPDFObjectHandle::newStream(&q, fmt::format("q {:.6f} 0 0 {:.6f} 0 0 cm\n", s, s)));
      contents.push_back(QPDFObjectHandle::newStream(&q, std::string("\nQ\n")));
      copy.replaceKey("/Contents", QPDFObjectHandle::newArray(contents));
    }
    // The first copy of a page is the page itself, made whole; only repeats are new
    // objects.
    QPDFObjectHandle page;
    if (first) {
      page = src.pages[pick.page];
      for (const char* key : {"/Resources", "/MediaBox", "/CropBox", "/Rotate", "/Parent", "/BleedBox", "/TrimBox",
                              "/ArtBox", "/Contents"}) {
        QPDFObjectHandle value = copy.getKey(key);
        if (!value.isNull()) set_key(log, page, key, value);
      }
    } else {
      page = q.makeIndirectObject(copy);
    }
    // Pages often share one resource dictionary: the result keeps only what its pages draw.
    keep_used_resources(page, log);
    if (first) first_copy.emplace(source_key, page);
    made.push_back({i, page});
  }

  // Picked pages lead to their first copies; every other page, the old tree, the
  // annotations of unpicked pages and (for later sources) the catalogue go.
  CutRules rules;
  std::unordered_set<Key> kept_annots, dropped_fields;
  for (auto& [old, page] : first_copy)
    for (Key a : annotation_keys(page)) kept_annots.insert(a);
  for (auto& m : made) rules.keep.insert(key_of(m.page));
  rules.keep.insert(key_of(root));
  rules.opaque.insert(key_of(root));
  if (first_source && q.getRoot().isDictionary())
    dropped_fields = orphan_fields(q.getRoot(), src.all_annots, kept_annots);
  rules.cut = [&](Key k) {
    return src.page_keys.contains(k) || src.tree_nodes.contains(k) ||
           (src.all_annots.contains(k) && !kept_annots.contains(k)) || dropped_fields.contains(k) ||
           (!first_source && k == src.catalog_key);
  };

  std::vector<QPDFObjectHandle> pages;
  pages.reserve(made.size());
  for (auto& m : made) pages.push_back(m.page);
  QPDFObjectHandle trailer = q.getTrailer();
  QPDFObjectHandle catalog = QPDFObjectHandle::newNull();
  if (first_source) {
    QPDFObjectHandle old_catalog = trailer.getKey("/Root");
    const char* const dropped[] = {"/Outlines", "/PageLabels", "/OpenAction", "/StructTreeRoot", "/Dests"};
    if (old_catalog.isIndirect() && old_catalog.isDictionary()) {
      // The new catalogue is the old one changed in place.
      catalog = old_catalog;
      for (const char* k : dropped)
        if (catalog.hasKey(k)) set_key(log, catalog, k, QPDFObjectHandle::newNull());
      set_key(log, catalog, "/Type", QPDFObjectHandle::newName("/Catalog"));
      set_key(log, catalog, "/Pages", root);
    } else {
      catalog = old_catalog.isDictionary() ? old_catalog.shallowCopy() : QPDFObjectHandle::newDictionary();
      for (const char* k : dropped) catalog.removeKey(k);
      catalog.replaceKey("/Type", QPDFObjectHandle::newName("/Catalog"));
      catalog.replaceKey("/Pages", root);
      catalog = q.makeIndirectObject(catalog);
      set_key(log, trailer, "/Root", catalog);
    }
    set_key(log, trailer, "/Encrypt", QPDFObjectHandle::newNull());
    set_key(log, trailer, "/Info", QPDFObjectHandle::newNull());
  }
  LinkCutter cutter(rules, log);
  if (first_source) cutter.walk(trailer);
  for (auto& page : pages) cutter.walk(page);
  if (first_source) tidy_form(catalog, log);
  tidy_destinations(catalog, pages, log);
  if (first_source) {
    std::unordered_set<Key> kept_pages;
    for (auto& page : pages) kept_pages.insert(key_of(page));
    drop_dead_names(catalog, kept_pages, log);
    unlink_foreign_beads(catalog, kept_pages, log);
  }

  PdfWriter& w = out.writer;
  w.begin_source();
  w.bind(root, out.root);
  for (auto& m : made) {
    out.kids[m.pick] = w.reserve();
    w.bind(m.page, out.kids[m.pick]);
  }
  if (first_source) {
    out.trailer = trailer_entries(w, trailer, false);
    out.catalog = w.reference(catalog);
  }
  for (auto& m : made) w.write_object(out.kids[m.pick], m.page);
  w.drain();
}

/// Ends an assembly: the page tree root, the cross-reference table and the trailer.
EngineResult<void> finish_assembly(Assembly& out) {
  std::string body = "<</Type/Pages/Kids[";
  for (std::size_t i = 0; i < out.kids.size(); ++i) {
    if (i) body.push_back(' ');
    fmt::format_to(std::back_inserter(body), "{} 0 R", out.kids[i]);
  }
  fmt::format_to(std::back_inserter(body), "]/Count {}>>", out.kids.size());
  out.writer.write_raw(out.root, body);
  return out.writer.finish(out.catalog, out.trailer);
}

/// Runs `emit`, turning what the object model throws into an error about `blame`.
template <typename F>
EngineResult<void> guarded(const std::string& blame, F&& emit) {
  try {
    emit();
  } catch (const WriteCancelled&) {
    return std::unexpected(EngineError::cancelled());
  } catch (const ReadCancelled&) {
    return std::unexpected(EngineError::cancelled());
  } catch (const QPDFExc& e) {
    return std::unexpected(
        failed_builtin(fmt::format("{}: {}", blame, e.getMessageDetail().empty() ? e.what() : e.getMessageDetail())));
  } catch (const std::exception& e) {
    return std::unexpected(failed_builtin(fmt::format("{}: {}", blame, e.what())));
  }
  return {};
}

/// The assembly of `assemble_pdf`, or of every page of every source in order when
/// `given` is none. Sources are read one at a time, in order, and each is dropped once
/// its pages are written. The file is removed again when the call fails.
/// Gives source `d`, valid until the next call.
using SourceLoader = std::function<EngineResult<Source*>(std::size_t)>;

/// Loads sources from their paths, keeping only the last one.
SourceLoader load_from(const std::vector<std::filesystem::path>& paths, const CancelFlag& cancel) {
  auto current = std::make_shared<std::optional<Source>>();
  return [&paths, current, cancel](std::size_t d) -> EngineResult<Source*> {
    current->reset();
    auto src = load_source(paths[d], cancel);
    if (!src) return std::unexpected(src.error());
    current->emplace(std::move(*src));
    return &**current;
  };
}

EngineResult<void> assemble_streamed(std::size_t source_count, const SourceLoader& load,
                                     const std::vector<PagePick>* given, bool same_width,
                                     const std::filesystem::path& output, const CancelFlag& cancel) {
  std::vector<PagePick> picks;
  if (given) picks = *given;
  std::vector<std::size_t> counts(source_count, 0);
  auto first_bad_pick = [&]() -> const PagePick* {
    for (const auto& pick : picks)
      if (pick.document >= source_count || pick.page >= counts[pick.document]) return &pick;
    return nullptr;
  };

  // Scaling to the narrowest page needs every picked page's width before the first
  // page is written: only then are the sources read twice.
  float target = std::numeric_limits<float>::infinity();
  if (same_width) {
    for (std::size_t d = 0; d < source_count; ++d) {
      if (cancel.is_set()) return std::unexpected(EngineError::cancelled());
      auto loaded = load(d);
      if (!loaded) return std::unexpected(loaded.error());
      Source* src = *loaded;
      counts[d] = src->pages.size();
      if (!given)
        for (std::size_t p = 0; p < counts[d]; ++p) picks.push_back({d, p, 0});
      auto widths = guarded(src->pdf.display(), [&] {
        for (const auto& pick : picks) {
          if (pick.document != d || pick.page >= counts[d]) continue;
          const float shown = shown_width(src->attributes[pick.page], pick.turn);
          if (!std::isnan(shown) && shown < target) target = shown;
        }
      });
      if (!widths) return widths;
    }
    if (auto bad = first_bad_pick()) return std::unexpected(bad_pick(*bad));
    if (picks.empty()) return std::unexpected(failed_builtin("no pages"));
    given = &picks;
  }

  // The picks of each source, in pick order.
  std::vector<std::vector<std::size_t>> mine(source_count);
  bool writing = true;
  if (given) {
    for (std::size_t i = 0; i < picks.size(); ++i) {
      if (picks[i].document < source_count) mine[picks[i].document].push_back(i);
      else writing = false;
    }
  }

  Assembly out;
  out.writer.set_cancel(cancel);
  const std::string out_display = display_path(output);
  for (std::size_t d = 0; d < source_count; ++d) {
    if (cancel.is_set()) {
      out.writer.abandon();
      return std::unexpected(EngineError::cancelled());
    }
    auto loaded = load(d);
    if (!loaded) {
      out.writer.abandon();
      return std::unexpected(loaded.error());
    }
    Source* src = *loaded;
    counts[d] = src->pages.size();
    if (!given) {
      for (std::size_t p = 0; p < counts[d]; ++p) {
        mine[d].push_back(picks.size());
        picks.push_back({d, p, 0});
      }
    }
    // A bad pick stops the writing; the remaining sources are still read, since a
    // source that cannot be read is reported first.
    for (std::size_t i : mine[d])
      if (picks[i].page >= counts[d]) writing = false;
    if (!writing) continue;
    if (d == 0) {
      auto opened = out.writer.open(output, out_display, src->pdf.qpdf().getPDFVersion(), true);
      if (!opened) return std::unexpected(opened.error());
      out.root = out.writer.reserve();
    }
    out.kids.resize(picks.size());
    auto emitted = guarded(src->pdf.display(),
                           [&] { emit_source(*src, d, picks, mine[d], same_width, target, out, nullptr); });
    if (!emitted) {
      out.writer.abandon();
      return emitted;
    }
  }
  if (!writing || picks.empty()) {
    out.writer.abandon();
    if (auto bad = first_bad_pick()) return std::unexpected(bad_pick(*bad));
    return std::unexpected(failed_builtin("no pages"));
  }
  auto finished = finish_assembly(out);
  if (!finished) out.writer.abandon();
  return finished;
}

}  // namespace

EngineResult<void> assemble_pdf(const std::vector<std::filesystem::path>& sources, const std::vector<PagePick>& picks,
                                bool same_width, const std::filesystem::path& output, const CancelFlag& cancel) {
  if (picks.empty()) return std::unexpected(failed_builtin("no pages"));
  if (sources.empty()) return std::unexpected(failed_builtin("no documents"));
  return assemble_streamed(sources.size(), load_from(sources, cancel), &picks, same_width, output, cancel);
}

EngineResult<void> assemble_every_page(const std::vector<std::filesystem::path>& sources, bool same_width,
                                       const std::filesystem::path& output, const CancelFlag& cancel) {
  if (sources.empty()) return std::unexpected(failed_builtin("no pages"));
  return assemble_streamed(sources.size(), load_from(sources, cancel), nullptr, same_width, output, cancel);
}

struct PdfSource::Impl {
  Source src;
};

PdfSource::PdfSource() = default;
PdfSource::PdfSource(PdfSource&&) noexcept = default;
PdfSource& PdfSource::operator=(PdfSource&&) noexcept = default;
PdfSource::~PdfSource() = default;

EngineResult<PdfSource> PdfSource::open(const std::filesystem::path& path, const CancelFlag& cancel) {
  auto loaded = load_source(path, cancel);
  if (!loaded) return std::unexpected(loaded.error());
  PdfSource source;
  source.impl_ = std::make_unique<Impl>(Impl{std::move(*loaded)});
  return source;
}

std::size_t PdfSource::page_count() const { return impl_ ? impl_->src.pages.size() : 0; }

EngineResult<void> assemble_pdf(PdfSource&& source, const std::vector<PagePick>& picks, bool same_width,
                                const std::filesystem::path& output, const CancelFlag& cancel) {
  if (picks.empty()) return std::unexpected(failed_builtin("no pages"));
  if (!source.impl_) return std::unexpected(failed_builtin("no documents"));
  Source* src = &source.impl_->src;
  auto made = assemble_streamed(1, [src](std::size_t) -> EngineResult<Source*> { return src; }, &picks, same_width,
                                output, cancel);
  source.impl_.reset();
  return made;
}

EngineResult<void> assemble_pdf_parts(const std::filesystem::path& path, const std::vector<AssemblyPart>& parts,
                                      const CancelFlag& cancel) {
  for (const auto& part : parts)
    if (part.picks.empty()) return std::unexpected(failed_builtin("no pages"));
  auto source = PdfSource::open(path, cancel);
  if (!source) return std::unexpected(source.error());
  return assemble_pdf_parts(*source, parts, cancel);
}

EngineResult<void> assemble_pdf_parts(PdfSource& source, const std::vector<AssemblyPart>& parts,
                                      const CancelFlag& cancel) {
  for (const auto& part : parts)
    if (part.picks.empty()) return std::unexpected(failed_builtin("no pages"));
  if (!source.impl_) return std::unexpected(failed_builtin("no documents"));
  Source& src = source.impl_->src;
  for (const auto& part : parts) {
    for (const auto& pick : part.picks) {
      if (pick.document != 0 || pick.page >= src.pages.size()) return std::unexpected(bad_pick(pick));
    }
  }
  for (const auto& part : parts) {
    if (cancel.is_set()) return std::unexpected(EngineError::cancelled());
    float target = std::numeric_limits<float>::infinity();
    std::vector<std::size_t> all(part.picks.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    Assembly out;
    out.writer.set_cancel(cancel);
    const std::string out_display = display_path(part.output);
    UndoLog log;
    auto emitted = guarded(src.pdf.display(), [&] {
      for (const auto& pick : part.picks) {
        const float shown = shown_width(src.attributes[pick.page], pick.turn);
        if (!std::isnan(shown) && shown < target) target = shown;
      }
    });
    if (!emitted) return emitted;
    auto opened = out.writer.open(part.output, out_display, src.pdf.qpdf().getPDFVersion(), true);
    if (!opened) return std::unexpected(opened.error());
    out.root = out.writer.reserve();
    out.kids.resize(part.picks.size());
    emitted = guarded(src.pdf.display(), [&] { emit_source(src, 0, part.picks, all, part.same_width, target, out, &log); });
    if (auto undone = guarded(src.pdf.display(), [&] { log.undo(); }); !undone && emitted) emitted = undone;
    if (!emitted) {
      out.writer.abandon();
      return emitted;
    }
    auto finished = finish_assembly(out);
    if (!finished) return finished;
  }
  return {};
}

}  // namespace pellucora_pdf
