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

}  // namespace pellucora_documents::testing
