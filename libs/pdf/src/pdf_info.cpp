#include "pellucora/pdf/info.hpp"

#include <fmt/format.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <set>

namespace pellucora_pdf {

using namespace pellucora_core;

namespace {

std::string reason_of(const std::exception& e) {
  if (const auto* q = dynamic_cast<const QPDFExc*>(&e)) {
    if (q->getErrorCode() == qpdf_e_password) return "the PDF is password-protected";
    if (!q->getMessageDetail().empty()) return q->getMessageDetail();
  }
  return e.what();
}

EngineError about(const std::string& display, const std::exception& e) {
  return failed_builtin(fmt::format("{}: {}", display, reason_of(e)));
}

// Calls `visit` on a dictionary and the images and forms its resources name,
// forms within forms included; each object once.
template <class Visit>
void visit_object_dicts(QPDFObjectHandle dict, std::set<QPDFObjGen>& seen, int depth, Visit& visit) {
  if (dict.isStream()) dict = dict.getDict();
  if (!dict.isDictionary() || depth > 32) return;
  visit(dict);
  QPDFObjectHandle resources = dict.getKey("/Resources");
  if (!resources.isDictionary()) return;
  QPDFObjectHandle xobjects = resources.getKey("/XObject");
  if (!xobjects.isDictionary()) return;
  for (auto [name, x] : xobjects.ditems()) {
    if (!x.isIndirect() || !seen.insert(x.getObjGen()).second) continue;
    visit_object_dicts(x, seen, depth + 1, visit);
  }
}

template <class Visit>
void visit_page_dicts(QPDF& q, Visit&& visit) {
  std::set<QPDFObjGen> seen;
  // The page tree's nodes too: resources a page inherits live there.
  for (auto& page : q.getAllPages()) {
    for (QPDFObjectHandle node = page; node.isDictionary(); node = node.getKey("/Parent")) {
      if (node.isIndirect() && !seen.insert(node.getObjGen()).second) break;
      visit_object_dicts(node, seen, 0, visit);
    }
  }
}

// Application data and XMP streams of the pages and what they draw, and the
// catalogue's application data (its XMP is the document's, kept or not apart).
void drop_page_metadata(QPDF& q) {
  QPDFObjectHandle root = q.getRoot();
  if (root.isDictionary()) root.removeKey("/PieceInfo");
  visit_page_dicts(q, [](QPDFObjectHandle dict) {
    dict.removeKey("/PieceInfo");
    dict.removeKey("/Metadata");
  });
}

// Every XMP stream of the document through `rewrite`: one it changes is stored
// anew, unfiltered as XMP streams are meant to be read; one it cannot read, or
// whose filters cannot be undone, is no longer referenced.
void rewrite_xmp_streams(QPDF& q, const XmpRewrite& rewrite) {
  std::set<QPDFObjGen> done;
  auto visit = [&](QPDFObjectHandle dict) {
    QPDFObjectHandle xmp = dict.getKey("/Metadata");
    if (xmp.isNull()) return;
    if (!xmp.isStream()) {
      dict.removeKey("/Metadata");
      return;
    }
    if (xmp.isIndirect() && !done.insert(xmp.getObjGen()).second) return;
    std::optional<std::string> packet;
    try {
      const auto data = xmp.getStreamData(qpdf_dl_generalized);
      const std::string old(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
      packet = rewrite(old);
      if (packet && *packet == old) return;
    } catch (const std::exception&) {
      packet.reset();
    }
    if (!packet) {
      dict.removeKey("/Metadata");
      return;
    }
    xmp.replaceStreamData(*packet, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
  };
  QPDFObjectHandle root = q.getRoot();
  if (root.isDictionary()) visit(root);
  visit_page_dicts(q, visit);
}

}  // namespace

EngineResult<PdfInfo> read_pdf_info(std::string_view bytes, const std::string& display) {
  PdfInfo out;
  if (bytes.empty()) return std::unexpected(failed_builtin(fmt::format("{}: the file is empty", display)));
  try {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile(display.c_str(), bytes.data(), bytes.size());
    QPDFObjectHandle info = q.getTrailer().getKey("/Info");
    if (info.isDictionary()) {
      for (auto [key, value] : info.ditems()) {
        if (!value.isString()) continue;
        out.text.push_back({key.starts_with('/') ? key.substr(1) : key, value.getStringValue()});
      }
    }
    try {
      QPDFObjectHandle root = q.getRoot();
      out.has_xmp = root.isDictionary() && root.hasKey("/Metadata");
    } catch (const std::exception&) {
      // No catalogue: nothing more to list.
    }
  } catch (const std::exception& e) {
    return std::unexpected(about(display, e));
  }
  return out;
}

EngineResult<void> rewrite_pdf_info(std::string_view bytes, const std::string& input_display,
                                    const std::vector<PdfInfoEntry>& entries, bool keep_xmp,
                                    const std::filesystem::path& output, const std::string& output_display,
                                    bool keep_page_metadata, const XmpRewrite& rewrite_xmp) {
  if (bytes.empty()) return std::unexpected(failed_builtin(fmt::format("{}: the file is empty", input_display)));
  try {
    QPDF q;
    q.setSuppressWarnings(true);
    try {
      q.processMemoryFile(input_display.c_str(), bytes.data(), bytes.size());
    } catch (const std::exception& e) {
      return std::unexpected(about(input_display, e));
    }
    if (q.isEncrypted()) return std::unexpected(failed_builtin("the PDF is password-protected"));
    QPDFObjectHandle trailer = q.getTrailer();
    if (!entries.empty()) {
      QPDFObjectHandle info = QPDFObjectHandle::newDictionary();
      for (const auto& e : entries) info.replaceKey("/" + e.key, QPDFObjectHandle::newString(e.bytes));
      trailer.replaceKey("/Info", q.makeIndirectObject(info));
    } else {
      trailer.removeKey("/Info");
    }
    if (!keep_xmp) {
      QPDFObjectHandle root = q.getRoot();
      if (root.isDictionary()) root.removeKey("/Metadata");
    }
    if (!keep_page_metadata) drop_page_metadata(q);
    if (rewrite_xmp) rewrite_xmp_streams(q, rewrite_xmp);
    try {
      // The writer copies only what the trailer still reaches, so the old
      // information dictionary and a dropped XMP stream are left behind.
      QPDFWriter w(q, output.c_str());
      w.write();
    } catch (const std::exception& e) {
      return std::unexpected(about(output_display, e));
    }
  } catch (const std::exception& e) {
    return std::unexpected(about(input_display, e));
  }
  return {};
}

}  // namespace pellucora_pdf
