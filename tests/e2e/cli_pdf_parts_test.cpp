// Parts of a PDF made by every command that makes them: a part without page 1
// holds no byte of page 1's word once qpdf has expanded it, passes qpdf --check,
// and still shows its own text to pdftotext.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_support.hpp"
#include "pellucora/testing/pdf_builder.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::in;
using cli_test::run;
using pellucora_testing::TempDir;

/// The part expanded by qpdf (streams uncompressed, no object streams).
std::string expanded(const fs::path& part, const fs::path& scratch) {
  // Every call writes the same scratch file, so its bytes are read before the next call overwrites
  // them. Uncompressed streams and no object streams let a plain substring search reach text
  // inside content streams.
  const fs::path out = scratch / "expanded.pdf";
  EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--qdf", "--object-streams=disable", part.string(), out.string()}), 0)
      << part;
  return pellucora_testing::read_file(out);
}

// Runs pdftotext through the same runner by swapping the program; "-" sends the extracted text to
// stdout.
std::string text_of(const fs::path& part) {
  cli_test::Options o;
  o.program = pellucora_testing::find_program("pdftotext");
  return run({part.string(), "-"}, o).out;
}

// The ASSERT returns only from this helper, so a missing part fails this check while the caller's
// loop goes on to the next case.
void expect_part_without_page_one(const fs::path& part, const fs::path& scratch) {
  ASSERT_TRUE(fs::is_regular_file(part)) << part;
  // SECRETWORD is page 1's word in secret_pdf; MARK-2 is the text page 2 must still show.
  EXPECT_EQ(expanded(part, scratch).find("SECRETWORD"), std::string::npos) << part;
  EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", part.string()}), 0) << part;
  EXPECT_NE(text_of(part).find("MARK-2"), std::string::npos) << part;
}

class PdfParts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test in this fixture needs both tools, so skipping in SetUp skips the test body as
    // well.
    if (pellucora_testing::find_program("qpdf").empty() || pellucora_testing::find_program("pdftotext").empty())
      GTEST_SKIP() << "SKIPPED: qpdf or pdftotext is not installed (run scripts/setup.sh)";
    pellucora_testing::write_file(dir_ / "s.pdf", pellucora_testing::secret_pdf());
  }
  TempDir dir_;
};

TEST_F(PdfParts, CommandLinePartsHoldNothingOfPageOne) {
  struct Case {
    std::vector<std::string> args;
    fs::path part;
  } cases[] = {
      {{"run", "tool.split_pdf", "s.pdf"}, "s (pages)/s-002.pdf"},
      {{"pdf", "split", "s.pdf"}, "s (parts)/s 2.pdf"},
      {{"pdf", "split", "s.pdf", "--ranges", "2"}, "s (parts).pdf"},
      {{"pdf", "pages", "s.pdf", "--pages", "2"}, "s (organized).pdf"},
      {{"pdf", "pages", "s.pdf", "--remove", "1"}, "s (organized) 2.pdf"},
  };
  // All cases run in order in one directory, so outputs can collide: the second `pdf pages` run
  // gets "s (organized) 2.pdf" because the first already made "s (organized).pdf".
  for (const auto& c : cases) {
    auto r = run(c.args, in(dir_));
    ASSERT_EQ(r.code, 0) << c.args[1] << ": " << r.err;
    expect_part_without_page_one(dir_ / c.part, dir_.path());
  }
  // Page 1's own part keeps it: the word is there to be found.
  EXPECT_NE(expanded(dir_ / "s (pages)" / "s-001.pdf", dir_.path()).find("SECRETWORD"), std::string::npos);
}

TEST_F(PdfParts, McpPartsHoldNothingOfPageOne) {
  using json = nlohmann::json;
  const std::string source = (dir_ / "s.pdf").string();
  std::string lines;
  // One JSON-RPC request per line: initialize, then tool.split_pdf through run_operation, then
  // pdf_split with ranges 2-3. Each call writes into its own output_dir so the parts cannot
  // collide.
  for (const json& msg :
       {json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
             {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                         {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}},
        json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
             {"params", {{"name", "run_operation"},
                         {"arguments", {{"operation", "tool.split_pdf"}, {"files", {source}},
                                        {"output_dir", (dir_ / "run").string()}}}}}},
        json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
             {"params", {{"name", "pdf_split"},
                         {"arguments", {{"files", {source}}, {"ranges", "2-3"}, {"output_dir", (dir_ / "edit").string()}}}}}}})
    lines += msg.dump() + "\n";
  pellucora_testing::write_file(dir_ / "requests.jsonl", lines);
  cli_test::Options o = in(dir_);
  o.program = "/bin/sh";
  // The shell feeds requests.jsonl as stdin. PELLUCORA_CLI becomes $0 for the -c script, and exec
  // replaces the shell, so r.code is the CLI's own exit status.
  auto r = run({"-c", "exec \"$0\" mcp < requests.jsonl", PELLUCORA_CLI}, o);
  ASSERT_EQ(r.code, 0) << r.err;
  // A failed tool call can still end with exit 0, so the responses are searched for an error flag.
  EXPECT_EQ(r.out.find("\"isError\":true"), std::string::npos) << r.out;
  expect_part_without_page_one(dir_ / "run" / "s (pages)" / "s-002.pdf", dir_.path());
  expect_part_without_page_one(dir_ / "edit" / "s (parts).pdf", dir_.path());
}

/// Two pages whose document ID, bookmark title and a font entry are strings stored
/// as objects of their own, which a writer must copy as strings, not as references.
std::string indirect_strings_pdf() {
  using pellucora_testing::ref;
  // reserve() hands out object numbers before their contents exist, and set() fills them in later.
  // This is needed because page 1, the tree, the outlines and the outline item refer to one
  // another in a cycle; add() writes an object at once.
  pellucora_testing::PdfBuilder b;
  const int catalog = b.reserve();
  const int tree = b.reserve();
  const int page1 = b.reserve();
  const int page2 = b.reserve();
  const int outlines = b.reserve();
  const int title = b.add("(Chapter one title)");
  const int note = b.add("<464f4e542d4e4f5445>");  // FONT-NOTE
  const int id = b.add("<0123456789abcdef>");
  const int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /PellucoraNote " + ref(note) + " >>");
  const std::string resources = "<< /Font << /F1 " + ref(font) + " >> >>";
  b.set(page1, "<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 612 792] /Resources " + resources +
                   " /Contents " + ref(b.mark_content(1)) + " >>");
  b.set(page2, "<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 612 792] /Resources " + resources +
                   " /Contents " + ref(b.mark_content(2)) + " >>");
  const int item =
      b.add("<< /Title " + ref(title) + " /Parent " + ref(outlines) + " /Dest [" + ref(page1) + " /Fit] >>");
  b.set(outlines, "<< /Type /Outlines /First " + ref(item) + " /Last " + ref(item) + " /Count 1 >>");
  b.set(tree, "<< /Type /Pages /Kids [" + ref(page1) + " " + ref(page2) + "] /Count 2 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " /Outlines " + ref(outlines) + " >>");
  // The extra text goes into the trailer: both ID entries refer to the same indirect string
  // object.
  return b.build(catalog, " /ID [" + ref(id) + " " + ref(id) + "]");
}

// Each case yields a file that holds page 1 of t.pdf, so the font with its indirect note and page
// 1's text must survive the copy.
TEST_F(PdfParts, StringsStoredAsObjectsComeThroughAsStrings) {
  pellucora_testing::write_file(dir_ / "t.pdf", indirect_strings_pdf());
  struct Case {
    std::vector<std::string> args;
    fs::path result;
  } cases[] = {
      {{"merge", "t.pdf", "s.pdf"}, "t (merged).pdf"},
      {{"pdf", "pages", "t.pdf", "--pages", "2,1"}, "t (organized).pdf"},
      {{"pdf", "split", "t.pdf", "--ranges", "1"}, "t (parts).pdf"},
      {{"run", "tool.split_pdf", "t.pdf"}, "t (pages)/t-001.pdf"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, in(dir_));
    ASSERT_EQ(r.code, 0) << c.args[0] << " " << c.args[1] << ": " << r.err;
    const fs::path result = dir_ / c.result;
    cli_test::Options o;
    o.program = pellucora_testing::find_program("qpdf");
    // qpdf runs directly, and both of its output streams are searched for WARNING. A check can
    // exit 0 and still warn about a string copied as a dangling or wrong-typed reference.
    auto check = run({"--check", result.string()}, o);
    EXPECT_EQ(check.code, 0) << c.result << "\n" << check.out << check.err;
    EXPECT_EQ((check.out + check.err).find("WARNING"), std::string::npos) << c.result << "\n" << check.out;
    const std::string bytes = expanded(result, dir_.path());
    // The note string must reach the output's bytes.
    EXPECT_NE(bytes.find("FONT-NOTE"), std::string::npos) << c.result;
    // MARK-1 confirms that page 1's content stream came through readable.
    EXPECT_NE(text_of(result).find("MARK-1"), std::string::npos) << c.result;
  }
}

}  // namespace
