/*
 * Decodes the first frame of a GIF through giflib and encodes single-frame GIFs. Decoding feeds
 * giflib from memory through read_from_memory, with a MemoryReader as user data. It walks records
 * to the first image, keeping the transparent index from graphics-control extensions seen before
 * it. Encoding converts to RGBA and gets indices from make_palette, which keeps exact colours or
 * falls back to median_cut. It then writes the screen descriptor, optional transparency extension,
 * image descriptor and lines into a ByteVec through write_to_memory. Reader and Writer close the
 * handle on early returns.
 */
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "formats.hpp"
#include "pellucora/codec/pixels.hpp"

namespace pellucora_codec::detail {

namespace {

struct MemoryReader {
  Bytes data;
  std::size_t at = 0;
};

// Copies up to length bytes and returns the count copied, which falls short at the end of the data
// and is 0 once nothing is left.
int read_from_memory(GifFileType* gif, GifByteType* out, int length) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), r->data.size() - r->at);
  std::memcpy(out, r->data.data() + r->at, n);
  r->at += n;
  return static_cast<int>(n);
}

// Appends to the ByteVec given to EGifOpen and always reports the full length written.
int write_to_memory(GifFileType* gif, const GifByteType* in, int length) {
  static_cast<ByteVec*>(gif->UserData)->insert(static_cast<ByteVec*>(gif->UserData)->end(), in, in + length);
  return length;
}

CodecError gif_error(int code) {
  // A null text falls back to a generic message.
  const char* text = GifErrorString(code);
  return CodecError::image(std::string("GIF: ") + (text ? text : "damaged file"));
}

struct Reader {
  GifFileType* gif = nullptr;
  ~Reader() {
    int err = 0;
    if (gif) DGifCloseFile(gif, &err);
  }
};

}  // namespace

CodecResult<Decoded> decode_gif(Bytes data) {
  MemoryReader source{data};
  int err = 0;
  Reader r;
  // From here r owns the handle, so every return closes it.
  r.gif = DGifOpen(&source, read_from_memory, &err);
  if (!r.gif) return std::unexpected(gif_error(err));
  GifFileType* gif = r.gif;
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return std::unexpected(CodecError::image("GIF: the file holds no picture"));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
      // Byte 0 is the block length, bit 0 of byte 1 flags transparency, and byte 4 is the index. A
      // later graphics-control block without the flag clears the index.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      // The remaining sub-blocks must be read before the next record.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
    const GifImageDesc& desc = gif->Image;
    // The frame's local colour map takes precedence over the global one.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map || desc.Width <= 0 || desc.Height <= 0)
      return std::unexpected(CodecError::image("GIF: damaged picture description"));
    std::uint32_t cw = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
    std::uint32_t ch = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
    // A zero-sized logical screen takes its size from the frame's own extent.
    if (cw == 0 || ch == 0) {
      cw = static_cast<std::uint32_t>(desc.Left + desc.Width);
      ch = static_cast<std::uint32_t>(desc.Top + desc.Height);
    }
    // The first frame on a transparent canvas of the logical screen's size.
    auto picture = make_picture_checked(cw, ch, PixelLayout::Rgba8);
    if (!picture) return std::unexpected(std::move(picture.error()));
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    auto put_row = [&](int y) {
      const long cy = long{desc.Top} + y;
      // Frame rows and columns outside the canvas are clipped.
      if (cy < 0 || cy >= static_cast<long>(ch)) return;
      std::uint8_t* out = picture->row(static_cast<std::uint32_t>(cy));
      for (int x = 0; x < desc.Width; ++x) {
        const long cx = long{desc.Left} + x;
        if (cx < 0 || cx >= static_cast<long>(cw)) continue;
        const int index = line[static_cast<std::size_t>(x)];
        // Transparent and out-of-map indices leave the canvas pixel untouched.
        if (index == transparent || index >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[index];
        std::uint8_t* px = out + cx * 4;
        px[0] = c.Red;
        px[1] = c.Green;
        px[2] = c.Blue;
        px[3] = 255;
      }
    };
    if (desc.Interlace) {
      // Interlaced rows come in four passes, so height 10 is read in the order 0 8 4 2 6 1 3 5 7
      // 9.
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) {
          if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
          put_row(y);
        }
    } else {
      for (int y = 0; y < desc.Height; ++y) {
        if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
        put_row(y);
      }
    }
    // Later frames are never read.
    return Decoded{std::move(*picture), 1};
  }
}

namespace {

struct Palette {
  std::vector<std::array<std::uint8_t, 3>> colours;
  std::vector<std::uint8_t> indices;  // one per pixel
  int transparent = -1;
};

// A palette of at most `limit` colours by median cut over a 5-bit-per-channel
// histogram, with every pixel mapped to its nearest entry.
void median_cut(const Picture& rgba, unsigned limit, Palette& pal) {
  struct Bin {
    // A bin keeps channel sums so that each palette colour is the average of real pixels, not a
    // bin centre.
    std::uint32_t count = 0;
    std::uint64_t r = 0, g = 0, b = 0;
  };
  std::vector<Bin> bins(32768);
  const std::size_t n = std::size_t{rgba.width} * rgba.height;
  // The key is the top 5 bits of each channel packed into 15 bits.
  auto key = [](const std::uint8_t* p) { return (p[0] >> 3) << 10 | (p[1] >> 3) << 5 | (p[2] >> 3); };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = rgba.data.data() + 4 * i;
    // With transparency in use, pixels with alpha below 128 are kept out of the histogram.
    if (pal.transparent >= 0 && p[3] < 128) continue;
    Bin& b = bins[key(p)];
    ++b.count;
    b.r += p[0];
    b.g += p[1];
    b.b += p[2];
  }
  std::vector<int> used;
  for (int k = 0; k < 32768; ++k)
    if (bins[k].count) used.push_back(k);
  struct Box {
    std::size_t begin, end;
  };
  // Each box is a range of used. A split sorts the range by one channel and cuts it in two.
  std::vector<Box> boxes{{0, used.size()}};
  auto channel = [](int k, int c) { return (k >> (10 - 5 * c)) & 31; };
  while (boxes.size() < limit) {
    // Split the box with the widest channel range that has more than one bin.
    int best = -1, best_range = 0, best_channel = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      if (boxes[i].end - boxes[i].begin < 2) continue;
      for (int c = 0; c < 3; ++c) {
        int lo = 31, hi = 0;
        for (std::size_t j = boxes[i].begin; j < boxes[i].end; ++j) {
          lo = std::min(lo, channel(used[j], c));
          hi = std::max(hi, channel(used[j], c));
        }
        if (hi - lo > best_range) {
          best_range = hi - lo;
          best = static_cast<int>(i);
          best_channel = c;
        }
      }
    }
    // The loop stops early when no box of two or more bins has any spread, so fewer than limit
    // colours can result.
    if (best < 0) break;
    Box box = boxes[static_cast<std::size_t>(best)];
    std::sort(used.begin() + static_cast<long>(box.begin), used.begin() + static_cast<long>(box.end),
              [&](int a, int b) { return channel(a, best_channel) < channel(b, best_channel); });
    std::uint64_t total = 0;
    for (std::size_t j = box.begin; j < box.end; ++j) total += bins[used[j]].count;
    std::uint64_t acc = 0;
    // The cut falls where the pixels before it first reach half the box's total, with at least one
    // bin on each side. Bins counting 1, 1, 6 split as [1,1] and [6].
    std::size_t split = box.begin + 1;
    for (std::size_t j = box.begin; j + 1 < box.end; ++j) {
      acc += bins[used[j]].count;
      split = j + 1;
      if (acc * 2 >= total) break;
    }
    boxes[static_cast<std::size_t>(best)] = {box.begin, split};
    boxes.push_back({split, box.end});
  }
  for (const Box& box : boxes) {
    std::uint64_t c = 0, r = 0, g = 0, b = 0;
    for (std::size_t j = box.begin; j < box.end; ++j) {
      const Bin& bin = bins[used[j]];
      c += bin.count;
      r += bin.r;
      g += bin.g;
      b += bin.b;
    }
    // An empty box only occurs when no bin was used.
    if (c == 0) continue;
    pal.colours.push_back({static_cast<std::uint8_t>(r / c), static_cast<std::uint8_t>(g / c),
                           static_cast<std::uint8_t>(b / c)});
  }
  // An all-transparent picture still gets one colour.
  if (pal.colours.empty()) pal.colours.push_back({0, 0, 0});
  // With transparency, index 0 is reserved, so found entries are shifted by one and black is
  // inserted at the front at the end.
  const int offset = pal.transparent >= 0 ? 1 : 0;
  std::vector<std::int16_t> nearest(32768, -1);
  pal.indices.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A stopped run's palette is never written: the encoder hears the stop too.
    if (stop_asked(i, std::size_t{1} << 20)) return;
    const std::uint8_t* p = rgba.data.data() + 4 * i;
    if (pal.transparent >= 0 && p[3] < 128) {
      pal.indices[i] = static_cast<std::uint8_t>(pal.transparent);
      continue;
    }
    const int k = key(p);
    // The nearest colour is cached per bin and measured from the bin's centre, with the low bits
    // set to 4.
    if (nearest[k] < 0) {
      const int r = (p[0] & 0xF8) | 4, g = (p[1] & 0xF8) | 4, b = (p[2] & 0xF8) | 4;
      int best = 0;
      long best_d = 1L << 40;
      for (std::size_t e = 0; e < pal.colours.size(); ++e) {
        const long dr = r - pal.colours[e][0], dg = g - pal.colours[e][1], db = b - pal.colours[e][2];
        const long d = dr * dr + dg * dg + db * db;
        if (d < best_d) {
          best_d = d;
          best = static_cast<int>(e);
        }
      }
      nearest[k] = static_cast<std::int16_t>(best);
    }
    pal.indices[i] = static_cast<std::uint8_t>(nearest[k] + offset);
  }
  if (offset) pal.colours.insert(pal.colours.begin(), {0, 0, 0});
}

Palette make_palette(const Picture& rgba) {
  Palette pal;
  const std::size_t n = std::size_t{rgba.width} * rgba.height;
  bool any_transparent = false;
  // Stops at the first pixel with alpha below 128.
  for (std::size_t i = 0; i < n && !any_transparent; ++i) any_transparent = rgba.data[4 * i + 3] < 128;
  if (any_transparent) pal.transparent = 0;
  // 255 leaves room for the transparent slot.
  const unsigned limit = any_transparent ? 255 : 256;
  // Pictures with few colours keep them exactly.
  std::unordered_map<std::uint32_t, std::uint8_t> exact;
  if (any_transparent) pal.colours.push_back({0, 0, 0});
  pal.indices.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = rgba.data.data() + 4 * i;
    if (any_transparent && p[3] < 128) {
      pal.indices[i] = 0;
      continue;
    }
    const std::uint32_t rgb = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    auto it = exact.find(rgb);
    if (it == exact.end()) {
      // When a colour past the limit appears, the exact pass is dropped and median cut starts
      // again over the whole picture.
      if (exact.size() >= limit) {
        Palette cut;
        cut.transparent = pal.transparent;
        median_cut(rgba, limit, cut);
        return cut;
      }
      // Each new colour's index is the palette size at that moment, so with transparency the first
      // colour gets index 1.
      it = exact.emplace(rgb, static_cast<std::uint8_t>(pal.colours.size())).first;
      pal.colours.push_back({p[0], p[1], p[2]});
    }
    pal.indices[i] = it->second;
  }
  return pal;
}

struct Writer {
  GifFileType* gif = nullptr;
  ~Writer() {
    int err = 0;
    if (gif) EGifCloseFile(gif, &err);
  }
};

}  // namespace

CodecResult<ByteVec> encode_gif(const Picture& input) {
  if (input.width > 65535 || input.height > 65535)
    return std::unexpected(CodecError::image("GIF: the picture is larger than 65535 pixels on a side"));
  const Picture rgba = convert_layout(input, PixelLayout::Rgba8);
  const Palette pal = make_palette(rgba);
  // The map size is rounded up to a power of two, at least 2, so 3 colours use 4 entries and the
  // extras are padded with black.
  int size = 2;
  while (size < static_cast<int>(pal.colours.size())) size *= 2;
  ColorMapObject* map = GifMakeMapObject(size, nullptr);
  if (!map) return std::unexpected(CodecError::image("GIF: out of memory"));
  for (int i = 0; i < size; ++i) {
    const auto c = i < static_cast<int>(pal.colours.size()) ? pal.colours[static_cast<std::size_t>(i)]
                                                           : std::array<std::uint8_t, 3>{0, 0, 0};
    map->Colors[i] = {c[0], c[1], c[2]};
  }
  ByteVec out;
  int err = 0;
  Writer w;
  w.gif = EGifOpen(&out, write_to_memory, &err);
  if (!w.gif) {
    GifFreeMapObject(map);
    return std::unexpected(gif_error(err));
  }
  // Asks for the GIF89a version, which the graphics control extension belongs to.
  EGifSetGifVersion(w.gif, true);
  // The screen descriptor uses colour resolution 8, background index 0 and the global map.
  bool ok = EGifPutScreenDesc(w.gif, static_cast<int>(input.width), static_cast<int>(input.height), 8, 0, map) != GIF_ERROR;
  GifFreeMapObject(map);
  if (ok && pal.transparent >= 0) {
    // Flags 1 turns on transparency, then come a zero delay and the transparent index.
    const GifByteType gce[4] = {1, 0, 0, static_cast<GifByteType>(pal.transparent)};
    ok = EGifPutExtension(w.gif, GRAPHICS_EXT_FUNC_CODE, 4, gce) != GIF_ERROR;
  }
  // The single frame covers the whole screen and has no local map.
  if (ok) ok = EGifPutImageDesc(w.gif, 0, 0, static_cast<int>(input.width), static_cast<int>(input.height), false, nullptr) != GIF_ERROR;
  for (std::uint32_t y = 0; ok && y < input.height; ++y) {
    if (stop_asked(y)) return std::unexpected(stopped_error());
    // Writes one row of indices at a time. The const_cast only fits giflib's non-const parameter.
    ok = EGifPutLine(w.gif, const_cast<GifPixelType*>(pal.indices.data() + std::size_t{y} * input.width),
                     static_cast<int>(input.width)) != GIF_ERROR;
  }
  if (!ok) return std::unexpected(gif_error(w.gif->Error));
  // Taking the handle out of w stops the destructor from closing it a second time.
  GifFileType* gif = w.gif;
  w.gif = nullptr;
  // EGifCloseFile frees the handle whatever it returns.
  if (EGifCloseFile(gif, &err) == GIF_ERROR) return std::unexpected(gif_error(err));
  return out;
}

}  // namespace pellucora_codec::detail
