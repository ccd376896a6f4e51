// convert and run on real files with the real FFmpeg, Ghostscript and LibreOffice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>

#include "cli_support.hpp"
#include "pellucora/testing/pdf_builder.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::run;
using pellucora_testing::TempDir;

using cli_test::in;

// Returns false as soon as any top-level entry name starts with the program's temporary prefix
// ".pellucora-". Subfolders are not searched, so each folder a test cares about is checked on its
// own. An empty folder gives true, and a folder that does not exist makes directory_iterator
// throw.
bool no_temporaries(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(".pellucora-")) return false;
  }
  return true;
}

// Both inputs are converted in one run. Each result lands beside its input with the extension
// swapped. Stdout lists the results one per line in input order, while progress and the summary go
// to stderr. Converting a.mov again finds a.mp4 taken, so the result is named "a 2.mp4" instead of
// overwriting it.
TEST(CliConvert, VideosBesideTheirInputsThenUniqueNames) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  ASSERT_TRUE(cli_test::make_video(dir / "a.mov"));
  ASSERT_TRUE(cli_test::make_video(dir / "b.mov"));
  auto first = run({"convert", "a.mov", "b.mov", "--to", "mp4"}, in(dir));
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "a.mp4\nb.mp4\n");
  EXPECT_NE(first.err.find("] a.mov -> a.mp4\n"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("Made 2 files.\n"), std::string::npos);
  EXPECT_EQ(first.err.find("working:"), std::string::npos) << "no live line without a terminal";
  // ffprobe exits 0 only when it can open and parse the file, so the result is a real video and
  // not just a file with the right name.
  EXPECT_EQ(pellucora_testing::run_quiet({"ffprobe", "-v", "error", (dir / "a.mp4").string()}), 0);

  auto again = run({"convert", "a.mov", "--to", "mp4", "--json"}, in(dir));
  EXPECT_EQ(again.code, 0);
  // The expected text has its keys in alphabetical order with two-space indentation. Any change to
  // key order, indentation or the trailing newline breaks this exact match.
  EXPECT_EQ(again.out,
            "{\n"
            "  \"command\": \"convert\",\n"
            "  \"failed\": 0,\n"
            "  \"made\": 1,\n"
            "  \"results\": [\n"
            "    {\n"
            "      \"input\": \"a.mov\",\n"
            "      \"output\": \"a 2.mp4\"\n"
            "    }\n"
            "  ],\n"
            "  \"to\": \"mp4\"\n"
            "}\n");
  EXPECT_TRUE(fs::exists(dir / "a 2.mp4"));
  EXPECT_TRUE(no_temporaries(dir.path()));

  // -q: nothing for a person, results unchanged; -o puts results elsewhere.
  auto quiet = run({"convert", "b.mov", "--to", "mp4", "-q", "-o", "out"}, in(dir));
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.err, "");
  // With -o the printed path is relative to the working folder, and the "out" folder, absent
  // before, was created by the run.
  EXPECT_EQ(quiet.out, "out/b.mp4\n");
}

// Each failure kind is checked with its exit code. A lone missing converter gives 4, and a batch
// that also holds another kind of failure gives 1. Failures are reported both as JSON fields and
// as stderr lines.
TEST(CliConvert, FailuresAndTheirExitCodes) {
  TempDir dir;
  pellucora_testing::write_file(dir / "old.doc", "not really a document");
  pellucora_testing::write_file(dir / "notes.xyz", "x");
  // The .doc to Markdown row is the program's own and has no route for .doc: a missing converter.
  auto missing = run({"convert", "old.doc", "--to", "md", "--json"}, in(dir));
  // Exit code 4 sets a missing converter apart from the plain failure code 1 seen below.
  EXPECT_EQ(missing.code, 4);
  auto doc = nlohmann::json::parse(missing.out);
  EXPECT_EQ(doc["failed"], 1);
  EXPECT_EQ(doc["results"][0]["reason"], "missing_converter");
  EXPECT_EQ(doc["results"][0]["error"], "document to md needs Pellucora, which was not found");
  // The stderr line carries the [done/total] counter and the same message as the JSON "error". The
  // summary counts files made and files that could not be made separately.
  EXPECT_EQ(missing.err, "[1/1] old.doc: document to md needs Pellucora, which was not found\n"
                         "Made 0 files; 1 could not be made.\n");

  auto mixed = run({"convert", "old.doc", "notes.xyz", "--to", "md"}, in(dir));
  EXPECT_EQ(mixed.code, 1);
  // An input with no known routes still gets the "this one can go to" hint, and the list reads
  // "nothing".
  EXPECT_NE(mixed.err.find("notes.xyz: other files cannot be converted to md (this one can go to: nothing)"),
            std::string::npos)
      << mixed.err;

  // The target is matched without regard to case: "XYZ" is taken as the input's own extension and
  // refused.
  auto same = run({"convert", "notes.xyz", "--to", "XYZ"}, in(dir));
  EXPECT_EQ(same.code, 1);
  EXPECT_EQ(same.err, "[1/1] notes.xyz: it is already xyz\nMade 0 files; 1 could not be made.\n");

  // --fail-fast: with one worker the second file is never started.
  auto fast = run({"convert", "notes.xyz", "old.doc", "--to", "xyz", "-j", "1", "--fail-fast", "--json"}, in(dir));
  EXPECT_EQ(fast.code, 1);
  auto fj = nlohmann::json::parse(fast.out);
  // Results keep input order, so index 1 is old.doc even though it never ran. Its reason and
  // message mark it as not started rather than as a conversion error.
  EXPECT_EQ(fj["results"][1]["reason"], "not_started");
  EXPECT_EQ(fj["results"][1]["error"], "not started");
  // Each file never started is named, and the summary counts them apart.
  auto told = run({"convert", "notes.xyz", "old.doc", "--to", "xyz", "-j", "1", "--fail-fast"}, in(dir));
  EXPECT_EQ(told.code, 1);
  // The file that never started carries no [n/total] counter. The summary adds a third count for
  // it after the failures.
  EXPECT_EQ(told.err,
            "[1/2] notes.xyz: it is already xyz\nold.doc: not started\n"
            "Made 0 files; 1 could not be made; 1 not started.\n");
}

// SRT to VTT is converted without any external program, so no PELLUCORA_REQUIRE_PROGRAM guard is
// needed.
TEST(CliConvert, SubtitlesBuiltIn) {
  TempDir dir;
  pellucora_testing::write_file(dir / "talk.srt", "1\n00:00:01,000 --> 00:00:02,500\nHello\n");
  auto r = run({"convert", "talk.srt", "--to", "vtt"}, in(dir));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "talk.vtt\n");
  // A WebVTT file must begin with the "WEBVTT" signature, so checking the start shows the output
  // really is VTT and not a renamed copy.
  EXPECT_TRUE(cli_test::file_text(dir / "talk.vtt").starts_with("WEBVTT")) << cli_test::file_text(dir / "talk.vtt");
}

// A PDF of `pages` pages with a line of text on each, made by Ghostscript.
bool make_pdf(const fs::path& out, int pages) {
  // The PostScript draws "Page N text" and ends each page with showpage. For pages=3 Ghostscript
  // writes three pages whose text later checks search for, such as "Page 2 text".
  std::string ps = "/Helvetica findfont 24 scalefont setfont ";
  for (int i = 1; i <= pages; ++i) ps += "72 720 moveto (Page " + std::to_string(i) + " text) show showpage ";
  // -dNOPAUSE and -dBATCH make Ghostscript run without prompting and exit when done. -c passes the
  // PostScript on the command line rather than from a file. Only exit status 0 counts as success.
  return pellucora_testing::run_quiet({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite",
                                       "-sOutputFile=" + out.string(), "-c", ps}) == 0;
}

TEST(CliConvert, PdfPagesToPicturesGrayscaleAndText) {
  PELLUCORA_REQUIRE_PROGRAM("gs");
  TempDir dir;
  ASSERT_TRUE(make_pdf(dir / "doc.pdf", 3));

  auto pages = run({"convert", "doc.pdf", "--to", "png"}, in(dir));
  EXPECT_EQ(pages.code, 0) << pages.err;
  // A PDF of several pages gives one picture per page inside a folder named after the input's
  // stem. Stdout names that folder, not each picture.
  EXPECT_EQ(pages.out, "doc\n") << "three pages make a folder named after the PDF";
  ASSERT_TRUE(fs::is_directory(dir / "doc"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "doc")) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  // Page numbers are zero-padded to three digits after the stem and a dash.
  EXPECT_EQ(names, (std::vector<std::string>{"doc-001.png", "doc-002.png", "doc-003.png"}));

  // "run" takes an operation id instead of a --to target. Its JSON reports "operation" where
  // convert reports "to". The output name is the stem with " (grayscale)" appended.
  auto gray = run({"run", "tool.pdf_grayscale", "doc.pdf", "--json"}, in(dir));
  EXPECT_EQ(gray.code, 0) << gray.err;
  auto gj = nlohmann::json::parse(gray.out);
  EXPECT_EQ(gj["operation"], "tool.pdf_grayscale");
  EXPECT_EQ(gj["results"][0]["output"], "doc (grayscale).pdf");
  // qpdf is optional here: without it the structural check is skipped and only the exit code and
  // name are tested.
  if (!pellucora_testing::find_program("qpdf").empty()) {
    EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", (dir / "doc (grayscale).pdf").string()}), 0);
  }
  // Ghostscript turns a page whose text runs up it unless told not to; the grey copy keeps the turn it had.
  if (!pellucora_testing::find_program("pdfinfo").empty()) {
    fs::copy_file(fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/pdfs/appearances-1-rotated.pdf", dir / "wide.pdf");
    auto wide = run({"run", "tool.pdf_grayscale", "wide.pdf"}, in(dir));
    EXPECT_EQ(wide.code, 0) << wide.err;
    const std::string info = pellucora_testing::run_program({"pdfinfo", (dir / "wide (grayscale).pdf").string()}).out;
    // pdfinfo must still report the landscape 792 x 612 size with rotation 0. That means the grey
    // copy changed neither the page box nor its rotation.
    EXPECT_NE(info.find("792 x 612 pts"), std::string::npos) << info;
    EXPECT_NE(info.find("Page rot:        0\n"), std::string::npos) << info;
  }

  auto text = run({"convert", "doc.pdf", "--to", "txt"}, in(dir));
  EXPECT_EQ(text.code, 0) << text.err;
  // Unlike pictures, text from a three-page PDF is one file named after the input.
  EXPECT_EQ(text.out, "doc.txt\n");
  EXPECT_NE(cli_test::file_text(dir / "doc.txt").find("Page 2 text"), std::string::npos);
  EXPECT_TRUE(no_temporaries(dir.path()));
}

// Pictures of pages show the part of the page viewers show: the CropBox, clipped to
// the MediaBox, at the size poppler's pdftoppm draws it when told to draw what viewers show.
TEST(CliConvert, PicturesOfPagesShowTheCropBox) {
  PELLUCORA_REQUIRE_PROGRAM("gs");
  PELLUCORA_REQUIRE_PROGRAM("pdftoppm");
  TempDir dir;
  // Each case pairs a file name with the box entries spliced into the page dictionary.
  struct Case {
    const char* name;
    const char* boxes;
  };
  // 144 x 216 points inside the page; 306 x 396 once a CropBox twice the MediaBox is clipped.
  const Case cases[] = {{"inner", "/MediaBox [0 0 612 792] /CropBox [72 72 216 288]"},
                        {"beyond", "/MediaBox [0 0 306 396] /CropBox [0 0 612 792]"}};
  // PNG stores width and height as big-endian 32-bit integers in bytes 16 to 23: after the 8-byte
  // signature come the IHDR chunk's 4-byte length and 4-byte type. The lambda returns them as
  // "WxH".
  auto png_size = [](const fs::path& png) {
    const std::string head = pellucora_testing::read_file(png).substr(16, 8);
    auto be = [&](int at) {
      return (static_cast<unsigned char>(head[at]) << 24) | (static_cast<unsigned char>(head[at + 1]) << 16) |
             (static_cast<unsigned char>(head[at + 2]) << 8) | static_cast<unsigned char>(head[at + 3]);
    };
    return std::to_string(be(0)) + "x" + std::to_string(be(4));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pellucora_testing::PdfBuilder b;
    // Catalog and page-tree numbers are reserved first, so the page can name its parent before the
    // tree object exists. set fills both in afterwards.
    const int catalog = b.reserve(), tree = b.reserve();
    // The content fills the whole 612 x 792 area in black, so the picture's size depends on the
    // boxes alone.
    const int page = b.add("<< /Type /Page /Parent " + pellucora_testing::ref(tree) + " " + c.boxes + " /Contents " +
                           pellucora_testing::ref(b.stream("0 0 0 rg 0 0 612 792 re f")) + " >>");
    b.set(tree, "<< /Type /Pages /Kids [" + pellucora_testing::ref(page) + "] /Count 1 >>");
    b.set(catalog, "<< /Type /Catalog /Pages " + pellucora_testing::ref(tree) + " >>");
    const std::string name = c.name;
    pellucora_testing::write_file(dir / (name + ".pdf"), b.build(catalog));
    auto made = run({"convert", name + ".pdf", "--to", "png"}, in(dir));
    ASSERT_EQ(made.code, 0) << made.err;
    ASSERT_EQ(made.out, name + ".png\n");
    // pdftoppm at 200 dpi with -cropbox gives the reference picture. -singlefile writes
    // "<name>-poppler.png" with no page-number suffix.
    ASSERT_EQ(pellucora_testing::run_quiet({"pdftoppm", "-r", "200", "-cropbox", "-png", "-singlefile",
                                            (dir / (name + ".pdf")).string(), (dir / (name + "-poppler")).string()}),
              0);
    // Only pixel dimensions are compared, not pixel contents.
    EXPECT_EQ(png_size(dir / (name + ".png")), png_size(dir / (name + "-poppler.png")));
  }
  // The inner CropBox is 144 x 216 points, and at 200 dpi that is 144*200/72 = 400 by 216*200/72 =
  // 600 pixels. The "beyond" case, clipped to 306 x 396, matches pdftoppm at 850 x 1100.
  EXPECT_EQ(png_size(dir / "inner.png"), "400x600");
}

TEST(CliConvert, EmptyOrUnreadableInputsFailAlikeOnEveryRoad) {
  TempDir dir;
  pellucora_testing::write_file(dir / "empty.docx", "");
  pellucora_testing::write_file(dir / "empty.pdf", "");
  // Two converter targets and two other commands all meet a zero-byte input. Each must fail the
  // same way, with exit code 1 and a message naming the file.
  const std::pair<std::string, std::vector<std::string>> commands[] = {
      {"empty.docx", {"convert", "empty.docx", "--to", "pdf"}},
      {"empty.docx", {"convert", "empty.docx", "--to", "odt"}},
      {"empty.pdf", {"pdf", "pages", "empty.pdf", "--rotate", "90"}},
      {"empty.pdf", {"compress", "empty.pdf"}},
  };
  for (const auto& [file, args] : commands) {
    auto r = run(args, in(dir));
    EXPECT_EQ(r.code, 1) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(file + ": the file is empty\n"), std::string::npos) << args[0] << ": " << r.err;
  }
  EXPECT_TRUE(no_temporaries(dir.path()));
  // The pages command left no half-made result under its usual output name.
  EXPECT_FALSE(fs::exists(dir / "empty (pages).pdf"));
}

TEST(CliConvert, LibreOfficeIsNotTrustedWithWhatTheReadersRefuse) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  TempDir dir;
  // Bytes that are no ZIP archive: LibreOffice makes a PDF of them as text.
  std::string noise;
  // The sequence is fixed, so the 3000 bytes are the same on every run.
  for (int i = 0; i < 3000; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
  pellucora_testing::write_file(dir / "noise.docx", noise);
  // A ZIP archive without a document: LibreOffice and the built-in reader both refuse it.
  ASSERT_EQ(pellucora_testing::run_quiet({"python3", "-c",
                                          "import sys, zipfile\n"
                                          "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                                          "z.writestr('hello.txt', 'hi')\n"
                                          "z.close()\n",
                                          (dir / "nodoc.docx").string()}),
            0);
  auto noisy = run({"convert", "noise.docx", "--to", "pdf"}, in(dir));
  EXPECT_EQ(noisy.code, 1) << noisy.err;
  // The built-in ZIP check refuses the file before LibreOffice sees it.
  EXPECT_NE(noisy.err.find("noise.docx: not a ZIP archive"), std::string::npos) << noisy.err;
  auto none = run({"convert", "nodoc.docx", "--to", "pdf"}, in(dir));
  EXPECT_EQ(none.code, 1) << none.err;
  // LibreOffice's own reason, not the built-in reader's.
  EXPECT_NE(none.err.find("nodoc.docx: Error: source file could not be loaded"), std::string::npos) << none.err;
  EXPECT_EQ(none.err.find("word/document.xml"), std::string::npos) << none.err;
  // Neither refused input left a PDF under its final name, and no temporary was left behind.
  EXPECT_FALSE(fs::exists(dir / "noise.pdf"));
  EXPECT_FALSE(fs::exists(dir / "nodoc.pdf"));
  EXPECT_TRUE(no_temporaries(dir.path()));
}

TEST(CliConvert, EncryptedPdfIsNeverSplitUnprotected) {
  PELLUCORA_REQUIRE_PROGRAM("gs");
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  TempDir dir;
  ASSERT_TRUE(make_pdf(dir / "plain.pdf", 2));
  // An empty user password: every reader opens it, so only our check stands
  // between it and Ghostscript writing the pages out unencrypted.
  ASSERT_EQ(pellucora_testing::run_quiet({"qpdf", "--encrypt", "", "owner", "256", "--",
                                          (dir / "plain.pdf").string(), (dir / "locked.pdf").string()}),
            0);
  auto r = run({"run", "tool.split_pdf", "locked.pdf"}, in(dir));
  EXPECT_EQ(r.code, 1) << r.err;
  // Nothing on stdout means no result was reported at all.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("the PDF is password-protected"), std::string::npos) << r.err;
  // The split's output folder must not exist, not even partly filled.
  EXPECT_FALSE(fs::exists(dir / "locked (pages)"));
  EXPECT_TRUE(no_temporaries(dir.path()));
}

// A minimal OpenDocument text file, written by Python's zipfile.
bool make_odt(const fs::path& out) {
  // The mimetype entry is written first, as OpenDocument requires, and ZipInfo's default keeps it
  // uncompressed. The manifest lists the root and content.xml, which holds one paragraph, "Hello
  // from the notes", that later checks look for.
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "z.writestr(zipfile.ZipInfo('mimetype'), 'application/vnd.oasis.opendocument.text')\n"
      "z.writestr('META-INF/manifest.xml', '<?xml version=\"1.0\" encoding=\"UTF-8\"?><manifest:manifest "
      "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" manifest:version=\"1.2\">"
      "<manifest:file-entry manifest:full-path=\"/\" "
      "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/><manifest:file-entry "
      "manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/></manifest:manifest>')\n"
      "z.writestr('content.xml', '<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\"><office:body>"
      "<office:text><text:p>Hello from the notes</text:p></office:text></office:body>"
      "</office:document-content>')\n"
      "z.close()\n";
  // With python3 -c the output path arrives as sys.argv[1]. Only exit status 0 counts as success.
  return pellucora_testing::run_quiet({"python3", "-c", script, out.string()}) == 0;
}

TEST(CliConvert, OpenDocumentToPdf) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  PELLUCORA_REQUIRE_PROGRAM("python3");
  TempDir dir;
  ASSERT_TRUE(make_odt(dir / "notes.odt"));
  // "office.pdf" is an operation id given to run, not a --to target. The result is still named
  // after the input's stem.
  auto pdf = run({"run", "office.pdf", "notes.odt"}, in(dir));
  EXPECT_EQ(pdf.code, 0) << pdf.err;
  EXPECT_EQ(pdf.out, "notes.pdf\n");
  // pdftotext is optional: without it only the exit code and the output name are checked.
  if (!pellucora_testing::find_program("pdftotext").empty()) {
    EXPECT_EQ(pellucora_testing::run_quiet({"pdftotext", (dir / "notes.pdf").string(), (dir / "n.txt").string()}), 0);
    EXPECT_NE(cli_test::file_text(dir / "n.txt").find("Hello from the notes"), std::string::npos);
  }
  EXPECT_TRUE(no_temporaries(dir.path()));
}

TEST(CliConvert, OpenDocumentToWordBuiltIn) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  PELLUCORA_REQUIRE_PROGRAM("python3");
  TempDir dir;
  ASSERT_TRUE(make_odt(dir / "notes.odt"));
  auto r = run({"convert", "notes.odt", "--to", "docx", "--json"}, in(dir));
  EXPECT_EQ(r.code, 0) << r.err;
  // Only the JSON result name is read here; the package check below shows the file really is a
  // DOCX.
  EXPECT_EQ(nlohmann::json::parse(r.out)["results"][0]["output"], "notes.docx");
  // A DOCX is a ZIP package whose main part is word/document.xml.
  EXPECT_EQ(pellucora_testing::run_quiet({"python3", "-c",
                                          "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).getinfo('word/document.xml')",
                                          (dir / "notes.docx").string()}),
            0);
}

// The names of one process's temporaries at the root of the file system, where
// LibreOffice puts a profile whose URL is relative.
std::set<std::string> root_temporaries(pid_t pid) {
  std::set<std::string> names;
  // A temporary's name holds the prefix, the process id and a dash, so only this run's entries
  // match. Other processes' leftovers at the root are ignored.
  const std::string prefix = ".pellucora-" + std::to_string(pid) + "-";
  for (const auto& e : fs::directory_iterator("/"))
    if (e.path().filename().string().starts_with(prefix)) names.insert(e.path().filename().string());
  return names;
}

TEST(CliConvert, LibreOfficeWithARelativeOutputFolder) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  PELLUCORA_REQUIRE_PROGRAM("python3");
  TempDir dir;
  fs::create_directories(dir / "docs");
  ASSERT_TRUE(make_odt(dir / "docs" / "n.odt"));
  auto o = in(dir);
  pid_t pid = 0;
  // The hook receives the child's id while the child runs. The id is kept so the root can be
  // searched for that process's names after the run ends.
  o.while_running = [&](pid_t p) { pid = p; };
  auto r = run({"convert", "docs/n.odt", "--to", "docx", "-o", "relout"}, o);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "relout/n.docx\n");
  // If the hook never ran, pid stays 0 and the root check below would prove nothing.
  ASSERT_GT(pid, 0);
  EXPECT_EQ(root_temporaries(pid), std::set<std::string>{}) << "no profile folder at the root";
  // The relative output folder, created by the run, holds the result and none of its temporaries.
  EXPECT_TRUE(no_temporaries(dir / "relout"));
}

TEST(CliConvert, LibreOfficeAsAnUnprivilegedUserInTheCurrentFolder) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  PELLUCORA_REQUIRE_PROGRAM("python3");
  PELLUCORA_REQUIRE_PROGRAM("setpriv");
  // Switching the user id needs root, so without root the test is skipped instead of failing.
  if (::getuid() != 0) GTEST_SKIP() << "SKIPPED: switching to another user needs root";
  TempDir dir;
  fs::create_directories(dir / "docs");
  ASSERT_TRUE(make_odt(dir / "docs" / "n.odt"));
  auto o = in(dir);
  // The working folder is docs, so input and output are both named relative to it and the result
  // lands there.
  o.cwd = dir / "docs";
  // HOME points to a fresh folder inside the temporary folder rather than the caller's home.
  o.env["HOME"] = (dir / "home").string();
  fs::create_directories(dir / "home");
  // Every entry under the temporary folder is opened to all users, so the switched user can read
  // the input and write beside it. The recursive iterator does not include the top folder itself,
  // which is handled on the next line.
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) fs::permissions(e.path(), fs::perms::all);
  fs::permissions(dir.path(), fs::perms::all);
  // setpriv becomes the program that is started, and the CLI path follows its options. It changes
  // the real and effective user and group and clears supplementary groups before starting the CLI.
  o.program = pellucora_testing::find_program("setpriv");
  auto r = run({"--reuid=65534", "--regid=65534", "--clear-groups", PELLUCORA_CLI, "convert", "n.odt", "--to",
                "docx"},
               o);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "n.docx\n");
  EXPECT_TRUE(fs::exists(dir / "docs" / "n.docx"));
  EXPECT_TRUE(no_temporaries(dir / "docs"));
}

TEST(CliConvert, PictureNamesWithPercentAreReadLiterally) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  // "-update 1": FFmpeg writes the one picture under this very name.
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=32x32", "-frames:v",
                                          "1", "-update", "1", (dir / "p%03d.png").string()}),
            0);
  ASSERT_TRUE(fs::exists(dir / "p%03d.png"));
  // The name must reach FFmpeg so that it is read literally, not as an image-sequence pattern
  // matching names like p001.png.
  auto r = run({"convert", "p%03d.png", "--to", "avif"}, in(dir));
  EXPECT_EQ(r.code, 0) << r.err;
  // The output keeps the percent sequence unchanged in its name.
  EXPECT_EQ(r.out, "p%03d.avif\n");
  EXPECT_EQ(pellucora_testing::run_quiet({"ffprobe", "-v", "error", (dir / "p%03d.avif").string()}), 0);
}

}  // namespace
