// Walking a picture's segments or chunks with positioned reads. The checks are
// those of the full parser, so a file it refuses gives no metadata here either;
// only what the listing shows is kept: the first EXIF block whole, and of the
// other blocks their names and sizes.
#include "picture/picture_scan.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "picture/exif_bytes.hpp"
#include "picture/jpeg_markers.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_metadata {

namespace {

// The length is given explicitly because the literal holds zero bytes, which a constructor reading
// up to the first zero would cut off.
constexpr std::string_view kExifPrefix("Exif\0\0", 6);
constexpr std::string_view kXmpId = "http://ns.adobe.com/xap/1.0/";
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
// A PNG keyword has at most 79 bytes; a chunk without its zero is not read further.
constexpr std::size_t kKeywordBytes = 1024;
// A JPEG's frame header is looked for in the file's first bytes only, as the header reader does.
constexpr std::uint64_t kHeaderBytes = 4u << 20;

bool read_exact(int fd, std::uint8_t* out, std::size_t n, std::uint64_t at) {
  return pellucora_platform::read_exact_at(fd, out, n, at);
}

// Accepts only the two byte-order openings of a TIFF header; scan_webp uses it to tell a bare TIFF
// payload from one behind the Exif prefix.
bool tiff_header(std::string_view s) {
  return s.size() >= 4 &&
         (s.substr(0, 4) == std::string_view("II*\0", 4) || s.substr(0, 4) == std::string_view("MM\0*", 4));
}

std::string_view view(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

using Scan = std::expected<PictureScan, std::string>;

// How much to read with a chunk's header, after a chunk of `last` bytes. After
// short chunks the window brings the next ones with it; after a long one (the
// image data) the header alone is read, so the data between headers is not.
std::size_t header_ahead(std::uint64_t last) { return last < ByteReader::kWindow ? ByteReader::kWindow : 8; }

// Walks the segments after SOI with the same checks and error texts as walk_jpeg, up to and
// including the first scan header; of APP1 segments only their first bytes are read to classify
// them.
Scan scan_jpeg(ByteReader& in) {
  PictureScan p;
  p.kind = PictureKind::Jpeg;
  const std::uint64_t size = in.size();
  std::uint64_t pos = 2;
  for (;;) {
    // Checked before the marker search so that running out of bytes here reports missing image
    // data rather than a truncated marker.
    const std::uint8_t* b = in.at(pos, 1);
    if (!b) return std::unexpected(std::string("truncated JPEG: no image data"));
    const auto found = next_jpeg_marker([&](std::uint64_t at) { return in.at(at, 1); }, pos);
    if (!found) return std::unexpected(std::string("truncated JPEG marker"));
    pos = *found;
    const std::uint8_t marker = *in.at(pos, 1);
    ++pos;
    // TEM and restart markers stand alone, with no length field, so the walk goes straight on to
    // the next marker.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD8 || marker == 0x00) return std::unexpected(std::string("invalid JPEG marker"));
    // An end marker before any scan is not an error: the blocks seen so far are returned.
    if (marker == 0xD9) return p;  // an end before any scan
    if (size - pos < 2) return std::unexpected(std::string("truncated JPEG segment length"));
    const std::uint8_t* l = in.at(pos, 2);
    if (!l) return std::unexpected(std::string("truncated JPEG segment length"));
    const std::size_t length = read_u16(l, false);
    if (length < 2 || size - pos < length) return std::unexpected(std::string("truncated JPEG segment"));
    const std::uint64_t start = pos + 2;
    const std::size_t contents = length - 2;
    if (marker == 0xE1) {
      // Only as many bytes as the XMP namespace string has are read; a segment shorter than the
      // Exif prefix (say 4 bytes) matches neither test and is passed over.
      const std::size_t head = std::min(contents, kXmpId.size());
      const std::uint8_t* h = head ? in.at(start, head) : nullptr;
      const std::string_view id = h ? view(h, head) : std::string_view();
      if (id.starts_with(kExifPrefix)) {
        if (!p.exif) {
          // Only the first EXIF segment is copied, without its prefix; `contents` is at least the
          // prefix's size here because `id` began with it.
          auto data = in.copy(start + kExifPrefix.size(), contents - kExifPrefix.size());
          if (!data) return std::unexpected(std::string("truncated JPEG segment"));
          p.exif = std::move(*data);
        }
      } else if (contents >= kXmpId.size() && id == kXmpId) {
        p.add_block(kXmpBlocks, "XMP", contents);
      }
    } else if (marker == 0xED) {
      p.add_block(kIptcBlocks, "IPTC", contents);
    } else if (marker == 0xFE) {
      p.add_block(kCommentBlocks, "Comment", contents);
    }
    // `length` counts its own two bytes, so this lands on the byte after the contents.
    pos += length;
    // The scan header ends the walk; the entropy-coded data after it is never read.
    if (marker == 0xDA) return p;
  }
}

// Walks chunks of length, type, contents and CRC (12 bytes beyond the contents) from the
// signature's end until IEND.
Scan scan_png(ByteReader& in) {
  PictureScan p;
  p.kind = PictureKind::Png;
  const std::uint64_t size = in.size();
  std::uint64_t pos = 8;
  std::string_view first;
  std::uint64_t last = 0;
  for (;;) {
    if (size - pos < 12) return std::unexpected(std::string("truncated PNG chunk"));
    const std::uint8_t* h = in.at(pos, 8, header_ahead(last));
    if (!h) return std::unexpected(std::string("truncated PNG chunk"));
    const std::uint32_t length = read_u32(h, false);
    // PNG lengths stop at 2^31-1; e.g. size 100, pos 80, length 10 gives 100-80-12 = 8 < 10, so
    // the chunk is refused.
    if (length > 0x7fffffffu || size - pos - 12 < length) return std::unexpected(std::string("truncated PNG chunk"));
    const std::string id(view(h + 4, 4));  // a copy: the reads below move the window
    // Only the first chunk decides this; a file not opening with IHDR is still walked to IEND and
    // refused at the end.
    if (first.empty()) first = id == "IHDR" ? "IHDR" : "?";
    last = length;
    if (id == "eXIf" && !p.exif) {
      auto data = in.copy(pos + 8, length);
      if (!data) return std::unexpected(std::string("truncated PNG chunk"));
      p.exif = std::move(*data);
    } else if ((id == "tEXt" || id == "zTXt" || id == "iTXt") && p.blocks.size() >= PictureScan::kListedBlocks) {
      p.add_block(kTextChunks, {}, length);
    } else if (id == "tEXt" || id == "zTXt" || id == "iTXt") {
      // The keyword is read from at most kKeywordBytes bytes and cut at its first zero; with no
      // zero there, all n bytes are kept.
      const std::size_t n = std::min<std::size_t>(length, kKeywordBytes);
      const std::uint8_t* k = n ? in.at(pos + 8, n) : nullptr;
      std::string_view keyword = k ? view(k, n) : std::string_view();
      keyword = keyword.substr(0, keyword.find('\0'));
      p.add_block(kTextChunks, pellucora_platform::lossy_utf8(keyword), length);
    }
    // Widened to 64 bits so a large length cannot wrap the sum.
    pos += 12 + std::uint64_t(length);
    if (id == "IEND") break;
  }
  if (first != "IHDR") return std::unexpected(std::string("PNG without IHDR"));
  return p;
}

// The RIFF size (little-endian, at offset 4) plus its 8-byte header bounds the walk, clipped to
// the file: a RIFF size of 1000 in a 500-byte file gives an end of 500.
Scan scan_webp(ByteReader& in) {
  PictureScan p;
  p.kind = PictureKind::Webp;
  const std::uint8_t* r = in.at(4, 4);
  if (!r) return std::unexpected(std::string("truncated RIFF chunk"));
  const std::uint64_t riff = read_u32(r, true);
  const std::uint64_t end = std::min<std::uint64_t>(in.size(), riff + 8);
  std::uint64_t pos = 12;
  bool any = false;
  bool exif_seen = false;
  bool xmp_seen = false;
  std::uint64_t last = 0;
  while (pos < end) {
    if (end - pos < 8) return std::unexpected(std::string("truncated RIFF chunk"));
    const std::uint8_t* h = in.at(pos, 8, header_ahead(last));
    if (!h) return std::unexpected(std::string("truncated RIFF chunk"));
    const std::uint32_t size = read_u32(h + 4, true);
    if (end - pos - 8 < size) return std::unexpected(std::string("truncated RIFF chunk"));
    const std::string id(view(h, 4));
    last = size;
    any = true;
    // Only the first EXIF chunk counts; if its payload has no TIFF header in either form, no EXIF
    // is kept and later EXIF chunks are still ignored.
    if (id == "EXIF" && !exif_seen) {
      exif_seen = true;
      auto data = in.copy(pos + 8, size);
      if (!data) return std::unexpected(std::string("truncated RIFF chunk"));
      std::string_view d(*data);
      if (tiff_header(d)) {
        p.exif = std::move(*data);
      } else if (d.starts_with(kExifPrefix) && tiff_header(d.substr(6))) {
        p.exif = std::string(d.substr(6));
      }
    } else if (id == "XMP " && !xmp_seen) {
      xmp_seen = true;
      p.add_block(kXmpBlocks, "XMP", size);
    }
    // Chunks are padded to even sizes: a 5-byte chunk moves pos by 8 + 5 + 1 = 14.
    pos += 8 + std::uint64_t(size) + (size & 1);
  }
  if (!any) return std::unexpected(std::string("WebP without chunks"));
  return p;
}

// The frame header's size, walked as `picture_header_size` walks a JPEG's first bytes.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_frame_size(ByteReader& in) {
  // The marker search's lookup gives null at `size`, so nothing past the first kHeaderBytes is
  // ever read.
  const std::uint64_t size = std::min(in.size(), kHeaderBytes);
  std::uint64_t pos = 2;
  while (pos + 4 <= size) {
    const auto found = next_jpeg_marker([&](std::uint64_t at) { return at < size ? in.at(at, 1) : nullptr; }, pos);
    // The code byte and both length bytes must lie before `size`.
    if (!found || *found + 3 > size) return std::nullopt;
    pos = *found - 1;  // at the marker's FF
    const std::uint8_t* b = in.at(pos, 4);
    if (!b) return std::nullopt;
    const std::uint8_t m = b[1];
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
      continue;
    }
    const std::size_t length = read_u16(b + 2, false);
    const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (frame) {
      // The frame header holds precision, height, then width; `f` starts at the height, so the
      // pair is returned as width, height.
      if (length < 7 || pos + 9 > size) return std::nullopt;
      const std::uint8_t* f = in.at(pos + 5, 4);
      if (!f) return std::nullopt;
      return std::pair<std::uint32_t, std::uint32_t>{read_u16(f + 2, false), read_u16(f, false)};
    }
    // A scan or end marker before any frame header means no size can be given.
    if (m == 0xDA || m == 0xD9 || length < 2) return std::nullopt;
    pos += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

// The first kListedBlocks blocks are listed by name; after that the name is dropped and only a
// count per kind is kept, kinds in the order they first overflow.
void PictureScan::add_block(std::string_view kind, std::string name, std::uint64_t size) {
  if (blocks.size() < kListedBlocks) {
    blocks.emplace_back(std::move(name), size);
    return;
  }
  auto it = std::find_if(more.begin(), more.end(), [&](const auto& m) { return m.first == kind; });
  if (it == more.end()) {
    more.emplace_back(std::string(kind), 1);
  } else {
    ++it->second;
  }
}

ByteReader::ByteReader(std::span<const std::uint8_t> bytes) : memory_(bytes), size_(bytes.size()) {}

ByteReader::ByteReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

// Returns null for a range past the end; an empty range gets a static byte so callers see
// non-null. For a file, the pointer stays valid only until a call that refills the window, e.g.
// window at 100 filled 4096, asked for 200 bytes at 4000: 4096-3900 = 196 < 200, so it rereads.
const std::uint8_t* ByteReader::at(std::uint64_t at, std::size_t n, std::size_t ahead) {
  static constexpr std::uint8_t kNothing = 0;
  if (at > size_ || size_ - at < n) return nullptr;
  if (n == 0) return &kNothing;
  if (fd_ < 0) return memory_.data() + at;
  if (window_ && at >= window_at_ && at - window_at_ <= filled_ && filled_ - (at - window_at_) >= n) {
    return window_.get() + (at - window_at_);
  }
  // Reads max(n, ahead) bytes, clipped at the file's end, so read-ahead shrinks near the end.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, ahead), size_ - at));
  if (want > capacity_) {
    // Default-initialised: nothing is zero-filled that the read fills anyway.
    window_.reset(new std::uint8_t[want]);
    capacity_ = want;
  }
  // Cleared first so a failed read leaves no window claiming stale bytes.
  filled_ = 0;
  if (!read_exact(fd_, window_.get(), want, at)) return nullptr;
  window_at_ = at;
  filled_ = want;
  return window_.get();
}

// Copies above kWindow are read straight into the string, so the window never grows to an image's
// size.
std::optional<std::string> ByteReader::copy(std::uint64_t at, std::size_t n) {
  if (at > size_ || size_ - at < n) return std::nullopt;
  if (n == 0) return std::string();
  if (fd_ < 0) return std::string(reinterpret_cast<const char*>(memory_.data() + at), n);
  if (n <= kWindow) {
    const std::uint8_t* p = this->at(at, n);
    if (!p) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  std::string out;
  bool ok = true;
  // The callback always reports n bytes; on a failed read the string is discarded below.
  out.resize_and_overwrite(n, [&](char* d, std::size_t) {
    ok = read_exact(fd_, reinterpret_cast<std::uint8_t*>(d), n, at);
    return n;
  });
  if (!ok) return std::nullopt;
  return out;
}

// Gives none for an empty file or an unrecognised kind; a recognised kind whose walk fails gives
// the error instead.
std::optional<std::expected<PictureScan, std::string>> scan_picture(ByteReader& in) {
  const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), 16));
  const std::uint8_t* h = head ? in.at(0, head) : nullptr;
  if (!h) return std::nullopt;
  const auto kind = sniff_picture({h, head});
  if (!kind) return std::nullopt;
  switch (*kind) {
    case PictureKind::Jpeg: return scan_jpeg(in);
    case PictureKind::Png: return scan_png(in);
    case PictureKind::Webp: return scan_webp(in);
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> scan_header_size(ByteReader& in) {
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), 64));
  const std::uint8_t* h = first ? in.at(0, first) : nullptr;
  if (!h) return std::nullopt;
  if (first >= 4 && h[0] == 0xFF && h[1] == 0xD8) return jpeg_frame_size(in);
  const bool png = first >= 8 && std::memcmp(h, kPngSignature.data(), 8) == 0;
  const bool webp = first >= 12 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0;
  const bool gif = first >= 6 && (std::memcmp(h, "GIF87a", 6) == 0 || std::memcmp(h, "GIF89a", 6) == 0);
  const bool bmp = first >= 2 && h[0] == 'B' && h[1] == 'M';
  const bool qoi = first >= 4 && std::memcmp(h, "qoif", 4) == 0;
  // These need no more than their first bytes; the others (a TIFF's first IFD,
  // an icon's directory, Netpbm comments) get the first bytes a header may span.
  const std::uint64_t want = png || webp || gif || bmp || qoi ? 64 : kHeaderBytes;
  const std::size_t n = static_cast<std::size_t>(std::min(in.size(), want));
  // `ahead` equals n so the whole span arrives in one read and stays in one window.
  const std::uint8_t* all = in.at(0, n, n);
  if (!all) return std::nullopt;
  return picture_header_size({all, n});
}

}  // namespace pellucora_metadata
