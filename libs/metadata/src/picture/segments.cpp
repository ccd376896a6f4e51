// JPEG segments, PNG chunks and WebP RIFF chunks: parsed with every length
// checked against the file, encoded again around untouched picture data.
#include "pellucora/metadata/segments.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "picture/exif_bytes.hpp"
#include "picture/jpeg_markers.hpp"
#include "pellucora/metadata/exif.hpp"

namespace pellucora_metadata {

namespace {

// The six bytes that come before the TIFF data in a JPEG EXIF segment. picture_exif strips them,
// set_picture_exif adds them back, and they count against kMaxSegment.
constexpr std::string_view kExifPrefix("Exif\0\0", 6);
constexpr std::string_view kXmpId = "http://ns.adobe.com/xap/1.0/";
// The rest of an XMP packet too large for one segment (a phone's depth map or gain map).
constexpr std::string_view kXmpExtensionId("http://ns.adobe.com/xmp/extension/\0", 35);
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
// Contents of one JPEG segment: the 16-bit length counts itself.
constexpr std::size_t kMaxSegment = 65533;

// substr clamps to the string's length, so a string shorter than the prefix just compares unequal
// and is never read out of range.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Gives next_jpeg_marker the position-to-pointer callback it takes. Any position at or past the
// end of the span yields null.
auto byte_at(std::span<const std::uint8_t> b) {
  return [b](std::uint64_t pos) { return pos < b.size() ? b.data() + pos : nullptr; };
}

// Accepts either TIFF byte-order header by its first four bytes. A WebP EXIF chunk is checked
// against this both bare and after kExifPrefix.
bool tiff_header(std::string_view s) {
  return s.size() >= 4 && (s.substr(0, 4) == std::string_view("II*\0", 4) || s.substr(0, 4) == std::string_view("MM\0*", 4));
}

// Starts at 2, just past the FF D8 that sniff_picture checked. Each pass finds a marker and
// records it as a segment. The walk ends at the end-of-image marker or after the first scan's
// header, and everything from there on becomes the tail, which is not parsed. With metadata_only,
// only the APP1, APP13 and comment segments are kept, and no tail is stored.
std::expected<PictureContainer, std::string> parse_jpeg(std::span<const std::uint8_t> b, bool metadata_only) {
  PictureContainer p;
  p.kind = PictureKind::Jpeg;
  std::size_t pos = 2;
  const char* base = reinterpret_cast<const char*>(b.data());
  for (;;) {
    // The data ran out before any scan or end-of-image marker.
    if (pos >= b.size()) return std::unexpected(std::string("truncated JPEG: no image data"));
    const auto found = next_jpeg_marker(byte_at(b), pos);
    if (!found) return std::unexpected(std::string("truncated JPEG marker"));
    // found indexes the marker code byte, not the FF before it, so b[pos++] reads the code and
    // leaves pos at the length field.
    pos = static_cast<std::size_t>(*found);
    const std::uint8_t marker = b[pos++];
    // These markers have no length field. They are stored as standalone with empty contents, so
    // encode_picture writes only FF and the code.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      if (!metadata_only) p.segments.push_back({marker, {}, true});
      continue;
    }
    // A second start-of-image marker, or a 00 code, is rejected rather than taken as a segment.
    if (marker == 0xD8 || marker == 0x00) return std::unexpected(std::string("invalid JPEG marker"));
    if (marker == 0xD9) {
      // An end before any scan: keep it and whatever follows as it is.
      if (!metadata_only) p.tail.assign(base + pos - 2, b.size() - (pos - 2));
      return p;
    }
    // Written as a subtraction so it cannot overflow. pos is at most b.size() after the increment.
    if (b.size() - pos < 2) return std::unexpected(std::string("truncated JPEG segment length"));
    // The big-endian length counts its own two bytes. For example, a length of 16 gives 14 bytes
    // of contents starting at pos + 2.
    const std::size_t length = read_u16(b.data() + pos, false);
    // A length below 2 would make length - 2 wrap, so it is refused.
    if (length < 2 || b.size() - pos < length) return std::unexpected(std::string("truncated JPEG segment"));
    // Metadata lives in APP1 (EXIF, XMP), APP13 (IPTC) and comments; a file cut
    // into many other segments must not cost a record for each.
    if (!metadata_only || marker == 0xE1 || marker == 0xED || marker == 0xFE) {
      // The stored contents leave out the two length bytes. encode_picture adds 2 back when it
      // writes the length.
      p.segments.push_back({marker, std::string(base + pos + 2, length - 2), false});
    }
    pos += length;
    // The scan header is kept as a segment. The coded data, and any markers after it, are carried
    // only in the tail.
    if (marker == 0xDA) {
      if (!metadata_only) p.tail.assign(base + pos, b.size() - pos);
      return p;
    }
  }
}

// The chunks a metadata reader looks into; the others are skipped when only metadata is wanted.
bool metadata_chunk(std::string_view id) {
  // The PNG and WebP parsers share this list, so it holds names from both formats. Chunks not in
  // it keep their id, but their data stays empty when only metadata is wanted.
  return id == "IHDR" || id == "tEXt" || id == "zTXt" || id == "iTXt" || id == "eXIf" || id == "EXIF" ||
         id == "XMP " || id == "VP8X";
}

// Starts after the 8-byte signature. Each chunk takes 12 bytes of overhead (length, type, CRC)
// around its data. The walk stops after IEND, and the bytes after IEND become the tail.
std::expected<PictureContainer, std::string> parse_png(std::span<const std::uint8_t> b, bool metadata_only) {
  PictureContainer p;
  p.kind = PictureKind::Png;
  std::size_t pos = 8;
  const char* base = reinterpret_cast<const char*>(b.data());
  for (;;) {
    if (b.size() - pos < 12) return std::unexpected(std::string("truncated PNG chunk"));
    const std::uint32_t length = read_u32(b.data() + pos, false);
    // Lengths over 2^31-1 are refused. The subtraction cannot underflow because at least 12 bytes
    // are known to remain. For example, with 100 bytes and pos 8, 80 bytes are left for data, so a
    // length of 81 fails.
    if (length > 0x7fffffffu || b.size() - pos - 12 < length) return std::unexpected(std::string("truncated PNG chunk"));
    Chunk c;
    std::memcpy(c.id.data(), base + pos + 4, 4);
    // The CRC is copied even when the data is skipped. encode_picture writes a stored four-byte
    // CRC as it is instead of computing one.
    if (!metadata_only || metadata_chunk(c.name())) c.data.assign(base + pos + 8, length);
    c.crc.assign(base + pos + 8 + length, 4);
    pos += 12 + std::size_t(length);
    const bool end = c.name() == "IEND";
    p.chunks.push_back(std::move(c));
    if (end) break;
  }
  // IHDR must be the first chunk. set_picture_exif depends on this when it inserts eXIf at index
  // 1.
  if (p.chunks.empty() || p.chunks.front().name() != "IHDR") return std::unexpected(std::string("PNG without IHDR"));
  if (!metadata_only) p.tail.assign(base + pos, b.size() - pos);
  return p;
}

// sniff_picture has already checked for at least 13 bytes, so the RIFF size at offset 4 can be
// read. Bytes past the declared RIFF end are neither parsed nor kept as a tail.
std::expected<PictureContainer, std::string> parse_webp(std::span<const std::uint8_t> b, bool metadata_only) {
  PictureContainer p;
  p.kind = PictureKind::Webp;
  const std::uint64_t riff = read_u32(b.data() + 4, true);
  // The RIFF size counts from byte 8. The sum is done in 64 bits so it cannot overflow, then
  // clamped to the file. For example, a RIFF size of 1000 in a 2000-byte file gives end 1008.
  const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(b.size(), riff + 8));
  // Skips "RIFF", the size field and "WEBP".
  std::size_t pos = 12;
  const char* base = reinterpret_cast<const char*>(b.data());
  while (pos < end) {
    if (end - pos < 8) return std::unexpected(std::string("truncated RIFF chunk"));
    const std::uint32_t size = read_u32(b.data() + pos + 4, true);
    if (end - pos - 8 < size) return std::unexpected(std::string("truncated RIFF chunk"));
    Chunk c;
    std::memcpy(c.id.data(), base + pos, 4);
    if (!metadata_only || metadata_chunk(c.name())) c.data.assign(base + pos + 8, size);
    p.chunks.push_back(std::move(c));
    // Chunks with an odd size carry one pad byte. For example, size 5 advances pos by 14. If the
    // last pad byte is missing, pos passes end and the loop stops without an error.
    pos += 8 + std::size_t(size) + (size & 1);
  }
  if (p.chunks.empty()) return std::unexpected(std::string("WebP without chunks"));
  return p;
}

// le selects the byte order. For example, 0x01020304 is written as 04 03 02 01 when le is true and
// as 01 02 03 04 when it is false.
void append_u32(std::string& out, std::uint32_t v, bool le) {
  for (int i = 0; i < 4; ++i) out += char((v >> (le ? 8 * i : 8 * (3 - i))) & 0xff);
}

// Copies exactly four id bytes and sets no CRC. encode_picture computes a CRC for any PNG chunk
// whose crc is not four bytes long.
Chunk make_chunk(std::string_view id, std::string data) {
  Chunk c;
  std::memcpy(c.id.data(), id.data(), 4);
  c.data = std::move(data);
  return c;
}

// Width, height and alpha of a simple WebP's image chunk.
struct Canvas {
  std::uint32_t width = 0, height = 0;
  bool alpha = false;
};

// A lossy frame is recognised by bytes 3 to 5. Its 14-bit little-endian width and height are at 6
// and 8, with the top two bits masked off. A lossless image has 0x2f followed by a 32-bit word
// holding width-1, height-1 and an alpha bit. For example, low bits of 99 give a width of 100.
std::optional<Canvas> image_canvas(const Chunk& c) {
  const auto* d = reinterpret_cast<const std::uint8_t*>(c.data.data());
  if (c.name() == "VP8 " && c.data.size() >= 10 && d[3] == 0x9d && d[4] == 0x01 && d[5] == 0x2a) {
    return Canvas{std::uint32_t(d[6] | d[7] << 8) & 0x3fff, std::uint32_t(d[8] | d[9] << 8) & 0x3fff, false};
  }
  if (c.name() == "VP8L" && c.data.size() >= 5 && d[0] == 0x2f) {
    const std::uint32_t bits = read_u32(d + 1, true);
    return Canvas{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1, ((bits >> 28) & 1) != 0};
  }
  return std::nullopt;
}

}  // namespace

// Checks only the first bytes: JPEG needs five, PNG eight, WebP thirteen. Any other format,
// including those that picture_header_size reads, gives none.
std::optional<PictureKind> sniff_picture(std::span<const std::uint8_t> b) {
  if (b.size() >= 5 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return PictureKind::Jpeg;
  if (b.size() >= 8 && std::memcmp(b.data(), kPngSignature.data(), 8) == 0) return PictureKind::Png;
  if (b.size() >= 13 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0) {
    return PictureKind::Webp;
  }
  return std::nullopt;
}

std::expected<PictureContainer, std::string> parse_picture(std::span<const std::uint8_t> bytes, bool metadata_only) {
  auto kind = sniff_picture(bytes);
  if (!kind) return std::unexpected(std::string("not a JPEG, PNG or WebP file"));
  switch (*kind) {
    case PictureKind::Jpeg: return parse_jpeg(bytes, metadata_only);
    case PictureKind::Png: return parse_png(bytes, metadata_only);
    case PictureKind::Webp: return parse_webp(bytes, metadata_only);
  }
  // Reached only for a kind value outside the enum.
  return std::unexpected(std::string("not a JPEG, PNG or WebP file"));
}

std::string encode_picture(const PictureContainer& p) {
  std::string out;
  switch (p.kind) {
    case PictureKind::Jpeg: {
      // Counts 2 bytes for FF D8 and 4 header bytes per segment. Standalone segments need only 2,
      // so this can overestimate slightly.
      std::size_t size = 2 + p.tail.size();
      for (const auto& s : p.segments) size += 4 + s.contents.size();
      out.reserve(size);
      out += "\xFF\xD8";
      for (const auto& s : p.segments) {
        out += '\xFF';
        out += char(s.marker);
        if (s.standalone) continue;
        // The length counts its own two bytes. This is the inverse of the length - 2 in
        // parse_jpeg.
        const std::size_t length = s.contents.size() + 2;
        out += char(length >> 8);
        out += char(length & 0xff);
        out += s.contents;
      }
      out += p.tail;
      break;
    }
    case PictureKind::Png: {
      out += kPngSignature;
      for (const auto& c : p.chunks) {
        append_u32(out, static_cast<std::uint32_t>(c.data.size()), false);
        out.append(c.id.data(), 4);
        out += c.data;
        // A four-byte stored CRC is written back as read. Otherwise, as for chunks made by
        // make_chunk, zlib's crc32 is run over the type and then the data, as PNG requires.
        if (c.crc.size() == 4) {
          out += c.crc;
        } else {
          uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.id.data()), 4);
          crc = crc32(crc, reinterpret_cast<const Bytef*>(c.data.data()), static_cast<uInt>(c.data.size()));
          append_u32(out, static_cast<std::uint32_t>(crc), false);
        }
      }
      out += p.tail;
      break;
    }
    case PictureKind::Webp: {
      out += "RIFF";
      // A placeholder for the RIFF size, filled in once every chunk is written. No tail is written
      // for WebP.
      append_u32(out, 0, true);
      out += "WEBP";
      for (const auto& c : p.chunks) {
        out.append(c.id.data(), 4);
        append_u32(out, static_cast<std::uint32_t>(c.data.size()), true);
        out += c.data;
        if (c.data.size() & 1) out += '\0';
      }
      // The RIFF size excludes the first 8 bytes. For example, one 5-byte chunk gives 12 + 8 + 5 +
      // 1 pad = 26 bytes in total, so the size is 18.
      const auto riff = static_cast<std::uint32_t>(out.size() - 8);
      for (int i = 0; i < 4; ++i) out[4 + i] = char((riff >> (8 * i)) & 0xff);
      break;
    }
  }
  return out;
}

// The identifier's length of 35 includes its trailing NUL, so the byte after the text is matched
// as well.
bool is_extended_xmp_segment(const JpegSegment& s) {
  return s.marker == 0xE1 && starts_with(s.contents, kXmpExtensionId);
}

bool is_xmp_segment(const JpegSegment& s) {
  return s.marker == 0xE1 && s.contents.size() >= kXmpId.size() && starts_with(s.contents, kXmpId);
}

// Returns a view into p's own strings, valid only while those strings are unchanged. Only the
// first matching JPEG segment or PNG chunk is used.
std::optional<std::string_view> picture_exif(const PictureContainer& p) {
  switch (p.kind) {
    case PictureKind::Jpeg:
      for (const auto& s : p.segments) {
        if (s.marker == 0xE1 && starts_with(s.contents, kExifPrefix)) {
          return std::string_view(s.contents).substr(kExifPrefix.size());
        }
      }
      return std::nullopt;
    case PictureKind::Png:
      for (const auto& c : p.chunks) {
        if (c.name() == "eXIf") return std::string_view(c.data);
      }
      return std::nullopt;
    case PictureKind::Webp:
      for (const auto& c : p.chunks) {
        if (c.name() != "EXIF") continue;
        std::string_view d(c.data);
        if (tiff_header(d)) return d;
        if (starts_with(d, kExifPrefix) && tiff_header(d.substr(6))) return d.substr(6);
        // The first EXIF chunk decides the result. Later EXIF chunks are not tried when its data
        // has no recognised header.
        return std::nullopt;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// For JPEG, the data plus its 6-byte prefix must fit in kMaxSegment. A 65527-byte EXIF fits, while
// 65528 bytes returns an error. Every existing EXIF segment is removed first, so passing none
// simply strips them.
std::expected<void, std::string> set_picture_exif(PictureContainer& p, std::optional<std::string_view> exif) {
  switch (p.kind) {
    case PictureKind::Jpeg: {
      if (exif && exif->size() + kExifPrefix.size() > kMaxSegment) {
        return std::unexpected(fmt::format("the EXIF data ({} bytes) is too large for a JPEG segment (at most {})",
                                           exif->size(), kMaxSegment - kExifPrefix.size()));
      }
      std::optional<std::size_t> first;
      std::vector<JpegSegment> kept;
      kept.reserve(p.segments.size() + 1);
      for (auto& s : p.segments) {
        if (s.marker == 0xE1 && starts_with(s.contents, kExifPrefix)) {
          // This remembers where the first removed segment sat within the kept list, so new data
          // takes its place.
          if (!first) first = kept.size();
          continue;
        }
        kept.push_back(std::move(s));
      }
      p.segments = std::move(kept);
      if (!exif) return {};
      std::size_t at = 0;
      if (first) {
        at = *first;
      } else {
        while (at < p.segments.size() && p.segments[at].marker == 0xE0) ++at;
      }
      // Never after the frame header or the scan.
      for (std::size_t i = 0; i < at; ++i) {
        const auto m = p.segments[i].marker;
        // SOF markers in the range C0 to CF, leaving out C4, C8 and CC, plus the scan marker 0xDA.
        const bool frame = (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) || m == 0xDA;
        if (frame) {
          at = i;
          break;
        }
      }
      JpegSegment s{0xE1, std::string(kExifPrefix), false};
      s.contents += *exif;
      p.segments.insert(p.segments.begin() + static_cast<std::ptrdiff_t>(at), std::move(s));
      return {};
    }
    case PictureKind::Png: {
      std::erase_if(p.chunks, [](const Chunk& c) { return c.name() == "eXIf"; });
      // Inserted right after IHDR. This needs at least one chunk, which parse_png guarantees by
      // requiring IHDR first.
      if (exif) p.chunks.insert(p.chunks.begin() + 1, make_chunk("eXIf", std::string(*exif)));
      return {};
    }
    case PictureKind::Webp: {
      std::erase_if(p.chunks, [](const Chunk& c) { return c.name() == "EXIF"; });
      // The new chunk is appended at the end. update_webp_header then sets its flag or adds a VP8X
      // header.
      if (exif) p.chunks.push_back(make_chunk("EXIF", std::string(*exif)));
      update_webp_header(p);
      return {};
    }
  }
  return {};
}

// Notes which feature chunks exist and takes the first VP8 or VP8L chunk as the image. others
// counts every chunk except VP8X and image chunks, so a second image chunk does not count. A
// missing VP8X is added only when EXIF or XMP is present and the image canvas is known. An
// existing VP8X has its EXIF and XMP bits updated and may then be dropped.
void update_webp_header(PictureContainer& p) {
  if (p.kind != PictureKind::Webp) return;
  bool exif = false, xmp = false, icc = false, alpha = false, anim = false;
  const Chunk* image = nullptr;
  std::size_t others = 0;
  for (const auto& c : p.chunks) {
    const auto n = c.name();
    if (n == "EXIF") exif = true;
    else if (n == "XMP ") xmp = true;
    else if (n == "ICCP") icc = true;
    else if (n == "ALPH") alpha = true;
    else if (n == "ANIM" || n == "ANMF") anim = true;
    if (n == "VP8 " || n == "VP8L") {
      if (!image) image = &c;
    } else if (n != "VP8X") {
      ++others;
    }
  }
  auto header = std::find_if(p.chunks.begin(), p.chunks.end(), [](const Chunk& c) { return c.name() == "VP8X"; });
  if (header == p.chunks.end()) {
    if (!exif && !xmp) return;
    if (!image) return;
    auto canvas = image_canvas(*image);
    if (!canvas || canvas->width == 0 || canvas->height == 0) return;
    std::string d(10, '\0');
    // Flag bits as written here: 0x20 ICC, 0x10 alpha, 0x08 EXIF, 0x04 XMP, 0x02 animation. Bytes
    // 1 to 3 stay zero.
    d[0] = char((icc ? 0x20 : 0) | ((alpha || canvas->alpha) ? 0x10 : 0) | (exif ? 0x08 : 0) | (xmp ? 0x04 : 0) |
                (anim ? 0x02 : 0));
    // The canvas is stored as 24-bit little-endian values minus one. For example, 100 by 50 gives
    // d[4] = 0x63 and d[7] = 0x31.
    const std::uint32_t w = canvas->width - 1, h = canvas->height - 1;
    d[4] = char(w & 0xff), d[5] = char((w >> 8) & 0xff), d[6] = char((w >> 16) & 0xff);
    d[7] = char(h & 0xff), d[8] = char((h >> 8) & 0xff), d[9] = char((h >> 16) & 0xff);
    p.chunks.insert(p.chunks.begin(), make_chunk("VP8X", std::move(d)));
    return;
  }
  // A header shorter than its 10 bytes is left untouched.
  if (header->data.size() < 10) return;
  auto flags = static_cast<std::uint8_t>(header->data[0]);
  // Clears 0x0C and sets it again from the chunks present, keeping the other bits. The test below
  // checks 0x2E, which is ICC, EXIF, XMP and animation but not alpha.
  flags = static_cast<std::uint8_t>((flags & ~0x0C) | (exif ? 0x08 : 0) | (xmp ? 0x04 : 0));
  header->data[0] = char(flags);
  // Only the image left, and nothing the simple format cannot say: drop the header.
  // (A lossless image carries its own alpha; a lossy one would need ALPH, which counts as another chunk.)
  if (others == 0 && image && (flags & 0x2E) == 0) p.chunks.erase(header);
}

// The index sits in an APP2 segment starting "MPF\0". Its offsets are relative to the TIFF header
// inside it, and the other images lie in the tail. locate measures, in encoded bytes, where that
// header sits and where the tail begins. Only 4-byte values are overwritten in place, so after's
// layout stays as measured.
void fix_mpf_index(const PictureContainer& before, PictureContainer& after) {
  if (before.kind != PictureKind::Jpeg || after.kind != PictureKind::Jpeg) return;
  auto locate = [](const PictureContainer& p, std::size_t& head, std::size_t& at) -> JpegSegment* {
    JpegSegment* found = nullptr;
    std::size_t pos = 2;
    for (const auto& s : p.segments) {
      // Each segment takes 2 header bytes if standalone, otherwise 4 (marker plus length),
      // starting after the 2-byte FF D8.
      const std::size_t start = pos + (s.standalone ? 2 : 4);
      if (!found && s.marker == 0xE2 && starts_with(s.contents, std::string_view("MPF\0", 4))) {
        // The pointer is used only to patch after. For before it only shows that an index exists.
        found = const_cast<JpegSegment*>(&s);
        at = start + 4;  // the TIFF header after "MPF\0"
      }
      pos = start + (s.standalone ? 0 : s.contents.size());
    }
    head = pos;
    return found;
  };
  std::size_t old_head = 0, old_at = 0, new_head = 0, new_at = 0;
  if (!locate(before, old_head, old_at)) return;
  JpegSegment* mpf = locate(after, new_head, new_at);
  if (!mpf) return;
  const std::int64_t shift = std::int64_t(new_head) - std::int64_t(old_head);  // everything after the segments
  const std::int64_t moved = std::int64_t(new_at) - std::int64_t(old_at);      // the index itself
  if (shift == 0 && moved == 0) return;
  std::string& c = mpf->contents;
  // t is the TIFF header after "MPF\0". locate's prefix check guarantees at least 4 bytes of
  // contents here.
  auto* t = reinterpret_cast<std::uint8_t*>(c.data()) + 4;
  const std::size_t size = c.size() - 4;
  if (size < 8) return;
  bool le;
  if (t[0] == 'I' && t[1] == 'I') le = true;
  else if (t[0] == 'M' && t[1] == 'M') le = false;
  else return;
  const std::uint32_t ifd = read_u32(t + 4, le);
  // The first IFD offset is relative to t and must leave room for its 2-byte entry count.
  if (ifd > size || size - ifd < 2) return;
  const std::uint32_t n = read_u16(t + ifd, le);
  // Each entry is 12 bytes. Computing in 64 bits keeps n up to 65535 from overflowing.
  if (size - ifd - 2 < 12ull * n) return;
  auto put = [&](std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t((v >> (le ? 8 * i : 8 * (3 - i))) & 0xff);
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint8_t* e = t + ifd + 2 + 12 * i;
    // Takes the first entry with tag 0xB002 and type 7 as the list of 16-byte image entries: a
    // size at +4 and an offset at +8.
    if (read_u16(e, le) != 0xB002 || read_u16(e + 2, le) != 7) continue;
    const std::uint32_t count = read_u32(e + 4, le);
    const std::uint32_t at = read_u32(e + 8, le);
    // A list that runs past the data stops the whole patch, not just this entry.
    if (count < 16 || at > size || size - at < count) return;
    // A trailing partial entry shorter than 16 bytes is skipped.
    for (std::uint32_t k = 0; k + 16 <= count; k += 16) {
      std::uint8_t* entry = t + at + k;
      const std::int64_t image_size = read_u32(entry + 4, le);
      const std::int64_t offset = read_u32(entry + 8, le);
      if (offset == 0) {
        // The primary image: it runs from the start of the file to its end marker.
        const std::int64_t v = image_size + shift;
        if (image_size != 0 && v > 0 && v <= 0xffffffffll) put(entry + 4, static_cast<std::uint32_t>(v));
      } else {
        // An offset is relative to the TIFF header, so it moves by the tail's shift less the
        // header's own move. For example, EXIF growing by 100 bytes before the MPF segment gives
        // shift 100 and moved 100, leaving the offsets as they are. Growth after it gives shift
        // 100 and moved 0, adding 100.
        const std::int64_t v = offset + shift - moved;
        if (v > 0 && v <= 0xffffffffll) put(entry + 8, static_cast<std::uint32_t>(v));
      }
    }
    // Only the first matching entry list is patched.
    return;
  }
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_header_size(std::span<const std::uint8_t> b) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  // Assumes IHDR is the first chunk at offset 12 and reads its big-endian width and height at 16
  // and 20 without checking the chunk length.
  if (b.size() >= 24 && std::memcmp(b.data(), kPngSignature.data(), 8) == 0 && std::memcmp(b.data() + 12, "IHDR", 4) == 0) {
    return Size{read_u32(b.data() + 16, false), read_u32(b.data() + 20, false)};
  }
  if (b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8) {
    std::size_t pos = 2;
    while (pos + 4 <= b.size()) {
      const auto found = next_jpeg_marker(byte_at(b), pos);
      // Needs the marker code plus both length bytes.
      if (!found || *found + 3 > b.size()) return std::nullopt;
      // The SOF payload is a length, a precision byte, then height and width. For example, FF at
      // 20 puts the height at 25 and the width at 27, hence the check on pos + 9.
      pos = static_cast<std::size_t>(*found) - 1;  // at the marker's FF
      const std::uint8_t m = b[pos + 1];
      if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
        pos += 2;
        continue;
      }
      const std::size_t length = read_u16(b.data() + pos + 2, false);
      const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
      if (frame) {
        if (length < 7 || pos + 9 > b.size()) return std::nullopt;
        return Size{read_u16(b.data() + pos + 7, false), read_u16(b.data() + pos + 5, false)};
      }
      // Reaching a scan or end marker without a frame header means no size. A length under 2 would
      // stop pos from advancing.
      if (m == 0xDA || m == 0xD9 || length < 2) return std::nullopt;
      // Skips the two marker bytes plus the length, which counts itself.
      pos += 2 + length;
    }
    return std::nullopt;
  }
  // Thirty bytes cover VP8X up to its canvas bytes. The width-1 value sits at chunk data offset 4,
  // which is d[12]. Otherwise the first chunk's first 16 data bytes go to image_canvas, and at
  // least 10 always remain after the 20-byte header.
  if (b.size() >= 30 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0) {
    const auto* d = b.data() + 12;
    if (std::memcmp(d, "VP8X", 4) == 0) {
      const std::uint32_t w = 1 + (d[12] | d[13] << 8 | d[14] << 16);
      const std::uint32_t h = 1 + (d[15] | d[16] << 8 | d[17] << 16);
      return Size{w, h};
    }
    Chunk c;
    std::memcpy(c.id.data(), d, 4);
    c.data.assign(reinterpret_cast<const char*>(d + 8), std::min<std::size_t>(b.size() - 20, 16));
    if (auto canvas = image_canvas(c)) return Size{canvas->width, canvas->height};
    return std::nullopt;
  }
  // The little-endian screen width and height at 6 and 8.
  if (b.size() >= 10 && (std::memcmp(b.data(), "GIF87a", 6) == 0 || std::memcmp(b.data(), "GIF89a", 6) == 0)) {
    return Size{read_u16(b.data() + 6, true), read_u16(b.data() + 8, true)};
  }
  if (b.size() >= 26 && b[0] == 'B' && b[1] == 'M') {
    const std::uint32_t header = read_u32(b.data() + 14, true);
    // A 12-byte DIB header stores 16-bit sizes. Larger headers store signed 32-bit ones.
    if (header == 12) return Size{read_u16(b.data() + 18, true), read_u16(b.data() + 20, true)};
    const auto w = static_cast<std::int32_t>(read_u32(b.data() + 18, true));
    const auto h = static_cast<std::int32_t>(read_u32(b.data() + 22, true));
    // A negative height is taken as its magnitude. INT32_MIN is refused because negating it would
    // overflow.
    if (w <= 0 || h == 0 || h == INT32_MIN) return std::nullopt;
    return Size{std::uint32_t(w), std::uint32_t(h < 0 ? -h : h)};
  }
  if (b.size() >= 12 && std::memcmp(b.data(), "qoif", 4) == 0) {
    // Big-endian width and height at 4 and 8.
    return Size{read_u32(b.data() + 4, false), read_u32(b.data() + 8, false)};
  }
  if (b.size() >= 22 && b[0] == 0 && b[1] == 0 && (b[2] == 1 || b[2] == 2) && b[3] == 0) {
    // An icon: the largest of its pictures (a stored 0 means 256).
    const std::size_t count = read_u16(b.data() + 4, true);
    // Directory entries are 16 bytes starting at offset 6, and only those that fit in b are read.
    // The first entry wins a tie in area. With no entries, the checks that follow are tried.
    std::optional<Size> best;
    for (std::size_t i = 0; i < count && 6 + 16 * (i + 1) <= b.size(); ++i) {
      const std::uint32_t w = b[6 + 16 * i] ? b[6 + 16 * i] : 256, h = b[7 + 16 * i] ? b[7 + 16 * i] : 256;
      if (!best || std::uint64_t(w) * h > std::uint64_t(best->first) * best->second) best = Size{w, h};
    }
    if (best) return best;
  }
  // For example, "P6 640 480" yields 640 by 480. A '#' comment runs to the end of its line.
  if (b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6' && (b[2] == ' ' || b[2] == '\n' || b[2] == '\r' || b[2] == '\t')) {
    // Netpbm: two decimal numbers after the magic, with comments and white space between.
    std::uint64_t v[2] = {0, 0};
    std::size_t pos = 2;
    for (auto& n : v) {
      for (;;) {
        while (pos < b.size() && std::isspace(b[pos])) ++pos;
        if (pos < b.size() && b[pos] == '#') {
          while (pos < b.size() && b[pos] != '\n') ++pos;
          continue;
        }
        break;
      }
      const std::size_t start = pos;
      while (pos < b.size() && b[pos] >= '0' && b[pos] <= '9' && n <= 0xffffffffull) n = n * 10 + (b[pos++] - '0');
      // Digits stop being added once the value exceeds 32 bits, and 0xffffffff times 10 plus 9
      // still fits in 64 bits. A missing number or an oversized one gives none.
      if (pos == start || n > 0xffffffffull) return std::nullopt;
    }
    return Size{static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1])};
  }
  if (b.size() >= 8 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                        (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42))) {
    // Parses the whole buffer and takes tags 0x100 and 0x101 from the first image's main IFD. Both
    // must be found.
    auto data = parse_exif(b, false);
    if (!data) return std::nullopt;
    std::optional<std::uint32_t> w, h;
    for (const auto& f : data->fields) {
      if (f.image != 0 || f.context != ExifContext::Tiff) continue;
      if (f.tag == 0x100) w = exif_uint(f, 0);
      if (f.tag == 0x101) h = exif_uint(f, 0);
    }
    if (w && h) return Size{*w, *h};
  }
  return std::nullopt;
}

}  // namespace pellucora_metadata
