/*
 * Tests ZipFileWriter by writing an archive, reading its raw bytes back and opening them with
 * ZipParts. It also checks that create reports a parent folder that does not exist. An entry begun
 * with no write reads back empty.
 */
#include "pellucora/containers/zip_stream.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/testing/support.hpp"

using pellucora_containers::ZipFileWriter;
using pellucora_containers::ZipParts;

// An entry of many chunks, each deflated apart and primed with the one before,
// inflates to the same bytes through libzip, which checks sizes and checksums.
TEST(ZipFileWriter, EntriesOfManyChunksReadBackExactly) {
  pellucora_testing::TempDir dir;
  std::string big;
  std::uint32_t x = 1;
  // Stops at the first row past 5 MiB plus 12345 bytes, so the size is no multiple of the
  // 300000-byte chunks: about 5,255,225 bytes give 18 writes, the last one short.
  while (big.size() < (5u << 20) + 12345) {
    x = x * 1103515245u + 12345u;
    big += "<row r=\"" + std::to_string(x % 100000) + "\"><c><v>" + std::to_string(x >> 7) + "</v></c></row>";
  }
  const auto path = dir / "p.zip";
  {
    auto zip = ZipFileWriter::create(path);
    ASSERT_TRUE(zip) << zip.error();
    ASSERT_TRUE(zip->begin("mimetype", true));
    ASSERT_TRUE(zip->write("application/x-test"));
    ASSERT_TRUE(zip->begin("empty.xml"));
    ASSERT_TRUE(zip->begin("big.xml"));
    for (std::size_t at = 0; at < big.size(); at += 300000) ASSERT_TRUE(zip->write(big.substr(at, 300000)));
    ASSERT_TRUE(zip->begin("small.xml"));
    ASSERT_TRUE(zip->write("<a/>"));
    ASSERT_TRUE(zip->finish());
  }
  const std::string bytes = pellucora_testing::read_file(path);
  // A local file header has 30 fixed bytes before the name, so "mimetype" at offset 30 shows it is
  // the first entry.
  EXPECT_EQ(bytes.substr(30, 8), "mimetype");
  EXPECT_LT(bytes.size(), big.size() / 2);
  auto parts = ZipParts::open(bytes);
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_EQ(parts->names(), (std::vector<std::string>{"mimetype", "empty.xml", "big.xml", "small.xml"}));
  EXPECT_EQ(parts->read("mimetype").value_or("?"), "application/x-test");
  EXPECT_EQ(parts->read("empty.xml").value_or("?"), "");
  EXPECT_EQ(parts->read("small.xml").value_or("?"), "<a/>");
  auto back = parts->read("big.xml");
  ASSERT_TRUE(back) << back.error();
  // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print two multi-megabyte strings.
  EXPECT_TRUE(*back == big);
}

TEST(ZipFileWriter, ReportsAFolderItCannotCreate) {
  pellucora_testing::TempDir dir;
  auto zip = ZipFileWriter::create(dir / "missing" / "p.zip");
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error(), "No such file or directory");
}
