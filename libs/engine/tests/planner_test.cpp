/*
 * Tests how a file name, a target extension and the found tools turn into an action row id, or
 * into a failure reason and message. It also covers when FFmpeg is asked what it can do, which
 * tool a job starts, each row's operation form, and the refusals run_action_on_file gives before
 * anything runs. The plan helper flattens every planning result to one string, so each case is
 * checked with a single comparison.
 */
#include "pellucora/engine/planner.hpp"

#include <gtest/gtest.h>

#include "pellucora/engine/dispatch.hpp"
#include "pellucora/engine/operations.hpp"

namespace pellucora_engine {
namespace {

using pellucora_tools::ToolPaths;

// FFmpeg is present, and the capability names decide which encoders and muxers a route finds. An
// empty list means FFmpeg was found but lacks every feature.
ToolPaths ffmpeg_with(std::vector<std::string> caps) {
  ToolPaths t;
  t.ffmpeg = "/usr/bin/ffmpeg";
  t.capabilities = std::move(caps);
  return t;
}

// On success this is the row id, for example "vid.mp4". On failure it is the reason text, ": " and
// the message, for example "missing_converter: ...".
std::string plan(const char* file, const char* target, const ToolPaths& tools) {
  auto r = plan_conversion(file, target, tools);
  if (r) return std::string((*r)->id);
  return std::string(fail_reason_text(r.error().reason)) + ": " + r.error().message;
}

TEST(PlanConversion, FindsTheRowOrSaysWhy) {
  const ToolPaths none;
  // These are the names the audio targets need, so the flac case below lists exactly the seven
  // formats they reach.
  const ToolPaths audio =
      ffmpeg_with({"libmp3lame", "libvorbis", "libopus", "aac", "pcm_s16be", "muxer:aiff", "wmav2", "muxer:asf"});
  struct Case {
    const char* file;
    const char* target;
    const ToolPaths& tools;
    const char* expected;
  };
  // Other spellings of the same format are refused as "already" that format (JPEG as jpg, tiff as
  // tif), while target synonyms pick the row (jpeg gives img.jpg, tif gives img.tiff). A missing
  // tool is named with the file's category. An unknown extension falls under "other" and lists
  // nothing it can go to.
  const Case cases[] = {
      {"photo.JPEG", "jpg", none, "unsupported: it is already jpg"},
      {"scan.tiff", "tif", none, "unsupported: it is already tif"},
      {"clip.mov", "mp4", ffmpeg_with({"libx264"}), "vid.mp4"},
      {"clip.mov", "mp4", none, "missing_converter: video to mp4 needs FFmpeg, which was not found"},
      {"slides.pptx", "pdf", none, "missing_converter: presentation to pdf needs LibreOffice, which was not found"},
      {"old.doc", "md", none, "missing_converter: document to md needs Pellucora, which was not found"},
      {"notes.xyz", "pdf", none, "unsupported: other files cannot be converted to pdf (this one can go to: nothing)"},
      {"song.flac", "doc", audio,
       "unsupported: audio files cannot be converted to doc (this one can go to: mp3, wav, ogg, opus, m4a, aiff, "
       "wma)"},
      {"photo.png", "jpeg", none, "img.jpg"},
      {"photo.png", "tif", none, "img.tiff"},
      {"captions.srt", "vtt", none, "sub.vtt"},
      {"book.xlsb", "ods", none, "sheet.ods"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(c.file, c.target, c.tools), c.expected) << c.file << " " << c.target;
}

// No FFmpeg path is set here, yet unusable capabilities change "was not found" into "could not be
// used", followed by the stored reason.
TEST(PlanConversion, AnFFmpegThatCouldNotBeUsedIsNotCalledMissing) {
  ToolPaths broken;
  broken.capabilities =
      pellucora_tools::Capabilities::unusable("FFmpeg crashed (signal 11, SIGSEGV) when asked for its encoders");
  EXPECT_EQ(plan("clip.mov", "mp4", broken),
            "missing_converter: video to mp4 needs FFmpeg, which could not be used: FFmpeg crashed (signal 11, "
            "SIGSEGV) when asked for its encoders");
}

// FFmpeg is asked what it can do only when a route needs to know: planning a
// subtitle, a PDF to text or a document conversion, or listing what an
// archive offers, never asks it.
TEST(PlanConversion, AsksFFmpegOnlyForARouteThatNeedsIt) {
  int asked = 0;
  ToolPaths found;
  found.ffmpeg = "/usr/bin/ffmpeg";
  found.ghostscript = "/usr/bin/gs";
  // The callback runs only when a route first needs the capabilities, and the counter records how
  // often that happens.
  found.capabilities = pellucora_tools::Capabilities::later([&] {
    ++asked;
    return pellucora_tools::Capabilities::Answer{{"libx264", "aac", "muxer:mp4"}, std::nullopt};
  });
  EXPECT_EQ(plan("captions.srt", "vtt", found), "sub.vtt");
  EXPECT_EQ(plan("scan.pdf", "txt", found), "pdf.txt");
  EXPECT_EQ(plan("notes.md", "docx", found), "doc.docx");
  EXPECT_FALSE(listed_operations({"bundle.zip"}, found).empty());
  // Subtitle, PDF-to-text and document plans, and listing an archive's operations, never touched
  // the capabilities.
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(plan("clip.mov", "mp4", found), "vid.mp4");
  EXPECT_EQ(plan("talk.mov", "mp4", found), "vid.mp4");
  // Two video plans ask only once, so the first answer is kept for later calls.
  EXPECT_EQ(asked, 1);
}

// With only the worker, office.pdf on a docx is a built-in route and starts no tool. Adding
// LibreOffice makes LibreOffice the job's tool. Edit ids map to their own tools, and image
// cropping needs none.
TEST(JobTool, BuiltInRoutesStartNothing) {
  ToolPaths worker;
  worker.cli_program = "/usr/bin/pellucora-cli";
  const auto* office = find_action("office.pdf");
  EXPECT_FALSE(job_tool(*office, "report.docx", worker));
  worker.libreoffice = "/usr/bin/soffice";
  EXPECT_EQ(job_tool(*office, "report.docx", worker), pellucora_core::Tool::LibreOffice);
  EXPECT_EQ(edit_tool("video_trim"), pellucora_core::Tool::FFmpeg);
  EXPECT_EQ(edit_tool("pdf_redact"), pellucora_core::Tool::Ghostscript);
  EXPECT_FALSE(edit_tool("image_crop"));
}

// A tool row such as split_pdf still counts as a conversion. The words field gives the terminal
// phrasing, and copy_path has no terminal form.
TEST(OperationFormOfRows, EveryRowHasItsForm) {
  auto form = [](const char* id) { return operation_form(*find_action(id)); };
  EXPECT_EQ(form("vid.mp4").kind, OperationForm::Kind::Convert);
  EXPECT_EQ(form("tool.split_pdf").kind, OperationForm::Kind::Convert);
  EXPECT_EQ(form("edit.compress").kind, OperationForm::Kind::Compress);
  EXPECT_EQ(form("edit.metadata").kind, OperationForm::Kind::Strip);
  EXPECT_EQ(form("edit.merge_pdf").kind, OperationForm::Kind::Merge);
  EXPECT_EQ(form("edit.trim_audio").words, "audio trim");
  EXPECT_EQ(form("act.extract").kind, OperationForm::Kind::Extract);
  EXPECT_EQ(form("act.copy_path").kind, OperationForm::Kind::NotForTerminal);
}

// Nothing runs in these cases, so "." as the output folder is never written.
TEST(RunActionOnFile, RefusesBeforeRunning) {
  const ToolPaths none;
  pellucora_core::CancelFlag cancel;
  auto fail = [&](const char* id, const char* file, const ToolPaths& tools) {
    auto r = run_action_on_file(*find_action(id), file, ".", tools, cancel, {});
    EXPECT_FALSE(r);
    return r ? std::string("made") : std::string(fail_reason_text(r.error().reason)) + ": " + r.error().message;
  };
  EXPECT_EQ(fail("office.pdf", "photo.png", none),
            "unsupported: office.pdf takes document, spreadsheet, presentation files, not this one");
  EXPECT_EQ(fail("vid.mp4", "clip.mov", none), "missing_converter: vid.mp4 needs FFmpeg, which was not found");
  // When FFmpeg is found but lacks the feature, the failure is "unsupported". When no FFmpeg is
  // found at all, it is "missing_converter", as the next case shows.
  EXPECT_EQ(fail("img.png", "photo.png", ffmpeg_with({})),
            "unsupported: img.png cannot run on this file here (same format, or a converter lacks a feature)");
  EXPECT_EQ(fail("img.png", "photo.png", none), "missing_converter: img.png needs FFmpeg, which was not found");
  // A path that does not exist fails as a plain failure, not as unsupported or missing.
  EXPECT_EQ(fail("tool.split_pdf", "missing.pdf", none), "failed: `missing.pdf` is not a regular file");
}

}  // namespace
}  // namespace pellucora_engine
