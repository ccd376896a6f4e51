#pragma once
/// Marks drawn on a picture: arrows, boxes, ellipses, pen and highlighter
/// strokes, text, callouts, numbered discs, magnifiers and placed pictures.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pellucora/codec/picture.hpp"
#include "pellucora/draw/canvas.hpp"
#include "pellucora/draw/fonts.hpp"
#include "pellucora/imaging/colour.hpp"

namespace pellucora_imaging {

using pellucora_draw::FontFace;

struct Point {
  float x = 0, y = 0;
};

struct MarkArrow {
  Point from, to;
};
struct MarkRectangle {
  Point a, b;
};
struct MarkEllipse {
  Point a, b;
};
struct MarkPen {
  std::vector<Point> points;
};
struct MarkHighlight {
  std::vector<Point> points;
};
struct MarkText {
  std::string text;
  Point at;
  float size = 16;
};
struct MarkCallout {
  std::string text;
  Point at, tip;
  float size = 16;
};
struct MarkNumber {
  std::uint32_t n = 0;
  Point at;
  float size = 16;
};
struct MarkMagnifier {
  Point center;
  float radius = 0, zoom = 2;
};
struct MarkPicture {
  std::shared_ptr<const pellucora_codec::Picture> picture;  ///< 8-bit RGBA
  Point a, b;
};

using MarkShape = std::variant<MarkArrow, MarkRectangle, MarkEllipse, MarkPen, MarkHighlight, MarkText, MarkCallout,
                               MarkNumber, MarkMagnifier, MarkPicture>;

struct Annotation {
  MarkShape shape;
  Rgba color{255, 0, 0, 255};
  float width = 4;  ///< line width in pixels
};

/// The picture (8-bit RGBA) with the marks drawn in list order; an unchanged
/// copy when its size cannot be a drawing surface.
pellucora_codec::Picture draw_annotations(const pellucora_codec::Picture& picture,
                                          const std::vector<Annotation>& marks, const std::vector<FontFace>& fonts);

/// A move to the first point and lines through the rest; a single point gets a
/// second 0.01 to its right. None for no points or non-finite ones.
std::optional<pellucora_draw::Path> polyline_path(const std::vector<Point>& points);

}  // namespace pellucora_imaging
