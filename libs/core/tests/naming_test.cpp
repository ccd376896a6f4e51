// Output naming and temporary paths.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "pellucora/core/display.hpp"
#include "pellucora/core/naming.hpp"
#include "pellucora/core/warnings.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_core;
namespace fs = std::filesystem;
using pellucora_testing::names_in;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

TEST(OutputStem, Cases) {
  struct Case {
    std::string path, stem;
  } cases[] = {
      {"/a/talk.mov", "talk"},  {"notes.tar.gz", "notes.tar"}, {".profile", ".profile"}, {"README", "README"},
      {"/a/b/", "file"},        {"", "file"},                  {"x.", "x"},              {"/a/\xff\xfe.mp4", "\xff\xfe"},
      {"50%.pdf", "50%"},       {"..", "file"},
  };
  for (const auto& c : cases) EXPECT_EQ(output_stem(c.path), c.stem) << c.path;
}

TEST(FolderBeside, ATrailingSeparatorOrDotsNameTheFolderItself) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.png", "."},    {"photos/a.png", "photos"}, {"photos", "."},         {"photos/", "."}, {"./photos/", "."},
      {"photos//", "."}, {"/abs/photos/", "/abs"},   {"/abs/photos", "/abs"}, {".", "./.."},    {"./", "./.."},
      {"..", "../.."},   {"../", "../.."},           {"a/b/..", "a/b/../.."}, {"/", "/"},
  };
  for (const auto& [path, folder] : cases) EXPECT_EQ(folder_beside(path), fs::path(folder)) << path;
}

TEST(TempPath, UsesProcessIdAndACounter) {
  const auto a = temp_path("/x");
  const auto b = temp_path("/x");
  const std::string prefix = fmt::format(".pellucora-{}-", ::getpid());
  ASSERT_TRUE(a.filename().string().starts_with(prefix));
  const auto na = std::stoul(a.filename().string().substr(prefix.size()));
  const auto nb = std::stoul(b.filename().string().substr(prefix.size()));
  EXPECT_EQ(nb, na + 1);
  EXPECT_EQ(a.parent_path(), fs::path("/x"));
  EXPECT_FALSE(fs::exists(a));
}

TEST(CreateUniqueFile, CountsPastTakenNames) {
  TempDir dir;
  write_file(dir / "talk.mp4", "x");
  write_file(dir / "talk 2.mp4", "x");
  auto p = create_unique_file(dir.path(), "talk", "", "mp4");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->filename(), "talk 3.mp4");
  EXPECT_EQ(fs::file_size(*p), 0u);
  EXPECT_EQ(create_unique_file(dir.path(), "photo", " (rotated)", "jpg")->filename(), "photo (rotated).jpg");
  EXPECT_EQ(create_unique_file(dir.path(), "photo", " (rotated)", "jpg")->filename(), "photo (rotated) 2.jpg");
  EXPECT_EQ(create_unique_file(dir.path(), "plain", "", "")->filename(), "plain");
  EXPECT_EQ(create_unique_file(dir.path(), "plain", "", "")->filename(), "plain 2");
  auto missing = create_unique_file(dir / "no-such-folder", "a", "", "b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EngineError::Kind::Io);
}

TEST(CreateUniqueDir, CountsPastTakenNames) {
  TempDir dir;
  write_file(dir / "pages", "a file takes the name too");
  auto p = create_unique_dir(dir.path(), "pages");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->filename(), "pages 2");
  EXPECT_TRUE(fs::is_directory(*p));
}

// The later job of a batch gets its result's name only after the earlier one,
// however early it asks: the same inputs give the same names every run.
TEST(NameTurns, ResultsTakeTheirNamesInTheBatchOrder) {
  TempDir dir;
  NameTurns turns(3);
  std::atomic<bool> second_named{false};
  fs::path first, second;
  std::thread later([&] {
    const NameTurns::Turn turn(turns, 1);
    second = create_unique_file(dir.path(), "x", "", "jpg").value();
    second_named = true;
  });
  {
    const NameTurns::Turn turn(turns, 0);
    // Give the later job every chance to take the name first: it may not.
    EXPECT_FALSE(pellucora_testing::eventually([&] { return second_named.load(); }, std::chrono::seconds(2)));
    first = create_unique_file(dir.path(), "x", "", "jpg").value();
  }
  later.join();
  EXPECT_EQ(first.filename(), "x.jpg");
  EXPECT_EQ(second.filename(), "x 2.jpg");
  // A job that ends without naming anything does not hold the ones after it.
  {
    const NameTurns::Turn turn(turns, 2);
    EXPECT_EQ(create_unique_dir(dir.path(), "x").value().filename(), "x");
  }
}

// Within a batch each name remembers its next free number, so the results
// named alike do not each try every earlier name again; a name another job
// freed after it was counted past stays skipped, and the batch order of the
// names holds.
TEST(NameTurns, SameNamesCountOnFromTheLastNumber) {
  TempDir dir;
  write_file(dir / "x 2.jpg", "taken before the batch");
  NameTurns turns(5);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 3; ++i) {
    const NameTurns::Turn turn(turns, i);
    names.push_back(create_unique_file(dir.path(), "x", "", "jpg").value().filename().string());
    if (i == 0) fs::remove(dir / "x.jpg");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"x.jpg", "x 3.jpg", "x 4.jpg"}));
  {
    const NameTurns::Turn turn(turns, 3);
    EXPECT_EQ(create_unique_dir(dir.path(), "x").value().filename(), "x");
    EXPECT_EQ(create_unique_dir(dir.path(), "x").value().filename(), "x 2");
    EXPECT_EQ(create_unique_file(dir.path(), "x", "", "png").value().filename(), "x.png");
  }
  {
    // A job that gives its own name up and tries again (a retry) gets it back.
    const NameTurns::Turn turn(turns, 4);
    EXPECT_EQ(create_unique_file(dir.path(), "x", "", "jpg").value().filename(), "x 5.jpg");
    fs::remove(dir / "x 5.jpg");
    EXPECT_EQ(create_unique_file(dir.path(), "x", "", "jpg").value().filename(), "x 5.jpg");
    EXPECT_EQ(create_unique_file(dir.path(), "x", "", "jpg").value().filename(), "x 6.jpg");
  }
  // Outside a batch nothing is remembered: the freed name is found again.
  EXPECT_EQ(create_unique_file(dir.path(), "x", "", "jpg").value().filename(), "x.jpg");
}

TEST(EscapePercent, DoublesPercentInUtf8Only) {
  EXPECT_EQ(escape_percent("/a/50%/b%d.png"), fs::path("/a/50%%/b%%d.png"));
  EXPECT_EQ(escape_percent("/plain"), fs::path("/plain"));
  EXPECT_EQ(escape_percent("/a/\xff%"), fs::path("/a/\xff%"));
}

TEST(TempPathsList, RemovesWhatIsNotForgotten) {
  TempDir dir;
  write_file(dir / "keep", "k");
  write_file(dir / "drop", "d");
  fs::create_directories(dir / "folder/inner");
  write_file(dir / "folder/inner/x", "x");
  {
    TempPaths t;
    t.push(dir / "keep");
    t.push(dir / "drop");
    t.push(dir / "folder");
    t.push(dir / "never-existed");
    t.forget_path(dir.path().string() + "//./keep");
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"keep"});
}

TEST(PathsEqual, ComponentRules) {
  EXPECT_TRUE(paths_equal("C:\\a\\b.docx", "C:/a/b.docx"));
  EXPECT_TRUE(paths_equal("C:\\a\\b.docx", "C:\\a\\\\b.docx"));
  EXPECT_TRUE(paths_equal("c:\\a\\b.docx", "C:\\a\\b.docx"));
  EXPECT_FALSE(paths_equal("C:\\a\\b.docx", "C:\\a\\B.docx"));
  EXPECT_TRUE(paths_equal("/a/./b/", "/a/b"));
  EXPECT_FALSE(paths_equal("/a/b", "a/b"));
  EXPECT_FALSE(paths_equal("/a/b", "/a/c"));
}

TEST(SamePath, ComparesComponents) {
  EXPECT_TRUE(paths_equal("/a/b", "/a/b"));
  EXPECT_TRUE(paths_equal("/a//b/", "/a/./b"));
  EXPECT_FALSE(paths_equal("/a/b", "/a/B"));
  EXPECT_FALSE(paths_equal("a/b", "/a/b"));
  EXPECT_FALSE(paths_equal("/a/b/c", "/a/b"));
}

TEST(RenameWithRetry, ReplacesTheTarget) {
  TempDir dir;
  write_file(dir / "from", "new");
  write_file(dir / "to", "");
  EXPECT_FALSE(rename_with_retry(dir / "from", dir / "to"));
  EXPECT_EQ(read_file(dir / "to"), "new");
  EXPECT_TRUE(rename_with_retry(dir / "gone", dir / "to"));  // not a permission error: at once
}

// Several results go into a new unique folder, whole; one result becomes a unique file.
TEST(CollectOutputs, MovesResultsUnderUniqueNames) {
  TempDir dir;
  const fs::path out = dir / "out";
  fs::create_directory(out);
  for (int round = 1; round <= 2; ++round) {
    const fs::path temp = dir / fmt::format("temp{}", round);
    fs::create_directory(temp);
    for (const char* name : {"a 1.pdf", "a 2.pdf", "a 3.pdf"}) write_file(temp / name, name);
    auto made = collect_outputs(temp, out, "a", " (parts)", "pdf", "Pellucora");
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(*made, out / (round == 1 ? "a (parts)" : "a (parts) 2"));
    EXPECT_EQ(names_in(*made), (std::vector<std::string>{"a 1.pdf", "a 2.pdf", "a 3.pdf"}));
    EXPECT_EQ(read_file(*made / "a 2.pdf"), "a 2.pdf");
  }
  // Anything but plain files stays behind: only the files move.
  const fs::path temp = dir / "mixed";
  fs::create_directories(temp / "sub");
  write_file(temp / "x.pdf", "x");
  write_file(temp / "y.pdf", "y");
  auto made = collect_outputs(temp, out, "m", " (parts)", "pdf", "Pellucora");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(names_in(*made), (std::vector<std::string>{"x.pdf", "y.pdf"}));
  EXPECT_TRUE(fs::is_directory(temp / "sub"));
  // One file: the unique file name, not the file's own.
  const fs::path one = dir / "one";
  fs::create_directory(one);
  write_file(one / "a 1-3.pdf", "p");
  auto single = collect_outputs(one, out, "a", " (parts)", "pdf", "Pellucora");
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(*single, out / "a (parts).pdf");
}

TEST(Warnings, TakeAndTrim) {
  for (int i = 0; i < 300; ++i) append_warning("/w/a.png", std::to_string(i));
  append_warning("/w/b.png", "other");
  auto none = take_warnings("/w/c.png");
  EXPECT_TRUE(none.empty());
  auto a = take_warnings("/w//a.png");
  ASSERT_EQ(a.size(), 255u);  // 301 appended, the last 256 kept, one of them for b
  EXPECT_EQ(a.front(), "45");
  EXPECT_EQ(a.back(), "299");
  EXPECT_EQ(take_warnings("/w/b.png"), std::vector<std::string>{"other"});
  EXPECT_TRUE(take_warnings("/w/a.png").empty());
}

TEST(OrFallback, PrefersSuccessThenCancelThenFirstError) {
  const EngineError first = EngineError::failed("first", "LibreOffice");
  EXPECT_EQ(*or_fallback<int>(5, first), 5);
  EXPECT_EQ(or_fallback<int>(std::unexpected(EngineError::cancelled()), first).error().kind,
            EngineError::Kind::Cancelled);
  EXPECT_EQ(or_fallback<int>(std::unexpected(failed_builtin("second")), first).error().text, "first");
}

}  // namespace

TEST(CreateUnique, AnOutputFailureNamesTheOutput) {
  pellucora_testing::TempDir dir;
  const auto gone = dir / "gone";  // a vanished output folder
  auto file = pellucora_core::create_unique_file(gone, "clip", "", "mp4");
  ASSERT_FALSE(file);
  EXPECT_EQ(pellucora_core::engine_error_message(file.error()),
            "cannot create " + (gone / "clip.mp4").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(file.error().code, std::errc::no_such_file_or_directory);
  auto folder = pellucora_core::create_unique_dir(gone, "pages");
  ASSERT_FALSE(folder);
  EXPECT_EQ(pellucora_core::engine_error_message(folder.error()),
            "cannot create " + (gone / "pages").string() + ": No such file or directory (os error 2)");
}

TEST(OutputFailure, NamesTheOutputWhenTheCauseLiesThere) {
  using pellucora_core::EngineError;
  pellucora_testing::TempDir dir;
  const auto out = dir / "clip.mp4";
  const std::string where = out.string();
  struct Case {
    EngineError failure;
    std::string message;
  } cases[] = {
      // The system's code, or its words in a writer's message.
      {EngineError::io(std::make_error_code(std::errc::no_space_on_device)),
       "cannot write " + where + ": No space left on device (os error 28)"},
      {pellucora_core::failed_builtin("not an image this build can read (File too large)"),
       "cannot write " + where + ": File too large (os error 27)"},
      {EngineError::failed("av_interleaved_write_frame(): Disk quota exceeded", "FFmpeg"),
       "cannot write " + where + ": Disk quota exceeded (os error 122)"},
      // Faults of the input, a cancel and messages that already name the output stay.
      {pellucora_core::failed_builtin("not an image this build can read (bad header)"),
       "Pellucora failed: not an image this build can read (bad header)"},
      {EngineError::cancelled(), "cancelled"},
      {EngineError::io("cannot create /x/y: Permission denied (os error 13)",
                       std::make_error_code(std::errc::permission_denied)),
       "cannot create /x/y: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pellucora_core::engine_error_message(pellucora_core::output_failure(c.failure, out)), c.message);
  }
  // A folder that went away is a cause of its own, whatever the failure said.
  const auto gone = dir / "gone" / "clip.mp4";
  EXPECT_EQ(pellucora_core::engine_error_message(
                pellucora_core::output_failure(EngineError::failed("Invalid argument", "FFmpeg"), gone)),
            "cannot write " + gone.string() + ": No such file or directory (os error 2)");
  EXPECT_TRUE(pellucora_core::check_written(out));
  EXPECT_FALSE(pellucora_core::check_written(gone));
}

TEST(MoveIntoPlace, AFailedMoveNamesTheResult) {
  pellucora_testing::TempDir dir;
  pellucora_testing::write_file(dir / ".part", "made");
  const auto gone = dir / "gone" / "clip.mp4";
  auto moved = pellucora_core::move_into_place(dir / ".part", gone);
  ASSERT_FALSE(moved);
  EXPECT_EQ(pellucora_core::engine_error_message(moved.error()),
            "cannot move the result to " + gone.string() + ": No such file or directory (os error 2)");
  EXPECT_TRUE(pellucora_core::move_into_place(dir / ".part", dir / "clip.mp4"));
  EXPECT_EQ(pellucora_testing::read_file(dir / "clip.mp4"), "made");
}

// A tool's complaint about the working file it was writing names the output
// the user gets, never the hidden working name.
TEST(OutputFailure, NamesTheOutputWhereAToolNamedItsWorkingFile) {
  using pellucora_core::EngineError;
  pellucora_testing::TempDir dir;
  const auto out = dir / "clip (no metadata).3gp";
  const auto temp = dir / ".pellucora-27613-0.3gp";
  const std::string folder = dir.path().string();
  const std::string shown = pellucora_core::display_path(out);
  struct Case {
    std::string said;
    std::string shown;
  } cases[] = {
      {"Error writing trailer of " + folder + "/.pellucora-27613-0.3gp: Operation not permitted",
       "Error writing trailer of " + shown + ": Operation not permitted"},
      // A file named after it beside it, named twice.
      {"'" + folder + "/.pellucora-27613-0.ffmeta.txt' and '" + folder + "/.pellucora-27613-0.3gp'",
       "'" + shown + "' and '" + shown + "'"},
      // Another working file, or none: no change.
      {"/elsewhere/.pellucora-27613-0.3gp: No such file", "/elsewhere/.pellucora-27613-0.3gp: No such file"},
      {"Invalid argument", "Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    EXPECT_EQ(pellucora_core::engine_error_message(
                  pellucora_core::naming_output(EngineError::failed(c.said, "FFmpeg"), temp, out)),
              "FFmpeg failed: " + c.shown);
  }
}
