#pragma once
// Small PDFs written object by object, so tests can make the exact page trees,
// boxes, links and forms they need. Each page shows the text "MARK-{n}" so that
// text extraction (and a search of the decompressed file) tells pages apart.
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include "pellucora/testing/pdf_builder.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace pellucora_pdf_fixtures {

using pellucora_testing::PdfBuilder;
using pellucora_testing::ref;

/// A plain PDF of `count` pages of `width` x `height`, page n showing MARK-n (n from `first_mark`).
inline std::string plain_pdf(int count, int width = 612, int height = 792, int first_mark = 1) {
  PdfBuilder b;
  const int catalog = b.reserve();
  const int tree = b.reserve();
  std::string kids;
  for (int i = 0; i < count; ++i) {
    const int content = b.mark_content(first_mark + i);
    const int page =
        b.add("<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 " + std::to_string(width) + " " +
              std::to_string(height) + "] /Resources " + b.resources() + " /Contents " + ref(content) + " >>");
    kids += ref(page) + " ";
  }
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " >>");
  return b.build(catalog);
}

/// A page tree whose inner node lists the root again among its kids: a loop.
inline std::string kids_loop_pdf() {
  PdfBuilder b;
  const int catalog = b.reserve();
  const int root = b.reserve();
  const int mid = b.reserve();
  const int page = b.add("<< /Type /Page /Parent " + ref(mid) + " /MediaBox [0 0 300 400] >>");
  b.set(mid, "<< /Type /Pages /Parent " + ref(root) + " /Kids [" + ref(page) + " " + ref(root) + "] /Count 2 >>");
  b.set(root, "<< /Type /Pages /Kids [" + ref(mid) + "] /Count 2 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " >>");
  return b.build(catalog);
}

inline void write(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

/// The file rewritten uncompressed, with every object written out plainly: a search of
/// this text finds any page text or string the file still holds.
inline std::string plain_text_of(const std::filesystem::path& p) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processFile(p.c_str());
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setQDFMode(true);
  w.setObjectStreamMode(qpdf_o_disable);
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

/// How many page objects the file holds, reachable from the page tree or not.
inline int page_object_count(const std::filesystem::path& p) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processFile(p.c_str());
  int n = 0;
  for (auto& o : q.getAllObjects())
    if (o.isDictionary() && o.isPageObject()) ++n;
  return n;
}

/// Writes `bytes` encrypted (AES-256) with the given user password.
inline void write_encrypted(const std::filesystem::path& p, const std::string& bytes, const char* user_password) {
  QPDF q;
  q.processMemoryFile("fixture", bytes.data(), bytes.size());
  QPDFWriter w(q, p.c_str());
  w.setR6EncryptionParameters(user_password, "owner-secret", true, true, true, true, true, true, qpdf_r3p_full, true);
  w.write();
}

/// Like `write_encrypted`, but the trailer holds the encryption dictionary itself
/// instead of a reference to it (the object stays in the file, unreferenced).
inline void write_encrypted_direct(const std::filesystem::path& p, const std::string& bytes,
                                   const char* user_password) {
  QPDF q;
  q.processMemoryFile("fixture", bytes.data(), bytes.size());
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setObjectStreamMode(qpdf_o_disable);
  w.setR6EncryptionParameters(user_password, "owner-secret", true, true, true, true, true, true, qpdf_r3p_full, true);
  w.write();
  auto buf = w.getBufferSharedPointer();
  std::string out(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
  // The trailer comes after every object, so putting the dictionary there moves no offset.
  const auto trailer = out.rfind("trailer");
  const auto key = out.find("/Encrypt ", trailer);
  const auto end_ref = out.find(" R", key);
  const std::string number = out.substr(key + 9, out.find(' ', key + 9) - key - 9);
  const auto obj = out.find("\n" + number + " 0 obj");
  const auto dict_start = out.find("<<", obj);
  const auto dict_end = out.find("endobj", dict_start);
  std::string dict = out.substr(dict_start, dict_end - dict_start);
  while (!dict.empty() && (dict.back() == '\n' || dict.back() == ' ')) dict.pop_back();
  out.replace(key + 9, end_ref + 2 - key - 9, dict);
  write(p, out);
}

}  // namespace pellucora_pdf_fixtures

namespace pellucora_pdf_fixtures {

/// Object numbers of the pages of `rich_pdf`, for tests that look inside.
/// A four-page PDF whose other parts lead to its pages: page 1 has a link to page 3,
/// page 2 a form field whose value is "FIELD-2-SECRET", bookmarks "OUTLINE-2" and
/// "OUTLINE-4" lead to pages 2 and 4, the named destination "chap3" to page 3, the open
/// action to page 4, and the structure tree holds "STRUCT-4" for page 4. Pages 1 and 2
/// sit under an intermediate node that gives them a MediaBox and Rotate 90.
inline std::string rich_pdf(int first_mark = 1) {
  PdfBuilder b;
  const int catalog = b.reserve();
  const int root = b.reserve();
  const int mid = b.reserve();
  int page[4];
  for (int& p : page) p = b.reserve();
  const int link = b.add("<< /Type /Annot /Subtype /Link /Rect [0 0 100 100] /Contents (LINK-1) /P " + ref(page[0]) +
                         " /Dest [" + ref(page[2]) + " /Fit] >>");
  const int field = b.reserve();
  b.set(field, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (FIELD-2-SECRET) /Rect [0 0 100 20] /P " +
                   ref(page[1]) + " >>");
  const int parent_field = b.add("<< /T (group) /Kids [" + ref(field) + "] >>");
  b.set(field, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (FIELD-2-SECRET) /Rect [0 0 100 20] /P " +
                   ref(page[1]) + " /Parent " + ref(parent_field) + " >>");
  for (int i = 0; i < 4; ++i) {
    const int content = b.mark_content(first_mark + i);
    std::string extra;
    if (i == 0) extra = " /Annots [" + ref(link) + "]";
    if (i == 1) extra = " /Annots [" + ref(field) + "]";
    if (i >= 2) extra = " /MediaBox [0 0 612 792]";
    b.set(page[i], "<< /Type /Page /Parent " + ref(i < 2 ? mid : root) + " /Resources " + b.resources() +
                       " /Contents " + ref(content) + extra + " >>");
  }
  b.set(mid, "<< /Type /Pages /Parent " + ref(root) + " /Kids [" + ref(page[0]) + " " + ref(page[1]) +
                 "] /Count 2 /MediaBox [0 0 500 700] /Rotate 90 >>");
  b.set(root, "<< /Type /Pages /Kids [" + ref(mid) + " " + ref(page[2]) + " " + ref(page[3]) + "] /Count 4 >>");
  const int outlines = b.reserve();
  const int o2 = b.reserve();
  const int o4 = b.reserve();
  b.set(o2, "<< /Title (OUTLINE-2) /Parent " + ref(outlines) + " /Next " + ref(o4) + " /Dest [" + ref(page[1]) +
                " /Fit] >>");
  b.set(o4, "<< /Title (OUTLINE-4) /Parent " + ref(outlines) + " /Prev " + ref(o2) + " /A << /S /GoTo /D [" +
                ref(page[3]) + " /Fit] >> >>");
  b.set(outlines, "<< /Type /Outlines /First " + ref(o2) + " /Last " + ref(o4) + " /Count 2 >>");
  const int dests = b.add("<< /Names [(chap3) [" + ref(page[2]) + " /Fit]] >>");
  const int struct_root = b.reserve();
  const int elem = b.add("<< /Type /StructElem /S /P /P " + ref(struct_root) + " /Pg " + ref(page[3]) +
                         " /ActualText (STRUCT-4) /K 0 >>");
  b.set(struct_root, "<< /Type /StructTreeRoot /K [" + ref(elem) + "] >>");
  const int info = b.add("<< /Title (INFO-TITLE) >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " /Outlines " + ref(outlines) + " /Names << /Dests " +
                     ref(dests) + " >> /OpenAction [" + ref(page[3]) + " /Fit] /StructTreeRoot " + ref(struct_root) +
                     " /PageLabels << /Nums [0 << /S /r >>] >> /AcroForm << /Fields [" + ref(parent_field) + "] >> >>");
  return b.build(catalog, " /Info " + ref(info));
}

}  // namespace pellucora_pdf_fixtures
