#include "pellucora/pdf/info.hpp"

#include <fmt/format.h>
#include <zlib.h>
#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <set>
#include <stdexcept>

namespace pellucora_pdf {

using namespace pellucora_core;

namespace {

// More than any document's XMP packet holds, unpacked.
constexpr std::size_t kMaxXmpPacket = 16u << 20;

struct XmpTooLarge : std::exception {
  const char* what() const noexcept override { return "its XMP packet unpacks to more than 16 MiB"; }
};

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

// The decoded bytes of a stream, up to a bound: a packet padded with blanks
// unpacks a thousandfold.
class BoundedSink : public Pipeline {
 public:
  explicit BoundedSink(std::string& out) : Pipeline("bounded XMP", nullptr), out_(out) {}
  void write(unsigned char const* data, size_t len) override {
    if (len > kMaxXmpPacket - out_.size()) {
      // qpdf may catch what its pipelines throw; the flag says it anyway.
      too_large = true;
      throw XmpTooLarge();
    }
    out_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  bool too_large = false;

 private:
  std::string& out_;
};

// The stream's filters as one of "no filter" and "Flate": the packet is
// written back packed when it was packed, whatever packed it.
bool filtered(QPDFObjectHandle stream) {
  QPDFObjectHandle filter = stream.getDict().getKey("/Filter");
  return filter.isName() || (filter.isArray() && filter.getArrayNItems() > 0);
}

std::string zlib_packed(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("the XMP packet cannot be packed");
  out.resize(size);
  return out;
}

// The packet with at most 2 KiB of the blank padding before its end marker:
// the writer stores the document's packet unpacked (so that tools that scan
// files for packets find it), and padding that packed a thousandfold would
// come out a thousand times the file. The padding only leaves room for
// editing in place; no property is in it.
std::string with_little_padding(std::string packet) {
  constexpr std::size_t kPadding = 2048;
  const auto end = packet.rfind("<?xpacket end");
  if (end == std::string::npos) return packet;
  std::size_t from = end;
  while (from > 0 &&
         (packet[from - 1] == ' ' || packet[from - 1] == '\n' || packet[from - 1] == '\r' || packet[from - 1] == '\t'))
    --from;
  if (end - from > kPadding) packet.erase(from, end - from - kPadding);
  return packet;
}

// Every XMP stream of the document through `rewrite` (the catalogue's first
// through `document` as well, and cut to a little padding): one it changes
// is stored anew, packed as it was (the writer unpacks the catalogue's
// whatever it was); one it cannot read, or whose filters cannot be undone, is
// no longer referenced. A packet that unpacks past the bound fails the rewrite.
void rewrite_xmp_streams(QPDF& q, const XmpRewrite& rewrite, const XmpRewrite& document) {
  std::set<QPDFObjGen> done;
  auto visit = [&](QPDFObjectHandle dict, const XmpRewrite& first, bool document_packet) {
    QPDFObjectHandle xmp = dict.getKey("/Metadata");
    if (xmp.isNull()) return;
    if (!xmp.isStream()) {
      dict.removeKey("/Metadata");
      return;
    }
    if (xmp.isIndirect() && !done.insert(xmp.getObjGen()).second) return;
    std::optional<std::string> packet;
    try {
      std::string old;
      BoundedSink sink(old);
      bool undone = false;
      const bool read = xmp.pipeStreamData(&sink, &undone, 0, qpdf_dl_generalized, true, false);
      if (sink.too_large) throw XmpTooLarge();
      if (!read || (filtered(xmp) && !undone)) throw std::runtime_error("its filters cannot be undone");
      packet = old;
      if (first) packet = first(*packet);
      if (packet && rewrite) packet = rewrite(*packet);
      if (packet && document_packet) packet = with_little_padding(std::move(*packet));
      if (packet && *packet == old) return;
    } catch (const XmpTooLarge&) {
      throw;
    } catch (const std::exception&) {
      packet.reset();
    }
    if (!packet) {
      dict.removeKey("/Metadata");
      return;
    }
    if (filtered(xmp)) {
      xmp.replaceStreamData(zlib_packed(*packet), QPDFObjectHandle::newName("/FlateDecode"),
                            QPDFObjectHandle::newNull());
    } else {
      xmp.replaceStreamData(*packet, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    }
  };
  QPDFObjectHandle root = q.getRoot();
  if (root.isDictionary()) visit(root, document, true);
  if (rewrite) visit_page_dicts(q, [&](QPDFObjectHandle dict) { visit(dict, {}, false); });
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
                                    bool keep_page_metadata, const XmpRewrite& rewrite_xmp,
                                    const XmpRewrite& rewrite_document_xmp) {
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
    if (keep_xmp || rewrite_xmp) {
      try {
        rewrite_xmp_streams(q, rewrite_xmp, rewrite_document_xmp);
      } catch (const XmpTooLarge& e) {
        return std::unexpected(about(input_display, e));
      }
    }
    try {
      // The writer copies only what the trailer still reaches, so the old
      // information dictionary and a dropped XMP stream are left behind.
      QPDFWriter w(q, output.c_str());
      // Streams go as they came, packed as they were.
      w.setDecodeLevel(qpdf_dl_none);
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
