// PNG writing without libpng: rows are filtered here and the whole filtered
// picture goes through one libdeflate pass, which compresses about three times
// faster than zlib's streaming deflate and a little smaller. The file is an
// ordinary non-interlaced PNG: IHDR, the IDAT data in chunks, IEND.
#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "formats.hpp"
#include "pellucora/codec/pixels.hpp"
#include "stoppable_work.hpp"

namespace pellucora_codec::detail {

namespace {

// libdeflate at level 4 compresses within 1 % of zlib's default level and
// several times faster.
constexpr int kLevel = 4;
// IDAT chunk size: any size up to 2^31 - 1 is valid; readers that stream
// (browsers, libpng) prefer moderate chunks.
constexpr std::size_t kChunk = 1u << 20;

void put32(ByteVec& out, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out.insert(out.end(), b, b + 4);
}

void put_chunk(ByteVec& out, const char (&type)[5], const std::uint8_t* data, std::size_t n) {
  put32(out, static_cast<std::uint32_t>(n));
  const std::size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  if (n) out.insert(out.end(), data, data + n);
  put32(out, libdeflate_crc32(0, out.data() + at, n + 4));
}


// |v| of a filtered byte read as signed.
inline unsigned magnitude(std::uint8_t v) {
  const unsigned u = v;
  return u < 128 ? u : 256 - u;
}

// The Paeth predictor without branches, so the measuring loop vectorises.
inline int paeth_pred(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  const int ab = pa <= pb ? a : b;
  const int m = pa <= pb ? pa : pb;
  return m <= pc ? ab : c;
}

// Filters one row (`cur`, with `prev` the row above, zeros for the first)
// into `out`, type byte first. The filter is the one whose output, read as
// signed bytes, sums smallest: the usual heuristic for the best compression.
// One pass measures all five, a second writes the chosen one.
void filter_row(const std::uint8_t* __restrict cur, const std::uint8_t* __restrict prev, std::size_t n,
                std::size_t bpp, std::uint8_t* __restrict out) {
  std::uint64_t sum[5] = {};
  const std::size_t head = std::min(bpp, n);
  for (std::size_t i = 0; i < head; ++i) {
    const int b = prev[i], x = cur[i];
    sum[0] += magnitude(static_cast<std::uint8_t>(x));
    sum[1] += magnitude(static_cast<std::uint8_t>(x));
    sum[2] += magnitude(static_cast<std::uint8_t>(x - b));
    sum[3] += magnitude(static_cast<std::uint8_t>(x - (b >> 1)));
    sum[4] += magnitude(static_cast<std::uint8_t>(x - b));
  }
  // 32-bit sums vectorise better; a stretch of 2^24 bytes cannot overflow them.
  for (std::size_t start = head; start < n; start += std::size_t{1} << 24) {
    const std::size_t stop = std::min(n, start + (std::size_t{1} << 24));
    std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    for (std::size_t i = start; i < stop; ++i) {
      const int a = cur[i - bpp], b = prev[i], c = prev[i - bpp], x = cur[i];
      s0 += magnitude(static_cast<std::uint8_t>(x));
      s1 += magnitude(static_cast<std::uint8_t>(x - a));
      s2 += magnitude(static_cast<std::uint8_t>(x - b));
      s3 += magnitude(static_cast<std::uint8_t>(x - ((a + b) >> 1)));
      s4 += magnitude(static_cast<std::uint8_t>(x - paeth_pred(a, b, c)));
    }
    sum[0] += s0;
    sum[1] += s1;
    sum[2] += s2;
    sum[3] += s3;
    sum[4] += s4;
  }
  const std::uint8_t type = static_cast<std::uint8_t>(std::min_element(sum, sum + 5) - sum);
  out[0] = type;
  std::uint8_t* o = out + 1;
  switch (type) {
    case 0: std::memcpy(o, cur, n); break;
    case 1:
      std::memcpy(o, cur, head);
      for (std::size_t i = bpp; i < n; ++i) o[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]);
      break;
    case 2:
      for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
      break;
    case 3:
      for (std::size_t i = 0; i < head; ++i) o[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1));
      for (std::size_t i = bpp; i < n; ++i) o[i] = static_cast<std::uint8_t>(cur[i] - ((cur[i - bpp] + prev[i]) >> 1));
      break;
    default:
      for (std::size_t i = 0; i < head; ++i) o[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
      for (std::size_t i = bpp; i < n; ++i)
        o[i] = static_cast<std::uint8_t>(cur[i] - paeth_pred(cur[i - bpp], prev[i], prev[i - bpp]));
      break;
  }
}

struct Compressor {
  libdeflate_compressor* c = libdeflate_alloc_compressor(kLevel);
  ~Compressor() {
    if (c) libdeflate_free_compressor(c);
  }
};

// Below this much data the compression ends sooner than a stop needs hearing.
constexpr std::size_t kStoppableFrom = std::size_t{16} << 20;

}  // namespace

CodecResult<ByteVec> encode_png(const Picture& input, Bytes icc) {
  const Picture* p = &input;
  Picture converted;
  if (sample_bytes(input.layout) == 4) {
    converted = convert_layout(input, has_alpha(input.layout) ? PixelLayout::Rgba16 : PixelLayout::Rgb16);
    p = &converted;
  }
  const unsigned channels = channel_count(p->layout);
  const unsigned depth = sample_bytes(p->layout) * 8;
  static constexpr std::uint8_t kColour[] = {0, 4, 2, 6};  // grey, grey+alpha, RGB, RGBA
  if (p->width == 0 || p->height == 0 || p->width > 0x7fffffffu || p->height > 0x7fffffffu)
    return std::unexpected(CodecError::image("PNG: picture size out of range"));
  const std::size_t bpp = pixel_bytes(p->layout);
  const std::size_t n = p->stride();
  if (n >= std::numeric_limits<std::size_t>::max() / p->height - 1)
    return std::unexpected(CodecError::image("PNG: picture too large"));
  const std::size_t filtered_size = (n + 1) * p->height;
  try {
    // Written in full below, so never zero-filled first.
    std::unique_ptr<std::uint8_t[]> filtered(new std::uint8_t[filtered_size]);
    std::unique_ptr<std::uint8_t[]> zeros(new std::uint8_t[n]());
    // 16-bit samples are stored in machine order and written big-endian.
    std::unique_ptr<std::uint8_t[]> swapped[2];
    if (depth == 16) {
      swapped[0].reset(new std::uint8_t[n]);
      swapped[1].reset(new std::uint8_t[n]);
    }
    const std::uint8_t* prev = zeros.get();
    for (std::uint32_t y = 0; y < p->height; ++y) {
      if (stop_asked(y)) return std::unexpected(stopped_error());
      const std::uint8_t* cur = p->row(y);
      if (depth == 16) {
        std::uint8_t* s = swapped[y & 1].get();
        for (std::size_t i = 0; i + 1 < n; i += 2) {
          s[i] = cur[i + 1];
          s[i + 1] = cur[i];
        }
        cur = s;
      }
      filter_row(cur, prev, n, bpp, filtered.get() + y * (n + 1));
      prev = cur;
    }

    Compressor comp;
    if (!comp.c) return std::unexpected(CodecError::image("PNG: out of memory"));
    const std::size_t bound = libdeflate_zlib_compress_bound(comp.c, filtered_size);
    // libdeflate compresses the picture in one call, seconds long for a large one, that
    // cannot be asked to stop: with a stop to hear, it runs where a stop ends it.
    const auto compress = [&](std::uint8_t* into, std::size_t room, const WorkProgress&) {
      return libdeflate_zlib_compress(comp.c, filtered.get(), filtered_size, into, room);
    };
    std::unique_ptr<std::uint8_t[]> here;
    std::optional<WorkResult> there;
    const std::uint8_t* z = nullptr;
    std::size_t zsize = 0;
    if (filtered_size >= kStoppableFrom && pellucora_platform::current_run_stop() != nullptr) {
      // The copy holds the filtered rows it compresses: here they go at once.
      there = run_stoppable(bound, compress, {}, {}, [&] { filtered.reset(); });
      if (!there) return std::unexpected(stopped_error());
      z = there->bytes;
      zsize = there->size;
    } else {
      here.reset(new std::uint8_t[bound]);
      z = here.get();
      zsize = compress(here.get(), bound, {});
    }
    if (zsize == 0) return std::unexpected(CodecError::image("PNG: compression failed"));
    filtered.reset();

    ByteVec out;
    out.reserve(zsize + zsize / kChunk * 12 + 64);
    static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out.insert(out.end(), kSignature, kSignature + 8);
    const std::uint32_t w = p->width, h = p->height;
    const std::uint8_t header[13] = {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
                                     static_cast<std::uint8_t>(w >> 8),  static_cast<std::uint8_t>(w),
                                     static_cast<std::uint8_t>(h >> 24), static_cast<std::uint8_t>(h >> 16),
                                     static_cast<std::uint8_t>(h >> 8),  static_cast<std::uint8_t>(h),
                                     static_cast<std::uint8_t>(depth),   kColour[channels - 1],
                                     0, 0, 0};
    put_chunk(out, "IHDR", header, sizeof header);
    if (!icc.empty()) {
      // iCCP: a name, compression method 0, the profile as a zlib stream.
      static constexpr char kName[] = "ICC Profile";
      ByteVec body(kName, kName + sizeof kName);
      body.push_back(0);
      const std::size_t at = body.size();
      body.resize(at + libdeflate_zlib_compress_bound(comp.c, icc.size()));
      const std::size_t packed =
          libdeflate_zlib_compress(comp.c, icc.data(), icc.size(), body.data() + at, body.size() - at);
      if (packed == 0) return std::unexpected(CodecError::image("PNG: compression failed"));
      body.resize(at + packed);
      put_chunk(out, "iCCP", body.data(), body.size());
    }
    for (std::size_t at = 0; at < zsize; at += kChunk) {
      if (stop_asked(at / kChunk, 8)) return std::unexpected(stopped_error());
      put_chunk(out, "IDAT", z + at, std::min(kChunk, zsize - at));
    }
    put_chunk(out, "IEND", nullptr, 0);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::image("PNG: out of memory"));
  }
}

}  // namespace pellucora_codec::detail
