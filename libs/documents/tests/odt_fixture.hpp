#pragma once
// An ODT package as office suites read it: both parts with their namespaces, and a manifest.
#include <string>

#include "pellucora/containers/zip_parts.hpp"

namespace pellucora_documents::testing {

inline constexpr const char* kOdfNamespaces =
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" office:version=\"1.2\"";

/// The package: `styles` is the content of styles.xml's root (common styles, page layouts, master
/// pages), `automatic` the automatic styles of content.xml and `body` the content of `office:text`.
inline std::string odt_package(const std::string& styles, const std::string& automatic, const std::string& body) {
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const std::string manifest =
      declaration +
      "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
      "manifest:version=\"1.2\"><manifest:file-entry manifest:full-path=\"/\" "
      "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/><manifest:file-entry "
      "manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/><manifest:file-entry "
      "manifest:full-path=\"styles.xml\" manifest:media-type=\"text/xml\"/></manifest:manifest>";
  const std::string content = declaration + "<office:document-content " + kOdfNamespaces +
                              "><office:automatic-styles>" + automatic +
                              "</office:automatic-styles><office:body><office:text>" + body +
                              "</office:text></office:body></office:document-content>";
  const std::string styles_part =
      declaration + "<office:document-styles " + kOdfNamespaces + ">" + styles + "</office:document-styles>";
  const pellucora_containers::ZipPart parts[] = {{"mimetype", "application/vnd.oasis.opendocument.text"},
                                                 {"META-INF/manifest.xml", manifest},
                                                 {"content.xml", content},
                                                 {"styles.xml", styles_part}};
  return pellucora_containers::write_zip_package(parts, true).value();
}

/// styles.xml's page layout "pm1" written in `mode` (none when empty) and the master page "Standard"
/// using it, after `common` styles.
inline std::string odt_page_styles(const std::string& common, const std::string& mode) {
  return "<office:styles>" + common +
         "</office:styles><office:automatic-styles><style:page-layout style:name=\"pm1\">"
         "<style:page-layout-properties fo:page-width=\"21cm\" fo:page-height=\"29.7cm\" fo:margin-top=\"2cm\" "
         "fo:margin-bottom=\"2cm\" fo:margin-left=\"2cm\" fo:margin-right=\"2cm\"" +
         (mode.empty() ? std::string() : " style:writing-mode=\"" + mode + "\"") +
         "/></style:page-layout></office:automatic-styles><office:master-styles><style:master-page "
         "style:name=\"Standard\" style:page-layout-name=\"pm1\"/></office:master-styles>";
}

/// Lists numbered as LibreOffice counts them: a list style that counts every level with one count
/// ("C"), one that counts each level on its own ("P") with items that hold a second list
/// (starting again, or continuing the first when it says so), and a list that goes on in a later
/// item after a paragraph.
inline std::string odt_counting_lists() {
  const std::string levels =
      "<text:list-level-style-number text:level=\"1\" style:num-format=\"1\" style:num-suffix=\".\"/>"
      "<text:list-level-style-number text:level=\"2\" style:num-format=\"a\" style:num-suffix=\".\"/>"
      "<text:list-level-style-number text:level=\"3\" style:num-format=\"i\" style:num-suffix=\".\" "
      "text:display-levels=\"3\"/></text:list-style>";
  const std::string automatic = "<text:list-style style:name=\"C\" text:consecutive-numbering=\"true\">" + levels +
                                "<text:list-style style:name=\"P\">" + levels;
  const auto list = [](const std::string& attributes, const std::string& items) {
    return "<text:list" + attributes + ">" + items + "</text:list>";
  };
  const auto item = [](const std::string& text, const std::string& inner = {}) {
    return "<text:list-item>" + (text.empty() ? "" : "<text:p>" + text + "</text:p>") + inner + "</text:list-item>";
  };
  const std::string body =
      list(" text:style-name=\"C\"", item("one", list("", item("two", list("", item("three"))))) + item("four") +
                                         item("five", list("", item("six")))) +
      "<text:p>between</text:p>" + list(" text:style-name=\"C\"", item("again")) +
      list(" text:style-name=\"P\"",
           item("a", list("", item("x") + item("y")) + "<text:p>para</text:p>" + list("", item("z"))) +
               item("b", list("", item("w")) + list("", item("v"))) +
               item("c", list("", item("n1")) + list(" text:continue-numbering=\"true\"", item("n2")))) +
      list(" text:style-name=\"P\"", item("", list("", item("m1") + item("m2")))) + "<text:p>gap</text:p>" +
      list(" text:style-name=\"P\" text:continue-numbering=\"true\"", item("", list("", item("m3")))) +
      list(" text:style-name=\"C\"", item("other")) +
      list(" text:style-name=\"P\" text:continue-numbering=\"true\"", item("goes on"));
  return odt_package("", automatic, body);
}

}  // namespace pellucora_documents::testing
