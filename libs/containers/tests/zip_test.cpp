/*
 * Tests dos_date_time, the set of extensions kept stored, zip_paths and extract_archive. Each
 * archive is read back through a small Python zipfile script, which checks every CRC and prints
 * one line per entry: name, method (8 deflated, 0 stored), octal Unix mode, date and body. unzip
 * and zipinfo add checks only where they are installed. The cases cover output names, entry order,
 * modes, times, links and rejected inputs, and check that failures and cancels leave no files.
 */
#include "pellucora/containers/zip.hpp"

#include <chrono>
#include <thread>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "pellucora/testing/support.hpp"

namespace fs = std::filesystem;
using pellucora_testing::names_in;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

namespace {

/// One line per entry as Python's zipfile reads it: name, method, Unix mode (octal),
/// date and time, and the content for files. Python also checks every CRC.
std::string python_listing(const TempDir& dir, const fs::path& zip) {
  fs::path script = dir / "list.py";
  fs::path out = dir / "listing.txt";
  write_file(script,
             "import sys, zipfile\n"
             "z = zipfile.ZipFile(sys.argv[1])\n"
             "assert z.testzip() is None\n"
             "with open(sys.argv[2], 'w') as f:\n"
             "    for i in z.infolist():\n"
             "        body = '' if i.is_dir() else z.read(i).decode('utf-8', 'replace')\n"
             "        f.write(f'{i.filename} {i.compress_type} {i.external_attr >> 16:o} "
             "{\"-\".join(map(str, i.date_time))} {body}\\n')\n");
  // EXPECT rather than ASSERT because gtest's ASSERT macros work only in functions returning void;
  // a nonzero code means Python is missing or the testzip assert failed.
  int rc = pellucora_testing::run_quiet({"python3", script.string(), zip.string(), out.string()});
  EXPECT_EQ(rc, 0) << "python could not read " << zip;
  std::string listing = read_file(out);
  // Removing both files leaves the folder holding only what the test made, which the names_in
  // checks rely on.
  fs::remove(script);
  fs::remove(out);
  return listing;
}

void set_mtime(const fs::path& p, std::time_t t) {
  struct utimbuf times{t, t};
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

}  // namespace

// DOS dates pack year minus 1980 from bit 9, month from bit 5 and day; times pack hour from bit
// 11, minute from bit 5 and seconds halved. 1,700,000,000 is 2023-11-14 22:13:20, giving
// (43<<9)|(11<<5)|14 and a seconds field of 20/2=10. 59 seconds halves down to 29. Anything before
// 1980 or from 2108 on gives 0x21 with time 0, which is 1980-01-01 00:00.
TEST(DosDateTime, ClampsToWhatZipCanHold) {
  struct Case {
    std::int64_t seconds;
    std::uint16_t date, time;
  } cases[] = {
      {-5, 0x21, 0},                                                   // before 1970
      {157'766'400, 0x21, 0},                                          // 1975-01-01
      {315'532'800, 0x21, 0},                                          // 1980-01-01 00:00:00
      {1'700'000'000, (43 << 9) | (11 << 5) | 14, (22 << 11) | (13 << 5) | 10},  // 2023-11-14 22:13:20
      {951'868'799, (20 << 9) | (2 << 5) | 29, (23 << 11) | (59 << 5) | 29},     // 2000-02-29 23:59:59
      {4'354'819'200, 0x21, 0},                                        // 2108-01-01
  };
  for (const auto& c : cases) {
    auto [date, time] = pellucora_containers::dos_date_time(c.seconds);
    EXPECT_EQ(date, c.date) << c.seconds;
    EXPECT_EQ(time, c.time) << c.seconds;
  }
}

// Matching is exact and case-sensitive, so "JPG" and the empty extension are not stored.
TEST(StoredExtensions, CompressedFormatsAreStored) {
  for (auto ext : {"jpg", "mp4", "zip", "docx", "apk", "zst"})
    EXPECT_TRUE(pellucora_containers::is_stored_extension(ext)) << ext;
  for (auto ext : {"txt", "pdf", "bmp", "csv", "", "JPG"})
    EXPECT_FALSE(pellucora_containers::is_stored_extension(ext)) << ext;
}

TEST(ZipPaths, OneFileIsDeflatedUnderItsStem) {
  TempDir dir;
  fs::create_directory(dir / "data");
  write_file(dir / "data" / "report.pdf", std::string(5000, 'r'));
  auto r = pellucora_containers::zip_paths({dir / "data" / "report.pdf"}, dir.path());
  ASSERT_TRUE(r) << r.error().message;
  // The archive takes the file's stem and lands in the given output folder.
  EXPECT_EQ(*r, dir / "report.zip");
  const std::string listing = python_listing(dir, *r);
  EXPECT_TRUE(listing.starts_with("report.pdf 8 100644 ")) << listing;
  // One newline means one entry and no folder entry.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1);
  EXPECT_LT(fs::file_size(*r), 1000u);
  if (!pellucora_testing::find_program("unzip").empty()) {
    EXPECT_EQ(pellucora_testing::run_quiet({"unzip", "-tq", r->string()}), 0);
  }
  auto again = pellucora_containers::zip_paths({dir / "data" / "report.pdf"}, dir.path());
  ASSERT_TRUE(again);
  // The existing report.zip is not overwritten; the next name adds " 2" before the extension.
  EXPECT_EQ(*again, dir / "report 2.zip");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"data", "report 2.zip", "report.zip"}));
}

TEST(ZipPaths, FolderEntriesInNameOrderWithMethodsAndModes) {
  TempDir dir;
  fs::path photos = dir / "photos";
  fs::create_directories(photos / "sub");
  write_file(photos / "b.jpg", "jpeg bytes");
  write_file(photos / "A.txt", "text A");
  write_file(photos / "sub" / "c.txt", "text C");
  set_mtime(photos / "A.txt", 157'766'400);         // 1975: before ZIP time begins
  set_mtime(photos / "b.jpg", 1'700'006'399);       // 2023-11-14 23:59:59 UTC
  set_mtime(photos / "sub" / "c.txt", 1'700'000'000);
  fs::create_directory(dir / "out");
  auto r = pellucora_containers::zip_paths({photos.string() + "/"}, dir / "out");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, dir / "out" / "photos.zip");
  const std::string listing = python_listing(dir, *r);
  std::vector<std::string> lines;
  for (std::size_t s = 0, e; (e = listing.find('\n', s)) != std::string::npos; s = e + 1)
    lines.push_back(listing.substr(s, e - s));
  ASSERT_EQ(lines.size(), 5u) << listing;
  // Folder entries are stored (0); only their prefix is checked, since their dates are when the
  // test made them.
  EXPECT_TRUE(lines[0].starts_with("photos/ 0 40755 ")) << lines[0];
  // The 1975 time clamps to 1980-01-01 00:00:00.
  EXPECT_EQ(lines[1], "photos/A.txt 8 100644 1980-1-1-0-0-0 text A");
  // A .jpg is stored, and 23:59:59 becomes 23:59:58 because DOS times count seconds in twos.
  EXPECT_EQ(lines[2], "photos/b.jpg 0 100644 2023-11-14-23-59-58 jpeg bytes");
  EXPECT_TRUE(lines[3].starts_with("photos/sub/ 0 40755 ")) << lines[3];
  EXPECT_EQ(lines[4], "photos/sub/c.txt 8 100644 2023-11-14-22-13-20 text C");
}

// Each entry keeps its item's permission bits, as Info-ZIP keeps them: a private
// key stays private and a script runnable once unzip has unpacked them, and
// set-uid, set-gid and sticky bits are never stored.
TEST(ZipPaths, EntriesKeepTheirPermissionBits) {
  TempDir dir;
  const fs::path kit = dir / "kit";
  fs::create_directories(kit / "private");
  fs::create_directories(kit / "shared");
  write_file(kit / "key.pem", "secret key");
  write_file(kit / "run.sh", "#!/bin/sh\necho hi\n");
  write_file(kit / "setuid", "tool");
  write_file(kit / "notes.txt", "notes");
  // Each item pairs the mode set on disk with the mode its entry must carry; set-uid, set-gid and
  // sticky drop out, so 6750 becomes 100750 and 1777 becomes 40777.
  struct Item {
    const char* name;
    fs::perms mode;
    const char* stored;
  };
  using P = fs::perms;
  const Item items[] = {
      {"kit/key.pem", P::owner_read | P::owner_write, "100600"},
      {"kit/run.sh", P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec, "100755"},
      {"kit/setuid", P::set_uid | P::set_gid | P::owner_all | P::group_read | P::group_exec, "100750"},
      {"kit/notes.txt", P::owner_read | P::owner_write | P::group_read | P::others_read, "100644"},
      {"kit/private/", P::owner_all, "40700"},
      {"kit/shared/", P::owner_all | P::group_all | P::others_all | P::sticky_bit, "40777"},
  };
  for (const auto& item : items) {
    std::string name = item.name;
    if (name.back() == '/') name.pop_back();
    // replace sets exactly these bits, whatever umask applied when the items were made.
    fs::permissions(dir / name, item.mode, fs::perm_options::replace);
  }
  fs::create_directory(dir / "out");
  auto r = pellucora_containers::zip_paths({kit}, dir / "out");
  ASSERT_TRUE(r) << r.error().message;
  const std::string listing = python_listing(dir, *r);
  for (const auto& item : items)
    EXPECT_NE(listing.find(std::string(item.name) + " " + (item.stored[0] == '4' ? "0 " : "8 ") + item.stored + " "),
              std::string::npos)
        << item.name << "\n"
        << listing;
  // zipinfo reads the system of "made by" (Unix) and shows the modes from it.
  if (pellucora_testing::find_program("zipinfo").empty()) return;
  const std::string info = pellucora_testing::run_program({"zipinfo", r->string()}).out;
  // Returns the zipinfo line up to the space before the name, or an empty string when it is
  // absent, so the starts_with checks fail cleanly.
  auto line_of = [&](const std::string& name) {
    const auto at = info.find(" " + name + "\n");
    if (at == std::string::npos) return std::string();
    return info.substr(info.rfind('\n', at) + 1, at - info.rfind('\n', at));
  };
  EXPECT_TRUE(line_of("kit/key.pem").starts_with("-rw------- ")) << info;
  EXPECT_NE(line_of("kit/key.pem").find(" unx "), std::string::npos) << info;
  EXPECT_TRUE(line_of("kit/run.sh").starts_with("-rwxr-xr-x ")) << info;
  EXPECT_TRUE(line_of("kit/setuid").starts_with("-rwxr-x--- ")) << info;
  // unzip applies them.
  if (pellucora_testing::find_program("unzip").empty()) return;
  fs::create_directory(dir / "unzipped");
  ASSERT_EQ(pellucora_testing::run_quiet({"unzip", "-q", r->string(), "-d", (dir / "unzipped").string()}), 0);
  EXPECT_EQ(fs::status(dir / "unzipped" / "kit" / "key.pem").permissions(), P::owner_read | P::owner_write);
  EXPECT_EQ(fs::status(dir / "unzipped" / "kit" / "run.sh").permissions() & P::owner_exec, P::owner_exec);
  EXPECT_EQ(fs::status(dir / "unzipped" / "kit" / "setuid").permissions() & (P::set_uid | P::set_gid), P::none);
}

TEST(ZipPaths, ZippingTheOutputFolderLeavesOutItsOwnFiles) {
  TempDir dir;
  fs::path work = dir / "work";
  fs::create_directory(work);
  write_file(work / "x.txt", "x");
  write_file(work / ".pellucora-zip-12-0", "temporary item of another run");
  // The output folder is the folder being zipped, and another run's temporary item is also given
  // as an input; neither it nor work.zip may become an entry.
  auto r = pellucora_containers::zip_paths({work, work / ".pellucora-zip-12-0"}, work);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, work / "work.zip");
  const std::string listing = python_listing(dir, *r);
  EXPECT_EQ(listing.find("work.zip"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".pellucora-"), std::string::npos) << listing;
  EXPECT_NE(listing.find("work/x.txt 8 100644"), std::string::npos) << listing;
  // The other run's item stays, and nothing temporary of this run remains.
  EXPECT_EQ(names_in(work), (std::vector<std::string>{".pellucora-zip-12-0", "work.zip", "x.txt"}));
}

TEST(ZipPaths, DotAndDotDotTakeTheFolderRealName) {
  TempDir dir;
  const fs::path work = dir / "my work";
  fs::create_directories(work / "inner");
  fs::create_directories(dir / "out");
  write_file(work / "x.txt", "x");
  // Both paths end in a dot name, so the archive and entry prefix come from the folder they
  // resolve to, "my work".
  for (const fs::path& given : {work / ".", work / "inner" / ".."}) {
    auto r = pellucora_containers::zip_paths({given}, dir / "out");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->filename(), "my work.zip");
    EXPECT_NE(python_listing(dir, *r).find("my work/x.txt 8 100644"), std::string::npos);
    // Removing the archive keeps the second pass from getting "my work 2.zip".
    fs::remove(*r);
  }
}

TEST(ZipPaths, LinksToFoldersAndDanglingLinksAreLeftOut) {
  TempDir dir;
  fs::path box = dir / "box";
  fs::create_directories(box);
  fs::create_directory(dir / "elsewhere");
  write_file(dir / "elsewhere" / "secret.txt", "outside");
  write_file(box / "real.txt", "real content");
  fs::create_directory_symlink(dir / "elsewhere", box / "dirlink");
  fs::create_symlink(dir / "nowhere", box / "dangling");
  fs::create_symlink(box / "real.txt", box / "filelink.txt");
  auto r = pellucora_containers::zip_paths({box}, dir.path());
  ASSERT_TRUE(r) << r.error().message;
  const std::string listing = python_listing(dir, *r);
  // The folder link is skipped, so the file outside box is not pulled in.
  EXPECT_EQ(listing.find("dirlink"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("secret"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("dangling"), std::string::npos) << listing;
  // A link to a file is followed and packed as a plain 100644 file.
  EXPECT_NE(listing.find("box/filelink.txt 8 100644 "), std::string::npos) << listing;
  // The filelink.txt body is the target's content and the next line is box/real.txt, showing the
  // followed content and name order.
  EXPECT_NE(listing.find(" real content\nbox/real.txt"), std::string::npos) << listing;
}

TEST(ZipPaths, FailuresLeaveNothingBehind) {
  TempDir dir;
  auto empty = pellucora_containers::zip_paths({}, dir.path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "nothing to compress");

  // "/" has no last name to give the archive.
  auto nameless = pellucora_containers::zip_paths({"/"}, dir.path());
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message, "path has no name");

  fs::create_directory(dir / "folder");
  // One name that is not valid UTF-8 fails the whole folder.
  write_file(dir / "folder" / std::string("bad\xFF.txt"), "x");
  auto bad = pellucora_containers::zip_paths({dir / "folder"}, dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "bad name");

  fs::remove(dir / "folder" / std::string("bad\xFF.txt"));
  // The first input is good and the second missing; the error carries the system message.
  auto missing = pellucora_containers::zip_paths({dir / "folder", dir / "missing.txt"}, dir.path());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file"), std::string::npos) << missing.error().message;
  // After every failure only the folder remains: no archive, no temporary item.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folder"});
}

TEST(ZipPaths, ArchiveRoundTripsThroughExtraction) {
  TempDir dir;
  fs::path src = dir / "src";
  fs::create_directories(src / "deep" / "er");
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
  write_file(src / "deep" / "er" / "big.txt", big);
  write_file(src / "movie.mp4", "not really a movie");
  // A non-ASCII UTF-8 name must survive packing and extraction byte for byte.
  write_file(src / "\xC3\xA9t\xC3\xA9.txt", "utf-8 name");
  auto z = pellucora_containers::zip_paths({src}, dir.path());
  ASSERT_TRUE(z) << z.error().message;
  fs::create_directory(dir / "back");
  auto x = pellucora_containers::extract_archive(*z, dir / "back");
  ASSERT_TRUE(x) << x.error().message;
  // extract_archive returns the top folder it made, named after the archive's root.
  EXPECT_EQ(*x, dir / "back" / "src");
  EXPECT_EQ(read_file(*x / "deep" / "er" / "big.txt"), big);
  EXPECT_EQ(read_file(*x / "movie.mp4"), "not really a movie");
  EXPECT_EQ(read_file(*x / "\xC3\xA9t\xC3\xA9.txt"), "utf-8 name");
}

TEST(ZipPaths, OnlyRegularFilesAndFoldersArePacked) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  fs::create_directory(dir / "out");
  for (const fs::path& input : {dir / "fifo.png", fs::path("/dev/zero")}) {
    auto r = pellucora_containers::zip_paths({input}, dir / "out");
    ASSERT_FALSE(r) << input << " gave " << r.value();
    // A FIFO blocks when read and /dev/zero never ends, so both are refused by type, whatever
    // their extension.
    EXPECT_EQ(r.error().message, "`" + input.string() + "` is not a regular file or a folder");
  }
  // Refusal comes before any output name is reserved.
  EXPECT_TRUE(fs::is_empty(dir / "out")) << "nothing reserved, nothing written";
  EXPECT_FALSE(fs::exists("/dev/zero.zip"));
}

TEST(ZipPaths, ACancelStopsThePackingAndLeavesNothing) {
  TempDir dir;
  fs::create_directory(dir / "src");
  // Random bytes do not compress: deflating them keeps the writer busy.
  std::string noise(48 << 20, '\0');
  std::uint64_t x = 88172645463325252ULL;
  for (char& c : noise) {
    // One xorshift step per byte; the fixed seed gives the same data every run.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  write_file(dir / "src" / "noise.bin", noise);
  fs::create_directory(dir / "out");
  pellucora_core::CancelFlag cancel;
  std::chrono::steady_clock::time_point start;
  // Cancels only once work_started sees the out folder filling, so the flag lands mid-packing.
  std::thread canceller([&] {
    // Stopped once the archive has begun to fill.
    EXPECT_TRUE(pellucora_testing::eventually([&] { return pellucora_testing::work_started(dir / "out"); }));
    start = std::chrono::steady_clock::now();
    cancel.set();
  });
  auto r = pellucora_containers::zip_paths({dir / "src"}, dir / "out", cancel);
  // Joined before any ASSERT can return, since a joinable std::thread at scope end calls
  // std::terminate.
  canceller.join();
  ASSERT_FALSE(r) << "finished before the cancel: " << r.value();
  EXPECT_EQ(r.error().code, std::errc::operation_canceled);
  EXPECT_EQ(r.error().message, "cancelled");
  // Timed from the cancel, so the writer must notice the flag rather than finish the 48 MiB.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}
