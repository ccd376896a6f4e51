#pragma once
/// PDF pages: what each page looks like, the one-file-per-page split, and new PDFs
/// assembled from pages picked out of other PDFs.
///
/// Every function opens its files anew and keeps nothing between calls, so calls on
/// different files may run on several threads at once. Failures are `EngineError`
/// Failed with the tool "Pellucora"; messages about a file start with its path.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/progress.hpp"
#include "pellucora/pdf/info.hpp"

namespace pellucora_pdf {

/// One page as a viewer shows it: the box size in points, swapped when the turn is
/// not a multiple of 180, and the turn in degrees clockwise (0 to 359).
struct PageInfo {
  float width = 0;
  float height = 0;
  std::int64_t rotate = 0;
};

/// One page of an assembled PDF: which source (from 0), which page of it (from 0),
/// and the degrees to add to the page's turn, clockwise (negative allowed).
struct PagePick {
  std::uint64_t document = 0;
  std::uint64_t page = 0;
  std::int64_t turn = 0;
};

/// True when the error is the refusal of an encrypted PDF. Callers that would try
/// another program on failure must not: it would hand out the pages unprotected.
bool is_password_refusal(const pellucora_core::EngineError& error);

/// Fails with "{path}: the PDF is password-protected" when the PDF is encrypted
/// (also when it would open with an empty password), as `pdf_page_list` does;
/// a file that cannot be read for any other reason passes, for the program that
/// reads it next to judge.
pellucora_core::EngineResult<void> refuse_password_protected(const std::filesystem::path& path);

/// One entry per page, in page order; empty for a PDF whose page tree has no pages.
/// Fails with "{path}: the PDF is password-protected" for an encrypted file and with
/// "{path}: {reason}" for one that cannot be read.
pellucora_core::EngineResult<std::vector<PageInfo>> pdf_page_list(const std::filesystem::path& path);

/// The pages as `pdf_page_list` gives them and the information as `read_pdf_info`
/// gives it, from one reading of the file. Fails as `pdf_page_list` does; the
/// information is none when it cannot be read.
struct PdfPagesAndInfo {
  std::vector<PageInfo> pages;
  std::optional<PdfInfo> info;
};
pellucora_core::EngineResult<PdfPagesAndInfo> pdf_pages_and_info(const std::filesystem::path& path);

/// Writes every page of `input` as a PDF of its own into `folder` (which must exist),
/// named "{stem}-{:03}.pdf" with the page number from 1; an existing file of that name
/// is overwritten. Returns the number of files written (0 for a PDF without pages).
/// Each file keeps the document's catalogue and information, but nothing in it leads
/// to another page: links, bookmarks, named destinations and form fields that did are
/// cut. On a write failure the files written so far stay; the caller owns the folder.
/// A set cancel flag stops the work, the reading of the file included: Cancelled.
pellucora_core::EngineResult<std::size_t> split_pdf_pages(const std::filesystem::path& input,
                                                          const std::filesystem::path& folder, std::string_view stem,
                                                          const pellucora_core::CancelFlag& cancel = {});

/// Writes `output`: the picked pages in pick order, each turned by its pick's turn.
/// With `same_width`, pages more than 0.5 point wider (as shown) than the narrowest are
/// scaled down to its width. Outlines, page labels, the open action, the structure tree,
/// the information dictionary and catalogue destinations are not carried over, and
/// nothing in the result leads to a page that was not picked.
/// Fails with "no pages", "no documents", "no page {} in document {}" (both from 1),
/// the failures of reading a source, or "{output}: {reason}" when writing fails.
/// Sources are read one at a time and each is let go once its pages are written, so
/// the file is written while later sources are still to be read; when the call fails
/// the file is removed again.
pellucora_core::EngineResult<void> assemble_pdf(const std::vector<std::filesystem::path>& sources,
                                                const std::vector<PagePick>& picks, bool same_width,
                                                const std::filesystem::path& output,
                                                const pellucora_core::CancelFlag& cancel = {});

/// Every page of every source, in order, written as `assemble_pdf` writes the picks
/// of every page (no turns), but with each source read once. Fails with "no pages"
/// when the sources hold none, or as `assemble_pdf` does.
pellucora_core::EngineResult<void> assemble_every_page(const std::vector<std::filesystem::path>& sources,
                                                       bool same_width, const std::filesystem::path& output,
                                                       const pellucora_core::CancelFlag& cancel = {});

/// One output of `assemble_pdf_parts`.
struct AssemblyPart {
  std::vector<PagePick> picks;  ///< every pick's document is 0
  bool same_width = false;
  std::filesystem::path output;
};

/// One PDF read and parsed for page work, so that a caller that must know the page
/// count first does not read the file twice. Opening fails as `pdf_page_list` does.
class PdfSource {
 public:
  /// A set cancel flag stops the reading part-way, and any later work on the source: Cancelled.
  static pellucora_core::EngineResult<PdfSource> open(const std::filesystem::path& path,
                                                      const pellucora_core::CancelFlag& cancel = {});
  PdfSource(PdfSource&&) noexcept;
  PdfSource& operator=(PdfSource&&) noexcept;
  ~PdfSource();
  std::size_t page_count() const;

 private:
  PdfSource();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend pellucora_core::EngineResult<void> assemble_pdf(PdfSource&&, const std::vector<PagePick>&, bool,
                                                         const std::filesystem::path&,
                                                         const pellucora_core::CancelFlag&);
  friend pellucora_core::EngineResult<void> assemble_pdf_parts(PdfSource&, const std::vector<AssemblyPart>&,
                                                               const pellucora_core::CancelFlag&);
};

/// `assemble_pdf` with one source already read; the source is used up.
pellucora_core::EngineResult<void> assemble_pdf(PdfSource&& source, const std::vector<PagePick>& picks,
                                                bool same_width, const std::filesystem::path& output,
                                                const pellucora_core::CancelFlag& cancel = {});

/// Several assemblies from one source, read and parsed once: each part is written as
/// one `assemble_pdf` call with that source alone would write it. All parts are checked
/// before the first is written; the first failure stops, leaving earlier files.
/// A set cancel flag stops the work between sources, parts and while writing:
/// Cancelled.
pellucora_core::EngineResult<void> assemble_pdf_parts(const std::filesystem::path& source,
                                                      const std::vector<AssemblyPart>& parts,
                                                      const pellucora_core::CancelFlag& cancel = {});
/// The same from a source already read.
pellucora_core::EngineResult<void> assemble_pdf_parts(PdfSource& source, const std::vector<AssemblyPart>& parts,
                                                      const pellucora_core::CancelFlag& cancel = {});

}  // namespace pellucora_pdf
