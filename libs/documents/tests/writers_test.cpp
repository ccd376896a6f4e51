/*
 * Tests the writers that turn a vector of DocBlock into DOCX, ODT, RTF, Markdown, plain text, HTML
 * and EPUB, together with their run-level helpers. Most checks match exact markup fragments, pin
 * the sizes of fixed package parts, or require byte-identical output from repeated calls. Round
 * trips through read_rtf, read_markdown, read_docx, read_odt and read_txt compare the describe()
 * form of what is read back against the blocks written. kSample is the shared input, and part()
 * pulls one entry out of a ZIP package. The later tests cover how ordered items are numbered
 * across lists of different kinds, and how empty paragraphs folded through repeat are written and
 * read back.
 */
#include <gtest/gtest.h>

#include "describe.hpp"
#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/documents/read.hpp"
#include "pellucora/documents/write.hpp"

using namespace pellucora_documents;
using pellucora_containers::ZipParts;
using pellucora_documents::testing::describe;

namespace {

// A TextRun is built from its text, a bold flag and an italic flag; these four helpers cover every
// combination of the two flags.
TextRun plain(std::string t) { return {std::move(t), false, false}; }
TextRun bold(std::string t) { return {std::move(t), true, false}; }
TextRun italic(std::string t) { return {std::move(t), false, true}; }
TextRun both(std::string t) { return {std::move(t), true, true}; }

// Returns one named entry of a ZIP package. A missing entry gives "<missing>" so a failed
// comparison shows a readable value, and an archive that will not open records a failure and gives
// an empty string.
std::string part(const std::string& zip, const char* name) {
  auto parts = ZipParts::open(zip);
  EXPECT_TRUE(parts.has_value());
  return parts ? parts->read(name).value_or("<missing>") : "";
}

// Touches every block kind: a heading with markup-special characters, mixed run styles, two
// unordered items then an ordered one, a tab and newline inside a paragraph, and a ragged table
// whose second row has three cells against the first row's two.
const std::vector<DocBlock> kSample = {
    DocBlock::heading(1, {plain("Title & <more>")}),
    DocBlock::paragraph({plain("a "), bold("b"), plain(" "), italic("c"), plain(" "), both("d")}),
    DocBlock::list_item(false, {plain("one")}),
    DocBlock::list_item(false, {plain("two")}),
    DocBlock::list_item(true, {plain("three")}),
    DocBlock::paragraph({plain("x\ty\nz")}),
    DocBlock::table({{{plain("r1c1")}, {plain("r1c2")}}, {{plain("r2c1")}, {plain("r2c2")}, {plain("r2c3")}}}),
    DocBlock::heading(3, {plain("End")}),
};

// The boilerplate parts do not depend on the blocks, so their byte counts are pinned and any
// change to them shows up here.
TEST(DocxWriter, FixedPartsHaveTheirExactSizes) {
  auto zip = write_docx(kSample);
  ASSERT_TRUE(zip.has_value());
  auto parts = ZipParts::open(*zip);
  EXPECT_EQ(parts->names(), (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/document.xml",
                                                      "word/_rels/document.xml.rels", "word/styles.xml"}));
  EXPECT_EQ(part(*zip, "[Content_Types].xml").size(), 557u);
  EXPECT_EQ(part(*zip, "_rels/.rels").size(), 298u);
  EXPECT_EQ(part(*zip, "word/_rels/document.xml.rels").size(), 283u);
  // Only the Heading2 style is checked whole; it shows that heading level N maps to styleId
  // HeadingN with an outlineLvl one lower (level 2 gives 1).
  const std::string styles = part(*zip, "word/styles.xml");
  EXPECT_NE(styles.find("<w:style w:type=\"paragraph\" w:styleId=\"Heading2\"><w:name w:val=\"heading 2\"/><w:basedOn "
                        "w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:keepNext/><w:spacing "
                        "w:before=\"240\" w:after=\"120\"/><w:outlineLvl w:val=\"1\"/></w:pPr><w:rPr><w:b/><w:sz "
                        "w:val=\"30\"/></w:rPr></w:style>"),
            std::string::npos);
  EXPECT_TRUE(styles.ends_with("</w:tblBorders></w:tblPr></w:style></w:styles>"));
  // Writing twice must give identical bytes, so nothing that varies between calls may enter the
  // package.
  EXPECT_EQ(*zip, write_docx(kSample).value());
}

TEST(DocxWriter, RunsAndListMarkers) {
  // Inside one run, a tab becomes w:tab and a newline becomes w:br, splitting the text into
  // separate w:t pieces that each keep their spaces.
  EXPECT_EQ(docx_runs({plain("a\tb\nc")}),
            "<w:r><w:t xml:space=\"preserve\">a</w:t><w:tab/><w:t xml:space=\"preserve\">b</w:t><w:br/>"
            "<w:t xml:space=\"preserve\">c</w:t></w:r>");
  // An empty run still writes its w:rPr but no w:t; only < and > are escaped here, and the
  // apostrophe is left as it is.
  EXPECT_EQ(docx_runs({both(""), bold("<'>")}),
            "<w:r><w:rPr><w:b/><w:i/></w:rPr></w:r><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">&lt;'&gt;"
            "</w:t></w:r>");
  const std::string body = part(write_docx(kSample).value(), "word/document.xml");
  // Each list item is written as a marker run, then a tab run, then the item text. Unordered items
  // get the fixed marker character, and the ordered item gets 1.
  EXPECT_NE(body.find("<w:t xml:space=\"preserve\">\xE2\x80\xA2</w:t></w:r><w:r><w:tab/></w:r><w:r><w:t "
                      "xml:space=\"preserve\">two"),
            std::string::npos);
  EXPECT_NE(body.find("<w:t xml:space=\"preserve\">1.</w:t>"), std::string::npos);
  EXPECT_TRUE(
      body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document "
                       "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p>"
                       "<w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr>"));
  // Every table is followed by an empty w:p, which the DOCX reader later returns as an extra empty
  // paragraph.
  EXPECT_NE(body.find("</w:tbl><w:p/>"), std::string::npos);
}

TEST(OdtWriter, PackageAndMarkup) {
  auto zip = write_odt(kSample);
  ASSERT_TRUE(zip.has_value());
  // Offset 30 is the end of the fixed part of the first ZIP local header, so mimetype must be the
  // first entry, and its content must be the ODF text media type.
  EXPECT_EQ(zip->substr(30, 8), "mimetype");
  EXPECT_EQ(part(*zip, "mimetype"), "application/vnd.oasis.opendocument.text");
  EXPECT_EQ(part(*zip, "META-INF/manifest.xml").size(), 362u);
  const std::string c = part(*zip, "content.xml");
  // Consecutive items of one kind share a text:list. A change from unordered to ordered closes
  // that list and opens another, with PL1 for unordered lists and PL2 for ordered ones.
  EXPECT_NE(c.find("<text:list text:style-name=\"PL1\"><text:list-item><text:p>one</text:p></text:list-item>"
                   "<text:list-item><text:p>two</text:p></text:list-item></text:list><text:list "
                   "text:style-name=\"PL2\"><text:list-item><text:p>three</text:p></text:list-item></text:list>"),
            std::string::npos);
  EXPECT_NE(c.find("<text:p>x<text:tab/>y<text:line-break/>z</text:p>"), std::string::npos);
  // Columns are declared once, with a repeat count equal to the widest row: 3 here, from the
  // second row.
  EXPECT_NE(c.find("<table:table-column table:number-columns-repeated=\"3\"/>"), std::string::npos);
  // Heading text is escaped for &, < and >, and the level goes into both the style name and
  // outline-level.
  EXPECT_NE(c.find("<text:h text:style-name=\"H1\" text:outline-level=\"1\">Title &amp; &lt;more&gt;</text:h>"),
            std::string::npos);
  EXPECT_EQ(odt_runs({bold("b"), italic("i"), both("x"), plain("p")}),
            "<text:span text:style-name=\"B\">b</text:span><text:span text:style-name=\"I\">i</text:span>"
            "<text:span text:style-name=\"BI\">x</text:span>p");
  EXPECT_TRUE(c.ends_with("</office:text></office:body></office:document-content>"));
}

// ODF readers collapse runs of spaces and drop leading ones: all but a single space between two
// characters is written as `text:s`.
TEST(OdtWriter, RunsOfSpacesAreKept) {
  // Spaces are counted across run boundaries. In "a " followed by " b", both spaces sit next to
  // another space, so each becomes text:s. Four leading spaces become one text:s with text:c="4",
  // and a doubled space between words keeps one literal space plus one text:s.
  struct Case {
    Runs runs;
    std::string expect;
  } cases[] = {
      {{plain("a b")}, "a b"},
      {{plain("    indented  twice ")}, "<text:s text:c=\"4\"/>indented <text:s/>twice<text:s/>"},
      {{plain("x \t y")}, "x<text:s/><text:tab/><text:s/>y"},
      {{plain("a "), bold(" b")}, "a<text:s/><text:span text:style-name=\"B\"><text:s/>b</text:span>"},
      {{plain("one\n  two")}, "one<text:line-break/><text:s text:c=\"2\"/>two"},
  };
  for (const auto& c : cases) EXPECT_EQ(odt_runs(c.runs), c.expect);
}

TEST(RtfWriter, HeaderEscapesAndBlocks) {
  const std::string out = write_rtf(kSample);
  const std::string header = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Calibri;}}\\uc1\\f0\\fs22\n";
  EXPECT_EQ(header.size(), 73u);
  // Heading level 1 writes \fs36 and level 3 writes \fs26, in half-points; the text sits in its
  // own group, and & < > need no escaping in RTF.
  EXPECT_TRUE(out.starts_with(header + "\\pard\\sb240\\sa120{\\b\\fs36 {Title & <more>}}\\par\n"));
  // Ordered items indent with \li360 and hang the marker with \fi-240, then write the marker, \tab
  // and the text.
  EXPECT_NE(out.find("\\pard\\li360\\fi-240\\sa60 1.\\tab {three}\\par\n"), std::string::npos);
  // Each cell gets four single borders, and \cellx3000 is the right edge of the first cell in
  // twips.
  EXPECT_NE(out.find("\\trowd\\trgaph80\\clbrdrt\\brdrs\\clbrdrl\\brdrs\\clbrdrb\\brdrs\\clbrdrr\\brdrs\\cellx3000"),
            std::string::npos);
  // The last cell ends its row with \row, and the table is followed by an empty paragraph.
  EXPECT_NE(out.find("\\pard\\intbl {r2c3}\\cell \\row\n\\pard\\par\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\\pard\\sb240\\sa120{\\b\\fs26 {End}}\\par\n}"));
  // Braces and backslashes are escaped with a backslash, and each run is wrapped in its own group.
  EXPECT_EQ(rtf_runs({plain("a{b}\\")}), "{a\\{b\\}\\\\}");
  EXPECT_EQ(rtf_runs({bold("\xC3\xA9")}), "{\\b \\u233?}");
  // Tab and newline become \tab and \line. Escape values are written as signed 16-bit numbers, so
  // the negative ones stand for code units above 32767.
  EXPECT_EQ(rtf_runs({plain("\xF0\x9F\x98\x80\t\n\xEF\xBF\xBF")}), "{\\u-10179?\\u-8704?\\tab \\line \\u-1?}");
}

TEST(RtfWriter, WhatItWritesReadsBack) {
  const std::vector<DocBlock> blocks = {
      DocBlock::paragraph({plain("emoji \xF0\x9F\x98\x80 and \xC3\xA9 {braces} \\ back"), bold("b")}),
      DocBlock::table({{{plain("a")}, {plain("b")}}, {{plain("c")}, {plain("d")}}}),
      DocBlock::paragraph({plain("after")}),
  };
  // The reader returns an empty paragraph on each side of the table, so the expected description
  // lists both.
  EXPECT_EQ(describe(read_rtf(write_rtf(blocks)).blocks),
            "P emoji \xF0\x9F\x98\x80 and \xC3\xA9 {braces} \\ back**b**\nP \nT [a] [b] / [c] [d]\nP \nP after\n");
}

TEST(MarkdownWriter, RunsMarkersAndEscapes) {
  // Bold marks hug the text and the surrounding spaces move outside the ** pair, because
  // CommonMark does not open emphasis before a space.
  EXPECT_EQ(md_runs({bold(" word ")}), " **word** ");
  // Blanks alone take no marks: an empty pair would stand as typed, or make a rule of its line.
  EXPECT_EQ(md_runs({bold("  ")}), "  ");
  // A newline becomes a hard break: two trailing spaces, then the newline.
  EXPECT_EQ(md_runs({bold("\n")}), "  \n");
  // What would read as HTML or a character reference is escaped; a lone "&" is not.
  EXPECT_EQ(md_runs({plain("<b>x</b> &amp; &#38; &#x26; & &;")}), "\\<b>x\\</b> \\&amp; \\&#38; \\&#x26; & &;");
  EXPECT_EQ(md_runs({both("x"), italic("y"), plain("a*b_c\\d`e\nf")}), "***x****y*a\\*b\\_c\\\\d\\`e  \nf");
}

TEST(MarkdownWriter, Blocks) {
  // Blocks are separated by blank lines, but items of one list stay on adjacent lines. The table
  // takes its first row as the header and pads that row with an empty third cell.
  EXPECT_EQ(write_markdown(kSample),
            "# Title & \\<more>\n\n"
            "a **b** *c* ***d***\n\n"
            "- one\n- two\n1. three\n\n"
            "x\ty  \nz\n\n"
            "| r1c1 | r1c2 |  |\n| --- | --- | --- |\n| r2c1 | r2c2 | r2c3 |\n\n"
            "### End\n\n");
  // A pipe inside a cell is escaped, and a newline becomes a space so the row stays on one line.
  EXPECT_EQ(write_markdown({DocBlock::table({{{plain("a|b")}, {plain("l1\nl2")}}})}),
            "| a\\|b | l1 l2 |\n| --- | --- |\n\n");
  // An empty table writes only a newline.
  EXPECT_EQ(write_markdown({DocBlock::table({})}), "\n");
}

TEST(MarkdownWriter, WhatItWritesReadsBack) {
  const std::vector<DocBlock> blocks = {
      DocBlock::heading(2, {plain("Head")}),
      DocBlock::paragraph({plain("path C:\\dir\\*.md uses `ticks` and snake_case "), bold("bold")}),
      DocBlock::list_item(true, {plain("first")}),
      DocBlock::list_item(true, {plain("second")}),
      DocBlock::table({{{plain("a|b")}, {italic("c")}}}),
  };
  // Backslashes, asterisks, backticks and underscores in ordinary text survive the round trip, and
  // so does a pipe inside a table cell.
  EXPECT_EQ(describe(read_markdown(write_markdown(blocks)).blocks),
            "H2 Head\nP path C:\\dir\\*.md uses `ticks` and snake_case **bold**\nOL first\nOL second\n"
            "T [a|b] [_c_]\n");
}

// Each kind of list counts on its own: bullets between numbered items take no number, a numbered
// list after bullets starts at 1, and a list the source begins anew starts at 1 again. Every
// writer shows the same numbers; the plain-text and RTF writers write them too.
TEST(Writers, NumberedItemsCountOnTheirOwn) {
  // list_start marks an item where the source began a new list, even though it follows another
  // ordered item.
  DocBlock again = DocBlock::list_item(true, {plain("d")});
  again.list_start = true;
  const std::vector<DocBlock> blocks = {
      DocBlock::list_item(false, {plain("apple")}), DocBlock::list_item(false, {plain("pear")}),
      DocBlock::list_item(true, {plain("a")}),      DocBlock::list_item(false, {plain("x")}),
      DocBlock::list_item(true, {plain("b")}),      DocBlock::paragraph({plain("p")}),
      DocBlock::list_item(true, {plain("c")}),      again,
      DocBlock::list_item(true, {plain("e")}),
  };
  // Item a is 1 and b is 2, because the unordered x between them does not reset the count. The
  // paragraph p does reset it, so c is 1; d restarts at 1 through list_start, and e continues to
  // 2.
  EXPECT_EQ(
      write_txt(blocks),
      "\xE2\x80\xA2 apple\r\n\xE2\x80\xA2 pear\r\n1. a\r\n\xE2\x80\xA2 x\r\n2. b\r\np\r\n1. c\r\n1. d\r\n2. e\r\n");
  // A list that follows another takes the other marker, or CommonMark would run them together.
  EXPECT_EQ(write_markdown(blocks), "- apple\n- pear\n1. a\n- x\n2. b\n\np\n\n1. c\n1) d\n2) e\n");
  const std::string rtf = write_rtf(blocks);
  for (const char* marker :
       {"1.\\tab {a}", "2.\\tab {b}", "1.\\tab {c}", "1.\\tab {d}", "2.\\tab {e}", "\\u8226?\\tab {x}"})
    EXPECT_NE(rtf.find(marker), std::string::npos) << marker;
  const std::string docx = part(write_docx(blocks).value(), "word/document.xml");
  std::string markers;
  // Collects, in document order, every w:t text that ends in a period or equals the unordered
  // marker. The 26 skipped characters are the length of the opening w:t tag.
  for (std::size_t at = 0; (at = docx.find("<w:t xml:space=\"preserve\">", at)) != std::string::npos;) {
    at += 26;
    const std::string text = docx.substr(at, docx.find('<', at) - at);
    if (text.ends_with('.') || text == "\xE2\x80\xA2") markers += text + " ";
  }
  EXPECT_EQ(markers, "\xE2\x80\xA2 \xE2\x80\xA2 1. \xE2\x80\xA2 2. 1. 1. 2. ");
  // HTML opens a new list at each change of kind, and uses start="2" where numbering continues
  // past an interruption.
  EXPECT_NE(write_html("t", blocks)
                .find("<ol>\n<li>a</li>\n</ol>\n<ul>\n<li>x</li>\n</ul>\n<ol start=\"2\">\n<li>b</li>"
                      "\n</ol>\n<p>p</p>\n<ol>\n<li>c</li>\n</ol>\n<ol>\n<li>d</li>\n<li>e</li>\n</ol>"),
            std::string::npos)
      << write_html("t", blocks);
  const std::string odt = part(write_odt(blocks).value(), "content.xml");
  // ODT puts the continued number on the item as text:start-value, and the list restarted through
  // list_start gets its own text:list with no start value.
  EXPECT_NE(odt.find("<text:list text:style-name=\"PL2\"><text:list-item text:start-value=\"2\"><text:p>b</text:p>"),
            std::string::npos);
  EXPECT_NE(
      odt.find("<text:p>c</text:p></text:list-item></text:list><text:list text:style-name=\"PL2\"><text:list-item>"
               "<text:p>d</text:p>"),
      std::string::npos);
}

TEST(TextWriter, LinesWithCrLf) {
  // Each block ends with CRLF, but a newline inside a paragraph stays a bare LF; table cells are
  // joined with tabs, one row per line.
  EXPECT_EQ(write_txt(kSample),
            "Title & <more>\r\na b c d\r\n\xE2\x80\xA2 one\r\n\xE2\x80\xA2 two\r\n1. three\r\nx\ty\nz\r\n"
            "r1c1\tr1c2\r\nr2c1\tr2c2\tr2c3\r\nEnd\r\n");
  // In a table cell a newline becomes a space, and an empty table writes nothing at all.
  EXPECT_EQ(write_txt({DocBlock::table({{{plain("a\nb")}}}), DocBlock::table({})}), "a b\r\n");
}

TEST(HtmlWriter, PageAndLists) {
  // The title is escaped in the head, and the page opens with a fixed style block.
  const std::string html = write_html("A & B", kSample);
  EXPECT_TRUE(
      html.starts_with("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\"/>\n<title>A &amp; B</title>\n"
                       "<style>body{font-family:system-ui,sans-serif;"));
  EXPECT_NE(html.find("<ul>\n<li>one</li>\n<li>two</li>\n</ul>\n<ol>\n<li>three</li>\n</ol>\n<p>x\ty<br/>z</p>\n"),
            std::string::npos);
  EXPECT_NE(html.find("<p>a <strong>b</strong> <em>c</em> <strong><em>d</em></strong></p>\n"), std::string::npos);
  EXPECT_NE(html.find("<table>\n<tr><td>r1c1</td><td>r1c2</td></tr>\n"), std::string::npos);
  EXPECT_TRUE(html.ends_with("<h3>End</h3>\n</body>\n</html>\n"));
  // html_blocks writes only the body fragment, and an open list is closed before a following
  // paragraph.
  EXPECT_EQ(html_blocks({DocBlock::paragraph({plain("<b>")})}), "<p>&lt;b&gt;</p>\n");
  EXPECT_EQ(html_blocks({DocBlock::list_item(false, {plain("u")}), DocBlock::paragraph({plain("p")})}),
            "<ul>\n<li>u</li>\n</ul>\n<p>p</p>\n");
}

TEST(HtmlWriter, ControlCharactersNeverMakeIllFormedXml) {
  // The control characters 0x01 and form feed are dropped rather than escaped.
  EXPECT_EQ(html_runs({plain("a\x01"
                             "b\x0C"
                             "c")}),
            "abc");
}

TEST(EpubWriter, PackageIdentifierAndTitle) {
  // An empty title falls back to Document in the chapter, the package file and the navigation
  // page.
  auto zip = write_epub("", kSample);
  ASSERT_TRUE(zip.has_value());
  auto parts = ZipParts::open(*zip);
  EXPECT_EQ(parts->names(), (std::vector<std::string>{"mimetype", "META-INF/container.xml", "OEBPS/content.opf",
                                                      "OEBPS/nav.xhtml", "OEBPS/chapter.xhtml"}));
  // The mimetype entry comes first, and its content follows its name uncompressed, right after the
  // 30-byte local header.
  EXPECT_EQ(zip->substr(30, 28), "mimetypeapplication/epub+zip");
  EXPECT_EQ(part(*zip, "META-INF/container.xml").size(), 239u);
  const std::string chapter = part(*zip, "OEBPS/chapter.xhtml");
  EXPECT_TRUE(
      chapter.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n<html "
                          "xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Document</title><style>"));
  const std::string opf = part(*zip, "OEBPS/content.opf");
  char id[64];
  // The identifier is the 64-bit FNV-1a hash of the chapter in 16 hex digits, so the same content
  // gives the same identifier and repeated writes stay byte-identical.
  std::snprintf(id, sizeof id, "urn:pellucora:%016llx", static_cast<unsigned long long>(fnv1a64(chapter)));
  EXPECT_NE(opf.find(std::string("<dc:identifier id=\"id\">") + id + "</dc:identifier><dc:title>Document</dc:title>"),
            std::string::npos);
  EXPECT_NE(part(*zip, "OEBPS/nav.xhtml").find("<a href=\"chapter.xhtml\">Document</a>"), std::string::npos);
  EXPECT_EQ(*zip, write_epub("", kSample).value());
  // A non-empty title is escaped in dc:title.
  EXPECT_NE(part(write_epub("a<b", {}).value(), "OEBPS/content.opf").find("<dc:title>a&lt;b</dc:title>"),
            std::string::npos);
}

TEST(EpubWriter, Fnv1aKnownValues) {
  // The hash of an empty string is the FNV-1a starting value, because no bytes are mixed in.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
}

TEST(PackageWriters, WhatTheyWriteReadsBackToTheSameModel) {
  const std::vector<DocBlock> blocks = {
      DocBlock::heading(2, {plain("Head")}),     DocBlock::paragraph({plain("a "), bold("b"), italic(" c"), both("d")}),
      DocBlock::list_item(false, {plain("u1")}), DocBlock::list_item(true, {plain("o2")}),
      DocBlock::paragraph({plain("t\tx\ny")}),   DocBlock::table({{{plain("1")}, {bold("2")}}, {{plain("3")}}}),
      DocBlock::paragraph({plain("end")}),
  };
  auto docx = read_docx(write_docx(blocks).value());
  ASSERT_TRUE(docx.has_value()) << docx.error();
  // The empty paragraph DOCX puts after every table reads back as one.
  EXPECT_EQ(describe(docx->blocks),
            "H2 Head\nP a **b**_ c_***d***\nUL u1\nOL o2\nP t\tx\ny\nT [1] [**2**] / [3]\nP \nP end\n");
  auto odt = read_odt(write_odt(blocks).value());
  ASSERT_TRUE(odt.has_value()) << odt.error();
  EXPECT_EQ(describe(odt->blocks),
            "H2 Head\nP a **b**_ c_***d***\nUL u1\nOL o2\nP t\tx\ny\nT [1] [**2**] / [3]\nP end\n");
}

}  // namespace

namespace {

// Every writer gives a folded run of empty paragraphs exactly as it gives the paragraphs one by one.
TEST(Writers, ARunOfEmptyParagraphsIsWrittenAsManyTimesAsItStands) {
  DocBlock folded = DocBlock::paragraph();
  // repeat = 3 folds three empty paragraphs into one block, and every writer must expand it back
  // out.
  folded.repeat = 3;
  const std::vector<DocBlock> one = {DocBlock::paragraph({plain("a")}), folded,
                                     DocBlock::list_item(true, {plain("b")})};
  const std::vector<DocBlock> many = {DocBlock::paragraph({plain("a")}), DocBlock::paragraph(), DocBlock::paragraph(),
                                      DocBlock::paragraph(), DocBlock::list_item(true, {plain("b")})};
  EXPECT_EQ(write_txt(one), write_txt(many));
  // The three empty paragraphs give three blank CRLF lines, and the ordered item after them is
  // still numbered 1.
  EXPECT_EQ(write_txt(one), "a\r\n\r\n\r\n\r\n1. b\r\n");
  EXPECT_EQ(write_markdown(one), write_markdown(many));
  EXPECT_EQ(write_rtf(one), write_rtf(many));
  EXPECT_EQ(write_html("t", one), write_html("t", many));
  EXPECT_EQ(part(write_docx(one).value_or(""), "word/document.xml"),
            part(write_docx(many).value_or(""), "word/document.xml"));
  EXPECT_EQ(part(write_odt(one).value_or(""), "content.xml"), part(write_odt(many).value_or(""), "content.xml"));
}

// Read back, the text keeps every empty line while the model holds one block for each run of them.
TEST(Readers, RunsOfEmptyLinesAndParagraphsFoldIntoOneBlock) {
  // The three blank lines between a and b fold into one block with repeat 3, and the final blank
  // line adds no block.
  const Document txt = read_txt("a\n\n\n\nb\n\n");
  ASSERT_EQ(txt.blocks.size(), 3u);
  EXPECT_EQ(txt.blocks[1].repeat, 3u);
  EXPECT_EQ(write_txt(txt.blocks), "a\r\n\r\n\r\n\r\nb\r\n");
  const std::string body =
      "<w:p><w:r><w:t>a</w:t></w:r></w:p><w:p/><w:p></w:p><w:p/><w:p><w:r><w:t>b</w:t></w:r></w:p>";
  const std::string xml = "<w:document><w:body>" + body + "</w:body></w:document>";
  // A package holding only word/document.xml is enough for read_docx here.
  const std::vector<pellucora_containers::ZipPart> parts = {{"word/document.xml", xml}};
  auto zip = pellucora_containers::write_zip_package(parts, false);
  ASSERT_TRUE(zip.has_value());
  auto read = read_docx(*zip);
  ASSERT_TRUE(read.has_value()) << (read ? "" : read.error());
  ASSERT_EQ(read->blocks.size(), 3u);
  EXPECT_EQ(read->blocks[1].repeat, 3u);
  EXPECT_TRUE(read->blocks[1].runs.empty());
}

}  // namespace
