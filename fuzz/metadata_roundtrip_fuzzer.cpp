// EXIF read, written and read again must give the same fields; a JPEG carrying
// it must keep everything but its EXIF block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <tuple>

#include "pellucora/metadata/exif.hpp"
#include "pellucora/metadata/segments.hpp"

using namespace pellucora_metadata;

namespace {

// Keeps only fields of the first image whose type is known, ordered by context then tag; the
// stable sort keeps duplicate tags in read order, so two reads can be compared index by index.
std::vector<ExifField> main_fields(const ExifData& data) {
  std::vector<ExifField> out;
  for (const auto& f : data.fields) {
    if (f.image == 0 && f.known_type()) out.push_back(f);
  }
  std::stable_sort(out.begin(), out.end(), [](const ExifField& a, const ExifField& b) {
    return std::tie(a.context, a.tag) < std::tie(b.context, b.tag);
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = parse_exif({data, size}, false);
  if (!first) return 0;
  const auto fields = main_fields(*first);
  if (fields.empty()) return 0;
  // The writer runs in the input's own byte order and then in the other one, and each result must
  // read back the same.
  for (bool le : {first->little_endian, !first->little_endian}) {
    auto written = write_exif(fields, le);
    // A refusal to write ends the run quietly; only a written block that reads back wrongly is a
    // fault.
    if (!written) return 0;
    // The written block must pass the strict read, not only the lenient one used on the input.
    auto again = parse_exif({reinterpret_cast<const std::uint8_t*>(written->data()), written->size()}, true);
    if (!again) std::abort();
    const auto back = main_fields(*again);
    if (back.size() != fields.size()) std::abort();
    for (std::size_t i = 0; i < back.size(); ++i) {
      const auto& a = fields[i];
      const auto& b = back[i];
      if (a.tag != b.tag || a.context != b.context || a.type != b.type || a.count != b.count) std::abort();
      if (exif_display(a, fields) != exif_display(b, back)) std::abort();
    }
    // In a JPEG: the EXIF block is replaced, the rest stays byte for byte.
    std::string jpeg("\xFF\xD8\xFF\xE0\x00\x04JF\xFF\xDA\x00\x02scan", 16);
    // The fixed JPEG must always parse, so a failure here is a fault in the segment reader.
    auto picture = parse_picture({reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()});
    if (!picture) std::abort();
    // When the block is set, the scan tail must survive unchanged and the reread EXIF must match
    // the written bytes exactly.
    if (set_picture_exif(*picture, *written)) {
      const std::string out = encode_picture(*picture);
      auto reread = parse_picture({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
      if (!reread || reread->tail != "scan" || picture_exif(*reread) != std::optional<std::string_view>(*written)) {
        std::abort();
      }
    }
  }
  return 0;
}
