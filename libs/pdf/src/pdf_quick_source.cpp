#include "pdf_quick_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace pellucora_pdf {

namespace {

/// Deeper trees are left to the object model.
constexpr std::size_t kMaxDepth = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

Key key_of_number(int n) { return key_of(QPDFObjGen(n, 0)); }

std::size_t skip_space(std::string_view b, std::size_t i) {
  while (i < b.size() && is_space(b[i])) ++i;
  return i;
}

/// Digits at `i` (at most 10, then no digit), moving past them.
std::optional<std::uint64_t> digits(std::string_view b, std::size_t& i) {
  const std::size_t from = i;
  std::uint64_t v = 0;
  while (i < b.size() && is_digit(b[i]) && i - from < 11) v = v * 10 + static_cast<std::uint64_t>(b[i++] - '0');
  if (i == from || i - from > 10 || (i < b.size() && is_digit(b[i]))) return std::nullopt;
  return v;
}

/// The offset after "startxref" at the end of the file, checked to end in "%%EOF".
std::optional<std::size_t> start_of_xref(std::string_view b) {
  const std::size_t tail = b.size() > 1024 ? b.size() - 1024 : 0;
  const std::size_t at = b.rfind("startxref");
  if (at == std::string_view::npos || at < tail) return std::nullopt;
  std::size_t i = skip_space(b, at + 9);
  if (i == at + 9) return std::nullopt;
  auto offset = digits(b, i);
  i = skip_space(b, i);
  if (!offset || b.substr(i, 5) != "%%EOF" || skip_space(b, i + 5) != b.size()) return std::nullopt;
  return static_cast<std::size_t>(*offset);
}

/// The in-use objects of generation 0 a classic cross-reference table lists, and
/// where its trailer starts. Entries must be exactly as the format writes them.
std::optional<std::pair<std::unordered_map<int, std::size_t>, std::size_t>> read_xref(std::string_view b,
                                                                                       std::size_t at) {
  if (at >= b.size() || b.substr(at, 4) != "xref") return std::nullopt;
  std::size_t i = skip_space(b, at + 4);
  if (i == at + 4) return std::nullopt;
  std::unordered_map<int, std::size_t> offsets;
  std::unordered_set<std::uint64_t> listed;
  while (b.substr(i, 7) != "trailer") {
    auto first = digits(b, i);
    if (!first || i >= b.size() || b[i] != ' ') return std::nullopt;
    ++i;
    auto count = digits(b, i);
    const std::size_t line_end = skip_space(b, i);
    if (!count || line_end == i || *first + *count > 0x7fffffff) return std::nullopt;
    i = line_end;
    if (*count > (b.size() - i) / 20) return std::nullopt;
    for (std::uint64_t k = 0; k < *count; ++k, i += 20) {
      const std::string_view e = b.substr(i, 20);
      std::size_t j = 0;
      auto offset = digits(e, j);
      if (!offset || j != 10 || e[10] != ' ') return std::nullopt;
      j = 11;
      auto generation = digits(e, j);
      if (!generation || j != 16 || e[16] != ' ' || (e[17] != 'n' && e[17] != 'f')) return std::nullopt;
      const std::string_view eol = e.substr(18);
      if (eol != " \n" && eol != " \r" && eol != "\r\n") return std::nullopt;
      const std::uint64_t number = *first + k;
      if (!listed.insert(number).second) return std::nullopt;
      if (e[17] == 'n' && number > 0 && *generation == 0) {
        if (*offset == 0 || *offset >= b.size()) return std::nullopt;
        offsets.emplace(static_cast<int>(number), static_cast<std::size_t>(*offset));
      }
    }
    i = skip_space(b, i);
  }
  return std::pair{std::move(offsets), skip_space(b, i + 7)};
}

const StoredEntry* find(const std::vector<StoredEntry>& entries, std::string_view key) {
  for (const auto& e : entries)
    if (e.key == key) return &e;
  return nullptr;
}

/// An entry that is there and not null: the object model's "has".
const StoredEntry* has(const std::vector<StoredEntry>& entries, std::string_view key) {
  const StoredEntry* e = find(entries, key);
  return e && e->value != "null" ? e : nullptr;
}

/// The objects an array of references names, or none when it holds anything else.
std::optional<std::vector<int>> reference_list(std::string_view b, std::string_view value) {
  if (value.empty() || value.front() != '[') return std::nullopt;
  std::string rest;
  std::vector<RefSlot> refs;
  if (!rewrite_value(b, value, rest, refs)) return std::nullopt;
  // What is left once the references are out: the brackets and the spaces between.
  const std::string expected = refs.empty() ? "[]" : "[" + std::string(refs.size() - 1, ' ') + "]";
  if (rest != expected) return std::nullopt;
  std::vector<int> out;
  for (const auto& r : refs) out.push_back(r.number);
  return out;
}

/// A whole number as stored ("90", "-270", "+0"); none for anything else.
std::optional<std::int64_t> whole_number(std::string_view text) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  if (i == text.size() || text.size() - i > 15) return std::nullopt;
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return negative ? -v : v;
}

class QuickReader {
 public:
  QuickReader(std::string_view bytes, const pellucora_core::CancelFlag& cancel) : b_(bytes), cancel_(cancel) {}

  bool read(QuickSource& out) {
    if (!b_.starts_with("%PDF-")) return false;
    auto xref_at = start_of_xref(b_);
    if (!xref_at) return false;
    auto table = read_xref(b_, *xref_at);
    if (!table) return false;
    offsets_ = std::move(table->first);
    auto trailer = stored_entries_at(b_, table->second);
    // Updates, a cross-reference stream beside the table and encryption are the
    // object model's.
    if (!trailer || find(*trailer, "Prev") || find(*trailer, "XRefStm") || find(*trailer, "Encrypt")) return false;
    const StoredEntry* root = find(*trailer, "Root");
    auto catalog = root ? reference_to(b_, root->value) : std::nullopt;
    if (!catalog) return false;
    catalog_ = *catalog;
    auto catalog_entries = dictionary(catalog_);
    const StoredEntry* pages = catalog_entries ? find(*catalog_entries, "Pages") : nullptr;
    auto tree = pages ? reference_to(b_, pages->value) : std::nullopt;
    if (!tree || !walk_tree(*tree)) return false;
    if (leaves_.empty()) return false;
    for (auto& leaf : leaves_) {
      if (cancel_.is_set()) return false;
      auto page = make_page(leaf);
      if (!page) return false;
      out.pages.push_back(std::move(*page));
    }
    for (std::size_t i = 0; i < todo_.size(); ++i) {
      if ((i & 255) == 0 && cancel_.is_set()) return false;
      if (!take(todo_[i], out)) return false;
    }
    return true;
  }

 private:
  struct Node {
    int number;
    std::vector<StoredEntry> entries;
  };
  struct Leaf {
    int number;
    std::vector<StoredEntry> entries;
    std::vector<const StoredEntry*> inherited;  // Resources, MediaBox, CropBox, Rotate: the nearest ancestor's
  };
  static constexpr const char* kInherited[] = {"Resources", "MediaBox", "CropBox", "Rotate"};

  std::optional<std::vector<StoredEntry>> dictionary(int n) {
    auto at = offsets_.find(n);
    if (at == offsets_.end()) return std::nullopt;
    return stored_dictionary(b_, at->second, key_of_number(n));
  }

  /// The pages in order, as the object model lists them, when the tree is plain: each
  /// node "/Type /Pages" with `Kids` of references, each leaf "/Type /Page" without
  /// `Kids`, every `Parent` the node above, no object twice.
  bool walk_tree(int root) {
    struct Frame {
      std::size_t node;  // into nodes_
      std::vector<int> kids;
      std::size_t next = 0;
    };
    auto open = [&](int n, const std::vector<StoredEntry>& entries) -> std::optional<Frame> {
      const StoredEntry* type = find(entries, "Type");
      const StoredEntry* kids = find(entries, "Kids");
      if (!type || type->value != "/Pages" || !kids) return std::nullopt;
      auto list = reference_list(b_, kids->value);
      if (!list) return std::nullopt;
      nodes_.push_back({n, entries});
      return Frame{nodes_.size() - 1, std::move(*list)};
    };
    auto root_entries = dictionary(root);
    if (!root_entries || find(*root_entries, "Parent") || !seen_.insert(root).second) return false;
    tree_.insert(root);
    auto first = open(root, *root_entries);
    if (!first) return false;
    std::vector<Frame> stack{std::move(*first)};
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.kids.size()) {
        stack.pop_back();
        continue;
      }
      const int kid = top.kids[top.next++];
      const int parent = nodes_[top.node].number;
      if (!seen_.insert(kid).second) return false;
      auto entries = dictionary(kid);
      if (!entries) return false;
      const StoredEntry* up = find(*entries, "Parent");
      if (!up || reference_to(b_, up->value) != parent) return false;
      if (find(*entries, "Kids")) {
        if (stack.size() >= kMaxDepth) return false;
        tree_.insert(kid);
        auto frame = open(kid, *entries);
        if (!frame) return false;
        stack.push_back(std::move(*frame));
        continue;
      }
      const StoredEntry* type = find(*entries, "Type");
      // Annotations lead to other pages and are tidied with them: the object model's.
      if (!type || type->value != "/Page" || find(*entries, "Annots")) return false;
      Leaf leaf{kid, std::move(*entries), {}};
      for (const char* key : kInherited) {
        const StoredEntry* from = nullptr;
        for (auto it = stack.rbegin(); it != stack.rend() && !from; ++it) from = has(nodes_[it->node].entries, key);
        leaf.inherited.push_back(from);
      }
      pages_.insert(kid);
      leaves_.push_back(std::move(leaf));
    }
    return true;
  }

  /// A page made whole as the assembly makes it: what it inherits, its turn as a
  /// whole number of degrees, the new tree as its parent.
  std::optional<QuickObject> make_page(const Leaf& leaf) {
    struct Entry {
      std::string_view key;
      std::string_view value;  // stored text, or empty for `fixed`
      std::string fixed;
    };
    std::vector<Entry> entries;
    for (const auto& e : leaf.entries) {
      if (e.value == "null" || e.key == "Parent" || e.key == "Rotate") continue;
      if (e.key == "Type") entries.push_back({e.key, {}, "/Page"});
      else entries.push_back({e.key, e.value, {}});
    }
    for (std::size_t k = 0; k < 3; ++k)
      if (!has(leaf.entries, kInherited[k]) && leaf.inherited[k]) entries.push_back({kInherited[k], leaf.inherited[k]->value, {}});
    const StoredEntry* rotate = has(leaf.entries, "Rotate");
    if (!rotate) rotate = leaf.inherited[3];
    std::int64_t turn = 0;
    if (rotate) {
      // A turn kept elsewhere would need reading; anything but a whole number is none.
      if (reference_to(b_, rotate->value)) return std::nullopt;
      if (auto v = whole_number(rotate->value)) turn = ((*v % 360) + 360) % 360;
    }
    entries.push_back({"Rotate", {}, fmt::format_int(turn).str()});
    entries.push_back({"Parent", {}, {}});
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

    QuickObject page;
    page.text = "<<";
    for (const auto& e : entries) {
      page.text.push_back('/');
      page.text.append(e.key);
      page.text.push_back(' ');
      if (e.key == "Parent") {
        page.refs.push_back({page.text.size(), kNewTreeRoot});
      } else if (!e.fixed.empty()) {
        page.text.append(e.fixed);
      } else {
        const std::size_t from = page.refs.size();
        if (!rewrite_value(b_, e.value, page.text, page.refs)) return std::nullopt;
        for (std::size_t r = from; r < page.refs.size(); ++r)
          if (!reach(page.refs[r].number)) return std::nullopt;
      }
    }
    page.text.append(">>");
    return page;
  }

  /// Queues an object a page reaches; false for one that leads back into the tree.
  bool reach(int n) {
    if (n == catalog_ || tree_.contains(n) || pages_.contains(n) || !offsets_.contains(n)) return false;
    if (queued_.insert(n).second) todo_.push_back(n);
    return true;
  }

  bool take(int n, QuickSource& out) {
    const std::size_t at = offsets_.at(n);
    const Key k = key_of_number(n);
    if (auto plain = read_plain_object(b_, at, k)) {
      out.objects.emplace(n, QuickObject{{}, *plain, {}});
      return true;
    }
    auto rewritten = rewrite_stored_object(b_, at, k);
    if (!rewritten) return false;
    for (const auto& r : rewritten->refs)
      if (!reach(r.number)) return false;
    QuickObject o{std::move(rewritten->value), PlainObject{{}, rewritten->data, rewritten->stream},
                  std::move(rewritten->refs)};
    out.objects.emplace(n, std::move(o));
    return true;
  }

  std::string_view b_;
  const pellucora_core::CancelFlag& cancel_;
  std::unordered_map<int, std::size_t> offsets_;
  int catalog_ = 0;
  std::vector<Node> nodes_;
  std::vector<Leaf> leaves_;
  std::unordered_set<int> seen_, tree_, pages_, queued_;
  std::vector<int> todo_;
};

}  // namespace

std::optional<QuickSource> read_quick_source(std::string& bytes, std::string display,
                                             const pellucora_core::CancelFlag& cancel) {
  QuickSource out;
  try {
    if (!QuickReader(bytes, cancel).read(out)) return std::nullopt;
  } catch (const std::exception&) {
    // Nothing here should throw but running out of memory; the object model decides.
    return std::nullopt;
  }
  // The views into the file stay right: moving a string keeps its heap buffer,
  // and a file this reader takes is longer than any inline buffer.
  const char* before = bytes.data();
  out.bytes = std::move(bytes);
  if (out.bytes.data() != before) {
    bytes = std::move(out.bytes);
    return std::nullopt;
  }
  out.display = std::move(display);
  return out;
}

void write_quick_source(const QuickSource& src, PdfWriter& writer, int root, const std::vector<int>& pages) {
  std::unordered_map<int, int> numbers;
  std::vector<int> queue;
  std::string text;
  auto put = [&](int number, const QuickObject& o) {
    if (o.text.empty()) {
      writer.write_stored(number, o.stored);
      return;
    }
    text.clear();
    std::size_t from = 0;
    for (const auto& r : o.refs) {
      text.append(o.text, from, r.at - from);
      from = r.at;
      int target = root;
      if (r.number != kNewTreeRoot) {
        auto [it, added] = numbers.try_emplace(r.number, 0);
        if (added) {
          it->second = writer.reserve();
          queue.push_back(r.number);
        }
        target = it->second;
      }
      const fmt::format_int digits(target);
      text.append(digits.data(), digits.size());
      text.append(" 0 R");
    }
    text.append(o.text, from);
    writer.write_stored(number, PlainObject{text, o.stored.data, o.stored.stream});
  };
  for (std::size_t i = 0; i < src.pages.size(); ++i) put(pages[i], src.pages[i]);
  // As the object model's path writes them: in the order first reached.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if ((i & 255) == 0 && writer.cancelled()) throw WriteCancelled{};
    const int n = queue[i];
    put(numbers.at(n), src.objects.at(n));
  }
}

}  // namespace pellucora_pdf
