// ops, tools and inspect, as text and as JSON.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_support.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::run;
using nlohmann::json;
using pellucora_testing::TempDir;

// Fixture scripts that stand in for the external tools; `with_fake_tools` links them into each
// test's own tools directory.
const fs::path kFakes = fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/fake-tools";

using cli_test::in;

// The program with stand-ins for all three tools beside it, so paths are known.
cli_test::Options with_fake_tools(const TempDir& dir) {
  // `in(dir)` gives options that run the program in `dir`. Here the program is swapped for one
  // with a `tools` directory beside it, so the tool paths it reports are known in advance.
  auto o = in(dir);
  o.program = cli_test::program_with_tools(dir.path());
  // `create_symlink` throws if the link already exists, so this is called at most once per
  // `TempDir`.
  for (const char* name : {"ffmpeg", "ffprobe", "gs", "soffice"}) {
    fs::create_symlink(kFakes / name, o.program.parent_path() / "tools" / name);
  }
  return o;
}

TEST(CliListing, OpsWithoutFilesListsEverything) {
  TempDir dir;
  auto o = with_fake_tools(dir);
  auto text = run({"ops"}, o);
  EXPECT_EQ(text.code, 0);
  // With no files, `ops` prints one row per operation. The JSON taken from `list` must hold the
  // same 80, ending with `act.extract`.
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 80);
  // Rows use fixed columns: id padded to 20 characters, title to 23, then the kind.
  EXPECT_TRUE(text.out.starts_with("img.png             Convert to PNG         image\n")) << text.out.substr(0, 200);
  // The fake FFmpeg has no WebP encoder, so that row needs a converter not found here.
  EXPECT_NE(text.out.find("img.webp            Convert to WEBP        image  (needs a converter not found here)\n"),
            std::string::npos);
  auto doc = json::parse(run({"list", "--json"}, o).out);
  EXPECT_EQ(doc["operations"].size(), 80u);
  EXPECT_EQ(doc["operations"][79]["id"], "act.extract");
  EXPECT_EQ(doc["operations"][79]["command"], "pellucora-cli extract FILE");
}

TEST(CliListing, OpsForFilesQuotesNamesForTheShell) {
  TempDir dir;
  auto o = with_fake_tools(dir);
  // The name holds a command substitution and an apostrophe, the two things shell quoting must
  // neutralise.
  const std::string nasty = "$(touch pwned) it's.pdf";
  pellucora_testing::write_file(dir / nasty, "%PDF-1.4\n");
  pellucora_testing::write_file(dir / "b.pdf", "%PDF-1.4\n");
  auto r = run({"ops", nasty, "b.pdf", "--json"}, o);
  EXPECT_EQ(r.code, 0) << r.err;
  auto doc = json::parse(r.out);
  EXPECT_EQ(doc["files"], json::array({nasty, "b.pdf"}));
  std::string merge;
  for (const auto& op : doc["operations"]) {
    if (op["id"] == "edit.merge_pdf") merge = op["command"];
  }
  // POSIX single-quoting: the whole name goes in single quotes, and each embedded ' becomes '\''
  // (close, escaped quote, reopen). A plain name like `b.pdf` is left bare.
  const std::string quoted = "'$(touch pwned) it'\\''s.pdf'";
  EXPECT_EQ(merge, "pellucora-cli merge " + quoted + " b.pdf");
  // Pasted into a shell, the command names the file and runs nothing else.
  ASSERT_EQ(pellucora_testing::run_quiet({"sh", "-c", "cd '" + dir.path().string() + "' && test -f " + quoted}), 0);
  EXPECT_FALSE(fs::exists(dir / "pwned"));

  // `notes.xyz` does not exist yet, and naming it must make `ops` exit with 3.
  auto none = run({"ops", "b.pdf", "notes.xyz"}, o);
  EXPECT_EQ(none.code, 3);
  pellucora_testing::write_file(dir / "notes.xyz", "x");
  // Once it exists, zipping is the only operation taking both files. Text rows for given files are
  // id, title and the filled-in command, separated by two spaces.
  auto zip_only = run({"ops", "notes.xyz", "b.pdf"}, o);
  EXPECT_EQ(zip_only.out, "act.zip  Zip  pellucora-cli zip notes.xyz b.pdf\n");
}

TEST(CliListing, ToolsAsTextAndJson) {
  TempDir dir;
  auto o = with_fake_tools(dir);
  const std::string tools = (o.program.parent_path() / "tools").string();
  // An owner-executable `heif-convert` in the tools directory makes it a fourth found tool, listed
  // last.
  pellucora_testing::write_file(fs::path(tools) / "heif-convert", "#!/bin/sh\n");
  fs::permissions(fs::path(tools) / "heif-convert", fs::perms::owner_all);
  auto text = run({"tools"}, o);
  EXPECT_EQ(text.code, 0);
  // The fake FFmpeg lacks libass, so its row carries an indented note naming the command it
  // disables.
  EXPECT_EQ(text.out, "FFmpeg       " + tools +
                          "/ffmpeg\n"
                          "             no libass: cannot draw subtitles (`video subtitles`)\n"
                          "Ghostscript  " +
                          tools +
                          "/gs\n"
                          "LibreOffice  " +
                          tools +
                          "/soffice\n"
                          "heif-convert " +
                          tools +
                          "/heif-convert\n"
                          "Built in:    pictures (PNG, JPG, WebP, AVIF, GIF, BMP, TIFF, ICO), documents, spreadsheets, Word, "
                          "Excel and PowerPoint files to PDF, subtitles, PDF merge and split, archives\n");
  auto doc = run({"tools", "--json"}, o);
  // Keys come out sorted with two-space indentation, so `builtin` precedes `tools`.
  EXPECT_TRUE(doc.out.starts_with("{\n  \"builtin\": ")) << doc.out;
  auto j = json::parse(doc.out);
  // `tools` entries follow the text order: FFmpeg, Ghostscript, LibreOffice.
  EXPECT_EQ(j["tools"][0]["libass"], false);
  EXPECT_EQ(j["tools"][1]["found"], true);
  EXPECT_EQ(j["tools"][2]["used_for"], "old .doc and .ppt files, presentations to formats other than PDF");
}

TEST(CliListing, InspectKindAndSize) {
  TempDir dir;
  pellucora_testing::write_file(dir / "a.srt", "12345");
  // An empty file with an unknown extension is reported as kind `other`, 0 bytes. `info` is used
  // as a second name for `inspect`.
  pellucora_testing::write_file(dir / "b.bin", "");
  auto text = run({"info", "a.srt", "b.bin"}, in(dir));
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out, "a.srt: subtitle, 5 bytes\nb.bin: other, 0 bytes\n");
  auto doc = run({"inspect", "a.srt", "--json"}, in(dir));
  // The whole document is compared, pinning key order, indentation and the trailing newline.
  EXPECT_EQ(doc.out,
            "{\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"bytes\": 5,\n"
            "      \"file\": \"a.srt\",\n"
            "      \"kind\": \"subtitle\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // With no files, the result is an empty `files` array rather than an error.
  EXPECT_EQ(run({"inspect", "--json"}, in(dir)).out, "{\n  \"files\": []\n}\n");
}

}  // namespace

// The sound edits take videos too, and the listings offer them for videos.
TEST(CliListing, OpsOffersTheSoundEditsForAVideo) {
  TempDir dir;
  auto o = with_fake_tools(dir);
  // The content is not a real video; the listing is expected to classify it by its `.mov` name.
  pellucora_testing::write_file(dir / "talk.mov", "x");
  auto text = run({"ops", "talk.mov"}, o);
  EXPECT_EQ(text.code, 0) << text.err;
  for (const char* command :
       {"pellucora-cli audio normalize talk.mov\n", "pellucora-cli audio trim talk.mov --from T --to T\n",
        "pellucora-cli audio bitrate talk.mov --kbps 128\n", "pellucora-cli video trim talk.mov"})
    EXPECT_NE(text.out.find(command), std::string::npos) << command << " in:\n" << text.out;
  auto doc = json::parse(run({"ops", "--json"}, o).out);
  for (const auto& op : doc["operations"]) {
    // Both sound edits must accept audio and video, while the video trim accepts video alone.
    if (op["id"] == "edit.normalize" || op["id"] == "edit.fade")
      EXPECT_EQ(op["accepts"], json::array({"audio", "video"})) << op.dump();
    if (op["id"] == "edit.trim_video") EXPECT_EQ(op["accepts"], json::array({"video"})) << op.dump();
  }
}

// A video without sound is offered, and advised, only what runs on it: no
// sound edit, no taking out the sound it lacks, no sound format.
TEST(CliListing, AVideoWithoutSoundIsOfferedNothingThatNeedsSound) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  // `lavfi` `testsrc` makes a picture-only stream, so `v.mov` has no sound track.
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                          "testsrc=size=64x48:rate=5:duration=1", "-pix_fmt", "yuv420p",
                                          (dir / "v.mov").string()}),
            0);
  auto text = run({"ops", "v.mov"}, in(dir));
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("pellucora-cli video trim v.mov"), std::string::npos) << text.out;
  // "audio " with its trailing space matches any `audio` subcommand row.
  for (const char* absent : {"video mute", "Remove the sound", "audio ", "--to mp3"})
    EXPECT_EQ(text.out.find(absent), std::string::npos) << absent << " in:\n" << text.out;
  auto doc = json::parse(run({"ops", "v.mov", "--json"}, in(dir)).out);
  for (const auto& op : doc["operations"]) EXPECT_NE(op["id"], "edit.mute") << op.dump();
  // Converting to a sound format must fail with exit 1. The list of reachable formats it offers
  // must leave out `mp3`.
  auto wav = run({"convert", "v.mov", "--to", "wav"}, in(dir));
  EXPECT_EQ(wav.code, 1);
  EXPECT_NE(wav.err.find("(this one can go to: "), std::string::npos) << wav.err;
  EXPECT_EQ(wav.err.find("mp3"), std::string::npos) << wav.err;
}
