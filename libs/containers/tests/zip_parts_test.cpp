#include "pellucora/containers/zip_parts.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using pellucora_containers::write_zip_package;
using pellucora_containers::ZipPart;
using pellucora_containers::ZipParts;

namespace {

std::string package(std::initializer_list<ZipPart> parts, bool first_stored = false) {
  auto bytes = write_zip_package(std::vector<ZipPart>(parts), first_stored);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

std::uint32_t get32(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
void set32(std::string& s, std::size_t at, std::uint32_t v) { std::memcpy(s.data() + at, &v, 4); }
std::uint16_t get16(const std::string& s, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

// The offsets of the local header and the directory entry of the only part of `zip`.
struct Headers {
  std::size_t local = 0, central = 0;
};
Headers headers_of_single_part(const std::string& zip) {
  Headers h;
  h.central = zip.rfind(std::string("PK\x01\x02", 4));
  return h;
}

// Sets the uncompressed size the archive claims for its only part, in both headers.
void claim_size(std::string& zip, std::uint32_t size) {
  Headers h = headers_of_single_part(zip);
  set32(zip, h.local + 22, size);
  set32(zip, h.central + 24, size);
}

TEST(ZipParts, ReadsBackWhatWasWrittenInOrder) {
  const std::string big(100000, 'x');
  auto zip = package({{"mimetype", "application/epub+zip"}, {"a/b.xml", "<b/>"}, {"big.txt", big}}, true);
  auto parts = ZipParts::open(zip);
  ASSERT_TRUE(parts.has_value()) << parts.error();
  EXPECT_EQ(parts->names(), (std::vector<std::string>{"mimetype", "a/b.xml", "big.txt"}));
  EXPECT_TRUE(parts->contains("a/b.xml"));
  EXPECT_TRUE(parts->contains("A/B.xml"));  // part names ignore case
  EXPECT_FALSE(parts->contains("a/b.xm"));
  EXPECT_EQ(parts->read("mimetype").value(), "application/epub+zip");
  EXPECT_EQ(parts->read("a/b.xml").value(), "<b/>");
  EXPECT_EQ(parts->read("big.txt").value(), big);
  EXPECT_LT(zip.size(), 2000u);  // the big part was deflated
}

TEST(ZipParts, FirstStoredEntryHasNoExtraFieldAndTheRestAreDeflated) {
  auto zip = package({{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", "<x/>"}}, true);
  EXPECT_EQ(get32(zip, 0), 0x04034b50u);
  EXPECT_EQ(get16(zip, 8), 0);   // stored
  EXPECT_EQ(get16(zip, 28), 0);  // no extra field
  EXPECT_EQ(zip.substr(30, 8), "mimetype");
  EXPECT_EQ(zip.substr(38, 39), "application/vnd.oasis.opendocument.text");
  EXPECT_EQ(get16(zip, 77 + 8), 8);  // the next entry is deflated
  EXPECT_EQ(get16(zip, 10), 0);      // time 00:00:00
  EXPECT_EQ(get16(zip, 12), 0x21);   // date 1980-01-01
  auto all_deflated = package({{"a", "1"}, {"b", "2"}}, false);
  EXPECT_EQ(get16(all_deflated, 8), 8);
}

TEST(ZipParts, EqualPartsGiveIdenticalBytes) {
  EXPECT_EQ(package({{"a.xml", "<a>text</a>"}, {"b", "more"}}), package({{"a.xml", "<a>text</a>"}, {"b", "more"}}));
}

TEST(ZipParts, MissingPartAndNonZipInputSayWhat) {
  auto zip = package({{"content.xml", "<x/>"}});
  auto parts = ZipParts::open(zip);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->read("word/document.xml").error(), "the package has no part named word/document.xml");
  EXPECT_EQ(ZipParts::open("just some text, not an archive at all").error(), "not a ZIP archive");
  EXPECT_EQ(ZipParts::open("").error(), "not a ZIP archive (the file is empty)");
}

TEST(ZipParts, TruncatedArchiveFailsClearly) {
  const std::string big(5000, 'y');
  auto zip = package({{"word/document.xml", big}, {"other", "z"}});
  for (std::size_t keep : {zip.size() - 10, zip.size() / 2, std::size_t{40}}) {
    auto parts = ZipParts::open(std::string_view(zip).substr(0, keep));
    if (parts) {
      const auto read = parts->read("word/document.xml");
      ASSERT_FALSE(read.has_value()) << keep;
      EXPECT_TRUE(read.error().starts_with("word/document.xml: ")) << keep << ": " << read.error();
    } else {
      // The directory at the end is gone with the cut.
      EXPECT_EQ(parts.error(), "not a ZIP archive") << keep;
    }
  }
}

TEST(ZipParts, RefusesAPartWhoseDirectoryClaimsMoreThanTheLimit) {
  auto zip = package({{"word/document.xml", "<w:document/>"}});
  claim_size(zip, 0x80000000u);  // 2 GiB
  auto parts = ZipParts::open(zip);
  ASSERT_TRUE(parts.has_value()) << parts.error();
  EXPECT_EQ(parts->read("word/document.xml").error(),
            "the part word/document.xml claims 2.0 GiB uncompressed, more than the limit of 256.0 MiB");
}

TEST(ZipParts, CountsTheBytesActuallyInflatedNotTheClaim) {
  const std::string bomb(50000, 'a');
  auto zip = package({{"content.xml", bomb}});
  claim_size(zip, 100);  // the directory lies: 100 bytes
  auto parts = ZipParts::open(zip);
  ASSERT_TRUE(parts.has_value()) << parts.error();
  auto read = parts->read("content.xml", 1000);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "the part content.xml inflates to more than the limit of 1000 bytes");

  // And with a truthful directory, the limit still holds against what inflates.
  const std::string honest_zip = package({{"content.xml", bomb}});
  auto honest = ZipParts::open(honest_zip);
  EXPECT_EQ(honest->read("content.xml", 1000).error(),
            "the part content.xml claims 48.8 KiB uncompressed, more than the limit of 1000 bytes");
  EXPECT_EQ(honest->read("content.xml", 50000).value().size(), 50000u);
}

TEST(ZipParts, DamagedDataFailsTheRead) {
  std::string text;
  std::uint32_t seed = 7;
  for (int i = 0; i < 3000; ++i) {
    seed = seed * 1103515245u + 12345u;
    text += static_cast<char>('a' + (seed >> 16) % 26);
  }
  auto zip = package({{"content.xml", text}});
  zip[41 + 200] = static_cast<char>(zip[41 + 200] ^ 0x55);  // inside the deflated data
  auto parts = ZipParts::open(zip);
  ASSERT_TRUE(parts.has_value()) << parts.error();
  auto read = parts->read("content.xml");
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().find("content.xml"), std::string::npos) << read.error();
}

TEST(ZipParts, EncryptedPartIsRefused) {
  auto zip = package({{"content.xml", "<x/>"}});
  Headers h = headers_of_single_part(zip);
  zip[h.local + 6] = 1;  // general purpose flag: encrypted
  zip[h.central + 8] = 1;
  auto parts = ZipParts::open(zip);
  ASSERT_TRUE(parts.has_value()) << parts.error();
  EXPECT_EQ(parts->read("content.xml").error(), "the part content.xml is encrypted");
}

// A scan looks at the start of a few parts and judges what it gets: the cap counts inflated bytes
// whatever the directory claims, a longer part is cut rather than refused, and damaged data ends
// the head early without failing the scan.
TEST(ZipPartsHead, CutsAtTheCapMarksDamageAndSkipsWhatCannotOpen) {
  std::string text;
  std::uint32_t seed = 7;
  for (int i = 0; i < 3000; ++i) {
    seed = seed * 1103515245u + 12345u;
    text += static_cast<char>('a' + (seed >> 16) % 26);
  }
  auto lying = package({{"content.xml", std::string(50000, 'a')}});
  claim_size(lying, 100);
  auto damaged = package({{"content.xml", text}});
  damaged[41 + 200] = static_cast<char>(damaged[41 + 200] ^ 0x55);
  auto encrypted = package({{"content.xml", "<x/>"}});
  const Headers h = headers_of_single_part(encrypted);
  encrypted[h.local + 6] = 1;
  encrypted[h.central + 8] = 1;

  struct Case {
    std::string zip;
    std::string name;
    std::uint64_t cap;
    std::optional<std::size_t> size;  // none: no head at all
    bool failed;
  };
  const Case cases[] = {
      {lying, "content.xml", 1000, 1000, false},
      {lying, "content.xml", 60000, 50000, false},
      {package({{"a.xml", "<a/>"}}), "b.xml", 1000, std::nullopt, false},
      {encrypted, "content.xml", 1000, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto parts = ZipParts::open_for_scan(c.zip);
    ASSERT_TRUE(parts.has_value()) << parts.error();
    auto head = parts->read_head(c.name, c.cap);
    ASSERT_EQ(head.has_value(), c.size.has_value()) << c.name << " cap " << c.cap;
    if (!head) continue;
    EXPECT_EQ(head->bytes.size(), *c.size);
    EXPECT_EQ(head->failed, c.failed);
  }
  auto parts = ZipParts::open_for_scan(damaged);
  ASSERT_TRUE(parts.has_value()) << parts.error();
  auto head = parts->read_head("content.xml", 1u << 20);
  ASSERT_TRUE(head.has_value());
  EXPECT_TRUE(head->failed);
  EXPECT_LE(head->bytes.size(), text.size());
}

// Opening for a scan reads only the directory: empty bytes are an archive without parts, where the
// full open refuses them, and a file is read from where it lies.
TEST(ZipPartsHead, OpenForScanTakesEmptyInputAndFiles) {
  auto empty = ZipParts::open_for_scan(std::string_view());
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->names().empty());
  EXPECT_FALSE(ZipParts::open(std::string_view()).has_value());
  EXPECT_EQ(ZipParts::open_for_scan(std::string_view("not a zip")).error(), "not a ZIP archive");

  const auto path = std::filesystem::temp_directory_path() / ("zip-parts-head-" + std::to_string(::getpid()) + ".zip");
  {
    std::ofstream out(path, std::ios::binary);
    out << package({{"word/document.xml", "<w:document/>"}});
  }
  auto from_file = ZipParts::open_file_for_scan(path);
  ASSERT_TRUE(from_file.has_value()) << from_file.error();
  auto head = from_file->read_head("word/document.xml", 100);
  std::filesystem::remove(path);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->bytes, "<w:document/>");
  EXPECT_FALSE(ZipParts::open_file_for_scan(path).has_value());
}

TEST(ZipParts, ReadTextRequiresUtf8) {
  auto zip = package({{"good.xml", "caf\xC3\xA9"}, {"bad.xml", "ab\xC3(x"}});
  auto parts = ZipParts::open(zip);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->read_text("good.xml").value(), "caf\xC3\xA9");
  EXPECT_EQ(parts->read_text("bad.xml").error(), "the part bad.xml is not UTF-8 text (at byte 2)");
}

}  // namespace

namespace {

std::expected<std::string, std::string> stream_all(const ZipParts& parts, std::string_view name,
                                                   std::uint64_t limit = pellucora_containers::kDefaultPartLimit,
                                                   bool text = true) {
  auto stream = text ? parts.stream_text(name, limit) : parts.stream(name, limit);
  if (!stream) return std::unexpected(stream.error());
  std::string out;
  for (;;) {
    auto piece = stream->next();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) return out;
    out += *piece;
  }
}

}  // namespace

// Read in pieces, a part gives the same text and the same refusals as read whole,
// with multi-byte characters falling across the pieces' edges.
TEST(ZipParts, StreamedTextMatchesTheWholeRead) {
  std::string text;
  while (text.size() < 900000) text += "é日😀x";
  std::string bad = text;
  bad[600001] = '\xFF';
  const std::string zip = package({{"good.xml", text}, {"bad.xml", bad}, {"empty.xml", ""}});
  auto parts = ZipParts::open(zip);
  ASSERT_TRUE(parts);
  EXPECT_EQ(stream_all(*parts, "good.xml"), parts->read_text("good.xml"));
  EXPECT_EQ(stream_all(*parts, "empty.xml").value_or("?"), "");
  const auto whole = parts->read_text("bad.xml");
  ASSERT_FALSE(whole);
  EXPECT_EQ(stream_all(*parts, "bad.xml"), whole);
  EXPECT_EQ(stream_all(*parts, "good.xml", 1000).error(), parts->read_text("good.xml", 1000).error());
  EXPECT_EQ(stream_all(*parts, "missing.xml").error(), "the package has no part named missing.xml");
  // As bytes, the part that is not text comes whole, large and small, and the limit holds.
  EXPECT_EQ(stream_all(*parts, "bad.xml", pellucora_containers::kDefaultPartLimit, false), parts->read("bad.xml"));
  EXPECT_EQ(stream_all(*parts, "empty.xml", pellucora_containers::kDefaultPartLimit, false).value_or("?"), "");
  EXPECT_EQ(stream_all(*parts, "bad.xml", 1000, false).error(), parts->read("bad.xml", 1000).error());
  // A stream left before its end stops its worker.
  auto stream = parts->stream_text("good.xml");
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->next().value_or("").empty());
}

// Small parts are read on the caller's thread in pieces of about their own size; the text and the
// refusals are still those of the whole read, characters falling across the pieces' edges included.
TEST(ZipParts, SmallPartsStreamTheSameTextAsReadWhole) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (std::size_t size : {1u, 4095u, 4097u, 10000u, 300000u}) {
    std::string text;
    while (text.size() < size) text += "é日😀x";
    texts.emplace_back("part" + std::to_string(size) + ".xml", text);
    text[text.size() / 2] = '\xFF';
    texts.emplace_back("bad" + std::to_string(size) + ".xml", text);
  }
  std::vector<ZipPart> parts_in;
  for (const auto& [name, text] : texts) parts_in.push_back({name, text});
  auto zip = pellucora_containers::write_zip_package(parts_in, false);
  ASSERT_TRUE(zip);
  auto parts = ZipParts::open(*zip);
  ASSERT_TRUE(parts);
  for (const auto& [name, text] : texts) EXPECT_EQ(stream_all(*parts, name), parts->read_text(name)) << name;
}

namespace {

// An archive of stored entries written byte by byte, so a test can give each local header its own
// time and extra field, or point two directory entries at one local header.
struct RawEntry {
  std::string name, data;
  std::string local_extra;
  std::uint16_t local_time = 0, central_time = 0;
  int same_data_as = -1;  // the index of an earlier entry whose local header this one names
};

std::uint32_t crc_of(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void add16(std::string& s, std::uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }
void add32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

std::string raw_zip(const std::vector<RawEntry>& entries) {
  std::string out;
  std::vector<std::uint32_t> offsets;
  for (const auto& e : entries) {
    if (e.same_data_as >= 0) {
      offsets.push_back(offsets[static_cast<std::size_t>(e.same_data_as)]);
      continue;
    }
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    add32(out, 0x04034b50);
    add16(out, 10);
    add16(out, 0);
    add16(out, 0);  // stored
    add16(out, e.local_time);
    add16(out, 0x21);
    add32(out, crc_of(e.data));
    add32(out, static_cast<std::uint32_t>(e.data.size()));
    add32(out, static_cast<std::uint32_t>(e.data.size()));
    add16(out, static_cast<std::uint16_t>(e.name.size()));
    add16(out, static_cast<std::uint16_t>(e.local_extra.size()));
    out += e.name + e.local_extra + e.data;
  }
  const auto cd = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const auto& d = e.same_data_as >= 0 ? entries[static_cast<std::size_t>(e.same_data_as)] : e;
    add32(out, 0x02014b50);
    add16(out, 20);
    add16(out, 10);
    add16(out, 0);
    add16(out, 0);
    add16(out, e.central_time);
    add16(out, 0x21);
    add32(out, crc_of(d.data));
    add32(out, static_cast<std::uint32_t>(d.data.size()));
    add32(out, static_cast<std::uint32_t>(d.data.size()));
    add16(out, static_cast<std::uint16_t>(e.name.size()));
    add16(out, 0);
    add16(out, 0);
    add16(out, 0);
    add16(out, 0);
    add32(out, 0);
    add32(out, offsets[i]);
    out += e.name;
  }
  const auto cd_size = static_cast<std::uint32_t>(out.size() - cd);
  add32(out, 0x06054b50);
  add16(out, 0);
  add16(out, 0);
  add16(out, static_cast<std::uint16_t>(entries.size()));
  add16(out, static_cast<std::uint16_t>(entries.size()));
  add32(out, cd_size);
  add32(out, cd);
  add16(out, 0);
  return out;
}

}  // namespace

TEST(ZipParts, AcceptsLocalHeadersThatDifferFromTheDirectoryAsPackagersWriteThem) {
  struct Case {
    const char* what;
    RawEntry entry;
  } cases[] = {
      {"a local time other than the directory's", {"content.xml", "<a/>", "", 0x6000, 0x5000}},
      {"padding that forms no extra field", {"content.xml", "<a/>", std::string("\x00\x00\x05\x00\x00", 5), 0, 0}},
      {"an alignment field and a local time",
       {"content.xml", "<a/>", std::string("\x35\xD9\x02\x00\x04\x00", 6), 7, 9}},
  };
  for (const auto& c : cases) {
    const std::string zip = raw_zip({{"mimetype", "x"}, c.entry});
    auto parts = ZipParts::open(zip);
    ASSERT_TRUE(parts.has_value()) << c.what << ": " << parts.error();
    EXPECT_EQ(parts->read("content.xml").value_or("failed"), "<a/>") << c.what;
  }
}

TEST(ZipParts, RefusesEntriesThatShareBytesOrHaveNoLocalHeader) {
  const std::string bomb(4000, 'a');
  const std::string shared = raw_zip({{"a.xml", bomb}, {"b.xml", "", "", 0, 0, 0}, {"c.xml", "", "", 0, 0, 0}});
  EXPECT_EQ(ZipParts::open(shared).error(), "the ZIP archive is damaged: its entries overlap");
  std::string headless = raw_zip({{"a.xml", "<a/>"}});
  headless[1] = 'X';  // the local header's signature
  EXPECT_EQ(ZipParts::open(headless).error(), "the ZIP archive is damaged: its directory does not match its entries");
}

TEST(ZipParts, FindsPartsIgnoringTheCaseOfTheirNames) {
  auto zip = package({{"xl/SharedStrings.xml", "<sst/>"}, {"xl/sharedstrings.xml", "<other/>"}, {"Only.XML", "<o/>"}});
  auto parts = ZipParts::open(zip);
  ASSERT_TRUE(parts.has_value()) << parts.error();
  // An exact name first, else the first whose name differs only in case.
  EXPECT_EQ(parts->read_text("xl/sharedstrings.xml").value_or(""), "<other/>");
  EXPECT_EQ(parts->read_text("XL/SHAREDSTRINGS.XML").value_or(""), "<sst/>");
  EXPECT_TRUE(parts->contains("only.xml"));
  EXPECT_FALSE(parts->contains("only.xm"));
  auto stream = parts->stream_text("ONLY.xml");
  ASSERT_TRUE(stream.has_value()) << stream.error();
  EXPECT_EQ(stream->next().value_or(""), "<o/>");
  EXPECT_EQ(parts->read("missing.xml").error(), "the package has no part named missing.xml");
}

namespace {

// A package of `n` stored entries, each its own one-byte part, or all pointing at the first one's bytes.
std::string many_entries(std::size_t n, bool shared, std::uint16_t stored_count) {
  std::string out, cd;
  std::vector<std::uint32_t> offsets;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = "p" + std::to_string(i);
    if (shared && i > 0) {
      offsets.push_back(0);
    } else {
      offsets.push_back(static_cast<std::uint32_t>(out.size()));
      add32(out, 0x04034b50);
      add16(out, 10), add16(out, 0), add16(out, 0), add16(out, 0), add16(out, 0x21);
      add32(out, crc_of("x")), add32(out, 1), add32(out, 1);
      add16(out, static_cast<std::uint16_t>(name.size())), add16(out, 0);
      out += name + "x";
    }
    add32(cd, 0x02014b50);
    add16(cd, 20), add16(cd, 10), add16(cd, 0), add16(cd, 0), add16(cd, 0), add16(cd, 0x21);
    add32(cd, crc_of("x")), add32(cd, 1), add32(cd, 1);
    add16(cd, static_cast<std::uint16_t>(name.size())), add16(cd, 0), add16(cd, 0), add16(cd, 0), add16(cd, 0);
    add32(cd, 0), add32(cd, offsets.back());
    cd += name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += cd;
  add32(out, 0x06054b50), add16(out, 0), add16(out, 0), add16(out, stored_count), add16(out, stored_count);
  add32(out, static_cast<std::uint32_t>(cd.size())), add32(out, cd_offset), add16(out, 0);
  return out;
}

std::string end_record(std::uint16_t count, std::uint32_t cd_size, std::uint32_t cd_offset, std::string_view comment) {
  std::string out;
  add32(out, 0x06054b50), add16(out, 0), add16(out, 0), add16(out, count), add16(out, count);
  add32(out, cd_size), add32(out, cd_offset), add16(out, static_cast<std::uint16_t>(comment.size()));
  return out += comment;
}

}  // namespace

// The check reads the directory the reader uses. An end record in the comment that leads nowhere
// is passed over for the real one; one that leads to a directory of its own is the directory both
// use, so the parts it leaves out are not read at all.
TEST(ZipParts, DecoyEndRecordsShowTheCheckedDirectoryOnly) {
  const std::string bomb(4000, 'a');
  const std::string shared = raw_zip({{"a.xml", bomb}, {"b.xml", "", "", 0, 0, 0}, {"c.xml", "", "", 0, 0, 0}});
  auto with_comment = [&](std::string_view comment) {
    std::string zip = shared.substr(0, shared.size() - 2);
    add16(zip, static_cast<std::uint16_t>(comment.size()));
    return zip += comment;
  };
  const std::string nowhere = with_comment("note" + end_record(5, 0x1000, 0x0FFFFFF0, ""));
  EXPECT_EQ(ZipParts::open(nowhere).error(), "the ZIP archive is damaged: its entries overlap");
  EXPECT_EQ(ZipParts::open_for_scan(nowhere).error(), "the ZIP archive is damaged: its entries overlap");

  // A decoy naming only the first directory entry: that one part, read in full, and nothing else.
  const auto cd = static_cast<std::uint32_t>(shared.find(std::string("PK\x01\x02", 4)));
  const std::string one = with_comment("note" + end_record(1, 46 + 5, cd, ""));
  auto parts = ZipParts::open(one);
  ASSERT_TRUE(parts.has_value()) << parts.error();
  EXPECT_EQ(parts->names(), std::vector<std::string>{"a.xml"});
  EXPECT_EQ(parts->read("a.xml").value_or(""), bomb);
  EXPECT_FALSE(parts->contains("b.xml"));
}

// A count of 0xFFFF is a count, not a sign of ZIP64, when no ZIP64 record is there; and a package
// may list at most 65535 entries, counted as libzip counts them past a count stored modulo 65536.
TEST(ZipParts, CountsOfEveryFormAreCheckedAndLimited) {
  EXPECT_EQ(ZipParts::open(many_entries(0xFFFF, true, 0xFFFF)).error(),
            "the ZIP archive is damaged: its entries overlap");
  const std::string full = many_entries(0xFFFF, false, 0xFFFF);
  auto most = ZipParts::open(full);
  ASSERT_TRUE(most.has_value()) << most.error();
  EXPECT_EQ(most->names().size(), 0xFFFFu);
  EXPECT_EQ(most->read("p65534").value_or(""), "x");
  const std::string too_many = "the ZIP archive lists more than 65535 entries, more than any office document holds";
  EXPECT_EQ(ZipParts::open(many_entries(0x10000, false, 0)).error(), too_many);
  EXPECT_EQ(ZipParts::open_for_scan(many_entries(0x10001, false, 1)).error(), too_many);
}
