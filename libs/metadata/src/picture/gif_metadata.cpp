// Walking a GIF's blocks: each extension and image is passed by its
// sub-blocks' lengths, so that a kept block is copied exactly as it was.
#include "picture/gif_metadata.hpp"

#include <cstring>

#include "picture/block_choice.hpp"
#include "picture/exif_bytes.hpp"
#include "pellucora/platform/text.hpp"
#include "picture/xmp_edit.hpp"

namespace pellucora_metadata {

namespace {

constexpr std::string_view kXmpApplication = "XMP DataXMP";
constexpr std::string_view kApplicationBlocks = "application blocks";
// XMP in a GIF ends with 257 bytes (1, then 255 down to 0) that make any walk
// of sub-blocks land on the extension's closing zero.
constexpr std::size_t kXmpTrailer = 258;

struct GifBlock {
  enum class Kind : std::uint8_t { Comment, Metadata, Other };
  Kind kind = Kind::Other;
  std::uint64_t start = 0, end = 0;
  std::string name;  // Metadata: "XMP" or the application's identifier
};

// The application extensions a viewer needs: the loop count and the colour profile.
bool rendering_application(std::string_view id) {
  return id == "NETSCAPE2.0" || id == "ANIMEXTS1.0" || id.starts_with("ICCRGBG1");
}

// Passes the sub-blocks starting at `pos`, up to and including the closing zero.
std::expected<std::uint64_t, std::string> skip_sub_blocks(ByteReader& in, std::uint64_t pos) {
  for (;;) {
    const std::uint8_t* n = in.at(pos, 1);
    if (!n) return std::unexpected(std::string("truncated GIF block"));
    pos += 1 + std::uint64_t(*n);
    if (*n == 0) return pos;
  }
}

// Calls `visit` for each block after the header (and its colour table), the
// trailer excluded; returns where the trailer's byte lies.
template <class Visit>
std::expected<std::uint64_t, std::string> walk_gif(ByteReader& in, Visit&& visit) {
  const std::uint8_t* head = in.at(0, 13);
  if (!head) return std::unexpected(std::string("truncated GIF header"));
  std::uint64_t pos = 13;
  if (head[10] & 0x80) pos += 3ull << ((head[10] & 7) + 1);
  for (;;) {
    const std::uint8_t* b = in.at(pos, 1);
    if (!b) return std::unexpected(std::string("truncated GIF: no trailer"));
    GifBlock block;
    block.start = pos;
    if (*b == 0x3B) return pos;
    if (*b == 0x2C) {
      const std::uint8_t* d = in.at(pos, 10);
      if (!d) return std::unexpected(std::string("truncated GIF image"));
      std::uint64_t at = pos + 10;
      if (d[9] & 0x80) at += 3ull << ((d[9] & 7) + 1);
      ++at;  // the LZW code size
      if (at > in.size()) return std::unexpected(std::string("truncated GIF image"));
      auto end = skip_sub_blocks(in, at);
      if (!end) return std::unexpected(end.error());
      block.end = *end;
    } else if (*b == 0x21) {
      const std::uint8_t* label = in.at(pos + 1, 1);
      if (!label) return std::unexpected(std::string("truncated GIF extension"));
      if (*label == 0xFE) {
        block.kind = GifBlock::Kind::Comment;
        block.name = "Comment";
      } else if (*label == 0xFF) {
        const std::uint8_t* id = in.at(pos + 2, 12);
        if (id && id[0] == 11) {
          const std::string_view identifier(reinterpret_cast<const char*>(id + 1), 11);
          if (!rendering_application(identifier)) {
            block.kind = GifBlock::Kind::Metadata;
            block.name = identifier == kXmpApplication ? "XMP" : pellucora_platform::lossy_utf8(identifier);
          }
        }
      }
      auto end = skip_sub_blocks(in, pos + 2);
      if (!end) return std::unexpected(end.error());
      block.end = *end;
    } else {
      return std::unexpected(std::string("invalid GIF block"));
    }
    if (block.end > in.size()) return std::unexpected(std::string("truncated GIF block"));
    visit(block);
    pos = block.end;
  }
}

std::string_view kind_of(const GifBlock& b) {
  if (b.kind == GifBlock::Kind::Comment) return kCommentBlocks;
  return b.name == "XMP" ? kXmpBlocks : kApplicationBlocks;
}

// The GIF's XMP extension without the GPS position; none when it is not laid
// out as XMP in a GIF is (the packet, then the trailer).
std::optional<std::string> gif_xmp_without_camera(ByteReader& in, const GifBlock& b) {
  const std::uint64_t packet_at = b.start + 14;
  if (b.end - b.start < 14 + kXmpTrailer) return std::nullopt;
  auto bytes = in.copy(packet_at, static_cast<std::size_t>(b.end - packet_at));
  if (!bytes) return std::nullopt;
  const std::string_view all(*bytes);
  const std::string_view trailer = all.substr(all.size() - kXmpTrailer);
  if (static_cast<std::uint8_t>(trailer[0]) != 1 || trailer.back() != 0) return std::nullopt;
  for (std::size_t i = 0; i < 256; ++i) {
    if (static_cast<std::uint8_t>(trailer[1 + i]) != 255 - i) return std::nullopt;
  }
  auto packet = xmp_without_camera(all.substr(0, all.size() - kXmpTrailer));
  if (!packet) return std::nullopt;
  std::string out;
  if (auto head = in.copy(b.start, 14)) out = *head;
  else return std::nullopt;
  return out + *packet + std::string(trailer);
}

bool copy_range(ByteReader& in, std::uint64_t at, std::uint64_t end,
                const std::function<bool(std::string_view)>& sink) {
  constexpr std::size_t kPiece = 1 << 20;
  while (at < end) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, kPiece));
    const std::uint8_t* p = in.at(at, n, n);
    if (!p || !sink(std::string_view(reinterpret_cast<const char*>(p), n))) return false;
    at += n;
  }
  return true;
}

}  // namespace

bool gif_signature(ByteReader& in) {
  const std::uint8_t* h = in.size() >= 6 ? in.at(0, 6) : nullptr;
  return h && (std::memcmp(h, "GIF87a", 6) == 0 || std::memcmp(h, "GIF89a", 6) == 0);
}

std::expected<PictureScan, std::string> scan_gif(ByteReader& in) {
  if (!gif_signature(in)) return std::unexpected(std::string("not a GIF file"));
  PictureScan scan;
  auto walked = walk_gif(in, [&](const GifBlock& b) {
    if (b.kind != GifBlock::Kind::Other) scan.add_block(kind_of(b), b.name, b.end - b.start);
  });
  if (!walked) return std::unexpected(walked.error());
  return scan;
}

std::expected<void, std::string> rewrite_gif(const MetadataReport& report, ByteReader& in,
                                             const std::function<bool(std::string_view)>& sink) {
  if (!gif_signature(in)) return std::unexpected(std::string("not a GIF file"));
  BlockChoice blocks(report.entries);
  std::uint64_t copied = 0;  // everything before this is written or left out
  bool ok = true;
  std::string failure;
  auto walked = walk_gif(in, [&](const GifBlock& b) {
    if (!ok || b.kind == GifBlock::Kind::Other) return;
    const MetadataEntry* e = blocks.next(kind_of(b), b.name);
    std::optional<std::string> replaced;
    bool keep = e != nullptr;
    if (e && e->without_camera && b.name == "XMP") {
      replaced = gif_xmp_without_camera(in, b);
      // A packet that cannot be rewritten goes whole rather than keep a position.
      keep = replaced.has_value();
    }
    if (keep && !replaced) return;  // copied with its neighbours
    ok = copy_range(in, copied, b.start, sink) && (!replaced || sink(*replaced));
    copied = b.end;
  });
  if (!walked) return std::unexpected(walked.error());
  if (!ok) return std::unexpected(std::string());
  // The trailer; what follows it goes with the rest of what strip removes.
  const std::uint64_t end = report.drop_unlisted ? *walked + 1 : in.size();
  if (!copy_range(in, copied, end, sink)) return std::unexpected(std::string());
  return {};
}

}  // namespace pellucora_metadata
