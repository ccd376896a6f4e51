#include "pdf_document.hpp"

#include <fmt/format.h>
#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDFExc.hh>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <set>
#include <system_error>
#include <algorithm>

#include "pellucora/pdf/pdf.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_pdf {

using namespace pellucora_core;

namespace {

constexpr int kMaxAncestors = 64;
constexpr float kDefaultWidth = 612;
constexpr float kDefaultHeight = 792;

std::string display_path(const std::filesystem::path& path) {
  return pellucora_platform::lossy_utf8(path.string());
}

constexpr std::string_view kPasswordProtected = "the PDF is password-protected";
constexpr std::string_view kEmptyFile = "the file is empty";

EngineError file_error(const std::string& display, std::string_view reason) {
  return failed_builtin(fmt::format("{}: {}", display, reason));
}

// The file's bytes for the object model, whose every read first asks the cancel
// flag: qpdf reads through here while it parses (a damaged file's cross-reference
// table is rebuilt by reading all of it) and whenever it resolves an object later.
class CancellableSource : public BufferInputSource {
 public:
  CancellableSource(const std::string& name, std::string& bytes, CancelFlag cancel)
      : BufferInputSource(name, new Buffer(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()), true),
        cancel_(std::move(cancel)) {}
  size_t read(char* buffer, size_t length) override {
    if (cancel_.is_set()) throw ReadCancelled{};
    return BufferInputSource::read(buffer, length);
  }
  qpdf_offset_t findAndSkipNextEOL() override {
    if (cancel_.is_set()) throw ReadCancelled{};
    return BufferInputSource::findAndSkipNextEOL();
  }

 private:
  CancelFlag cancel_;
};

}  // namespace

// Reads the whole file: the object model then works from memory, so the file is not
// held open and cannot change under a long split.
EngineResult<std::string> read_whole_file(const std::filesystem::path& path, const std::string& display,
                                          const CancelFlag& cancel) {
  const pellucora_platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(file_error(display, std::generic_category().message(errno)));
  std::string bytes;
  // Sized once from the file's length and read straight into place: growing by
  // doubling would briefly hold the file almost three times over. Read here
  // rather than by the shared whole-file reader, to look at the cancel flag
  // between blocks.
  struct stat info {};
  std::size_t want = 1 << 16;
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) want = static_cast<std::size_t>(info.st_size);
  std::size_t have = 0;
  for (;;) {
    if (cancel.is_set()) return std::unexpected(EngineError::cancelled());
    // One byte more than the length, to see the end of a file that has not grown.
    if (bytes.size() < have + 1) bytes.resize(std::max(want + 1, bytes.size() * 2));
    const auto n = pellucora_platform::read_some(fd.get(), bytes.data() + have, bytes.size() - have);
    if (!n) return std::unexpected(file_error(display, n.error().message()));
    if (*n == 0) break;
    have += *n;
  }
  bytes.resize(have);
  return bytes;
}

namespace {

std::string qpdf_reason(const QPDFExc& e) {
  std::string detail = e.getMessageDetail();
  if (detail.empty()) detail = e.what();
  return detail;
}

// The object model walks the page tree recursively: a hostile file nesting it tens of
// thousands of levels deep would exhaust the stack. Real files nest a few levels.
constexpr std::size_t kMaxTreeDepth = 1000;

/// The deepest nesting of `Kids` below `root` (loops are not followed twice).
std::size_t page_tree_depth(QPDFObjectHandle root) {
  std::size_t deepest = 0;
  std::set<QPDFObjGen> seen;
  std::vector<std::pair<QPDFObjectHandle, std::size_t>> stack{{root, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    if (depth > kMaxTreeDepth) break;
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) continue;
    QPDFObjectHandle kids = node.isDictionary() ? node.getKey("/Kids") : QPDFObjectHandle::newNull();
    if (!kids.isArray()) continue;
    const int n = kids.getArrayNItems();
    for (int i = 0; i < n; ++i) {
      QPDFObjectHandle kid = kids.getArrayItem(i);
      if (kid.isDictionary() && kid.hasKey("/Kids")) stack.emplace_back(kid, depth + 1);
    }
  }
  return deepest;
}

}  // namespace

EngineResult<LoadedPdf> open_pdf(const std::filesystem::path& path, const CancelFlag& cancel) {
  std::string display = display_path(path);
  auto bytes = read_whole_file(path, display, cancel);
  if (!bytes) return std::unexpected(bytes.error());
  return open_pdf_bytes(std::move(*bytes), std::move(display), cancel);
}

EngineResult<LoadedPdf> open_pdf_bytes(std::string bytes, std::string display, const CancelFlag& cancel) {
  LoadedPdf pdf;
  pdf.display_ = std::move(display);
  // The object model would only say that it found no trailer.
  if (bytes.empty()) return std::unexpected(file_error(pdf.display_, kEmptyFile));
  pdf.bytes_ = std::make_unique<std::string>(std::move(bytes));
  try {
    pdf.qpdf_ = std::make_unique<QPDF>();
    pdf.qpdf_->setSuppressWarnings(true);
    pdf.qpdf_->processInputSource(std::make_shared<CancellableSource>(pdf.display_, *pdf.bytes_, cancel));
  } catch (const ReadCancelled&) {
    return std::unexpected(EngineError::cancelled());
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password)
      return std::unexpected(file_error(pdf.display_, kPasswordProtected));
    return std::unexpected(file_error(pdf.display_, qpdf_reason(e)));
  } catch (const std::exception& e) {
    return std::unexpected(file_error(pdf.display_, e.what()));
  }
  // An empty user password opens silently; such a file is still refused when its
  // trailer refers to the encryption dictionary, so that the program never writes
  // out a document its author locked. A dictionary written into the trailer itself
  // does not count: readers open that file with the empty password like any other.
  try {
    auto encrypt = pdf.qpdf_->getTrailer().getKey("/Encrypt");
    if (encrypt.isIndirect() && encrypt.isDictionary())
      return std::unexpected(file_error(pdf.display_, kPasswordProtected));
  } catch (const ReadCancelled&) {
    return std::unexpected(EngineError::cancelled());
  } catch (const std::exception& e) {
    return std::unexpected(file_error(pdf.display_, e.what()));
  }
  if (cancel.is_set()) return std::unexpected(EngineError::cancelled());
  return pdf;
}

EngineResult<std::vector<QPDFObjectHandle>> pdf_page_objects(LoadedPdf& pdf) {
  try {
    auto root = pdf.qpdf().getRoot();
    if (!root.isDictionary() || !root.getKey("/Pages").isDictionary())
      return std::unexpected(file_error(pdf.display(), "the PDF has no page tree"));
    if (page_tree_depth(root.getKey("/Pages")) > kMaxTreeDepth)
      return std::unexpected(file_error(pdf.display(), "the page tree is nested too deeply"));
    return pdf.qpdf().getAllPages();
  } catch (const ReadCancelled&) {
    return std::unexpected(EngineError::cancelled());
  } catch (const QPDFExc& e) {
    return std::unexpected(file_error(pdf.display(), qpdf_reason(e)));
  } catch (const std::exception& e) {
    return std::unexpected(file_error(pdf.display(), e.what()));
  }
}

namespace {

constexpr const char* kInherited[] = {"/Resources", "/MediaBox", "/CropBox", "/Rotate"};

/// Whether an ancestor of `page` holds one of the inheritable entries the page lacks.
bool inherits_anything(QPDFObjectHandle page) {
  QPDFObjectHandle ancestor = page.getKey("/Parent");
  // The count bounds a Parent chain that loops back on itself.
  for (int step = 0; step < kMaxAncestors && ancestor.isIndirect() && ancestor.isDictionary(); ++step) {
    for (const char* key : kInherited)
      if (!page.hasKey(key) && ancestor.hasKey(key)) return true;
    ancestor = ancestor.getKey("/Parent");
  }
  return false;
}

}  // namespace

QPDFObjectHandle page_attributes(QPDFObjectHandle page) {
  QPDFObjectHandle result = page.isDictionary() ? page.shallowCopy() : QPDFObjectHandle::newDictionary();
  QPDFObjectHandle parent = result.getKey("/Parent");
  if (!parent.isIndirect()) return result;
  QPDFObjectHandle ancestor = parent;
  for (int step = 0; step < kMaxAncestors; ++step) {
    if (!ancestor.isDictionary()) break;
    for (const char* key : kInherited) {
      if (!result.hasKey(key) && ancestor.hasKey(key)) result.replaceKey(key, ancestor.getKey(key));
    }
    QPDFObjectHandle next = ancestor.getKey("/Parent");
    if (!next.isIndirect()) break;
    ancestor = next;
  }
  return result;
}

QPDFObjectHandle page_attributes_view(QPDFObjectHandle page) {
  if (page.isDictionary() && !inherits_anything(page)) return page;
  return page_attributes(page);
}

std::optional<float> pdf_number(QPDFObjectHandle value) {
  if (value.isInteger()) return static_cast<float>(value.getIntValue());
  if (value.isReal()) return static_cast<float>(value.getNumericValue());
  return std::nullopt;
}

std::optional<PageBox> page_box(QPDFObjectHandle dict, std::string_view key) {
  if (!dict.isDictionary()) return std::nullopt;
  // A box kept as an object of its own ("/MediaBox 6 0 R") is the same box:
  // taking Letter for it would redact the wrong places of the page.
  QPDFObjectHandle entry = dict.getKey(std::string(key));
  if (!entry.isArray()) return std::nullopt;
  std::vector<float> values;
  const int n = entry.getArrayNItems();
  for (int i = 0; i < n; ++i) {
    if (auto v = pdf_number(entry.getArrayItem(i))) values.push_back(*v);
  }
  if (values.size() != 4) return std::nullopt;
  return PageBox{values[0], values[1], values[2], values[3]};
}

namespace {

// A box with its corners in order, or none when it holds no area: readers take
// a box of no width or height as no box at all.
std::optional<PageBox> usable_box(QPDFObjectHandle attributes, std::string_view key) {
  auto box = page_box(attributes, key);
  if (!box) return std::nullopt;
  PageBox b{std::min(box->x0, box->x1), std::min(box->y0, box->y1), std::max(box->x0, box->x1),
            std::max(box->y0, box->y1)};
  if (!(b.x1 - b.x0 > 0) || !(b.y1 - b.y0 > 0) || !std::isfinite(b.x1 - b.x0) || !std::isfinite(b.y1 - b.y0))
    return std::nullopt;
  return b;
}

}  // namespace

std::optional<PageBox> shown_box(QPDFObjectHandle attributes) {
  auto crop = usable_box(attributes, "/CropBox");
  auto media = usable_box(attributes, "/MediaBox");
  if (!crop) return media;
  if (!media) return crop;
  // What lies outside the MediaBox is not part of the page: viewers show the
  // CropBox clipped to it.
  PageBox b{std::max(crop->x0, media->x0), std::max(crop->y0, media->y0), std::min(crop->x1, media->x1),
            std::min(crop->y1, media->y1)};
  if (!(b.x1 > b.x0) || !(b.y1 > b.y0)) return std::nullopt;
  return b;
}

std::pair<float, float> page_size(QPDFObjectHandle attributes) {
  auto box = shown_box(attributes);
  // A CropBox wholly outside the MediaBox shows nothing; listing the page at
  // the MediaBox's size, as pdf.js does, beats a page of no size.
  if (!box) box = usable_box(attributes, "/MediaBox");
  if (!box) return {kDefaultWidth, kDefaultHeight};
  return {box->x1 - box->x0, box->y1 - box->y0};
}

std::int64_t page_rotation(QPDFObjectHandle attributes) {
  if (!attributes.isDictionary()) return 0;
  QPDFObjectHandle rotate = attributes.getKey("/Rotate");
  if (!rotate.isInteger()) return 0;
  std::int64_t r = rotate.getIntValue() % 360;
  return r < 0 ? r + 360 : r;
}

PageInfo page_info(QPDFObjectHandle attributes) {
  auto [w, h] = page_size(attributes);
  const std::int64_t r = page_rotation(attributes);
  if (r % 180 == 0) return PageInfo{w, h, r};
  return PageInfo{h, w, r};
}

namespace {

EngineResult<std::vector<PageInfo>> page_list(LoadedPdf& pdf) {
  auto pages = pdf_page_objects(pdf);
  if (!pages) return std::unexpected(pages.error());
  std::vector<PageInfo> infos;
  infos.reserve(pages->size());
  try {
    for (auto& page : *pages) infos.push_back(page_info(page_attributes(page)));
  } catch (const std::exception& e) {
    return std::unexpected(file_error(pdf.display(), e.what()));
  }
  return infos;
}

}  // namespace

EngineResult<std::vector<PageInfo>> pdf_page_list(const std::filesystem::path& path) {
  auto pdf = open_pdf(path);
  if (!pdf) return std::unexpected(pdf.error());
  return page_list(*pdf);
}

EngineResult<PdfPagesAndInfo> pdf_pages_and_info(const std::filesystem::path& path) {
  auto pdf = open_pdf(path);
  if (!pdf) return std::unexpected(pdf.error());
  auto pages = page_list(*pdf);
  if (!pages) return std::unexpected(pages.error());
  PdfPagesAndInfo out{std::move(*pages), std::nullopt};
  // Read as `read_pdf_info` reads it: string entries only, and any trouble with
  // the dictionary leaves the information out, never the pages.
  try {
    PdfInfo info;
    QPDFObjectHandle dict = pdf->qpdf().getTrailer().getKey("/Info");
    if (dict.isDictionary()) {
      for (auto [key, value] : dict.ditems()) {
        if (!value.isString()) continue;
        info.text.push_back({key.starts_with('/') ? key.substr(1) : key, value.getStringValue()});
      }
    }
    try {
      QPDFObjectHandle root = pdf->qpdf().getRoot();
      info.has_xmp = root.isDictionary() && root.hasKey("/Metadata");
    } catch (const std::exception&) {
      // No catalogue: nothing more to list.
    }
    out.info = std::move(info);
  } catch (const std::exception&) {
    // The pages are listed without it.
  }
  return out;
}

EngineResult<void> refuse_password_protected(const std::filesystem::path& path) {
  const std::string display = display_path(path);
  try {
    // Read from the file as the object model needs it: only the cross-reference
    // data and the trailer, not the whole file.
    QPDF q;
    q.setSuppressWarnings(true);
    q.processFile(path.c_str());
    auto encrypt = q.getTrailer().getKey("/Encrypt");
    if (encrypt.isIndirect() && encrypt.isDictionary())
      return std::unexpected(file_error(display, kPasswordProtected));
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) return std::unexpected(file_error(display, kPasswordProtected));
  } catch (const std::exception&) {
    // Anything else is for the program that reads the file to judge.
  }
  return {};
}

bool is_password_refusal(const EngineError& error) {
  return error.kind == EngineError::Kind::Failed && error.text.ends_with(kPasswordProtected);
}

}  // namespace pellucora_pdf
