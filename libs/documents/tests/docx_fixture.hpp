/*
 * Builds an in-memory DOCX package for reader tests from body, styles and numbering XML.
 * word_paragraph and word_numbered produce body paragraphs, word_style produces style entries, and
 * word_package_with wraps all three in their parts and zips them with the relationships a reader
 * follows. word_package adds a fixed set of styles and four numberings. localised_word_document
 * fills that package with one paragraph per case to read back.
 */
#pragma once
// A DOCX as Word writes one in another language: heading styles whose ids are not English (their
// names are, as Word always writes them), lists numbered through numbering.xml, a non-breaking
// hyphen and symbols of the Symbol font.
#include <string>

#include "pellucora/containers/zip_parts.hpp"

namespace pellucora_documents::testing {

// Both arguments are spliced in as raw XML, so text must already be escaped; an empty ppr leaves
// out w:pPr entirely, and the text always goes into a single run.
inline std::string word_paragraph(const std::string& ppr, const std::string& text) {
  return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + "<w:r><w:t xml:space=\"preserve\">" + text +
         "</w:t></w:r></w:p>";
}

// Every numbered paragraph also carries the Listenabsatz style, so a test sees numbering from
// numPr on top of a plain list style; word_numbered(2, 1, "detail") gives ilvl 1 and numId 2.
inline std::string word_numbered(int num_id, int level, const std::string& text) {
  return word_paragraph("<w:pStyle w:val=\"Listenabsatz\"/><w:numPr><w:ilvl w:val=\"" + std::to_string(level) +
                            "\"/><w:numId w:val=\"" + std::to_string(num_id) + "\"/></w:numPr>",
                        text);
}

/// A package whose styles part holds `styles` and whose numbering part holds `numbering` (the
/// contents of `w:styles` and `w:numbering`); `body` is the content of `w:body`.
inline std::string word_package_with(const std::string& body, const std::string& styles_inner,
                                     const std::string& numbering_inner) {
  // One namespace URI is shared by the document, styles and numbering roots, all bound to the
  // prefix w.
  constexpr const char* ns = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  // Registers content types for the three word parts by override, and for any other .rels or .xml
  // part by default.
  const std::string types =
      declaration +
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
      "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/><Override "
      "PartName=\"/word/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/><Override "
      "PartName=\"/word/numbering.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/></Types>";
  // The package relationship rId1 is how a reader finds word/document.xml as the main part.
  const std::string rels =
      declaration +
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"word/document.xml\"/></Relationships>";
  const std::string document_rels =
      declaration +
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/>"
      "<Relationship Id=\"rId2\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering\" "
      "Target=\"numbering.xml\"/></Relationships>";
  const std::string styles = declaration + "<w:styles xmlns:w=\"" + ns + "\">" + styles_inner + "</w:styles>";
  const std::string numbering =
      declaration + "<w:numbering xmlns:w=\"" + ns + "\">" + numbering_inner + "</w:numbering>";
  // An empty w:sectPr closes the body after the caller's content.
  const std::string document =
      declaration + "<w:document xmlns:w=\"" + ns + "\"><w:body>" + body + "<w:sectPr/></w:body></w:document>";
  const pellucora_containers::ZipPart parts[] = {
      {"[Content_Types].xml", types},  {"_rels/.rels", rels},
      {"word/document.xml", document}, {"word/_rels/document.xml.rels", document_rels},
      {"word/styles.xml", styles},     {"word/numbering.xml", numbering}};
  // value() on the returned std::expected throws if packaging fails, so a broken fixture stops the
  // test rather than yielding an empty string.
  return pellucora_containers::write_zip_package(parts, false).value();
}

/// A paragraph style with its name and paragraph properties.
inline std::string word_style(const std::string& id, const std::string& name, const std::string& ppr) {
  // Always a paragraph style; an empty ppr omits w:pPr as in word_paragraph.
  return "<w:style w:type=\"paragraph\" w:styleId=\"" + id + "\"><w:name w:val=\"" + name + "\"/>" +
         (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + "</w:style>";
}

/// The package; `body` is the content of `w:body`, `more_styles` `w:style` elements of the test's own.
inline std::string word_package(const std::string& body, const std::string& more_styles = "") {
  const auto& style = word_style;
  // Ids and names differ on purpose: headings are found by name or outline level. Rubrik has
  // outline level 1 under a non-heading name, "3" is named heading 3 with no outline level, TOC
  // Heading sits at outline level 9, and Aufzaehlung carries numId 3 in its own properties.
  const std::string styles = style("Standard", "Normal", "") +
                             style("berschrift1", "heading 1", "<w:outlineLvl w:val=\"0\"/>") +
                             style("Titre2", "heading 2", "<w:outlineLvl w:val=\"1\"/>") + style("3", "heading 3", "") +
                             style("Rubrik", "Rubrik", "<w:outlineLvl w:val=\"1\"/>") +
                             style("Inhaltsverzeichnisberschrift", "TOC Heading", "<w:outlineLvl w:val=\"9\"/>") +
                             style("Listenabsatz", "List Paragraph", "") +
                             style("Aufzaehlung", "List Number", "<w:numPr><w:numId w:val=\"3\"/></w:numPr>") +
                             more_styles;
  // Every level starts at 1 and has the same level text "%1."; only the format differs between
  // them.
  auto level = [](int ilvl, const std::string& format) {
    return "<w:lvl w:ilvl=\"" + std::to_string(ilvl) + "\"><w:start w:val=\"1\"/><w:numFmt w:val=\"" + format +
           "\"/><w:lvlText w:val=\"%1.\"/></w:lvl>";
  };
  // numId 1 is bullets, numIds 2 and 3 both use abstract definition 1 (decimal, bullets at level
  // 1), and numId 4 is lowerRoman; numId 0 has no w:num here.
  const std::string numbering =
      "<w:abstractNum w:abstractNumId=\"0\">" + level(0, "bullet") +
      "</w:abstractNum><w:abstractNum w:abstractNumId=\"1\">" + level(0, "decimal") + level(1, "bullet") +
      "</w:abstractNum><w:abstractNum w:abstractNumId=\"2\">" + level(0, "lowerRoman") +
      "</w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num><w:num w:numId=\"2\">"
      "<w:abstractNumId w:val=\"1\"/></w:num><w:num w:numId=\"3\"><w:abstractNumId w:val=\"1\"/></w:num>"
      "<w:num w:numId=\"4\"><w:abstractNumId w:val=\"2\"/></w:num>";
  return word_package_with(body, styles, numbering);
}

/// Headings, lists of each kind and special characters, in the order a test reads them back.
inline std::string localised_word_document() {
  // Two runs: a no-break hyphen joins "Covid" and "19 ", followed by two Symbol-font w:sym
  // characters and then "2".
  const std::string hyphen =
      "<w:p><w:r><w:t>Covid</w:t></w:r><w:r><w:noBreakHyphen/><w:t>19 </w:t><w:sym w:font=\"Symbol\" "
      "w:char=\"F061\"/><w:sym w:font=\"Symbol\" w:char=\"F0B3\"/><w:t>2</w:t></w:r></w:p>";
  // The numId 0 item points at no numbering, and the Aufzaehlung paragraph has no numPr of its
  // own, so its numbering comes only through its style.
  return word_package(
      word_paragraph("<w:pStyle w:val=\"berschrift1\"/>", "Einleitung") +
      word_paragraph("<w:pStyle w:val=\"Titre2\"/>", "Contexte") + word_paragraph("<w:pStyle w:val=\"3\"/>", "Third") +
      word_paragraph("<w:pStyle w:val=\"Rubrik\"/>", "Outlined") +
      word_paragraph("<w:pStyle w:val=\"Inhaltsverzeichnisberschrift\"/>", "Contents") + word_numbered(1, 0, "apple") +
      word_numbered(1, 0, "pear") + word_numbered(2, 0, "first step") + word_numbered(2, 1, "detail") +
      word_numbered(2, 0, "second step") + word_numbered(3, 0, "again") + word_numbered(4, 0, "roman") +
      word_numbered(0, 0, "no longer a list") + word_paragraph("<w:pStyle w:val=\"Aufzaehlung\"/>", "by its style") +
      hyphen);
}

}  // namespace pellucora_documents::testing
