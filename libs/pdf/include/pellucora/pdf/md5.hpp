#pragma once
// MD5, for the one place a file format names its data by it: the identifier
// a JPEG's main XMP packet gives the extended packet it continues in. It lives
// here because qpdf, which carries one, is this library's own.
#include <string>
#include <string_view>

namespace pellucora_pdf {

/// The MD5 digest of `bytes` as 32 upper-case hexadecimal digits.
std::string md5_hex_upper(std::string_view bytes);

}  // namespace pellucora_pdf
