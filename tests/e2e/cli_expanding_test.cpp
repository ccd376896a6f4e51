// Small files that stand for far larger ones, converted by the built program: each
// ends with a result or a clear message naming the limit, exit code 0 or 1, and
// nothing under a final name on failure, at a peak of at most 512 MiB resident.
// Copying what the file only refers to would need gigabytes; the child's address
// space is limited to 4 GiB so that such a copy fails rather than filling the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.hpp"

namespace {

using cli_test::in;
using cli_test::run;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;

// 4ull << 30 bytes is 4 GiB. This limits the child's address space, so copying what a file only
// refers to fails with an error rather than filling memory.
constexpr std::uint64_t kAddressSpace = 4ull << 30;
// 512 << 10 KiB is 524,288 KiB, or 512 MiB. It is compared with peak_rss_kib, which is measured in
// KiB.
constexpr long kMostResidentKib = 512 << 10;

// Writes the packages with Python's zipfile; `kind` picks the file.
constexpr const char* kMake = R"(
import sys, zipfile
kind, out = sys.argv[1], sys.argv[2]
ns = ('<?xml version="1.0" encoding="UTF-8"?>\n<office:document-content '
      'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
      'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2">')
types = ('<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="xml" ContentType="application/xml"/></Types>')
z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)
if kind == 'ods':
    # 64 KiB of spaces in one cell, repeated over all 16,384 columns: a 1 GiB row.
    cell = ('<table:table-cell table:number-columns-repeated="16384" office:value-type="string"><text:p>x'
            + '<text:s text:c="1024"/>' * 64 + '</text:p></table:table-cell>')
    z.writestr('mimetype', 'application/vnd.oasis.opendocument.spreadsheet', zipfile.ZIP_STORED)
    z.writestr('content.xml', ns + '<office:body><office:spreadsheet><table:table table:name="S">'
               '<table:table-row>' + cell + '</table:table-row></table:table></office:spreadsheet>'
               '</office:body></office:document-content>')
elif kind == 'odt':
    # 1,200 paragraphs of 300 KiB of spaces: 350 MiB of text.
    para = '<text:p>x' + '<text:s text:c="1024"/>' * 300 + '</text:p>'
    z.writestr('mimetype', 'application/vnd.oasis.opendocument.text', zipfile.ZIP_STORED)
    z.writestr('content.xml', ns + '<office:body><office:text>' + para * 1200 +
               '</office:text></office:body></office:document-content>')
elif kind == 'docx':
    # 10 million empty paragraphs between two words.
    z.writestr('[Content_Types].xml', types)
    z.writestr('word/document.xml', '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/'
               'main"><w:body><w:p><w:r><w:t>first</w:t></w:r></w:p>' + '<w:p/>' * 10_000_000 +
               '<w:p><w:r><w:t>last</w:t></w:r></w:p></w:body></w:document>')
elif kind == 'xlsx':
    # One 64 KiB shared string in every cell of a full row: a 1 GiB row.
    main = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
    rel = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
    pkg = 'http://schemas.openxmlformats.org/package/2006/relationships'
    def col(c):
        s = ''
        c += 1
        while c:
            c, r = divmod(c - 1, 26)
            s = chr(65 + r) + s
        return s
    z.writestr('[Content_Types].xml', types)
    z.writestr('_rels/.rels', '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/officeDocument" '
               'Target="xl/workbook.xml"/></Relationships>' % (pkg, rel))
    z.writestr('xl/workbook.xml', '<workbook xmlns="%s" xmlns:r="%s"><sheets><sheet name="S" sheetId="1" '
               'r:id="rId1"/></sheets></workbook>' % (main, rel))
    z.writestr('xl/_rels/workbook.xml.rels', '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/worksheet" '
               'Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="%s/sharedStrings" '
               'Target="sharedStrings.xml"/></Relationships>' % (pkg, rel, rel))
    z.writestr('xl/sharedStrings.xml', '<sst xmlns="%s"><si><t>%s</t></si></sst>' % (main, 'y' * 65536))
    z.writestr('xl/worksheets/sheet1.xml', '<worksheet xmlns="%s"><sheetData><row r="1">%s</row></sheetData>'
               '</worksheet>' % (main, ''.join('<c r="%s1" t="s"><v>0</v></c>' % col(c) for c in range(16384))))
z.close()
)";

bool make(const std::string& kind, const fs::path& out) {
  // The script is passed with -c, so `kind` and `out` become sys.argv[1] and sys.argv[2]. A kind
  // that matches no branch still writes a ZIP with no entries. The result is true only if python3
  // exits 0.
  return pellucora_testing::run_quiet({"python3", "-c", kMake, kind, out.string()}) == 0;
}

std::vector<std::string> files_in(const fs::path& dir) {
  // The names are left unsorted because callers only check whether the list is empty.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(CliExpanding, CopiesBeyondALimitEndWithItsMessageAndLeaveNothing) {
  PELLUCORA_REQUIRE_PROGRAM("python3");
  struct Case {
    std::string kind, input, to, message;
  };
  // One ODS or XLSX row holds 16,384 cells of 64 KiB each, which is 1 GiB against the 64 MiB row
  // limit. The ODT holds 1,200 × 300 KiB, about 350 MiB of text, against the 256 MiB document
  // limit.
  const std::vector<Case> cases = {
      {"ods", "spaces.ods", "csv", "a row holds more than 64 MiB of text, more than the converter handles"},
      {"xlsx", "shared.xlsx", "csv", "a row holds more than 64 MiB of text, more than the converter handles"},
      {"odt", "spaces.odt", "txt", "the document holds more than 256 MiB of text, more than the converter handles"},
  };
  for (const auto& c : cases) {
    // Each case gets a new TempDir, so an "out" folder left by one case cannot hide or cause a
    // failure in the next.
    TempDir dir;
    ASSERT_TRUE(make(c.kind, dir / c.input)) << c.input;
    auto o = in(dir);
    // `o` is a copy of in(dir)'s options with only the address-space limit added.
    o.address_space = kAddressSpace;
    auto r = run({"convert", c.input, "--to", c.to, "-o", "out"}, o);
    EXPECT_EQ(r.code, 1) << c.input << ": " << r.err;
    EXPECT_LE(r.peak_rss_kib, kMostResidentKib) << c.input;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.input << ": " << r.err;
    // The converter may or may not create "out" before failing. Either is accepted, but a folder
    // that exists must hold no file.
    if (fs::exists(dir / "out")) EXPECT_TRUE(files_in(dir / "out").empty()) << c.input;
  }
}

TEST(CliExpanding, MillionsOfEmptyParagraphsCostLittle) {
  PELLUCORA_REQUIRE_PROGRAM("python3");
  TempDir dir;
  // The docx holds 10 million empty paragraphs between "first" and "last".
  ASSERT_TRUE(make("docx", dir / "empty.docx"));
  auto o = in(dir);
  o.address_space = kAddressSpace;
  auto r = run({"convert", "empty.docx", "--to", "txt"}, o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_LE(r.peak_rss_kib, kMostResidentKib);
  // With no -o, the result is written beside the input as empty.txt.
  const std::string text = pellucora_testing::read_file(dir / "empty.txt");
  // Each paragraph ends in "\r\n", so the expected text is 10,000,002 lines: 7 + 20,000,000 + 6 =
  // 20,000,013 bytes.
  std::string expected = "first\r\n";
  for (int i = 0; i < 10'000'000; ++i) expected += "\r\n";
  expected += "last\r\n";
  // The comparison is inside EXPECT_TRUE so that a failure prints the two sizes instead of two 20
  // MB strings.
  EXPECT_TRUE(text == expected) << "the text has " << text.size() << " bytes, not " << expected.size();
}

}  // namespace
