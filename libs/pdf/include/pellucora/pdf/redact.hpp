#pragma once
/// A PDF whose chosen pages are replaced by pictures of themselves, for
/// redaction: each replaced page keeps its object number (so every reference to
/// it still holds) but shows only its picture, and the written file keeps
/// nothing that only the old pages, the catalogue or the document information
/// reached.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "pellucora/core/engine_error.hpp"
#include "pellucora/pdf/pdf.hpp"

namespace pellucora_pdf {

class PageRebuild {
 public:
  PageRebuild(PageRebuild&&) noexcept;
  PageRebuild& operator=(PageRebuild&&) noexcept;
  ~PageRebuild();

  /// Opens the input as `open_pdf` does and lists its pages.
  static pellucora_core::EngineResult<PageRebuild> open(const std::filesystem::path& input);

  std::size_t page_count() const;

  /// The page (from 0) as shown, with inherited attributes. Fails with
  /// "page {n}: {reason}" when its dictionary, its "Parent" or its size (neither
  /// a CropBox nor a MediaBox that can be read, or a CropBox wholly outside the
  /// MediaBox) cannot be read.
  pellucora_core::EngineResult<PageInfo> prepare_page(std::size_t index);

  /// Puts a new page under the page's own object number: the RGB picture
  /// (`width` x `height` pixels, top row first) drawn over W x H points, no
  /// turn. Everything the old page held goes with it.
  pellucora_core::EngineResult<void> replace_page(std::size_t index, std::vector<std::uint8_t> rgb,
                                                  std::uint32_t width, std::uint32_t height, float page_w,
                                                  float page_h);

  /// Gives the document a catalogue holding only its page tree, drops the
  /// document information and encryption entries, and writes what is still
  /// reachable, every stream Flate-compressed, into `output` (created new: it
  /// must not exist, and a link there is never followed).
  pellucora_core::EngineResult<void> write(const std::filesystem::path& output);

 private:
  struct Impl;
  explicit PageRebuild(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// A 32-bit float as the shortest decimal text that reads back the same, without
/// an exponent and without a fraction when whole ("612", "595.28").
std::string shortest_float_text(float value);

}  // namespace pellucora_pdf
