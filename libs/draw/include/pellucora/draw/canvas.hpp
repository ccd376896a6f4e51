#pragma once
/// A premultiplied RGBA drawing surface with anti-aliased paths, strokes and
/// pictures drawn through a transform. Any size a picture can have is served:
/// the work is split into tiles below the rasteriser's own size limit.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pellucora_draw {

/// x' = xx x + xy y + x0, y' = yx x + yy y + y0.
struct Affine {
  double xx = 1, yx = 0, xy = 0, yy = 1, x0 = 0, y0 = 0;
};

/// A path of straight, quadratic and cubic segments in contours.
class Path {
 public:
  enum class Verb : std::uint8_t { Move, Line, Quad, Cubic, Close };
  struct Op {
    Verb verb;
    float v[6];
  };

  void move_to(float x, float y);
  void line_to(float x, float y);
  void quad_to(float cx, float cy, float x, float y);
  void curve_to(float c1x, float c1y, float c2x, float c2y, float x, float y);
  /// Closes the current contour; nothing when the path is empty or already
  /// ends with a close. A later segment without a move starts at the
  /// closed contour's first point.
  void close();
  /// A closed ellipse inscribed in the box (four cubic quarter arcs).
  void add_oval(float left, float top, float right, float bottom);

  /// True when the path has no segment (moves alone draw nothing).
  bool empty() const { return segments_ == 0; }
  /// True when every coordinate is finite.
  bool finite() const;
  const std::vector<Op>& ops() const { return ops_; }

 private:
  void ensure_start();
  std::vector<Op> ops_;
  std::size_t segments_ = 0;
  bool open_ = false;  // a move started the current contour
  float start_x_ = 0, start_y_ = 0;
};

/// A colour with straight alpha, each channel 0 to 1.
struct Color {
  float r = 0, g = 0, b = 0, a = 1;
};

enum class LineCap : std::uint8_t { Butt, Round, Square };
enum class LineJoin : std::uint8_t { Miter, Round, Bevel };

struct StrokeStyle {
  float width = 1;
  LineCap cap = LineCap::Round;
  LineJoin join = LineJoin::Round;
  float miter_limit = 4;
};

enum class ImageFilter : std::uint8_t { Nearest, Bilinear, Bicubic };

class Canvas {
 public:
  /// The largest width a canvas may have (its rows must stay addressable).
  static constexpr std::uint32_t kMaxWidth = 536870911;

  /// A transparent canvas; none when the size cannot be one (zero or too wide).
  static std::optional<Canvas> blank(std::uint32_t width, std::uint32_t height);
  /// A premultiplied copy of 8-bit straight-alpha RGBA pixels.
  static std::optional<Canvas> from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height);
  /// The pixels back as 8-bit straight-alpha RGBA.
  std::vector<std::uint8_t> to_rgba() const;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  /// Fills with the non-zero winding rule, source over.
  void fill(const Path& path, Color color, const Affine& transform = {}, bool antialias = true);
  void stroke(const Path& path, const StrokeStyle& style, Color color);
  /// Paints `image` (its pixels mapped to this canvas by `image_to_canvas`)
  /// inside `area`, source over; outside the image its edge pixels repeat.
  void fill_with_image(const Path& area, bool antialias, const Canvas& image, const Affine& image_to_canvas,
                       ImageFilter filter);

 private:
  Canvas(std::uint32_t w, std::uint32_t h) : width_(w), height_(h), pixels_(std::size_t{w} * h, 0u) {}
  std::uint32_t width_ = 0, height_ = 0;
  // The rasteriser's native layout: one premultiplied 0xAARRGGBB word per pixel.
  std::vector<std::uint32_t> pixels_;
};

}  // namespace pellucora_draw
