// List labels as the source writes them: counted with the document's text, numbers from 0, number
// formats in words, labels that show nothing, list styles an item overrides, and labels too wide
// for the PDF's column.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "docx_fixture.hpp"
#include "odt_fixture.hpp"
#include "pdf_layout.hpp"
#include "pellucora/documents/documents.hpp"
#include "pellucora/documents/read.hpp"
#include "pellucora/documents/write.hpp"
#include "pellucora/draw/text.hpp"
#include "pellucora/testing/support.hpp"

using namespace pellucora_documents;
using pellucora_documents::testing::odt_package;
using pellucora_documents::testing::word_numbered;
using pellucora_documents::testing::word_package_with;
using pellucora_documents::testing::word_paragraph;
using pellucora_documents::testing::word_style;

namespace {

std::string word_level(int ilvl, const std::string& format, const std::string& text, int start = 1) {
  return "<w:lvl w:ilvl=\"" + std::to_string(ilvl) + "\"><w:start w:val=\"" + std::to_string(start) +
         "\"/><w:numFmt w:val=\"" + format + "\"/><w:lvlText w:val=\"" + text + "\"/></w:lvl>";
}

// A numbering 1 whose first level is `level`.
std::string one_numbering(const std::string& level) {
  return "<w:abstractNum w:abstractNumId=\"1\">" + level +
         "</w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"1\"/></w:num>";
}

std::string list_styles() { return word_style("Listenabsatz", "List Paragraph", ""); }

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

}  // namespace

// A 2 KB file whose level text names the number 50,000 times makes labels of gigabytes: they count
// with the document's text and are refused past its limit, as a document of that much text is,
// list items and numbered headings alike, from Word's level texts and from ODF's prefixes. Within
// the limit every label is whole.
TEST(ListLabels, LabelsCountWithTheDocumentsText) {
  const std::string numbering = one_numbering(word_level(0, "decimal", repeated("%1", 50000)));
  const std::string heading_style =
      word_style("Heading1", "heading 1", "<w:numPr><w:numId w:val=\"1\"/></w:numPr><w:outlineLvl w:val=\"0\"/>");
  std::string items, headings;
  for (int i = 0; i < 10000; ++i) {
    items += word_numbered(1, 0, "x");
    headings += word_paragraph("<w:pStyle w:val=\"Heading1\"/>", "h");
  }
  for (const std::string& body : {items, headings}) {
    const std::string bytes = word_package_with(body, list_styles() + heading_style, numbering);
    ASSERT_LT(bytes.size(), 1u << 20);
    const auto doc = read_docx(bytes);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error(), document_text_message());
  }

  // ODF's prefixes repeat the same way, in list items and in numbered headings.
  const std::string prefix = " style:num-format=\"1\" style:num-prefix=\"" + repeated("x", 100000) + "\"";
  const std::string outline =
      "<office:styles><text:outline-style style:name=\"O\"><text:outline-level-style "
      "text:level=\"1\"" +
      prefix + "/></text:outline-style></office:styles>";
  const std::string list_style = "<text:list-style style:name=\"L\"><text:list-level-style-number text:level=\"1\"" +
                                 prefix + "/></text:list-style>";
  std::string odt_items = "<text:list text:style-name=\"L\">", odt_headings;
  for (int i = 0; i < 3000; ++i) {
    odt_items += "<text:list-item><text:p>x</text:p></text:list-item>";
    odt_headings += "<text:h text:outline-level=\"1\">h</text:h>";
  }
  for (const std::string& odt :
       {odt_package(outline, list_style, odt_items + "</text:list>"), odt_package(outline, list_style, odt_headings)}) {
    const auto read = read_odt(odt);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), document_text_message());
  }

  std::string few;
  for (int i = 0; i < 200; ++i) few += word_numbered(1, 0, "x");
  const auto doc = read_docx(word_package_with(few, list_styles(), numbering));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_EQ(doc->blocks.size(), 200u);
  EXPECT_EQ(doc->blocks.back().label, repeated("200", 50000));
}

// A set cancel flag ends the reading of a large document and the conversion, which writes nothing.
TEST(ListLabels, CancelEndsReadingAndConversion) {
  std::string body;
  for (int i = 0; i < 20000; ++i) body += word_numbered(1, 0, "item");
  const std::string docx = word_package_with(body, list_styles(), one_numbering(word_level(0, "decimal", "%1.")));
  std::string odt_body = "<text:list>";
  for (int i = 0; i < 20000; ++i) odt_body += "<text:list-item><text:p>item</text:p></text:list-item>";
  const std::string odt = odt_package("", "", odt_body + "</text:list>");
  pellucora_core::CancelFlag cancel;
  ASSERT_TRUE(read_docx(docx, cancel).has_value());
  ASSERT_TRUE(read_odt(odt, cancel).has_value());
  cancel.set();
  const auto docx_read = read_docx(docx, cancel);
  ASSERT_FALSE(docx_read.has_value());
  EXPECT_EQ(docx_read.error(), "cancelled");
  const auto odt_read = read_odt(odt, cancel);
  ASSERT_FALSE(odt_read.has_value());
  EXPECT_EQ(odt_read.error(), "cancelled");

  pellucora_testing::TempDir dir;
  pellucora_testing::write_file(dir / "list.docx", docx);
  for (DocumentFormat format : {DocumentFormat::Txt, DocumentFormat::Docx, DocumentFormat::Pdf}) {
    const auto converted = convert_document(dir / "list.docx", dir / "out", format, cancel);
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error(), "cancelled");
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
}

// 0 is a number: a list that starts at 0 counts 0, 1, 2 as one list in every writer, whether Word,
// LibreOffice or Markdown starts it there.
TEST(ListLabels, ListsStartingAtZeroCountFromZero) {
  const std::string items = word_numbered(1, 0, "a") + word_numbered(1, 0, "b") + word_numbered(1, 0, "c");
  const auto odt_list = [](const std::string& list_attributes, const std::string& item_attributes) {
    return odt_package("",
                       "<text:list-style style:name=\"L1\"><text:list-level-style-number text:level=\"1\" "
                       "style:num-format=\"1\" style:num-suffix=\".\"" +
                           list_attributes + "/></text:list-style>",
                       "<text:list text:style-name=\"L1\"><text:list-item" + item_attributes +
                           "><text:p>a</text:p></text:list-item><text:list-item><text:p>b</text:p></text:list-item>"
                           "<text:list-item><text:p>c</text:p></text:list-item></text:list>");
  };
  struct Case {
    const char* source;
    std::expected<Document, std::string> doc;
  };
  const Case cases[] = {
      {"docx w:start 0",
       read_docx(word_package_with(items, list_styles(), one_numbering(word_level(0, "decimal", "%1.", 0))))},
      {"odt level start-value 0", read_odt(odt_list(" text:start-value=\"0\"", ""))},
      {"odt item start-value 0", read_odt(odt_list("", " text:start-value=\"0\""))},
      {"markdown 0.", read_markdown("0. a\n1. b\n2. c\n")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.doc.has_value()) << c.source << ": " << c.doc.error();
    const auto& blocks = c.doc->blocks;
    EXPECT_EQ(write_txt(blocks), "0. a\r\n1. b\r\n2. c\r\n") << c.source;
    EXPECT_EQ(write_markdown(blocks), "0. a\n1. b\n2. c\n") << c.source;
    EXPECT_EQ(html_blocks(blocks), "<ol start=\"0\">\n<li>a</li>\n<li>b</li>\n<li>c</li>\n</ol>\n") << c.source;
    EXPECT_NE(write_rtf(blocks).find("0.\\tab {a}\\par"), std::string::npos) << c.source;
    auto odt = write_odt(blocks);
    ASSERT_TRUE(odt.has_value());
    auto zip = pellucora_containers::ZipParts::open(*odt);
    ASSERT_TRUE(zip.has_value());
    const std::string content = zip->read_text("content.xml").value();
    EXPECT_NE(content.find("<text:list-item text:start-value=\"0\"><text:p>a</text:p></text:list-item>"
                           "<text:list-item><text:p>b</text:p></text:list-item><text:list-item><text:p>c"),
              std::string::npos)
        << c.source << ": " << content;
    // Our own DOCX, which writes labels as text, reads back as it was written.
    auto again = read_docx(write_docx(blocks).value());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(write_txt(again->blocks), "0. a\r\n1. b\r\n2. c\r\n") << c.source;
  }
}

// Word's number formats that are words or signs, as LibreOffice shows them (in the document's
// language), and a level whose text is empty, which shows no label at all.
TEST(ListLabels, WordNumberFormatsInWordsAndSigns) {
  struct Case {
    const char* format;
    const char* text;
    const char* language;
    std::vector<std::string> labels;  // of items 1, 2, 3, 5, 21
  };
  const Case cases[] = {
      {"ordinal", "%1", "en-US", {"1st", "2nd", "3rd", "5th", "21st"}},
      {"cardinalText", "%1", "en-US", {"One", "Two", "Three", "Five", "Twenty-one"}},
      {"ordinalText", "%1", "en-US", {"First", "Second", "Third", "Fifth", "Twenty-first"}},
      {"cardinalText", "%1", "de-DE", {"Eins", "Zwei", "Drei", "F\xC3\xBCnf", "Einundzwanzig"}},
      {"ordinal", "%1", "de-DE", {"1.", "2.", "3.", "5.", "21."}},
      // Languages whose ordinals agree with a gender count in the masculine, as LibreOffice shows them.
      {"ordinalText",
       "%1",
       "fr-FR",
       {"Premier", "Deuxi\xC3\xA8me", "Troisi\xC3\xA8me", "Cinqui\xC3\xA8me", "Vingt-et-uni\xC3\xA8me"}},
      {"ordinalText", "%1", "it-IT", {"Primo", "Secondo", "Terzo", "Quinto", "Ventunesimo"}},
      {"ordinalText", "%1", "pt-PT", {"Primeiro", "Segundo", "Terceiro", "Quinto", "Vig\xC3\xA9simo primeiro"}},
      {"ordinalText", "%1", "sv-SE", {"F\xC3\xB6rste", "Andre", "Tredje", "Femte", "Tjugof\xC3\xB6rste"}},
      {"ordinalText",
       "%1",
       "ru-RU",
       {"\xD0\x9F\xD0\xB5\xD1\x80\xD0\xB2\xD1\x8B\xD0\xB9", "\xD0\x92\xD1\x82\xD0\xBE\xD1\x80\xD0\xBE\xD0\xB9",
        "\xD0\xA2\xD1\x80\xD0\xB5\xD1\x82\xD0\xB8\xD0\xB9", "\xD0\x9F\xD1\x8F\xD1\x82\xD1\x8B\xD0\xB9",
        "\xD0\x94\xD0\xB2\xD0\xB0\xD0\xB4\xD1\x86\xD0\xB0\xD1\x82\xD1\x8C "
        "\xD0\xBF\xD0\xB5\xD1\x80\xD0\xB2\xD1\x8B\xD0\xB9"}},
      {"cardinalText", "%1", "es-ES", {"Uno", "Dos", "Tres", "Cinco", "Veintiuno"}},
      {"chicago", "%1", "en-US", {"*", "\xE2\x80\xA0", "\xE2\x80\xA1", "**", "******"}},
      {"decimalEnclosedCircle",
       "%1",
       "en-US",
       {"\xE2\x91\xA0", "\xE2\x91\xA1", "\xE2\x91\xA2", "\xE2\x91\xA4", "\xE3\x89\x91"}},
      {"decimal", "", "en-US", {"", "", "", "", ""}},
      {"bullet", "", "en-US", {"", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    std::string body;
    for (int i = 1; i <= 21; ++i) body += word_numbered(1, 0, "item" + std::to_string(i));
    const std::string styles = "<w:docDefaults><w:rPrDefault><w:rPr><w:lang w:val=\"" + std::string(c.language) +
                               "\"/></w:rPr></w:rPrDefault></w:docDefaults>" + list_styles();
    const auto doc = read_docx(word_package_with(body, styles, one_numbering(word_level(0, c.format, c.text))));
    ASSERT_TRUE(doc.has_value()) << doc.error();
    ASSERT_EQ(doc->blocks.size(), 21u);
    const int at[] = {1, 2, 3, 5, 21};
    for (std::size_t k = 0; k < std::size(at); ++k) {
      const DocBlock& b = doc->blocks[at[k] - 1];
      const std::string text = "item" + std::to_string(at[k]);
      const std::string line = c.labels[k].empty() ? text : c.labels[k] + " " + text;
      EXPECT_EQ(list_marker(b, b.number), c.labels[k]) << c.format << " " << c.language << " " << at[k];
      EXPECT_EQ(write_txt({b}), line + "\r\n") << c.format << " " << c.language;
    }
  }
}

// A label in words is in the language of its paragraph's text, as LibreOffice writes it: its first
// run's own language before the document's; for right-to-left text the run's right-to-left
// language when the text begins with a Hebrew letter (an ASCII sign before it is Latin text). The
// paragraph mark's language is not the text's.
TEST(ListLabels, WordLabelsInTheLanguageOfTheParagraphsText) {
  const auto item = [](const std::string& mark, const std::string& run, const std::string& text) {
    return "<w:p><w:pPr><w:pStyle w:val=\"Listenabsatz\"/><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/>"
           "</w:numPr>" +
           (mark.empty() ? "" : "<w:rPr><w:lang " + mark + "/></w:rPr>") + "</w:pPr><w:r>" +
           (run.empty() ? "" : "<w:rPr><w:lang " + run + "/></w:rPr>") + "<w:t xml:space=\"preserve\">" + text +
           "</w:t></w:r><w:r><w:rPr><w:lang w:val=\"de-DE\"/></w:rPr><w:t> end</w:t></w:r></w:p>";
  };
  const std::string hebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";
  const std::string body = item("", "w:val=\"fr-FR\"", "un") + item("w:val=\"fr-FR\"", "", "deux") +
                           item("", "w:val=\"es-ES\" w:bidi=\"he-IL\"", hebrew) +
                           item("", "w:val=\"es-ES\" w:bidi=\"he-IL\"", "(" + hebrew + ")") + item("", "", "cinq");
  const std::string styles =
      "<w:docDefaults><w:rPrDefault><w:rPr><w:lang w:val=\"en-US\"/></w:rPr></w:rPrDefault></w:docDefaults>" +
      list_styles();
  const auto doc = read_docx(word_package_with(body, styles, one_numbering(word_level(0, "ordinalText", "%1"))));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  std::vector<std::string> labels;
  for (const DocBlock& b : doc->blocks) labels.push_back(list_marker(b, b.number));
  const std::vector<std::string> expected = {"Premier", "Second", "\xD7\xA9\xD7\x9C\xD7\x99\xD7\xA9\xD7\x99", "Cuarto",
                                             "Fifth"};
  EXPECT_EQ(labels, expected);
}

// An item's `text:style-override` gives it, and the lists inside it that name no style, the list
// style it names. odftoolkit's ListStyleResolution cases, each with the label its text expects; a
// list that names no style shows bullets, as LibreOffice shows it, whatever its paragraph style says.
TEST(ListLabels, OdtItemStyleOverride) {
  const std::string automatic =
      "<style:style style:name=\"Para\" style:family=\"paragraph\" style:list-style-name=\"Arabic\"/>"
      "<text:list-style style:name=\"Roman\"><text:list-level-style-number text:level=\"1\" style:num-format=\"I\" "
      "style:num-suffix=\".\"/><text:list-level-style-number text:level=\"2\" style:num-format=\"I\" "
      "style:num-suffix=\".\"/></text:list-style>"
      "<text:list-style style:name=\"roman\"><text:list-level-style-number text:level=\"1\" style:num-format=\"i\" "
      "style:num-suffix=\".\"/><text:list-level-style-number text:level=\"2\" style:num-format=\"i\" "
      "style:num-suffix=\".\"/></text:list-style>"
      "<text:list-style style:name=\"Alpha\"><text:list-level-style-number text:level=\"1\" style:num-format=\"A\" "
      "style:num-suffix=\".\"/><text:list-level-style-number text:level=\"2\" style:num-format=\"A\" "
      "style:num-suffix=\".\"/></text:list-style>"
      "<text:list-style style:name=\"alpha\"><text:list-level-style-number text:level=\"1\" style:num-format=\"a\" "
      "style:num-suffix=\".\"/><text:list-level-style-number text:level=\"2\" style:num-format=\"a\" "
      "style:num-suffix=\".\"/></text:list-style>"
      "<text:list-style style:name=\"Arabic\"><text:list-level-style-number text:level=\"1\" style:num-format=\"1\" "
      "style:num-suffix=\")\"/><text:list-level-style-number text:level=\"2\" style:num-format=\"1\" "
      "style:num-suffix=\")\"/></text:list-style>";
  const auto attr = [](const char* name, const char* value) {
    return *value ? std::string(" ") + name + "=\"" + value + "\"" : std::string();
  };
  struct Case {
    const char *list, *item, *inner_list, *inner_item, *paragraph;
    const char* label;
  };
  // One level when `inner_list` is null; otherwise an item holding a list.
  const Case cases[] = {
      {"Roman", "Alpha", nullptr, nullptr, "", "A."},
      {"Roman", "", nullptr, nullptr, "", "I."},
      {"", "Alpha", nullptr, nullptr, "", "A."},
      {"", "", nullptr, nullptr, "Para", "\xE2\x80\xA2"},
      {"Roman", "Alpha", "roman", "alpha", "", "a."},
      {"Roman", "Alpha", "roman", "", "", "i."},
      {"Roman", "Alpha", "", "alpha", "", "a."},
      {"Roman", "Alpha", "", "", "", "A."},
      {"Roman", "", "roman", "alpha", "", "a."},
      {"Roman", "", "", "", "", "I."},
      {"", "Alpha", "", "", "", "A."},
      {"", "", "", "alpha", "", "a."},
      {"", "", "", "", "Para", "\xE2\x97\xA6"},
  };
  std::string body;
  for (const Case& c : cases) {
    const std::string p = "<text:p" + attr("text:style-name", c.paragraph) + ">" + c.label + "</text:p>";
    const std::string open =
        "<text:list" + attr("text:style-name", c.list) + "><text:list-item" + attr("text:style-override", c.item) + ">";
    if (!c.inner_list) {
      body += open + p + "</text:list-item></text:list>";
    } else {
      body += open + "<text:list" + attr("text:style-name", c.inner_list) + "><text:list-item" +
              attr("text:style-override", c.inner_item) + ">" + p + "</text:list-item></text:list></text:list-item>" +
              "</text:list>";
    }
  }
  const auto doc = read_odt(odt_package("", automatic, body));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_EQ(doc->blocks.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const DocBlock& b = doc->blocks[i];
    EXPECT_EQ(list_marker(b, b.number), cases[i].label) << i;
  }
}

// A label wider than the text column is wrapped on lines of its own at the item's indent, and the
// text follows below it at the usual indent: nothing leaves the page, and a short list takes one page.
TEST(ListLabels, PdfWrapsALabelWiderThanTheColumn) {
  const pdf::TextWidth half = [](std::u32string_view text, double size, bool, bool) {
    return static_cast<double>(text.size()) * size * 0.5;
  };
  for (std::size_t label_size : {90u, 200u, 1000u}) {
    std::vector<DocBlock> blocks;
    for (int i = 0; i < 2; ++i) {
      DocBlock b = DocBlock::list_item(true, {TextRun{"item text number " + std::to_string(i)}});
      b.number = static_cast<std::uint32_t>(i + 1);
      b.label = repeated("7", label_size);
      blocks.push_back(std::move(b));
    }
    const auto pages = pdf::lay_out(blocks, half);
    ASSERT_EQ(pages.size(), 1u) << label_size;
    std::size_t label_chars = 0;
    for (const pdf::TextItem& item : pages[0].items) {
      EXPECT_GE(item.x, 56) << item.text;
      EXPECT_LE(item.x + half(pellucora_draw::code_points(item.text), item.size, false, false), 595 - 56 + 0.001)
          << label_size << ": " << item.text;
      if (item.text.starts_with("7")) label_chars += item.text.size();
    }
    EXPECT_EQ(label_chars, 2 * label_size);
    const auto text = std::find_if(pages[0].items.begin(), pages[0].items.end(),
                                   [](const pdf::TextItem& i) { return i.text.starts_with("item"); });
    ASSERT_NE(text, pages[0].items.end());
    EXPECT_DOUBLE_EQ(text->x, 76);
  }
}

// odftoolkit's own file: every item whose text says the label it expects shows that label.
TEST(ListLabels, OdftoolkitListStyleResolution) {
  const auto doc = read_document(
      std::filesystem::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/documents/odftoolkit-list-style-resolution.odt",
      "odt");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  std::size_t checked = 0;
  for (const DocBlock& b : doc->blocks) {
    const std::string text = runs_text(b.runs);
    const std::size_t at = text.find("Expected: ");
    if (b.kind != BlockKind::ListItem || at == std::string::npos || !text.ends_with(".")) continue;
    EXPECT_EQ(list_marker(b, b.number), text.substr(at + 10)) << text;
    ++checked;
  }
  EXPECT_EQ(checked, 18u);
}
