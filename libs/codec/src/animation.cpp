/*
 * Rewrites and measures animated PNG, GIF and WebP files at the byte level, outside FFmpeg. PNG
 * chunks are listed by `png_chunks` (lengths and CRCs checked) or by a looser walk in
 * `apng_damage_of`. `narrow_animation` rebuilds a 16-bit APNG chunk by chunk, inflating,
 * unfiltering, narrowing and deflating each frame again, with one pair of libdeflate states for
 * the whole file. The timing readers copy FFmpeg's delay rules, and the WebP helpers walk RIFF
 * chunks to patch the last frame's duration or insert an ICCP chunk. Each public function first
 * reads the whole file into memory, and the writers replace their output through `write_file`.
 */
#include "pellucora/codec/animation.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "formats.hpp"
#include "pellucora/platform/io.hpp"

namespace pellucora_codec {
namespace {

using ByteVector = std::vector<std::uint8_t>;

// As the decoder's memory limit: a frame claiming more is left to FFmpeg as it is.
constexpr std::uint64_t kLargestFrame = 512ull << 20;

// Big-endian 32-bit value of four bytes; the caller makes sure the four bytes exist.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// Appends the value most significant byte first, as PNG stores lengths and sequence numbers.
void put_be32(ByteVector& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Appends a whole PNG chunk: length, type, body, then the CRC over type and body only (`start`
// marks the type), which is what PNG's CRC covers.
void put_chunk(ByteVector& out, const char* type, const std::uint8_t* body, std::size_t size) {
  put_be32(out, static_cast<std::uint32_t>(size));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body, body + size);
  put_be32(out, libdeflate_crc32(0, out.data() + start, size + 4));
}

// Points into the file's buffer: valid only while that buffer lives. `type` is the four type bytes
// and `body` follows them.
struct Chunk {
  const std::uint8_t* type;
  const std::uint8_t* body;
  std::uint32_t size;
  bool is(const char* name) const { return std::memcmp(type, name, 4) == 0; }
};

// The chunks after the signature, checked for length and CRC; nothing when any is damaged.
std::optional<std::vector<Chunk>> png_chunks(std::span<const std::uint8_t> data) {
  if (data.size() < 8 || std::memcmp(data.data(), "\x89PNG\r\n\x1a\n", 8) != 0) return std::nullopt;
  std::vector<Chunk> chunks;
  std::size_t at = 8;
  // Each chunk needs 12 bytes besides its body (length, type, CRC); a tail shorter than that is
  // ignored, not counted as damage.
  while (at + 12 <= data.size()) {
    const std::uint32_t size = be32(data.data() + at);
    // Written as a subtraction so that a huge length cannot overflow; the loop condition keeps
    // `data.size() - at - 12` from going below zero.
    if (size > data.size() - at - 12) return std::nullopt;
    const std::uint8_t* type = data.data() + at + 4;
    if (libdeflate_crc32(0, type, size + 4) != be32(type + 4 + size)) return std::nullopt;
    chunks.push_back({type, type + 4, size});
    at += 12 + std::size_t{size};
    // Chunks after IEND are not read.
    if (chunks.back().is("IEND")) break;
  }
  return chunks;
}

struct Layout {
  // The colour type of the file; `out_colour` gives the 8-bit file's type.
  unsigned colour = 0;    // the PNG colour type: 0 grey, 2 RGB, 4 grey and alpha, 6 RGBA
  unsigned channels = 0;  // of the 16-bit samples
  bool keyed = false;     // a tRNS colour key, turned into alpha
  std::uint16_t key[3] = {};
  unsigned out_channels() const { return channels + (keyed ? 1 : 0); }
  // A keyed file gains alpha: grey (0) becomes grey and alpha (4), RGB (2) becomes RGBA (6).
  unsigned out_colour() const { return keyed ? colour + 4 : colour; }
};

// Rounds to the nearest 8-bit value: 65535 gives 255, 128 gives (32640 + 32767) / 65535 = 0 and
// 129 gives 1. The product fits easily in 32 bits.
std::uint8_t narrow(unsigned v) { return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u); }

// Adam7: each pass's first column and row, and its steps across and down.
constexpr std::uint32_t kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// The sub-pictures a frame's data holds, in order: the frame itself, or its
// seven interlace passes (an empty pass has no rows at all).
std::vector<std::pair<std::uint32_t, std::uint32_t>> frame_passes(std::uint32_t width, std::uint32_t height,
                                                                  bool interlaced) {
  if (!interlaced) return {{width, height}};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& p : kAdam7) {
    // Columns of a pass, rounded up: for width 10, pass 1 (from 0, step 8) has (10 + 7) / 8 = 2,
    // and pass 2 (from 4, step 8) has (6 + 7) / 8 = 1.
    const std::uint32_t w = width > p[0] ? (width - p[0] + p[2] - 1) / p[2] : 0;
    const std::uint32_t h = height > p[1] ? (height - p[1] + p[3] - 1) / p[3] : 0;
    // An empty pass is left out, as PNG stores no filter bytes for it.
    if (w > 0 && h > 0) out.emplace_back(w, h);
  }
  return out;
}

// The bytes a frame's data inflates to: each row of each pass with its filter byte.
std::uint64_t frame_data_bytes(std::uint32_t width, std::uint32_t height, bool interlaced, unsigned pixel_bits) {
  // Example: an RGB frame at 16 bits (48 bits a pixel), 3 wide, needs 1 + 18 = 19 bytes a row.
  std::uint64_t total = 0;
  for (const auto& [w, h] : frame_passes(width, height, interlaced))
    total += std::uint64_t{h} * (1 + (std::uint64_t{w} * pixel_bits + 7) / 8);
  return total;
}

// One frame's zlib data at 16 bits into 8-bit rows, filter type 0, compressed again;
// an interlaced frame pass by pass, staying interlaced.
std::optional<ByteVector> narrow_frame(const ByteVector& zdata, std::uint32_t width, std::uint32_t height,
                                       bool interlaced, const Layout& layout, libdeflate_decompressor* inflater,
                                       libdeflate_compressor* deflater) {
  // Bytes per pixel at 16 bits a sample, also the distance `png_unfilter_row` reaches back to.
  const unsigned bpp = layout.channels * 2;
  const std::uint64_t raw_size = frame_data_bytes(width, height, interlaced, bpp * 8);
  // A frame of zero size is refused, and `kLargestFrame` caps what is allocated for the raw rows.
  if (width == 0 || height == 0 || raw_size > kLargestFrame) return std::nullopt;
  // Deflate packs at most about 1032 bytes into one: a frame claiming more than
  // its data can hold is damaged, and nothing is set aside for it.
  if (raw_size / 1032 > zdata.size()) return std::nullopt;
  ByteVector raw(raw_size);
  std::size_t got = 0;
  // The data must inflate to exactly the computed size; more or less refuses the whole file.
  if (libdeflate_zlib_decompress(inflater, zdata.data(), zdata.size(), raw.data(), raw.size(), &got) !=
          LIBDEFLATE_SUCCESS ||
      got != raw.size())
    return std::nullopt;
  // The 8-bit rows with their filter bytes, one more channel when the key becomes alpha.
  ByteVector rows(frame_data_bytes(width, height, interlaced, layout.out_channels() * 8));
  std::uint8_t* out = rows.data();
  std::uint8_t* row = raw.data();
  for (const auto& [w, h] : frame_passes(width, height, interlaced)) {
    const std::size_t stride = std::size_t{w} * bpp;
    // The row before the first of each pass counts as all zeros for unfiltering.
    const ByteVector zeros(stride, 0);
    const std::uint8_t* prev = zeros.data();
    for (std::uint32_t y = 0; y < h; ++y, row += stride + 1) {
      // Unfilters in place; `prev` already holds the unfiltered row above. A false result refuses
      // the file.
      if (!detail::png_unfilter_row(row[0], row + 1, prev, stride, bpp)) return std::nullopt;
      *out++ = 0;
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* px = row + 1 + std::size_t{x} * bpp;
        // A pixel is the key only when every channel equals the key's 16-bit value, compared
        // before narrowing.
        bool is_key = layout.keyed;
        for (unsigned c = 0; c < layout.channels; ++c) {
          const std::uint16_t v = be16(px + 2 * c);
          is_key = is_key && v == layout.key[c];
          *out++ = narrow(v);
        }
        // The key colour becomes fully transparent and every other pixel fully opaque.
        if (layout.keyed) *out++ = is_key ? 0 : 255;
      }
      // The unfiltered row stays in `raw`, so the next row can use it as the row above.
      prev = row + 1;
    }
  }
  // Room for the worst case; a return of 0 means the compressor failed.
  ByteVector packed(libdeflate_zlib_compress_bound(deflater, rows.size()));
  const std::size_t n = libdeflate_zlib_compress(deflater, rows.data(), rows.size(), packed.data(), packed.size());
  if (n == 0) return std::nullopt;
  packed.resize(n);
  return packed;
}

// Owns one decompressor and one compressor (level 6) for the length of one `narrow_animation`
// call; either may be null when allocation fails, which the caller checks.
struct Codecs {
  libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
  libdeflate_compressor* deflater = libdeflate_alloc_compressor(6);
  ~Codecs() {
    if (inflater) libdeflate_free_decompressor(inflater);
    if (deflater) libdeflate_free_compressor(deflater);
  }
};

std::optional<ByteVector> narrow_animation(std::span<const std::uint8_t> data) {
  auto chunks = png_chunks(data);
  // The file must start with an IHDR of at least 13 bytes; a damaged chunk anywhere refuses it.
  if (!chunks || chunks->empty() || !chunks->front().is("IHDR") || chunks->front().size < 13) return std::nullopt;
  const std::uint8_t* ihdr = chunks->front().body;
  const std::uint32_t width = be32(ihdr), height = be32(ihdr + 4);
  Layout layout;
  layout.colour = ihdr[9];
  // Only 16-bit depth and interlace method 0 or 1 go on; anything else returns nothing.
  if (ihdr[8] != 16 || ihdr[12] > 1) return std::nullopt;
  const bool interlaced = ihdr[12] == 1;
  // Palette files never have 16-bit samples, so the default refuses them along with unknown types.
  switch (layout.colour) {
    case 0: layout.channels = 1; break;
    case 2: layout.channels = 3; break;
    case 4: layout.channels = 2; break;
    case 6: layout.channels = 4; break;
    default: return std::nullopt;
  }
  bool animated = false;
  for (const Chunk& c : *chunks) {
    animated = animated || c.is("acTL");
    // A colour key exists only for grey and RGB and needs 2 bytes a channel; a later tRNS
    // overrides an earlier one.
    if (c.is("tRNS") && (layout.colour == 0 || layout.colour == 2) && c.size >= layout.channels * 2) {
      layout.keyed = true;
      for (unsigned i = 0; i < layout.channels; ++i) layout.key[i] = be16(c.body + 2 * i);
    }
  }
  // A PNG without acTL is a still one and is left alone.
  if (!animated) return std::nullopt;
  Codecs codecs;
  if (!codecs.inflater || !codecs.deflater) return std::nullopt;

  // The output starts with the source's 8-byte signature.
  ByteVector out(data.begin(), data.begin() + 8);
  std::uint8_t header[13];
  std::memcpy(header, ihdr, 13);
  // Depth becomes 8; width, height and the other fields are kept.
  header[8] = 8;
  header[9] = static_cast<std::uint8_t>(layout.out_colour());
  put_chunk(out, "IHDR", header, 13);
  // fcTL and fdAT share one sequence; merging several fdAT chunks into one changes the count, so
  // every number is written anew from 0.
  std::uint32_t sequence = 0;
  std::uint32_t frame_w = width, frame_h = height;
  // Starts at 1: the IHDR is already written.
  for (std::size_t i = 1; i < chunks->size();) {
    const Chunk& c = (*chunks)[i];
    // Samples of 16 bits that mean nothing at 8, and the key now in the alpha.
    if (c.is("sBIT") || c.is("bKGD") || c.is("tRNS")) {
      ++i;
      continue;
    }
    if (c.is("fcTL")) {
      if (c.size < 26) return std::nullopt;
      frame_w = be32(c.body + 4);
      frame_h = be32(c.body + 8);
      // The frame may not be larger than the picture; the size decides how its data is narrowed.
      if (frame_w > width || frame_h > height) return std::nullopt;
      // A copy, so the sequence number can be rewritten without touching the source.
      ByteVector body(c.body, c.body + c.size);
      body[0] = static_cast<std::uint8_t>(sequence >> 24), body[1] = static_cast<std::uint8_t>(sequence >> 16);
      body[2] = static_cast<std::uint8_t>(sequence >> 8), body[3] = static_cast<std::uint8_t>(sequence);
      ++sequence;
      put_chunk(out, "fcTL", body.data(), body.size());
      ++i;
      continue;
    }
    if (c.is("IDAT") || c.is("fdAT")) {
      // A frame's data may be cut into several chunks of its kind in a row.
      const bool still = c.is("IDAT");
      const char* kind = still ? "IDAT" : "fdAT";
      ByteVector zdata;
      // Consecutive chunks of the same kind are joined into one zlib stream, skipping each fdAT's
      // 4-byte sequence number.
      for (; i < chunks->size() && (*chunks)[i].is(kind); ++i) {
        const Chunk& part = (*chunks)[i];
        const std::size_t skip = still ? 0 : 4;
        if (part.size < skip) return std::nullopt;
        zdata.insert(zdata.end(), part.body + skip, part.body + part.size);
      }
      auto packed = still ? narrow_frame(zdata, width, height, interlaced, layout, codecs.inflater, codecs.deflater)
                          : narrow_frame(zdata, frame_w, frame_h, interlaced, layout, codecs.inflater, codecs.deflater);
      if (!packed) return std::nullopt;
      // The new fdAT gets the next sequence number before its data, and the whole frame goes into
      // one chunk.
      if (!still) {
        ByteVector body;
        put_be32(body, sequence++);
        body.insert(body.end(), packed->begin(), packed->end());
        packed = std::move(body);
      }
      put_chunk(out, kind, packed->data(), packed->size());
      // No `++i`: the joining loop has already passed the frame's chunks.
      continue;
    }
    // Every other chunk, IEND included, is copied with its body unchanged.
    const char type[4] = {char(c.type[0]), char(c.type[1]), char(c.type[2]), char(c.type[3])};
    put_chunk(out, type, c.body, c.size);
    ++i;
  }
  return out;
}

// How many bytes a zlib stream inflates to, read through a small window so a
// large frame never sits whole in memory; none when the stream is broken or ends early.
std::optional<std::uint64_t> inflated_size(const std::vector<std::span<const std::uint8_t>>& pieces,
                                           std::uint64_t enough) {
  // Counts inflated bytes in a 64 KiB window on the stack, so the frame is never held whole, and
  // stops once `enough` is reached.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::uint8_t window[1 << 16];
  std::uint64_t total = 0;
  bool broken = false, ended = false;
  for (std::size_t i = 0; i < pieces.size() && !broken && !ended && total < enough; ++i) {
    z.next_in = const_cast<std::uint8_t*>(pieces[i].data());
    z.avail_in = static_cast<uInt>(pieces[i].size());
    do {
      z.next_out = window;
      z.avail_out = sizeof window;
      const int rc = inflate(&z, Z_NO_FLUSH);
      // Counts what this step produced before looking at the result code.
      total += sizeof window - z.avail_out;
      // The loop goes on while input remains or the window was filled (more output may be
      // waiting).
      if (rc == Z_STREAM_END) ended = true;
      else if (rc == Z_BUF_ERROR) break;  // all of this piece is taken: on to the next
      else if (rc != Z_OK) broken = true;
    } while (!broken && !ended && total < enough && (z.avail_in > 0 || z.avail_out == 0));
  }
  inflateEnd(&z);
  // A stream that merely ends early gives its smaller total; only a broken stream gives nothing.
  if (broken) return std::nullopt;
  return total;
}

std::optional<std::string> apng_damage_of(std::span<const std::uint8_t> data) {
  // A non-PNG file gives nothing, not a damage message.
  if (data.size() < 8 || std::memcmp(data.data(), "\x89PNG\r\n\x1a\n", 8) != 0) return std::nullopt;
  // The chunks as FFmpeg's reader meets them; checksums are left to it.
  std::vector<Chunk> chunks;
  for (std::size_t at = 8; at < data.size();) {
    // A chunk whose length passes the end of the file is damage. CRCs are not checked here.
    if (data.size() - at < 12 || be32(data.data() + at) > data.size() - at - 12)
      return std::string("the file ends inside a chunk");
    const std::uint32_t size = be32(data.data() + at);
    chunks.push_back({data.data() + at + 4, data.data() + at + 8, size});
    at += 12 + std::size_t{size};
    if (chunks.back().is("IEND")) break;
  }
  // Without a proper IHDR the file is not judged at all.
  if (chunks.empty() || !chunks.front().is("IHDR") || chunks.front().size < 13) return std::nullopt;
  const std::uint8_t* ihdr = chunks.front().body;
  const std::uint32_t width = be32(ihdr), height = be32(ihdr + 4);
  const unsigned depth = ihdr[8], colour = ihdr[9];
  const bool interlaced = ihdr[12] == 1;
  unsigned samples = 0;
  switch (colour) {
    case 0:
    // A palette picture has one sample (the index) a pixel.
    case 3: samples = 1; break;
    case 2: samples = 3; break;
    case 4: samples = 2; break;
    case 6: samples = 4; break;
    default: return std::nullopt;
  }
  // Example: RGBA at 8 bits gives 32 bits a pixel, and grey at 1 bit gives 1.
  const unsigned pixel_bits = samples * depth;
  int frame = 0;
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    if (!chunks[i].is("fcTL")) continue;
    ++frame;
    const Chunk& control = chunks[i];
    if (control.size < 26) return fmt::format("frame {} has a damaged frame control", frame);
    const std::uint32_t w = be32(control.body + 4), h = be32(control.body + 8);
    const std::uint32_t x = be32(control.body + 12), y = be32(control.body + 16);
    // `x` and `y` are bounded first, so `width - x` and `height - y` cannot wrap.
    if (w == 0 || h == 0 || x > width || y > height || w > width - x || h > height - y)
      return fmt::format("frame {} lies outside the picture", frame);
    // Its data: the IDAT chunks when the control comes before them, else the
    // fdAT chunks up to the next frame.
    std::vector<std::span<const std::uint8_t>> pieces;
    std::size_t j = i + 1;
    // A frame's data is everything up to the next fcTL or IEND, whether IDAT or fdAT.
    for (; j < chunks.size() && !chunks[j].is("fcTL") && !chunks[j].is("IEND"); ++j) {
      if (chunks[j].is("IDAT")) pieces.emplace_back(chunks[j].body, chunks[j].size);
      // An fdAT of 4 bytes or fewer holds only its sequence number and adds nothing.
      if (chunks[j].is("fdAT") && chunks[j].size > 4) pieces.emplace_back(chunks[j].body + 4, chunks[j].size - 4);
    }
    if (pieces.empty()) return fmt::format("frame {} has no picture data", frame);
    const std::uint64_t needed = frame_data_bytes(w, h, interlaced, pixel_bits);
    // `needed` is also the stopping point, so surplus data is never inflated and never flagged.
    const auto got = inflated_size(pieces, needed);
    if (!got || *got < needed) return fmt::format("the picture data of frame {} is cut short", frame);
    // Continues from the chunk that ended this frame's data.
    i = j - 1;
  }
  return std::nullopt;
}

// One pass of a GIF: total delay in milliseconds, the number of pictures and whether they differ.
struct GifTiming {
  std::uint64_t total_ms = 0;
  std::uint32_t frames = 0;
  // Whether a frame's stored picture (its place, palette and data) differs from the first's.
  bool distinct = false;
};

// A frame's stored picture, told apart from another's by its checksum.
std::uint32_t frame_sum(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
  // CRC-32 used as a checksum; passing the previous value extends it over more bytes.
  return libdeflate_crc32(sum, bytes.data(), bytes.size());
}

// The delays of a GIF's frames as FFmpeg's reader takes them: under 2 hundredths a frame lasts 10.
std::optional<GifTiming> gif_timing(std::span<const std::uint8_t> b) {
  // Needs "GIF8" and the 13-byte header (signature and logical screen descriptor).
  if (b.size() < 13 || std::memcmp(b.data(), "GIF8", 4) != 0) return std::nullopt;
  std::size_t at = 13;
  // A global colour table of 3 * 2^(n + 1) bytes: n = 7 gives 768.
  if (b[10] & 0x80) at += 3 * (std::size_t{2} << (b[10] & 7));
  // Sub-blocks are a length byte then its data, until a zero length; it may step past the end,
  // which the callers' bounds catch.
  auto skip_sub_blocks = [&] {
    while (at < b.size()) {
      const std::size_t n = b[at++];
      if (n == 0) return;
      at += n;
    }
  };
  std::uint64_t total = 0, frames = 0;
  unsigned delay = 0;
  std::uint32_t first = 0;
  bool distinct = false;
  while (at < b.size()) {
    const std::uint8_t block = b[at++];
    if (block == 0x21 && at < b.size()) {
      const std::uint8_t label = b[at++];
      // A graphic control extension with a block size of at least 4 holds the delay,
      // little-endian, in hundredths of a second.
      if (label == 0xF9 && at + 5 < b.size() && b[at] >= 4) delay = b[at + 2] | (b[at + 3] << 8);
      skip_sub_blocks();
    } else if (block == 0x2C && at + 9 <= b.size()) {
      const std::size_t start = at;
      const std::uint8_t flags = b[at + 8];
      at += 9;
      if (flags & 0x80) at += 3 * (std::size_t{2} << (flags & 7));
      ++at;  // the LZW code size
      skip_sub_blocks();
      // The checksum covers descriptor, local colour table, LZW size and data; `min` clamps it
      // when the skip ran past the end.
      const std::uint32_t sum = frame_sum(0, b.subspan(start, std::min(at, b.size()) - start));
      if (frames == 0) first = sum;
      distinct = distinct || sum != first;
      // A delay under 2 hundredths counts as 10 (100 ms); otherwise 5 hundredths give 50 ms.
      total += (delay < 2 ? 10 : delay) * 10ull;
      ++frames;
      // Reset, so a picture without its own control extension counts as delay 0, that is 100 ms.
      delay = 0;
    } else {
      // The trailer (0x3B) or any unknown byte ends the walk.
      break;
    }
  }
  if (frames == 0) return std::nullopt;
  // Files with more frames than fit in 32 bits report the maximum.
  return GifTiming{total, static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, UINT32_MAX)), distinct};
}

std::optional<std::uint64_t> gif_length_ms(std::span<const std::uint8_t> b) {
  if (auto timing = gif_timing(b)) return timing->total_ms;
  return std::nullopt;
}

// The frame controls' delays as FFmpeg's APNG reader takes them: no denominator is 100, and a
// frame shorter than a fifteenth of a second (or of no delay) lasts a fifteenth.
std::optional<std::uint64_t> apng_length_ms(std::span<const std::uint8_t> b) {
  // Needs chunks that all pass their CRC; a damaged PNG gives nothing.
  auto chunks = png_chunks(b);
  if (!chunks) return std::nullopt;
  double total = 0;
  int frames = 0;
  for (const Chunk& c : *chunks) {
    if (!c.is("fcTL") || c.size < 26) continue;
    // The delay's numerator and denominator in the fcTL body.
    unsigned num = be16(c.body + 20), den = be16(c.body + 22);
    if (den == 0) den = 100;
    // Example: 1/100 gives 100 / 1 = 100 > 15, so it becomes 1/15 (66.7 ms); 1/10 gives 10, which
    // stays 100 ms.
    if (num == 0 || den / num > 15) num = 1, den = 15;
    total += 1000.0 * num / den;
    ++frames;
  }
  // Fewer than two frame controls is not counted as an animation.
  if (frames < 2) return std::nullopt;
  // Rounded to the nearest millisecond.
  return static_cast<std::uint64_t>(total + 0.5);
}

// RIFF stores its sizes and WebP its frame fields little-endian.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint32_t le24(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

// Creates or truncates the file (mode 0666 before the umask) and writes all of it.
CodecResult<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  pellucora_platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(CodecError::io(std::error_code(errno, std::generic_category())));
  if (auto ec = pellucora_platform::write_all(fd.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()}))
    return std::unexpected(CodecError::io(ec));
  // `release` keeps the descriptor from being closed twice, and a failing close is reported
  // because writes may fail only there.
  if (::close(fd.release()) != 0)
    return std::unexpected(CodecError::io(std::error_code(errno, std::generic_category())));
  return {};
}

}  // namespace

// A read error is an error; a file that is no 16-bit APNG, or one that fails to narrow, is `false`
// and `out` is not touched.
CodecResult<bool> write_eight_bit_animation(const std::filesystem::path& in, const std::filesystem::path& out) {
  auto data = pellucora_platform::read_file_bytes(in);
  if (!data) return std::unexpected(CodecError::io(data.error().code));
  auto narrowed = narrow_animation(*data);
  if (!narrowed) return false;
  if (auto written = write_file(out, *narrowed); !written) return std::unexpected(written.error());
  return true;
}

// An unreadable file gives nothing, never a damage message.
std::optional<std::string> apng_damage(const std::filesystem::path& path) {
  auto data = pellucora_platform::read_file_bytes(path);
  if (!data) return std::nullopt;
  auto damage = apng_damage_of(*data);
  if (!damage) return std::nullopt;
  return "the animation is damaged: " + *damage;
}

// GIF is tried first, then APNG; a WebP gets nothing.
std::optional<std::uint64_t> animation_length_ms(const std::filesystem::path& path) {
  auto data = pellucora_platform::read_file_bytes(path);
  if (!data) return std::nullopt;
  if (auto gif = gif_length_ms(*data)) return gif;
  return apng_length_ms(*data);
}

std::optional<AnimationFrames> animation_frames(const std::filesystem::path& path) {
  auto data = pellucora_platform::read_file_bytes(path);
  if (!data) return std::nullopt;
  const auto& b = *data;
  // Each frame's checksum runs over its place and size, how it is laid over the one
  // before, and its data (not its delay).
  std::vector<std::uint32_t> sums;
  // True when any frame's checksum differs from the first; no frames give false.
  const auto distinct = [&] { return std::any_of(sums.begin(), sums.end(), [&](auto s) { return s != sums[0]; }); };
  if (auto chunks = png_chunks(b)) {
    bool animated = false;
    for (const Chunk& c : *chunks) {
      animated = animated || c.is("acTL");
      if (c.is("fcTL") && c.size >= 26) {
        // From an fcTL: width, height, x and y (bytes 4 to 19), then dispose and blend (24 and
        // 25). The sequence number and delay are skipped.
        sums.push_back(frame_sum(0, {c.body + 4, 16}));
        sums.back() = frame_sum(sums.back(), {c.body + 24, 2});
      } else if (!sums.empty() && c.is("IDAT")) {
        // IDAT counts only once an fcTL exists; an IDAT before any frame control belongs to no
        // frame.
        sums.back() = frame_sum(sums.back(), {c.body, c.size});
      } else if (!sums.empty() && c.is("fdAT") && c.size >= 4) {
        sums.back() = frame_sum(sums.back(), {c.body + 4, c.size - 4});
      }
    }
    // A PNG with sound chunks but no acTL gives nothing, without trying the other formats.
    if (!animated) return std::nullopt;
    return AnimationFrames{PictureFormat::Png, static_cast<std::uint32_t>(sums.size()), distinct()};
  }
  if (auto gif = gif_timing(b)) return AnimationFrames{PictureFormat::Gif, gif->frames, gif->distinct};
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0) {
    for (std::size_t at = 12; at + 8 <= b.size();) {
      const std::uint64_t size = le32(b.data() + at + 4);
      // A chunk passing the end stops the walk; the frames found so far stand.
      if (size > b.size() - at - 8) break;
      // Its place and size (12 bytes), then past its delay, its flags and data.
      if (std::memcmp(b.data() + at, "ANMF", 4) == 0 && size >= 16)
        sums.push_back(frame_sum(frame_sum(0, {b.data() + at + 8, 12}), {b.data() + at + 23, size - 15}));
      // RIFF chunks are padded to an even size.
      at += 8 + size + (size & 1);
    }
    // A still WebP is one frame.
    return AnimationFrames{PictureFormat::Webp, std::max<std::uint32_t>(static_cast<std::uint32_t>(sums.size()), 1),
                           distinct()};
  }
  return std::nullopt;
}

CodecResult<bool> set_webp_animation_length(const std::filesystem::path& webp, std::uint64_t total_ms) {
  auto data = pellucora_platform::read_file_bytes(webp);
  if (!data) return std::unexpected(CodecError::io(data.error().code));
  auto& b = *data;
  // A file that is no WebP is `false`, not an error.
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WEBP", 4) != 0) return false;
  std::vector<std::size_t> durations;  // where each frame's 24-bit duration stands
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::uint64_t size = le32(b.data() + at + 4);
    if (size > b.size() - at - 8) break;
    // The duration stands 12 bytes into the ANMF payload, after the place and size.
    if (std::memcmp(b.data() + at, "ANMF", 4) == 0 && size >= 16) durations.push_back(at + 8 + 12);
    at += 8 + size + (size & 1);
  }
  if (durations.empty()) return false;
  std::uint64_t earlier = 0;
  // The sum of every duration but the last.
  for (std::size_t i = 0; i + 1 < durations.size(); ++i) earlier += le24(b.data() + durations[i]);
  if (total_ms <= earlier) return false;
  // Example: durations 100 and 100 before the last and `total_ms` 500 give 300; the field holds at
  // most 0xFFFFFF ms.
  const std::uint32_t last = static_cast<std::uint32_t>(std::min<std::uint64_t>(total_ms - earlier, 0xFFFFFF));
  // When the last frame already lasts that long, nothing is written.
  if (last == le24(b.data() + durations.back())) return false;
  // Written back little-endian, three bytes.
  for (int k = 0; k < 3; ++k) b[durations.back() + k] = static_cast<std::uint8_t>(last >> (8 * k));
  // The whole file is rewritten in place.
  if (auto written = write_file(webp, b); !written) return std::unexpected(written.error());
  return true;
}

CodecResult<bool> carry_animation_profile(const std::filesystem::path& png, const std::filesystem::path& webp) {
  auto source = pellucora_platform::read_file_bytes(png);
  if (!source) return std::unexpected(CodecError::io(source.error().code));
  auto chunks = png_chunks(*source);
  if (!chunks || chunks->empty() || !chunks->front().is("IHDR") || chunks->front().size < 13) return false;
  // Grey samples are not what an RGB profile describes, and WebP holds no grey.
  const unsigned colour = chunks->front().body[9];
  // Only RGB (2), palette (3) and RGBA (6) PNGs are taken.
  if (colour != 2 && colour != 3 && colour != 6) return false;
  detail::ByteVec profile;
  for (const Chunk& c : *chunks) {
    // A profile counts only before the picture data; a later iCCP replaces an earlier one.
    if (c.is("IDAT")) break;
    if (c.is("iCCP")) profile = detail::png_iccp_profile({c.body, c.size});
  }
  // An empty profile, or one `detail::rgb_profile` refuses, ends with `false` before the WebP is
  // read.
  if (!detail::rgb_profile(profile)) return false;
  auto data = pellucora_platform::read_file_bytes(webp);
  if (!data) return std::unexpected(CodecError::io(data.error().code));
  auto& b = *data;
  // An extended file (VP8X first), as every animation is, without a profile yet.
  if (b.size() < 30 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WEBPVP8X", 8) != 0 ||
      le32(b.data() + 16) != 10 || (b[20] & 0x20) != 0)
    return false;
  // An ICCP chunk: its type, its little-endian size, the profile, and a pad byte when the size is
  // odd.
  ByteVector chunk = {'I', 'C', 'C', 'P'};
  for (int k = 0; k < 4; ++k) chunk.push_back(static_cast<std::uint8_t>(profile.size() >> (8 * k)));
  chunk.insert(chunk.end(), profile.begin(), profile.end());
  if (profile.size() & 1) chunk.push_back(0);
  // The new RIFF size must still fit its 32-bit field.
  if (b.size() - 8 + chunk.size() > 0xFFFFFFF0u) return false;
  // The profile comes right after VP8X, before the animation's chunks.
  b.insert(b.begin() + 30, chunk.begin(), chunk.end());
  // Sets VP8X's ICC profile flag, the same bit tested as unset above.
  b[20] |= 0x20;
  // The RIFF size counts everything after its first 8 bytes.
  const auto riff = static_cast<std::uint32_t>(b.size() - 8);
  for (int k = 0; k < 4; ++k) b[4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(riff >> (8 * k));
  if (auto written = write_file(webp, b); !written) return std::unexpected(written.error());
  return true;
}

}  // namespace pellucora_codec
