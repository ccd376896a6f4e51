// `compress` and `pdf redact` as a user runs them: the over-target report, a
// stopped run leaving nothing, and a LibreOffice PDF whose redacted words are
// gone for good while the other page keeps its text.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "cli_support.hpp"

namespace {

using cli_test::in;
using cli_test::run;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;

bool have(std::initializer_list<const char*> programs) {
  for (const char* p : programs)
    if (pellucora_testing::find_program(p).empty()) return false;
  return true;
}

std::vector<std::string> left_in(const TempDir& dir, std::initializer_list<const char*> inputs) {
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::erase(left, "data");
  for (const char* i : inputs) std::erase(left, i);
  return left;
}

TEST(CliCompress, AMissedTargetIsKeptAndReported) {
  if (!have({"ffmpeg"})) GTEST_SKIP() << "SKIPPED: `ffmpeg` is needed to make the fixture (run scripts/setup.sh)";
  TempDir dir;
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x480",
                                          "-frames:v", "1", (dir / "photo.png").string()}),
            0);
  auto r = run({"compress", "photo.png", "--target", "1KB", "--json"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"over_target\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"target_bytes\": 1000"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("pellucora-cli: warning: photo (compressed).jpg is "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", over the 1.0 KB target; the file was kept"), std::string::npos) << r.err;
  auto fits = run({"compress", "photo.png", "--target", "50%"}, in(dir));
  ASSERT_EQ(fits.code, 0) << fits.err;
  EXPECT_EQ(fits.err.find("warning"), std::string::npos) << fits.err;
  EXPECT_LE(fs::file_size(dir / "photo (compressed) 2.jpg"), fs::file_size(dir / "photo.png") / 2);
}

TEST(CliCompress, CtrlCLeavesNothing) {
  if (!have({"ffmpeg"})) GTEST_SKIP() << "SKIPPED: `ffmpeg` is needed (run scripts/setup.sh)";
  TempDir dir;
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                          "testsrc2=size=1280x720:rate=30:duration=40", "-c:v", "libx264", "-preset",
                                          "ultrafast", "-pix_fmt", "yuv420p", (dir / "long.mp4").string()}),
            0);
  auto options = in(dir);
  options.while_running = [&](pid_t pid) {
    ASSERT_TRUE(pellucora_testing::eventually([&] { return pellucora_testing::work_started(dir.path()); }));
    ::kill(pid, SIGINT);
  };
  auto r = run({"compress", "long.mp4", "--target", "2MB"}, options);
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_EQ(left_in(dir, {"long.mp4"}), std::vector<std::string>{}) << "nothing under the final name, no temporary";
}

TEST(CliPdfRedact, LibreOfficePdfLosesTheWordsForGood) {
  if (!have({"soffice", "gs", "qpdf", "pdftotext"}))
    GTEST_SKIP() << "SKIPPED: LibreOffice, Ghostscript, qpdf and pdftotext are needed (run scripts/setup.sh)";
  TempDir dir;
  pellucora_testing::write_file(
      dir / "doc.html",
      "<html><head><title>TITLEWORD</title></head><body><h1>Chapter ALPHAWORD</h1><p>The hidden ALPHASECRET text."
      "</p><form><input type=\"text\" name=\"ALPHAFIELD\" value=\"ALPHAVALUE\"></form><p style=\"page-break-before: always\"></p><h1>Chapter BETA</h1><p>Public BETAKEEP text.</p></body></html>");
  auto o = in(dir);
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
  auto r = run({"pdf", "redact", "doc.pdf", "--area", "0,0,595,400@1"}, o);
  ASSERT_EQ(r.code, 0) << r.err;
  const auto made = dir / "doc (redacted).pdf";
  EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", made.string()}), 0);
  ASSERT_EQ(pellucora_testing::run_quiet({"pdftotext", made.string(), (dir / "t.txt").string()}), 0);
  const auto text = pellucora_testing::read_file(dir / "t.txt");
  EXPECT_EQ(text.find("ALPHA"), std::string::npos) << text;
  EXPECT_NE(text.find("BETAKEEP"), std::string::npos) << text;
  ASSERT_EQ(pellucora_testing::run_quiet(
                {"qpdf", "--qdf", "--object-streams=disable", made.string(), (dir / "q.pdf").string()}),
            0);
  const auto bytes = pellucora_testing::read_file(dir / "q.pdf");
  EXPECT_EQ(bytes.find("ALPHA"), std::string::npos);
  EXPECT_EQ(bytes.find("/Info"), std::string::npos);
  EXPECT_EQ(bytes.find("/Outlines"), std::string::npos);
  EXPECT_EQ(bytes.find("/AcroForm"), std::string::npos);
  EXPECT_EQ(left_in(dir, {"doc.html", "doc.pdf", "t.txt", "q.pdf"}), std::vector<std::string>{"doc (redacted).pdf"});
}

}  // namespace
