#include "formats.hpp"

namespace pellucora_codec::detail {
namespace {
CodecError not_built(std::string_view f) { return CodecError::image(std::string(f) + ": not built yet"); }
}  // namespace
CodecResult<Decoded> decode_pnm(Bytes) { return std::unexpected(not_built("PNM")); }
CodecResult<Decoded> decode_tga(Bytes) { return std::unexpected(not_built("TGA")); }
CodecResult<Decoded> decode_dds(Bytes) { return std::unexpected(not_built("DDS")); }
CodecResult<Decoded> decode_hdr(Bytes) { return std::unexpected(not_built("HDR")); }
CodecResult<Decoded> decode_exr(Bytes) { return std::unexpected(not_built("OpenEXR")); }
CodecResult<Decoded> decode_farbfeld(Bytes) { return std::unexpected(not_built("Farbfeld")); }
CodecResult<Decoded> decode_qoi(Bytes) { return std::unexpected(not_built("QOI")); }
}  // namespace pellucora_codec::detail
