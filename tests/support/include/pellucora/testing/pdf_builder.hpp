#pragma once
// Small PDFs written object by object, so tests can make the exact page trees,
// resources, bookmarks and names they need, without a PDF library.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace pellucora_testing {

/// Builds a PDF from numbered object bodies with a correct cross-reference table.
class PdfBuilder {
 public:
  /// The first lines of a file: the version and a comment of bytes above 127, so tools treat it as binary.
  static constexpr const char* kHeader = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";

  PdfBuilder() = default;
  /// A builder already holding `objects` as objects 1, 2, 3, ..., for files whose objects name each other
  /// by numbers written by hand; the file starts with `header` ("%PDF-1.4\n" for an older version).
  static PdfBuilder from_objects(std::vector<std::string> objects, std::string header = kHeader) {
    PdfBuilder b;
    b.objects_ = std::move(objects);
    b.header_ = std::move(header);
    return b;
  }

  /// Adds an object and returns its number.
  int add(std::string body) {
    objects_.push_back(std::move(body));
    return static_cast<int>(objects_.size());
  }
  /// Reserves a number to fill later with `set`.
  int reserve() { return add("null"); }
  void set(int number, std::string body) { objects_[number - 1] = std::move(body); }
  int stream(const std::string& data, const std::string& extra = "") {
    return add("<< /Length " + std::to_string(data.size()) + extra + " >>\nstream\n" + data + "\nendstream");
  }
  /// A content stream that writes "MARK-{n}" in Helvetica, and the font it needs.
  int mark_content(int n) { return stream("BT /F1 24 Tf 72 700 Td (MARK-" + std::to_string(n) + ") Tj ET"); }
  int font() {
    if (!font_) font_ = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    return font_;
  }
  std::string resources() { return "<< /Font << /F1 " + std::to_string(font()) + " 0 R >> >>"; }

  /// The file, with `root` as the catalogue and `trailer_extra` (" /Info 5 0 R") added to the trailer.
  std::string build(int root, const std::string& trailer_extra = "") const {
    std::string out = header_;
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects_.size(); ++i) {
      offsets.push_back(out.size());
      out += std::to_string(i + 1) + " 0 obj\n" + objects_[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects_.size() + 1) + "\n0000000000 65535 f \n";
    for (auto off : offsets) {
      char line[24];
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
      out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects_.size() + 1) + " /Root " + std::to_string(root) + " 0 R" +
           trailer_extra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
  }

 private:
  std::vector<std::string> objects_;
  std::string header_ = kHeader;
  int font_ = 0;
};

inline std::string ref(int n) { return std::to_string(n) + " 0 R"; }

/// A three-page PDF whose page 1 holds the word "SECRETWORD" in every place a
/// part without page 1 must not keep: its text, a form drawn through the resource
/// dictionary all three pages share (a form, a tiling pattern and a soft mask),
/// two bookmark titles, a destination name, a page label prefix and an article
/// thread of its own. Page 2 shows MARK-2 and a form FORM-2 and a pattern from the
/// same dictionary; page 3 shows MARK-3. Bookmarks "Second"
/// and "Third" (the latter through the name "third") sit under a group "Group";
/// pages 2 and 3 are labelled p-5 and p-6; one article runs over all three pages.
inline std::string secret_pdf() {
  PdfBuilder b;
  const int catalog = b.reserve();
  const int tree = b.reserve();
  int page[3];
  for (int& p : page) p = b.reserve();
  const int font = b.font();
  const int secret_form = b.stream("BT /F1 10 Tf 72 600 Td (SECRETWORD in a form) Tj ET",
                                   " /Type /XObject /Subtype /Form /BBox [0 0 612 792]");
  const int public_form = b.stream("BT /F1 10 Tf 72 600 Td (FORM-2) Tj ET",
                                   " /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 " +
                                       ref(font) + " >> >>");
  // A tiling pattern and a soft mask of each page's own, drawn through the same dictionary.
  const std::string tiling = " /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 100 20] /XStep 100 /YStep 20"
                             " /Resources << /Font << /F1 " + ref(font) + " >> >>";
  const int secret_pattern = b.stream("BT /F1 8 Tf 0 5 Td (SECRETWORD pattern) Tj ET", tiling);
  const int public_pattern = b.stream("BT /F1 8 Tf 0 5 Td (PATTERN-2) Tj ET", tiling);
  const int secret_mask = b.stream("BT /F1 10 Tf 72 500 Td (SECRETWORD mask) Tj ET",
                                   " /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Group << /S /Transparency >>");
  const int resources = b.add("<< /Font << /F1 " + ref(font) + " >> /XObject << /Fx1 " + ref(secret_form) +
                              " /Fx2 " + ref(public_form) + " >> /Pattern << /P1 " + ref(secret_pattern) + " /P2 " +
                              ref(public_pattern) + " >> /ExtGState << /GS1 << /SMask << /S /Luminosity /G " +
                              ref(secret_mask) + " >> >> /GS2 << /CA 0.5 >> >> /ProcSet [/PDF /Text] >>");
  const int contents[3] = {
      b.stream("BT /F1 24 Tf 72 700 Td (SECRETWORD) Tj ET /Fx1 Do q /GS1 gs /Pattern cs /P1 scn 0 0 200 40 re f Q"),
      b.stream("BT /F1 24 Tf 72 700 Td (MARK-2) Tj ET /Fx2 Do q /GS2 gs /Pattern cs /P2 scn 0 0 200 40 re f Q"),
      b.stream("BT /F1 24 Tf 72 700 Td (MARK-3) Tj ET")};
  // Articles: one over every page, one on page 1 alone.
  const int shared_thread = b.reserve(), secret_thread = b.reserve();
  int bead[3];
  for (int& x : bead) x = b.reserve();
  const int secret_bead = b.reserve();
  for (int i = 0; i < 3; ++i)
    b.set(bead[i], "<< /Type /Bead /T " + ref(shared_thread) + " /N " + ref(bead[(i + 1) % 3]) + " /V " +
                       ref(bead[(i + 2) % 3]) + " /P " + ref(page[i]) + " /R [0 0 100 100] >>");
  b.set(secret_bead, "<< /Type /Bead /T " + ref(secret_thread) + " /N " + ref(secret_bead) + " /V " +
                         ref(secret_bead) + " /P " + ref(page[0]) + " /R [0 0 50 50] >>");
  b.set(shared_thread, "<< /Type /Thread /F " + ref(bead[0]) + " /I << /Title (Article) >> >>");
  b.set(secret_thread, "<< /Type /Thread /F " + ref(secret_bead) + " /I << /Title (SECRETWORD article) >> >>");
  for (int i = 0; i < 3; ++i) {
    std::string beads = "[" + ref(bead[i]) + (i == 0 ? " " + ref(secret_bead) : std::string()) + "]";
    b.set(page[i], "<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 612 792] /Resources " + ref(resources) +
                       " /Contents " + ref(contents[i]) + " /B " + beads + " >>");
  }
  b.set(tree, "<< /Type /Pages /Kids [" + ref(page[0]) + " " + ref(page[1]) + " " + ref(page[2]) + "] /Count 3 >>");
  // Bookmarks: "SECRETWORD intro" > "SECRETWORD detail" on page 1; "Group" > "Second", "Third".
  const int outlines = b.reserve();
  const int intro = b.reserve(), detail = b.reserve(), group = b.reserve(), second = b.reserve(),
            third = b.reserve();
  b.set(intro, "<< /Title (SECRETWORD intro) /Parent " + ref(outlines) + " /Next " + ref(group) + " /First " +
                   ref(detail) + " /Last " + ref(detail) + " /Count 1 /Dest [" + ref(page[0]) + " /Fit] >>");
  b.set(detail, "<< /Title (SECRETWORD detail) /Parent " + ref(intro) + " /A << /S /GoTo /D (SECRETWORD-dest) >> >>");
  b.set(group, "<< /Title (Group) /Parent " + ref(outlines) + " /Prev " + ref(intro) + " /First " + ref(second) +
                   " /Last " + ref(third) + " /Count -2 >>");
  b.set(second, "<< /Title (Second) /Parent " + ref(group) + " /Next " + ref(third) + " /Dest [" + ref(page[1]) +
                    " /XYZ 0 792 0] >>");
  b.set(third, "<< /Title (Third) /Parent " + ref(group) + " /Prev " + ref(second) + " /Dest (third) >>");
  b.set(outlines, "<< /Type /Outlines /First " + ref(intro) + " /Last " + ref(group) + " /Count 2 >>");
  // Destination names in a tree of two leaves.
  const int leaf1 = b.add("<< /Limits [(SECRETWORD-dest) (second)] /Names [(SECRETWORD-dest) [" + ref(page[0]) +
                          " /Fit] (second) << /D [" + ref(page[1]) + " /Fit] >>] >>");
  const int leaf2 = b.add("<< /Limits [(third) (third)] /Names [(third) [" + ref(page[2]) + " /Fit]] >>");
  const int dests = b.add("<< /Kids [" + ref(leaf1) + " " + ref(leaf2) + "] >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " /Outlines " + ref(outlines) + " /Names << /Dests " +
                     ref(dests) + " >> /Threads [" + ref(shared_thread) + " " + ref(secret_thread) +
                     "] /PageLabels << /Nums [0 << /S /D /P (SECRETWORD-) >> 1 << /S /D /P (p-) /St 5 >>] >> >>");
  return b.build(catalog);
}

/// Two pages; page 1 draws a form with resources of its own, which writes
/// "FORM-TEXT" with the font /F1 and draws the picture /Im3 that only the
/// page's resources hold, and calls a second form ("INNER-FORM", also with /F1).
/// Page 2 shows MARK-2.
inline std::string borrowing_form_pdf() {
  PdfBuilder b;
  const int catalog = b.reserve();
  const int tree = b.reserve();
  const int font = b.font();
  const int other_font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>");
  const int picture = b.stream(std::string(4, '\0'),
                               " /Type /XObject /Subtype /Image /Width 2 /Height 2 "
                               "/ColorSpace /DeviceGray /BitsPerComponent 8");
  const int inner = b.stream("BT /F1 10 Tf 10 10 Td (INNER-FORM) Tj ET",
                             " /Type /XObject /Subtype /Form /BBox [0 0 300 300] /Resources << /ProcSet [/PDF] >>");
  const int form = b.stream("BT /F1 10 Tf 10 50 Td (FORM-TEXT) Tj ET q 20 0 0 20 10 80 cm /Im3 Do Q /Fx2 Do",
                            " /Type /XObject /Subtype /Form /BBox [0 0 300 300] /Resources << /Font << /F2 " +
                                ref(other_font) + " >> /XObject << /Fx2 " + ref(inner) + " >> >>");
  const int unused = b.stream("BT /F1 10 Tf (UNUSED) Tj ET", " /Type /XObject /Subtype /Form /BBox [0 0 1 1]");
  const int content = b.stream("q /Fx1 Do Q");
  const int page =
      b.add("<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 300 300] /Resources << /Font << /F1 " + ref(font) +
            " >> /XObject << /Fx1 " + ref(form) + " /Im3 " + ref(picture) + " /Unused " + ref(unused) +
            " >> >> /Contents " + ref(content) + " >>");
  const int second = b.add("<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 300 300] /Resources " +
                           b.resources() + " /Contents " + ref(b.mark_content(2)) + " >>");
  b.set(tree, "<< /Type /Pages /Kids [" + ref(page) + " " + ref(second) + "] /Count 2 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " >>");
  return b.build(catalog);
}

/// A PDF 1.0 file, where "#" is an ordinary character of a name: a white
/// 300 x 300 page that draws three black squares of 100 points, named /Im#1
/// (top left), /Im#22 (middle) and /Im# (bottom right) in its resources and its content.
inline std::string pound_names_pdf() {
  PdfBuilder b = PdfBuilder::from_objects({}, "%PDF-1.0\n%\xe2\xe3\xcf\xd3\n");
  const int catalog = b.reserve();
  const int tree = b.reserve();
  auto square = [&] {
    return b.stream(std::string(100, '\0'),
                    " /Type /XObject /Subtype /Image /Width 10 /Height 10 "
                    "/ColorSpace /DeviceGray /BitsPerComponent 8");
  };
  const int one = square(), two = square(), three = square();
  const int content = b.stream(
      "q 100 0 0 100 0 200 cm /Im#1 Do Q\nq 100 0 0 100 100 100 cm /Im#22 Do Q\nq 100 0 0 100 200 0 cm /Im# Do Q\n");
  const int page =
      b.add("<< /Type /Page /Parent " + ref(tree) +
            " /MediaBox [0 0 300 300] /Resources << /XObject << "
            "/Im#1 " +
            ref(one) + " /Im#22 " + ref(two) + " /Im# " + ref(three) + " >> >> /Contents " + ref(content) + " >>");
  b.set(tree, "<< /Type /Pages /Kids [" + ref(page) + "] /Count 1 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " >>");
  return b.build(catalog);
}

}  // namespace pellucora_testing
