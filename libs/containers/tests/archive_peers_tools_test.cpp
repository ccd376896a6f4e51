// Extraction judged by the archivers users know: each sample archive passes `unzip -t`, and what
// extraction gives equals what `bsdtar` unpacks from it; a .gz gives what `gzip -dc` gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pellucora/containers/archive.hpp"
#include "pellucora/testing/support.hpp"

namespace fs = std::filesystem;
using pellucora_testing::read_file;
using pellucora_testing::run_program;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

namespace {

fs::path sample(const std::string& name) { return fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/archives" / name; }

// Every path under the folder with its content, or "<dir>" for a folder.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out[fs::relative(e.path(), root).string()] = e.is_directory() ? "<dir>" : read_file(e.path());
  }
  return out;
}

}  // namespace

TEST(ArchivePeers, ZipSamplesMatchBsdtarAndPassUnzip) {
  PELLUCORA_REQUIRE_PROGRAM("bsdtar");
  PELLUCORA_REQUIRE_PROGRAM("unzip");
  TempDir dir;
  // The fifo- samples hold an entry made from a pipe, whose mode is a FIFO's: its data comes
  // out as a regular file, as both peers give it.
  for (const char* name :
       {"streamed.zip", "msdos-folders.zip", "padded1.zip", "padded3.zip", "fifo-streamed.zip", "fifo-zip64.zip"}) {
    SCOPED_TRACE(name);
    // unzip warns (exit 1) of the bytes before a padded archive, and finds no error in it.
    const auto tested = run_program({"unzip", "-t", sample(name).string()});
    EXPECT_LE(tested.code, 1);
    EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;
    const fs::path peer = dir / (std::string(name) + ".bsdtar");
    fs::create_directories(peer);
    const auto unpacked = run_program({"bsdtar", "-xf", sample(name).string(), "-C", peer.string()});
    ASSERT_EQ(unpacked.code, 0) << unpacked.err;
    const fs::path out = dir / (std::string(name) + ".ours");
    fs::create_directories(out);
    auto r = pellucora_containers::extract_archive(sample(name), out);
    ASSERT_TRUE(r) << r.error().message;
    // Several top-level items come in a folder named after the archive; one comes as it is.
    std::vector<fs::path> top(fs::directory_iterator(peer), fs::directory_iterator{});
    EXPECT_EQ(tree(top.size() == 1 ? out : *r), tree(peer));
    for (const auto& e : fs::recursive_directory_iterator(out))
      EXPECT_TRUE(e.is_directory() || e.is_regular_file()) << e.path();
  }
}

TEST(ArchivePeers, GzipGivesWhatGzipDcGives) {
  PELLUCORA_REQUIRE_PROGRAM("gzip");
  TempDir dir;
  write_file(dir / "a.txt", "plain text\n");
  ASSERT_EQ(run_program({"gzip", "-n", dir.path().string() + "/a.txt"}).code, 0);
  ASSERT_EQ(run_program({"gzip", "-n", dir.path().string() + "/a.txt.gz"}).code, 0);  // a.txt.gz.gz
  write_file(dir / "empty", "");
  ASSERT_EQ(run_program({"gzip", "-n", dir.path().string() + "/empty"}).code, 0);
  fs::copy_file(sample("recursive.gz"), dir / "recursive.gz");
  for (const char* name : {"a.txt.gz.gz", "empty.gz", "recursive.gz"}) {
    SCOPED_TRACE(name);
    const auto peer = run_program({"gzip", "-dc", (dir / name).string()});
    const fs::path out = dir / (std::string(name) + ".out");
    fs::create_directories(out);
    auto r = pellucora_containers::extract_archive(dir / name, out);
    // gzip stops on the recursive sample's checksum; so does extraction, and nothing is left.
    ASSERT_EQ(r.has_value(), peer.code == 0) << (r ? r->string() : r.error().message);
    if (r) EXPECT_EQ(read_file(*r), peer.out);
    else EXPECT_TRUE(fs::is_empty(out));
  }
}
