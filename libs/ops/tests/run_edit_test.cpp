/*
 * Tests run_edit, which checks an edit's inputs and tools before running the edit's runner into an
 * output folder and reporting progress. The fixture owns a temporary folder, a cancel flag and a
 * Recorder, and every run sends its output to the folder's "out" subfolder. The tests cover, in
 * turn: input counts, checks on each input, tool lookup against cancellation, parameter checks,
 * swapping a runner in and out, progress order, the conversion of engine errors, and which edits
 * get fonts.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pellucora/ops/run_edit.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_ops;
namespace fs = std::filesystem;
using pellucora_testing::TempDir;

// Keeps every value the progress callback receives, in order, so a test can check what was
// reported and when.
struct Recorder {
  std::vector<std::optional<float>> calls;
  // The lambda captures this, so the Recorder must outlive every call of the returned function; as
  // a fixture member it lives through each run.
  pellucora_core::ProgressFn fn() {
    return [this](std::optional<float> f) { calls.push_back(f); };
  }
};

class RunEditTest : public ::testing::Test {
 protected:
  fs::path touch(const std::string& name) {
    const auto p = dir / name;
    pellucora_testing::write_file(p, "x");
    return p;
  }
  std::expected<std::vector<fs::path>, EditError> run(const Edit& edit, std::vector<fs::path> files,
                                                      const pellucora_tools::ToolPaths& tools = {}) {
    const EditEnv env{tools};
    return run_edit(edit, files, dir / "out", env, cancel, recorder.fn());
  }
  std::expected<std::vector<fs::path>, EditError> run(const Edit& edit, std::vector<fs::path> files,
                                                      std::string_view name) {
    const pellucora_tools::ToolPaths tools;
    const EditEnv env{tools, {}, name};
    return run_edit(edit, files, dir / "out", env, cancel, recorder.fn());
  }
  TempDir dir;
  pellucora_core::CancelFlag cancel;
  Recorder recorder;
};

TEST_F(RunEditTest, CountsTheInputs) {
  struct Case {
    Edit edit;
    std::vector<fs::path> files;
    std::string message;
  };
  const auto a = touch("a.png");
  const auto b = touch("b.png");
  const std::vector<Case> cases = {
      {Edit{av::VideoTrim{}}, {}, "video_trim needs a file"},
      {Edit{picture::ImageCollage{}}, {a}, "image_collage needs two or more files"},
      {Edit{picture::ImageCrop{}}, {a, b}, "image_crop takes one file at a time"},
  };
  for (const auto& c : cases) {
    auto result = run(c.edit, c.files);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), EditError::bad_input(c.message));
  }
  EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(RunEditTest, ChecksEachInputInOrder) {
  const auto notes = touch("notes.txt");
  const auto doc = touch("a.pdf");
  fs::create_directories(dir / "folder.png");
  EXPECT_EQ(run(Edit{picture::ImageCrop{}}, {dir / "folder.png"}).error(),
            EditError::bad_input((dir / "folder.png").string() + ": no such file"));
  EXPECT_EQ(run(Edit{picture::ImageCrop{}}, {dir / "gone.png"}).error(),
            EditError::bad_input((dir / "gone.png").string() + ": no such file"));
  // Something that is there but cannot be read as a file says so.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  EXPECT_EQ(run(Edit{picture::ImageCrop{}}, {dir / "pipe.png"}).error(),
            EditError::bad_input((dir / "pipe.png").string() + ": not a regular file"));
  EXPECT_EQ(run(Edit{picture::ImageCrop{}}, {notes}).error(),
            EditError::bad_input("image_crop works on picture files"));
  // The first input's kind is tested before the second input's existence.
  EXPECT_EQ(run(Edit{pdf::PdfMerge{}}, {notes, dir / "missing.pdf"}).error(),
            EditError::bad_input("pdf_merge works on PDF files, not notes.txt"));
  EXPECT_EQ(run(Edit{pdf::PdfMerge{}}, {doc, dir / "missing.pdf"}).error(),
            EditError::bad_input((dir / "missing.pdf").string() + ": no such file"));
  // `metadata` takes every kind the row lists.
  EXPECT_EQ(run(Edit{picture::MetadataChange{}}, {notes}).error(),
            EditError::bad_input("metadata works on picture, video, sound and PDF files"));
  // The sound edits take videos too, and say so in the caller's words.
  EXPECT_EQ(run(Edit{av::AudioNormalize{}}, {notes}, "audio normalize").error(),
            EditError::bad_input("audio normalize works on sound and video files"));
}

// The flag is set before any run, yet both runs without a tool path report the missing tool. Only
// once FFmpeg has a path does cancellation show, and even then nothing is reported and no output
// folder is made.
TEST_F(RunEditTest, TheToolComesBeforeTheCancelFlag) {
  const auto clip = touch("clip.mp4");
  cancel.set();
  EXPECT_EQ(run(Edit{av::VideoTrim{}}, {clip}).error(), EditError::tool_missing("FFmpeg"));
  EXPECT_EQ(edit_error_text(run(Edit{pdf::PdfRedact{}}, {touch("d.pdf")}).error()),
            "this needs Ghostscript, which was not found");
  pellucora_tools::ToolPaths tools;
  tools.ffmpeg = "/usr/bin/ffmpeg";
  EXPECT_EQ(run(Edit{av::VideoTrim{}}, {clip}, tools).error(), EditError::cancelled());
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// With both targets set, the error names `target_mb`.
TEST_F(RunEditTest, CompressParametersAreCheckedBeforeTheWork) {
  const auto photo = touch("p.jpg");
  Compress both;
  both.target_percent = 50;
  both.target_mb = 1;
  EXPECT_EQ(edit_error_text(run(Edit{both}, {photo}).error()),
            "`target_mb`: give `target_percent` or `target_mb`, not both");
}

std::expected<fs::path, EditError> fake_runner(const EditRun& run) {
  if (run.progress) run.progress(0.5f);
  const auto made = run.output_folder / "made.png";
  pellucora_testing::write_file(made, "y");
  return made;
}

// Setting the runner to nullptr after the override must bring back the real redaction. That
// redaction fails on the one-byte "x" file, so only the start call (an empty value) is recorded.
TEST_F(RunEditTest, ClearingAnOverrideRestoresTheBuiltInRunner) {
  const auto pdf = touch("p.pdf");
  override_edit_runner(edit_row<pdf::PdfRedact>(), &fake_runner);
  override_edit_runner(edit_row<pdf::PdfRedact>(), nullptr);
  pellucora_tools::ToolPaths tools;
  tools.ghostscript = "/usr/bin/gs";
  auto result = run(Edit{pdf::PdfRedact{}}, {pdf}, tools);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, EditError::Kind::Failed);
  // The redaction itself read the file: not the test's runner, not a placeholder.
  EXPECT_EQ(result.error().message.find("not built yet"), std::string::npos) << result.error().message;
  EXPECT_NE(result.error().message.find("trailer"), std::string::npos) << result.error().message;
  // The front ends name the input before the message already.
  EXPECT_FALSE(result.error().message.starts_with(pdf.string())) << result.error().message;
  EXPECT_FALSE(fs::exists(dir / "out" / "made.png"));
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_FALSE(recorder.calls[0].has_value());
}

TEST_F(RunEditTest, ASuccessfulRunReportsStartAndEnd) {
  const auto photo = touch("p.png");
  // The runner's row is the Edit variant's index.
  const std::size_t row = Edit{picture::ImageCrop{}}.index();
  override_edit_runner(row, &fake_runner);
  auto result = run(Edit{picture::ImageCrop{}}, {photo});
  // The override is cleared before the ASSERTs below, which return early on failure and would
  // otherwise leave the fake runner in place for later tests.
  override_edit_runner(row, nullptr);
  ASSERT_TRUE(result.has_value()) << edit_error_text(result.error());
  EXPECT_EQ(*result, std::vector<fs::path>{dir / "out" / "made.png"});
  // Expected order: an empty value at the start, the runner's 0.5, then 1.0 from run_edit once the
  // runner succeeds.
  ASSERT_EQ(recorder.calls.size(), 3u);
  EXPECT_FALSE(recorder.calls[0].has_value());
  EXPECT_EQ(recorder.calls[1], 0.5f);
  EXPECT_EQ(recorder.calls[2], 1.0f);
}

// A missing tool keeps the tool's name, a failure loses its tool, and an I/O error becomes a
// failure carrying engine_error_message's text.
TEST(EditErrors, FromEngineErrors) {
  using pellucora_core::EngineError;
  EXPECT_EQ(edit_error_from_engine(EngineError::tool_not_found(pellucora_core::Tool::FFmpeg)),
            EditError::tool_missing("FFmpeg"));
  EXPECT_EQ(edit_error_from_engine(EngineError::failed("bad frame", "FFmpeg")), EditError::failed("bad frame"));
  EXPECT_EQ(edit_error_from_engine(EngineError::cancelled()), EditError::cancelled());
  const auto io = EngineError::io("disk full");
  EXPECT_EQ(edit_error_from_engine(io), EditError::failed(pellucora_core::engine_error_message(io)));
  EXPECT_EQ(edit_error_text(parameter_error("factor", "use 0.25 to 4")), "`factor`: use 0.25 to 4");
}

// Text marks are drawn only with fonts; an edit whose row does not ask for them loads none.
TEST(EditFonts, OnlyAnEditThatDrawsTextGetsTheFonts) {
  EXPECT_TRUE(edit_catalog[edit_row<picture::ImageAnnotate>()].needs_fonts);
  for (const auto& entry : edit_catalog) {
    // Each row without needs_fonts loads no fonts; the id is printed when one does.
    if (!entry.needs_fonts) EXPECT_TRUE(edit_fonts(entry.id).empty()) << entry.id;
  }
  EXPECT_TRUE(edit_fonts("no_such_edit").empty());
  // Annotation gets every text font pellucora_draw offers.
  EXPECT_EQ(edit_fonts("image_annotate").size(), pellucora_draw::text_fonts().size());
}

}  // namespace
