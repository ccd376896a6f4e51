#include <fstream>
#include <system_error>

#include "pellucora/core/kinds.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/sheets/workbook.hpp"
#include "readers.hpp"

namespace pellucora_sheets {

namespace {

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::unexpected(std::make_error_code(std::errc::is_a_directory).message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno ? errno : ENOENT, std::generic_category()).message());
  std::string bytes;
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size > 0) bytes.resize(static_cast<std::size_t>(size));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error).message());
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

std::expected<Workbook, std::string> read_workbook_bytes(std::string_view bytes, std::string_view extension) {
  using detail::Reader;
  struct Format {
    std::string_view ext;
    Reader read;
  };
  static constexpr Format kByExtension[] = {
      {"xls", detail::read_xls},   {"xla", detail::read_xls},   {"xlsx", detail::read_xlsx},
      {"xlsm", detail::read_xlsx}, {"xlam", detail::read_xlsx}, {"xlsb", detail::read_xlsb},
      {"ods", detail::read_ods}};
  std::expected<Workbook, std::string> book = std::unexpected(std::string("Cannot detect file format"));
  bool chosen = false;
  for (const auto& f : kByExtension) {
    if (f.ext == extension) {
      book = f.read(bytes);
      chosen = true;
      break;
    }
  }
  if (!chosen) {
    if (Reader r = detail::detect_reader(bytes)) book = r(bytes);
  }
  if (book && book->empty()) return std::unexpected(std::string("the file has no sheets"));
  return book;
}

std::expected<Workbook, std::string> read_workbook(const std::filesystem::path& path) {
  const std::string ext = pellucora_core::lowercase_extension(path);
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (ext == "csv" || ext == "tsv" || ext == "txt") {
    std::string name = path.has_filename() ? pellucora_platform::lossy_utf8(path.stem().string()) : "Sheet1";
    auto sheet = read_delimited(*bytes, ext, std::move(name));
    if (!sheet) return std::unexpected(std::move(sheet.error()));
    Workbook book;
    book.push_back(std::move(*sheet));
    return book;
  }
  const std::string as_written = path.has_extension() ? path.extension().string().substr(1) : std::string();
  return read_workbook_bytes(*bytes, as_written);
}

}  // namespace pellucora_sheets
