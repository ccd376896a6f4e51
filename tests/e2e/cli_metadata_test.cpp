// inspect, strip and metadata as a user runs them.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <set>

#include "cli_support.hpp"
#include "pellucora/testing/pdf_builder.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::in;
using cli_test::run;
using nlohmann::json;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

// The exit code of a program run with its output discarded; 0 means it succeeded.
int quiet(const std::vector<std::string>& argv) { return pellucora_testing::run_quiet(argv); }

// A PNG header claiming 40,000 x 40,000 pixels, with data nobody could decode.
std::string huge_png() {
  std::string ihdr("\0\0\0\x0dIHDR\0\0\x9c\x40\0\0\x9c\x40\x08\x02\0\0\0CRC!", 25);
  std::string idat("\0\0\0\x04IDAT\x01\x02\x03\x04CRC!", 16);
  std::string iend("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  // Each piece is built with an explicit length because the bytes hold NULs, where a plain
  // C-string constructor would stop. 8 + 25 + 16 + 12 gives the 61 bytes inspect reports for
  // big.png.
  return std::string("\x89PNG\r\n\x1a\n", 8) + ihdr + idat + iend;
}

bool make_tagged_photo(const fs::path& file) {
  // ffmpeg first writes a 160x120 JPEG, then exiftool tags it in place; && skips the tagging if no
  // picture was made. `-Orientation#=6` writes the raw number, which inspect shows as row 0 at
  // right and column 0 at top.
  return quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120", "-frames:v", "1", file.string()}) == 0 &&
         quiet({"exiftool", "-q", "-overwrite_original", "-Make=Canon", "-Model=EOS", "-Orientation#=6",
                "-GPSLatitude=10", "-GPSLatitudeRef=N", "-Artist=Jane", "-XMP-dc:Title=Hi", "-Comment=c",
                file.string()}) == 0;
}

// What a program prints on its standard output.
std::string output_of(const std::vector<std::string>& argv, const TempDir& dir) {
  // Every call writes to the same file in `dir`, so each read sees only the latest program's
  // output.
  const fs::path file = dir / "program-output.txt";
  pellucora_testing::run_to_file(argv, file);
  return pellucora_testing::read_file(file);
}

std::string jpeg_segment(std::uint8_t marker, const std::string& contents) {
  // A JPEG segment's length is stored big-endian and counts its own two bytes but not the marker:
  // 10 bytes of contents give length 12, written 00 0C.
  const std::size_t length = contents.size() + 2;
  return std::string{'\xFF', char(marker), char(length >> 8), char(length & 0xff)} + contents;
}

// Big-endian, most significant byte first: be32(8) gives the bytes 00 00 00 08.
std::string be32(std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// The bytes from a JPEG's first scan header after `after` on (past an EXIF thumbnail's).
std::string from_scan(const std::string& jpeg, std::string_view after = "\xFF\xD8") {
  // If `after` is missing, the inner find yields npos and the outer find from npos fails too.
  // std::min then clamps to size(), giving an empty string instead of throwing; the same happens
  // when no scan marker follows.
  return jpeg.substr(std::min(jpeg.find("\xFF\xDA", jpeg.find(after)), jpeg.size()));
}

// The MCP server's answers to tool calls on one file, by call id (the first call is 2).
std::map<int, json> mcp_calls(const TempDir& dir, const fs::path& file,
                              const std::vector<std::pair<std::string, json>>& calls) {
  // The initialize request takes id 1, and the initialized notification has no id and gets no
  // answer, so the calls count up from 2.
  std::string input = json{{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "initialize"},
                           {"params",
                            {{"protocolVersion", "2024-11-05"},
                             {"capabilities", json::object()},
                             {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}
                          .dump() +
                      "\n" + json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump() + "\n";
  int id = 2;
  // Each pair is taken by value, so setting `files` on the copy leaves the caller's list untouched
  // and overrides any `files` it held.
  for (auto [tool, args] : calls) {
    args["files"] = json::array({file.string()});
    input += json{{"jsonrpc", "2.0"},
                  {"id", id++},
                  {"method", "tools/call"},
                  {"params", {{"name", tool}, {"arguments", args}}}}
                 .dump() +
             "\n";
  }
  // The requests go to a file in `dir`, which the shell feeds to the server by redirection.
  pellucora_testing::write_file(dir / "requests.jsonl", input);
  auto o = in(dir);
  o.program = "/bin/sh";
  // exec makes the server's exit code the shell's own.
  auto r = run({"-c", std::string("exec \"") + PELLUCORA_CLI + "\" mcp < requests.jsonl"}, o);
  EXPECT_EQ(r.code, 0) << r.err;
  std::map<int, json> answers = cli_test::mcp_answers_by_id(r.out);
  // One answer for each call plus the initialize answer. This is checked without stopping, so the
  // caller still gets the map.
  EXPECT_EQ(answers.size(), calls.size() + 1) << r.out;
  return answers;
}

}  // namespace

TEST(CliMetadata, InspectPrintsWhatEachKindOfFileTells) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  // This text is 26 bytes, the count inspect must report: four signature bytes and 22 of text.
  write_file(dir / "notes.docx", "PK\x03\x04 not really a document");
  // Only a header: inspect must report 40000x40000 from it without decoding any pixels.
  write_file(dir / "big.png", huge_png());
  ASSERT_EQ(quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:duration=1", "-c:v", "mpeg4",
                   (dir / "silent.mp4").string()}),
            0);
  ASSERT_EQ(quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.5", (dir / "tone.wav").string()}), 0);
  // A one-page PDF whose 595 x 842 MediaBox is rotated 270 degrees, so the page size it reports is
  // swapped to 842 x 595.
  write_file(dir / "turned.pdf",
             "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
             "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
             "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Rotate 270 >> endobj\n"
             "trailer << /Root 1 0 R >>\n%%EOF\n");

  // Five kinds in one JSON call: a document, an image known only by its header, a silent video, a
  // sound and a PDF.
  auto doc = run({"inspect", "--json", "notes.docx", "big.png", "silent.mp4", "tone.wav", "turned.pdf"}, in(dir));
  ASSERT_EQ(doc.code, 0) << doc.err;
  auto files = json::parse(doc.out)["files"];
  ASSERT_EQ(files.size(), 5u);
  // A file of unknown content gets only its byte count, name and kind, and no other keys.
  EXPECT_EQ(files[0], (json{{"bytes", 26}, {"file", "notes.docx"}, {"kind", "document"}}));
  EXPECT_EQ(files[1]["size"], json::array({40000, 40000}));
  EXPECT_EQ(files[1]["kind"], "image");
  EXPECT_EQ(files[2]["size"], json::array({64, 48}));
  EXPECT_EQ(files[2]["has_audio"], false);
  EXPECT_NEAR(files[2]["duration"].get<double>(), 1.0, 0.05);
  EXPECT_EQ(files[2]["kind"], "video");
  // A sound file has a duration and audio but no pixel size.
  EXPECT_FALSE(files[3].contains("size"));
  EXPECT_EQ(files[3]["has_audio"], true);
  EXPECT_NEAR(files[3]["duration"].get<double>(), 0.5, 0.05);
  EXPECT_EQ(files[4]["pages"], 1);
  EXPECT_EQ(files[4]["page_sizes"], json::array({json::array({842.0, 595.0})}));
  // This PDF has no info dictionary, so no fields key appears at all.
  EXPECT_FALSE(files[4].contains("fields"));

  // The text form keeps the order of the arguments, one line per file. The PDF's byte count is
  // read from disk and not counted by hand.
  auto text = run({"inspect", "big.png", "turned.pdf", "notes.docx"}, in(dir));
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out, fmt::format("big.png: image, 61 bytes, 40000x40000 px\n"
                                  "turned.pdf: pdf, {} bytes, 1 page\n"
                                  "notes.docx: document, 26 bytes\n",
                                  fs::file_size(dir / "turned.pdf")));
}

TEST(CliMetadata, StripAndEditAPhotoByTheNamesInspectShows) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  // The upper-case .JPG extension checks how output names are formed from it.
  ASSERT_TRUE(make_tagged_photo(dir / "Photo.JPG"));
  auto listed = run({"inspect", "Photo.JPG"}, in(dir));
  ASSERT_EQ(listed.code, 0) << listed.err;
  // Fields are named GROUP/KEY and indented four spaces. Values that can only be removed are
  // marked so, among them the orientation, the GPS latitude and the comment, which is shown as its
  // byte length.
  for (const char* line : {"    image/Make = \"Canon\"\n", "    image/Orientation = row 0 at right and column 0 at top (remove only)\n",
                           "    gps/GPSLatitude = 10 deg 0 min 0 sec N (remove only)\n", "    file/Comment = 1 bytes (remove only)\n"}) {
    EXPECT_NE(listed.out.find(line), std::string::npos) << line << listed.out;
  }

  auto stripped = run({"strip", "Photo.JPG"}, in(dir));
  ASSERT_EQ(stripped.code, 0) << stripped.err;
  // The output name adds "(no metadata)" and lowercases the .JPG extension.
  EXPECT_EQ(stripped.out, "Photo (no metadata).jpg\n");
  auto after = run({"inspect", "Photo (no metadata).jpg"}, in(dir));
  EXPECT_NE(after.out.find("\n    image/Orientation = row 0 at right and column 0 at top (remove only)\n"), std::string::npos);
  // Two lines in all: the file's own line and the orientation, the one field strip keeps.
  EXPECT_EQ(std::count(after.out.begin(), after.out.end(), '\n'), 2) << after.out;

  // One field set and one removed in a single edit, both named as inspect shows them.
  auto edited = run({"metadata", "Photo.JPG", "--set", "image/Artist=Bob", "--remove", "file/XMP"}, in(dir));
  ASSERT_EQ(edited.code, 0) << edited.err;
  EXPECT_EQ(edited.out, "Photo (edited).jpg\n");
  // A second edit of the same source does not overwrite the first; it gets the next free name.
  EXPECT_EQ(run({"metadata", "Photo.JPG", "--set", "image/Artist=Bob"}, in(dir)).out, "Photo (edited) 2.jpg\n");
  // With nothing to set or remove there is nothing to make.
  EXPECT_EQ(run({"metadata", "Photo.JPG"}, in(dir)).code, 2);
  // Values in JSON keep their quoting, so Artist must equal the quoted string "Bob".
  auto fields = json::parse(run({"inspect", "--json", "Photo (edited).jpg"}, in(dir)).out)["files"][0]["fields"];
  bool artist = false, xmp = false;
  for (const auto& f : fields) {
    if (f["name"] == "image/Artist") artist = f["value"] == "\"Bob\"";
    if (f["name"] == "file/XMP") xmp = true;
  }
  EXPECT_TRUE(artist) << fields.dump();
  EXPECT_FALSE(xmp);
}

TEST(CliMetadata, BadFieldNamesFailAndLeaveNothingBehind) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  ASSERT_TRUE(make_tagged_photo(dir / "p.jpg"));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"metadata", "p.jpg", "--set", "file/Nope=x"}, "`set`: this file has no field `file/Nope`"},
      {{"metadata", "p.jpg", "--set", "image/Orientation=1"},
       "`set`: `image/Orientation` cannot be changed, only removed"},
      {{"metadata", "p.jpg", "--remove-all", "--set", "image/Make=x"}, "this file has no field `image/Make`"},
  };
  // The cases are a field the file lacks, a field that can only be removed, and a set after
  // --remove-all, which leaves no field to change. Each must exit 1 with its message on standard
  // error.
  for (const auto& c : cases) {
    auto r = run(c.args, in(dir));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // A TIFF's metadata is listed, and goes whole, not field by field: the failed edit leaves nothing either.
  write_file(dir / "scan.tif", std::string("II*\0\x08\0\0\0\x01\0\x0f\x01\x02\0\x04\0\0\0Cam\0\0\0\0\0", 26));
  // The TIFF's Make is listed but marked remove only, and removing even that one field is refused.
  auto listed = run({"inspect", "scan.tif"}, in(dir));
  EXPECT_NE(listed.out.find("\n    image/Make = \"Cam\" (remove only)\n"), std::string::npos) << listed.out;
  auto tif = run({"metadata", "scan.tif", "--remove", "image/Make"}, in(dir));
  EXPECT_EQ(tif.code, 1);
  EXPECT_NE(tif.err.find("this image format's metadata cannot be written field by field"), std::string::npos)
      << tif.err;
  std::vector<std::string> left;
  // The directory is listed and sorted for a stable comparison.
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Only the inputs and data remain: no failed edit wrote an output or a working file.
  EXPECT_EQ(left, (std::vector<std::string>{"data", "p.jpg", "scan.tif"}));
}

TEST(CliMetadata, McpInspectsStripsAndEditsByTheSameNames) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  ASSERT_TRUE(make_tagged_photo(dir / "p.jpg"));
  // The calls get ids 2, 3 and 4 in this order: inspect, metadata, strip_metadata.
  auto answers = mcp_calls(dir, dir / "p.jpg",
                           {{"inspect", json::object()},
                            {"metadata", {{"set", {{"image/Artist", "Via MCP"}}}, {"remove", {"gps/GPSLatitude"}}}},
                            {"strip_metadata", json::object()}});
  ASSERT_EQ(answers.count(2), 1u);
  const auto files = answers[2]["result"]["structuredContent"]["files"];
  ASSERT_EQ(files.size(), 1u) << answers[2].dump();
  bool make = false;
  // Any matching entry sets the flag, and || keeps it set once found.
  for (const auto& f : files[0]["fields"]) make = make || (f["name"] == "image/Make" && f["value"] == "\"Canon\"");
  EXPECT_TRUE(make) << files.dump();
  EXPECT_EQ(answers[3]["result"]["structuredContent"]["outputs"], json::array({(dir / "p (edited).jpg").string()}));
  EXPECT_EQ(answers[4]["result"]["structuredContent"]["outputs"], json::array({(dir / "p (no metadata).jpg").string()}));
  auto edited = run({"inspect", "--json", "p (edited).jpg"}, in(dir));
  // In the JSON text the value's own quotes are escaped, so the edited Artist appears as \"Via
  // MCP\" inside a string.
  EXPECT_NE(edited.out.find("\"\\\"Via MCP\\\"\""), std::string::npos) << edited.out;
  // The removed latitude's name must not appear as a key in the edited file's listing.
  EXPECT_EQ(edited.out.find("gps/GPSLatitude\""), std::string::npos) << edited.out;
}

TEST(CliMetadata, StripLeavesNoCameraOwnerOrPlaceAnywhere) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  // A phone's photo: camera, owner, serial and place in the EXIF of both the
  // picture and its Multi-Picture preview, camera blocks in other APPn segments.
  const fs::path primary = dir / "primary.jpg", small = dir / "small.jpg";
  ASSERT_EQ(
      quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120", "-frames:v", "1", primary.string()}),
      0);
  ASSERT_EQ(
      quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=48x36", "-frames:v", "1", small.string()}), 0);
  // The main picture and the preview both get the same camera, owner, serial, position and XMP
  // tags.
  for (const auto& f : {primary, small}) {
    ASSERT_EQ(quiet({"exiftool", "-q", "-overwrite_original", "-Make=Pixelmaker", "-Model=PM 8",
                     "-SerialNumber=SN4455667", "-OwnerName=Jane Owner", "-Orientation#=6", "-GPSLatitude=48.8584",
                     "-GPSLatitudeRef=N", "-GPSLongitude=2.2945", "-GPSLongitudeRef=E", "-XMP-dc:Creator=Jane Owner",
                     "-XMP-iptcCore:Location=Paris", f.string()}),
              0);
  }
  // A thumbnail in the EXIF (IFD1) too.
  ASSERT_EQ(quiet({"exiftool", "-q", "-overwrite_original", "-ThumbnailImage<=" + small.string(), primary.string()}),
            0);
  // The preview is read after tagging, so its own EXIF is part of the fixture. It is appended
  // after the main picture below.
  const std::string preview = pellucora_testing::read_file(small);
  std::string photo = pellucora_testing::read_file(primary);
  // After the EXIF segment: picture info (APP12), a maker block (APP3), and the index (APP2).
  std::size_t at = 2;
  // Starting past the 2-byte start-of-image marker, this skips the APP0 and APP1 segments. Each
  // step advances 2 marker bytes plus the big-endian length, which counts itself. The new segments
  // are inserted after them.
  while (static_cast<unsigned char>(photo[at + 1]) == 0xE0 || static_cast<unsigned char>(photo[at + 1]) == 0xE1) {
    at += 2 + ((static_cast<unsigned char>(photo[at + 2]) << 8) | static_cast<unsigned char>(photo[at + 3]));
  }
  // The Multi-Picture index is a big-endian TIFF: "MPF\0", then an 8-byte header whose first
  // directory is at offset 8, then a count of three 12-byte entries.
  std::string mpf = std::string("MPF\0MM\0*\0\0\0\x08", 12) + std::string("\0\x03", 2);
  mpf += std::string("\xB0\x00\0\x07", 4) + be32(4) + "0100";
  mpf += std::string("\xB0\x01\0\x04", 4) + be32(1) + be32(2);
  // The third entry points at the picture entries. They lie after the 8-byte header, the 2-byte
  // count, three 12-byte entries (36) and the 4-byte next-directory offset: 50 bytes from the TIFF
  // header.
  mpf += std::string("\xB0\x02\0\x07", 4) + be32(32) + be32(8 + 2 + 36 + 4);
  // A zero next-directory offset, then 32 zero bytes held for two 16-byte picture entries, filled
  // in once the sizes are known.
  mpf += be32(0) + std::string(32, '\0');
  // Two more segments carry owner and serial text outside EXIF, which strip must also remove.
  const std::string extra =
      jpeg_segment(0xEC, "[picture info]\r\nType=SR745\r\nSerial #=PI98765\r\nOwner=Jane Owner\r\n") +
      jpeg_segment(0xE3, std::string("Meta\0\0owner Jane Owner, serial SN4455667", 42));
  photo.insert(at, extra + jpeg_segment(0xE2, mpf));
  // The TIFF header starts after the two extra segments, the index segment's marker and length (4
  // bytes) and "MPF\0" (4 bytes).
  const std::size_t tiff = at + extra.size() + 4 + 4;
  // The placeholder entries begin 50 bytes into the TIFF header, where the third entry points.
  const std::size_t entries = tiff + 8 + 2 + 36 + 4;
  // Replacing 32 bytes with 32 bytes leaves photo.size() unchanged. That size is both the main
  // picture's size (at offset 0) and where the appended preview starts. The preview's offset
  // counts from the TIFF header, as photo.size() - tiff.
  photo.replace(entries, 32,
                be32(0x20030000) + be32(static_cast<std::uint32_t>(photo.size())) + be32(0) + be32(0) +
                    be32(0x00010002) + be32(static_cast<std::uint32_t>(preview.size())) +
                    be32(static_cast<std::uint32_t>(photo.size() - tiff)) + be32(0));
  // The preview is written right after the main picture, where the index says it starts.
  write_file(dir / "phone.jpg", photo + preview);
  // -a keeps duplicate tags, -ee reads embedded data such as the preview, and -G1 prefixes each
  // tag with its group. The fixture must show every word before strip can be judged.
  const std::string before = output_of({"exiftool", "-a", "-ee", "-G1", "-s", (dir / "phone.jpg").string()}, dir);
  ASSERT_NE(before.find("MPF"), std::string::npos) << before;
  for (const char* word : {"Pixelmaker", "SN4455667", "Jane Owner", "GPSLatitude", "PI98765", "ThumbnailImage"}) {
    ASSERT_NE(before.find(word), std::string::npos) << word << " is not in the fixture:\n" << before;
  }

  // strip writes "phone (no metadata).jpg" beside the source.
  auto stripped = run({"strip", "phone.jpg"}, in(dir));
  ASSERT_EQ(stripped.code, 0) << stripped.err;
  const fs::path out = dir / "phone (no metadata).jpg";
  // --System:all leaves out file-system tags, whose file name and path would otherwise be searched
  // too.
  const std::string after = output_of({"exiftool", "-a", "-ee", "-G1", "-s", "--System:all", out.string()}, dir);
  for (const char* word : {"Make", "Model", "Serial", "Owner", "GPS", "Creator", "Location", "Pixelmaker", "Jane",
                           "SR745", "PI98765", "ThumbnailImage", "Warning"}) {
    EXPECT_EQ(after.find(word), std::string::npos) << word << " is left:\n" << after;
  }
  // exiftool reports only what it parses, so the raw bytes are searched as well.
  const std::string bytes = pellucora_testing::read_file(out);
  for (const char* word : {"Pixelmaker", "SN4455667", "Jane", "PI98765", "Paris"}) {
    EXPECT_EQ(bytes.find(word), std::string::npos) << word << " is still in the file";
  }
  // The orientation survives with its number unchanged.
  EXPECT_EQ(output_of({"exiftool", "-n", "-s3", "-IFD0:Orientation", out.string()}, dir), "6\n");
  // The preview is still found through the corrected index, as the same picture.
  const std::string found = output_of({"exiftool", "-b", "-PreviewImage", out.string()}, dir);
  ASSERT_GT(found.size(), 100u) << after;
  EXPECT_TRUE(found.starts_with("\xFF\xD8"));
  // Headers before the scan may change, so only the bytes from the preview's scan marker on must
  // match.
  EXPECT_EQ(from_scan(found), from_scan(preview));
  // Removing everything through `metadata` leaves as little.
  auto all = run({"metadata", "phone.jpg", "--remove-all"}, in(dir));
  ASSERT_EQ(all.code, 0) << all.err;
  // The --remove-all output is "phone (edited).jpg", and its raw bytes must be as free of the
  // words.
  const std::string edited = pellucora_testing::read_file(dir / "phone (edited).jpg");
  for (const char* word : {"Pixelmaker", "SN4455667", "Jane", "PI98765", "Paris"}) {
    EXPECT_EQ(edited.find(word), std::string::npos) << word << " is still in the edited file";
  }
  // The scan is searched past the MPF segment, which skips the EXIF thumbnail's scan. From the
  // main picture's scan on, the stripped file starts with the same bytes, and only a prefix is
  // compared because the preview follows them.
  const std::string scan = from_scan(photo, "MPF");
  EXPECT_EQ(from_scan(bytes, "MPF").substr(0, scan.size()), scan);
}

TEST(CliMetadata, StripRemovesThePagesMetadataOfAPdf) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  TempDir dir;
  const std::string xmp = "<x:xmpmeta><dc:creator>Jane Owner</dc:creator></x:xmpmeta>";
  // The references count objects from 1 in this list's order. The page and the image share
  // metadata stream 4, and object 7, reached only through the page's PieceInfo, holds the owner
  // and serial.
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R /PieceInfo << /Illustrator << /Private (Jane Owner) >> >> >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 6 0 R /Metadata 4 0 R "
      "/PieceInfo << /Illustrator << /LastModified (D:2024) /Private 7 0 R >> >> /LastModified (D:2024) "
      "/Resources << /XObject << /Im1 5 0 R >> >> >>",
      "<< /Type /Metadata /Subtype /XML /Length " + std::to_string(xmp.size()) + " >>\nstream\n" + xmp + "\nendstream",
      "<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 "
      "/Metadata 4 0 R /Length 1 >>\nstream\n\x80\nendstream",
      "<< /Length 26 >>\nstream\nq 9 0 0 9 0 0 cm /Im1 Do Q\nendstream",
      "<< /Owner (Jane Owner) /Serial (SN4455667) >>"};
  // Built with a %PDF-1.7 header, then checked by qpdf below.
  const std::string pdf = pellucora_testing::PdfBuilder::from_objects(std::move(objs), "%PDF-1.7\n").build(1);
  write_file(dir / "page.pdf", pdf);
  // qpdf must accept the fixture, so a later failure belongs to strip and not to a broken input.
  ASSERT_EQ(quiet({"qpdf", "--check", (dir / "page.pdf").string()}), 0);

  auto stripped = run({"strip", "page.pdf"}, in(dir));
  ASSERT_EQ(stripped.code, 0) << stripped.err;
  const fs::path out = dir / "page (no metadata).pdf";
  EXPECT_EQ(quiet({"qpdf", "--check", out.string()}), 0);
  // --qdf with object streams disabled writes every object as readable text, so the words can be
  // searched.
  const std::string plain = output_of({"qpdf", "--qdf", "--object-streams=disable", out.string(), "-"}, dir);
  // The page must still draw its image: strip removed metadata, not content.
  ASSERT_NE(plain.find("/Im1 Do"), std::string::npos) << plain;
  for (const char* word : {"/PieceInfo", "/Metadata", "Jane", "SN4455667"}) {
    EXPECT_EQ(plain.find(word), std::string::npos) << word << " is left:\n" << plain;
  }
}

// A PDF whose only XMP is a page's: removing the camera must still take the
// position out of it, and keep the rest of the packet and the page.
TEST(CliMetadata, RemovingTheCameraTakesThePositionOutOfAPagesXmp) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  TempDir dir;
  // The position sits both in an attribute and in a child element, and dc:format must survive
  // beside them.
  const std::string xmp =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='' xmlns:exif='http://ns.adobe.com/exif/1.0/' "
      "xmlns:dc='http://purl.org/dc/elements/1.1/' exif:GPSLatitude='48,51.0N'>"
      "<exif:GPSLongitude>2,17.4E</exif:GPSLongitude><dc:format>image/jpeg</dc:format>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 5 0 R /Metadata 4 0 R >>",
      "<< /Type /Metadata /Subtype /XML /Length " + std::to_string(xmp.size()) + " >>\nstream\n" + xmp + "\nendstream",
      "<< /Length 8 >>\nstream\n0 0 m S\nendstream"};
  write_file(dir / "page.pdf", pellucora_testing::PdfBuilder::from_objects(std::move(objs), "%PDF-1.7\n").build(1));
  ASSERT_EQ(quiet({"qpdf", "--check", (dir / "page.pdf").string()}), 0);

  // --remove-camera on this PDF must reach the page's XMP, since the catalog has no Metadata
  // entry.
  auto edited = run({"metadata", "page.pdf", "--remove-camera"}, in(dir));
  ASSERT_EQ(edited.code, 0) << edited.err;
  const fs::path out = dir / "page (edited).pdf";
  EXPECT_EQ(quiet({"qpdf", "--check", out.string()}), 0);
  const std::string plain = output_of({"qpdf", "--qdf", "--object-streams=disable", out.string(), "-"}, dir);
  // No GPS name and no longitude value may remain, while the format and the page's drawing stay.
  EXPECT_EQ(plain.find("GPS"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("17.4E"), std::string::npos) << plain;
  EXPECT_NE(plain.find("<dc:format>image/jpeg</dc:format>"), std::string::npos) << plain;
  EXPECT_NE(plain.find("0 0 m S"), std::string::npos) << plain;
}

namespace {

/// An MP4 whose sound is English and not the default, with two chapters:
/// FFmpeg stores them as a chapter text track as well.
bool make_chaptered_mp4(const fs::path& file, const fs::path& dir) {
  // An FFMETADATA file: a global title, artist and comment, then two one-second chapters timed in
  // milliseconds.
  write_file(dir / "chapters.txt",
             ";FFMETADATA1\ntitle=Trip\nartist=Jane\ncomment=Seaside\n"
             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Two\n");
  // Input 2 supplies the global tags and the chapters. `-disposition:a:0 0` clears the sound's
  // flags so it is not the default, and -shortest stops at the shorter input.
  return quiet({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-f",
                "lavfi", "-i", "sine=duration=2", "-i", (dir / "chapters.txt").string(), "-map", "0", "-map", "1",
                "-map_metadata", "2", "-map_chapters", "2", "-c:v", "mpeg4", "-c:a", "aac", "-metadata:s:a:0",
                "language=eng", "-disposition:a:0", "0", "-shortest", file.string()}) == 0;
}

/// ffprobe's view of a file: its JSON and what it warned about.
struct Probed {
  json doc;
  std::string warnings;
};

// With allow_exceptions false, output that fails to parse becomes a discarded value and does not
// throw, which is why callers check is_object.
Probed probe(const fs::path& file) {
  cli_test::Options o;
  o.program = pellucora_testing::find_program("ffprobe");
  auto r = run({"-v", "warning", "-of", "json", "-show_format", "-show_streams", "-show_chapters", file.string()}, o);
  return {json::parse(r.out, nullptr, false), r.err};
}

/// Per stream: its type, language and dispositions.
json stream_summary(const json& doc) {
  // A missing type, tags or language become empty strings and a missing disposition an empty
  // object, so absent and empty compare alike.
  json out = json::array();
  for (const auto& s : doc["streams"]) {
    out.push_back({{"type", s.value("codec_type", "")},
                   {"language", s.contains("tags") ? s["tags"].value("language", "") : ""},
                   {"disposition", s.value("disposition", json::object())}});
  }
  return out;
}

json chapter_summary(const json& doc) {
  json out = json::array();
  // Each chapter becomes a [start, end, title] triple, with times as ffprobe's strings such as
  // "3.000000".
  for (const auto& c : doc["chapters"])
    out.push_back({c["start_time"], c["end_time"], c.contains("tags") ? c["tags"].value("title", "") : ""});
  return out;
}

}  // namespace

TEST(CliMetadata, MediaRewriteKeepsLanguagesDispositionsAndChapters) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  ASSERT_TRUE(make_chaptered_mp4(dir / "clip.mp4", dir.path()));
  // The source is probed first, so a failed probe or missing chapters stop the test before any
  // rewrite.
  const Probed before = probe(dir / "clip.mp4");
  ASSERT_TRUE(before.doc.is_object());
  ASSERT_EQ(before.doc["chapters"].size(), 2u);

  for (const std::string ext : {"mp4", "mov"}) {
    SCOPED_TRACE(ext);
    const std::string name = "clip." + ext;
    // For the MOV, only the video and sound streams are copied from the MP4 into a QuickTime file.
    if (ext != "mp4")
      ASSERT_EQ(quiet({"ffmpeg", "-v", "error", "-y", "-i", (dir / "clip.mp4").string(), "-map", "0:v", "-map", "0:a",
                       "-c", "copy", (dir / name).string()}),
                0);
    // Each container is compared with its own probed source, so that format's own warnings and
    // summaries are the baseline.
    const Probed source = probe(dir / name);
    // Rewritten with one field set (a bare `metadata` has nothing to do),
    // then rewritten again from the rewrite.
    std::string from = name;
    // Two rounds: an output of the tool must itself be a file the tool can rewrite without loss.
    for (int round = 1; round <= 2; ++round) {
      auto r = run({"metadata", from, "--set", "file/title=Rewritten"}, in(dir));
      ASSERT_EQ(r.code, 0) << r.err;
      ASSERT_FALSE(r.out.empty());
      // The printed name without its trailing newline; round 2 edits round 1's output.
      from = r.out.substr(0, r.out.size() - 1);
      const Probed after = probe(dir / from);
      EXPECT_EQ(after.warnings, source.warnings) << "round " << round;
      EXPECT_EQ(stream_summary(after.doc), stream_summary(source.doc)) << "round " << round;
      EXPECT_EQ(chapter_summary(after.doc), chapter_summary(source.doc)) << "round " << round;
      // The edit sets only the title, so the artist from the chaptered source must survive each
      // round.
      EXPECT_EQ(after.doc["format"]["tags"].value("artist", ""), "Jane");
    }
  }
}

// A value can hold any character: none of them changes the metadata file's
// structure, and ffprobe reads every value back as it was set.
TEST(CliMetadata, MediaValuesWithLineBreaksAndBracketsComeBackWhole) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  ASSERT_TRUE(make_chaptered_mp4(dir / "clip.mp4", dir.path()));
  // These values carry what FFmpeg's metadata text format treats as structure: line breaks, a
  // section header, comment signs, `=` and the backslash it escapes with.
  const std::string values[] = {"line one\r\nline two", "Holiday\r[CHAPTER]", "a\rb;c#d=e\\f", "\r\r"};
  for (const auto& value : values) {
    SCOPED_TRACE(json(value).dump());
    auto r = run({"metadata", "clip.mp4", "--set", "file/title=" + value}, in(dir));
    ASSERT_EQ(r.code, 0) << r.err;
    const Probed after = probe(dir / r.out.substr(0, r.out.size() - 1));
    const json tags = after.doc["format"]["tags"];
    // Each edit starts from clip.mp4. The title must come back exactly, and the untouched artist,
    // comment and both chapters must stay.
    EXPECT_EQ(tags.value("title", ""), value);
    EXPECT_EQ(tags.value("artist", ""), "Jane");
    EXPECT_EQ(tags.value("comment", ""), "Seaside");
    EXPECT_EQ(after.doc["chapters"].size(), 2u);
  }
}

namespace {

/// Ten seconds with three chapters, 0-3 Intro, 3-7 Middle, 7-10 End.
bool make_three_chapters(const fs::path& file, const fs::path& dir) {
  write_file(dir / "three.txt",
             ";FFMETADATA1\ntitle=Trip\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=3000\ntitle=Intro\n"
             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=3000\nEND=7000\ntitle=Middle\n"
             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=7000\nEND=10000\ntitle=End\n");
  // Like the two-chapter maker but ten seconds long, and without the sound's language and
  // disposition.
  return quiet({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=10", "-f",
                "lavfi", "-i", "sine=duration=10", "-i", (dir / "three.txt").string(), "-map", "0", "-map", "1",
                "-map_metadata", "2", "-map_chapters", "2", "-c:v", "mpeg4", "-c:a", "aac", "-shortest",
                file.string()}) == 0;
}

// The first output line without its newline, or empty when nothing was printed.
std::string made_name(const cli_test::Result& r) { return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1); }

}  // namespace

// The review's case: a Windows folder as a comment, ending in a backslash,
// used to join the next line of FFmpeg's metadata file and shift every
// stream's language by one.
TEST(CliMetadata, AValueEndingInABackslashShiftsNoStreamTags) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  // Three streams, each tagged with its own language, plus a title and a comment, so a shifted
  // line would show as a wrong order.
  ASSERT_EQ(quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:duration=1", "-f", "lavfi", "-i",
                   "sine=duration=1", "-f", "lavfi", "-i", "sine=frequency=880:duration=1", "-map", "0", "-map", "1",
                   "-map", "2", "-metadata:s:0", "language=eng", "-metadata:s:1", "language=fra", "-metadata:s:2",
                   "language=deu", "-metadata", "title=Trip", "-metadata", "comment=Old", "-c:v", "mpeg4", "-c:a",
                   "aac", (dir / "multi.mp4").string()}),
            0);
  ASSERT_EQ(quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-metadata", "title=Song",
                   "-metadata", "comment=Kept", "-c:a", "libmp3lame", (dir / "song.mp3").string()}),
            0);
  auto r = run({"metadata", "multi.mp4", "--set", "file/comment=C:\\Music\\"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  Probed after = probe(dir / made_name(r));
  EXPECT_EQ(after.doc["format"]["tags"].value("comment", ""), "C:\\Music\\");
  EXPECT_EQ(after.doc["format"]["tags"].value("title", ""), "Trip");
  json languages = json::array();
  // Languages are read in stream order; any shift would break the eng, fra, deu sequence.
  for (const auto& s : after.doc["streams"]) languages.push_back(s["tags"].value("language", ""));
  EXPECT_EQ(languages, json({"eng", "fra", "deu"}));

  // The same trailing backslash in an MP3's title must leave the comment after it intact.
  r = run({"metadata", "song.mp3", "--set", "file/title=Song\\"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  after = probe(dir / made_name(r));
  EXPECT_EQ(after.doc["format"]["tags"].value("title", ""), "Song\\");
  EXPECT_EQ(after.doc["format"]["tags"].value("comment", ""), "Kept");
}

// Removing a chapter's title changes no chapter's time; in MP4 the chapter
// keeps an empty title, the only untitled form its chapter track has.
TEST(CliMetadata, RemovingAChapterTitleMovesNoChapter) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  ASSERT_TRUE(make_three_chapters(dir / "clip.mp4", dir.path()));
  ASSERT_EQ(quiet({"ffmpeg", "-v", "error", "-i", (dir / "clip.mp4").string(), "-map", "0:v", "-map", "0:a", "-c",
                   "copy", (dir / "clip.mkv").string()}),
            0);
  for (const std::string name : {"clip.mp4", "clip.mkv"}) {
    SCOPED_TRACE(name);
    // chapter2 is the second chapter, 3-7 s. Only its title empties, and the times of all three
    // stay.
    auto r = run({"metadata", name, "--remove", "chapter2/title"}, in(dir));
    ASSERT_EQ(r.code, 0) << r.err;
    const Probed after = probe(dir / made_name(r));
    // Times print as ffprobe's six-decimal strings; the second chapter's title is empty, not
    // missing.
    EXPECT_EQ(chapter_summary(after.doc), json({{"0.000000", "3.000000", "Intro"},
                                                {"3.000000", "7.000000", ""},
                                                {"7.000000", "10.000000", "End"}}));
  }
}

// strip leaves the chapters' times without their titles; in an MP4 the chapter
// track stays, so every stream that refers to it finds it.
TEST(CliMetadata, StripLeavesNoReferenceToAMissingChapterTrack) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  ASSERT_TRUE(make_three_chapters(dir / "clip.mp4", dir.path()));
  auto r = run({"strip", "clip.mp4"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  const Probed after = probe(dir / "clip (no metadata).mp4");
  // strip of an MP4 with chapters must not make ffprobe warn that a chapter track is missing.
  EXPECT_EQ(after.warnings.find("chapter track not found"), std::string::npos) << after.warnings;
  EXPECT_EQ(chapter_summary(after.doc), json({{"0.000000", "3.000000", ""},
                                              {"3.000000", "7.000000", ""},
                                              {"7.000000", "10.000000", ""}}));
  EXPECT_EQ(after.doc["format"]["tags"].value("title", ""), "");
  // exiftool's JSON is an array with one object per file. With -G1 each key carries a group
  // prefix, hence the ends_with tests.
  const json tags = json::parse(output_of({"exiftool", "-json", "-G1", "-a", "-n", "-TrackID", "-ChapterListTrackID",
                                           (dir / "clip (no metadata).mp4").string()},
                                          dir))[0];
  std::set<long> tracks;
  std::vector<long> references;
  for (auto it = tags.begin(); it != tags.end(); ++it) {
    // TrackID keys collect the tracks that are present; ChapterListTrackID keys collect references
    // to chapter lists.
    if (it.key().ends_with(":TrackID")) tracks.insert(it->get<long>());
    if (it.key().ends_with(":ChapterListTrackID")) references.push_back(it->get<long>());
  }
  // At least one stream must still name a chapter list, and every such reference must match an
  // existing TrackID.
  ASSERT_FALSE(references.empty()) << tags.dump();
  for (long ref : references) EXPECT_TRUE(tracks.count(ref)) << "track " << ref << " is referred to: " << tags.dump();
}

// A MOV of headers only (exiftool's QuickTime.mov is one): FFmpeg reads no
// packet of its streams and writes a file with none, ending well. That is a
// failure, and nothing is left behind.
TEST(CliMetadata, ARewriteThatLosesTheStreamsIsAFailure) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  ASSERT_EQ(quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:duration=1", "-f", "lavfi", "-i",
                   "sine=duration=1", "-c:v", "mpeg4", "-c:a", "aac", "-movflags", "+faststart", "-metadata",
                   "title=Hi", (dir / "full.mov").string()}),
            0);
  // The headers without the media data, and no chunk offsets in the sample tables.
  std::string bytes = pellucora_testing::read_file(dir / "full.mov");
  // A box's 4-byte size comes before its type, so cutting at mdat - 4 removes the whole media data
  // box and everything after it.
  const auto mdat = bytes.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  bytes.resize(mdat - 4);
  // Each stco box's type becomes free, leaving no chunk offsets. The search resumes at the same
  // spot because the renamed word no longer matches there.
  for (auto at = bytes.find("stco"); at != std::string::npos; at = bytes.find("stco", at)) bytes.replace(at, 4, "free");
  write_file(dir / "headers.mov", bytes);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"metadata", "headers.mov", "--set", "file/title=New"},
        std::vector<std::string>{"strip", "headers.mov"}}) {
    SCOPED_TRACE(args[0]);
    // An edit and a strip must fail the same way.
    auto r = run(args, in(dir));
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // The failure names the loss: 0 of the source's 2 streams reached the copy.
    EXPECT_NE(r.err.find("headers.mov: the copy holds 0 of the file's 2 streams"), std::string::npos) << r.err;
    // Only .mov and .txt names are gathered, and just the two inputs may be among them.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const auto ext = e.path().extension();
      if (ext == ".mov" || ext == ".txt") left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"full.mov", "headers.mov"}));
  }
}

// A date set in the form inspect shows it, or in EXIF's own, is stored in
// EXIF's form, on the command line and through MCP; any other text is refused
// with the form shown, and nothing is written.
TEST(CliMetadata, DatesAreSetAsInspectShowsThemAndStoredAsExifWants) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  ASSERT_TRUE(make_tagged_photo(dir / "p.jpg"));
  // A known date, so inspect's form can be checked against it.
  ASSERT_EQ(quiet({"exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2024:05:01 10:00:00",
                   (dir / "p.jpg").string()}),
            0);
  auto listed = run({"inspect", "p.jpg"}, in(dir));
  ASSERT_NE(listed.out.find("exif/DateTimeOriginal = 2024-05-01 10:00:00\n"), std::string::npos) << listed.out;
  // exiftool with -validate and -warning prints the stored date and any warning about its form.
  auto judged = [&](const std::string& file) {
    return output_of({"exiftool", "-validate", "-warning", "-a", "-s3", "-DateTimeOriginal", (dir / file).string()},
                     dir);
  };
  // The dash form inspect shows and EXIF's own colon form are both stored with colons.
  for (auto [given, stored] :
       {std::pair{"2020-01-01 12:00:00", "2020:01:01 12:00:00"}, {"2021:02:03 04:05:06", "2021:02:03 04:05:06"}}) {
    SCOPED_TRACE(given);
    // The output goes to out/, which is removed after each case so the next edit reuses the same
    // name.
    auto r = run({"metadata", "p.jpg", "--set", std::string("exif/DateTimeOriginal=") + given, "-o", "out"}, in(dir));
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string seen = judged("out/p (edited).jpg");
    EXPECT_EQ(seen.find("Invalid date"), std::string::npos) << seen;
    EXPECT_NE(seen.find(std::string(stored) + "\n"), std::string::npos) << seen;
    fs::remove_all(dir / "out");
  }
  auto bad = run({"metadata", "p.jpg", "--set", "exif/DateTimeOriginal=2020/01/01 12:00", "-o", "out"}, in(dir));
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("`exif/DateTimeOriginal` takes a date and time as YYYY-MM-DD HH:MM:SS"), std::string::npos)
      << bad.err;
  // The refused edit creates nothing in out/: the directory is absent or empty.
  EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));

  // Ids 2 and 3: one valid date, then free text that must be refused.
  auto answers = mcp_calls(dir, dir / "p.jpg",
                           {{"metadata", {{"set", {{"exif/DateTimeOriginal", "2022-03-04 05:06:07"}}}}},
                            {"metadata", {{"set", {{"exif/DateTimeOriginal", "March 4th"}}}}}});
  ASSERT_EQ(answers[2]["result"]["structuredContent"]["outputs"], json::array({(dir / "p (edited).jpg").string()}))
      << answers[2].dump();
  const std::string seen = judged("p (edited).jpg");
  EXPECT_EQ(seen.find("Invalid date"), std::string::npos) << seen;
  EXPECT_NE(seen.find("2022:03:04 05:06:07\n"), std::string::npos) << seen;
  // The refusal comes back as a tool error that shows the expected form.
  EXPECT_TRUE(answers[3]["result"].value("isError", false)) << answers[3].dump();
  EXPECT_NE(answers[3].dump().find("YYYY-MM-DD HH:MM:SS"), std::string::npos) << answers[3].dump();
}

namespace {

// The GROUP/KEY names a text shows as examples ("file/Title", "image/Model").
std::set<std::string> example_field_names(const std::string& text) {
  std::set<std::string> names;
  // Groups are the fixed names or numbered track and chapter groups, as in track1-abc/Title. \b
  // keeps a match from starting or ending inside a longer word.
  const std::regex name(R"(\b(file|image|exif|gps|interop|track[0-9]+-[a-z]+|chapter[0-9]+)/[A-Za-z]+\b)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it)
    names.insert(it->str());
  return names;
}

}  // namespace

// Every field the help and the `metadata` tool give as an example is one the
// program lists for a real file: a photo with its camera, a PDF with a title,
// a sound file with a titled track.
TEST(CliMetadata, ExampleFieldNamesAreNamesInspectLists) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  PELLUCORA_REQUIRE_PROGRAM("gs");
  TempDir dir;
  ASSERT_TRUE(make_tagged_photo(dir / "photo.jpg"));
  // gs makes a one-page PDF with a Title, and the sound is FLAC in an Ogg file with a titled
  // track.
  ASSERT_EQ(quiet({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite",
                   "-sOutputFile=" + (dir / "doc.pdf").string(), "-c", "[ /Title (Holiday) /DOCINFO pdfmark showpage"}),
            0);
  ASSERT_EQ(quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.5", "-metadata:s:a:0", "title=Voice",
                   "-c:a", "flac", (dir / "voice.ogg").string()}),
            0);
  auto listed = run({"inspect", "--json", "photo.jpg", "doc.pdf", "voice.ogg"}, in(dir));
  ASSERT_EQ(listed.code, 0) << listed.err;
  std::set<std::string> names;
  const json inspected = json::parse(listed.out);
  // Files without fields count as an empty list.
  for (const auto& file : inspected["files"])
    for (const auto& field : file.value("fields", json::array())) names.insert(field["name"].get<std::string>());

  const std::string help = run({"help", "metadata"}).out;
  // The tool list comes from the server itself, with id 2 being tools/list.
  write_file(dir / "requests.jsonl",
             json{{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "initialize"},
                  {"params",
                   {{"protocolVersion", "2024-11-05"},
                    {"capabilities", json::object()},
                    {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}
                     .dump() +
                 "\n" + json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump() + "\n" +
                 json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}.dump() + "\n");
  auto o = in(dir);
  o.program = "/bin/sh";
  auto listing = run({"-c", std::string("exec \"") + PELLUCORA_CLI + "\" mcp < requests.jsonl"}, o);
  std::string tool;
  auto answers = cli_test::mcp_answers_by_id(listing.out);
  // The whole tool entry, description and schema together, is searched for examples.
  for (const auto& t : answers[2]["result"]["tools"])
    if (t["name"] == "metadata") tool = t.dump();
  ASSERT_FALSE(tool.empty()) << listing.out;

  // The help text and the tool's JSON are checked in turn, each against the names inspect listed.
  for (const auto& [where, text] : {std::pair{"help metadata", help}, std::pair{"the metadata tool", tool}}) {
    const auto examples = example_field_names(text);
    // At least three examples, so the check cannot pass on text that names none.
    EXPECT_GE(examples.size(), 3u) << where;
    for (const auto& example : examples)
      EXPECT_TRUE(names.contains(example)) << where << " names " << example << ", which no file lists";
  }
}

// A PDF's dates take the form EXIF dates take and are stored in the PDF's own
// form; a date that does not exist is refused, in a PDF and in EXIF alike.
TEST(CliMetadata, DatesAreTakenInOneFormAndStoredInTheFilesOwn) {
  PELLUCORA_REQUIRE_PROGRAM("gs");
  PELLUCORA_REQUIRE_PROGRAM("pdfinfo");
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  ASSERT_EQ(quiet({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite",
                   "-sOutputFile=" + (dir / "doc.pdf").string(), "-c", "showpage"}),
            0);
  // A date in the dash form that EXIF fields take goes into a PDF field.
  auto set = run({"metadata", "doc.pdf", "--set", "file/CreationDate=2020-01-01 12:00:00"}, in(dir));
  ASSERT_EQ(set.code, 0) << set.err;
  const std::string info = output_of({"pdfinfo", "-rawdates", (dir / "doc (edited).pdf").string()}, dir);
  // pdfinfo -rawdates prints the stored string in the PDF's D:YYYYMMDDHHmmSS form.
  EXPECT_NE(info.find("CreationDate:    D:20200101120000\n"), std::string::npos) << info;
  EXPECT_EQ(quiet({"qpdf", "--check", (dir / "doc (edited).pdf").string()}), 0);

  ASSERT_TRUE(make_tagged_photo(dir / "photo.jpg"));
  ASSERT_EQ(quiet({"exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2019:05:01 10:00:00",
                   (dir / "photo.jpg").string()}),
            0);
  // The refusal must use exactly this form, followed by the rejected value in backquotes.
  const std::string form = "takes a date and time as YYYY-MM-DD HH:MM:SS (for example 2024-05-01 10:00:00), not ";
  struct Case {
    std::string file, field, value;
  } refused[] = {
      {"doc.pdf", "file/ModDate", "yesterday"},
      {"doc.pdf", "file/CreationDate", "2020-02-30 12:00:00"},
      {"photo.jpg", "exif/DateTimeOriginal", "2020-02-30 10:00:00"},
      {"photo.jpg", "exif/DateTimeOriginal", "2019-04-31 10:00:00"},
      {"photo.jpg", "exif/DateTimeOriginal", "2021-02-29 10:00:00"},
  };
  // Free text and dates that do not exist: February 30th, April 31st, and February 29th in 2021,
  // which is not a leap year.
  for (const auto& c : refused) {
    auto r = run({"metadata", c.file, "--set", c.field + "=" + c.value}, in(dir));
    EXPECT_EQ(r.code, 1) << c.value;
    EXPECT_NE(r.err.find("`" + c.field + "` " + form + "`" + c.value + "`"), std::string::npos) << r.err;
  }
  // 2020 is a leap year, so February 29th is accepted and stored as 2020:02:29.
  auto leap = run({"metadata", "photo.jpg", "--set", "exif/DateTimeOriginal=2020-02-29 10:00:00"}, in(dir));
  ASSERT_EQ(leap.code, 0) << leap.err;
  EXPECT_EQ(output_of({"exiftool", "-s3", "-DateTimeOriginal", (dir / "photo (edited).jpg").string()}, dir),
            "2020:02:29 10:00:00\n");
}

// Removing the camera takes a video's place with it: QuickTime's location
// tag, which ffprobe reads back; the title stays, and the help says what goes.
TEST(CliMetadata, RemovingTheCameraTakesAVideosLocation) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  // ffmpeg writes the location as an ISO 6709 string, which the MP4 carries as a tag.
  ASSERT_EQ(quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:duration=1", "-metadata",
                   "location=+48.8577+002.2950/", "-metadata", "title=Trip", (dir / "clip.mp4").string()}),
            0);
  auto tags = [&](const std::string& name) {
    auto j = json::parse(
        output_of({"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "json", (dir / name).string()},
                  dir),
        nullptr, false);
    // Unparsable output or missing tags give an empty object, so the checks below fail and do not
    // throw.
    return j.is_object() ? j["format"].value("tags", json::object()) : json::object();
  };
  ASSERT_EQ(tags("clip.mp4").value("location", ""), "+48.8577+002.2950/");
  // The camera removal's output takes the "(edited)" name.
  auto r = run({"metadata", "clip.mp4", "--remove-camera"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  const auto after = tags("clip (edited).mp4");
  EXPECT_FALSE(after.contains("location")) << after.dump();
  // Neither the plain location nor a language-suffixed copy may remain.
  EXPECT_FALSE(after.contains("location-eng")) << after.dump();
  EXPECT_EQ(after.value("title", ""), "Trip");
  auto help = run({"metadata", "--help"}, in(dir));
  EXPECT_NE(help.out.find("every GPS position: the EXIF GPS fields, the GPS properties of XMP, a video's\nlocation. "
                          "Dates and exposure settings stay."),
            std::string::npos)
      << help.out;
  // What stays, said.
  EXPECT_NE(help.out.find("a PDF's Creator and Producer) stay."), std::string::npos) << help.out;
}

// Issue: an edit of a phone's video went through a remux that dropped its XMP
// packet, and --remove-camera left the QuickTime make, model and software.
TEST(CliMetadata, AVideoEditKeepsItsXmpAndRemovingTheCameraTakesItsKeys) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  // use_metadata_tags writes these keys into a QuickTime keys list, which exiftool shows in its
  // Keys group.
  ASSERT_EQ(quiet({"ffmpeg",
                   "-v",
                   "error",
                   "-f",
                   "lavfi",
                   "-i",
                   "testsrc=size=64x48:duration=0.5",
                   "-c:v",
                   "mpeg4",
                   "-movflags",
                   "use_metadata_tags",
                   "-metadata",
                   "com.apple.quicktime.make=Apple",
                   "-metadata",
                   "com.apple.quicktime.model=iPhone 12",
                   "-metadata",
                   "com.apple.quicktime.software=14.5",
                   "-metadata",
                   "com.apple.quicktime.location.ISO6709=+48.8577+002.2950+035.000/",
                   "-metadata",
                   "com.apple.quicktime.creationdate=2021-05-01T10:00:00+0200",
                   (dir / "IMG_1.MOV").string()}),
            0);
  ASSERT_EQ(quiet({"exiftool", "-q", "-overwrite_original", "-XMP-dc:Description=Kept", (dir / "IMG_1.MOV").string()}),
            0);
  auto tags = [&](const std::string& name) {
    return output_of({"exiftool", "-s", "-G1", "-Keys:all", "-XMP-dc:all", (dir / name).string()}, dir);
  };
  const std::string before = tags("IMG_1.MOV");
  ASSERT_NE(before.find("iPhone 12"), std::string::npos) << before;
  // A key-list entry is set by its full key under file/.
  auto r = run({"metadata", "IMG_1.MOV", "--set", "file/com.apple.quicktime.model=iPhone 13"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  // Apart from the model, the edited file's Keys and XMP tags must equal the source's, line for
  // line.
  std::string want = before;
  want.replace(want.find("iPhone 12"), 9, "iPhone 13");
  EXPECT_EQ(tags("IMG_1 (edited).mov"), want);
  // Removed so the next edit's output again gets the plain "(edited)" name.
  fs::remove(dir / "IMG_1 (edited).mov");
  r = run({"metadata", "IMG_1.MOV", "--remove-camera"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string left = tags("IMG_1 (edited).mov");
  // The creation date and the XMP description stay, while make, model, software and position go.
  EXPECT_TRUE(std::regex_search(left, std::regex(R"(\[Keys\]\s+CreationDate\s)"))) << left;
  EXPECT_TRUE(std::regex_search(left, std::regex(R"(\[XMP-dc\]\s+Description\s)"))) << left;
  for (const char* gone : {"Make", "Model", "Software", "GPSCoordinates"})
    EXPECT_FALSE(std::regex_search(left, std::regex(fmt::format(R"(\[Keys\]\s+{}\s)", gone)))) << left;
}

// A QuickTime file whose `keys` box claims 2^32-1 entries is damaged: the
// edits say so in the words `inspect` uses, not that it holds no audio or
// video, and leave nothing behind.
TEST(CliMetadata, AnImpossibleKeyCountIsADamagedFileForEveryEdit) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  ASSERT_EQ(quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=96x64:duration=1", "-c:v", "mpeg4",
                   "-movflags", "use_metadata_tags", "-metadata", "com.apple.quicktime.make=Apple",
                   (dir / "keys.mov").string()}),
            0);
  std::string bytes = pellucora_testing::read_file(dir / "keys.mov");
  const std::size_t keys = bytes.find("keys");
  ASSERT_NE(keys, std::string::npos);
  // After the 4-byte type come 4 bytes of version and flags, then the entry count. All four count
  // bytes at 0xff make 4294967295, the number the message quotes.
  bytes.replace(keys + 8, 4, std::string(4, '\xff'));
  write_file(dir / "bad.mov", bytes);
  const std::string said = "the file is damaged (The 'keys' atom with the invalid key count: 4294967295)";
  // strip and both kinds of metadata edit must give the same damaged-file message.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"strip", "bad.mov"},
                                               {"metadata", "bad.mov", "--remove-camera"},
                                               {"metadata", "bad.mov", "--remove", "file/title"}}) {
    SCOPED_TRACE(args[0]);
    auto r = run(args, in(dir));
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // Output and errors are searched together, so either stream may carry the message.
    EXPECT_NE((r.out + r.err).find(said), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("not an audio or video file"), std::string::npos) << r.out << r.err;
  }
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  // Only the original and the damaged copy are regular files here.
  EXPECT_EQ(files, 2u) << "only the two inputs";
}

// `strip` of sound with a cover makes a copy without its tags and its
// picture, which most sound formats could not hold as a stream (Opus); a 3GP
// file whose AMR samples FFmpeg cannot copy is stripped where it lies. No
// message ever names a working file.
TEST(CliMetadata, StripLeavesNoTagsOrCoverAndNamesNoWorkingFile) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("python3");
  TempDir dir;
  ASSERT_EQ(quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=32x32", "-frames:v", "1",
                   (dir / "cover.png").string()}),
            0);
  // Opus holds its cover as a FLAC picture block in a comment, in base64.
  const char* picture_comment =
      "import base64,struct,sys\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "b=struct.pack('>II',3,9)+b'image/png'+struct.pack('>I',5)+b'Front'+struct.pack('>IIIII',32,32,24,0,len(d))+d\n"
      "print('METADATA_BLOCK_PICTURE='+base64.b64encode(b).decode(),end='')\n";
  // Python packs a FLAC picture block (type, MIME type, description, 32x32 size, depth 24, colour
  // count, data) and prints it base64-encoded as METADATA_BLOCK_PICTURE=. It prints no trailing
  // newline, so ffmpeg takes it as one -metadata value.
  const auto comment = pellucora_testing::run_program({"python3", "-c", picture_comment, (dir / "cover.png").string()});
  ASSERT_EQ(comment.code, 0);
  ASSERT_EQ(quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libopus", "-metadata",
                   "title=Song", "-metadata", "artist=Ann", "-metadata", comment.out, (dir / "song.opus").string()}),
            0);
  fs::copy_file(fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/media/amr sample.3gp", dir / "phone.3gp");
  // ffprobe in compact output, one line per entry, such as stream|codec_type=audio.
  auto probe = [&](const fs::path& f, const std::vector<std::string>& what) {
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    argv.insert(argv.end(), what.begin(), what.end());
    argv.insert(argv.end(), {"-of", "compact", f.string()});
    return pellucora_testing::run_program(argv).out;
  };
  // The sound packets' timestamps, sizes and MD5 of their data, to show strip changed no sample.
  const std::vector<std::string> sound_packets = {
      "-select_streams", "a", "-show_data_hash", "md5", "-show_entries", "packet=pts,dts,duration,size,data_hash"};
  struct Case {
    const char* in;
    const char* out;
    const char* streams;  ///< the copy's, by kind
  } cases[] = {
      {"song.opus", "song (no metadata).opus", "stream|codec_type=audio\n"},
      {"phone.3gp", "phone (no metadata).3gp", "stream|codec_type=audio\nstream|codec_type=video\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Each case strips its own input, so the outputs do not collide.
    auto r = run({"strip", c.in}, in(dir));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // No message may name a working file, and those names contain .pellucora-.
    EXPECT_EQ((r.out + r.err).find(".pellucora-"), std::string::npos) << r.out << r.err;
    const fs::path out = dir / c.out;
    ASSERT_TRUE(fs::exists(out)) << r.out << r.err;
    EXPECT_EQ(probe(out, {"-show_entries", "stream=codec_type"}), c.streams);
    // The brands and the sample descriptions' vendors are the file's structure; every tag else goes.
    const std::string tags = probe(out, {"-show_entries", "format_tags:stream_tags"});
    // Every tag name left must be one of the structural names; any other is reported.
    for (const std::regex tag(R"(tag:([^=|]+)=)");
         const auto& m :
         std::vector<std::smatch>(std::sregex_iterator(tags.begin(), tags.end(), tag), std::sregex_iterator())) {
      static const std::set<std::string> kStructure = {"major_brand", "minor_version", "compatible_brands", "vendor_id",
                                                       "language"};
      EXPECT_TRUE(kStructure.contains(m[1].str())) << m[1].str() << " left in " << tags;
    }
    if (std::string_view(c.in).ends_with(".3gp")) {
      EXPECT_NE(tags.find("major_brand=3gp5"), std::string::npos) << "a 3GP stays a 3GP: " << tags;
      // Equal sizes show the 3GP was changed in place and not rewritten.
      EXPECT_EQ(fs::file_size(out), fs::file_size(dir / c.in)) << "stripped where it lies";
    }
    // The source and the copy must carry identical sound packets.
    EXPECT_EQ(probe(dir / c.in, sound_packets), probe(out, sound_packets));
  }
}

namespace {

std::string riff_chunk(std::string_view id, std::string_view body) {
  // RIFF sizes are little-endian and count only the body. An odd body gets one zero pad byte that
  // the size leaves out, so a 5-byte body makes a 14-byte chunk.
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out =
      std::string(id) + std::string{char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char(n >> 24)};
  out += body;
  if (n & 1) out += '\0';
  return out;
}

}  // namespace

// Issue: strip, --remove-all and --remove-camera of a WAV kept its XMP and
// iXML chunks (a position and a creator exiftool still read) and exited 0;
// a bext field edit went to a remux that lost the chunk's other fields.
TEST(CliMetadata, AFieldRecordersWavLosesWhatEachEditPromises) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  const fs::path take = dir / "take.wav";
  // -write_bext adds a broadcast extension chunk holding the description, originator and
  // reference; +bitexact keeps encoder identification text out.
  ASSERT_EQ(quiet({"ffmpeg",
                   "-v",
                   "error",
                   "-f",
                   "lavfi",
                   "-i",
                   "sine=duration=0.3",
                   "-c:a",
                   "pcm_s16le",
                   "-write_bext",
                   "1",
                   "-metadata",
                   "description=Scene 4",
                   "-metadata",
                   "originator=Desk",
                   "-metadata",
                   "originator_reference=REF123",
                   "-fflags",
                   "+bitexact",
                   take.string()}),
            0);
  const std::string xmp =
      "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
      "xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:exif='http://ns.adobe.com/exif/1.0/'><dc:creator><rdf:Seq>"
      "<rdf:li>Alice Example</rdf:li></rdf:Seq></dc:creator><exif:GPSLatitude>48,51.4620N</exif:GPSLatitude>"
      "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
  const std::string ixml =
      "<BWFXML><SCENE>4</SCENE><LOCATION><LOCATION_GPS>48.8577, 2.2950</LOCATION_GPS></LOCATION></BWFXML>";
  // The XMP chunk (_PMX) and the iXML chunk go after ffmpeg's chunks, at the end of the file.
  std::string bytes = pellucora_testing::read_file(take) + riff_chunk("_PMX", xmp) + riff_chunk("iXML", ixml);
  // The RIFF size at offset 4 covers everything after the first 8 bytes, so it is rewritten after
  // appending.
  const auto size = static_cast<std::uint32_t>(bytes.size() - 8);
  bytes.replace(4, 4,
                std::string{char(size & 0xff), char((size >> 8) & 0xff), char((size >> 16) & 0xff), char(size >> 24)});
  write_file(take, bytes);
  const std::string before = output_of({"exiftool", "-a", "-G1", "-s", take.string()}, dir);
  for (const char* word : {"Alice Example", "GPSLatitude", "48.8577", "REF123"})
    ASSERT_NE(before.find(word), std::string::npos) << word << " is not in the fixture:\n" << before;

  auto stripped = run({"strip", "take.wav"}, in(dir));
  ASSERT_EQ(stripped.code, 0) << stripped.err;
  auto all = run({"metadata", "take.wav", "--remove-all"}, in(dir));
  ASSERT_EQ(all.code, 0) << all.err;
  for (const char* name : {"take (no metadata).wav", "take (edited).wav"}) {
    const std::string after = output_of({"exiftool", "-a", "-G1", "-s", "--System:all", (dir / name).string()}, dir);
    // Both full removals must drop the XMP, the iXML and the bext fields alike.
    for (const char* word : {"Alice", "GPS", "48.8577", "REF123", "Scene", "Desk", "XMP", "iXML"})
      EXPECT_EQ(after.find(word), std::string::npos) << word << " is left in " << name << ":\n" << after;
  }
  // This is the second output from take.wav named "(edited)", so it gets " 2". Only positions go;
  // the creator, reference, scene and originator stay.
  auto camera = run({"metadata", "take.wav", "--remove-camera"}, in(dir));
  ASSERT_EQ(camera.code, 0) << camera.err;
  const std::string placeless =
      output_of({"exiftool", "-a", "-G1", "-s", "--System:all", (dir / "take (edited) 2.wav").string()}, dir);
  for (const char* word : {"GPS", "48.8577"}) EXPECT_EQ(placeless.find(word), std::string::npos) << word;
  for (const char* word : {"Alice Example", "REF123", "Scene 4", "Desk"})
    EXPECT_NE(placeless.find(word), std::string::npos) << word << " is gone:\n" << placeless;

  // The third edit of take.wav writes "take (edited) 3.wav".
  auto reference = run({"metadata", "take.wav", "--set", "file/originator_reference=REF9"}, in(dir));
  ASSERT_EQ(reference.code, 0) << reference.err;
  // Every other tag as it was: the field changed where it is.
  const auto lines_without = [&](const fs::path& f, std::string_view name) {
    // exiftool's listing without the lines that mention `name`, so the rest can be compared whole.
    std::string out, text = output_of({"exiftool", "-a", "-G1", "-s", "--System:all", f.string()}, dir);
    for (std::size_t at = 0, nl; at < text.size(); at = nl + 1) {
      // A last line without a newline ends at the end of the text.
      nl = std::min(text.find('\n', at), text.size());
      const std::string line = text.substr(at, nl - at);
      if (line.find(name) == std::string::npos) out += line + "\n";
    }
    return out;
  };
  // Only the reference line may differ from the source: the edit changed that field where it lies
  // and kept the other bext fields.
  EXPECT_EQ(lines_without(dir / "take (edited) 3.wav", "OriginatorReference"),
            lines_without(take, "OriginatorReference"));
  EXPECT_NE(
      output_of({"exiftool", "-s3", "-OriginatorReference", (dir / "take (edited) 3.wav").string()}, dir).find("REF9"),
      std::string::npos);
}
