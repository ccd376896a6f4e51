// What the converter reports beside its PDF: left-out elements, partial renderings, fallbacks and
// skipped parts, on small packages written here.
#include "pellucora/office/office_pdf.hpp"

#include <gtest/gtest.h>

#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/office/worker.hpp"
#include "pellucora/testing/support.hpp"

namespace pellucora_office {
namespace {

using Kind = OfficeWarning::Kind;

// Packs the listed parts into an in-memory ZIP. If writing fails it returns an empty string, which
// the converter then rejects, so the test stops at its ASSERT on the result instead of going on
// with bad input.
std::string zip_of(std::initializer_list<pellucora_containers::ZipPart> parts) {
  auto z = pellucora_containers::write_zip_package(std::vector<pellucora_containers::ZipPart>(parts), false);
  return z ? *z : std::string();
}

// Every conversion in these tests passes these options, which carry the embedded fonts; each
// fallback warning expected below names Noto Sans as the font drawn instead.
ConvertOptions built_in() {
  ConvertOptions o;
  o.fonts = embedded_fonts();
  return o;
}

// Flattens the warnings into (kind, text) pairs in the order the converter reported them.
// EXPECT_EQ on the result therefore checks order as well as content, and a mismatch prints both
// whole lists.
std::vector<std::pair<Kind, std::string>> kinds_and_texts(const OfficePdf& made) {
  std::vector<std::pair<Kind, std::string>> out;
  for (const auto& w : made.warnings) out.emplace_back(w.kind, w.text);
  return out;
}

// The WordprocessingML namespace declaration spliced into each root element. The other prefixes
// used in these documents (mc, wps, v, wp, a, pic, m) are never declared.
const char* const kW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

TEST(ConvertOffice, DocxReportsEachKindWhereItApplies) {
  // Builds one construct per warning. The text box appears both as a Choice and as a Fallback yet
  // yields a single warning. The bare picture element and the math run each count as unsupported.
  // A gridSpan of 2 is a merge, while the second table's span of 1 gives nothing. In the last run
  // the ascii font is already Noto Sans, so only the hAnsi name Calibri is reported.
  const std::string document =
      std::string("<w:document ") + kW +
      "><w:body>"
      // A text box, written twice as Word does: its text is drawn once, in the flow.
      "<w:p><w:r><w:t>Before </w:t></w:r><w:r><mc:AlternateContent><mc:Choice Requires=\"wps\">"
      "<w:drawing><wps:wsp><wps:txbx><w:txbxContent><w:p><w:r><w:t>Boxed</w:t></w:r></w:p>"
      "</w:txbxContent></wps:txbx></wps:wsp></w:drawing></mc:Choice><mc:Fallback><w:pict>"
      "<v:rect><v:textbox><w:txbxContent><w:p><w:r><w:t>Boxed</w:t></w:r></w:p></w:txbxContent>"
      "</v:textbox></v:rect></w:pict></mc:Fallback></mc:AlternateContent></w:r></w:p>"
      "<w:p><w:r><w:drawing><wp:inline><a:graphic><a:graphicData><pic:pic/></a:graphicData>"
      "</a:graphic></wp:inline></w:drawing></w:r></w:p>"
      "<w:p><m:oMath><m:r><m:t>x</m:t></m:r></m:oMath></w:p>"
      "<w:tbl><w:tr><w:tc><w:tcPr><w:gridSpan w:val=\"2\"/></w:tcPr><w:p><w:r><w:t>wide</w:t>"
      "</w:r></w:p></w:tc></w:tr></w:tbl>"
      "<w:tbl><w:tr><w:tc><w:tcPr><w:gridSpan w:val=\"1\"/></w:tcPr><w:p/></w:tc></w:tr></w:tbl>"
      "<w:p><w:r><w:rPr><w:rFonts w:ascii=\"Noto Sans\" w:hAnsi=\"Calibri\"/></w:rPr>"
      "<w:t>After</w:t></w:r></w:p></w:body></w:document>";
  // The defaults name Liberation Serif twice, in two spellings, and also point asciiTheme at
  // minorHAnsi. The expectations show a single warning for the two spellings, plus one charged to
  // the theme part for the theme's minor font.
  const std::string styles = std::string("<w:styles ") + kW +
                             "><w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Liberation Serif\" "
                             "w:hAnsi=\"liberation serif\" w:asciiTheme=\"minorHAnsi\"/></w:rPr></w:rPrDefault>"
                             "</w:docDefaults></w:styles>";
  // Only the minor font is referenced by the styles, so Heading Face produces no warning.
  const std::string theme =
      "<a:theme><a:themeElements><a:fontScheme><a:majorFont><a:latin typeface=\"Heading Face\"/></a:majorFont>"
      "<a:minorFont><a:latin typeface=\"Body Face\"/></a:minorFont></a:fontScheme></a:themeElements></a:theme>";
  const auto made = convert_office(
      zip_of({{"word/document.xml", document}, {"word/styles.xml", styles}, {"word/theme/theme1.xml", theme}}),
      OfficeFormat::Docx, built_in());
  ASSERT_TRUE(made) << made.error();
  // The part's own warnings come in document order: text box, picture, equation, table. The font
  // fallbacks follow, with the styles part first, then the document, then the theme.
  const std::vector<std::pair<Kind, std::string>> expected{
      {Kind::Partial,
       "[word/document.xml] partial rendering of text box: its text is drawn in the flow of the page, without its "
       "frame"},
      {Kind::Unsupported, "[word/document.xml] unsupported element: picture"},
      {Kind::Unsupported, "[word/document.xml] unsupported element: equation"},
      {Kind::Partial, "[word/document.xml] partial rendering of table: merged cells are drawn as separate cells"},
      {Kind::Fallback, "[word/styles.xml] fallback: font Liberation Serif rendered as Noto Sans"},
      {Kind::Fallback, "[word/document.xml] fallback: font Calibri rendered as Noto Sans"},
      {Kind::Fallback, "[word/theme/theme1.xml] fallback: font Body Face rendered as Noto Sans"},
  };
  EXPECT_EQ(kinds_and_texts(*made), expected);
}

// XML libraries bind WordprocessingML to prefixes of their own: what is found does not change.
TEST(ConvertOffice, DocxElementsAreKnownByNamespaceNotPrefix) {
  // Written with the usual w: prefix; the loop below then moves every element to another prefix.
  std::string document =
      std::string("<w:document ") + kW +
      "><w:body><w:p><w:r><w:drawing><wp:inline/></w:drawing></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:tcPr><w:vMerge/></w:tcPr><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
      "</w:body></w:document>";
  // Each hit "w:" becomes "ns0:", which is two bytes longer, so stepping 4 past the hit skips the
  // inserted text. For example, a hit at 1 is rewritten across bytes 1 to 4 and the next search
  // starts at 5. The declaration "xmlns:w=" contains no "w:", so it survives this loop.
  for (std::size_t at = 0; (at = document.find("w:", at)) != std::string::npos; at += 4)
    document.replace(at, 2, "ns0:");
  // Renames the declaration to match. Without this step ns0 would be undeclared, and the elements
  // would no longer be in the WordprocessingML namespace.
  document.replace(document.find("xmlns:w="), 8, "xmlns:ns0=");
  const auto made = convert_office(zip_of({{"word/document.xml", document}}), OfficeFormat::Docx, built_in());
  ASSERT_TRUE(made) << made.error();
  // A drawing whose only content is an empty inline, with no graphic inside, is reported as
  // "drawing" rather than "picture". The vMerge counts as a merge just as gridSpan did above.
  const std::vector<std::pair<Kind, std::string>> expected{
      {Kind::Unsupported, "[word/document.xml] unsupported element: drawing"},
      {Kind::Partial, "[word/document.xml] partial rendering of table: merged cells are drawn as separate cells"},
  };
  EXPECT_EQ(kinds_and_texts(*made), expected);
}

// The main part is the one the package relationships name; its headers lie beside it.
TEST(ConvertOffice, DocxMainPartIsTheOneThePackageRelationshipsName) {
  // The root relationships point the main part at doc/main.xml rather than word/document.xml. The
  // header's relationship id is resolved through doc/_rels/main.xml.rels, and its Target is
  // relative to doc/.
  const std::string r = R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
  const std::string drawing = "<w:p><w:r><w:drawing/></w:r></w:p>";
  const std::string document = std::string("<w:document ") + kW + " " + r + "><w:body>" + drawing +
                               "<w:p><w:r><w:t>body</w:t></w:r></w:p><w:sectPr><w:headerReference w:type=\"default\" "
                               "r:id=\"rIdH\"/></w:sectPr></w:body></w:document>";
  const std::string header =
      std::string("<w:hdr ") + kW + ">" + drawing + "<w:p><w:r><w:t>head</w:t></w:r></w:p></w:hdr>";
  const std::string root_rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"doc/main.xml\"/></Relationships>";
  const std::string main_rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rIdH\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/header\" Target=\"header1.xml\"/>"
      "</Relationships>";
  // No part sits at word/document.xml. The identical drawing in both parts must therefore be found
  // through the relationships alone, and it is charged to each part by its own name.
  const auto made = convert_office(zip_of({{"_rels/.rels", root_rels},
                                           {"doc/main.xml", document},
                                           {"doc/_rels/main.xml.rels", main_rels},
                                           {"doc/header1.xml", header}}),
                                   OfficeFormat::Docx, built_in());
  ASSERT_TRUE(made) << made.error();
  const std::vector<std::pair<Kind, std::string>> expected{
      {Kind::Unsupported, "[doc/main.xml] unsupported element: drawing"},
      {Kind::Unsupported, "[doc/header1.xml] unsupported element: drawing"},
  };
  EXPECT_EQ(kinds_and_texts(*made), expected);
}

TEST(ConvertOffice, AnUnreadableSlideIsSkippedAndTheWorkerFailsWithItsReason) {
  // Two slides are listed by relationship id. The relationships carry no Type, and r is bound to
  // the URI "r". The second slide's XML stops inside an open element.
  const std::string presentation =
      R"(<p:presentation xmlns:r="r"><p:sldIdLst><p:sldId id="256" r:id="rId1"/><p:sldId id="257" r:id="rId2"/>)"
      R"(</p:sldIdLst></p:presentation>)";
  const std::string rels = R"(<Relationships><Relationship Id="rId1" Target="slides/slide1.xml"/>)"
                           R"(<Relationship Id="rId2" Target="slides/slide2.xml"/></Relationships>)";
  const std::string slide = R"(<p:sld><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:rPr><a:latin typeface="Arial"/>)"
                            R"(</a:rPr><a:t>Hello</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>)";
  const std::string pptx = zip_of({{"ppt/presentation.xml", presentation},
                                   {"ppt/_rels/presentation.xml.rels", rels},
                                   {"ppt/slides/slide1.xml", slide},
                                   {"ppt/slides/slide2.xml", "<p:sld><p:cSld>"}});
  const auto made = convert_office(pptx, OfficeFormat::Pptx, built_in());
  ASSERT_TRUE(made) << made.error();
  // The skipped slide comes first, although it follows slide 1 in the list; slide 1's font
  // fallback comes second.
  ASSERT_EQ(made->warnings.size(), 2u);
  EXPECT_EQ(made->warnings[0].kind, Kind::Skipped);
  EXPECT_EQ(made->warnings[0].text,
            "[ppt/slides/slide2.xml] skipped: ppt/slides/slide2.xml could not be read: the XML ends inside an element");
  // The reason field holds the bare message, and the text is that message behind the part name and
  // "skipped: ".
  EXPECT_EQ(made->warnings[0].text, "[ppt/slides/slide2.xml] skipped: " + made->warnings[0].reason);
  EXPECT_EQ(made->warnings[1].text, "[ppt/slides/slide1.xml] fallback: font Arial rendered as Noto Sans");

  // The worker gives no PDF for it and fails with the reason alone, after the debug lines.
  pellucora_testing::TempDir dir;
  pellucora_testing::write_file(dir / "talk.pptx", pptx);
  // With debug output on, the worker writes a DEBUG line before failing. The expected stderr holds
  // only the skipped slide's line and then its reason, with no line for the fallback.
  pellucora_testing::ScopedEnv env{{"PELLUCORA_OFFICE_DEBUG", "1"}};
  std::string out, err;
  const std::vector<std::string> args{(dir / "talk.pptx").string(), (dir / "talk.pdf").string()};
  EXPECT_EQ(run_office_worker(args, out, err, {}), 1);
  // Exit code 1, nothing on stdout and no output file: one unreadable slide fails the whole worker
  // run, even though the conversion itself succeeded with a warning.
  EXPECT_EQ(err, "DEBUG " + made->warnings[0].text + "\n" + made->warnings[0].reason + "\n");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "talk.pdf"));
}

// Merged cells are found in a sheet read as it inflates, wherever the pieces it comes in are cut.
TEST(ConvertOffice, XlsxMergedCellsAreReportedFromSheetsOfAnySize) {
  const std::string ns = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  const std::string office = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  const std::string rel = R"(xmlns="http://schemas.openxmlformats.org/package/2006/relationships")";
  const std::string root = "<Relationships " + rel + "><Relationship Id=\"rId1\" Type=\"" + office +
                           "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
  const std::string book = "<workbook " + ns + " xmlns:r=\"" + office.substr(0, office.size() - 1) +
                           "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  const std::string book_rels = "<Relationships " + rel + "><Relationship Id=\"rId1\" Type=\"" + office +
                                "worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>";
  // The cell's inline string is padding whose length is chosen below. The tail ends with "<", so
  // the mergeCell element name begins right after it.
  const std::string head = "<worksheet " + ns + "><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>";
  const std::string tail = "</t></is></c></row></sheetData><mergeCells count=\"1\"><";
  // Two sheet sizes: 2000 bytes and 1 MiB (1048576).
  for (std::size_t at : {std::size_t{2000}, std::size_t{1} << 20}) {
    for (std::size_t back = 0; back <= 10; ++back) {
      // head, padding and tail together are exactly at - back bytes. The "<" sits at byte at -
      // back - 1 and the element name starts at at - back. For example, with at = 2000 and back =
      // 3 the name starts at byte 1997. Over back 0 to 10 the name starts at each offset from at -
      // 10 to at. The padding size needs at - back above head.size() + tail.size(), or the
      // unsigned subtraction wraps.
      const std::string sheet = head + std::string(at - back - head.size() - tail.size(), 'x') + tail +
                                "mergeCell ref=\"A1:B1\"/></mergeCells></worksheet>";
      const std::string xlsx = zip_of({{"_rels/.rels", root},
                                       {"xl/workbook.xml", book},
                                       {"xl/_rels/workbook.xml.rels", book_rels},
                                       {"xl/worksheets/sheet1.xml", sheet}});
      const auto made = convert_office(xlsx, OfficeFormat::Xlsx, built_in());
      ASSERT_TRUE(made.has_value()) << made.error();
      // The XLSX wording differs from the DOCX table warning: here each merged range is "drawn as
      // a cell of its own". The trailing output names the size and offset of a failing pass.
      EXPECT_EQ(
          kinds_and_texts(*made),
          (std::vector<std::pair<Kind, std::string>>{
              {Kind::Partial,
               "[xl/worksheets/sheet1.xml] partial rendering of merged cells: each is drawn as a cell of its own"}}))
          << at << " " << back;
    }
  }
}

}  // namespace
}  // namespace pellucora_office
