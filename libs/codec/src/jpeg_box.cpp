/*
 * Cuts a box out of a JPEG's upright picture while decoding only the stored pixels that box
 * covers, and reports the upright size without decoding. The EXIF Orientation from
 * read_jpeg_header becomes a list of transforms. load_jpeg_box adds the caller's own transforms to
 * that list and records the size before each one. It then walks the box's two corners back through
 * the list in reverse, decodes that stored box, and applies the transforms forward to the small
 * result. open_jpeg reads a whole file and fills in its upright size through jpeg_upright_size.
 */
#include "pellucora/codec/jpeg_box.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "formats.hpp"
#include "pellucora/codec/pixels.hpp"
#include "pellucora/platform/io.hpp"

namespace pellucora_codec {

namespace {

// The transforms that make a stored picture upright, in order.
std::vector<Transform> upright_transforms(Orientation orientation) {
  // For the mirrored rotations the rotation comes first and the mirror second; load_jpeg_box
  // replays this list forward and walks it backward, so the order matters.
  switch (orientation) {
    case Orientation::None: return {};
    case Orientation::RotateCw: return {Transform::RotateCw};
    case Orientation::Rotate180: return {Transform::Rotate180};
    case Orientation::RotateCcw: return {Transform::RotateCcw};
    case Orientation::MirrorLeftRight: return {Transform::MirrorLeftRight};
    case Orientation::MirrorTopBottom: return {Transform::MirrorTopBottom};
    case Orientation::RotateCwMirror: return {Transform::RotateCw, Transform::MirrorLeftRight};
    case Orientation::RotateCcwMirror: return {Transform::RotateCcw, Transform::MirrorLeftRight};
  }
  return {};
}

// Quarter turns exchange width and height; the half turn and the mirrors keep them.
bool swaps_sides(Transform t) { return t == Transform::RotateCw || t == Transform::RotateCcw; }

struct Point {
  std::int64_t x, y;
};

// Where a pixel of the transformed picture was before the transform; w and h
// are the size before it.
Point before(Transform t, Point p, std::int64_t w, std::int64_t h) {
  // Example for RotateCw with w=4, h=3: the result is 3 wide, and its pixel (0,0) came from (0,2),
  // the stored picture's bottom-left corner.
  switch (t) {
    case Transform::RotateCw: return {p.y, h - 1 - p.x};
    case Transform::RotateCcw: return {w - 1 - p.y, p.x};
    case Transform::Rotate180: return {w - 1 - p.x, h - 1 - p.y};
    case Transform::MirrorLeftRight: return {w - 1 - p.x, p.y};
    case Transform::MirrorTopBottom: return {p.x, h - 1 - p.y};
  }
  return p;
}

// EXIF Orientation defines only 1 to 8; any other value is treated as 1, which means no transform.
unsigned clean_exif(unsigned exif) { return exif < 1 || exif > 8 ? 1 : exif; }

}  // namespace

Picture apply_transform(Picture picture, Transform transform) {
  switch (transform) {
    case Transform::RotateCw: return rotate_cw(picture);
    case Transform::RotateCcw: return rotate_ccw(picture);
    case Transform::Rotate180: return rotate_180(picture);
    case Transform::MirrorLeftRight: return mirror_left_right(picture);
    case Transform::MirrorTopBottom: return mirror_top_bottom(picture);
  }
  return picture;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_upright_size(std::span<const std::uint8_t> bytes) {
  // Only bytes that open with the start-of-image marker followed by another marker are taken;
  // anything else gives nothing without calling the header reader.
  if (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF) return std::nullopt;
  auto header = detail::read_jpeg_header(bytes);
  // A zero side is refused, so callers never get an empty size.
  if (!header || header->width == 0 || header->height == 0) return std::nullopt;
  std::pair<std::uint32_t, std::uint32_t> size{header->width, header->height};
  for (Transform t : upright_transforms(orientation_from_exif(clean_exif(header->exif))))
    if (swaps_sides(t)) std::swap(size.first, size.second);
  return size;
}

std::optional<JpegFile> open_jpeg(const std::filesystem::path& path) {
  const pellucora_platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  JpegFile file;
  std::uint8_t head[3] = {};
  // The first bytes are read in place (pread), so the whole read below starts at 0.
  const bool jpeg = pellucora_platform::read_exact_at(fd.get(), head, 3, 0) && head[0] == 0xFF && head[1] == 0xD8 &&
                    head[2] == 0xFF;
  if (!jpeg || pellucora_platform::read_to_end(fd.get(), file.bytes)) return std::nullopt;
  // The size comes from the same bytes kept in file.bytes, so width and height match what
  // load_jpeg_box will later see.
  auto size = jpeg_upright_size(file.bytes);
  if (!size) return std::nullopt;
  file.width = size->first;
  file.height = size->second;
  return file;
}

CodecResult<Picture> load_jpeg_box(std::span<const std::uint8_t> bytes, std::span<const Transform> then,
                                   std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  auto header = detail::read_jpeg_header(bytes);
  if (!header) return std::unexpected(CodecError::image("JPEG: the header cannot be read"));
  std::vector<Transform> transforms = upright_transforms(orientation_from_exif(clean_exif(header->exif)));
  transforms.insert(transforms.end(), then.begin(), then.end());
  // The size before each transform, then the box's corners walked back through them.
  std::vector<std::pair<std::int64_t, std::int64_t>> sizes{{header->width, header->height}};
  for (Transform t : transforms) {
    auto [sw, sh] = sizes.back();
    sizes.push_back(swaps_sides(t) ? std::pair{sh, sw} : std::pair{sw, sh});
  }
  const auto [fw, fh] = sizes.back();
  // The sums are done in 64 bits so that x + w cannot wrap around 32 bits and slip past the check.
  if (w == 0 || h == 0 || std::int64_t{x} + w > fw || std::int64_t{y} + h > fh)
    return std::unexpected(CodecError::image("JPEG: the box is outside the picture"));
  // Only two opposite corners are traced: each transform maps a rectangle onto a rectangle, so
  // their minimum and maximum give the stored box.
  Point a{x, y}, b{std::int64_t{x} + w - 1, std::int64_t{y} + h - 1};
  // The list is walked from the last transform to the first, each with the size it was applied to.
  for (std::size_t i = transforms.size(); i-- > 0;) {
    a = before(transforms[i], a, sizes[i].first, sizes[i].second);
    b = before(transforms[i], b, sizes[i].first, sizes[i].second);
  }
  const auto left = static_cast<std::uint32_t>(std::min(a.x, b.x));
  const auto top = static_cast<std::uint32_t>(std::min(a.y, b.y));
  const auto box_w = static_cast<std::uint32_t>(std::max(a.x, b.x) - left + 1);
  const auto box_h = static_cast<std::uint32_t>(std::max(a.y, b.y) - top + 1);
  auto picture = detail::decode_jpeg_box(bytes, left, top, box_w, box_h);
  if (!picture) return std::unexpected(std::move(picture.error()));
  Picture out = std::move(*picture);
  // The decoded piece is the stored box, so applying the same transforms in order turns it into
  // exactly the requested box.
  for (Transform t : transforms) out = apply_transform(std::move(out), t);
  return out;
}

}  // namespace pellucora_codec
