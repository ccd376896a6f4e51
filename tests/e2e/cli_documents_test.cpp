// Documents converted by the program itself: batches of mixed inputs, identical bytes on every run,
// and damaged inputs that fail alone with a clear message and leave nothing under the final name.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_support.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::in;
using cli_test::run;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

// PELLUCORA_SOURCE_DIR is the source tree's path, so the fixtures are read in place and copied
// into each test's temporary folder.
const fs::path kFixtures = fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/documents";

// The fixtures are copied under the new stems a, b and c, so each format's output name is
// distinct, and a Markdown file is added. copy_file throws if the target already exists, so this
// runs once per TempDir.
void copy_inputs(const TempDir& dir) {
  fs::copy_file(kFixtures / "sample.docx", dir / "a.docx");
  fs::copy_file(kFixtures / "sample.odt", dir / "b.odt");
  fs::copy_file(kFixtures / "sample.rtf", dir / "c.rtf");
  write_file(dir / "notes.md", "# Notes\n\nSome **bold** text.\n\n- one\n- two\n\n| k | v |\n|---|---|\n| x | 1 |\n");
}

// Only the top level of the folder is searched; an empty folder gives true.
bool no_temporaries(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(".pellucora-")) return false;
  }
  return true;
}

TEST(CliDocuments, MixedBatchToHtmlAndEpub) {
  TempDir dir;
  copy_inputs(dir);
  auto html = run({"convert", "a.docx", "b.odt", "c.rtf", "notes.md", "--to", "html"}, in(dir));
  ASSERT_EQ(html.code, 0) << html.err;
  // Stdout keeps input order across four different input formats.
  EXPECT_EQ(html.out, "a.html\nb.html\nc.html\nnotes.html\n");
  EXPECT_NE(html.err.find("Made 4 files.\n"), std::string::npos) << html.err;
  const std::string a = read_file(dir / "a.html");
  EXPECT_NE(a.find("<title>a</title>"), std::string::npos);
  EXPECT_NE(a.find("<h1>Quarterly report</h1>\n<p>This is <strong>bold</strong> and <em>italic</em>"),
            std::string::npos);
  // The "<" in the fixture's table cell must come out escaped as &lt;.
  EXPECT_NE(a.find("<tr><td>Alpha</td><td>1 &lt; 2</td></tr>"), std::string::npos);
  EXPECT_NE(read_file(dir / "notes.html").find("<ul>\n<li>one</li>\n<li>two</li>\n</ul>\n"), std::string::npos);
  EXPECT_NE(read_file(dir / "c.html").find("<p>Line one<br/>Line two</p>"), std::string::npos);

  auto epub = run({"convert", "a.docx", "b.odt", "c.rtf", "notes.md", "--to", "epub", "--json"}, in(dir));
  ASSERT_EQ(epub.code, 0) << epub.err;
  auto doc = nlohmann::json::parse(epub.out);
  EXPECT_EQ(doc["made"], 4);
  for (const char* name : {"a.epub", "b.epub", "c.epub", "notes.epub"}) {
    const std::string bytes = read_file(dir / name);
    // A ZIP local header is 30 bytes, followed here by the 8-byte name "mimetype" and its 20
    // stored bytes, 28 in all. EPUB requires that entry first and uncompressed, so the match
    // checks both.
    EXPECT_EQ(bytes.substr(30, 28), "mimetypeapplication/epub+zip") << name;
  }
  EXPECT_TRUE(no_temporaries(dir.path()));
}

TEST(CliDocuments, EveryTargetAndIdenticalBytesOnEveryRun) {
  TempDir dir;
  copy_inputs(dir);
  for (const char* to : {"docx", "odt", "rtf", "txt", "html", "md", "epub"}) {
    // A file is never converted to its own format: the RTF target takes the DOCX input.
    const std::string input = std::string(to) == "rtf" ? "a.docx" : "c.rtf";
    auto first = run({"convert", input, "--to", to, "-o", "one"}, in(dir));
    auto second = run({"convert", input, "--to", to, "-o", "two"}, in(dir));
    ASSERT_EQ(first.code, 0) << to << ": " << first.err;
    ASSERT_EQ(second.code, 0) << to << ": " << second.err;
    // The output name is the input stem plus the target, so c.rtf with "docx" gives c.docx.
    const std::string name = fs::path(input).stem().string() + "." + to;
    EXPECT_EQ(first.out, "one/" + name + "\n");
    // Two runs into separate folders must give identical bytes, so nothing that changes between
    // runs may enter the output.
    EXPECT_EQ(read_file(dir / "one" / name), read_file(dir / "two" / name)) << to;
    // More than 40 bytes rules out an empty or stub output.
    EXPECT_GT(fs::file_size(dir / "one" / name), 40u) << to;
  }
}

// A ZIP package written by Python, optionally changed after writing.
bool make_package(const fs::path& out, const std::string& part, const std::string& python_bytes,
                  const std::string& patch = "") {
  // python_bytes is pasted in as Python source, so callers pass literals such as b'<x/>'. patch
  // runs after close and can rewrite the finished archive through sys.argv[1].
  const std::string script =
      "import sys, zipfile, struct\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
      "z.writestr('" +
      part + "', " + python_bytes +
      ")\n"
      "z.close()\n" +
      patch;
  return pellucora_testing::run_quiet({"python3", "-c", script, out.string()}) == 0;
}

TEST(CliDocuments, DamagedInputsFailAloneAndLeaveNothing) {
  PELLUCORA_REQUIRE_PROGRAM("python3");
  TempDir dir;
  copy_inputs(dir);
  const std::string whole = read_file(dir / "a.docx");
  // Cutting the file in half loses the ZIP central directory, which sits at the end, so the file
  // no longer reads as an archive.
  write_file(dir / "truncated.docx", whole.substr(0, whole.size() / 2));
  ASSERT_TRUE(make_package(dir / "nobody.docx", "word/other.xml", "b'<x/>'"));
  // A lone \xe9 byte with no continuation byte is not valid UTF-8, so the part is refused as text.
  ASSERT_TRUE(make_package(dir / "latin1.docx", "word/document.xml", "b'<w:document>caf\\xe9</w:document>'"));
  // The directory claims 2 GiB for the part: both headers are changed so the archive stays consistent.
  ASSERT_TRUE(make_package(dir / "huge.docx", "word/document.xml", "b'<w:document/>'",
                           "d = bytearray(open(sys.argv[1], 'rb').read())\n"
                           "struct.pack_into('<I', d, 22, 0x80000000)\n"
                           "c = d.rfind(b'PK\\x01\\x02')\n"
                           "struct.pack_into('<I', d, c + 24, 0x80000000)\n"
                           "open(sys.argv[1], 'wb').write(d)\n"));
  auto r =
      run({"convert", "truncated.docx", "nobody.docx", "latin1.docx", "huge.docx", "a.docx", "--to", "md", "--json"},
          in(dir));
  // One good input among four damaged ones still gives exit code 1. The damaged files fail without
  // stopping the batch.
  EXPECT_EQ(r.code, 1) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["made"], 1);
  EXPECT_EQ(doc["failed"], 4);
  std::map<std::string, std::string> errors;
  for (const auto& result : doc["results"]) {
    // Results without an "error" key are successes and are skipped, leaving one entry per damaged
    // input.
    if (result.contains("error")) errors[result["input"]] = result["error"];
  }
  EXPECT_NE(errors["truncated.docx"].find("ZIP archive"), std::string::npos) << errors["truncated.docx"];
  EXPECT_NE(errors["nobody.docx"].find("the package has no part named word/document.xml"), std::string::npos)
      << errors["nobody.docx"];
  EXPECT_NE(errors["latin1.docx"].find("the part word/document.xml is not UTF-8 text"), std::string::npos)
      << errors["latin1.docx"];
  EXPECT_NE(errors["huge.docx"].find("the part word/document.xml claims 2.0 GiB uncompressed, more than the limit"),
            std::string::npos)
      << errors["huge.docx"];
  // Each damaged input left nothing under its final name, while the good one was written.
  for (const char* left : {"truncated.md", "nobody.md", "latin1.md", "huge.md"}) EXPECT_FALSE(fs::exists(dir / left));
  EXPECT_TRUE(fs::exists(dir / "a.md"));
  EXPECT_TRUE(no_temporaries(dir.path()));
}

}  // namespace
