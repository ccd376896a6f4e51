/*
 * Decodes TIFF files held in memory into pictures, and encodes pictures into Deflate-compressed
 * TIFF, both through libtiff driven by callbacks over a MemoryFile. Libtiff's errors go through
 * keep_error into the same MemoryFile, so tiff_error can report the first one. decode_tiff reads
 * the tags, checks the stored byte counts against the claimed size, and then takes one of three
 * paths: read_cmyk for 16-bit CMYK or 8-bit CMYK with alpha, a straight scanline copy for plain
 * strip-stored grey or RGB, and libtiff's RGBA reader for everything else. Associated alpha is
 * divided back out by unpremultiply. encode_tiff writes one scanline per row and closes the file
 * before it checks for errors.
 */
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "formats.hpp"
#include "pellucora/codec/pixels.hpp"

namespace pellucora_codec::detail {

namespace {

// In-memory file for libtiff: reading from the input bytes, or writing into a
// growing buffer that can be sought in.
struct MemoryFile {
  // The bytes read from when decoding.
  Bytes input;
  // The buffer written into when encoding; when set, seeking and the size use its size instead of
  // the input's.
  ByteVec* output = nullptr;
  // The position shared by read, write and seek; a seek may leave it past the end, where reads
  // return 0 and a write grows the buffer to reach it.
  std::uint64_t at = 0;
  // Holds only the first libtiff message; keep_error drops the later ones.
  std::string error;
};

// Copies up to `size` bytes from the position and advances it; at or past the end it returns 0.
// E.g. 100 input bytes, at 90, size 16: it copies 10.
tmsize_t mem_read(thandle_t h, void* buf, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  if (size <= 0 || f->at >= f->input.size()) return 0;
  const std::size_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), f->input.size() - f->at);
  std::memcpy(buf, f->input.data() + f->at, n);
  f->at += n;
  return static_cast<tmsize_t>(n);
}

// Refused (0) without an output buffer; otherwise it writes at the position and grows the output
// when the write ends past its current size.
tmsize_t mem_write(thandle_t h, void* buf, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  if (!f->output || size < 0) return 0;
  const std::uint64_t end = f->at + static_cast<std::uint64_t>(size);
  if (end > f->output->size()) f->output->resize(end);
  std::memcpy(f->output->data() + f->at, buf, static_cast<std::size_t>(size));
  f->at = end;
  return size;
}

// No bound is checked: the position may land beyond the data, where mem_read then returns nothing.
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  const std::uint64_t size = f->output ? f->output->size() : f->input.size();
  std::uint64_t base = whence == SEEK_CUR ? f->at : (whence == SEEK_END ? size : 0);
  f->at = base + off;
  return f->at;
}

// There is no file to close, and mapping reports failure, so libtiff reads everything through
// mem_read.
int mem_close(thandle_t) { return 0; }
// The size of whichever side is in use: the output when writing, else the input.
toff_t mem_size(thandle_t h) {
  auto* f = static_cast<MemoryFile*>(h);
  return f->output ? f->output->size() : f->input.size();
}
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

// Keeps the first message, cut to fit 512 bytes, so follow-on errors do not hide the first cause;
// returning 1 marks the error as handled.
int keep_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* f = static_cast<MemoryFile*>(user);
  if (f->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    f->error = text;
    (void)module;
  }
  return 1;
}
// Warnings are discarded.
int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Closes the TIFF on every early return; encode_tiff nulls `tif` after closing it itself.
struct Handle {
  TIFF* tif = nullptr;
  ~Handle() {
    if (tif) TIFFClose(tif);
  }
};

// `f` must outlive the returned TIFF, since the callbacks and the error handler point into it;
// null on failure, with any reason in f.error.
TIFF* open_memory(MemoryFile& f, const char* mode) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, keep_error, &f);
  TIFFOpenOptionsSetWarningHandlerExtR(options, ignore_warning, nullptr);
  // One allocation inside libtiff may not exceed what a whole picture may take.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(kDecodeMemoryLimit));
  TIFF* tif = TIFFClientOpenExt("memory", mode, &f, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                                mem_unmap, options);
  // The options serve only the open call and are freed right after it.
  TIFFOpenOptionsFree(options);
  return tif;
}

// Prefers libtiff's own first message over the fallback text.
CodecError tiff_error(const MemoryFile& f, std::string_view fallback) {
  return CodecError::image("TIFF: " + (f.error.empty() ? std::string(fallback) : f.error));
}

// Every layout libtiff can describe, through its RGBA reader. It premultiplies
// alpha and would flip by the orientation tag; both are undone here.
CodecResult<Picture> read_rgba(TIFF* tif, MemoryFile& f, bool alpha, std::uint32_t w, std::uint32_t h) {
  char message[1024] = {};
  // TIFFRGBAImageOK writes the reason into `message` when it cannot read a layout.
  if (!TIFFRGBAImageOK(tif, message)) return std::unexpected(CodecError::image(std::string("TIFF: ") + message));
  auto picture = make_picture_checked(w, h, alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
  if (!picture) return picture;
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, tif, 1, message)) return std::unexpected(CodecError::image(std::string("TIFF: ") + message));
  // Asking for top-left and stating that the image already is top-left keeps the rows in file
  // order; the orientation tag goes back separately as `exif`.
  img.req_orientation = ORIENTATION_TOPLEFT;
  img.orientation = ORIENTATION_TOPLEFT;
  // A band of rows at a time, so the reader's 32-bit pixels never double the
  // memory a picture takes.
  const std::uint32_t band = std::max<std::uint32_t>(1, std::min<std::uint32_t>(h, (1u << 22) / std::max<std::uint32_t>(w, 1)));
  std::vector<std::uint32_t> raster(std::size_t{w} * band);
  const unsigned c = alpha ? 4 : 3;
  for (std::uint32_t y0 = 0; y0 < h; y0 += band) {
    const std::uint32_t rows = std::min(band, h - y0);
    // The reader starts at row y0 of the file and fills `rows` rows.
    img.row_offset = static_cast<int>(y0);
    img.col_offset = 0;
    if (!TIFFRGBAImageGet(&img, raster.data(), w, rows)) {
      TIFFRGBAImageEnd(&img);
      return std::unexpected(tiff_error(f, "damaged file"));
    }
    for (std::size_t i = 0; i < std::size_t{w} * rows; ++i) {
      const std::uint32_t v = raster[i];
      // `i` runs over the band in row order, so y0 * w + i is the pixel's place in the whole
      // picture.
      std::uint8_t* d = picture->data.data() + (std::size_t{y0} * w + i) * c;
      const unsigned a = TIFFGetA(v);
      const unsigned rgb[3] = {TIFFGetR(v), TIFFGetG(v), TIFFGetB(v)};
      for (int k = 0; k < 3; ++k) {
        unsigned value = rgb[k];
        // Rounded division, clamped at 255; alpha 0 and 255 are left alone. E.g. stored 64 at a =
        // 128: (64 * 255 + 64) / 128 = 128.
        if (alpha && a > 0 && a < 255) value = std::min(255u, (value * 255 + a / 2) / a);
        d[k] = static_cast<std::uint8_t>(value);
      }
      if (alpha) d[3] = static_cast<std::uint8_t>(a);
    }
  }
  TIFFRGBAImageEnd(&img);
  return picture;
}

// Divides colour stored multiplied by alpha (associated alpha) back out, for 8-bit, 16-bit and
// float layouts with alpha last.
void unpremultiply(Picture& p) {
  // Alpha is taken to be the last channel.
  const unsigned channels = channel_count(p.layout);
  const std::size_t pixels = std::size_t{p.width} * p.height;
  switch (sample_bytes(p.layout)) {
    case 1:
      for (std::size_t i = 0; i < pixels; ++i) {
        std::uint8_t* d = p.data.data() + i * channels;
        const unsigned a = d[channels - 1];
        // Zero alpha keeps the colour as stored rather than dividing by zero; full alpha needs no
        // change.
        if (a == 0 || a == 255) continue;
        for (unsigned k = 0; k + 1 < channels; ++k)
          d[k] = static_cast<std::uint8_t>(std::min(255u, (d[k] * 255u + a / 2) / a));
      }
      break;
    case 2:
      for (std::size_t i = 0; i < pixels; ++i) {
        // The pixel is copied out and back with memcpy rather than read as 16-bit values in place;
        // the local copy holds up to 8 samples.
        std::uint16_t d[8];
        std::memcpy(d, p.data.data() + i * channels * 2, channels * 2);
        const std::uint64_t a = d[channels - 1];
        if (a == 0 || a == 65535) continue;
        for (unsigned k = 0; k + 1 < channels; ++k)
          d[k] = static_cast<std::uint16_t>(std::min<std::uint64_t>(65535, (d[k] * 65535ull + a / 2) / a));
        std::memcpy(p.data.data() + i * channels * 2, d, channels * 2);
      }
      break;
    case 4:
      for (std::size_t i = 0; i < pixels; ++i) {
        float d[8];
        std::memcpy(d, p.data.data() + i * channels * 4, channels * 4);
        const float a = d[channels - 1];
        // The negated test also skips NaN and negative alpha.
        if (!(a > 0.0f) || a == 1.0f) continue;
        for (unsigned k = 0; k + 1 < channels; ++k) d[k] /= a;
        std::memcpy(p.data.data() + i * channels * 4, d, channels * 4);
      }
      break;
  }
}

// CMYK at 8 or 16 bits (`Sample`) to RGB at the same depth, with the first extra sample
// as alpha (libtiff's RGBA reader drops it), by the plain formula that reader uses at
// 8 bits: each colour is (1 - C)(1 - K), truncated at 8 bits as it truncates. Stored in
// strips or in tiles, its samples side by side or in separate planes; planes are joined a
// strip or tile at a time, so a picture is read the same way in both.
template <typename Sample>
CodecResult<Picture> read_cmyk(TIFF* tif, MemoryFile& f, unsigned spp, bool planar, bool alpha, std::uint32_t w,
                               std::uint32_t h) {
  constexpr bool wide = sizeof(Sample) == 2;
  constexpr std::uint64_t top = wide ? 65535 : 255;
  const PixelLayout layout =
      wide ? (alpha ? PixelLayout::Rgba16 : PixelLayout::Rgb16) : (alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
  auto picture = make_picture_checked(w, h, layout);
  if (!picture) return picture;
  const unsigned out_c = alpha ? 4 : 3;
  // The samples used: C, M, Y, K and the alpha after them; a plane beyond those is never read.
  const unsigned used = std::min(spp, out_c == 4 ? 5u : 4u);
  // Contiguous data gives all spp samples of a pixel per read; separate planes give one sample per
  // pixel of one plane per read.
  const unsigned planes = planar ? used : 1;
  const unsigned per_read = planar ? 1 : spp;
  auto put = [&](std::uint32_t x, std::uint32_t y, const Sample* s) {
    // `k` is the white that K leaves; each colour is (top - ink) * k / top. E.g. 8-bit C = 0, K =
    // 128: 255 * 127 / 255 = 127.
    const std::uint64_t k = top - s[3];
    Sample d[4];
    for (int c = 0; c < 3; ++c) d[c] = static_cast<Sample>(((top - s[c]) * k + (wide ? top / 2 : 0)) / top);
    if (alpha) d[3] = s[4];
    // Writes 3 or 4 output samples at (x, y).
    std::memcpy(picture->row(y) + std::size_t{x} * out_c * sizeof(Sample), d, out_c * sizeof(Sample));
  };

  const bool tiled = TIFFIsTiled(tif);
  if (!tiled && !planar) {
    // Row by row: a file written as one strip never needs a second copy of the picture.
    const tmsize_t line_size = TIFFScanlineSize(tif);
    // The row must hold w * spp samples, or put would read past its end.
    if (line_size <= 0 || static_cast<std::uint64_t>(line_size) < std::uint64_t{w} * spp * sizeof(Sample))
      return std::unexpected(tiff_error(f, "unexpected row size"));
    // Rounded up to whole samples, so the buffer holds all line_size bytes.
    std::vector<Sample> line((static_cast<std::size_t>(line_size) + sizeof(Sample) - 1) / sizeof(Sample));
    for (std::uint32_t y = 0; y < h; ++y) {
      if (TIFFReadScanline(tif, line.data(), y, 0) < 0) return std::unexpected(tiff_error(f, "damaged file"));
      for (std::uint32_t x = 0; x < w; ++x) put(x, y, line.data() + std::size_t{x} * spp);
    }
    return picture;
  }
  // A block is a tile, or the rows of a strip: cols x rows pixels, read plane by plane.
  std::uint32_t cols = w, rows = 1;
  tmsize_t block_size = 0;
  if (tiled) {
    // A missing tile tag leaves cols = w and rows = 1, which the size check below then judges.
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &cols);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &rows);
    block_size = TIFFTileSize(tif);
  } else {
    std::uint32_t per_strip = h;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &per_strip);
    // A strip height of 0, or one taller than the picture, is clamped into 1..h.
    rows = std::clamp<std::uint32_t>(per_strip, 1, h);
    block_size = TIFFStripSize(tif);
  }
  // The block and the joined samples come on top of the picture, and all of it is held to the
  // decoding limit before anything is taken: the block's size is the file's claim, not the picture's.
  const std::uint64_t block_samples = std::uint64_t{cols} * rows * per_read;
  // Planar data is gathered into spp samples per pixel, so put reads both arrangements alike;
  // nothing is gathered for contiguous data.
  const std::uint64_t joined_bytes = planar ? std::uint64_t{cols} * rows * spp * sizeof(Sample) : 0;
  // The block must hold at least cols * rows samples per read, or the copy below would read past
  // it.
  if (cols == 0 || rows == 0 || block_size <= 0 ||
      static_cast<std::uint64_t>(block_size) < block_samples * sizeof(Sample))
    return std::unexpected(tiff_error(f, tiled ? "unexpected tile size" : "unexpected strip size"));
  // Measured against what the limit leaves after the picture's own bytes.
  if (static_cast<std::uint64_t>(block_size) + joined_bytes > kDecodeMemoryLimit - picture->data.size())
    return std::unexpected(
        CodecError::image(fmt::format("TIFF: a {} of {}x{} pixels needs more memory than the limit of {} MiB",
                                      tiled ? "tile" : "strip", cols, rows, kDecodeMemoryLimit >> 20)));
  std::vector<Sample> block((static_cast<std::size_t>(block_size) + sizeof(Sample) - 1) / sizeof(Sample));
  std::vector<Sample> joined(static_cast<std::size_t>(joined_bytes / sizeof(Sample)));
  // Strips have cols = w, so the inner loop runs once per strip.
  for (std::uint32_t by = 0; by < h; by += rows) {
    for (std::uint32_t bx = 0; bx < w; bx += cols) {
      for (unsigned plane = 0; plane < planes; ++plane) {
        // The plane number picks that plane's tile or strip; contiguous data has one plane,
        // numbered 0.
        const tmsize_t got =
            tiled ? TIFFReadEncodedTile(tif, TIFFComputeTile(tif, bx, by, 0, static_cast<std::uint16_t>(plane)),
                                        block.data(), block_size)
                  : TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, by, static_cast<std::uint16_t>(plane)),
                                         block.data(), block_size);
        // The last strip may hold fewer rows, while a tile is always stored whole. E.g. h = 100
        // with 16 rows per strip: the strip at by = 96 needs 4 rows.
        const std::uint64_t needed =
            std::uint64_t{cols} * (tiled ? rows : std::min(rows, h - by)) * per_read * sizeof(Sample);
        if (got < 0 || static_cast<std::uint64_t>(got) < needed) return std::unexpected(tiff_error(f, "damaged file"));
        if (planar) {
          const std::size_t n = std::size_t{cols} * rows;
          // Sample i of this plane goes to slot `plane` of pixel i; slots past `used` keep the
          // zeros they were made with.
          for (std::size_t i = 0; i < n; ++i) joined[i * spp + plane] = block[i];
        }
      }
      const Sample* samples = planar ? joined.data() : block.data();
      // Only the part of a block inside the picture is kept, so edge tiles and the last strip are
      // cropped.
      for (std::uint32_t y = 0; y < std::min(rows, h - by); ++y)
        for (std::uint32_t x = 0; x < std::min(cols, w - bx); ++x)
          put(bx + x, by + y, samples + (std::size_t{y} * cols + x) * spp);
    }
  }
  return picture;
}

}  // namespace

CodecResult<Decoded> decode_tiff(Bytes data) {
  MemoryFile f{data};
  Handle h;
  // The "m" flag stops libtiff from mapping the file, so it reads through mem_read.
  h.tif = open_memory(f, "rm");
  if (!h.tif) return std::unexpected(tiff_error(f, "damaged file"));
  TIFF* tif = h.tif;
  std::uint32_t w = 0, ht = 0;
  std::uint16_t bits = 1, spp = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG,
                format = SAMPLEFORMAT_UINT, orientation = ORIENTATION_TOPLEFT, compression = COMPRESSION_NONE;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &ht))
    return std::unexpected(tiff_error(f, "no picture size"));
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  // Without a photometric tag, three or more samples are taken as RGB and fewer as grey.
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  // Handed back for the caller to apply; 1 (top-left) when the tag is absent.
  const unsigned exif = TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) ? orientation : 1;
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  if (w == 0 || ht == 0) return std::unexpected(CodecError::image("TIFF: the picture has no pixels"));
  ByteVec icc;
  {
    std::uint32_t icc_size = 0;
    void* icc_data = nullptr;
    // The profile belongs to libtiff and is copied before the handle closes.
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &icc_size, &icc_data) && icc_data && icc_size > 0)
      icc.assign(static_cast<const std::uint8_t*>(icc_data), static_cast<const std::uint8_t*>(icc_data) + icc_size);
  }

  // The stored strips or tiles must be able to hold the picture before its
  // memory is taken: raw data whole, compressed data within a generous ratio
  // (fax codings of bilevel pages excepted, whose ratio has no useful bound).
  {
    std::uint64_t* counts = nullptr;
    const bool tiled = TIFFIsTiled(tif);
    const std::uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (!TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) || !counts || n == 0)
      return std::unexpected(tiff_error(f, "no pixel data"));
    std::uint64_t stored = 0;
    // Each count is capped at the file's size, so an inflated count cannot pass the check.
    for (std::uint32_t i = 0; i < n; ++i) stored += std::min<std::uint64_t>(counts[i], data.size());
    // E.g. 1000 x 1000 8-bit RGB: 3,000,000 raw bytes, so uncompressed strips must total that, and
    // compressed ones at least 733 bytes.
    const std::uint64_t raw_bytes = (std::uint64_t{w} * ht * spp * bits + 7) / 8;
    const bool fax = compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTFAX3 ||
                     compression == COMPRESSION_CCITTFAX4 || compression == COMPRESSION_CCITTRLEW;
    if (compression == COMPRESSION_NONE ? stored < raw_bytes : (!fax && stored * 4096 < raw_bytes))
      return std::unexpected(CodecError::image("TIFF: the stored pixel data is too short for the picture size"));
  }
  if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
    // Libtiff's JPEG codec then hands back RGB, so the rest of decoding treats it as RGB.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    photometric = PHOTOMETRIC_RGB;
  }
  const unsigned colour = (photometric == PHOTOMETRIC_RGB) ? 3u : 1u;
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  // Alpha needs samples beyond the colour ones and an extra-samples tag; only the first extra
  // sample is used.
  const bool alpha = spp > colour && extra_count > 0;
  // Strip-stored, contiguous grey or RGB at 8 or 16 unsigned bits, or RGB float, is copied
  // straight from scanlines; grey float is excluded.
  const bool simple = !TIFFIsTiled(tif) && planar == PLANARCONFIG_CONTIG && (grey || photometric == PHOTOMETRIC_RGB) &&
                      spp >= colour && spp <= 8 &&
                      ((format == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16)) ||
                       (format == SAMPLEFORMAT_IEEEFP && bits == 32 && !grey));
  std::uint16_t inkset = INKSET_CMYK;
  TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
  // libtiff's RGBA reader handles CMYK at 8 bits only, and drops its alpha: 16-bit CMYK,
  // and 8-bit CMYK with alpha, are read here.
  const bool cmyk_alpha = spp > 4 && extra_count > 0;
  // 8-bit CMYK without alpha falls through to the RGBA reader.
  if (photometric == PHOTOMETRIC_SEPARATED && inkset == INKSET_CMYK && (bits == 16 || (bits == 8 && cmyk_alpha)) &&
      format == SAMPLEFORMAT_UINT && spp >= 4 && (planar == PLANARCONFIG_CONTIG || planar == PLANARCONFIG_SEPARATE)) {
    const bool separate = planar == PLANARCONFIG_SEPARATE;
    auto picture = bits == 16 ? read_cmyk<std::uint16_t>(tif, f, spp, separate, cmyk_alpha, w, ht)
                              : read_cmyk<std::uint8_t>(tif, f, spp, separate, cmyk_alpha, w, ht);
    if (!picture) return std::unexpected(std::move(picture.error()));
    // extra[0] is read only when cmyk_alpha, which needs extra_count > 0.
    if (cmyk_alpha && extra[0] == EXTRASAMPLE_ASSOCALPHA) unpremultiply(*picture);
    return Decoded{std::move(*picture), exif, std::move(icc)};
  }
  // The RGBA reader yields 8 bits, so a tiled or planar 16-bit file read here loses depth.
  if (!simple) {
    auto picture = read_rgba(tif, f, alpha, w, ht);
    if (!picture) return std::unexpected(std::move(picture.error()));
    return Decoded{std::move(*picture), exif, std::move(icc)};
  }
  const unsigned out_c = colour + (alpha ? 1 : 0);
  PixelLayout layout;
  // Float is reached only with RGB, so its out_c is 3 or 4.
  if (bits == 8) layout = out_c == 1 ? PixelLayout::Grey8 : out_c == 2 ? PixelLayout::GreyAlpha8 : out_c == 3 ? PixelLayout::Rgb8 : PixelLayout::Rgba8;
  else if (bits == 16) layout = out_c == 1 ? PixelLayout::Grey16 : out_c == 2 ? PixelLayout::GreyAlpha16 : out_c == 3 ? PixelLayout::Rgb16 : PixelLayout::Rgba16;
  else layout = out_c == 3 ? PixelLayout::Rgb32F : PixelLayout::Rgba32F;
  auto picture = make_picture_checked(w, ht, layout);
  if (!picture) return std::unexpected(std::move(picture.error()));
  const std::size_t sample = bits / 8;
  const std::size_t in_pixel = sample * spp;
  const tmsize_t line_size = TIFFScanlineSize(tif);
  // Each row must hold w full input pixels.
  if (line_size <= 0 || static_cast<std::uint64_t>(line_size) < std::uint64_t{w} * in_pixel)
    return std::unexpected(tiff_error(f, "unexpected row size"));
  std::vector<std::uint8_t> line(static_cast<std::size_t>(line_size));
  const std::size_t out_pixel = pixel_bytes(layout);
  for (std::uint32_t y = 0; y < ht; ++y) {
    if (TIFFReadScanline(tif, line.data(), y, 0) < 0) return std::unexpected(tiff_error(f, "damaged file"));
    std::uint8_t* out = picture->row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      // Extra samples beyond the first are dropped. E.g. 8-bit RGB, alpha and one more (spp 5): 5
      // bytes in, 4 out.
      const std::uint8_t* s = line.data() + x * in_pixel;
      std::uint8_t* d = out + x * out_pixel;
      std::memcpy(d, s, sample * colour);
      if (alpha) std::memcpy(d + sample * colour, s + sample * colour, sample);
    }
    // MinIsWhite stores white as 0 and is inverted to match the grey layouts; only the first
    // sample changes, and float never reaches here.
    if (photometric == PHOTOMETRIC_MINISWHITE) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* d = out + x * out_pixel;
        if (bits == 8) d[0] = static_cast<std::uint8_t>(255 - d[0]);
        else {
          std::uint16_t v;
          std::memcpy(&v, d, 2);
          v = static_cast<std::uint16_t>(65535 - v);
          std::memcpy(d, &v, 2);
        }
      }
    }
  }
  // Associated alpha: colour was stored multiplied by alpha, at every depth.
  if (alpha && extra && extra[0] == EXTRASAMPLE_ASSOCALPHA) unpremultiply(*picture);
  return Decoded{std::move(*picture), exif, std::move(icc)};
}

// The picture's layout is written as it is: its channels and sample width become the tags, one or
// two channels as grey and more as RGB.
CodecResult<ByteVec> encode_tiff(const Picture& p, Bytes icc) {
  ByteVec out;
  MemoryFile f;
  f.output = &out;
  Handle h;
  h.tif = open_memory(f, "w");
  if (!h.tif) return std::unexpected(tiff_error(f, "cannot start the encoder"));
  TIFF* tif = h.tif;
  const unsigned c = channel_count(p.layout);
  const unsigned bits = sample_bytes(p.layout) * 8;
  const bool is_float = sample_bytes(p.layout) == 4;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, is_float ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // The floating-point predictor for float samples, the horizontal one for integers.
  TIFFSetField(tif, TIFFTAG_PREDICTOR, is_float ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL);
  if (has_alpha(p.layout)) {
    // Marked unassociated: the colour is written without being multiplied by alpha.
    const std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  if (!icc.empty()) TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(icc.size()), icc.data());
  // The strip height is libtiff's default for this row size.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  // The predictor rewrites the row it is given, so it gets a copy.
  std::vector<std::uint8_t> row(p.stride());
  for (std::uint32_t y = 0; y < p.height; ++y) {
    // A stop request is checked before each row, ending a long write between rows.
    if (stop_asked(y)) return std::unexpected(stopped_error());
    std::memcpy(row.data(), p.row(y), row.size());
    if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) return std::unexpected(tiff_error(f, "cannot write the picture"));
  }
  // Closing writes the directory; libtiff reports a failure there only through its handler.
  TIFFClose(tif);
  // Cleared so Handle does not close the file a second time.
  h.tif = nullptr;
  // Errors from closing show up only in f.error.
  if (!f.error.empty()) return std::unexpected(tiff_error(f, "cannot write the picture"));
  return out;
}

}  // namespace pellucora_codec::detail
