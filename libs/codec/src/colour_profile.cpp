// ICC colour profiles: which ones a picture's pixels can carry, and turning
// pixels a profile describes into sRGB (Little CMS) for targets that hold no
// profile.
#include <dlfcn.h>

#include <lcms2.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "formats.hpp"

namespace pellucora_codec {
namespace detail {

unsigned profile_channels(Bytes icc) {
  // The header's size, its colour space and its signature; the rest is the reader's to judge.
  if (icc.size() < 132 || std::memcmp(icc.data() + 36, "acsp", 4) != 0) return 0;
  const std::uint64_t declared =
      std::uint64_t{icc[0]} << 24 | std::uint64_t{icc[1]} << 16 | std::uint64_t{icc[2]} << 8 | icc[3];
  if (declared > icc.size()) return 0;
  if (std::memcmp(icc.data() + 16, "RGB ", 4) == 0) return 3;
  if (std::memcmp(icc.data() + 16, "GRAY", 4) == 0) return 1;
  if (std::memcmp(icc.data() + 16, "CMYK", 4) == 0) return 4;
  return 0;
}

bool rgb_profile(Bytes icc) { return profile_channels(icc) == 3; }

ByteVec png_iccp_profile(Bytes body) {
  // A name of 1 to 79 bytes, its terminating zero, compression method 0, then zlib data.
  const std::size_t name_end =
      std::find(body.begin(), body.begin() + std::min<std::size_t>(body.size(), 80), 0) - body.begin();
  if (name_end == 0 || name_end >= 80 || name_end + 2 > body.size() || body[name_end + 1] != 0) return {};
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {};
  z.next_in = const_cast<std::uint8_t*>(body.data() + name_end + 2);
  z.avail_in = static_cast<uInt>(body.size() - name_end - 2);
  ByteVec out;
  int rc = Z_OK;
  while (rc == Z_OK && out.size() < kLargestProfile) {
    const std::size_t at = out.size();
    out.resize(at + 65536);
    z.next_out = out.data() + at;
    z.avail_out = 65536;
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(at + 65536 - z.avail_out);
    if (rc == Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return {};
  return out;
}

Bytes carried_profile(const Picture& picture, Bytes icc) {
  // Grey pixels and the RGB made from CMYK are not what an RGB profile describes.
  if (is_grey(picture.layout) || !rgb_profile(icc)) return {};
  return icc;
}

namespace {

bool lcms_loads() {
#ifdef PELLUCORA_LCMS_SONAME
  // Opened once and kept: the late-loading stubs open the same library.
  static const bool loads = ::dlopen(PELLUCORA_LCMS_SONAME, RTLD_LAZY | RTLD_LOCAL) != nullptr;
  return loads;
#else
  return true;
#endif
}

struct ProfileClose {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
struct TransformFree {
  void operator()(void* t) const { cmsDeleteTransform(t); }
};

// The lcms pixel type of a colour layout; 0 for grey.
cmsUInt32Number pixel_type(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Rgb8: return TYPE_RGB_8;
    case PixelLayout::Rgba8: return TYPE_RGBA_8;
    case PixelLayout::Rgb16: return TYPE_RGB_16;
    case PixelLayout::Rgba16: return TYPE_RGBA_16;
    case PixelLayout::Rgb32F: return TYPE_RGB_FLT;
    case PixelLayout::Rgba32F: return TYPE_RGBA_FLT;
    default: return 0;
  }
}

}  // namespace

CmykToRgb::CmykToRgb(Bytes icc, bool inverted) : inverted_(inverted) {
  if (profile_channels(icc) != 4 || !lcms_loads()) return;
  std::unique_ptr<void, ProfileClose> source(
      cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
  std::unique_ptr<void, ProfileClose> srgb(cmsCreate_sRGBProfile());
  if (!source || !srgb || cmsGetColorSpace(source.get()) != cmsSigCmykData) return;
  // Adobe's inverted samples are lcms's reversed flavour. Relative colorimetric with
  // black point compensation, as print software shows CMYK on screen and as
  // Ghostscript and poppler draw the same JPEG on a PDF page: the page and every
  // other target show one picture (ink's black is far from the screen's).
  transform_ = cmsCreateTransform(source.get(), inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, srgb.get(), TYPE_RGB_8,
                                  INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_BLACKPOINTCOMPENSATION);
}

CmykToRgb::~CmykToRgb() {
  if (transform_) cmsDeleteTransform(transform_);
}

void CmykToRgb::row(const std::uint8_t* line, std::uint32_t width, std::uint8_t* out) const {
  if (transform_) {
    cmsDoTransform(transform_, line, out, width);
    return;
  }
  for (std::uint32_t x = 0; x < width; ++x) {
    unsigned c = line[4 * x], m = line[4 * x + 1], yy = line[4 * x + 2], k = line[4 * x + 3];
    if (!inverted_) {
      c = 255 - c;
      m = 255 - m;
      yy = 255 - yy;
      k = 255 - k;
    }
    out[3 * x] = static_cast<std::uint8_t>((c * k + 127) / 255);
    out[3 * x + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    out[3 * x + 2] = static_cast<std::uint8_t>((yy * k + 127) / 255);
  }
}

}  // namespace detail

void convert_to_srgb(Picture& picture, std::span<const std::uint8_t> icc) {
  const detail::Bytes profile = detail::carried_profile(picture, icc);
  const cmsUInt32Number type = detail::pixel_type(picture.layout);
  if (profile.empty() || type == 0 || picture.data.empty() || !detail::lcms_loads()) return;
  std::unique_ptr<void, detail::ProfileClose> source(
      cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
  std::unique_ptr<void, detail::ProfileClose> srgb(cmsCreate_sRGBProfile());
  if (!source || !srgb || cmsGetColorSpace(source.get()) != cmsSigRgbData) return;
  // Alpha is carried over unchanged; the colours go by the profile's own intent table where it has one.
  std::unique_ptr<void, detail::TransformFree> transform(
      cmsCreateTransform(source.get(), type, srgb.get(), type, INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA));
  if (!transform) return;
  // Row by row, in place: the same layout goes in and comes out.
  for (std::uint32_t y = 0; y < picture.height; ++y)
    cmsDoTransform(transform.get(), picture.row(y), picture.row(y), picture.width);
}

}  // namespace pellucora_codec
