/*
 * Tests the command-line parser by splitting a line on whitespace into words, giving them to
 * `parse_args`, then checking the parsed fields or the exact refusal. Every refused line must be a
 * usage error with code 2; `error_of` checks this, so each case table only pairs a line with its
 * message. The other tests cover how values are read (`--to`, `-j`, `--max-side`, `--target`),
 * help and version, the `--` separator, edits built from options, and command word aliases.
 */
#include "cli/args.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace pellucora_cli {
namespace {

// Splits on whitespace only, with no quoting. A value holding a space, such as "2 MB", cannot be
// written this way, so `ReadsCompressTargets` passes word vectors to `parse_args` directly.
std::expected<CliArgs, CliError> parse(std::string_view line) {
  std::vector<std::string> args;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) args.push_back(w);
  return parse_args(args);
}

// A line that parses returns "(no error)", which can never equal an expected message, so the
// caller's EXPECT_EQ fails and shows the line. Kind and code are checked here once for all
// refusals.
std::string error_of(std::string_view line) {
  auto r = parse(line);
  if (r) return "(no error)";
  EXPECT_EQ(r.error().kind, "usage");
  EXPECT_EQ(r.error().code, 2);
  return r.error().message;
}

TEST(ParseArgs, RefusesWithTheExactMessage) {
  struct Case {
    const char* line;
    const char* message;
  };
  // Short forms are reported by their long name: `-o` as `--out` and `-j` as `--jobs`. `--half`
  // with `--max-side` is refused in either order. `--to` before the `video` edit word is refused,
  // while after `trim` it belongs to the edit, as `EditOptionsBelongToTheirEdit` shows.
  const Case cases[] = {
      {"frobnicate", "unknown command `frobnicate`; see `pellucora-cli --help`"},
      {"convert a.png", "`convert` needs `--to EXT`, for example `--to png`"},
      {"convert --to png", "`convert` needs at least one file"},
      {"convert a.png --to png --bogus=1", "unknown option `--bogus=1`; see `pellucora-cli --help`"},
      {"convert --office-worker", "unknown option `--office-worker`; see `pellucora-cli --help`"},
      {"convert a.png --to png --out", "`--out` needs a value"},
      {"convert a.png --to png -o", "`--out` needs a value"},
      {"convert a.png --to png -j", "`--jobs` needs a value"},
      {"convert a.png --to png -j 0", "`--jobs` takes a number, not `0`"},
      {"convert a.png --to png -j -1", "`--jobs` takes a number, not `-1`"},
      {"convert a.png --to png -j +", "`--jobs` takes a number, not `+`"},
      {"convert a.png --to png -j 1.5", "`--jobs` takes a number, not `1.5`"},
      {"pdf split a.pdf --every 0", "`--every` takes a number of pages, not `0`"},
      {"compress a.png --max-side 15", "`--max-side` takes a number of pixels (16 or more), not `15`"},
      {"compress a.png --max-side 2pxpx", "`--max-side` takes a number of pixels (16 or more), not `2pxpx`"},
      {"compress a.png --target 2", "`--target` takes a share such as `50%` or a size such as `2MB`, not `2`"},
      {"compress a.png --target 0%", "`--target` takes a share such as `50%` or a size such as `2MB`, not `0%`"},
      {"compress a.png --target 100%", "`--target` takes a share such as `50%` or a size such as `2MB`, not `100%`"},
      {"compress a.png --target -5mb", "`--target` takes a share such as `50%` or a size such as `2MB`, not `-5mb`"},
      {"compress a.png --half --max-side 800", "`--half` and `--max-side` do not go together"},
      {"compress a.png --max-side 800 --half", "`--half` and `--max-side` do not go together"},
      {"compress", "`compress` needs at least one file"},
      {"strip a.jpg --strong", "`--strong, --target, --max-side, --half and --height` does not apply to `strip`"},
      {"help frob", "no command `frob`; see `pellucora-cli --help`"},
      {"run", "`run` needs an operation id"},
      {"pdf", "`pdf` needs an edit: pages, split, merge or redact"},
      {"video", "`video` needs an edit: trim, crop, speed, split, frames, join, redact, resize, mute or subtitles"},
      {"audio", "`audio` needs an edit: trim, normalize, bleep, channels, visualize, fade or bitrate"},
      {"image", "`image` needs an edit: crop, adjust, frame, collage, redact, annotate or resize"},
      {"pdf pages a.pdf --ranges 1-2", "`--ranges` and `--every` are for `pdf split`"},
      {"pdf split a.pdf --pages 1", "`pdf split` takes `--ranges` or `--every`"},
      {"merge a.pdf b.pdf --pages 1", "merging takes only `--same-width`"},
      {"pdf merge a.pdf b.pdf --params p.json --same-width",
       "give the parameters as options or in `--params`, not both"},
      {"pdf frob a.pdf", "no PDF edit `frob`: pages, split, merge or redact"},
      {"strip a.jpg --params p.json", "the PDF options and `--params` do not apply to `strip`"},
      {"image annotate a.png",
       "`image annotate` takes its marks as JSON: --params marks.json (see `pellucora-cli help image`)"},
      {"ops -r", "`-r` does not apply to `ops`"},
      {"inspect a.png --recursive -j 2", "`--recursive` does not apply to `inspect`"},
      {"inspect a.png --output=x -r", "`--output` does not apply to `inspect`"},
      {"tools --fail-fast", "`--fail-fast` does not apply to `tools`"},
      {"convert a.png --to png --open-editor", "`--open-editor` does not apply to `convert`"},
      {"zip", "`zip` needs at least one file"},
      {"video --to 5 trim a.mp4", "`--to` does not apply to `video`"},
  };
  // The streamed line names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.line), c.message) << c.line;
}

TEST(ParseArgs, ReadsValuesAsTyped) {
  // The extension is lowercased and its leading dots dropped: ".MP4" gives "mp4" and "..png" gives
  // "png".
  auto a = parse("convert a.mov --to .MP4");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->to, "mp4");
  EXPECT_EQ(parse("convert a.mov --to ..png")->to, "png");
  // The word after `-o` is taken as its value even when it looks like an option, so "-r" becomes
  // the folder.
  EXPECT_EQ(parse("convert a -o -r --to x")->out, std::filesystem::path("-r"));
  // An empty folder name is no folder: said before anything is made.
  EXPECT_EQ(error_of("convert a --out= --to x"), "`-o` needs a folder name");
  // A leading plus is accepted, so "+4" gives 4, while "+" alone and "1.5" are refused in the
  // table above.
  EXPECT_EQ(parse("convert a -j +4 --to x")->jobs, 4u);
  // A "px" suffix is allowed; 16 is the least accepted, since 15 is refused above.
  EXPECT_EQ(parse("compress a --max-side 16px")->max_side, 16u);
  // Repeating `--half` is not refused, and `--half` is stored as a `max_side` of 1.
  EXPECT_EQ(parse("compress a --half --half")->max_side, 1u);
  EXPECT_EQ(parse("compress a --height 720")->video_height, 720u);
  // A value given to `--json` as "=no" does not leave `json` equal to false.
  EXPECT_FALSE(parse("convert a.png --to png --json=no")->json == false);
}

TEST(ParseArgs, ReadsCompressTargets) {
  struct Case {
    std::vector<std::string> args;
    CompressTarget::Kind kind;
    double value;
  };
  // "500k" gives 0.5 and "1.5G" gives 1500, so every size is kept in megabytes with steps of 1000.
  // A space inside "2 MB" is accepted because it arrives as one word.
  const Case cases[] = {
      {{"compress", "a", "--target", "2 MB"}, CompressTarget::Kind::Megabytes, 2},
      {{"compress", "a", "--target", "500k"}, CompressTarget::Kind::Megabytes, 0.5},
      {{"compress", "a", "--target", "1.5G"}, CompressTarget::Kind::Megabytes, 1500},
      {{"compress", "a", "--target", "99.5%"}, CompressTarget::Kind::Percent, 99.5},
      {{"compress", "a", "--target=50%"}, CompressTarget::Kind::Percent, 50},
  };
  for (const auto& c : cases) {
    auto a = parse_args(c.args);
    ASSERT_TRUE(a) << c.args[3];
    EXPECT_EQ(a->target.kind, c.kind);
    EXPECT_DOUBLE_EQ(a->target.value, c.value);
  }
}

TEST(ParseArgs, HelpAndVersion) {
  // An empty line asks for help with no topic.
  EXPECT_EQ(parse("")->command, Command::Help);
  EXPECT_FALSE(parse("")->help_topic);
  // Topic words go through the same aliases as command words: "strip-metadata" gives Strip and
  // "picture" gives Image.
  EXPECT_EQ(parse("help strip-metadata")->help_topic, Command::Strip);
  EXPECT_EQ(parse("help picture")->help_topic, Command::Image);
  auto c = parse("convert --help");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->help_topic, Command::Convert);
  // `-V` before any command word makes the command Version, and the next word is kept as a file,
  // not read as a command.
  auto v = parse("-V convert");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->command, Command::Version);
  EXPECT_EQ(v->files, std::vector<std::string>{"convert"});
  // `-V` after a command word does not replace that command.
  auto late = parse("tools -V");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->command, Command::Tools);
  // "--" before any command word: the words are FILES and the topic comes from them.
  auto dashed = parse("-- convert a.png");
  ASSERT_TRUE(dashed);
  EXPECT_EQ(dashed->command, Command::Help);
  EXPECT_EQ(dashed->help_topic, Command::Convert);
}

TEST(ParseArgs, DoubleDashMakesFiles) {
  // Words after `--` are files even when they look like options, so `--json` stays off.
  auto a = parse("convert --to png -- --json -x");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->files, (std::vector<std::string>{"--json", "-x"}));
  EXPECT_FALSE(a->json);
}

TEST(ParseArgs, PdfEditsAreBuiltFromOptions) {
  // "organize" is another word for "pages": both build the same edit JSON.
  auto organize = parse("pdf organize a.pdf --pages 2,1");
  auto pages = parse("pdf pages a.pdf --pages 2,1");
  ASSERT_TRUE(organize && pages);
  EXPECT_EQ(organize->edit, pages->edit);
  EXPECT_EQ((*pages->edit)["edit"], "pdf_pages");
  EXPECT_EQ((*pages->edit)["pages"], "2,1");
  EXPECT_EQ(pages->operation, "pages");
  EXPECT_EQ(pages->files, std::vector<std::string>{"a.pdf"});
  auto split = parse("pdf split a.pdf --every 2");
  ASSERT_TRUE(split);
  // `--every` is stored as the number 2, not the string.
  EXPECT_EQ((*split->edit)["every"], 2);
  // The top-level `merge` command builds the same `pdf_merge` edit, with `--same-width` as a
  // boolean.
  auto merge = parse("merge a.pdf b.pdf --same-width");
  ASSERT_TRUE(merge);
  EXPECT_EQ(*merge->edit, (nlohmann::json{{"edit", "pdf_merge"}, {"same_width", true}}));
}

TEST(ParseArgs, EditOptionsBelongToTheirEdit) {
  // After an edit word, `--to` goes into `edit_options` in the order given and leaves the shared
  // `to` empty. A flag such as `--fast` is kept with no value.
  auto trim = parse("video trim a.mp4 --to 5 --fast");
  ASSERT_TRUE(trim);
  EXPECT_FALSE(trim->to);
  ASSERT_EQ(trim->edit_options.size(), 2u);
  EXPECT_EQ(trim->edit_options[0].name, "--to");
  EXPECT_EQ(trim->edit_options[0].value, "5");
  EXPECT_FALSE(trim->edit_options[1].value) << "a flag takes no value";
  EXPECT_EQ((*trim->edit)["edit"], "video_trim");
  // `metadata` claims `--remove` as its own edit option in the same way.
  auto meta = parse("metadata a.jpg --remove Title");
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->remove) << "the shared --remove is never reached";
  EXPECT_EQ(meta->edit_options.size(), 1u);
  // Options and `--params` together are refused. `--params` alone still sets the edit name from
  // the command words.
  EXPECT_EQ(error_of("video trim a.mp4 --from 1 --params p.json"),
            "give the parameters as options or in `--params`, not both");
  auto params = parse("video trim a.mp4 --params p.json");
  ASSERT_TRUE(params);
  EXPECT_EQ((*params->edit)["edit"], "video_trim");
}

TEST(ParseArgs, CommandWordsAndNames) {
  // Lookup is case-sensitive, and several words map to one command, such as "unzip" to Extract and
  // "info" to Inspect.
  EXPECT_EQ(command_from_word("unzip"), Command::Extract);
  EXPECT_EQ(command_from_word("licences"), Command::Notices);
  EXPECT_EQ(command_from_word("info"), Command::Inspect);
  EXPECT_FALSE(command_from_word("Convert"));
  EXPECT_EQ(command_name(Command::Strip), "strip");
}

}  // namespace
}  // namespace pellucora_cli
