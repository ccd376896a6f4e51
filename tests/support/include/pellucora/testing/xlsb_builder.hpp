#pragma once
// Builds small XLSB workbooks in tests, record by record, with every record kind
// the reader takes: the package parts Excel writes, binary records with 7-bit
// varint types and sizes, shared strings, a date number format and cell styles.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pellucora/containers/zip_parts.hpp"

namespace pellucora_testing::xlsb {

inline std::string varint(std::uint32_t v, int max_bytes) {
  std::string out;
  for (int i = 0; i < max_bytes; ++i) {
    const std::uint8_t low = v & 0x7F;
    v >>= 7;
    out += static_cast<char>(low | (v ? 0x80 : 0));
    if (!v) break;
  }
  return out;
}

inline std::string record(std::uint32_t type, const std::string& data) {
  return varint(type, 2) + varint(static_cast<std::uint32_t>(data.size()), 4) + data;
}

inline std::string u8(std::uint8_t v) { return std::string(1, static_cast<char>(v)); }
inline std::string u16(std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
inline std::string u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v & 0xFFFF)) + u16(static_cast<std::uint16_t>(v >> 16)); }
inline std::string f64(double v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}
/// XLWideString of ASCII or BMP text given as UTF-16 units.
inline std::string wide(const std::u16string& text) {
  std::string s = u32(static_cast<std::uint32_t>(text.size()));
  for (char16_t c : text) s += u16(static_cast<std::uint16_t>(c));
  return s;
}
/// The Cell structure that starts every cell record: column and style.
inline std::string cell(std::uint32_t col, std::uint32_t style = 0) { return u32(col) + u32(style & 0xFFFFFF); }
inline std::string row_header(std::uint32_t row) { return record(0, u32(row) + u32(0) + u16(300) + u16(0) + u8(0) + u32(0)); }
/// An empty parsed formula (no tokens, no extra data), as the reader skips formulas anyway.
inline std::string no_formula() { return u16(0) + u32(0) + u32(0); }

struct Sheet {
  std::u16string name;
  std::string data;  // the records between BrtBeginSheetData and BrtEndSheetData
};

/// A whole XLSB package: sheets, shared strings, and styles with cell style 1 as
/// the date format "yyyy-mm-dd" (id 164) and style 2 as built-in format 22. With `date1904` the
/// workbook properties (BrtWbProp) say its day numbers count from 1904.
inline std::string workbook(const std::vector<Sheet>& sheets, const std::vector<std::u16string>& strings,
                            bool date1904 = false) {
  std::string book = record(131, "");
  if (date1904) book += record(153, u32(1) + u32(0) + wide(u""));
  book += record(143, "");
  std::string rels = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                     "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::string types = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                      "<Override PartName=\"/xl/workbook.bin\" ContentType=\"application/vnd.ms-excel.sheet.binary.macroEnabled.main\"/>"
                      "<Override PartName=\"/xl/sharedStrings.bin\" ContentType=\"application/vnd.ms-excel.sharedStrings\"/>"
                      "<Override PartName=\"/xl/styles.bin\" ContentType=\"application/vnd.ms-excel.styles\"/>";
  std::vector<std::string> sheet_parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    std::u16string id = u"rId" + std::u16string(n.begin(), n.end());
    book += record(156, u32(0) + u32(static_cast<std::uint32_t>(i + 1)) + wide(id) + wide(sheets[i].name));
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
            "relationships/worksheet\" Target=\"worksheets/sheet" + n + ".bin\"/>";
    types += "<Override PartName=\"/xl/worksheets/sheet" + n + ".bin\" ContentType=\"application/vnd.ms-excel.worksheet\"/>";
    sheet_parts.push_back(record(129, "") + record(145, "") + sheets[i].data + record(146, "") + record(130, ""));
  }
  book += record(144, "") + record(132, "");
  rels += "<Relationship Id=\"rIdS\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
          "sharedStrings\" Target=\"sharedStrings.bin\"/><Relationship Id=\"rIdT\" "
          "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"styles.bin\"/>"
          "</Relationships>";
  types += "</Types>";
  std::string sst = record(159, u32(static_cast<std::uint32_t>(strings.size())) + u32(static_cast<std::uint32_t>(strings.size())));
  for (const auto& s : strings) sst += record(19, u8(0) + wide(s));
  sst += record(160, "");
  auto xf = [](std::uint16_t fmt) { return record(47, u16(0xFFFF) + u16(fmt) + u16(0) + u16(0) + u16(0) + u8(0) + u8(0) + u16(0) + u8(0) + u8(0)); };
  const std::string styles = record(278, "") + record(615, u32(1)) + record(44, u16(164) + wide(u"yyyy\\-mm\\-dd")) +
                             record(616, "") + record(617, u32(3)) + xf(0) + xf(164) + xf(22) + record(618, "") +
                             record(279, "");
  const std::string root_rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"xl/workbook.bin\"/></Relationships>";
  std::vector<pellucora_containers::ZipPart> parts{{"[Content_Types].xml", types},
                                                   {"_rels/.rels", root_rels},
                                                   {"xl/workbook.bin", book},
                                                   {"xl/_rels/workbook.bin.rels", rels},
                                                   {"xl/sharedStrings.bin", sst},
                                                   {"xl/styles.bin", styles}};
  std::vector<std::string> names;
  for (std::size_t i = 0; i < sheet_parts.size(); ++i) names.push_back("xl/worksheets/sheet" + std::to_string(i + 1) + ".bin");
  for (std::size_t i = 0; i < sheet_parts.size(); ++i) parts.push_back({names[i], sheet_parts[i]});
  auto zip = pellucora_containers::write_zip_package(parts, false);
  return zip ? *zip : std::string();
}

/// A workbook with one record of each kind the reader takes, on sheet "Kinds",
/// and a second sheet "Two" whose value sits at C3.
inline std::string every_record_kind() {
  std::string s;
  s += row_header(0);
  s += record(2, cell(0) + u32(7u << 2 | 2));                          // BrtCellRk: integer 7
  s += record(2, cell(1) + u32(1234u << 2 | 3));                       // BrtCellRk: 12.34
  s += record(5, cell(2) + f64(1.5));                                  // BrtCellReal
  s += record(5, cell(3, 1) + f64(45322));                             // a date: 2024-01-31
  s += record(5, cell(4, 2) + f64(45351.5));                           // a date and time
  s += row_header(1);
  s += record(3, cell(0) + u8(0x07));                                  // BrtCellError: #DIV/0!
  s += record(4, cell(1) + u8(1));                                     // BrtCellBool
  s += record(6, cell(2) + wide(u"inline"));                           // BrtCellSt
  s += record(7, cell(3) + u32(1));                                    // BrtCellIsst
  s += record(62, cell(4) + u8(0) + wide(u"rich"));                    // BrtCellRString
  s += row_header(2);
  s += record(8, cell(0) + wide(u"f-text") + u16(0) + u32(0) + u32(0));  // BrtFmlaString
  s += record(9, cell(1) + f64(-2.25) + no_formula());                   // BrtFmlaNum
  s += record(10, cell(2) + u8(0) + no_formula());                       // BrtFmlaBool
  s += record(11, cell(3) + u8(0x2A) + no_formula());                    // BrtFmlaError: #N/A
  s += record(1, cell(4));                                               // BrtCellBlank
  std::string two = row_header(2) + record(5, cell(2) + f64(3));
  return workbook({{u"Kinds", s}, {u"Two", two}}, {u"first", u"Grüße"});
}

}  // namespace pellucora_testing::xlsb
