// Edit commands reach the edit runners: PDF page edits, merge, and --params files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cli_support.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::run;
using pellucora_testing::TempDir;

using cli_test::in;

// Builds a PostScript program of `pages` copies of `showpage`, each of which emits one blank page,
// and has Ghostscript's pdfwrite device write it as a PDF. For example, pages=3 gives "showpage
// showpage showpage ". -dBATCH makes gs exit after the -c commands instead of waiting for more
// input. The result is true only when gs exits 0.
bool make_pdf(const fs::path& out, int pages) {
  std::string ps;
  for (int i = 0; i < pages; ++i) ps += "showpage ";
  return pellucora_testing::run_quiet({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite",
                                       "-sOutputFile=" + out.string(), "-c", ps}) == 0;
}

// The page count qpdf reads, or -1.
int pages_of(const fs::path& pdf) {
  cli_test::Options o;
  // Setting `program` makes `run` start qpdf instead of the CLI under test, so the page count
  // comes from a reader that is independent of the code being tested.
  o.program = pellucora_testing::find_program("qpdf");
  auto r = run({"--show-npages", pdf.string()}, o);
  // std::stoi parses the leading digits and ignores the trailing newline of qpdf's output. For
  // example, "5\n" gives 5.
  return r.code == 0 ? std::stoi(r.out) : -1;
}

// A 2-page and a 3-page PDF merge into one 5-page file named after the first input. Organizing the
// 3-page file with only two page numbers leaves 2 pages, so pages that are not listed are dropped.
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

  // The test checks only the page count of the organized file, not the order of the pages in it.
  auto organized = run({"pdf", "organize", "b.pdf", "--pages", "3,1"}, in(dir));
  EXPECT_EQ(organized.code, 0) << organized.err;
  EXPECT_EQ(organized.out, "b (organized).pdf\n");
  EXPECT_EQ(pages_of(dir / "b (organized).pdf"), 2);
}

// An area without a size is refused before any work, as a crop's is.
TEST(CliEdits, RedactionAreasNeedASize) {
  PELLUCORA_REQUIRE_PROGRAM("gs");
  TempDir dir;
  ASSERT_TRUE(make_pdf(dir / "a.pdf", 1));
  // Both areas have a height of 0, and the first also has a width of 0. Each must end with exit
  // code 1, the `areas` message, and nothing on stdout, so no result name is reported.
  for (const char* area : {"72,72,0,0", "72,72,100,0"}) {
    auto r = run({"pdf", "redact", "a.pdf", "--area", area}, in(dir));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("`areas`: give a width and height above 0"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A whole-set edit takes each file once; a file named again is said so, and
// a set that is one file however often named says how many files it has.
TEST(CliEdits, AFileNamedTwiceInAMergeIsSaidSo) {
  PELLUCORA_REQUIRE_PROGRAM("gs");
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  TempDir dir;
  ASSERT_TRUE(make_pdf(dir / "a.pdf", 2));
  ASSERT_TRUE(make_pdf(dir / "b.pdf", 3));
  // "./a.pdf" is a different spelling of the same file as "a.pdf". The warning quotes the later
  // spelling, and the merge still has 2+3=5 pages, so the repeat is dropped rather than merged
  // twice.
  auto merged = run({"merge", "a.pdf", "b.pdf", "./a.pdf"}, in(dir));
  EXPECT_EQ(merged.code, 0) << merged.err;
  EXPECT_EQ(merged.err,
            "pellucora-cli: warning: ./a.pdf: named more than once; it is used once, where it first comes\n"
            "a.pdf -> a (merged).pdf\n");
  EXPECT_EQ(pages_of(dir / "a (merged).pdf"), 5);

  // Naming one file twice leaves a set of one file, which is below a merge's minimum of two. The
  // run fails with exit 1, gives the warning first, then the reason, then the summary of 0 made
  // and 1 failed.
  auto one = run({"merge", "a.pdf", "a.pdf"}, in(dir));
  EXPECT_EQ(one.code, 1);
  EXPECT_EQ(one.err,
            "pellucora-cli: warning: a.pdf: named more than once; it is used once, where it first comes\n"
            "a.pdf: merge needs two or more files; 1 different file was given\n"
            "Made 0 files; 1 could not be made.\n");
  // "a (merged).pdf" already exists from the first merge, so this checks that the failed merge
  // left no second result beside it under a numbered name.
  EXPECT_FALSE(fs::exists(dir / "a (merged) 2.pdf"));
}

// Every command takes a file named twice once, and says so in the words a
// merge and the MCP tools use.
TEST(CliEdits, AFileNamedTwiceIsSaidSoByEveryCommand) {
  // A single 16x16 frame of FFmpeg's lavfi test pattern gives every case a real PNG to read.
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=16x16",
                                          "-frames:v", "1", (dir / "p.png").string()}),
            0);
  pellucora_testing::write_file(dir / "n.txt", "note\n");
  // The shared tail of the warning. Searching for it again after the end of the first full warning
  // proves that the warning is printed exactly once for each case.
  const std::string kOnce = ": named more than once; it is used once, where it first comes\n";
  // `again` is the spelling that the warning must quote, which is always the second naming of the
  // file in `args`.
  struct Case {
    std::vector<std::string> args;
    std::string again;
  } cases[] = {
      {{"convert", "p.png", "./p.png", "--to", "jpg"}, "./p.png"},
      {{"strip", "p.png", "p.png"}, "p.png"},
      {{"image", "resize", "p.png", "./p.png", "--width", "8"}, "./p.png"},
      {{"inspect", "p.png", "./p.png"}, "./p.png"},
      {{"zip", "n.txt", "./n.txt"}, "./n.txt"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels any failure with the command word, so a failing case can be told apart
    // inside the loop.
    SCOPED_TRACE(c.args[0]);
    auto r = run(c.args, in(dir));
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string warning = "pellucora-cli: warning: " + c.again + kOnce;
    const auto at = r.err.find(warning);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kOnce, at + warning.size()), std::string::npos) << "said once: " << r.err;
  }
}

// -o names a folder; one named like a file is made, with a word on it.
TEST(CliEdits, AnOutFolderNamedLikeAFileIsMadeWithAWarning) {
  TempDir dir;
  pellucora_testing::write_file(dir / "memo.txt", "Hello\n");
  // "final.pdf" looks like a file name, yet it becomes a folder holding memo.html. Unlike a merge,
  // this per-file run reports its progress with a "[1/1]" counter.
  auto r = run({"convert", "memo.txt", "--to", "html", "-o", "final.pdf"}, in(dir));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "final.pdf/memo.html\n");
  EXPECT_EQ(r.err,
            "pellucora-cli: warning: -o final.pdf: made a folder of that name; -o takes a folder, and results are "
            "named after their inputs\n"
            "[1/1] memo.txt -> final.pdf/memo.html\n");
  // A folder that is there already, or a name that is no file's, says nothing.
  for (const char* out : {"final.pdf", "web"}) {
    // On the second pass "final.pdf" already exists as a folder, and "web" has no extension, so
    // neither gives the warning. -q silences the progress line, so stderr must be empty.
    auto again = run({"convert", "memo.txt", "--to", "md", "-o", out, "-q"}, in(dir));
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.err, "") << out;
  }
}

TEST(CliEdits, ParamsFilesAreCheckedBeforeAnyWork) {
  TempDir dir;
  // a.pdf holds only a PDF header line and is no usable document. Exit code 2 with just the params
  // message therefore shows that the params file is rejected before the input is opened.
  pellucora_testing::write_file(dir / "a.pdf", "%PDF-1.4\n");
  pellucora_testing::write_file(dir / "trim.json", R"({"edit": "video_trim"})");
  pellucora_testing::write_file(dir / "list.json", "[1]");
  pellucora_testing::write_file(dir / "broken.json", "{");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // trim.json names another edit. list.json is a JSON array, so it has no `edit` key. missing.json
  // does not exist, so the OS error text is passed on. The merge of a.pdf twice would otherwise
  // fail as a one-file set with exit 1, so exit 2 here shows that the params check comes first.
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
  // "{" is not valid JSON. With --json the error goes to stdout as a JSON object, and only its
  // message prefix is checked, because the parser's wording follows the file name.
  auto broken = run({"pdf", "split", "a.pdf", "--params", "broken.json", "--json"}, in(dir));
  EXPECT_EQ(broken.code, 2);
  EXPECT_TRUE(nlohmann::json::parse(broken.out)["error"]["message"].get<std::string>().starts_with("broken.json: "));
}

// An edit with nothing to do is a usage error that names the options to give,
// before any file is read or written.
TEST(CliEdits, AMissingMainOptionIsAUsageError) {
  TempDir dir;
  // Each input holds placeholder text that no decoder accepts. An exact usage message with exit 2
  // shows that the missing option is caught before any input is opened.
  pellucora_testing::write_file(dir / "photo.jpg", "not read");
  pellucora_testing::write_file(dir / "voice.wav", "not read");
  pellucora_testing::write_file(dir / "crop.json", R"({"turn": 90})");
  pellucora_testing::write_file(dir / "clip.mp4", "not read");
  pellucora_testing::write_file(dir / "doc.pdf", "not read");
  pellucora_testing::write_file(dir / "marks.json", R"({})");
  pellucora_testing::write_file(dir / "frames.json", R"({"every": null})");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // `group` is the text before the first space. "video crop" gives "video", and the message ends
  // "(see `pellucora-cli help video`)". For "metadata", find returns npos, and substr(0, npos)
  // keeps the whole word.
  auto needs = [](std::string_view words, std::string_view options) {
    const std::string_view group = words.substr(0, words.find(' '));
    return fmt::format("pellucora-cli: `{}` needs {} (see `pellucora-cli help {}`)\n", words, options, group);
  };
  // Options that are given but do not name the edit's main option still fail, such as --turn
  // without --area or --left without --mono/--stereo. "picture resize" is reported as `image
  // resize`. With --params, the message names the file and the missing key: crop.json has `turn`
  // but no `area`, and frames.json sets `every` to null.
  const Case cases[] = {
      {{"video", "crop", "clip.mp4", "--turn", "90"}, needs("video crop", "`--area X,Y,W,H`")},
      {{"video", "speed", "clip.mp4", "--change-pitch"}, needs("video speed", "`--factor 0.25..4`")},
      {{"video", "split", "clip.mp4"}, needs("video split", "`--at` or `--parts`")},
      {{"video", "frames", "clip.mp4"}, needs("video frames", "`--at` or `--every`")},
      {{"video", "redact", "clip.mp4", "--blur"}, needs("video redact", "`--area X,Y,W,H`")},
      {{"video", "resize", "clip.mp4"}, needs("video resize", "`--width` or `--height`")},
      {{"video", "subtitles", "clip.mp4", "--size", "30"}, needs("video subtitles", "`--file SUBTITLES`")},
      {{"audio", "bleep", "voice.wav"}, needs("audio bleep", "`--at FROM-TO,FROM-TO,...`")},
      {{"audio", "fade", "voice.wav"}, needs("audio fade", "`--fade-in` or `--fade-out`")},
      {{"pdf", "redact", "doc.pdf", "--dpi", "100"}, needs("pdf redact", "`--area X,Y,W,H`")},
      {{"image", "redact", "photo.jpg", "--blur"}, needs("image redact", "`--area X,Y,W,H`")},
      {{"image", "adjust", "photo.jpg"},
       needs("image adjust",
             "`--exposure`, `--brightness`, `--contrast`, `--highlights`, `--shadows`, `--whites`, `--blacks`, "
             "`--gamma`, `--temperature`, `--tint`, `--saturation`, `--vibrance`, `--hue`, `--clarity`, "
             "`--sharpness`, `--noise-reduction`, `--grain` or `--dehaze`")},
      {{"image", "annotate", "photo.jpg", "--params", "marks.json"},
       "pellucora-cli: marks.json: `image annotate` needs `marks` in these parameters\n"},
      {{"video", "frames", "clip.mp4", "--params", "frames.json"},
       "pellucora-cli: frames.json: `video frames` needs `at` or `every` in these parameters\n"},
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
      // Edits that would copy the file unchanged: no option, or the value that changes nothing.
      {{"pdf", "pages", "doc.pdf"}, needs("pdf pages", "`--pages`, `--remove`, `--rotate` or `--same-width`")},
      {{"video", "trim", "clip.mp4"}, needs("video trim", "`--from` or `--to`")},
      {{"video", "trim", "clip.mp4", "--from", "0", "--fast"}, needs("video trim", "`--from` or `--to`")},
      {{"audio", "trim", "voice.wav"}, needs("audio trim", "`--from`, `--to`, `--auto` or `--shorten-pauses`")},
      {{"video", "speed", "clip.mp4", "--factor", "1"}, needs("video speed", "`--factor 0.25..4`")},
      // No rate would encode the sound again at one nobody chose.
      {{"audio", "bitrate", "voice.wav"}, needs("audio bitrate", "`--kbps 128`")},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, in(dir));
    // c.args[1] is the subcommand, or the input for "metadata", which tells the failing case
    // apart.
    EXPECT_EQ(r.code, 2) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  std::vector<std::string> names;
  // directory_iterator yields names in no set order, so they are sorted before being compared. The
  // list must match exactly, so any extra file from a case fails the test.
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"clip.mp4", "crop.json", "data", "doc.pdf", "frames.json", "marks.json",
                                             "photo.jpg", "voice.wav"}))
      << "nothing was made";
}

// A lossless JPEG is beyond the picture codec, so the edit opens it through
// FFmpeg, which must take "%03d" in the name, or in a folder's, as plain text.
TEST(CliEdits, PictureEditsThroughFFmpegReadNamesWithPercentLiterally) {
  // Each of the three inputs is a one-frame 64x48 lossless JPEG. -update 1 makes FFmpeg write that
  // single image under the exact name instead of reading "%03d" as a sequence pattern.
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  // A folder named "shots %02d" puts the percent sign in the directory part of the path as well as
  // in a file name.
  fs::create_directories(dir / "shots %02d");
  for (const fs::path name : {"l%03d.jpg", "plain.jpg", "shots %02d/l.jpg"}) {
    ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48",
                                            "-frames:v", "1", "-c:v", "ljpeg", "-pix_fmt", "bgr24", "-update", "1",
                                            (dir / name).string()}),
              0)
        << name;
    auto r = run({"image", "resize", name.string(), "--width", "32"}, in(dir));
    EXPECT_EQ(r.code, 0) << name << ": " << r.err;
    // The result sits beside its input with " (resized)" added to the stem. For example, "shots
    // %02d/l.jpg" gives "shots %02d/l (resized).jpg", and stdout prints it relative to the temp
    // folder.
    const fs::path made = dir / name.parent_path() / (name.stem().string() + " (resized).jpg");
    EXPECT_EQ(r.out, fs::relative(made, dir.path()).string() + "\n");
    cli_test::Options o;
    o.program = pellucora_testing::find_program("ffprobe");
    // -pattern_type none makes ffprobe itself read the percent signs literally. A width of 32 from
    // 64x48 keeps the aspect ratio, so the height must be 24.
    auto size = run({"-v", "error", "-pattern_type", "none", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                     made.string()},
                    o);
    EXPECT_EQ(size.out, "32,24\n") << name;
  }
}

}  // namespace
