// Results that cannot be written: a full disk, a folder that turned read-only.
// Each failure names the result that could not be made and what failed, and
// leaves nothing behind. The disk is a small tmpfs, which needs root (and a
// system that allows mounting); elsewhere the tests skip and say so.
#include <gtest/gtest.h>

#include <vector>

#include "cli_support.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::run;
using pellucora_testing::TempDir;

using cli_test::in;

// A 256 KiB tmpfs at `dir`/full, filled to its last block by "filler".
struct FullDisk {
  explicit FullDisk(const TempDir& dir) : at(dir / "full") {
    fs::create_directories(at);
    mounted =
        pellucora_testing::run_quiet({"mount", "-t", "tmpfs", "-o", "size=256k,mode=0777", "tmpfs", at.string()}) == 0;
    if (!mounted) return;
    const int fd = ::open((at / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string block(4096, 'x');
    for (std::size_t size : {block.size(), std::size_t{1}}) {
      while (::write(fd, block.data(), size) > 0) {
      }
    }
    ::close(fd);
  }
  ~FullDisk() {
    if (mounted) pellucora_testing::run_quiet({"umount", "-l", at.string()});
  }
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(at)) {
      if (e.path().filename() != "filler") names.push_back(e.path().filename().string());
    }
    return names;
  }
  fs::path at;
  bool mounted = false;
};

#define REQUIRE_MOUNTED(disk) \
  if (!(disk).mounted)        \
  GTEST_SKIP() << "SKIPPED: a tmpfs cannot be mounted here (needs root and a system that allows it)"

bool make_pdf(const fs::path& out, int pages) {
  std::string ps;
  for (int i = 0; i < pages; ++i) ps += "/Helvetica findfont 20 scalefont setfont 72 720 moveto (Page) show showpage ";
  return pellucora_testing::run_quiet(
             {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-sOutputFile=" + out.string(), "-c", ps}) == 0;
}

TEST(CliFullDisk, EveryWriterNamesTheResultItCouldNotWriteAndLeavesNothing) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("gs");
  TempDir dir;
  FullDisk disk(dir);
  REQUIRE_MOUNTED(disk);
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240",
                                          "-frames:v", "1", (dir / "pic.png").string()}),
            0);
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240",
                                          "-frames:v", "1", (dir / "photo.jpg").string()}),
            0);
  ASSERT_TRUE(cli_test::make_video(dir / "clip.mov"));
  ASSERT_TRUE(make_pdf(dir / "a.pdf", 3));
  ASSERT_TRUE(make_pdf(dir / "b.pdf", 1));
  pellucora_testing::write_file(dir / "doc.md", "# Title\n\nSome words.\n");
  pellucora_testing::write_file(dir / "data.csv", "a,b\n1,2\n");
  ASSERT_EQ(run({"zip", "doc.md", "data.csv", "-q"}, in(dir)).code, 0);

  struct Case {
    std::vector<std::string> args;
    std::string result;  // the name the message gives, in the full folder
  } cases[] = {
      {{"convert", "pic.png", "--to", "jpg"}, "pic.jpg"},  // the picture codec
      {{"convert", "pic.png", "--to", "tiff"}, "pic.tiff"},
      {{"convert", "doc.md", "--to", "docx"}, "doc.docx"},     // a ZIP-based document
      {{"convert", "data.csv", "--to", "xlsx"}, "data.xlsx"},  // libxlsxwriter
      {{"convert", "clip.mov", "--to", "mkv"}, "clip.mkv"},    // FFmpeg ends with 0 all the same
      {{"convert", "a.pdf", "--to", "png"}, "a"},              // Ghostscript's pages, empty but "done"
      {{"zip", "pic.png"}, "pic.zip"},
      {{"merge", "a.pdf", "b.pdf"}, "a (merged).pdf"},
      {{"pdf", "split", "a.pdf"}, "a (parts)"},
      {{"image", "resize", "pic.png", "--width", "100"}, "pic (resized).png"},
      {{"video", "trim", "clip.mov", "--from", "0", "--to", "0.2"}, "clip (trimmed).mp4"},
      {{"strip", "pic.png"}, "pic (no metadata).png"},
      {{"strip", "photo.jpg"}, "photo (no metadata).jpg"},  // written as it is walked
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"-o", "full"});
    auto r = run(args, in(dir));
    const std::string what = c.args[0] + " " + c.args[1];
    EXPECT_EQ(r.code, 1) << what << ": " << r.err;
    EXPECT_NE(r.err.find("cannot write full/" + c.result + ": No space left on device (os error 28)"),
              std::string::npos)
        << what << ": " << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(disk.left(), std::vector<std::string>{}) << what;
  }
  // An archive unpacked onto the full disk names where it was going.
  auto unpacked = run({"extract", "doc.zip", "-o", "full"}, in(dir));
  EXPECT_EQ(unpacked.code, 1);
  EXPECT_NE(unpacked.err.find("cannot write into full: No space left on device (os error 28)"), std::string::npos)
      << unpacked.err;
  EXPECT_EQ(disk.left(), std::vector<std::string>{});
}

TEST(CliFullDisk, AReadOnlyFolderNamesTheResult) {
  TempDir dir;
  FullDisk disk(dir);
  REQUIRE_MOUNTED(disk);
  ASSERT_EQ(pellucora_testing::run_quiet({"mount", "-o", "remount,ro", disk.at.string()}), 0);
  pellucora_testing::write_file(dir / "doc.md", "# Title\n");
  auto r = run({"convert", "doc.md", "--to", "txt", "-o", "full"}, in(dir));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot create full/doc.txt: Read-only file system (os error 30)"), std::string::npos) << r.err;
}

// A folder no result can be made in: each job says so and points to -o,
// where jobs whose result is a folder blamed their input.
TEST(CliFullDisk, AReadOnlyFolderIsSaidSoWithTheWayOut) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("gs");
  TempDir dir;
  const fs::path at = dir / "ro";
  fs::create_directories(at);
  struct Mount {
    fs::path at;
    bool mounted;
    ~Mount() {
      if (mounted) pellucora_testing::run_quiet({"umount", "-l", at.string()});
    }
  } mount{at,
          pellucora_testing::run_quiet({"mount", "-t", "tmpfs", "-o", "size=8m,mode=0777", "tmpfs", at.string()}) == 0};
  if (!mount.mounted)
    GTEST_SKIP() << "SKIPPED: a tmpfs cannot be mounted here (needs root and a system that allows it)";
  ASSERT_TRUE(make_pdf(at / "doc.pdf", 2));
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                          "testsrc=size=64x48:rate=5:duration=2", "-pix_fmt", "yuv420p",
                                          (at / "clip.mp4").string()}),
            0);
  ASSERT_EQ(pellucora_testing::run_quiet({"python3", "-c",
                                          "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
                                          "z.writestr('a.txt','a'); z.writestr('b.txt','b'); z.close()",
                                          (at / "doc.zip").string()}),
            0);
  ASSERT_EQ(pellucora_testing::run_quiet({"mount", "-o", "remount,ro", at.string()}), 0);
  const std::vector<std::vector<std::string>> cases = {
      {"convert", "doc.pdf", "--to", "png"},
      {"pdf", "split", "doc.pdf"},
      {"extract", "doc.zip"},
      {"run", "tool.split_pdf", "doc.pdf"},
      {"video", "frames", "clip.mp4", "--every", "1"},
      {"video", "split", "clip.mp4", "--parts", "2"},
      {"zip", "doc.pdf"},
  };
  for (const auto& args : cases) {
    auto o = in(dir);
    o.cwd = at;
    auto r = run(args, o);
    EXPECT_EQ(r.code, 1) << args[0] << " " << args[1] << ": " << r.err;
    // What could not be made, where, and the way out: never the input alone.
    const std::string line = r.err.substr(0, r.err.find('\n'));
    EXPECT_NE(line.find(": cannot "), std::string::npos) << args[0] << " " << args[1] << ": " << r.err;
    EXPECT_TRUE(line.ends_with("; choose another folder with -o")) << args[0] << " " << args[1] << ": " << r.err;
  }
}

}  // namespace
