/*
 * Draws user annotations over a picture. draw_annotations copies the picture into a drawing
 * Canvas, draws each mark in list order so later marks lie on top, and reads the pixels back as
 * RGBA. Each mark kind builds Paths and strokes or fills them. Boxes made from user points are
 * checked with valid, and marks with unusable geometry are skipped rather than failing the call.
 * Text on a filled shape takes a colour picked for contrast with the fill.
 */
#include "pellucora/imaging/marks.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "pellucora/draw/text.hpp"

namespace pellucora_imaging {

using pellucora_codec::Picture;
using pellucora_draw::Affine;
using pellucora_draw::Canvas;
using pellucora_draw::Color;
using pellucora_draw::ImageFilter;
using pellucora_draw::LineCap;
using pellucora_draw::LineJoin;
using pellucora_draw::Path;
using pellucora_draw::StrokeStyle;

namespace {

// Edges of an axis-aligned box in picture coordinates.
struct Box {
  float left, top, right, bottom;
};

// A box is usable when its edges are finite, in order, and its size fits a float.
bool valid(const Box& b) {
  if (!std::isfinite(b.left) || !std::isfinite(b.top) || !std::isfinite(b.right) || !std::isfinite(b.bottom)) {
    return false;
  }
  if (b.left > b.right || b.top > b.bottom) return false;
  // Width and height are taken in double so a span too wide for a float is caught rather than
  // rounded.
  return static_cast<double>(b.right) - b.left < FLT_MAX && static_cast<double>(b.bottom) - b.top < FLT_MAX;
}

// Normalises two dragged corners, given in any order, into left, top, right and bottom.
Box box_of(Point a, Point b) {
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

Color paint_of(Rgba c) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f}; }

// Luma with the usual 0.299, 0.587 and 0.114 weights on 0 to 255 values: a fill above 150 is light
// and gets near-black text, otherwise the text is white.
Color contrast_of(Rgba c) {
  const float y = 0.299f * c.r + 0.587f * c.g + 0.114f * c.b;
  return y > 150 ? Color{20 / 255.0f, 20 / 255.0f, 20 / 255.0f, 1} : Color{1, 1, 1, 1};
}

StrokeStyle common_stroke(float width) { return {width, LineCap::Round, LineJoin::Round, 4}; }

float length(Point p) { return std::sqrt(p.x * p.x + p.y * p.y); }

// Arrow from m.from to m.to: a stroked shaft and a filled triangular head that is 4.5 stroke
// widths long but at most 0.6 of the arrow. Example: width 4 and length 100 give a head 18 long
// and 19.8 wide.
void draw_arrow(Canvas& canvas, const MarkArrow& m, const Annotation& a) {
  const Point d{m.to.x - m.from.x, m.to.y - m.from.y};
  // A floor on the length keeps the unit vector finite when both ends coincide.
  const float len = std::max(length(d), 0.001f);
  const Point u{d.x / len, d.y / len}, n{-u.y, u.x};
  const float head = std::min(4.5f * a.width, 0.6f * len);
  const float half = 0.55f * head;
  Path shaft;
  shaft.move_to(m.from.x, m.from.y);
  // The shaft stops 0.6 head lengths short of the tip so its round cap stays inside the head
  // instead of poking past the point.
  shaft.line_to(m.to.x - u.x * 0.6f * head, m.to.y - u.y * 0.6f * head);
  canvas.stroke(shaft, common_stroke(a.width), paint_of(a.color));
  const Point base{m.to.x - u.x * head, m.to.y - u.y * head};
  Path tip;
  tip.move_to(m.to.x, m.to.y);
  tip.line_to(base.x + n.x * half, base.y + n.y * half);
  tip.line_to(base.x - n.x * half, base.y - n.y * half);
  tip.close();
  canvas.fill(tip, paint_of(a.color));
}

// Speech bubble: a rounded box sized to the text plus half the font size on each side, with a tail
// from its centre to m.tip. The box and tail are filled as one path, then the text goes on top.
void draw_callout(Canvas& canvas, const MarkCallout& m, const Annotation& a, const std::vector<FontFace>& fonts) {
  // Past the picture's edge the box's width makes no difference, and measuring stops there.
  const auto [w, h] = pellucora_draw::measure_text(m.text, m.size, fonts, static_cast<float>(canvas.width()));
  const float p = m.size / 2;
  const Box b{m.at.x, m.at.y, m.at.x + w + 2 * p, m.at.y + h + 2 * p};
  if (!valid(b)) return;
  // Corner radius is 0.4 of the font size but never over half a side, so the quadratic corners
  // meet at most.
  const float r = std::min({0.4f * m.size, (b.right - b.left) / 2, (b.bottom - b.top) / 2});
  Path path;
  path.move_to(b.left + r, b.top);
  path.line_to(b.right - r, b.top);
  path.quad_to(b.right, b.top, b.right, b.top + r);
  path.line_to(b.right, b.bottom - r);
  path.quad_to(b.right, b.bottom, b.right - r, b.bottom);
  path.line_to(b.left + r, b.bottom);
  path.quad_to(b.left, b.bottom, b.left, b.bottom - r);
  path.line_to(b.left, b.top + r);
  path.quad_to(b.left, b.top, b.left + r, b.top);
  path.close();
  const Point c{(b.left + b.right) / 2, (b.top + b.bottom) / 2};
  const Point d{m.tip.x - c.x, m.tip.y - c.y};
  const float dist = std::max(length(d), 0.001f);
  // The tail's base is 30 percent of the box's shorter side, at least 4, laid across the direction
  // to the tip.
  const float base = std::max(0.3f * std::min(b.right - b.left, b.bottom - b.top), 4.0f);
  const Point q{-d.y / dist * base / 2, d.x / dist * base / 2};
  // The tail winds the same way as the bubble, so where they overlap the non-zero fill covers
  // them once instead of cutting a hole through the bubble and its text.
  path.move_to(c.x - q.x, c.y - q.y);
  path.line_to(m.tip.x, m.tip.y);
  path.line_to(c.x + q.x, c.y + q.y);
  path.close();
  canvas.fill(path, paint_of(a.color));
  pellucora_draw::draw_text(canvas, m.text, m.at.x + p, m.at.y + p, m.size, contrast_of(a.color), Affine{}, fonts);
}

void draw_number(Canvas& canvas, const MarkNumber& m, const Annotation& a, const std::vector<FontFace>& fonts) {
  // Disc of radius 0.75 of the font size centred on m.at. When its box is unusable the disc is
  // skipped, but the number is still drawn.
  const float r = 0.75f * m.size;
  const Box b{m.at.x - r, m.at.y - r, m.at.x + r, m.at.y + r};
  if (valid(b)) {
    Path disc;
    disc.add_oval(b.left, b.top, b.right, b.bottom);
    canvas.fill(disc, paint_of(a.color));
  }
  const std::string digits = std::to_string(m.n);
  // Measured so the digits can be centred on m.at.
  const auto [w, h] = pellucora_draw::measure_text(digits, m.size, fonts);
  pellucora_draw::draw_text(canvas, digits, m.at.x - w / 2, m.at.y - h / 2, m.size, contrast_of(a.color), Affine{},
                            fonts);
}

// A circle of m.radius at m.center showing the picture enlarged z times around that centre,
// followed by its outline.
void draw_magnifier(Canvas& canvas, const MarkMagnifier& m, const Annotation& a, const Picture& input) {
  const float z = std::max(m.zoom, 1.0f);  // also turns NaN into 1
  const Box b{m.center.x - m.radius, m.center.y - m.radius, m.center.x + m.radius, m.center.y + m.radius};
  if (!valid(b)) return;
  Path circle;
  circle.add_oval(b.left, b.top, b.right, b.bottom);
  {
    // The enlarged view shows the unmarked picture; the copy lives only for this mark.
    const std::optional<Canvas> source = Canvas::from_rgba(input.data, input.width, input.height);
    if (source) {
      // Maps a source point p to center + z (p - center), so the centre stays in place while the
      // rest spreads out.
      const Affine zoom{z, 0, 0, z, m.center.x - m.center.x * z, m.center.y - m.center.y * z};
      canvas.fill_with_image(circle, true, *source, zoom, ImageFilter::Bicubic);
    }
  }
  canvas.stroke(circle, common_stroke(a.width), paint_of(a.color));
}

// Stretches m.picture, after conversion to RGBA, over the box spanned by m.a and m.b. Nothing is
// drawn without a picture or a usable box.
void draw_picture(Canvas& canvas, const MarkPicture& m) {
  const Box b = box_of(m.a, m.b);
  if (!valid(b) || !m.picture) return;
  const Picture placed = as_rgba8(*m.picture);
  const std::optional<Canvas> source = Canvas::from_rgba(placed.data, placed.width, placed.height);
  if (!source) return;
  // Separate scales per axis from picture pixels to box units, so the picture's aspect ratio is
  // not kept.
  const double sx = (static_cast<double>(b.right) - b.left) / placed.width;
  const double sy = (static_cast<double>(b.bottom) - b.top) / placed.height;
  Path area;
  area.move_to(b.left, b.top);
  area.line_to(b.right, b.top);
  area.line_to(b.right, b.bottom);
  area.line_to(b.left, b.bottom);
  area.close();
  canvas.fill_with_image(area, false, *source, Affine{sx, 0, 0, sy, b.left, b.top}, ImageFilter::Bicubic);
}

}  // namespace

// Builds an open path through the points, where a single point gets a 0.01-long segment so a
// stroke still marks a dot. Returns nothing for an empty list or any non-finite coordinate.
std::optional<Path> polyline_path(const std::vector<Point>& points) {
  if (points.empty()) return std::nullopt;
  Path path;
  path.move_to(points[0].x, points[0].y);
  if (points.size() == 1) {
    path.line_to(points[0].x + 0.01f, points[0].y);
  } else {
    for (std::size_t i = 1; i < points.size(); ++i) path.line_to(points[i].x, points[i].y);
  }
  if (!path.finite()) return std::nullopt;
  return path;
}

Picture draw_annotations(const Picture& input, const std::vector<Annotation>& marks, const std::vector<FontFace>& fonts) {
  const Picture picture = as_rgba8(input);
  std::optional<Canvas> made = Canvas::from_rgba(picture.data, picture.width, picture.height);
  // If the picture cannot become a Canvas, it is returned unmarked.
  if (!made) return picture;
  Canvas& canvas = *made;
  for (const Annotation& a : marks) {
    const Color paint = paint_of(a.color);
    std::visit(
        [&](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, MarkArrow>) {
            draw_arrow(canvas, m, a);
          } else if constexpr (std::is_same_v<T, MarkRectangle>) {
            const Box b = box_of(m.a, m.b);
            if (!valid(b)) return;
            Path path;
            path.move_to(b.left, b.top);
            path.line_to(b.right, b.top);
            path.line_to(b.right, b.bottom);
            path.line_to(b.left, b.bottom);
            path.close();
            canvas.stroke(path, common_stroke(a.width), paint);
          } else if constexpr (std::is_same_v<T, MarkEllipse>) {
            const Box b = box_of(m.a, m.b);
            if (!valid(b)) return;
            Path path;
            path.add_oval(b.left, b.top, b.right, b.bottom);
            canvas.stroke(path, common_stroke(a.width), paint);
          } else if constexpr (std::is_same_v<T, MarkPen>) {
            if (const auto path = polyline_path(m.points)) canvas.stroke(*path, common_stroke(a.width), paint);
          } else if constexpr (std::is_same_v<T, MarkHighlight>) {
            if (const auto path = polyline_path(m.points)) {
              // Highlighter: the same colour at alpha 110 out of 255, four stroke widths wide,
              // with square caps.
              const Color translucent{paint.r, paint.g, paint.b, 110 / 255.0f};
              canvas.stroke(*path, StrokeStyle{4 * a.width, LineCap::Square, LineJoin::Round, 4}, translucent);
            }
          } else if constexpr (std::is_same_v<T, MarkText>) {
            pellucora_draw::draw_text(canvas, m.text, m.at.x, m.at.y, m.size, paint, Affine{}, fonts);
          } else if constexpr (std::is_same_v<T, MarkCallout>) {
            draw_callout(canvas, m, a, fonts);
          } else if constexpr (std::is_same_v<T, MarkNumber>) {
            draw_number(canvas, m, a, fonts);
          } else if constexpr (std::is_same_v<T, MarkMagnifier>) {
            // Passes the unmarked picture, so a magnifier never shows the marks drawn before it.
            draw_magnifier(canvas, m, a, picture);
          } else if constexpr (std::is_same_v<T, MarkPicture>) {
            draw_picture(canvas, m);
          }
        },
        a.shape);
  }
  Picture out;
  out.width = picture.width;
  out.height = picture.height;
  out.layout = pellucora_codec::PixelLayout::Rgba8;
  out.data = canvas.to_rgba();
  return out;
}

}  // namespace pellucora_imaging
