/*
 * Tests `expand_files`, which turns file arguments into a list of paths: names are taken as they
 * are, patterns are expanded, and FolderMode decides whether a folder is refused, kept or walked.
 * The ExpandFiles fixture moves into a scratch folder before each test and back afterwards. Its
 * helper flattens the result into strings, or into one "error: " line made with
 * `input_error_text`, and copies the InputError out on request. The tests cover duplicate removal
 * by the file reached, error kinds and exit codes, glob rules, hidden entries and byte order.
 */
#include "cli/expand.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "pellucora/testing/support.hpp"

namespace pellucora_cli {
namespace {

namespace fs = std::filesystem;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

// Runs in the scratch folder so relative patterns are exercised as typed.
class ExpandFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old directory is saved first so that TearDown can restore it for later tests.
    old_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(old_); }
  std::vector<std::string> expand(std::vector<std::string> args, FolderMode mode, InputError* error = nullptr) {
    auto r = expand_files(args, mode);
    std::vector<std::string> out;
    if (!r) {
      if (error) *error = r.error();
      out.push_back("error: " + input_error_text(r.error()));
      return out;
    }
    for (const auto& p : *r) out.push_back(p.string());
    return out;
  }
  TempDir dir_;
  fs::path old_;
};

// Duplicates keep the first spelling given: 'a.jpg' twice and './a.jpg' name one file, listed as
// 'a.jpg'.
TEST_F(ExpandFiles, NamesEachFileOnceInFirstForm) {
  write_file("a.jpg", "x");
  EXPECT_EQ(expand({"a.jpg", "a.jpg", "./a.jpg"}, FolderMode::Refuse), std::vector<std::string>{"a.jpg"});
}

TEST_F(ExpandFiles, KnowsOneFileUnderEveryNameThatLeadsToIt) {
  fs::create_directories("d/sub");
  write_file("d/a.pdf", "x");
  write_file("d/b.pdf", "y");
  fs::create_symlink("a.pdf", "d/link.pdf");   // a link to a file
  fs::create_directory_symlink("d", "alias");  // a link to the folder
  fs::create_symlink("missing.pdf", "d/dangling.pdf");
  fs::create_hard_link("d/b.pdf", "d/hard.pdf");  // another file as far as names go
  const std::string abs = (fs::current_path() / "d" / "a.pdf").string();
  // A symlink, a path through a linked folder, '..', an absolute path and './' all reach d/a.pdf
  // and fold into it. The hard link stays a separate entry, and 'd/./hard.pdf' folds into that
  // entry. The dangling link is never named.
  EXPECT_EQ(expand({"d/a.pdf", "d/link.pdf", "alias/a.pdf", "d/sub/../a.pdf", abs, "./d/a.pdf", "d/b.pdf",
                    "alias/b.pdf", "d/hard.pdf", "d/./hard.pdf"},
                   FolderMode::Refuse),
            (std::vector<std::string>{"d/a.pdf", "d/b.pdf", "d/hard.pdf"}));
}

// Each failing argument gives one error that names it. A missing file and an unmatched pattern map
// to exit code 3, while a folder without -r and a bad pattern map to 2.
TEST_F(ExpandFiles, ErrorsCarryTheArgumentAndKind) {
  fs::create_directory("photos");
  struct Case {
    std::string arg;
    std::string text;
    InputError::Kind kind;
    int code;
  };
  const Case cases[] = {
      {"missing.png", "missing.png: no such file", InputError::Kind::NoSuchFile, 3},
      {"*.xyz", "*.xyz: no file matches", InputError::Kind::NoMatch, 3},
      {"photos", "photos is a folder; add -r to take the files inside it", InputError::Kind::IsFolder, 2},
      {"x[1.png", "x[1.png: not a valid pattern (invalid range pattern)", InputError::Kind::BadPattern, 2},
      {"a***", "a***: not a valid pattern (wildcards are either regular `*` or recursive `**`)",
       InputError::Kind::BadPattern, 2},
      {"a**/b", "a**/b: not a valid pattern (recursive wildcards must form a single path component)",
       InputError::Kind::BadPattern, 2},
  };
  for (const auto& c : cases) {
    InputError e;
    auto out = expand({c.arg}, FolderMode::Refuse, &e);
    EXPECT_EQ(out, std::vector<std::string>{"error: " + c.text}) << c.arg;
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(cli_error_from_input(e).code, c.code);
  }
}

// An existing file is taken as written even though 'x[1.png' alone fails as a bracket pattern.
TEST_F(ExpandFiles, ExistingNameIsNeverAPattern) {
  write_file("x[1].png", "x");
  EXPECT_EQ(expand({"x[1].png"}, FolderMode::Refuse), std::vector<std::string>{"x[1].png"});
}

TEST_F(ExpandFiles, WalkSkipsDotEntriesAndSortsByBytes) {
  fs::create_directories("photos/A");
  fs::create_directories("photos/.git");
  write_file("photos/b.jpg", "x");
  write_file("photos/A/x.jpg", "x");
  write_file("photos/.git/y.jpg", "x");
  write_file("photos/.hidden.jpg", "x");
  // Walking skips files and folders whose names start with '.', and it orders by bytes, so the
  // uppercase 'A' folder comes before 'b.jpg'. Keep returns the folder itself.
  EXPECT_EQ(expand({"photos"}, FolderMode::Walk), (std::vector<std::string>{"photos/A/x.jpg", "photos/b.jpg"}));
  EXPECT_EQ(expand({"photos"}, FolderMode::Keep), std::vector<std::string>{"photos"});
  // A pattern skips folders without -r, and walks them with it.
  EXPECT_EQ(expand({"photos/*"}, FolderMode::Refuse), std::vector<std::string>{"photos/b.jpg"});
  EXPECT_EQ(expand({"photos/*"}, FolderMode::Walk), (std::vector<std::string>{"photos/A/x.jpg", "photos/b.jpg"}));
}

TEST_F(ExpandFiles, GlobRules) {
  fs::create_directories("p/q/r");
  for (const char* f : {"photo.jpg", "B.JPG", ".notes.jpg", "p/x.jpg", "p/q/x.jpg", "p/q/r/x.jpg", "a1.txt", "ab.txt"}) {
    write_file(f, "x");
  }
  // '*.jpg' also matches 'B.JPG', and a leading-dot file needs a pattern that starts with '.'.
  // '**' matches zero or more folders, a backslash acts as a separator, and a trailing '/' matches
  // folders only.
  EXPECT_EQ(expand({"*.jpg"}, FolderMode::Refuse), (std::vector<std::string>{"B.JPG", "photo.jpg"}));
  EXPECT_EQ(expand({".*.jpg"}, FolderMode::Refuse), std::vector<std::string>{".notes.jpg"});
  EXPECT_EQ(expand({"p/**/x.jpg"}, FolderMode::Refuse),
            (std::vector<std::string>{"p/x.jpg", "p/q/x.jpg", "p/q/r/x.jpg"}));
  EXPECT_EQ(expand({"a[0-9].txt"}, FolderMode::Refuse), std::vector<std::string>{"a1.txt"});
  EXPECT_EQ(expand({"a[!0-9].txt"}, FolderMode::Refuse), std::vector<std::string>{"ab.txt"});
  EXPECT_EQ(expand({"a?.txt"}, FolderMode::Refuse), (std::vector<std::string>{"a1.txt", "ab.txt"}));
  EXPECT_EQ(expand({"p\\*.jpg"}, FolderMode::Refuse), std::vector<std::string>{"p/x.jpg"});
  EXPECT_EQ(expand({"p/*/"}, FolderMode::Keep), std::vector<std::string>{"p/q"});
}

TEST_F(ExpandFiles, AbsolutePatternsAndTrailingRecursion) {
  fs::create_directories("deep/x");
  write_file("deep/x/1.txt", "x");
  write_file("deep/2.txt", "x");
  const std::string root = fs::current_path().string();
  // An absolute pattern gives absolute results, and a trailing '**' takes the files at every
  // depth. A '\\?\UNC' prefix is not refused as a pattern but simply reports that no file matches.
  EXPECT_EQ(expand({root + "/deep/*.txt"}, FolderMode::Refuse), std::vector<std::string>{root + "/deep/2.txt"});
  EXPECT_EQ(expand({"deep/**"}, FolderMode::Refuse), (std::vector<std::string>{"deep/2.txt", "deep/x/1.txt"}));
  EXPECT_EQ(expand({"\\\\?\\UNC\\x*"}, FolderMode::Refuse),
            std::vector<std::string>{"error: \\\\?\\UNC\\x*: no file matches"});
}

TEST(GlobComponent, MatchesByTheRules) {
  EXPECT_TRUE(glob_component_matches("*.JPG", "photo.jpg"));
  EXPECT_FALSE(glob_component_matches("*.jpg", ".notes.jpg"));
  // A ']' directly after '[' or '[!' is a member of the set. Differing non-ASCII bytes do not
  // match, even though ASCII case is ignored.
  EXPECT_TRUE(glob_component_matches("[]x]", "]"));
  EXPECT_TRUE(glob_component_matches("[!]x]", "a"));
  EXPECT_TRUE(glob_component_matches("\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"));
  EXPECT_FALSE(glob_component_matches("\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"));
}

TEST(WalkFolder, UnreadableFolderGivesNothing) {
  // A folder that cannot be read gives an empty list rather than an error.
  EXPECT_TRUE(walk_folder("/nonexistent/folder").empty());
}

}  // namespace
}  // namespace pellucora_cli
