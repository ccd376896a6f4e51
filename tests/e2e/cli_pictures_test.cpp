// The picture edits as a user runs them: `pellucora-cli image ...` on photos
// made by FFmpeg, judged by ffprobe's sizes and FFmpeg's reading of probe
// pixels; every message once through the command line; the MCP tool and
// `--params` giving the same bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli_support.hpp"

namespace {

using namespace cli_test;
using pellucora_testing::TempDir;
using json = nlohmann::json;

bool ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  return pellucora_testing::run_quiet(argv) == 0;
}

// Red on the left half, blue on the right.
bool make_halves(const fs::path& out, int w, int h, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"-f", "lavfi", "-i", fmt::format("color=red:s={}x{},format=rgb24", w / 2, h), "-f", "lavfi", "-i",
                                fmt::format("color=blue:s={}x{},format=rgb24", w - w / 2, h), "-filter_complex", "hstack",
                                "-frames:v", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(out.string());
  return ffmpeg(args);
}

std::string probe_size(const fs::path& p) {
  Options o;
  o.program = pellucora_testing::find_program("ffprobe");
  auto r = run({"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                p.string()},
               o);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

std::array<int, 4> pixel(const fs::path& p, int x, int y) {
  Options o;
  o.program = pellucora_testing::find_program("ffmpeg");
  auto r = run({"-v", "error", "-i", p.string(), "-vf", fmt::format("crop=1:1:{}:{}", x, y), "-frames:v", "1", "-f",
                "rawvideo", "-pix_fmt", "rgba", "-"},
               o);
  if (r.out.size() < 4) return {-1, -1, -1, -1};
  return {static_cast<std::uint8_t>(r.out[0]), static_cast<std::uint8_t>(r.out[1]),
          static_cast<std::uint8_t>(r.out[2]), static_cast<std::uint8_t>(r.out[3])};
}

bool near(std::array<int, 4> a, std::array<int, 4> b, int tolerance = 12) {
  for (int i = 0; i < 4; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

constexpr std::array<int, 4> kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255}, kBlack{0, 0, 0, 255};

class CliPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pellucora_testing::find_program("ffmpeg").empty() || pellucora_testing::find_program("ffprobe").empty())
      GTEST_SKIP() << "SKIPPED: FFmpeg and ffprobe are needed to make and judge the photos";
    ASSERT_TRUE(make_halves(dir / "p.png", 400, 300));
  }
  Result pellucora(std::vector<std::string> args) { return run(args, in(dir)); }
  TempDir dir;
};

TEST_F(CliPictures, EveryEditWritesItsResultUnderItsSuffix) {
  ASSERT_TRUE(make_halves(dir / "big.jpg", 4000, 3000, {"-q:v", "3"}));
  ASSERT_TRUE(make_halves(dir / "strip.png", 1000, 1));
  ASSERT_TRUE(make_halves(dir / "w.webp", 200, 100));
  ASSERT_TRUE(make_halves(dir / "deep.tif", 64, 32, {"-pix_fmt", "rgb48le"}));
  pellucora_testing::write_file(dir / "marks.json",
                                R"({"marks": [{"shape": "rectangle", "a": [20, 20], "b": [180, 120], "color": "#000000",
                                    "width": 10}]})");
  struct Case {
    std::vector<std::string> args;
    std::string made, size;
    int x, y;
    std::array<int, 4> colour;
  } cases[] = {
      {{"image", "crop", "p.png", "--area", "150,0,100,50"}, "p (cropped).png", "100,50", 90, 10, kBlue},
      {{"image", "crop", "p.png", "--area", "0,0,300,400", "--turn", "90"}, "p (cropped) 2.png", "300,400", 10, 10, kRed},
      {{"image", "crop", "p.png", "--area", "0,0,100,100", "--size", "1080x1350"}, "p (cropped) 3.png", "1080,1350", 540,
       675, kRed},
      {{"image", "resize", "big.jpg", "--width", "1000"}, "big (resized).jpg", "1000,750", 900, 700, kBlue},
      {{"image", "resize", "strip.png", "--width", "100"}, "strip (resized).png", "100,1", 5, 0, kRed},
      {{"picture", "resize", "w.webp", "--percent", "50"}, "w (resized).webp", "100,50", 90, 40, kBlue},
      {{"image", "crop", "deep.tif", "--area", "0,0,32,32"}, "deep (cropped).tif", "32,32", 5, 5, kRed},
      {{"image", "adjust", "p.png", "--saturation", "-100"}, "p (edited).png", "400,300", 10, 10, {54, 54, 54, 255}},
      {{"image", "frame", "p.png", "--color", "#000000", "--padding", "10", "--shadow", "0"}, "p (background).png",
       "480,380", 5, 5, kBlack},
      {{"image", "redact", "p.png", "--area", "0,0,50,50"}, "p (redacted).png", "400,300", 10, 10, kBlack},
      {{"image", "annotate", "p.png", "--params", "marks.json"}, "p (annotated).png", "400,300", 20, 60, kBlack},
      {{"image", "collage", "p.png", "strip.png", "--width", "512", "--spacing", "0"}, "p (collage).jpg", "512,512", 10,
       10, kRed},
  };
  for (const auto& c : cases) {
    auto r = pellucora(c.args);
    ASSERT_EQ(r.code, 0) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, c.made + "\n");
    EXPECT_EQ(probe_size(dir / c.made), c.size) << c.made;
    EXPECT_TRUE(near(pixel(dir / c.made, c.x, c.y), c.colour, c.made.ends_with(".jpg") ? 24 : 12)) << c.made;
  }
  // The inputs are untouched and no temporary file is left.
  for (const auto& name : pellucora_testing::names_in(dir.path())) EXPECT_FALSE(name.starts_with(".pellucora-")) << name;
}

TEST_F(CliPictures, EveryMessageReachesTheCommandLine) {
  pellucora_testing::write_file(dir / "notes.txt", "text");
  pellucora_testing::write_file(dir / "none.json", R"({"marks": []})");
  pellucora_testing::write_file(dir / "no-areas.json", R"({"areas": []})");
  pellucora_testing::write_file(dir / "thin.json", R"({"marks": [{"shape": "arrow", "from": [0, 0], "to": [9, 9], "width": 0}]})");
  pellucora_testing::write_file(dir / "free.json",
                                R"({"areas": [{"x": 1, "y": 1, "w": 5, "h": 5, "outline": "free", "points": [[0, 0], [1, 1]]}]})");
  pellucora_testing::write_file(dir / "gone.json",
                                R"({"marks": [{"shape": "picture", "a": [0, 0], "b": [9, 9], "path": "gone.png"}]})");
  fs::create_directory(dir / "folder.png");
  ASSERT_TRUE(make_halves(dir / "wide.png", 2000, 10));
  fs::copy_file(dir / "p.png", dir / "q.png");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"image", "crop", "p.png", "--area", "0,0,301,10", "--turn", "90"},
       "`area`: must fit in the 300x400 picture (after the turn)"},
      {{"image", "crop", "p.png", "--area", "0,0,10,10", "--turn", "45"}, "`turn`: 45: use 0, 90, 180 or 270"},
      {{"image", "crop", "p.png", "--area", "0,0,0,0"}, "`area`: give a width and height above 0"},
      {{"image", "crop", "p.png", "--area", "10,10,0,50"}, "`area`: give a width and height above 0"},
      {{"image", "crop", "p.png", "--area", "0,0,10,10", "--size", "0x10"}, "`size`: use 1 to 16384 pixels each way"},
      {{"image", "resize", "p.png", "--percent", "1000", "--width", "5"},
       "`percent`: give `percent`, or `width` and `height`"},
      {{"image", "resize", "p.png", "--percent", "0.5"}, "`percent`: 0.5: use 1 to 1000"},
      {{"image", "resize", "wide.png", "--percent", "1000"}, "`height`: the result would pass 16384 pixels"},
      {{"image", "resize", "p.png", "--width", "0"}, "`width`: 0: use 1 to 16384 pixels"},
      {{"image", "resize", "p.png"}, "`image resize` needs `--width`, `--height` or `--percent`"},
      {{"image", "redact", "p.png"}, "`image redact` needs `--area X,Y,W,H` (see `pellucora-cli help image`)"},
      {{"image", "redact", "p.png", "--params", "no-areas.json"}, "`image redact` needs `areas` in these parameters"},
      {{"image", "redact", "p.png", "--area", "400,0,5,5"}, "`areas`: each area must start in the 400x300 picture"},
      {{"image", "redact", "p.png", "--area", "72,72,0,0"}, "`areas`: give a width and height above 0"},
      {{"image", "redact", "p.png", "--area", "0,0,5,5", "--color", "#fff"},
       "`color`: `#fff` is not a colour: write #rrggbb"},
      {{"image", "redact", "p.png", "--params", "free.json"}, "`areas`: a free outline needs 3 points or more"},
      {{"image", "annotate", "p.png", "--params", "none.json"}, "`image annotate` needs `marks` in these parameters"},
      {{"image", "annotate", "p.png", "--params", "thin.json"}, "`width`: 0: use more than 0, up to 500 pixels"},
      {{"image", "adjust", "p.png", "--exposure", "3.5"}, "`exposure`: 3.5: use -3 to 3"},
      {{"image", "adjust", "p.png", "--grain", "-1"}, "`grain`: -1: use 0 to 100"},
      {{"image", "frame", "p.png", "--gradient", "0"}, "`gradient`: 0: use 1 to 9"},
      {{"image", "frame", "p.png", "--gradient", "2", "--color", "#ffffff"},
       "`gradient`: give one of `gradient`, `color` or `image`"},
      {{"image", "frame", "p.png", "--padding", "60"}, "`padding`: 60: use 0 to 50 (percent of the longer side)"},
      {{"image", "frame", "p.png", "--ratio", "4x5"}, "`ratio`: `4x5` is not a shape: write width:height, e.g. 4:5"},
      {{"image", "frame", "p.png", "--image", "folder.png"}, "is not a regular file"},
      {{"image", "collage", "p.png", "q.png", "--width", "100"}, "`width`: 100: use 256 to 8192 pixels"},
      {{"image", "collage", "p.png", "q.png", "--columns", "11"}, "`columns`: 11: use 1 to 10"},
      {{"image", "collage", "p.png", "q.png", "--background", "grey"},
       "`background`: `grey` is not a colour: write #rrggbb"},
      {{"image", "collage", "p.png"}, "image collage needs two or more files"},
      {{"image", "crop", "notes.txt", "--area", "0,0,1,1"}, "notes.txt: image crop works on picture files"},
  };
  for (const auto& c : cases) {
    auto r = pellucora(c.args);
    EXPECT_NE(r.code, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
  }
  // A placed picture that is missing fails in the codec's words, naming the file.
  auto r = pellucora({"image", "annotate", "p.png", "--params", "gone.json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("gone.png"), std::string::npos) << r.err;
  // Nothing was written by any failed edit.
  for (const auto& name : pellucora_testing::names_in(dir.path()))
    EXPECT_EQ(name.find(" ("), std::string::npos) << name;
}

// Names as a shell reads them back: a line break or bytes that are not UTF-8
// come escaped, one path a line; a stem that is not UTF-8 keeps its bytes; an
// input that is not a regular file says so, naming it once.
TEST_F(CliPictures, NamesArePrintedSoAShellReadsThemBack) {
  fs::create_directories(dir / "nl");
  fs::copy_file(dir / "p.png", dir / "nl" / "a\nb.png");
  auto r = pellucora({"convert", "nl/a\nb.png", "--to", "jpg"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "$'nl/a\\nb.jpg'\n");
  EXPECT_NE(r.err.find("[1/1] $'nl/a\\nb.png' -> $'nl/a\\nb.jpg'\n"), std::string::npos) << r.err;
  EXPECT_EQ(probe_size(dir / "nl" / "a\nb.jpg"), "400,300");

  fs::create_directories(dir / "r");
  fs::copy_file(dir / "p.png", dir / "r" / "x\xff.png");
  r = pellucora({"convert", "-r", "r", "--to", "jpg"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "$'r/x\\xff.jpg'\n");
  EXPECT_TRUE(fs::exists(dir / "r" / "x\xff.jpg"));

  ASSERT_EQ(::mkfifo((dir / "ff.jpg").c_str(), 0600), 0);
  r = pellucora({"image", "resize", "ff.jpg", "--width", "10"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("[1/1] ff.jpg: not a regular file\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ff.jpg: ff.jpg"), std::string::npos) << r.err;
}

TEST_F(CliPictures, FfmpegOpensPicturesTheCodecCannot) {
  // An AVIF (no built-in decoder), a TGA backdrop and a video's first frame as backdrop.
  if (!ffmpeg({"-f", "lavfi", "-i", "color=red:s=64x48", "-frames:v", "1", "-c:v", "libaom-av1", "-still-picture", "1",
               (dir / "a.avif").string()}))
    GTEST_SKIP() << "SKIPPED: this FFmpeg cannot write AVIF";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "color=blue:s=40x30", "-frames:v", "1", (dir / "back.tga").string()}));
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "color=blue:s=64x48:d=0.5", "-c:v", "mpeg4", (dir / "clip.mp4").string()}));
  auto r = pellucora({"image", "crop", "a.avif", "--area", "0,0,32,24"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "a (cropped).png\n");
  EXPECT_EQ(probe_size(dir / "a (cropped).png"), "32,24");
  EXPECT_TRUE(near(pixel(dir / "a (cropped).png", 10, 10), kRed, 30));
  for (const char* backdrop : {"back.tga", "clip.mp4"}) {
    r = pellucora({"image", "frame", "p.png", "--image", backdrop, "--blur", "0", "--padding", "10", "--shadow", "0"});
    ASSERT_EQ(r.code, 0) << backdrop << ": " << r.err;
    const fs::path made = dir / r.out.substr(0, r.out.size() - 1);
    EXPECT_TRUE(near(pixel(made, 3, 3), kBlue, 30)) << backdrop;
  }
  // A FIFO named as the backdrop is refused, never opened (it would block).
  ASSERT_EQ(::mkfifo((dir / "pipe.tga").c_str(), 0600), 0);
  r = pellucora({"image", "frame", "p.png", "--image", "pipe.tga"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
}

TEST_F(CliPictures, ParamsFileAndMcpToolMakeTheSameBytes) {
  const json params = {{"areas", json::array({{{"x", 10}, {"y", 20}, {"w", 200}, {"h", 100}, {"outline", "ellipse"}}})},
                       {"color", "#112233"}};
  pellucora_testing::write_file(dir / "edit.json", params.dump());
  auto r = pellucora({"image", "redact", "p.png", "--params", "edit.json", "-o", "cli"});
  ASSERT_EQ(r.code, 0) << r.err;

  json arguments = params;
  arguments["files"] = json::array({(dir / "p.png").string()});
  arguments["output_dir"] = (dir / "mcp").string();
  const std::string input =
      json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
           {"params", {{"protocolVersion", "2024-11-05"}, {"capabilities", json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}
          .dump() + "\n" + json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump() + "\n" +
      json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", {{"name", "image_redact"}, {"arguments", arguments}}}}
          .dump() + "\n";
  pellucora_testing::write_file(dir / "requests.jsonl", input);
  auto o = in(dir);
  o.program = "/bin/sh";
  r = run({"-c", std::string("exec \"") + PELLUCORA_CLI + "\" mcp < requests.jsonl"}, o);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_NE(r.out.find("p (redacted).png"), std::string::npos) << r.out;
  ASSERT_TRUE(fs::exists(dir / "mcp" / "p (redacted).png")) << r.out;
  EXPECT_EQ(file_text(dir / "cli" / "p (redacted).png"), file_text(dir / "mcp" / "p (redacted).png"));
  EXPECT_TRUE(near(pixel(dir / "mcp" / "p (redacted).png", 110, 70), {0x11, 0x22, 0x33, 255}, 0));
}

TEST_F(CliPictures, RunPointsAnEditToItsOwnCommand) {
  // `run` takes no edit parameters: an edit's id points to the command that does.
  auto r = pellucora({"run", "edit.crop", "p.png"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "pellucora-cli: `edit.crop` takes parameters: pellucora-cli image crop FILE ... (see `pellucora-cli help "
            "image`)\n");
  r = pellucora({"run", "edit.crop", "p.png", "--area", "10,20,200,100"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "pellucora-cli: unknown option `--area`; see `pellucora-cli --help`\n");
  EXPECT_FALSE(fs::exists(dir / "p (cropped).png"));
}

// The JPEG with an EXIF block holding the Orientation value, put right after its start marker.
std::string with_exif_orientation(const std::string& jpeg, unsigned value) {
  const std::string tiff = std::string("MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01", 18) +
                           static_cast<char>(0) + static_cast<char>(value) + std::string(6, '\0');
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  const std::size_t n = body.size() + 2;
  return jpeg.substr(0, 2) + "\xFF\xE1" + static_cast<char>(n >> 8) + static_cast<char>(n & 0xFF) + body +
         jpeg.substr(2);
}

TEST_F(CliPictures, JpegCropReadsOnlyItsBoxAndMakesTheSameBytesAsAWholeDecode) {
  // A turned photo (EXIF orientation 6) in 4:2:0, and the same pixels decoded
  // whole into a PNG named .jpg, which the crop has to open whole.
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=328x200", "-frames:v", "1", "-pix_fmt", "yuvj420p", "-q:v",
                      "4", (dir / "plain.jpg").string()}));
  pellucora_testing::write_file(dir / "turned.jpg", with_exif_orientation(file_text(dir / "plain.jpg"), 6));
  auto r = pellucora({"convert", "turned.jpg", "--to", "png"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(probe_size(dir / "turned.png"), "200,328");
  fs::rename(dir / "turned.png", dir / "whole.jpg");
  const std::vector<std::vector<std::string>> options = {
      {"--area", "13,27,101,77"},
      {"--area", "0,0,200,328"},
      {"--area", "150,5,50,40", "--flip-v"},
      {"--area", "40,3,160,90", "--turn", "90", "--flip-h"},
      {"--area", "7,7,33,1", "--turn", "270", "--flip-h", "--flip-v"},
      {"--area", "0,300,200,28", "--turn", "180", "--size", "64x64"},
  };
  for (const auto& o : options) {
    std::vector<std::string> box{"image", "crop", "turned.jpg", "-o", "box"}, whole{"image", "crop", "whole.jpg", "-o", "whole"};
    box.insert(box.end(), o.begin(), o.end());
    whole.insert(whole.end(), o.begin(), o.end());
    auto a = pellucora(box), b = pellucora(whole);
    ASSERT_EQ(a.code, 0) << o[1] << ": " << a.err;
    ASSERT_EQ(b.code, 0) << o[1] << ": " << b.err;
    const std::string made = file_text(dir / fs::path(a.out.substr(0, a.out.size() - 1)));
    EXPECT_FALSE(made.empty());
    EXPECT_EQ(made, file_text(dir / fs::path(b.out.substr(0, b.out.size() - 1)))) << o[1];
  }
  // The checks and their messages are those of the whole road.
  r = pellucora({"image", "crop", "turned.jpg", "--area", "0,0,201,10"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("must fit in the 200x328 picture (after the turn)"), std::string::npos) << r.err;
  r = pellucora({"image", "crop", "turned.jpg", "--area", "0,0,10,10", "--turn", "45"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("45: use 0, 90, 180 or 270"), std::string::npos) << r.err;
}

// An animation of 16-bit samples whose default picture (red) is no frame: an
// opaque black frame of 100 ms, then half-transparent blue laid over it for
// a second, as Pillow's APNG test file is made. `form`: "plain", "interlaced"
// (Adam7, every pass of every frame), "cut" (the last frame's data ends early)
// or "no-data" (at 8 bits, the first frame has no data chunk at all, as
// Pillow's chunk_no_fdat.png) or "profiled" (with the ICC profile in the file
// `profile` as its iCCP chunk).
void write_deep_animation(const fs::path& out, const char* form = "plain", const fs::path& profile = {}) {
  const std::string script = R"(import struct, sys, zlib
form = sys.argv[2]
def chunk(t, d): return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
w, h = 32, 16
depth = 8 if form == "no-data" else 16
passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
sizes = [((w - x + dx - 1) // dx, (h - y + dy - 1) // dy) for x, y, dx, dy in passes] if form == "interlaced" else [(w, h)]
def pixel(rgba): return struct.pack(">4H", *rgba) if depth == 16 else bytes(v >> 8 for v in rgba)
def data(rgba): return zlib.compress(b"".join((b"\0" + pixel(rgba) * pw) * ph for pw, ph in sizes if pw and ph))
def control(seq, num): return chunk(b"fcTL", struct.pack(">IIIIIHHBB", seq, w, h, 0, 0, num, 100, 0, 1))
last = data((0, 0, 65535, 32768))
if form == "cut": last = last[: len(last) // 3]
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, 6, 0, 0, 1 if form == "interlaced" else 0))
if form == "profiled": png += chunk(b"iCCP", b"icc\0\0" + zlib.compress(open(sys.argv[3], "rb").read()))
png += chunk(b"acTL", struct.pack(">II", 2, 0)) + chunk(b"IDAT", data((65535, 0, 0, 65535))) + control(0, 10)
if form != "no-data": png += chunk(b"fdAT", struct.pack(">I", 1) + data((0, 0, 0, 65535)))
png += control(2, 100) + chunk(b"fdAT", struct.pack(">I", 3) + last) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png))";
  ASSERT_EQ(pellucora_testing::run_quiet({"python3", "-c", script, out.string(), form, profile.string()}), 0);
}

// Each frame of an animation as ImageMagick shows it (coalesced): its delay in
// hundredths and the colour of its middle pixel.
std::vector<std::pair<int, std::array<int, 4>>> frames(const fs::path& p) {
  Options o;
  o.program = pellucora_testing::find_program("convert");
  auto r = run({p.string(), "-coalesce", "-format",
                "%T %[fx:int(255*p{8,8}.r+.5)] %[fx:int(255*p{8,8}.g+.5)] "
                "%[fx:int(255*p{8,8}.b+.5)] %[fx:int(255*p{8,8}.a+.5)]\n",
                "info:"},
               o);
  std::vector<std::pair<int, std::array<int, 4>>> out;
  std::istringstream lines(r.out);
  int delay = 0;
  std::array<int, 4> c{};
  while (lines >> delay >> c[0] >> c[1] >> c[2] >> c[3]) out.push_back({delay, c});
  return out;
}

// FFmpeg writes animations to WebP: a 16-bit animated PNG keeps its frames
// (FFmpeg alone drops those it cannot blend and left one black frame), and
// every frame of a GIF keeps its time, the last one too.
TEST_F(CliPictures, AnimationsKeepTheirFramesAndTimesInWebp) {
  if (pellucora_testing::find_program("convert").empty() || pellucora_testing::find_program("python3").empty())
    GTEST_SKIP() << "SKIPPED: ImageMagick and python3 are needed to make and judge the animations";
  write_deep_animation(dir / "deep.png");
  write_deep_animation(dir / "deep-interlaced.png", "interlaced");
  // The same bytes under the animation's own extension.
  fs::copy_file(dir / "deep.png", dir / "named.apng");
  Options o;
  o.program = pellucora_testing::find_program("convert");
  ASSERT_EQ(run({"-delay", "20", "-size", "32x16", "xc:red", "-delay", "50", "xc:lime", "-delay", "130", "xc:blue",
                 "-loop", "0", (dir / "times.gif").string()},
                o)
                .code,
            0);
  const std::array<int, 4> kDarkBlue{0, 0, 128, 255}, kLime{0, 255, 0, 255};
  struct Case {
    const char* input;
    const char* output;
    std::vector<std::pair<int, std::array<int, 4>>> expected;
  };
  const std::vector<Case> cases = {
      {"deep.png", "deep.webp", {{10, kBlack}, {100, kDarkBlue}}},
      {"deep-interlaced.png", "deep-interlaced.webp", {{10, kBlack}, {100, kDarkBlue}}},
      {"named.apng", "named.webp", {{10, kBlack}, {100, kDarkBlue}}},
      {"times.gif", "times.webp", {{20, kRed}, {50, kLime}, {130, kBlue}}},
  };
  for (const Case& c : cases) {
    auto r = pellucora({"convert", c.input, "--to", "webp"});
    ASSERT_EQ(r.code, 0) << c.input << ": " << r.err;
    const auto got = frames(dir / c.output);
    EXPECT_EQ(got.size(), c.expected.size()) << c.input;
    if (got.size() != c.expected.size()) continue;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.expected[i].first) << c.input << " frame " << i;
      EXPECT_TRUE(near(got[i].second, c.expected[i].second))
          << c.input << " frame " << i << ": " << got[i].second[0] << "," << got[i].second[1] << "," << got[i].second[2]
          << "," << got[i].second[3];
    }
  }
}

// FFmpeg drops an animated PNG's colour profile on the way to WebP and keeps the samples as
// they are: the WebP carries the profile (exiftool reads it back byte for byte), so viewers
// show the colours the PNG's profile gives.
TEST_F(CliPictures, AnAnimationKeepsItsColourProfileInWebp) {
  const fs::path adobe = "/usr/share/color/icc/ghostscript/a98.icc";
  if (pellucora_testing::find_program("exiftool").empty() || pellucora_testing::find_program("python3").empty() ||
      pellucora_testing::find_program("convert").empty() || !fs::exists(adobe))
    GTEST_SKIP() << "SKIPPED: exiftool, ImageMagick, python3 and Ghostscript's profiles are needed";
  write_deep_animation(dir / "wide.apng", "profiled", adobe);
  auto r = pellucora({"convert", "wide.apng", "--to", "webp"});
  ASSERT_EQ(r.code, 0) << r.err;
  Options o;
  o.program = pellucora_testing::find_program("exiftool");
  auto profile = run({"-b", "-ICC_Profile", (dir / "wide.webp").string()}, o);
  ASSERT_EQ(profile.code, 0);
  EXPECT_TRUE(profile.out == pellucora_testing::read_file(adobe)) << "the profile, byte for byte";
  // Still the same two frames, with their times.
  const auto got = frames(dir / "wide.webp");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 10);
  EXPECT_EQ(got[1].first, 100);
}

// An animated PNG of three 8-bit frames (red, lime, blue; 200 ms each) with 2 KiB or more before
// its animation chunk: `form` "text" (a text chunk of 2,100 bytes) or "profile" (the RGB profile
// in the file `profile`, as its iCCP chunk).
void write_late_animation(const fs::path& out, const char* form, const fs::path& profile = {}) {
  const std::string script = R"(import struct, sys, zlib
def chunk(t, d): return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
w, h = 32, 16
def data(rgba): return zlib.compress((b"\0" + bytes(rgba) * w) * h)
def control(seq): return chunk(b"fcTL", struct.pack(">IIIIIHHBB", seq, w, h, 0, 0, 20, 100, 0, 0))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
if sys.argv[2] == "text": png += chunk(b"tEXt", b"Comment\0" + b"x" * 2100)
else: png += chunk(b"iCCP", b"icc\0\0" + zlib.compress(open(sys.argv[3], "rb").read()))
png += chunk(b"acTL", struct.pack(">II", 3, 0)) + control(0) + chunk(b"IDAT", data((255, 0, 0, 255)))
png += control(1) + chunk(b"fdAT", struct.pack(">I", 2) + data((0, 255, 0, 255)))
png += control(3) + chunk(b"fdAT", struct.pack(">I", 4) + data((0, 0, 255, 255))) + chunk(b"IEND", b"")
assert png.index(b"acTL") > 2048
open(sys.argv[1], "wb").write(png))";
  ASSERT_EQ(pellucora_testing::run_quiet({"python3", "-c", script, out.string(), form, profile.string()}), 0);
}

// The frames ffprobe counts in a file, reading it as FFmpeg guesses its format, or as `format`.
std::string probe_frames(const fs::path& p, const std::string& format = {}) {
  Options o;
  o.program = pellucora_testing::find_program("ffprobe");
  std::vector<std::string> args{"-v", "error"};
  if (!format.empty()) args.insert(args.end(), {"-f", format});
  args.insert(args.end(), {"-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames", "-of",
                           "csv=p=0", p.string()});
  auto r = run(args, o);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

// FFmpeg guesses a format from a file's first 2 KiB and reads an animated PNG whose animation
// chunk lies further (after the common sRGB profile, or a long text) as one still PNG. Told it
// is an animation, it writes every frame: the WebP holds all three (webpmux and ImageMagick
// count them), each with its colour and time, and keeps the PNG's profile.
TEST_F(CliPictures, AnAnimationWhoseAnimationChunkComesLateKeepsEveryFrame) {
  const fs::path srgb = "/usr/share/color/icc/ghostscript/srgb.icc";
  for (const char* program : {"python3", "webpmux", "exiftool", "convert"})
    if (pellucora_testing::find_program(program).empty()) GTEST_SKIP() << "SKIPPED: " << program << " is needed";
  if (!fs::exists(srgb)) GTEST_SKIP() << "SKIPPED: Ghostscript's sRGB profile is needed";
  write_late_animation(dir / "text.png", "text");
  write_late_animation(dir / "profiled.png", "profile", srgb);
  for (const char* name : {"text", "profiled"}) {
    SCOPED_TRACE(name);
    const fs::path png = dir / (std::string(name) + ".png");
    // The fault this guards against: FFmpeg's own guess reads one frame.
    EXPECT_EQ(probe_frames(png), "1");
    EXPECT_EQ(probe_frames(png, "apng"), "3");
    auto r = pellucora({"convert", png.filename().string(), "--to", "webp"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto got = frames(dir / (std::string(name) + ".webp"));
    ASSERT_EQ(got.size(), 3u);
    const std::array<int, 4> colours[] = {kRed, {0, 255, 0, 255}, kBlue};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].first, 20) << "frame " << i;
      EXPECT_TRUE(near(got[i].second, colours[i])) << "frame " << i;
    }
    Options o;
    o.program = pellucora_testing::find_program("webpmux");
    auto info = run({"-info", (dir / (std::string(name) + ".webp")).string()}, o);
    EXPECT_NE(info.out.find("Number of frames: 3"), std::string::npos) << info.out;
  }
  Options o;
  o.program = pellucora_testing::find_program("exiftool");
  auto profile = run({"-b", "-ICC_Profile", (dir / "profiled.webp").string()}, o);
  ASSERT_EQ(profile.code, 0);
  EXPECT_TRUE(profile.out == pellucora_testing::read_file(srgb)) << "the profile, byte for byte";
}

// An animation whose frame lacks its data, or whose data ends early, is refused at once with
// the reason, and FFmpeg never sees it (it stops with a message that names nothing, or, at 16
// bits, waits for ever); nothing is left behind.
TEST_F(CliPictures, DamagedAnimationsAreRefusedWithTheReason) {
  if (pellucora_testing::find_program("python3").empty()) GTEST_SKIP() << "SKIPPED: python3 makes the animations";
  write_deep_animation(dir / "cut.png", "cut");
  write_deep_animation(dir / "no-data.png", "no-data");
  const std::pair<const char*, const char*> cases[] = {
      {"cut.png", "the animation is damaged: the picture data of frame 2 is cut short"},
      {"no-data.png", "the animation is damaged: frame 1 has no picture data"},
  };
  for (const auto& [input, message] : cases) {
    auto r = pellucora({"convert", input, "--to", "webp"});
    EXPECT_EQ(r.code, 1) << input << ": " << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << input << ": " << r.err;
  }
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string n = entry.path().filename().string();
    EXPECT_FALSE(n.ends_with(".webp") || n.starts_with(".pellucora")) << n;
  }
}

// How many bytes the process has read so far.
std::uint64_t bytes_read(pid_t pid) {
  std::istringstream io(pellucora_testing::read_proc_file("/proc/" + std::to_string(pid) + "/io"));
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// One Ctrl+C while a collage of large photos is made stops it at once: exit
// 130, no collage kept, nothing said made.
TEST_F(CliPictures, CtrlCDuringACollageStopsItAndKeepsNothing) {
  ASSERT_TRUE(ffmpeg(
      {"-f", "lavfi", "-i", "testsrc2=size=4000x3000", "-frames:v", "1", "-q:v", "2", (dir / "big0.jpg").string()}));
  std::vector<std::string> args{"image", "collage"};
  for (int i = 0; i < 8; ++i) {
    const fs::path name = fmt::format("big{}.jpg", i);
    if (i > 0) fs::copy_file(dir / "big0.jpg", dir / name);
    args.push_back(name.string());
  }
  args.insert(args.end(), {"--width", "4096", "--columns", "4"});
  const std::uint64_t photo = fs::file_size(dir / "big0.jpg");
  Options o = in(dir);
  o.while_running = [&](pid_t pid) {
    // Two photos read whole: the collage is under way.
    ASSERT_TRUE(pellucora_testing::eventually([&] { return bytes_read(pid) > 2 * photo; }, std::chrono::minutes(1)));
    ::kill(pid, SIGINT);
  };
  auto r = run(args, o);
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_EQ(r.out, "") << "nothing is said made";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"big0.jpg", "big1.jpg", "big2.jpg", "big3.jpg", "big4.jpg", "big5.jpg",
                                            "big6.jpg", "big7.jpg", "data", "p.png"}));
}

}  // namespace
