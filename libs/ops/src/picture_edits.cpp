// The seven picture edits: each checks its parameters in a fixed order (so
// the first fault is the one reported), opens the picture, hands it to the
// picture code and saves the result beside the others. Nothing is written
// before the final save.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "pellucora/codec/jpeg_box.hpp"
#include "pellucora/codec/pixels.hpp"
#include "pellucora/codec/resample.hpp"
#include "pellucora/imaging/redact.hpp"
#include "pellucora/ops/picture_edits.hpp"
#include "pellucora/ops/picture_params.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_ops {

namespace fs = std::filesystem;
namespace im = pellucora_imaging;
using pellucora_codec::Picture;
using pellucora_codec::PixelLayout;
using pellucora_platform::shortest_float;

namespace {

// The largest side, in pixels, that a crop's size or a resize may ask for; the crop's refusal
// message repeats the number, so the two must change together.
constexpr std::uint32_t kLargestSide = 16384;

using Made = std::expected<fs::path, EditError>;

// Every parameter check returns its first fault through this, naming the field the caller gave.
EditError bad(std::string_view field, std::string message) { return parameter_error(field, message); }

// Splits 0xRRGGBB into its three bytes; each cast keeps only the low eight bits of the shift. For
// example, 0x123456 gives red 0x12, green 0x34, blue 0x56. Alpha is always fully opaque.
im::Rgba hex(std::uint32_t rgb) {
  return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8), static_cast<std::uint8_t>(rgb),
          255};
}

// Source taps of one output sample along one axis.
struct Taps {
  // Index of the source sample that weights[0] applies to; weights[k] applies to first + k.
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Area averaging when shrinking (each output sample the mean of the source
// samples it covers, partly covered ones by their share); linear between the
// two nearest source samples when enlarging.
std::vector<Taps> axis_taps(std::uint32_t from, std::uint32_t to) {
  // One entry per output sample, filled below by one of two rules.
  std::vector<Taps> taps(to);
  // Source samples per output sample: 1 or more means the axis shrinks or stays the same, less
  // than 1 means it grows.
  const double scale = static_cast<double>(from) / to;
  for (std::uint32_t i = 0; i < to; ++i) {
    Taps& t = taps[i];
    if (scale >= 1.0) {
      // Output sample i covers the source span [a, b). With from = 10 and to = 4, the scale is
      // 2.5, so i = 1 covers 2.5 to 5.0. That gives first = 2, last = 4 and weights 0.5/2.5, 1/2.5
      // and 1/2.5, that is 0.2, 0.4 and 0.4, which sum to 1.
      const double a = i * scale, b = (i + 1) * scale;
      const auto first = static_cast<std::uint32_t>(a);
      // The clamp keeps the last tap inside the source when floating-point rounding makes ceil(b)
      // exceed from on the last output sample.
      const auto last = std::min<std::uint32_t>(from - 1, static_cast<std::uint32_t>(std::ceil(b)) - 1);
      t.first = first;
      for (std::uint32_t s = first; s <= last; ++s) {
        const double cover = std::min<double>(b, s + 1.0) - std::max<double>(a, s);
        // Dividing by the scale makes a sample's weights sum to about 1. The max with zero drops a
        // tiny negative cover from rounding.
        t.weights.push_back(static_cast<float>(std::max(cover, 0.0) / scale));
      }
    } else {
      // Maps the centre of the output pixel to source coordinates, with pixel centres at +0.5.
      // With from = 2 and to = 4, i = 0 gives -0.25, clamped to 0, so the weights are {1, 0}. i =
      // 1 gives 0.25, so the weights are {0.75, 0.25}.
      const double centre = (i + 0.5) * scale - 0.5;
      const double c = std::clamp(centre, 0.0, static_cast<double>(from - 1));
      const auto lo = static_cast<std::uint32_t>(std::floor(c));
      // At the last source sample hi equals lo, and a single weight of 1 is used, so no tap ever
      // reads past the end.
      const std::uint32_t hi = std::min(lo + 1, from - 1);
      const float f = static_cast<float>(c - lo);
      t.first = lo;
      t.weights = hi == lo ? std::vector<float>{1.0f} : std::vector<float>{1.0f - f, f};
    }
  }
  return taps;
}

}  // namespace

// Scales the picture to fit inside a box-by-box square with its shape kept. It shrinks by area
// averaging, or grows linearly when the picture is smaller than the box. Width and height are
// divisors here.
Picture fit_by_area(const Picture& rgba, std::uint32_t box) {
  // The smaller ratio makes both sides fit. For example, 4800x3000 into a 2400 box gives min(0.5,
  // 0.8) = 0.5, so the result is 2400x1500.
  const double factor = std::min(static_cast<double>(box) / rgba.width, static_cast<double>(box) / rgba.height);
  const auto side = [&](std::uint32_t s) {
    // Clamped to at least 1, so a very thin side never rounds to zero. Clamped to at most box, so
    // rounding never overshoots.
    return static_cast<std::uint32_t>(std::clamp(std::round(s * factor), 1.0, static_cast<double>(box)));
  };
  const std::uint32_t w = side(rgba.width), h = side(rgba.height);
  const auto xs = axis_taps(rgba.width, w), ys = axis_taps(rgba.height, h);
  // One output row at a time: its source rows summed into one row of floats
  // (colour weighted by alpha, so transparent pixels lend no colour), then
  // that row reduced along x. Memory stays one source row, whatever the size.
  std::vector<float> sum(std::size_t{rgba.width} * 4);
  Picture result = Picture::make(w, h, PixelLayout::Rgba8);
  for (std::uint32_t y = 0; y < h; ++y) {
    // The accumulator is reused for each output row, so it must start from zero.
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (std::size_t k = 0; k < ys[y].weights.size(); ++k) {
      const std::uint8_t* src = rgba.row(ys[y].first + static_cast<std::uint32_t>(k));
      const float wy = ys[y].weights[k];
      for (std::uint32_t x = 0; x < rgba.width; ++x) {
        const std::uint8_t* p = src + std::size_t{x} * 4;
        // The vertical weight times the pixel's alpha: colour is summed premultiplied, and s[3]
        // collects the total alpha weight to divide by later.
        const float wa = wy * p[3];
        float* s = sum.data() + std::size_t{x} * 4;
        s[0] += p[0] * wa, s[1] += p[1] * wa, s[2] += p[2] * wa, s[3] += wa;
      }
    }
    std::uint8_t* dst = result.row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < xs[x].weights.size(); ++k) {
        const float* s = sum.data() + std::size_t{xs[x].first + static_cast<std::uint32_t>(k)} * 4;
        for (int c = 0; c < 4; ++c) acc[c] += s[c] * xs[x].weights[k];
      }
      std::uint8_t* d = dst + std::size_t{x} * 4;
      // Nothing opaque fell in this sample. It is written fully transparent, which also avoids
      // dividing by zero.
      if (acc[3] <= 0.0f) {
        d[0] = d[1] = d[2] = d[3] = 0;
        continue;
      }
      // Dividing by the summed alpha weight undoes the premultiplication. The alpha itself is the
      // weighted mean of the source alphas.
      for (int c = 0; c < 3; ++c) d[c] = im::to_byte(acc[c] / acc[3]);
      d[3] = im::to_byte(acc[3]);
    }
  }
  return result;
}

// Nine built-in backdrops of two or three colour stops each, built once on first call.
// frame_settings maps gradient number n (1 to 9) to entry n - 1, so reordering the entries changes
// what each number shows.
const std::array<std::vector<im::Rgba>, 9>& frame_gradients() {
  static const std::array<std::vector<im::Rgba>, 9> gradients{{
      {hex(0xf472b6), hex(0xfb923c), hex(0xfacc15)},
      {hex(0x93c5fd), hex(0xffffff)},
      {hex(0xfde047), hex(0xf43f5e), hex(0x8b5cf6)},
      {hex(0xffe4e6), hex(0xffffff)},
      {hex(0xd8b4fe), hex(0xfbcfe8)},
      {hex(0x0f766e), hex(0xec4899), hex(0xfacc15)},
      {hex(0x60a5fa), hex(0xa78bfa)},
      {hex(0x2dd4bf), hex(0x38bdf8)},
      {hex(0xfaf5ff), hex(0xc4b5fd)},
  }};
  return gradients;
}

// Checks every slider in the listed order and reports the first one out of range. Then it builds
// the adjustments positionally, so that list must follow the member order of im::Adjustments. That
// order differs from the checking order: dehaze comes last there.
std::expected<im::Adjustments, EditError> adjust_settings(const picture::ImageAdjust& r) {
  struct Slider {
    std::string_view name;
    float value;
    int bound;  // the range is -bound..bound, or 0..100 when bound is 0
  };
  // Exposure allows -3 to 3 and hue -180 to 180. The other signed sliders allow -100 to 100.
  // Sharpness, noise reduction and grain use 0 to 100.
  const Slider sliders[] = {
      {"exposure", r.exposure, 3},       {"brightness", r.brightness, 100}, {"contrast", r.contrast, 100},
      {"highlights", r.highlights, 100}, {"shadows", r.shadows, 100},       {"whites", r.whites, 100},
      {"blacks", r.blacks, 100},         {"gamma", r.gamma, 100},           {"temperature", r.temperature, 100},
      {"tint", r.tint, 100},             {"saturation", r.saturation, 100}, {"vibrance", r.vibrance, 100},
      {"hue", r.hue, 180},               {"clarity", r.clarity, 100},       {"dehaze", r.dehaze, 100},
      {"sharpness", r.sharpness, 0},     {"noise_reduction", r.noise_reduction, 0}, {"grain", r.grain, 0},
  };
  for (const auto& s : sliders) {
    if (s.bound > 0) {
      const float b = static_cast<float>(s.bound);
      // Written as a negated range test so that a NaN, which fails every comparison, is refused
      // too.
      if (!(s.value >= -b && s.value <= b))
        return std::unexpected(bad(s.name, fmt::format("{0}: use -{1} to {1}", shortest_float(s.value), s.bound)));
    } else if (!(s.value >= 0.0f && s.value <= 100.0f)) {
      return std::unexpected(bad(s.name, fmt::format("{}: use 0 to 100", shortest_float(s.value))));
    }
  }
  return im::Adjustments{r.exposure,    r.brightness, r.contrast, r.highlights, r.shadows,   r.whites,
                         r.blacks,      r.gamma,      r.temperature, r.tint,    r.saturation, r.vibrance,
                         r.hue,         r.clarity,    r.sharpness, r.noise_reduction, r.grain, r.dehaze};
}

// Turns frame parameters into a design, in this order: the four percentages, then the choice of
// backdrop, then the backdrop itself, then the ratio. Percentages become pixels of longer_side,
// the longer side of the picture being framed.
std::expected<im::FrameSpec, EditError> frame_settings(const picture::ImageFrame& r, float longer_side,
                                                       const pellucora_tools::ToolPaths& tools) {
  const std::pair<std::string_view, float> percents[] = {
      {"blur", r.blur}, {"padding", r.padding}, {"corners", r.corners}, {"shadow", r.shadow}};
  for (const auto& [name, value] : percents) {
    // The negated test also refuses NaN.
    if (!(value >= 0.0f && value <= 50.0f))
      return std::unexpected(bad(name, fmt::format("{}: use 0 to 50 (percent of the longer side)", shortest_float(value))));
  }
  const auto pixels = [&](float percent) {
    // For example, 10 percent of a 4000-pixel longer side gives 400 pixels.
    return static_cast<std::uint32_t>(std::round(percent / 100.0f * longer_side));
  };
  im::FrameSpec design;
  // At most one backdrop may be named. When none is given, the gradient branch runs with number 1.
  if ((r.gradient && (r.color || r.image)) || (r.color && r.image))
    return std::unexpected(bad("gradient", "give one of `gradient`, `color` or `image`"));
  if (r.color) {
    auto color = parse_color("color", *r.color);
    if (!color) return std::unexpected(std::move(color.error()));
    design.backdrop = im::BackdropColor{*color};
  } else if (r.image) {
    auto backdrop = decode_named_picture(*r.image, tools);
    if (!backdrop) return std::unexpected(std::move(backdrop.error()));
    // The backdrop picture is first reduced (or enlarged) to fit a 2400-pixel square, whatever its
    // size. Its blur is measured in pixels of the framed picture, not of the backdrop.
    design.backdrop = im::BackdropPicture{fit_by_area(im::as_rgba8(*backdrop), 2400), pixels(r.blur)};
  } else {
    // Both 0 and anything above the table size are refused.
    const std::uint32_t n = r.gradient.value_or(1);
    if (n < 1 || n > frame_gradients().size())
      return std::unexpected(bad("gradient", fmt::format("{}: use 1 to {}", n, frame_gradients().size())));
    design.backdrop = im::BackdropGradient{frame_gradients()[n - 1]};
  }
  if (r.ratio) {
    auto ratio = parse_ratio(*r.ratio);
    if (!ratio) return std::unexpected(std::move(ratio.error()));
    // Stored as width over height; for example, 4:5 gives 0.8.
    design.ratio = static_cast<float>(ratio->first) / static_cast<float>(ratio->second);
  }
  design.padding = pixels(r.padding);
  design.corners = pixels(r.corners);
  design.shadow = pixels(r.shadow);
  return design;
}

// Checks collage parameters in order: ratio, width, columns, background, then the derived height.
// The number of inputs only chooses the default column count.
std::expected<im::CollageSpec, EditError> collage_settings(const picture::ImageCollage& r, std::size_t inputs) {
  auto ratio = parse_ratio(r.ratio);
  if (!ratio) return std::unexpected(std::move(ratio.error()));
  if (r.width < 256 || r.width > 8192) return std::unexpected(bad("width", fmt::format("{}: use 256 to 8192 pixels", r.width)));
  // With no column count given, five or more pictures get three columns, fewer get two.
  const std::uint32_t columns = r.columns.value_or(inputs >= 5 ? 3 : 2);
  if (columns < 1 || columns > 10) return std::unexpected(bad("columns", fmt::format("{}: use 1 to 10", columns)));
  auto background = parse_color("background", r.background);
  if (!background) return std::unexpected(std::move(background.error()));
  // The height comes from the width and the shape, by integer division and at least 1. For
  // example, width 1200 at 4:5 gives 1200 * 5 / 4 = 1500. The product is taken in 64 bits: a width
  // of at most 8192 times any 32-bit side cannot overflow.
  const std::uint64_t height = std::max<std::uint64_t>(std::uint64_t{r.width} * ratio->second / ratio->first, 1);
  // Past 32 bits the height cannot be stored. The canvas maker is asked anyway so that its own
  // refusal text is the one reported; if it accepts, a fixed message is used instead.
  if (height > std::numeric_limits<std::uint32_t>::max()) {
    // A shape such as 1:4000000000 asks for a canvas no computer holds.
    auto refused = im::make_canvas(r.width, height, *background);
    return std::unexpected(EditError::failed(refused ? "the canvas is too large" : refused.error()));
  }
  im::CollageSpec design;
  // Converted through the underlying byte value, so the two layout enumerations must keep the same
  // numbering.
  design.layout = static_cast<im::CollageLayout>(static_cast<std::uint8_t>(r.layout));
  design.columns = columns;
  design.width = r.width;
  design.height = static_cast<std::uint32_t>(height);
  design.spacing = r.spacing;
  design.corners = r.corners;
  design.background = *background;
  design.whole = r.whole;
  return design;
}

// Decodes the pictures in order and turns each into RGBA8. The first failure ends the loop. After
// each picture the optional callback gets the count so far, and a false answer ends the load as
// cancelled.
std::expected<std::vector<Picture>, EditError> load_collage_pictures(std::span<const fs::path> inputs,
                                                                     const pellucora_tools::ToolPaths& tools,
                                                                     const std::function<bool(std::size_t)>& loaded) {
  std::vector<Picture> pictures;
  pictures.reserve(inputs.size());
  for (const auto& input : inputs) {
    auto picture = decode_picture(input, tools);
    if (!picture) return std::unexpected(std::move(picture.error()));
    pictures.push_back(picture->layout == PixelLayout::Rgba8 ? std::move(*picture) : im::as_rgba8(*picture));
    if (loaded && !loaded(pictures.size())) return std::unexpected(EditError::cancelled());
  }
  return pictures;
}

namespace {

// Takes the picture by value, so an RGBA8 picture passes through without conversion, while other
// layouts are converted.
Picture rgba(Picture picture) {
  if (picture.layout == PixelLayout::Rgba8) return picture;
  return im::as_rgba8(picture);
}

}  // namespace

namespace {

// Declared ahead so that both crop roads end through the same size check and save.
Made resize_and_save_crop(const EditRun& run, const picture::ImageCrop& r, Picture picture);

// A crop of a JPEG decodes only the rows and columns under the area: a small
// part of a huge photo then costs neither the whole decode's time nor its
// memory. Anything else (another format, a bad turn or area, a decoding error)
// gives none, and the general road below opens the picture and reports the
// problem in its own order, through FFmpeg too when the codec fails.
std::optional<Picture> crop_of_jpeg(const fs::path& input, const picture::ImageCrop& r) {
  using pellucora_codec::Transform;
  // Any other turn gives up here. The general road then reports it, after first reporting any
  // fault in opening the file.
  if (r.turn != 0 && r.turn != 90 && r.turn != 180 && r.turn != 270) return std::nullopt;
  auto file = pellucora_codec::open_jpeg(input);
  if (!file) return std::nullopt;
  const bool sideways = r.turn == 90 || r.turn == 270;
  // The area is given in the turned frame. For example, a 4000x3000 photo turned by 90 is 3000
  // wide and 4000 tall.
  const std::uint32_t w = sideways ? file->height : file->width, h = sideways ? file->width : file->height;
  const auto& a = r.area;
  // The sums are taken in 64 bits so that a huge x or y cannot wrap around and seem to fit.
  if (a.w == 0 || a.h == 0 || std::uint64_t{a.x} + a.w > w || std::uint64_t{a.y} + a.h > h) return std::nullopt;
  // Same order as the general road: the turn first, then the left-right mirror, then the
  // top-bottom mirror. Changing it here alone would crop a different region.
  std::vector<Transform> then;
  if (r.turn == 90) then.push_back(Transform::RotateCw);
  if (r.turn == 180) then.push_back(Transform::Rotate180);
  if (r.turn == 270) then.push_back(Transform::RotateCcw);
  if (r.flip_h) then.push_back(Transform::MirrorLeftRight);
  if (r.flip_v) then.push_back(Transform::MirrorTopBottom);
  // The area is passed in the turned, mirrored frame, matching the general road's check.
  auto box = pellucora_codec::load_jpeg_box(file->bytes, then, a.x, a.y, a.w, a.h);
  if (!box) return std::nullopt;
  return std::move(*box);
}

}  // namespace

// Applies the turn, the mirrors, the area check, the crop, and then the optional resize. A JPEG
// whose crop can be decoded directly skips straight to the resize.
Made run_image_crop(const EditRun& run) {
  const auto& r = *run.edit.get_if<picture::ImageCrop>();
  std::optional<Picture> cropped = crop_of_jpeg(run.files.front(), r);
  if (cropped) return resize_and_save_crop(run, r, std::move(*cropped));
  auto opened = decode_picture(run.files.front(), run.env.tools);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Picture picture = std::move(*opened);
  switch (r.turn) {
    case 0: break;
    case 90: picture = pellucora_codec::rotate_cw(picture); break;
    case 180: picture = pellucora_codec::rotate_180(picture); break;
    case 270: picture = pellucora_codec::rotate_ccw(picture); break;
    // An unsupported turn is refused only after the picture has opened, so a file that cannot be
    // read reports that first.
    default: return std::unexpected(bad("turn", fmt::format("{}: use 0, 90, 180 or 270", r.turn)));
  }
  if (r.flip_h) picture = pellucora_codec::mirror_left_right(picture);
  if (r.flip_v) picture = pellucora_codec::mirror_top_bottom(picture);
  const auto& a = r.area;
  // An area with zero width or height is refused before its position is looked at.
  if (a.w == 0 || a.h == 0) return std::unexpected(bad("area", std::string(kAreaWithoutSize)));
  if (std::uint64_t{a.x} + a.w > picture.width || std::uint64_t{a.y} + a.h > picture.height) {
    return std::unexpected(
        bad("area", fmt::format("must fit in the {}x{} picture (after the turn)", picture.width, picture.height)));
  }
  // An area covering the whole picture needs no copy.
  if (a.x != 0 || a.y != 0 || a.w != picture.width || a.h != picture.height)
    picture = pellucora_codec::crop(picture, a.x, a.y, a.w, a.h);
  return resize_and_save_crop(run, r, std::move(picture));
}

namespace {

// The requested size is checked only here, after any crop, so a bad size is reported after faults
// in the picture or area. Each side must be 1 to kLargestSide. Lanczos resampling runs only when
// the size actually differs.
Made resize_and_save_crop(const EditRun& run, const picture::ImageCrop& r, Picture picture) {
  if (r.size) {
    if (r.size->w < 1 || r.size->w > kLargestSide || r.size->h < 1 || r.size->h > kLargestSide)
      return std::unexpected(bad("size", "use 1 to 16384 pixels each way"));
    if (r.size->w != picture.width || r.size->h != picture.height)
      picture = pellucora_codec::resize_lanczos3(picture, r.size->w, r.size->h);
  }
  // The suffix goes into the new file's name, next to the input's stem.
  return save_edited_picture(run.files.front(), run.output_folder, " (cropped)", std::move(picture));
}

}  // namespace

// The picture is opened first, since a percentage or a single given side is measured against its
// size. A percentage excludes width and height.
Made run_image_resize(const EditRun& run) {
  const auto& r = *run.edit.get_if<picture::ImageResize>();
  auto opened = decode_picture(run.files.front(), run.env.tools);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Picture picture = std::move(*opened);
  std::expected<std::pair<std::uint32_t, std::uint32_t>, EditError> size;
  if (r.percent) {
    if (r.width || r.height) return std::unexpected(bad("percent", "give `percent`, or `width` and `height`"));
    // The negated test also refuses NaN. The range is 1 to 1000 percent.
    if (!(*r.percent >= 1.0 && *r.percent <= 1000.0)) {
      return std::unexpected(bad(
          "percent", fmt::format("{}: use 1 to 1000",
                                 pellucora_platform::decimal_text(*r.percent, pellucora_platform::DecimalForm::Plain))));
    }
    // The percentage becomes a factor (50 gives 0.5), with kLargestSide passed as the limit.
    size = scale_size(picture.width, picture.height, *r.percent / 100.0, kLargestSide);
  } else {
    // The requested width and height, either of which may be absent, are fitted with sides kept
    // between 1 and kLargestSide.
    size = fit_size(picture.width, picture.height, r.width, r.height, 1, kLargestSide);
  }
  if (!size) return std::unexpected(std::move(size.error()));
  // Unchanged dimensions skip resampling.
  if (size->first != picture.width || size->second != picture.height)
    picture = pellucora_codec::resize_lanczos3(picture, size->first, size->second);
  return save_edited_picture(run.files.front(), run.output_folder, " (resized)", std::move(picture));
}

// The areas list and the colour are checked before the picture is opened. Each area is checked
// only when its turn comes, so an earlier area may already be covered in memory when a later one
// fails. Nothing is saved in that case.
Made run_image_redact(const EditRun& run) {
  const auto& r = *run.edit.get_if<picture::ImageRedact>();
  if (r.areas.empty()) return std::unexpected(bad("areas", "give at least one area"));
  // Blur is the default; a colour is parsed only when blur is off.
  im::CoverFill fill = im::CoverBlur{};
  if (!r.blur) {
    auto color = parse_color("color", r.color);
    if (!color) return std::unexpected(std::move(color.error()));
    fill = *color;
  }
  auto opened = decode_picture(run.files.front(), run.env.tools);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Picture picture = rgba(std::move(*opened));
  for (const auto& area : r.areas) {
    if (area.w == 0 || area.h == 0) return std::unexpected(bad("areas", std::string(kAreaWithoutSize)));
    // Only the top-left corner must lie inside the picture. The width and height may reach past
    // the edge; cover_area receives them as given.
    if (area.x >= picture.width || area.y >= picture.height) {
      return std::unexpected(
          bad("areas", fmt::format("each area must start in the {}x{} picture", picture.width, picture.height)));
    }
    im::AreaShape shape = im::AreaRect{};
    if (area.outline == picture::Outline::Ellipse) {
      shape = im::AreaEllipse{};
    } else if (area.outline == picture::Outline::Free) {
      // A free outline needs at least three points to enclose anything.
      if (area.points.size() < 3) return std::unexpected(bad("areas", "a free outline needs 3 points or more"));
      im::AreaFree free;
      for (const auto& p : area.points) free.points.emplace_back(p[0], p[1]);
      shape = std::move(free);
    }
    im::cover_area(picture, im::PixelRect{area.x, area.y, area.w, area.h}, shape, fill);
  }
  return save_edited_picture(run.files.front(), run.output_folder, " (redacted)", std::move(picture));
}

namespace {

// The progress of an edit whose work over a large photo takes many seconds:
// the reading is the first part (a tenth, unless said otherwise), the work
// the rest up to nine tenths, the saving the last; the work and the saving
// both hear a cancel. A cancel leaves nothing: a result saved as it came is
// taken away again.
struct LongPictureEdit {
  const EditRun& run;
  // The fraction of the progress bar given to reading; the work fills from here up to 0.9.
  float read_share;
  // Left empty when the run has no progress callback, so the work reports nothing.
  std::function<void(float)> working;
  // Polls the run's cancel flag. It is handed to the work and, through saving, to the encoder.
  std::function<bool()> stop;
  // Carries stop and, when there is a callback, saving progress into the encoder.
  pellucora_codec::EncodeWatch saving;

  // The functions point back at this one.
  LongPictureEdit(const LongPictureEdit&) = delete;
  // Progress arithmetic: with a read share of 0.1, work half done shows 0.1 + 0.8 * 0.5 = 0.5. The
  // saving share is capped at 0.99, so the bar shows at most 0.999 until the save returns.
  explicit LongPictureEdit(const EditRun& r, float reading = 0.1f) : run(r), read_share(reading) {
    stop = [this] { return run.cancel.is_set(); };
    saving.stop = stop;
    if (!run.progress) return;
    working = [this](float share) { run.progress(read_share + (0.9f - read_share) * share); };
    saving.progress = [this](float share) { run.progress(0.9f + 0.1f * std::min(share, 0.99f)); };
  }
  /// `share` of the reading done (all of it by default).
  void decoded(float share = 1.0f) const {
    // With the collage's 0.45 share, half the pictures read shows 0.225.
    if (run.progress) run.progress(read_share * share);
  }
  template <class Save>
  Made finish(Save&& save) const {
    // A cancel before saving writes nothing at all.
    if (run.cancel.is_set()) return std::unexpected(EditError::cancelled());
    Made saved = save(saving);
    // A cancel that lands during the save removes whatever file was written. Any removal error is
    // ignored, since the run reports cancelled either way.
    if (run.cancel.is_set()) {
      std::error_code ec;
      if (saved) fs::remove(*saved, ec);
      return std::unexpected(EditError::cancelled());
    }
    return saved;
  }
  Made save(std::string_view suffix, Picture picture) const {
    return finish([&](const pellucora_codec::EncodeWatch& watch) {
      return save_edited_picture(run.files.front(), run.output_folder, suffix, std::move(picture), watch);
    });
  }
};

}  // namespace

// Prepares the marks first, which decodes any picture marks. Then it makes sure a font exists if a
// mark draws text, and only then opens the picture. Drawing gets no progress or stop, so the
// cancel is checked just before it, and the saving still hears it.
Made run_image_annotate(const EditRun& run) {
  const auto& r = *run.edit.get_if<picture::ImageAnnotate>();
  if (r.marks.empty()) return std::unexpected(bad("marks", "give at least one mark"));
  auto marks = prepare_annotations(r.marks, run.env.tools);
  if (!marks) return std::unexpected(std::move(marks.error()));
  // Only text, callouts and numbers need a font.
  const bool needs_font = std::any_of(marks->begin(), marks->end(), [](const im::Annotation& a) {
    return std::holds_alternative<im::MarkText>(a.shape) || std::holds_alternative<im::MarkCallout>(a.shape) ||
           std::holds_alternative<im::MarkNumber>(a.shape);
  });
  if (needs_font && run.env.fonts.empty())
    return std::unexpected(
        EditError::failed("no font for the text was found on this computer (install a sans-serif font)"));
  auto opened = decode_picture(run.files.front(), run.env.tools);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The fonts are copied into the vector that draw_annotations is given.
  const std::vector<im::FontFace> fonts(run.env.fonts.begin(), run.env.fonts.end());
  if (run.cancel.is_set()) return std::unexpected(EditError::cancelled());
  const LongPictureEdit edit(run);
  edit.decoded();
  Picture drawn = im::draw_annotations(rgba(std::move(*opened)), *marks, fonts);
  return edit.save(" (annotated)", std::move(drawn));
}

// The sliders are checked before opening, so a bad value costs no decode. The work gets the
// progress and stop functions, and finish catches a cancel that came during it.
Made run_image_adjust(const EditRun& run) {
  auto adjustments = adjust_settings(*run.edit.get_if<picture::ImageAdjust>());
  if (!adjustments) return std::unexpected(std::move(adjustments.error()));
  auto opened = decode_picture(run.files.front(), run.env.tools);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const LongPictureEdit edit(run);
  edit.decoded();
  Picture adjusted = im::adjust_photo(rgba(std::move(*opened)), *adjustments, edit.working, edit.stop);
  return edit.save(" (edited)", std::move(adjusted));
}

// The picture is opened before the parameters are checked, because percentages become pixels of
// its longer side. A file that cannot be read is therefore reported ahead of any parameter fault.
Made run_image_frame(const EditRun& run) {
  auto opened = decode_picture(run.files.front(), run.env.tools);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const float longer = static_cast<float>(std::max(opened->width, opened->height));
  auto design = frame_settings(*run.edit.get_if<picture::ImageFrame>(), longer, run.env.tools);
  if (!design) return std::unexpected(std::move(design.error()));
  const LongPictureEdit edit(run);
  edit.decoded();
  auto framed = im::frame_picture(rgba(std::move(*opened)), *design, edit.working, edit.stop);
  // The cancel is checked before the result, so a stopped frame is reported as cancelled and not
  // as a failure.
  if (run.cancel.is_set()) return std::unexpected(EditError::cancelled());
  if (!framed) return std::unexpected(EditError::failed(std::move(framed.error())));
  return edit.save(" (background)", std::move(*framed));
}

Made run_image_collage(const EditRun& run) {
  auto design = collage_settings(*run.edit.get_if<picture::ImageCollage>(), run.files.size());
  if (!design) return std::unexpected(std::move(design.error()));
  // Reading many large photos takes as long as placing them: half each.
  const LongPictureEdit edit(run, 0.45f);
  const auto count = static_cast<float>(run.files.size());
  auto pictures = load_collage_pictures(run.files, run.env.tools, [&](std::size_t loaded) {
    // Reading progress is the fraction of pictures read so far. Returning false from the callback
    // ends the load as cancelled.
    edit.decoded(static_cast<float>(loaded) / count);
    return !run.cancel.is_set();
  });
  if (!pictures) return std::unexpected(std::move(pictures.error()));
  auto collage = im::make_collage(*pictures, *design, edit.working, edit.stop);
  if (run.cancel.is_set()) return std::unexpected(EditError::cancelled());
  if (!collage) return std::unexpected(EditError::failed(std::move(collage.error())));
  // The source pictures are freed before encoding, so they do not sit in memory beside the
  // encoder.
  pictures->clear();
  // The save goes through finish, so a cancel during encoding removes the file. The collage
  // saver's engine error is translated here.
  return edit.finish([&](const pellucora_codec::EncodeWatch& watch) -> Made {
    auto saved = save_collage(run.files.front(), run.output_folder, std::move(*collage), watch);
    if (!saved) return std::unexpected(edit_error_from_engine(saved.error()));
    return std::move(*saved);
  });
}

}  // namespace pellucora_ops
