// The read-only formats the codec decodes itself: PNM, TGA, DDS, Radiance HDR,
// Farbfeld and QOI.
#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <string>

#include "bytes.hpp"
#include "formats.hpp"
#include "pellucora/codec/pixels.hpp"

namespace pellucora_codec::detail {

namespace {

// Keeps the low 16 bits of v and copies them to d in native byte order; going through memcpy means
// d needs no 2-byte alignment.
void put16(std::uint8_t* d, unsigned v) {
  const auto s = static_cast<std::uint16_t>(v);
  std::memcpy(d, &s, 2);
}

// ---- PNM (P1 to P7) ----

struct PnmText {
  // The whole file, with the header read by calling skip_space, number and word in sequence, each
  // moving the shared cursor at forward.
  Bytes data;
  std::size_t at = 0;
  // Skips whitespace and '#' comments, which run to the end of their line; returns false when the
  // data ends before any other byte.
  bool skip_space() {
    while (at < data.size()) {
      if (data[at] == '#') {
        while (at < data.size() && data[at] != '\n' && data[at] != '\r') ++at;
      } else if (std::isspace(data[at])) {
        ++at;
      } else {
        return true;
      }
    }
    return false;
  }
  // With single_digit set, only one digit is taken, so P1 rasters such as "0110" with no spaces
  // give four values. The 0xFFFFFFFF bound stops a long run of digits before v can overflow.
  bool number(std::uint64_t& v, bool single_digit = false) {
    if (!skip_space() || !std::isdigit(data[at])) return false;
    v = 0;
    do {
      v = v * 10 + (data[at++] - '0');
      if (v > 0xFFFFFFFFull) return false;
    } while (!single_digit && at < data.size() && std::isdigit(data[at]));
    return true;
  }
  // Returns an empty string at the end of the data, which the P7 header loop treats as a truncated
  // header.
  std::string word() {
    skip_space();
    std::string w;
    while (at < data.size() && !std::isspace(data[at])) w.push_back(static_cast<char>(data[at++]));
    return w;
  }
};

}  // namespace

CodecResult<Decoded> decode_pnm(Bytes data) {
  // Only P1 to P7 are accepted; kind is the digit, so 1–3 are text, 4–6 binary and 7 is PAM.
  if (data.size() < 3 || data[0] != 'P' || data[1] < '1' || data[1] > '7') return std::unexpected(damaged("PNM", "bad magic"));
  const int kind = data[1] - '0';
  PnmText t{data, 2};
  std::uint64_t w = 0, h = 0, maxval = 1, depth = 0;
  std::string tuple;
  if (kind == 7) {
    for (;;) {
      // PAM header keys are read until ENDHDR. A value that fails to parse leaves its default:
      // zero for width, height and depth, which later checks reject, or 1 for maxval.
      const std::string key = t.word();
      if (key.empty()) return std::unexpected(damaged("PNM", "truncated header"));
      if (key == "ENDHDR") break;
      if (key == "WIDTH") t.number(w);
      else if (key == "HEIGHT") t.number(h);
      else if (key == "DEPTH") t.number(depth);
      else if (key == "MAXVAL") t.number(maxval);
      else if (key == "TUPLTYPE") tuple = t.word();
      else {
        while (t.at < data.size() && data[t.at] != '\n') ++t.at;
      }
    }
    // Depth indexes the layout tables below at depth - 1: 1 is grey, 2 grey with alpha, 3 RGB, 4
    // RGBA.
    if (depth < 1 || depth > 4) return std::unexpected(damaged("PNM", "unsupported depth"));
  } else {
    if (!t.number(w) || !t.number(h)) return std::unexpected(damaged("PNM", "truncated header"));
    // P1 and P4 have no maxval, so it keeps its default of 1.
    if (kind != 1 && kind != 4 && !t.number(maxval)) return std::unexpected(damaged("PNM", "truncated header"));
    depth = (kind == 3 || kind == 6) ? 3 : 1;
  }
  if (maxval < 1 || maxval > 65535 || w == 0 || h == 0 || w > 0xFFFFFFFF || h > 0xFFFFFFFF)
    return std::unexpected(damaged("PNM", "bad header values"));
  // Bitmap kinds store 0 or 255 per sample rather than scaling through maxval.
  const bool bitmap = kind == 1 || kind == 4 || (kind == 7 && tuple.starts_with("BLACKANDWHITE"));
  // Any maxval above 255 switches to the 16-bit layouts and two-byte binary samples.
  const bool wide = maxval > 255;
  static constexpr PixelLayout k8[] = {PixelLayout::Grey8, PixelLayout::GreyAlpha8, PixelLayout::Rgb8, PixelLayout::Rgba8};
  static constexpr PixelLayout k16[] = {PixelLayout::Grey16, PixelLayout::GreyAlpha16, PixelLayout::Rgb16, PixelLayout::Rgba16};
  const PixelLayout layout = wide ? k16[depth - 1] : k8[depth - 1];
  // Every sample takes at least one byte of text, or its share of a binary row.
  {
    const std::uint64_t left = data.size() > t.at ? data.size() - t.at : 0;
    // Lower bound on the pixel bytes. P4 needs ceil(w/8) bytes per row, P1 one character per
    // pixel, text kinds one per sample, and binary kinds one or two per sample. For example, P6 at
    // 10×10 with maxval 255 needs 300 bytes.
    const std::uint64_t need = kind == 4 ? (w + 7) / 8 * h : kind == 1 ? w * h : w * h * depth * (kind <= 3 ? 1 : (wide ? 2 : 1));
    if (left < need) return std::unexpected(damaged("PNM", "truncated pixel data"));
  }
  auto picture = make_picture_checked(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), layout);
  if (!picture) return std::unexpected(std::move(picture.error()));
  const std::uint64_t top = wide ? 65535 : 255;
  // Clamps v to maxval, then rescales to 0..255 or 0..65535 with rounding. With maxval 15 and v 7,
  // (7·255 + 7) / 15 = 119.
  auto scale = [&](std::uint64_t v) { return static_cast<unsigned>((std::min(v, maxval) * top + maxval / 2) / maxval); };
  const std::size_t samples = static_cast<std::size_t>(w * h * depth);
  std::uint8_t* out = picture->data.data();
  const unsigned sb = wide ? 2 : 1;
  auto store = [&](std::size_t i, unsigned v) {
    if (wide) put16(out + 2 * i, v);
    else out[i] = static_cast<std::uint8_t>(v);
  };
  if (kind <= 3) {
    for (std::size_t i = 0; i < samples; ++i) {
      std::uint64_t v = 0;
      // In P1 a 1 is black, so it maps to 0 and a 0 maps to 255.
      if (!t.number(v, kind == 1)) return std::unexpected(damaged("PNM", "truncated pixel data"));
      store(i, kind == 1 ? (v ? 0 : 255) : scale(v));
    }
  } else if (kind == 4) {
    ++t.at;  // the single whitespace after the header
    const std::size_t row = (w + 7) / 8;
    // Rechecked after skipping the separator byte. Dividing by the row size avoids overflowing a
    // product.
    if (t.at > data.size() || (data.size() - t.at) / row < h) return std::unexpected(damaged("PNM", "truncated pixel data"));
    for (std::uint64_t y = 0; y < h; ++y)
      for (std::uint64_t x = 0; x < w; ++x)
        out[y * w + x] = ((data[t.at + y * row + x / 8] >> (7 - x % 8)) & 1) ? 0 : 255;
  } else {
    // P5 and P6 headers end with a single whitespace byte after maxval. The PAM header ends at the
    // newline after ENDHDR.
    if (kind != 7) ++t.at;
    else {
      while (t.at < data.size() && data[t.at] != '\n') ++t.at;
      ++t.at;
    }
    if (t.at > data.size() || (data.size() - t.at) / sb < samples) return std::unexpected(damaged("PNM", "truncated pixel data"));
    const std::uint8_t* s = data.data() + t.at;
    for (std::size_t i = 0; i < samples; ++i) {
      // Two-byte binary samples are big-endian in the file.
      const unsigned v = wide ? (s[2 * i] << 8 | s[2 * i + 1]) : s[i];
      // For a BLACKANDWHITE PAM any nonzero sample is white, the opposite of P1 and P4.
      store(i, bitmap ? (v ? 255 : 0) : scale(v));
    }
  }
  return Decoded{std::move(*picture), 1};
}

// ---- TGA ----

CodecResult<Decoded> decode_tga(Bytes data) {
  ByteCursor c{data};
  // The 18-byte TGA header is read in file order: ID length, colour map type, image type, map
  // start, map length, map entry bits, then four skipped origin bytes and the size fields.
  const unsigned id_len = c.u8(), cmap_type = c.u8(), type = c.u8();
  const unsigned cmap_first = c.u16le(), cmap_len = c.u16le(), cmap_bits = c.u8();
  c.skip(4);
  const unsigned w = c.u16le(), h = c.u16le(), bpp = c.u8(), desc = c.u8();
  if (c.failed) return std::unexpected(damaged("TGA", "truncated header"));
  // Types 9 to 11 are the run-length forms of types 1 to 3, so base names the pixel kind either
  // way.
  const bool rle = type >= 9;
  const unsigned base = rle ? type - 8 : type;
  if (base < 1 || base > 3 || (type > 3 && type < 9) || type > 11) return std::unexpected(damaged("TGA", "unsupported type"));
  if (base == 1 && (cmap_type != 1 || bpp != 8)) return std::unexpected(damaged("TGA", "bad colour map"));
  if (base == 2 && bpp != 15 && bpp != 16 && bpp != 24 && bpp != 32) return std::unexpected(damaged("TGA", "unsupported depth"));
  if (base == 3 && bpp != 8 && bpp != 16) return std::unexpected(damaged("TGA", "unsupported depth"));
  c.skip(id_len);
  // Colour map entries as RGBA.
  std::vector<std::array<std::uint8_t, 4>> cmap;
  // Map entries of 15 or 16 bits take 2 bytes, 24 bits take 3 and 32 bits take 4.
  const unsigned entry_bytes = (cmap_bits + 7) / 8;
  if (cmap_type == 1) {
    if (entry_bytes < 2 || entry_bytes > 4) return std::unexpected(damaged("TGA", "bad colour map"));
    for (unsigned i = 0; i < cmap_len; ++i) {
      std::uint32_t v = 0;
      for (unsigned k = 0; k < entry_bytes; ++k) v |= std::uint32_t{c.u8()} << (8 * k);
      // Two-byte entries hold 5 bits each of red, green and blue, with blue lowest; 0x7FFF expands
      // to 255, 255, 255.
      if (entry_bytes == 2)
        cmap.push_back({static_cast<std::uint8_t>(((v >> 10) & 31) * 255 / 31), static_cast<std::uint8_t>(((v >> 5) & 31) * 255 / 31),
                        static_cast<std::uint8_t>((v & 31) * 255 / 31), 255});
      else
        cmap.push_back({static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v),
                        static_cast<std::uint8_t>(entry_bytes == 4 ? v >> 24 : 255)});
    }
    if (c.failed) return std::unexpected(damaged("TGA", "truncated colour map"));
  }
  // The low nibble of the descriptor counts alpha bits; for 16-bit true colour it decides whether
  // bit 15 becomes alpha.
  const unsigned alpha_bits = desc & 15;
  PixelLayout layout;
  if (base == 3) layout = bpp == 16 ? PixelLayout::GreyAlpha8 : PixelLayout::Grey8;
  else if (base == 1) layout = entry_bytes == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  else layout = (bpp == 32 || (bpp == 16 && alpha_bits)) ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  const unsigned in_bytes = (bpp + 7) / 8;
  // Run-length packets hold at most 128 pixels: anything shorter cannot be whole.
  const std::uint64_t least = rle ? (std::uint64_t{w} * h + 127) / 128 * (1 + in_bytes) : std::uint64_t{w} * h * in_bytes;
  if (!c.has(static_cast<std::size_t>(std::min<std::uint64_t>(least, SIZE_MAX)))) return std::unexpected(damaged("TGA", "truncated pixel data"));
  auto picture = make_picture_checked(w, h, layout);
  if (!picture) return std::unexpected(std::move(picture.error()));
  const unsigned oc = channel_count(layout);
  const std::size_t count = std::size_t{w} * h;
  // Descriptor bit 5 means rows run top-down and bit 4 means right-to-left. By default the first
  // row in the file is the bottom one, so put flips y.
  const bool top_down = desc & 0x20, right_to_left = desc & 0x10;
  // i counts pixels in file order; put maps it to the mirrored position and converts one source
  // pixel s.
  auto put = [&](std::size_t i, const std::uint8_t* s) {
    const std::size_t px = i % w, py = i / w;
    const std::size_t x = right_to_left ? w - 1 - px : px;
    const std::size_t y = top_down ? py : h - 1 - py;
    std::uint8_t* d = picture->row(static_cast<std::uint32_t>(y)) + x * oc;
    if (base == 3) {
      d[0] = s[0];
      if (oc == 2) d[1] = s[1];
    } else if (base == 1) {
      // Indices below the map's first entry fall to entry 0; indices past the map give opaque
      // black.
      const unsigned index = s[0] >= cmap_first ? s[0] - cmap_first : 0;
      const auto& e = index < cmap.size() ? cmap[index] : std::array<std::uint8_t, 4>{0, 0, 0, 255};
      std::memcpy(d, e.data(), oc);
    } else if (in_bytes == 2) {
      const unsigned v = s[0] | s[1] << 8;
      d[0] = static_cast<std::uint8_t>(((v >> 10) & 31) * 255 / 31);
      d[1] = static_cast<std::uint8_t>(((v >> 5) & 31) * 255 / 31);
      d[2] = static_cast<std::uint8_t>((v & 31) * 255 / 31);
      if (oc == 4) d[3] = (v & 0x8000) ? 255 : 0;
    } else {
      // True-colour pixels are stored blue first, so the bytes are swapped into RGB order.
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      if (oc == 4) d[3] = s[3];
    }
  };
  std::size_t i = 0;
  if (!rle) {
    if (!c.has(count * in_bytes)) return std::unexpected(damaged("TGA", "truncated pixel data"));
    // Raw pixels are read straight from the data at the cursor, whose length was checked just
    // above.
    for (; i < count; ++i) put(i, data.data() + c.at + i * in_bytes);
  } else {
    while (i < count) {
      const unsigned head = c.u8();
      // The head's low 7 bits give 1 to 128 pixels. When its top bit is set, one stored pixel
      // repeats n times; otherwise n pixels follow. The i < count guard drops any pixels a packet
      // carries past the end.
      const unsigned n = (head & 0x7F) + 1;
      if (head & 0x80) {
        if (!c.has(in_bytes)) return std::unexpected(damaged("TGA", "truncated pixel data"));
        const std::uint8_t* s = data.data() + c.at;
        c.at += in_bytes;
        for (unsigned k = 0; k < n && i < count; ++k) put(i++, s);
      } else {
        if (!c.has(std::size_t{n} * in_bytes)) return std::unexpected(damaged("TGA", "truncated pixel data"));
        for (unsigned k = 0; k < n && i < count; ++k) put(i++, data.data() + c.at + std::size_t{k} * in_bytes);
        c.at += std::size_t{n} * in_bytes;
      }
      if (c.failed) return std::unexpected(damaged("TGA", "truncated pixel data"));
    }
  }
  return Decoded{std::move(*picture), 1};
}

// ---- Farbfeld ----

CodecResult<Decoded> decode_farbfeld(Bytes data) {
  // The cursor starts after the 8-byte magic; width and height are big-endian.
  ByteCursor c{data, 8};
  const std::uint32_t w = c.u32be(), h = c.u32be();
  if (c.failed) return std::unexpected(damaged("Farbfeld", "truncated header"));
  const std::uint64_t samples = std::uint64_t{w} * h * 4;
  // Each pixel takes 8 bytes; dividing rather than multiplying keeps the check free of overflow.
  if ((data.size() - c.at) / 8 < std::uint64_t{w} * h) return std::unexpected(damaged("Farbfeld", "truncated pixel data"));
  auto picture = make_picture_checked(w, h, PixelLayout::Rgba16);
  if (!picture) return std::unexpected(std::move(picture.error()));
  // Each big-endian 16-bit sample is rebuilt and stored in native order by put16.
  for (std::size_t i = 0; i < samples; ++i) put16(picture->data.data() + 2 * i, data[c.at + 2 * i] << 8 | data[c.at + 2 * i + 1]);
  return Decoded{std::move(*picture), 1};
}

// ---- QOI ----

CodecResult<Decoded> decode_qoi(Bytes data) {
  // The cursor starts after the 4-byte magic; the colour-space byte read next is not used.
  ByteCursor c{data, 4};
  const std::uint32_t w = c.u32be(), h = c.u32be();
  const unsigned channels = c.u8();
  c.u8();
  if (c.failed || (channels != 3 && channels != 4)) return std::unexpected(damaged("QOI", "bad header"));
  // One byte codes at most 62 pixels.
  if ((data.size() - c.at) < (std::uint64_t{w} * h + 61) / 62) return std::unexpected(damaged("QOI", "truncated pixel data"));
  auto picture = make_picture_checked(w, h, channels == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
  if (!picture) return std::unexpected(std::move(picture.error()));
  // The 64-entry index starts all zero, and the running pixel starts as opaque black.
  std::uint8_t index[64][4] = {};
  std::uint8_t px[4] = {0, 0, 0, 255};
  const std::size_t count = std::size_t{w} * h;
  std::uint8_t* out = picture->data.data();
  for (std::size_t i = 0; i < count;) {
    const unsigned b = c.u8();
    if (c.failed) return std::unexpected(damaged("QOI", "truncated pixel data"));
    unsigned run = 1;
    // The 0xFE and 0xFF tags are tested first because their top two bits, 11, otherwise mark a
    // run.
    if (b == 0xFE) {
      px[0] = c.u8();
      px[1] = c.u8();
      px[2] = c.u8();
    } else if (b == 0xFF) {
      px[0] = c.u8();
      px[1] = c.u8();
      px[2] = c.u8();
      px[3] = c.u8();
    } else if ((b >> 6) == 0) {
      std::memcpy(px, index[b & 63], 4);
    } else if ((b >> 6) == 1) {
      // Each channel changes by -2 to +1, stored with a bias of 2.
      px[0] = static_cast<std::uint8_t>(px[0] + ((b >> 4) & 3) - 2);
      px[1] = static_cast<std::uint8_t>(px[1] + ((b >> 2) & 3) - 2);
      px[2] = static_cast<std::uint8_t>(px[2] + (b & 3) - 2);
    } else if ((b >> 6) == 2) {
      // Green changes by -32 to +31. Red and blue change by the green delta plus -8 to +7, taken
      // from the second byte's two nibbles.
      const unsigned b2 = c.u8();
      const int dg = static_cast<int>(b & 63) - 32;
      px[0] = static_cast<std::uint8_t>(px[0] + dg - 8 + ((b2 >> 4) & 15));
      px[1] = static_cast<std::uint8_t>(px[1] + dg);
      px[2] = static_cast<std::uint8_t>(px[2] + dg - 8 + (b2 & 15));
    } else {
      // Run lengths are 1 to 62, since 0xFE and 0xFF are taken by the other ops.
      run = (b & 63) + 1;
    }
    if (c.failed) return std::unexpected(damaged("QOI", "truncated pixel data"));
    // After every op, runs included, the current pixel is stored at the slot given by QOI's hash.
    std::memcpy(index[(px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64], px, 4);
    // Only the first channels bytes are copied, so alpha is dropped from three-channel output.
    for (unsigned k = 0; k < run && i < count; ++k, ++i) std::memcpy(out + i * channels, px, channels);
  }
  return Decoded{std::move(*picture), 1};
}

// ---- Radiance HDR ----

CodecResult<Decoded> decode_hdr(Bytes data) {
  std::size_t at = 0;
  // Returns the text up to the next '\n' and steps past the newline.
  auto line = [&]() {
    std::string l;
    while (at < data.size() && data[at] != '\n') l.push_back(static_cast<char>(data[at++]));
    if (at < data.size()) ++at;
    return l;
  };
  if (!line().starts_with("#?")) return std::unexpected(damaged("HDR", "bad magic"));
  for (;;) {
    if (at >= data.size()) return std::unexpected(damaged("HDR", "truncated header"));
    const std::string l = line();
    // A blank line ends the header; the resolution line follows.
    if (l.empty()) break;
    if (l.starts_with("FORMAT=") && l != "FORMAT=32-bit_rle_rgbe") return std::unexpected(damaged("HDR", "unsupported format"));
  }
  const std::string res = line();
  unsigned long h = 0, w = 0;
  char ys = 0, xs = 0;
  // Only "-Y h +X w" is accepted, meaning rows go top to bottom and pixels left to right.
  if (std::sscanf(res.c_str(), "%cY %lu %cX %lu", &ys, &h, &xs, &w) != 4 || ys != '-' || xs != '+')
    return std::unexpected(damaged("HDR", "unsupported resolution line"));
  if (w == 0 || h == 0 || w > 0xFFFFFFFF || h > 0xFFFFFFFF) return std::unexpected(damaged("HDR", "bad size"));
  // A row takes at least its flat size or its shortest run-length form.
  if ((data.size() - at) / h < std::min<unsigned long>(4 * w, 4 + 8 * ((w + 126) / 127))) return std::unexpected(damaged("HDR", "truncated pixel data"));
  auto picture = make_picture_checked(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), PixelLayout::Rgb32F);
  if (!picture) return std::unexpected(std::move(picture.error()));
  std::vector<std::uint8_t> rgbe(w * 4);
  for (unsigned long y = 0; y < h; ++y) {
    // A run-length row starts with the bytes 2, 2 and then its width in big-endian. Widths outside
    // 8..32767 are always read flat.
    if (at + 4 <= data.size() && data[at] == 2 && data[at + 1] == 2 && w >= 8 && w < 32768 &&
        ((data[at + 2] << 8) | data[at + 3]) == static_cast<int>(w)) {
      at += 4;
      // Run-length rows store each of the four channels separately across the whole row before the
      // next channel begins.
      for (int ch = 0; ch < 4; ++ch) {
        for (unsigned long x = 0; x < w;) {
          if (at >= data.size()) return std::unexpected(damaged("HDR", "truncated pixel data"));
          unsigned n = data[at++];
          // A count above 128 repeats the next byte count - 128 times. A count from 1 to 128
          // copies that many literal bytes; 0 is rejected.
          if (n > 128) {
            n -= 128;
            if (at >= data.size() || x + n > w) return std::unexpected(damaged("HDR", "damaged run"));
            const std::uint8_t v = data[at++];
            for (unsigned k = 0; k < n; ++k) rgbe[4 * (x++) + ch] = v;
          } else {
            if (n == 0 || x + n > w || at + n > data.size()) return std::unexpected(damaged("HDR", "damaged run"));
            for (unsigned k = 0; k < n; ++k) rgbe[4 * (x++) + ch] = data[at++];
          }
        }
      }
    } else {
      if (at + w * 4 > data.size()) return std::unexpected(damaged("HDR", "truncated pixel data"));
      std::memcpy(rgbe.data(), data.data() + at, w * 4);
      at += w * 4;
    }
    float* out = reinterpret_cast<float*>(picture->row(static_cast<std::uint32_t>(y)));
    for (unsigned long x = 0; x < w; ++x) {
      const std::uint8_t* p = rgbe.data() + 4 * x;
      // ldexp(1, e - 136) is 2^(e-128) / 256, so the mantissa acts as a fraction of 256. For e =
      // 128 and m = 255, (255.5) / 256 ≈ 0.998. An exponent of 0 gives black.
      const float f = p[3] ? std::ldexp(1.0f, p[3] - 136) : 0.0f;
      for (int k = 0; k < 3; ++k) out[3 * x + k] = p[3] ? (p[k] + 0.5f) * f : 0.0f;
    }
  }
  return Decoded{std::move(*picture), 1};
}

// ---- DDS (uncompressed, DXT1, DXT3, DXT5) ----

namespace {

// Expands 5-6-5 bits to 8 bits per channel; 31 and 63 both map to 255.
void rgb565(unsigned v, std::uint8_t* d) {
  d[0] = static_cast<std::uint8_t>(((v >> 11) & 31) * 255 / 31);
  d[1] = static_cast<std::uint8_t>(((v >> 5) & 63) * 255 / 63);
  d[2] = static_cast<std::uint8_t>((v & 31) * 255 / 31);
}

// Decodes the 8-byte colour part of a block into 16 RGBA texels. The block has two 5-6-5 endpoints
// and a 2-bit palette index per texel.
void colour_block(const std::uint8_t* b, bool dxt1, std::uint8_t out[16][4]) {
  const unsigned c0 = b[0] | b[1] << 8, c1 = b[2] | b[3] << 8;
  std::uint8_t pal[4][4] = {};
  rgb565(c0, pal[0]);
  rgb565(c1, pal[1]);
  pal[0][3] = pal[1][3] = pal[2][3] = pal[3][3] = 255;
  for (int k = 0; k < 3; ++k) {
    // With four colours, the middle entries sit at one third and two thirds between the endpoints.
    // DXT1 with c0 <= c1 instead gives the midpoint plus transparent black.
    if (!dxt1 || c0 > c1) {
      pal[2][k] = static_cast<std::uint8_t>((2 * pal[0][k] + pal[1][k]) / 3);
      pal[3][k] = static_cast<std::uint8_t>((pal[0][k] + 2 * pal[1][k]) / 3);
    } else {
      pal[2][k] = static_cast<std::uint8_t>((pal[0][k] + pal[1][k]) / 2);
      pal[3][k] = 0;
    }
  }
  if (dxt1 && c0 <= c1) pal[3][3] = 0;
  // Texel 0 uses the lowest two bits, and texels go row by row through the 4×4 block.
  const std::uint32_t bits = b[4] | b[5] << 8 | b[6] << 16 | std::uint32_t{b[7]} << 24;
  for (int i = 0; i < 16; ++i) std::memcpy(out[i], pal[(bits >> (2 * i)) & 3], 4);
}

}  // namespace

CodecResult<Decoded> decode_dds(Bytes data) {
  ByteCursor c{data, 4};
  // The header size comes after the 4-byte magic, then flags, which are skipped, then height and
  // width.
  const std::uint32_t size = c.u32le();
  c.u32le();
  const std::uint32_t h = c.u32le(), w = c.u32le();
  // The pixel format block starts 72 bytes into the 124-byte header; pixel data starts at 128.
  c.at = 4 + 72;
  const std::uint32_t pf_size = c.u32le(), pf_flags = c.u32le(), fourcc = c.u32le(), bits = c.u32le();
  const std::uint32_t masks[4] = {c.u32le(), c.u32le(), c.u32le(), c.u32le()};
  if (c.failed || size != 124 || pf_size != 32) return std::unexpected(damaged("DDS", "bad header"));
  const std::size_t at = 128;
  // Packs four characters little-endian, so the result matches how the fourcc field is read.
  auto fcc = [](const char* s) { return std::uint32_t(s[0]) | std::uint32_t(s[1]) << 8 | std::uint32_t(s[2]) << 16 | std::uint32_t(s[3]) << 24; };
  // Flag 0x4 marks a fourcc-compressed format.
  if (pf_flags & 0x4) {
    const int kind = fourcc == fcc("DXT1") ? 1 : fourcc == fcc("DXT3") ? 3 : fourcc == fcc("DXT5") ? 5 : 0;
    if (!kind) return std::unexpected(damaged("DDS", "unsupported compression"));
    // Blocks cover 4×4 texels, so sizes round up; a 5×5 image needs 2×2 blocks.
    const std::size_t bw = (std::size_t{w} + 3) / 4, bh = (std::size_t{h} + 3) / 4;
    const std::size_t block = kind == 1 ? 8 : 16;
    if (bw == 0 || bh == 0 || data.size() < at || (data.size() - at) / block / bh < bw)
      return std::unexpected(damaged("DDS", "truncated pixel data"));
    auto picture = make_picture_checked(w, h, PixelLayout::Rgba8);
    if (!picture) return std::unexpected(std::move(picture.error()));
    for (std::size_t by = 0; by < bh; ++by)
      for (std::size_t bx = 0; bx < bw; ++bx) {
        const std::uint8_t* b = data.data() + at + (by * bw + bx) * block;
        std::uint8_t px[16][4];
        // DXT3 and DXT5 blocks keep 8 alpha bytes first and colour second. Only DXT1 may use the
        // three-colour mode.
        colour_block(kind == 1 ? b : b + 8, kind == 1, px);
        if (kind == 3) {
          // DXT3 alpha is 4 bits per texel, low nibble first; multiplying by 17 maps 15 to 255.
          for (int i = 0; i < 16; ++i) px[i][3] = static_cast<std::uint8_t>(((b[i / 2] >> (4 * (i & 1))) & 15) * 17);
        } else if (kind == 5) {
          // Two alpha endpoints are followed by interpolated steps. If a0 > a1 there are six
          // steps; a0 = 255 and a1 = 0 gives a[2] = 6·255/7 = 218. Otherwise four steps are
          // followed by 0 and 255.
          unsigned a[8] = {b[0], b[1]};
          for (int i = 2; i < 8; ++i)
            a[i] = a[0] > a[1] ? ((8 - i) * a[0] + (i - 1) * a[1]) / 7 : (i < 6 ? ((6 - i) * a[0] + (i - 1) * a[1]) / 5 : (i == 6 ? 0 : 255));
          std::uint64_t bitsa = 0;
          // Six bytes give 48 bits of 3-bit indices, one per texel.
          for (int i = 0; i < 6; ++i) bitsa |= std::uint64_t{b[2 + i]} << (8 * i);
          for (int i = 0; i < 16; ++i) px[i][3] = static_cast<std::uint8_t>(a[(bitsa >> (3 * i)) & 7]);
        }
        for (int i = 0; i < 16; ++i) {
          const std::size_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
          // Texels past the image edge in partial border blocks are dropped.
          if (x < w && y < h) std::memcpy(picture->row(static_cast<std::uint32_t>(y)) + x * 4, px[i], 4);
        }
      }
    return Decoded{std::move(*picture), 1};
  }
  // Uncompressed data needs the RGB flag, 0x40, and 24 or 32 bits per pixel.
  if (!(pf_flags & 0x40) || (bits != 24 && bits != 32)) return std::unexpected(damaged("DDS", "unsupported pixel format"));
  // Alpha is kept only when the alpha flag, 0x1, is set and its mask is nonzero.
  const bool alpha = (pf_flags & 0x1) && masks[3];
  const std::size_t in = bits / 8, pitch = std::size_t{w} * in;
  if (pitch == 0 || h == 0 || data.size() < at || (data.size() - at) / pitch < h)
    return std::unexpected(damaged("DDS", "truncated pixel data"));
  auto picture = make_picture_checked(w, h, alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
  if (!picture) return std::unexpected(std::move(picture.error()));
  const unsigned oc = alpha ? 4 : 3;
  // Shifts the masked bits down and scales their range to 0..255. For a 5-bit mask, 31 maps to
  // 255; an empty mask gives 0.
  auto channel = [](std::uint32_t v, std::uint32_t m) -> std::uint8_t {
    if (!m) return 0;
    const int shift = std::countr_zero(m);
    const std::uint32_t top = m >> shift;
    return static_cast<std::uint8_t>(((v & m) >> shift) * 255 / top);
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Rows are read at exactly w × in bytes apart, with no row padding.
      const std::uint8_t* s = data.data() + at + y * pitch + x * in;
      const std::uint32_t v = s[0] | s[1] << 8 | s[2] << 16 | (in == 4 ? std::uint32_t{s[3]} << 24 : 0);
      std::uint8_t* d = picture->row(y) + std::size_t{x} * oc;
      for (unsigned k = 0; k < oc; ++k) d[k] = channel(v, masks[k]);
    }
  return Decoded{std::move(*picture), 1};
}

}  // namespace pellucora_codec::detail
