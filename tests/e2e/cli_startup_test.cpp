// What the built program loads: nothing but the C library to start, and each
// heavy shared library only when a command calls into it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "cli_support.hpp"

namespace {

using cli_test::run;
using pellucora_testing::TempDir;

// The shared objects the dynamic loader initialised in a run, by file name.
std::set<std::string> loaded(const cli_test::Result& r) {
  std::set<std::string> names;
  std::istringstream lines(r.err);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find("calling init: ");
    if (at == std::string::npos) continue;
    names.insert(std::filesystem::path(line.substr(at + 14)).filename().string());
  }
  return names;
}

// Built without late loading (not x86-64), the program links its libraries as usual.
#ifdef PELLUCORA_LATE_LIBRARIES
#define SKIP_WITHOUT_LATE_LOADING()
#else
#define SKIP_WITHOUT_LATE_LOADING() GTEST_SKIP() << "SKIPPED: built with PELLUCORA_LATE_LIBRARIES=OFF"
#endif

cli_test::Result run_traced(const std::vector<std::string>& args, const TempDir& dir) {
  auto o = cli_test::in(dir);
  o.env["LD_DEBUG"] = "files";
  return run(args, o);
}

const std::vector<std::string> kLate = {"libcairo.so.2",      "libharfbuzz.so.0", "libfontconfig.so.1",
                                        "libfreetype.so.6",   "libzip.so.4",      "libarchive.so.13",
                                        "libtiff.so.6",     "libgnutls.so.30",
                                        "libharfbuzz-subset.so.0"};

// A 2x2 grey PNG, its pixels in a stored (uncompressed) deflate block.
void write_png(const std::filesystem::path& p) {
  auto crc32 = [](const std::string& bytes) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
  };
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
  };
  const std::string rows("\0\x20\xe0\0\xe0\x20", 6);  // filter byte, two pixels; twice
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : rows) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  const std::string zlib = std::string("\x78\x01\x01\x06\x00\xf9\xff", 7) + rows + be32((b << 16) | a);
  const std::string header = be32(2) + be32(2) + std::string("\x08\x00\x00\x00\x00", 5);
  std::ofstream(p, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << chunk("IHDR", header)
                                     << chunk("IDAT", zlib) << chunk("IEND", "");
}

// The allocator replaces the C library's malloc for the whole process, so it is
// loaded before anything runs; nothing else may be.
TEST(CliStartup, StartsWithTheCLibraryAndTheAllocatorAlone) {
  SKIP_WITHOUT_LATE_LOADING();
  TempDir dir;
  for (auto args : std::vector<std::vector<std::string>>{{"version"}, {"help"}, {"--office-worker"}}) {
    auto r = run_traced(args, dir);
    EXPECT_NE(r.code, 127) << args[0] << "\n" << r.err;
    auto libs = loaded(r);
    EXPECT_TRUE(libs.contains("libc.so.6")) << args[0] << ": no trace\n" << r.err;
    for (const auto& name : libs)
      EXPECT_TRUE(name == "libc.so.6" || name == "libm.so.6" || name.starts_with("ld-linux") ||
                  name == "libmimalloc.so.2")
          << args[0] << ": " << name;
  }
}

TEST(CliStartup, LoadsALibraryOnlyWhenACommandCallsIt) {
  SKIP_WITHOUT_LATE_LOADING();
  TempDir dir;
  write_png(dir.path() / "dot.png");
  auto picture = run_traced({"convert", "dot.png", "--to", "jpg"}, dir);
  ASSERT_EQ(picture.code, 0) << picture.err;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "dot.jpg"));
  for (const auto& name : kLate) EXPECT_FALSE(loaded(picture).contains(name)) << name;

  // A document laid out as PDF shapes its text with harfbuzz and finds fonts with fontconfig.
  std::ofstream(dir.path() / "notes.md") << "# Notes\n\nSome *text*.\n";
  auto document = run_traced({"convert", "notes.md", "--to", "pdf"}, dir);
  ASSERT_EQ(document.code, 0) << document.err;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "notes.pdf"));
  EXPECT_TRUE(loaded(document).contains("libharfbuzz.so.0"));
  EXPECT_TRUE(loaded(document).contains("libfontconfig.so.1"));
  EXPECT_FALSE(loaded(document).contains("libarchive.so.13"));
  EXPECT_FALSE(loaded(document).contains("libtiff.so.6"));
}

TEST(CliStartup, NamesALateLibraryThatCannotBeLoaded) {
  SKIP_WITHOUT_LATE_LOADING();
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "broken");
  for (const auto& name : kLate) std::ofstream(dir.path() / "broken" / name) << "not a library";
  std::ofstream(dir.path() / "notes.md") << "# Notes\n";
  auto o = cli_test::in(dir);
  o.env["LD_LIBRARY_PATH"] = (dir.path() / "broken").string();
  auto r = run({"convert", "notes.md", "--to", "pdf"}, o);
  EXPECT_EQ(r.code, 127) << r.err;
  static const std::regex message(
      R"(pellucora-cli: cannot load (lib[^ :]+): [^\n]*\([a-zA-Z ]+ needs \1\); install it or reinstall pellucora-cli\n)");
  EXPECT_TRUE(std::regex_search(r.err, message)) << r.err;
  // The same program still starts and answers without them.
  EXPECT_EQ(run({"version"}, o).code, 0);
}

// In a fresh home, commands that need nothing of FFmpeg never start it: it is
// asked what it can do only when a route first needs to know.
TEST(Startup, FFmpegIsStartedOnlyWhenARouteNeedsIt) {
  TempDir dir;
  auto o = cli_test::in(dir);
  o.program = cli_test::program_with_tools(dir.path());
  const auto log = dir / "ffmpeg-runs.log";
  const auto ffmpeg = dir / "bin" / "tools" / "ffmpeg";
  pellucora_testing::write_file(ffmpeg, "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\n");
  std::filesystem::permissions(ffmpeg, std::filesystem::perms::owner_all);
  pellucora_testing::write_file(dir / "captions.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n");
  pellucora_testing::write_file(dir / "notes.txt", "notes\n");
  EXPECT_EQ(run({"convert", "captions.srt", "--to", "vtt"}, o).code, 0);
  EXPECT_EQ(run({"zip", "notes.txt"}, o).code, 0);
  EXPECT_EQ(run({"extract", "notes.zip", "-o", "unpacked"}, o).code, 0);
  EXPECT_FALSE(std::filesystem::exists(log)) << pellucora_testing::read_file(log);
  pellucora_testing::write_file(dir / "clip.mov", "not really a film");
  (void)run({"convert", "clip.mov", "--to", "mp4"}, o);
  EXPECT_NE(pellucora_testing::read_file(log).find("-encoders"), std::string::npos);
}

}  // namespace
