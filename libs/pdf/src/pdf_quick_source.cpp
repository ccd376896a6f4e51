#include "pdf_quick_source.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pellucora_pdf {

namespace {

/// Deeper trees are left to the object model.
constexpr std::size_t kMaxDepth = 64;

bool is_digit(char c) { return is_pdf_digit(c); }
bool is_space(char c) { return is_pdf_space(c); }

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

/// One entry of a cross-reference section: 0 free, 1 stored at `f1` with generation
/// `f2`, 2 packed in object stream `f1`.
struct XrefEntry {
  int number;
  int type;
  std::uint64_t f1, f2;
};

/// A classic cross-reference table: its in-use and its free entries (the object model
/// takes the free ones last, after those of a stream the trailer names), and where its
/// trailer starts.
struct XrefTable {
  std::vector<XrefEntry> used, freed;
  std::size_t trailer;
};

/// The table at `at`: entries exactly as the format writes them, each object listed once.
std::optional<XrefTable> read_xref(std::string_view b, std::size_t at) {
  if (at >= b.size() || b.substr(at, 4) != "xref") return std::nullopt;
  std::size_t i = skip_space(b, at + 4);
  if (i == at + 4) return std::nullopt;
  std::vector<XrefEntry> used, freed;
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
      if (e[17] == 'n') used.push_back({static_cast<int>(number), 1, *offset, *generation});
      else freed.push_back({static_cast<int>(number), 0, 0, *generation});
    }
    i = skip_space(b, i);
  }
  return XrefTable{std::move(used), std::move(freed), skip_space(b, i + 7)};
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

/// A list of whole numbers ("[0 1 2]"), or none.
std::optional<std::vector<std::int64_t>> number_list(std::string_view value) {
  if (value.empty() || value.front() != '[') return std::nullopt;
  std::vector<std::int64_t> out;
  std::size_t i = 1;
  for (;;) {
    i = skip_space(value, i);
    if (i >= value.size()) return std::nullopt;
    if (value[i] == ']') return skip_space(value, i + 1) == value.size() ? std::optional(out) : std::nullopt;
    std::size_t end = i;
    while (end < value.size() && is_digit(value[end])) ++end;
    if (end == i || end - i > 15) return std::nullopt;
    out.push_back(*whole_number(value.substr(i, end - i)));
    i = end;
    if (i < value.size() && !is_space(value[i]) && value[i] != ']') return std::nullopt;
  }
}

/// A stream's decoded bytes: a string, a view into the file (data with no filter), or,
/// past a megabyte, a private mapping reserved at the bound and filled in place. The
/// mapping is written once and never moved, holds in memory only what the data fills,
/// and goes back to the system when dropped.
class Decoded {
 public:
  Decoded() = default;
  explicit Decoded(std::string text) : text_(std::move(text)), view_(text_) {}
  static Decoded borrowed(std::string_view bytes) {
    Decoded d;
    d.view_ = bytes;
    return d;
  }
  /// A mapping of at least `size` bytes, or none when the system gives none.
  static std::optional<Decoded> mapped(std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return std::nullopt;
    Decoded d;
    d.map_ = static_cast<char*>(p);
    d.mapped_ = size;
    return d;
  }
  Decoded(Decoded&& o) noexcept { *this = std::move(o); }
  Decoded& operator=(Decoded&& o) noexcept {
    if (this == &o) return *this;
    release();
    // A view of a string moves with it only when the string's bytes move too.
    const bool own = o.view_.data() == o.text_.data() && !o.map_;
    text_ = std::move(o.text_);
    view_ = own ? std::string_view(text_).substr(0, o.view_.size()) : o.view_;
    map_ = std::exchange(o.map_, nullptr);
    mapped_ = std::exchange(o.mapped_, 0);
    o.view_ = {};
    return *this;
  }
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
  ~Decoded() { release(); }

  std::string_view view() const { return view_; }
  char* room() { return map_; }
  std::size_t capacity() const { return mapped_; }
  void set_size(std::size_t n) { view_ = std::string_view(map_, n); }

 private:
  void release() {
    if (map_) ::munmap(map_, mapped_);
    map_ = nullptr;
    mapped_ = 0;
  }
  std::string text_;
  std::string_view view_;
  char* map_ = nullptr;
  std::size_t mapped_ = 0;
};

/// Zlib data inflated once, when it ends cleanly within `limit` bytes and nothing
/// follows. The first megabyte goes into a string; more goes on in a mapping of the
/// bound's size, so nothing is inflated twice and no buffer grown by doubling holds
/// the data twice while it moves. The stop is heard between megabytes.
std::optional<Decoded> inflated(std::string_view data, std::size_t limit, const pellucora_core::CancelFlag& cancel) {
  constexpr std::size_t kFirst = std::size_t{1} << 20;
  if (data.size() > (1u << 30)) return std::nullopt;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  // Fills `n` bytes at `p`: Z_OK once they are full, Z_STREAM_END, or an error (a
  // Z_BUF_ERROR with room left is data that stops short).
  auto fill = [&](char* p, std::size_t n) {
    z.next_out = reinterpret_cast<Bytef*>(p);
    z.avail_out = static_cast<uInt>(n);
    int status = Z_OK;
    while (status == Z_OK && z.avail_out > 0) status = inflate(&z, Z_NO_FLUSH);
    return status == Z_BUF_ERROR && z.avail_out == 0 ? Z_OK : status;
  };
  std::string first_part;
  int status = Z_OK;
  const std::size_t first = std::min(kFirst, limit + 1);
  while (status == Z_OK && first_part.size() < first) {
    const std::size_t have = first_part.size();
    // Room is only written by zlib, never cleared first.
    first_part.resize_and_overwrite(std::min(first, std::max<std::size_t>(have * 2, 4096)),
                                    [&](char* p, std::size_t n) {
                                      status = fill(p + have, n - have);
                                      return n - z.avail_out;
                                    });
  }
  std::optional<Decoded> out;
  if (status != Z_OK) {
    out.emplace(std::move(first_part));
  } else if (first_part.size() <= limit && !cancel.is_set()) {
    // More than the first part: the rest goes on in a mapping of the bound's size
    // (one byte more, to see data that runs past it).
    out = Decoded::mapped(limit + 1);
    if (out) {
      std::memcpy(out->room(), first_part.data(), first_part.size());
      std::size_t total = first_part.size();
      std::string().swap(first_part);
      while (status == Z_OK && total < out->capacity()) {
        if (cancel.is_set()) {
          status = Z_DATA_ERROR;
          break;
        }
        const std::size_t step = std::min(kFirst, out->capacity() - total);
        status = fill(out->room() + total, step);
        total += step - z.avail_out;
      }
      out->set_size(total);
    }
  }
  const bool clean = out && status == Z_STREAM_END && z.avail_in == 0 && out->view().size() <= limit;
  inflateEnd(&z);
  if (!clean) return std::nullopt;
  return out;
}

class QuickReader {
 public:
  QuickReader(std::string_view bytes, const pellucora_core::CancelFlag& cancel) : b_(bytes), cancel_(cancel) {}

  bool read(QuickSource& out) {
    if (!b_.starts_with("%PDF-")) return false;
    auto xref_at = start_of_xref(b_);
    if (!xref_at) return false;
    // The sections from the newest on, as the object model reads them: an object
    // is what the newest section that lists it says, freed or not.
    std::optional<std::vector<StoredEntry>> trailer;
    std::unordered_set<std::size_t> visited;
    std::vector<std::pair<int, std::size_t>> xref_streams;
    for (std::size_t at = *xref_at;;) {
      if (visited.size() >= kMaxSections || !visited.insert(at).second) return false;
      std::optional<std::vector<StoredEntry>> here;
      std::vector<XrefEntry> entries;
      if (auto table = read_xref(b_, at)) {
        here = stored_entries_at(b_, table->trailer);
        if (!here) return false;
        entries = std::move(table->used);
        // Without a whole `Size` the object model rebuilds the table its own way.
        const StoredEntry* size = find(*here, "Size");
        if (!trailer && (!size || !whole_number(size->value))) return false;
        // A stream beside the table lists the packed objects of a file older
        // readers can read too; its own `Prev` means nothing.
        if (const StoredEntry* beside = find(*here, "XRefStm")) {
          const auto stream_at = whole_number(beside->value);
          if (!stream_at || *stream_at <= 0 || static_cast<std::uint64_t>(*stream_at) >= b_.size()) return false;
          auto stream = read_xref_stream(static_cast<std::size_t>(*stream_at), entries, /*beside_table=*/true);
          if (!stream) return false;
          xref_streams.emplace_back(stream->first, static_cast<std::size_t>(*stream_at));
        }
        entries.insert(entries.end(), table->freed.begin(), table->freed.end());
      } else if (auto stream = read_xref_stream(at, entries, /*beside_table=*/false)) {
        here = std::move(stream->second);
        xref_streams.emplace_back(stream->first, at);
      }
      if (!here || find(*here, "Encrypt")) return false;
      for (const auto& e : entries) take_entry(e);
      const StoredEntry* prev = find(*here, "Prev");
      const auto older = whole_number(prev ? prev->value : std::string_view());
      if (prev && (!older || *older <= 0 || static_cast<std::uint64_t>(*older) >= b_.size())) return false;
      if (!trailer) trailer = std::move(here);
      if (!prev) break;
      at = static_cast<std::size_t>(*older);
    }
    // The object model keeps a cross-reference stream as the object of its number:
    // a table that puts another object there reads otherwise.
    for (auto [number, at] : xref_streams) {
      auto self = offsets_.find(number);
      if (packed_.contains(number) || (self != offsets_.end() && self->second != at)) return false;
    }
    const StoredEntry* root = find(*trailer, "Root");
    auto catalog = root ? reference_to(b_, root->value) : std::nullopt;
    if (!catalog) return false;
    catalog_ = *catalog;
    auto catalog_entries = dictionary(catalog_);
    const StoredEntry* pages = catalog_entries ? find(catalog_entries->entries, "Pages") : nullptr;
    auto tree = pages ? reference_to(catalog_entries->in, pages->value) : std::nullopt;
    if (!tree || !walk_tree(*tree)) return false;
    if (leaves_.empty()) return false;
    for (auto& leaf : leaves_)
      if (!note_annotations(leaf)) return false;
    for (auto& leaf : leaves_) {
      if (cancel_.is_set()) return false;
      auto page = make_page(leaf);
      if (!page) return false;
      out.pages.push_back(std::move(*page));
      out.page_numbers.push_back(leaf.number);
    }
    for (std::size_t i = 0; i < todo_.size(); ++i) {
      // Each object copied may be one decoded stream more.
      if (cancel_.is_set()) return false;
      if (!take(todo_[i], out)) return false;
    }
    return true;
  }

 private:
  /// A dictionary's entries and the text they point into: the file, or an object
  /// stream's data.
  struct Dict {
    std::string_view in;
    std::vector<StoredEntry> entries;
  };
  struct Node {
    int number;
    Dict dict;
  };
  struct Inherited {
    std::string_view in;
    const StoredEntry* entry = nullptr;
  };
  struct Leaf {
    int number;
    Dict dict;
    std::vector<Inherited> inherited;  // Resources, MediaBox, CropBox, Rotate: the nearest ancestor's
  };
  static constexpr const char* kInherited[] = {"Resources", "MediaBox", "CropBox", "Rotate"};
  /// Longer chains of updates are the object model's.
  static constexpr std::size_t kMaxSections = 64;
  /// Decoded object streams past this size are the object model's.
  static constexpr std::size_t kMaxPackedBytes = std::size_t{64} << 20;
  /// The packed objects' text kept at once: past it, the object model reads.
  static constexpr std::size_t kMaxCopied = std::size_t{256} << 20;

  /// Whether the stop came, asked every 4096th step of a long walk.
  bool stopped(std::size_t step) const { return (step & 4095) == 0 && cancel_.is_set(); }

  /// The entries of dictionary object `n`, stored on its own or packed.
  std::optional<Dict> dictionary(int n) {
    if (auto at = offsets_.find(n); at != offsets_.end()) {
      auto entries = stored_dictionary(b_, at->second, key_of_number(n));
      if (!entries) return std::nullopt;
      return Dict{b_, std::move(*entries)};
    }
    auto text = packed_text(n);
    if (!text) return std::nullopt;
    auto entries = stored_entries_at(*text, 0);
    if (!entries) return std::nullopt;
    return Dict{*text, std::move(*entries)};
  }

  /// The trailer of a file whose cross-reference data is one stream, with every
  /// object it lists; none for anything but one FlateDecode stream, rows as the PNG
  /// "up" predictor or none leaves them, entries no wider than 8 bytes.
  ///
  /// Free entries count only where an older section could list the same objects: in a
  /// stream with no older one they are not kept, so a stream of millions of unused
  /// objects costs the reader its decoded rows alone. The objects in use are at most
  /// as many as the file has bytes.
  std::optional<std::pair<int, std::vector<StoredEntry>>> read_xref_stream(std::size_t at,
                                                                           std::vector<XrefEntry>& entries,
                                                                           bool beside_table) {
    auto stored = stored_stream_at(b_, at);
    if (!stored) return std::nullopt;
    auto dict = stored_entries_at(b_, static_cast<std::size_t>(stored->second.value.data() - b_.data()));
    if (!dict) return std::nullopt;
    const StoredEntry* type = find(*dict, "Type");
    const StoredEntry* w = find(*dict, "W");
    const StoredEntry* size = find(*dict, "Size");
    if (!type || type->value != "/XRef" || !w || !size) return std::nullopt;
    auto widths = number_list(w->value);
    auto count = whole_number(size->value);
    if (!widths || widths->size() != 3 || !count || *count <= 0 || *count > 0x7fffffff) return std::nullopt;
    std::size_t row = 0;
    for (auto width : *widths) {
      if (width > 8) return std::nullopt;
      row += static_cast<std::size_t>(width);
    }
    if ((*widths)[1] == 0) return std::nullopt;
    std::vector<std::int64_t> index{0, *count};
    if (const StoredEntry* listed = find(*dict, "Index")) {
      auto given = number_list(listed->value);
      if (!given || given->empty() || given->size() % 2 != 0) return std::nullopt;
      index = std::move(*given);
    }
    std::size_t rows = 0;
    // Each object listed once: the ranges of `Index` do not overlap.
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (std::size_t i = 0; i < index.size(); i += 2) {
      if (index[i] + index[i + 1] > *count) return std::nullopt;
      rows += static_cast<std::size_t>(index[i + 1]);
      if (index[i + 1] > 0) ranges.emplace_back(index[i], index[i] + index[i + 1]);
    }
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i)
      if (ranges[i].first < ranges[i - 1].second) return std::nullopt;
    const bool keep_free = beside_table || find(*dict, "Prev");
    std::size_t used = 0;
    auto decoded_rows = decoded(*dict, stored->second.data, rows, row);
    if (!decoded_rows) return std::nullopt;
    const std::string_view data = decoded_rows->view();
    std::size_t r = 0;
    for (std::size_t i = 0; i < index.size(); i += 2) {
      for (std::int64_t k = 0; k < index[i + 1]; ++k, ++r) {
        if (stopped(r)) return std::nullopt;
        std::uint64_t field[3] = {1, 0, 0};
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data()) + r * row;
        for (int f = 0; f < 3; ++f) {
          if ((*widths)[f] == 0) continue;
          field[f] = 0;
          for (std::int64_t j = 0; j < (*widths)[f]; ++j) field[f] = field[f] << 8 | *bytes++;
        }
        const std::int64_t number = index[i] + k;
        if (field[0] > 2) return std::nullopt;
        if (field[0] == 0 && !keep_free) continue;
        if (field[0] != 0 && ++used > b_.size()) return std::nullopt;
        // A free entry's generation means nothing to the object model.
        if (field[0] == 0) field[2] = 0;
        if (field[0] == 1 && (field[1] == 0 || field[1] >= b_.size())) return std::nullopt;
        if (field[0] == 2 && (field[1] == 0 || field[1] > 0x7fffffff)) return std::nullopt;
        entries.push_back({static_cast<int>(number), static_cast<int>(field[0]), field[1], field[2]});
      }
    }
    return std::pair{stored->first, std::move(*dict)};
  }

  /// An entry of a section older than any read before: it counts only when no newer
  /// section listed the object (with its generation) or freed it.
  void take_entry(const XrefEntry& e) {
    const std::uint64_t generation = e.type == 2 ? 0 : e.f2;
    if (!listed_.insert({e.number, generation}).second || deleted_.contains(e.number)) return;
    if (e.type == 0) {
      deleted_.insert(e.number);
    } else if (e.number > 0 && e.type == 1 && e.f2 == 0) {
      offsets_.emplace(e.number, static_cast<std::size_t>(e.f1));
    } else if (e.number > 0 && e.type == 2) {
      packed_.emplace(e.number, static_cast<int>(e.f1));
    }
  }

  /// The data of a stream with no filter or FlateDecode alone, rows of `row` bytes
  /// left as they are or with the PNG predictors 10-15 "none" and "up"; exactly
  /// `rows` rows when given, else at most `kMaxPackedBytes`.
  std::optional<Decoded> decoded(const std::vector<StoredEntry>& dict, std::string_view data, std::size_t rows,
                                 std::size_t row) {
    const StoredEntry* filter = has(dict, "Filter");
    const StoredEntry* parms = has(dict, "DecodeParms");
    std::int64_t predictor = 1;
    if (parms) {
      auto p = stored_entries_at(b_, static_cast<std::size_t>(parms->value.data() - b_.data()));
      if (!p || row == 0) return std::nullopt;
      for (const auto& e : *p) {
        auto v = whole_number(e.value);
        if (!v) return std::nullopt;
        if (e.key == "Predictor") predictor = *v;
        else if (e.key == "Columns" && *v == static_cast<std::int64_t>(row)) continue;
        else if ((e.key == "Colors" || e.key == "BitsPerComponent") && *v == (e.key == "Colors" ? 1 : 8)) continue;
        else return std::nullopt;
      }
      if (predictor != 1 && (predictor < 10 || predictor > 15)) return std::nullopt;
    }
    const std::size_t stride = row + (predictor >= 10 ? 1 : 0);
    if (row && rows > (kMaxPackedBytes / std::max<std::size_t>(stride, 1))) return std::nullopt;
    const std::size_t want = row ? rows * stride : kMaxPackedBytes;
    std::optional<Decoded> out;
    if (!filter) out = Decoded::borrowed(data);
    else if (filter->value == "/FlateDecode" || filter->value == "[/FlateDecode]") out = inflated(data, want, cancel_);
    if (!out || (row && out->view().size() != want) || out->view().size() > kMaxPackedBytes) return std::nullopt;
    if (predictor < 10) return out;
    const std::string_view in = out->view();
    std::string plain(rows * row, '\0');
    for (std::size_t r = 0; r < rows; ++r) {
      if (stopped(r)) return std::nullopt;
      const char kind = in[r * stride];
      for (std::size_t c = 0; c < row; ++c) {
        const auto v = static_cast<unsigned char>(in[r * stride + 1 + c]);
        const auto up = r ? static_cast<unsigned char>(plain[(r - 1) * row + c]) : 0;
        if (kind == 0) plain[r * row + c] = static_cast<char>(v);
        else if (kind == 2) plain[r * row + c] = static_cast<char>((v + up) & 0xff);
        else return std::nullopt;
      }
    }
    return Decoded(std::move(plain));
  }

  /// The own text of packed object `n`: its value alone, without what follows it in
  /// its object stream. Each stream is decoded once, when the first of its objects is
  /// asked for, and dropped once its objects are copied.
  std::optional<std::string_view> packed_text(int n) {
    auto in = packed_.find(n);
    if (in == packed_.end() || copied_ > kMaxCopied) return std::nullopt;
    if (unpacked_.insert(in->second).second && !unpack(in->second)) return std::nullopt;
    auto text = packed_texts_.find(n);
    if (text == packed_texts_.end()) return std::nullopt;
    return std::string_view(*text->second);
  }

  /// Object stream `s` decoded and walked once: a stream of its own (not packed),
  /// "/Type /ObjStm", a header of `N` pairs of plain numbers read once, then a copy of
  /// the value of every object the cross-reference data places in it. An object's text
  /// ends where the next offset of the header begins, whatever order the header gives
  /// them in, and never past the stream; objects at one offset share one copy. An
  /// object whose value does not read within its text gets none. False when the stream
  /// cannot be read or the copies pass `kMaxCopied`.
  bool unpack(int s) {
    auto at = offsets_.find(s);
    if (at == offsets_.end()) return false;
    auto stored = stored_stream_at(b_, at->second);
    if (!stored || stored->first != s) return false;
    auto dict = stored_entries_at(b_, static_cast<std::size_t>(stored->second.value.data() - b_.data()));
    if (!dict || find(*dict, "Extends") || find(*dict, "DecodeParms")) return false;
    const StoredEntry* type = find(*dict, "Type");
    const StoredEntry* n = find(*dict, "N");
    const StoredEntry* first = find(*dict, "First");
    const auto count = whole_number(n ? n->value : std::string_view());
    const auto start = whole_number(first ? first->value : std::string_view());
    if (!type || type->value != "/ObjStm" || !count || !start || *count < 0 || *start < 0) return false;
    const auto data = decoded(*dict, stored->second.data, 0, 0);
    if (!data || static_cast<std::size_t>(*start) > data->view().size() ||
        static_cast<std::size_t>(*count) > data->view().size())
      return false;
    const std::string_view d = data->view();
    std::vector<std::pair<std::size_t, int>> places;  // where each object starts, and its number
    std::unordered_set<int> numbers;
    std::size_t i = 0;
    for (std::int64_t k = 0; k < *count; ++k) {
      if (stopped(static_cast<std::size_t>(k))) return false;
      i = skip_space(d, i);
      auto number = digits(d, i);
      const std::size_t gap = i;
      i = skip_space(d, i);
      if (!number || i == gap) return false;
      auto offset = digits(d, i);
      if (!offset || (i < d.size() && !is_space(d[i])) || *number == 0 || *number > 0x7fffffff) return false;
      const std::uint64_t where = static_cast<std::uint64_t>(*start) + *offset;
      if (where >= d.size() || !numbers.insert(static_cast<int>(*number)).second) return false;
      places.emplace_back(static_cast<std::size_t>(where), static_cast<int>(*number));
    }
    if (i > static_cast<std::size_t>(*start)) return false;
    std::sort(places.begin(), places.end());
    const std::string* shared = nullptr;  // the copy made for the offset before
    for (std::size_t k = 0; k < places.size(); ++k) {
      if (stopped(k)) return false;
      const auto [where, number] = places[k];
      auto listed = packed_.find(number);
      if (k > 0 && places[k - 1].first == where) {
        if (shared && listed != packed_.end() && listed->second == s) packed_texts_.emplace(number, shared);
        continue;
      }
      shared = nullptr;
      // An object another stream is named for is that stream's; so is one at this
      // offset under another number, whose own entry comes next.
      bool wanted = listed != packed_.end() && listed->second == s;
      for (std::size_t j = k + 1; !wanted && j < places.size() && places[j].first == where; ++j) {
        auto other = packed_.find(places[j].second);
        wanted = other != packed_.end() && other->second == s;
      }
      if (!wanted) continue;
      std::size_t next = k + 1;
      while (next < places.size() && places[next].first == where) ++next;
      const std::size_t end = next < places.size() ? places[next].first : d.size();
      const std::string_view own = d.substr(0, end);
      const std::size_t from = skip_space(own, where);
      auto value_end = from < end ? stored_value_end(own, from) : std::nullopt;
      if (!value_end) continue;
      // A number followed by digits, even past its own text, might read to the object
      // model as the start of a reference: that is the object model's to read.
      const std::string_view value = own.substr(from, *value_end - from);
      if (whole_number(value)) {
        const std::size_t after = skip_space(d, *value_end);
        if (after < d.size() && is_digit(d[after])) continue;
      }
      copied_ += value.size();
      if (copied_ > kMaxCopied) return false;
      shared = &copies_.emplace_back(value);
      if (listed != packed_.end() && listed->second == s) packed_texts_.emplace(number, shared);
    }
    return true;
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
    auto open = [&](int n, Dict dict) -> std::optional<Frame> {
      const StoredEntry* type = find(dict.entries, "Type");
      const StoredEntry* kids = find(dict.entries, "Kids");
      if (!type || type->value != "/Pages" || !kids) return std::nullopt;
      auto list = reference_list(dict.in, kids->value);
      if (!list) return std::nullopt;
      nodes_.push_back({n, std::move(dict)});
      return Frame{nodes_.size() - 1, std::move(*list)};
    };
    auto root_dict = dictionary(root);
    if (!root_dict || find(root_dict->entries, "Parent") || !seen_.insert(root).second) return false;
    if (!inheritable_entries_hold(*root_dict)) return false;
    tree_.insert(root);
    auto first = open(root, std::move(*root_dict));
    if (!first) return false;
    std::vector<Frame> stack{std::move(*first)};
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.kids.size()) {
        stack.pop_back();
        continue;
      }
      if (stopped(top.next)) return false;
      const int kid = top.kids[top.next++];
      const int parent = nodes_[top.node].number;
      if (!seen_.insert(kid).second) return false;
      auto dict = dictionary(kid);
      if (!dict || !inheritable_entries_hold(*dict)) return false;
      const StoredEntry* up = find(dict->entries, "Parent");
      if (!up || reference_to(dict->in, up->value) != parent) return false;
      if (find(dict->entries, "Kids")) {
        if (stack.size() >= kMaxDepth) return false;
        tree_.insert(kid);
        auto frame = open(kid, std::move(*dict));
        if (!frame) return false;
        stack.push_back(std::move(*frame));
        continue;
      }
      const StoredEntry* type = find(dict->entries, "Type");
      if (!type || type->value != "/Page") return false;
      Leaf leaf{kid, std::move(*dict), {}};
      for (const char* key : kInherited) {
        Inherited from;
        for (auto it = stack.rbegin(); it != stack.rend() && !from.entry; ++it) {
          const Dict& above = nodes_[it->node].dict;
          from = {above.in, has(above.entries, key)};
        }
        leaf.inherited.push_back(from);
      }
      pages_.insert(kid);
      leaves_.push_back(std::move(leaf));
    }
    return true;
  }

  /// Whether every inheritable entry of a page or node that is a reference leads to a
  /// value. A reference to a null, or to no object at all, makes the entry absent, so
  /// the page takes what a node above holds: that walk is the object model's.
  bool inheritable_entries_hold(const Dict& d) {
    for (const char* key : kInherited) {
      const StoredEntry* e = find(d.entries, key);
      if (!e) continue;
      auto n = reference_to(d.in, e->value);
      if (n && !holds_value(*n)) return false;
    }
    return true;
  }

  /// Whether object `n` is there and not null; false too for one whose start this
  /// reader cannot read.
  bool holds_value(int n) {
    std::string_view text;
    std::size_t i = 0;
    if (auto at = offsets_.find(n); at != offsets_.end()) {
      // "n 0 obj", then the value.
      text = b_;
      i = at->second;
      for (int part = 0; part < 2; ++part) {
        if (!digits(text, i)) return false;
        const std::size_t gap = i;
        i = skip_space(text, i);
        if (i == gap) return false;
      }
      if (text.substr(i, 3) != "obj") return false;
      i += 3;
    } else if (auto packed = packed_.contains(n) ? packed_text(n) : std::nullopt) {
      text = *packed;
      i = 0;
    } else {
      return false;
    }
    i = skip_space(text, i);
    return i < text.size() && text[i] != '%' && text.substr(i, 4) != "null";
  }

  /// A page made whole as the assembly makes it: what it inherits, its turn as a
  /// whole number of degrees, the new tree as its parent.
  std::optional<QuickObject> make_page(const Leaf& leaf) {
    struct Entry {
      std::string_view key;
      std::string_view in;     // what `value` points into
      std::string_view value;  // stored text, or empty for `fixed`
      std::string fixed;
    };
    const auto& own = leaf.dict.entries;
    std::vector<Entry> entries;
    for (const auto& e : own) {
      if (e.value == "null" || e.key == "Parent" || e.key == "Rotate") continue;
      if (e.key == "Type") entries.push_back({e.key, {}, {}, "/Page"});
      else entries.push_back({e.key, leaf.dict.in, e.value, {}});
    }
    for (std::size_t k = 0; k < 3; ++k)
      if (!has(own, kInherited[k]) && leaf.inherited[k].entry)
        entries.push_back({kInherited[k], leaf.inherited[k].in, leaf.inherited[k].entry->value, {}});
    Inherited rotate{leaf.dict.in, has(own, "Rotate")};
    if (!rotate.entry) rotate = leaf.inherited[3];
    std::int64_t turn = 0;
    if (rotate.entry) {
      // A turn kept elsewhere would need reading; anything but a whole number is none.
      if (reference_to(rotate.in, rotate.entry->value)) return std::nullopt;
      if (auto v = whole_number(rotate.entry->value)) turn = ((*v % 360) + 360) % 360;
    }
    entries.push_back({"Rotate", {}, {}, fmt::format_int(turn).str()});
    entries.push_back({"Parent", {}, {}, {}});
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
        if (!rewrite_value(e.in, e.value, page.text, page.refs)) return std::nullopt;
        for (std::size_t r = from; r < page.refs.size(); ++r)
          if (!reach(page.refs[r].number)) return std::nullopt;
      }
    }
    page.text.append(">>");
    return page;
  }

  /// Notes a page's annotations, which are always written from their parsed values.
  /// The assembly drops a link's destination (or its go-to action) that leads to no
  /// page: such a link, or one whose destination is kept where this reader would
  /// have to follow it, leaves the file to the object model.
  bool note_annotations(const Leaf& leaf) {
    const StoredEntry* annots = has(leaf.dict.entries, "Annots");
    if (!annots) return true;
    auto items = stored_items(leaf.dict.in, annots->value);
    if (!items) return false;
    for (std::string_view item : *items) {
      std::optional<Dict> annotation;
      if (auto n = reference_to(leaf.dict.in, item)) {
        annots_.insert(*n);
        annotation = dictionary(*n);
      } else if (item.starts_with("<<")) {
        auto entries = stored_entries_at(leaf.dict.in, static_cast<std::size_t>(item.data() - leaf.dict.in.data()));
        if (entries) annotation = Dict{leaf.dict.in, std::move(*entries)};
      } else {
        continue;  // not a dictionary: nothing to tidy
      }
      if (!annotation || !live_link(*annotation)) return false;
    }
    return true;
  }

  bool live_link(const Dict& a) {
    if (const StoredEntry* dest = has(a.entries, "Dest"); dest && !live_destination(a.in, dest->value)) return false;
    const StoredEntry* action = has(a.entries, "A");
    if (!action) return true;
    if (!action->value.starts_with("<<")) return false;
    auto entries = stored_entries_at(a.in, static_cast<std::size_t>(action->value.data() - a.in.data()));
    if (!entries) return false;
    const StoredEntry* kind = find(*entries, "S");
    if (!kind) return true;
    if (kind->value.front() != '/' || kind->value.find('#') != std::string_view::npos) return false;
    const StoredEntry* to = has(*entries, "D");
    return kind->value != "/GoTo" || !to || live_destination(a.in, to->value);
  }

  /// A destination that leads to a page of this file, or is named.
  bool live_destination(std::string_view in, std::string_view value) {
    if (reference_to(in, value)) return false;
    if (value.front() != '[') return true;
    auto items = stored_items(in, value);
    if (!items) return false;
    if (items->empty()) return true;
    if (auto page = reference_to(in, items->front())) return pages_.contains(*page);
    return items->front() != "null";
  }

  /// Queues an object a page reaches; false for one that leads back into the tree.
  bool reach(int n) {
    if (pages_.contains(n)) return true;  // written as its page
    if (n == catalog_ || tree_.contains(n) || (!offsets_.contains(n) && !packed_.contains(n))) return false;
    if (queued_.insert(n).second) todo_.push_back(n);
    return true;
  }

  bool take(int n, QuickSource& out) {
    if (packed_.contains(n)) return take_packed(n, out);
    const std::size_t at = offsets_.at(n);
    const Key k = key_of_number(n);
    if (auto plain = annots_.contains(n) ? std::nullopt : read_plain_object(b_, at, k)) {
      out.objects.emplace(n, QuickObject{{}, *plain, {}});
      return true;
    }
    // A length kept as an object of its own is read, not written: the writer gives
    // the data's length in the dictionary.
    const LengthOf length_of = [this](int of) -> std::optional<std::int64_t> {
      auto where = offsets_.find(of);
      if (where == offsets_.end()) return std::nullopt;
      auto stored = read_plain_object(b_, where->second, key_of_number(of));
      if (!stored || stored->stream) return std::nullopt;
      auto v = whole_number(stored->value);
      if (!v || *v < 0) return std::nullopt;
      return v;
    };
    auto rewritten = rewrite_stored_object(b_, at, k, length_of);
    if (!rewritten) return false;
    for (const auto& r : rewritten->refs)
      if (!reach(r.number)) return false;
    QuickObject o{std::move(rewritten->value), PlainObject{{}, rewritten->data, rewritten->stream},
                  std::move(rewritten->refs), !rewritten->filtered, rewritten->metadata, rewritten->params};
    out.objects.emplace(n, std::move(o));
    return true;
  }

  /// A packed object is always written from its parsed value: nothing of it is
  /// stored as it would be written. A null one would make the entries naming it go.
  bool take_packed(int n, QuickSource& out) {
    auto text = packed_text(n);
    if (!text) return false;
    QuickObject o;
    if (!rewrite_value_at(*text, 0, o.text, o.refs) || o.text == "null" || (o.text.empty() && o.refs.size() == 1))
      return false;
    for (const auto& r : o.refs)
      if (!reach(r.number)) return false;
    out.objects.emplace(n, std::move(o));
    return true;
  }

  std::string_view b_;
  const pellucora_core::CancelFlag& cancel_;
  std::unordered_map<int, std::size_t> offsets_;
  std::unordered_map<int, int> packed_;  // object → the object stream holding it
  std::set<std::pair<int, std::uint64_t>> listed_;  // objects and generations a section gave
  std::unordered_set<int> deleted_;                 // objects a newer section freed
  std::unordered_set<int> unpacked_;                // object streams decoded, whether they read or not
  // Packed objects' own text, which their entries point into, kept until the source is
  // read: one copy for each offset of an object stream.
  std::deque<std::string> copies_;
  std::unordered_map<int, const std::string*> packed_texts_;
  std::size_t copied_ = 0;
  int catalog_ = 0;
  std::vector<Node> nodes_;
  std::vector<Leaf> leaves_;
  std::unordered_set<int> seen_, tree_, pages_, queued_, annots_;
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
  // A reference to a page is one to the page written.
  for (std::size_t i = 0; i < src.page_numbers.size(); ++i) numbers.emplace(src.page_numbers[i], pages[i]);
  std::vector<int> queue;
  std::string text;
  auto put = [&](int number, const QuickObject& o) {
    if (o.text.empty() && !o.unfiltered) {
      writer.write_stored(number, o.stored);
      return;
    }
    text.clear();
    std::size_t from = 0;
    // Where the filter parameters are once the references are numbered.
    std::pair<std::size_t, std::size_t> params = o.params;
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
      if (r.at <= o.params.first) params.first = text.size() + (o.params.first - r.at);
      if (r.at <= o.params.second) params.second = text.size() + (o.params.second - r.at);
    }
    text.append(o.text, from);
    if (o.unfiltered) {
      writer.write_unfiltered(number, text.substr(0, params.first), text.substr(params.first, params.second - params.first),
                              text.substr(params.second), o.metadata, o.stored.data);
      return;
    }
    writer.write_stored(number, PlainObject{text, o.stored.data, o.stored.stream});
  };
  for (std::size_t i = 0; i < src.pages.size(); ++i) put(pages[i], src.pages[i]);
  // As the object model's path writes them: in the order first reached.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if (writer.cancelled()) throw WriteCancelled{};
    const int n = queue[i];
    put(numbers.at(n), src.objects.at(n));
  }
}

}  // namespace pellucora_pdf
