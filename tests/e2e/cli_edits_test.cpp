// Edit commands reach the edit runners: PDF page edits, merge, and --params files.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cli_support.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::run;
using pellucora_testing::TempDir;

using cli_test::in;

bool make_pdf(const fs::path& out, int pages) {
  std::string ps;
  for (int i = 0; i < pages; ++i) ps += "showpage ";
  return pellucora_testing::run_quiet({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite",
                                       "-sOutputFile=" + out.string(), "-c", ps}) == 0;
}

// The page count qpdf reads, or -1.
int pages_of(const fs::path& pdf) {
  cli_test::Options o;
  o.program = pellucora_testing::find_program("qpdf");
  auto r = run({"--show-npages", pdf.string()}, o);
  return r.code == 0 ? std::stoi(r.out) : -1;
}

TEST(CliEdits, MergeAndPagesMakeCheckedPdfs) {
  PELLUCORA_REQUIRE_PROGRAM("gs");
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  TempDir dir;
  ASSERT_TRUE(make_pdf(dir / "a.pdf", 2));
  ASSERT_TRUE(make_pdf(dir / "b.pdf", 3));
  auto merged = run({"merge", "a.pdf", "b.pdf"}, in(dir));
  EXPECT_EQ(merged.code, 0) << merged.err;
  EXPECT_EQ(merged.out, "a (merged).pdf\n");
  EXPECT_EQ(merged.err, "a.pdf -> a (merged).pdf\n") << "a whole-set run reports once, without a counter";
  EXPECT_EQ(pages_of(dir / "a (merged).pdf"), 5);

  auto organized = run({"pdf", "organize", "b.pdf", "--pages", "3,1"}, in(dir));
  EXPECT_EQ(organized.code, 0) << organized.err;
  EXPECT_EQ(organized.out, "b (organized).pdf\n");
  EXPECT_EQ(pages_of(dir / "b (organized).pdf"), 2);
}

TEST(CliEdits, ParamsFilesAreCheckedBeforeAnyWork) {
  TempDir dir;
  pellucora_testing::write_file(dir / "a.pdf", "%PDF-1.4\n");
  pellucora_testing::write_file(dir / "trim.json", R"({"edit": "video_trim"})");
  pellucora_testing::write_file(dir / "list.json", "[1]");
  pellucora_testing::write_file(dir / "broken.json", "{");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"merge", "a.pdf", "a.pdf", "--params", "trim.json"},
       "pellucora-cli: trim.json: these are parameters for `video_trim`, not `pdf_merge`\n"},
      {{"pdf", "pages", "a.pdf", "--params", "list.json"},
       "pellucora-cli: list.json: `edit` must name the edit, e.g. \"video_trim\"\n"},
      {{"pdf", "split", "a.pdf", "--params", "missing.json"},
       "pellucora-cli: missing.json: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, in(dir));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
  }
  auto broken = run({"pdf", "split", "a.pdf", "--params", "broken.json", "--json"}, in(dir));
  EXPECT_EQ(broken.code, 2);
  EXPECT_TRUE(nlohmann::json::parse(broken.out)["error"]["message"].get<std::string>().starts_with("broken.json: "));
}

// An edit with nothing to do is a usage error that names the options to give,
// before any file is read or written.
TEST(CliEdits, AMissingMainOptionIsAUsageError) {
  TempDir dir;
  pellucora_testing::write_file(dir / "photo.jpg", "not read");
  pellucora_testing::write_file(dir / "voice.wav", "not read");
  pellucora_testing::write_file(dir / "crop.json", R"({"turn": 90})");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"image", "crop", "photo.jpg"},
       "pellucora-cli: `image crop` needs `--area X,Y,W,H` (see `pellucora-cli help image`)\n"},
      {{"image", "crop", "photo.jpg", "--turn", "90"},
       "pellucora-cli: `image crop` needs `--area X,Y,W,H` (see `pellucora-cli help image`)\n"},
      {{"picture", "resize", "photo.jpg"},
       "pellucora-cli: `image resize` needs `--width`, `--height` or `--percent` (see `pellucora-cli help image`)\n"},
      {{"metadata", "photo.jpg"},
       "pellucora-cli: `metadata` needs `--set`, `--remove`, `--remove-camera` or `--remove-all` (see "
       "`pellucora-cli help metadata`)\n"},
      {{"audio", "channels", "voice.wav", "--left", "0.5"},
       "pellucora-cli: `audio channels` needs `--mono` or `--stereo` (see `pellucora-cli help audio`)\n"},
      {{"image", "crop", "photo.jpg", "--params", "crop.json"},
       "pellucora-cli: crop.json: `image crop` needs `area` in these parameters\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, in(dir));
    EXPECT_EQ(r.code, 2) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"crop.json", "data", "photo.jpg", "voice.wav"})) << "nothing was made";
}

// A lossless JPEG is beyond the picture codec, so the edit opens it through
// FFmpeg, which must take "%03d" in the name, or in a folder's, as plain text.
TEST(CliEdits, PictureEditsThroughFFmpegReadNamesWithPercentLiterally) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  fs::create_directories(dir / "shots %02d");
  for (const fs::path name : {"l%03d.jpg", "plain.jpg", "shots %02d/l.jpg"}) {
    ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48",
                                            "-frames:v", "1", "-c:v", "ljpeg", "-pix_fmt", "bgr24", "-update", "1",
                                            (dir / name).string()}),
              0)
        << name;
    auto r = run({"image", "resize", name.string(), "--width", "32"}, in(dir));
    EXPECT_EQ(r.code, 0) << name << ": " << r.err;
    const fs::path made = dir / name.parent_path() / (name.stem().string() + " (resized).jpg");
    EXPECT_EQ(r.out, fs::relative(made, dir.path()).string() + "\n");
    cli_test::Options o;
    o.program = pellucora_testing::find_program("ffprobe");
    auto size = run({"-v", "error", "-pattern_type", "none", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                     made.string()},
                    o);
    EXPECT_EQ(size.out, "32,24\n") << name;
  }
}

}  // namespace
