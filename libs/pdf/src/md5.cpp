#include "pellucora/pdf/md5.hpp"

#include <qpdf/QPDFCryptoProvider.hh>

#include <exception>

#include <fmt/format.h>

namespace pellucora_pdf {

// qpdf, linked for PDFs, carries an MD5; its crypto provider is the one PDFs use.
std::string md5_hex_upper(std::string_view bytes) {
  try {
    auto md5 = QPDFCryptoProvider::getImpl();
    md5->MD5_init();
    md5->MD5_update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    md5->MD5_finalize();
    QPDFCryptoImpl::MD5_Digest digest;
    md5->MD5_digest(digest);
    std::string hex;
    hex.reserve(32);
    for (unsigned char b : digest) hex += fmt::format("{:02X}", b);
    return hex;
  } catch (const std::exception&) {
    // No provider: the caller finds no packet of this name and drops the pieces.
    return {};
  }
}

}  // namespace pellucora_pdf
