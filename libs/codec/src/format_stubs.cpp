/*
 * Decodes no OpenEXR file: each call returns a damaged-file error naming OpenEXR.
 */
#include "formats.hpp"

namespace pellucora_codec::detail {
CodecResult<Decoded> decode_exr(Bytes) { return std::unexpected(damaged("OpenEXR", "not built yet")); }
}  // namespace pellucora_codec::detail
