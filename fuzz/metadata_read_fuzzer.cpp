// Hostile picture files through the segment, EXIF and Multi-Picture readers:
// nothing may read outside the input, loop or crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pellucora/metadata/exif.hpp"
#include "pellucora/metadata/segments.hpp"

using namespace pellucora_metadata;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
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
