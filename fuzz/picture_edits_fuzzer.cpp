// libFuzzer target: the picture edits' parameters as a JSON request, read and
// run on small pictures made at start-up. The first byte picks the edit and the
// input picture; the rest is the request. Names of pictures inside a request
// (a frame's backdrop, a placed picture) are pointed at the fixtures, and
// sizes are kept small enough that each run stays quick.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellucora/codec/picture.hpp"
#include "pellucora/core/progress.hpp"
#include "pellucora/ops/edit.hpp"
#include "pellucora/ops/picture_edits.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace fs = std::filesystem;

namespace {

struct Fixtures {
  fs::path dir, out;
  std::vector<fs::path> pictures;
};

pellucora_codec::Picture pattern(std::uint32_t w, std::uint32_t h, pellucora_codec::PixelLayout layout) {
  auto p = pellucora_codec::Picture::make(w, h, layout);
  for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = static_cast<std::uint8_t>(i * 37 + i / 7);
  return p;
}

// libFuzzer ends with _Exit, past any clean-up: the next run removes the
// fixture folders of fuzzers that are no longer running.
void remove_stale_fixtures() {
  constexpr std::string_view kPrefix = "pellucora-edits-fuzz-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    const long pid = std::strtol(name.c_str() + kPrefix.size(), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
  }
}

const Fixtures& fixtures() {
  static const Fixtures f = [] {
    remove_stale_fixtures();
    Fixtures made;
    made.dir = fs::temp_directory_path() / ("pellucora-edits-fuzz-" + std::to_string(::getpid()));
    made.out = made.dir / "out";
    fs::create_directories(made.out);
    using pellucora_codec::PictureFormat;
    using pellucora_codec::PixelLayout;
    const struct {
      const char* name;
      std::uint32_t w, h;
      PixelLayout layout;
      PictureFormat format;
    } kinds[] = {{"a.png", 24, 16, PixelLayout::Rgba8, PictureFormat::Png},
                 {"b.jpg", 17, 13, PixelLayout::Rgb8, PictureFormat::Jpeg},
                 {"c.tif", 9, 20, PixelLayout::Rgb16, PictureFormat::Tiff},
                 {"d.gif", 1, 12, PixelLayout::Grey8, PictureFormat::Gif}};
    for (const auto& k : kinds) {
      made.pictures.push_back(made.dir / k.name);
      (void)pellucora_codec::save_picture(pattern(k.w, k.h, k.layout), made.pictures.back(), k.format, 90);
    }
    return made;
  }();
  return f;
}

// Picture names go to the fixtures; numbers past 2048 that still pass the
// range checks become 2048, so a run never makes a huge picture.
void tame(nlohmann::json& v, const Fixtures& f, std::size_t& pick) {
  if (v.is_object()) {
    for (auto& [key, item] : v.items()) {
      if ((key == "image" || key == "path") && item.is_string()) {
        item = f.pictures[pick++ % f.pictures.size()].string();
      } else {
        tame(item, f, pick);
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) tame(item, f, pick);
  } else if (v.is_number()) {
    const double d = v.get<double>();
    if (d > 2048 && d <= 16384) v = 2048;
  }
}

std::expected<fs::path, pellucora_ops::EditError> not_in_this_fuzzer(const pellucora_ops::EditRun&) {
  return std::unexpected(pellucora_ops::EditError::failed("not in this fuzzer"));
}

// Only the picture runners are built into this fuzzer; the dispatcher in front
// of them is the real one.
void use_picture_runners() {
  static const bool done = [] {
    const std::pair<std::string_view, pellucora_ops::EditRunner> runners[] = {
        {"image_crop", &pellucora_ops::run_image_crop},       {"image_resize", &pellucora_ops::run_image_resize},
        {"image_adjust", &pellucora_ops::run_image_adjust},   {"image_frame", &pellucora_ops::run_image_frame},
        {"image_collage", &pellucora_ops::run_image_collage}, {"image_redact", &pellucora_ops::run_image_redact},
        {"image_annotate", &pellucora_ops::run_image_annotate}};
    for (std::size_t row = 0; row < pellucora_ops::edit_catalog.size(); ++row) {
      for (const auto& [id, runner] : runners)
        if (pellucora_ops::edit_catalog[row].id == id) pellucora_ops::override_edit_runner(row, runner);
    }
    return true;
  }();
  (void)done;
}

}  // namespace

namespace pellucora_ops {
// The built-in table would bring every other runner (PDF, FFmpeg, metadata) along.
EditRunner edit_runner_builtin(std::size_t) { return &not_in_this_fuzzer; }
}  // namespace pellucora_ops

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kEdits[] = {"image_crop",   "image_resize", "image_adjust", "image_frame",
                                                "image_collage", "image_redact", "image_annotate"};
  if (size < 1) return 0;
  const Fixtures& f = fixtures();
  use_picture_runners();
  const std::string_view edit = kEdits[data[0] % std::size(kEdits)];
  const fs::path& input = f.pictures[(data[0] / std::size(kEdits)) % f.pictures.size()];
  auto request = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), nullptr,
                                       false);
  if (request.is_discarded()) return 0;
  if (request.is_null()) request = nlohmann::json::object();
  if (!request.is_object()) return 0;
  std::size_t pick = 0;
  tame(request, f, pick);
  // A collage's default canvas (2048 pixels wide) takes seconds under the
  // sanitizers; the smallest keeps the runs many.
  if (edit == "image_collage" && !request.contains("width")) request["width"] = 256;
  request["edit"] = edit;
  auto read = pellucora_ops::read_edit(request);
  if (!read) return 0;
  std::vector<fs::path> files{input};
  if (edit == "image_collage") files.push_back(f.pictures[(data[0] + 1) % f.pictures.size()]);
  pellucora_tools::ToolPaths tools;  // no FFmpeg: nothing outside the process runs
  pellucora_ops::EditEnv env{tools, {}};
  pellucora_core::CancelFlag cancel;
  auto made = pellucora_ops::run_edit(*read, files, f.out, env, cancel, {});
  if (made) {
    for (const auto& p : *made) {
      auto back = pellucora_codec::load_picture(p);
      if (!back) __builtin_trap();  // a result that does not read back is a fault
    }
  } else {
    (void)pellucora_ops::edit_error_text(made.error());
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(f.out, ec)) fs::remove_all(entry.path(), ec);
  return 0;
}
