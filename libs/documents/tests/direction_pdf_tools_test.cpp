// Paragraph directions and Korean line ends in the PDFs we write, read back by poppler beside
// LibreOffice's PDF of the same file: where each line stands, and the words it holds.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "docx_fixture.hpp"
#include "odt_fixture.hpp"
#include "pellucora/documents/pdf_writer.hpp"
#include "pellucora/documents/read.hpp"
#include "pellucora/draw/text.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/testing/support.hpp"

using namespace pellucora_documents;
using pellucora_testing::TempDir;

namespace {

// "Wikipedia is a free multilingual encyclopedia.", which starts with a Latin word.
const std::string kArabic =
    "Wikipedia \xD9\x87\xD9\x8A \xD9\x85\xD9\x88\xD8\xB3\xD9\x88\xD8\xB9\xD8\xA9 \xD8\xAD\xD8\xB1\xD8\xA9 "
    "\xD9\x85\xD8\xAA\xD8\xB9\xD8\xAF\xD8\xAF\xD8\xA9 \xD8\xA7\xD9\x84\xD9\x84\xD8\xBA\xD8\xA7\xD8\xAA.";

struct Line {
  double x_min = 0, x_max = 0;
  std::vector<std::string> words;
  std::map<std::string, std::pair<double, double>> boxes;  // each word's x extent
};

// The lines of `pdftotext -bbox-layout`, in its order.
std::vector<Line> lines_of(const std::filesystem::path& pdf) {
  const std::string xml = pellucora_testing::run_program({"pdftotext", "-bbox-layout", pdf.string(), "-"}).out;
  std::vector<Line> out;
  const std::regex line_re("<line xMin=\"([0-9.]+)\" yMin=\"[0-9.]+\" xMax=\"([0-9.]+)\"[^>]*>([\\s\\S]*?)</line>");
  const std::regex word_re("<word xMin=\"([0-9.]+)\" yMin=\"[0-9.]+\" xMax=\"([0-9.]+)\"[^>]*>([^<]*)</word>");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), line_re); it != std::sregex_iterator(); ++it) {
    Line line{std::stod((*it)[1]), std::stod((*it)[2]), {}, {}};
    const std::string inner = (*it)[3];
    for (auto w = std::sregex_iterator(inner.begin(), inner.end(), word_re); w != std::sregex_iterator(); ++w) {
      line.words.push_back((*w)[3]);
      line.boxes[(*w)[3]] = {std::stod((*w)[1]), std::stod((*w)[2])};
    }
    out.push_back(std::move(line));
  }
  return out;
}

// The line holding the word; none when poppler read no such line.
std::optional<Line> line_with(const std::filesystem::path& pdf, const std::string& word) {
  for (Line& line : lines_of(pdf)) {
    if (line.boxes.contains(word)) return line;
  }
  return std::nullopt;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::filesystem::path write_our_pdf(const TempDir& dir, const std::string& name,
                                    const std::expected<Document, std::string>& doc) {
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error());
  const auto bytes = write_text_pdf(doc ? doc->blocks : std::vector<DocBlock>{});
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error());
  const auto path = dir / "ours" / (name + ".pdf");
  std::filesystem::create_directories(path.parent_path());
  pellucora_testing::write_file(path, bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
  return path;
}

// LibreOffice's PDFs of the files, in dir/lo, named after them.
void libreoffice_pdfs(const TempDir& dir, const std::vector<std::filesystem::path>& files) {
  const std::string profile = "-env:UserInstallation=file://" + (dir / "profile").string();
  std::vector<std::string> argv{"soffice", profile,    "--headless",         "--convert-to",
                                "pdf",     "--outdir", (dir / "lo").string()};
  for (const auto& f : files) argv.push_back(f.string());
  ASSERT_EQ(pellucora_testing::run_quiet(argv), 0);
}

// A one-cell table holding the paragraphs.
std::string word_table(const std::string& paragraphs) {
  return "<w:tbl><w:tblPr><w:tblW w:w=\"5000\" w:type=\"pct\"/></w:tblPr><w:tblGrid><w:gridCol w:w=\"9000\"/>"
         "</w:tblGrid><w:tr><w:tc><w:tcPr><w:tcW w:w=\"9000\" w:type=\"dxa\"/></w:tcPr>" +
         paragraphs + "</w:tc></w:tr></w:tbl><w:p/>";
}

std::string odt_table(const std::string& paragraphs) {
  return "<table:table table:name=\"T\"><table:table-column/><table:table-row><table:table-cell "
         "office:value-type=\"string\">" +
         paragraphs + "</table:table-cell></table:table-row></table:table>";
}

// Whether the word stands right of every other word of its line: in a right-to-left line, the
// first word read; in a left-to-right one, the last.
bool rightmost(const Line& line, const std::string& word) {
  const double x = line.boxes.at(word).first;
  for (const auto& [other, box] : line.boxes) {
    if (other != word && box.first > x) return false;
  }
  return true;
}

}  // namespace

// A table cell's right-to-left paragraph, whether its own w:bidi, its style's or its ODT style's
// writing mode says so, reads from the cell's right edge and stands flush right there, as in
// LibreOffice's PDF: the Latin word it starts with is at the right end of its line. A cell whose
// file says nothing stays left to right.
TEST(DirectionPdfTools, RightToLeftCellParagraphsReadFromTheRight) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  using pellucora_documents::testing::odt_package;
  using pellucora_documents::testing::word_package;
  TempDir dir;
  const std::string run = "<w:r><w:t xml:space=\"preserve\">" + kArabic + "</w:t></w:r>";
  const std::string arabic_style =
      "<w:style w:type=\"paragraph\" w:styleId=\"Arabic\"><w:name w:val=\"Arabic\"/><w:pPr><w:bidi/><w:jc "
      "w:val=\"left\"/></w:pPr></w:style>";
  const std::string rtl_cell_style =
      "<style:style style:name=\"P1\" style:family=\"paragraph\"><style:paragraph-properties "
      "style:writing-mode=\"rl-tb\"/></style:style>";
  struct Case {
    std::string name;
    std::string bytes;
    bool right_to_left;
  };
  const std::vector<Case> cases = {
      {"own.docx", word_package(word_table("<w:p><w:pPr><w:bidi/></w:pPr>" + run + "</w:p>")), true},
      {"style.docx",
       word_package(word_table("<w:p><w:pPr><w:pStyle w:val=\"Arabic\"/></w:pPr>" + run + "</w:p>"), arabic_style),
       true},
      {"style.odt",
       odt_package("", rtl_cell_style, odt_table("<text:p text:style-name=\"P1\">" + kArabic + "</text:p>")), true},
      {"plain.docx", word_package(word_table("<w:p>" + run + "</w:p>")), false},
  };
  std::vector<std::filesystem::path> files;
  for (const Case& c : cases) {
    files.push_back(dir / c.name);
    pellucora_testing::write_file(files.back(), c.bytes);
  }
  const bool peer = !pellucora_testing::find_program("soffice").empty();
  if (peer) libreoffice_pdfs(dir, files);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = std::filesystem::path(c.name).stem().string() + "-" +
                             std::filesystem::path(c.name).extension().string().substr(1);
    const auto doc = c.name.ends_with(".odt") ? read_odt(c.bytes) : read_docx(c.bytes);
    const auto ours = write_our_pdf(dir, stem, doc);
    const auto line = line_with(ours, "Wikipedia");
    ASSERT_TRUE(line) << "no line holds Wikipedia";
    // The cell spans the text width, its text 4 pt in from either side: 60 to 535.
    const auto [w_min, w_max] = line->boxes.at("Wikipedia");
    if (c.right_to_left) {
      EXPECT_NEAR(line->x_max, 535, 2.0);
      EXPECT_NEAR(w_max, 535, 2.0);
    } else {
      EXPECT_NEAR(line->x_min, 60, 2.0);
      EXPECT_NEAR(w_min, 60, 2.0);
    }
    // Every word is read back, none cut or run together.
    std::multiset<std::string> read(line->words.begin(), line->words.end()), source;
    for (const std::string& w : words_of(kArabic)) source.insert(w);
    EXPECT_EQ(read.size(), source.size());
    EXPECT_TRUE(read.contains("Wikipedia"));
    if (!peer) continue;
    const auto theirs = line_with(dir / "lo" / (std::filesystem::path(c.name).stem().string() + ".pdf"), "Wikipedia");
    ASSERT_TRUE(theirs) << "LibreOffice's PDF holds no line with Wikipedia";
    // Both read the line from the same side (LibreOffice aligns an ODT paragraph by its own
    // fo:text-align alone, left where it has none).
    EXPECT_EQ(rightmost(*theirs, "Wikipedia"), c.right_to_left) << "in LibreOffice's PDF";
    EXPECT_EQ(rightmost(*line, "Wikipedia"), c.right_to_left) << "in ours";
  }
}

// An ODT whose paragraphs say "page" (as LibreOffice writes in every default paragraph style), or
// nothing, takes its direction from its page layout: a right-to-left page lays them out right to
// left even when they start with a Latin word, a left-to-right page left to right even when they
// start with an Arabic one, in the order LibreOffice's PDF shows them. (LibreOffice aligns them
// by their fo:text-align alone; we put a right-to-left paragraph flush right, as Word does.)
TEST(DirectionPdfTools, OdtParagraphsTakeTheirPagesDirection) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  using pellucora_documents::testing::odt_package;
  using pellucora_documents::testing::odt_page_styles;
  TempDir dir;
  const std::string page_default =
      "<style:default-style style:family=\"paragraph\"><style:paragraph-properties style:writing-mode=\"page\"/>"
      "</style:default-style>";
  // "is a free encyclopedia Wikipedia": the Arabic comes first.
  const std::string arabic_first =
      "\xD9\x87\xD9\x8A \xD9\x85\xD9\x88\xD8\xB3\xD9\x88\xD8\xB9\xD8\xA9 \xD8\xAD\xD8\xB1\xD8\xA9 Wikipedia";
  struct Case {
    std::string name, styles, text;
    bool right_to_left;
  };
  const std::vector<Case> cases = {
      {"rtl-page", odt_page_styles(page_default, "rl-tb"), kArabic, true},
      {"rtl-page-silent", odt_page_styles("", "rl-tb"), kArabic, true},
      {"ltr-page", odt_page_styles(page_default, "lr-tb"), arabic_first, false},
  };
  std::vector<std::filesystem::path> files;
  for (const Case& c : cases) {
    files.push_back(dir / (c.name + ".odt"));
    pellucora_testing::write_file(files.back(), odt_package(c.styles, "", "<text:p>" + c.text + "</text:p>"));
  }
  const bool peer = !pellucora_testing::find_program("soffice").empty();
  if (peer) libreoffice_pdfs(dir, files);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto ours = write_our_pdf(dir, c.name, read_odt(pellucora_testing::read_file(files[i])));
    const auto line = line_with(ours, "Wikipedia");
    ASSERT_TRUE(line) << "no line holds Wikipedia";
    // Flush against the side the paragraph starts from: the margins are 56 pt.
    if (c.right_to_left) {
      EXPECT_NEAR(line->x_max, 595 - 56, 2.0);
      EXPECT_NEAR(line->boxes.at("Wikipedia").second, 595 - 56, 2.0);
    } else {
      EXPECT_NEAR(line->x_min, 56, 2.0);
      EXPECT_GT(line->boxes.at("Wikipedia").first, 100);  // after the Arabic words, as read
    }
    EXPECT_EQ(line->words.size(), words_of(c.text).size());
    if (!peer) continue;
    const auto theirs = line_with(dir / "lo" / (c.name + ".pdf"), "Wikipedia");
    ASSERT_TRUE(theirs) << "LibreOffice's PDF holds no line with Wikipedia";
    // Read from the same side: Wikipedia first from the right, or last from the left.
    EXPECT_TRUE(rightmost(*theirs, "Wikipedia")) << "in LibreOffice's PDF";
    EXPECT_TRUE(rightmost(*line, "Wikipedia")) << "in ours";
  }
}

// Korean is set in words: every line of a long paragraph ends after a whole word, as in
// LibreOffice's PDF of the same file, and the words read back are the source's, in order. A word
// longer than a line (written in conjoining jamo) is cut only between its syllables.
TEST(DirectionPdfTools, KoreanLinesEndBetweenWords) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  using pellucora_documents::testing::odt_package;
  TempDir dir;
  // The Declaration's first article, in Korean.
  std::string article;
  {
    std::ifstream in(std::string(PELLUCORA_SOURCE_DIR) + "/tests/fixtures/scripts/udhr.tsv");
    for (std::string row; std::getline(in, row);) {
      if (row.starts_with("korean\t")) article = row.substr(row.find('\t', 7) + 1);
    }
  }
  ASSERT_FALSE(article.empty());
  // Four paragraphs of it, each led by other words ("and", "proclaimed", "ga na"), so that some
  // line of each would end inside a word if lines could end between any two syllables.
  std::string body, all;
  for (const char* lead : {"", "\xEA\xB7\xB8\xEB\xA6\xAC\xEA\xB3\xA0 ",
                           "\xEC\xB2\x9C\xEB\xAA\x85\xEB\x90\x98\xEC\x96\xB4 ", "\xEA\xB0\x80\xEB\x82\x98 "}) {
    const std::string text = lead + article + " " + article + " " + article;
    body += "<text:p>" + text + "</text:p>";
    all += text + " ";
  }
  const std::vector<std::string> words = words_of(all);
  const std::set<std::string> known(words.begin(), words.end());
  const auto odt = dir / "korean.odt";
  pellucora_testing::write_file(odt, odt_package("", "", body));
  const auto ours = write_our_pdf(dir, "korean", read_odt(pellucora_testing::read_file(odt)));
  std::vector<std::filesystem::path> pdfs = {ours};
  if (!pellucora_testing::find_program("soffice").empty()) {
    libreoffice_pdfs(dir, {odt});
    pdfs.push_back(dir / "lo" / "korean.pdf");
  }
  for (const auto& pdf : pdfs) {
    SCOPED_TRACE(pdf.string());
    const std::vector<Line> lines = lines_of(pdf);
    ASSERT_GE(lines.size(), 3u);
    std::vector<std::string> read;
    for (const Line& line : lines) {
      ASSERT_FALSE(line.words.empty());
      EXPECT_TRUE(known.contains(line.words.front())) << "a line starts inside a word: " << line.words.front();
      EXPECT_TRUE(known.contains(line.words.back())) << "a line ends inside a word: " << line.words.back();
      read.insert(read.end(), line.words.begin(), line.words.end());
    }
    EXPECT_EQ(read, words);
  }

  // 90 syllables 한글 written decomposed, longer than a line: no line starts with a vowel or final jamo.
  std::string jamo;
  for (int i = 0; i < 45; ++i) jamo += "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xB3\xE1\x86\xAF";
  const auto long_word = write_our_pdf(dir, "jamo", Document{{}, {DocBlock::paragraph({TextRun{jamo, false, false}})}});
  const std::vector<Line> lines = lines_of(long_word);
  ASSERT_GE(lines.size(), 2u);
  std::string read;
  for (const Line& line : lines) {
    ASSERT_EQ(line.words.size(), 1u);
    const std::string& w = line.words.front();
    EXPECT_FALSE(w.starts_with("\xE1\x85") || w.starts_with("\xE1\x86") || w.starts_with("\xE1\x87")) << w;
    read += w;
  }
  EXPECT_EQ(read, jamo);
}

namespace {

// The words, from the left, where each first stands in the PDF; those it does not hold are left
// out. Poppler gives right-to-left words as drawn, their letters from the left, and may read
// several words as one: a word is found reversed too, and inside a longer one.
std::string order_from_left(const std::filesystem::path& pdf, const std::vector<std::string>& words) {
  const auto reversed = [](const std::string& w) {
    std::u32string chars = pellucora_draw::code_points(w);
    std::reverse(chars.begin(), chars.end());
    std::string out;
    for (char32_t c : chars) pellucora_platform::append_utf8(out, c);
    return out;
  };
  std::vector<std::pair<std::pair<double, std::size_t>, std::string>> seen;
  for (const std::string& w : words) {
    std::optional<std::pair<double, std::size_t>> at;
    for (const Line& line : lines_of(pdf)) {
      for (const auto& [text, box] : line.boxes) {
        for (const std::string& form : {w, reversed(w)}) {
          const std::size_t k = text.find(form);
          if (k != std::string::npos && (!at || std::pair(box.first, k) < *at)) at = std::pair(box.first, k);
        }
      }
    }
    if (at) seen.emplace_back(*at, w);
  }
  std::sort(seen.begin(), seen.end());
  std::string out;
  for (const auto& [x, w] : seen) out += w + " ";
  return out;
}

// The table's columns, from the left, by the word each one holds.
std::string columns_from_left(const std::filesystem::path& pdf) {
  return order_from_left(pdf, {"alpha", "beta", "gamma"});
}

}  // namespace

// A table on a right-to-left page that gives no direction of its own (as LibreOffice saves it:
// `rl-tb` only on the page layout) has its first column on the right, as in LibreOffice's PDF;
// so has the RTF LibreOffice saves of it, whose rows it marks `\rtlrow`. On a left-to-right page
// the first column stays on the left.
TEST(DirectionPdfTools, TablesOnRightToLeftPagesPutTheirFirstColumnRight) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  using pellucora_documents::testing::odt_package;
  using pellucora_documents::testing::odt_page_styles;
  TempDir dir;
  const std::string table =
      "<table:table table:name=\"T\"><table:table-column table:number-columns-repeated=\"3\"/><table:table-row>"
      "<table:table-cell office:value-type=\"string\"><text:p>alpha</text:p></table:table-cell>"
      "<table:table-cell office:value-type=\"string\"><text:p>beta</text:p></table:table-cell>"
      "<table:table-cell office:value-type=\"string\"><text:p>gamma</text:p></table:table-cell>"
      "</table:table-row></table:table><text:p>after</text:p>";
  const std::filesystem::path rtl = dir / "rtl-page.odt", ltr = dir / "ltr-page.odt";
  pellucora_testing::write_file(rtl, odt_package(odt_page_styles("", "rl-tb"), "", table));
  pellucora_testing::write_file(ltr, odt_package(odt_page_styles("", "lr-tb"), "", table));
  EXPECT_EQ(columns_from_left(write_our_pdf(dir, "rtl-page", read_odt(pellucora_testing::read_file(rtl)))),
            "gamma beta alpha ");
  EXPECT_EQ(columns_from_left(write_our_pdf(dir, "ltr-page", read_odt(pellucora_testing::read_file(ltr)))),
            "alpha beta gamma ");
  if (pellucora_testing::find_program("soffice").empty()) GTEST_SKIP() << "soffice is not installed";
  const std::string profile = "-env:UserInstallation=file://" + (dir / "profile").string();
  ASSERT_EQ(pellucora_testing::run_quiet({"soffice", profile, "--headless", "--convert-to", "rtf", "--outdir",
                                          (dir / "rtf").string(), rtl.string()}),
            0);
  const std::string rtf = pellucora_testing::read_file(dir / "rtf" / "rtl-page.rtf");
  EXPECT_NE(rtf.find("\\rtlrow"), std::string::npos) << "LibreOffice no longer marks the rows";
  const std::filesystem::path saved = dir / "saved.rtf";
  pellucora_testing::write_file(saved, rtf);
  libreoffice_pdfs(dir, {rtl, ltr, saved});
  EXPECT_EQ(columns_from_left(dir / "lo" / "rtl-page.pdf"), "gamma beta alpha ") << "in LibreOffice's PDF";
  EXPECT_EQ(columns_from_left(dir / "lo" / "ltr-page.pdf"), "alpha beta gamma ") << "in LibreOffice's PDF";
  EXPECT_EQ(columns_from_left(dir / "lo" / "saved.pdf"), "gamma beta alpha ") << "in LibreOffice's PDF of its RTF";
  EXPECT_EQ(columns_from_left(write_our_pdf(dir, "saved-rtf", Document(read_rtf(rtf)))), "gamma beta alpha ");
}

// A table nested in a cell of a right-to-left table reads in its own direction, as in LibreOffice's
// PDF: a right-to-left one (ODT on a right-to-left page, Word's bidiVisual, LibreOffice's RTF of
// the ODT) has its first cell on the right; one Word marks left to right keeps its first cell on
// the left even when its cells are Arabic words, which would otherwise run the other way.
TEST(DirectionPdfTools, NestedTablesReadInTheirDirection) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  using pellucora_documents::testing::odt_package;
  using pellucora_documents::testing::odt_page_styles;
  using pellucora_documents::testing::word_package;
  TempDir dir;
  const std::vector<std::string> latin = {"alpha", "beta", "gamma"};
  // "book", "pen", "house".
  const std::vector<std::string> arabic = {"\xD9\x83\xD8\xAA\xD8\xA7\xD8\xA8", "\xD9\x82\xD9\x84\xD9\x85",
                                           "\xD8\xA8\xD9\x8A\xD8\xAA"};
  const auto odt_cell = [](const std::string& inner) {
    return "<table:table-cell office:value-type=\"string\">" + inner + "</table:table-cell>";
  };
  std::string odt_inner =
      "<table:table table:name=\"I\"><table:table-column table:number-columns-repeated=\"3\"/>"
      "<table:table-row>";
  for (const std::string& w : latin) odt_inner += odt_cell("<text:p>" + w + "</text:p>");
  odt_inner += "</table:table-row></table:table>";
  const std::string odt_body =
      "<table:table table:name=\"O\"><table:table-column table:number-columns-repeated=\"2\"/>"
      "<table:table-row>" +
      odt_cell("<text:p>outer</text:p>" + odt_inner) + odt_cell("<text:p>last</text:p>") +
      "</table:table-row></table:table><text:p>after</text:p>";
  const auto word_cell = [](const std::string& inner) {
    return "<w:tc><w:tcPr><w:tcW w:w=\"1500\" w:type=\"dxa\"/></w:tcPr>" + inner + "</w:tc>";
  };
  const auto word_p = [](const std::string& text, bool bidi) {
    return std::string("<w:p>") + (bidi ? "<w:pPr><w:bidi/></w:pPr>" : "") + "<w:r><w:t>" + text + "</w:t></w:r></w:p>";
  };
  const auto word_nested = [&](const std::string& visual, const std::vector<std::string>& cells) {
    std::string inner = "<w:tbl><w:tblPr>" + visual +
                        "<w:tblW w:w=\"4500\" w:type=\"dxa\"/></w:tblPr><w:tblGrid><w:gridCol w:w=\"1500\"/>"
                        "<w:gridCol w:w=\"1500\"/><w:gridCol w:w=\"1500\"/></w:tblGrid><w:tr>";
    for (const std::string& c : cells) inner += word_cell(word_p(c, visual.find("val") == std::string::npos));
    inner += "</w:tr></w:tbl>";
    return word_package(
        "<w:tbl><w:tblPr><w:bidiVisual/><w:tblW w:w=\"9000\" w:type=\"dxa\"/></w:tblPr><w:tblGrid>"
        "<w:gridCol w:w=\"6000\"/><w:gridCol w:w=\"3000\"/></w:tblGrid><w:tr>" +
        word_cell(word_p("outer", true) + inner + word_p("", true)) + word_cell(word_p("last", true)) +
        "</w:tr></w:tbl>" + word_p("after", false));
  };
  struct Case {
    std::string name, bytes;
    std::vector<std::string> words;  // the nested table's cells, first to last
    bool right_to_left;
  };
  std::vector<Case> cases = {
      {"nested.odt", odt_package(odt_page_styles("", "rl-tb"), "", odt_body), latin, true},
      {"nested-rtl.docx", word_nested("<w:bidiVisual/>", latin), latin, true},
      {"nested-ltr.docx", word_nested("<w:bidiVisual w:val=\"0\"/>", arabic), arabic, false},
  };
  std::vector<std::filesystem::path> files;
  for (const Case& c : cases) {
    files.push_back(dir / c.name);
    pellucora_testing::write_file(files.back(), c.bytes);
  }
  const bool peer = !pellucora_testing::find_program("soffice").empty();
  if (peer) {
    // LibreOffice's own RTF of the ODT, read by us.
    const std::string profile = "-env:UserInstallation=file://" + (dir / "profile").string();
    ASSERT_EQ(pellucora_testing::run_quiet({"soffice", profile, "--headless", "--convert-to", "rtf", "--outdir",
                                            (dir / "rtf").string(), files[0].string()}),
              0);
    cases.push_back({"saved.rtf", pellucora_testing::read_file(dir / "rtf" / "nested.rtf"), latin, true});
    files.push_back(dir / "saved.rtf");
    pellucora_testing::write_file(files.back(), cases.back().bytes);
    libreoffice_pdfs(dir, files);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    for (std::size_t k = 0; k < c.words.size(); ++k) expected += c.words[c.right_to_left ? 2 - k : k] + " ";
    const std::filesystem::path name(c.name);
    const auto doc = name.extension() == ".odt"    ? read_odt(c.bytes)
                     : name.extension() == ".docx" ? read_docx(c.bytes)
                                                   : std::expected<Document, std::string>(read_rtf(c.bytes));
    const auto ours = write_our_pdf(dir, name.stem().string() + "-" + name.extension().string().substr(1), doc);
    EXPECT_EQ(order_from_left(ours, c.words), expected) << "in ours";
    if (peer) {
      EXPECT_EQ(order_from_left(dir / "lo" / (name.stem().string() + ".pdf"), c.words), expected)
          << "in LibreOffice's PDF";
    }
  }
}
