/*
 * Checks how LibreOffice conversions are driven, with a fake runner in place of the program. It
 * covers the file URL given as the private profile, the command line and run settings, the
 * handling and permissions of the work folder, the time limit taken from the input size, and how
 * failures, a cancel and a missing program are reported. Script effects write the file LibreOffice
 * would, so the search for the result runs without the real program.
 */
#include "pellucora/tools/libreoffice.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"

namespace pellucora_tools {
namespace {

namespace fs = std::filesystem;
using pellucora_core::CancelFlag;
using pellucora_core::EngineError;
using pellucora_testing::TempDir;

// Backslashes become slashes, and a drive path gets a third slash after "file:". A space, a
// percent sign and a hash are escaped, while ~, _ and : stay as they are. Each byte of a non-ASCII
// character is escaped on its own.
TEST(ProfileUrl, EscapesEverythingButSafeBytes) {
  EXPECT_EQ(profile_url("C:\\Temp\\my work\\job\\profile"), "file:///C:/Temp/my%20work/job/profile");
  EXPECT_EQ(profile_url("/tmp/caf\xC3\xA9 ~_:x/profile"), "file:///tmp/caf%C3%A9%20~_:x/profile");
  EXPECT_EQ(profile_url("/a%b#c"), "file:///a%25b%23c");
}

// An effect that writes what LibreOffice would: "{outdir}/{stem}.{ext}".
std::function<void(const ToolRun&)> writes_into_outdir(std::string name) {
  // Expects "--outdir" among the arguments with the folder right after it, then writes the named
  // file into that folder.
  return [name](const ToolRun& run) {
    const auto outdir = std::find(run.args.begin(), run.args.end(), "--outdir");
    pellucora_testing::write_file(fs::path(outdir[1]) / name, "converted");
  };
}

// With a target given, the target follows --convert-to in place of the bare extension. The result
// is the file the effect wrote in the work folder's out folder.
TEST(LibreofficeConvert, CommandLineAndTheFileItMade) {
  TempDir dir;
  FakeToolRunner runner;
  runner.on("soffice", {.effect = writes_into_outdir("report.csv")});
  const std::string target = "csv:Text - txt - csv (StarCalc):44,34,76,1";
  auto r = libreoffice_convert("/opt/lo/soffice", "/in/report.xlsx", dir / "work", "csv", target, CancelFlag{},
                               runner);
  ASSERT_TRUE(r) << engine_error_message(r.error());
  EXPECT_EQ(*r, dir / "work" / "out" / "report.csv");
  const auto runs = runner.runs();
  ASSERT_EQ(runs.size(), 1u);
  const std::string prefix = "-env:UserInstallation=" + profile_url(dir / "work" / "profile-");
  ASSERT_TRUE(runs[0].args.at(0).starts_with(prefix)) << runs[0].args[0];
  // The profile folder's name is "profile-" followed by exactly six more characters.
  EXPECT_EQ(runs[0].args[0].size(), prefix.size() + 6);
  EXPECT_EQ(std::vector<std::string>(runs[0].args.begin() + 1, runs[0].args.end()),
            (std::vector<std::string>{"--headless", "--norestore", "--convert-to", target, "--outdir",
                                      (dir / "work" / "out").string(), "/in/report.xlsx"}));
  // The input cannot be sized here: the shortest limit.
  EXPECT_EQ(runs[0].time_limit, std::chrono::milliseconds(120'000));
  EXPECT_TRUE(runs[0].low_priority);
  EXPECT_TRUE(runs[0].cancellable);
  EXPECT_EQ(runs[0].err, Capture::Tail);
}

// The working directory is restored before any assertion, so a failing ASSERT cannot leave later
// tests inside the temporary folder.
TEST(LibreofficeConvert, ARelativeWorkFolderBecomesAbsoluteAndPrivate) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  FakeToolRunner runner;
  runner.on("soffice", {.effect = writes_into_outdir("a.odt")});
  auto r = libreoffice_convert("/opt/lo/soffice", "/in/a.doc", ".pellucora-1-2", "odt", std::nullopt, CancelFlag{},
                               runner);
  fs::current_path(cwd);
  ASSERT_TRUE(r) << engine_error_message(r.error());
  const fs::path work = dir / ".pellucora-1-2";
  const auto args = runner.runs().at(0).args;
  // "file:///./.pellucora-..." would be read as a folder at the root.
  EXPECT_TRUE(args[0].starts_with("-env:UserInstallation=" + profile_url(work / "profile-"))) << args[0];
  EXPECT_TRUE(args[0].starts_with("-env:UserInstallation=file:///")) << args[0];
  // Without a target the arguments are the profile, --headless, --norestore, --convert-to, odt and
  // --outdir, so the out folder is at index 6.
  EXPECT_EQ(args[6], (work / "out").string());
  // Only the owner's read, write and execute bits are set on the work folder.
  EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(work / "out" / "a.odt"));
}

// The profile is made private before LibreOffice starts and is gone after it ended.
TEST(LibreofficeConvert, PrivateProfileRemovedAfterwards) {
  TempDir dir;
  FakeToolRunner runner;
  fs::path seen;
  fs::perms perms{};
  runner.on("soffice", {.effect = [&](const ToolRun& run) {
                          const std::string arg = run.args.at(0);
                          seen = arg.substr(arg.find("file://") + 7);
                          perms = fs::status(seen).permissions() & fs::perms::all;
                          writes_into_outdir("a.odt")(run);
                        }});
  auto r = libreoffice_convert("/opt/lo/soffice", "a.doc", dir / "work", "odt", std::nullopt, CancelFlag{}, runner);
  ASSERT_TRUE(r) << engine_error_message(r.error());
  EXPECT_EQ(perms, fs::perms::owner_all);
  EXPECT_EQ(seen.parent_path(), dir / "work");
  EXPECT_FALSE(fs::exists(seen));
}

TEST(LibreofficeConvert, TimeLimitGrowsWithTheInput) {
  TempDir dir;
  struct Case {
    std::uint64_t size;
    std::uint64_t seconds;
  } cases[] = {{0, 120}, {1'048'575, 120}, {10ull << 20, 140}, {250ull << 20, 600}, {1ull << 40, 600}};
  for (const auto& c : cases) {
    const fs::path f = dir / "in.docx";
    { std::ofstream(f).put('x'); }
    fs::resize_file(f, c.size);
    EXPECT_EQ(libreoffice_time_limit(f), c.seconds) << c.size;
  }
  // A file that cannot be sized gets the shortest limit.
  EXPECT_EQ(libreoffice_time_limit(dir / "missing.docx"), 120u);
}

TEST(LibreofficeConvert, FailuresAsLibreOffice) {
  struct Case {
    FakeToolRunner::Script script;
    std::string message;
  } cases[] = {
      {{.exit_code = 1, .err = "Error: source file could not be loaded\n"},
       "Error: source file could not be loaded"},
      {{.exit_code = 0}, "unknown error"},  // success without the file is a failure
      {{.exit_code = 0, .effect = writes_into_outdir("other.odt")}, "unknown error"},
      {{.start_error = std::errc::permission_denied}, "Permission denied"},
      {{.signal = 6, .err = "terminate called after throwing\n"}, "LibreOffice crashed (signal 6, SIGABRT)"},
      {{.until_stopped = true}, "LibreOffice was stopped after 120 s on this file; it may be damaged"},
  };
  // Each case gets a fresh folder and runner, so no file from an earlier case can pass for output.
  // A crash reports its signal, not the standard error text. A hang reports the 120 s limit of an
  // input that cannot be sized.
  for (const auto& c : cases) {
    TempDir dir;
    FakeToolRunner runner;
    runner.on("soffice", c.script);
    auto r = libreoffice_convert("/opt/lo/soffice", "a.doc", dir / "work", "odt", std::nullopt, CancelFlag{}, runner);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, EngineError::Kind::Failed);
    EXPECT_EQ(r.error().tool, "LibreOffice");
    EXPECT_EQ(r.error().text, c.message);
  }
}

// The flag is set before the call, so the conversion reports a cancel. The missing program goes
// through the real system runner, and its failed start is reported as a LibreOffice failure.
TEST(LibreofficeConvert, CancelledAndMissingProgram) {
  TempDir dir;
  FakeToolRunner runner;
  CancelFlag cancel;
  cancel.set();
  auto cancelled = libreoffice_convert("/opt/lo/soffice", "a.doc", dir / "w1", "odt", std::nullopt, cancel, runner);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, EngineError::Kind::Cancelled);
  auto missing = libreoffice_convert("/nonexistent/soffice", "a.doc", dir / "w2", "docx", std::nullopt, CancelFlag{},
                                     system_runner());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EngineError::Kind::Failed);
  EXPECT_EQ(missing.error().tool, "LibreOffice");
}

}  // namespace
}  // namespace pellucora_tools
