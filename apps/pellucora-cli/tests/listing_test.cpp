/*
 * Checks the listing commands, each of which builds JSON first and then renders plain text from
 * that JSON: `operations_json`/`operations_text` for what can be done with a set of files,
 * `tools_json`/`tools_text` for the external converters, and `inspection_json`/`inspection_text`
 * for file details. `shell_quote` is tested on its own because every suggested command line
 * depends on it. `all_tools` supplies a fully populated `ToolPaths` so that file-specific listings
 * are not thinned out by missing converters.
 */
#include "cli/listing.hpp"

#include <gtest/gtest.h>

#include "pellucora/engine/inspect.hpp"

namespace pellucora_cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pellucora_engine::Inspection;
using pellucora_engine::inspection_json;

// Sets all three tool paths and a capability list of encoders, muxers and filters, so rows gated
// on a tool or codec can be listed for the given files.
pellucora_tools::ToolPaths all_tools() {
  pellucora_tools::ToolPaths t;
  t.ffmpeg = "/usr/bin/ffmpeg";
  t.ghostscript = "/usr/bin/gs";
  t.libreoffice = "/usr/bin/soffice";
  t.capabilities = {"libx264", "mjpeg", "libwebp", "libaom-av1", "libvpx-vp9", "libopus", "mpeg4", "libmp3lame",
                    "muxer:avi", "wmv2", "wmav2", "muxer:asf", "libvorbis", "filter:afftdn", "filter:subtitles"};
  return t;
}

// Plain names made of letters, digits and `/-_:.` pass through unchanged; spaces, `$()`,
// backticks, backslashes and a leading dash force single quotes.
TEST(ShellQuote, QuotesAnythingAShellCouldRead) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"photo.png", "photo.png"},
      {"dir/a-b_c:1.png", "dir/a-b_c:1.png"},
      {"my photo.png", "'my photo.png'"},
      {"$(touch x).png", "'$(touch x).png'"},
      {"`id`.png", "'`id`.png'"},
      {"it's.png", "'it'\\''s.png'"},
      {"a\\b.png", "'a\\b.png'"},
      {"-rf.png", "'-rf.png'"},
  };
  // The input is streamed into the failure message so a broken case names itself.
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

// With no files and no tools, the listing holds all 80 terminal rows, has no `files` key, and the
// first row is `img.png`, unavailable because no converter is present.
TEST(Operations, WithoutFilesListsEveryTerminalRow) {
  auto listing = operations_json({}, {});
  ASSERT_EQ(listing["operations"].size(), 80u);
  EXPECT_FALSE(listing.contains("files"));
  const json& first = listing["operations"][0];
  EXPECT_EQ(first["id"], "img.png");
  EXPECT_EQ(first["name"], "Convert to PNG");
  EXPECT_EQ(first["command"], "pellucora-cli convert FILE --to png");
  EXPECT_EQ(first["accepts"], json::array({"image"}));
  EXPECT_EQ(first["available"], false);
  const std::string text = operations_text(listing);
  // The text form pads id and name into fixed-width columns and explains why a row is unavailable.
  EXPECT_NE(text.find("img.png             Convert to PNG         image  (needs a converter not found here)\n"),
            std::string::npos)
      << text.substr(0, 400);
  // The program's own jobs are available with no tools at all.
  for (const auto& op : listing["operations"]) {
    // `img.pdf` is done by built-in code, so it stays available even with an empty `ToolPaths`.
    if (op["id"] == "img.pdf") EXPECT_EQ(op["available"], true);
  }
}

TEST(Operations, ForFilesGivesCommandsWithQuotedNames) {
  auto tools = all_tools();
  // For one PNG, converting to PNG is dropped as the same format and collage is dropped because it
  // needs at least two files; commands carry the real file name.
  auto one = operations_json({"photo.png"}, tools);
  std::vector<std::string> ids;
  for (const auto& op : one["operations"]) ids.push_back(op["id"]);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "img.png"), 0) << "same format";
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "edit.collage"), 0) << "needs two files";
  for (const auto& op : one["operations"]) {
    if (op["id"] == "img.jpg") EXPECT_EQ(op["command"], "pellucora-cli convert photo.png --to jpg");
    if (op["id"] == "edit.crop") EXPECT_EQ(op["command"], "pellucora-cli image crop photo.png --area X,Y,W,H");
    if (op["id"] == "tool.rotate_cw") EXPECT_EQ(op["command"], "pellucora-cli run tool.rotate_cw photo.png");
    if (op["id"] == "edit.background") {
      EXPECT_EQ(op["command"], "pellucora-cli image frame photo.png --gradient 1");
      EXPECT_EQ(op["interactive"], false);
    }
  }
  // The second name holds shell metacharacters: commands must quote it, while the `files` array
  // keeps it raw.
  auto two = operations_json({"a.png", "$(rm -rf x).png"}, tools);
  bool collage = false, crop = false, resize = false;
  for (const auto& op : two["operations"]) {
    if (op["id"] == "edit.collage") {
      collage = true;
      EXPECT_EQ(op["command"], "pellucora-cli image collage a.png '$(rm -rf x).png'");
      EXPECT_EQ(op["files"], "two or more");
    }
    // An edit of one file runs on each file of the set: it is listed for the set.
    if (op["id"] == "edit.crop") {
      crop = true;
      EXPECT_EQ(op["command"], "pellucora-cli image crop a.png '$(rm -rf x).png' --area X,Y,W,H");
    }
    if (op["id"] == "edit.resize") resize = true;
  }
  EXPECT_TRUE(collage);
  EXPECT_TRUE(crop);
  EXPECT_TRUE(resize);
  EXPECT_EQ(two["files"], json::array({"a.png", "$(rm -rf x).png"}));

  // A file of unknown kind and a video share no operation except zipping, so exactly one row is
  // left.
  auto nothing_common = operations_json({"notes.xyz", "report.mp4"}, tools);
  ASSERT_EQ(nothing_common["operations"].size(), 1u);
  EXPECT_EQ(nothing_common["operations"][0]["command"], "pellucora-cli zip notes.xyz report.mp4");
  // An empty operations array renders as a single explanatory sentence rather than an empty
  // string.
  EXPECT_EQ(operations_text(json{{"operations", json::array()}}), "Nothing can be done with these files together.\n");
}

// Only FFmpeg is set and it has no capabilities, so it reports `libass` false; the Ghostscript
// entry has a null path and no `libass` key at all.
TEST(Tools, PlainAndJson) {
  pellucora_tools::ToolPaths t;
  t.ffmpeg = "/opt/ffmpeg";
  auto listing = tools_json(t);
  EXPECT_EQ(listing["tools"][0]["libass"], false);
  EXPECT_EQ(listing["tools"][1]["path"], nullptr);
  EXPECT_FALSE(listing["tools"][1].contains("libass"));
  EXPECT_EQ(tools_text(listing),
            "FFmpeg       /opt/ffmpeg\n"
            "             no libass: cannot draw subtitles (`video subtitles`)\n"
            "Ghostscript  not found (needed for compressing PDFs, grayscale, PDF pages to pictures or text, PDF "
            "redaction)\n"
            "LibreOffice  not found (needed for old .doc and .ppt files, presentations to formats other than PDF)\n"
            "heif-convert not found (needed for HEIC and HEIF photos)\n"
            "Built in:    pictures (PNG, JPG, WebP, AVIF, GIF, BMP, TIFF, ICO), documents, spreadsheets, Word, Excel and "
            "PowerPoint files to PDF, subtitles, PDF merge and split, archives\n");
  // WebP and AVIF pictures are the program's own work: FFmpeg is not said to be needed for them.
  EXPECT_EQ(listing["tools"][0]["used_for"], "video, sound, pictures the built-in code cannot read");
}

// The page size is a float and must reach the JSON as the same value widened to double; an unset
// duration leaves no `duration` key.
TEST(Inspect, JsonAndPlainForms) {
  Inspection in;
  in.kind = "pdf";
  in.bytes = 1200;
  in.pages = 1;
  in.page_sizes = {{595.2756f, 841.8898f}};
  // The third member marks whether a field can be edited; when false, the text form adds "(remove
  // only)".
  in.fields = {{"file/Title", "Report", true}, {"file/Producer", "x", false}};
  json entry = inspection_json(in);
  EXPECT_EQ(entry["page_sizes"][0][0].get<double>(), static_cast<double>(595.2756f));
  EXPECT_FALSE(entry.contains("duration"));
  entry["file"] = "r.pdf";
  // An entry with `error` is rendered as "name: error: message" in place of its details.
  json failed{{"error", "cannot read"}, {"file", "bad.pdf"}};
  EXPECT_EQ(inspection_text(json{{"files", {entry, failed}}}),
            "r.pdf: pdf, 1200 bytes, 1 page\n"
            "    file/Title = Report\n"
            "    file/Producer = x (remove only)\n"
            "bad.pdf: error: cannot read\n");
  // Twelve pages switches to the plural; the comparison stops at 48 characters, right after "2.",
  // so the exact formatting of the duration's decimals is not pinned.
  in.pages = 12;
  in.size = {{640, 480}};
  in.duration = 2.5;
  json more = inspection_json(in);
  more["file"] = "v.mp4";
  EXPECT_EQ(inspection_text(json{{"files", {more}}}).substr(0, 48), "v.mp4: pdf, 1200 bytes, 12 pages, 640x480 px, 2.");
}

}  // namespace
}  // namespace pellucora_cli
