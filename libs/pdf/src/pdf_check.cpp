#include "pellucora/pdf/check.hpp"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <exception>

namespace pellucora_pdf {

std::expected<void, std::string> check_office_pdf(const std::filesystem::path& pdf, bool has_text) {
  try {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processFile(pdf.c_str());
    if (QPDFPageDocumentHelper(q).getAllPages().empty()) return std::unexpected(std::string("the PDF has no pages"));
    if (!has_text) return {};
    for (auto& obj : q.getAllObjects()) {
      if (obj.isDictionary() && obj.getKey("/Type").isNameAndEquals("/Font")) return {};
    }
    return std::unexpected(std::string("the PDF came out without its text: no usable font was found"));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the PDF is not readable: ") + e.what());
  }
}

}  // namespace pellucora_pdf
