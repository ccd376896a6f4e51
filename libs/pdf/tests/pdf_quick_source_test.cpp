#include <gtest/gtest.h>
#include <fmt/format.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "packed_objects.hpp"
#include "pdf_pages.hpp"
#include "pdf_quick_source.hpp"
#include "pellucora/pdf/pdf.hpp"
#include "pellucora/testing/pdf_builder.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_pdf;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;
namespace fs = std::filesystem;

/// A file of the given objects (number → body) with a cross-reference table whose
/// lines end in `eol` (" \n" or "\r\n"); numbers not given are free entries.
std::string pdf(const std::map<int, std::string>& objects, const std::string& trailer = "/Root 1 0 R",
                const std::string& eol = " \n") {
  std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  std::map<int, std::size_t> at;
  for (const auto& [n, body] : objects) {
    at[n] = out.size();
    out += fmt::format("{} 0 obj\n{}\nendobj\n", n, body);
  }
  const int size = objects.rbegin()->first + 1;
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f{}", size, eol);
  for (int n = 1; n < size; ++n)
    out += at.contains(n) ? fmt::format("{:010} 00000 n{}", at[n], eol) : fmt::format("0000000000 00001 f{}", eol);
  out += fmt::format("trailer\n<< /Size {} {} >>\nstartxref\n{}\n%%EOF\n", size, trailer, xref);
  return out;
}

/// A stream with a filter, as most are: data written as hex digits.
std::string hex_stream(const std::string& data, const std::string& extra = "") {
  std::string hex;
  for (unsigned char c : data) hex += fmt::format("{:02x}", c);
  hex += '>';
  return fmt::format("<< /Length {} /Filter /ASCIIHexDecode{} >>\nstream\n{}\nendstream", hex.size(), extra, hex);
}

/// A stream without a filter.
std::string raw_stream(const std::string& data, const std::string& extra = "") {
  return fmt::format("<< /Length {}{} >>\nstream\n{}\nendstream", data.size(), extra, data);
}

std::string text_content(const std::string& mark) { return hex_stream("BT /F1 24 Tf 72 700 Td (" + mark + ") Tj ET"); }

const std::string kFont = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

/// The page's font with more entries.
std::string font_with(const std::string& extra) {
  return "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica " + extra + " >>";
}

std::map<int, std::string> one_page() {
  return {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
          {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
          {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
              "/Contents 5 0 R >>"},
          {4, kFont},
          {5, text_content("ONE")}};
}

/// Boxes, resources and turns inherited over two levels, and turns of every form.
std::map<int, std::string> inherited() {
  return {{1, "<< /Type /Catalog /Pages 2 0 R /PageMode /UseNone >>"},
          {2, "<< /Type /Pages /Kids [3 0 R 7 0 R] /Count 3 /Resources 8 0 R /MediaBox [0 0 595 842] /Rotate 90 >>"},
          {3, "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 5 0 R] /Count 2 /CropBox [10 10 500 800] /Rotate -90 >>"},
          {4, "<< /Type /Page /Parent 3 0 R /Contents 6 0 R >>"},
          {5, "<< /Type /Page /Parent 3 0 R /Contents 6 0 R /Rotate 450 /Resources null >>"},
          {6, text_content("INHERITED")},
          {7, "<< /Type /Page /Parent 2 0 R /Contents [6 0 R 9 0 R] /Rotate 90.0 /MediaBox 10 0 R >>"},
          {8, "<< /Font << /F1 11 0 R >> /ProcSet [/PDF /Text] >>"},
          {9, text_content("SECOND")},
          {10, "[0 0 300 300]"},
          {11, kFont}};
}

/// `inherited()` with the entries a page or node holds by reference to objects that are
/// null, or with `missing` also to one that is not there (14 is free): each counts as
/// absent, and the page takes what is above it.
std::map<int, std::string> inherited_through_nulls(bool missing = false) {
  auto o = inherited();
  o[2] =
      "<< /Type /Pages /Kids [3 0 R 7 0 R] /Count 3 /Resources 8 0 R /MediaBox [0 0 595 842] /Rotate 90 "
      "/CropBox [20 20 400 700] >>";
  // A turn kept as an object is the object model's to read anyway.
  o[3] = fmt::format("<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 5 0 R] /Count 2 /CropBox 12 0 R{} >>",
                     missing ? " /Rotate 13 0 R" : "");
  o[4] = "<< /Type /Page /Parent 3 0 R /Contents 6 0 R /Resources 12 0 R /MediaBox 13 0 R >>";
  o[5] = fmt::format("<< /Type /Page /Parent 3 0 R /Contents 6 0 R /Rotate 450 /Resources null /CropBox {} 0 R >>",
                     missing ? 14 : 12);
  o[12] = "null";
  o[13] = "null";
  o[15] = "<< /Unused true >>";
  return o;
}

/// Objects shared between pages, an image with a soft mask and an ICC colour space,
/// numbers written in every way, nulls, and a free entry in the middle.
std::map<int, std::string> shared() {
  const std::string resources = "<< /Font << /F1 11 0 R >> /XObject << /Im 6 0 R >> /ExtGState << /G << /CA .5 "
                                "/ca 1.50 /LW +5 /ML 007 /D [[] -0] /SA true /OP false /Absent null >> >> >>";
  return {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
          {2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>"},
          {3, "<< /Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources 5 0 R/Contents 10 0 R/UserUnit 1 >>"},
          {4, "<<\r\n/Type /Page\r\n/Parent 2 0 R /MediaBox [ -.25 0 612.0 792 ] /Resources 5 0 R /Contents 12 0 R "
              "/Group << /S /Transparency /CS 8 0 R /I true >> /Dur null /Tabs /S >>"},
          {5, resources},
          {6, hex_stream(std::string(4, '\x7f'), " /Type /XObject /Subtype /Image /Width 2 /Height 2 /BitsPerComponent 8 "
                                                 "/ColorSpace 8 0 R /SMask 7 0 R /Decode [0 1 null]")},
          {7, hex_stream(std::string(4, '\xff'), " /Type /XObject /Subtype /Image /Width 2 /Height 2 /BitsPerComponent 8 "
                                                 "/ColorSpace /DeviceGray")},
          {8, "[/ICCBased 9 0 R]"},
          {9, hex_stream("not really a profile", " /N 1 /Alternate /DeviceGray")},
          {10, "[13 0 R 14 0 R]"},
          {11, kFont},
          {12, text_content("SHARED-2")},
          {13, text_content("SHARED-1a")},
          {14, hex_stream("q 100 0 0 100 0 0 cm /Im Do Q")},
          {16, "<< /Unused 15 0 R >>"}};
}

std::map<int, std::string> with(std::map<int, std::string> objects, int n, std::string body) {
  objects[n] = std::move(body);
  return objects;
}

/// The file with its objects packed into object streams and its cross-reference data
/// in a stream, as the object model writes it; `compress` deflates those streams.
std::string packed(const std::string& bytes, bool compress = true) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("packed", bytes.data(), bytes.size());
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setObjectStreamMode(qpdf_o_generate);
  w.setCompressStreams(compress);
  w.setStaticID(true);
  w.write();
  auto buffer = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

/// A packed file made readable to older readers: a table of its stored objects whose
/// trailer names the cross-reference stream that lists the packed ones.
std::string hybrid(const std::string& packed_bytes) {
  QPDF q;
  q.processMemoryFile("packed", packed_bytes.data(), packed_bytes.size());
  const std::size_t stream = std::stoul(packed_bytes.substr(packed_bytes.rfind("startxref") + 10));
  std::string out = packed_bytes;
  const std::size_t xref = out.size();
  out += "xref\n";
  int size = 0;
  for (const auto& [og, entry] : q.getXRefTable()) {
    size = std::max(size, og.getObj() + 1);
    if (entry.getType() == 1)
      out += fmt::format("{} 1\n{:010} {:05} n \n", og.getObj(), entry.getOffset(), og.getGen());
  }
  out += fmt::format("trailer\n<< /Size {} /Root {} 0 R /XRefStm {} >>\nstartxref\n{}\n%%EOF\n", size,
                     q.getRoot().getObjectID(), stream, xref);
  return out;
}

/// The file with an update appended that writes the objects `changed` again and frees
/// `freed`; `prev` is where its table says the previous one is (by default, right).
std::string updated(const std::string& bytes, const std::map<int, std::string>& changed,
                    const std::vector<int>& freed = {}, std::optional<std::size_t> prev = {}) {
  const std::size_t previous = std::stoul(bytes.substr(bytes.rfind("startxref") + 10));
  std::string out = bytes;
  std::map<int, std::size_t> at;
  for (const auto& [n, body] : changed) {
    at[n] = out.size();
    out += fmt::format("{} 0 obj\n{}\nendobj\n", n, body);
  }
  const std::size_t xref = out.size();
  out += "xref\n";
  for (const auto& [n, offset] : at) out += fmt::format("{} 1\n{:010} 00000 n \n", n, offset);
  for (int n : freed) out += fmt::format("{} 1\n0000000000 00001 f \n", n);
  const std::size_t back = std::stoul(bytes.substr(bytes.find("/Size ", bytes.rfind("trailer")) + 6));
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R /Prev {} >>\nstartxref\n{}\n%%EOF\n", back,
                     prev.value_or(previous), xref);
  return out;
}

/// The file with an object's offset in the table moved by `by` bytes.
std::string offset_moved(std::string bytes, int n, int by) {
  const std::size_t table = bytes.rfind("xref\n0 ");
  const std::size_t line = bytes.find('\n', bytes.find('\n', table) + 1) + 1 + static_cast<std::size_t>(n - 1) * 20;
  const std::size_t old = std::stoul(bytes.substr(line, 10));
  const std::string moved = fmt::format("{:010}", old + by);
  bytes.replace(line, 10, moved);
  return bytes;
}

/// Zlib data of `data`, found as runs only: quick, even for tens of megabytes of spaces.
std::string deflated(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15, 8, Z_RLE);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

/// A file of `pages` pages, each page and its font packed in an object stream of their
/// own whose objects start `padding` bytes of spaces in (a few KB that inflate to that
/// much), the cross-reference data in a stream.
std::string padded_packed(int pages, std::size_t padding) {
  std::map<int, std::string> plain{{1, "<< /Type /Catalog /Pages 2 0 R >>"}};
  std::map<int, int> packed;  // object -> object stream
  std::map<int, int> index;   // object -> its place in the stream
  std::string kids;
  for (int k = 0; k < pages; ++k) {
    const int content = 3 + 4 * k, stream = 4 + 4 * k, page = 5 + 4 * k, font = 6 + 4 * k;
    plain[content] = text_content(fmt::format("PACKED-{}", k + 1));
    const std::string page_text = fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 {} 0 R >> >> "
        "/Contents {} 0 R >>",
        font, content);
    std::string head = fmt::format("{} 0 {} {} ", page, font, page_text.size() + 1);
    head.resize(padding, ' ');
    const std::string data = deflated(head + page_text + " " + kFont);
    plain[stream] = fmt::format("<< /Type /ObjStm /N 2 /First {} /Filter /FlateDecode /Length {} >>\nstream\n", padding,
                                data.size()) +
                    data + "\nendstream";
    packed[page] = packed[font] = stream;
    index[font] = 1;
    kids += fmt::format("{} 0 R ", page);
  }
  plain[2] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  const int xref = 3 + 4 * pages;
  std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  std::map<int, std::size_t> at;
  for (const auto& [n, body] : plain) {
    at[n] = out.size();
    out += fmt::format("{} 0 obj\n{}\nendobj\n", n, body);
  }
  at[xref] = out.size();
  std::string rows;
  auto row = [&](int type, std::size_t f1, int f2) {
    rows.push_back(static_cast<char>(type));
    for (int shift = 24; shift >= 0; shift -= 8) rows.push_back(static_cast<char>(f1 >> shift));
    rows.push_back(static_cast<char>(f2 >> 8));
    rows.push_back(static_cast<char>(f2));
  };
  row(0, 0, 0xffff);
  for (int n = 1; n <= xref; ++n) {
    if (packed.contains(n)) row(2, static_cast<std::size_t>(packed[n]), index[n]);
    else row(1, at[n], 0);
  }
  const std::string table = deflated(rows);
  out += fmt::format(
             "{} 0 obj\n<< /Type /XRef /Size {} /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /Length {} >>\n"
             "stream\n",
             xref, xref + 1, table.size()) +
         table + "\nendstream\nendobj\n";
  out += fmt::format("startxref\n{}\n%%EOF\n", at[xref]);
  return out;
}

/// A file's bytes without its identifier, which holds the time and the path.
std::string without_id(std::string bytes) {
  return std::regex_replace(bytes, std::regex("/ID\\[<[0-9a-f]*><[0-9a-f]*>\\]"), "/ID[]");
}

int page_count(const fs::path& p) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processFile(p.c_str());
  return static_cast<int>(q.getAllPages().size());
}

struct Merged {
  std::optional<std::string> quick, modelled;  // none: the merge failed
};

/// Merges `first` and `second` twice over (as two files), reading the later sources
/// without the object model where it can, and with it only.
Merged merge_both_ways(const TempDir& dir, const std::string& first, const std::string& second) {
  write_file(dir.path() / "first.pdf", first);
  write_file(dir.path() / "second.pdf", second);
  write_file(dir.path() / "third.pdf", second);
  const std::vector<fs::path> sources{dir.path() / "first.pdf", dir.path() / "second.pdf", dir.path() / "third.pdf"};
  Merged out;
  fs::remove(dir.path() / "quick.pdf");
  fs::remove(dir.path() / "modelled.pdf");
  if (assemble_every_page(sources, false, dir.path() / "quick.pdf").has_value())
    out.quick = without_id(read_file(dir.path() / "quick.pdf"));
  if (assemble_every_page_modelled(sources, dir.path() / "modelled.pdf").has_value())
    out.modelled = without_id(read_file(dir.path() / "modelled.pdf"));
  return out;
}

/// The objects with their cross-reference data in a stream whose `Index` lists the
/// given ranges (first number, count) in that order; a number listed that is not an
/// object is free. The stream itself is the object after the last.
std::string indexed(const std::map<int, std::string>& objects, const std::vector<std::pair<int, int>>& ranges) {
  std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  std::map<int, std::size_t> at;
  for (const auto& [n, body] : objects) {
    at[n] = out.size();
    out += fmt::format("{} 0 obj\n{}\nendobj\n", n, body);
  }
  const int xref = objects.rbegin()->first + 1;
  at[xref] = out.size();
  std::string rows, index;
  for (const auto& [first, count] : ranges) {
    index += fmt::format("{} {} ", first, count);
    for (int n = first; n < first + count; ++n) {
      const bool used = at.contains(n);
      const std::size_t offset = used ? at[n] : 0;
      rows.push_back(used ? 1 : 0);
      for (int shift = 24; shift >= 0; shift -= 8) rows.push_back(static_cast<char>(offset >> shift));
      rows.push_back(0);
      rows.push_back(static_cast<char>(used || n == 0 ? 0 : 1));
    }
  }
  const std::string table = deflated(rows);
  out += fmt::format(
             "{} 0 obj\n<< /Type /XRef /Size {} /Index [{}] /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /Length {} >>\n"
             "stream\n",
             xref, xref + 1, index, table.size()) +
         table + "\nendstream\nendobj\n";
  out += fmt::format("startxref\n{}\n%%EOF\n", at[xref]);
  return out;
}

/// One page alone with its font in an object stream that inflates to exactly `total` bytes.
std::string packed_inflating_to(std::size_t total) {
  const std::size_t tail =
      std::string_view(
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 6 0 R >> >> "
          "/Contents 3 0 R >>")
          .size() +
      1 + kFont.size();
  return padded_packed(1, total - tail);
}

bool quick_reads(std::string bytes) { return read_quick_source(bytes, "x.pdf", {}).has_value(); }

// Whichever way a source is read, the merged file is the same, byte for byte: the
// quick reader takes only what it reads as the object model does and leaves the
// rest, whole files at a time, to the object model.
TEST(QuickSource, AMergeWritesTheSameFileWhicheverWayASourceIsRead) {
  struct Case {
    const char* what;
    std::string bytes;
    bool quick;
  };
  const std::string shared_with_refs = pdf(shared());
  const Case cases[] = {
      {"one page", pdf(one_page()), true},
      {"boxes, resources and turns inherited over two levels", pdf(inherited()), true},
      {"shared objects, an image with a mask, numbers of every form", shared_with_refs, true},
      {"table lines ending in CR LF", pdf(shared(), "/Root 1 0 R", "\r\n"), true},
      {"an information dictionary and identifiers in the trailer",
       pdf(with(one_page(), 6, "<< /Title (A title) >>"), "/Root 1 0 R /Info 6 0 R /ID [<00ff><00ff>]"), true},
      {"strings of every form beside a reference",
       pdf(with(one_page(), 4,
                "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 5 0 R /A (plain) /B (nested (paren) "
                "\\) \\\\ end) /C (line\r\nends\rhere\\\r\n too) /D (\\101\\7777\\n\\t\\q) /E <48 656c6C6f7> "
                "/F <> /G (\xe9t\xe9 \xe0 la plage) /H (\xe9\xe9\xe9x) /I (\x01"
                "bell) /J (\x7f\x9f\xa0) "
                "/K [(a) <62>] /L <<  /M (x) >> >>")),
       true},
      {"names with escapes", pdf([] {
         auto o = with(one_page(), 4,
                       "<< /Type /Font /Subtype /TrueType /BaseFont /Times#20New#20Roman /Enc /#BA#da#cc /P /A#2fB "
                       "/Q /#23 /FontDescriptor 6 0 R >>");
         o[6] = "<< /Type /FontDescriptor /FontName /Times#20New#20Roman /Flags 32 >>";
         return o;
       }()),
       true},
      {"a length kept as an object",
       pdf(with(with(one_page(), 5, "<< /Length 6 0 R /Filter /ASCIIHexDecode >>\nstream\n4254>\nendstream"), 6, "5")),
       true},
      {"content without a filter, deflated by the writer",
       pdf(with(one_page(), 5,
                raw_stream("BT /F1 24 Tf 72 700 Td (UNFILTERED) Tj ET BT /F1 24 Tf 72 600 Td (AGAIN) Tj ET"))),
       true},
      {"short content without a filter, kept as it is", pdf(with(one_page(), 5, raw_stream("BT  ET "))), true},
      {"parameters of no filter, and metadata never deflated", pdf([] {
         auto o = with(one_page(), 5,
                       raw_stream("BT /F1 24 Tf 72 700 Td (PARAMETERS) Tj ET" + std::string(30, ' '),
                                  " /DecodeParms << /Predictor 1 /Early 7 0 R >> /Z 8 0 R"));
         o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
                "/Contents 5 0 R /Metadata 6 0 R >>";
         o[6] = raw_stream("<x:xmpmeta xmlns:x='adobe:ns:meta/'>" + std::string(24, ' '), " /Type /Metadata /Subtype /XML");
         o[7] = "<< /Early true >>";
         o[8] = "[1 2 3]";
         return o;
       }()),
       true},
      // Left to the object model, whole.
      {"an octal escape of fewer than three digits",
       pdf(with(one_page(), 4, font_with("/Name (\\1a) /ToUnicode 5 0 R"))), false},
      {"an escape in a key", pdf(with(one_page(), 4, font_with("/N#61me /F1 /ToUnicode 5 0 R"))), false},
      {"links, a comment with its pop-up, a form field's widget, an annotation kept in the list", pdf([] {
         auto o = with(one_page(), 3,
                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Annots [6 0 R 7 0 R "
                       "8 0 R 9 0 R 10 0 R << /Subtype /Square /Rect [1 1 5 5] /C [1 0 0] >>] >>");
         o[6] = "<< /Type /Annot /Subtype /Link /Rect [0 0 9 9] /Dest [3 0 R /Fit] /Border [0 0 0] >>";
         o[7] = "<< /Type /Annot /Subtype /Link /Rect [9 9 19 19] /A << /S /URI /URI (https://example.org/) >> >>";
         o[8] = "<< /Type /Annot /Subtype /Text /Rect [20 20 30 30] /Contents (A note) /Popup 9 0 R /P 3 0 R >>";
         o[9] = "<< /Type /Annot /Subtype /Popup /Rect [30 30 90 90] /Parent 8 0 R >>";
         o[10] = "<< /Type /Annot /Subtype /Widget /Rect [40 40 90 60] /Parent 11 0 R /P 3 0 R /AP << /N 12 0 R >> >>";
         o[11] = "<< /FT /Tx /T (name) /V (A value) /Kids [10 0 R] >>";
         o[12] = hex_stream("0 0 1 rg 0 0 50 20 re f", " /Type /XObject /Subtype /Form /BBox [0 0 50 20]");
         o[13] = "<< /Type /Annot /Subtype /Link /Rect [0 0 9 9] /Dest (named) /A << /S /GoTo /D [3 0 R /XYZ 0 0 0] >> >>";
         o[3].replace(o[3].find("10 0 R"), 6, "10 0 R 13 0 R");
         return o;
       }()),
       true},
      {"an update that writes an object again and frees one nothing uses",
       updated(pdf(with(one_page(), 6, "<< /Unused true >>")), {{4, font_with("/Updated true")}}, {6}), true},
      {"two updates, the newer one taking the older one's object",
       updated(updated(pdf(one_page()), {{4, font_with("/Older true")}}), {{4, font_with("/Newer true")}}), true},
      // Left to the object model, whole.
      {"an update that frees a font the page uses", updated(pdf(one_page()), {}, {4}), false},
      {"updates that lead back to themselves",
       [] {
         // An update with no entries, whose table is where the file ends now.
         const std::string once = updated(pdf(one_page()), {{4, kFont}});
         return updated(once, {}, {}, once.size());
       }(),
       false},
      {"entries kept in objects that are null", pdf(inherited_through_nulls()), false},
      {"entries kept in objects that are null or missing", pdf(inherited_through_nulls(true)), false},
      {"objects in object streams, the table in a stream", packed(pdf(inherited())), true},
      {"shared objects packed", packed(pdf(shared())), true},
      {"object and table streams without a filter", packed(pdf(shared()), false), true},
      {"a table for older readers beside the stream", hybrid(packed(pdf(inherited()))), true},
      // Each is decoded once: the pages' fonts are read from their copies.
      {"object streams that inflate to 12 MiB each", padded_packed(3, std::size_t{12} << 20), true},
      // Unused objects listed by the newest and only section are nothing to the reader.
      {"a cross-reference stream listing 200,000 unused objects",
       pellucora_pdf_testing::packed_file(with(one_page(), 200000, "<< /Unused true >>"), {}), true},
      {"ranges of a cross-reference stream in any order", indexed(one_page(), {{3, 4}, {0, 3}}), true},
      {"ranges of a cross-reference stream that list an object twice", indexed(one_page(), {{0, 5}, {4, 3}}), false},
      // Inflated once, around the first megabyte and up to the bound of 64 MiB.
      {"an object stream that inflates to one megabyte", packed_inflating_to(std::size_t{1} << 20), true},
      {"an object stream that inflates to a byte past a megabyte", packed_inflating_to((std::size_t{1} << 20) + 1),
       true},
      {"an object stream that inflates to 64 MiB", packed_inflating_to(std::size_t{64} << 20), true},
      {"an object stream that inflates to a byte past 64 MiB", packed_inflating_to((std::size_t{64} << 20) + 1), false},
      {"packed objects listed out of order, other bytes between them",
       pellucora_pdf_testing::packed_file(
           {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
            {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
            {5, text_content("OUT OF ORDER")}},
           {{6,
             {{4, kFont, " 12 0 R x (\101"},
              {3,
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
               "/Contents 5 0 R >>",
               "\n%%"},
              {7, "<< /Unused 1 >>", "<<"}}}},
           true),
       true},
      // The page's text ends where the font's starts, by the header: the object model
      // reads on.
      {"a packed object that runs past where the next one starts",
       [] {
         const std::string page =
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
             "/Contents 5 0 R >>";
         return pellucora_pdf_testing::packed_file({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                                    {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                                    {5, text_content("OVERLAP")}},
                                                   {{6, {{3, page, " "}, {4, kFont, "", page.find("<< /Font")}}}});
       }(),
       false},
      {"packed objects with an update appended",
       [] {
         std::string bytes = packed(pdf(one_page()));
         // The catalogue written again, as an update does.
         QPDF q;
         q.processMemoryFile("packed", bytes.data(), bytes.size());
         const int root = q.getRoot().getObjectID(), tree = q.getRoot().getKey("/Pages").getObjectID();
         const int size = static_cast<int>(q.getTrailer().getKey("/Size").getIntValue());
         const std::size_t prev = std::stoul(bytes.substr(bytes.rfind("startxref") + 10));
         const std::size_t at = bytes.size();
         bytes += fmt::format("{} 0 obj\n<< /Type /Catalog /Pages {} 0 R /PageMode /UseNone >>\nendobj\n", root, tree);
         const std::size_t xref = bytes.size();
         bytes += fmt::format("xref\n{} 1\n{:010} 00000 n \ntrailer\n<< /Size {} /Root {} 0 R /Prev {} >>\nstartxref\n{}\n"
                              "%%EOF\n",
                              root, at, size, root, prev, xref);
         return bytes;
       }(),
       true},
      {"a resource leading back to its page", pdf(with(one_page(), 4, font_with("/Back 3 0 R"))), true},
      {"a link to no page",
       pdf(with(with(one_page(), 3,
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Annots [6 0 R] >>"),
                6, "<< /Type /Annot /Subtype /Link /Rect [0 0 9 9] /Dest [null /Fit] >>")),
       false},
      {"a go-to action to an object that is null", pdf([] {
         auto o = with(one_page(), 3,
                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Annots [6 0 R] >>");
         o[6] = "<< /Type /Annot /Subtype /Link /Rect [0 0 9 9] /A << /S /GoTo /D [7 0 R /Fit] >> >>";
         o[7] = "null";
         return o;
       }()),
       false},
      {"a resource leading to the catalogue", pdf(with(one_page(), 4, font_with("/Up 1 0 R"))), false},
      {"a reference to a free object", pdf(with(one_page(), 4, font_with("/Gone 9 0 R"))), false},
      {"a reference of another generation", pdf(with(one_page(), 4, font_with("/Other 5 1 R"))), false},
      {"a length kept as an object that is no number",
       pdf(with(with(one_page(), 5, "<< /Length 6 0 R /Filter /ASCIIHexDecode >>\nstream\n4254>\nendstream"), 6,
                "(5)")),
       false},
      {"a turn kept as an object",
       pdf(with(
           with(one_page(), 3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Rotate 6 0 R >>"),
           6, "90")),
       false},
      {"a page listed twice", pdf(with(one_page(), 2, "<< /Type /Pages /Kids [3 0 R 3 0 R] /Count 2 >>")), false},
      {"a page whose parent is not the node above it",
       pdf(with(inherited(), 4, "<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>")), false},
      {"a page tree node without its type", pdf(with(one_page(), 2, "<< /Kids [3 0 R] /Count 1 >>")), false},
      {"a comment in a dictionary",
       pdf(with(one_page(), 4, "<< /Type /Font /Subtype /Type1 % note\n /BaseFont /Helvetica /X 5 0 R >>")), false},
      {"an escaped name as a page's key",
       pdf(with(one_page(), 3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /A#42 1 >>")),
       false},
      {"a name given twice",
       pdf(with(one_page(), 3,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /MediaBox [0 0 9 9] "
                "/Contents 5 0 R >>")),
       false},
      {"a name given twice in a page's resources",
       pdf(with(one_page(), 3,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R "
                "/F1 4 0 R >> >> /Contents 5 0 R >>")),
       false},
      {"a name given twice in a dictionary a font holds",
       pdf(with(one_page(), 4, font_with("/W << /A 1 /A 2 >> /ToUnicode 5 0 R"))), false},
      {"an offset the object model must repair", offset_moved(pdf(one_page()), 4, 3), false},
      {"encryption named in the trailer", pdf(one_page(), "/Root 1 0 R /Encrypt << /Filter /None >>"), false},
      {"bytes before the header", "\n\n" + pdf(one_page()), false},
      {"beads, bookmarks, names and labels", pellucora_testing::secret_pdf(), true},
  };
  TempDir dir;
  const std::string first = pdf(one_page());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(quick_reads(c.bytes), c.quick);
    const Merged merged = merge_both_ways(dir, first, c.bytes);
    EXPECT_EQ(merged.quick, merged.modelled);
    // Every case but the encrypted one merges; the object model counts the pages.
    ASSERT_EQ(merged.quick.has_value(), std::string(c.what) != "encryption named in the trailer");
    if (!merged.quick) continue;
    QPDF source;
    source.setSuppressWarnings(true);
    source.processMemoryFile("source", c.bytes.data(), c.bytes.size());
    EXPECT_EQ(page_count(dir.path() / "quick.pdf"), 1 + 2 * static_cast<int>(source.getAllPages().size()));
  }
}

// An entry held by reference to a null object, or to none, is absent: the page
// inherits as if the entry were not written, whichever way the source is read.
TEST(QuickSource, AnEntryThatLeadsToNullLetsThePageInherit) {
  TempDir dir;
  const std::string first = pdf(one_page());
  auto absent = inherited_through_nulls();
  absent[3] = "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 5 0 R] /Count 2 >>";
  absent[4] = "<< /Type /Page /Parent 3 0 R /Contents 6 0 R >>";
  absent[5] = "<< /Type /Page /Parent 3 0 R /Contents 6 0 R /Rotate 450 >>";
  const Merged plain = merge_both_ways(dir, first, pdf(absent));
  ASSERT_TRUE(plain.quick);
  // Packed, the null objects are read from an object stream.
  for (const std::string& bytes :
       {pdf(inherited_through_nulls()), pdf(inherited_through_nulls(true)), packed(pdf(inherited_through_nulls()))}) {
    const Merged merged = merge_both_ways(dir, first, bytes);
    ASSERT_TRUE(merged.quick);
    EXPECT_EQ(merged.quick, merged.modelled);
    auto pages = pdf_page_list(dir.path() / "quick.pdf");
    auto expected = pdf_page_list([&] {
      write_file(dir.path() / "absent.pdf", *plain.quick);
      return dir.path() / "absent.pdf";
    }());
    ASSERT_TRUE(pages && expected);
    ASSERT_EQ(pages->size(), 7u);
    for (std::size_t i = 0; i < pages->size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ((*pages)[i].width, (*expected)[i].width);
      EXPECT_EQ((*pages)[i].height, (*expected)[i].height);
      EXPECT_EQ((*pages)[i].rotate, (*expected)[i].rotate);
    }
    // The node's crop box shows through the null one below it, turned by the node's 90.
    EXPECT_EQ((*pages)[1].width, 680);
    EXPECT_EQ((*pages)[1].height, 380);
    EXPECT_EQ((*pages)[1].rotate, 90);
    // Every page of the source draws with the inherited font.
    QPDF q;
    q.processFile((dir.path() / "quick.pdf").c_str());
    for (QPDFObjectHandle page : q.getAllPages()) {
      auto font = page.getKey("/Resources").getKey("/Font").getKey("/F1");
      EXPECT_TRUE(font.isDictionary() && font.getKey("/BaseFont").getName() == "/Helvetica");
    }
  }
}

// A source without a page that can be read is refused by its name, on both paths and
// with pages scaled to one width; nothing is written.
TEST(QuickSource, ASourceWithoutPagesIsRefusedByName) {
  TempDir dir;
  const std::string first = pdf(one_page());
  const std::string cases[] = {
      pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, "<< /Type /Pages /Kids [] /Count 0 >>"}}),
      // Nodes without leaves.
      pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
           {2, "<< /Type /Pages /Kids [3 0 R] /Count 0 >>"},
           {3, "<< /Type /Pages /Parent 2 0 R /Kids [] /Count 0 >>"}}),
  };
  for (const auto& bytes : cases) {
    write_file(dir.path() / "first.pdf", first);
    write_file(dir.path() / "empty.pdf", bytes);
    const std::vector<fs::path> sources{dir.path() / "first.pdf", dir.path() / "empty.pdf"};
    const std::string expected = (dir.path() / "empty.pdf").string() + ": the PDF has no pages";
    for (int way = 0; way < 3; ++way) {
      SCOPED_TRACE(way);
      const fs::path out = dir.path() / "out.pdf";
      auto made = way == 0   ? assemble_every_page(sources, false, out)
                  : way == 1 ? assemble_every_page(sources, true, out)
                             : assemble_every_page_modelled(sources, out);
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().text, expected);
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

// Object streams are decoded as the reading needs them, and only a few are kept: a
// file whose every page sits in a stream that inflates to 24 MiB is read in the memory
// of one or two such streams, not of all of them.
TEST(QuickSource, DecodedObjectStreamsAreNotAllKept) {
  const std::string bytes = padded_packed(5, std::size_t{24} << 20);
  // Resident memory now, in KiB, against the peak of a child that reads the file.
  auto resident_kib = [] {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
  };
  const long before = resident_kib();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string copy = bytes;
    auto read = read_quick_source(copy, "x.pdf", {});
    _exit(read && read->pages.size() == 5 ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  ASSERT_EQ(wait4(child, &status, 0, &usage), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the file is read without the object model";
  // All five kept would be 120 MiB of data, in 160 MiB of buffers.
  EXPECT_LT(usage.ru_maxrss - before, 96 * 1024);
}

// A damaged or cut file never reads as something the object model would read
// otherwise: wherever the quick reader still takes it, the merge is the same.
TEST(QuickSource, ADamagedFileIsReadAsTheObjectModelReadsItOrNotAtAll) {
  TempDir dir;
  const std::string first = pdf(one_page());
  // Strings and names are read and written again, an unfiltered stream deflated,
  // a link's destinations judged.
  auto forms = with(one_page(), 4,
                    "<< /Type /Font /Subtype /TrueType /BaseFont /A#20B /W (a\\(b\\101\\\r\nc) /X <4a6b7> "
                    "/ToUnicode 6 0 R >>");
  forms[6] = raw_stream("BT /F1 24 Tf 72 700 Td (" + std::string(30, 'x') + ") Tj ET", " /Length2 7 0 R");
  forms[7] = "12";
  // A link, to be tidied if damage leaves it leading nowhere.
  forms[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
             "/Contents 5 0 R /Annots [8 0 R] >>";
  forms[8] = "<< /Subtype /Link /Rect [0 0 9 9] /Dest [3 0 R /Fit] /A << /S /GoTo /D [3 0 R /XYZ 0 0 0] >> >>";
  struct Fixture {
    std::string bytes;
    std::string damage;  // bytes written over each byte in turn
  };
  const Fixture fixtures[] = {{pdf(inherited()), "0 /R>"},
                              {pdf(shared()), "0 /R>"},
                              {pdf(forms), "0 /()\\#<"},
                              // Objects packed without a filter: damage reaches their text and the table.
                              {packed(pdf(forms), false), "0 /R(\\\x01"},
                              // An update: which section says what about an object.
                              {updated(pdf(with(one_page(), 6, "<< /Unused true >>")), {{4, kFont}}, {6}), "0 /R>"},
                              {hybrid(packed(pdf(one_page()), false)), "0 /R>"}};
  for (const auto& [good, damage] : fixtures) {
    std::vector<std::string> variants;
    for (std::size_t cut = 0; cut < good.size(); ++cut) variants.push_back(good.substr(0, cut));
    for (std::size_t at = 0; at < good.size(); ++at) {
      for (char c : damage) {
        if (good[at] == c) continue;
        std::string damaged = good;
        damaged[at] = c;
        variants.push_back(std::move(damaged));
      }
    }
    int taken = 0;
    for (const auto& v : variants) {
      if (!quick_reads(v)) continue;
      ++taken;
      const Merged merged = merge_both_ways(dir, first, v);
      ASSERT_EQ(merged.quick, merged.modelled) << v;
    }
    // Damage inside numbers, names and stream data leaves files the reader still takes.
    EXPECT_GT(taken, 0);
    std::fprintf(stderr, "taken %d of %zu\n", taken, variants.size());
  }
}

}  // namespace
