// The one-file-per-page split. Each file keeps the rest of the document, cut off the
// other pages (see pdf_link_cut.cpp).
#include <fmt/format.h>
#include <qpdf/QPDFExc.hh>

#include <unordered_set>
#include <vector>

#include "pdf_pages.hpp"
#include "pdf_privacy.hpp"

namespace pellucora_pdf {

using namespace pellucora_core;

namespace {

/// The number under which `object` is written: its reference, or a new object for a
/// value held directly.
int object_number(PdfWriter& writer, QPDFObjectHandle object) {
  if (object.isIndirect()) return writer.reference(object);
  const int n = writer.reserve();
  writer.write_object(n, object);
  return n;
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
      keep_used_resources({page}, &log);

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

}  // namespace pellucora_pdf
