#include <xlsxwriter.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pellucora/platform/text.hpp"
#include "writers.hpp"

namespace pellucora_sheets::detail {

namespace {

bool same_name_folded(std::string_view a, std::string_view b) {
  return pellucora_platform::ascii_lower(a) == pellucora_platform::ascii_lower(b);
}

}  // namespace

std::string clean_sheet_name(std::string_view name) {
  std::string s(name);
  for (char& ch : s) {
    if (ch == '[' || ch == ']' || ch == ':' || ch == '*' || ch == '?' || ch == '/' || ch == '\\') ch = '_';
  }
  std::string_view v = s;
  while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  std::string base(pellucora_platform::first_code_points(v, 31));
  if (base.empty()) base = "Sheet";
  return base;
}

std::string unique_sheet_name(std::string_view name, std::vector<std::string>& given) {
  const std::string base = clean_sheet_name(name);
  std::string candidate = base;
  auto taken = [&](const std::string& c) {
    for (const auto& g : given)
      if (same_name_folded(g, c)) return true;
    return false;
  };
  for (unsigned n = 2; taken(candidate); ++n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    candidate = std::string(pellucora_platform::first_code_points(base, 31 - suffix.size())) + suffix;
  }
  given.push_back(candidate);
  return candidate;
}

std::expected<void, std::string> write_xlsx(const Workbook& book, const std::filesystem::path& output) {
  lxw_workbook_options options{};
  // Rows go out in order, so each sheet streams to a temporary file instead of
  // building the whole grid in memory.
  options.constant_memory = LXW_TRUE;
  struct Closer {
    void operator()(lxw_workbook* wb) const {
      if (wb) workbook_close(wb);
    }
  };
  const std::string out = output.string();
  std::unique_ptr<lxw_workbook, Closer> wb(workbook_new_opt(out.c_str(), &options));
  if (!wb) return std::unexpected(std::string("cannot create the XLSX workbook"));
  lxw_format* date = workbook_add_format(wb.get());
  format_set_num_format(date, "yyyy-mm-dd");
  lxw_format* date_time = workbook_add_format(wb.get());
  format_set_num_format(date_time, "yyyy-mm-dd hh:mm:ss");

  std::vector<std::string> given;
  for (const auto& sheet : book) {
    const std::string name = unique_sheet_name(sheet.name, given);
    if (lxw_error e = workbook_validate_sheet_name(wb.get(), name.c_str()); e != LXW_NO_ERROR)
      return std::unexpected(std::string(lxw_strerror(e)));
    lxw_worksheet* ws = workbook_add_worksheet(wb.get(), name.c_str());
    if (!ws) return std::unexpected(std::string("the XLSX writer refused the sheet name ") + name);
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
      if (r > UINT32_MAX) return std::unexpected(std::string("too many rows for XLSX"));
      const auto& row = sheet.rows[r];
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c >= 65536) return std::unexpected(std::string("too many columns for XLSX"));
        const Cell& cell = row[c];
        if (std::holds_alternative<Empty>(cell)) continue;
        if (r >= 1048576 || c >= 16384)
          return std::unexpected(std::string("Row or column exceeds Excel's allowed limits (1,048,576 x 16,384)."));
        const auto rr = static_cast<lxw_row_t>(r);
        const auto cc = static_cast<lxw_col_t>(c);
        lxw_error e = LXW_NO_ERROR;
        switch (cell.index()) {
          case 1: e = worksheet_write_number(ws, rr, cc, std::get<double>(cell), nullptr); break;
          case 2: e = worksheet_write_string(ws, rr, cc, std::get<std::string>(cell).c_str(), nullptr); break;
          case 3: e = worksheet_write_boolean(ws, rr, cc, std::get<bool>(cell) ? 1 : 0, nullptr); break;
          case 4: {
            const auto& d = std::get<DateTime>(cell);
            e = worksheet_write_number(ws, rr, cc, d.serial, d.with_time ? date_time : date);
            break;
          }
          default: break;
        }
        if (e != LXW_NO_ERROR) return std::unexpected(std::string(lxw_strerror(e)));
      }
    }
  }
  lxw_error e = workbook_close(wb.release());
  if (e != LXW_NO_ERROR) return std::unexpected(std::string(lxw_strerror(e)));
  return {};
}

}  // namespace pellucora_sheets::detail
