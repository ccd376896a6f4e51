#pragma once
/// The document information dictionary and XMP packet of a PDF, for the metadata
/// reader and writer. Failures are `EngineError` Failed with the tool "Pellucora".
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/core/engine_error.hpp"

namespace pellucora_pdf {

/// One text entry of the information dictionary: its key without the slash and the
/// string's bytes as stored (PDFDocEncoding, or UTF-16BE after a byte order mark).
struct PdfInfoEntry {
  std::string key;
  std::string bytes;
};

struct PdfInfo {
  std::vector<PdfInfoEntry> text;  ///< string entries only, in key order
  bool has_xmp = false;            ///< the catalogue holds `Metadata`
};

/// Reads the information of the PDF held in `bytes`. Fails with "{display}: {reason}".
pellucora_core::EngineResult<PdfInfo> read_pdf_info(std::string_view bytes, const std::string& display);

/// A new text for an XMP packet; none when the packet cannot be kept.
using XmpRewrite = std::function<std::optional<std::string>(std::string_view)>;

/// Writes `output`: the PDF held in `bytes` with its information dictionary made of
/// `entries` (removed when there are none) and, unless `keep_xmp`, without the
/// catalogue's XMP packet; unless `keep_page_metadata`, also without the XMP
/// streams and application data (`PieceInfo`) of the catalogue, the pages and
/// the images and forms they use; with `rewrite_xmp`, every XMP stream left
/// (the catalogue's, the pages', the images' and forms') is rewritten through it,
/// and one it cannot rewrite is dropped; with `rewrite_document_xmp`, the
/// catalogue's is rewritten through that first. A packet rewritten keeps its
/// stream packed when it was; one that unpacks to more than 16 MiB fails the
/// rewrite. Nothing else changes. Fails with "{input}: {reason}",
/// "the PDF is password-protected", or "{output}: {reason}" when writing fails.
pellucora_core::EngineResult<void> rewrite_pdf_info(std::string_view bytes, const std::string& input_display,
                                                    const std::vector<PdfInfoEntry>& entries, bool keep_xmp,
                                                    const std::filesystem::path& output,
                                                    const std::string& output_display, bool keep_page_metadata = true,
                                                    const XmpRewrite& rewrite_xmp = {},
                                                    const XmpRewrite& rewrite_document_xmp = {});

}  // namespace pellucora_pdf
