/*
 * Tests extract_archive and its helpers against ZIP, TAR and gzip archives that embedded Python
 * snippets build in a per-test temporary folder, plus sample files from the source tree. The
 * ExtractTest fixture gives each test an empty out folder. Most tests extract into it and then
 * check the returned path, the files and modes made, the warnings taken for that path, or the
 * exact error message and that out stayed empty. The cases cover result naming, refusals by name
 * and by content, paths and links that reach outside, special entries, permission bits, size and
 * entry limits, cancellation, concurrent runs, randomly damaged archives and control characters in
 * quoted names.
 */
#include "pellucora/containers/archive.hpp"
#include "pellucora/core/display.hpp"
#include "pellucora/core/warnings.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <future>

#include <map>
#include <thread>

#include "pellucora/testing/support.hpp"

namespace fs = std::filesystem;
using pellucora_testing::names_in;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

namespace {

/// Runs a Python snippet with the given arguments (sys.argv[1:]); true on exit 0.
bool python(const TempDir& dir, const std::string& code, const std::vector<std::string>& args) {
  // The counter keeps script names distinct, so runs in one folder never overwrite each other's
  // script; the shared import line lets each snippet use those modules without importing them.
  static int n = 0;
  fs::path script = dir / ("fixture-" + std::to_string(n++) + ".py");
  write_file(script, "import sys, io, os, zipfile, tarfile, gzip, struct\n" + code);
  std::vector<std::string> argv{"python3", script.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Only the exit status is kept; the script is deleted either way so it never shows up in a later
  // folder snapshot.
  bool ok = pellucora_testing::run_quiet(argv) == 0;
  fs::remove(script);
  return ok;
}

/// Every path under the folder with its content (or "<dir>", or the link's target).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    // The link test comes first because is_directory follows a link; a link is recorded by its
    // target, and since the iterator does not follow links, nothing behind a folder link is
    // listed.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = read_file(it->path());
    }
  }
  return out;
}

// Writes members given as name=content pairs into a ZIP (argv[1]).
const char* kZipMembers = R"(
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for pair in sys.argv[2:]:
        name, _, content = pair.partition('=')
        z.writestr(zipfile.ZipInfo(name), content)
)";

// Writes name=content pairs as a GNU-format TAR at argv[1], gzipped when the lowercased name ends
// in gz or tgz, so backup.TAR.GZ and x.tgz come out compressed and plain.tar does not; splitting
// at the first '=' lets the content hold more of them.
const char* kTarMembers = R"(
mode = 'w:gz' if sys.argv[1].lower().endswith(('gz', 'tgz')) else 'w'
with tarfile.open(sys.argv[1], mode, format=tarfile.GNU_FORMAT) as t:
    for pair in sys.argv[2:]:
        name, _, content = pair.partition('=')
        data = content.encode()
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
)";

// Each test gets a fresh temporary folder with an empty out folder inside it; archives are built
// beside out, never in it.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = dir_ / "out";
    fs::create_directories(out_);
  }
  // The archive path is put in front of the members so the script sees it as argv[1]; a failed
  // build is recorded, but the path is still returned.
  fs::path make_zip(const std::string& name, std::vector<std::string> members) {
    fs::path p = dir_ / name;
    members.insert(members.begin(), p.string());
    EXPECT_TRUE(python(dir_, kZipMembers, members));
    return p;
  }
  fs::path make_tar(const std::string& name, std::vector<std::string> members) {
    fs::path p = dir_ / name;
    members.insert(members.begin(), p.string());
    EXPECT_TRUE(python(dir_, kTarMembers, members));
    return p;
  }
  // Only the top of out is checked, where the temporary names made by archive_temp_path begin with
  // .pellucora-.
  void expect_no_temp_left() {
    for (const auto& e : fs::directory_iterator(out_)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".pellucora-")) << e.path();
    }
  }
  TempDir dir_;
  fs::path out_;
};

}  // namespace

// Temporary names have the form .pellucora-<kind>-<pid>-<n>; the test expects two calls in a row
// to give consecutive numbers even when their kinds differ.
TEST(ArchiveTempPath, CountsWithItsOwnCounter) {
  fs::path a = pellucora_containers::archive_temp_path("/x", "extract");
  fs::path b = pellucora_containers::archive_temp_path("/x", "zip");
  const std::string prefix_a = ".pellucora-extract-" + std::to_string(::getpid()) + "-";
  const std::string prefix_b = ".pellucora-zip-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(a.filename().string().starts_with(prefix_a)) << a;
  ASSERT_TRUE(b.filename().string().starts_with(prefix_b)) << b;
  EXPECT_EQ(std::stoul(b.filename().string().substr(prefix_b.size())),
            std::stoul(a.filename().string().substr(prefix_a.size())) + 1);
  EXPECT_EQ(a.parent_path(), fs::path("/x"));
}

// The stem drops both .TAR and .GZ whatever their case; the second run finds backup taken and
// numbers the new folder backup 2.
TEST_F(ExtractTest, TarGzInAnyCaseGivesFolderNamedAfterStem) {
  fs::path archive = make_tar("backup.TAR.GZ", {"a.txt=one", "b.txt=two"});
  auto r = pellucora_containers::extract_archive(archive, out_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, out_ / "backup");
  EXPECT_EQ(read_file(out_ / "backup" / "a.txt"), "one");
  EXPECT_EQ(read_file(out_ / "backup" / "b.txt"), "two");
  auto again = pellucora_containers::extract_archive(archive, out_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, out_ / "backup 2");
  expect_no_temp_left();
}

TEST_F(ExtractTest, TgzAndPlainTar) {
  // A single top-level folder in the archive becomes the result itself, not a folder named after
  // the archive with it inside.
  auto r = pellucora_containers::extract_archive(make_tar("x.tgz", {"only/a.txt=1", "only/sub/b.txt=2"}), out_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, out_ / "only");
  EXPECT_EQ(read_file(out_ / "only" / "sub" / "b.txt"), "2");
  // The leading ./ is dropped, and a lone file comes out as that file directly in out.
  auto t = pellucora_containers::extract_archive(make_tar("plain.tar", {"./notes.md=hi"}), out_);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(*t, out_ / "notes.md");
  EXPECT_EQ(read_file(*t), "hi");
}

TEST_F(ExtractTest, SingleGzipFileTakesTheArchiveStem) {
  fs::path archive = dir_ / "report.pdf.gz";
  ASSERT_TRUE(python(dir_, "gzip.open(sys.argv[1], 'wb').write(b'%PDF-1.4 data')\n", {archive.string()}));
  auto r = pellucora_containers::extract_archive(archive, out_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, out_ / "report.pdf");
  EXPECT_EQ(read_file(*r), "%PDF-1.4 data");
  auto again = pellucora_containers::extract_archive(archive, out_);
  ASSERT_TRUE(again) << again.error().message;
  // The number goes before the last extension, giving report 2.pdf rather than report.pdf 2.
  EXPECT_EQ(*again, out_ / "report 2.pdf");

  write_file(dir_ / "fake.gz", "not gzip at all");
  // Content decides, not the name: a .gz without gzip's header is refused with this message.
  auto bad = pellucora_containers::extract_archive(dir_ / "fake.gz", out_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "not a gzip file");
  expect_no_temp_left();
}

TEST_F(ExtractTest, ZipWithOneFolderOrManyFiles) {
  // A folder already named docs in out makes the archive's single folder come out as docs 2.
  fs::create_directory(out_ / "docs");
  // docs/= makes an entry whose name ends in a slash and whose content is empty, which is a folder
  // entry.
  auto r = pellucora_containers::extract_archive(make_zip("d.zip", {"docs/=", "docs/a.txt=A", "docs/b.txt=B"}), out_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, out_ / "docs 2");
  EXPECT_EQ(names_in(*r), (std::vector<std::string>{"a.txt", "b.txt"}));

  // Several top-level files go into a folder named after the archive, with .ZIP dropped whatever
  // its case.
  auto m = pellucora_containers::extract_archive(make_zip("Many Things.ZIP", {"a.txt=A", "b.txt=B"}), out_);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(*m, out_ / "Many Things");
  EXPECT_EQ(read_file(out_ / "Many Things" / "b.txt"), "B");
  expect_no_temp_left();
}

TEST_F(ExtractTest, RefusesNamesItCannotOpen) {
  write_file(dir_ / "photo.jpeg", "x");
  auto r = pellucora_containers::extract_archive(dir_ / "photo.jpeg", out_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "not an archive Pellucora can open");
  EXPECT_EQ(r.error().code, std::make_error_code(std::errc::invalid_argument));
  // The file does not exist either, yet the message is about the name, so a byte that is not valid
  // UTF-8 is refused before the file is opened.
  auto bad = pellucora_containers::extract_archive(dir_ / std::string("bad\xFF.zip"), out_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "bad name");
  auto missing = pellucora_containers::extract_archive(dir_ / "missing.zip", out_);
  ASSERT_FALSE(missing);
  // The missing file's error carries the system's text, so only part of it is matched.
  EXPECT_NE(missing.error().message.find("No such file"), std::string::npos) << missing.error().message;
  // None of the three refusals may create anything in out.
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(ExtractTest, DamagedArchivesFailCleanly) {
  write_file(dir_ / "broken.zip", "PK\x03\x04 this is not really a zip");
  // The length is given because the literal holds a zero byte that would otherwise end the string
  // after three bytes.
  write_file(dir_ / "broken.tar.gz", std::string("\x1f\x8b\x08\x00garbage", 12));
  struct Case {
    const char* name;
    const char* error;  // the reading library's own words
  } cases[] = {{"broken.zip", "Not a zip archive"}, {"broken.tar.gz", "truncated gzip input"}};
  for (const auto& c : cases) {
    auto r = pellucora_containers::extract_archive(dir_ / c.name, out_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(out_));
}

// Hostile archives: each must fail (or be made harmless) without touching anything
// outside the output folder, and without leaving anything inside it on failure.
TEST_F(ExtractTest, HostileArchivesNeverWriteOutside) {
  struct Case {
    const char* label;
    const char* file;
    const char* script;  // writes sys.argv[1]
    const char* error;   // expected message part; null: extraction succeeds harmlessly
  } cases[] = {
      {"zip dot-dot", "a.zip", "z = zipfile.ZipFile(sys.argv[1], 'w'); z.writestr('../evil.txt', 'x'); z.close()\n",
       "entry `../evil.txt` would be written outside the folder"},
      {"zip absolute", "b.zip",
       "z = zipfile.ZipFile(sys.argv[1], 'w'); z.writestr(zipfile.ZipInfo('/tmp/evil-abs.txt'), 'x'); z.close()\n",
       "would be written outside the folder"},
      {"zip backslash dot-dot", "c.zip",
       "z = zipfile.ZipFile(sys.argv[1], 'w'); z.writestr(zipfile.ZipInfo('a\\\\..\\\\..\\\\evil.txt'), 'x'); "
       "z.close()\n",
       "would be written outside the folder"},
      {"zip drive", "d.zip",
       "z = zipfile.ZipFile(sys.argv[1], 'w'); z.writestr(zipfile.ZipInfo('C:\\\\evil.txt'), 'x'); z.close()\n",
       "would be written outside the folder"},
      {"zip link outside", "e.zip",
       "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
       "i = zipfile.ZipInfo('link'); i.create_system = 3; i.external_attr = 0o120777 << 16\n"
       "z.writestr(i, '../../outside'); z.writestr('link/evil.txt', 'x'); z.close()\n",
       nullptr},  // the link is left out; link/evil.txt lands inside, in a folder of its own
      {"zip link inside then write", "f.zip",
       "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
       "i = zipfile.ZipInfo('d'); i.create_system = 3; i.external_attr = 0o120777 << 16\n"
       "z.writestr(i, 'sub'); z.writestr('d/x.txt', 'x'); z.writestr('sub/', ''); z.close()\n",
       nullptr},
      {"zip duplicate", "g.zip",
       "import warnings; warnings.simplefilter('ignore')\n"
       "z = zipfile.ZipFile(sys.argv[1], 'w'); z.writestr('a.txt', '1'); z.writestr('a.txt', '2'); z.close()\n",
       "the archive is damaged: two entries have the same name"},
      {"tar dot-dot", "h.tar",
       "t = tarfile.open(sys.argv[1], 'w'); i = tarfile.TarInfo('sub/../../evil.txt'); i.size = 1\n"
       "t.addfile(i, io.BytesIO(b'x')); t.close()\n",
       "would be written outside the folder"},
      {"tar absolute", "i.tar",
       "t = tarfile.open(sys.argv[1], 'w'); i = tarfile.TarInfo('/tmp/evil-abs2.txt'); i.size = 1\n"
       "t.addfile(i, io.BytesIO(b'x')); t.close()\n",
       "would be written outside the folder"},
      {"tar symlink then write through it", "j.tar",
       "t = tarfile.open(sys.argv[1], 'w')\n"
       "l = tarfile.TarInfo('l'); l.type = tarfile.SYMTYPE; l.linkname = sys.argv[2]; t.addfile(l)\n"
       "i = tarfile.TarInfo('l/evil.txt'); i.size = 1; t.addfile(i, io.BytesIO(b'x')); t.close()\n",
       nullptr},  // the link is left out; l/evil.txt lands inside, in a folder of its own
      {"tar relative symlink outside", "k.tar",
       "t = tarfile.open(sys.argv[1], 'w')\n"
       "l = tarfile.TarInfo('a/b/l'); l.type = tarfile.SYMTYPE; l.linkname = '../../../x'; t.addfile(l); t.close()\n",
       // the link is left out, and it was all there was
       "every entry was a link, so nothing was extracted: `a/b/l` was left out: it is a symbolic link"},
      {"tar hard link outside", "l.tar",
       "t = tarfile.open(sys.argv[1], 'w')\n"
       "h = tarfile.TarInfo('h'); h.type = tarfile.LNKTYPE; h.linkname = '/etc/passwd'; t.addfile(h); t.close()\n",
       "every entry was a link, so nothing was extracted: `h` was left out: it is a hard link to a path outside the "
       "folder"},
      {"tar hard link to missing", "m.tar",
       "t = tarfile.open(sys.argv[1], 'w')\n"
       "h = tarfile.TarInfo('h'); h.type = tarfile.LNKTYPE; h.linkname = 'nothing.txt'; t.addfile(h); t.close()\n",
       "every entry was a link, so nothing was extracted: `h` was left out: it is a hard link to an entry that does "
       "not come before it"},
      {"tar devices and fifo", "n.tar",
       "t = tarfile.open(sys.argv[1], 'w')\n"
       "for name, kind in (('null', tarfile.CHRTYPE), ('disk', tarfile.BLKTYPE), ('pipe', tarfile.FIFOTYPE)):\n"
       "    d = tarfile.TarInfo(name); d.type = kind; d.devmajor = 1; d.devminor = 3; t.addfile(d)\n"
       "i = tarfile.TarInfo('keep.txt'); i.size = 2; t.addfile(i, io.BytesIO(b'ok')); t.close()\n",
       nullptr},
      {"only a link", "o.zip",
       "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
       "i = zipfile.ZipInfo('l'); i.create_system = 3; i.external_attr = 0o120777 << 16\n"
       "z.writestr(i, 'target'); z.close()\n",
       "every entry was a link, so nothing was extracted: `l` was left out: it is a symbolic link"},
  };
  // A folder beside the output that a write through a link would reach.
  fs::path victim = dir_ / "victim";
  fs::create_directory(victim);
  write_file(victim / "keep.txt", "untouched");
  // One Python run makes the whole corpus: each snippet sees its own sys.argv.
  std::string corpus;
  // Each snippet is preceded by its own sys.argv, holding the archive to write and the victim
  // path; the r'' prefix keeps backslashes in paths literal in Python.
  for (const auto& c : cases) {
    corpus += "sys.argv = ['', r'" + (dir_ / c.file).string() + "', r'" + victim.string() + "']\n";
    corpus += c.script;
  }
  // One Python process builds every archive in the corpus, so a failure in any snippet fails this
  // one step.
  ASSERT_TRUE(python(dir_, corpus, {}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path archive = dir_ / c.file;
    // The whole temporary folder is snapshotted before each run, so a write anywhere in it, the
    // victim folder included, shows up as a difference.
    auto before = snapshot(dir_.path());
    auto r = pellucora_containers::extract_archive(archive, out_);
    if (c.error) {
      ASSERT_FALSE(r) << "extracted to " << r.value();
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
      // A refused archive must leave the tree exactly as it was, out included.
      EXPECT_EQ(snapshot(dir_.path()), before);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      // On success every new path must lie under out/, and no entry anywhere may be a link, which
      // snapshot records with a leading ->.
      for (const auto& [path, content] : snapshot(dir_.path())) {
        if (!before.contains(path)) {
          EXPECT_TRUE(path.starts_with("out/")) << path;
        }
        EXPECT_FALSE(content.starts_with("-> ")) << "a link was left: " << path;
      }
      // Removing the result lets the next case start from the same out folder and the same names.
      fs::remove_all(*r);
    }
    // Checked after every case, whether it succeeded or not, for both absolute targets and the
    // folders beside out.
    EXPECT_FALSE(fs::exists("/tmp/evil-abs.txt"));
    EXPECT_FALSE(fs::exists("/tmp/evil-abs2.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
    EXPECT_FALSE(fs::exists(victim / "evil.txt"));
    expect_no_temp_left();
    // Each archive is removed after its case, so later snapshots differ only by what the next
    // extraction does.
    fs::remove(archive);
  }
  EXPECT_EQ(names_in(victim), std::vector<std::string>{"keep.txt"});
}

// A ZIP and a TAR holding the same links give the same result and the same
// words: no link is made, whatever its target, each is named, the rest stays.
TEST_F(ExtractTest, LinksAreLeftOutAndNamedInZipAndTarAlike) {
  // Python helper for the ZIP: a Unix-made entry whose mode, in the high 16 bits of the external
  // attributes, has a symbolic link's type bits, with the target as its data.
  const std::string zip_link =
      "def link(name, target):\n"
      "    i = zipfile.ZipInfo(name); i.create_system = 3; i.external_attr = 0o120777 << 16\n"
      "    z.writestr(i, target)\n";
  // Python helper for the TAR: a symbolic link by default, or a hard link when LNKTYPE is passed
  // as kind.
  const std::string tar_link =
      "def link(name, target, kind=tarfile.SYMTYPE):\n"
      "    l = tarfile.TarInfo(name); l.type = kind; l.linkname = target; t.addfile(l)\n";
  struct Case {
    const char* file;
    std::string script;
    std::vector<std::string> warnings;
  } cases[] = {
      {"links.zip",
       "z = zipfile.ZipFile(sys.argv[1], 'w')\n" + zip_link +
           "link('docs/up', '../../../etc'); link('docs/abs', '/etc/passwd'); link('docs/in', 'a.txt')\n"
           "z.writestr('docs/a.txt', 'a'); z.close()\n",
       {"`docs/up` was left out: it is a symbolic link", "`docs/abs` was left out: it is a symbolic link",
        "`docs/in` was left out: it is a symbolic link"}},
      {"links.tar",
       "t = tarfile.open(sys.argv[1], 'w')\n" + tar_link +
           "link('docs/up', '../../../etc'); link('docs/abs', '/etc/passwd'); link('docs/in', 'a.txt')\n"
           "link('docs/pw', '/etc/passwd', tarfile.LNKTYPE); link('docs/dd', '../../etc/passwd', tarfile.LNKTYPE)\n"
           "link('docs/root', '.', tarfile.LNKTYPE)\n"
           "i = tarfile.TarInfo('docs/a.txt'); i.size = 1; t.addfile(i, io.BytesIO(b'a')); t.close()\n",
       {"`docs/up` was left out: it is a symbolic link", "`docs/abs` was left out: it is a symbolic link",
        "`docs/in` was left out: it is a symbolic link",
        "`docs/pw` was left out: it is a hard link to a path outside the folder",
        "`docs/dd` was left out: it is a hard link to a path outside the folder",
        "`docs/root` was left out: it is a hard link to a folder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::path archive = dir_ / c.file;
    ASSERT_TRUE(python(dir_, c.script, {archive.string()}));
    auto r = pellucora_containers::extract_archive(archive, out_);
    ASSERT_TRUE(r) << r.error().message;
    // docs is the archive's only top-level item, so it is the result; every link is dropped and
    // only a.txt remains.
    EXPECT_EQ(*r, out_ / "docs");
    EXPECT_EQ(names_in(*r), std::vector<std::string>{"a.txt"});
    // Warnings are taken by the result path and come in archive order, one per link; the TAR's
    // hard links are worded by what they point at.
    EXPECT_EQ(pellucora_core::take_warnings(*r), c.warnings);
    expect_no_temp_left();
    // Removing docs lets the next case's result be named docs again.
    fs::remove_all(*r);
  }
}

// Entries that cannot be made as the archive has them are left out, each
// named with its reason beside the result, and the rest is extracted.
TEST_F(ExtractTest, TarEntriesThatCannotBeMadeAreLeftOutAndNamed) {
  fs::path archive = dir_ / "odd.tar";
  ASSERT_TRUE(python(dir_,
                     "t = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT)\n"
                     "def add(name, kind=tarfile.REGTYPE, link='', data=b''):\n"
                     "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.size = len(data)\n"
                     "    t.addfile(i, io.BytesIO(data) if data else None)\n"
                     "add('d', tarfile.DIRTYPE)\n"
                     "add('d/f.txt', data=b'f')\n"
                     "add('d/s', tarfile.SYMTYPE, 'f.txt')\n"
                     "add('d/to-symlink', tarfile.LNKTYPE, 'd/s')\n"
                     "add('d/to-folder', tarfile.LNKTYPE, 'd')\n"
                     "add('d/to-later', tarfile.LNKTYPE, 'd/later.txt')\n"
                     "add('d/later.txt', data=b'later')\n"
                     "add('d/hl', tarfile.LNKTYPE, 'd/f.txt')\n"
                     "add('d/hl/x.txt', data=b'x')\n"
                     "add('d/' + 'a/' * 3000 + 'deep.txt', data=b'deep')\n"
                     "add('d/null', tarfile.CHRTYPE)\n"
                     "add('d/disk', tarfile.BLKTYPE)\n"
                     "add('d/pipe', tarfile.FIFOTYPE)\n"
                     "t.close()\n",
                     {archive.string()}));
  auto r = pellucora_containers::extract_archive(archive, out_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, out_ / "d");
  // hl is made because its target d/f.txt came before it and is a regular file, so it reads f;
  // to-later is refused although later.txt, which comes after it, is made.
  EXPECT_EQ(names_in(*r), (std::vector<std::string>{"f.txt", "hl", "later.txt"}));
  EXPECT_EQ(read_file(*r / "hl"), "f");
  const auto warnings = pellucora_core::take_warnings(*r);
  // Nine warnings in archive order: the symbolic link, three refused hard links, x.txt under the
  // file hl, the deep name, the two devices and the FIFO.
  ASSERT_EQ(warnings.size(), 9u);
  EXPECT_EQ(warnings[0], "`d/s` was left out: it is a symbolic link");
  EXPECT_EQ(warnings[1], "`d/to-symlink` was left out: it is a hard link to a symbolic link");
  EXPECT_EQ(warnings[2], "`d/to-folder` was left out: it is a hard link to a folder");
  EXPECT_EQ(warnings[3], "`d/to-later` was left out: it is a hard link to an entry that does not come before it");
  EXPECT_EQ(warnings[4], "`d/hl/x.txt` was left out: a part of its name is a file, not a folder");
  // The deep name repeats a/ 3000 times, over 6000 bytes, so only its start and end are matched.
  EXPECT_TRUE(warnings[5].starts_with("`d/a/a/a/")) << warnings[5];
  EXPECT_TRUE(warnings[5].ends_with("` was left out: its name is too long for this system")) << warnings[5];
  EXPECT_EQ(warnings[6], "`d/null` was left out: it is a device");
  EXPECT_EQ(warnings[7], "`d/disk` was left out: it is a device");
  EXPECT_EQ(warnings[8], "`d/pipe` was left out: it is a FIFO");
  expect_no_temp_left();
}

TEST_F(ExtractTest, OverlappingZipEntriesAreRefused) {
  // Two central directory entries share one local entry: a non-recursive zip bomb.
  fs::path archive = dir_ / "overlap.zip";
  // Builds a one-entry deflated ZIP, copies its central record under the name b.bin with the name
  // length set to 5, and rewrites the end record for two entries, so both records point at the
  // same local header and data.
  ASSERT_TRUE(python(dir_,
                     "import struct\n"
                     "b = io.BytesIO(); z = zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED)\n"
                     "z.writestr('a.bin', b'\\0' * 100000); z.close(); data = b.getvalue()\n"
                     "eocd = data.rfind(b'PK\\x05\\x06'); cd_off = struct.unpack('<I', data[eocd+16:eocd+20])[0]\n"
                     "cd = data[cd_off:eocd]; n = struct.unpack('<H', cd[28:30])[0]\n"
                     "twin = cd[:46] + b'b.bin' + cd[46+n:]; twin = twin[:28] + struct.pack('<H', 5) + twin[30:]\n"
                     "cd2 = cd + twin\n"
                     "end = data[eocd:eocd+8] + struct.pack('<HHII', 2, 2, len(cd2), cd_off) + data[eocd+20:]\n"
                     "open(sys.argv[1], 'wb').write(data[:cd_off] + cd2 + end)\n",
                     {archive.string()}));
  auto r = pellucora_containers::extract_archive(archive, out_);
  ASSERT_FALSE(r) << "extracted to " << r.value();
  EXPECT_EQ(r.error().message, "the archive is damaged: its entries overlap; it was not extracted");
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(ExtractTest, OnlyRegularFilesAreRead) {
  for (const char* name : {"pipe.tar", "pipe.tar.gz", "pipe.gz", "pipe.zip"}) {
    // A FIFO with an archive's name: opening it for reading would wait until a writer appears.
    ASSERT_EQ(::mkfifo((dir_ / name).c_str(), 0600), 0);
    // Run on another thread, so an extraction that waits on the FIFO shows up as a timeout instead
    // of hanging the test.
    auto done = std::async(std::launch::async, [&] { return pellucora_containers::extract_archive(dir_ / name, out_); });
    if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << name << ": the extraction waits on the FIFO";
      // Opening the write end without blocking releases a reader waiting in open, and closing it
      // gives that reader end of file, so done.get below can return.
      int unblock = ::open((dir_ / name).c_str(), O_WRONLY | O_NONBLOCK);
      if (unblock >= 0) ::close(unblock);
    }
    auto r = done.get();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "`" + (dir_ / name).string() + "` is not a regular file");
  }
  // A folder with a .zip name is refused as well.
  fs::create_directories(dir_ / "folder.zip");
  EXPECT_FALSE(pellucora_containers::extract_archive(dir_ / "folder.zip", out_));
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(ExtractTest, ACancelStopsTheExtractionAndLeavesNothing) {
  fs::path archive = make_zip("many.zip", {"a.txt=A", "b.txt=B"});
  pellucora_core::CancelFlag cancel;
  // A flag set before the call is enough for the extraction to end as cancelled with nothing left
  // in out.
  cancel.set();
  auto r = pellucora_containers::extract_archive(archive, out_, {}, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::operation_canceled);
  EXPECT_EQ(r.error().message, "cancelled");
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(ExtractTest, HardLinkInsideStaysAHardLink) {
  fs::path archive = dir_ / "hard.tar";
  ASSERT_TRUE(python(dir_,
                     "t = tarfile.open(sys.argv[1], 'w')\n"
                     "i = tarfile.TarInfo('a.txt'); i.size = 4; t.addfile(i, io.BytesIO(b'data'))\n"
                     "h = tarfile.TarInfo('b.txt'); h.type = tarfile.LNKTYPE; h.linkname = 'a.txt'; t.addfile(h)\n"
                     "t.close()\n",
                     {archive.string()}));
  auto r = pellucora_containers::extract_archive(archive, out_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(*r / "b.txt"), "data");
  // a.txt and b.txt are two names for one inode, as tar makes them.
  EXPECT_EQ(fs::hard_link_count(*r / "b.txt"), 2u);
  EXPECT_TRUE(fs::equivalent(*r / "a.txt", *r / "b.txt"));
}

// Hard links are made as links, as tar makes them: 200 links to one 1 MiB file take 1 MiB of
// disk, not 200, and a name written again later replaces only that name, never the linked data.
TEST_F(ExtractTest, ManyHardLinksTakeTheSpaceOfOneFile) {
  fs::path archive = dir_ / "links.tar.gz";
  ASSERT_TRUE(python(dir_,
                     "t = tarfile.open(sys.argv[1], 'w:gz')\n"
                     "i = tarfile.TarInfo('big.bin'); i.size = 1 << 20; t.addfile(i, io.BytesIO(b'\\0' * (1 << 20)))\n"
                     "for n in range(200):\n"
                     "    h = tarfile.TarInfo('link%03d' % n); h.type = tarfile.LNKTYPE; h.linkname = 'big.bin'\n"
                     "    t.addfile(h)\n"
                     "i = tarfile.TarInfo('big.bin'); i.size = 3; t.addfile(i, io.BytesIO(b'new'))\n"
                     "t.close()\n",
                     {archive.string()}));
  // 1 MiB of zeros compresses to a few KiB, so the archive is small while the 200 links, written
  // as copies, would take 200 MiB.
  ASSERT_LT(fs::file_size(archive), 10'000u);
  auto r = pellucora_containers::extract_archive(archive, out_);
  ASSERT_TRUE(r) << r.error().message;
  // The second big.bin replaces only that name: it reads new, while the links still hold the first
  // 1 MiB.
  EXPECT_EQ(read_file(*r / "big.bin"), "new");
  EXPECT_EQ(fs::file_size(*r / "link000"), 1u << 20);
  // Once big.bin is replaced, the original inode keeps exactly the 200 link names.
  EXPECT_EQ(fs::hard_link_count(*r / "link199"), 200u);
  struct stat st {};
  ASSERT_EQ(::stat((*r / "link000").c_str(), &st), 0);
  std::uint64_t blocks = 0;
  for (const auto& e : fs::directory_iterator(*r)) {
    struct stat each {};
    ASSERT_EQ(::lstat(e.path().c_str(), &each), 0);
    // Names that share link000's inode are skipped, except link000 itself, so the shared data is
    // counted once.
    if (each.st_ino == st.st_ino && e.path().filename() != "link000") continue;
    blocks += static_cast<std::uint64_t>(each.st_blocks);
  }
  // st_blocks counts 512-byte units; copies would add up to about 200 MiB, while one shared file
  // is about 1 MiB, under the 4 MiB bound.
  EXPECT_LT(blocks * 512, 4u << 20) << "the links were written as copies";
  expect_no_temp_left();
}

namespace {

// umask cannot be read without setting it, so it is set to 022 and put back at once, returning the
// value that was in force.
mode_t test_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // Masking with 07777 keeps the permission, set-id and sticky bits and drops the file-type bits.
  return st.st_mode & 07777;
}

}  // namespace

// The archive's permission bits are kept, as unzip and tar keep them: private files stay private and
// read-only ones read-only; set-uid, set-gid and sticky bits never come out; the umask still applies.
TEST_F(ExtractTest, PermissionBitsComeOutAsTheArchiveHoldsThem) {
  // The same six modes go into a ZIP, as Unix modes in the high 16 bits of the external
  // attributes, and into a TAR; the ZIP also gets plain.txt marked as made on MS-DOS, with no Unix
  // mode.
  ASSERT_TRUE(python(dir_,
                     "d = sys.argv[1]\n"
                     "members = [('top/', 0o40700), ('top/private.txt', 0o100600), ('top/ro.txt', 0o100444),\n"
                     "           ('top/tool', 0o104755), ('top/open/', 0o41777), ('top/open/x', 0o100640)]\n"
                     "with zipfile.ZipFile(os.path.join(d, 'modes.zip'), 'w') as z:\n"
                     "    for name, mode in members:\n"
                     "        i = zipfile.ZipInfo(name); i.create_system = 3; i.external_attr = mode << 16\n"
                     "        z.writestr(i, '' if name.endswith('/') else 'x')\n"
                     "    i = zipfile.ZipInfo('top/plain.txt'); i.create_system = 0; z.writestr(i, 'x')\n"
                     "with tarfile.open(os.path.join(d, 'modes.tar'), 'w') as t:\n"
                     "    for name, mode in members:\n"
                     "        i = tarfile.TarInfo(name.rstrip('/')); i.mode = mode & 0o7777\n"
                     "        if name.endswith('/'):\n"
                     "            i.type = tarfile.DIRTYPE; t.addfile(i)\n"
                     "        else:\n"
                     "            i.size = 1; t.addfile(i, io.BytesIO(b'x'))\n",
                     {dir_.path().string()}));
  const mode_t mask = test_umask();
  for (const char* file : {"modes.zip", "modes.tar"}) {
    auto r = pellucora_containers::extract_archive(dir_ / file, out_);
    ASSERT_TRUE(r) << file << ": " << r.error().message;
    // tool's set-uid bit (0o104755) and open's sticky bit (0o41777) must not come out, leaving
    // 0755 and 0777 before the umask.
    EXPECT_EQ(mode_of(*r), 0700 & ~mask) << file;
    EXPECT_EQ(mode_of(*r / "private.txt"), 0600 & ~mask) << file;
    EXPECT_EQ(mode_of(*r / "ro.txt"), 0444 & ~mask) << file;
    EXPECT_EQ(mode_of(*r / "tool"), 0755 & ~mask) << file;
    EXPECT_EQ(mode_of(*r / "open"), 0777 & ~mask) << file;
    EXPECT_EQ(mode_of(*r / "open" / "x"), 0640 & ~mask) << file;
    EXPECT_EQ(read_file(*r / "open" / "x"), "x") << file;
    // Adds the owner's read, write and search rights back to each result, whatever the archive and
    // umask left it with.
    fs::permissions(*r, fs::perms::owner_all, fs::perm_options::add);
  }
  // An entry made where modes mean nothing keeps the default.
  EXPECT_EQ(mode_of(out_ / "top" / "plain.txt"), 0666 & ~mask);
  expect_no_temp_left();
}

// An entry whose mode says FIFO, device or socket but that holds data is a file all the same
// (`zip x.zip -` stores what it read from a pipe with the pipe's mode): it comes out as a regular
// file with its permission bits, as unzip and bsdtar give it, never as a special file.
TEST_F(ExtractTest, EntriesWithTheModeOfASpecialFileComeOutAsFiles) {
  // 0o10600 is a FIFO's type bits with 0600; special.zip adds FIFO, character device, block device
  // and socket types, each entry holding its own name as data.
  ASSERT_TRUE(
      python(dir_,
             "d = sys.argv[1]\n"
             "with zipfile.ZipFile(os.path.join(d, 'pipe.zip'), 'w') as z:\n"
             "    i = zipfile.ZipInfo('-'); i.create_system = 3; i.external_attr = 0o10600 << 16\n"
             "    z.writestr(i, 'hi\\n')\n"
             "with zipfile.ZipFile(os.path.join(d, 'special.zip'), 'w') as z:\n"
             "    for name, mode in (('fifo', 0o10640), ('chr', 0o20600), ('blk', 0o60600), ('sock', 0o140600)):\n"
             "        i = zipfile.ZipInfo(name); i.create_system = 3; i.external_attr = mode << 16\n"
             "        z.writestr(i, name)\n",
             {dir_.path().string()}));
  const mode_t mask = test_umask();
  auto pipe = pellucora_containers::extract_archive(dir_ / "pipe.zip", out_);
  ASSERT_TRUE(pipe) << pipe.error().message;
  // The lone entry - comes out as the file out/-, with its data and its permission bits.
  EXPECT_EQ(*pipe, out_ / "-");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*pipe)));
  EXPECT_EQ(read_file(*pipe), "hi\n");
  EXPECT_EQ(mode_of(*pipe), 0600 & ~mask);
  auto special = pellucora_containers::extract_archive(dir_ / "special.zip", out_);
  ASSERT_TRUE(special) << special.error().message;
  for (const char* name : {"fifo", "chr", "blk", "sock"}) {
    // symlink_status keeps a link from passing as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*special / name))) << name;
    EXPECT_EQ(read_file(*special / name), name);
  }
  EXPECT_EQ(mode_of(*special / "fifo"), 0640 & ~mask);
  expect_no_temp_left();
}

// Archives that bsdtar and unzip read and that once came back refused or with a message that
// named the wrong cause.
TEST_F(ExtractTest, ArchivesReadByContentAndRefusalsThatSayWhy) {
  // zipped.tar is gzip under a .tar name, plain.tar.gz an uncompressed TAR under a .gz name;
  // zip64.zip ends with a ZIP64 end record and locator before a classic end record of all-ones
  // placeholders; part.zip's end record names disk 2; locked.zip has the encryption bit set in
  // every local and central flag field.
  ASSERT_TRUE(python(
      dir_,
      "d = sys.argv[1]\n"
      "buf = io.BytesIO()\n"
      "with tarfile.open(fileobj=buf, mode='w') as t:\n"
      "    i = tarfile.TarInfo('x.txt'); i.size = 1; t.addfile(i, io.BytesIO(b'x'))\n"
      "open(os.path.join(d, 'zipped.tar'), 'wb').write(gzip.compress(buf.getvalue()))\n"
      "open(os.path.join(d, 'plain.tar.gz'), 'wb').write(buf.getvalue())\n"
      "b = io.BytesIO()\n"
      "with zipfile.ZipFile(b, 'w') as z:\n"
      "    z.writestr('a.txt', 'aaa'); z.writestr('b.txt', 'bbb')\n"
      "data = b.getvalue(); eocd = data.rfind(b'PK\\x05\\x06')\n"
      "cd_size, cd_off = struct.unpack('<II', data[eocd + 12:eocd + 20])\n"
      "body = data[:cd_off + cd_size]\n"
      "rec = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, 2, 2, cd_size, cd_off)\n"
      "loc = struct.pack('<IIQI', 0x07064b50, 0, len(body), 1)\n"
      "end = struct.pack('<IHHHHIIH', 0x06054b50, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)\n"
      "open(os.path.join(d, 'zip64.zip'), 'wb').write(body + rec + loc + end)\n"
      "split = struct.pack('<IHHHHIIH', 0x06054b50, 2, 2, 2, 2, cd_size, cd_off, 0)\n"
      "open(os.path.join(d, 'part.zip'), 'wb').write(body + split)\n"
      "enc = bytearray(data)\n"
      "for sig, flag in ((b'PK\\x03\\x04', 6), (b'PK\\x01\\x02', 8)):\n"
      "    at = enc.find(sig)\n"
      "    while at >= 0:\n"
      "        enc[at + flag] |= 1; at = enc.find(sig, at + 4)\n"
      "open(os.path.join(d, 'locked.zip'), 'wb').write(bytes(enc))\n",
      {dir_.path().string()}));
  // Both are read by what they hold, whatever their names say.
  for (const char* file : {"zipped.tar", "plain.tar.gz"}) {
    auto r = pellucora_containers::extract_archive(dir_ / file, out_);
    ASSERT_TRUE(r) << file << ": " << r.error().message;
    EXPECT_EQ(read_file(*r), "x") << file;
    fs::remove(*r);
  }
  auto zip64 = pellucora_containers::extract_archive(dir_ / "zip64.zip", out_);
  ASSERT_TRUE(zip64) << zip64.error().message;
  // The reader follows the ZIP64 record to the directory, since the classic end record holds only
  // placeholders.
  EXPECT_EQ(snapshot(*zip64), (std::map<std::string, std::string>{{"a.txt", "aaa"}, {"b.txt", "bbb"}}));
  fs::remove_all(*zip64);

  struct Case {
    const char* file;
    const char* error;
  } cases[] = {
      {"part.zip",
       "this is one part of a split ZIP archive (.z01, .z02, ...), which cannot be extracted; join the parts into "
       "one archive first"},
      {"locked.zip", "the archive is password-protected, which is not supported"},
  };
  for (const auto& c : cases) {
    auto r = pellucora_containers::extract_archive(dir_ / c.file, out_);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().message, c.error) << c.file;
  }
  // All refusals, and every successful result removed before them, leave out empty.
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(ExtractTest, BombsStopWithAClearErrorAndLeaveNothing) {
  // Limits low enough for the 8 MiB samples to exceed: 1 MiB of output in all and 10 entries.
  pellucora_containers::ExtractLimits limits{.max_total_bytes = 1 << 20, .max_entries = 10};
  const std::string want = "the archive unpacks to more than 1048576 bytes; it was not extracted";
  // liar.zip declares 10 as the uncompressed size, at byte 22 of the local header and byte 24 of
  // the central record, while its data inflates to 100,000 bytes.
  ASSERT_TRUE(python(dir_,
                     "zeros = b'\\0' * (8 << 20)\n"
                     "with zipfile.ZipFile(os.path.join(sys.argv[1], 'bomb.zip'), 'w', zipfile.ZIP_DEFLATED) as z:\n"
                     "    z.writestr('zeros.bin', zeros)\n"
                     "with tarfile.open(os.path.join(sys.argv[1], 'bomb.tar.gz'), 'w:gz') as t:\n"
                     "    i = tarfile.TarInfo('zeros.bin'); i.size = len(zeros); t.addfile(i, io.BytesIO(zeros))\n"
                     "gzip.open(os.path.join(sys.argv[1], 'zeros.bin.gz'), 'wb').write(zeros)\n"
                     "with zipfile.ZipFile(os.path.join(sys.argv[1], 'many.zip'), 'w') as z:\n"
                     "    for n in range(11): z.writestr(f'f{n}.txt', 'x')\n"
                     "with tarfile.open(os.path.join(sys.argv[1], 'many.tar'), 'w') as t:\n"
                     "    for n in range(11): t.addfile(tarfile.TarInfo(f'f{n}.txt'))\n"
                     "data = b'a' * 100000\n"
                     "buf = io.BytesIO()\n"
                     "with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z: z.writestr('liar.txt', data)\n"
                     "b = bytearray(buf.getvalue())\n"
                     "struct.pack_into('<I', b, 22, 10)\n"
                     "cd = b.find(b'PK\\x01\\x02'); struct.pack_into('<I', b, cd + 24, 10)\n"
                     "open(os.path.join(sys.argv[1], 'liar.zip'), 'wb').write(b)\n",
                     {dir_.path().string()}));
  struct Case {
    const char* file;
    std::string error;
  } cases[] = {
      {"bomb.zip", want},
      {"bomb.tar.gz", want},
      {"zeros.bin.gz", want},
      {"many.zip", "the archive holds more than 10 entries; it was not extracted"},
      {"many.tar", "the archive holds more than 10 entries; it was not extracted"},
      {"liar.zip", "entry `liar.txt` holds more data than its header says; it was not extracted"},
  };
  for (const auto& c : cases) {
    auto r = pellucora_containers::extract_archive(dir_ / c.file, out_, limits);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().message, c.error) << c.file;
    // Each refusal must stop before anything is left in out.
    EXPECT_TRUE(fs::is_empty(out_)) << c.file;
  }
  // The same archives pass under the default limits, except the one that lies.
  auto ok = pellucora_containers::extract_archive(dir_ / "bomb.tar.gz", out_);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(fs::file_size(*ok), 8u << 20);
  EXPECT_FALSE(pellucora_containers::extract_archive(dir_ / "liar.zip", out_));
  EXPECT_EQ(pellucora_containers::ExtractLimits{}.max_total_bytes, 16ULL << 30);
}

TEST_F(ExtractTest, ConcurrentExtractionsGetTheirOwnNames) {
  fs::path archive = make_zip("same.zip", {"x.txt=1", "y.txt=2"});
  pellucora_containers::ArchiveResult<fs::path> a, b;
  // Both threads extract the same archive into the same folder at once; each must claim its own
  // name, same and same 2.
  std::thread ta([&] { a = pellucora_containers::extract_archive(archive, out_); });
  std::thread tb([&] { b = pellucora_containers::extract_archive(archive, out_); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{"same", "same 2"}));
}

TEST(RemoveLinks, DeletesLinksNeverTheirTargets) {
  TempDir dir;
  fs::create_directories(dir / "tree" / "sub");
  fs::create_directory(dir / "target");
  write_file(dir / "target" / "t.txt", "keep");
  write_file(dir / "tree" / "sub" / "f.txt", "f");
  fs::create_directory_symlink(dir / "target", dir / "tree" / "sub" / "dirlink");
  fs::create_symlink(dir / "target" / "t.txt", dir / "tree" / "filelink");
  // Only the two links under tree are removed; the folder and file they point at stay, and so does
  // f.txt.
  ASSERT_TRUE(pellucora_containers::remove_links(dir / "tree"));
  EXPECT_EQ(snapshot(dir / "tree"), (std::map<std::string, std::string>{{"sub", "<dir>"}, {"sub/f.txt", "f"}}));
  EXPECT_EQ(read_file(dir / "target" / "t.txt"), "keep");
}

// Damaged copies of real archives: each either extracts inside the output folder
// or fails cleanly; nothing else in the folder around it changes.
TEST_F(ExtractTest, MutatedArchivesFailCleanlyOrStayInside) {
  ASSERT_TRUE(python(dir_,
                     "with zipfile.ZipFile(os.path.join(sys.argv[1], 'seed.zip'), 'w', zipfile.ZIP_DEFLATED) as z:\n"
                     "    z.writestr('d/a.txt', 'alpha ' * 50); z.writestr('b.txt', 'beta')\n"
                     "with tarfile.open(os.path.join(sys.argv[1], 'seed.tar.gz'), 'w:gz') as t:\n"
                     "    for n in ('d/a.txt', 'b.txt'):\n"
                     "        i = tarfile.TarInfo(n); i.size = 5; t.addfile(i, io.BytesIO(b'12345'))\n"
                     "with tarfile.open(os.path.join(sys.argv[1], 'seed.tar'), 'w') as t:\n"
                     "    i = tarfile.TarInfo('x/y.txt'); i.size = 3; t.addfile(i, io.BytesIO(b'xyz'))\n",
                     {dir_.path().string()}));
  // A fixed seed makes every run apply the same mutations, so a failing round can be repeated.
  std::uint32_t state = 12345;
  // A 32-bit linear congruential step; unsigned wrap-around does the modulo 2^32.
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  int extracted = 0, failed = 0;
  for (const char* seed : {"seed.zip", "seed.tar.gz", "seed.tar"}) {
    const std::string original = read_file(dir_ / seed);
    // The kind of archive is kept in the copy's name: seed.tar.gz's extension is .gz, so its copy
    // is written as m.tar.gz, not m.gz.
    const std::string ext = fs::path(seed).extension() == ".gz" ? ".tar.gz" : fs::path(seed).extension().string();
    for (int round = 0; round < 80; ++round) {
      std::string bytes = original;
      // One to four bytes are overwritten with random values, and in one round in five the copy is
      // also cut to a random shorter length, possibly zero.
      const int flips = 1 + static_cast<int>(next() % 4);
      for (int k = 0; k < flips; ++k) bytes[next() % bytes.size()] = static_cast<char>(next() & 0xFF);
      if (next() % 5 == 0) bytes.resize(next() % bytes.size());
      const fs::path archive = dir_ / ("m" + ext);
      write_file(archive, bytes);
      auto r = pellucora_containers::extract_archive(archive, out_);
      if (r) {
        ++extracted;
        // A result, when there is one, must sit directly in out and is removed, so out must be
        // empty after every round.
        EXPECT_EQ(r->parent_path(), out_);
        fs::remove_all(*r);
      } else {
        ++failed;
        EXPECT_FALSE(r.error().message.empty());
      }
      ASSERT_TRUE(fs::is_empty(out_)) << seed << " round " << round;
    }
  }
  // At least one damaged copy must be refused, so the loop cannot pass without ever reaching a
  // refusal.
  EXPECT_GT(failed, 0);
  // Only the seeds, the three damaged copies and out remain in the test folder, so nothing was
  // written beside out.
  EXPECT_EQ(names_in(dir_.path()),
            (std::vector<std::string>{"m.tar", "m.tar.gz", "m.zip", "out", "seed.tar", "seed.tar.gz", "seed.zip"}));
}

namespace {

// Sample archives kept in the source tree.
fs::path sample(const std::string& name) { return fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/archives" / name; }

}  // namespace

// Archives from libarchive's test set that other archivers write: streamed entries (data
// descriptors, no sizes in the local headers), folders marked only by the MS-DOS attribute, and
// bytes before the archive whose directory's offsets leave them out.
TEST_F(ExtractTest, ReadsStreamedDosAndPrefixedZipsAsUnzipDoes) {
  struct Case {
    const char* file;
    const char* result;
    std::map<std::string, std::string> tree;
  } cases[] = {
      {"streamed.zip",
       "test_basic",
       {{"a", "contents a\n"}, {"b", "contents b\n"}, {"c", "contents c\n"}, {"CAPS", "contents CAPS\n"}}},
      {"msdos-folders.zip",
       "msdos-folders",
       {{"abc", ""}, {"def", "<dir>"}, {"def/foo", ""}, {"ghi", "<dir>"}, {"jkl", "<dir>"}, {"mno", "<dir>"}}},
      {"padded1.zip", "padded1", {{"file0", "file0\n"}, {"file1", "file1\n"}}},
      {"padded3.zip", "padded3", {{"file0", "file0\n"}, {"file1", "file1\n"}}},
  };
  for (const auto& c : cases) {
    auto r = pellucora_containers::extract_archive(sample(c.file), out_);
    ASSERT_TRUE(r) << c.file << ": " << r.error().message;
    // The expected name is the archive's single top-level folder where it has one, as test_basic
    // for streamed.zip, and otherwise the archive's stem.
    EXPECT_EQ(*r, out_ / c.result);
    EXPECT_EQ(snapshot(*r), c.tree) << c.file;
  }
  expect_no_temp_left();
}

// A .gz is one layer: what `gzip -dc` gives, never looked into for another gzip.
TEST_F(ExtractTest, GzipIsExactlyOneLayer) {
  ASSERT_TRUE(python(dir_,
                     "d = sys.argv[1]\n"
                     "inner = gzip.compress(b'plain text\\n', mtime=0)\n"
                     "open(os.path.join(d, 'a.txt.gz.gz'), 'wb').write(gzip.compress(inner, mtime=0))\n"
                     "open(os.path.join(d, 'empty.txt.gz'), 'wb').write(gzip.compress(b'', mtime=0))\n"
                     "open(os.path.join(d, 'two.txt.gz'), 'wb').write(gzip.compress(b'one ') + gzip.compress(b'two')"
                     " + b'\\0' * 8)\n"
                     "buf = io.BytesIO()\n"
                     "with tarfile.open(fileobj=buf, mode='w:gz') as t:\n"
                     "    i = tarfile.TarInfo('x.txt'); i.size = 1; t.addfile(i, io.BytesIO(b'x'))\n"
                     "open(os.path.join(d, 'backup.tgz.gz'), 'wb').write(gzip.compress(buf.getvalue(), mtime=0))\n"
                     "open(os.path.join(d, 'twice.tar.gz'), 'wb').write(gzip.compress(buf.getvalue(), mtime=0))\n"
                     "open(os.path.join(d, 'inner.tgz'), 'wb').write(buf.getvalue())\n",
                     {dir_.path().string()}));
  auto a = pellucora_containers::extract_archive(dir_ / "a.txt.gz.gz", out_);
  ASSERT_TRUE(a) << a.error().message;
  // One layer off a.txt.gz.gz leaves a.txt.gz, which still begins with gzip's magic bytes.
  EXPECT_EQ(*a, out_ / "a.txt.gz");
  EXPECT_TRUE(read_file(*a).starts_with("\x1f\x8b"));

  auto empty = pellucora_containers::extract_archive(dir_ / "empty.txt.gz", out_);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, out_ / "empty.txt");
  EXPECT_EQ(read_file(*empty), "");

  // Two gzip members back to back are both decoded, and the eight zero bytes after them do not
  // fail the extraction.
  auto two = pellucora_containers::extract_archive(dir_ / "two.txt.gz", out_);
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(read_file(*two), "one two");

  auto backup = pellucora_containers::extract_archive(dir_ / "backup.tgz.gz", out_);
  ASSERT_TRUE(backup) << backup.error().message;
  // The outer layer comes off and the inner .tgz comes out byte for byte, not unpacked further.
  EXPECT_EQ(*backup, out_ / "backup.tgz");
  EXPECT_EQ(read_file(*backup), read_file(dir_ / "inner.tgz"));

  // A TAR inside gzip is one gzip layer too: a second one is no TAR.
  auto twice = pellucora_containers::extract_archive(dir_ / "twice.tar.gz", out_);
  // Removing the outer layer of twice.tar.gz leaves gzip data, not a TAR, so it is refused.
  ASSERT_FALSE(twice);
  // A gzip whose data runs into itself (libarchive's recursive sample) fails on its checksum at
  // once, as gzip does, instead of being unpacked layer after layer.
  fs::copy_file(sample("recursive.gz"), dir_ / "recursive.gz");
  auto recursive = pellucora_containers::extract_archive(dir_ / "recursive.gz", out_);
  ASSERT_FALSE(recursive);
  EXPECT_EQ(recursive.error().message, "damaged gzip data: incorrect data check");
  // Only the four successful results are in out; both failures left nothing.
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{"a.txt.gz", "backup.tgz", "empty.txt", "two.txt"}));
}

// The directory the check reads is the one the reader uses: a decoy end record in the comment
// changes nothing, and entries that share one block stay refused however the count is written.
TEST_F(ExtractTest, DecoyEndRecordsAndOddCountsDoNotBypassTheCheck) {
  // shared(n) gives one stored local entry of 4000 bytes and n central records under different
  // names, all pointing at offset 0; decoy.zip hides a false end record, with count 5 and a far
  // offset, in the real end record's comment; ffff.zip has 65535 records, a count that ZIP64 uses
  // as a placeholder.
  ASSERT_TRUE(python(
      dir_,
      "d = sys.argv[1]\n"
      "def shared(n):\n"
      "    data = b'a' * 4000\n"
      "    local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 10, 0, 0, 0, 0x21, 0, len(data), len(data), 5, 0)"
      " + b'a.txt' + data\n"
      "    cd = b''.join(struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 10, 0, 0, 0, 0x21, 0,"
      " len(data), len(data), 10, 0, 0, 0, 0, 0, 0) + b'f%05d.txt' % (i % 100000) for i in range(n))\n"
      "    return local, cd\n"
      "def end(count, cd_size, cd_offset, comment):\n"
      "    return struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, cd_size, cd_offset,"
      " len(comment)) + comment\n"
      "local, cd = shared(3)\n"
      "decoy = end(5, 0x1000, 0xFFFFFF0, b'')\n"
      "open(os.path.join(d, 'decoy.zip'), 'wb').write(local + cd + end(3, len(cd), len(local), b'note' + decoy))\n"
      "local, cd = shared(0xFFFF)\n"
      "open(os.path.join(d, 'ffff.zip'), 'wb').write(local + cd + end(0xFFFF, len(cd), len(local), b''))\n",
      {dir_.path().string()}));
  for (const char* file : {"decoy.zip", "ffff.zip"}) {
    auto r = pellucora_containers::extract_archive(dir_ / file, out_);
    ASSERT_FALSE(r) << file;
    // Both must be refused on the shared data, whichever end record or count a reader might take.
    EXPECT_EQ(r.error().message, "the archive is damaged: its entries overlap; it was not extracted") << file;
  }
  EXPECT_TRUE(fs::is_empty(out_));
}

// An archive of links alone is not empty: nothing is extracted, and the message says
// why and names each link, as the warnings would beside a result (the first twenty,
// then how many more), in a ZIP and a TAR alike. One of nothing is still empty.
TEST_F(ExtractTest, AnArchiveOfLinksAloneNamesEveryLink) {
  // The script writes k symbolic links into the ZIP and alternating symbolic and hard links into
  // the TAR, all to /etc/passwd, plus an empty TAR at argv[3].
  const std::string script =
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "t = tarfile.open(sys.argv[2], 'w')\n"
      "for k in range(int(sys.argv[4])):\n"
      "    i = zipfile.ZipInfo(f'l{k}'); i.create_system = 3; i.external_attr = 0o120777 << 16\n"
      "    z.writestr(i, '/etc/passwd')\n"
      "    l = tarfile.TarInfo(f'l{k}'); l.type = tarfile.SYMTYPE if k % 2 == 0 else tarfile.LNKTYPE\n"
      "    l.linkname = '/etc/passwd'; t.addfile(l)\n"
      "z.close(); t.close()\n"
      "tarfile.open(sys.argv[3], 'w').close()\n";
  struct Case {
    int links;
    std::string tail;  // how the message ends
  } cases[] = {
      {1, "`l0` was left out: it is a symbolic link"},
      {25, "`l19` was left out: it is a symbolic link; 5 more entries were left out"},
  };
  for (const auto& c : cases) {
    const fs::path zip = dir_ / "links.zip", tar = dir_ / "links.tar", empty = dir_ / "empty.tar";
    ASSERT_TRUE(python(dir_, script, {zip.string(), tar.string(), empty.string(), std::to_string(c.links)}));
    for (const fs::path& archive : {zip, tar}) {
      SCOPED_TRACE(archive.filename().string() + " " + std::to_string(c.links));
      auto r = pellucora_containers::extract_archive(archive, out_);
      ASSERT_FALSE(r) << "extracted to " << r.value();
      const std::string& m = r.error().message;
      EXPECT_TRUE(m.starts_with("every entry was a link, so nothing was extracted: `l0` was left out: ")) << m;
      // The TAR's odd entries are hard links.
      const std::string second = archive == zip ? "`l1` was left out: it is a symbolic link"
                                                : "`l1` was left out: it is a hard link to a path outside the folder";
      if (c.links > 1) EXPECT_NE(m.find(second), std::string::npos) << m;
      // The tail is checked only for the ZIP: with 25 links the twentieth named is l19, which in
      // the TAR is a hard link and worded differently.
      if (archive == zip) EXPECT_TRUE(m.ends_with(c.tail)) << m;
      // Past twenty links the message ends with a count of the rest, so 25 leaves 5; with one
      // link, l0 alone is named.
      EXPECT_NE(m.find(c.links > 20 ? "; 5 more entries were left out" : "`l0`"), std::string::npos) << m;
      EXPECT_TRUE(fs::is_empty(out_));
    }
    auto none = pellucora_containers::extract_archive(empty, out_);
    ASSERT_FALSE(none);
    // A TAR with no entries at all gets its own message.
    EXPECT_EQ(none.error().message, "the archive is empty");
  }
  // Something else left out as well: not every entry was a link.
  const fs::path mixed = dir_ / "mixed.tar";
  ASSERT_TRUE(python(dir_,
                     "t = tarfile.open(sys.argv[1], 'w')\n"
                     "l = tarfile.TarInfo('l'); l.type = tarfile.SYMTYPE; l.linkname = 'x'; t.addfile(l)\n"
                     "p = tarfile.TarInfo('p'); p.type = tarfile.FIFOTYPE; t.addfile(p); t.close()\n",
                     {mixed.string()}));
  auto r = pellucora_containers::extract_archive(mixed, out_);
  ASSERT_FALSE(r);
  // A FIFO among the left-out entries changes the opening words from every entry was a link to
  // every entry was left out.
  EXPECT_EQ(r.error().message,
            "every entry was left out, so nothing was extracted: `l` was left out: it is a symbolic link; "
            "`p` was left out: it is a FIFO");
  expect_no_temp_left();
}

// Names inside an archive may hold control characters that would drive a terminal
// (ESC, BEL, CR, LF, the C1 controls): every message quoting one keeps the name whole
// for JSON, and the terminal's form of the message shows it as a shell reads it
// back, with no control character left.
TEST_F(ExtractTest, NamesWithControlCharactersAreShownEscapedInEveryMessage) {
  const std::vector<std::string> names = {
      "esc\x1b]0;title\x07",
      "bel\x07",
      "cr\rFORGED",
      "lf\nFORGED: [1 of 1] done",
      "csi\xc2\x9b"
      "2J",
      "nel\xc2\x85x",
      "del\x7f",
      "osc\xc2\x9d"
      "0;t\xc2\x9c",
  };
  // Each script writes sys.argv[1] from the name, given in hexadecimal.
  struct Message {
    const char* label;
    const char* file;
    const char* script;
    bool warning;  // said beside the result; otherwise the extraction fails with it
  } messages[] = {
      {"tar symbolic link", "s.tar",
       "t = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT, encoding='utf-8', errors='surrogateescape')\n"
       "l = tarfile.TarInfo('d/' + name); l.type = tarfile.SYMTYPE; l.linkname = 'x'; t.addfile(l)\n"
       "i = tarfile.TarInfo('d/keep'); i.size = 1; t.addfile(i, io.BytesIO(b'k')); t.close()\n",
       true},
      {"tar hard link", "h.tar",
       "t = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT, encoding='utf-8', errors='surrogateescape')\n"
       "l = tarfile.TarInfo('d/' + name); l.type = tarfile.LNKTYPE; l.linkname = '/etc/passwd'; t.addfile(l)\n"
       "i = tarfile.TarInfo('d/keep'); i.size = 1; t.addfile(i, io.BytesIO(b'k')); t.close()\n",
       true},
      {"zip symbolic link", "s.zip",
       "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
       "i = zipfile.ZipInfo('d/' + name); i.create_system = 3\n"
       "i.external_attr = 0o120777 << 16; z.writestr(i, 'x'); z.writestr('d/keep', 'k'); z.close()\n",
       true},
      {"tar outside", "o.tar",
       "t = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT, encoding='utf-8', errors='surrogateescape')\n"
       "i = tarfile.TarInfo('../' + name); i.size = 1; t.addfile(i, io.BytesIO(b'x')); t.close()\n",
       false},
      {"zip outside", "o.zip",
       "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
       "i = zipfile.ZipInfo('../' + name); z.writestr(i, 'x'); z.close()\n",
       false},
      {"zip twice", "t.zip",
       "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
       "for n in (name, './' + name):\n"
       "    i = zipfile.ZipInfo(n); z.writestr(i, 'x')\n"
       "z.close()\n",
       false},
      {"only a link", "l.tar",
       "t = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT, encoding='utf-8', errors='surrogateescape')\n"
       "l = tarfile.TarInfo(name); l.type = tarfile.SYMTYPE; l.linkname = 'x'; t.addfile(l); t.close()\n",
       false},
  };
  // A control byte here is one below 0x20, DEL, or the start of a UTF-8 C1 control: 0xC2 followed
  // by 0x80 to 0x9F.
  auto is_control = [](std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    return c < 0x20 || c == 0x7f ||
           (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) < 0xa0);
  };
  for (const auto& name : names) {
    std::string hex;
    // The name reaches Python as hex, so no control byte passes through the command line.
    for (unsigned char c : name) hex += fmt::format("{:02x}", c);
    for (const auto& m : messages) {
      SCOPED_TRACE(std::string(m.label) + " " + hex);
      const fs::path archive = dir_ / m.file;
      // A letter past ASCII after the name: the ZIP then says its names are UTF-8.
      ASSERT_TRUE(python(dir_,
                         "name = bytes.fromhex(sys.argv[2]).decode('utf-8', 'surrogateescape') + '\\xe9'\n" +
                             std::string(m.script),
                         {archive.string(), hex}));
      auto r = pellucora_containers::extract_archive(archive, out_);
      // The ZIP reader refuses a UTF-8 name holding a control character other than a
      // line break or a tab, quoting nothing.
      if (!r && r.error().message == "Zip archive inconsistent" && std::string_view(m.file).ends_with(".zip")) {
        fs::remove(archive);
        continue;
      }
      std::vector<std::string> said;
      if (m.warning) {
        ASSERT_TRUE(r) << r.error().message;
        said = pellucora_core::take_warnings(*r);
        fs::remove_all(*r);
      } else {
        ASSERT_FALSE(r) << "extracted to " << r.value();
        said = {r.error().message};
      }
      ASSERT_FALSE(said.empty());
      // The name's escaped text, whatever comes before it in the quoted value.
      std::string quoted = pellucora_core::printed_name(name);
      ASSERT_TRUE(quoted.starts_with("$'")) << quoted;
      // Strips the leading $' and the closing quote: $'abc' (6 characters) gives abc.
      quoted = quoted.substr(2, quoted.size() - 3);
      for (const auto& message : said) {
        // The message itself (what --json and MCP carry) holds the name as it is.
        EXPECT_NE(message.find(name), std::string::npos) << message;
        const std::string shown = pellucora_core::printed_message(message);
        // Every byte of the terminal form is checked, so a C1 control's two-byte form is caught at
        // its first byte.
        for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_FALSE(is_control(shown, i)) << shown << " at " << i;
        EXPECT_NE(shown.find(quoted), std::string::npos) << shown;
        EXPECT_NE(shown.find("$'"), std::string::npos) << shown;
      }
      fs::remove(archive);
    }
  }
  // Every result was removed and every refusal left out empty.
  EXPECT_TRUE(fs::is_empty(out_));
}
