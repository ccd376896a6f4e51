#pragma once
// Shared by the metadata tests that strip files and judge the copies with
// the programs that read them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"

namespace metadata_test {

/// What `strip` asks of a file: every field but the orientation removed, and
/// every block no field lists dropped.
inline pellucora_metadata::MetadataReport stripped(const std::filesystem::path& file) {
  auto r = pellucora_metadata::read_metadata({}, file);
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  pellucora_metadata::MetadataReport report = r ? std::move(*r) : pellucora_metadata::MetadataReport{};
  pellucora_metadata::keep_orientation_only(report.entries);
  report.drop_unlisted = true;
  return report;
}

/// What a program prints on its standard output.
inline std::string capture(const std::vector<std::string>& argv) { return pellucora_testing::run_program(argv).out; }

/// The start of a Python PDF maker: `write_pdf(objs, path)` writes the list
/// `objs` (object 1 the catalogue, object 4 the document information) as a PDF.
inline const std::string kWritePdf = R"py(
def write_pdf(objs, path):
    out, offs = b'%PDF-1.4\n', []
    for i, o in enumerate(objs):
        offs.append(len(out))
        out += b'%d 0 obj\n' % (i + 1) + o + b'\nendobj\n'
    x = len(out)
    out += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objs) + 1) + b''.join(b'%010d 00000 n \n' % o for o in offs)
    out += b'trailer\n<< /Size %d /Root 1 0 R /Info 4 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (len(objs) + 1, x)
    open(path, 'wb').write(out)
)py";

/// ISO base media boxes (HEIF, AVIF), sizes big-endian.
inline std::string be16(std::uint16_t v) { return {char(v >> 8), char(v & 0xff)}; }
inline std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }
inline std::string box(const char* type, const std::string& body) {
  return be32(std::uint32_t(8 + body.size())) + type + body;
}
inline std::string full_box(const char* type, const std::string& body, char version = 0, char flags = 0) {
  return box(type, std::string{version, 0, 0, flags} + body);
}

}  // namespace metadata_test
