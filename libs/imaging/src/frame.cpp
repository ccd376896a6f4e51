/*
 * Puts a picture on a larger canvas. Padding and an optional aspect ratio set the canvas size, and
 * the canvas is filled with a colour, a diagonal gradient, or a cover-scaled and optionally
 * blurred picture. An optional soft shadow is then darkened in, and the picture is blended at the
 * centre with rounded corners. frame_picture totals the cost of every step up front for one Meter.
 * Each step adds to the meter row by row and returns false when a stop is asked for, which becomes
 * an error.
 */
#include "pellucora/imaging/frame.hpp"

#include <algorithm>
#include <cmath>

#include "pellucora/imaging/adjust.hpp"
#include "resample.hpp"
#include "work_meter.hpp"

namespace pellucora_imaging {

using pellucora_codec::Picture;

namespace {

// What the frame's own loops cost for each pixel they visit, against one
// plain pass (see work_meter.hpp).
constexpr double kGradient = 3;
constexpr double kResample = 4;
constexpr double kCoverage = 2;  // a square root a pixel
constexpr double kBlend = 4;

// Turns a computed side into a size: zero for NaN or non-positive values, which make_canvas then
// refuses, and capped at 4294967295.
std::uint64_t round_to_size(float v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0f) return 4294967295ull;
  return static_cast<std::uint64_t>(std::round(v));
}

bool fill_gradient(Picture& canvas, const std::vector<Rgba>& given, Meter& meter) {
  // With no stops the gradient is plain white.
  const std::vector<Rgba> stops = given.empty() ? std::vector<Rgba>{Rgba{255, 255, 255, 255}} : given;
  const std::size_t n = stops.size() - 1;
  // t runs along the diagonal: x + y over width + height, times the number of segments. Example: 3
  // stops on 100x100 give span 200 and n 2; pixel (50, 50) gets t 1.0, exactly the middle stop,
  // and (99, 99) gets t 1.98, nearly the last.
  const float span = static_cast<float>(std::max<std::uint64_t>(std::uint64_t{canvas.width} + canvas.height, 1));
  for (std::uint32_t y = 0; y < canvas.height; ++y) {
    std::uint8_t* p = canvas.row(y);
    for (std::uint32_t x = 0; x < canvas.width; ++x, p += 4) {
      const float t = static_cast<float>(std::uint64_t{x} + y) / span * static_cast<float>(n);
      // Both indexes are capped at n, so the far corner and a single stop (n 0) still read valid
      // stops.
      const std::size_t k = std::min(static_cast<std::size_t>(std::floor(t)), n);
      const std::size_t k2 = std::min(k + 1, n);
      const float f = t - static_cast<float>(k);
      const Rgba a = stops[k], b = stops[k2];
      p[0] = to_byte(std::round(a.r * (1 - f) + b.r * f));
      p[1] = to_byte(std::round(a.g * (1 - f) + b.g * f));
      p[2] = to_byte(std::round(a.b * (1 - f) + b.b * f));
      p[3] = 255;
    }
    if (!meter.add(canvas.width * kGradient)) return false;
  }
  return true;
}

// Must match the meter steps of fill_picture: the resample, and with blur, for each of the three
// channels a copy in, the blur and a copy out.
double picture_cost(std::size_t n, const BackdropPicture& backdrop) {
  return static_cast<double>(n) * kResample + (backdrop.blur > 0 ? 3 * (2 * n * kPlain + blur_cost(n)) : 0);
}

bool fill_picture(Picture& canvas, const BackdropPicture& backdrop, Meter& meter) {
  const Picture& bg = backdrop.picture;
  const std::uint32_t cw = canvas.width, ch = canvas.height;
  const std::size_t n = std::size_t{cw} * ch;
  // nothing to show: the canvas stays as made
  if (bg.width == 0 || bg.height == 0) return meter.add(picture_cost(n, backdrop));
  // Cover scale takes the larger factor, so the resized backdrop reaches both canvas sides; ceil
  // and max keep it from falling a pixel short.
  const float scale = std::max(static_cast<float>(cw) / static_cast<float>(bg.width),
                               static_cast<float>(ch) / static_cast<float>(bg.height));
  const std::uint64_t rw = std::max<std::uint64_t>(cw, static_cast<std::uint64_t>(std::ceil(bg.width * scale)));
  const std::uint64_t rh = std::max<std::uint64_t>(ch, static_cast<std::uint64_t>(std::ceil(bg.height * scale)));
  // Only the centred canvas-sized window of the resized backdrop is ever made.
  Picture cut = resample_window(bg, Kernel::Triangle, rw, rh, (rw - cw) / 2, (rh - ch) / 2, cw, ch);
  if (!meter.add(static_cast<double>(n) * kResample)) return false;
  // Each colour channel is blurred separately through a float plane; alpha is not blurred.
  if (backdrop.blur > 0) {
    std::vector<float> plane(n);
    for (int c = 0; c < 3; ++c) {
      if (!by_rows(meter, n, cw, kPlain, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) plane[i] = cut.data[i * 4 + c];
          }))
        return false;
      if (!blur(plane, cw, ch, backdrop.blur, meter)) return false;
      if (!by_rows(meter, n, cw, kPlain, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) cut.data[i * 4 + c] = to_byte(std::round(plane[i]));
          }))
        return false;
    }
  }
  // The backdrop ends fully opaque, whatever its own alpha.
  for (std::size_t i = 0; i < cut.data.size(); i += 4) cut.data[i + 3] = 255;
  // cut is exactly canvas-sized in RGBA, so its buffer can replace the canvas's.
  canvas.data = std::move(cut.data);
  return true;
}

}  // namespace

// Coverage of pixel (j, i) by a w by h rectangle with corners of radius r, from the distance
// between the pixel centre and the rectangle inset by r. It is 1 well inside and drops to 0 across
// a one-pixel band at the rounded edge. Example: with r 10, pixel (0, 0) is about 13.4 from the
// inset corner and gets 0, while pixel (50, 0) of a 100-wide picture is 9.5 away and gets 1.
float corner_coverage(std::uint32_t j, std::uint32_t i, std::uint32_t w, std::uint32_t h, float r) {
  if (r <= 0) return 1;
  const float px = static_cast<float>(j) + 0.5f, py = static_cast<float>(i) + 0.5f;
  const float dx = px - std::clamp(px, r, static_cast<float>(w) - r);
  const float dy = py - std::clamp(py, r, static_cast<float>(h) - r);
  return std::clamp(r - std::sqrt(dx * dx + dy * dy) + 0.5f, 0.0f, 1.0f);
}

std::expected<Picture, std::string> frame_picture(const Picture& input, const FrameSpec& design,
                                                  const std::function<void(float)>& progress,
                                                  const std::function<bool()>& stop) {
  const Picture picture = as_rgba8(input);
  const std::uint32_t w = picture.width, h = picture.height;
  std::uint64_t cw = std::uint64_t{w} + 2 * std::uint64_t{design.padding};
  std::uint64_t ch = std::uint64_t{h} + 2 * std::uint64_t{design.padding};
  // A ratio widens whichever side is short and never shrinks the other. Example: 200x100 with no
  // padding and ratio 1 gives 200x200, while ratio 3 gives 300x100.
  if (design.ratio && *design.ratio > 0 && cw > 0 && ch > 0) {
    const float r = *design.ratio;
    if (r > static_cast<float>(cw) / static_cast<float>(ch)) {
      cw = round_to_size(r * static_cast<float>(ch));
    } else {
      ch = round_to_size(static_cast<float>(cw) / r);
    }
  }
  Rgba fill{255, 255, 255, 255};
  // A colour backdrop is made opaque; gradient and picture backdrops paint over the white start.
  if (const auto* c = std::get_if<BackdropColor>(&design.backdrop)) fill = Rgba{c->color.r, c->color.g, c->color.b, 255};
  auto made = make_canvas(cw, ch, fill);
  if (!made) return std::unexpected(made.error());
  Picture canvas = std::move(*made);
  // The whole work up front, so that the share heard rises once over it.
  const std::size_t n = std::size_t{canvas.width} * canvas.height, inside = std::size_t{w} * h;
  const auto* gradient = std::get_if<BackdropGradient>(&design.backdrop);
  const auto* backdrop = std::get_if<BackdropPicture>(&design.backdrop);
  double total = static_cast<double>(inside) * (kCoverage + kBlend);
  if (gradient) total += static_cast<double>(n) * kGradient;
  if (backdrop) total += picture_cost(n, *backdrop);
  if (design.shadow > 0)
    total += static_cast<double>(inside) * kCoverage + blur_cost(n) + 2 * static_cast<double>(n) * kPlain;
  Meter meter(progress, stop, total);
  const auto stopped = [] { return std::unexpected(std::string("stopped")); };
  if (gradient && !fill_gradient(canvas, gradient->stops, meter)) return stopped();
  if (backdrop && !fill_picture(canvas, *backdrop, meter)) return stopped();

  // Offsets that centre the picture on the canvas.
  const std::uint32_t x0 = static_cast<std::uint32_t>((cw - w) / 2), y0 = static_cast<std::uint32_t>((ch - h) / 2);
  // The corner radius is capped at half the picture's shorter side.
  const float radius = static_cast<float>(std::min(design.corners, std::min(w, h) / 2));
  // Coverage of the rounded picture, one row at a time as it is needed.
  std::vector<float> coverage(w);
  const auto coverage_row = [&](std::uint32_t i) {
    for (std::uint32_t j = 0; j < w; ++j) coverage[j] = corner_coverage(j, i, w, h, radius);
  };

  if (design.shadow > 0) {
    std::vector<float> mask(n, 0.0f);
    // The shadow sits shadow/3 pixels below the picture, and rows pushed past the canvas bottom
    // are dropped.
    const std::uint64_t drop = design.shadow / 3;
    for (std::uint32_t i = 0; i < h; ++i) {
      const std::uint64_t row = y0 + drop + i;
      if (row < canvas.height) {
        coverage_row(i);
        std::copy(coverage.begin(), coverage.end(),
                  mask.begin() + static_cast<std::ptrdiff_t>(row * canvas.width + x0));
      }
      // Charged for every picture row even when the row is skipped, matching inside * kCoverage in
      // the total.
      if (!meter.add(w * kCoverage)) return stopped();
    }
    // Blur radius is shadow/2, at least 1.
    if (!blur(mask, canvas.width, canvas.height, std::max(design.shadow / 2, 1u), meter)) return stopped();
    if (!by_rows(meter, n, canvas.width, 2 * kPlain, [&](std::size_t first, std::size_t last) {
          for (std::size_t k = first; k < last; ++k) {
            // A full mask darkens the backdrop to 55 percent of its colour; an empty mask leaves
            // it unchanged.
            const float dark = 1 - 0.45f * mask[k];
            std::uint8_t* p = &canvas.data[k * 4];
            for (int c = 0; c < 3; ++c) p[c] = to_byte(std::round(static_cast<float>(p[c]) * dark));
          }
        }))
      return stopped();
  }

  for (std::uint32_t i = 0; i < h; ++i) {
    coverage_row(i);
    const std::uint8_t* s = picture.row(i);
    std::uint8_t* d = canvas.row(y0 + i) + std::size_t{x0} * 4;
    for (std::uint32_t j = 0; j < w; ++j, s += 4, d += 4) {
      const float k = coverage[j];
      if (k <= 0) continue;
      // Coverage times the picture's alpha sets how much of the picture replaces the backdrop; the
      // result is always opaque.
      const float a = k * static_cast<float>(s[3]) / 255.0f;
      for (int c = 0; c < 3; ++c) {
        d[c] = to_byte(std::round(static_cast<float>(d[c]) * (1 - a) + static_cast<float>(s[c]) * a));
      }
      d[3] = 255;
    }
    if (!meter.add(w * (kCoverage + kBlend))) return stopped();
  }
  meter.finish();
  return canvas;
}

}  // namespace pellucora_imaging
