// What the writers make, judged by the programs people open documents with: LibreOffice and pandoc
// read back the same words in the same order, EPUBCheck accepts the book, unzip finds every package whole.
#include <gtest/gtest.h>

#include "describe.hpp"
#include "docx_fixture.hpp"
#include "odt_fixture.hpp"
#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/documents/read.hpp"
#include "pellucora/documents/write.hpp"
#include "pellucora/testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pellucora_documents;
using pellucora_documents::testing::odt_package;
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

// How often each of a few tags opens in an HTML text.
std::string tag_counts(std::string_view html) {
  std::string out;
  for (const char* tag : {"<h1", "<h2", "<h3", "<ol", "<ul", "<li", "<table"}) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = html.find(tag, at)) != std::string_view::npos; ++at) ++n;
    out += std::string(tag + 1) + "=" + std::to_string(n) + " ";
  }
  return out;
}

std::string pandoc_to(const fs::path& input, const std::string& from, const std::string& to) {
  const fs::path out = input.string() + "." + to;
  if (run_quiet({"pandoc", "-f", from, "-t", to, "--wrap=none", "-o", out.string(), input.string()}) != 0) return {};
  return read_file(out);
}

// Word's headings in another language and its numbered lists: pandoc finds the same headings and
// the same numbered and bullet lists as our reader, and the same words.
TEST(DocumentsPeers, PandocAgreesOnLocalisedHeadingsAndWordNumbering) {
  PELLUCORA_REQUIRE_PROGRAM("pandoc");
  TempDir dir;
  const std::string bytes = pellucora_documents::testing::word_package(
      pellucora_documents::testing::word_paragraph("<w:pStyle w:val=\"berschrift1\"/>", "Einleitung") +
      pellucora_documents::testing::word_paragraph("<w:pStyle w:val=\"Titre2\"/>", "Contexte") +
      pellucora_documents::testing::word_numbered(1, 0, "apple") +
      pellucora_documents::testing::word_numbered(1, 0, "pear") +
      pellucora_documents::testing::word_paragraph("", "Between") +
      pellucora_documents::testing::word_numbered(2, 0, "first step") +
      pellucora_documents::testing::word_numbered(2, 0, "second step") +
      "<w:p><w:r><w:t>Covid</w:t><w:noBreakHyphen/><w:t>19</w:t></w:r></w:p>");
  write_file(dir / "word.docx", bytes);
  auto doc = read_docx(bytes);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(tag_counts(write_html("t", doc->blocks)), tag_counts(pandoc_to(dir / "word.docx", "docx", "html")));
  EXPECT_EQ(words(write_txt(doc->blocks)), words(pandoc_to(dir / "word.docx", "docx", "plain")));
}

// Markdown code fences, setext headings and links: pandoc's CommonMark reader finds the same
// structure and the same words.
TEST(DocumentsPeers, PandocAgreesOnFencesSetextHeadingsAndLinks) {
  PELLUCORA_REQUIRE_PROGRAM("pandoc");
  TempDir dir;
  const std::string md =
      "Install\n=======\n\nRead [the guide](https://example.org/guide \"Guide\") first.\n\n```sh\n"
      "# install the tools\n- not a list\n|a|b|\n```\n\nUsage\n-----\n\n- apple\n- pear\n\n1. first step\n"
      "2. second step\n";
  write_file(dir / "doc.md", md);
  const auto blocks = read_markdown(md).blocks;
  EXPECT_EQ(tag_counts(write_html("t", blocks)), tag_counts(pandoc_to(dir / "doc.md", "commonmark", "html")));
  EXPECT_EQ(words(write_txt(blocks)), words(pandoc_to(dir / "doc.md", "commonmark", "plain")));
}

// Tracked changes read as accepted (pandoc accepts them too), and a footnote leaves its paragraph
// whole, as LibreOffice's text shows it.
TEST(DocumentsPeers, PeersReadTrackedChangesAndFootnotesAsWeDo) {
  PELLUCORA_REQUIRE_PROGRAM("pandoc");
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  TempDir dir;
  auto odt = [](const std::string& body) { return odt_package("<office:styles/>", "", body); };
  const std::string tracked = odt(
      "<text:tracked-changes><text:changed-region text:id=\"ct1\"><text:deletion><office:change-info>"
      "<dc:creator>A</dc:creator><dc:date>2020-01-01T00:00:00</dc:date></office:change-info><text:p>deleted</text:p>"
      "</text:deletion></text:changed-region><text:changed-region text:id=\"ct2\"><text:insertion><office:change-info>"
      "<dc:creator>A</dc:creator><dc:date>2020-01-01T00:00:00</dc:date></office:change-info></text:insertion>"
      "</text:changed-region></text:tracked-changes><text:p>Some text with <text:change text:change-id=\"ct1\"/>"
      "<text:change-start text:change-id=\"ct2\"/>inserted<text:change-end text:change-id=\"ct2\"/> text.</text:p>");
  write_file(dir / "tracked.odt", tracked);
  auto ours = read_odt(tracked);
  ASSERT_TRUE(ours.has_value()) << ours.error();
  EXPECT_EQ(words(write_txt(ours->blocks)), words(pandoc_to(dir / "tracked.odt", "odt", "plain")));

  const std::string noted =
      odt("<text:p>Some text<text:note text:id=\"ftn1\" text:note-class=\"footnote\"><text:note-citation>1"
          "</text:note-citation><text:note-body><text:p>Footnote text</text:p></text:note-body></text:note> with a "
          "footnote.</text:p>");
  write_file(dir / "noted.odt", noted);
  ours = read_odt(noted);
  ASSERT_TRUE(ours.has_value()) << ours.error();
  ASSERT_EQ(
      run_quiet({"soffice", "-env:UserInstallation=file://" + (dir / "profile").string(), "--headless", "--convert-to",
                 "txt:Text (encoded):UTF8", "--outdir", (dir / "txt").string(), (dir / "noted.odt").string()}),
      0);
  std::string theirs = read_file(dir / "txt" / "noted.txt");
  if (theirs.starts_with("\xEF\xBB\xBF")) theirs.erase(0, 3);
  EXPECT_EQ(write_txt(ours->blocks), theirs.substr(0, theirs.find('\n')) + "\r\n");
}

// A numbered list that goes on after bullets keeps its own numbers in what LibreOffice shows of our ODT.
TEST(DocumentsPeers, LibreOfficeShowsOurNumbersAfterBullets) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  TempDir dir;
  const std::vector<DocBlock> lists = {
      DocBlock::list_item(false, {plain("apple")}),      DocBlock::list_item(false, {plain("pear")}),
      DocBlock::list_item(true, {plain("first step")}),  DocBlock::list_item(false, {plain("aside")}),
      DocBlock::list_item(true, {plain("second step")}),
  };
  write_file(dir / "lists.odt", write_odt(lists).value());
  ASSERT_EQ(
      run_quiet({"soffice", "-env:UserInstallation=file://" + (dir / "profile").string(), "--headless", "--convert-to",
                 "txt:Text (encoded):UTF8", "--outdir", (dir / "txt").string(), (dir / "lists.odt").string()}),
      0);
  std::string text = read_file(dir / "txt" / "lists.txt");
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  // LibreOffice writes items as they are shown; ours in plain text must agree on every number.
  std::string ours = write_txt(lists);
  for (std::size_t at; (at = ours.find('\r')) != std::string::npos;) ours.erase(at, 1);
  EXPECT_EQ(words(text), words(ours)) << text;
  EXPECT_NE(text.find("1. first step"), std::string::npos) << text;
  EXPECT_NE(text.find("2. second step"), std::string::npos) << text;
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

// Paragraphs whose text looks like Markdown stay paragraphs in our Markdown: pandoc's CommonMark
// reader and ours find no heading, code, quote, list, table or link in it, and the same words.
TEST(DocumentsPeers, MarkdownOfPlainParagraphsHoldsNoStructure) {
  const auto structure = [](std::string_view html) {
    std::string out;
    for (const char* tag :
         {"<h1", "<h2", "<h3", "<pre", "<code", "<blockquote", "<ol", "<ul", "<li", "<table", "<a ", "<hr", "<p"}) {
      std::size_t n = 0;
      for (std::size_t at = 0; (at = html.find(tag, at)) != std::string_view::npos; ++at) ++n;
      out += std::string(tag + 1) + "=" + std::to_string(n) + " ";
    }
    return out;
  };
  PELLUCORA_REQUIRE_PROGRAM("pandoc");
  TempDir dir;
  std::vector<DocBlock> blocks;
  for (const char* text : {"# ifconfig -a",
                           "    indented four",
                           "> not a quote",
                           "1986. A good year.",
                           "- dash line",
                           "| a | b |",
                           "see [a](b) here",
                           "+ plus",
                           "2) two",
                           "```",
                           "~~~",
                           "---",
                           "====",
                           "\tTabbed",
                           "<!-- draft note -->",
                           "Use <b>bold</b> tags",
                           "<http://example.com>",
                           "<div>Box</div>",
                           "<img src=x onerror=alert(1)>",
                           "Fish &amp; chips &#169; &#x26;",
                           "The <text:p> element"}) {
    blocks.push_back(DocBlock::paragraph({plain(text)}));
  }
  blocks.push_back(DocBlock::paragraph({plain("first\n# second line\n1. third")}));
  blocks.push_back(DocBlock::list_item(false, {plain("- nested?")}));
  const std::string md = write_markdown(blocks);
  write_file(dir / "doc.md", md);
  const auto ours = read_markdown(md).blocks;
  EXPECT_EQ(structure(write_html("t", ours)), structure(write_html("t", blocks))) << md;
  EXPECT_EQ(structure(pandoc_to(dir / "doc.md", "commonmark", "html")), structure(write_html("t", blocks))) << md;
  // The no-break spaces that stand for indenting blanks are not words.
  const auto spaced = [](std::string text) {
    for (std::size_t at = 0; (at = text.find("\xC2\xA0", at)) != std::string::npos;) text.replace(at, 2, " ");
    return text;
  };
  EXPECT_EQ(words(spaced(pandoc_to(dir / "doc.md", "commonmark", "plain"))), words(spaced(write_txt(ours)))) << md;
  // Text that looks like HTML or a character reference reaches the reader as that text, never as
  // live markup.
  const std::string html = pandoc_to(dir / "doc.md", "commonmark", "html");
  for (const char* live : {"<img", "<div", "<b>", "<!--", "<text:p", "&amp; chips", "&#169;"}) {
    EXPECT_EQ(html.find(live), std::string::npos) << live << " in " << html;
  }
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << html;
  EXPECT_NE(html.find("Fish &amp;amp; chips &amp;#169; &amp;#x26;"), std::string::npos) << html;
  // What a reader shows is the text as typed, up to the blanks that would indent a line.
  EXPECT_EQ(runs_text(ours[3].runs), "1986. A good year.");
  EXPECT_EQ(runs_text(ours[6].runs), "see [a](b) here");
}

// List items deeper than any item before them, items under long numbers and emphasis that holds
// only a line break: pandoc's CommonMark reader finds lists nested as ours are, and no code, rule or
// stray mark.
TEST(DocumentsPeers, MarkdownListsAndBreaksMakeNoCodeOrRule) {
  PELLUCORA_REQUIRE_PROGRAM("pandoc");
  const auto item = [](bool ordered, std::uint8_t level, const char* text) {
    DocBlock b = DocBlock::list_item(ordered, {plain(text)});
    b.list_level = level;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<DocBlock> blocks;
    std::string html;  // what pandoc's HTML must hold, spaces and line breaks left out
  };
  std::vector<DocBlock> long_numbers;
  for (int i = 1; i <= 10; ++i) long_numbers.push_back(item(true, 0, i == 10 ? "ten" : "n"));
  long_numbers.push_back(item(false, 1, "child"));
  const std::vector<Case> cases = {
      {"deep items after a paragraph",
       {DocBlock::paragraph({plain("intro")}), item(false, 2, "deep"), item(false, 2, "sibling"),
        item(false, 0, "top")},
       // Two lists, as the source's levels make them and our HTML writes them: run together, a
       // numbered pair of such lists would be counted on from the first.
       "<p>intro</p><ul><li>deep</li><li>sibling</li></ul><ul><li>top</li></ul>"},
      {"a list that starts at level 1 and skips a level",
       {item(true, 1, "a"), item(false, 3, "b"), item(true, 1, "c")},
       "<ol type=\"1\"><li>a<ul><li>b</li></ul></li><li>c</li></ol>"},
      {"an item under a two-digit number", long_numbers, "<li>ten<ul><li>child</li></ul></li></ol>"},
      {"emphasis holding only line breaks",
       {DocBlock::paragraph({plain("above"), TextRun{"\n", true, false}}),
        DocBlock::paragraph({plain("x"), TextRun{"\n", true, false}, plain("y")}),
        DocBlock::paragraph({TextRun{"\n\n", false, true}, plain("z")})},
       "<p>above</p><p>x<br/>y</p>"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "doc.md", write_markdown(c.blocks));
    std::string html = pandoc_to(dir / "doc.md", "commonmark", "html");
    std::erase_if(html, [](char ch) { return ch == '\n' || ch == ' '; });
    std::string want = c.html;
    std::erase(want, ' ');
    for (const char* wrong : {"<pre", "<code", "<hr", "*"}) {
      EXPECT_EQ(html.find(wrong), std::string::npos) << c.name << ": " << wrong << " in " << html;
    }
    EXPECT_NE(html.find(want), std::string::npos) << c.name << ": " << html << "\n" << write_markdown(c.blocks);
  }
}

// Code in list items and indented code, and numbers as typed: pandoc's CommonMark reader finds the
// same headings (none in the code) and list items, and shows the same item numbers.
TEST(DocumentsPeers, PandocAgreesOnCodeInListItemsAndTypedNumbers) {
  PELLUCORA_REQUIRE_PROGRAM("pandoc");
  TempDir dir;
  const std::string md =
      "1. Install:\n\n    ```sh\n    # configure it\n    make\n    ```\n2. Run it\n\nText\n\n    # not a heading\n"
      "    - not an item\n\n3. three\n4. four\n\n# Real heading\n\n1. one\n   - sub\n2. two\n";
  write_file(dir / "doc.md", md);
  const auto blocks = read_markdown(md).blocks;
  const auto counts = [](std::string_view html) {
    std::string out;
    for (const char* tag : {"<h1", "<h2", "<h3", "<li"}) {
      std::size_t n = 0;
      for (std::size_t at = 0; (at = html.find(tag, at)) != std::string_view::npos; ++at) ++n;
      out += std::string(tag + 1) + "=" + std::to_string(n) + " ";
    }
    return out;
  };
  // The numbers at the start of lines, in order.
  const auto numbers = [](std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(at, end - at);
      const std::size_t first = line.find_first_not_of(' ');
      const std::size_t dot = line.find(". ");
      if (first != std::string_view::npos && dot != std::string_view::npos && dot > first &&
          line.substr(first, dot - first).find_first_not_of("0123456789") == std::string_view::npos) {
        out.emplace_back(line.substr(first, dot - first));
      }
      at = end + 1;
    }
    return out;
  };
  EXPECT_EQ(counts(write_html("t", blocks)), counts(pandoc_to(dir / "doc.md", "commonmark", "html")));
  std::string ours = write_txt(blocks);
  std::erase(ours, '\r');
  EXPECT_EQ(numbers(ours), numbers(pandoc_to(dir / "doc.md", "commonmark", "plain")));
  EXPECT_EQ(numbers(ours), (std::vector<std::string>{"1", "2", "3", "4", "1", "2"}));
  // Shown in HTML and EPUB, code lines keep their indent: paragraphs keep their spaces.
  const std::string html = write_html("t", blocks);
  EXPECT_NE(html.find("p,li,td{white-space:pre-wrap}"), std::string::npos);
  EXPECT_NE(html.find("<p># configure it<br/>make</p>"), std::string::npos) << html;
}

// The numbers of numbered lines in a text as LibreOffice and our text writer write them: the
// marker (digits, letters or roman numerals and ".") at the start of each line, blanks before it
// left out.
std::vector<std::string> line_markers(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    const std::size_t dot = line.find(". ");
    if (dot == std::string_view::npos || dot == 0 || dot > 6) continue;
    const std::string_view marker = line.substr(0, dot);
    if (marker.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
        std::string_view::npos) {
      out.emplace_back(marker);
    }
  }
  return out;
}

// Word's numbering as LibreOffice counts it: the same definition continued through another
// numbering and across paragraphs and numbering 0, deeper levels apart, roman numerals; what our
// reader makes of the DOCX and the ODT it writes show the same numbers as LibreOffice shows.
TEST(DocumentsPeers, LibreOfficeCountsWordListsAsWeDo) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  TempDir dir;
  using pellucora_documents::testing::word_numbered;
  using pellucora_documents::testing::word_paragraph;
  const std::string bytes = pellucora_documents::testing::word_package(
      word_numbered(2, 0, "first") + word_numbered(2, 0, "second") + word_paragraph("", "Between") +
      word_numbered(3, 0, "third") + word_numbered(2, 1, "detail") + word_numbered(0, 0, "out") +
      word_numbered(2, 0, "fourth") + word_numbered(4, 0, "roman one") + word_numbered(4, 0, "roman two") +
      word_numbered(2, 0, "fifth"));
  write_file(dir / "word.docx", bytes);
  auto doc = read_docx(bytes);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  write_file(dir / "ours.odt", write_odt(doc->blocks).value());
  ASSERT_EQ(run_quiet({"soffice", "-env:UserInstallation=file://" + (dir / "profile").string(), "--headless",
                       "--convert-to", "txt:Text (encoded):UTF8", "--outdir", (dir / "txt").string(),
                       (dir / "word.docx").string(), (dir / "ours.odt").string()}),
            0);
  const auto theirs = line_markers(read_file(dir / "txt" / "word.txt"));
  EXPECT_EQ(theirs, (std::vector<std::string>{"1", "2", "3", "4", "i", "ii", "5"}));
  std::string ours = write_txt(doc->blocks);
  std::erase(ours, '\r');
  EXPECT_EQ(line_markers(ours), theirs);
  EXPECT_EQ(line_markers(read_file(dir / "txt" / "ours.txt")), theirs);
}

// Characters beyond U+FFFF in an RTF that LibreOffice saves ("\uc0 \u55357\uc1 \u56832\'3f") read
// back whole, as the characters the text held.
TEST(DocumentsPeers, RtfSavedByLibreOfficeKeepsCharactersBeyondTheBasicPlane) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  TempDir dir;
  const std::string text = "Smile \xF0\x9F\x98\x80 and \xF0\x9D\x84\x9E.";
  write_file(dir / "emoji.txt", text + "\n");
  ASSERT_EQ(run_quiet({"soffice", "-env:UserInstallation=file://" + (dir / "profile").string(), "--headless",
                       "--convert-to", "rtf", "--outdir", (dir / "rtf").string(), (dir / "emoji.txt").string()}),
            0);
  const std::string rtf = read_file(dir / "rtf" / "emoji.rtf");
  const Document doc = read_rtf(rtf);
  ASSERT_EQ(doc.blocks.size(), 1u) << rtf;
  EXPECT_EQ(runs_text(doc.blocks[0].runs), text);
}

// A DOCX that LibreOffice writes from a document with a custom heading style (an outline level,
// bold and large) and a bold paragraph style: the heading is a heading, and the paragraph's bold,
// set only in its style, is read.
TEST(DocumentsPeers, DocxFromLibreOfficeKeepsWhatItsStylesSay) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  TempDir dir;
  write_file(dir / "styled.fodt",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document "
             "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
             "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
             "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
             "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" office:version=\"1.2\" "
             "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:styles>"
             "<style:style style:name=\"Kapitel\" style:family=\"paragraph\" style:default-outline-level=\"1\">"
             "<style:text-properties fo:font-size=\"18pt\" fo:font-weight=\"bold\"/></style:style>"
             "<style:style style:name=\"Fett\" style:family=\"paragraph\"><style:text-properties "
             "fo:font-weight=\"bold\"/></style:style></office:styles><office:body><office:text>"
             "<text:h text:style-name=\"Kapitel\" text:outline-level=\"1\">Custom heading</text:h>"
             "<text:p text:style-name=\"Fett\">Bold by its style</text:p><text:p>Plain</text:p>"
             "</office:text></office:body></office:document>");
  ASSERT_EQ(run_quiet({"soffice", "-env:UserInstallation=file://" + (dir / "profile").string(), "--headless",
                       "--convert-to", "docx", "--outdir", (dir / "docx").string(), (dir / "styled.fodt").string()}),
            0);
  auto doc = read_docx(read_file(dir / "docx" / "styled.docx"));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(pellucora_documents::testing::describe(doc->blocks),
            "H1 Custom heading\nP **Bold by its style**\nP Plain\n");
}

// A right-to-left direction that LibreOffice writes into a DOCX's styles (its default paragraph
// style and a style of its own), not into the paragraphs: both paragraphs read as right to left,
// though they start with a Latin word.
TEST(DocumentsPeers, DocxFromLibreOfficeTakesItsDirectionFromTheStyles) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  TempDir dir;
  write_file(dir / "rtl.fodt",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document "
             "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
             "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
             "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\" "
             "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:styles>"
             "<style:default-style style:family=\"paragraph\"><style:paragraph-properties "
             "style:writing-mode=\"rl-tb\"/></style:default-style><style:style style:name=\"Arabic\" "
             "style:family=\"paragraph\"><style:paragraph-properties style:writing-mode=\"rl-tb\"/></style:style>"
             "</office:styles><office:body><office:text><text:p text:style-name=\"Arabic\">Wikipedia "
             "\xD9\x87\xD9\x8A \xD9\x85\xD9\x88\xD8\xB3\xD9\x88\xD8\xB9\xD8\xA9.</text:p><text:p>Wikipedia "
             "\xD9\x87\xD9\x8A.</text:p></office:text></office:body></office:document>");
  ASSERT_EQ(run_quiet({"soffice", "-env:UserInstallation=file://" + (dir / "profile").string(), "--headless",
                       "--convert-to", "docx", "--outdir", (dir / "docx").string(), (dir / "rtl.fodt").string()}),
            0);
  auto doc = read_docx(read_file(dir / "docx" / "rtl.docx"));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_EQ(doc->blocks.size(), 2u);
  for (const auto& b : doc->blocks) EXPECT_EQ(b.direction, TextDirection::RightToLeft) << runs_text(b.runs);
}

// Underlined text in the ODT and DOCX we write: LibreOffice shows it underlined (its HTML has <u>).
TEST(DocumentsPeers, LibreOfficeShowsOurUnderline) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  TempDir dir;
  TextRun under = plain("underlined");
  under.underline = true;
  const std::vector<DocBlock> blocks = {DocBlock::paragraph({plain("Some "), under, plain(" text.")})};
  write_file(dir / "u_odt.odt", write_odt(blocks).value());
  write_file(dir / "u_docx.docx", write_docx(blocks).value());
  ASSERT_EQ(run_quiet({"soffice", "-env:UserInstallation=file://" + (dir / "profile").string(), "--headless",
                       "--convert-to", "html", "--outdir", (dir / "html").string(), (dir / "u_odt.odt").string(),
                       (dir / "u_docx.docx").string()}),
            0);
  for (const char* name : {"u_odt", "u_docx"}) {
    const std::string html = read_file(dir / "html" / (std::string(name) + ".html"));
    EXPECT_NE(html.find("<u>underlined</u>"), std::string::npos) << name << ":\n" << html;
  }
}
