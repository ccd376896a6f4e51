#pragma once
// The fonts the converter lays its PDF out with: the faces of the default family
// found among the given font files by the family and style their names give,
// the other given files as fallback in their order, and the fonts of the computer
// for characters none of them has.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "pellucora/documents/pdf_writer.hpp"
#include "pellucora/office/office_pdf.hpp"

namespace pellucora_office {

class ConverterFonts {
 public:
  /// Fails when no given file is a regular face of the default family.
  static std::expected<std::unique_ptr<ConverterFonts>, std::string> make(const ConvertOptions& options);
  ~ConverterFonts();

  /// Valid while this object lives.
  const pellucora_documents::TextPdfFonts& fonts() const { return fonts_; }
  /// The families of the given font files, as their names give them.
  const std::vector<std::string>& families() const { return families_; }

 private:
  ConverterFonts() = default;
  struct Installed;
  std::unique_ptr<Installed> installed_;
  pellucora_documents::TextPdfFonts fonts_;
  std::vector<std::string> families_;
};

}  // namespace pellucora_office
