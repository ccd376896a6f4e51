// zip, extract (and unzip) and subtitle conversion through the built program.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "cli_support.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::run;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

using cli_test::in;

/// Python's view of the archive: "name method" per line.
std::string python_entries(const TempDir& dir, const fs::path& zip) {
  // Writes a Python script that opens the archive, runs testzip (None means every entry's CRC
  // checks out) and writes one "filename compress_type" line per entry. With zipfile's constants,
  // 0 is stored and 8 is deflated.
  write_file(dir / "list.py",
             "import sys, zipfile\n"
             "z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None\n"
             "open(sys.argv[2], 'w').write(''.join(f'{i.filename} {i.compress_type}\\n' for i in z.infolist()))\n");
  // The listing goes through a file because run_quiet returns only the exit status. A damaged
  // archive fails the assert in the script, so the status is not 0.
  EXPECT_EQ(pellucora_testing::run_quiet({"python3", (dir / "list.py").string(), zip.string(),
                                          (dir / "list.txt").string()}),
            0);
  std::string out = read_file(dir / "list.txt");
  // Both helper files are removed so that the next check of this folder, or the next case, does
  // not find them there.
  fs::remove(dir / "list.py");
  fs::remove(dir / "list.txt");
  return out;
}

}  // namespace

// Zipping a file and a folder together names the archive after the first input, "a.zip". The
// folder entries and b.jpg are stored (0), while a.txt and c.txt are deflated (8).
TEST(CliArchives, ZipThenExtractBesideTheInput) {
  TempDir dir;
  fs::create_directories(dir / "photos" / "sub");
  write_file(dir / "a.txt", "hello");
  write_file(dir / "photos" / "b.jpg", "jpeg");
  write_file(dir / "photos" / "sub" / "c.txt", "c");
  // in(dir) runs the program with the test folder as its working directory, so the relative inputs
  // resolve there.
  auto z = run({"zip", "a.txt", "photos/"}, in(dir));
  ASSERT_EQ(z.code, 0) << z.err;
  EXPECT_EQ(z.out, "a.zip\n");
  EXPECT_EQ(python_entries(dir, dir / "a.zip"),
            "a.txt 8\nphotos/ 0\nphotos/b.jpg 0\nphotos/sub/ 0\nphotos/sub/c.txt 8\n");
  // unzip's own test is an extra check, run only where unzip is installed.
  if (!pellucora_testing::find_program("unzip").empty()) {
    EXPECT_EQ(pellucora_testing::run_quiet({"unzip", "-tq", (dir / "a.zip").string()}), 0);
  }

  // extract prints the folder it made beside the archive: "a" for "a.zip".
  auto x = run({"extract", "a.zip"}, in(dir));
  ASSERT_EQ(x.code, 0) << x.err;
  EXPECT_EQ(x.out, "a\n");
  EXPECT_EQ(read_file(dir / "a" / "photos" / "sub" / "c.txt"), "c");
  // "unzip" is another name for extract. Because "a" now exists, the second run prints "a 2" and
  // does not write into the first folder.
  auto again = run({"unzip", "a.zip"}, in(dir));
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "a 2\n");
  // Neither run may leave a ".pellucora-" temporary entry beside the archive.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".pellucora-")) << e.path();
  }
}

// A ZIP holding "../evil.txt" must be refused as a whole. Nothing may be extracted, not even the
// entries that would be harmless.
TEST(CliArchives, HostileArchiveFailsAndWritesNothing) {
  TempDir dir;
  fs::create_directory(dir / "inner");
  write_file(dir / "make.py",
             "import sys, zipfile\n"
             "z = zipfile.ZipFile(sys.argv[1], 'w'); z.writestr('../evil.txt', 'x'); z.close()\n");
  ASSERT_EQ(pellucora_testing::run_quiet(
                {"python3", (dir / "make.py").string(), (dir / "inner" / "evil.zip").string()}),
            0);
  // The archive sits in "inner", so "../evil.txt" would land in dir itself, which is where the
  // check below looks.
  auto o = in(dir);
  o.cwd = dir / "inner";
  auto r = run({"extract", "evil.zip"}, o);
  // Exit code 1 with empty stdout: no output folder is reported, because none is kept.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("entry `../evil.txt` would be written outside the folder"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "evil.txt"));
  // After the refusal, "inner" holds only the archive, so no half-made output folder is left
  // behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "inner")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"evil.zip"});
}

// The SRT starts with a UTF-8 byte order mark and uses CRLF line ends. The VTT keeps <i> but drops
// <font>. Once the tags are gone, both cues read "Hi there", and the text output holds that line
// once.
TEST(CliArchives, SubtitlesToEveryForm) {
  TempDir dir;
  write_file(dir / "s.srt",
             "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,000\r\n<font color=\"red\">Hi</font> <i>there</i>\r\n\r\n"
             "2\r\n00:00:02,000 --> 00:00:03,000\r\nHi there\r\n");
  // convert writes s.vtt beside the input. The cue numbers go, and the commas in the times become
  // dots.
  auto vtt = run({"convert", "s.srt", "--to", "vtt"}, in(dir));
  ASSERT_EQ(vtt.code, 0) << vtt.err;
  EXPECT_EQ(read_file(dir / "s.vtt"),
            "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHi <i>there</i>\n\n00:00:02.000 --> 00:00:03.000\nHi there\n\n");
  // "sub.txt" run through `run` writes plain text beside the input as s.txt.
  auto txt = run({"run", "sub.txt", "s.srt"}, in(dir));
  ASSERT_EQ(txt.code, 0) << txt.err;
  EXPECT_EQ(read_file(dir / "s.txt"), "Hi there\n");
}

// Round trip VTT to SRT to VTT, then ffmpeg reads the result back. Both cues must survive even
// though the source has no blank line between them, and "--&gt;" must come back as a literal
// arrow.
TEST(CliArchives, SubtitlesWithoutBlankLinesKeepEveryCueForFfmpeg) {
  const std::string ffmpeg = pellucora_testing::find_program("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "SKIPPED: ffmpeg is not installed (run scripts/setup.sh)";
  TempDir dir;
  // No blank line before the second cue, and an arrow in its text, escaped as WebVTT needs it
  // (a line holding a bare "-->" would end the cue's text).
  write_file(dir / "s.vtt",
             "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nfirst\n00:00:02.000 --> 00:00:03.000\nthen --&gt; now\n");
  // The SRT is written beside the input as s.srt.
  ASSERT_EQ(run({"convert", "s.vtt", "--to", "srt"}, in(dir)).code, 0);
  // "-o back" puts the new VTT in a subfolder, so the original s.vtt is not overwritten.
  ASSERT_EQ(run({"convert", "s.srt", "--to", "vtt", "-o", "back"}, in(dir)).code, 0);
  // Setting program makes run start ffmpeg in place of the CLI. "-f srt -" sends ffmpeg's SRT to
  // stdout.
  cli_test::Options o;
  o.program = ffmpeg;
  auto read = run({"-v", "error", "-i", (dir / "back" / "s.vtt").string(), "-f", "srt", "-"}, o);
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(read.out, "1\n00:00:01,000 --> 00:00:02,000\nfirst\n\n2\n00:00:02,000 --> 00:00:03,000\nthen --> now\n\n");
}

namespace {

/// A folder `src` holding noise that deflate cannot shrink, so packing it takes a while.
void write_noise(const TempDir& dir, std::size_t megabytes) {
  // Fills src/noise.bin from a xorshift generator with a fixed seed, so every run gets the same
  // bytes.
  fs::create_directories(dir / "src");
  // megabytes << 20 turns megabytes into bytes: 160 gives 167772160 bytes.
  std::string noise(megabytes << 20, '\0');
  std::uint64_t x = 88172645463325252ULL;
  for (char& c : noise) {
    // One xorshift64 step (shifts 13, 7 and 17). Each char takes the low byte of the new state.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  write_file(dir / "src" / "noise.bin", noise);
}

/// What a run left in the folder besides the input and the data folder.
std::vector<std::string> leftovers(const fs::path& dir) {
  // Lists every entry in dir except the "src" input and the "data" folder. An empty result means
  // the run left nothing behind.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name != "src" && name != "data") out.push_back(name);
  }
  return out;
}

// Started once the archive is being written under its temporary name.
void when_packing(const fs::path& dir, const std::function<void()>& then) {
  // Polls with eventually until an entry with the prefix ".pellucora-zip-" appears in dir, then
  // calls then. If it never appears, the test records a failure and sends no signal.
  if (pellucora_testing::eventually([&] { return pellucora_testing::work_started(dir, ".pellucora-zip-"); }))
    return then();
  ADD_FAILURE() << "the archive never started";
}

}  // namespace

// A single SIGINT while the archive is being written must stop the run with exit code 130, report
// "cancelled" in the JSON, and leave neither src.zip nor the temporary archive behind.
TEST(CliArchives, FirstCtrlCStopsAZipAndLeavesNothing) {
  TempDir dir;
  write_noise(dir, 160);
  auto o = in(dir);
  // The time of the signal is recorded just before kill, so the 15-second check below measures
  // only the stop itself.
  std::chrono::steady_clock::time_point signalled;
  // while_running receives the child's pid. The signal is sent only once packing has visibly
  // begun.
  o.while_running = [&](pid_t pid) {
    when_packing(dir.path(), [&] {
      signalled = std::chrono::steady_clock::now();
      ::kill(pid, SIGINT);
    });
  };
  // --json is used so that the cancellation can be read from stdout.
  auto r = run({"zip", "src", "--json"}, o);
  EXPECT_EQ(r.code, 130) << r.err;
  // Stopped in the middle of a 160 MB archive, not after writing it.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(15));
  EXPECT_NE(r.out.find("\"error\": \"cancelled\""), std::string::npos) << r.out;
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{}) << "no src.zip, no partial archive";
}

// SIGINT followed at once by SIGTERM must still exit with 130. It must remove both the archive's
// reserved name and the partial file, and the "wheel-busy-" lock under data.
TEST(CliArchives, SecondCtrlCRemovesTheReservedAndPartialArchive) {
  TempDir dir;
  write_noise(dir, 160);
  auto o = in(dir);
  o.while_running = [&](pid_t pid) {
    when_packing(dir.path(), [&] {
      ::kill(pid, SIGINT);
      ::kill(pid, SIGTERM);
    });
  };
  // Without --json, only the exit code and the folder contents are checked.
  auto r = run({"zip", "src"}, o);
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{}) << "no src.zip, no partial archive";
  // The busy-lock file goes too.
  for (const auto& e : fs::recursive_directory_iterator(dir / "data"))
    EXPECT_FALSE(e.path().filename().string().starts_with("wheel-busy-")) << e.path();
}

// A folder's ZIP goes beside the folder, never into it (where the next run
// would pack it too), however the folder is named.
TEST(CliArchives, ZipOfAFolderGoesBesideIt) {
  // Each case spells the folder differently and runs from a different directory. The archive must
  // always land at dir/photos.zip, printed relative to the working directory. For example, ".."
  // from photos/inner prints "../../photos.zip".
  TempDir dir;
  fs::create_directories(dir / "photos" / "inner");
  write_file(dir / "photos" / "b.jpg", "jpeg");
  struct Case {
    std::vector<std::string> args;
    fs::path cwd;
    std::string out;  // as printed
  } cases[] = {
      {{"zip", "photos/"}, dir.path(), "photos.zip"},
      {{"zip", "./photos/"}, dir.path(), "photos.zip"},
      {{"zip", "photos//"}, dir.path(), "photos.zip"},
      {{"zip", (dir / "photos").string() + "/"}, dir.path(), (dir / "photos.zip").string()},
      {{"zip", "."}, dir / "photos", "../photos.zip"},
      {{"zip", ".."}, dir / "photos" / "inner", "../../photos.zip"},
      {{"zip", "../"}, dir / "photos" / "inner", "../../photos.zip"},
  };
  // SCOPED_TRACE tags any failure with the argument of that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto o = in(dir);
    o.cwd = c.cwd;
    auto r = run(c.args, o);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out + "\n");
    ASSERT_TRUE(fs::exists(dir / "photos.zip"));
    // The empty "inner" folder appears as its own directory entry, "photos/inner/".
    EXPECT_EQ(python_entries(dir, dir / "photos.zip"), "photos/ 0\nphotos/b.jpg 0\nphotos/inner/ 0\n");
    // No ZIP may appear anywhere under the folder that was packed.
    for (const auto& e : fs::recursive_directory_iterator(dir / "photos"))
      EXPECT_NE(e.path().extension(), ".zip") << e.path();
    // Removed so that each case starts without the archive and its printed name can be compared
    // exactly.
    fs::remove(dir / "photos.zip");
  }
}

// What a TAR holds that is never made (links, devices, FIFOs) is named, with
// why, as a hard link to one of them is; the rest is extracted.
TEST(CliArchives, ExtractNamesEveryTarEntryLeftOut) {
  // The TAR holds a regular file, a symbolic link, a character device, a FIFO, and a hard link
  // whose target is the symbolic link.
  TempDir dir;
  write_file(dir / "make.py",
             "import io, sys, tarfile\n"
             "t = tarfile.open(sys.argv[1], 'w')\n"
             "def add(name, kind=tarfile.REGTYPE, link='', data=b''):\n"
             "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.size = len(data)\n"
             "    t.addfile(i, io.BytesIO(data) if data else None)\n"
             "add('t/keep.txt', data=b'ok')\n"
             "add('t/link', tarfile.SYMTYPE, 'keep.txt')\n"
             "add('t/null', tarfile.CHRTYPE)\n"
             "add('t/pipe', tarfile.FIFOTYPE)\n"
             "add('t/hard', tarfile.LNKTYPE, 't/link')\n"
             "t.close()\n");
  ASSERT_EQ(pellucora_testing::run_quiet({"python3", (dir / "make.py").string(), (dir / "t.tar").string()}), 0);
  // The run still succeeds (code 0). Each left-out entry gets its own warning on stderr, prefixed
  // by the output name "t".
  auto r = run({"extract", "t.tar"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "t\n");
  EXPECT_EQ(read_file(dir / "t" / "keep.txt"), "ok");
  for (const char* line : {"pellucora-cli: warning: t: `t/link` was left out: it is a symbolic link\n",
                           "pellucora-cli: warning: t: `t/null` was left out: it is a device\n",
                           "pellucora-cli: warning: t: `t/pipe` was left out: it is a FIFO\n",
                           "pellucora-cli: warning: t: `t/hard` was left out: it is a hard link to a symbolic link\n"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << " in:\n" << r.err;
}

// A ZIP and a TAR holding the same links are extracted alike: every link that
// bsdtar lists is left out and named, in the text and in --json's warnings, and
// the rest is extracted, whatever the links point at.
TEST(CliArchives, EveryLinkIsNamedInZipAndTarAlike) {
  // The test is skipped when bsdtar is missing.
  PELLUCORA_REQUIRE_PROGRAM("bsdtar");
  TempDir dir;
  // In the ZIP, create_system 3 marks Unix attributes. 0o120777 << 16 puts a symbolic link mode
  // into external_attr, and each entry's data is the link's target. The TAR holds the same three
  // links plus two hard links that point outside the folder.
  write_file(dir / "make.py",
             "import io, sys, tarfile, zipfile\n"
             "links = [('z/up', '../../etc'), ('z/abs', '/etc/passwd'), ('z/in', 'keep.txt')]\n"
             "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
             "for name, target in links:\n"
             "    i = zipfile.ZipInfo(name); i.create_system = 3; i.external_attr = 0o120777 << 16\n"
             "    z.writestr(i, target)\n"
             "z.writestr('z/keep.txt', 'ok'); z.close()\n"
             "t = tarfile.open(sys.argv[2], 'w')\n"
             "def add(name, kind=tarfile.REGTYPE, link='', data=b''):\n"
             "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.size = len(data)\n"
             "    t.addfile(i, io.BytesIO(data) if data else None)\n"
             "for name, target in links: add(name, tarfile.SYMTYPE, target)\n"
             "add('z/hard-up', tarfile.LNKTYPE, '../../etc/passwd')\n"
             "add('z/hard-abs', tarfile.LNKTYPE, '/etc/passwd')\n"
             "add('z/keep.txt', data=b'ok'); t.close()\n");
  ASSERT_EQ(pellucora_testing::run_quiet(
                {"python3", (dir / "make.py").string(), (dir / "z.zip").string(), (dir / "z.tar").string()}),
            0);
  // For each archive, bsdtar's own listing sets how many links must be named.
  for (const char* archive : {"z.zip", "z.tar"}) {
    SCOPED_TRACE(archive);
    // bsdtar's verbose listing marks a symbolic link "l" and a hard link "h".
    const auto listing = pellucora_testing::run_program({"bsdtar", "-tvf", (dir / archive).string()});
    ASSERT_EQ(listing.code, 0);
    std::vector<std::string> links;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
      // Only lines whose mode column starts with "l" or "h" are links. Every other line is
      // skipped.
      if (line.empty() || (line[0] != 'l' && line[0] != 'h')) continue;
      const auto name_at = line.find(" z/");
      ASSERT_NE(name_at, std::string::npos) << line;
      // The name runs from " z/" up to the next space.
      links.push_back(line.substr(name_at + 1, line.find(' ', name_at + 1) - name_at - 1));
    }
    // Three links in the ZIP. Five in the TAR: the same three plus the two hard links.
    ASSERT_EQ(links.size(), std::string_view(archive) == "z.zip" ? 3u : 5u) << listing.out;

    auto r = run({"extract", archive, "--json"}, in(dir));
    ASSERT_EQ(r.code, 0) << r.err;
    // Exactly one result is expected. Its "output" is a path relative to dir.
    const auto doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(doc["results"].size(), 1u);
    const auto& result = doc["results"][0];
    const fs::path made = dir / result["output"].get<std::string>();
    // Only keep.txt is extracted. No link is made, whatever its target.
    EXPECT_EQ(pellucora_testing::names_in(made), std::vector<std::string>{"keep.txt"});
    std::vector<std::string> warned;
    // value falls back to an empty array when the result has no "warnings", so the size check
    // below fails cleanly.
    for (const auto& w : result.value("warnings", nlohmann::json::array())) warned.push_back(w.get<std::string>());
    ASSERT_EQ(warned.size(), links.size()) << r.out;
    for (const auto& name : links) {
      // The reason is chosen by name: the "z/hard" entries point outside the folder, and the
      // others are symbolic links.
      const std::string why =
          name.starts_with("z/hard") ? "it is a hard link to a path outside the folder" : "it is a symbolic link";
      const std::string said = fmt::format("`{}` was left out: {}", name, why);
      EXPECT_NE(std::find(warned.begin(), warned.end(), said), warned.end()) << said << " in " << r.out;
      EXPECT_NE(r.err.find(said), std::string::npos) << said << " in " << r.err;
    }
    // Removed so the TAR's run does not meet the folder made from the ZIP.
    fs::remove_all(made);
  }
}

// A name inside an archive never drives the terminal: ESC, BEL, CR, LF and the C1
// controls come as a shell reads them back ($'...'), in the warnings beside a result
// and in a failure alike, while --json carries the name as it is.
TEST(CliArchives, NamesFromInsideAnArchiveReachTheTerminalEscaped) {
  // t.tar holds keep.txt and two symbolic links whose names carry ESC, BEL, CR, LF and C1 bytes.
  // evil.tar holds one regular file whose name both climbs out with "../" and carries control
  // bytes.
  TempDir dir;
  write_file(
      dir / "make.py",
      "import io, sys, tarfile\n"
      "def tar(path, entries):\n"
      "    t = tarfile.open(path, 'w', format=tarfile.GNU_FORMAT)\n"
      "    for name, kind in entries:\n"
      "        i = tarfile.TarInfo(name); i.type = kind; i.linkname = 'keep.txt' if kind != tarfile.REGTYPE else ''\n"
      "        data = b'ok' if kind == tarfile.REGTYPE else b''\n"
      "        i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
      "    t.close()\n"
      "tar(sys.argv[1], [('t/keep.txt', tarfile.REGTYPE), ('t/\\x1b]0;owned\\x07\\x1b[2J', tarfile.SYMTYPE),\n"
      "                  ('t/x\\r\\nFORGED: [1/1] done\\x9b', tarfile.SYMTYPE)])\n"
      "tar(sys.argv[2], [('../\\x1b]0;owned\\x07\\nFORGED: [1/1] done\\x85', tarfile.REGTYPE)])\n");
  ASSERT_EQ(pellucora_testing::run_quiet(
                {"python3", (dir / "make.py").string(), (dir / "t.tar").string(), (dir / "evil.tar").string()}),
            0);
  // clean fails on any C0 control other than the program's own "\n", on DEL, and on a UTF-8 C1
  // control (0xC2 followed by a byte below 0xA0). For example, "\xc2\x9b" fails at 0xC2 because
  // 0x9B < 0xA0. It also fails when any line starts with "FORGED".
  auto clean = [](const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '\n') continue;  // the program's own line ends
      if (c < 0x20 || c == 0x7f) return false;
      if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return false;
    }
    return text.find("\nFORGED") == std::string::npos && !text.starts_with("FORGED");
  };
  // These are the names as stored. The Python "\x9b" and "\x85" appear here as their UTF-8 bytes
  // "\xc2\x9b" and "\xc2\x85".
  const std::string link = "t/\x1b]0;owned\x07\x1b[2J", forged = "t/x\r\nFORGED: [1/1] done\xc2\x9b";
  const std::string outside = "../\x1b]0;owned\x07\nFORGED: [1/1] done\xc2\x85";

  // In text mode, each name is written in $'...' form with \x, \r and \n escapes, so stderr stays
  // clean.
  auto r = run({"extract", "t.tar"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(clean(r.err)) << r.err;
  for (const char* said : {"pellucora-cli: warning: t: $'t/\\x1b]0;owned\\x07\\x1b[2J' was left out: it is a symbolic "
                           "link\n",
                           "pellucora-cli: warning: t: $'t/x\\r\\nFORGED: [1/1] done\\xc2\\x9b' was left out: it is a "
                           "symbolic link\n"})
    EXPECT_NE(r.err.find(said), std::string::npos) << said << " in:\n" << r.err;

  // With --json, stderr must stay clean too, but the warnings in stdout carry the raw names.
  auto j = run({"extract", "t.tar", "--json"}, in(dir));
  ASSERT_EQ(j.code, 0) << j.err;
  EXPECT_TRUE(clean(j.err)) << j.err;
  const auto doc = nlohmann::json::parse(j.out);
  const auto warnings = doc["results"][0]["warnings"];
  ASSERT_EQ(warnings.size(), 2u) << j.out;
  EXPECT_EQ(warnings[0], "`" + link + "` was left out: it is a symbolic link");
  EXPECT_EQ(warnings[1], "`" + forged + "` was left out: it is a symbolic link");

  // The escaping name makes the run fail, and the escaped name appears in the error message.
  auto f = run({"extract", "evil.tar"}, in(dir));
  EXPECT_NE(f.code, 0);
  EXPECT_TRUE(clean(f.err)) << f.err;
  EXPECT_NE(f.err.find("entry $'../\\x1b]0;owned\\x07\\nFORGED: [1/1] done\\xc2\\x85' would be written outside the "
                       "folder"),
            std::string::npos)
      << f.err;
  // The JSON error carries the raw name.
  auto fj = run({"extract", "evil.tar", "--json"}, in(dir));
  EXPECT_NE(fj.code, 0);
  EXPECT_TRUE(clean(fj.err)) << fj.err;
  const auto failed = nlohmann::json::parse(fj.out);
  EXPECT_EQ(failed["results"][0]["error"], "entry `" + outside + "` would be written outside the folder") << fj.out;
}

// An archive of links alone is not called empty: the text, --json and MCP all say that
// nothing was extracted because every entry was a link, and name each link.
TEST(CliArchives, AnArchiveOfLinksAloneNamesThem) {
  // The ZIP holds two symbolic links. The TAR holds the same two plus "c", a hard link to an
  // absolute path, so no archive has an ordinary file.
  TempDir dir;
  write_file(dir / "make.py",
             "import io, sys, tarfile, zipfile\n"
             "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
             "for name, target in (('a', '/etc/passwd'), ('b', 'a')):\n"
             "    i = zipfile.ZipInfo(name); i.create_system = 3; i.external_attr = 0o120777 << 16\n"
             "    z.writestr(i, target)\n"
             "z.close()\n"
             "t = tarfile.open(sys.argv[2], 'w')\n"
             "for name, target, kind in (('a', '/etc/passwd', tarfile.SYMTYPE), ('b', 'a', tarfile.SYMTYPE),\n"
             "                           ('c', '/etc/passwd', tarfile.LNKTYPE)):\n"
             "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = target; t.addfile(i)\n"
             "t.close()\n");
  ASSERT_EQ(pellucora_testing::run_quiet(
                {"python3", (dir / "make.py").string(), (dir / "links.zip").string(), (dir / "links.tar").string()}),
            0);
  // The shared message. For the TAR it gains the hard link's reason, joined with "; ".
  const std::string both =
      "every entry was a link, so nothing was extracted: `a` was left out: it is a symbolic link; `b` was left out: "
      "it is a symbolic link";
  const std::string zip_says = both,
                    tar_says = both + "; `c` was left out: it is a hard link to a path outside the folder";
  // Text mode must exit 1 with the message on stderr after ": ". JSON mode must exit 1 with the
  // same message as the result's error.
  for (const auto& [archive, says] : {std::pair{"links.zip", zip_says}, std::pair{"links.tar", tar_says}}) {
    SCOPED_TRACE(archive);
    auto r = run({"extract", archive}, in(dir));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(": " + says + "\n"), std::string::npos) << r.err;
    auto j = run({"extract", archive, "--json"}, in(dir));
    EXPECT_EQ(j.code, 1) << j.err;
    const auto doc = nlohmann::json::parse(j.out);
    EXPECT_EQ(doc["results"][0]["error"], says) << j.out;
  }
  // The MCP session is fed from a file as JSON lines: the initialize request, the initialized
  // notification, then one tools/call per archive.
  const nlohmann::json init = {{"jsonrpc", "2.0"},
                               {"id", 0},
                               {"method", "initialize"},
                               {"params",
                                {{"protocolVersion", "2025-06-18"},
                                 {"capabilities", nlohmann::json::object()},
                                 {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};
  const nlohmann::json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  std::string lines = init.dump() + "\n" + initialized.dump() + "\n";
  // ++id gives links.zip id 1 and links.tar id 2, which the checks against zip_says and tar_says
  // rely on.
  int id = 0;
  for (const char* archive : {"links.zip", "links.tar"}) {
    const nlohmann::json call = {
        {"jsonrpc", "2.0"},
        {"id", ++id},
        {"method", "tools/call"},
        {"params",
         {{"name", "extract"},
          {"arguments", {{"files", {(dir / archive).string()}}, {"output_dir", (dir / "mcp").string()}}}}}};
    lines += call.dump() + "\n";
  }
  write_file(dir / "requests.jsonl", lines);
  pellucora_testing::RunOptions options;
  options.input = dir / "requests.jsonl";
  const std::string data = (dir / "data").string();
  // Points the data and configuration folders at dir/data for the server run.
  options.env = {{"XDG_DATA_HOME", data}, {"LOCALAPPDATA", data}, {"XDG_CONFIG_HOME", data}};
  const auto mcp = pellucora_testing::run_program({PELLUCORA_CLI, "mcp"}, options);
  // The answers are keyed by id, and each dump is searched for that archive's message.
  const auto answers = cli_test::mcp_answers_by_id(mcp.out);
  ASSERT_TRUE(answers.contains(1) && answers.contains(2)) << mcp.out;
  EXPECT_NE(answers.at(1).dump().find(zip_says), std::string::npos) << answers.at(1).dump();
  EXPECT_NE(answers.at(2).dump().find(tar_says), std::string::npos) << answers.at(2).dump();
  // The output_dir must not exist, or must be empty: nothing was extracted through MCP either.
  EXPECT_FALSE(fs::exists(dir / "mcp") && !fs::is_empty(dir / "mcp"));
}
