// New PDFs assembled from pages picked out of other PDFs, read one source at a time.
// What the result keeps is cut off the pages left out (see pdf_link_cut.cpp).
#include <fmt/format.h>
#include <qpdf/QPDFExc.hh>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "pdf_pages.hpp"
#include "pdf_privacy.hpp"
#include "pdf_quick_source.hpp"

namespace pellucora_pdf {

using namespace pellucora_core;

EngineResult<Source> load_source(const std::filesystem::path& path, const CancelFlag& cancel) {
  auto loaded = open_pdf(path, cancel);
  if (!loaded) return std::unexpected(loaded.error());
  return load_source(std::move(*loaded));
}

EngineResult<Source> load_source(LoadedPdf pdf) {
  Source s{std::move(pdf), {}, {}, {}, {}, {}, 0};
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
    s.raw = RawObjects(s.pdf.qpdf(), s.pdf.bytes());
    for (const auto* keys : {&s.page_keys, &s.tree_nodes, &s.all_annots})
      for (Key k : *keys) s.raw.exclude(k);
    if (catalog.isIndirect()) s.raw.exclude(s.catalog_key);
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

EngineError no_pages_in(std::string_view display) { return failed_builtin(fmt::format("{}: {}", display, kNoPages)); }

namespace {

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

/// A copy of an array of numbers with each number scaled; other elements stay.
QPDFObjectHandle scaled_numbers(QPDFObjectHandle list, double s) {
  std::vector<QPDFObjectHandle> out;
  for (auto& item : list.getArrayAsVector()) {
    if (auto v = pdf_number(item)) out.push_back(QPDFObjectHandle::newReal(real_text(*v * s)));
    else out.push_back(item);
  }
  return QPDFObjectHandle::newArray(out);
}

/// A default appearance ("/Helv 12 Tf 0 g") with its font size scaled: a viewer that
/// draws a field or a comment anew from it must fit the text into the scaled `Rect`.
/// A size of 0 (fit to the field) stays; text without a "Tf" is returned as it is.
std::string scaled_appearance_text(const std::string& da, double s) {
  const std::size_t tf = da.rfind("Tf");
  if (tf == std::string::npos) return da;
  std::size_t end = tf;
  while (end > 0 && std::isspace(static_cast<unsigned char>(da[end - 1]))) --end;
  std::size_t start = end;
  while (start > 0 && (std::isdigit(static_cast<unsigned char>(da[start - 1])) || da[start - 1] == '.' ||
                       da[start - 1] == '-' || da[start - 1] == '+'))
    --start;
  if (start == end) return da;
  char* stop = nullptr;
  const std::string number = da.substr(start, end - start);
  const double size = std::strtod(number.c_str(), &stop);
  if (stop != number.c_str() + number.size() || size == 0 || !std::isfinite(size)) return da;
  return da.substr(0, start) + real_text(size * s) + da.substr(end);
}

/// A page's annotations follow its content when it is scaled: everything they place
/// on the page is in the page's coordinates (a viewer fits the appearance to
/// `Rect`, so that moves with it). `done` keeps an annotation that a damaged file
/// lists twice from being scaled twice.
void scale_annotations(QPDFObjectHandle page, double s, UndoLog* log, std::unordered_set<Key>& done) {
  QPDFObjectHandle annots = page.getKey("/Annots");
  if (!annots.isArray()) return;
  std::vector<QPDFObjectHandle> todo = annots.getArrayAsVector();
  for (std::size_t i = 0; i < todo.size(); ++i) {
    QPDFObjectHandle a = todo[i];
    if (!a.isDictionary() || (a.isIndirect() && !done.insert(key_of(a)).second)) continue;
    // Points and rectangles, and the border differences of squares, circles and
    // free text.
    for (const char* key : {"/Rect", "/QuadPoints", "/Vertices", "/L", "/CL", "/RD"}) {
      QPDFObjectHandle value = a.getKey(key);
      if (value.isArray()) set_key(log, a, key, scaled_numbers(value, s));
    }
    // Lists of paths: ink strokes, and the paths of PDF 2.0 polygons and lines.
    for (const char* key : {"/InkList", "/Path"}) {
      QPDFObjectHandle value = a.getKey(key);
      if (!value.isArray()) continue;
      std::vector<QPDFObjectHandle> paths;
      for (auto& path : value.getArrayAsVector()) paths.push_back(path.isArray() ? scaled_numbers(path, s) : path);
      set_key(log, a, key, QPDFObjectHandle::newArray(paths));
    }
    QPDFObjectHandle da = a.getKey("/DA");
    if (da.isString()) {
      const std::string text = da.getStringValue();
      const std::string scaled = scaled_appearance_text(text, s);
      if (scaled != text) set_key(log, a, "/DA", QPDFObjectHandle::newString(scaled));
    }
    // A pop-up that only its comment lists is on the page all the same.
    QPDFObjectHandle popup = a.getKey("/Popup");
    if (popup.isDictionary() && popup.isIndirect()) todo.push_back(popup);
  }
}

}  // namespace

/// The width of a picked page as shown after its turn; the smallest over all picks is
/// the width `same_width` scales to.
float shown_width(QPDFObjectHandle attributes, std::int64_t turn) {
  auto [w, h] = page_size(attributes);
  return wrap_turn(wrap_turn(turn) + page_rotation(attributes)) % 180 != 0 ? h : w;
}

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
  std::unordered_set<Key> scaled_annots;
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
    // The page's size matters only to a page that may be scaled.
    float shown = 0;
    if (same_width) {
      auto [w, h] = page_size(attributes);
      shown = rotate % 180 != 0 ? h : w;
    }
    const bool scale = same_width && shown > target + 0.5f;
    const double s = scale ? static_cast<double>(target) / static_cast<double>(shown) : 1.0;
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
      // Only the first copy has annotations.
      scale_annotations(page, s, log, scaled_annots);
    } else {
      page = q.makeIndirectObject(copy);
    }
    if (first) first_copy.emplace(source_key, page);
    made.push_back({i, page});
  }
  // Pages often share one resource dictionary: the result keeps only what its pages draw.
  if (trim_resources) {
    std::vector<QPDFObjectHandle> made_pages;
    made_pages.reserve(made.size());
    for (auto& m : made) made_pages.push_back(m.page);
    keep_used_resources(made_pages, log);
  }

  // Picked pages lead to their first copies; every other page, the old tree, the
  // annotations of unpicked pages and (for later sources) the catalogue go.
  CutRules rules;
  // Objects stored without a reference are copied as they are, unless something
  // here may change one that holds none: a resource dictionary trimmed to what the
  // pages draw, annotations scaled with their page, or a change to undo.
  RawObjects* raw = log || same_width || trim_resources ? nullptr : &src.raw;
  rules.raw = raw;
  // With every page of the source in the file, every annotation stays with its page.
  std::unordered_set<Key> kept_annots, dropped_fields;
  const std::unordered_set<Key>* kept = &src.all_annots;
  if (trim_resources) {
    for (auto& [old, page] : first_copy)
      for (Key a : annotation_keys(page)) kept_annots.insert(a);
    kept = &kept_annots;
  }
  for (auto& m : made) rules.keep.insert(key_of(m.page));
  rules.keep.insert(key_of(root));
  rules.opaque.insert(key_of(root));
  if (first_source && q.getRoot().isDictionary()) dropped_fields = orphan_fields(q.getRoot(), src.all_annots, *kept);
  rules.cut = [&](Key k) {
    return src.page_keys.contains(k) || src.tree_nodes.contains(k) ||
           (src.all_annots.contains(k) && !kept->contains(k)) || dropped_fields.contains(k) ||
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

  return Prepared{std::move(made), root, catalog, trailer, first_source, raw};
}

namespace {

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
  std::shared_ptr<QuickSource> quick;  // or the source read without the object model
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
    start(helpers, 0);
  }
  /// Starts `helpers` threads reading ahead from source `from` on, when there are none
  /// yet; the caller has taken every source before it.
  void start(unsigned helpers, std::size_t from) {
    if (!threads_.empty() || from >= slots_.size() || slots_.size() < 2) return;
    {
      std::lock_guard lock(m_);
      next_ = consumed_ = from;
    }
    for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { work(); });
  }
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;
  ~Prefetcher() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  ReadySource take(std::size_t d) {
    if (threads_.empty()) return job_(d);
    std::unique_lock lock(m_);
    if (!slots_[d]) {
      wanted_ = d;
      taken_cv_.wait(lock, [&] { return slots_[d].has_value(); });
      wanted_ = kNone;
    }
    ReadySource r = std::move(*slots_[d]);
    slots_[d].reset();
    consumed_ = d + 1;
    in_flight_ -= costs_[d];
    // Only a helper with something to do is woken: waking them all at every source
    // costs more than the reading of a small one.
    const bool start = may_start() && idle_ > 0;
    lock.unlock();
    if (start) work_cv_.notify_one();
    return r;
  }

  /// Lets a helper drop the source, which takes a while for a large one.
  void dispose(ReadySource&& r) {
    if (threads_.empty()) return;
    bool wake = false;
    {
      std::lock_guard lock(m_);
      trash_.push_back(std::move(r));
      wake = idle_ > 0 && trash_.size() == 1;
    }
    if (wake) work_cv_.notify_one();
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      if (!(stop_ || !trash_.empty() || may_start())) {
        ++idle_;
        work_cv_.wait(lock, [&] { return stop_ || !trash_.empty() || may_start(); });
        --idle_;
      }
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
      // Room for more than one source: pass the word on.
      const bool more = may_start() && idle_ > 0;
      lock.unlock();
      if (more) work_cv_.notify_one();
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
      if (wanted_ == d) taken_cv_.notify_one();
    }
  }

  bool may_start() const {
    return next_ < slots_.size() && next_ < consumed_ + kAhead && (next_ == consumed_ || in_flight_ < kBytesAhead);
  }

  Job job_;
  std::function<std::uint64_t(std::size_t)> cost_;
  std::mutex m_;
  std::condition_variable taken_cv_;  // the writer waits for its next source
  std::condition_variable work_cv_;   // idle helpers wait for work
  std::vector<std::optional<ReadySource>> slots_;
  std::vector<std::uint64_t> costs_;
  std::vector<ReadySource> trash_;
  std::size_t next_ = 0, consumed_ = 0;
  std::size_t wanted_ = kNone;
  unsigned idle_ = 0;
  std::uint64_t in_flight_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

/// Helper threads for reading sources ahead: up to six (the writer keeps a core), and
/// none for a single source.
unsigned helper_count(std::size_t sources) {
  if (sources < 2) return 0;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores - 1, 1u, 6u);
}

/// The assembly of `assemble_pdf`, or of every page of every source in order when
/// `given` is none. Sources are read in order, each on its own, and each is dropped once
/// its pages are written. The file is removed again when the call fails.
/// With `quick_paths` (every page of every source, none scaled), sources after the
/// first are read without the object model where the strict readers can.
EngineResult<void> assemble_streamed(std::size_t source_count, const SourceLoader& load,
                                     std::function<std::uint64_t(std::size_t)> cost, bool threads,
                                     const std::vector<PagePick>* given, bool same_width,
                                     const std::filesystem::path& output, const CancelFlag& cancel,
                                     const std::vector<std::filesystem::path>* quick_paths = nullptr) {
  std::vector<PagePick> picks;
  if (given) picks = *given;
  // Every page of every source: a source that gives none would vanish without a word.
  const bool every_page = given == nullptr;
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
      if (every_page && counts[d] == 0) return std::unexpected(no_pages_in(src->pdf.display()));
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
    EngineResult<std::shared_ptr<Source>> loaded = std::unexpected(EngineError::cancelled());
    if (quick_paths && !given_copy && d > 0) {
      std::string display = display_path((*quick_paths)[d]);
      auto bytes = read_whole_file((*quick_paths)[d], display, cancel);
      if (!bytes) {
        r.failed = bytes.error();
        return r;
      }
      if (auto quick = read_quick_source(*bytes, display, cancel)) {
        r.quick = std::make_shared<QuickSource>(std::move(*quick));
        return r;
      }
      auto pdf = open_pdf_bytes(std::move(*bytes), std::move(display), cancel);
      auto src = pdf ? load_source(std::move(*pdf)) : std::unexpected(pdf.error());
      if (src) loaded = std::make_shared<Source>(std::move(*src));
      else loaded = std::unexpected(src.error());
    } else {
      loaded = load(d);
    }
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
  Prefetcher ahead(source_count, job, std::move(cost), threads ? helper_count(source_count) : 0);
  std::uint64_t bytes_read = 0;

  Assembly out;
  out.writer.set_cancel(cancel);
  out.writer.set_threads(threads);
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
    const QuickSource* quick = r.quick.get();
    // Helpers start once the sources read so far are large enough to pay for them.
    bytes_read += quick ? quick->bytes.size() : r.owned->pdf.file_size();
    if (!threads && bytes_read >= kThreadsPayFrom) {
      threads = true;
      out.writer.set_threads(true);
      ahead.start(helper_count(source_count), d + 1);
    }
    counts[d] = quick ? quick->pages.size() : r.owned->pages.size();
    if (every_page && counts[d] == 0) {
      out.writer.abandon();
      return std::unexpected(no_pages_in(quick ? quick->display : r.owned->pdf.display()));
    }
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
      auto opened = out.writer.open(output, out_display, r.owned->pdf.qpdf().getPDFVersion(), true);
      if (!opened) return std::unexpected(opened.error());
      out.root = out.writer.reserve();
    }
    out.kids.resize(picks.size());
    auto written = guarded(quick ? quick->display : r.owned->pdf.display(), [&] {
      if (quick) write_quick(*quick, global, out);
      else write_prepared(*r.ready, global, out);
    });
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

}  // namespace

EngineResult<void> assemble_pdf(const std::vector<std::filesystem::path>& sources, const std::vector<PagePick>& picks,
                                bool same_width, const std::filesystem::path& output, const CancelFlag& cancel) {
  if (picks.empty()) return std::unexpected(failed_builtin("no pages"));
  if (sources.empty()) return std::unexpected(failed_builtin("no documents"));
  return assemble_streamed(sources.size(), load_from(sources, cancel), file_cost(sources), false, &picks, same_width,
                           output, cancel);
}

EngineResult<void> assemble_every_page(const std::vector<std::filesystem::path>& sources, bool same_width,
                                       const std::filesystem::path& output, const CancelFlag& cancel) {
  if (sources.empty()) return std::unexpected(failed_builtin("no pages"));
  return assemble_streamed(sources.size(), load_from(sources, cancel), file_cost(sources), false, nullptr, same_width,
                           output, cancel, same_width ? nullptr : &sources);
}

EngineResult<void> assemble_every_page_modelled(const std::vector<std::filesystem::path>& sources,
                                                const std::filesystem::path& output, const CancelFlag& cancel) {
  if (sources.empty()) return std::unexpected(failed_builtin("no pages"));
  return assemble_streamed(sources.size(), load_from(sources, cancel), file_cost(sources), false, nullptr, false,
                           output, cancel);
}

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
  const bool threads = src->pdf.file_size() >= kThreadsPayFrom;
  auto made = assemble_streamed(
      1, [src](std::size_t) -> EngineResult<std::shared_ptr<Source>> { return src; },
      [](std::size_t) -> std::uint64_t { return 0; }, threads, &picks, same_width, output, cancel);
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

}  // namespace pellucora_pdf
