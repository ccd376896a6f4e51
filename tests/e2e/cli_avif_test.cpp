// AVIF in and out through libavif: pictures only the program's codec reads,
// turned by their EXIF orientation or transparent, become upright AVIFs that
// keep their alpha (judged by avifdec and ImageMagick); AVIFs made by avifenc
// with a clean aperture, a turn, a mirror, 10 or 12 bits or alpha are read as
// every viewer shows them; compress and the edits read them the same way; a
// damaged one is refused for that file; without libavif nothing is guessed.
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include <fmt/format.h>

#include "cli_support.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::in;
using cli_test::Options;
using cli_test::run;
using pellucora_testing::TempDir;

cli_test::Result tool(const char* name, const std::vector<std::string>& args) {
  Options o;
  o.program = pellucora_testing::find_program(name);
  return run(args, o);
}

bool made(const char* name, const std::vector<std::string>& args) {
  auto r = tool(name, args);
  EXPECT_EQ(r.code, 0) << name << ": " << r.err;
  return r.code == 0;
}

// The peak signal-to-noise ratio of two pictures in dB as ImageMagick decodes
// them (alpha included); -1 when it cannot compare them.
double psnr(const fs::path& a, const fs::path& b) {
  auto r = tool("compare", {"-metric", "PSNR", a.string(), b.string(), "null:"});
  if (r.code != 0 && r.code != 1) return -1;
  if (r.err.starts_with("inf")) return 1000;
  try {
    return std::stod(r.err);
  } catch (const std::exception&) {
    return -1;
  }
}

std::string identify(const fs::path& p, const char* format) {
  auto r = tool("identify", {"-format", format, p.string()});
  return r.out;
}

class CliAvif : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"ffmpeg", "compare", "identify", "convert", "avifenc", "avifdec"}) {
      if (pellucora_testing::find_program(program).empty())
        GTEST_SKIP() << "SKIPPED: `" << program << "` is not installed (run scripts/setup.sh test)";
    }
    // 64x48, with regions that tell every turn and mirror apart.
    ASSERT_TRUE(made("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1",
                                (dir / "src.png").string()}));
    // A logo on a transparent background, half-transparent at its edge.
    ASSERT_TRUE(made("convert", {"-size", "64x48", "xc:none", "-fill", "rgba(200,30,30,1)", "-draw",
                                 "circle 32,24 32,6", "-fill", "rgba(30,30,200,0.5)", "-draw", "rectangle 0,40 63,47",
                                 (dir / "logo.png").string()}));
  }
  cli_test::Result pellucora(const std::vector<std::string>& args) { return run(args, in(dir)); }
  // The AVIF as libavif's own decoder reads it, as a PNG.
  fs::path decoded(const fs::path& avif) {
    fs::path out = avif;
    out.replace_extension(".avifdec.png");
    EXPECT_TRUE(made("avifdec", {avif.string(), out.string()}));
    return out;
  }
  TempDir dir;
};

// Each input stores the picture turned, with the EXIF orientation that turns it
// back, or as floats FFmpeg cannot read; the AVIF holds the picture upright.
TEST_F(CliAvif, PicturesTheCodecReadsBecomeUprightAvifs) {
  const bool exiftool = !pellucora_testing::find_program("exiftool").empty();
  struct Input {
    std::string name;
    std::vector<std::string> make;  // convert's arguments between src.png and the file
    const char* orientation;        // EXIF Orientation written by exiftool, or null
    std::string expected;           // the picture as shown
  };
  const std::vector<Input> inputs = {
      {"float.tif", {"-define", "quantum:format=floating-point", "-depth", "32"}, nullptr, "src.png"},
      {"turned6.tif", {"-rotate", "-90", "-orient", "RightTop"}, nullptr, "src.png"},
      {"turned8.tif", {"-rotate", "90", "-orient", "LeftBottom"}, nullptr, "src.png"},
      {"turned6.png", {"-rotate", "-90"}, "6", "src.png"},
      {"turned8.png", {"-rotate", "90"}, "8", "src.png"},
      {"turned6.webp", {"-rotate", "-90", "-define", "webp:lossless=true"}, "6", "src.png"},
      {"turned8.webp", {"-rotate", "90", "-define", "webp:lossless=true"}, "8", "src.png"},
      {"logo-alpha.png", {}, nullptr, "logo.png"},
  };
  for (const auto& input : inputs) {
    if (input.orientation && !exiftool) {
      std::cout << "SKIPPED " << input.name << ": exiftool is needed to write its EXIF orientation\n";
      continue;
    }
    const std::string from = input.name == "logo-alpha.png" ? "logo.png" : "src.png";
    std::vector<std::string> args{(dir / from).string()};
    args.insert(args.end(), input.make.begin(), input.make.end());
    args.push_back((dir / input.name).string());
    ASSERT_TRUE(made("convert", args)) << input.name;
    if (input.orientation) {
      ASSERT_TRUE(made("exiftool", {"-q", "-overwrite_original", std::string("-Orientation#=") + input.orientation,
                                    (dir / input.name).string()}))
          << input.name;
    }
    auto r = pellucora({"convert", input.name, "--to", "avif"});
    ASSERT_EQ(r.code, 0) << input.name << ": " << r.err;
    const fs::path avif = dir / (fs::path(input.name).stem().string() + ".avif");
    ASSERT_TRUE(fs::exists(avif)) << input.name << ": " << r.out;
    const fs::path seen = decoded(avif);
    EXPECT_EQ(identify(seen, "%wx%h"), "64x48") << input.name;
    EXPECT_GT(psnr(seen, dir / input.expected), 30) << input.name;
    if (input.name == "logo-alpha.png") {
      // Transparent where the logo is, not black: the corner stays see-through.
      EXPECT_EQ(identify(seen, "%[opaque]"), "false") << input.name;
      EXPECT_EQ(identify(seen, "%[fx:p{0,0}.a]"), "0") << input.name;
      EXPECT_EQ(identify(seen, "%[fx:p{32,24}.a]"), "1") << input.name;
    }
  }
}

// Expected pictures are src.png (or logo.png) as ImageMagick transforms it.
TEST_F(CliAvif, AvifsWithACropTurnMirrorDepthOrAlphaAreReadAsShown) {
  struct Case {
    const char* name;
    std::vector<std::string> avifenc;
    std::vector<std::string> shown;  // convert's arguments that make the picture as shown
    const char* size;
    bool alpha = false;
  };
  const std::vector<Case> cases = {
      {"irot1-imir0", {"--irot", "1", "--imir", "0"}, {"-rotate", "-90", "-flip"}, "48x64"},
      {"irot3", {"--irot", "3"}, {"-rotate", "90"}, "48x64"},
      {"imir1", {"--imir", "1"}, {"-flop"}, "64x48"},
      {"clap", {"--crop", "8,4,40,32"}, {"-crop", "40x32+8+4", "+repage"}, "40x32"},
      {"clap-irot1-imir1",
       {"--crop", "8,4,40,32", "--irot", "1", "--imir", "1"},
       {"-crop", "40x32+8+4", "+repage", "-rotate", "-90", "-flop"},
       "32x40"},
      {"depth10", {"-d", "10"}, {}, "64x48"},
      {"depth12", {"-d", "12"}, {}, "64x48"},
      {"alpha", {}, {}, "64x48", true},
  };
  for (const Case& c : cases) {
    const std::string src = c.alpha ? "logo.png" : "src.png";
    std::vector<std::string> enc{"-s", "10", "-y", "444", "--min", "0", "--max", "4"};
    enc.insert(enc.end(), c.avifenc.begin(), c.avifenc.end());
    const fs::path avif = dir / (std::string(c.name) + ".avif");
    enc.insert(enc.end(), {(dir / src).string(), avif.string()});
    ASSERT_TRUE(made("avifenc", enc)) << c.name;
    std::vector<std::string> shown{(dir / src).string()};
    shown.insert(shown.end(), c.shown.begin(), c.shown.end());
    const fs::path want = dir / (std::string(c.name) + "-shown.png");
    shown.push_back(want.string());
    ASSERT_TRUE(made("convert", shown)) << c.name;

    for (const char* target : {"png", "jpg"}) {
      auto r = pellucora({"convert", avif.filename().string(), "--to", target});
      ASSERT_EQ(r.code, 0) << c.name << " " << target << ": " << r.err;
      const fs::path out = dir / (std::string(c.name) + "." + target);
      EXPECT_EQ(identify(out, "%wx%h"), c.size) << c.name << " " << target;
      if (std::string(target) == "png") {
        EXPECT_GT(psnr(out, want), 35) << c.name;
        // Ten and twelve bits are kept beyond eight.
        if (c.avifenc.size() == 2 && c.avifenc[0] == "-d") EXPECT_EQ(identify(out, "%z"), "16") << c.name;
        if (c.alpha) EXPECT_EQ(identify(out, "%[opaque]"), "false") << c.name;
      } else if (!c.alpha) {
        EXPECT_GT(psnr(out, want), 28) << c.name;
      }
    }
  }
}

std::uint32_t be32_at(const std::string& b, std::size_t at) {
  return std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24 |
         std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 16 |
         std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 8 | static_cast<std::uint8_t>(b[at + 3]);
}
void put_be32_at(std::string& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<char>(v >> (24 - 8 * k));
}

// The boxes directly inside [start, end): type and offset.
std::vector<std::pair<std::string, std::size_t>> boxes_in(const std::string& b, std::size_t start, std::size_t end) {
  std::vector<std::pair<std::string, std::size_t>> out;
  for (std::size_t at = start; at + 8 <= end;) {
    const std::uint32_t n = be32_at(b, at);
    if (n < 8) break;
    out.emplace_back(b.substr(at + 4, 4), at);
    at += n;
  }
  return out;
}
std::size_t box_named(const std::vector<std::pair<std::string, std::size_t>>& list, const char* type) {
  for (const auto& [t, at] : list)
    if (t == type) return at;
  return std::string::npos;
}

// An avifenc file with a colour and an alpha item, its one `ipma` box split into one per item, as
// some writers store them: the `meta` and `iprp` boxes grow by the second box's header, and the
// items' data, stored after them, moves by as much (avifenc's `iloc`: version 0, 4-byte offsets).
std::string with_two_ipma_boxes(std::string b) {
  const auto top = boxes_in(b, 0, b.size());
  const std::size_t meta = box_named(top, "meta");
  const auto in_meta = boxes_in(b, meta + 12, meta + be32_at(b, meta));
  const std::size_t iprp = box_named(in_meta, "iprp"), iloc = box_named(in_meta, "iloc");
  const std::size_t ipma = box_named(boxes_in(b, iprp + 8, iprp + be32_at(b, iprp)), "ipma");
  EXPECT_EQ(b[iloc + 8], 0) << "iloc version";
  EXPECT_EQ(static_cast<std::uint8_t>(b[iloc + 12]), 0x44) << "iloc field sizes";
  const std::string head = b.substr(ipma + 8, 4);  // version and flags
  EXPECT_EQ(be32_at(b, ipma + 12), 2u) << "two items";
  // Version 0, flags 0: a 16-bit item id, a count, one byte per association.
  const std::size_t first = ipma + 16;
  const std::size_t first_end = first + 3 + static_cast<std::uint8_t>(b[first + 2]);
  const std::size_t end = ipma + be32_at(b, ipma);
  auto box = [&](const std::string& entry) {
    std::string out(8, '\0');
    out += head + std::string("\0\0\0\1", 4) + entry;
    put_be32_at(out, 0, static_cast<std::uint32_t>(out.size()));
    out.replace(4, 4, "ipma");
    return out;
  };
  const std::string two = box(b.substr(first, first_end - first)) + box(b.substr(first_end, end - first_end));
  const std::uint32_t grow = static_cast<std::uint32_t>(two.size() - (end - ipma));
  // iloc v0: sizes, item count, then per item: id, data reference, extent count, extents of offset and length.
  std::size_t at = iloc + 14;
  const std::uint32_t items = static_cast<std::uint8_t>(b[at]) << 8 | static_cast<std::uint8_t>(b[at + 1]);
  at += 2;
  for (std::uint32_t i = 0; i < items; ++i) {
    at += 4;
    const std::uint32_t extents = static_cast<std::uint8_t>(b[at]) << 8 | static_cast<std::uint8_t>(b[at + 1]);
    at += 2;
    for (std::uint32_t e = 0; e < extents; ++e, at += 8) put_be32_at(b, at, be32_at(b, at) + grow);
  }
  for (std::size_t outer : {meta, iprp}) put_be32_at(b, outer, be32_at(b, outer) + grow);
  b.replace(ipma, end - ipma, two);
  return b;
}

// The clean aperture's eight numbers (width, height and the centre's offsets, each a fraction)
// written over those avifenc wrote.
std::string with_clap(std::string b, const std::array<std::int32_t, 8>& values) {
  const auto at = b.find("clap");
  EXPECT_NE(at, std::string::npos);
  for (std::size_t i = 0; i < 8; ++i) put_be32_at(b, at + 4 + 4 * i, static_cast<std::uint32_t>(values[i]));
  return b;
}

// The colour matrix of the `colr` nclx box set to `matrix`.
std::string with_matrix(std::string b, std::uint16_t matrix) {
  const auto at = b.find("colrnclx");
  EXPECT_NE(at, std::string::npos);
  b[at + 12] = static_cast<char>(matrix >> 8);
  b[at + 13] = static_cast<char>(matrix);
  return b;
}

// Clean apertures of odd size or offset on subsampled chroma, which libavif refuses to map and
// every other reader crops, and AVIFs libavif refuses outright (two `ipma` boxes, a colour matrix
// it cannot turn into RGB): each converts to what heif-convert shows.
TEST_F(CliAvif, AvifsLibavifRefusesOrCannotCropReadAsHeifConvertShows) {
  if (pellucora_testing::find_program("heif-convert").empty())
    GTEST_SKIP() << "SKIPPED: `heif-convert` is not installed (run scripts/setup.sh)";
  struct Case {
    std::string name;
    std::string bytes;
    const char* size;
  };
  std::vector<Case> cases;
  // Smooth in both directions: libavif and libheif place subsampled chroma
  // differently, which the hard colour edges of src.png would show beside the crop.
  ASSERT_TRUE(
      made("convert", {"-size", "64x48", "gradient:red-blue", "(", "-size", "48x64", "gradient:lime-black", "-rotate",
                       "-90", ")", "-compose", "screen", "-composite", (dir / "smooth.png").string()}));
  for (const char* yuv : {"420", "422"}) {
    const fs::path even = dir / fmt::format("even-{}.avif", yuv);
    ASSERT_TRUE(made("avifenc", {"-s", "10", "-y", yuv, "--min", "0", "--max", "4", "--crop", "8,4,40,32",
                                 (dir / "smooth.png").string(), even.string()}));
    const std::string bytes = pellucora_testing::read_file(even);
    // 41 x 33 from (7, 5): centre offsets -9/2 and -5/2.
    cases.push_back({fmt::format("odd-size-{}", yuv), with_clap(bytes, {41, 1, 33, 1, -9, 2, -5, 2}), "41x33"});
    // 40 x 32 with the centre half a pixel off: the left edge rounds down, the top to the nearest.
    cases.push_back({fmt::format("odd-offset-{}", yuv), with_clap(bytes, {40, 1, 32, 1, -9, 2, -5, 2}), "40x32"});
  }
  ASSERT_TRUE(made(
      "avifenc", {"-s", "10", "--min", "0", "--max", "4", (dir / "logo.png").string(), (dir / "logo.avif").string()}));
  cases.push_back({"two-ipma", with_two_ipma_boxes(pellucora_testing::read_file(dir / "logo.avif")), "64x48"});
  ASSERT_TRUE(made("avifenc", {"-s", "10", "--min", "0", "--max", "4", "--cicp", "1/13/6",
                               (dir / "smooth.png").string(), (dir / "matrix.avif").string()}));
  for (std::uint16_t matrix : {10, 11, 13, 14})
    cases.push_back({fmt::format("matrix-{}", matrix),
                     with_matrix(pellucora_testing::read_file(dir / "matrix.avif"), matrix), "64x48"});
  for (const auto& c : cases) {
    const fs::path avif = dir / (c.name + ".avif");
    pellucora_testing::write_file(avif, c.bytes);
    const fs::path shown = dir / (c.name + "-heif.png"), flat = dir / (c.name + "-heif-flat.png");
    ASSERT_TRUE(made("heif-convert", {"--quiet", avif.string(), shown.string()})) << c.name;
    ASSERT_EQ(identify(shown, "%wx%h"), c.size) << c.name;
    ASSERT_TRUE(made("convert", {shown.string(), "-background", "white", "-flatten", flat.string()}));
    for (const char* target : {"png", "jpg"}) {
      auto r = pellucora({"convert", avif.filename().string(), "--to", target});
      ASSERT_EQ(r.code, 0) << c.name << " " << target << ": " << r.err;
      const fs::path out = dir / (c.name + "." + target);
      EXPECT_EQ(identify(out, "%wx%h"), c.size) << c.name << " " << target;
      // A JPEG is laid on white; a crop one pixel off would score far lower.
      if (std::string(target) == "png") EXPECT_GT(psnr(out, shown), 35) << c.name;
      else EXPECT_GT(psnr(out, flat), 30) << c.name;
    }
  }
  // The edits and compress read them the same way.
  auto r = pellucora({"image", "resize", "two-ipma.avif", "--width", "32"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(identify(dir / "two-ipma (resized).png", "%wx%h"), "32x24");
  r = pellucora({"compress", "matrix-10.avif"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(identify(dir / "matrix-10 (compressed).jpg", "%wx%h"), "64x48");
}

// What downloads and tools leave after an AVIF's last box (zero bytes, a line end, a line of
// text, or a last box that claims a byte more than is there) stops libavif on a file with two
// `ipma` boxes, not heif-convert: the file converts as heif-convert shows it, and is not said
// to be cut. A file with one `ipma` box and the same tail converts as well.
TEST_F(CliAvif, AnAvifWithBytesAfterItsLastBoxReadsAsHeifConvertShowsIt) {
  if (pellucora_testing::find_program("heif-convert").empty())
    GTEST_SKIP() << "SKIPPED: `heif-convert` is not installed (run scripts/setup.sh)";
  ASSERT_TRUE(made(
      "avifenc", {"-s", "10", "--min", "0", "--max", "4", (dir / "logo.png").string(), (dir / "logo.avif").string()}));
  const std::string one = pellucora_testing::read_file(dir / "logo.avif");
  const std::string two = with_two_ipma_boxes(one);
  // The last box claims one byte more than the file holds.
  const auto longer = [](std::string b) {
    const auto top = boxes_in(b, 0, b.size());
    const std::size_t last = top.back().second;
    EXPECT_EQ(last + be32_at(b, last), b.size()) << "the last box ends the file";
    put_be32_at(b, last, be32_at(b, last) + 1);
    return b;
  };
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases;
  for (const auto& [layout, bytes] :
       {std::pair{std::string("two-ipma"), two}, std::pair{std::string("one-ipma"), one}}) {
    cases.push_back({layout + "-zeros", bytes + std::string(3, '\0')});
    cases.push_back({layout + "-newline", bytes + "\n"});
    cases.push_back({layout + "-text", bytes + "downloaded with a tool\n"});
    cases.push_back({layout + "-longer", longer(bytes)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path avif = dir / (c.name + ".avif");
    pellucora_testing::write_file(avif, c.bytes);
    const fs::path shown = dir / (c.name + "-heif.png");
    ASSERT_TRUE(made("heif-convert", {"--quiet", avif.string(), shown.string()}));
    auto r = pellucora({"convert", avif.filename().string(), "--to", "png"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("cut short"), std::string::npos) << r.err;
    const fs::path out = dir / (c.name + ".png");
    EXPECT_EQ(identify(out, "%wx%h"), "64x48");
    EXPECT_GT(psnr(out, shown), 35);
  }
}

// compress and the picture edits decode an AVIF as convert does: with its
// container's turn applied, into formats every viewer opens.
TEST_F(CliAvif, CompressAndEditsReadAnAvif) {
  ASSERT_TRUE(made("avifenc", {"-s", "10", "--irot", "1", (dir / "src.png").string(), (dir / "photo.avif").string()}));
  auto r = pellucora({"compress", "photo.avif"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(identify(dir / "photo (compressed).jpg", "%wx%h"), "48x64");
  ASSERT_TRUE(made("convert", {(dir / "src.png").string(), "-rotate", "-90", (dir / "shown.png").string()}));
  EXPECT_GT(psnr(dir / "photo (compressed).jpg", dir / "shown.png"), 20);

  r = pellucora({"image", "crop", "photo.avif", "--area", "0,0,48,32"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "photo (cropped).png\n");
  EXPECT_EQ(identify(dir / "photo (cropped).png", "%wx%h"), "48x32");
  r = pellucora({"image", "resize", "photo.avif", "--width", "24"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(identify(dir / "photo (resized).png", "%wx%h"), "24x32");
}

// A sequence file (.avifs, as Pillow's star.avifs) is a picture: its primary picture converts as
// the same bytes named .avif do.
TEST_F(CliAvif, AnAvifSequenceFileIsAPicture) {
  ASSERT_TRUE(made("avifenc", {"-s", "10", (dir / "src.png").string(), (dir / "clip.avifs").string()}));
  auto listed = pellucora({"ops", "clip.avifs"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("img.png"), std::string::npos) << listed.out;
  auto r = pellucora({"convert", "clip.avifs", "--to", "png"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(identify(dir / "clip.png", "%wx%h"), "64x48");
  // inspect gives its size as it does for the same bytes named .avif.
  fs::copy_file(dir / "clip.avifs", dir / "clip.avif");
  for (const char* name : {"clip.avifs", "clip.avif"}) {
    auto shown = pellucora({"inspect", name});
    ASSERT_EQ(shown.code, 0) << shown.err;
    EXPECT_NE(shown.out.find(", 64x48 px"), std::string::npos) << name << ": " << shown.out;
  }
  EXPECT_GT(psnr(dir / "clip.png", dir / "src.png"), 30);
}

// A damaged AVIF is refused for that file, with libavif's reason, and leaves nothing behind.
TEST_F(CliAvif, DamagedAndLyingAvifsAreRefusedClearly) {
  ASSERT_TRUE(made("avifenc", {"-s", "10", (dir / "src.png").string(), (dir / "good.avif").string()}));
  const std::string good = pellucora_testing::read_file(dir / "good.avif");
  const auto ispe = good.find("ispe");
  ASSERT_NE(ispe, std::string::npos);
  std::string lying = good;
  for (std::size_t at : {ispe + 8, ispe + 12}) lying.replace(at, 4, std::string("\x00\x00\xea\x60", 4));  // 60000
  std::string claims_little = good;
  for (std::size_t at : {ispe + 8, ispe + 12}) claims_little.replace(at, 4, std::string("\x00\x00\x3e\x80", 4));
  const std::vector<std::pair<std::string, std::string>> files = {
      {"cut.avif", good.substr(0, good.size() / 2)},
      {"header.avif", good.substr(0, 40)},
      {"huge.avif", lying},
      {"big.avif", claims_little},
  };
  for (const auto& [name, bytes] : files) {
    pellucora_testing::write_file(dir / name, bytes);
    for (const char* target : {"png", "jpg"}) {
      auto r = pellucora({"convert", name, "--to", target});
      EXPECT_EQ(r.code, 1) << name << " " << target << ": " << r.err;
      EXPECT_NE(r.err.find("not an image this build can read ("), std::string::npos) << name << ": " << r.err;
    }
    auto r = pellucora({"compress", name});
    EXPECT_EQ(r.code, 1) << name << ": " << r.err;
  }
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string n = entry.path().filename().string();
    EXPECT_FALSE(n.ends_with(".jpg") || n.starts_with(".pellucora")) << n;
  }
  // Cut short, a file whose layout libavif refuses first (two `ipma` boxes) is said to be
  // cut, as heif-convert says, not refused for that layout.
  ASSERT_TRUE(made("avifenc", {"-s", "10", (dir / "logo.png").string(), (dir / "logo.avif").string()}));
  const std::string two = with_two_ipma_boxes(pellucora_testing::read_file(dir / "logo.avif"));
  for (std::size_t keep : {two.size() / 2, two.size() - 10}) {
    pellucora_testing::write_file(dir / "cut-two.avif", two.substr(0, keep));
    auto r = pellucora({"convert", "cut-two.avif", "--to", "png"});
    EXPECT_EQ(r.code, 1) << keep;
    EXPECT_NE(r.err.find("the file is cut short"), std::string::npos) << keep << ": " << r.err;
    EXPECT_EQ(r.err.find("ipma"), std::string::npos) << keep << ": " << r.err;
    EXPECT_FALSE(fs::exists(dir / "cut-two.png"));
  }
}

// With libavif made unreadable (a private mount namespace hides it), AVIF is
// neither read nor written: the run names the package, with the exit code of
// a missing converter, rather than hand the picture to FFmpeg.
TEST_F(CliAvif, WithoutLibavifTheRunSaysWhatIsMissing) {
#ifndef PELLUCORA_LATE_LIBRARIES
  GTEST_SKIP() << "SKIPPED: libavif is linked at start-up in this build";
#else
  const fs::path unshare = pellucora_testing::find_program("unshare");
  std::error_code ec;
  const fs::path lib = fs::canonical("/usr/lib/x86_64-linux-gnu/libavif.so.15", ec);
  if (unshare.empty() || ec) GTEST_SKIP() << "SKIPPED: needs unshare and Debian's libavif15";
  ASSERT_TRUE(made("avifenc", {"-s", "10", (dir / "src.png").string(), (dir / "photo.avif").string()}));
  pellucora_testing::write_file(dir / "empty.so", "");
  auto hidden = [&](const std::string& command) {
    Options o = in(dir);
    o.program = unshare;
    return run({"-m", "sh", "-c",
                "mount --bind '" + (dir / "empty.so").string() + "' '" + lib.string() + "' && exec '" +
                    std::string(PELLUCORA_CLI) + "' " + command},
               o);
  };
  auto probe = hidden("version");
  if (probe.code != 0) GTEST_SKIP() << "SKIPPED: no private mount namespace here: " << probe.err;
  for (const char* command : {"convert src.png --to avif", "convert photo.avif --to png", "compress photo.avif"}) {
    auto r = hidden(command);
    EXPECT_EQ(r.code, 4) << command << ": " << r.err;
    EXPECT_NE(r.err.find("libavif15"), std::string::npos) << command << ": " << r.err;
  }
  // The listing does not claim AVIF as built in.
  auto listed = hidden("tools");
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out.find("WebP, AVIF"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("AVIF needs libavif"), std::string::npos) << listed.out;
  EXPECT_FALSE(fs::exists(dir / "photo (compressed).jpg"));
  auto r = hidden("image crop photo.avif --area 0,0,8,8");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("libavif15"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "src.avif"));
  EXPECT_FALSE(fs::exists(dir / "photo.png"));
#endif
}

}  // namespace
