/*
 * Covers converting office documents to PDF: the time limit derived from the input size, the
 * parsing and wording of the notes a worker prints, how those notes become warnings, and
 * office_to_pdf itself. office_to_pdf runs through a FakeToolRunner scripted for "pellucora-cli".
 * Each test sets the worker's exit, its output and the file it writes, then checks the worker's
 * arguments, the error returned and whether the output file remains. With no worker program, or a
 * document the pre-scan rejects, the tests expect the built-in converter or an error, and no run.
 */
#include "pellucora/engine/office_pdf.hpp"

#include <gtest/gtest.h>

#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/core/warnings.hpp"
#include "pellucora/testing/pdf_builder.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"

namespace pellucora_engine {
namespace {

namespace fs = std::filesystem;
using pellucora_core::CancelFlag;
using pellucora_core::EngineError;
using pellucora_testing::TempDir;
using pellucora_tools::FakeToolRunner;
using pellucora_tools::ToolRun;

// The limit is 120 s plus 2 s per whole MiB, capped at 600 s. For example, 1,048,575 bytes is one
// byte short of a MiB and adds nothing; 10 MiB gives 120 + 20 = 140; an extra half MiB is dropped;
// 250 MiB would give 620 and is capped; the largest value is capped without wrapping.
TEST(OfficeTimeLimit, TwoSecondsPerWholeMibCapped) {
  EXPECT_EQ(office_time_limit(std::nullopt), 120u);
  EXPECT_EQ(office_time_limit(1'048'575), 120u);
  EXPECT_EQ(office_time_limit(10ull << 20), 140u);
  EXPECT_EQ(office_time_limit((10ull << 20) + (1 << 19)), 140u);
  EXPECT_EQ(office_time_limit(250ull << 20), 600u);
  EXPECT_EQ(office_time_limit(~0ull), 600u);
}

TEST(ReadOfficeNotes, ReadsNoFontAndLeftOutLines) {
  using K = OfficeNote::Kind;
  // A "no-font:" line becomes a MissingFont note whose three flags mark the scripts of the listed
  // characters, and a "left-out:" line becomes a LeftOut note with its count. Lines may end in
  // CRLF or LF.
  EXPECT_EQ(read_office_notes("no-font: \xE4\xB8\xAD\xED\x95\x9C\r\nleft-out: 3\n"),
            (std::vector<OfficeNote>{{K::MissingFont, true, false, true, 0}, {K::LeftOut, false, false, false, 3}}));
  // Extra spaces and a leading + are accepted, unknown lines are ignored, and "no-font: abc" gives
  // no note.
  EXPECT_EQ(read_office_notes("left-out:  +7 \nother\nno-font: abc\n"),
            (std::vector<OfficeNote>{{K::LeftOut, false, false, false, 7}}));
  // A non-number, a negative, a value too large for the count, an empty value, and two numbers on
  // one line each give no note at all.
  for (const char* bad : {"left-out: x\n", "left-out: -1\n", "left-out: 99999999999999999999999\n",
                          "left-out: \n", "left-out: 1 2\n"}) {
    EXPECT_TRUE(read_office_notes(bad).empty()) << bad;
  }
}

// The count chooses between singular and plural wording. For a missing font, the text names one
// script for each set flag, joined by commas, and ends with a font package hint.
TEST(OfficeNoteText, PluralsAndScriptNames) {
  using K = OfficeNote::Kind;
  EXPECT_EQ(office_note_text({K::LeftOut, false, false, false, 1}),
            "1 part of the document in a format Pellucora does not draw (EMF or WMF pictures, for example) was left "
            "out of the PDF; LibreOffice converts them");
  EXPECT_EQ(office_note_text({K::LeftOut, false, false, false, 3}),
            "3 parts of the document in a format Pellucora does not draw (EMF or WMF pictures, for example) were "
            "left out of the PDF; LibreOffice converts them");
  EXPECT_EQ(office_note_text({K::MissingFont, true, false, true, 0}),
            "this computer has no font for Chinese, Korean text, so it is empty boxes in the PDF; install one (on "
            "Linux: noto-fonts-cjk) and convert again");
  EXPECT_EQ(office_note_text({K::MissingFont, false, true, false, 0}).substr(0, 40),
            "this computer has no font for Japanese t");
}

// Warnings are filed under the output path and collected with take_warnings for that path. An
// empty list files nothing, and two notes give two warnings in the same order.
TEST(ReportOfficeNotes, OneWarningPerNoteInOrder) {
  const fs::path file = "/out/report.pdf";
  report_office_notes(file, {});
  EXPECT_TRUE(pellucora_core::take_warnings(file).empty());
  report_office_notes(file, {{OfficeNote::Kind::LeftOut, false, false, false, 2},
                             {OfficeNote::Kind::MissingFont, false, true, false, 0}});
  const auto w = pellucora_core::take_warnings(file);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_TRUE(w[0].starts_with("2 parts of the document"));
  EXPECT_TRUE(w[1].starts_with("this computer has no font for Japanese text"));
}

// Returns a .docx archive whose only part is word/document.xml holding the given XML. The result
// of write_zip_package is dereferenced unchecked.
std::string docx_with(std::string_view document) {
  const pellucora_containers::ZipPart parts[] = {{"word/document.xml", document}};
  return *pellucora_containers::write_zip_package(parts, false);
}

// A minimal valid PDF with one page and, when `font`, a font object.
std::string tiny_pdf(bool font) {
  // Without a font, object 4 is an unrelated dictionary, so the object count stays at four and the
  // page has no /Font resource.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      font ? "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources << /Font << /F1 4 0 R >> >> >>"
           : "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
      font ? "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>" : "<< /Producer (test) >>",
  };
  return pellucora_testing::PdfBuilder::from_objects(std::move(objects), "%PDF-1.4\n").build(1);
}

// A worker that writes `pdf` at its output argument.
std::function<void(const ToolRun&)> writes_pdf(std::string pdf) {
  // The worker's arguments are --office-worker, the input, the output and the sample text, so
  // args.at(2) is the output path. at() throws if a run has fewer arguments.
  return [pdf](const ToolRun& run) { pellucora_testing::write_file(run.args.at(2), pdf); };
}

struct Fixture {
  TempDir dir;
  FakeToolRunner runner;
  pellucora_tools::ToolPaths tools;
  // Setting cli_program tells office_to_pdf that a worker exists; the fake runner answers for it
  // by the program name.
  Fixture() {
    tools.cli_program = "/opt/p/pellucora-cli";
    tools.runner = &runner;
  }
};

// The document's characters, without the spaces and in the order shown, reach the worker as its
// fourth argument. The two note lines on stdout come back as two notes. A small file gets the 120
// s base limit, and the run is low priority and cancellable.
TEST(OfficeToPdf, StartsTheWorkerWithSampleCharactersAndReadsItsNotes) {
  Fixture f;
  const fs::path in = f.dir / "a.docx";
  pellucora_testing::write_file(
      in, docx_with("<w:document><w:t>\xED\x95\x9C \xE3\x81\x8B \xE4\xB8\xAD</w:t></w:document>"));
  f.runner.on("pellucora-cli", {.out = "no-font: \xE4\xB8\xAD\nleft-out: 1\n", .effect = writes_pdf(tiny_pdf(true))});
  auto r = office_to_pdf(in, f.dir / "a.pdf", f.tools, CancelFlag{});
  ASSERT_TRUE(r) << pellucora_core::engine_error_message(r.error());
  EXPECT_EQ(r->size(), 2u);
  const auto runs = f.runner.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"--office-worker", in.string(), (f.dir / "a.pdf").string(),
                                                    "\xE4\xB8\xAD\xE3\x81\x8B\xED\x95\x9C"}));
  EXPECT_EQ(runs[0].time_limit, std::chrono::milliseconds(120'000));
  EXPECT_TRUE(runs[0].low_priority);
  EXPECT_TRUE(runs[0].cancellable);
}

TEST(OfficeToPdf, WorkerFailuresKeepTheWorkersMessage) {
  struct Case {
    FakeToolRunner::Script script;
    std::string message;
  } cases[] = {
      {{.exit_code = 1, .err = "first\n  the reader refused word/document.xml  \n\n"},
       "the reader refused word/document.xml"},
      {{.exit_code = 1}, "the converter stopped on this file; it may be damaged"},
      {{.exit_code = 3, .err = "oops\n"}, "the converter stopped on this file; it may be damaged"},
      {{.signal = 11}, "the converter stopped on this file; it may be damaged"},
      {{.until_stopped = true}, "the converter was stopped after 120 s on this file; it may be damaged"},
      {{.start_error = std::errc::permission_denied}, "Permission denied"},
      {{.effect = writes_pdf("not a pdf")}, "the PDF is not readable: "},
      {{.effect = writes_pdf(tiny_pdf(false))}, "the PDF came out without its text: no usable font was found"},
      {{.exit_code = 1, .err = std::string(300, 'x') + "\n"}, std::string(200, 'x')},
  };
  // Covers each way the worker can fail. With exit code 1 and stderr text, the last non-blank
  // stderr line, trimmed, becomes the message. Other codes, a signal or an empty stderr give the
  // generic damaged-file text. Running until stopped reports the 120 s limit, and a start error
  // gives the system's text. An unreadable or fontless PDF gets its own wording, and a
  // 300-character line must begin with 200 x's. In every case no s.pdf is left.
  for (const auto& c : cases) {
    Fixture f;
    // A PPTX has no built-in fallback, so the worker's message is the result.
    const fs::path in = f.dir / "s.pptx";
    const pellucora_containers::ZipPart parts[] = {{"ppt/slides/slide1.xml", "<p:sld><a:t>Hi</a:t></p:sld>"}};
    pellucora_testing::write_file(in, *pellucora_containers::write_zip_package(parts, false));
    f.runner.on("pellucora-cli", c.script);
    auto r = office_to_pdf(in, f.dir / "s.pdf", f.tools, CancelFlag{});
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, EngineError::Kind::Failed);
    EXPECT_EQ(r.error().tool, "Pellucora");
    EXPECT_TRUE(r.error().text.starts_with(c.message)) << r.error().text;
    EXPECT_FALSE(fs::exists(f.dir / "s.pdf"));
  }
}

// The XML closes w:t with w:body, so the pre-scan rejects it and no worker is started.
TEST(OfficeToPdf, DamagedPartSkipsTheWorker) {
  Fixture f;
  // The built-in converter refuses it too: the scan's finding names the part.
  const fs::path in = f.dir / "bad.docx";
  pellucora_testing::write_file(in, docx_with("<w:document><w:body><w:t>bad</w:body></w:document>"));
  auto r = office_to_pdf(in, f.dir / "bad.pdf", f.tools, CancelFlag{});
  EXPECT_TRUE(f.runner.runs().empty());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "the file is damaged: word/document.xml is cut short or overwritten");
  EXPECT_FALSE(fs::exists(f.dir / "bad.pdf"));
  // One it can still read gives its PDF, with no notes.
  const fs::path cut = f.dir / "cut.docx";
  pellucora_testing::write_file(
      cut, docx_with("<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
                     "<w:p><w:r><w:t>cut"));
  auto c = office_to_pdf(cut, f.dir / "cut.pdf", f.tools, CancelFlag{});
  EXPECT_TRUE(f.runner.runs().empty());
  // An unfinished document may either convert with no notes or be reported as damaged. Both
  // outcomes are accepted, but neither may start the worker.
  if (c) {
    EXPECT_TRUE(c->empty());
    EXPECT_TRUE(fs::exists(f.dir / "cut.pdf"));
  } else {
    EXPECT_EQ(c.error().text, "the file is damaged: word/document.xml is cut short or overwritten");
  }
}

// With cli_program reset there is no worker. A .docx falls back to the built-in converter and
// gives a PDF with no notes, while a .pptx has no fallback and fails as ToolNotFound naming
// LibreOffice.
TEST(OfficeToPdf, BuiltInConverterWhenThereIsNoWorker) {
  Fixture f;
  f.tools.cli_program.reset();
  const fs::path in = f.dir / "a.docx";
  pellucora_testing::write_file(
      in, docx_with("<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
                    "<w:p><w:r><w:t>Fallback text</w:t></w:r></w:p></w:body></w:document>"));
  auto r = office_to_pdf(in, f.dir / "a.pdf", f.tools, CancelFlag{});
  ASSERT_TRUE(r) << pellucora_core::engine_error_message(r.error());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(pellucora_testing::read_file(f.dir / "a.pdf").starts_with("%PDF-"));

  const fs::path pptx = f.dir / "s.pptx";
  pellucora_testing::write_file(pptx, "PK");
  auto p = office_to_pdf(pptx, f.dir / "s.pdf", f.tools, CancelFlag{});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, EngineError::Kind::ToolNotFound);
  EXPECT_EQ(p.error().text, "LibreOffice");
}

// The flag is set before the call, and the scripted worker would write a partial file and run
// until stopped. The test expects Cancelled and no a.pdf, so no built-in fallback may produce a
// PDF in its place.
TEST(OfficeToPdf, CancelDeletesTheOutputWithoutFallback) {
  Fixture f;
  const fs::path in = f.dir / "a.docx";
  pellucora_testing::write_file(in, docx_with("<w:document><w:t>x</w:t></w:document>"));
  f.runner.on("pellucora-cli", {.effect = writes_pdf("partial"), .until_stopped = true});
  CancelFlag cancel;
  cancel.set();
  auto r = office_to_pdf(in, f.dir / "a.pdf", f.tools, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineError::Kind::Cancelled);
  EXPECT_FALSE(fs::exists(f.dir / "a.pdf"));
}

}  // namespace
}  // namespace pellucora_engine
