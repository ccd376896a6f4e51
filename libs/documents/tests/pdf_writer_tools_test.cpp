#include "pellucora/documents/pdf_writer.hpp"

#include "pellucora/documents/documents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>

#include "pellucora/draw/fonts.hpp"
#include "pellucora/draw/text.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/testing/support.hpp"

using namespace pellucora_documents;
using pellucora_testing::TempDir;

namespace {

// Runs argv (no shell) and gives its exit code and standard output.
std::pair<int, std::string> capture(const std::vector<std::string>& argv) {
  auto r = pellucora_testing::run_program(argv);
  return {r.code, std::move(r.out)};
}

Runs plain(std::string text) { return {TextRun{std::move(text), false, false}}; }

std::filesystem::path write_pdf(const TempDir& dir, const std::vector<DocBlock>& blocks) {
  const auto bytes = write_text_pdf(blocks);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error());
  const auto path = dir / "out.pdf";
  pellucora_testing::write_file(path, bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
  return path;
}

std::string squeeze(const std::string& text) { return std::regex_replace(text, std::regex("\\s+"), " "); }

}  // namespace

TEST(PdfWriterTools, PeersAcceptTheFileAndReadTheWordsBackInOrder) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  PELLUCORA_REQUIRE_PROGRAM("pdffonts");
  PELLUCORA_REQUIRE_PROGRAM("pdfinfo");
  TempDir dir;
  std::vector<DocBlock> blocks = {
      DocBlock::heading(1, plain("Quarterly report")),
      DocBlock::paragraph({TextRun{"Plain, ", false, false}, TextRun{"bold", true, false}, TextRun{" and ", false, false},
                           TextRun{"italic", false, true}, TextRun{" words: office fish flow.", false, false}}),
      DocBlock::list_item(true, plain("first item")),
      DocBlock::list_item(false, plain("second item")),
      DocBlock::table({{plain("Name"), plain("Value")}, {plain("alpha"), plain("42")}}),
      DocBlock::paragraph(plain("\xCE\x91\xCE\xBB\xCF\x86\xCE\xB1 \xD0\x96\xD0\xB8\xD0\xB7\xD0\xBD\xD1\x8C")),
  };
  const auto pdf = write_pdf(dir, blocks);
  EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", pdf.string()}), 0);
  const auto [rc_fonts, fonts] = capture({"pdffonts", pdf.string()});
  EXPECT_EQ(rc_fonts, 0);
  // Every font line says embedded and subset: "... yes yes yes ..." and a subset tag "ABCDEF+".
  std::size_t font_lines = 0;
  std::istringstream lines(fonts);
  for (std::string line; std::getline(lines, line);) {
    if (line.find('+') == std::string::npos) continue;
    ++font_lines;
    EXPECT_NE(line.find("yes yes"), std::string::npos) << line;
  }
  EXPECT_GE(font_lines, 3u) << fonts;  // regular, bold, italic
  const auto [rc_text, text] = capture({"pdftotext", "-layout", pdf.string(), "-"});
  EXPECT_EQ(rc_text, 0);
  const std::string flat = squeeze(text);
  const std::vector<std::string> order = {"Quarterly report", "Plain, bold and italic words: office fish flow.",
                                          "1. first item", "\xE2\x80\xA2 second item", "Name", "Value", "alpha", "42",
                                          "\xCE\x91\xCE\xBB\xCF\x86\xCE\xB1 \xD0\x96\xD0\xB8\xD0\xB7\xD0\xBD\xD1\x8C"};
  std::size_t at = 0;
  for (const std::string& words : order) {
    const std::size_t found = flat.find(words, at);
    ASSERT_NE(found, std::string::npos) << "'" << words << "' not after position " << at << " in: " << flat;
    at = found + words.size();
  }
  const auto [rc_info, info] = capture({"pdfinfo", pdf.string()});
  EXPECT_EQ(rc_info, 0);
  EXPECT_TRUE(std::regex_search(info, std::regex("Page size:\\s+595 x 842 pts \\(A4\\)"))) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("Pages:\\s+1\\n"))) << info;
}

// One line of each script: what the layout family lacks comes from an installed face that has it.
TEST(PdfWriterTools, EveryScriptComesBackFromTheText) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  TempDir dir;
  const std::vector<std::string> lines = {
      "Latin text",
      "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC",          // Greek
      "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9",                  // Cyrillic
      "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7",                                  // Arabic
      "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",                                          // Hebrew
      "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",  // Devanagari
      "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5",  // Thai
      "\xE4\xB8\xAD\xE6\x96\x87",                                                  // Chinese
      "\xE3\x81\xB2\xE3\x82\x89\xE3\x81\x8C\xE3\x81\xAA",                          // Japanese
      "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",                                      // Korean
      "\xF0\x9F\x98\x80",                                                          // emoji
  };
  std::vector<DocBlock> blocks;
  pellucora_draw::FontFinder finder;
  for (const auto& line : lines) {
    bool covered = true;
    for (char32_t c : pellucora_draw::code_points(line)) covered = covered && (c == U' ' || finder.installed(c));
    if (!covered) {
      std::cerr << "SKIPPED: no installed font has the characters of " << line << "\n";
      continue;
    }
    blocks.push_back(DocBlock::paragraph(plain(line)));
  }
  const auto pdf = write_pdf(dir, blocks);
  EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", pdf.string()}), 0);
  const auto [rc, text] = capture({"pdftotext", pdf.string(), "-"});
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << text;  // no missing glyph
  for (const auto& block : blocks) {
    const std::string& line = block.runs.front().text;
    EXPECT_NE(text.find(line), std::string::npos) << line << " not in:\n" << text;
  }
}

TEST(PdfWriterTools, LongTablesAndLongWordsContinueOnLaterPages) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  PELLUCORA_REQUIRE_PROGRAM("pdfinfo");
  TempDir dir;
  std::vector<TableRow> rows;
  for (int i = 0; i < 150; ++i) rows.push_back({plain("row" + std::to_string(i)), plain("cell")});
  const std::string word(3000, 'z');
  const auto pdf = write_pdf(dir, {DocBlock::table(rows), DocBlock::paragraph(plain(word))});
  EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", pdf.string()}), 0);
  const auto [rc, info] = capture({"pdfinfo", pdf.string()});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)")));
  EXPECT_GE(std::stoi(m[1]), 3);
  const auto [rc_text, text] = capture({"pdftotext", pdf.string(), "-"});
  for (int i = 0; i < 150; ++i) EXPECT_NE(text.find("row" + std::to_string(i) + "\n"), std::string::npos) << i;
  std::size_t ws = 0;
  for (char c : text) ws += c == 'z';
  EXPECT_EQ(ws, word.size());  // the broken word loses no character
}

TEST(PdfWriterTools, AnEmptyDocumentStillGivesAValidFile) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  TempDir dir;
  const auto pdf = write_pdf(dir, {});
  EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", pdf.string()}), 0);
  const auto blank = write_pdf(dir, {DocBlock::paragraph()});
  EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", blank.string()}), 0);
}

TEST(PdfWriterTools, DocxAndOdtBecomePdfThroughTheConverter) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  pellucora_testing::write_file(dir / "src.md", "# Minutes\n\nWe met on **Monday** and agreed.\n\n- budget\n- hiring\n");
  for (const auto& [name, format] : {std::pair{"src.docx", DocumentFormat::Docx}, std::pair{"src.odt", DocumentFormat::Odt}}) {
    ASSERT_TRUE(convert_document(dir / "src.md", dir / name, format).has_value()) << name;
    const auto pdf = dir / (std::string(name) + ".pdf");
    const auto done = convert_document(dir / name, pdf, DocumentFormat::Pdf);
    ASSERT_TRUE(done.has_value()) << (done ? "" : done.error());
    EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", pdf.string()}), 0) << name;
    const auto [rc, text] = capture({"pdftotext", pdf.string(), "-"});
    EXPECT_NE(squeeze(text).find("Minutes We met on Monday and agreed. \xE2\x80\xA2 budget \xE2\x80\xA2 hiring"), std::string::npos)
        << name << ": " << text;
  }
}

// A page's worth of empty paragraphs does not hide the text after them, at the start of the document
// or after a page and a half of them.
TEST(PdfWriterTools, TextAfterManyEmptyParagraphsIsOnAPage) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  for (const auto& [before, blanks] : {std::pair{"", 40}, std::pair{"before", 80}}) {
    std::string txt = std::string(before) + "\n", rtf = "{\\rtf1\\ansi " + std::string(before) + "\\par ";
    for (int i = 0; i < blanks; ++i) {
      txt += "\n";
      rtf += "\\par ";
    }
    txt += "after the gap\nlast line\n";
    rtf += "after the gap\\par last line\\par}";
    pellucora_testing::write_file(dir / "gap.txt", txt);
    pellucora_testing::write_file(dir / "gap.rtf", rtf);
    for (const char* name : {"gap.txt", "gap.rtf"}) {
      const auto pdf = dir / (std::string(name) + ".pdf");
      const auto done = convert_document(dir / name, pdf, DocumentFormat::Pdf);
      ASSERT_TRUE(done.has_value()) << (done ? "" : done.error());
      const auto [rc, text] = capture({"pdftotext", pdf.string(), "-"});
      EXPECT_EQ(rc, 0);
      EXPECT_NE(squeeze(text).find(std::string(before) + (*before ? " " : "") + "after the gap last line"),
                std::string::npos)
          << name << " " << blanks << ": " << text;
    }
  }
}

// Text with a byte that is not UTF-8 is drawn with a replacement character; the rest of the line stays.
TEST(PdfWriterTools, InvalidUtf8IsReplacedNotFatal) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  const auto pdf = write_pdf(dir, {DocBlock::paragraph(plain("good \xFF\xC3 word"))});
  const auto [rc, text] = capture({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"});
  EXPECT_EQ(rc, 0);
  EXPECT_NE(text.find("good"), std::string::npos) << text;
  EXPECT_NE(text.find("word"), std::string::npos) << text;
}

// Characters drawn with no glyph (a byte order mark inside the text, joiners, a word joiner) switch
// to no font: every font a page names is one its resources hold, so readers draw the whole line.
TEST(PdfWriterTools, CharactersWithoutAGlyphNameNoFont) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"byte order mark", "Hello \xEF\xBB\xBF world"},
      {"word joiner", "Hello \xE2\x81\xA0world"},
      {"zero-width joiner alone", "Hello \xE2\x80\x8D world"},
      {"marks at both ends",
       "\xEF\xBB\xBF"
       "Hello world\xEF\xBB\xBF"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto pdf = write_pdf(dir, {DocBlock::paragraph(plain(c.text))});
    const auto text = pellucora_testing::run_program({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"});
    EXPECT_EQ(text.code, 0) << c.name;
    EXPECT_EQ(text.err.find("Unknown font"), std::string::npos) << c.name << ": " << text.err;
    EXPECT_NE(text.out.find("Hello"), std::string::npos) << c.name << ": " << text.out;
    EXPECT_NE(text.out.find("world"), std::string::npos) << c.name << ": " << text.out;
    // The page's content, uncompressed, against the font names its resources give.
    const auto qdf = dir / "qdf.pdf";
    ASSERT_EQ(pellucora_testing::run_quiet({"qpdf", "--qdf", "--object-streams=disable", pdf.string(), qdf.string()}),
              0);
    const std::string body = pellucora_testing::read_file(qdf);
    const std::size_t fonts_at = body.find("/Font <<");
    ASSERT_NE(fonts_at, std::string::npos) << c.name;
    const std::string resources = body.substr(fonts_at, body.find(">>", fonts_at) - fonts_at);
    static const std::regex selected("/(F[0-9]+) [0-9.]+ Tf");
    std::size_t named = 0;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), selected); it != std::sregex_iterator(); ++it) {
      ++named;
      EXPECT_NE(resources.find("/" + (*it)[1].str() + " "), std::string::npos)
          << c.name << ": the page selects " << (*it)[1] << " but its resources hold " << resources;
    }
    EXPECT_GE(named, 1u) << c.name;
  }
}

namespace {

struct Word {
  double x_min = 0, x_max = 0;
  std::string text;
};

// The lines pdftotext -bbox-layout finds, each with its words in the order it lists them.
std::vector<std::vector<Word>> word_lines(const std::filesystem::path& pdf) {
  const auto [rc, xml] = capture({"pdftotext", "-bbox-layout", pdf.string(), "-"});
  EXPECT_EQ(rc, 0);
  std::vector<std::vector<Word>> out;
  static const std::regex word(
      R"re(<word xMin="([0-9.]+)" yMin="[0-9.]+" xMax="([0-9.]+)" yMax="[0-9.]+">([^<]*)</word>)re");
  std::size_t at = 0;
  while ((at = xml.find("<line ", at)) != std::string::npos) {
    const std::size_t end = xml.find("</line>", at);
    if (end == std::string::npos) break;
    const std::string line = xml.substr(at, end - at);
    std::vector<Word>& words = out.emplace_back();
    for (auto it = std::sregex_iterator(line.begin(), line.end(), word); it != std::sregex_iterator(); ++it) {
      words.push_back({std::stod((*it)[1]), std::stod((*it)[2]), (*it)[3]});
    }
    at = end;
  }
  return out;
}

// pdftotext's text without the embedding marks it puts around right-to-left runs and without white
// space, whose width it guesses from glyph gaps: the characters and their order are what is compared.
std::string read_back(const std::filesystem::path& pdf) {
  const auto [rc, text] = capture({"pdftotext", pdf.string(), "-"});
  EXPECT_EQ(rc, 0);
  std::string out;
  for (char32_t c : pellucora_draw::code_points(text)) {
    if ((c >= 0x202A && c <= 0x202E) || c == U' ' || c == U'\n' || c == U'\f') continue;
    pellucora_platform::append_utf8(out, c);
  }
  return out;
}

bool covered(const std::string& line) {
  static pellucora_draw::FontFinder finder;
  for (char32_t c : pellucora_draw::code_points(line)) {
    if (c != U' ' && !finder.installed(c)) return false;
  }
  return true;
}

}  // namespace

// Each line alone in a document reads back as LibreOffice's PDF of the same text reads back
// (pdftotext of `soffice --convert-to pdf`), and its first word stands at the right margin in a
// right-to-left paragraph, at the left one otherwise. (LibreOffice's text import makes every paragraph
// left to right; the lines here read the same in either direction.)
TEST(PdfWriterTools, LinesInEveryScriptReadBackAsLibreOfficesPdfOfThem) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  struct Case {
    const char* input;
    const char* first_word;  // as -bbox gives it: a right-to-left word in drawing order
    bool right_to_left;
  };
  const Case cases[] = {
      {"مرحبا بالعالم 123 كيف حالك؟", "ابحرم", true},
      {"שלום עולם, מה שלומך? 42 ימים", "םולש", true},
      {"The word שלום means peace.", "The", false},
      {"नमस्ते दुनिया", "नमस्ते", false},
      {"มนุษย์ น้ำ ที่นี่", "มนุษย์", false},
      {"வணக்கம் உலகம்", "வணக்கம்", false},
      {"নমস্কার পৃথিবী", "নমস্কার", false},
      {"Γειά σου Κόσμε", "Γειά", false},
      {"Привет мир", "Привет", false},
      {"你好，世界。这是一个测试。", nullptr, false},
      {"こんにちは、世界。", nullptr, false},
      {"안녕하세요 세계", "안녕하세요", false},
  };
  TempDir dir;
  std::vector<std::string> argv = {"soffice",
                                   "-env:UserInstallation=file://" + (dir / "profile").string(),
                                   "--headless",
                                   "--convert-to",
                                   "pdf",
                                   "--outdir",
                                   (dir / "lo").string()};
  std::vector<const Case*> used;
  for (const Case& c : cases) {
    if (!covered(c.input)) {
      std::cerr << "SKIPPED: no installed font has the characters of " << c.input << "\n";
      continue;
    }
    const auto name = "line" + std::to_string(used.size());
    pellucora_testing::write_file(dir / (name + ".txt"), std::string(c.input) + "\n");
    argv.push_back((dir / (name + ".txt")).string());
    used.push_back(&c);
  }
  ASSERT_EQ(pellucora_testing::run_quiet(argv), 0);
  for (std::size_t i = 0; i < used.size(); ++i) {
    const Case& c = *used[i];
    SCOPED_TRACE(c.input);
    const auto name = "line" + std::to_string(i);
    const auto bytes = write_text_pdf({DocBlock::paragraph(plain(c.input))});
    ASSERT_TRUE(bytes.has_value());
    const auto pdf = dir / (name + ".pdf");
    pellucora_testing::write_file(pdf, std::string(bytes->begin(), bytes->end()));
    EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", pdf.string()}), 0);
    EXPECT_EQ(read_back(pdf), read_back(dir / "lo" / (name + ".pdf")));
    const auto lines = word_lines(pdf);
    ASSERT_EQ(lines.size(), 1u);
    const auto& words = lines[0];
    ASSERT_FALSE(words.empty());
    if (c.right_to_left) {
      const auto right =
          std::max_element(words.begin(), words.end(), [](const Word& a, const Word& b) { return a.x_max < b.x_max; });
      EXPECT_EQ(right->text, c.first_word);
      EXPECT_NEAR(right->x_max, 539, 1.5);  // the right margin
    } else {
      if (c.first_word) EXPECT_EQ(words.front().text, c.first_word);
      EXPECT_NEAR(words.front().x_min, 56, 1.5);
    }
  }
}

// A paragraph that starts right to left is right to left whatever it holds: the full stop after a
// sentence goes to its left end, the first word to the right margin, and Latin words inside read back
// in their place. (LibreOffice's text import makes these paragraphs left to right and differs here.)
TEST(PdfWriterTools, PunctuationEndsARightToLeftParagraphAtItsLeft) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  const std::string sentence = "שלום עולם, מה שלומך? 42 ימים.";
  if (!covered(sentence)) GTEST_SKIP() << "SKIPPED: no installed font has Hebrew";
  TempDir dir;
  {
    const auto bytes = write_text_pdf({DocBlock::paragraph(plain("קראתי את Harry Potter פעמיים"))});
    ASSERT_TRUE(bytes.has_value());
    pellucora_testing::write_file(dir / "latin.pdf", std::string(bytes->begin(), bytes->end()));
    EXPECT_EQ(read_back(dir / "latin.pdf"), "קראתיאתHarryPotterפעמיים");
  }
  const auto pdf = write_pdf(dir, {DocBlock::paragraph(plain(sentence))});
  const auto lines = word_lines(pdf);
  ASSERT_EQ(lines.size(), 1u);
  auto words = lines[0];
  std::sort(words.begin(), words.end(), [](const Word& a, const Word& b) { return a.x_min < b.x_min; });
  ASSERT_GE(words.size(), 5u);
  EXPECT_EQ(words.front().text, ".םימי");
  EXPECT_EQ(words.back().text, "םולש");
  EXPECT_NEAR(words.back().x_max, 539, 1.5);
}

// A wrapped right-to-left paragraph keeps its lines in order, each from the right margin with the
// spaces of the text between its words; the first word opens the first line at the right.
TEST(PdfWriterTools, WrappedRightToLeftParagraphsStartAtTheRightMargin) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  const std::string sentence = "مرحبا بالعالم 123 كيف حالك؟ ";
  if (!covered(sentence)) GTEST_SKIP() << "SKIPPED: no installed font has Arabic";
  std::string text;
  for (int i = 0; i < 12; ++i) text += sentence;
  TempDir dir;
  const auto pdf = write_pdf(dir, {DocBlock::paragraph(plain(text))});
  auto lines = word_lines(pdf);
  ASSERT_GE(lines.size(), 4u);
  std::size_t count = 0;
  for (auto& row : lines) {
    std::sort(row.begin(), row.end(), [](const Word& a, const Word& b) { return a.x_min < b.x_min; });
    EXPECT_NEAR(row.back().x_max, 539, 1.5);
    for (std::size_t k = 1; k < row.size(); ++k) EXPECT_LT(row[k].x_min - row[k - 1].x_max, 8) << "a wide gap";
    count += row.size();
  }
  EXPECT_EQ(lines.front().back().text, "ابحرم");  // the first word, at the first line's right end
  EXPECT_EQ(count, 12u * 5);                      // every word once
}

// Thai lines end between dictionary words, Chinese lines never start with a closing mark.
TEST(PdfWriterTools, LinesBreakBetweenThaiWordsAndBeforeNoClosingMark) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  const std::vector<std::string> thai_words = {"ภาษา", "ไทย",   "เป็น", "ภาษา", "ที่",      "ไม่",
                                               "มี",    "การ",   "เว้น", "วรรค", "ระหว่าง", "คำ",
                                               "ตัด",   "บรรทัด", "จึง",  "ต้อง",  "ใช้",     "พจนานุกรม"};
  std::string thai;
  for (int i = 0; i < 6; ++i) {
    for (const auto& w : thai_words) thai += w;
  }
  std::string chinese;
  for (int i = 0; i < 12; ++i) chinese += "你好，世界。这是一个测试。";
  if (!covered(thai) || !covered(chinese)) GTEST_SKIP() << "SKIPPED: no installed font has Thai or Chinese";
  TempDir dir;
  const auto pdf = write_pdf(dir, {DocBlock::paragraph(plain(thai)), DocBlock::paragraph(plain(chinese))});
  std::vector<std::string> lines;
  {
    const auto [rc, text] = capture({"pdftotext", pdf.string(), "-"});
    EXPECT_EQ(rc, 0);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line != "\f") lines.push_back(line);
    }
  }
  std::string thai_back, chinese_back;
  std::size_t thai_lines = 0;
  for (const auto& line : lines) {
    if (line.rfind("\xE0\xB8", 0) == 0 || line.rfind("\xE0\xB9", 0) == 0) {
      ++thai_lines;
      thai_back += line;
      EXPECT_TRUE(std::any_of(thai_words.begin(), thai_words.end(),
                              [&](const std::string& w) { return line.rfind(w, 0) == 0; }))
          << "a Thai line starts inside a word: " << line;
    } else {
      chinese_back += line;
      EXPECT_NE(line.rfind("，", 0), 0u) << line;
      EXPECT_NE(line.rfind("。", 0), 0u) << line;
    }
  }
  EXPECT_GE(thai_lines, 2u);
  EXPECT_EQ(thai_back, thai);
  EXPECT_EQ(chinese_back, chinese);
}

// A character with more combining marks than a character map may hold still reads back whole.
TEST(PdfWriterTools, ClustersOfManyMarksReadBackWhole) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  std::string stacked = "a";
  for (int i = 0; i < 100; ++i) stacked += "\xCC\x81";  // U+0301
  TempDir dir;
  const auto pdf = write_pdf(dir, {DocBlock::paragraph(plain("x " + stacked + " y"))});
  EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", pdf.string()}), 0);
  const auto [rc, text] = capture({"pdftotext", pdf.string(), "-"});
  EXPECT_EQ(rc, 0);
  EXPECT_NE(text.find("x " + stacked + " y"), std::string::npos) << text;
}

// A document written page by page as it is made (the fonts and the page tree last) is a file peers
// accept, with the same pages and words as the one made whole in memory; and through the converter,
// a workbook whose text passes the size at which that is done comes out whole too. A sink that
// cannot take the bytes fails the writing.
TEST(PdfWriterTools, PagesWrittenAsTheyAreMadeGiveTheSameDocument) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  std::vector<DocBlock> blocks;
  blocks.push_back(DocBlock::heading(1, plain("Streamed")));
  for (int i = 0; i < 200; ++i) {
    blocks.push_back(DocBlock::paragraph(plain("Paragraph " + std::to_string(i) +
                                               " with caf\xC3\xA9, \xE4\xB8\xAD\xE6\x96\x87 and \xD8\xB3\xD9\x84\xD8"
                                               "\xA7\xD9\x85 in it, long enough to wrap over the line's end once.")));
  }
  blocks.push_back(DocBlock::table({{plain("a"), plain("b")}, {plain("c"), plain("d")}}));
  const auto whole = write_text_pdf(blocks);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  std::string streamed;
  const auto done = write_text_pdf_to(blocks, [&](std::string_view data) {
    streamed += data;
    return true;
  });
  ASSERT_TRUE(done.has_value()) << done.error();
  const auto whole_path = dir / "whole.pdf", streamed_path = dir / "streamed.pdf";
  pellucora_testing::write_file(whole_path, std::string(whole->begin(), whole->end()));
  pellucora_testing::write_file(streamed_path, streamed);
  EXPECT_EQ(capture({"qpdf", "--check", streamed_path.string()}).first, 0);
  const auto text = [&](const std::filesystem::path& p) {
    return capture({"pdftotext", "-enc", "UTF-8", p.string(), "-"}).second;
  };
  const std::string read = text(streamed_path);
  EXPECT_EQ(read, text(whole_path));
  EXPECT_NE(read.find("Paragraph 199"), std::string::npos);
  EXPECT_GT(std::count(read.begin(), read.end(), '\f'), 5);

  // Through the converter: a CSV of more than a mebibyte of text.
  std::string csv;
  while (csv.size() < (1u << 20) + 100000)
    csv += "alpha beta gamma delta,epsilon zeta eta theta,iota kappa lambda mu\n";
  pellucora_testing::write_file(dir / "big.csv", csv);
  const auto converted = convert_document(dir / "big.csv", dir / "big.pdf", DocumentFormat::Pdf);
  ASSERT_TRUE(converted.has_value()) << converted.error();
  EXPECT_EQ(capture({"qpdf", "--check", (dir / "big.pdf").string()}).first, 0);
  EXPECT_NE(text(dir / "big.pdf").find("iota kappa lambda mu"), std::string::npos);

  int calls = 0;
  const auto refused = write_text_pdf_to(blocks, [&](std::string_view) { return ++calls < 3; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "PDF: the file could not be written");
}
