/*
 * Hides parts of a picture in place, either with a solid colour or by pixelation. cover_rect clips
 * the rectangle to the picture and covers it. cover_area handles an ellipse inscribed in the
 * rectangle or a free outline: it covers a copy of the clipped box, then copies back only the
 * pixels whose centres fall inside the shape. Pixels are treated as four bytes each throughout.
 */
#include "pellucora/imaging/redact.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pellucora_imaging {

using pellucora_codec::Picture;

namespace {

// Pixelates box, which must lie inside the picture and be non-empty. It first averages blocks of
// the box, then paints each pixel by bilinear interpolation between the nearest block averages,
// alpha included.
void pixelate(Picture& picture, PixelRect box) {
  const std::uint32_t q = std::max(box.w, box.h) / 10;
  // The block size is a tenth of the longer side, 4 below 50 pixels, and at most 64. Example: a
  // 300x120 box gives blocks of 30, in 10 columns by 4 rows.
  const std::uint32_t block = q < 5 ? 4 : std::min(q, 64u);
  const std::uint32_t cols = (box.w + block - 1) / block;
  const std::uint32_t rows = (box.h + block - 1) / block;
  std::vector<float> avg(std::size_t{cols} * rows * 4);
  const std::size_t stride = picture.stride();
  for (std::uint32_t by = 0; by < rows; ++by) {
    for (std::uint32_t bx = 0; bx < cols; ++bx) {
      const std::uint32_t x0 = box.x + bx * block, y0 = box.y + by * block;
      // Blocks on the right and bottom edges may be smaller and are averaged over their own pixel
      // count.
      const std::uint32_t x1 = std::min(x0 + block, box.x + box.w), y1 = std::min(y0 + block, box.y + box.h);
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t y = y0; y < y1; ++y) {
        const std::uint8_t* p = picture.data.data() + y * stride + std::size_t{x0} * 4;
        for (std::uint32_t x = x0; x < x1; ++x, p += 4) {
          sum[0] += p[0], sum[1] += p[1], sum[2] += p[2], sum[3] += p[3];
        }
      }
      const float n = static_cast<float>(std::uint64_t{x1 - x0} * (y1 - y0));
      float* a = &avg[(std::size_t{by} * cols + bx) * 4];
      for (int c = 0; c < 4; ++c) a[c] = static_cast<float>(sum[c]) / n;
    }
  }
  // Per column: the two neighbouring blocks and the weight between them.
  struct Tap {
    std::uint32_t c0, c1;
    float t;
  };
  auto taps = [block](std::uint32_t length, std::uint32_t count) {
    std::vector<Tap> out(length);
    for (std::uint32_t d = 0; d < length; ++d) {
      // Position in block units relative to the block centres, clamped at 0 so pixels before the
      // first centre take the first block. Example: with block 30, pixel 45 gives f of about 1.02,
      // which reads blocks 1 and 2 at weight 0.02.
      const float f = std::max((static_cast<float>(d) + 0.5f) / static_cast<float>(block) - 0.5f, 0.0f);
      // Past the last centre both taps are the last block, so the far edge is flat.
      const std::uint32_t c = std::min(static_cast<std::uint32_t>(std::floor(f)), count - 1);
      out[d] = {c, std::min(c + 1, count - 1), f - static_cast<float>(c)};
    }
    return out;
  };
  const std::vector<Tap> tx = taps(box.w, cols), ty = taps(box.h, rows);
  for (std::uint32_t dy = 0; dy < box.h; ++dy) {
    const Tap& vy = ty[dy];
    std::uint8_t* p = picture.data.data() + (box.y + dy) * stride + std::size_t{box.x} * 4;
    for (std::uint32_t dx = 0; dx < box.w; ++dx, p += 4) {
      const Tap& vx = tx[dx];
      const float* a00 = &avg[(std::size_t{vy.c0} * cols + vx.c0) * 4];
      const float* a01 = &avg[(std::size_t{vy.c0} * cols + vx.c1) * 4];
      const float* a10 = &avg[(std::size_t{vy.c1} * cols + vx.c0) * 4];
      const float* a11 = &avg[(std::size_t{vy.c1} * cols + vx.c1) * 4];
      for (int c = 0; c < 4; ++c) {
        const float top = a00[c] + (a01[c] - a00[c]) * vx.t;
        const float bottom = a10[c] + (a11[c] - a10[c]) * vx.t;
        p[c] = to_byte(std::round(top + (bottom - top) * vy.t));
      }
    }
  }
}

void cover_clamped(Picture& picture, PixelRect box, const CoverFill& fill) {
  // An empty box is skipped, since pixelate needs at least one block.
  if (box.w == 0 || box.h == 0) return;
  if (const Rgba* colour = std::get_if<Rgba>(&fill)) {
    const std::size_t stride = picture.stride();
    for (std::uint32_t y = box.y; y < box.y + box.h; ++y) {
      std::uint8_t* p = picture.data.data() + y * stride + std::size_t{box.x} * 4;
      for (std::uint32_t x = 0; x < box.w; ++x, p += 4) std::memcpy(p, colour, 4);
    }
    return;
  }
  pixelate(picture, box);
}

// Even-odd crossing test of the point (u, v) against the outline, with both in the rectangle's 0
// to 1 coordinates; fewer than three points enclose nothing.
bool inside_free(const std::vector<std::pair<float, float>>& points, float u, float v) {
  if (points.size() < 3) return false;
  bool inside = false;
  for (std::size_t i = 0, j = points.size() - 1; i < points.size(); j = i++) {
    const auto [pu, pv] = points[i];
    const auto [qu, qv] = points[j];
    if ((v < pv) != (v < qv) && u < (v - pv) * (qu - pu) / (qv - pv) + pu) inside = !inside;
  }
  return inside;
}

}  // namespace

void cover_rect(Picture& picture, PixelRect rect, const CoverFill& fill) {
  cover_clamped(picture, clamp_rect(rect, picture.width, picture.height), fill);
}

void cover_area(Picture& picture, PixelRect rect, const AreaShape& shape, const CoverFill& fill) {
  if (std::holds_alternative<AreaRect>(shape)) {
    cover_rect(picture, rect, fill);
    return;
  }
  const PixelRect box = clamp_rect(rect, picture.width, picture.height);
  if (box.w == 0 || box.h == 0) return;
  // Cover a copy of the clamped box whole, so the pixelation's blocks are those
  // of the box, then take back only the pixels inside the outline.
  Picture copy = Picture::make(box.w, box.h, picture.layout);
  for (std::uint32_t y = 0; y < box.h; ++y) {
    std::memcpy(copy.row(y), picture.row(box.y + y) + std::size_t{box.x} * 4, std::size_t{box.w} * 4);
  }
  cover_clamped(copy, PixelRect{0, 0, box.w, box.h}, fill);
  const auto* free = std::get_if<AreaFree>(&shape);
  // A free outline of fewer than three points covers nothing, so the covered copy is dropped and
  // the picture stays unchanged.
  if (free && free->points.size() < 3) return;
  // u and v are measured against the unclipped rect, so a shape cut off by the picture edge keeps
  // its place and size.
  const float fw = static_cast<float>(rect.w), fh = static_cast<float>(rect.h);
  for (std::uint32_t y = 0; y < box.h; ++y) {
    const float v = (static_cast<float>(box.y + y) - static_cast<float>(rect.y) + 0.5f) / fh;
    std::uint8_t* dst = picture.row(box.y + y) + std::size_t{box.x} * 4;
    const std::uint8_t* src = copy.row(y);
    for (std::uint32_t x = 0; x < box.w; ++x) {
      const float u = (static_cast<float>(box.x + x) - static_cast<float>(rect.x) + 0.5f) / fw;
      // For the ellipse, a pixel is inside when its centre falls within radius 0.5 of the middle
      // of the unit square, which is the ellipse inscribed in rect.
      const bool inside = free ? inside_free(free->points, u, v)
                               : (u - 0.5f) * (u - 0.5f) + (v - 0.5f) * (v - 0.5f) <= 0.25f;
      if (inside) std::memcpy(dst + std::size_t{x} * 4, src + std::size_t{x} * 4, 4);
    }
  }
}

}  // namespace pellucora_imaging
