// Text of many scripts written as PDF and read back by poppler (pdftotext, pdffonts) and MuPDF:
// one table of scripts per cause, from the Declaration's first article in each script.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "docx_fixture.hpp"
#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/documents/pdf_writer.hpp"
#include "pellucora/documents/read.hpp"
#include "pellucora/draw/text.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/testing/support.hpp"

using namespace pellucora_documents;
using pellucora_testing::TempDir;

namespace {

// The fixture's lines by script name.
const std::map<std::string, std::string>& samples() {
  static const std::map<std::string, std::string> rows = [] {
    std::map<std::string, std::string> out;
    std::ifstream in(std::string(PELLUCORA_SOURCE_DIR) + "/tests/fixtures/scripts/udhr.tsv");
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      const auto a = line.find('\t'), b = line.find('\t', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      out.emplace(line.substr(0, a), line.substr(b + 1));
    }
    return out;
  }();
  return rows;
}

const std::string& sample(const std::string& name) {
  static const std::string none;
  const auto it = samples().find(name);
  EXPECT_NE(it, samples().end()) << name;
  return it == samples().end() ? none : it->second;
}

Runs plain(std::string text, bool bold = false) { return {TextRun{std::move(text), bold, false}}; }

std::filesystem::path write_pdf(const TempDir& dir, const std::string& name, const std::vector<DocBlock>& blocks) {
  const auto bytes = write_text_pdf(blocks);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error());
  const auto path = dir / (name + ".pdf");
  pellucora_testing::write_file(path, bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
  return path;
}

std::string run(const std::vector<std::string>& argv) { return pellucora_testing::run_program(argv).out; }

std::string squeeze(const std::string& text) {
  std::string out = std::regex_replace(text, std::regex("[\\s\\f]+"), " ");
  while (!out.empty() && out.back() == ' ') out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(0, 1);
  return out;
}

// The text without white space, bidirectional controls and Arabic and Hebrew points.
std::string letters(const std::string& text) {
  return std::regex_replace(text, std::regex("\\s|\xE2\x80[\xAA-\xAE]|\xD9[\x8B-\x9F]|\xD6[\xB0-\xBF]|\xD7[\x81-\x87]"),
                            "");
}

// The paragraph a sample gives: its line three times, so that it wraps.
std::string thrice(const std::string& text) { return text + " " + text + " " + text; }

}  // namespace

// Words of scripts whose letters change with their neighbours are measured as they are drawn and
// each line is written in reading order, so poppler reads every word back whole and in its place:
// no words run together, no word is read out of order, no line ends early.
TEST(ScriptsPdfTools, EveryScriptReadsBackWordForWord) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  // Left to right: read in the order the content is written (-raw), which is the reading order.
  for (const char* name :
       {"devanagari", "bengali", "gurmukhi", "gujarati", "oriya",    "tamil",     "telugu",  "kannada",
        "malayalam",  "sinhala", "thai",     "lao",      "khmer",    "myanmar",   "tibetan", "ethiopic",
        "japanese",   "chinese", "korean",   "georgian", "armenian", "vietnamese"}) {
    SCOPED_TRACE(name);
    const std::string text = thrice(sample(name));
    const auto pdf = write_pdf(dir, name, {DocBlock::paragraph(plain(text))});
    const std::string raw = squeeze(run({"pdftotext", "-raw", "-enc", "UTF-8", pdf.string(), "-"}));
    // Scripts without spaces may be cut anywhere between words: compare without the line ends.
    // (Poppler also parts a few Oriya and Telugu conjuncts whose marks reach back over their base.)
    const std::string_view n = name;
    const bool spaceless = n == "thai" || n == "lao" || n == "khmer" || n == "myanmar" || n == "japanese" ||
                           n == "chinese" || n == "tibetan" || n == "oriya" || n == "telugu";
    if (spaceless) {
      EXPECT_EQ(std::regex_replace(raw, std::regex(" "), ""), std::regex_replace(text, std::regex(" "), ""));
    } else {
      EXPECT_EQ(raw, squeeze(text));
    }
  }
  // Right to left: poppler puts each line in reading order itself. (It reverses the two letters
  // of Arabic's lam-alef ligature, so the Arabic sample is judged by the other tests only.)
  for (const char* name : {"persian", "urdu", "hebrew"}) {
    SCOPED_TRACE(name);
    const std::string text = thrice(sample(name));
    const auto pdf = write_pdf(dir, name, {DocBlock::paragraph(plain(text))});
    // Poppler marks the lines' direction and parts a vowel sign from its letter with a space:
    // compare the letters, in order.
    EXPECT_EQ(letters(run({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"})), letters(text));
  }
}

// A right-to-left cluster's marks sit back over their letter; the cluster's text still spans the
// letter's whole width, so poppler reads every pointed word whole: as many words as the source,
// each with its letters in order, and every mark of the text. (Poppler reverses a right-to-left line
// character by character, which puts each mark before its letter and moves a word's first marks
// over a full stop before it: where marks stand inside the text is left out.)
TEST(ScriptsPdfTools, PointedWordsReadBackWhole) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  const std::pair<const char*, std::string> cases[] = {
      {"hebrew-pointed", sample("hebrew-pointed")},
      {"arabic-vowelled",
       "\xD9\x8A\xD9\x8F\xD9\x88\xD9\x84\xD9\x8E\xD8\xAF\xD9\x8F \xD8\xAC\xD9\x8E\xD9\x85\xD9\x90\xD9\x8A"
       "\xD8\xB9\xD9\x8F \xD8\xA7\xD9\x84\xD9\x86\xD9\x8E\xD9\x91\xD8\xA7\xD8\xB3\xD9\x90 \xD8\xA3\xD9\x8E"
       "\xD8\xAD\xD9\x92\xD8\xB1\xD9\x8E\xD8\xA7\xD8\xB1\xD9\x8B\xD8\xA7"},  // yuladu jamiʿu n-nasi ahraran
  };
  const auto bare = [](const std::string& text) {
    return std::regex_replace(
        text, std::regex("\xE2\x80[\xAA-\xAE]|[.,]|\xD9[\x8B-\x9F]|\xD6[\xB0-\xBF]|\xD7[\x81-\x87]"), "");
  };
  const auto words = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  };
  const auto bytes = [](std::string text) {
    text = std::regex_replace(text, std::regex("\\s|\xE2\x80[\xAA-\xAE]"), "");
    std::sort(text.begin(), text.end());
    return text;
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const auto pdf = write_pdf(dir, name, {DocBlock::paragraph(plain(thrice(text)))});
    const std::string read = run({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"});
    EXPECT_EQ(words(bare(read)), words(bare(thrice(text))));
    EXPECT_EQ(bytes(read), bytes(thrice(text)));
  }
}

// Right-to-left lines are as full as left-to-right ones: the shaped widths of joined letters
// decide where a line ends, so every line but the last reaches close to the left margin.
TEST(ScriptsPdfTools, RightToLeftLinesFillTheirWidth) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  for (const char* name : {"arabic", "persian", "urdu", "hebrew"}) {
    SCOPED_TRACE(name);
    const std::string& once = sample(name);
    const auto pdf = write_pdf(dir, name, {DocBlock::paragraph(plain(thrice(once) + " " + thrice(once)))});
    const std::string boxes = run({"pdftotext", "-bbox-layout", pdf.string(), "-"});
    std::vector<double> starts;  // the left edge of each line
    const std::regex line("<line xMin=\"([0-9.]+)\"");
    for (std::sregex_iterator it(boxes.begin(), boxes.end(), line), end; it != end; ++it) {
      starts.push_back(std::stod((*it)[1]));
    }
    ASSERT_GE(starts.size(), 3u);
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) EXPECT_LT(starts[i], 56 + 45) << "line " << i;
  }
}

// A run of one script takes one face: the face made for its script when it has every letter and
// sign, whatever face a character alone would come from; bold text falls back on bold faces, and
// Han characters take the forms of the paragraph's language.
TEST(ScriptsPdfTools, FacesFollowTheRunsScriptWeightAndLanguage) {
  PELLUCORA_REQUIRE_PROGRAM("pdffonts");
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<DocBlock> blocks;
    const char* present;
    const char* absent;
  };
  const std::vector<Case> cases = {
      {"tamil", {DocBlock::paragraph(plain(sample("tamil")))}, "NotoSansTamil", "Grantha"},
      // Tatweel and the danda belong to several scripts; the Vedic accent to none.
      {"tatweel",
       {DocBlock::paragraph(plain("\xD8\xB9\xD9\x80\xD9\x80\xD8\xB1\xD8\xA8\xD9\x8A"))},
       "NotoSansArabic",
       "Adlam"},
      {"danda",
       {DocBlock::paragraph(plain("\xE0\xA4\x85\xE0\xA4\x97\xE0\xA5\x8D\xE0\xA4\xA8\xE0\xA4\xBF\xE0\xA4\xAE"
                                  "\xE0\xA5\x91 \xE0\xA4\x88\xE0\xA4\xB3\xE0\xA5\x87 \xE0\xA5\xA4"))},
       "NotoSansDevanagari",
       "Bengali"},
      {"bold-arabic", {DocBlock::heading(1, plain(sample("arabic")))}, "NotoSansArabic-Bold", "NotoSansArabic-Regular"},
      {"bold-devanagari",
       {DocBlock::paragraph(plain(sample("devanagari"), true))},
       "NotoSansDevanagari-Bold",
       "NotoSansDevanagari-Regular"},
      {"bold-thai", {DocBlock::heading(2, plain(sample("thai")))}, "NotoSansThai-Bold", "NotoSansThai-Regular"},
      {"japanese", {DocBlock::paragraph(plain(sample("japanese")))}, "CJKjp", "CJKsc"},
      {"chinese", {DocBlock::paragraph(plain(sample("chinese")))}, "CJKsc", "CJKjp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pdf = write_pdf(dir, c.name, c.blocks);
    const std::string fonts = run({"pdffonts", pdf.string()});
    EXPECT_NE(fonts.find(c.present), std::string::npos) << fonts;
    EXPECT_EQ(fonts.find(c.absent), std::string::npos) << fonts;
  }
}

// A paragraph the file marks right to left is laid out right to left even when it starts with a
// Latin word: that word stands at the right margin, the paragraph's first.
TEST(ScriptsPdfTools, TheFilesDirectionDecidesTheParagraphs) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  const std::string text =
      "Wikipedia \xD9\x87\xD9\x8A \xD9\x85\xD9\x88\xD8\xB3\xD9\x88\xD8\xB9\xD8\xA9 "
      "\xD8\xAD\xD8\xB1\xD8\xA9.";
  for (const auto direction : {TextDirection::RightToLeft, TextDirection::Auto}) {
    DocBlock block = DocBlock::paragraph(plain(text));
    block.direction = direction;
    const auto pdf = write_pdf(dir, "direction", {block});
    const std::string boxes = run({"pdftotext", "-bbox", pdf.string(), "-"});
    const std::regex word("<word xMin=\"([0-9.]+)\" yMin=\"[0-9.]+\" xMax=\"([0-9.]+)\"[^>]*>Wikipedia</word>");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(boxes, m, word)) << boxes;
    if (direction == TextDirection::RightToLeft) {
      EXPECT_NEAR(std::stod(m[2]), 595 - 56, 1.0);
    } else {
      EXPECT_NEAR(std::stod(m[1]), 56, 1.0);
    }
  }
}

// Every glyph of a cluster of several glyphs has its own entry in the font's map, so readers that
// take the map rather than the marked text read no replacement characters.
TEST(ScriptsPdfTools, EveryGlyphMapsToItsText) {
  PELLUCORA_REQUIRE_PROGRAM("mutool");
  TempDir dir;
  for (const char* name : {"myanmar", "kannada", "malayalam", "khmer", "thai", "sinhala", "bengali"}) {
    SCOPED_TRACE(name);
    const auto pdf = write_pdf(dir, name, {DocBlock::paragraph(plain(thrice(sample(name))))});
    const std::string text = run({"mutool", "draw", "-q", "-F", "txt", "-o", "-", pdf.string()});
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << text;
  }
}

// Han characters take the forms of the language the file gives them: Traditional Chinese tagged
// zh-TW (or zh-HK) is drawn with the Traditional (or Hong Kong) face, in a paragraph and in a
// table cell alike, whichever format says it; untagged Han text stays Simplified.
TEST(ScriptsPdfTools, TheFilesLanguageChoosesTheHanForms) {
  PELLUCORA_REQUIRE_PROGRAM("pdffonts");
  TempDir dir;
  const std::string text =
      "\xE9\x80\x99\xE6\x98\xAF\xE7\xB9\x81\xE9\xAB\x94\xE4\xB8\xAD\xE6\x96\x87\xE7\x9A\x84"
      "\xE6\xB8\xAC\xE8\xA9\xA6";  // "This is a test of Traditional Chinese"
  const auto zip = [](std::string_view part, const std::string& xml) {
    const pellucora_containers::ZipPart parts[] = {{part, xml}};
    return pellucora_containers::write_zip_package(parts, false).value();
  };
  const auto docx = [&](const std::string& lang) {
    const std::string props =
        lang.empty() ? "" : "<w:rPr><w:lang w:val=\"en-US\" w:eastAsia=\"" + lang + "\"/></w:rPr>";
    const std::string run = "<w:r>" + props + "<w:t>" + text + "</w:t></w:r>";
    return read_docx(zip("word/document.xml", "<w:document xmlns:w=\"urn:w\"><w:body><w:p>" + run +
                                                  "</w:p><w:tbl><w:tr><w:tc><w:p>" + run +
                                                  "</w:p></w:tc></w:tr></w:tbl></w:body></w:document>"));
  };
  const auto odt = [&](const std::string& country) {
    const std::string style = country.empty() ? ""
                                              : "<style:text-properties style:language-asian=\"zh\" "
                                                "style:country-asian=\"" +
                                                    country + "\"/>";
    const std::string p = "<text:p text:style-name=\"P1\">" + text + "</text:p>";
    return read_odt(zip("content.xml",
                        "<office:document-content><office:automatic-styles><style:style style:name=\"P1\" "
                        "style:family=\"paragraph\">" +
                            style +
                            "</style:style></office:automatic-styles>"
                            "<office:body><office:text>" +
                            p + "<table:table><table:table-row><table:table-cell>" + p +
                            "</table:table-cell></table:table-row></table:table></office:text></office:body>"
                            "</office:document-content>"));
  };
  const auto rtf = [&](const std::string& lcid) {
    std::string escaped;
    for (std::size_t i = 0; i < text.size();)
      escaped += "\\u" + std::to_string(pellucora_platform::next_code_point(text, i)) + "?";
    const std::string words = lcid.empty() ? escaped : "{\\langfe" + lcid + " " + escaped + "}";
    return std::expected<Document, std::string>(
        read_rtf("{\\rtf1\\ansi " + words + "\\trowd\\cellx2000 \\pard\\intbl " + words + "\\cell\\row\\pard}"));
  };
  struct Case {
    const char* name;
    std::expected<Document, std::string> doc;
    const char* present;
    const char* absent;
  };
  const Case cases[] = {
      {"docx-tw", docx("zh-TW"), "CJKtc", "CJKsc"}, {"docx-hk", docx("zh-HK"), "CJKhk", "CJKsc"},
      {"docx-none", docx(""), "CJKsc", "CJKtc"},    {"odt-tw", odt("TW"), "CJKtc", "CJKsc"},
      {"odt-none", odt(""), "CJKsc", "CJKtc"},      {"rtf-tw", rtf("1028"), "CJKtc", "CJKsc"},
      {"rtf-mo", rtf("5124"), "CJKtc", "CJKsc"},    {"rtf-cn", rtf("2052"), "CJKsc", "CJKtc"},
      {"rtf-none", rtf(""), "CJKsc", "CJKtc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.doc.has_value()) << c.doc.error();
    ASSERT_EQ(c.doc->blocks.size(), 2u);
    const auto pdf = write_pdf(dir, c.name, c.doc->blocks);
    const std::string fonts = run({"pdffonts", pdf.string()});
    EXPECT_NE(fonts.find(c.present), std::string::npos) << fonts;
    EXPECT_EQ(fonts.find(c.absent), std::string::npos) << fonts;
    EXPECT_EQ(std::regex_replace(run({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"}), std::regex("\\s"), ""),
              text + text);
  }
}

namespace {

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

// Every cluster of several glyphs spans its whole width in the text, whatever its direction: a
// stressed Cyrillic vowel, an IPA tie bar, a Devanagari conjunct with its vowel sign. Letters with
// decomposed marks are placed by their shaped widths (u and a horn make the wider ư), and a joiner
// gets no glyph that could take a space's place. So poppler reads every word back whole.
TEST(ScriptsPdfTools, WordsWithMarksReadBackWhole) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  for (const char* name : {"marks", "vietnamese-nfd", "malayalam-zwnj", "devanagari", "tibetan", "amharic"}) {
    SCOPED_TRACE(name);
    const std::string text = thrice(sample(name));
    const auto pdf = write_pdf(dir, name, {DocBlock::paragraph(plain(text))});
    const std::string read = run({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"});
    const std::string_view n = name;
    if (n == "tibetan" || n == "amharic") {
      // Lines may end after any tsheg or wordspace: the words run on over the line ends.
      EXPECT_EQ(std::regex_replace(read, std::regex("\\s"), ""), std::regex_replace(text, std::regex(" "), ""));
    } else {
      EXPECT_EQ(words_of(read), words_of(text));
    }
  }
}

// Lines of every script end where ICU's rules allow: after a Tibetan tsheg or an Ethiopic wordspace
// when the clause is longer than a line, never before Khmer's repetition sign, never inside a
// cluster, and they fill the line's width. (Poppler reads each line back as a line.)
TEST(ScriptsPdfTools, LinesOfEveryScriptEndBetweenWords) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  // Tibetan with no space in it, Amharic written with wordspaces, and Khmer whose every word is repeated.
  const std::string tibetan = std::regex_replace(thrice(sample("tibetan")), std::regex(" "), "");
  const std::string amharic = thrice(thrice(sample("amharic")));
  std::string khmer;  // ផ្សេងៗ តិចៗ ល្អៗ ធំៗ ដទៃៗ ក្មេងៗ ថ្មីៗ without spaces, where ICU offers a break before ៗ
  for (int i = 0; i < 8; ++i) {
    for (char32_t c : std::u32string_view(U"\u1795\u17D2\u179F\u17C1\u1784\u17D7\u178F\u17B7\u1785\u17D7\u179B\u17D2"
                                          U"\u17A2\u17D7\u1792\u17C6\u17D7\u178A\u1791\u17C3\u17D7\u1780\u17D2\u1798"
                                          U"\u17C1\u1784\u17D7\u1790\u17D2\u1798\u17B8\u17D7")) {
      pellucora_platform::append_utf8(khmer, c);
    }
  }
  khmer = thrice(khmer);
  const std::string mark_starts =  // a line starting with a vowel sign, a subjoined letter or ៗ
      "^(\xE0\xBD[\xB1-\xBF]|\xE0\xBE[\x80-\xBC]|\xE1\x9F\x97|\xE1\x9E[\xB4-\xBF]|\xE1\x9F[\x80-\x93])";
  const std::pair<const char*, std::string> cases[] = {{"tibetan", tibetan}, {"amharic", amharic}, {"khmer", khmer}};
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const auto pdf = write_pdf(dir, name, {DocBlock::paragraph(plain(text))});
    const std::string read = run({"pdftotext", "-raw", "-enc", "UTF-8", pdf.string(), "-"});
    std::vector<std::string> lines;
    std::istringstream in(read);
    for (std::string line; std::getline(in, line);) {
      line = squeeze(line);
      if (!line.empty()) lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 2u) << read;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_FALSE(std::regex_search(lines[i], std::regex(mark_starts))) << lines[i];
      if (i + 1 == lines.size()) continue;
      const std::string_view line = lines[i];
      const std::string_view n = name;
      if (n == "tibetan") {
        EXPECT_TRUE(line.ends_with("\xE0\xBC\x8B") || line.ends_with("\xE0\xBC\x8D")) << line;
      }
      if (n == "amharic") {
        EXPECT_TRUE(line.ends_with("\xE1\x8D\xA1") || line.ends_with("\xE1\x8D\xA2")) << line;
      }
    }
  }
  // Tibetan lines are as full as Latin ones: every line but the last reaches close to the right margin
  // (a text without spaces cut only at spaces would leave one over-long word cut anywhere).
  const auto pdf = write_pdf(dir, "tibetan-bbox", {DocBlock::paragraph(plain(tibetan))});
  const std::string boxes = run({"pdftotext", "-bbox-layout", pdf.string(), "-"});
  const std::regex line_box("<line xMin=\"([0-9.]+)\" yMin=\"[0-9.]+\" xMax=\"([0-9.]+)\"");
  std::vector<double> widths;
  for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), line_box); it != std::sregex_iterator(); ++it) {
    widths.push_back(std::stod((*it)[2]) - std::stod((*it)[1]));
  }
  ASSERT_GE(widths.size(), 2u);
  for (std::size_t i = 0; i + 1 < widths.size(); ++i) EXPECT_GT(widths[i], 440) << i;
}

// A table written right to left (DOCX w:bidiVisual, an ODT table style with writing-mode rl-tb)
// has its first column on the right, as LibreOffice draws it; other tables keep it on the left.
TEST(ScriptsPdfTools, RightToLeftTablesPutTheFirstColumnOnTheRight) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  const auto zip = [](std::string_view part, const std::string& xml) {
    const pellucora_containers::ZipPart parts[] = {{part, xml}};
    return pellucora_containers::write_zip_package(parts, false).value();
  };
  const auto docx = [&](const std::string& table_properties) {
    return read_docx(zip("word/document.xml", "<w:document xmlns:w=\"urn:w\"><w:body><w:tbl>" + table_properties +
                                                  "<w:tr><w:tc><w:p><w:r><w:t>Firstcell</w:t></w:r></w:p></w:tc>"
                                                  "<w:tc><w:p><w:r><w:t>Secondcell</w:t></w:r></w:p></w:tc></w:tr>"
                                                  "</w:tbl></w:body></w:document>"));
  };
  const auto odt = [&](const std::string& mode) {
    return read_odt(zip("content.xml",
                        "<office:document-content><office:automatic-styles><style:style style:name=\"T1\" "
                        "style:family=\"table\"><style:table-properties style:writing-mode=\"" +
                            mode +
                            "\"/></style:style></office:automatic-styles><office:body><office:text>"
                            "<table:table table:style-name=\"T1\"><table:table-row>"
                            "<table:table-cell><text:p>Firstcell</text:p></table:table-cell>"
                            "<table:table-cell><text:p>Secondcell</text:p></table:table-cell>"
                            "</table:table-row></table:table></office:text></office:body></office:document-content>"));
  };
  struct Case {
    const char* name;
    std::expected<Document, std::string> doc;
    bool first_on_the_right;
  };
  Case cases[] = {{"docx-rtl", docx("<w:tblPr><w:bidiVisual/></w:tblPr>"), true},
                  {"docx-ltr", docx("<w:tblPr><w:bidiVisual w:val=\"0\"/></w:tblPr>"), false},
                  {"docx-plain", docx(""), false},
                  {"odt-rtl", odt("rl-tb"), true},
                  {"odt-ltr", odt("lr-tb"), false}};
  const auto x_of = [](const std::string& boxes, const std::string& word) {
    std::smatch m;
    if (!std::regex_search(boxes, m, std::regex("<word xMin=\"([0-9.]+)\"[^>]*>" + word + "<"))) return -1.0;
    return std::stod(m[1]);
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.doc.has_value()) << c.doc.error();
    const auto pdf = write_pdf(dir, c.name, c.doc->blocks);
    const std::string boxes = run({"pdftotext", "-bbox", pdf.string(), "-"});
    const double first = x_of(boxes, "Firstcell"), second = x_of(boxes, "Secondcell");
    ASSERT_GT(first, 0) << boxes;
    ASSERT_GT(second, 0) << boxes;
    EXPECT_EQ(first > second, c.first_on_the_right) << first << " " << second;
  }
}

// An RTF list as LibreOffice saves it: each item starts with its bullet or number and a tab in a
// group of their own. Laid out with the item's script, the spaces and signs before its first letter
// are measured in the face they are drawn with, so no line runs past the right margin (539 pt).
TEST(ScriptsPdfTools, ListLinesOfEveryScriptStayInsideTheMargin) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  const auto escaped = [](const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      const char32_t c = pellucora_platform::next_code_point(text, i);
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += "\\u" + std::to_string(c < 0x8000 ? static_cast<int>(c) : static_cast<int>(c) - 0x10000) + "?";
      }
    }
    return out;
  };
  for (const char* name : {"sinhala", "chinese", "devanagari", "tamil", "thai"}) {
    SCOPED_TRACE(name);
    const std::string text = thrice(thrice(sample(name)));
    const std::u32string chars = pellucora_draw::code_points(text);
    std::string rtf = "{\\rtf1\\ansi ";
    for (std::size_t k = 1; k < 25; ++k) {
      // Items of many lengths, so that line ends fall in many places.
      const std::u32string item = chars.substr(k % 13, std::min(chars.size() - k % 13, 30 + 9 * k));
      const std::string marker = k % 2 ? "\\u8226?" : std::to_string(k) + ".";
      std::string utf8;
      for (char32_t c : item) pellucora_platform::append_utf8(utf8, c);
      rtf += "{\\listtext\\pard\\plain " + marker + "\\tab}{" + escaped(utf8) + "}\\par ";
    }
    rtf += "}";
    const auto pdf = write_pdf(dir, name, read_rtf(rtf).blocks);
    const std::string boxes = run({"pdftotext", "-bbox-layout", pdf.string(), "-"});
    const std::regex line_box("<line xMin=\"([0-9.]+)\" yMin=\"[0-9.]+\" xMax=\"([0-9.]+)\"");
    std::size_t lines = 0;
    for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), line_box); it != std::sregex_iterator(); ++it) {
      ++lines;
      EXPECT_LE(std::stod((*it)[2]), 539.5) << (*it)[0];
    }
    EXPECT_GT(lines, 24u);
  }
}

// Tabs in regular type before bold Chinese, in DOCX and RTF: the spaces a tab becomes are measured
// in the face they are drawn with, that of their own style, not the bold text's after them, so no
// line runs past the right margin (539 pt), as none does in LibreOffice's PDF of the same files.
TEST(ScriptsPdfTools, TabsBeforeBoldTextStayInsideTheMargin) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  const std::string text = thrice(sample("chinese"));
  std::string docx_tabs, rtf_text;
  for (int k = 0; k < 20; ++k) docx_tabs += "<w:tab/>";
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = pellucora_platform::next_code_point(text, i);
    rtf_text += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\\u" + std::to_string(static_cast<int>(c)) + "?";
  }
  std::string rtf_tabs;
  for (int k = 0; k < 30; ++k) rtf_tabs += "\\tab ";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"tabs.docx",
       pellucora_documents::testing::word_package("<w:p><w:r>" + docx_tabs + "</w:r><w:r><w:rPr><w:b/></w:rPr><w:t>" +
                                                  text + "</w:t></w:r></w:p>")},
      {"tabs-rtf.rtf", "{\\rtf1\\ansi\\uc1 {" + rtf_tabs + "}{\\b " + rtf_text + "}\\par}"},
  };
  std::vector<std::pair<std::filesystem::path, bool>> pdfs;  // and whether it is ours
  for (const auto& [name, bytes] : files) {
    const auto doc = name.ends_with(".docx") ? read_docx(bytes) : std::expected<Document, std::string>(read_rtf(bytes));
    ASSERT_TRUE(doc.has_value()) << doc.error();
    pdfs.emplace_back(write_pdf(dir, name, doc->blocks), true);
    pellucora_testing::write_file(dir / name, bytes);
  }
  if (!pellucora_testing::find_program("soffice").empty()) {
    const std::string profile = "-env:UserInstallation=file://" + (dir / "profile").string();
    ASSERT_EQ(pellucora_testing::run_quiet({"soffice", profile, "--headless", "--convert-to", "pdf", "--outdir",
                                            (dir / "lo").string(), (dir / "tabs.docx").string(),
                                            (dir / "tabs-rtf.rtf").string()}),
              0);
    pdfs.emplace_back(dir / "lo" / "tabs.pdf", false);
    pdfs.emplace_back(dir / "lo" / "tabs-rtf.pdf", false);
  }
  for (const auto& [pdf, ours] : pdfs) {
    SCOPED_TRACE(pdf.string());
    const std::string boxes = run({"pdftotext", "-bbox-layout", pdf.string(), "-"});
    // LibreOffice lays the RTF out on a Letter page (612 pt) with its own margins: its lines end
    // at least 56 pt in from the page's edge, as ours do on A4.
    std::smatch page;
    ASSERT_TRUE(std::regex_search(boxes, page, std::regex("<page width=\"([0-9.]+)\"")));
    const double right = ours ? 539.5 : std::stod(page[1]) - 56;
    const std::regex line_box("<line xMin=\"([0-9.]+)\" yMin=\"[0-9.]+\" xMax=\"([0-9.]+)\"");
    std::size_t lines = 0;
    for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), line_box); it != std::sregex_iterator(); ++it) {
      ++lines;
      EXPECT_LE(std::stod((*it)[2]), right) << (*it)[0];
    }
    EXPECT_GE(lines, 2u);
  }
}
