// Hostile picture files through the segment, EXIF and Multi-Picture readers,
// and through the positioned-read walk that inspect uses, from memory and from
// a file: nothing may read outside the input, loop or crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "picture/picture_scan.hpp"

#include "pellucora/metadata/exif.hpp"
#include "pellucora/metadata/segments.hpp"

using namespace pellucora_metadata;

namespace {

void walk(ByteReader& in) {
  (void)scan_header_size(in);
  if (auto scan = scan_picture(in); scan && *scan && (*scan)->exif) {
    ByteReader exif({reinterpret_cast<const std::uint8_t*>((*scan)->exif->data()), (*scan)->exif->size()});
    (void)parse_exif(exif, false);
  }
  (void)parse_exif(in, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  {
    ByteReader in(bytes);
    walk(in);
  }
  // The same walk over a file, whose reads go through the reader's window.
  static const int fd = ::memfd_create("picture", 0);
  if (fd >= 0 && ::ftruncate(fd, 0) == 0 && ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size)) {
    ByteReader in(fd, size);
    walk(in);
  }
  (void)picture_header_size(bytes);
  // The bytes as EXIF data on their own, in both modes.
  for (bool strict : {false, true}) {
    if (auto exif = parse_exif(bytes, strict)) {
      for (const auto& f : exif->fields) {
        (void)exif_tag_name(f.context, f.tag);
        (void)exif_display(f, exif->fields);
      }
    }
  }
  (void)parse_picture(bytes, true);
  auto picture = parse_picture(bytes);
  if (!picture) return 0;
  if (auto exif = picture_exif(*picture)) {
    auto parsed = parse_exif({reinterpret_cast<const std::uint8_t*>(exif->data()), exif->size()}, false);
    if (parsed) {
      for (const auto& f : parsed->fields) (void)exif_display(f, parsed->fields);
    }
  }
  // Every edit the writer makes: the EXIF block dropped, blocks removed, the
  // headers and the Multi-Picture index brought up to date, then encoded.
  PictureContainer edited = *picture;
  (void)set_picture_exif(edited, std::nullopt);
  if (edited.kind == PictureKind::Jpeg) {
    std::erase_if(edited.segments, [](const JpegSegment& s) { return s.marker == 0xFE || is_xmp_segment(s); });
    fix_mpf_index(*picture, edited);
  }
  update_webp_header(edited);
  const std::string out = encode_picture(edited);
  (void)parse_picture({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
  return 0;
}
