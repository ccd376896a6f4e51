// Help, version, notices and command-line errors of the built program.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_support.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::run;
using pellucora_testing::TempDir;

using cli_test::in;

// Checks that "version" and "-V" print the same line with exit 0, that a run with no arguments
// prints the main help to standard output with nothing on standard error, and that every help
// spelling in the loop gives that exact text.
TEST(CliBasics, VersionAndHelp) {
  TempDir dir;
  auto v = run({"version"}, in(dir));
  EXPECT_EQ(v.out, "pellucora-cli 0.1.0\n");
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(run({"-V"}, in(dir)).out, "pellucora-cli 0.1.0\n");

  // This no-argument output is the reference for the loop below. Only its first and last lines are
  // pinned, so the middle of the help can change, but every spelling in the loop must match it
  // byte for byte.
  auto main_help = run({}, in(dir));
  EXPECT_EQ(main_help.code, 0);
  EXPECT_TRUE(main_help.out.starts_with(
      "pellucora-cli: Pellucora on the command line. Converts, compresses and cleans files on this\n"));
  EXPECT_TRUE(main_help.out.ends_with("    4  a converter is missing      130 interrupted (Ctrl+C)\n"));
  EXPECT_EQ(main_help.err, "");
  // "help help", "tools --help" and "version --help" are expected to print the main help, not an
  // error.
  for (auto args : std::vector<std::vector<std::string>>{{"help"}, {"--help"}, {"help", "tools"}, {"tools", "--help"},
                                                         {"help", "help"}, {"version", "--help"}}) {
    // args[0] only labels a failing case, so "help" and "help tools" are told apart by their place
    // in the loop.
    EXPECT_EQ(run(args, in(dir)).out, main_help.out) << args[0];
  }

  const std::string convert_help =
      "pellucora-cli convert FILES... --to EXT [-o DIR] [-r] [-j N] [--json]\n"
      "\n"
      "Converts each file to EXT. The format each kind of file can go to is listed by\n"
      "`pellucora-cli ops FILE`. Examples:\n"
      "\n"
      "    pellucora-cli convert photo.heic --to jpg\n"
      "    pellucora-cli convert *.png --to webp -o web/\n"
      "    pellucora-cli convert talk.mov --to mp4\n"
      "    pellucora-cli convert -r scans --to pdf\n";
  EXPECT_EQ(run({"help", "convert"}, in(dir)).out, convert_help);
  EXPECT_EQ(run({"convert", "--help"}, in(dir)).out, convert_help);
  // A help flag wins over a file that does not exist: exit 0 rather than the missing-file code 3.
  EXPECT_EQ(run({"convert", "missing.png", "--help"}, in(dir)).code, 0);
  // With "--" before the command, the run prints convert's help instead of the usage error that
  // "convert a.png" gives alone in the next test.
  EXPECT_EQ(run({"--", "convert", "a.png"}, in(dir)).out, convert_help);
  // "help list" prints the page for "ops", so "list" reaches that page.
  EXPECT_EQ(run({"help", "list"}, in(dir)).out,
            "pellucora-cli ops [FILES...] [--json]\n"
            "\n"
            "Lists what can be done with all of FILES together, with the command for each. Without FILES,\n"
            "lists every operation and the kinds of file it takes. Operations marked interactive open an\n"
            "editor window of the Pellucora app.\n");
  // Compared run against run rather than with fixed text: "help picture" and "image --help" must
  // print the same page.
  EXPECT_EQ(run({"help", "picture"}, in(dir)).out, run({"image", "--help"}, in(dir)).out);
}

// The notices must mention qpdf and read the same under "licences". An ffmpeg-SOURCES.txt in the
// tools folder beside the program is added after them.
TEST(CliBasics, NoticesNameTheLibrariesAndAppendFfmpegTexts) {
  TempDir dir;
  auto plain = run({"notices"}, in(dir));
  EXPECT_EQ(plain.code, 0);
  EXPECT_NE(plain.out.find("qpdf"), std::string::npos);
  EXPECT_EQ(run({"licences"}, in(dir)).out, plain.out);

  // The plain run above uses the default program and is the baseline. This program has a "tools"
  // folder next to it, at program.parent_path(), which is where the sources file is written.
  auto program = cli_test::program_with_tools(dir.path());
  pellucora_testing::write_file(program.parent_path() / "tools" / "ffmpeg-SOURCES.txt", "sources here\n");
  auto o = in(dir);
  o.program = program;
  auto with = run({"notices"}, o);
  const std::string rule(80, '=');
  // The added block is two blank lines, a rule of 80 '=' signs, the file name, the rule again, a
  // blank line, and then the file's text as written.
  EXPECT_EQ(with.out, plain.out + "\n\n" + rule + "\nffmpeg-SOURCES.txt\n" + rule + "\n\nsources here\n");
}

TEST(CliBasics, UsageErrorsPrintJsonOnlyWhenAsked) {
  TempDir dir;
  auto r = run({"frobnicate", "--json"}, in(dir));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out,
            "{\n"
            "  \"error\": {\n"
            "    \"code\": 2,\n"
            "    \"kind\": \"usage\",\n"
            "    \"message\": \"unknown command `frobnicate`; see `pellucora-cli --help`\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(r.err, "pellucora-cli: unknown command `frobnicate`; see `pellucora-cli --help`\n");

  // Without --json, a usage error leaves standard output empty.
  auto plain = run({"convert", "a.png"}, in(dir));
  EXPECT_EQ(plain.code, 2);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "pellucora-cli: `convert` needs `--to EXT`, for example `--to png`\n");

  // "--json" after "--" is a file, yet the error is still printed as JSON.
  auto late = run({"convert", "--to", "png", "--", "--json"}, in(dir));
  // Exit 3 with kind "no_input" because the file named "--json" does not exist. The error is about
  // the file, not about usage.
  EXPECT_EQ(late.code, 3);
  EXPECT_EQ(nlohmann::json::parse(late.out)["error"]["kind"], "no_input");
  EXPECT_EQ(late.err, "pellucora-cli: --json: no such file\n");

  // Building the argument with std::string keeps the raw byte. The message echoes the argument
  // with that byte replaced.
  auto bad_text = run({"convert", std::string("a\xff.png"), "--to", "png"}, in(dir));
  EXPECT_EQ(bad_text.code, 2);
  EXPECT_EQ(bad_text.err, "pellucora-cli: an argument is not valid text: a\xEF\xBF\xBD.png\n");
}

// Each case checks the exit code, the exact standard error and an empty standard output. Names
// that match nothing give 3, and arguments the command cannot take give 2.
TEST(CliBasics, FilesErrorsHaveTheirExitCodes) {
  TempDir dir;
  // The shared "photos" folder tests the folder advice: convert suggests -r, while ops and inspect
  // suggest a pattern.
  std::filesystem::create_directory(dir / "photos");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"convert", "missing.mov", "--to", "mp4"}, 3, "pellucora-cli: missing.mov: no such file\n"},
      {{"convert", "photos", "--to", "mp4"},
       2,
       "pellucora-cli: photos is a folder; add -r to take the files inside it\n"},
      {{"convert", "*.xyz", "--to", "mp4"}, 3, "pellucora-cli: *.xyz: no file matches\n"},
      {{"convert", "x[1.mov", "--to", "mp4"},
       2,
       "pellucora-cli: x[1.mov: not a valid pattern (invalid range pattern)\n"},
      {{"ops", "photos"}, 2, "pellucora-cli: photos is a folder; name the files in it, for example 'photos/**/*'\n"},
      {{"inspect", "photos/"},
       2,
       "pellucora-cli: photos/ is a folder; name the files in it, for example 'photos/**/*'\n"},
      {{"inspect", "."}, 2, "pellucora-cli: . is a folder; name the files in it, for example '**/*'\n"},
      {{"inspect", "-r", "photos"}, 2, "pellucora-cli: `-r` does not apply to `inspect`\n"},
      {{"inspect", "nothing.pdf"}, 3, "pellucora-cli: nothing.pdf: no such file\n"},
      {{"run", "frob.nicate", "a.png"},
       2,
       "pellucora-cli: no operation `frob.nicate`; `pellucora-cli ops` lists them\n"},
      {{"run", "edit.trim_video", "a.mp4"},
       2,
       "pellucora-cli: `edit.trim_video` takes parameters: pellucora-cli video trim FILE ... (see `pellucora-cli "
       "help video`)\n"},
      {{"run", "edit.background", "a.png"},
       2,
       "pellucora-cli: `edit.background` takes parameters: pellucora-cli image frame FILE ... (see `pellucora-cli "
       "help image`)\n"},
      {{"run", "act.reveal", "a.png"},
       2,
       "pellucora-cli: `act.reveal` is for the wheel; a terminal does it with its own commands\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, in(dir));
    // c.args[1] tags a failure; in the "run" cases it is the operation name.
    EXPECT_EQ(r.code, c.code) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CliBasics, OutputFolderThatCannotBeMade) {
  TempDir dir;
  pellucora_testing::write_file(dir / "a.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  pellucora_testing::write_file(dir / "blocker", "x");
  // blocker already exists as a file, so "blocker/sub" cannot be made. This is a run failure (exit
  // 1), not a usage error.
  auto r = run({"convert", "a.srt", "--to", "vtt", "-o", "blocker/sub"}, in(dir));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "pellucora-cli: cannot make blocker/sub: blocker is a file, not a folder\n");
  // The option itself is what is wrong: it names a file, or nothing.
  auto file = run({"convert", "a.srt", "--to", "vtt", "-o", "blocker"}, in(dir));
  EXPECT_EQ(file.code, 1);
  EXPECT_EQ(file.err, "pellucora-cli: -o blocker: that is a file, not a folder\n");
  // An empty "--out=" is a usage error (exit 2), unlike an -o that names a file, which exits 1.
  auto empty = run({"convert", "a.srt", "--to", "vtt", "--out="}, in(dir));
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.err, "pellucora-cli: `-o` needs a folder name\n");
}

TEST(CliBasics, AnOutputFolderTheRunMadeAndLeftEmptyIsRemoved) {
  TempDir dir;
  pellucora_testing::write_file(dir / "notes.xyz", "x");
  pellucora_testing::write_file(dir / "a.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  fs::create_directory(dir / "kept");
  // Every file failed: the folders made for -o go again, the one that was there stays.
  auto failed = run({"convert", "notes.xyz", "--to", "xyz", "-o", "kept/new/deeper"}, in(dir));
  EXPECT_EQ(failed.code, 1);
  EXPECT_FALSE(fs::exists(dir / "kept" / "new"));
  EXPECT_TRUE(fs::is_directory(dir / "kept"));
  // With a result the folder stays.
  auto made = run({"convert", "a.srt", "notes.xyz", "--to", "vtt", "-o", "kept/new"}, in(dir));
  EXPECT_EQ(made.code, 1);
  EXPECT_TRUE(fs::is_regular_file(dir / "kept" / "new" / "a.vtt")) << made.err;
}

TEST(CliBasics, ZipOfTheCurrentFolderTakesItsName) {
  TempDir dir;
  fs::create_directory(dir / "my project");
  pellucora_testing::write_file(dir / "my project" / "notes.txt", "x");
  auto o = in(dir);
  o.cwd = dir / "my project";
  // "." is the current folder, so the archive takes that folder's name, and -o ".." puts it in the
  // parent.
  auto r = run({"zip", ".", "-o", ".."}, o);
  EXPECT_EQ(r.code, 0) << r.err;
  // The printed path is relative to the working folder, as -o was given.
  EXPECT_EQ(r.out, "../my project.zip\n");
  ASSERT_TRUE(fs::is_regular_file(dir / "my project.zip"));
  // The check of the archive's contents runs only where unzip is installed; otherwise only the
  // archive's existence is tested.
  if (auto unzip = pellucora_testing::find_program("unzip"); !unzip.empty()) {
    cli_test::Options u;
    u.program = unzip;
    // "-Z1" lists one entry name per line. The file is expected under the folder name, "my
    // project/".
    auto listing = run({"-Z1", (dir / "my project.zip").string()}, u);
    EXPECT_NE(listing.out.find("my project/notes.txt"), std::string::npos) << listing.out;
  }
}

}  // namespace
