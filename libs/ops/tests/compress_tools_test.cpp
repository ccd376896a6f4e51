// The compress edit with the real FFmpeg and Ghostscript: a size-targeted video
// lands near its target, sound and PDFs shrink and stay readable to their
// peers, and a stopped run leaves nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pellucora/codec/picture.hpp"
#include "pellucora/ops/compress_planner.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/testing/pdf_builder.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/discovery.hpp"

namespace {

using namespace pellucora_ops;
using pellucora_testing::PdfBuilder;
using pellucora_testing::ref;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;

// Runs ffprobe through the shell with each path in single quotes and its output sent to a file
// beside the media, then reads that file and removes it. A non-zero exit gives an empty string.
std::string probe(const fs::path& file, const std::string& entries) {
  const auto out = fs::path(file).concat(".probe");
  const std::string cmd = "ffprobe -v error -show_entries " + entries + " -of default=nw=1:nk=1 '" + file.string() +
                          "' > '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) return "";
  auto text = pellucora_testing::read_file(out);
  fs::remove(out);
  return text;
}

class CompressTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each case needs these real programs and is skipped as soon as one is not found.
    for (const char* p : {"ffmpeg", "ffprobe", "gs", "qpdf"}) {
      if (pellucora_testing::find_program(p).empty()) GTEST_SKIP() << "SKIPPED: `" << p << "` is needed (run scripts/setup.sh)";
    }
    tools = pellucora_tools::discover_tools(std::nullopt);
    fs::create_directories(dir / "out");
  }
  // Adds ffmpeg -v error -y in front of the arguments, so errors stay quiet and an existing output
  // is overwritten. The output path is shown if ffmpeg fails.
  void make(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
    ASSERT_EQ(pellucora_testing::run_quiet(args), 0) << args.back();
  }
  std::expected<std::vector<fs::path>, EditError> run(const Compress& c, const fs::path& input) {
    const EditEnv env{tools};
    const fs::path files[] = {input};
    // Runs the edit on the one input into out, with the discovered tools and the fixture's shared
    // cancel flag.
    return run_edit(Edit{c}, files, dir / "out", env, cancel, {});
  }
  TempDir dir;
  pellucora_tools::ToolPaths tools;
  pellucora_core::CancelFlag cancel;
};

TEST_F(CompressTools, VideoLandsNearItsTarget) {
  const auto input = dir / "clip.mp4";
  // An 8 s 640x360 clip with sound at crf 12, so the target really has to shrink it.
  make({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=8", "-f", "lavfi", "-i",
        "sine=frequency=440:duration=8", "-c:v", "libx264", "-crf", "12", "-preset", "ultrafast", "-pix_fmt",
        "yuv420p", "-c:a", "aac", "-shortest", input.string()});
  Compress c;
  c.target_mb = 0.4;
  // 241 is brought down to the even height 240, as the probe below expects.
  c.video_height = 241;
  auto made = run(c, input);
  ASSERT_TRUE(made) << edit_error_text(made.error());
  const auto out = made->at(0);
  EXPECT_EQ(out.filename(), "clip (compressed).mp4");
  const auto size = fs::file_size(out);
  // The target is 400,000 bytes; up to 440,000 is accepted here.
  EXPECT_LE(size, 440'000u);  // 96 % of the bits go to the stream; the container's share stays small
  EXPECT_GE(size, 200'000u);
  EXPECT_EQ(probe(out, "stream=codec_name"), "h264\naac\n");
  EXPECT_EQ(probe(out, "stream=height"), "240\n");
  // Even so, compress_over_target finds the output at or under the target.
  EXPECT_FALSE(compress_over_target(Edit{c}, input, out));
}

TEST_F(CompressTools, SoundAndItsExtension) {
  const auto input = dir / "tone.wav";
  make({"-f", "lavfi", "-i", "sine=frequency=440:duration=6", input.string()});
  Compress c;
  c.target_percent = 10;
  auto made = run(c, input);
  ASSERT_TRUE(made) << edit_error_text(made.error());
  // A .wav comes out as AAC in .m4a.
  EXPECT_EQ(made->at(0).filename(), "tone (compressed).m4a");
  EXPECT_EQ(probe(made->at(0), "stream=codec_name"), "aac\n");
  // The rate aims at 96 % of the target; the container may take a little more.
  const auto size = fs::file_size(made->at(0));
  const auto target = fs::file_size(input) / 10;
  // Up to 5 percent over the target is accepted.
  EXPECT_LE(size, target + target / 20);
  const auto over = compress_over_target(Edit{c}, input, made->at(0));
  // An excess is reported exactly when the size is above the target, and the reported target is
  // the input's size divided by 10.
  EXPECT_EQ(over.has_value(), size > target);
  if (over) EXPECT_EQ(over->second, target);
}

TEST_F(CompressTools, PdfShrinksAndStaysValid) {
  // A page holding a big noisy photo: Ghostscript's downsampling makes it smaller.
  auto photo = pellucora_codec::Picture::make(1600, 1200, pellucora_codec::PixelLayout::Rgb8);
  std::uint32_t s = 7;
  for (auto& b : photo.data) {
    s = s * 1103515245u + 12345u;
    // Each byte is kept to 0 to 63.
    b = static_cast<std::uint8_t>((s >> 16) & 0x3f);
  }
  // A leading dash again checks that the path is never read as a switch.
  const auto input = dir / "-photo.pdf";
  ASSERT_TRUE(pellucora_codec::save_picture(photo, input, pellucora_codec::PictureFormat::Pdf, 95));
  Compress c;
  c.target_percent = 50;
  auto made = run(c, input);
  ASSERT_TRUE(made) << edit_error_text(made.error());
  const auto out = made->at(0);
  EXPECT_EQ(out.filename(), "-photo (compressed).pdf");
  EXPECT_LE(fs::file_size(out), fs::file_size(input) / 2);
  // qpdf --check must pass on the result.
  EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", out.string()}), 0);
  EXPECT_EQ(pellucora_testing::names_in(dir / "out"), std::vector<std::string>{"-photo (compressed).pdf"});
}

// Pages whose text runs up the page keep their orientation: Ghostscript's PDF
// writer would otherwise stand a landscape page up with a /Rotate of its own.
// Judged by poppler: the same size and no turn before and after.
TEST_F(CompressTools, PdfPagesKeepTheirOrientation) {
  if (pellucora_testing::find_program("pdfinfo").empty())
    GTEST_SKIP() << "SKIPPED: `pdfinfo` is needed (run scripts/setup.sh)";
  PdfBuilder b;
  // Two object numbers are reserved first, so the page can refer to its tree before the tree is
  // written.
  const int catalog = b.reserve(), tree = b.reserve();
  std::string lines;
  // Many lines, stored without compression, so that Ghostscript's copy is smaller.
  for (int i = 0; i < 300; ++i)
    lines += "BT /F1 6 Tf 0 1 -1 0 " + std::to_string(40 + i * 2) + " 60 Tm (TEXT RUNNING UP THE PAGE " +
             std::to_string(i) + ") Tj ET\n";
  // The MediaBox is 792 wide and 612 high, a landscape page holding the upward text.
  const int page = b.add("<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 792 612] /Resources " +
                         b.resources() + " /Contents " + ref(b.stream(lines)) + " >>");
  b.set(tree, "<< /Type /Pages /Kids [" + ref(page) + "] /Count 1 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " >>");
  pellucora_testing::write_file(dir / "upward.pdf", b.build(catalog));
  const fs::path real = fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/pdfs/appearances-1-rotated.pdf";
  // Keeps only pdfinfo's page size and page rotation lines, so the comparison ignores everything
  // else.
  auto shown = [](const fs::path& pdf) {
    const std::string info = pellucora_testing::run_program({"pdfinfo", pdf.string()}).out;
    std::string out;
    for (const char* key : {"Page size:", "Page rot:"}) {
      const auto at = info.find(key);
      if (at != std::string::npos) out += info.substr(at, info.find('\n', at) - at) + "; ";
    }
    return out;
  };
  for (const fs::path& input : {dir / "upward.pdf", real}) {
    SCOPED_TRACE(input.filename().string());
    for (bool strong : {false, true}) {
      Compress c;
      c.strong = strong;
      auto made = run(c, input);
      // Both the default and the strong settings are tried on each input.
      ASSERT_TRUE(made) << edit_error_text(made.error());
      EXPECT_EQ(shown(made->at(0)), shown(input));
      EXPECT_NE(shown(made->at(0)).find("Page rot:        0; "), std::string::npos) << shown(made->at(0));
      // The result is removed, so each run starts with an empty out folder.
      fs::remove(made->at(0));
    }
  }
}

TEST_F(CompressTools, StoppingLeavesNothing) {
  const auto input = dir / "long.mp4";
  // A 30 s 1280x720 clip at crf 10, long enough to still be encoding when the stop arrives.
  make({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=30", "-c:v", "libx264", "-preset",
        "ultrafast", "-crf", "10", "-pix_fmt", "yuv420p", input.string()});
  std::thread stopper([&] {
    // Stopped while FFmpeg encodes the clip.
    EXPECT_TRUE(pellucora_testing::eventually([&] { return pellucora_testing::processes_mentioning(input.string()) > 0; }));
    cancel.set();
  });
  Compress c;
  c.target_mb = 1;
  auto made = run(c, input);
  // The thread is joined before the checks, so its expectation and the flag are settled.
  stopper.join();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, EditError::Kind::Cancelled);
  EXPECT_TRUE(pellucora_testing::names_in(dir / "out").empty());
}

}  // namespace
