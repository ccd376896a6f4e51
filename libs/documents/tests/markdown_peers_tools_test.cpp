// Our Markdown judged by pandoc: its GFM reader finds every cell of our tables where pandoc's own
// reading of the source file has it, its CommonMark reader finds our lists as our HTML writes
// them, and our Markdown reader finds in CommonMark text what pandoc finds.
#include <gtest/gtest.h>

#include <regex>

#include "docx_fixture.hpp"
#include "odt_fixture.hpp"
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

std::string pandoc_to(const fs::path& input, const std::string& from, const std::string& to) {
  const fs::path out = input.string() + "." + to;
  if (run_quiet({"pandoc", "-f", from, "-t", to, "--wrap=none", "-o", out.string(), input.string()}) != 0) return {};
  return read_file(out);
}

// The text of an HTML fragment: tags left out, blanks collapsed, character references of the
// few kinds pandoc writes decoded.
std::string text_of(std::string html) {
  html = std::regex_replace(html, std::regex("<[^>]*>"), " ");
  for (const auto& [ref, ch] : {std::pair{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}}) {
    for (std::size_t at = 0; (at = html.find(ref, at)) != std::string::npos; ++at) html.replace(at, strlen(ref), ch);
  }
  std::string out;
  for (char c : html) {
    if (c == ' ' || c == '\n' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

using Grid = std::vector<std::vector<std::string>>;

// The cells of an HTML page's tables, row by row, as a grid: a cell spanning columns or rows stands
// once, with an empty cell for each place it covers; each row ends at its last cell with text.
Grid grid_of(const std::string& html) {
  Grid out;
  std::vector<int> down;  // per column, the rows still covered by a cell above
  const std::regex row_re("<tr[^>]*>([\\s\\S]*?)</tr>");
  const std::regex cell_re("<t[dh]([^>]*)>([\\s\\S]*?)</t[dh]>");
  const std::regex colspan_re("colspan=\"([0-9]+)\""), rowspan_re("rowspan=\"([0-9]+)\"");
  for (auto r = std::sregex_iterator(html.begin(), html.end(), row_re); r != std::sregex_iterator(); ++r) {
    std::vector<std::string> row;
    std::size_t col = 0;
    const auto covered = [&] {
      while (col < down.size() && down[col] > 0) {
        row.emplace_back();
        --down[col++];
      }
    };
    const std::string inner = (*r)[1];
    for (auto c = std::sregex_iterator(inner.begin(), inner.end(), cell_re); c != std::sregex_iterator(); ++c) {
      covered();
      const std::string attributes = (*c)[1];
      std::smatch m;
      const int cols = std::regex_search(attributes, m, colspan_re) ? std::stoi(m[1]) : 1;
      const int rows = std::regex_search(attributes, m, rowspan_re) ? std::stoi(m[1]) : 1;
      for (int k = 0; k < cols; ++k) {
        row.push_back(k == 0 ? text_of((*c)[2]) : std::string());
        if (down.size() <= col) down.resize(col + 1, 0);
        down[col++] = rows - 1;
      }
    }
    covered();
    while (!row.empty() && row.back().empty()) row.pop_back();
    out.push_back(std::move(row));
  }
  return out;
}

std::string show(const Grid& grid) {
  std::string out;
  for (const auto& row : grid) {
    for (const auto& cell : row) out += "[" + cell + "]";
    out += "\n";
  }
  return out;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  for (unsigned char c : text + " ") {
    if (std::isalnum(c) || c >= 0x80) {
      w += static_cast<char>(c);
    } else if (!w.empty()) {
      out.push_back(std::exchange(w, {}));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Tables whose first row is a title over three columns, with cells merged across columns and rows
// and rows that leave columns out: pandoc's GFM reader finds in our Markdown every cell, in the
// column where pandoc's reading of the source has it.
TEST(MarkdownPeersTools, GfmFindsEveryCellOfOurTables) {
  PELLUCORA_REQUIRE_PROGRAM("pandoc");
  TempDir dir;
  const auto tc = [](const std::string& pr, const std::string& text) {
    return "<w:tc><w:tcPr><w:tcW w:w=\"2000\" w:type=\"dxa\"/>" + pr + "</w:tcPr><w:p><w:r><w:t>" + text +
           "</w:t></w:r></w:p></w:tc>";
  };
  const std::string docx = pellucora_documents::testing::word_package(
      "<w:tbl><w:tblPr><w:tblW w:w=\"6000\" w:type=\"dxa\"/></w:tblPr><w:tblGrid><w:gridCol w:w=\"2000\"/>"
      "<w:gridCol w:w=\"2000\"/><w:gridCol w:w=\"2000\"/></w:tblGrid><w:tr>" +
      tc("<w:gridSpan w:val=\"3\"/>", "Header") + "</w:tr><w:tr>" + tc("", "alpha") + tc("", "beta") + tc("", "gamma") +
      "</w:tr><w:tr>" + tc("", "delta") + tc("<w:gridSpan w:val=\"2\"/>", "epsilon") + "</w:tr><w:tr>" +
      tc("<w:vMerge w:val=\"restart\"/>", "zeta") + tc("", "eta") + tc("", "theta") + "</w:tr><w:tr>" +
      tc("<w:vMerge/>", "") + tc("", "iota") + tc("", "kappa") +
      "</w:tr></w:tbl><w:p><w:r><w:t>after</w:t></w:r></w:p>");
  const auto cell = [](const std::string& attributes, const std::string& text) {
    return "<table:table-cell office:value-type=\"string\"" + attributes + "><text:p>" + text +
           "</text:p></table:table-cell>";
  };
  const std::string odt = pellucora_documents::testing::odt_package(
      "", "",
      "<table:table table:name=\"T\"><table:table-column table:number-columns-repeated=\"3\"/><table:table-row>" +
          cell(" table:number-columns-spanned=\"3\" table:number-rows-spanned=\"1\"", "Header") +
          "<table:covered-table-cell/><table:covered-table-cell/></table:table-row><table:table-row>" +
          cell("", "alpha") + cell("", "beta") + cell("", "gamma") + "</table:table-row><table:table-row>" +
          cell("", "delta") + cell(" table:number-columns-spanned=\"2\" table:number-rows-spanned=\"1\"", "epsilon") +
          "<table:covered-table-cell/></table:table-row></table:table><text:p>after</text:p>");
  for (const auto& [name, bytes] : {std::pair{"merged.docx", docx}, {"merged.odt", odt}}) {
    SCOPED_TRACE(name);
    const fs::path source = dir / name;
    write_file(source, bytes);
    const std::string format = source.extension().string().substr(1);
    const auto doc = read_document(source, format);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    const fs::path md = dir / (std::string(name) + ".md");
    write_file(md, write_markdown(doc->blocks));
    const Grid ours = grid_of(pandoc_to(md, "gfm", "html"));
    const Grid theirs = grid_of(pandoc_to(source, format, "html"));
    EXPECT_EQ(show(ours), show(theirs)) << read_file(md);
    EXPECT_GE(ours.size(), 3u);
  }

  // An RTF table whose first row holds one cell over the three of the next: pandoc's reading of
  // our Markdown holds every word pandoc reads in the file.
  const std::string rtf =
      "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}\\trowd\\cellx6000\\pard\\intbl Header\\cell\\row"
      "\\trowd\\cellx2000\\cellx4000\\cellx6000\\pard\\intbl alpha\\cell beta\\cell gamma\\cell\\row"
      "\\pard after\\par}";
  write_file(dir / "short.rtf", rtf);
  write_file(dir / "short.md", write_markdown(read_rtf(rtf).blocks));
  EXPECT_EQ(words(pandoc_to(dir / "short.md", "gfm", "plain")), words(pandoc_to(dir / "short.rtf", "rtf", "plain")))
      << read_file(dir / "short.md");
}

namespace {

// The lists of an HTML page: each list with its start number, each item with its text before any
// list inside it.
std::string list_outline(const std::string& html) {
  std::string out;
  const std::regex tag_re("<(/?)(ol|ul|li)\\b([^>]*)>");
  const std::regex start_re("start=\"([0-9]+)\"");
  auto at = html.cbegin();
  for (auto t = std::sregex_iterator(html.begin(), html.end(), tag_re); t != std::sregex_iterator(); ++t) {
    const std::string between = text_of(std::string(at, html.cbegin() + t->position()));
    if (!between.empty()) out += "'" + between + "' ";
    at = html.cbegin() + t->position() + t->length();
    const std::string closing = (*t)[1], tag = (*t)[2], attributes = (*t)[3];
    if (!closing.empty()) {
      out += "/" + tag + " ";
      continue;
    }
    out += tag;
    std::smatch m;
    if (tag == "ol") out += "@" + (std::regex_search(attributes, m, start_re) ? std::string(m[1]) : "1");
    out += " ";
  }
  return out;
}

TextRun plain(std::string t) { return {std::move(t), false, false}; }

DocBlock item(bool ordered, std::uint8_t level, const char* text, std::uint32_t number = 0, bool starts = false) {
  DocBlock b = DocBlock::list_item(ordered, {plain(text)});
  b.list_level = level;
  b.number = number;
  b.list_start = starts;
  return b;
}

}  // namespace

// Lists that follow each other, a nested list starting at 7 and an empty nested item: pandoc's
// CommonMark reader finds in our Markdown the lists, numbers and items our HTML writes.
TEST(MarkdownPeersTools, CommonMarkFindsOurListsAsWritten) {
  PELLUCORA_REQUIRE_PROGRAM("pandoc");
  struct Case {
    const char* name;
    std::vector<DocBlock> blocks;
  };
  const std::vector<Case> cases = {
      {"two numbered lists", {item(true, 0, "A"), item(true, 0, "B"), item(true, 0, "C", 1, true), item(true, 0, "D")}},
      {"three numbered lists",
       {item(true, 0, "A"), item(true, 0, "B", 1, true), item(true, 0, "C", 1, true), item(true, 0, "D")}},
      {"numbers with a gap", {item(true, 0, "A", 3), item(true, 0, "B", 4), item(true, 0, "C", 9)}},
      {"nested from 7", {item(true, 0, "First"), item(true, 0, "Second"), item(true, 1, "Third", 7)}},
      {"nested from 0", {item(false, 0, "First"), item(true, 1, "zero", 0, true), item(true, 1, "one", 1)}},
      {"empty nested item", {item(false, 0, "Second"), item(false, 1, ""), item(false, 0, "Third")}},
      {"two nested lists",
       {item(false, 0, "top"), item(true, 1, "a"), item(true, 1, "b", 1, true), item(false, 0, "next")}},
      {"lists parted by empty paragraphs",
       {item(true, 0, "A"), DocBlock::paragraph(), DocBlock::paragraph(), item(true, 0, "B", 1, true)}},
      {"lists of different source levels at one depth",
       {item(true, 1, "a", 1, true), item(true, 1, "b", 2), item(true, 0, "c", 5, true), item(true, 0, "d", 6)}},
      {"bullets of a deeper source level, then bullets",
       {item(false, 2, "deep"), item(false, 0, "top", 0, true), item(true, 0, "five", 5, true)}},
      {"a shallower list after a deeper one under one item",
       {item(false, 0, "top"), item(true, 2, "a", 1, true), item(true, 1, "b", 5, true)}},
      {"lists around a paragraph",
       {item(true, 0, "A"), DocBlock::paragraph({plain("between")}), item(true, 0, "B", 1, true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "doc.md", write_markdown(c.blocks));
    const std::string ours = write_html("t", c.blocks);
    EXPECT_EQ(list_outline(pandoc_to(dir / "doc.md", "commonmark", "html")),
              list_outline(ours.substr(ours.find("<body>"))))
        << read_file(dir / "doc.md");
  }
}

// Word's lists as pandoc's DOCX reader finds them, read back from our Markdown by its CommonMark
// reader: two bullet lists of two numberings in a row stay two lists, an outer list goes on after a
// nested list of another numbering, and paragraphs of a list style without a numbering (an empty
// one last) are paragraphs.
TEST(MarkdownPeersTools, CommonMarkFindsWordsListsInOurMarkdown) {
  PELLUCORA_REQUIRE_PROGRAM("pandoc");
  using pellucora_documents::testing::word_numbered;
  using pellucora_documents::testing::word_paragraph;
  const auto level = [](int ilvl, const char* format, const char* text) {
    return "<w:lvl w:ilvl=\"" + std::to_string(ilvl) + "\"><w:start w:val=\"1\"/><w:numFmt w:val=\"" + format +
           "\"/><w:lvlText w:val=\"" + text + "\"/></w:lvl>";
  };
  std::string numbering;
  for (int id : {1, 2, 3}) {
    numbering += "<w:abstractNum w:abstractNumId=\"" + std::to_string(id) + "\">" +
                 (id == 1 ? level(0, "decimal", "%1.") + level(1, "decimal", "%2.")
                          : level(0, "bullet", "\xE2\x80\xA2") + level(1, "bullet", "o")) +
                 "</w:abstractNum>";
  }
  for (int id : {1, 2, 3}) {
    numbering +=
        "<w:num w:numId=\"" + std::to_string(id) + "\"><w:abstractNumId w:val=\"" + std::to_string(id) + "\"/></w:num>";
  }
  const std::string list_paragraph = "<w:pStyle w:val=\"Listenabsatz\"/>";
  const std::string body = word_paragraph("", "intro") + word_numbered(2, 0, "dot a") + word_numbered(2, 0, "dot b") +
                           word_numbered(3, 0, "other dot") + word_paragraph("", "mid") + word_numbered(1, 0, "one") +
                           word_numbered(2, 1, "inner dot") + word_numbered(1, 0, "two") +
                           word_numbered(1, 1, "two-a") + word_numbered(3, 1, "inner other") +
                           word_numbered(1, 0, "three") + word_paragraph(list_paragraph, "styled") +
                           word_paragraph(list_paragraph, "");
  const std::string styles = pellucora_documents::testing::word_style("Listenabsatz", "List Paragraph", "");
  TempDir dir;
  const std::string bytes = pellucora_documents::testing::word_package_with(body, styles, numbering);
  write_file(dir / "word.docx", bytes);
  auto doc = read_docx(bytes);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  write_file(dir / "ours.md", write_markdown(doc->blocks));
  const std::string theirs = list_outline(pandoc_to(dir / "word.docx", "docx", "html"));
  EXPECT_EQ(theirs,
            "'intro' ul li 'dot a' /li li 'dot b' /li /ul ul li 'other dot' /li /ul 'mid' ol@1 li 'one' ul li "
            "'inner dot' /li /ul /li li 'two' ol@1 li 'two-a' /li /ol ul li 'inner other' /li /ul /li li 'three' "
            "/li /ol ");
  EXPECT_EQ(list_outline(pandoc_to(dir / "ours.md", "commonmark", "html")), theirs) << read_file(dir / "ours.md");
}

// An ODT item's later paragraphs stay inside the item in our Markdown: pandoc's CommonMark reader
// finds in it the lists and items its ODT reader finds in the source, the numbers going on after
// them. A list's header, which LibreOffice shows without a label, stays in the item around its
// list (pandoc's ODT reader makes it an item).
TEST(MarkdownPeersTools, CommonMarkKeepsAnItemsLaterParagraphsInIt) {
  PELLUCORA_REQUIRE_PROGRAM("pandoc");
  const std::string automatic =
      "<text:list-style style:name=\"N\"><text:list-level-style-number text:level=\"1\" style:num-format=\"1\" "
      "style:num-suffix=\".\"/><text:list-level-style-bullet text:level=\"2\" text:bullet-char=\"-\"/>"
      "</text:list-style>";
  const auto item = [](const std::string& paragraphs) { return "<text:list-item>" + paragraphs + "</text:list-item>"; };
  const auto p = [](const std::string& text) { return "<text:p>" + text + "</text:p>"; };
  const auto body = [&](const std::string& header) {
    return "<text:list text:style-name=\"N\">" + item(p("one")) + item(p("two a") + p("two b")) +
           item(p("three") + "<text:list>" + header + item(p("inner")) + "</text:list>" + p("three again")) +
           item(p("four")) + "</text:list>";
  };
  TempDir dir;
  for (const bool header : {false, true}) {
    SCOPED_TRACE(header);
    const std::string bytes = pellucora_documents::testing::odt_package(
        "", automatic, body(header ? "<text:list-header>" + p("inner head") + "</text:list-header>" : ""));
    write_file(dir / "source.odt", bytes);
    auto doc = read_odt(bytes);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    write_file(dir / "ours.md", write_markdown(doc->blocks));
    const std::string ours = list_outline(pandoc_to(dir / "ours.md", "commonmark", "html"));
    if (header) {
      EXPECT_EQ(ours,
                "ol@1 li 'one' /li li 'two a two b' /li li 'three inner head' ul li 'inner' /li /ul 'three again' /li "
                "li 'four' /li /ol ")
          << read_file(dir / "ours.md");
    } else {
      const std::string theirs = list_outline(pandoc_to(dir / "source.odt", "odt", "html"));
      EXPECT_EQ(theirs,
                "ol@1 li 'one' /li li 'two a two b' /li li 'three' ul li 'inner' /li /ul 'three again' /li li 'four' "
                "/li /ol ");
      EXPECT_EQ(ours, theirs) << read_file(dir / "ours.md");
    }
  }
  // An empty later paragraph, then an empty paragraph after the list: the next list is another one.
  const std::string bullets =
      "<text:list-style style:name=\"B\"><text:list-level-style-bullet text:level=\"1\" "
      "text:bullet-char=\"\xE2\x80\xA2\"/></text:list-style>";
  const std::string two_lists = "<text:list text:style-name=\"B\">" + item(p("a")) + item(p("b") + "<text:p/>") +
                                "</text:list><text:p/><text:list text:style-name=\"B\">" + item(p("c")) +
                                "</text:list>";
  write_file(dir / "source.odt", pellucora_documents::testing::odt_package("", bullets, two_lists));
  auto doc = read_odt(read_file(dir / "source.odt"));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  write_file(dir / "ours.md", write_markdown(doc->blocks));
  const std::string theirs = list_outline(pandoc_to(dir / "source.odt", "odt", "html"));
  EXPECT_EQ(theirs, "ul li 'a' /li li 'b' /li /ul ul li 'c' /li /ul ");
  EXPECT_EQ(list_outline(pandoc_to(dir / "ours.md", "commonmark", "html")), theirs) << read_file(dir / "ours.md");
}

// Character references, numbers that may not start a list inside a paragraph, an empty item and a
// number of ten digits: our reader finds the paragraphs, lists and words that pandoc's CommonMark
// reader finds.
TEST(MarkdownPeersTools, OurReaderFindsWhatPandocFinds) {
  PELLUCORA_REQUIRE_PROGRAM("pandoc");
  const char* texts[] = {
      "Fish &amp; chips &copy; 2024, &#169;, &#x41;BC, a&nbsp;b &ngE; &DifferentialD; &#0; &bogus; &amp\n",
      "In the year\n1984. It was cold.\n",
      "Intro\n1. one\n2. two\n",
      "- Second\n   7. Third\n",
      "- a\nlazy\n- b\n",
      "1234567890. ten digits\n\n123456789. nine digits\n",
      "1. one\n1) two\n\n- x\n* y\n",
      "Intro\n-\n\nmore\n",
      "- a\n5. b\n",
      "1. a\n- b\n7) c\n",
      "- a\n  5. b\n",
      "1.\ttext\n2.\tmore\n",
      "-\tbullet\n\t- inner\n",
      "Intro\n2.\ttwo\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    TempDir dir;
    write_file(dir / "in.md", text);
    const std::string theirs = pandoc_to(dir / "in.md", "commonmark", "html");
    const std::string ours = write_html("t", read_markdown(text).blocks);
    const std::string body = ours.substr(ours.find("<body>"));
    EXPECT_EQ(list_outline(body), list_outline(theirs));
    EXPECT_EQ(words(text_of(body)), words(text_of(theirs)));
    for (const char* tag : {"<p>", "<h1", "<h2", "<li"}) {
      const auto count = [&](const std::string& html) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = html.find(tag, at)) != std::string::npos; ++at) ++n;
        return n;
      };
      // Pandoc puts the text of a list item in a paragraph only when the list is loose.
      if (std::string(tag) != "<p>" || theirs.find("<li>\n<p>") == std::string::npos) {
        EXPECT_EQ(count(body), count(theirs)) << tag << "\n" << body << "\n" << theirs;
      }
    }
  }
}
