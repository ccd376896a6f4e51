/*
 * Records paths and draws them into a premultiplied pixel buffer through cairo. A `Path` keeps its
 * ops as plain data, inserting a move wherever a segment starts without one, and `replay` rebuilds
 * them as cairo's current path for each draw. `Canvas` holds 0xAARRGGBB words and converts to and
 * from straight 8-bit RGBA at its edges. Each draw call first rejects empty or non-finite input,
 * then `for_each_tile` wraps the buffer a window of at most 16384 pixels a side at a time and
 * replays the whole path there in canvas coordinates. `fill_with_image` likewise wraps only the
 * window of the source image that each tile can reach.
 */
#include "pellucora/draw/canvas.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace pellucora_draw {

namespace {

// The rasteriser refuses image surfaces above 32,767 pixels a side; tiles stay
// well inside that.
constexpr std::uint32_t kTile = 16384;

// Tracks the current point (cx, cy) because a quadratic needs its start point to be rewritten as a
// cubic.
void replay(cairo_t* cr, const Path& path) {
  cairo_new_path(cr);
  double cx = 0, cy = 0;
  for (const Path::Op& op : path.ops()) {
    const float* v = op.v;
    switch (op.verb) {
      case Path::Verb::Move:
        cairo_move_to(cr, v[0], v[1]);
        cx = v[0], cy = v[1];
        break;
      case Path::Verb::Line:
        cairo_line_to(cr, v[0], v[1]);
        cx = v[0], cy = v[1];
        break;
      case Path::Verb::Quad: {
        // The same curve as a cubic: control points two thirds towards the quadratic one.
        const double c1x = cx + 2.0 / 3.0 * (v[0] - cx), c1y = cy + 2.0 / 3.0 * (v[1] - cy);
        const double c2x = v[2] + 2.0 / 3.0 * (v[0] - v[2]), c2y = v[3] + 2.0 / 3.0 * (v[1] - v[3]);
        // Example: from (0,0) with control (3,3) to (6,0), the cubic controls are (2,2) and (4,2).
        cairo_curve_to(cr, c1x, c1y, c2x, c2y, v[2], v[3]);
        cx = v[2], cy = v[3];
        break;
      }
      case Path::Verb::Cubic:
        cairo_curve_to(cr, v[0], v[1], v[2], v[3], v[4], v[5]);
        cx = v[4], cy = v[5];
        break;
      case Path::Verb::Close: {
        cairo_close_path(cr);
        double x, y;
        // Reads the current point back from cairo so that a quadratic after a close starts where
        // cairo continues the path.
        cairo_get_current_point(cr, &x, &y);
        cx = x, cy = y;
        break;
      }
    }
  }
}

// A non-finite matrix makes every draw call return without drawing.
bool finite_affine(const Affine& m) {
  const double v[] = {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
  return std::all_of(std::begin(v), std::end(v), [](double d) { return std::isfinite(d); });
}

cairo_matrix_t to_cairo(const Affine& m) {
  cairo_matrix_t out;
  // cairo_matrix_init takes the fields in the same order as Affine declares them.
  cairo_matrix_init(&out, m.xx, m.yx, m.xy, m.yy, m.x0, m.y0);
  return out;
}

// cairo takes straight alpha here and premultiplies it itself.
void set_color(cairo_t* cr, Color c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

}  // namespace

// ---- Path

void Path::ensure_start() {
  if (!open_) {
    // After a close this restarts at the closed contour's first point; on a fresh path at (0,0).
    ops_.push_back({Verb::Move, {start_x_, start_y_}});
    open_ = true;
  }
}

void Path::move_to(float x, float y) {
  ops_.push_back({Verb::Move, {x, y}});
  // Remembered so that a segment drawn after a later close restarts here.
  start_x_ = x, start_y_ = y;
  open_ = true;
}

void Path::line_to(float x, float y) {
  ensure_start();
  ops_.push_back({Verb::Line, {x, y}});
  // Only drawing segments are counted, so a path of moves alone stays `empty()` and is not drawn.
  ++segments_;
}

void Path::quad_to(float cx, float cy, float x, float y) {
  ensure_start();
  ops_.push_back({Verb::Quad, {cx, cy, x, y}});
  ++segments_;
}

void Path::curve_to(float c1x, float c1y, float c2x, float c2y, float x, float y) {
  ensure_start();
  ops_.push_back({Verb::Cubic, {c1x, c1y, c2x, c2y, x, y}});
  ++segments_;
}

void Path::close() {
  if (ops_.empty() || ops_.back().verb == Verb::Close) return;
  ops_.push_back({Verb::Close, {}});
  open_ = false;
}

void Path::add_oval(float left, float top, float right, float bottom) {
  const float cx = (left + right) / 2, cy = (top + bottom) / 2;
  const float rx = (right - left) / 2, ry = (bottom - top) / 2;
  constexpr float k = 0.5522847498f;  // cubic approximation of a quarter circle
  // Goes right, bottom, left, top; with y down that is clockwise on screen. For the box
  // (0,0)-(10,10) the first arc runs from (10,5) to (5,10) with controls (10,7.76) and (7.76,10).
  move_to(right, cy);
  curve_to(right, cy + ry * k, cx + rx * k, bottom, cx, bottom);
  curve_to(cx - rx * k, bottom, left, cy + ry * k, left, cy);
  curve_to(left, cy - ry * k, cx - rx * k, top, cx, top);
  curve_to(cx + rx * k, top, right, cy - ry * k, right, cy);
  close();
}

bool Path::finite() const {
  for (const Op& op : ops_) {
    // All six slots are tested whatever the verb; the unused ones are zero from the aggregate
    // initialisation.
    for (float v : op.v) {
      if (!std::isfinite(v)) return false;
    }
  }
  return true;
}

// ---- Canvas

std::optional<Canvas> Canvas::blank(std::uint32_t width, std::uint32_t height) {
  // kMaxWidth keeps the row stride (width x 4) within an int: 536870911 x 4 = 2147483644.
  if (width == 0 || height == 0 || width > kMaxWidth) return std::nullopt;
  return Canvas(width, height);
}

std::optional<Canvas> Canvas::from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                        std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxWidth) return std::nullopt;
  // A shorter span is rejected; bytes past width x height x 4 are ignored.
  if (rgba.size() < std::size_t{width} * height * 4) return std::nullopt;
  Canvas canvas(width, height);
  const std::size_t n = std::size_t{width} * height;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &rgba[i * 4];
    const std::uint32_t a = p[3];
    std::uint32_t c[3] = {p[0], p[1], p[2]};
    // Opaque pixels skip the multiply; fully transparent ones end up with all channels 0.
    if (a != 255) {
      for (std::uint32_t& v : c) {
        const std::uint32_t x = v * a;
        // Rounded division by 255 without dividing. Example v = 200, a = 100: x = 20000, (20128 +
        // 78) >> 8 = 78, the nearest whole number to 78.43.
        v = (x + 128 + ((x + 128) >> 8)) >> 8;
      }
    }
    // Packed as cairo's native ARGB32 word, the same layout the tiles draw into.
    canvas.pixels_[i] = (a << 24) | (c[0] << 16) | (c[1] << 8) | c[2];
  }
  return canvas;
}

std::vector<std::uint8_t> Canvas::to_rgba() const {
  std::vector<std::uint8_t> out(pixels_.size() * 4);
  for (std::size_t i = 0; i < pixels_.size(); ++i) {
    const std::uint32_t px = pixels_[i];
    const std::uint32_t a = px >> 24;
    std::uint8_t* o = &out[i * 4];
    const std::uint32_t c[3] = {(px >> 16) & 0xFF, (px >> 8) & 0xFF, px & 0xFF};
    if (a == 255) {
      o[0] = static_cast<std::uint8_t>(c[0]), o[1] = static_cast<std::uint8_t>(c[1]),
      o[2] = static_cast<std::uint8_t>(c[2]);
    } else if (a == 0) {
      // Transparent pixels come out black, as no colour can be recovered.
      o[0] = o[1] = o[2] = 0;
    } else {
      const double alpha = a / 255.0;
      for (int k = 0; k < 3; ++k) {
        // Undoes the premultiply, rounding and clamping to 255. Example: channel 64 at alpha 128
        // gives 64 / 0.502 + 0.5 = 128.
        o[k] = static_cast<std::uint8_t>(std::trunc(std::clamp(c[k] / alpha + 0.5, 0.0, 255.0)));
      }
    }
    o[3] = static_cast<std::uint8_t>(a);
  }
  return out;
}

namespace {

// Runs `draw` once per tile of the canvas, with the tile's surface translated
// so that the caller works in whole-canvas coordinates.
void for_each_tile(std::uint32_t* pixels, std::uint32_t width, std::uint32_t height,
                   const std::function<void(cairo_t*, double, double, double, double)>& draw) {
  // Every tile uses the full canvas row as its stride, so the surface is a window into the shared
  // buffer rather than a copy.
  const int stride = static_cast<int>(std::size_t{width} * 4);
  for (std::uint32_t ty = 0; ty < height; ty += kTile) {
    for (std::uint32_t tx = 0; tx < width; tx += kTile) {
      // Edge tiles are shorter: a width of 20000 gives tiles 16384 and 3616 wide.
      const std::uint32_t tw = std::min(kTile, width - tx), th = std::min(kTile, height - ty);
      auto* data = reinterpret_cast<unsigned char*>(pixels + std::size_t{ty} * width + tx);
      cairo_surface_t* surface =
          cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, static_cast<int>(tw), static_cast<int>(th), stride);
      // A tile whose surface cannot be made is skipped; the surface is still destroyed.
      if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        cairo_t* cr = cairo_create(surface);
        cairo_translate(cr, -static_cast<double>(tx), -static_cast<double>(ty));
        draw(cr, tx, ty, tw, th);
        cairo_destroy(cr);
        // Flushed after the context is gone, so the tile's drawing is in the buffer before the
        // next tile wraps it.
        cairo_surface_flush(surface);
      }
      cairo_surface_destroy(surface);
    }
  }
}

}  // namespace

void Canvas::fill(const Path& path, Color color, const Affine& transform, bool antialias) {
  if (path.empty() || !path.finite() || !finite_affine(transform)) return;
  const cairo_matrix_t m = to_cairo(transform);
  for_each_tile(pixels_.data(), width_, height_, [&](cairo_t* cr, double, double, double, double) {
    // Applied after the tile's translation, so path points go through the transform first and then
    // into the tile; cairo clips what lies outside it.
    cairo_transform(cr, &m);
    replay(cr, path);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_set_antialias(cr, antialias ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    set_color(cr, color);
    cairo_fill(cr);
  });
}

void Canvas::stroke(const Path& path, const StrokeStyle& style, Color color) {
  // The width must be finite and above zero; a NaN width also fails the `> 0` test. Strokes take
  // no transform.
  if (path.empty() || !path.finite() || !std::isfinite(style.width) || !(style.width > 0)) return;
  for_each_tile(pixels_.data(), width_, height_, [&](cairo_t* cr, double, double, double, double) {
    replay(cr, path);
    cairo_set_line_width(cr, style.width);
    cairo_set_line_cap(cr, style.cap == LineCap::Round    ? CAIRO_LINE_CAP_ROUND
                           : style.cap == LineCap::Square ? CAIRO_LINE_CAP_SQUARE
                                                          : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, style.join == LineJoin::Round   ? CAIRO_LINE_JOIN_ROUND
                            : style.join == LineJoin::Bevel ? CAIRO_LINE_JOIN_BEVEL
                                                            : CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr, style.miter_limit);
    // Strokes are always anti-aliased.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    set_color(cr, color);
    cairo_stroke(cr);
  });
}

void Canvas::fill_with_image(const Path& area, bool antialias, const Canvas& image, const Affine& image_to_canvas,
                             ImageFilter filter) {
  if (area.empty() || !area.finite() || !finite_affine(image_to_canvas)) return;
  cairo_matrix_t forward = to_cairo(image_to_canvas);
  cairo_matrix_t inverse = forward;
  // A singular transform (a zero scale, say) has no inverse, so nothing is drawn.
  if (cairo_matrix_invert(&inverse) != CAIRO_STATUS_SUCCESS) return;
  // cairo wants writable data; this surface is used only as the pattern's source.
  auto* src_pixels = const_cast<std::uint32_t*>(image.pixels_.data());
  const int src_stride = static_cast<int>(std::size_t{image.width_} * 4);
  for_each_tile(pixels_.data(), width_, height_, [&](cairo_t* cr, double tx, double ty, double tw, double th) {
    // The part of the image this tile can show, widened for the filter's reach
    // and kept within the rasteriser's size limit.
    double xs[4] = {tx, tx + tw, tx, tx + tw}, ys[4] = {ty, ty, ty + th, ty + th};
    // The bounding box of the tile's four corners in image pixels.
    double lo_x = INFINITY, lo_y = INFINITY, hi_x = -INFINITY, hi_y = -INFINITY;
    for (int k = 0; k < 4; ++k) {
      cairo_matrix_transform_point(&inverse, &xs[k], &ys[k]);
      lo_x = std::min(lo_x, xs[k]), hi_x = std::max(hi_x, xs[k]);
      lo_y = std::min(lo_y, ys[k]), hi_y = std::max(hi_y, ys[k]);
    }
    const auto clampd = [](double v, double hi) { return std::clamp(v, 0.0, hi); };
    // The start is clamped to at most the last pixel, so the window always holds at least one
    // pixel.
    auto sx0 = static_cast<std::uint32_t>(clampd(std::floor(lo_x) - 4, image.width_ - 1));
    auto sy0 = static_cast<std::uint32_t>(clampd(std::floor(lo_y) - 4, image.height_ - 1));
    auto sx1 = static_cast<std::uint32_t>(clampd(std::ceil(hi_x) + 4, image.width_));
    auto sy1 = static_cast<std::uint32_t>(clampd(std::ceil(hi_y) + 4, image.height_));
    // When the tile maps wholly outside the image, one edge pixel is kept and the pad extend
    // repeats it.
    if (sx1 <= sx0) sx1 = sx0 + 1;
    if (sy1 <= sy0) sy1 = sy0 + 1;
    constexpr std::uint32_t kSourceMax = 32767;
    // A window wider than 32767 pixels (a strong downscale) is cut to 32767 around its middle.
    // Example: 0 to 40000 becomes 3617 to 36384.
    if (sx1 - sx0 > kSourceMax) {
      const std::uint32_t mid = sx0 + (sx1 - sx0) / 2;
      sx0 = mid - kSourceMax / 2, sx1 = sx0 + kSourceMax;
    }
    if (sy1 - sy0 > kSourceMax) {
      const std::uint32_t mid = sy0 + (sy1 - sy0) / 2;
      sy0 = mid - kSourceMax / 2, sy1 = sy0 + kSourceMax;
    }
    // The same row stride as the whole image, so the source surface is a window onto its pixels.
    auto* data = reinterpret_cast<unsigned char*>(src_pixels + std::size_t{sy0} * image.width_ + sx0);
    cairo_surface_t* source = cairo_image_surface_create_for_data(
        data, CAIRO_FORMAT_ARGB32, static_cast<int>(sx1 - sx0), static_cast<int>(sy1 - sy0), src_stride);
    if (cairo_surface_status(source) == CAIRO_STATUS_SUCCESS) {
      // Pattern space: canvas coordinates taken back through the transform,
      // then moved to the part of the image the surface holds.
      cairo_matrix_t to_part, matrix;
      cairo_matrix_init_translate(&to_part, -static_cast<double>(sx0), -static_cast<double>(sy0));
      // Inverse first, then the shift by (-sx0, -sy0): canvas points map to pixels of the window.
      cairo_matrix_multiply(&matrix, &inverse, &to_part);
      cairo_pattern_t* pattern = cairo_pattern_create_for_surface(source);
      cairo_pattern_set_matrix(pattern, &matrix);
      cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
      cairo_pattern_set_filter(pattern, filter == ImageFilter::Bicubic    ? CAIRO_FILTER_BEST
                                        : filter == ImageFilter::Bilinear ? CAIRO_FILTER_BILINEAR
                                                                          : CAIRO_FILTER_NEAREST);
      cairo_set_source(cr, pattern);
      // The context holds its own reference to the pattern, so it can be released here.
      cairo_pattern_destroy(pattern);
      replay(cr, area);
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
      cairo_set_antialias(cr, antialias ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
      cairo_fill(cr);
    }
    cairo_surface_destroy(source);
  });
}

}  // namespace pellucora_draw
