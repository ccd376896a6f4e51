// Pages replaced by pictures of themselves. The page dictionary is put under its
// own object number, so the page tree, links and destinations that lead to it
// still hold; the new catalogue holds only the page tree, so everything that
// only the old pages, the old catalogue or the document information reached is
// left out of the written file. Kept pages are trimmed too, so a redacted
// page's text cannot come back through a shared resource dictionary, a form
// field's list of widgets, a reply to a removed comment or an article thread.
#include "pellucora/pdf/redact.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <expected>
#include <functional>
#include <set>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "pdf_document.hpp"
#include "pdf_privacy.hpp"

namespace pellucora_pdf {

namespace fs = std::filesystem;
using pellucora_core::EngineError;
using pellucora_core::EngineResult;
using pellucora_core::failed_builtin;

struct PageRebuild::Impl {
  LoadedPdf pdf;
  std::vector<QPDFObjectHandle> pages;
  std::vector<QPDFObjectHandle> parents;  // copied while preparing
  std::unordered_set<Key> replaced;
};

PageRebuild::PageRebuild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PageRebuild::PageRebuild(PageRebuild&&) noexcept = default;
PageRebuild& PageRebuild::operator=(PageRebuild&&) noexcept = default;
PageRebuild::~PageRebuild() = default;

namespace {

std::string exception_text(const std::exception& e) {
  if (const auto* q = dynamic_cast<const QPDFExc*>(&e)) {
    if (!q->getMessageDetail().empty()) return q->getMessageDetail();
  }
  return e.what();
}

constexpr int kMaxDepth = 32;

// The raster packed at once, a piece at a time, so that only the packed form is
// held with it: a poster page at 200 dpi is a hundred megabytes of pixels, mostly
// one colour.
std::expected<std::string, std::string> zlib_packed(const std::vector<std::uint8_t>& data) {
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return std::unexpected(std::string("cannot start compressing"));
  std::string out;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::size_t at = 0;
  int status = Z_OK;
  do {
    const std::size_t take = std::min(kPiece, data.size() - at);
    z.next_in = const_cast<Bytef*>(data.data() + at);
    z.avail_in = static_cast<uInt>(take);
    at += take;
    const int flush = at == data.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      const std::size_t had = out.size();
      out.resize(had + (64 << 10));
      z.next_out = reinterpret_cast<Bytef*>(out.data() + had);
      z.avail_out = 64 << 10;
      status = deflate(&z, flush);
      out.resize(out.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && status == Z_OK));
  } while (status == Z_OK && at < data.size());
  deflateEnd(&z);
  if (status != Z_STREAM_END) return std::unexpected(fmt::format("compressing failed ({})", status));
  return out;
}

// The annotation list of a page, indirect entries only (direct ones cannot be
// shared, so they cannot lead elsewhere by identity).
std::vector<QPDFObjectHandle> annotations(QPDFObjectHandle page) {
  std::vector<QPDFObjectHandle> list;
  QPDFObjectHandle annots = page.getKey("/Annots");
  if (!annots.isArray()) return list;
  for (int i = 0; i < annots.getArrayNItems(); ++i) {
    QPDFObjectHandle a = annots.getArrayItem(i);
    if (a.isDictionary()) list.push_back(a);
  }
  return list;
}

// A form field above a widget, as opposed to a page, a page-tree node or some
// other dictionary a damaged file names as a widget's Parent.
bool is_form_field(QPDFObjectHandle node) {
  QPDFObjectHandle type = node.getKey("/Type");
  if (type.isNameAndEquals("/Page") || type.isNameAndEquals("/Pages") || node.hasKey("/Count") ||
      node.hasKey("/MediaBox"))
    return false;
  return node.hasKey("/FT") || node.hasKey("/T") || node.hasKey("/Kids");
}

// Form fields are shared between widgets on several pages: a field above a kept
// widget keeps only the kids that lead to kept widgets, and replies or pop-ups
// that point at annotations of a removed page lose that link.
void cut_links_to_removed_annotations(const std::vector<QPDFObjectHandle>& kept_pages) {
  std::unordered_set<Key> kept_annots;
  std::vector<QPDFObjectHandle> all;
  for (auto& page : kept_pages) {
    for (auto& a : annotations(page)) {
      if (a.isIndirect()) kept_annots.insert(key_of(a));
      all.push_back(a);
    }
  }
  std::unordered_set<Key> on_path = kept_annots;
  std::vector<QPDFObjectHandle> fields;
  for (auto& a : all) {
    QPDFObjectHandle node = a;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      QPDFObjectHandle parent = node.getKey("/Parent");
      if (!parent.isDictionary() || !parent.isIndirect()) break;
      // A pop-up's parent is its markup annotation, not a field.
      if (node.getKey("/Subtype").isNameAndEquals("/Popup")) {
        if (!kept_annots.contains(key_of(parent))) node.removeKey("/Parent");
        break;
      }
      // Some writers point a widget's Parent at its page: only form fields are
      // trimmed, never the page tree.
      if (!is_form_field(parent)) break;
      if (!on_path.insert(key_of(parent)).second) break;
      fields.push_back(parent);
      node = parent;
    }
    for (const char* link : {"/IRT", "/Popup"}) {
      QPDFObjectHandle target = a.getKey(link);
      if (target.isIndirect() && !kept_annots.contains(key_of(target))) a.removeKey(link);
    }
  }
  for (auto& field : fields) {
    QPDFObjectHandle kids = field.getKey("/Kids");
    if (!kids.isArray()) continue;
    std::vector<QPDFObjectHandle> keep;
    for (int i = 0; i < kids.getArrayNItems(); ++i) {
      QPDFObjectHandle kid = kids.getArrayItem(i);
      if (kid.isIndirect() && on_path.contains(key_of(kid))) keep.push_back(kid);
    }
    field.replaceKey("/Kids", QPDFObjectHandle::newArray(keep));
  }
}

// Every indirect object that `from` leads to, not passing through `skip`.
std::unordered_set<Key> reachable_from(QPDFObjectHandle from, const std::unordered_set<Key>& skip) {
  std::unordered_set<Key> seen;
  std::vector<QPDFObjectHandle> stack{from};
  while (!stack.empty()) {
    QPDFObjectHandle node = stack.back();
    stack.pop_back();
    if (node.isIndirect()) {
      const Key key = key_of(node);
      if (skip.contains(key) || !seen.insert(key).second) continue;
    }
    if (node.isStream()) node = node.getDict();
    if (node.isArray()) {
      for (int i = node.getArrayNItems() - 1; i >= 0; --i) stack.push_back(node.getArrayItem(i));
    } else if (node.isDictionary()) {
      for (const auto& k : node.getKeys()) stack.push_back(node.getKey(k));
    }
  }
  return seen;
}

// A copy of a list of optional-content groups (or of lists of them, as in the
// display order) with only the groups that `kept` holds; labels stay.
QPDFObjectHandle kept_groups(QPDFObjectHandle list, const std::unordered_set<Key>& kept, int depth) {
  QPDFObjectHandle out = QPDFObjectHandle::newArray();
  if (!list.isArray() || depth > kMaxDepth) return out;
  for (int i = 0; i < list.getArrayNItems(); ++i) {
    QPDFObjectHandle item = list.getArrayItem(i);
    if (item.isIndirect() && item.isDictionary()) {
      if (kept.contains(key_of(item))) out.appendItem(item);
    } else if (item.isArray()) {
      out.appendItem(kept_groups(item, kept, depth + 1));
    } else if (!item.isIndirect()) {
      out.appendItem(item);
    }
  }
  return out;
}

// One configuration of the optional content with only the groups in `kept`.
QPDFObjectHandle kept_configuration(QPDFObjectHandle config, const std::unordered_set<Key>& kept) {
  QPDFObjectHandle out = QPDFObjectHandle::newDictionary();
  if (!config.isDictionary()) return out;
  for (const auto& key : config.getKeys()) {
    QPDFObjectHandle value = config.getKey(key);
    if (key == "/ON" || key == "/OFF" || key == "/Locked" || key == "/Order" || key == "/RBGroups") {
      out.replaceKey(key, kept_groups(value, kept, 0));
    } else if (key == "/AS" && value.isArray()) {
      QPDFObjectHandle uses = QPDFObjectHandle::newArray();
      for (int i = 0; i < value.getArrayNItems(); ++i) {
        QPDFObjectHandle use = value.getArrayItem(i);
        if (!use.isDictionary()) continue;
        QPDFObjectHandle copy = use.shallowCopy();
        copy.replaceKey("/OCGs", kept_groups(use.getKey("/OCGs"), kept, 0));
        uses.appendItem(copy);
      }
      out.replaceKey(key, uses);
    } else if (!value.isIndirect()) {
      out.replaceKey(key, value);  // names, texts and the base state
    }
  }
  return out;
}

// The document's optional-content settings for the pages that are written: a
// layer that is off stays off. Only the groups that the written pages still
// lead to are listed, so the name of a layer that only a replaced page used
// does not stay behind.
QPDFObjectHandle kept_optional_content(QPDFObjectHandle properties, QPDFObjectHandle pages_value,
                                       const std::unordered_set<Key>& skip) {
  const auto kept = reachable_from(pages_value, skip);
  QPDFObjectHandle out = QPDFObjectHandle::newDictionary();
  out.replaceKey("/OCGs", kept_groups(properties.getKey("/OCGs"), kept, 0));
  out.replaceKey("/D", kept_configuration(properties.getKey("/D"), kept));
  QPDFObjectHandle configs = properties.getKey("/Configs");
  if (configs.isArray()) {
    QPDFObjectHandle list = QPDFObjectHandle::newArray();
    for (int i = 0; i < configs.getArrayNItems(); ++i)
      list.appendItem(kept_configuration(configs.getArrayItem(i), kept));
    out.replaceKey("/Configs", list);
  }
  return out;
}

EngineError write_failure(const fs::path& path, const std::string& reason) {
  return failed_builtin(fmt::format("{}: {}", path.string(), reason));
}

}  // namespace

std::string shortest_float_text(float value) {
  if (std::isnan(value)) return "NaN";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) return "0";
  std::string text(buf, end);
  if (text == "-0") text = "0";
  return text;
}

EngineResult<PageRebuild> PageRebuild::open(const fs::path& input) {
  auto loaded = open_pdf(input);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto impl = std::make_unique<Impl>();
  impl->pdf = std::move(*loaded);
  auto pages = pdf_page_objects(impl->pdf);
  if (!pages) return std::unexpected(std::move(pages.error()));
  impl->pages = std::move(*pages);
  impl->parents.resize(impl->pages.size());
  return PageRebuild(std::move(impl));
}

std::size_t PageRebuild::page_count() const { return impl_->pages.size(); }

EngineResult<PageInfo> PageRebuild::prepare_page(std::size_t index) {
  const std::size_t n = index + 1;
  try {
    QPDFObjectHandle page = impl_->pages.at(index);
    if (!page.isDictionary() || !page.isIndirect())
      return std::unexpected(failed_builtin(fmt::format("page {}: the page is not a dictionary", n)));
    QPDFObjectHandle parent = page.getKey("/Parent");
    if (parent.isNull())
      return std::unexpected(failed_builtin(fmt::format("page {}: the page has no Parent", n)));
    impl_->parents[index] = parent.isIndirect() ? parent : parent.shallowCopy();
    // Areas are placed by the page's size: a page whose size cannot be read is
    // not redacted on a guess.
    QPDFObjectHandle attributes = page_attributes(page);
    if (!shown_box(attributes))
      return std::unexpected(failed_builtin(fmt::format("page {}: the size of the page cannot be read", n)));
    return page_info(attributes);
  } catch (const std::exception& e) {
    return std::unexpected(failed_builtin(fmt::format("page {}: {}", n, exception_text(e))));
  }
}

EngineResult<void> PageRebuild::replace_page(std::size_t index, std::vector<std::uint8_t> rgb, std::uint32_t width,
                                             std::uint32_t height, float page_w, float page_h) {
  const std::size_t n = index + 1;
  try {
    QPDF& qpdf = impl_->pdf.qpdf();
    QPDFObjectHandle old = impl_->pages.at(index);
    auto packed = zlib_packed(rgb);
    if (!packed) return std::unexpected(failed_builtin(fmt::format("page {}: {}", n, packed.error())));
    rgb = {};
    QPDFObjectHandle picture = QPDFObjectHandle::newStream(&qpdf, std::move(*packed));
    QPDFObjectHandle pdict = picture.getDict();
    pdict.replaceKey("/Filter", QPDFObjectHandle::newName("/FlateDecode"));
    pdict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    pdict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    pdict.replaceKey("/Width", QPDFObjectHandle::newInteger(width));
    pdict.replaceKey("/Height", QPDFObjectHandle::newInteger(height));
    pdict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceRGB"));
    pdict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));

    const std::string w = shortest_float_text(page_w);
    const std::string h = shortest_float_text(page_h);
    QPDFObjectHandle content =
        QPDFObjectHandle::newStream(&qpdf, fmt::format("q {} 0 0 {} 0 0 cm /Picture Do Q", w, h));

    QPDFObjectHandle box = QPDFObjectHandle::newArray();
    box.appendItem(QPDFObjectHandle::newInteger(0));
    box.appendItem(QPDFObjectHandle::newInteger(0));
    box.appendItem(QPDFObjectHandle::newReal(w));
    box.appendItem(QPDFObjectHandle::newReal(h));
    QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
    xobjects.replaceKey("/Picture", picture);
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/XObject", xobjects);

    QPDFObjectHandle page = QPDFObjectHandle::newDictionary();
    page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    page.replaceKey("/Parent", impl_->parents[index]);
    page.replaceKey("/MediaBox", box);
    page.replaceKey("/CropBox", box.shallowCopy());
    page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(0));
    page.replaceKey("/Contents", content);
    page.replaceKey("/Resources", resources);
    const QPDFObjGen og = old.getObjGen();
    qpdf.replaceObject(og, page);
    impl_->pages[index] = qpdf.getObjectByObjGen(og);
    impl_->replaced.insert(key_of(og));
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(failed_builtin(fmt::format("page {}: {}", n, exception_text(e))));
  }
}

EngineResult<void> PageRebuild::write(const fs::path& output) {
  QPDF& qpdf = impl_->pdf.qpdf();
  const std::string& display = impl_->pdf.display();
  try {
    QPDFObjectHandle trailer = qpdf.getTrailer();
    QPDFObjectHandle old_catalog = trailer.getKey("/Root");
    if (!old_catalog.isDictionary())
      return std::unexpected(failed_builtin(fmt::format("{}: the document has no catalog", display)));
    QPDFObjectHandle pages_value = old_catalog.getKey("/Pages");
    if (pages_value.isNull())
      return std::unexpected(failed_builtin(fmt::format("{}: the catalog has no Pages", display)));

    std::vector<QPDFObjectHandle> kept;
    std::unordered_set<Key> kept_keys;
    for (auto& page : impl_->pages) {
      if (!page.isIndirect() || impl_->replaced.contains(key_of(page))) continue;
      kept.push_back(page);
      kept_keys.insert(key_of(page));
    }
    if (!impl_->replaced.empty()) {
      unlink_foreign_beads(old_catalog, kept_keys, nullptr);
      keep_used_resources(kept, nullptr);
      cut_links_to_removed_annotations(kept);
    }

    QPDFObjectHandle catalog = QPDFObjectHandle::newDictionary();
    catalog.replaceKey("/Type", QPDFObjectHandle::newName("/Catalog"));
    catalog.replaceKey("/Pages", pages_value);
    // Without its settings, content in a layer that is off would show and
    // could be searched on every page that was not redacted.
    QPDFObjectHandle properties = old_catalog.getKey("/OCProperties");
    if (properties.isDictionary()) {
      std::unordered_set<Key> skip{key_of(old_catalog)};
      if (properties.isIndirect()) skip.insert(key_of(properties));
      catalog.replaceKey("/OCProperties", kept_optional_content(properties, pages_value, skip));
    }
    trailer.replaceKey("/Root", qpdf.makeIndirectObject(catalog));
    trailer.removeKey("/Info");
    trailer.removeKey("/Encrypt");
  } catch (const std::exception& e) {
    return std::unexpected(failed_builtin(fmt::format("{}: {}", display, exception_text(e))));
  }

  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(write_failure(output, std::generic_category().message(errno)));
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(write_failure(output, std::generic_category().message(err)));
  }
  try {
    QPDFWriter writer(qpdf);
    writer.setOutputFile(output.c_str(), f, false);
    writer.setPreserveEncryption(false);
    writer.setCompressStreams(true);
    writer.write();
  } catch (const std::exception& e) {
    const int err = errno;
    const bool io = std::ferror(f) != 0;
    std::fclose(f);
    return std::unexpected(write_failure(output, io ? std::generic_category().message(err) : exception_text(e)));
  }
  if (std::fflush(f) != 0 || std::ferror(f)) {
    const int err = errno;
    std::fclose(f);
    return std::unexpected(write_failure(output, std::generic_category().message(err)));
  }
  if (std::fclose(f) != 0) return std::unexpected(write_failure(output, std::generic_category().message(errno)));
  return {};
}

}  // namespace pellucora_pdf
