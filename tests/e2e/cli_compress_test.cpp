// `compress` and `pdf redact` as a user runs them: the over-target report, a
// stopped run leaving nothing, and a LibreOffice PDF whose redacted words are
// gone for good while the other page keeps its text.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "cli_support.hpp"
#include "pellucora/testing/pdf_builder.hpp"

namespace {

using cli_test::in;
using cli_test::run;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;

// Returns false as soon as any listed program is not found, since an empty path from find_program
// means it was not found; an empty list gives true.
bool have(std::initializer_list<const char*> programs) {
  for (const char* p : programs)
    if (pellucora_testing::find_program(p).empty()) return false;
  return true;
}

// Names the top-level entries of the directory, then drops "data" and every name in inputs, so
// what is left is whatever a command wrote or forgot to remove; the order follows directory
// iteration, so callers compare only against empty or one-name lists.
std::vector<std::string> left_in(const TempDir& dir, std::initializer_list<const char*> inputs) {
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  // "data" is the HOME that the LibreOffice test gives soffice, so its profile folder never counts
  // as output.
  std::erase(left, "data");
  for (const char* i : inputs) std::erase(left, i);
  return left;
}

// Two Letter pages: the first shows VISIBLEONE and holds HIDDENLAYER in an
// optional-content group that is off; the second shows PAGETWO in a group of
// its own, named SECRETNAME, that is on.
void write_layered_pdf(const fs::path& out) {
  // The second text block sits in marked content tagged /OC /L1; the page's /Properties maps L1 to
  // object 7, which the catalog's default configuration lists as OFF.
  const std::string one =
      "BT /F1 24 Tf 72 700 Td (VISIBLEONE) Tj ET\n/OC /L1 BDC BT /F1 24 Tf 72 600 Td (HIDDENLAYER) Tj ET EMC\n";
  const std::string two = "/OC /L2 BDC BT /F1 24 Tf 72 700 Td (PAGETWO) Tj ET EMC\n";
  // The references assume each entry's object number is its position counting from 1: 1 catalog, 2
  // pages, 3 and 4 the pages, 5 and 6 their streams, 7 and 9 the two groups, 8 the font. Each
  // stream's /Length is the exact byte size of its content string, trailing newline included.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [7 0 R 9 0 R] /D << /Order [7 0 R 9 0 R] /ON [9 0 R] "
      "/OFF [7 0 R] >> >> >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Resources << /Font << /F1 8 0 R >> "
      "/Properties << /L1 7 0 R >> >> >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R /Resources << /Font << /F1 8 0 R >> "
      "/Properties << /L2 9 0 R >> >> >>",
      "<< /Length " + std::to_string(one.size()) + " >>\nstream\n" + one + "endstream",
      "<< /Length " + std::to_string(two.size()) + " >>\nstream\n" + two + "endstream",
      "<< /Type /OCG /Name (Layer) >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /OCG /Name (SECRETNAME) >>",
  };
  pellucora_testing::write_file(out, pellucora_testing::PdfBuilder::from_objects(objects, "%PDF-1.5\n").build(1));
}

// Each input fails for its own reason, so the run exits 1, names both files and writes no output.
TEST(CliCompress, ALargerOrStillCopyIsNoResult) {
  if (!have({"ffmpeg"})) GTEST_SKIP() << "SKIPPED: `ffmpeg` is needed to make the fixtures (run scripts/setup.sh)";
  TempDir dir;
  // A small opaque picture with an alpha channel: as a JPEG it would grow.
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                          "color=c=red:size=64x64,format=rgba", "-frames:v", "1",
                                          (dir / "opaque.png").string()}),
            0);
  // At rate 5 for one second the GIF has five frames, so it counts as animated.
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                          "testsrc=size=32x32:rate=5:duration=1", (dir / "moving.gif").string()}),
            0);
  auto r = run({"compress", "opaque.png", "moving.gif", "--json"}, in(dir));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("opaque.png: could not be made smaller than the original"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("moving.gif: the picture is animated, and compressing it would keep only its first frame"),
            std::string::npos)
      << r.err;
  // Only the two inputs remain, so neither a result nor a temporary was left behind.
  EXPECT_EQ(left_in(dir, {"opaque.png", "moving.gif"}), std::vector<std::string>{});
}

TEST(CliCompress, AnOggTargetBelowWhatVorbisTakesGivesItsSmallestFile) {
  if (!have({"ffmpeg"})) GTEST_SKIP() << "SKIPPED: `ffmpeg` is needed (run scripts/setup.sh)";
  TempDir dir;
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=5",
                                          "-ac", "2", "-ar", "44100", "-c:a", "libvorbis", "-q:a", "8",
                                          (dir / "tone.ogg").string()}),
            0);
  // No Vorbis setting reaches 10% of a quality-8 file, so the run must still succeed, warn that it
  // is over the target, and give a smaller file that ffprobe can read.
  auto r = run({"compress", "tone.ogg", "--target", "10%"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  // The run must not surface ffmpeg's encoder setup failure text.
  EXPECT_EQ(r.err.find("Error initializing"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("over the"), std::string::npos) << r.err;
  const auto made = dir / "tone (compressed).ogg";
  ASSERT_TRUE(fs::exists(made));
  EXPECT_LT(fs::file_size(made), fs::file_size(dir / "tone.ogg"));
  EXPECT_EQ(pellucora_testing::run_quiet({"ffprobe", "-v", "error", made.string()}), 0);
}

// A stricter target never gives a bigger file: the floor that a target below
// what libvorbis takes falls back to is its lowest quality, not its default.
TEST(CliCompress, AStricterOggTargetNeverGivesABiggerFile) {
  if (!have({"ffmpeg"})) GTEST_SKIP() << "SKIPPED: `ffmpeg` is needed (run scripts/setup.sh)";
  TempDir dir;
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                          "anoisesrc=duration=20:color=pink:amplitude=0.3", "-f", "lavfi", "-i",
                                          "sine=frequency=440:duration=20", "-filter_complex",
                                          "[0][1]amix,aformat=channel_layouts=stereo", "-ar", "44100", "-c:a",
                                          "libvorbis", "-q:a", "6", (dir / "mix.ogg").string()}),
            0);
  // Starting from the input's size means the first target must not give a file larger than the
  // source.
  std::uintmax_t previous = fs::file_size(dir / "mix.ogg");
  // The targets only get stricter: 50%, 30%, then an absolute 20KB.
  for (const char* target : {"50%", "30%", "20KB"}) {
    SCOPED_TRACE(target);
    auto r = run({"compress", "mix.ogg", "--target", target}, in(dir));
    ASSERT_EQ(r.code, 0) << r.err;
    const auto made = dir / "mix (compressed).ogg";
    ASSERT_TRUE(fs::exists(made));
    EXPECT_EQ(pellucora_testing::run_quiet({"ffprobe", "-v", "error", made.string()}), 0);
    const auto size = fs::file_size(made);
    EXPECT_LE(size, previous);
    previous = size;
    // Removing the result lets the next run write the same name; a second result beside the first
    // gets a numbered name, as in AMissedTargetIsKeptAndReported.
    fs::remove(made);
  }
}

TEST(CliCompress, APasswordProtectedPdfIsRefusedOnEveryRoad) {
  if (!have({"gs", "qpdf"})) GTEST_SKIP() << "SKIPPED: Ghostscript and qpdf are needed (run scripts/setup.sh)";
  TempDir dir;
  write_layered_pdf(dir / "plain.pdf");
  // The file gets the user password "user", the owner password "owner" and a 256-bit key, so every
  // command below meets encryption.
  ASSERT_EQ(pellucora_testing::run_quiet({"qpdf", "--encrypt", "user", "owner", "256", "--",
                                          (dir / "plain.pdf").string(), (dir / "locked.pdf").string()}),
            0);
  // Five commands that reach the PDF by separate routes; each must exit 1 with the message exactly
  // once, ending in a newline.
  const std::vector<std::string> commands[] = {
      {"compress", "locked.pdf"},
      {"convert", "locked.pdf", "--to", "png"},
      {"run", "tool.pdf_grayscale", "locked.pdf"},
      {"pdf", "pages", "locked.pdf", "--rotate", "90"},
      {"strip", "locked.pdf"},
  };
  for (const auto& args : commands) {
    auto r = run(args, in(dir));
    EXPECT_EQ(r.code, 1) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("locked.pdf: the PDF is password-protected\n"), std::string::npos) << args[0] << ": " << r.err;
    // The file name must not be prefixed twice, as when an error that already names the file is
    // wrapped again.
    EXPECT_EQ(r.err.find("locked.pdf: locked.pdf"), std::string::npos) << args[0] << ": " << r.err;
  }
  // inspect lists findings instead of failing, so its error line may be on either stream and both
  // are searched.
  auto listed = run({"inspect", "locked.pdf"}, in(dir));
  EXPECT_NE((listed.out + listed.err).find("locked.pdf: error: the PDF is password-protected"), std::string::npos)
      << listed.out << listed.err;
  EXPECT_EQ(left_in(dir, {"plain.pdf", "locked.pdf"}), std::vector<std::string>{});
}

TEST(CliPdfRedact, ALayerThatIsOffStaysHiddenOnPagesNotRedacted) {
  if (!have({"gs", "pdftotext", "pdftoppm"}))
    GTEST_SKIP() << "SKIPPED: Ghostscript, pdftotext and pdftoppm are needed (run scripts/setup.sh)";
  TempDir dir;
  write_layered_pdf(dir / "layers.pdf");
  // The area 0,0,612,792 covers the whole Letter page, and @2 puts it on page two only.
  auto r = run({"pdf", "redact", "layers.pdf", "--area", "0,0,612,792@2"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  const auto made = dir / "layers (redacted).pdf";
  ASSERT_EQ(pellucora_testing::run_quiet({"pdftotext", made.string(), (dir / "t.txt").string()}), 0);
  const auto text = pellucora_testing::read_file(dir / "t.txt");
  EXPECT_NE(text.find("VISIBLEONE"), std::string::npos) << text;
  // The group that is off must not show up in the extracted text, and page two's text is gone.
  EXPECT_EQ(text.find("HIDDENLAYER"), std::string::npos) << text;
  EXPECT_EQ(text.find("PAGETWO"), std::string::npos) << text;
  // The kept page looks as it did: the layer is not drawn.
  for (const auto& [pdf, stem] : {std::pair{dir / "layers.pdf", "before"}, std::pair{made, "after"}}) {
    // Page one of both files is rendered at 24 dpi in grey; -singlefile writes stem.pgm without a
    // page suffix, so the names are known.
    ASSERT_EQ(pellucora_testing::run_quiet({"pdftoppm", "-r", "24", "-gray", "-f", "1", "-l", "1", "-singlefile",
                                            pdf.string(), (dir / stem).string()}),
              0);
  }
  const auto before = pellucora_testing::read_file(dir / "before.pgm");
  // An empty render would make the comparison below pass trivially.
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before, pellucora_testing::read_file(dir / "after.pgm"));
  // The layer that only the redacted page used is not named in the file.
  if (have({"qpdf"})) {
    ASSERT_EQ(pellucora_testing::run_quiet({"qpdf", "--qdf", "--object-streams=disable", made.string(),
                                            (dir / "q.pdf").string()}),
              0);
    const auto bytes = pellucora_testing::read_file(dir / "q.pdf");
    EXPECT_NE(bytes.find("/OCProperties"), std::string::npos);
    EXPECT_EQ(bytes.find("SECRETNAME"), std::string::npos);
  }
}

TEST(CliCompress, AMissedTargetIsKeptAndReported) {
  if (!have({"ffmpeg"})) GTEST_SKIP() << "SKIPPED: `ffmpeg` is needed to make the fixture (run scripts/setup.sh)";
  TempDir dir;
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x480",
                                          "-frames:v", "1", (dir / "photo.png").string()}),
            0);
  // A 1KB target is out of reach for a 640x480 test picture; the result is kept, the JSON marks
  // over_target, and target_bytes 1000 shows that KB counts 1000 bytes.
  auto r = run({"compress", "photo.png", "--target", "1KB", "--json"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"over_target\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"target_bytes\": 1000"), std::string::npos) << r.out;
  // The result is a JPEG named after the input, and the warning prints the target as "1.0 KB".
  EXPECT_NE(r.err.find("pellucora-cli: warning: photo (compressed).jpg is "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", over the 1.0 KB target; the file was kept"), std::string::npos) << r.err;
  // The first result still exists, so this one is written as "photo (compressed) 2.jpg"; 50% must
  // fit with no warning, checked against half the PNG size, rounded down.
  auto fits = run({"compress", "photo.png", "--target", "50%"}, in(dir));
  ASSERT_EQ(fits.code, 0) << fits.err;
  EXPECT_EQ(fits.err.find("warning"), std::string::npos) << fits.err;
  EXPECT_LE(fs::file_size(dir / "photo (compressed) 2.jpg"), fs::file_size(dir / "photo.png") / 2);
}

TEST(CliCompress, CtrlCLeavesNothing) {
  if (!have({"ffmpeg"})) GTEST_SKIP() << "SKIPPED: `ffmpeg` is needed (run scripts/setup.sh)";
  TempDir dir;
  // Forty seconds of 720p video makes the compression run long enough to be interrupted in the
  // middle.
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                          "testsrc2=size=1280x720:rate=30:duration=40", "-c:v", "libx264", "-preset",
                                          "ultrafast", "-pix_fmt", "yuv420p", (dir / "long.mp4").string()}),
            0);
  auto options = in(dir);
  // The callback gets the child's pid and sends SIGINT only once work_started sees work under the
  // directory, so the stop lands mid-run, not before it starts.
  options.while_running = [&](pid_t pid) {
    ASSERT_TRUE(pellucora_testing::eventually([&] { return pellucora_testing::work_started(dir.path()); }));
    ::kill(pid, SIGINT);
  };
  auto r = run({"compress", "long.mp4", "--target", "2MB"}, options);
  // 130 is 128 plus SIGINT's number 2, the exit code shells give a process stopped by Ctrl-C.
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_EQ(left_in(dir, {"long.mp4"}), std::vector<std::string>{}) << "nothing under the final name, no temporary";
}

TEST(CliPdfRedact, LibreOfficePdfLosesTheWordsForGood) {
  if (!have({"soffice", "gs", "qpdf", "pdftotext"}))
    GTEST_SKIP() << "SKIPPED: LibreOffice, Ghostscript, qpdf and pdftotext are needed (run scripts/setup.sh)";
  TempDir dir;
  // The title, hidden text and form field carry ALPHA words on page one; the page break puts the
  // BETA chapter on page two.
  pellucora_testing::write_file(
      dir / "doc.html",
      "<html><head><title>TITLEWORD</title></head><body><h1>Chapter ALPHAWORD</h1><p>The hidden ALPHASECRET text."
      "</p><form><input type=\"text\" name=\"ALPHAFIELD\" value=\"ALPHAVALUE\"></form><p style=\"page-break-before: always\"></p><h1>Chapter BETA</h1><p>Public BETAKEEP text.</p></body></html>");
  auto o = in(dir);
  // HOME points into dir/data so soffice keeps its profile inside the temporary directory; timeout
  // stops it after 180 seconds.
  ASSERT_EQ(pellucora_testing::run_quiet({"sh", "-c",
                                          "cd '" + dir.path().string() + "' && HOME='" + (dir / "data").string() +
                                              "' timeout 180 soffice --headless --convert-to pdf doc.html"}),
            0);
  ASSERT_TRUE(fs::exists(dir / "doc.pdf"));
  // The input holds the words in its text, bookmarks, information and form.
  ASSERT_EQ(pellucora_testing::run_quiet({"qpdf", "--qdf", "--object-streams=disable", (dir / "doc.pdf").string(),
                                          (dir / "q.pdf").string()}),
            0);
  const auto before = pellucora_testing::read_file(dir / "q.pdf");
  EXPECT_NE(before.find("/Info"), std::string::npos);
  EXPECT_NE(before.find("ALPHAFIELD"), std::string::npos);
  // The area is a rectangle on page one only, so page two's BETAKEEP must survive.
  auto r = run({"pdf", "redact", "doc.pdf", "--area", "0,0,595,400@1"}, o);
  ASSERT_EQ(r.code, 0) << r.err;
  const auto made = dir / "doc (redacted).pdf";
  // qpdf --check confirms the rewritten file is still a well-formed PDF.
  EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", made.string()}), 0);
  ASSERT_EQ(pellucora_testing::run_quiet({"pdftotext", made.string(), (dir / "t.txt").string()}), 0);
  const auto text = pellucora_testing::read_file(dir / "t.txt");
  EXPECT_EQ(text.find("ALPHA"), std::string::npos) << text;
  EXPECT_NE(text.find("BETAKEEP"), std::string::npos) << text;
  ASSERT_EQ(pellucora_testing::run_quiet(
                {"qpdf", "--qdf", "--object-streams=disable", made.string(), (dir / "q.pdf").string()}),
            0);
  const auto bytes = pellucora_testing::read_file(dir / "q.pdf");
  // Searching the uncompressed bytes, not only the extracted text, catches ALPHA words kept in
  // metadata, bookmarks or form data; the /Info, /Outlines and /AcroForm keys must be gone as
  // well.
  EXPECT_EQ(bytes.find("ALPHA"), std::string::npos);
  EXPECT_EQ(bytes.find("/Info"), std::string::npos);
  EXPECT_EQ(bytes.find("/Outlines"), std::string::npos);
  EXPECT_EQ(bytes.find("/AcroForm"), std::string::npos);
  // Besides the inputs and the two helper files, the redacted PDF is the only thing written.
  EXPECT_EQ(left_in(dir, {"doc.html", "doc.pdf", "t.txt", "q.pdf"}), std::vector<std::string>{"doc (redacted).pdf"});
}

}  // namespace
