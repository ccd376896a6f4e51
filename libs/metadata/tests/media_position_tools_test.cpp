// A phone's position in an MP4 or 3GP file, held in a 3GPP `loci` box or in
// a QuickTime `©xyz` string with a language (which FFmpeg lists twice, as
// "location" and "location-eng"), is taken out or changed in place: every
// other tag, the brands and every packet stay, judged by exiftool and ffprobe.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "media_helpers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"

using namespace metadata_test;

namespace {

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be16(std::uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string box(std::string_view type, const std::string& body) {
  return be32(body.size() + 8) + std::string(type) + body;
}
std::uint32_t read32(const std::string& f, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(f[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(f[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(f[at + 2])) << 8 | static_cast<unsigned char>(f[at + 3]);
}

constexpr std::uint32_t kEnglish = (('e' - 0x60) << 10) | (('n' - 0x60) << 5) | ('g' - 0x60);
constexpr std::uint32_t kUndetermined = (('u' - 0x60) << 10) | (('n' - 0x60) << 5) | ('d' - 0x60);

std::string fixed(double v) {
  return be32(static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(v * 65536))));
}

// A 3GPP location as a phone writes it: place name, role, longitude,
// latitude, altitude, body and notes.
std::string loci(std::uint32_t language, double lat, double lon, double alt) {
  return box("loci", be32(0) + be16(language) + std::string("Home\0", 5) + '\0' + fixed(lon) + fixed(lat) + fixed(alt) +
                         std::string("earth\0\0", 7));
}
// QuickTime's position string with its language.
std::string xyz(std::uint32_t language, const std::string& text) {
  return box("\xa9xyz", be16(text.size()) + be16(language) + text);
}
// 3GPP author and description boxes, which FFmpeg does not list (a remux
// drops them) and exiftool reads.
std::string three_gpp(std::string_view type, const std::string& text) {
  return box(type, be32(0) + be16(kUndetermined) + text + '\0');
}

// The file with `children` added to its movie's user data (made when there
// is none). The movie box must be the file's last, or any box after it moves.
void add_user_data(const fs::path& file, const std::string& children) {
  std::string f = read_file(file);
  std::size_t at = 0, moov = std::string::npos;
  while (at + 8 <= f.size()) {
    if (f.compare(at + 4, 4, "moov") == 0) moov = at;
    at += read32(f, at);
  }
  ASSERT_NE(moov, std::string::npos);
  const std::size_t moov_end = moov + read32(f, moov);
  ASSERT_EQ(moov_end, f.size()) << "the movie box must come last";
  std::size_t udta = std::string::npos;
  for (std::size_t c = moov + 8; c + 8 <= moov_end; c += read32(f, c))
    if (f.compare(c + 4, 4, "udta") == 0) udta = c;
  std::string added = children;
  if (udta == std::string::npos) {
    added = box("udta", children);
    f += added;
  } else {
    const std::size_t udta_end = udta + read32(f, udta);
    f.insert(udta_end, added);
    f.replace(udta, 4, be32(read32(f, udta) + added.size()));
  }
  f.replace(moov, 4, be32(read32(f, moov) + added.size()));
  write_file(file, f);
}

// A short clip with picture and sound, its movie box last.
fs::path clip(const fs::path& dir, const std::string& name, const std::vector<std::string>& format) {
  const fs::path f = dir / name;
  std::vector<std::string> argv = {"ffmpeg",
                                   "-v",
                                   "error",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc=size=64x48:rate=10",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=duration=1",
                                   "-t",
                                   "1",
                                   "-c:v",
                                   "mpeg4",
                                   "-c:a",
                                   "aac",
                                   "-ar",
                                   "16000",
                                   "-metadata",
                                   "title=Trip"};
  argv.insert(argv.end(), format.begin(), format.end());
  argv.insert(argv.end(), {"-fflags", "+bitexact", f.string()});
  EXPECT_EQ(run(argv), 0);
  return f;
}

// ffprobe's file tags.
std::map<std::string, std::string> probe_tags(const fs::path& f) {
  auto j = json::parse(pellucora_testing::run_program(
                           {"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "json", f.string()})
                           .out,
                       nullptr, false);
  std::map<std::string, std::string> out;
  if (j.is_discarded() || !j.contains("format")) return out;
  const json tags = j["format"].value("tags", json::object());
  for (const auto& [k, v] : tags.items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

// exiftool's tags without those that only say where things lie.
std::map<std::string, std::string> exif_tags(const fs::path& file) {
  return metadata_test::exif_tags(file, "-ee", [](const std::string& key) {
    return key.find("MediaDataOffset") != std::string::npos || key.find("MediaDataSize") != std::string::npos ||
           key.ends_with(":FileSize") || key.ends_with(":Free") || key.ends_with(":AvgBitrate");
  });
}

void without_camera(MetadataReport& r) {
  remove_camera_fields(r.entries);
  r.without_camera = true;
}

const std::vector<std::string> kDerivedPosition = {
    "Composite:GPSLatitude", "Composite:GPSLongitude",   "Composite:GPSAltitude",    "Composite:GPSAltitudeRef",
    "Composite:GPSPosition", "Composite:GPSLatitudeRef", "Composite:GPSLongitudeRef"};

}  // namespace

TEST(MediaPositionTools, APositionGoesOrChangesInPlaceUnderBothItsNames) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  const std::string others = three_gpp("auth", "FLIR One") + three_gpp("dscp", "palette:Arctic");
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> format;
    std::string user_data;
    std::function<void(MetadataReport&)> change;
    std::vector<std::string> changed;                   ///< exiftool tags that differ
    std::map<std::string, std::string> location_after;  ///< ffprobe's location tags after
  } cases[] = {
      {"a loci box taken out of an MP4 (--remove-camera)",
       "flir.mp4",
       {},
       loci(kUndetermined, 34.0754, -118.2543, 0) + others,
       without_camera,
       {"UserData:LocationInformation"},
       {}},
      {"a loci box with a language and an altitude taken out (--remove file/location)",
       "phone.mp4",
       {},
       loci(kEnglish, 52.3693, 6.6761, 10.5) + others,
       [](MetadataReport& r) { remove(r, "file", "location"); },
       {"UserData:LocationInformation"},
       {}},
      {"an English ©xyz string taken out of a 3GP file (--remove-camera)",
       "phone.3gp",
       {"-f", "3gp"},
       xyz(kEnglish, "+00.0000+000.0000/") + others,
       without_camera,
       {"UserData:GPSCoordinates"},
       {}},
      {"an English ©xyz string removed by its language's name only",
       "gps.mp4",
       {},
       xyz(kEnglish, "+51.4169-000.0806/") + others,
       [](MetadataReport& r) { remove(r, "file", "location-eng"); },
       {"UserData:GPSCoordinates"},
       {}},
      {"an English ©xyz string given a new position under its plain name",
       "moved.mp4",
       {},
       xyz(kEnglish, "+51.4169-000.0806/") + others,
       [](MetadataReport& r) { set(r, "file", "location", "+48.8577+002.2950/"); },
       {"UserData:GPSCoordinates"},
       {{"location", "+48.8577+002.2950/"}, {"location-eng", "+48.8577+002.2950/"}}},
      {"a loci box given a new position and place",
       "moved-loci.mp4",
       {},
       loci(kUndetermined, 34.0754, -118.2543, 0) + others,
       [](MetadataReport& r) { set(r, "file", "location", "+48.8577+002.2950+35.25/Paris"); },
       {"UserData:LocationInformation"},
       {{"location", "+48.8577+002.2950+35.250000/Paris"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path in = clip(dir.path(), c.name, c.format);
    add_user_data(in, c.user_data);
    const auto before = exif_tags(in);
    ASSERT_TRUE(probe_tags(in).contains("location")) << "FFmpeg reads the position";
    ASSERT_TRUE(std::any_of(c.changed.begin(), c.changed.end(), [&](const auto& k) { return before.contains(k); }));
    const fs::path out = edit(in, c.change, "edited" + in.extension().string());
    ASSERT_FALSE(out.empty());
    // Only the position differs: the 3GPP author and description (which a
    // remux would drop), the brands, the title stay.
    expect_only_changed(before, exif_tags(out), c.changed, kDerivedPosition);
    EXPECT_EQ(packets(in), packets(out));
    std::map<std::string, std::string> location;
    for (const auto& [k, v] : probe_tags(out))
      if (k.starts_with("location")) location[k] = v;
    EXPECT_EQ(location, c.location_after);
    if (c.location_after.empty()) {
      const std::string bytes = read_file(out);
      EXPECT_EQ(bytes.find("loci"), std::string::npos);
      EXPECT_EQ(bytes.find("\xa9xyz"), std::string::npos);
    }
  }
}
