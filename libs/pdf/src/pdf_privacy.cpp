#include "pdf_privacy.hpp"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace pellucora_pdf {

namespace {

/// Content larger than this once decoded is not scanned: its resources stay whole.
constexpr std::size_t kMaxContentBytes = std::size_t{256} << 20;
/// How deep forms may call forms, outline items hold items, and trees nest.
constexpr int kMaxDepth = 64;
/// How many entries a tree, a list of siblings or a thread is followed for.
constexpr std::size_t kMaxEntries = 1'000'000;

/// The kinds of resource that content names; other entries (ProcSet) stay as they are.
const char* const kResourceKinds[] = {"/ExtGState", "/ColorSpace", "/Pattern", "/Shading",
                                      "/XObject",   "/Font",       "/Properties"};

/// Collects decoded stream data, refusing to grow beyond the cap.
class CappedText : public Pipeline {
 public:
  CappedText() : Pipeline("content", nullptr) {}
  void write(unsigned char const* data, size_t len) override {
    if (text.size() + len > kMaxContentBytes) throw std::length_error("content too large");
    text.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  std::string text;
};

using NameSet = std::set<std::string, std::less<>>;

bool pdf_space(unsigned char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool pdf_delimiter(unsigned char c) { return std::strchr("()<>[]{}/%", c) != nullptr && c != 0; }
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Where the data of an inline image that starts at `from` ends: at an "EI" standing
/// alone and followed by text that reads as content again, as readers find it.
std::size_t inline_image_end(std::string_view s, std::size_t from) {
  for (std::size_t p = s.find("EI", from); p != std::string_view::npos; p = s.find("EI", p + 1)) {
    if (p == from || !pdf_space(static_cast<unsigned char>(s[p - 1]))) continue;
    const std::size_t after = p + 2;
    if (after < s.size() && !pdf_space(static_cast<unsigned char>(s[after])) &&
        !pdf_delimiter(static_cast<unsigned char>(s[after])))
      continue;
    bool plausible = true;
    for (std::size_t q = after; q < s.size() && q < after + 32; ++q) {
      const auto c = static_cast<unsigned char>(s[q]);
      if ((c < 32 && !pdf_space(c)) || c > 126) plausible = false;
    }
    if (plausible) return after;
  }
  return s.size();
}

/// Adds every name in the content `s` to `names`: names inside strings, comments and
/// inline image data are not names.
void scan_names(std::string_view s, NameSet& names) {
  std::string name;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (pdf_space(c)) {
      ++i;
    } else if (c == '%') {
      while (i < n && s[i] != '\n' && s[i] != '\r') ++i;
    } else if (c == '(') {
      int depth = 1;
      for (++i; i < n && depth > 0; ++i) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '(') ++depth;
        else if (s[i] == ')') --depth;
      }
    } else if (c == '<') {
      if (i + 1 < n && s[i + 1] == '<') {
        i += 2;
      } else {
        const std::size_t close = s.find('>', i + 1);
        i = close == std::string_view::npos ? n : close + 1;
      }
    } else if (c == '/') {
      name.assign("/");
      for (++i; i < n; ++i) {
        const auto d = static_cast<unsigned char>(s[i]);
        if (pdf_space(d) || pdf_delimiter(d)) break;
        int hi = 0, lo = 0;
        if (d == '#' && i + 2 < n && (hi = hex_value(s[i + 1])) >= 0 && (lo = hex_value(s[i + 2])) >= 0) {
          name.push_back(static_cast<char>(hi * 16 + lo));
          i += 2;
        } else if (d == '#') {
          // A "#" that starts no escape (PDF 1.0's "/Im#1"): the object model
          // keeps it as a zero byte in the names of the resources, and so here.
          name.push_back('\0');
        } else {
          name.push_back(static_cast<char>(d));
        }
      }
      if (names.find(name) == names.end()) names.insert(name);
    } else if (pdf_delimiter(c)) {
      ++i;
    } else {
      const std::size_t start = i;
      while (i < n && !pdf_space(static_cast<unsigned char>(s[i])) && !pdf_delimiter(static_cast<unsigned char>(s[i])))
        ++i;
      // After "ID" and one blank come the image's bytes, up to its "EI".
      if (s.substr(start, i - start) == "ID") i = inline_image_end(s, std::min(n, i + 1));
    }
  }
}

/// Adds every name that `stream` holds to `names`; false when the stream cannot be
/// decoded and scanned (its user then keeps all its resources).
bool add_names(QPDFObjectHandle stream, NameSet& names) {
  if (!stream.isStream()) return true;
  try {
    CappedText sink;
    if (!stream.pipeStreamData(&sink, 0, qpdf_dl_generalized, true, false)) return false;
    scan_names(sink.text, names);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

/// The streams a page draws.
std::vector<QPDFObjectHandle> content_streams(QPDFObjectHandle contents) {
  if (contents.isArray()) return contents.getArrayAsVector();
  if (contents.isStream()) return {contents};
  return {};
}

/// Something that draws with a resource dictionary of its own, or with the one of
/// whatever uses it when it has none.
struct Drawer {
  QPDFObjectHandle holder;  ///< the dictionary that holds (or would hold) `Resources`
  std::vector<QPDFObjectHandle> streams;
  QPDFObjectHandle key_object;  ///< identifies it, to handle it once
};

/// The drawer inside a resource of the given kind, if it is one.
std::optional<Drawer> drawer_of(std::string_view kind, QPDFObjectHandle value) {
  auto has_name = [](QPDFObjectHandle dict, const char* key, const char* name) {
    QPDFObjectHandle v = dict.getKey(key);
    return v.isName() && v.getName() == name;
  };
  if ((kind == "/XObject" || kind == "/Pattern") && value.isStream()) {
    QPDFObjectHandle dict = value.getDict();
    if (kind == "/XObject" && !has_name(dict, "/Subtype", "/Form")) return std::nullopt;
    return Drawer{dict, {value}, value};
  }
  if (kind == "/Font" && value.isDictionary() && has_name(value, "/Subtype", "/Type3")) {
    Drawer d{value, {}, value};
    QPDFObjectHandle procs = value.getKey("/CharProcs");
    if (procs.isDictionary())
      for (const auto& name : procs.getKeys()) d.streams.push_back(procs.getKey(name));
    return d;
  }
  if (kind == "/ExtGState" && value.isDictionary()) {
    QPDFObjectHandle mask = value.getKey("/SMask");
    if (mask.isDictionary()) {
      QPDFObjectHandle group = mask.getKey("/G");
      if (group.isStream()) return Drawer{group.getDict(), {group}, group};
    }
  }
  return std::nullopt;
}

/// The appearance streams of a page's annotations.
std::vector<QPDFObjectHandle> appearance_streams(QPDFObjectHandle page) {
  std::vector<QPDFObjectHandle> out;
  QPDFObjectHandle annots = page.getKey("/Annots");
  if (!annots.isArray()) return out;
  for (auto& annot : annots.getArrayAsVector()) {
    if (!annot.isDictionary()) continue;
    QPDFObjectHandle ap = annot.getKey("/AP");
    if (!ap.isDictionary()) continue;
    for (const char* which : {"/N", "/R", "/D"}) {
      QPDFObjectHandle a = ap.getKey(which);
      if (a.isStream()) {
        out.push_back(a);
      } else if (a.isDictionary()) {
        for (const auto& state : a.getKeys())
          if (a.getKey(state).isStream()) out.push_back(a.getKey(state));
      }
    }
  }
  return out;
}

/// Finds which names of which resource dictionaries the drawn content looks up, and
/// keeps only those. Readers look a name up in the resources of the form being drawn,
/// then in those of the form or page that draws it, and so on outwards (poppler and
/// Ghostscript both do): a form without a name takes it from its caller, so the walk
/// carries the whole chain of callers and keeps a name where the lookup finds it. A
/// form drawn from several places keeps what any of them needs; content that cannot
/// be read keeps every dictionary it could look into whole.
class ResourceTrimmer {
 public:
  explicit ResourceTrimmer(UndoLog* log) : log_(log) {}

  void add_page(QPDFObjectHandle page) {
    if (!page.isDictionary()) return;
    visit(Drawer{page, content_streams(page.getKey("/Contents")), page}, {}, 0);
    // An appearance is drawn on its own, with only its own resources.
    for (auto& appearance : appearance_streams(page))
      visit(Drawer{appearance.getDict(), {appearance}, appearance}, {}, 1);
  }

  /// Gives every dictionary that was looked into a copy holding only what was found there.
  void apply() {
    if (gave_up_) return;
    for (auto& [id, record] : records_) {
      if (record.whole) continue;
      QPDFObjectHandle kept = record.resources.shallowCopy();
      for (std::size_t k = 0; k < std::size(kResourceKinds); ++k) {
        QPDFObjectHandle sub = record.resources.getKey(kResourceKinds[k]);
        if (!sub.isDictionary()) continue;
        QPDFObjectHandle fresh = QPDFObjectHandle::newDictionary();
        for (const auto& name : record.kept[k]) fresh.replaceKey(name, sub.getKey(name));
        kept.replaceKey(kResourceKinds[k], fresh);
      }
      set_key(log_, record.holder, "/Resources", kept);
    }
  }

 private:
  /// An object's identity: its number for an indirect object, else where it lives.
  using Id = std::pair<Key, const void*>;
  static Id id_of(QPDFObjectHandle& h) {
    if (h.isIndirect()) return {key_of(h), nullptr};
    return {0, h.getObjectPtr()};
  }

  struct Record {
    QPDFObjectHandle holder, resources;
    std::array<NameSet, std::size(kResourceKinds)> kept;
    bool whole = false;
  };

  /// Beyond this many drawings in distinct chains of callers the file is hostile:
  /// nothing is trimmed.
  static constexpr std::size_t kMaxVisits = 100'000;

  void visit(Drawer drawer, std::vector<Record*> chain, int depth) {
    if (gave_up_) return;
    if (depth > kMaxDepth) return give_up();
    QPDFObjectHandle own = drawer.holder.getKey("/Resources");
    if (own.isDictionary()) {
      Record& record =
          records_.try_emplace(id_of(drawer.key_object), Record{drawer.holder, own, {}, false}).first->second;
      // A form drawing itself: its names are already looked up at its own level.
      if (std::find(chain.begin(), chain.end(), &record) != chain.end()) return;
      chain.push_back(&record);
    }
    std::vector<const void*> memo_key{static_cast<const void*>(drawer.key_object.getObjectPtr())};
    for (Record* r : chain) memo_key.push_back(r);
    if (!visited_.insert(std::move(memo_key)).second) return;
    if (visited_.size() > kMaxVisits) return give_up();

    const NameSet* names = names_of(drawer);
    if (!names) {
      for (Record* r : chain) r->whole = true;
      return;
    }
    for (const auto& name : *names) {
      for (std::size_t k = 0; k < std::size(kResourceKinds); ++k) {
        for (auto r = chain.rbegin(); r != chain.rend(); ++r) {
          QPDFObjectHandle sub = (*r)->resources.getKey(kResourceKinds[k]);
          if (!sub.isDictionary() || !sub.hasKey(name)) continue;
          (*r)->kept[k].insert(name);
          if (auto inner = drawer_of(kResourceKinds[k], sub.getKey(name))) visit(*inner, chain, depth + 1);
          break;
        }
      }
    }
  }

  /// The names a drawer's content uses, read once; none when it cannot be read.
  const NameSet* names_of(Drawer& drawer) {
    auto [it, fresh] = names_.try_emplace(id_of(drawer.key_object));
    if (fresh) {
      NameSet names;
      bool known = true;
      for (auto s : drawer.streams) known = add_names(s, names) && known;
      if (known) it->second = std::move(names);
    }
    return it->second ? &*it->second : nullptr;
  }

  void give_up() { gave_up_ = true; }

  UndoLog* log_;
  std::map<Id, Record> records_;
  std::map<Id, std::optional<NameSet>> names_;
  std::set<std::vector<const void*>> visited_;
  bool gave_up_ = false;
};

bool is_kept_page(QPDFObjectHandle v, const std::unordered_set<Key>& pages) {
  return v.isIndirect() && pages.contains(key_of(v));
}

/// Whether a destination (an array, or a dictionary holding it under `D`) shows one of `pages`.
bool leads_to(QPDFObjectHandle dest, const std::unordered_set<Key>& pages) {
  if (dest.isDictionary()) dest = dest.getKey("/D");
  return dest.isArray() && dest.getArrayNItems() > 0 && is_kept_page(dest.getArrayItem(0), pages);
}

/// The entries of a name tree in tree order (loops are not followed twice).
std::vector<std::pair<QPDFObjectHandle, QPDFObjectHandle>> name_tree_entries(QPDFObjectHandle root) {
  std::vector<std::pair<QPDFObjectHandle, QPDFObjectHandle>> out;
  std::set<Key> seen;
  std::vector<std::pair<QPDFObjectHandle, int>> stack{{root, 0}};
  while (!stack.empty() && out.size() < kMaxEntries) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node.isDictionary() || depth > kMaxDepth) continue;
    if (node.isIndirect() && !seen.insert(key_of(node)).second) continue;
    QPDFObjectHandle names = node.getKey("/Names");
    if (names.isArray()) {
      const int n = names.getArrayNItems();
      for (int i = 0; i + 1 < n; i += 2) out.emplace_back(names.getArrayItem(i), names.getArrayItem(i + 1));
    }
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (kids.isArray())
      for (int i = kids.getArrayNItems() - 1; i >= 0; --i) stack.emplace_back(kids.getArrayItem(i), depth + 1);
  }
  return out;
}

}  // namespace

void keep_used_resources(const std::vector<QPDFObjectHandle>& pages, UndoLog* log) {
  ResourceTrimmer trimmer(log);
  for (const auto& page : pages) trimmer.add_page(page);
  trimmer.apply();
}

std::set<std::string> drop_dead_names(QPDFObjectHandle catalog, const std::unordered_set<Key>& pages, UndoLog* log) {
  std::set<std::string> alive;
  if (!catalog.isDictionary()) return alive;
  QPDFObjectHandle names = catalog.getKey("/Names");
  if (names.isDictionary()) {
    QPDFObjectHandle fresh_names;
    for (const char* tree : {"/Dests", "/Pages", "/Templates"}) {
      QPDFObjectHandle root = names.getKey(tree);
      if (!root.isDictionary()) continue;
      const bool dests = std::string_view(tree) == "/Dests";
      std::vector<QPDFObjectHandle> kept;
      const auto entries = name_tree_entries(root);
      for (auto [key, value] : entries) {
        if (!(dests ? leads_to(value, pages) : is_kept_page(value, pages))) continue;
        kept.push_back(key);
        kept.push_back(value);
        if (dests && key.isString()) alive.insert(key.getStringValue());
      }
      if (kept.size() == 2 * entries.size()) continue;
      if (!fresh_names.isInitialized()) fresh_names = names.shallowCopy();
      if (kept.empty()) {
        fresh_names.removeKey(tree);
      } else {
        QPDFObjectHandle leaf = QPDFObjectHandle::newDictionary();
        leaf.replaceKey("/Names", QPDFObjectHandle::newArray(kept));
        fresh_names.replaceKey(tree, leaf);
      }
    }
    if (fresh_names.isInitialized()) set_key(log, catalog, "/Names", fresh_names);
  }
  QPDFObjectHandle dests = catalog.getKey("/Dests");
  if (dests.isDictionary()) {
    QPDFObjectHandle fresh = QPDFObjectHandle::newDictionary();
    bool dropped = false;
    for (const auto& name : dests.getKeys()) {
      if (leads_to(dests.getKey(name), pages)) {
        fresh.replaceKey(name, dests.getKey(name));
        alive.insert(name.substr(1));
      } else {
        dropped = true;
      }
    }
    if (dropped) set_key(log, catalog, "/Dests", fresh.getKeys().empty() ? QPDFObjectHandle::newNull() : fresh);
  }
  return alive;
}

namespace {

class OutlineBuilder {
 public:
  OutlineBuilder(QPDF& pdf, const std::unordered_set<Key>& pages, const std::set<std::string>& names)
      : pdf_(pdf), pages_(pages), names_(names) {}

  /// New items for the siblings from `first` on that lead into the part or hold
  /// items that do, linked to each other and to their own kept children.
  std::vector<QPDFObjectHandle> build(QPDFObjectHandle first, int depth) {
    std::vector<QPDFObjectHandle> out;
    if (depth > kMaxDepth) return out;
    std::size_t count = 0;
    for (QPDFObjectHandle item = first; item.isDictionary() && count < kMaxEntries; item = item.getKey("/Next")) {
      ++count;
      if (item.isIndirect() && !seen_.insert(key_of(item)).second) break;
      std::vector<QPDFObjectHandle> kids = build(item.getKey("/First"), depth + 1);
      const bool leads = leads_in(item);
      if (!leads && kids.empty()) continue;
      QPDFObjectHandle copy = QPDFObjectHandle::newDictionary();
      for (const char* key : {"/Title", "/C", "/F"})
        if (item.hasKey(key)) copy.replaceKey(key, item.getKey(key));
      // An item kept only for the items below it goes nowhere itself.
      if (leads)
        for (const char* key : {"/Dest", "/A"})
          if (item.hasKey(key)) copy.replaceKey(key, item.getKey(key));
      QPDFObjectHandle made = pdf_.makeIndirectObject(copy);
      QPDFObjectHandle count_value = item.getKey("/Count");
      const bool closed = count_value.isInteger() && count_value.getIntValue() < 0;
      link(made, kids, closed);
      out.push_back(made);
    }
    return out;
  }

  /// Sets `parent`'s first, last and count, and the kids' parent and siblings.
  static void link(QPDFObjectHandle parent, std::vector<QPDFObjectHandle> kids, bool closed) {
    if (kids.empty()) return;
    parent.replaceKey("/First", kids.front());
    parent.replaceKey("/Last", kids.back());
    const long long n = static_cast<long long>(kids.size());
    parent.replaceKey("/Count", QPDFObjectHandle::newInteger(closed ? -n : n));
    for (std::size_t i = 0; i < kids.size(); ++i) {
      kids[i].replaceKey("/Parent", parent);
      if (i > 0) kids[i].replaceKey("/Prev", kids[i - 1]);
      if (i + 1 < kids.size()) kids[i].replaceKey("/Next", kids[i + 1]);
    }
  }

 private:
  bool leads_in(QPDFObjectHandle item) const {
    QPDFObjectHandle dest = item.getKey("/Dest");
    if (dest.isNull()) {
      QPDFObjectHandle action = item.getKey("/A");
      if (!action.isDictionary()) return false;
      QPDFObjectHandle kind = action.getKey("/S");
      if (!kind.isName() || kind.getName() != "/GoTo") return false;
      dest = action.getKey("/D");
    }
    if (dest.isName()) return names_.contains(dest.getName().substr(1));
    if (dest.isString()) return names_.contains(dest.getStringValue());
    return leads_to(dest, pages_);
  }

  QPDF& pdf_;
  const std::unordered_set<Key>& pages_;
  const std::set<std::string>& names_;
  std::set<Key> seen_;
};

}  // namespace

void keep_outline_into(QPDF& pdf, QPDFObjectHandle catalog, const std::unordered_set<Key>& pages,
                       const std::set<std::string>& names, UndoLog* log) {
  if (!catalog.isDictionary()) return;
  QPDFObjectHandle outlines = catalog.getKey("/Outlines");
  if (!outlines.isDictionary()) return;
  OutlineBuilder builder(pdf, pages, names);
  std::vector<QPDFObjectHandle> top = builder.build(outlines.getKey("/First"), 0);
  if (top.empty()) {
    set_key(log, catalog, "/Outlines", QPDFObjectHandle::newNull());
    return;
  }
  QPDFObjectHandle root = QPDFObjectHandle::newDictionary();
  root.replaceKey("/Type", QPDFObjectHandle::newName("/Outlines"));
  root = pdf.makeIndirectObject(root);
  OutlineBuilder::link(root, top, false);
  set_key(log, catalog, "/Outlines", root);
}

void label_single_page(QPDFObjectHandle catalog, long long index, UndoLog* log) {
  if (!catalog.isDictionary()) return;
  QPDFObjectHandle labels = catalog.getKey("/PageLabels");
  if (labels.isNull()) return;
  // The number tree's entries, walked without recursion; the largest start at or
  // before the page gives its label.
  std::optional<std::pair<long long, QPDFObjectHandle>> best;
  std::set<Key> seen;
  std::vector<std::pair<QPDFObjectHandle, int>> stack{{labels, 0}};
  std::size_t visited = 0;
  while (!stack.empty() && visited++ < kMaxEntries) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node.isDictionary() || depth > kMaxDepth) continue;
    if (node.isIndirect() && !seen.insert(key_of(node)).second) continue;
    QPDFObjectHandle nums = node.getKey("/Nums");
    if (nums.isArray()) {
      const int n = nums.getArrayNItems();
      for (int i = 0; i + 1 < n; i += 2) {
        QPDFObjectHandle start = nums.getArrayItem(i);
        QPDFObjectHandle label = nums.getArrayItem(i + 1);
        if (!start.isInteger() || !label.isDictionary()) continue;
        const long long s = start.getIntValue();
        if (s <= index && (!best || s > best->first)) best.emplace(s, label);
      }
    }
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (kids.isArray())
      for (auto& kid : kids.getArrayAsVector()) stack.emplace_back(kid, depth + 1);
  }
  if (!best) {
    set_key(log, catalog, "/PageLabels", QPDFObjectHandle::newNull());
    return;
  }
  QPDFObjectHandle label = QPDFObjectHandle::newDictionary();
  for (const char* key : {"/S", "/P"})
    if (best->second.hasKey(key)) label.replaceKey(key, best->second.getKey(key));
  QPDFObjectHandle start = best->second.getKey("/St");
  const long long first = start.isInteger() && start.getIntValue() >= 1 ? start.getIntValue() : 1;
  label.replaceKey("/St", QPDFObjectHandle::newInteger(first + (index - best->first)));
  QPDFObjectHandle tree = QPDFObjectHandle::newDictionary();
  tree.replaceKey("/Nums", QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{
                               QPDFObjectHandle::newInteger(0), label}));
  set_key(log, catalog, "/PageLabels", tree);
}

void unlink_foreign_beads(QPDFObjectHandle catalog, const std::unordered_set<Key>& pages, UndoLog* log) {
  if (!catalog.isDictionary()) return;
  QPDFObjectHandle threads = catalog.getKey("/Threads");
  if (!threads.isArray()) return;
  std::vector<QPDFObjectHandle> kept_threads;
  bool dropped = false;
  for (auto& thread : threads.getArrayAsVector()) {
    if (!thread.isDictionary()) {
      dropped = true;
      continue;
    }
    std::vector<QPDFObjectHandle> beads;
    std::set<Key> seen;
    for (QPDFObjectHandle bead = thread.getKey("/F"); bead.isDictionary() && beads.size() < kMaxEntries;
         bead = bead.getKey("/N")) {
      if (bead.isIndirect() && !seen.insert(key_of(bead)).second) break;
      beads.push_back(bead);
    }
    std::vector<QPDFObjectHandle> kept;
    for (auto& bead : beads)
      if (is_kept_page(bead.getKey("/P"), pages)) kept.push_back(bead);
    if (kept.empty()) {
      dropped = true;
      continue;
    }
    if (kept.size() != beads.size()) {
      const std::size_t n = kept.size();
      for (std::size_t i = 0; i < n; ++i) {
        set_key(log, kept[i], "/N", kept[(i + 1) % n]);
        set_key(log, kept[i], "/V", kept[(i + n - 1) % n]);
      }
      set_key(log, thread, "/F", kept.front());
    }
    kept_threads.push_back(thread);
  }
  if (dropped)
    set_key(log, catalog, "/Threads",
            kept_threads.empty() ? QPDFObjectHandle::newNull() : QPDFObjectHandle::newArray(kept_threads));
}

}  // namespace pellucora_pdf
