#pragma once
// A GIF's metadata: its comment extensions and the application extensions
// that carry metadata (XMP, Photoshop's and IPTC's), found by walking the
// blocks; the frames, their timing, the loop count and the colour profile are
// never touched.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "pellucora/metadata/metadata.hpp"
#include "picture/picture_scan.hpp"

namespace pellucora_metadata {

/// Whether the bytes begin as a GIF file does.
bool gif_signature(ByteReader& in);

/// The GIF's blocks as a listing shows them: "Comment" for each comment, "XMP"
/// and the identifier of every other metadata extension ("MGK8BIM0000"). The
/// error text says what is broken.
std::expected<PictureScan, std::string> scan_gif(ByteReader& in);

/// Writes the GIF again with the blocks the report keeps, every other byte as
/// it was; with `drop_unlisted`, unknown application extensions and whatever
/// follows the end go too. The error text says what is broken; an empty one
/// means the sink failed.
std::expected<void, std::string> rewrite_gif(const MetadataReport& report, ByteReader& in,
                                             const std::function<bool(std::string_view)>& sink);

}  // namespace pellucora_metadata
