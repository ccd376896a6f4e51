// Spreadsheets converted by the built program, from the command line and
// through the MCP server: batches, every target, and damaged inputs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "cli_support.hpp"
#include "pellucora/testing/compound_file_builder.hpp"

namespace {

using cli_test::in;
using cli_test::run;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;

// Fixtures are read from the source tree, whose location the build passes in as
// PELLUCORA_SOURCE_DIR.
const fs::path kFixtures = fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/sheets";

// The expected CSV of each fixture's first sheet: CRLF line ends, cells with commas, quotes or
// newlines quoted, inner quotes doubled, and the empty row kept as an empty line.
const std::string kFirstSheetCsv =
    "Name,Amount,When,Flag,Note\r\n"
    "Apple,1.5,2024-01-31,1,\"text with, comma\"\r\n"
    "Pear,-42,2024-02-29 08:30:00,0,\"quote \"\" and\nsecond  line\"\r\n"
    "\r\n"
    "Big,100000000000000000000,1899-12-30 12:30:00,3,#Div0\r\n"
    "007,0.3,#NA,#Value,abcdef\r\n"
    "TRUE,0.25,123456789012,1.5,Grüße 日本 😀\r\n"
    ",0.001,0,-0.5,#Ref\r\n";

// Runs `pellucora-cli mcp` with the requests on standard input; gives standard output.
std::string run_mcp(const std::vector<nlohmann::json>& requests, const TempDir& dir) {
  const fs::path input = dir / "requests.jsonl";
  std::string lines;
  // Each request goes on its own line; dump() with no indent writes compact JSON and escapes
  // newlines inside strings, so one request never spans two lines.
  for (const auto& r : requests) lines += r.dump() + "\n";
  pellucora_testing::write_file(input, lines);
  pellucora_testing::RunOptions options;
  options.input = input;
  const std::string data = (dir / "data").string();
  // Points every data and config location into the temporary folder, so the server keeps its files
  // there; this is the "data" folder that later tests skip or count.
  options.env = {{"XDG_DATA_HOME", data}, {"LOCALAPPDATA", data}, {"XDG_CONFIG_HOME", data}};
  return pellucora_testing::run_program({PELLUCORA_CLI, "mcp"}, options).out;
}

}  // namespace

TEST(CliSheets, BatchOfWorkbooksToCsvBesideTheirInputs) {
  TempDir dir;
  fs::copy_file(kFixtures / "book.xlsx", dir / "book.xlsx");
  fs::copy_file(kFixtures / "book.xlsx", dir / "copy.xlsx");
  fs::copy_file(kFixtures / "book.ods", dir / "sheet.ods");
  fs::copy_file(kFixtures / "book.xls", dir / "old.xls");
  // A file already holds book.xlsx's natural output name, so the program must pick the next free
  // name, "book 2.csv", and leave the existing file's text untouched.
  pellucora_testing::write_file(dir / "book.csv", "taken");
  // The run expects the glob to be expanded to book.xlsx and copy.xlsx in that order, ahead of the
  // named inputs, with one output name printed per input.
  auto r = run({"convert", "*.xlsx", "sheet.ods", "old.xls", "--to", "csv"}, in(dir));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "book 2.csv\ncopy.csv\nsheet.csv\nold.csv\n");
  EXPECT_EQ(cli_test::file_text(dir / "book.csv"), "taken");
  EXPECT_EQ(cli_test::file_text(dir / "book 2.csv"), kFirstSheetCsv);
  EXPECT_EQ(cli_test::file_text(dir / "copy.csv"), kFirstSheetCsv);
  EXPECT_EQ(cli_test::file_text(dir / "sheet.csv"), kFirstSheetCsv);
  std::string from_xls = kFirstSheetCsv;
  // Five is the length of ",0.3,", so only that cell is swapped for the double's full digits; the
  // other formats give the shorter text.
  from_xls.replace(from_xls.find(",0.3,"), 5, ",0.30000000000000004,");  // XLS keeps the exact double
  EXPECT_EQ(cli_test::file_text(dir / "old.csv"), from_xls);
}

TEST(CliSheets, EveryTargetFromCsv) {
  TempDir dir;
  // The input is separated by semicolons, and the TSV output below shows the program splitting on
  // them.
  pellucora_testing::write_file(dir / "data.csv", "a;b\n1;x\n");
  auto r = run({"convert", "data.csv", "--to", "xlsx"}, in(dir));
  EXPECT_EQ(r.code, 0) << r.err;
  r = run({"convert", "data.csv", "--to", "ods"}, in(dir));
  EXPECT_EQ(r.code, 0) << r.err;
  r = run({"convert", "data.csv", "--to", "tsv"}, in(dir));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(cli_test::file_text(dir / "data.tsv"), "a\tb\r\n1\tx\r\n");
  // Back again from what we wrote.
  for (const char* f : {"data.xlsx", "data.ods"}) {
    // Each round trip gets its own folder; in the shared one the second conversion would be named
    // "data 2.csv" rather than "data.csv".
    TempDir back;
    fs::copy_file(dir / f, back / f);
    r = run({"convert", f, "--to", "csv"}, in(back));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(cli_test::file_text(back / "data.csv"), "a,b\r\n1,x\r\n") << f;
  }
}

TEST(CliSheets, DamagedWorkbooksFailThatFileOnly) {
  TempDir dir;
  const std::string xls = pellucora_testing::read_file(kFixtures / "book.xls");
  // Keeping only the first half of a real XLS file is expected to leave a sector chain that points
  // past the end of the file.
  pellucora_testing::write_file(dir / "cut.xls", xls.substr(0, xls.size() / 2));
  pellucora_testing::write_file(dir / "loop.xls",
                                pellucora_testing::build_compound_file("Workbook", std::string(5000, 'x'),
                                                                       [](pellucora_testing::CompoundFileParts& p) {
                                                                         // Setting FAT entry 6 to 4 is what this test relies
                                                                         // on to make the stream's chain revisit a sector,
                                                                         // which the reader must report as a loop.
                                                                         p.fat[6] = 4;
                                                                       }));
  // Starts with the ZIP local-header signature but holds no archive, so it looks like a workbook
  // until it is opened.
  pellucora_testing::write_file(dir / "junk.xlsx", "PK\x03\x04 no archive here");
  pellucora_testing::write_file(dir / "good.csv", "x\n");
  auto r = run({"convert", "cut.xls", "loop.xls", "junk.xlsx", "good.csv", "--to", "xlsx"}, in(dir));
  // Exit code 1 reports that some inputs failed, yet the good file is still converted and is the
  // only name printed.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "good.xlsx\n");
  EXPECT_NE(r.err.find("the compound file is damaged: a sector chain points outside the file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the compound file is damaged: a sector chain loops"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("junk.xlsx"), std::string::npos) << r.err;
  // No output may remain for a failed input; junk's would have been "junk 2.xlsx" because
  // junk.xlsx itself takes the plain name.
  for (const char* f : {"cut.xlsx", "loop.xlsx", "junk 2.xlsx"}) EXPECT_FALSE(fs::exists(dir / f)) << f;
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 6u);  // the four inputs, good.xlsx and the data folder: no temporary left behind
}

TEST(CliSheets, ConvertThroughMcp) {
  TempDir dir;
  fs::copy_file(kFixtures / "book.ods", dir / "book.ods");
  fs::copy_file(kFixtures / "book.xlsx", dir / "other.xlsx");
  // The initialize request and the initialized notification must come before tools/call; the
  // notification has no id, so it gets no reply.
  const nlohmann::json init = {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                               {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", nlohmann::json::object()},
                                           {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};
  const nlohmann::json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  const nlohmann::json call = {
      {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
      {"params", {{"name", "convert"},
                  {"arguments", {{"files", {(dir / "book.ods").string(), (dir / "other.xlsx").string()}}, {"to", "csv"}}}}}};
  const std::string out = run_mcp({init, initialized, call}, dir);
  // The test only checks that a reply to request 1 exists; the written files show that the
  // conversion ran.
  EXPECT_NE(out.find("\"id\":1"), std::string::npos) << out;
  EXPECT_EQ(cli_test::file_text(dir / "book.csv"), kFirstSheetCsv) << out;
  EXPECT_EQ(cli_test::file_text(dir / "other.csv"), kFirstSheetCsv) << out;
}

TEST(CliSheets, WorkbookAsADocumentInPdf) {
  // Needs the external pdftotext tool to turn the PDF back into text.
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  fs::copy_file(kFixtures / "book.ods", dir / "book.ods");
  auto r = run({"convert", "book.ods", "--to", "pdf"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(pellucora_testing::run_quiet({"pdftotext", (dir / "book.pdf").string(), (dir / "book.txt").string()}), 0);
  const std::string text = cli_test::file_text(dir / "book.txt");
  // A heading per sheet, then the shown texts of its cells.
  for (const char* shown : {"Data", "Second", "Hidden", "Apple", "2024-02-29 08:30:00", "#Div0", "secret"})
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " in:\n" << text;
  // Each sheet's heading must come before its cells' text.
  EXPECT_LT(text.find("Data"), text.find("Apple"));
  EXPECT_LT(text.find("Second"), text.find("secret"));
}

// A workbook becomes a document only as a PDF: the document targets take
// documents, and an XLSB file is of no convertible kind, though the workbook
// reader itself reads it.
TEST(CliSheets, WorkbookTargetsOfferedAndRefused) {
  TempDir dir;
  fs::copy_file(kFixtures / "book.xlsx", dir / "book.xlsx");
  fs::copy_file(kFixtures / "book.xlsb", dir / "data.xlsb");
  struct Case {
    const char* file;
    const char* to;
    const char* message;
  };
  // The offered targets differ by input: an XLSX file is not offered XLSX, while an XLSB file is.
  const Case cases[] = {
      {"book.xlsx", "md", "spreadsheet files cannot be converted to md (this one can go to: pdf, ods, csv, tsv)"},
      {"book.xlsx", "html", "spreadsheet files cannot be converted to html (this one can go to: pdf, ods, csv, tsv)"},
      {"book.xlsx", "docx", "spreadsheet files cannot be converted to docx (this one can go to: pdf, ods, csv, tsv)"},
      {"data.xlsb", "md", "spreadsheet files cannot be converted to md (this one can go to: pdf, xlsx, ods, csv, tsv)"},
  };
  for (const auto& c : cases) {
    auto r = run({"convert", c.file, "--to", c.to}, in(dir));
    EXPECT_EQ(r.code, 1) << c.file << " " << c.to;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  // At most three entries, because the data folder may not be created on a refused run.
  EXPECT_LE(files, 3u);  // the two inputs and the data folder
}

// The binary workbook goes where the other workbooks go.
TEST(CliSheets, BinaryWorkbooksAreOfferedAndConverted) {
  TempDir dir;
  fs::copy_file(kFixtures / "book.xlsb", dir / "data.xlsb");
  auto ops = run({"ops", "data.xlsb"}, in(dir));
  EXPECT_EQ(ops.code, 0) << ops.err;
  // "ops" lists what the file can become; the test expects a CSV named after the sheet among them.
  EXPECT_NE(ops.out.find("sheet.csv"), std::string::npos) << ops.out;
  auto r = run({"convert", "data.xlsb", "--to", "csv"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "data.csv\n");
  EXPECT_EQ(cli_test::file_text(dir / "data.csv"),
            "7,12.34,1.5,2024-01-31,2024-02-29 12:00:00\r\n#Div0,TRUE,inline,Grüße,rich\r\nf-text,-2.25,FALSE,#NA\r\n");
}

namespace {

// Runs `then` once the output's name is reserved, that is once the conversion itself has begun.
void when_reserved(const fs::path& file, const std::function<void()>& then) {
  // 12000 checks at 5 ms each gives up after about 60 seconds.
  for (int i = 0; i < 12000; ++i) {
    // Runs the callback as soon as the file exists, then stops polling.
    if (fs::exists(file)) return then();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << file << " never appeared";
}

}  // namespace

TEST(CliSheets, CtrlCWhileASheetIsLaidOutAsPdfLeavesNothing) {
  // About 900 pages of table: laying them out takes a good while after the name is reserved.
  TempDir dir;
  std::string csv;
  for (int i = 0; i < 30000; ++i) csv += std::to_string(i) + ",name " + std::to_string(i) + ",0.125,some words here\n";
  pellucora_testing::write_file(dir / "long.csv", csv);
  auto o = in(dir);
  // The callback gets the child's process id and sends it SIGINT only after the PDF's name is
  // reserved, so the interrupt lands mid-conversion.
  o.while_running = [&](pid_t pid) { when_reserved(dir / "long.pdf", [&] { ::kill(pid, SIGINT); }); };
  auto r = run({"convert", "long.csv", "--to", "pdf"}, o);
  // 130 is 128 plus SIGINT's number 2, the usual exit status for a process stopped by Ctrl-C.
  EXPECT_EQ(r.code, 130) << r.err;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename() != "long.csv" && e.path().filename() != "data") left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{}) << "no PDF and no partial file";
}

TEST(CliSheets, ASparseSheetIsRefusedAsPdf) {
  // Text in A1 and A40000 only: as a PDF, over a thousand pages of empty boxes.
  TempDir dir;
  // Row 1 holds "top"; the 39998 bare newlines make rows 2 to 39999 empty, so "bottom" lands in
  // row 40000.
  pellucora_testing::write_file(dir / "sparse.csv", "top\n" + std::string(39998, '\n') + "bottom\n");
  auto r = run({"convert", "sparse.csv", "--to", "pdf"}, in(dir));
  EXPECT_EQ(r.code, 1) << r.err;
  // The message gives the page estimate, the row count and the limit, and suggests the formats
  // without a page limit.
  EXPECT_NE(r.err.find("sparse.csv: the sheet sparse would take at least 1213 pages as a PDF (40000 rows), more than "
                       "the limit of 1000; convert it to XLSX, ODS or CSV instead"),
            std::string::npos)
      << r.err;
  // The refusal comes before any output is written, so no PDF is left behind.
  EXPECT_FALSE(fs::exists(dir / "sparse.pdf"));
}
