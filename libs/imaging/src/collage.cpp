/*
 * Lays several pictures out on one canvas. collage_cells turns the picture count and the spec into
 * one cell rectangle per picture, in picture order, for a grid, row, column or featured layout.
 * The cells are spaced with equal gaps, and the leftover pixels are spread over them. make_collage
 * makes the background canvas and sums, for the meter, the work of every cell that starts on it.
 * It then builds a tile for each such cell with make_tile, using contain or cover scaling, and
 * blends the tile in with rounded corners.
 */
#include "pellucora/imaging/collage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pellucora/imaging/frame.hpp"
#include "resample.hpp"
#include "work_meter.hpp"

namespace pellucora_imaging {

using pellucora_codec::Picture;

namespace {

// One slice of a length along one axis: where a cell starts and how many pixels it spans.
struct Part {
  std::uint64_t start, length;
};

// Part i of a length split into m parts with gaps g; the remainder of the
// division is spread over the parts, never lost.
Part split(std::uint64_t m, std::uint64_t g, std::uint64_t i, std::uint64_t free_space) {
  // Cumulative rounding means part i ends where part i+1 begins, so the lengths add up to
  // free_space exactly. Example: free_space 10, m 3, g 2 gives parts at 2, 7 and 12 with lengths
  // 3, 3 and 4, and the last ends one gap short of the full length 18.
  const std::uint64_t a = i * free_space / m, b = (i + 1) * free_space / m;
  // When there is no free space, every part still gets one pixel, so parts may then run into the
  // gaps or past the end.
  return {a + g * (i + 1), b - a == 0 ? 1 : b - a};
}

// Pixels left for the parts once m + 1 gaps (both ends and between) are taken; zero when the gaps
// alone fill the length.
std::uint64_t free_space(std::uint64_t length, std::uint64_t m, std::uint64_t g) {
  const std::uint64_t used = g * (m + 1);
  return length > used ? length - used : 0;
}

// Source-over blend of pic onto tile with its top-left at (ox, oy), clipped to the tile. Both are
// read as four bytes a pixel, with alpha last and colours not premultiplied.
void overlay_whole(Picture& tile, const Picture& pic, std::uint64_t ox, std::uint64_t oy) {
  for (std::uint32_t y = 0; y < pic.height && oy + y < tile.height; ++y) {
    const std::uint8_t* s = pic.row(y);
    std::uint8_t* d = tile.row(static_cast<std::uint32_t>(oy + y));
    for (std::uint32_t x = 0; x < pic.width && ox + x < tile.width; ++x) {
      const std::uint8_t* sp = s + std::size_t{x} * 4;
      std::uint8_t* dp = d + (ox + x) * 4;
      // Fully transparent pixels leave the tile alone and fully opaque ones replace it, sparing
      // the float work.
      if (sp[3] == 0) continue;
      if (sp[3] == 255) {
        std::memcpy(dp, sp, 4);
        continue;
      }
      const float fa = sp[3] / 255.0f, ba = dp[3] / 255.0f;
      // Combined alpha; since fa is above zero here, na is too, and the division below is defined.
      const float na = fa + ba - fa * ba;
      for (int c = 0; c < 3; ++c) {
        // The two layers' colours are weighted by their alpha, then divided back by na to stay
        // unpremultiplied.
        const float v = (dp[c] / 255.0f * ba * (1 - fa) + sp[c] / 255.0f * fa) / na;
        dp[c] = static_cast<std::uint8_t>(std::clamp(v * 255.0f, 0.0f, 255.0f));
      }
      dp[3] = static_cast<std::uint8_t>(std::clamp(na * 255.0f, 0.0f, 255.0f));
    }
  }
}

// What resampling a picture into its cell costs against one plain pass over
// the cell: each source row feeds about four rows of the result.
constexpr double kTileCost = 4;

// Meter units for making one tile, scaled by the source picture's size rather than the cell's.
double tile_cost(const Picture& picture) { return kTileCost * picture.width * static_cast<double>(picture.height); }

// Builds a cw by chh RGBA tile from picture. With design.whole the picture is fitted inside the
// cell on the background colour; otherwise it is scaled to cover the cell, with the overflow
// cropped evenly.
Picture make_tile(const Picture& picture, std::uint32_t cw, std::uint32_t chh, const CollageSpec& design,
                  Meter& meter) {
  const double cost = tile_cost(picture);
  // A zero-sized picture is treated as one pixel so the scale factors stay finite.
  const float u = static_cast<float>(std::max(picture.width, 1u)), v = static_cast<float>(std::max(picture.height, 1u));
  const float sx = static_cast<float>(cw) / u, sy = static_cast<float>(chh) / v;
  // Example: 400x200 into a 100x100 cell gives sx 0.25 and sy 0.5; whole picks 0.25 for a 100x50
  // picture, and cover picks 0.5 for 200x100.
  const float s = design.whole ? std::min(sx, sy) : std::max(sx, sy);
  const auto scaled = [](float length, float s) {
    const float r = std::round(length * s);
    // At least one pixel, and capped so the cast to a 32-bit size stays in range.
    return static_cast<std::uint32_t>(std::clamp(r, 1.0f, 4294967040.0f));
  };
  const std::uint32_t nw = scaled(u, s), nh = scaled(v, s);
  if (design.whole) {
    Picture resized = resample_window(picture, Kernel::CatmullRom, nw, nh, 0, 0, nw, nh, &meter, cost);
    Picture tile = Picture::make(cw, chh, pellucora_codec::PixelLayout::Rgba8);
    for (std::size_t i = 0; i < tile.data.size(); i += 4) std::memcpy(&tile.data[i], &design.background, 4);
    // Centres the smaller picture; in the 100x50 example it sits at (0, 25), with background bands
    // above and below.
    overlay_whole(tile, resized, cw > nw ? (cw - nw) / 2 : 0, chh > nh ? (chh - nh) / 2 : 0);
    return tile;
  }
  // Cover: only the cell-sized middle of the scaled picture is kept, so only that window is made.
  const std::uint64_t pw = std::max(nw, cw), ph = std::max(nh, chh);
  // In the 200x100 example the window starts at (50, 0) and spans 100x100.
  if (nw >= cw && nh >= chh) {
    return resample_window(picture, Kernel::CatmullRom, nw, nh, (nw - cw) / 2, (nh - chh) / 2, cw, chh, &meter, cost);
  }
  // When the scaled size falls short of the cell on a side, it is made whole and then stretched
  // with a triangle filter to at least the cell before the centre is cut. This second pass reports
  // nothing to the meter.
  Picture resized = resample_window(picture, Kernel::CatmullRom, nw, nh, 0, 0, nw, nh, &meter, cost);
  return resample_window(resized, Kernel::Triangle, pw, ph, (pw - cw) / 2, (ph - chh) / 2, cw, chh);
}

}  // namespace

// Cell rectangles use 64-bit coordinates and may reach past the canvas when the gaps leave too
// little room; make_collage clips them.
std::vector<Cell> collage_cells(std::size_t count, const CollageSpec& design) {
  std::vector<Cell> cells;
  if (count == 0) return cells;
  const std::uint64_t n = count, g = design.spacing;
  const std::uint64_t a = std::max(design.width, 1u), b = std::max(design.height, 1u);
  // Size inside the outer gaps on both sides, at least 1 so full-width or full-height cells never
  // vanish.
  const std::uint64_t inner_w = a > 2 * g ? a - 2 * g : 1, inner_h = b > 2 * g ? b - 2 * g : 1;
  switch (design.layout) {
    case CollageLayout::Grid: {
      // Columns are the given count capped at the picture count, or 1 when zero; rows are the
      // ceiling of n over t. Example: 5 pictures in 3 columns give 2 rows, and picture 4 lands in
      // column 1 of row 1, leaving the last row one short.
      std::uint64_t t = design.columns == 0 ? 1 : std::min<std::uint64_t>(design.columns, n);
      const std::uint64_t r = (n + t - 1) / t;
      const std::uint64_t sw = free_space(a, t, g), sh = free_space(b, r, g);
      for (std::uint64_t k = 0; k < n; ++k) {
        const Part col = split(t, g, k % t, sw), row = split(r, g, k / t, sh);
        cells.push_back({col.start, row.start, col.length, row.length});
      }
      break;
    }
    case CollageLayout::Row: {
      const std::uint64_t sw = free_space(a, n, g);
      for (std::uint64_t k = 0; k < n; ++k) {
        const Part col = split(n, g, k, sw);
        // Each cell in a row fills the full inner height below the top gap.
        cells.push_back({col.start, g, col.length, inner_h});
      }
      break;
    }
    case CollageLayout::Column: {
      const std::uint64_t sh = free_space(b, n, g);
      for (std::uint64_t k = 0; k < n; ++k) {
        const Part row = split(n, g, k, sh);
        cells.push_back({g, row.start, inner_w, row.length});
      }
      break;
    }
    case CollageLayout::Featured: {
      if (n == 1) {
        cells.push_back({g, g, inner_w, inner_h});
        break;
      }
      // Three gaps run across: the left edge, between the featured cell and the side column, and
      // the right edge. The featured cell takes two thirds of the rest. Example: width 300 and gap
      // 10 give free 270, a featured cell 180 wide, and a side column at x 200 that is 90 wide,
      // ending 10 short of the edge.
      const std::uint64_t free_w = a > 3 * g ? a - 3 * g : 0;
      const std::uint64_t v = 2 * free_w / 3;
      cells.push_back({g, g, v, inner_h});
      const std::uint64_t side_w = free_w > v ? free_w - v : 1;
      const std::uint64_t m = n - 1;
      // The n - 1 stacked side cells need n vertical gaps, the same as free_space(b, m, g) would
      // give.
      const std::uint64_t sh = b > n * g ? b - n * g : 0;
      for (std::uint64_t k = 0; k < m; ++k) {
        const Part row = split(m, g, k, sh);
        cells.push_back({2 * g + v, row.start, side_w, row.length});
      }
      break;
    }
  }
  return cells;
}

// Returns an error when the canvas or a cell would exceed the memory limit, or when stop asks to
// end. The canvas keeps its background alpha, since only the colour channels are blended in.
std::expected<Picture, std::string> make_collage(const std::vector<Picture>& pictures, const CollageSpec& design,
                                                 const std::function<void(float)>& progress,
                                                 const std::function<bool()>& stop) {
  auto made = make_canvas(std::max(design.width, 1u), std::max(design.height, 1u), design.background);
  if (!made) return std::unexpected(made.error());
  Picture canvas = std::move(*made);
  // One cell per picture in the same order, so cells[k] belongs to pictures[k].
  const std::vector<Cell> cells = collage_cells(pictures.size(), design);
  // Only the cell's origin is tested; parts that hang past the edge are clipped in the drawing
  // loop.
  const auto on_canvas = [&](const Cell& cell) { return cell.x < canvas.width && cell.y < canvas.height; };
  // Each cell costs its picture's resampling and its rows drawn on the canvas.
  double total = 0;
  // Counted before drawing so progress rises once over the whole job; the area term matches the
  // meter.add(w) made for each drawn row.
  for (std::size_t k = 0; k < cells.size(); ++k)
    if (on_canvas(cells[k])) total += tile_cost(pictures[k]) + static_cast<double>(cells[k].w) * cells[k].h;
  Meter meter(progress, stop, total);
  const auto stopped = [] { return std::unexpected(std::string("the collage was stopped")); };
  for (std::size_t k = 0; k < cells.size(); ++k) {
    const Cell& cell = cells[k];
    if (!on_canvas(cell)) continue;  // wholly off the canvas
    // Cell sizes are 64-bit; they are capped at the 32-bit picture size before the memory check.
    const auto w = static_cast<std::uint32_t>(std::min<std::uint64_t>(cell.w, 0xFFFFFFFFull));
    const auto h = static_cast<std::uint32_t>(std::min<std::uint64_t>(cell.h, 0xFFFFFFFFull));
    // At four bytes a pixel the tile must stay under the one-picture limit; failing this ends the
    // whole collage, not just the cell.
    if (std::uint64_t{w} * h > pellucora_codec::kDecodeMemoryLimit / 4) {
      return std::unexpected(std::string("a collage cell would need more memory than one picture may take"));
    }
    const Picture tile = make_tile(as_rgba8(pictures[k]), w, h, design, meter);
    // add(0) adds no work; its false result is taken as a stop once the tile is built.
    if (!meter.add(0)) return stopped();
    // The corner radius is capped at half the shorter side so opposite corners meet at most.
    const float radius = static_cast<float>(std::min(design.corners, std::min(w, h) / 2));
    for (std::uint32_t i = 0; i < h && cell.y + i < canvas.height; ++i) {
      const std::uint8_t* s = tile.row(i);
      std::uint8_t* d = canvas.row(static_cast<std::uint32_t>(cell.y + i));
      for (std::uint32_t j = 0; j < w && cell.x + j < canvas.width; ++j) {
        const std::uint8_t* sp = s + std::size_t{j} * 4;
        std::uint8_t* dp = d + (cell.x + j) * 4;
        // The weight combines the corner mask with the tile's own alpha, so transparent parts of
        // the tile leave the canvas as it is.
        const float kf = corner_coverage(j, i, w, h, radius) * static_cast<float>(sp[3]) / 255.0f;
        if (kf <= 0) continue;
        for (int c = 0; c < 3; ++c) {
          dp[c] = to_byte(std::round(static_cast<float>(dp[c]) * (1 - kf) + static_cast<float>(sp[c]) * kf));
        }
      }
      if (!meter.add(w)) return stopped();
    }
  }
  meter.finish();
  return canvas;
}

}  // namespace pellucora_imaging
