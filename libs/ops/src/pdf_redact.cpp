// PDF redaction: every page with an area is rasterised by Ghostscript, the
// areas are painted over in an opaque colour, and the page is rebuilt as that
// picture alone. The rasters live in a private folder (mode 0700, made by
// mkdtemp) that is removed at once, so no other user can read or plant them.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "pellucora/codec/picture.hpp"
#include "pellucora/codec/pixels.hpp"
#include "pellucora/core/cleanup.hpp"
#include "pellucora/core/naming.hpp"
#include "pellucora/ops/compress.hpp"
#include "pellucora/ops/pdf_edits.hpp"
#include "pellucora/ops/picture_params.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/pdf/pdf.hpp"
#include "pellucora/pdf/redact.hpp"
#include "pellucora/tools/tool_runner.hpp"

namespace pellucora_ops::pdf {

namespace fs = std::filesystem;
using pellucora_core::EngineError;
using pellucora_core::EngineResult;

namespace {

std::uint64_t nanos_since_epoch() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// A pixel edge: clamped to 0 .. 2^32 - 1 and cut to a whole number, so a huge
// or not-a-number product never wraps.
std::uint32_t pixel_edge(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// The last line of Ghostscript's standard error, without its line end.
std::string last_line(const std::string& err) {
  std::string text = err;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const auto start = text.find_last_of('\n');
  std::string line = start == std::string::npos ? text : text.substr(start + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Removes the folder with everything in it when it goes out of scope; listed
// for the cleanup of a hard stop meanwhile (and, by its name, for the sweep of
// a later run when the process is killed outright).
struct PrivateFolder {
  fs::path path;
  explicit PrivateFolder(fs::path p) : path(std::move(p)) { pellucora_core::register_cleanup(path); }
  PrivateFolder(PrivateFolder&& other) noexcept : path(std::exchange(other.path, {})) {}
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    std::error_code ignored;
    if (path.empty()) return;
    fs::remove_all(path, ignored);
    pellucora_core::unregister_cleanup(path);
  }
};

EngineResult<PrivateFolder> make_private_folder() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl =
      (base / fmt::format("pellucora-thumbs-{}-{}-XXXXXX", ::getpid(), nanos_since_epoch())).string();
  if (!::mkdtemp(tmpl.data())) return std::unexpected(EngineError::io(std::error_code(errno, std::generic_category())));
  return PrivateFolder{fs::path(tmpl)};
}

struct RedactRun {
  fs::path input;
  fs::path output_folder;
  std::map<std::size_t, std::vector<PageArea>> areas;
  std::uint32_t dpi = 200;
  const pellucora_tools::ToolPaths* tools = nullptr;
  pellucora_core::CancelFlag cancel;
  pellucora_core::ProgressFn progress;
  std::uint8_t rgb[3] = {0, 0, 0};
};

// The page rasterised: RGB pixels, or the error that ends the run.
EngineResult<pellucora_codec::Picture> rasterise(const RedactRun& run, std::size_t n) {
  auto folder = make_private_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  const fs::path pattern = pellucora_core::escape_percent(folder->path) / "p%05d.png";
  // Absolute paths only: a name that starts with "-" or "@" is never a switch.
  const fs::path input = pellucora_core::absolute_for_tool(run.input);
  std::vector<std::string> args = {"-q",
                                   "-dNOPAUSE",
                                   "-dBATCH",
                                   "-dSAFER",
                                   "-dUseCropBox",
                                   "-sDEVICE=png16m",
                                   fmt::format("-r{}", run.dpi),
                                   "-dTextAlphaBits=4",
                                   "-dGraphicsAlphaBits=4",
                                   "-sOutputFile=" + pattern.string(),
                                   fmt::format("-dFirstPage={}", n),
                                   fmt::format("-dLastPage={}", n),
                                   input.string()};
  auto command = pellucora_tools::tool_command(*run.tools->ghostscript, std::move(args), false);
  // Ctrl+C stops the page being drawn too, not only the next one.
  command.cancel = run.cancel;
  auto outcome = run.tools->runner->run(command);
  if (!outcome)
    return std::unexpected(
        pellucora_tools::run_failure_error(pellucora_core::Tool::Ghostscript, outcome.error(), command.time_limit));
  if (pellucora_tools::ghostscript_wants_password(outcome->err))
    return std::unexpected(pellucora_core::failed_builtin(std::string(pellucora_tools::kPasswordProtectedText)));
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder->path, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto loaded = pellucora_codec::load_picture(file);
    if (!loaded) continue;
    // Ghostscript's pages are RGB already: a page of a poster at 200 dpi is a
    // hundred megabytes, so no second copy is made of it.
    if (loaded->picture.layout == pellucora_codec::PixelLayout::Rgb8) return std::move(loaded->picture);
    return pellucora_codec::convert_layout(loaded->picture, pellucora_codec::PixelLayout::Rgb8);
  }
  std::string line = last_line(outcome->err);
  return std::unexpected(pellucora_core::failed_builtin(line.empty() ? "no pages" : line));
}

void paint(pellucora_codec::Picture& raster, const std::vector<PageArea>& areas, double page_w, double page_h,
           const std::uint8_t rgb[3]) {
  const double sx = raster.width / page_w;
  const double sy = raster.height / page_h;
  for (const auto& a : areas) {
    const std::uint32_t y0 = pixel_edge(std::floor(a.y * sy));
    const std::uint32_t y1 = std::min(pixel_edge(std::ceil((a.y + a.h) * sy)), raster.height);
    if (!(y0 < y1)) continue;
    const std::uint32_t x0 = pixel_edge(std::floor(a.x * sx));
    const std::uint32_t x1 = std::min(pixel_edge(std::ceil((a.x + a.w) * sx)), raster.width);
    if (!(x0 < x1)) continue;
    for (std::uint32_t y = y0; y < y1; ++y) {
      std::uint8_t* p = raster.row(y) + std::size_t{x0} * 3;
      for (std::uint32_t x = x0; x < x1; ++x, p += 3) {
        p[0] = rgb[0];
        p[1] = rgb[1];
        p[2] = rgb[2];
      }
    }
  }
}

EngineResult<fs::path> redact_pdf(const RedactRun& run) {
  pellucora_core::TempPaths temps;
  auto reserved = pellucora_core::create_unique_file(run.output_folder, pellucora_core::output_stem(run.input),
                                                     " (redacted)", "pdf");
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  temps.push(*reserved);
  fs::path temporary = pellucora_core::temp_path(run.output_folder);
  temporary += ".pdf";
  temps.push(temporary);

  auto doc = pellucora_pdf::PageRebuild::open(run.input);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Each page is a Ghostscript run of its own: the pages done are the progress.
  std::size_t done = 0;
  for (const auto& [index, page_areas] : run.areas) {
    if (run.progress) run.progress(static_cast<float>(done++) / static_cast<float>(run.areas.size()));
    const std::size_t n = index + 1;
    if (index >= doc->page_count()) return std::unexpected(pellucora_core::failed_builtin(fmt::format("no page {}", n)));
    auto shown = doc->prepare_page(index);
    if (!shown) return std::unexpected(std::move(shown.error()));
    if (run.cancel.is_set()) return std::unexpected(EngineError::cancelled());
    if (!run.tools->ghostscript)
      return std::unexpected(EngineError::tool_not_found(pellucora_core::Tool::Ghostscript));
    // A hostile page size must not make Ghostscript fill the disk with a raster
    // that could never be read back: the picture must fit the decoder's limit.
    const double px_w = std::ceil(shown->width * (run.dpi / 72.0));
    const double px_h = std::ceil(shown->height * (run.dpi / 72.0));
    if (!(px_w * px_h * 4.0 <= static_cast<double>(pellucora_codec::kDecodeMemoryLimit))) {
      return std::unexpected(pellucora_core::failed_builtin(
          fmt::format("page {}: {} x {} points at {} dpi is too large a picture; use a lower dpi", n,
                      pellucora_pdf::shortest_float_text(shown->width),
                      pellucora_pdf::shortest_float_text(shown->height), run.dpi)));
    }
    auto raster = rasterise(run, n);
    if (!raster) return std::unexpected(std::move(raster.error()));
    paint(*raster, page_areas, shown->width, shown->height, run.rgb);
    if (auto put = doc->replace_page(index, std::move(raster->data), raster->width, raster->height, shown->width,
                                     shown->height);
        !put)
      return std::unexpected(std::move(put.error()));
  }
  if (auto written = doc->write(temporary); !written)
    return std::unexpected(pellucora_core::output_failure(std::move(written.error()), *reserved));
  if (auto moved = pellucora_core::move_into_place(temporary, *reserved); !moved) return std::unexpected(moved.error());
  temps.forget_path(*reserved);
  return *reserved;
}

}  // namespace

std::expected<fs::path, EditError> run_pdf_redact(const PdfRedact& record, const fs::path& input,
                                                  const fs::path& output_folder,
                                                  const pellucora_tools::ToolPaths& tools,
                                                  const pellucora_core::CancelFlag& cancel,
                                                  const pellucora_core::ProgressFn& progress) {
  auto pages = pellucora_pdf::pdf_page_list(input);
  if (!pages) return std::unexpected(edit_error_from_engine(pages.error()));
  if (record.areas.empty()) return std::unexpected(parameter_error("areas", "give at least one area"));
  if (record.dpi < 72 || record.dpi > 600)
    return std::unexpected(parameter_error("dpi", fmt::format("{}: use 72 to 600", record.dpi)));
  auto color = parse_color("color", record.color);
  if (!color) return std::unexpected(std::move(color.error()));
  if (color->a < 255)
    return std::unexpected(parameter_error("color", "must not be see-through: what is under it would still show"));

  RedactRun run;
  run.input = input;
  run.output_folder = output_folder;
  run.dpi = record.dpi;
  run.tools = &tools;
  run.cancel = cancel;
  run.progress = progress;
  run.rgb[0] = color->r;
  run.rgb[1] = color->g;
  run.rgb[2] = color->b;
  for (const auto& area : record.areas) {
    // Written so that a size that is not a number is refused too.
    if (!(area.w > 0 && area.h > 0)) return std::unexpected(parameter_error("areas", kAreaWithoutSize));
    std::vector<std::size_t> targets;
    if (area.pages.find_first_not_of(" \t\r\n") != std::string::npos) {
      auto list = parse_page_list("areas", area.pages, pages->size(), false);
      if (!list) return std::unexpected(std::move(list.error()));
      for (const auto& e : *list) targets.push_back(e.page);
    } else {
      for (std::size_t i = 0; i < pages->size(); ++i) targets.push_back(i);
    }
    for (std::size_t index : targets) {
      const double w = (*pages)[index].width;
      const double h = (*pages)[index].height;
      // Written so that a value that is not a number fails.
      const bool fits = area.x >= 0 && area.y >= 0 && area.w > 0 && area.h > 0 && area.x + area.w <= w + 0.5 &&
                        area.y + area.h <= h + 0.5;
      if (!fits) {
        return std::unexpected(parameter_error(
            "areas", fmt::format("{},{},{},{} must fit on page {} ({} x {})", plain_number(area.x),
                                 plain_number(area.y), plain_number(area.w), plain_number(area.h), index + 1,
                                 pellucora_pdf::shortest_float_text((*pages)[index].width),
                                 pellucora_pdf::shortest_float_text((*pages)[index].height))));
      }
      run.areas[index].push_back(area);
    }
  }
  auto made = redact_pdf(run);
  if (!made) return std::unexpected(edit_error_from_engine(made.error()));
  return *made;
}

std::expected<fs::path, EditError> run_pdf_redact_edit(const EditRun& run) {
  return run_pdf_redact(*run.edit.get_if<PdfRedact>(), run.files.front(), run.output_folder, run.env.tools, run.cancel,
                        run.progress);
}

}  // namespace pellucora_ops::pdf
