// Pictures from cameras and other programs, judged by ImageMagick's decode of
// the same file: HEIC photos made by libheif's encoder, AVIF pictures with a
// turn and a mirror in their container made by libavif's, 16-bit PNGs and
// JPEG-compressed TIFFs to WebP, and a damaged PNG that claims a huge chunk.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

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

// How many pixels of the two pictures differ by more than `fuzz` percent, as
// ImageMagick decodes both; -1 when it cannot compare them.
// The peak signal-to-noise ratio of the two pictures in dB, as ImageMagick decodes them
// (a lossy copy of a picture lies far above a turned or mirrored one); -1 when it cannot compare.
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

long differing_pixels(const fs::path& a, const fs::path& b, int fuzz) {
  auto r = tool("compare", {"-metric", "AE", "-fuzz", std::to_string(fuzz) + "%", a.string(), b.string(), "null:"});
  if (r.code != 0 && r.code != 1) return -1;
  try {
    return std::stol(r.err);
  } catch (const std::exception&) {
    return -1;
  }
}

// "WxH" as ImageMagick reads the file (its first picture).
std::string size_of(const fs::path& p) {
  auto r = tool("identify", {"-format", "%wx%h\\n", p.string()});
  return r.out.substr(0, r.out.find('\n'));
}

// The number of distinct colours ImageMagick finds: 1 for a blank picture.
long colours_of(const fs::path& p) {
  auto r = tool("identify", {"-format", "%k", p.string()});
  try {
    return std::stol(r.out);
  } catch (const std::exception&) {
    return -1;
  }
}

// The ids of a HEIF file's items, in the order its item list gives them.
std::vector<unsigned> heif_item_ids(const std::string& bytes) {
  std::vector<unsigned> ids;
  for (auto at = bytes.find("infe"); at != std::string::npos; at = bytes.find("infe", at + 4)) {
    if (at + 10 > bytes.size() || bytes[at + 4] != 2) continue;
    ids.push_back(static_cast<unsigned char>(bytes[at + 8]) << 8 | static_cast<unsigned char>(bytes[at + 9]));
  }
  return ids;
}

class CliHeif : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"ffmpeg", "compare", "identify", "convert"}) {
      if (pellucora_testing::find_program(program).empty())
        GTEST_SKIP() << "SKIPPED: `" << program << "` is not installed (run scripts/setup.sh test)";
    }
  }
  cli_test::Result pellucora(const std::vector<std::string>& args) { return run(args, in(dir)); }
  // A 64x48 test picture with its EXIF date, as a JPEG and as a PNG.
  void make_source() {
    ASSERT_TRUE(made("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1", "-q:v",
                                "2", (dir / "src.jpg").string()}));
    ASSERT_TRUE(made("ffmpeg", {"-v", "error", "-i", (dir / "src.jpg").string(), (dir / "src.png").string()}));
    if (!pellucora_testing::find_program("exiftool").empty()) {
      ASSERT_TRUE(made("exiftool", {"-q", "-overwrite_original", "-DateTimeOriginal=2024:05:01 10:00:00",
                                    (dir / "src.jpg").string()}));
    }
  }
  TempDir dir;
};

TEST_F(CliHeif, HelpsFirstExampleConvertsARealHeicPhotoToEveryPictureTarget) {
  if (pellucora_testing::find_program("heif-enc").empty() || pellucora_testing::find_program("heif-convert").empty())
    GTEST_SKIP() << "SKIPPED: heif-enc and heif-convert (libheif-examples) are needed";
  make_source();
  ASSERT_TRUE(made("heif-enc", {"-q", "90", "-o", (dir / "photo.heic").string(), (dir / "src.jpg").string()}));

  // ImageMagick's decode of the HEIC, by its libheif delegate.
  ASSERT_TRUE(made("convert", {(dir / "photo.heic").string(), (dir / "seen.png").string()}));

  auto r = pellucora({"convert", "photo.heic", "--to", "jpg"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "photo.jpg\n");
  EXPECT_EQ(size_of(dir / "photo.jpg"), "64x48");
  // Encoded lossily once more, the picture still matches.
  EXPECT_LE(differing_pixels(dir / "photo.jpg", dir / "seen.png", 10), 64 * 48 / 50);

  std::vector<std::string> targets{"png", "webp", "bmp", "tiff", "gif", "ico", "pdf"};
  if (tool("ffmpeg", {"-hide_banner", "-encoders"}).out.find("libaom-av1") != std::string::npos)
    targets.push_back("avif");
  for (const auto& target : targets) {
    r = pellucora({"convert", "photo.heic", "--to", target});
    ASSERT_EQ(r.code, 0) << target << ": " << r.err;
    const fs::path result = dir / ("photo." + target);
    EXPECT_EQ(r.out, result.filename().string() + "\n");
    if (target == "pdf") {
      EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", result.string()}), 0);
      continue;
    }
    EXPECT_EQ(size_of(result), "64x48") << target;
    if (target == "webp") {
      // Lossy at quality 90, as FFmpeg's encoder writes a photo: near, not exact.
      EXPECT_GT(psnr(result, dir / "seen.png"), 25) << target;
    } else if (target != "gif" && target != "avif") {
      EXPECT_LE(differing_pixels(result, dir / "seen.png", 10), 64 * 48 / 50) << target;
    }
  }
}

TEST_F(CliHeif, EditsOfAHeicPhotoGiveAPngAndInspectListsItsExif) {
  if (pellucora_testing::find_program("heif-enc").empty() || pellucora_testing::find_program("heif-convert").empty())
    GTEST_SKIP() << "SKIPPED: heif-enc and heif-convert (libheif-examples) are needed";
  if (pellucora_testing::find_program("exiftool").empty()) GTEST_SKIP() << "SKIPPED: exiftool is needed";
  make_source();
  ASSERT_TRUE(made("heif-enc", {"-q", "90", "-o", (dir / "scan.heic").string(), (dir / "src.jpg").string()}));

  auto r = pellucora({"image", "crop", "scan.heic", "--area", "0,0,32,24"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "scan (cropped).png\n");
  EXPECT_EQ(size_of(dir / "scan (cropped).png"), "32x24");
  ASSERT_TRUE(made("convert", {(dir / "scan.heic").string(), "-crop", "32x24+0+0", (dir / "want.png").string()}));
  EXPECT_LE(differing_pixels(dir / "scan (cropped).png", dir / "want.png", 10), 32 * 24 / 50);

  r = pellucora({"inspect", "scan.heic", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"image\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DateTimeOriginal"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2024"), std::string::npos) << r.out;
  // Nothing of the decoding is left beside the photo.
  for (const auto& name : pellucora_testing::names_in(dir.path()))
    EXPECT_FALSE(name.starts_with(".pellucora-")) << name;
}

// Two pictures of their own colour and size in one HEIC, as heif-enc writes
// them (each a grid with its tile, so four items), the second made primary.
void two_picture_heic(const fs::path& dir, const fs::path& out) {
  ASSERT_TRUE(made("convert", {"-size", "32x16", "xc:red", "PNG24:" + (dir / "first.png").string()}));
  ASSERT_TRUE(made("convert", {"-size", "24x20", "xc:blue", "PNG24:" + (dir / "second.png").string()}));
  ASSERT_TRUE(made("heif-enc", {"-q", "90", "-o", out.string(), (dir / "first.png").string(),
                                (dir / "second.png").string()}));
  std::string bytes = pellucora_testing::read_file(out);
  const auto pitm = bytes.find("pitm");
  ASSERT_NE(pitm, std::string::npos);
  const auto infos = heif_item_ids(bytes);
  ASSERT_EQ(infos.size(), 4u);
  // The primary is the first grid; the second grid follows its own tile.
  ASSERT_EQ(static_cast<unsigned char>(bytes[pitm + 9]), infos[1]);
  bytes[pitm + 8] = 0;
  bytes[pitm + 9] = static_cast<char>(infos[3]);
  pellucora_testing::write_file(out, bytes);
}

TEST_F(CliHeif, ThePrimaryPictureIsReadNotTheFirstOne) {
  if (pellucora_testing::find_program("heif-enc").empty() || pellucora_testing::find_program("heif-convert").empty())
    GTEST_SKIP() << "SKIPPED: heif-enc and heif-convert (libheif-examples) are needed";
  two_picture_heic(dir.path(), dir / "pair.heic");
  // Every route: a conversion, an edit and a compressed copy.
  auto r = pellucora({"convert", "pair.heic", "--to", "png"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = pellucora({"image", "resize", "pair.heic", "--width", "12"});
  ASSERT_EQ(r.code, 0) << r.err;
  // heif-convert writes both pictures, the primary second.
  ASSERT_TRUE(made("heif-convert", {"--quiet", (dir / "pair.heic").string(), (dir / "seen.png").string()}));
  EXPECT_EQ(size_of(dir / "seen-2.png"), "24x20");
  EXPECT_EQ(size_of(dir / "pair.png"), "24x20");
  EXPECT_EQ(differing_pixels(dir / "pair.png", dir / "seen-2.png", 1), 0);
  EXPECT_EQ(size_of(dir / "pair (resized).png"), "12x10");
}

// A HEIC of many pictures costs one decode: heif-convert, seen through a
// stand-in that counts the pictures it wrote, writes only the primary.
TEST_F(CliHeif, AHeicOfManyPicturesIsDecodedOnce) {
  if (pellucora_testing::find_program("heif-enc").empty() || pellucora_testing::find_program("heif-convert").empty())
    GTEST_SKIP() << "SKIPPED: heif-enc and heif-convert (libheif-examples) are needed";
  ASSERT_TRUE(made("convert", {"-size", "16x16", "xc:green", (dir / "one.png").string()}));
  std::vector<std::string> args{"-q", "50", "-o", (dir / "many.heic").string()};
  for (int i = 0; i < 12; ++i) args.push_back((dir / "one.png").string());
  ASSERT_TRUE(made("heif-enc", args));
  fs::create_directories(dir / "bin");
  const fs::path log = dir / "decodes.log";
  pellucora_testing::write_file(
      dir / "bin" / "heif-convert",
      "#!/bin/sh\n" + pellucora_testing::find_program("heif-convert") +
          " \"$@\" || exit $?\nfor a; do out=$a; done\nls \"$(dirname \"$out\")\" | grep -c '\\.png$' >> " +
          log.string() + "\n");
  fs::permissions(dir / "bin" / "heif-convert", fs::perms::owner_all);
  auto o = in(dir);
  const char* path = std::getenv("PATH");
  o.env["PATH"] = (dir / "bin").string() + ":" + (path ? path : "/usr/bin");
  auto r = run({"convert", "many.heic", "--to", "jpg"}, o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(size_of(dir / "many.jpg"), "16x16");
  EXPECT_EQ(pellucora_testing::read_file(log), "1\n");
}

// A HEIC whose ICC profile libpng refuses to write (its length is off, as in
// some phones' files): heif-convert writes an empty PNG and says it succeeded.
TEST_F(CliHeif, AHeicWithAProfileLibpngRefusesIsReadWithoutIt) {
  if (pellucora_testing::find_program("heif-enc").empty() || pellucora_testing::find_program("heif-convert").empty())
    GTEST_SKIP() << "SKIPPED: heif-enc and heif-convert (libheif-examples) are needed";
  make_source();
  // An ICC segment whose profile says it is four bytes longer than it is.
  std::string profile(136, '\0');
  profile[3] = static_cast<char>(140);
  profile.replace(12, 12, "mntrRGB XYZ ");
  profile.replace(36, 4, "acsp");
  const std::string payload = std::string("ICC_PROFILE\0\x01\x01", 14) + profile;
  const std::size_t length = payload.size() + 2;
  const std::string jpeg = pellucora_testing::read_file(dir / "src.jpg");
  pellucora_testing::write_file(dir / "icc.jpg", jpeg.substr(0, 2) + "\xff\xe2" + char(length >> 8) +
                                                     char(length & 0xff) + payload + jpeg.substr(2));
  ASSERT_TRUE(made("heif-enc", {"-q", "90", "-o", (dir / "icc.heic").string(), (dir / "icc.jpg").string()}));
  ASSERT_NE(tool("heif-info", {(dir / "icc.heic").string()}).out.find("color profile: prof"), std::string::npos);

  // ImageMagick's decode, which keeps no profile in its PNG either.
  ASSERT_TRUE(made("convert", {(dir / "icc.heic").string(), (dir / "seen.png").string()}));

  auto r = pellucora({"convert", "icc.heic", "--to", "png"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(size_of(dir / "icc.png"), "64x48");
  EXPECT_LE(differing_pixels(dir / "icc.png", dir / "seen.png", 10), 64 * 48 / 50);
  r = pellucora({"image", "crop", "icc.heic", "--area", "0,0,32,24"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(size_of(dir / "icc (cropped).png"), "32x24");
}

// A HEIC photo compresses as a TIFF does: into a JPEG of the same picture.
TEST_F(CliHeif, AHeicPhotoCompressesToAJpeg) {
  if (pellucora_testing::find_program("heif-enc").empty() || pellucora_testing::find_program("heif-convert").empty())
    GTEST_SKIP() << "SKIPPED: heif-enc and heif-convert (libheif-examples) are needed";
  ASSERT_TRUE(made("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240", "-frames:v", "1",
                              (dir / "big.png").string()}));
  ASSERT_TRUE(made("heif-enc", {"-L", "-o", (dir / "photo.heic").string(), (dir / "big.png").string()}));
  auto r = pellucora({"compress", "photo.heic"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "photo (compressed).jpg\n");
  EXPECT_EQ(size_of(dir / "photo (compressed).jpg"), "320x240");
  EXPECT_GT(psnr(dir / "photo (compressed).jpg", dir / "big.png"), 25);
}

// Rotated a quarter turn anticlockwise, then mirrored top to bottom, as the
// container says: every target and edit sees the picture as it is shown.
TEST_F(CliHeif, AvifTurnAndMirrorOfItsContainerAreApplied) {
  if (pellucora_testing::find_program("avifenc").empty()) GTEST_SKIP() << "SKIPPED: avifenc (libavif-bin) is needed";
  if (pellucora_testing::find_program("heif-convert").empty())
    GTEST_SKIP() << "SKIPPED: heif-convert (libheif-examples) is needed";
  make_source();
  ASSERT_TRUE(made("avifenc", {"-l", "-s", "10", "--irot", "1", "--imir", "0", (dir / "src.png").string(),
                               (dir / "turned.avif").string()}));
  ASSERT_TRUE(made("convert", {(dir / "src.png").string(), "-rotate", "-90", "-flip", (dir / "shown.png").string()}));
  ASSERT_TRUE(made("convert", {(dir / "src.png").string(), "-rotate", "-90", (dir / "unmirrored.png").string()}));

  for (const char* target : {"png", "webp", "bmp"}) {
    auto r = pellucora({"convert", "turned.avif", "--to", target});
    ASSERT_EQ(r.code, 0) << target << ": " << r.err;
    const fs::path result = dir / (std::string("turned.") + target);
    EXPECT_EQ(size_of(result), "48x64") << target;
    if (std::string(target) == "webp") {
      // Lossy: near the picture as shown, far from the picture unmirrored.
      const double shown = psnr(result, dir / "shown.png"), unmirrored = psnr(result, dir / "unmirrored.png");
      EXPECT_GT(shown, 20) << target;
      EXPECT_GT(shown, unmirrored + 6) << target << ": the fixture must tell them apart";
      continue;
    }
    EXPECT_EQ(differing_pixels(result, dir / "shown.png", 3), 0) << target;
    EXPECT_GT(differing_pixels(result, dir / "unmirrored.png", 3), 100)
        << target << ": the fixture must tell them apart";
  }
  // inspect gives the size as shown, which the edits' areas are measured in.
  auto r = pellucora({"inspect", "turned.avif"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(", 48x64 px"), std::string::npos) << r.out;
  r = pellucora({"image", "resize", "turned.avif", "--width", "24"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(size_of(dir / "turned (resized).png"), "24x32");
  r = pellucora({"image", "crop", "turned.avif", "--area", "0,0,48,32"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(made("convert", {(dir / "shown.png").string(), "-crop", "48x32+0+0", (dir / "top.png").string()}));
  EXPECT_EQ(differing_pixels(dir / "turned (cropped).png", dir / "top.png", 3), 0);
}

// Pictures the program's codec reads go to WebP through its own encoder, as
// ImageMagick reads them, never black.
TEST_F(CliHeif, SixteenBitPngAndJpegTiffToWebpMatchTheirInputs) {
  ASSERT_TRUE(made("convert", {"-size", "96x64", "gradient:red-blue", "-depth", "16", (dir / "deep.png").string()}));
  ASSERT_EQ(tool("identify", {"-format", "%z", (dir / "deep.png").string()}).out, "16");
  ASSERT_TRUE(made("convert", {"-size", "96x64", "gradient:", "-compress", "jpeg", (dir / "scan.tif").string()}));
  ASSERT_TRUE(made("convert", {"-size", "96x64", "gradient:yellow-navy", "-compress", "jpeg", "-type", "TrueColor",
                               (dir / "colour.tif").string()}));
  auto r = pellucora({"convert", "deep.png", "scan.tif", "colour.tif", "--to", "webp"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "deep.webp\nscan.webp\ncolour.webp\n");
  for (const char* name : {"deep", "scan", "colour"}) {
    const fs::path input = dir / (std::string(name) + (std::string(name) == "deep" ? ".png" : ".tif"));
    const fs::path result = dir / (std::string(name) + ".webp");
    EXPECT_EQ(size_of(result), "96x64") << name;
    EXPECT_GT(colours_of(result), 10) << name << ": not blank";
    // Lossy at quality 90, as FFmpeg's encoder writes it: every pixel near its input.
    EXPECT_EQ(differing_pixels(result, input, 10), 0) << name;
  }
}

// 41 bytes of PNG whose chunk after the header claims 2^31-1 bytes: refused
// as damaged at once, under an address-space limit far below that.
TEST_F(CliHeif, APngChunkLongerThanTheFileIsRefusedWithoutTheMemory) {
  const std::string ihdr = std::string("\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\0\0\0\0\x3a\x7e\x9b\x55", 25);
  pellucora_testing::write_file(dir / "huge.png",
                                std::string("\x89PNG\r\n\x1a\n", 8) + ihdr + std::string("\x7f\xff\xff\xfftEXt", 8));
  pellucora_testing::write_file(
      dir / "huge2.png", std::string("\x89PNG\r\n\x1a\n", 8) + ihdr + std::string("\x7f\xff\xff\xffjuNKabcd", 12));
  auto o = in(dir);
  o.program = "/bin/sh";
  auto r = run({"-c", "ulimit -v 409600 && exec \"$0\" convert huge.png huge2.png --to jpg", PELLUCORA_CLI}, o);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("huge.png: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("huge2.png: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("memory"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("longer than the rest of the file"), std::string::npos) << r.err;
  for (const auto& name : pellucora_testing::names_in(dir.path()))
    EXPECT_FALSE(name.ends_with(".jpg") || name.starts_with(".pellucora-")) << name;
}

}  // namespace
