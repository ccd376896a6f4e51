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
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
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
    for (auto& [key, value] : dict.getDictAsMap()) {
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
  std::vector<QPDFObjectHandle> attributes;  // computed once per page, picked or not; see page_attributes_view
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
      s.attributes.push_back(page_attributes_view(page));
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

/// One source made ready to be written: its new pages, and for the first source the
/// catalogue and trailer. Only the source's own objects are touched, so sources can
/// be made ready on several threads while another one is written.
struct Prepared {
  struct Made {
    std::size_t pick;
    QPDFObjectHandle page;
  };
  std::vector<Made> made;
  QPDFObjectHandle root, catalog, trailer;
  bool first_source = false;
};

/// Makes the pages of the picks `mine` (indexes into `picks`, all of source `d`),
/// cuts what they reach from the pages left out and, for the first source, makes
/// the catalogue. With `log`, every change to what the source already held is
/// recorded, so that another assembly can start from the document as loaded.
Prepared prepare_source(Source& src, std::size_t d, const std::vector<PagePick>& picks,
                        const std::vector<std::size_t>& mine, bool same_width, float target, UndoLog* log) {
  QPDF& q = src.pdf.qpdf();
  const bool first_source = d == 0;
  // The old page tree root stands for the new one, which the writer makes itself.
  QPDFObjectHandle root = q.getRoot().getKey("/Pages");
  if (!root.isIndirect()) root = q.makeIndirectObject(QPDFObjectHandle::newDictionary());

  using Made = Prepared::Made;
  std::vector<Made> made;
  made.reserve(mine.size());
  std::unordered_map<Key, QPDFObjectHandle> first_copy;
  // Resources shared with a page left out could carry that page's text into the file;
  // when every page of the source is in it, there is no such page and they stay whole.
  std::vector<bool> picked(src.pages.size(), false);
  std::size_t distinct = 0;
  for (std::size_t i : mine) {
    if (picked[picks[i].page]) continue;
    picked[picks[i].page] = true;
    ++distinct;
  }
  const bool trim_resources = distinct < src.pages.size();
  // The first copy of a page changes the page itself, and later copies are made from
  // its attributes: those must be the page as it was, not a view of it.
  if (distinct < mine.size()) {
    std::vector<bool> seen(src.pages.size(), false);
    for (std::size_t i : mine) {
      const std::size_t p = picks[i].page;
      if (!seen[p]) {
        seen[p] = true;
        continue;
      }
      QPDFObjectHandle& attributes = src.attributes[p];
      if (attributes.isIndirect() && key_of(attributes) == key_of(src.pages[p]))
        attributes = page_attributes(src.pages[p]);
    }
  }
  for (std::size_t i : mine) {
    const PagePick& pick = picks[i];
    QPDFObjectHandle attributes = src.attributes[pick.page];
    const std::int64_t rotate = wrap_turn(wrap_turn(pick.turn) + page_rotation(attributes));
    const Key source_key = key_of(src.pages[pick.page]);
    const bool first = !first_copy.contains(source_key);
    auto [w, h] = page_size(attributes);
    const float shown = rotate % 180 != 0 ? h : w;
    const bool scale = same_width && shown > target + 0.5f;
    if (first && !scale) {
      // The first copy of a page is the page itself, made whole: it takes what it
      // inherited, its new turn and the new tree as its parent.
      QPDFObjectHandle page = src.pages[pick.page];
      for (const char* key : {"/Resources", "/MediaBox", "/CropBox"}) {
        if (page.hasKey(key)) continue;
        QPDFObjectHandle value = attributes.getKey(key);
        if (!value.isNull()) set_key(log, page, key, value);
      }
      set_key(log, page, "/Rotate", QPDFObjectHandle::newInteger(rotate));
      set_key(log, page, "/Parent", root);
      // Pages often share one resource dictionary: the result keeps only what its pages draw.
      if (trim_resources) keep_used_resources(page, log);
      first_copy.emplace(source_key, page);
      made.push_back({i, page});
      continue;
    }
    QPDFObjectHandle copy = attributes.shallowCopy();
    copy.replaceKey("/Rotate", QPDFObjectHandle::newInteger(rotate));
    copy.replaceKey("/Parent", root);
    // Annotations stay with the first copy of a page only.
    if (!first) copy.removeKey("/Annots");
    if (scale) {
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
    // A scaled first copy is still the page itself; repeats are new objects.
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
    if (trim_resources) keep_used_resources(page, log);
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

  return Prepared{std::move(made), root, catalog, trailer, first_source};
}

/// Writes a prepared source's pages and everything they reach. `global` gives the
/// place in the whole assembly of each pick the source was prepared with.
void write_prepared(Prepared& ready, const std::vector<std::size_t>& global, Assembly& out) {
  PdfWriter& w = out.writer;
  w.begin_source();
  w.bind(ready.root, out.root);
  for (auto& m : ready.made) {
    const std::size_t at = global[m.pick];
    out.kids[at] = w.reserve();
    w.bind(m.page, out.kids[at]);
  }
  if (ready.first_source) {
    out.trailer = trailer_entries(w, ready.trailer, false);
    out.catalog = w.reference(ready.catalog);
  }
  for (auto& m : ready.made) w.write_object(out.kids[global[m.pick]], m.page);
  w.drain();
}

std::vector<std::size_t> every_index(std::size_t n) {
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  return all;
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

/// Gives source `d`: read anew, or one read before.
using SourceLoader = std::function<EngineResult<std::shared_ptr<Source>>(std::size_t)>;

SourceLoader load_from(const std::vector<std::filesystem::path>& paths, const CancelFlag& cancel) {
  return [&paths, cancel](std::size_t d) -> EngineResult<std::shared_ptr<Source>> {
    auto src = load_source(paths[d], cancel);
    if (!src) return std::unexpected(src.error());
    return std::make_shared<Source>(std::move(*src));
  };
}

/// One source read and made ready to be written, or why not.
struct ReadySource {
  std::shared_ptr<Source> owned;
  std::optional<EngineError> failed;
  std::vector<PagePick> local;  // the picks of this source
  bool bad_pick = false;
  std::optional<Prepared> ready;
};

/// Runs `job` for 0 .. count-1 on helper threads, a few sources ahead of the one the
/// caller takes next, and never more than a bounded number of bytes of files ahead.
/// Without helpers each job runs when its result is taken.
class Prefetcher {
 public:
  using Job = std::function<ReadySource(std::size_t)>;
  static constexpr std::size_t kAhead = 16;
  static constexpr std::uint64_t kBytesAhead = std::uint64_t{32} << 20;

  Prefetcher(std::size_t count, Job job, std::function<std::uint64_t(std::size_t)> cost, unsigned helpers)
      : job_(std::move(job)), cost_(std::move(cost)), slots_(count), costs_(count, 0) {
    for (unsigned i = 0; i < helpers && count > 1; ++i) threads_.emplace_back([this] { work(); });
  }
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;
  ~Prefetcher() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  ReadySource take(std::size_t d) {
    if (threads_.empty()) return job_(d);
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return slots_[d].has_value(); });
    ReadySource r = std::move(*slots_[d]);
    slots_[d].reset();
    consumed_ = d + 1;
    in_flight_ -= costs_[d];
    lock.unlock();
    cv_.notify_all();
    return r;
  }

  /// Lets a helper drop the source, which takes a while for a large one.
  void dispose(ReadySource&& r) {
    if (threads_.empty()) return;
    {
      std::lock_guard lock(m_);
      trash_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

 private:
  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !trash_.empty() || may_start(); });
      if (stop_) return;
      if (!trash_.empty()) {
        std::vector<ReadySource> trash;
        trash.swap(trash_);
        lock.unlock();
        trash.clear();
        lock.lock();
        continue;
      }
      const std::size_t d = next_++;
      lock.unlock();
      const std::uint64_t c = cost_(d);
      lock.lock();
      costs_[d] = c;
      in_flight_ += c;
      lock.unlock();
      ReadySource r;
      try {
        r = job_(d);
      } catch (const ReadCancelled&) {
        r.failed = EngineError::cancelled();
      } catch (const std::exception& e) {
        r.failed = failed_builtin(e.what());
      } catch (...) {
        r.failed = failed_builtin("the PDF could not be read");
      }
      lock.lock();
      slots_[d] = std::move(r);
      cv_.notify_all();
    }
  }

  bool may_start() const {
    return next_ < slots_.size() && next_ < consumed_ + kAhead && (next_ == consumed_ || in_flight_ < kBytesAhead);
  }

  Job job_;
  std::function<std::uint64_t(std::size_t)> cost_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::optional<ReadySource>> slots_;
  std::vector<std::uint64_t> costs_;
  std::vector<ReadySource> trash_;
  std::size_t next_ = 0, consumed_ = 0;
  std::uint64_t in_flight_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

/// The assembly of `assemble_pdf`, or of every page of every source in order when
/// `given` is none. Sources are read in order, each on its own, and each is dropped once
/// its pages are written. The file is removed again when the call fails.
EngineResult<void> assemble_streamed(std::size_t source_count, const SourceLoader& load,
                                     std::function<std::uint64_t(std::size_t)> cost, unsigned helpers,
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
      std::shared_ptr<Source> src = *loaded;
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

  // Reading and preparing a source touches nothing but that source, so later sources
  // are read on helper threads while the current one is written.
  const std::vector<PagePick> given_picks = given ? picks : std::vector<PagePick>{};
  auto job = [&, given_copy = given != nullptr](std::size_t d) {
    ReadySource r;
    auto loaded = load(d);
    if (!loaded) {
      r.failed = loaded.error();
      return r;
    }
    r.owned = std::move(*loaded);
    Source& src = *r.owned;
    if (given_copy) {
      for (std::size_t i : mine[d]) r.local.push_back(given_picks[i]);
    } else {
      for (std::size_t p = 0; p < src.pages.size(); ++p) r.local.push_back({d, p, 0});
    }
    for (const auto& pick : r.local)
      if (pick.page >= src.pages.size()) r.bad_pick = true;
    if (r.bad_pick) return r;
    auto made = guarded(src.pdf.display(), [&] {
      r.ready = prepare_source(src, d, r.local, every_index(r.local.size()), same_width, target, nullptr);
    });
    if (!made) r.failed = made.error();
    return r;
  };
  Prefetcher ahead(source_count, job, std::move(cost), helpers);

  Assembly out;
  out.writer.set_cancel(cancel);
  const std::string out_display = display_path(output);
  for (std::size_t d = 0; d < source_count; ++d) {
    if (cancel.is_set()) {
      out.writer.abandon();
      return std::unexpected(EngineError::cancelled());
    }
    ReadySource r = ahead.take(d);
    if (r.failed && !r.owned) {
      out.writer.abandon();
      return std::unexpected(*r.failed);
    }
    Source& src = *r.owned;
    counts[d] = src.pages.size();
    std::vector<std::size_t> global = mine[d];
    if (!given) {
      for (std::size_t p = 0; p < counts[d]; ++p) {
        global.push_back(picks.size());
        picks.push_back({d, p, 0});
      }
    }
    // A bad pick stops the writing; the remaining sources are still read, since a
    // source that cannot be read is reported first.
    if (r.bad_pick) writing = false;
    if (!writing) {
      ahead.dispose(std::move(r));
      continue;
    }
    if (r.failed) {
      out.writer.abandon();
      return std::unexpected(*r.failed);
    }
    if (d == 0) {
      auto opened = out.writer.open(output, out_display, src.pdf.qpdf().getPDFVersion(), true);
      if (!opened) return std::unexpected(opened.error());
      out.root = out.writer.reserve();
    }
    out.kids.resize(picks.size());
    auto written = guarded(src.pdf.display(), [&] { write_prepared(*r.ready, global, out); });
    if (!written) {
      out.writer.abandon();
      return written;
    }
    ahead.dispose(std::move(r));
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

/// What reading a source costs in memory, roughly: its file's size.
std::function<std::uint64_t(std::size_t)> file_cost(const std::vector<std::filesystem::path>& paths) {
  return [&paths](std::size_t d) -> std::uint64_t {
    std::error_code ec;
    const auto size = std::filesystem::file_size(paths[d], ec);
    return ec ? 0 : size;
  };
}

/// Helper threads for reading sources ahead: up to six (the writer keeps a core), and
/// none for a single source.
unsigned helper_count(std::size_t sources) {
  if (sources < 2) return 0;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores - 1, 1u, 6u);
}

}  // namespace

EngineResult<void> assemble_pdf(const std::vector<std::filesystem::path>& sources, const std::vector<PagePick>& picks,
                                bool same_width, const std::filesystem::path& output, const CancelFlag& cancel) {
  if (picks.empty()) return std::unexpected(failed_builtin("no pages"));
  if (sources.empty()) return std::unexpected(failed_builtin("no documents"));
  return assemble_streamed(sources.size(), load_from(sources, cancel), file_cost(sources), helper_count(sources.size()), &picks,
                           same_width, output, cancel);
}

EngineResult<void> assemble_every_page(const std::vector<std::filesystem::path>& sources, bool same_width,
                                       const std::filesystem::path& output, const CancelFlag& cancel) {
  if (sources.empty()) return std::unexpected(failed_builtin("no pages"));
  return assemble_streamed(sources.size(), load_from(sources, cancel), file_cost(sources), helper_count(sources.size()),
                           nullptr, same_width, output, cancel);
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
  auto src = std::make_shared<Source>(std::move(source.impl_->src));
  auto made = assemble_streamed(
      1, [src](std::size_t) -> EngineResult<std::shared_ptr<Source>> { return src; },
      [](std::size_t) -> std::uint64_t { return 0; }, 0, &picks, same_width, output, cancel);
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

namespace {

/// Writes finished files on helper threads, so that making the next part does not wait
/// for the file system to create this one. At most a bounded number of bytes wait.
class FileWriters {
 public:
  static constexpr std::uint64_t kBytesWaiting = std::uint64_t{64} << 20;

  explicit FileWriters(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  FileWriters(const FileWriters&) = delete;
  FileWriters& operator=(const FileWriters&) = delete;
  ~FileWriters() { wait(); }

  /// Queues a file; false once a write has failed (`wait` tells which).
  bool submit(std::size_t index, std::filesystem::path path, std::string blame, std::string bytes) {
    if (threads_.empty()) {
      record(index, write_file(path, blame, bytes));
      return !failed_;
    }
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return waiting_bytes_ < kBytesWaiting || failed_; });
    if (failed_) return false;
    waiting_bytes_ += bytes.size();
    queue_.push_back({index, std::move(path), std::move(blame), std::move(bytes)});
    cv_.notify_all();
    return true;
  }

  /// Waits for every queued file; the failure of the first file in order, if any.
  EngineResult<void> wait() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    if (first_failure_) return std::unexpected(first_failure_->second);
    return {};
  }

 private:
  struct Item {
    std::size_t index;
    std::filesystem::path path;
    std::string blame, bytes;
  };

  static EngineResult<void> write_file(const std::filesystem::path& path, const std::string& blame,
                                       const std::string& bytes) {
    auto fail = [&](int err) {
      return std::unexpected(failed_builtin(fmt::format("{}: {}", blame, std::generic_category().message(err))));
    };
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return fail(errno);
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fflush(f) != 0) {
      const int err = errno ? errno : EIO;
      std::fclose(f);
      return fail(err);
    }
    if (std::fclose(f) != 0) return fail(errno);
    return {};
  }

  void record(std::size_t index, EngineResult<void> result) {
    if (result) return;
    failed_ = true;
    if (!first_failure_ || index < first_failure_->first) first_failure_.emplace(index, result.error());
  }

  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || done_; });
      if (queue_.empty()) return;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      auto result = failed_ ? EngineResult<void>{} : write_file(item.path, item.blame, item.bytes);
      lock.lock();
      waiting_bytes_ -= item.bytes.size();
      record(item.index, std::move(result));
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::uint64_t waiting_bytes_ = 0;
  bool done_ = false;
  std::atomic<bool> failed_ = false;
  std::optional<std::pair<std::size_t, EngineError>> first_failure_;
  std::vector<std::thread> threads_;
};

}  // namespace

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
  // Parts are made one after the other from the one loaded document; their files are
  // written by helpers meanwhile.
  FileWriters files(parts.size() > 1 ? 2 : 0);
  for (std::size_t n = 0; n < parts.size(); ++n) {
    const AssemblyPart& part = parts[n];
    if (cancel.is_set()) {
      (void)files.wait();
      return std::unexpected(EngineError::cancelled());
    }
    float target = std::numeric_limits<float>::infinity();
    const std::vector<std::size_t> all = every_index(part.picks.size());
    Assembly out;
    out.writer.set_cancel(cancel);
    UndoLog log;
    auto emitted = guarded(src.pdf.display(), [&] {
      for (const auto& pick : part.picks) {
        const float shown = shown_width(src.attributes[pick.page], pick.turn);
        if (!std::isnan(shown) && shown < target) target = shown;
      }
    });
    if (!emitted) return emitted;
    out.writer.open_memory(src.pdf.qpdf().getPDFVersion(), true);
    out.root = out.writer.reserve();
    out.kids.resize(part.picks.size());
    emitted = guarded(src.pdf.display(), [&] {
      Prepared ready = prepare_source(src, 0, part.picks, all, part.same_width, target, &log);
      write_prepared(ready, all, out);
    });
    if (auto undone = guarded(src.pdf.display(), [&] { log.undo(); }); !undone && emitted) emitted = undone;
    if (!emitted) {
      (void)files.wait();
      return emitted;
    }
    auto finished = finish_assembly(out);
    if (!finished) return finished;
    if (!files.submit(n, part.output, display_path(part.output), out.writer.take_bytes())) break;
  }
  return files.wait();
}

}  // namespace pellucora_pdf
