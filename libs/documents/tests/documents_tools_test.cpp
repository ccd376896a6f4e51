// What the writers make, judged by the programs people open documents with: LibreOffice and pandoc
// read back the same words in the same order, EPUBCheck accepts the book, unzip finds every package whole.
#include <gtest/gtest.h>

#include "pellucora/documents/read.hpp"
#include "pellucora/documents/write.hpp"
#include "pellucora/testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pellucora_documents;
using pellucora_testing::read_file;
using pellucora_testing::run_quiet;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

TextRun plain(std::string t) { return {std::move(t), false, false}; }

// Unordered lists only: numbered markers are text in some formats and not in others.
const std::vector<DocBlock> kDocument = {
    DocBlock::heading(1, {plain("Quarterly report")}),
    DocBlock::paragraph({plain("Sales rose "),
                         {"sharply", true, false},
                         plain(" in "),
                         {"March", false, true},
                         plain(" & April <2024> \"quoted\" it's")}),
    DocBlock::list_item(false, {plain("first point")}),
    DocBlock::list_item(false, {plain("second point")}),
    DocBlock::paragraph({plain("line one\nline two\ttabbed")}),
    DocBlock::table({{{plain("Name")}, {plain("Value")}}, {{plain("Alpha")}, {plain("42")}}}),
    DocBlock::heading(2, {plain("Café ünïcode ελληνικά")}),
    DocBlock::paragraph({plain("Ends here.")}),
};

// Words: runs of letters and digits (any non-ASCII character counts as a letter); list bullets are not words.
std::vector<std::string> words(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // LibreOffice's byte order mark
  std::vector<std::string> out;
  std::string w;
  auto flush = [&] {
    if (!w.empty() && w != "\xE2\x80\xA2") out.push_back(w);
    w.clear();
  };
  for (unsigned char c : text) {
    if (std::isalnum(c) || c >= 0x80) {
      w += static_cast<char>(c);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

const std::vector<std::string>& expected_words() {
  static const auto w = words(write_txt(kDocument));
  return w;
}

TEST(DocumentsPeers, LibreOfficeReadsOurDocxOdtRtfAndHtml) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  TempDir dir;
  write_file(dir / "from_docx.docx", write_docx(kDocument).value());
  write_file(dir / "from_odt.odt", write_odt(kDocument).value());
  write_file(dir / "from_rtf.rtf", write_rtf(kDocument));
  write_file(dir / "from_html.html", write_html("Report", kDocument));
  ASSERT_EQ(
      run_quiet({"soffice", "-env:UserInstallation=file://" + (dir / "profile").string(), "--headless", "--convert-to",
                 "txt:Text (encoded):UTF8", "--outdir", (dir / "txt").string(), (dir / "from_docx.docx").string(),
                 (dir / "from_odt.odt").string(), (dir / "from_rtf.rtf").string(), (dir / "from_html.html").string()}),
      0);
  for (const char* name : {"from_docx", "from_odt", "from_rtf", "from_html"}) {
    const fs::path txt = dir / "txt" / (std::string(name) + ".txt");
    ASSERT_TRUE(fs::exists(txt)) << name;
    EXPECT_EQ(words(read_file(txt)), expected_words()) << name << ":\n" << read_file(txt);
  }
}

// Numbered and bulleted lists in our ODT: LibreOffice shows the numbers, and
// the same lists saved again by LibreOffice, in its own list styles, read
// back with their kinds.
TEST(DocumentsPeers, OdtListsKeepTheirKindThroughLibreOffice) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  TempDir dir;
  const std::vector<DocBlock> lists = {
      DocBlock::list_item(true, {plain("step one")}), DocBlock::list_item(true, {plain("step two")}),
      DocBlock::paragraph({plain("between")}),       DocBlock::list_item(false, {plain("point")}),
  };
  write_file(dir / "lists.odt", write_odt(lists).value());
  const std::string profile = "-env:UserInstallation=file://" + (dir / "profile").string();
  ASSERT_EQ(run_quiet({"soffice", profile, "--headless", "--convert-to", "txt:Text (encoded):UTF8", "--outdir",
                       (dir / "txt").string(), (dir / "lists.odt").string()}),
            0);
  const std::string text = read_file(dir / "txt" / "lists.txt");
  EXPECT_NE(text.find("1. step one"), std::string::npos) << text;
  EXPECT_NE(text.find("2. step two"), std::string::npos) << text;
  EXPECT_EQ(text.find("1. point"), std::string::npos) << text;
  ASSERT_EQ(run_quiet({"soffice", profile, "--headless", "--convert-to", "odt:writer8", "--outdir",
                       (dir / "again").string(), (dir / "lists.odt").string()}),
            0);
  auto back = read_document(dir / "again" / "lists.odt", "odt");
  ASSERT_TRUE(back.has_value()) << back.error();
  std::vector<std::pair<BlockKind, bool>> kinds;
  for (const auto& b : back->blocks) kinds.emplace_back(b.kind, b.ordered);
  EXPECT_EQ(kinds, (std::vector<std::pair<BlockKind, bool>>{{BlockKind::ListItem, true},
                                                            {BlockKind::ListItem, true},
                                                            {BlockKind::Paragraph, false},
                                                            {BlockKind::ListItem, false}}));
}

// Indentation and runs of spaces in our ODT survive LibreOffice's reading.
TEST(DocumentsPeers, LibreOfficeKeepsTheSpacesOfOurOdt) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  TempDir dir;
  const std::vector<DocBlock> blocks = {
      DocBlock::paragraph({plain("    indented by four")}),
      DocBlock::paragraph({plain("a   three"), {"  bold", true, false}, plain(" end")}),
  };
  write_file(dir / "spaces.odt", write_odt(blocks).value());
  ASSERT_EQ(
      run_quiet({"soffice", "-env:UserInstallation=file://" + (dir / "profile").string(), "--headless", "--convert-to",
                 "txt:Text (encoded):UTF8", "--outdir", (dir / "txt").string(), (dir / "spaces.odt").string()}),
      0);
  std::string text = read_file(dir / "txt" / "spaces.txt");
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  EXPECT_EQ(text, "    indented by four\na   three  bold end\n");
}

TEST(DocumentsPeers, PandocReadsOurDocxEpubAndMarkdown) {
  PELLUCORA_REQUIRE_PROGRAM("pandoc");
  TempDir dir;
  write_file(dir / "doc.docx", write_docx(kDocument).value());
  write_file(dir / "doc.epub", write_epub("Report", kDocument).value());
  write_file(dir / "doc.md", write_markdown(kDocument));
  for (const char* name : {"doc.docx", "doc.epub", "doc.md"}) {
    const fs::path out = dir / (std::string(name) + ".txt");
    // Markdown is read without pandoc's typographic quotes, which would change the words' characters.
    const std::string from =
        std::string(name) == "doc.md" ? "markdown-smart" : fs::path(name).extension().string().substr(1);
    ASSERT_EQ(run_quiet({"pandoc", "-f", from, "-t", "plain", "-o", out.string(), (dir / name).string()}), 0) << name;
    EXPECT_EQ(words(read_file(out)), expected_words()) << name << ":\n" << read_file(out);
  }
}

TEST(DocumentsPeers, EpubCheckAcceptsOurBook) {
  PELLUCORA_REQUIRE_PROGRAM("java");
  const fs::path jar = "/usr/share/java/epubcheck.jar";
  if (!fs::exists(jar)) GTEST_SKIP() << "SKIPPED: `epubcheck` is not installed (run scripts/setup.sh)";
  TempDir dir;
  write_file(dir / "book.epub", write_epub("A <book> & more", kDocument).value());
  write_file(dir / "empty.epub", write_epub("", {}).value());
  EXPECT_EQ(run_quiet({"java", "-jar", jar.string(), (dir / "book.epub").string()}), 0);
  EXPECT_EQ(run_quiet({"java", "-jar", jar.string(), (dir / "empty.epub").string()}), 0);
}

TEST(DocumentsPeers, UnzipFindsEveryPackageWhole) {
  PELLUCORA_REQUIRE_PROGRAM("unzip");
  TempDir dir;
  write_file(dir / "a.docx", write_docx(kDocument).value());
  write_file(dir / "a.odt", write_odt(kDocument).value());
  write_file(dir / "a.epub", write_epub("t", kDocument).value());
  for (const char* name : {"a.docx", "a.odt", "a.epub"}) {
    EXPECT_EQ(run_quiet({"unzip", "-tq", (dir / name).string()}), 0) << name;
  }
}

}  // namespace
