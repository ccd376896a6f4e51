// A mapped file cut short by someone else while it is read: the pages it lost
// read as zeros and the map says so, where they would have killed the process.
#include "pellucora/platform/mapped_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "pellucora/testing/support.hpp"

namespace pellucora_platform {
namespace {

TEST(GuardedMap, ViewsTheWholeFileAndAnEmptyOne) {
  pellucora_testing::TempDir dir;
  std::string bytes(100000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
  pellucora_testing::write_file(dir / "f", bytes);
  pellucora_testing::write_file(dir / "empty", "");
  auto map = GuardedMap::open(dir / "f");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->view(), bytes);
  EXPECT_FALSE(map->cut_short());
  auto empty = GuardedMap::open(dir / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->view().empty());
  EXPECT_FALSE(GuardedMap::open(dir / "missing"));
  EXPECT_FALSE(GuardedMap::open(dir.path()));
}

TEST(GuardedMap, AFileCutShortWhileMappedReadsZerosAndSaysSo) {
  pellucora_testing::TempDir dir;
  const long page = ::sysconf(_SC_PAGESIZE);
  pellucora_testing::write_file(dir / "f", std::string(static_cast<std::size_t>(page) * 8, 'x'));
  auto map = GuardedMap::open(dir / "f");
  ASSERT_TRUE(map);
  auto other = GuardedMap::open(dir / "f");  // a second reader of the same file, not cut short in what it reads
  ASSERT_TRUE(other);
  const std::string_view v = map->view();
  EXPECT_EQ(v[0], 'x');
  ASSERT_EQ(::truncate((dir / "f").c_str(), page * 2), 0);
  EXPECT_EQ(v[static_cast<std::size_t>(page)], 'x');
  EXPECT_EQ(v[static_cast<std::size_t>(page) * 5 + 3], '\0');
  EXPECT_EQ(v.back(), '\0');
  EXPECT_TRUE(map->cut_short());
  EXPECT_EQ(other->view()[1], 'x');
  EXPECT_FALSE(other->cut_short());
}

}  // namespace
}  // namespace pellucora_platform
