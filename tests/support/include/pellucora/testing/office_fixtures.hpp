/*
 * Writes flat OpenDocument sources into a directory: a report with a table and a picture, a
 * two-slide presentation, a spreadsheet with a picture, two mixed-script files and a long paged
 * document. It then runs soffice headless to turn them into DOCX, PPTX and XLSX.
 * make_office_fixtures returns the six resulting paths only when soffice is found, every
 * conversion exits with zero and every expected output exists; otherwise it returns nullopt.
 * shared_office_fixtures builds them once per program, and the macro checks for the three tools
 * before asserting the fixtures exist.
 */
#pragma once
// DOCX, PPTX and XLSX files made by LibreOffice from flat OpenDocument text, for the tests that
// convert real office files: text in several scripts, a table, and a picture in each.
#include <filesystem>
#include <optional>
#include <string>

#include "pellucora/testing/support.hpp"

namespace pellucora_office_testing {

namespace fs = std::filesystem;

// The pieces end without a trailing space, so every caller must start its next attribute with a
// space, as flat() and the paged document both do.
inline const char* const kNamespaces = R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
                                       R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
                                       R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
                                       R"(xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" )"
                                       R"(xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" )"
                                       R"(xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0")";

// A 4 by 4 red PNG.
inline std::string picture(const std::string& place) {
  // `place` carries the anchoring attributes, so one frame serves as a paragraph anchor in text, a
  // positioned shape on slides and sheets, and an as-char image in the page header.
  return "<draw:frame draw:name=\"p1\" svg:width=\"2cm\" svg:height=\"2cm\" " + place +
         "><draw:image><office:binary-data>iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGP4z8AARwzEcQCukw/"
         "x0F8jngAAAABJRU5ErkJggg==</office:binary-data></draw:image></draw:frame>";
}

// `mimetype` is appended to "application/vnd.oasis.opendocument.", so "text" gives
// application/vnd.oasis.opendocument.text. One wrapper therefore serves text, presentation and
// spreadsheet sources.
inline std::string flat(const char* mimetype, const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document ") + kNamespaces +
         " office:version=\"1.2\" office:mimetype=\"application/vnd.oasis.opendocument." + mimetype +
         "\"><office:body>" + body + "</office:body></office:document>";
}

// Field order matters: make_office_fixtures fills this by aggregate initialisation in declaration
// order.
struct Fixtures {
  // Converted from report.fodt, slides.fodp and book.fods respectively.
  fs::path docx, pptx, xlsx;
  fs::path scripts_docx, scripts_pptx;  ///< one line in each script the built-in fonts carry, and East Asian text
  fs::path paged_docx;                  ///< several pages under a header with a picture and a footer "Page N of M"
};

// The text of the scripts fixtures: Han inside a paragraph that also holds Hebrew, then a line of every
// other script.
inline const char* const kMixedLine =
    "Hebrew \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D and Han \xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97 together";
inline const char* const kScriptsLine =
    "Arabic \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 Devanagari "
    "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 "
    "Thai \xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5 Georgian "
    "\xE1\x83\x92\xE1\x83\x90\xE1\x83\x9B\xE1\x83\x90\xE1\x83\xA0\xE1\x83\xAF\xE1\x83\x9D\xE1\x83\x91\xE1\x83\x90 "
    "Armenian \xD4\xB2\xD5\xA1\xD6\x80\xD5\xA5\xD6\x82 Greek "
    "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC";

// Makes report.docx, slides.pptx and book.xlsx in `dir` with LibreOffice; none when it is missing or
// fails. Each holds one picture.
inline std::optional<Fixtures> make_office_fixtures(const fs::path& dir) {
  // Checked before anything is written, so nothing is left in `dir` when soffice is absent.
  if (pellucora_testing::find_program("soffice").empty()) return std::nullopt;
  pellucora_testing::write_file(
      dir / "report.fodt",
      flat("text",
           "<office:text><text:h text:outline-level=\"1\">Quarterly report</text:h>"
           "<text:p>Latin text, Ελληνικά, Русский and Ünïcode.</text:p>"
           "<table:table table:name=\"T\"><table:table-column table:number-columns-repeated=\"2\"/>"
           "<table:table-row><table:table-cell><text:p>Region</text:p></table:table-cell>"
           "<table:table-cell><text:p>Sales</text:p></table:table-cell></table:table-row>"
           "<table:table-row><table:table-cell><text:p>North</text:p></table:table-cell>"
           "<table:table-cell><text:p>1200</text:p></table:table-cell></table:table-row></table:table>"
           "<text:p>Picture below " +
               picture("text:anchor-type=\"paragraph\"") +
               "</text:p><text:p>Closing paragraph</text:p></office:text>"));
  pellucora_testing::write_file(
      dir / "slides.fodp",
      flat("presentation",
           "<office:presentation><draw:page draw:name=\"s1\"><draw:frame svg:x=\"1cm\" svg:y=\"1cm\" "
           "svg:width=\"20cm\" svg:height=\"3cm\"><draw:text-box><text:p>First slide title</text:p>"
           "<text:p>Здравствуйте Ελληνικά</text:p></draw:text-box></draw:frame>" +
               picture("svg:x=\"2cm\" svg:y=\"6cm\"") +
               "</draw:page><draw:page draw:name=\"s2\"><draw:frame svg:x=\"1cm\" svg:y=\"1cm\" svg:width=\"20cm\" "
               "svg:height=\"3cm\"><draw:text-box><text:p>Second slide body</text:p></draw:text-box></draw:frame>"
               "</draw:page></office:presentation>"));
  pellucora_testing::write_file(
      dir / "book.fods",
      flat("spreadsheet",
           "<office:spreadsheet><table:table table:name=\"Sales\"><table:shapes>" +
               picture("svg:x=\"5cm\" svg:y=\"1cm\"") +
               "</table:shapes><table:table-row><table:table-cell office:value-type=\"string\"><text:p>Region"
               "</text:p></table:table-cell><table:table-cell office:value-type=\"string\"><text:p>Sales</text:p>"
               "</table:table-cell></table:table-row><table:table-row><table:table-cell office:value-type=\"string\">"
               "<text:p>North</text:p></table:table-cell><table:table-cell office:value-type=\"float\" "
               "office:value=\"1200\"><text:p>1200</text:p></table:table-cell></table:table-row></table:table>"
               "</office:spreadsheet>"));
  pellucora_testing::write_file(dir / "scripts.fodt",
                                flat("text", std::string("<office:text><text:p>") + kMixedLine + "</text:p><text:p>" +
                                                 kScriptsLine + "</text:p></office:text>"));
  pellucora_testing::write_file(
      dir / "scripts.fodp",
      flat("presentation", std::string("<office:presentation><draw:page draw:name=\"s1\"><draw:frame svg:x=\"1cm\" "
                                       "svg:y=\"1cm\" svg:width=\"20cm\" svg:height=\"3cm\"><draw:text-box><text:p>") +
                               kMixedLine + "</text:p><text:p>" + kScriptsLine +
                               "</text:p></draw:text-box></draw:frame></draw:page></office:presentation>"));
  std::string paragraphs;
  // 150 paragraphs, each long enough to fill a line, so the converted document runs over several
  // pages and the header and footer repeat.
  for (int i = 1; i <= 150; ++i) {
    paragraphs +=
        "<text:p>Paragraph " + std::to_string(i) + " has words enough to fill a line of the page and run on.</text:p>";
  }
  // Built by hand rather than with flat() because it needs the style namespace and master styles
  // ahead of the body. The header-style and footer-style elements in layout pm1 switch on the
  // header and footer of master page Standard. Both fields start at 1, and the page-number and
  // page-count fields hold the values that fill them.
  pellucora_testing::write_file(
      dir / "paged.fodt",
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document ") + kNamespaces +
          R"( xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" office:version="1.2" )"
          R"(office:mimetype="application/vnd.oasis.opendocument.text"><office:automatic-styles>)"
          R"(<style:page-layout style:name="pm1"><style:header-style/><style:footer-style/></style:page-layout>)"
          R"(</office:automatic-styles><office:master-styles><style:master-page style:name="Standard" )"
          R"(style:page-layout-name="pm1"><style:header><text:p>Running head )" +
          picture("text:anchor-type=\"as-char\"") +
          R"(</text:p></style:header><style:footer><text:p>Page <text:page-number text:select-page="current">1)"
          R"(</text:page-number> of <text:page-count>1</text:page-count></text:p></style:footer></style:master-page>)"
          R"(</office:master-styles><office:body><office:text>)" +
          paragraphs + "</office:text></office:body></office:document>");
  // Points soffice at a user profile inside `dir`. It is removed only after all three conversions
  // succeed; an early return leaves it in place.
  const std::string profile = "-env:UserInstallation=file://" + (dir / "lo-profile").string();
  // One soffice run per target format converts all its sources at once. Each output keeps its
  // source's stem, so report.fodt becomes report.docx, which is how the paths below are found.
  for (auto [target, sources] :
       {std::pair<const char*, std::vector<const char*>>{"docx", {"report.fodt", "scripts.fodt", "paged.fodt"}},
        {"pptx", {"slides.fodp", "scripts.fodp"}},
        {"xlsx", {"book.fods"}}}) {
    std::vector<std::string> argv{"soffice", profile, "--headless", "--convert-to", target, "--outdir", dir.string()};
    for (const char* src : sources) argv.push_back((dir / src).string());
    // Any non-zero exit gives up on every fixture, including formats already converted.
    if (pellucora_testing::run_quiet(argv) != 0) return std::nullopt;
  }
  fs::remove_all(dir / "lo-profile");
  Fixtures f{dir / "report.docx",  dir / "slides.pptx",  dir / "book.xlsx",
             dir / "scripts.docx", dir / "scripts.pptx", dir / "paged.docx"};
  // A zero exit status alone is not taken as proof, so each expected file is checked to exist.
  for (const auto& p : {f.docx, f.pptx, f.xlsx, f.scripts_docx, f.scripts_pptx, f.paged_docx}) {
    if (!fs::exists(p)) return std::nullopt;
  }
  return f;
}

// pdftotext's text of a PDF, or empty when it cannot run.
inline std::string pdf_text(const fs::path& pdf, const fs::path& scratch) {
  // Named after the PDF's file name, so out.pdf becomes scratch/out.pdf.txt and several PDFs can
  // share one scratch folder.
  const fs::path txt = scratch / (pdf.filename().string() + ".txt");
  // The UTF-8 output encoding lets non-Latin text be compared as UTF-8 strings; a failed run
  // yields an empty string.
  if (pellucora_testing::run_quiet({"pdftotext", "-enc", "UTF-8", pdf.string(), txt.string()}) != 0) return {};
  return pellucora_testing::read_file(txt);
}

// A program's standard output (kept in `file`), or empty when it fails.
inline std::string program_output(const std::vector<std::string>& argv, const fs::path& file) {
  // An empty result cannot be told apart from a program that succeeded but printed nothing.
  if (pellucora_testing::run_to_file(argv, file) != 0) return {};
  return pellucora_testing::read_file(file);
}

inline bool qpdf_check(const fs::path& pdf) {
  // True only when qpdf's check exits with zero.
  return pellucora_testing::run_quiet({"qpdf", "--check", pdf.string()}) == 0;
}

}  // namespace pellucora_office_testing

// The fixtures, made once per test program in a folder of their own.
inline const std::optional<pellucora_office_testing::Fixtures>& shared_office_fixtures() {
  // A function-local static, so the folder is made on the first call and lasts until the program
  // exits.
  static pellucora_testing::TempDir dir;
  // Computed once, and a failure is cached too: every later test sees nullopt without another
  // attempt. `dir` is declared first, so it is built before and destroyed after the fixtures.
  static const auto fixtures = pellucora_office_testing::make_office_fixtures(dir.path());
  return fixtures;
}

// `dir` is evaluated and discarded, so the fixtures always live in the shared folder and never in
// the caller's. The expansion ends without a semicolon, so the call site supplies it after the
// assertion's message.
#define PELLUCORA_REQUIRE_OFFICE_FIXTURES(var, dir) \
  PELLUCORA_REQUIRE_PROGRAM("soffice");             \
  PELLUCORA_REQUIRE_PROGRAM("qpdf");                \
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");           \
  const auto& var = shared_office_fixtures();       \
  (void)(dir);                                      \
  ASSERT_TRUE(var) << "LibreOffice could not make the DOCX, PPTX and XLSX fixtures"
