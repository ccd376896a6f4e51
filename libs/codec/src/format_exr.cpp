// OpenEXR, the scan-line form of a single-part file, uncompressed or with the
// lossless RLE, ZIPS or ZIP compression; half, float or unsigned channels.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "bytes.hpp"
#include "formats.hpp"
#include "pellucora/codec/pixels.hpp"

namespace pellucora_codec::detail {

namespace {

// Exponent 0 is subnormal, giving mant·2^-24, and 31 gives infinity or NaN. Otherwise the value is
// (1024+mant)·2^(exp-25), so 0x3C00 (exp 15, mant 0) gives 1024·2^-10 = 1.
float half_to_float(std::uint16_t h) {
  const unsigned sign = h >> 15, exp = (h >> 10) & 31, mant = h & 1023;
  float v;
  if (exp == 0) v = std::ldexp(static_cast<float>(mant), -24);
  else if (exp == 31) v = mant ? NAN : INFINITY;
  else v = std::ldexp(static_cast<float>(mant | 1024), static_cast<int>(exp) - 25);
  return sign ? -v : v;
}

struct Channel {
  std::string name;
  int type = 1;  // 0 uint, 1 half, 2 float
};

// Undoes the byte predictor and the split into two halves that RLE and ZIP share.
void unpredict(std::vector<std::uint8_t>& t) {
  // The running sum minus 128 undoes the byte-difference predictor. The first half of the buffer
  // then holds the even output positions and the second half the odd ones; for 5 bytes, half is 3.
  for (std::size_t i = 1; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(t[i - 1] + t[i] - 128);
  std::vector<std::uint8_t> out(t.size());
  const std::size_t half = (t.size() + 1) / 2;
  for (std::size_t i = 0, a = 0, b = half; i < t.size(); ++i) out[i] = (i % 2 == 0) ? t[a++] : t[b++];
  t.swap(out);
}

// A negative count byte -n copies n literal bytes, and a non-negative n repeats the next byte n+1
// times. A run that is cut off or goes past expected fails, and the total must equal expected
// exactly.
bool unrle(Bytes in, std::vector<std::uint8_t>& out, std::size_t expected) {
  out.clear();
  std::size_t i = 0;
  while (i < in.size()) {
    const auto n = static_cast<std::int8_t>(in[i++]);
    if (n < 0) {
      const std::size_t count = static_cast<std::size_t>(-n);
      if (i + count > in.size() || out.size() + count > expected) return false;
      out.insert(out.end(), in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + count));
      i += count;
    } else {
      if (i >= in.size() || out.size() + n + 1 > expected) return false;
      out.insert(out.end(), static_cast<std::size_t>(n) + 1, in[i++]);
    }
  }
  return out.size() == expected;
}

}  // namespace

CodecResult<Decoded> decode_exr(Bytes data) {
  ByteCursor c{data};
  // The file's 4-byte magic number, read little-endian.
  if (c.u32le() != 20000630) return std::unexpected(damaged("OpenEXR", "bad magic"));
  const std::uint32_t version = c.u32le();
  // The low byte is the format version. Flag bits above it mark the tiled, deep and multi-part
  // forms.
  if ((version & 0xFF) != 2) return std::unexpected(damaged("OpenEXR", "unsupported version"));
  if (version & (0x200 | 0x800 | 0x1000)) return std::unexpected(damaged("OpenEXR", "tiled, deep and multi-part files are not supported"));
  std::vector<Channel> channels;
  int compression = -1;
  std::int32_t box[4] = {0, 0, -1, -1};
  bool have_box = false;
  // Reads a NUL-terminated string. A name over 255 bytes, or one cut off by the end of the data,
  // sets the cursor's fail flag.
  auto cstring = [&]() {
    std::string s;
    while (c.has(1)) {
      const char ch = static_cast<char>(c.u8());
      if (ch == 0) return s;
      s.push_back(ch);
      if (s.size() > 255) break;
    }
    c.fail();
    return s;
  };
  // Attributes run name, type, size and value until an empty name. Only channels, compression and
  // dataWindow are read, and the others are skipped by jumping to end.
  for (;;) {
    const std::string name = cstring();
    if (c.failed) return std::unexpected(damaged("OpenEXR", "truncated header"));
    if (name.empty()) break;
    const std::string type = cstring();
    const std::uint32_t size = c.u32le();
    if (c.failed || !c.has(size)) return std::unexpected(damaged("OpenEXR", "truncated header"));
    const std::size_t end = c.at + size;
    if (name == "channels" && type == "chlist") {
      for (;;) {
        const std::string ch = cstring();
        if (c.failed || c.at > end) return std::unexpected(damaged("OpenEXR", "damaged channel list"));
        if (ch.empty()) break;
        // Each channel entry holds a name, a pixel type, four skipped bytes, and x and y sampling.
        const auto pixel_type = static_cast<std::int32_t>(c.u32le());
        c.skip(4);
        const std::uint32_t xs = c.u32le(), ys = c.u32le();
        if (c.failed || pixel_type < 0 || pixel_type > 2) return std::unexpected(damaged("OpenEXR", "damaged channel list"));
        if (xs != 1 || ys != 1) return std::unexpected(damaged("OpenEXR", "subsampled channels are not supported"));
        channels.push_back({ch, pixel_type});
        if (channels.size() > 64) return std::unexpected(damaged("OpenEXR", "too many channels"));
      }
    } else if (name == "compression" && size == 1) {
      compression = c.u8();
    } else if (name == "dataWindow" && size == 16) {
      for (auto& v : box) v = static_cast<std::int32_t>(c.u32le());
      have_box = true;
    }
    // Jumping to end also skips any part of a known attribute that was left unread.
    c.at = end;
  }
  if (channels.empty() || !have_box || compression < 0) return std::unexpected(damaged("OpenEXR", "incomplete header"));
  if (compression > 3) return std::unexpected(damaged("OpenEXR", "this compression is not supported"));
  // The dataWindow bounds are inclusive, so 0,0,99,49 is 100 x 50.
  const std::int64_t w64 = std::int64_t{box[2]} - box[0] + 1, h64 = std::int64_t{box[3]} - box[1] + 1;
  if (w64 <= 0 || h64 <= 0 || w64 > 0xFFFFFFFF || h64 > 0xFFFFFFFF) return std::unexpected(damaged("OpenEXR", "bad picture size"));
  const auto w = static_cast<std::uint32_t>(w64), h = static_cast<std::uint32_t>(h64);
  // ZIP packs 16 scan lines per chunk and the other codes pack one, so 50 lines make (50+15)/16 =
  // 4 ZIP chunks.
  const std::uint32_t lines = compression == 3 ? 16 : 1;
  const std::uint64_t chunks = (std::uint64_t{h} + lines - 1) / lines;
  // The offset table of 8 bytes per chunk must be present before a vector is sized from it.
  if (!c.has(static_cast<std::size_t>(std::min<std::uint64_t>(chunks * 8, SIZE_MAX))))
    return std::unexpected(damaged("OpenEXR", "truncated offset table"));
  std::vector<std::uint64_t> offsets(chunks);
  for (auto& o : offsets) o = c.u64le();

  int index[4] = {-1, -1, -1, -1};  // R, G, B, A in the file's channel order
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const std::string& n = channels[i].name;
    // A Y channel stands in for R, so grey files decode.
    if (n == "R" || n == "Y") index[0] = static_cast<int>(i);
    if (n == "G") index[1] = static_cast<int>(i);
    if (n == "B") index[2] = static_cast<int>(i);
    if (n == "A") index[3] = static_cast<int>(i);
  }
  if (index[0] < 0) return std::unexpected(damaged("OpenEXR", "no colour channels"));
  const bool alpha = index[3] >= 0;
  auto picture = make_picture_checked(w, h, alpha ? PixelLayout::Rgba32F : PixelLayout::Rgb32F);
  if (!picture) return std::unexpected(std::move(picture.error()));
  std::size_t line_bytes = 0;
  std::vector<std::size_t> channel_at;
  for (const auto& ch : channels) {
    channel_at.push_back(line_bytes);
    // Within a line, each channel's whole row is stored in turn in header order: 2 bytes per half
    // sample and 4 per float or uint sample. channel_at holds each channel's start.
    line_bytes += std::size_t{w} * (ch.type == 1 ? 2 : 4);
  }
  const unsigned oc = alpha ? 4 : 3;
  std::vector<std::uint8_t> block;
  for (std::uint64_t k = 0; k < chunks; ++k) {
    ByteCursor b{data, static_cast<std::size_t>(std::min<std::uint64_t>(offsets[k], SIZE_MAX))};
    // Each chunk begins with its first line's y in file coordinates and its packed size.
    const auto y0 = static_cast<std::int32_t>(b.u32le());
    const std::uint32_t size = b.u32le();
    if (b.failed || !b.has(size)) return std::unexpected(damaged("OpenEXR", "truncated pixel data"));
    const std::int64_t first = std::int64_t{y0} - box[1];
    if (first < 0 || first >= h64) return std::unexpected(damaged("OpenEXR", "damaged chunk"));
    // The last chunk can hold fewer lines, for example 2 when 50 lines are split into chunks of
    // 16.
    const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::int64_t>(lines, h64 - first));
    const std::size_t expected = line_bytes * count;
    const Bytes packed = data.subspan(b.at, size);
    // A chunk whose packed size equals the raw size is stored raw even when the file uses
    // compression.
    if (size == expected || compression == 0) {
      if (size != expected) return std::unexpected(damaged("OpenEXR", "damaged chunk"));
      block.assign(packed.begin(), packed.end());
    } else if (compression == 1) {
      if (!unrle(packed, block, expected)) return std::unexpected(damaged("OpenEXR", "damaged chunk"));
      unpredict(block);
    } else {
      block.resize(expected);
      uLongf out_size = static_cast<uLongf>(expected);
      // zlib must produce exactly the expected number of bytes.
      if (uncompress(block.data(), &out_size, packed.data(), size) != Z_OK || out_size != expected)
        return std::unexpected(damaged("OpenEXR", "damaged chunk"));
      unpredict(block);
    }
    for (std::uint32_t l = 0; l < count; ++l) {
      const std::uint8_t* line = block.data() + line_bytes * l;
      auto* out = reinterpret_cast<float*>(picture->row(static_cast<std::uint32_t>(first) + l));
      for (unsigned o = 0; o < oc; ++o) {
        const int ci = index[o] >= 0 ? index[o] : index[0];  // grey files fill G and B from Y
        const std::uint8_t* s = line + channel_at[static_cast<std::size_t>(ci)];
        const int type = channels[static_cast<std::size_t>(ci)].type;
        for (std::uint32_t x = 0; x < w; ++x) {
          float v;
          // Samples are little-endian. uint samples become floats by value, without any scaling.
          if (type == 1) v = half_to_float(static_cast<std::uint16_t>(s[2 * x] | s[2 * x + 1] << 8));
          else {
            std::uint32_t u = s[4 * x] | s[4 * x + 1] << 8 | s[4 * x + 2] << 16 | std::uint32_t{s[4 * x + 3]} << 24;
            if (type == 2) std::memcpy(&v, &u, 4);
            else v = static_cast<float>(u);
          }
          out[std::size_t{x} * oc + o] = v;
        }
      }
    }
  }
  return Decoded{std::move(*picture), 1};
}

}  // namespace pellucora_codec::detail
