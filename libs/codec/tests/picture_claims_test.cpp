// A picture's claimed size costs only what its data fills: files of a few
// bytes that claim gigapixels are refused, or cost what they draw, before the
// claim's memory is taken. Each load runs in a child process, whose own peak
// memory is the measure.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webp/decode.h>

#include <functional>
#include <optional>

#include "pellucora/testing/support.hpp"
#include "picture_helpers.hpp"

namespace {

using namespace codec_test;
using pellucora_testing::TempDir;

long resident_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The peak resident size since the last reset (the system's "VmHWM").
long peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct ChildLoad {
  std::string message;  ///< the error's text, empty when the picture loaded
  long grown_kib = 0;   ///< how far the child's peak memory rose over what it started with
};

// Loads `file` in a child process and reports how it ended and what memory it took.
std::optional<ChildLoad> load_in_child(const Bytes& file) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The peak is counted from here: what the parent took before is not the load's.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long start = resident_kib();
    auto loaded = load_picture_bytes(file, "");
    const std::string report =
        fmt::format("{}\n{}", peak_kib() - start, loaded ? std::string() : codec_error_message(loaded.error()));
    [[maybe_unused]] const auto n = ::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char chunk[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;)
    report.append(chunk, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto nl = report.find('\n');
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || nl == std::string::npos) return std::nullopt;
  return ChildLoad{report.substr(nl + 1), std::stol(report.substr(0, nl))};
}

constexpr long kMemoryBound = 64 * 1024;  // KiB

// ---- run-length bitmaps -------------------------------------------------------------

enum class Runs { EndMarkOnly, DeltaJumpsOnly, EndOfLinePerRow, Drawn };

// The run-length data of a `w` x `h` picture (RLE8 or RLE4) laid out as named.
Bytes run_length_data(Runs runs, std::uint32_t w, std::uint32_t h, bool rle8) {
  Bytes d;
  switch (runs) {
    case Runs::EndMarkOnly: break;
    case Runs::DeltaJumpsOnly:
      for (std::uint32_t y = 0; y + 255 < h; y += 255) d.insert(d.end(), {0, 2, 0, 255});
      break;
    case Runs::EndOfLinePerRow:
      for (std::uint32_t y = 0; y + 1 < h; ++y) d.insert(d.end(), {0, 0});
      break;
    case Runs::Drawn:
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; x += 255)
          d.insert(d.end(), {static_cast<std::uint8_t>(std::min<std::uint32_t>(255, w - x)),
                             static_cast<std::uint8_t>(rle8 ? 1 : 0x11)});
        d.insert(d.end(), {0, 0});
      }
      break;
  }
  d.insert(d.end(), {0, 1});
  return d;
}

// The info header and two-colour palette of a run-length bitmap, then its data.
Bytes rle_dib(std::uint32_t w, std::uint32_t stored_height, bool rle8, const Bytes& data) {
  Bytes b;
  for (std::uint32_t v : {40u, w, stored_height}) put_le32(b, v);
  b.insert(b.end(), {1, 0, static_cast<std::uint8_t>(rle8 ? 8 : 4), 0});
  put_le32(b, rle8 ? 1 : 2);
  put_le32(b, static_cast<std::uint32_t>(data.size()));
  put_le32(b, 0);
  put_le32(b, 0);
  put_le32(b, 2);
  put_le32(b, 0);
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 255, 0});  // black, red
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes rle_bmp(std::uint32_t w, std::uint32_t h, bool rle8, Runs runs) {
  const Bytes dib = rle_dib(w, h, rle8, run_length_data(runs, w, h, rle8));
  Bytes b = {'B', 'M'};
  put_le32(b, static_cast<std::uint32_t>(14 + dib.size()));
  put_le32(b, 0);
  put_le32(b, 14 + 40 + 8);
  b.insert(b.end(), dib.begin(), dib.end());
  return b;
}

// An icon of one entry holding the same bitmap (its stored height counts the mask too).
Bytes rle_ico(std::uint32_t w, std::uint32_t h, bool rle8, Runs runs) {
  const Bytes dib = rle_dib(w, h * 2, rle8, run_length_data(runs, w, h, rle8));
  Bytes b = {0, 0, 1, 0, 1, 0, 0, 0, 2, 0, 1, 0, static_cast<std::uint8_t>(rle8 ? 8 : 4), 0};
  put_le32(b, static_cast<std::uint32_t>(dib.size()));
  put_le32(b, 22);
  b.insert(b.end(), dib.begin(), dib.end());
  return b;
}

TEST(PictureClaims, RunLengthDataThatDrawsNothingGetsNoLargePicture) {
  struct Size {
    std::uint32_t w, h;
  };
  const char* names[] = {"the end mark only", "delta jumps only", "an end of line per row"};
  for (const bool icon : {false, true}) {
    for (const bool rle8 : {true, false}) {
      for (const Runs runs : {Runs::EndMarkOnly, Runs::DeltaJumpsOnly, Runs::EndOfLinePerRow}) {
        for (const Size size : {Size{4, 33'554'431}, Size{12'000, 12'000}}) {
          // 33 million ends of line would make a 67 MB test file: that layout is tried on the square.
          if (runs == Runs::EndOfLinePerRow && size.h > 12'000) continue;
          const Bytes file = icon ? rle_ico(size.w, size.h, rle8, runs) : rle_bmp(size.w, size.h, rle8, runs);
          SCOPED_TRACE(fmt::format("{} RLE{} {} x {} of {} bytes: {}", icon ? "ICO" : "BMP", rle8 ? 8 : 4, size.w,
                                   size.h, file.size(), names[static_cast<int>(runs)]));
          const auto child = load_in_child(file);
          ASSERT_TRUE(child);
          EXPECT_EQ(child->message,
                    fmt::format("not an image this build can read (BMP: the run-length data draws 0 of the {} x {} "
                                "pixels it claims)",
                                size.w, size.h));
          EXPECT_LT(child->grown_kib, kMemoryBound);
        }
      }
    }
  }
}

// What the runs leave undrawn stays blank as before: in a small picture whatever
// the data, and in a large one that the runs draw.
TEST(PictureClaims, RunLengthPicturesTheirDataFillsStillLoad) {
  for (const bool rle8 : {true, false}) {
    SCOPED_TRACE(rle8 ? "RLE8" : "RLE4");
    auto blank = load_picture_bytes(rle_bmp(64, 64, rle8, Runs::EndMarkOnly), "");
    ASSERT_TRUE(blank) << codec_error_message(blank.error());
    EXPECT_EQ(blank->picture.width, 64u);
    EXPECT_EQ(blank->picture.row(63)[0], 0) << "undrawn pixels take the first palette entry";
    auto icon = load_picture_bytes(rle_ico(48, 48, rle8, Runs::DeltaJumpsOnly), "");
    ASSERT_TRUE(icon) << codec_error_message(icon.error());
    EXPECT_EQ(icon->picture.height, 48u);
    // 4,500 x 1,000: past the size any data may leave blank, and drawn whole.
    auto drawn = load_picture_bytes(rle_bmp(4500, 1000, rle8, Runs::Drawn), "");
    ASSERT_TRUE(drawn) << codec_error_message(drawn.error());
    EXPECT_EQ(drawn->picture.row(999)[3 * 4499], 255) << "the last pixel is drawn red";
  }
}

// ---- WebP ------------------------------------------------------------------------------

Bytes riff_webp(const Bytes& body) {
  Bytes out = {'R', 'I', 'F', 'F'};
  put_le32(out, static_cast<std::uint32_t>(body.size() + 4));
  out.insert(out.end(), {'W', 'E', 'B', 'P'});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void put_le24(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 3; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_chunk(Bytes& b, const char* type, const Bytes& body) {
  b.insert(b.end(), type, type + 4);
  put_le32(b, static_cast<std::uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() % 2) b.push_back(0);
}

// The VP8L chunk's body of a lossless WebP of `picture`, as the codec writes it.
Bytes lossless_bitstream(const Picture& picture, const TempDir& dir) {
  EXPECT_TRUE(save_picture(picture, dir / "frame.webp", PictureFormat::Webp, 90));
  const Bytes whole = read_bytes(dir / "frame.webp");
  const char tag[] = "VP8L";
  const auto at = std::search(whole.begin(), whole.end(), tag, tag + 4);
  EXPECT_NE(at, whole.end());
  if (at == whole.end()) return {};
  const std::size_t body = static_cast<std::size_t>(at - whole.begin()) + 8;
  const std::uint32_t size = whole[body - 4] | whole[body - 3] << 8 | whole[body - 2] << 16 | whole[body - 1] << 24;
  return Bytes(whole.begin() + static_cast<long>(body), whole.begin() + static_cast<long>(body + size));
}

// An animation of one frame (the given lossless bitstream at the top left) on a canvas of `w` x `h`.
Bytes animated_webp(std::uint32_t w, std::uint32_t h, const Bytes& frame, std::uint32_t fw, std::uint32_t fh) {
  Bytes body;
  Bytes vp8x = {0x12, 0, 0, 0};  // animation and alpha
  put_le24(vp8x, w - 1);
  put_le24(vp8x, h - 1);
  put_chunk(body, "VP8X", vp8x);
  put_chunk(body, "ANIM", Bytes{0, 0, 0, 0, 0, 0});
  Bytes anmf;
  put_le24(anmf, 0);
  put_le24(anmf, 0);
  put_le24(anmf, fw - 1);
  put_le24(anmf, fh - 1);
  put_le24(anmf, 100);
  anmf.push_back(0);
  put_chunk(anmf, "VP8L", frame);
  put_chunk(body, "ANMF", anmf);
  return riff_webp(body);
}

TEST(PictureClaims, AnAnimatedWebpCountsEveryCanvasItsDecoderFills) {
  TempDir dir;
  Picture dot = Picture::make(1, 1, PixelLayout::Rgba8);
  set_px(dot, 0, 0, {200, 10, 20, 255});
  const Bytes frame = lossless_bitstream(dot, dir);
  ASSERT_FALSE(frame.empty());
  // 11,584 x 11,584 pixels of 4 bytes fit the 512 MiB limit once, not the three times the decoder fills them.
  const Bytes huge = animated_webp(11'584, 11'584, frame, 1, 1);
  SCOPED_TRACE(fmt::format("{} bytes", huge.size()));
  EXPECT_LT(huge.size(), 160u);
  const auto child = load_in_child(huge);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->message,
            "not an image this build can read (WebP: the animation's canvas of 11584 x 11584 needs more memory than "
            "the 512 MiB decoding limit)");
  EXPECT_LT(child->grown_kib, kMemoryBound);
  // A canvas the limit allows: the frame at its top left, the rest transparent.
  auto fair = load_picture_bytes(animated_webp(64, 48, frame, 1, 1), "");
  ASSERT_TRUE(fair) << codec_error_message(fair.error());
  EXPECT_EQ(fair->picture.width, 64u);
  EXPECT_EQ(fair->picture.height, 48u);
  EXPECT_EQ(fair->picture.data[0], 200);
  EXPECT_EQ(fair->picture.data[3], 255);
  EXPECT_EQ(fair->picture.row(47)[4 * 63 + 3], 0);
}

// A lossy WebP made of an 11,000 x 64 picture whose header then claims 11,000 rows: its
// first rows decode, and its data runs out after them. Refused, at the cost of the rows
// it drew, not of the picture it claimed.
TEST(PictureClaims, AWebpWhoseDataEndsAfterItsFirstRowsCostsThoseRows) {
  TempDir dir;
  constexpr std::uint32_t kWidth = 11'000, kClaimed = 11'000;
  Picture flat = Picture::make(kWidth, 64, PixelLayout::Rgb8);
  std::fill(flat.data.begin(), flat.data.end(), std::uint8_t{90});
  PictureOptions options{PictureOp::Keep, PictureFormat::Webp, 50};
  options.lossy = true;
  ASSERT_TRUE(save_picture(flat, dir / "flat.png", PictureFormat::Png, 90));
  ASSERT_TRUE(convert_picture(dir / "flat.png", dir / "flat.webp", options));
  Bytes b = read_bytes(dir / "flat.webp");
  const std::uint8_t start[] = {0x9d, 0x01, 0x2a};
  const std::size_t code = static_cast<std::size_t>(std::search(b.begin(), b.end(), start, start + 3) - b.begin());
  ASSERT_LT(code + 7, b.size());
  b[code + 5] = kClaimed & 0xFF, b[code + 6] = kClaimed >> 8;
  SCOPED_TRACE(fmt::format("{} bytes", b.size()));
  // libwebp itself decodes its first rows.
  WebPDecoderConfig config;
  ASSERT_TRUE(WebPInitDecoderConfig(&config));
  config.options.use_cropping = 1;
  config.options.crop_width = static_cast<int>(kWidth);
  config.options.crop_height = 32;
  EXPECT_EQ(WebPDecode(b.data(), b.size(), &config), VP8_STATUS_OK);
  WebPFreeDecBuffer(&config.output);

  const auto child = load_in_child(b);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->message, "not an image this build can read (WebP: damaged file)");
  EXPECT_LT(child->grown_kib, kMemoryBound);
  // The file as written loads.
  auto whole = load_picture_bytes(read_bytes(dir / "flat.webp"), "");
  ASSERT_TRUE(whole) << codec_error_message(whole.error());
  EXPECT_EQ(whole->picture.height, 64u);
  EXPECT_NEAR(whole->picture.row(63)[3 * (kWidth - 1)], 90, 2);
}

}  // namespace
