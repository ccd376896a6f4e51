#pragma once
/// A PDF loaded for the program's own page work, and the page facts read from it.
/// Kept apart from pdf.hpp so that only the code working on PDF objects sees qpdf.
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/progress.hpp"
#include "pellucora/pdf/pdf.hpp"

namespace pellucora_pdf {

/// A whole PDF file read into memory and parsed. The bytes live as long as the
/// document, since the object model reads streams from them until the last write.
class LoadedPdf {
 public:
  LoadedPdf() = default;
  LoadedPdf(LoadedPdf&&) = default;
  LoadedPdf& operator=(LoadedPdf&&) = default;

  QPDF& qpdf() { return *qpdf_; }
  /// The path as shown in messages.
  const std::string& display() const { return display_; }
  /// The size of the file.
  std::size_t file_size() const { return bytes_ ? bytes_->size() : 0; }
  /// The file as read, which the object model reads from; it lives as long as this.
  std::string_view bytes() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }

 private:
  friend pellucora_core::EngineResult<LoadedPdf> open_pdf_bytes(std::string bytes, std::string display,
                                                                const pellucora_core::CancelFlag& cancel);
  std::unique_ptr<std::string> bytes_;
  std::unique_ptr<QPDF> qpdf_;  // declared after bytes_: destroyed first
  std::string display_;
};

/// Reads and parses the file. Fails with "{path}: {reason}", or with
/// "{path}: the PDF is password-protected" when the trailer refers to an encryption
/// dictionary (also when the document would open with an empty password).
/// Once `cancel` is set, every read of the document throws `ReadCancelled`: a
/// slow parse (a huge file whose cross-reference table must be rebuilt) stops
/// part-way with Cancelled, and so does later work that reads objects.
pellucora_core::EngineResult<LoadedPdf> open_pdf(const std::filesystem::path& path,
                                                 const pellucora_core::CancelFlag& cancel = {});
/// The same for a file already read; `display` names it in messages.
pellucora_core::EngineResult<LoadedPdf> open_pdf_bytes(std::string bytes, std::string display,
                                                       const pellucora_core::CancelFlag& cancel = {});

/// Reads a whole file, looking at `cancel` between blocks. Errors name `display`.
pellucora_core::EngineResult<std::string> read_whole_file(const std::filesystem::path& path,
                                                          const std::string& display,
                                                          const pellucora_core::CancelFlag& cancel);

/// What a document's reads throw once its cancel flag is set. Not a
/// std::exception on purpose: qpdf's recovery turns those into warnings and
/// would read on, object after object; this one reaches the caller, and every
/// function here that works on a document catches it and gives Cancelled.
struct ReadCancelled {};

/// The page objects reached from the catalogue's page tree, in page order.
/// Fails with "{path}: {reason}" when the tree cannot be walked (a loop among `Kids`).
pellucora_core::EngineResult<std::vector<QPDFObjectHandle>> pdf_page_objects(LoadedPdf& pdf);

/// A copy of the page's dictionary completed with `Resources`, `MediaBox`, `CropBox`
/// and `Rotate` from the nearest ancestor holding them (at most 64 steps up). Values
/// are copied as stored. A page that is not a dictionary gives an empty dictionary.
QPDFObjectHandle page_attributes(QPDFObjectHandle page);
/// The same entries, but the page itself when it inherits nothing (no copy): such a
/// view changes with the page, so it must be copied before the page is changed.
QPDFObjectHandle page_attributes_view(QPDFObjectHandle page);

/// A box in points as stored: x0, y0, x1, y1.
struct PageBox {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

/// The number an integer or real holds, as a 32-bit float; none for anything else.
std::optional<float> pdf_number(QPDFObjectHandle value);

/// The box under `key` when it is an array, held in `dict` or as an object of its
/// own that `dict` refers to, with exactly four numbers among its elements (other
/// elements are skipped).
std::optional<PageBox> page_box(QPDFObjectHandle dict, std::string_view key);

/// The part of the page a viewer shows, corners in order: the `CropBox` clipped to
/// the `MediaBox`, or the one of them that is usable (four numbers enclosing some
/// area). None when neither is usable or when the two do not overlap.
std::optional<PageBox> shown_box(QPDFObjectHandle attributes);

/// Width and height in points of `shown_box`; of the `MediaBox` when the `CropBox`
/// lies wholly outside it; else 612 x 792.
std::pair<float, float> page_size(QPDFObjectHandle attributes);

/// The integer `Rotate` brought into 0 to 359; 0 when missing or not an integer.
std::int64_t page_rotation(QPDFObjectHandle attributes);

/// The page as shown: size swapped when the turn is not a multiple of 180.
PageInfo page_info(QPDFObjectHandle attributes);

}  // namespace pellucora_pdf
