// Reading metadata from files built to make a reader hold far more than the
// file: values pointed at again and again, and many segments.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <new>

#include "pellucora/metadata/exif.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"

using namespace pellucora_metadata;

namespace {

namespace fs = std::filesystem;

std::string le16(std::uint16_t v) { return {char(v & 0xff), char(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
std::string be16(std::uint16_t v) { return {char(v >> 8), char(v & 0xff)}; }
std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }

// TIFF data whose IFD0 holds `entries` fields that all point at one value of `value_bytes`.
std::string repeated_pointers(std::uint16_t entries, std::uint32_t value_bytes) {
  const std::uint32_t value_at = 8 + 2 + 12u * entries + 4;
  std::string out = std::string("II*\0", 4) + le32(8) + le16(entries);
  for (std::uint16_t i = 0; i < entries; ++i) out += le16(0xC000 + i) + le16(7) + le32(value_bytes) + le32(value_at);
  out += le32(0);
  out += std::string(value_bytes, 'v');
  return out;
}

std::string png_chunk(const char* id, const std::string& data) {
  return be32(std::uint32_t(data.size())) + id + data + "CRC!";
}

std::string png_with_exif(const std::string& exif) {
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         png_chunk("IHDR", be32(16) + be32(16) + std::string("\x08\x02\0\0\0", 5)) + png_chunk("eXIf", exif) +
         png_chunk("IDAT", "x") + png_chunk("IEND", "");
}

std::string jpeg_segment(unsigned marker, const std::string& contents) {
  return std::string{char(0xFF), char(marker)} + be16(std::uint16_t(contents.size() + 2)) + contents;
}

// A JPEG whose header holds `count` application segments of `bytes` each, before its frame and scan.
std::string jpeg_with_segments(unsigned count, std::size_t bytes) {
  std::string out("\xFF\xD8", 2);
  out += jpeg_segment(0xE1, std::string("Exif\0\0", 6) + repeated_pointers(4, 16));
  const std::string app = jpeg_segment(0xE2, std::string(bytes, 'a'));
  out.reserve(out.size() + count * app.size() + 64);
  for (unsigned i = 0; i < count; ++i) out += app;
  out += jpeg_segment(0xFE, "a comment");
  out += jpeg_segment(0xC0, std::string("\x08\x00\x10\x00\x10\x01\x01\x11\x00", 9));
  out += jpeg_segment(0xDA, std::string("\x01\x01\x00\x00\x3f\x00", 6)) + std::string(64, 'x') + "\xFF\xD9";
  return out;
}

std::string box(const char* type, const std::string& body) { return be32(std::uint32_t(8 + body.size())) + type + body; }

std::string full_box(const char* type, const std::string& body) { return box(type, std::string(4, '\0') + body); }

// A HEIF whose only item is its EXIF data, in `mdat` after `picture` bytes.
std::string heif_with_exif_after(std::size_t picture, const std::string& exif) {
  const std::string item = be32(6) + std::string("Exif\0\0", 6) + exif;
  const std::string ftyp = box("ftyp", std::string("heic") + be32(0) + "mif1heic");
  const std::string iinf = full_box("iinf", be16(1) + box("infe", std::string("\x02\0\0\0", 4) + be16(1) + be16(0) + "Exif" +
                                                                     std::string(1, '\0')));
  auto meta = [&](std::uint32_t at) {
    return full_box("meta", iinf + full_box("iloc", be16(0x4400) + be16(1) + be16(1) + be16(0) + be16(1) + be32(at) +
                                                        be32(std::uint32_t(item.size()))));
  };
  const std::uint32_t at = std::uint32_t(ftyp.size() + meta(0).size() + 8 + picture);
  return ftyp + meta(at) + box("mdat", std::string(picture, 'p') + item);
}

std::uint64_t total_value_bytes(const ExifData& data) {
  std::uint64_t n = 0;
  for (const auto& f : data.fields) n += f.bytes.size();
  return n;
}

// Runs `body` in a child whose address space may grow by at most `room`
// bytes: the child's exit code, or -1 when it died; 2 means it ran out.
int run_with_room(std::size_t room, const std::function<bool()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlimit limit{now + room, now + room};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    try {
      ::_exit(body() ? 0 : 1);
    } catch (const std::bad_alloc&) {
      ::_exit(2);
    }
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(ReadBounds, RepeatedPointersToOneValueAreCopiedAtMostOnceOver) {
  struct Case {
    std::uint16_t entries;
    std::uint32_t value_bytes;
  };
  for (Case c : {Case{4000, 16384}, Case{300, 200000}, Case{4096, 8}}) {
    const std::string data = repeated_pointers(c.entries, c.value_bytes);
    auto parsed = parse_exif({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, false);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_LE(total_value_bytes(*parsed), data.size()) << c.entries << " x " << c.value_bytes;
    // The first field still reads; the others repeat bytes already copied.
    ASSERT_FALSE(parsed->fields.empty());
    EXPECT_EQ(parsed->fields.front().bytes.size(), c.value_bytes);
  }
  // Laid out one after another, as writers do, every value is kept.
  const std::string one = repeated_pointers(1, 100);
  auto parsed = parse_exif({reinterpret_cast<const std::uint8_t*>(one.data()), one.size()}, true);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->fields.size(), 1u);
}

TEST(ReadBounds, ReadingAFileHoldsLittleMoreThanItsMetadata) {
  pellucora_testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t entries;
  };
  const Case cases[] = {
      // 4,000 pointers at one 16 KB value: 64 MB as copies, 64 KB as read;
      // as many fields are listed as the 64 KB could hold without overlapping.
      {"pointers.png", png_with_exif(repeated_pointers(4000, 16384)), 3},
      // 400 application segments of 64 KB: 26 MB of file, none of it metadata
      // but the four EXIF fields and the comment.
      {"segments.jpg", jpeg_with_segments(400, 65000), 5},
      // 40 MB of picture data after the IFD, none of it read.
      {"strips.tif", repeated_pointers(4, 16) + std::string(40u << 20, 's'), 4},
      // A HEIF whose Exif item follows 40 MB of picture data.
      {"late.heif", heif_with_exif_after(40u << 20, repeated_pointers(4, 16)), 4},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    pellucora_testing::write_file(path, c.bytes);
    const int code = run_with_room(12u << 20, [&] {
      auto report = read_metadata(pellucora_tools::ToolPaths{}, path);
      return report && report->entries.size() == c.entries;
    });
    EXPECT_EQ(code, 0) << c.name << (code == 2 ? ": ran out of memory" : "");
  }
}

TEST(ReadBounds, EmptyChunksAtTheEndOfTheFileAreRead) {
  pellucora_testing::TempDir dir;
  auto riff = [](const char* id, const std::string& data) { return id + le32(std::uint32_t(data.size())) + data; };
  const std::string chunks =
      riff("VP8L", std::string("\x2f\x00\x00\x00\x00\x00", 6)) + riff("XMP ", "<x/>") + riff("EXIF", "");
  pellucora_testing::write_file(dir / "empty.webp", "RIFF" + le32(std::uint32_t(4 + chunks.size())) + "WEBP" + chunks);
  auto report = read_metadata(pellucora_tools::ToolPaths{}, dir / "empty.webp");
  ASSERT_TRUE(report) << report.error().text;
  ASSERT_EQ(report->entries.size(), 1u);
  EXPECT_EQ(report->entries[0].name, "XMP");
}

namespace {

// A HEIF whose `iloc` lists `others` items of `extents` extents each before
// its Exif item, with offset and length fields `field` bytes wide (0 or 4).
// The Exif item holds "Exif\0\0" before its TIFF header as cameras write it,
// or (`bare`) the header at once as libheif writes it.
std::string heif_with_items(std::uint32_t others, std::uint16_t extents, unsigned field, bool bare = false) {
  const std::string exif = repeated_pointers(4, 16);
  const std::string item = bare ? be32(0) + exif : be32(6) + std::string("Exif\0\0", 6) + exif;
  const std::string ftyp = box("ftyp", std::string("heic") + be32(0) + "mif1heic");
  const std::uint32_t exif_id = others + 1;
  const std::string iinf = full_box("iinf", be16(1) + box("infe", std::string("\x03\0\0\0", 4) + be32(exif_id) +
                                                                      be16(0) + "Exif" + std::string(1, '\0')));
  const auto width = [&](std::uint64_t v) { return field == 4 ? be32(std::uint32_t(v)) : std::string(); };
  auto meta = [&](std::uint32_t at) {
    // Version 2: 32-bit item IDs and counts, no base offsets or indexes.
    std::string list = std::string("\x02\0\0\0", 4) + be16(std::uint16_t(field << 12 | field << 8)) + be32(others + 1);
    std::string other = be32(0) + be16(0) + be16(0) + be16(extents);
    for (std::uint16_t k = 0; k < extents; ++k) other += width(0) + width(1);
    list.reserve(list.size() + std::size_t{others} * other.size() + 32);
    for (std::uint32_t i = 1; i <= others; ++i) list += be32(i) + other.substr(4);
    list += be32(exif_id) + be16(0) + be16(0) + be16(1) + width(at) + width(item.size());
    return full_box("meta", iinf + box("iloc", list));
  };
  const std::uint32_t at = std::uint32_t(ftyp.size() + meta(0).size() + 8);
  return ftyp + meta(at) + box("mdat", item);
}

}  // namespace

TEST(ReadBounds, ItemLocationsCostTheirBytesAndOnlyTheExifItemIsRead) {
  pellucora_testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t entries;
  };
  const Case cases[] = {
      // 8,000 items of 65,535 extents whose fields take no bytes: half a
      // billion extents for 130 KB of box. Such extents are refused.
      {"free-extents.heic", heif_with_items(8000, 65535, 0), 0},
      // 2,000 items of 200 real extents each before the Exif item: stepped over.
      {"many-items.heic", heif_with_items(2000, 200, 4), 4},
      {"one-item.heic", heif_with_items(0, 0, 4), 4},
      {"libheif.heic", heif_with_items(1, 1, 4, true), 4},
  };
  for (const auto& c : cases) {
    pellucora_testing::write_file(dir / c.name, c.bytes);
    auto report = read_metadata(pellucora_tools::ToolPaths{}, dir / c.name);
    ASSERT_TRUE(report) << c.name << ": " << report.error().text;
    EXPECT_EQ(report->entries.size(), c.entries) << c.name;
  }
}
