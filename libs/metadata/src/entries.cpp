// The entry list: groups and their texts, the two list filters and the public names.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "picture/exif_units.hpp"
#include "metadata_internal.hpp"
#include "pellucora/metadata/metadata.hpp"

namespace pellucora_metadata {

namespace {

constexpr std::uint16_t kOrientation = 274;

struct CameraField {
  std::uint16_t tag;
  ExifContext context;
};

constexpr CameraField kCameraFields[] = {
    {271, ExifContext::Tiff},   {272, ExifContext::Tiff},   {42033, ExifContext::Exif}, {42032, ExifContext::Exif},
    {42035, ExifContext::Exif}, {42036, ExifContext::Exif}, {42037, ExifContext::Exif}, {42034, ExifContext::Exif},
    {37500, ExifContext::Exif}, {305, ExifContext::Tiff},   {42016, ExifContext::Exif},
};

bool structural(const ExifField& f) {
  if (f.context == ExifContext::Tiff) {
    switch (f.tag) {
      case 273: case 279: case 324: case 325: case 513: case 514: case 34665: case 34853: return true;
      default: return false;
    }
  }
  return f.context == ExifContext::Exif && f.tag == 40965;
}

MetadataGroup::Kind group_of(ExifContext c) {
  switch (c) {
    case ExifContext::Tiff: return MetadataGroup::Kind::Image;
    case ExifContext::Exif: return MetadataGroup::Kind::Exif;
    case ExifContext::Gps: return MetadataGroup::Kind::Gps;
    case ExifContext::Interop: return MetadataGroup::Kind::Interop;
  }
  return MetadataGroup::Kind::Image;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

bool operator==(const MetadataGroup& a, const MetadataGroup& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == MetadataGroup::Kind::Track) return a.number == b.number && a.track_kind == b.track_kind;
  if (a.kind == MetadataGroup::Kind::Chapter) return a.number == b.number;
  return true;
}

std::string group_text(const MetadataGroup& g) {
  switch (g.kind) {
    case MetadataGroup::Kind::File: return "file";
    case MetadataGroup::Kind::Image: return "image";
    case MetadataGroup::Kind::Exif: return "exif";
    case MetadataGroup::Kind::Gps: return "gps";
    case MetadataGroup::Kind::Interop: return "interop";
    case MetadataGroup::Kind::Track: return fmt::format("track{}-{}", g.number, lower_ascii(g.track_kind));
    case MetadataGroup::Kind::Chapter: return fmt::format("chapter{}", g.number);
  }
  return "file";
}

MetadataEntry text_metadata_entry(std::string name, std::string value, MetadataGroup group) {
  MetadataEntry e;
  e.name = std::move(name);
  e.listed_value = value;
  e.value = std::move(value);
  e.group = std::move(group);
  e.source = MetadataSource::Text;
  e.editable = true;
  return e;
}

void keep_orientation_only(std::vector<MetadataEntry>& entries) {
  std::erase_if(entries, [](const MetadataEntry& e) {
    return !(e.source == MetadataSource::ExifField && e.exif && e.exif->tag == kOrientation &&
             e.exif->context == ExifContext::Tiff);
  });
}

namespace {

// The text fields a file keeps its place in: a video's QuickTime "location"
// (with its language variants, "location-eng") and Apple's ISO 6709 key, and
// any field named for GPS (a PDF's document information may hold one).
bool location_tag(std::string_view name) {
  const std::string lower = lower_ascii(std::string(name));
  return lower == "location" || lower.starts_with("location-") || lower == "com.apple.quicktime.location.iso6709" ||
         lower.starts_with("gps");
}

// A video's camera: the QuickTime keys a phone writes and the user-data make
// and model (with their language variants, "make-eng"), and the software an
// AVI camera names itself by.
bool media_camera_tag(std::string_view name) {
  const std::string lower = lower_ascii(std::string(name));
  for (std::string_view base : {"make", "model"})
    if (lower == base || (lower.size() == base.size() + 4 && lower.starts_with(std::string(base) + "-"))) return true;
  return lower == "software" || lower == "com.apple.quicktime.make" || lower == "com.apple.quicktime.model" ||
         lower == "com.apple.quicktime.software" || lower.starts_with("com.apple.quicktime.camera.");
}

// A PNG text chunk that names the camera (exiftool writes Make, Model and
// Software so), or holds a copy of the EXIF or XMP as hexadecimal text
// (ImageMagick's "Raw profile type exif"), which cannot be edited safely.
bool camera_text_chunk(std::string_view keyword) {
  const std::string lower = lower_ascii(std::string(keyword));
  return lower == "make" || lower == "model" || lower == "software" || lower == "serialnumber" ||
         lower.starts_with("gps") || lower == "raw profile type exif" || lower == "raw profile type app1" ||
         lower == "raw profile type xmp";
}

// The camera's fields by tag alone: cameras put the Exif IFD's serial number
// and lens fields in the main image IFD as well (a Canon's SerialNumber), and
// the thumbnail's IFD carries its own make and model. Beside the table: DNG's
// camera serial number and model names, and Kodak's private IFD, a maker note
// by another name.
bool camera_tag(std::uint16_t tag) {
  if (std::any_of(std::begin(kCameraFields), std::end(kCameraFields),
                  [&](const CameraField& c) { return c.tag == tag; }))
    return true;
  return tag == 50735 || tag == 50708 || tag == 50709 || tag == 0x8290;
}

}  // namespace

void remove_camera_fields(std::vector<MetadataEntry>& entries) {
  for (auto& e : entries) {
    if (e.source == MetadataSource::Block && (e.name == "XMP" || e.name == "XML:com.adobe.xmp"))
      e.without_camera = true;
  }
  std::erase_if(entries, [](const MetadataEntry& e) {
    if (e.source == MetadataSource::Text) return location_tag(e.name) || media_camera_tag(e.name);
    if (e.source == MetadataSource::Block) return camera_text_chunk(e.name);
    if (e.source != MetadataSource::ExifField || !e.exif) return false;
    if (e.group.kind == MetadataGroup::Kind::Gps) return true;
    return (e.exif->context == ExifContext::Tiff || e.exif->context == ExifContext::Exif) && camera_tag(e.exif->tag);
  });
}

bool camera_exif_field(const ExifField& f) {
  if (f.context == ExifContext::Gps) return true;
  return (f.context == ExifContext::Tiff || f.context == ExifContext::Exif) && camera_tag(f.tag);
}

bool block_is_kept(std::span<const MetadataEntry> entries, std::string_view name) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const MetadataEntry& e) { return e.source == MetadataSource::Block && e.name == name; });
}

namespace {

bool exif_date_field(const ExifField& f) {
  return (f.context == ExifContext::Tiff && f.tag == 0x0132) ||
         (f.context == ExifContext::Exif && (f.tag == 0x9003 || f.tag == 0x9004));
}

// "YYYY-MM-DD HH:MM:SS" or "YYYY:MM:DD HH:MM:SS" as EXIF stores it; none for anything else.
std::optional<std::string> exif_date_text(std::string_view v) {
  if (v.size() != 19 || (v[4] != v[7]) || (v[4] != '-' && v[4] != ':') || v[10] != ' ' || v[13] != ':' ||
      v[16] != ':') {
    return std::nullopt;
  }
  int parts[6] = {};
  constexpr std::size_t at[6] = {0, 5, 8, 11, 14, 17};
  constexpr std::size_t width[6] = {4, 2, 2, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < width[i]; ++k) {
      const char c = v[at[i] + k];
      if (c < '0' || c > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  // A day the month does not have (2020-02-30) is no date either.
  const int year = parts[0], month = parts[1];
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || parts[2] < 1 || parts[2] > kDays[month - 1] + (month == 2 && leap ? 1 : 0) ||
      parts[3] > 23 || parts[4] > 59 || parts[5] > 59) {
    return std::nullopt;
  }
  std::string out(v);
  out[4] = out[7] = ':';
  return out;
}

constexpr std::string_view kDateForm =
    "takes a date and time as YYYY-MM-DD HH:MM:SS (for example 2024-05-01 10:00:00), not `{}`";

// A date's zone as it is set and listed: "Z", or a sign and HH:MM.
std::optional<std::string> zone_text(bool west, int hours, int minutes) {
  if (hours > 23 || minutes > 59) return std::nullopt;
  return fmt::format("{}{:02}:{:02}", west ? '-' : '+', hours, minutes);
}

// A PDF keeps its dates as "D:YYYYMMDDHHmmSS" and its zone as "Z" or
// "+HH'mm'"; from the EXIF form of a date and the zone as listed.
std::string pdf_date_text(std::string_view exif_form, std::string_view zone) {
  std::string out = "D:";
  for (char c : exif_form)
    if (c >= '0' && c <= '9') out.push_back(c);
  if (zone == "Z") out += 'Z';
  else if (zone.size() == 6) out += fmt::format("{}'{}'", zone.substr(0, 3), zone.substr(4, 2));
  return out;
}

// A date as set: "YYYY-MM-DD HH:MM:SS" (or EXIF's colons), then nothing, "Z"
// or a zone "+HH:MM"; the EXIF form of the date and the zone as listed.
std::optional<std::pair<std::string, std::string>> date_with_zone(std::string_view v) {
  if (v.size() < 19) return std::nullopt;
  auto date = exif_date_text(v.substr(0, 19));
  if (!date) return std::nullopt;
  const std::string_view zone = v.substr(19);
  if (zone.empty() || zone == "Z") return std::pair{std::move(*date), std::string(zone)};
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  int hm[2] = {};
  for (int i = 0; i < 2; ++i) {
    for (std::size_t k = 1 + 3 * i; k < 3 + 3 * i; ++k) {
      if (zone[k] < '0' || zone[k] > '9') return std::nullopt;
      hm[i] = hm[i] * 10 + (zone[k] - '0');
    }
  }
  auto listed = zone_text(zone[0] == '-', hm[0], hm[1]);
  if (!listed) return std::nullopt;
  return std::pair{std::move(*date), std::move(*listed)};
}

}  // namespace

std::optional<std::string> pdf_date_listed(std::string_view v) {
  if (v.starts_with("D:")) v.remove_prefix(2);
  // The year, then each of month, day, hour, minute and second while given;
  // a part left out is its first value.
  int parts[6] = {0, 1, 1, 0, 0, 0};
  std::size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    const std::size_t width = i == 0 ? 4 : 2;
    if (v.size() - at < width || v[at] < '0' || v[at] > '9') {
      if (i == 0) return std::nullopt;
      break;
    }
    int n = 0;
    for (std::size_t k = at; k < at + width; ++k) {
      if (v[k] < '0' || v[k] > '9') return std::nullopt;
      n = n * 10 + (v[k] - '0');
    }
    parts[i] = n;
    at += width;
  }
  std::string zone;
  std::string_view rest = v.substr(at);
  if (rest.starts_with('Z')) {
    // "Z", sometimes written with a zero offset after it.
    rest.remove_prefix(1);
    if (!rest.empty() && rest != "00'00'" && rest != "00'00" && rest != "00") return std::nullopt;
    zone = "Z";
  } else if (rest.starts_with('+') || rest.starts_with('-')) {
    // "+HH'mm'", the minutes and the apostrophes each optional.
    const bool west = rest[0] == '-';
    int hm[2] = {};
    std::size_t k = 1;
    for (int i = 0; i < 2; ++i) {
      if (i == 1 && k < rest.size() && rest[k] == '\'') ++k;
      if (i == 1 && k == rest.size()) break;
      if (rest.size() - k < 2 || rest[k] < '0' || rest[k] > '9' || rest[k + 1] < '0' || rest[k + 1] > '9')
        return std::nullopt;
      hm[i] = (rest[k] - '0') * 10 + (rest[k + 1] - '0');
      k += 2;
    }
    if (k < rest.size() && rest[k] == '\'') ++k;
    if (k != rest.size()) return std::nullopt;
    auto listed = zone_text(west, hm[0], hm[1]);
    if (!listed) return std::nullopt;
    zone = std::move(*listed);
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  const std::string date =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]);
  if (!exif_date_text(date)) return std::nullopt;
  return date + zone;
}

std::expected<void, std::string> set_entry_value(MetadataEntry& e, std::string_view value) {
  std::string text(value);
  if (e.source == MetadataSource::ExifField && e.exif) {
    auto stored = exif_ascii(*e.exif);
    if (stored && *stored == text) {
      e.value = e.listed_value;
      return {};
    }
    if (exif_date_field(*e.exif)) {
      auto date = exif_date_text(value);
      if (!date) return std::unexpected(fmt::format(fmt::runtime(kDateForm), value));
      text = std::move(*date);
    }
    // The text it holds already: keep the field as it was read.
    if (stored && *stored == text) {
      e.value = e.listed_value;
      return {};
    }
  }
  if (e.pdf_date && text != e.listed_value) {
    auto date = date_with_zone(value);
    if (!date) return std::unexpected(fmt::format(fmt::runtime(kDateForm), value));
    // The date the entry holds, written with another spelling of its zone: kept as read.
    if (date->first.substr(0, 4) + "-" + date->first.substr(5, 2) + "-" + date->first.substr(8) + date->second ==
        e.listed_value) {
      e.value = e.listed_value;
      return {};
    }
    text = pdf_date_text(date->first, date->second);
  }
  e.value = std::move(text);
  return {};
}

std::vector<std::string> metadata_field_names(std::span<const MetadataEntry> entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  std::unordered_map<std::string, std::size_t> seen;
  for (const auto& e : entries) {
    std::string plain = group_text(e.group) + "/" + e.name;
    const std::size_t earlier = seen[plain]++;
    names.push_back(earlier == 0 ? plain : fmt::format("{}#{}", plain, earlier + 1));
  }
  return names;
}

std::vector<MetadataEntry> metadata_report_entries(const ExifData& exif) {
  std::vector<MetadataEntry> out;
  out.reserve(4);
  // The first field of each tag in each IFD: a unit taken from another field
  // is found at once, not by a walk over every field for each field.
  auto key = [](ExifContext c, std::uint32_t image, std::uint16_t tag) {
    return std::uint64_t(c) << 48 | std::uint64_t(image) << 16 | tag;
  };
  std::unordered_map<std::uint64_t, const ExifField*> first;
  for (const auto& f : exif.fields) first.try_emplace(key(f.context, f.image, f.tag), &f);
  for (const auto& f : exif.fields) {
    if (f.image != 0 || structural(f) || !f.known_type()) continue;
    MetadataEntry e;
    e.name = exif_tag_name(f.context, f.tag);
    std::span<const ExifField> unit;
    if (auto ref = exif_unit_field(f.context, f.tag)) {
      if (auto it = first.find(key(f.context, f.image, *ref)); it != first.end()) unit = {it->second, 1};
    }
    e.value = exif_display(f, unit);
    e.listed_value = e.value;
    e.group = MetadataGroup::of(group_of(f.context));
    e.source = MetadataSource::ExifField;
    e.editable = f.type == static_cast<std::uint16_t>(ExifType::Ascii);
    e.exif = f;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace pellucora_metadata
