// The JPEG rewrite walks the file instead of holding its segments: its memory
// follows the file's size, however many segments the file is cut into.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "pellucora/metadata/metadata.hpp"
#include "pellucora/metadata/segments.hpp"

using namespace pellucora_metadata;

namespace {

// Heap bytes in use, and the most in use since the last reset.
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  const std::size_t now = g_in_use.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_in_use.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}

// The most heap the call needed beyond what was in use before it.
template <class F>
std::size_t peak_heap_of(F&& f) {
  const std::size_t before = g_in_use.load();
  g_peak.store(before);
  f();
  return g_peak.load() - before;
}

std::string segment(std::uint8_t marker, const std::string& contents) {
  const std::size_t length = contents.size() + 2;
  return std::string{'\xFF', char(marker), char(length >> 8), char(length & 0xff)} + contents;
}

// A tiny baseline JPEG around `middle` (placed before the frame header).
std::string jpeg_with(const std::string& middle) {
  std::string frame("\x08\x00\x01\x00\x01\x01\x01\x11\x00", 9);
  std::string scan("\x01\x01\x00\x00\x3f\x00", 6);
  return std::string("\xFF\xD8", 2) + segment(0xE0, std::string("JFIF\0\x01\x02\0\0\x01\0\x01\0\0", 14)) + middle +
         segment(0xC0, frame) + segment(0xDA, scan) + std::string(200, '\x55') + "\xFF\xD9";
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

TEST(JpegRewrite, MemoryFollowsTheFileNotItsSegmentCount) {
  std::string restarts;
  for (int i = 0; i < 200000; ++i) restarts += std::string{'\xFF', char(0xD0 + i % 8)};
  std::string many;
  for (int i = 0; i < 20000; ++i) many += segment(0xE3 + i % 8, std::string(20, char('a' + i % 26)));
  struct Case {
    const char* name;
    std::string file;
    bool strip;
    std::string expected;
  } cases[] = {
      {"restart markers", jpeg_with(restarts), false, jpeg_with(restarts)},
      {"restart markers, stripped", jpeg_with(restarts), true, jpeg_with(restarts)},
      {"application segments", jpeg_with(many), false, jpeg_with(many)},
      {"application segments, stripped", jpeg_with(many), true, jpeg_with("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataReport report;
    report.drop_unlisted = c.strip;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.file.data()), c.file.size());
    bool same = false;
    const std::size_t peak = peak_heap_of([&] {
      auto out = rewrite_picture(report, bytes, "many.jpg");
      ASSERT_TRUE(out) << out.error().text;
      same = *out == c.expected;
    });
    // The copy itself, and a little more; never a record per segment.
    EXPECT_LE(peak, c.file.size() + c.file.size() / 2 + 65536) << "file " << c.file.size() << " bytes";
    EXPECT_TRUE(same);
  }
}

TEST(JpegRewrite, StripKeepsWhatAViewerNeedsAndTheScanByteForByte) {
  const std::string icc = segment(0xE2, std::string("ICC_PROFILE\0\x01\x01profile", 21));
  const std::string adobe = segment(0xEE, std::string("Adobe\0\x64\0\0\0\0\x01", 12));
  const std::string file =
      jpeg_with(segment(0xEC, "[picture info]\r\nType=SR745\r\nSerial #=PI98765\r\n") + icc +
                segment(0xE3, std::string("Meta\0\0owner Jane", 16)) + segment(0xE0, "AVI1 camera") +
                segment(0xEF, "Maker block with serial 12345") + adobe + segment(0xFE, "a comment"));
  MetadataReport report;
  report.drop_unlisted = true;
  auto out =
      rewrite_picture(report, std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()), "a.jpg");
  ASSERT_TRUE(out) << out.error().text;
  const std::string expected = jpeg_with(icc + adobe);
  EXPECT_EQ(*out, expected);

  // Without strip's flag only what the list names goes (here the comment).
  report.drop_unlisted = false;
  auto edited =
      rewrite_picture(report, std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()), "a.jpg");
  ASSERT_TRUE(edited);
  EXPECT_NE(edited->find("PI98765"), std::string::npos);
  EXPECT_EQ(edited->find("a comment"), std::string::npos);
}

TEST(JpegRewrite, ReadingMetadataHoldsNoRecordForSegmentsWithout) {
  std::string restarts;
  for (int i = 0; i < 200000; ++i) restarts += std::string{'\xFF', char(0xD0 + i % 8)};
  std::string many;
  for (int i = 0; i < 20000; ++i) many += segment(0xE3 + i % 8, std::string(20, char('a' + i % 26)));
  for (const std::string& file : {jpeg_with(restarts), jpeg_with(many + segment(0xFE, "a comment"))}) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    std::size_t listed = 0;
    const std::size_t peak = peak_heap_of([&] {
      auto report = read_picture_metadata(bytes, "many.jpg");
      ASSERT_TRUE(report) << report.error().text;
      listed = report->entries.size();
    });
    EXPECT_LE(peak, file.size() / 10 + 65536) << "file " << file.size() << " bytes";
    EXPECT_EQ(listed, file.find("a comment") == std::string::npos ? 0u : 1u);
  }
}

// A few bytes before a marker (an XMP segment whose length came out two bytes
// short, an APP14 that lost its marker) are skipped as JPEG readers skip them:
// the file reads, and a rewrite leaves them out and keeps the rest as it was.
TEST(JpegRewrite, StrayBytesBeforeAMarkerAreSkipped) {
  const std::string xmp = segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/><?xpacket end='w'", 58));
  const std::string comment = segment(0xFE, "a comment");
  for (const std::string stray : {std::string("?>"), std::string("\0\x0e"
                                                                 "Adobe\0d\x80\0\0\0\x01",
                                                                 14)}) {
    SCOPED_TRACE(stray.size());
    const std::string clean = jpeg_with(xmp + comment);
    const std::string file = jpeg_with(xmp + stray + comment);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    auto parsed = parse_picture(bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->segments.size(), 5u);  // APP0, XMP, the comment, the frame, the scan header
    auto report = read_picture_metadata(bytes, "stray.jpg");
    ASSERT_TRUE(report) << report.error().text;
    EXPECT_EQ(metadata_field_names(report->entries), (std::vector<std::string>{"file/XMP", "file/Comment"}));
    EXPECT_EQ(picture_header_size(bytes), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
    std::string out;
    ASSERT_TRUE(rewrite_jpeg(bytes, {}, [&](std::string_view piece) {
      out += piece;
      return true;
    }));
    EXPECT_EQ(out, clean);
  }
}

// Strip's rewrite ends the file at the picture's end marker: a trailer after
// it goes, and so do the bytes after a progressive picture's last scan.
TEST(JpegRewrite, DroppingTheTrailerEndsAtThePicturesEnd) {
  const std::string file = jpeg_with("");
  // A second scan after the first, as a progressive picture has, with FF 00 and
  // a restart marker in the data.
  std::string progressive = file.substr(0, file.size() - 2) + segment(0xC4, std::string(20, '\x01')) +
                            segment(0xDA, std::string("\x01\x01\x00\x00\x3f\x00", 6)) +
                            std::string("\x12\xFF\x00\x34\xFF\xD0\x56\xFF\xD9", 9);
  for (const std::string& picture : {file, progressive}) {
    static constexpr char kTrailer[] = "\0\0IPTC by-line Jane\xFF\xD9 more";
    const std::string with_trailer = picture + std::string(kTrailer, sizeof kTrailer - 1) + std::string(20, '\xFF');
    JpegRewrite how;
    how.drop_trailer = true;
    std::string out;
    ASSERT_TRUE(rewrite_jpeg(std::span(reinterpret_cast<const std::uint8_t*>(with_trailer.data()), with_trailer.size()),
                             how, [&](std::string_view piece) {
                               out += piece;
                               return true;
                             }));
    EXPECT_EQ(out, picture);
  }
}
