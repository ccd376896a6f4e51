// One file's job as both front ends run it: the planned conversion, the named
// row, the edit read once, the archive, and a job that fails before its work.
#include "pellucora/engine/file_job.hpp"

#include <gtest/gtest.h>

#include <array>

#include "pellucora/codec/picture.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"

namespace {

using namespace pellucora_engine;
using pellucora_core::CancelFlag;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;
namespace fs = std::filesystem;

// Fixture whose ToolPaths send every tool start to a FakeToolRunner, so a test can check
// runner.runs() to see whether a job started any tool. run() copies the inputs into a vector and
// runs the job in the temporary directory with a fresh unset CancelFlag and an empty progress
// callback.
class FileJobTest : public ::testing::Test {
 protected:
  FileJobTest() { tools.runner = &runner; }
  FileOutcome run(const FileJob& job, std::initializer_list<fs::path> inputs) {
    const std::vector<fs::path> files(inputs);
    return run_file_job(job, files, dir.path(), tools, CancelFlag{}, {});
  }
  TempDir dir;
  pellucora_tools::FakeToolRunner runner;
  pellucora_tools::ToolPaths tools;
};

// A FileJob with only a target set is planned from the input's extension. The csv-to-tsv route is
// built in: commas become tabs and each line ends with CRLF, as the expected text shows.
TEST_F(FileJobTest, ConvertPlansTheRowForTheFileAndRunsIt) {
  const fs::path csv = dir.path() / "data.csv";
  write_file(csv, "a,b\n1,2\n");
  FileJob job;
  job.to = "tsv";
  auto made = run(job, {csv});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->filename(), "data.tsv");
  EXPECT_EQ(read_file(*made), "a\tb\r\n1\t2\r\n");
  EXPECT_TRUE(runner.runs().empty()) << "a built-in route starts no tool";
}

// No route leads from csv to mp4, so the planner's reason, Unsupported, is what the job reports,
// not a missing converter.
TEST_F(FileJobTest, ConvertToAnUnknownTargetFailsAsThePlannerSays) {
  const fs::path csv = dir.path() / "data.csv";
  write_file(csv, "a,b\n");
  FileJob job;
  job.to = "mp4";
  auto made = run(job, {csv});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().reason, FailReason::Unsupported);
}

// RunAction ignores the target and runs the catalogue row given in job.action; the result keeps
// the stem and takes that row's extension.
TEST_F(FileJobTest, RunActionRunsTheNamedRow) {
  const fs::path srt = dir.path() / "x.srt";
  write_file(srt, "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
  FileJob job;
  job.kind = FileJob::Kind::RunAction;
  job.action = find_action("sub.vtt");
  auto made = run(job, {srt});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->filename(), "x.vtt");
  EXPECT_TRUE(read_file(*made).starts_with("WEBVTT")) << read_file(*made);
}

// An EditRead holding an error string stands for a request that could not be read. The job reports
// that string unchanged with the reason Unsupported. job.edit is a pointer, so the EditRead must
// outlive the run.
TEST_F(FileJobTest, AnEditRequestThatWasNotReadFailsEachFileWithTheReadersMessage) {
  const fs::path png = dir.path() / "a.png";
  write_file(png, "png");
  const pellucora_ops::EditRead unread = std::unexpected(std::string("`width` is not a number"));
  FileJob job;
  job.kind = FileJob::Kind::Edit;
  job.edit = &unread;
  auto made = run(job, {png});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().reason, FailReason::Unsupported);
  EXPECT_EQ(made.error().message, "`width` is not a number");
}

// file_failure_from_edit keeps the edit's text for three of the kinds. A missing tool becomes a
// "this needs X, which was not found" sentence, and cancellation becomes NotStarted, since the
// file's work did not happen.
TEST_F(FileJobTest, AnEditsFailureKeepsItsTextAndReason) {
  struct Case {
    pellucora_ops::EditError error;
    FailReason reason;
    std::string message;
  } cases[] = {
      {pellucora_ops::EditError::bad_input("a.txt is not a picture"), FailReason::Unsupported,
       "a.txt is not a picture"},
      {pellucora_ops::EditError::tool_missing("FFmpeg"), FailReason::MissingConverter,
       "this needs FFmpeg, which was not found"},
      {pellucora_ops::EditError::failed("the picture is damaged"), FailReason::Failed, "the picture is damaged"},
      {pellucora_ops::EditError::cancelled(), FailReason::NotStarted, "cancelled"},
  };
  for (const auto& c : cases) {
    const FileFailure f = file_failure_from_edit(c.error);
    EXPECT_EQ(f.reason, c.reason) << c.message;
    EXPECT_EQ(f.message, c.message);
  }
}

// Without heif-convert a HEIC photo cannot be read: every job on it fails
// as a missing converter, in the words `convert` uses.
TEST_F(FileJobTest, AHeicWithoutHeifConvertIsAMissingConverterForEveryJob) {
  const fs::path heic = dir.path() / "photo.heic";
  // Writes the first 24 bytes of a HEIC file with an explicit length, so the embedded zero bytes
  // are kept instead of ending the string.
  write_file(heic, std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24));
  const std::string why =
      "reading HEIC pictures needs heif-convert (libheif's decoder; Debian package libheif-examples), which was not "
      "found";
  FileJob convert;
  convert.to = "png";
  auto made = run(convert, {heic});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().reason, FailReason::MissingConverter);
  EXPECT_EQ(made.error().message, why);
  // Three edits, read from requests that name only the edit, reach the same missing-converter
  // check. The final check on runner.runs() shows that none of them started a tool.
  for (const char* id : {"image_adjust", "image_frame", "compress"}) {
    const pellucora_ops::EditRead edit = pellucora_ops::read_edit(pellucora_ops::Json{{"edit", id}});
    ASSERT_TRUE(edit) << id;
    FileJob job;
    job.kind = FileJob::Kind::Edit;
    job.edit = &edit;
    made = run(job, {heic});
    ASSERT_FALSE(made) << id;
    EXPECT_EQ(made.error().reason, FailReason::MissingConverter) << id << ": " << made.error().message;
    EXPECT_EQ(made.error().message, why) << id;
  }
  EXPECT_TRUE(runner.runs().empty());
}

TEST_F(FileJobTest, ExtractTakesOnlyArchives) {
  const fs::path txt = dir.path() / "notes.txt";
  write_file(txt, "text");
  FileJob job;
  job.kind = FileJob::Kind::Extract;
  auto made = run(job, {txt});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().reason, FailReason::Unsupported);
  // A text file is refused with the reason Unsupported before any work starts.
  EXPECT_EQ(made.error().message, "not an archive Pellucora unpacks");
}

}  // namespace

namespace {

// A stop that comes as a job ends, once its result is saved: whatever the
// road (a built-in conversion, a named row, an edit), the job ends as
// cancelled and its result is taken away again.
TEST_F(FileJobTest, AResultSavedAsTheStopCameIsTakenAway) {
  const fs::path csv = dir.path() / "data.csv";
  write_file(csv, "a,b\n1,2\n");
  const fs::path srt = dir.path() / "x.srt";
  write_file(srt, "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
  const fs::path png = dir.path() / "p.png";
  pellucora_codec::Picture picture = pellucora_codec::Picture::make(64, 48, pellucora_codec::PixelLayout::Rgb8);
  ASSERT_TRUE(pellucora_codec::save_picture(std::move(picture), png, pellucora_codec::PictureFormat::Png, 90));
  const pellucora_ops::EditRead resize = pellucora_ops::read_edit({{"edit", "image_resize"}, {"percent", 50}});
  ASSERT_TRUE(resize) << resize.error();

  FileJob convert;
  convert.to = "tsv";
  FileJob row;
  row.kind = FileJob::Kind::RunAction;
  row.action = find_action("sub.vtt");
  FileJob edit;
  edit.kind = FileJob::Kind::Edit;
  edit.edit = &resize;
  // Each case pairs a job with an input it can handle. The jobs are held by reference, so convert,
  // row and edit must outlive the loop, and edit.edit points at resize, which must outlive it too.
  const struct {
    const FileJob& job;
    fs::path input;
  } cases[] = {{convert, csv}, {row, srt}, {edit, png}};
  for (const auto& c : cases) {
    const auto before = pellucora_testing::names_in(dir.path());
    // The flag is declared const yet set() is called on it inside the callback, so setting and
    // reading work on a const CancelFlag.
    const CancelFlag cancel;
    // The last word of a run is its whole fraction, heard once the result is written.
    auto made = run_file_job(c.job, {&c.input, 1}, dir.path(), tools, cancel, [&](std::optional<float> fraction) {
      if (fraction && *fraction >= 1.0f) cancel.set();
    });
    // This confirms the callback reached 1.0; without it, the later checks would not show that a
    // finished result was taken away.
    ASSERT_TRUE(cancel.is_set()) << c.input << ": the run never ended its work";
    ASSERT_FALSE(made) << c.input << ": kept " << *made;
    EXPECT_EQ(made.error().reason, FailReason::NotStarted);
    EXPECT_EQ(made.error().message, "cancelled");
    // The listing matches the one taken before the run, so the saved result was deleted and
    // nothing else was left behind.
    EXPECT_EQ(pellucora_testing::names_in(dir.path()), before) << c.input;
  }
}

}  // namespace
