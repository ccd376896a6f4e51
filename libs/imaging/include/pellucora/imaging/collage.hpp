#pragma once
/// Several pictures laid out on one canvas.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "pellucora/codec/picture.hpp"
#include "pellucora/imaging/colour.hpp"

namespace pellucora_imaging {

enum class CollageLayout : std::uint8_t { Grid = 0, Row = 1, Column = 2, Featured = 3 };

struct CollageSpec {
  CollageLayout layout = CollageLayout::Grid;
  std::uint32_t columns = 2;  ///< grid only; 0 counts as 1, more than the pictures as their number
  std::uint32_t width = 2048, height = 2048;
  std::uint32_t spacing = 0;  ///< gap between cells and along the edges
  std::uint32_t corners = 0;  ///< corner radius of every cell
  Rgba background{255, 255, 255, 255};
  bool whole = false;  ///< each picture shown whole in its cell (else it covers the cell, cropped)
};

/// A cell of the canvas in pixels (64-bit: spacing and sizes may be large).
struct Cell {
  std::uint64_t x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const Cell&, const Cell&) = default;
};

/// The cells of `count` pictures, in picture order.
std::vector<Cell> collage_cells(std::size_t count, const CollageSpec& design);

/// The canvas with every picture in its cell, or a message when the canvas
/// would exceed the memory one picture may take. `progress` hears the share
/// of the work done as the cells are resampled and drawn, row by row, and
/// `stop` is asked as often: once it says yes, the work ends with a message.
std::expected<pellucora_codec::Picture, std::string> make_collage(const std::vector<pellucora_codec::Picture>& pictures,
                                                                  const CollageSpec& design,
                                                                  const std::function<void(float)>& progress = {},
                                                                  const std::function<bool()>& stop = {});

}  // namespace pellucora_imaging
