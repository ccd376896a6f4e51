/*
 * Checks that CompoundFile::open and read_stream find a stream by name whatever its case, refuse
 * each damaged structure with its own message, and accept a file cut inside its last sector but
 * not earlier. Files come from build_compound_file, optionally altered through a callback on their
 * CompoundFileParts and then truncated, and are read through the read helper, which turns any
 * failure into a string naming the step that failed.
 */
#include "pellucora/containers/compound_file.hpp"

#include <gtest/gtest.h>

#include "pellucora/testing/compound_file_builder.hpp"

using pellucora_containers::CompoundFile;
using pellucora_testing::build_compound_file;
using pellucora_testing::CompoundFileParts;

namespace {

std::string payload(std::size_t n) {
  std::string s(n, '\0');
  // Letters cycle a to z, so byte 27 is 'b'; data that changes along the stream makes a sector
  // taken from the wrong place show up as a mismatch.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::string read(const std::string& file, const char* name) {
  auto cf = CompoundFile::open(file);
  // The "open: " and "read: " prefixes let a single string comparison also tell which step refused
  // the file.
  if (!cf) return "open: " + cf.error();
  auto s = cf->read_stream(name);
  return s ? *s : "read: " + s.error();
}

}  // namespace

TEST(CompoundFile, ReadsAStreamByNameIgnoringCase) {
  const std::string data = payload(5000);
  const std::string file = build_compound_file("Workbook", data);
  EXPECT_EQ(read(file, "workbook"), data);
  EXPECT_EQ(read(file, "Book"), "read: the file has no Book stream");
  EXPECT_EQ(read("not at all", "Workbook"), "open: not a compound file");
}

TEST(CompoundFile, RefusesDamagedStructures) {
  struct Case {
    const char* what;
    std::function<void(CompoundFileParts&)> damage;
    std::size_t cut;  // bytes kept of the file, 0 for all
    const char* message;
  } cases[] = {
      {"a chain that loops", [](CompoundFileParts& p) { p.fat[5] = 3; }, 0,
       "the compound file is damaged: a sector chain loops"},
      {"a chain leaving the file", [](CompoundFileParts& p) { p.fat[4] = 9999; }, 0,
       "the compound file is damaged: a sector chain points outside the file"},
      {"a chain ending early", [](CompoundFileParts& p) { p.fat[4] = 0xFFFFFFFE; }, 0,
       "the compound file is damaged: a stream is cut short"},
      {"a stream claiming 4 GB", [](CompoundFileParts& p) { pellucora_testing::put32(p.directory, 128 + 0x78, 0xFFFFFFF0); },
       0, "the compound file is damaged: a stream claims more bytes than the file holds"},
      {"a directory that loops", [](CompoundFileParts& p) {
         // Entry 1 starts 128 bytes into the directory; writing its own index there leads the walk
         // back to it.
         pellucora_testing::put32(p.directory, 128 + 0x44, 1);
         p.directory[128] = 'X';  // the loop hides the stream's name
       }, 0,
       "the compound file is damaged: the directory loops"},
      {"a directory pointing nowhere",
       [](CompoundFileParts& p) {
         // 77 names an entry far past those the directory holds.
         pellucora_testing::put32(p.directory, 128 + 0x48, 77);
         p.directory[128] = 'X';
       },
       0,
       "the compound file is damaged: the directory points outside itself"},
      {"a file cut in the middle", {}, 512 * 6, "the compound file is damaged: a stream claims more bytes than the file holds"},
      {"a file cut in the header", {}, 300, "the compound file is damaged: the header is cut short"},
  };
  for (const auto& c : cases) {
    std::string file = build_compound_file("Workbook2", payload(5000), c.damage);
    if (c.cut) file.resize(c.cut);
    const std::string got = read(file, "Workbook2");
    // Either step may be the one that notices the damage, so both prefixes are accepted.
    EXPECT_TRUE(got == std::string("read: ") + c.message || got == std::string("open: ") + c.message)
        << c.what << ": " << got;
  }
}

TEST(CompoundFile, ReadsAFileWhoseLastSectorIsShort) {
  // Writers often stop the file at the last byte in use; the rest of that sector reads as zeros.
  const std::string data = payload(5000);
  std::string file = build_compound_file("Workbook", data);
  // 3 * 512 + 5000 = 6536 bytes ends 392 bytes into a 512-byte sector, so the cut falls inside the
  // last sector.
  const std::size_t in_use = 3 * 512 + 5000;
  ASSERT_GT(file.size(), in_use);
  file.resize(in_use);
  EXPECT_EQ(read(file, "Workbook"), data);
  // Still refused: a stream whose chain runs past the sectors the file has, short one included.
  std::string cut = build_compound_file("Workbook", data);
  // 3 * 512 + 4000 = 5536 stops 1000 bytes short of the stream's end, so at least one whole sector
  // of its chain lies beyond the file.
  cut.resize(3 * 512 + 4000);
  EXPECT_EQ(read(cut, "Workbook"), "read: the compound file is damaged: a sector chain points outside the file");
}
