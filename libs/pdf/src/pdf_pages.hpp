#pragma once
/// What the page split and the assemblies share: cutting the links that lead to pages
/// left out, a source read for assembly, and the writing of an assembled file.
/// Kept in src/ since it speaks in qpdf objects.
#include <fmt/format.h>
#include <qpdf/QPDFExc.hh>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pdf_document.hpp"
#include "pdf_raw_objects.hpp"
#include "pdf_undo.hpp"
#include "pdf_writer.hpp"
#include "pellucora/pdf/pdf.hpp"

namespace pellucora_pdf {

/// A path as shown in messages.
std::string display_path(const std::filesystem::path& path);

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
  /// Objects stored without a reference: nothing in them to cut or to walk.
  RawObjects* raw = nullptr;
};

/// Walks everything reachable from `start` (without following cut references) and
/// rewrites references as `rules` say. Iterative, so hostile nesting cannot exhaust
/// the stack.
class LinkCutter {
 public:
  LinkCutter(const CutRules& rules, UndoLog* log) : rules_(rules), log_(log) {}

  void walk(QPDFObjectHandle start) {
    if (start.isIndirect()) visited_.insert(key_of(start));
    stack_.push_back(std::move(start));
    while (!stack_.empty()) {
      QPDFObjectHandle c = std::move(stack_.back());
      stack_.pop_back();
      if (c.isStream()) {
        QPDFObjectHandle dict = c.getDict();
        scan_dict(dict);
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
  // Handles go by reference in the walk: each copy is an atomic count up and down.
  void scan_dict(QPDFObjectHandle& dict) {
    for (auto& [key, value] : dict.getDictAsMap()) {
      if (auto replacement = rewrite(value)) {
        if (log_) log_->set_key(dict, key, *replacement);
        else dict.replaceKey(key, *replacement);
      } else {
        follow(value);
      }
    }
  }

  std::optional<QPDFObjectHandle> rewrite(QPDFObjectHandle& value) {
    if (!value.isIndirect()) return std::nullopt;
    const Key k = key_of(value);
    if (auto it = rules_.remap.find(k); it != rules_.remap.end()) {
      if (key_of(it->second) == k) return std::nullopt;
      return it->second;
    }
    if (rules_.keep.contains(k)) return std::nullopt;
    if (rules_.cut && rules_.cut(k)) return QPDFObjectHandle::newNull();
    if (rules_.raw && rules_.raw->plain(k)) return std::nullopt;
    // Page objects outside the page tree (and stray tree nodes) are never wanted.
    if (value.isDictionary() && (value.isPageObject() || value.isPagesObject()))
      return QPDFObjectHandle::newNull();
    return std::nullopt;
  }

  void follow(QPDFObjectHandle& value) {
    if (value.isIndirect()) {
      const Key k = key_of(value);
      if (rules_.opaque.contains(k) || !visited_.insert(k).second) return;
      if (rules_.raw && rules_.raw->plain(k)) return;
    }
    if (value.isDictionary() || value.isArray() || value.isStream()) stack_.push_back(value);
  }

  const CutRules& rules_;
  UndoLog* log_;
  std::unordered_set<Key> visited_;
  std::vector<QPDFObjectHandle> stack_;
};

/// The page-tree nodes (not the pages) reached from `root` through `Kids`.
std::unordered_set<Key> page_tree_nodes(QPDFObjectHandle root);

/// The indirect annotations a page lists.
std::vector<Key> annotation_keys(QPDFObjectHandle page);

/// Form fields of the catalogue's `AcroForm` that have no widget on a kept page:
/// such a field (its value included) belonged only to pages that are gone.
std::unordered_set<Key> orphan_fields(QPDFObjectHandle catalog, const std::unordered_set<Key>& all_annots,
                                      const std::unordered_set<Key>& kept_annots);

/// After cutting, drops the nulls left in the form's field lists.
void tidy_form(QPDFObjectHandle catalog, UndoLog* log);

/// After cutting, links, bookmarks and the open action whose page is gone would send a
/// viewer nowhere: they lose their destination (a bookmark keeps its title).
void tidy_destinations(QPDFObjectHandle catalog, const std::vector<QPDFObjectHandle>& pages, UndoLog* log);

/// The trailer's entries that a new file keeps, as text: not those describing the old
/// cross-reference data or encryption, nor `Root`, which the writer sets.
std::string trailer_entries(PdfWriter& writer, QPDFObjectHandle trailer, bool keep_info);

/// A source of an assembly, read once: its pages, their attributes and the sets the
/// link cutting needs.
struct Source {
  LoadedPdf pdf;
  std::vector<QPDFObjectHandle> pages;
  std::vector<QPDFObjectHandle> attributes;  // computed once per page, picked or not; see page_attributes_view
  std::unordered_set<Key> page_keys, tree_nodes, all_annots;
  Key catalog_key = 0;
  /// What may be copied as stored: never the pages, the tree, annotations or the
  /// catalogue, which an assembly changes or judges.
  RawObjects raw;
};

/// Reads a source and what its link cutting needs. Fails as `open_pdf` does.
pellucora_core::EngineResult<Source> load_source(const std::filesystem::path& path,
                                                 const pellucora_core::CancelFlag& cancel);
/// The same for a document already loaded.
pellucora_core::EngineResult<Source> load_source(LoadedPdf pdf);

/// Every page of every source, each source read by the object model: the file a merge
/// must write whichever way its sources are read.
pellucora_core::EngineResult<void> assemble_every_page_modelled(const std::vector<std::filesystem::path>& sources,
                                                               const std::filesystem::path& output,
                                                               const pellucora_core::CancelFlag& cancel = {});

struct PdfSource::Impl {
  Source src;
};

/// Below this many bytes of sources everything is done on the calling thread:
/// handing small sources and streams between threads costs more CPU than the work,
/// and on a busy machine CPU time is wall time. Measured with bench/pdf/merge-cpu.sh
/// at load 30 on 8 cores: 16 sources of 1,000 compressed pages (5 MB) still merged
/// faster on one thread; 4 of 1,000 unfiltered pages (7 MB) were 15 % faster in wall
/// time with helpers, for 15 % more CPU.
inline constexpr std::uint64_t kThreadsPayFrom = std::uint64_t{8} << 20;

/// "no page {} in document {}", both from 1.
pellucora_core::EngineError bad_pick(const PagePick& pick);

inline constexpr std::string_view kNoPages = "the PDF has no pages";
/// "{}: the PDF has no pages" with the source as displayed.
pellucora_core::EngineError no_pages_in(std::string_view display);

/// The width of a picked page as shown after its turn; the smallest over all picks is
/// the width `same_width` scales to.
float shown_width(QPDFObjectHandle attributes, std::int64_t turn);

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
  /// The source's objects that are written as stored, or none.
  RawObjects* raw = nullptr;
};

/// Makes the pages of the picks `mine` (indexes into `picks`, all of source `d`),
/// cuts what they reach from the pages left out and, for the first source, makes
/// the catalogue. With `log`, every change to what the source already held is
/// recorded, so that another assembly can start from the document as loaded.
Prepared prepare_source(Source& src, std::size_t d, const std::vector<PagePick>& picks,
                        const std::vector<std::size_t>& mine, bool same_width, float target, UndoLog* log);

/// Writes a prepared source's pages and everything they reach. `global` gives the
/// place in the whole assembly of each pick the source was prepared with.
void write_prepared(Prepared& ready, const std::vector<std::size_t>& global, Assembly& out);

struct QuickSource;
/// Writes every page of a source read without the object model, placed as `global`
/// says, and everything they reach.
void write_quick(const QuickSource& src, const std::vector<std::size_t>& global, Assembly& out);

/// 0 .. n-1.
std::vector<std::size_t> every_index(std::size_t n);

/// Ends an assembly: the page tree root, the cross-reference table and the trailer.
pellucora_core::EngineResult<void> finish_assembly(Assembly& out);

/// Runs `emit`, turning what the object model throws into an error about `blame`.
template <typename F>
pellucora_core::EngineResult<void> guarded(const std::string& blame, F&& emit) {
  try {
    emit();
  } catch (const WriteCancelled&) {
    return std::unexpected(pellucora_core::EngineError::cancelled());
  } catch (const ReadCancelled&) {
    return std::unexpected(pellucora_core::EngineError::cancelled());
  } catch (const QPDFExc& e) {
    return std::unexpected(
        pellucora_core::failed_builtin(fmt::format("{}: {}", blame, e.getMessageDetail().empty() ? e.what() : e.getMessageDetail())));
  } catch (const std::exception& e) {
    return std::unexpected(pellucora_core::failed_builtin(fmt::format("{}: {}", blame, e.what())));
  }
  return {};
}

}  // namespace pellucora_pdf
