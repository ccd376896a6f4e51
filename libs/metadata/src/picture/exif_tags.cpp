// Names of the standard EXIF tags and the display of their values with units:
// "72 pixels per inch", "1/125 s", "f/2.8", "48 deg 51 min 29.5 sec N".
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <span>

#include "picture/exif_bytes.hpp"
#include "picture/exif_units.hpp"
#include "pellucora/metadata/exif.hpp"

namespace pellucora_metadata {

namespace {

// Chooses how show_value renders a field. Settings listed in kNamedShows or kAsciiNamedShows map
// to name tables; the rest go to a dedicated show_ function, or to the generic forms for Default
// and Decimal.
enum class Show : std::uint8_t {
  Default,
  Decimal,
  Orientation,
  ResUnit,
  DateTime,
  ExpTime,
  Compression,
  Photometric,
  Planar,
  YCbCrPos,
  ExifVersion,
  Components,
  SubjectDistance,
  Metering,
  LightSource,
  Flash,
  ExpProgram,
  ColorSpace,
  SensingMethod,
  FileSource,
  SceneType,
  CustomRendered,
  ExpMode,
  WhiteBalance,
  DigitalZoom,
  FocalLength35,
  SceneCapture,
  GainControl,
  NormalSoftHard,
  Saturation,
  SubjectRange,
  LensSpec,
  GpsVersion,
  GpsLatLongRef,
  GpsDms,
  GpsAltRef,
  GpsTime,
  GpsStatus,
  GpsMeasureMode,
  GpsSpeedRef,
  GpsDirRef,
  GpsDistRef,
  GpsDate,
  GpsDifferential,
  AsciiInUndefined,
};

// The unit around a value: prefix, value, suffix, then the display of another
// field of the same IFD when `ref` is set.
struct Unit {
  // Written before the value, e.g. "f/" for FNumber.
  const char* prefix = "";
  // Written after the value and before the ref display, so it ends with a space when ref is set.
  const char* suffix = "";
  // Tag number, in the same context, of the field whose display is appended after the suffix; -1
  // means none.
  int ref = -1;
};

// One row of kTags. A tag is found by context and number together, because the same number, such
// as 0x1, appears under both Gps and Interop.
struct TagInfo {
  ExifContext context;
  std::uint16_t number;
  const char* name;
  Show show;
  Unit unit;
};

// Empty prefix and suffix with no reference field.
constexpr Unit kNone{};
// Shorthand for a unit that has only a suffix and no reference field.
constexpr Unit suffix(const char* s) { return Unit{"", s, -1}; }

using C = ExifContext;

// clang-format off
constexpr TagInfo kTags[] = {
  {C::Tiff, 0x100, "ImageWidth", Show::Default, suffix(" pixels")},
  {C::Tiff, 0x101, "ImageLength", Show::Default, suffix(" pixels")},
  {C::Tiff, 0x102, "BitsPerSample", Show::Default, kNone},
  {C::Tiff, 0x103, "Compression", Show::Compression, kNone},
  {C::Tiff, 0x106, "PhotometricInterpretation", Show::Photometric, kNone},
  {C::Tiff, 0x10e, "ImageDescription", Show::Default, kNone},
  {C::Tiff, 0x10f, "Make", Show::Default, kNone},
  {C::Tiff, 0x110, "Model", Show::Default, kNone},
  {C::Tiff, 0x111, "StripOffsets", Show::Default, kNone},
  {C::Tiff, 0x112, "Orientation", Show::Orientation, kNone},
  {C::Tiff, 0x115, "SamplesPerPixel", Show::Default, kNone},
  {C::Tiff, 0x116, "RowsPerStrip", Show::Default, kNone},
  {C::Tiff, 0x117, "StripByteCounts", Show::Default, kNone},
  {C::Tiff, 0x11a, "XResolution", Show::Decimal, Unit{"", " pixels per ", 0x128}},
  {C::Tiff, 0x11b, "YResolution", Show::Decimal, Unit{"", " pixels per ", 0x128}},
  {C::Tiff, 0x11c, "PlanarConfiguration", Show::Planar, kNone},
  {C::Tiff, 0x128, "ResolutionUnit", Show::ResUnit, kNone},
  {C::Tiff, 0x12d, "TransferFunction", Show::Default, kNone},
  {C::Tiff, 0x131, "Software", Show::Default, kNone},
  {C::Tiff, 0x132, "DateTime", Show::DateTime, kNone},
  {C::Tiff, 0x13b, "Artist", Show::Default, kNone},
  {C::Tiff, 0x13e, "WhitePoint", Show::Decimal, kNone},
  {C::Tiff, 0x13f, "PrimaryChromaticities", Show::Decimal, kNone},
  {C::Tiff, 0x144, "TileOffsets", Show::Default, kNone},
  {C::Tiff, 0x145, "TileByteCounts", Show::Default, kNone},
  {C::Tiff, 0x201, "JPEGInterchangeFormat", Show::Default, kNone},
  {C::Tiff, 0x202, "JPEGInterchangeFormatLength", Show::Default, kNone},
  {C::Tiff, 0x211, "YCbCrCoefficients", Show::Decimal, kNone},
  {C::Tiff, 0x212, "YCbCrSubSampling", Show::Default, kNone},
  {C::Tiff, 0x213, "YCbCrPositioning", Show::YCbCrPos, kNone},
  {C::Tiff, 0x214, "ReferenceBlackWhite", Show::Decimal, kNone},
  {C::Tiff, 0x8298, "Copyright", Show::Default, kNone},
  {C::Exif, 0x829a, "ExposureTime", Show::ExpTime, suffix(" s")},
  {C::Exif, 0x829d, "FNumber", Show::Decimal, Unit{"f/", "", -1}},
  {C::Exif, 0x8822, "ExposureProgram", Show::ExpProgram, kNone},
  {C::Exif, 0x8824, "SpectralSensitivity", Show::Default, kNone},
  {C::Exif, 0x8827, "PhotographicSensitivity", Show::Default, kNone},
  {C::Exif, 0x8828, "OECF", Show::Default, kNone},
  {C::Exif, 0x8830, "SensitivityType", Show::Default, kNone},
  {C::Exif, 0x8831, "StandardOutputSensitivity", Show::Default, kNone},
  {C::Exif, 0x8832, "RecommendedExposureIndex", Show::Default, kNone},
  {C::Exif, 0x8833, "ISOSpeed", Show::Default, kNone},
  {C::Exif, 0x8834, "ISOSpeedLatitudeyyy", Show::Default, kNone},
  {C::Exif, 0x8835, "ISOSpeedLatitudezzz", Show::Default, kNone},
  {C::Exif, 0x9000, "ExifVersion", Show::ExifVersion, kNone},
  {C::Exif, 0x9003, "DateTimeOriginal", Show::DateTime, kNone},
  {C::Exif, 0x9004, "DateTimeDigitized", Show::DateTime, kNone},
  {C::Exif, 0x9010, "OffsetTime", Show::Default, kNone},
  {C::Exif, 0x9011, "OffsetTimeOriginal", Show::Default, kNone},
  {C::Exif, 0x9012, "OffsetTimeDigitized", Show::Default, kNone},
  {C::Exif, 0x9101, "ComponentsConfiguration", Show::Components, kNone},
  {C::Exif, 0x9102, "CompressedBitsPerPixel", Show::Decimal, kNone},
  {C::Exif, 0x9201, "ShutterSpeedValue", Show::Decimal, suffix(" EV")},
  {C::Exif, 0x9202, "ApertureValue", Show::Decimal, suffix(" EV")},
  {C::Exif, 0x9203, "BrightnessValue", Show::Decimal, suffix(" EV")},
  {C::Exif, 0x9204, "ExposureBiasValue", Show::Decimal, suffix(" EV")},
  {C::Exif, 0x9205, "MaxApertureValue", Show::Decimal, suffix(" EV")},
  {C::Exif, 0x9206, "SubjectDistance", Show::SubjectDistance, suffix(" m")},
  {C::Exif, 0x9207, "MeteringMode", Show::Metering, kNone},
  {C::Exif, 0x9208, "LightSource", Show::LightSource, kNone},
  {C::Exif, 0x9209, "Flash", Show::Flash, kNone},
  {C::Exif, 0x920a, "FocalLength", Show::Decimal, suffix(" mm")},
  {C::Exif, 0x9214, "SubjectArea", Show::Default, kNone},
  {C::Exif, 0x927c, "MakerNote", Show::Default, kNone},
  {C::Exif, 0x9286, "UserComment", Show::Default, kNone},
  {C::Exif, 0x9290, "SubSecTime", Show::Default, kNone},
  {C::Exif, 0x9291, "SubSecTimeOriginal", Show::Default, kNone},
  {C::Exif, 0x9292, "SubSecTimeDigitized", Show::Default, kNone},
  {C::Exif, 0x9400, "Temperature", Show::Decimal, suffix(" degC")},
  {C::Exif, 0x9401, "Humidity", Show::Decimal, suffix(" %")},
  {C::Exif, 0x9402, "Pressure", Show::Decimal, suffix(" hPa")},
  {C::Exif, 0x9403, "WaterDepth", Show::Decimal, suffix(" m")},
  {C::Exif, 0x9404, "Acceleration", Show::Decimal, suffix(" mGal")},
  {C::Exif, 0x9405, "CameraElevationAngle", Show::Decimal, suffix(" deg")},
  {C::Exif, 0xa000, "FlashpixVersion", Show::ExifVersion, kNone},
  {C::Exif, 0xa001, "ColorSpace", Show::ColorSpace, kNone},
  {C::Exif, 0xa002, "PixelXDimension", Show::Default, suffix(" pixels")},
  {C::Exif, 0xa003, "PixelYDimension", Show::Default, suffix(" pixels")},
  {C::Exif, 0xa004, "RelatedSoundFile", Show::Default, kNone},
  {C::Exif, 0xa20b, "FlashEnergy", Show::Decimal, suffix(" BCPS")},
  {C::Exif, 0xa20c, "SpatialFrequencyResponse", Show::Default, kNone},
  {C::Exif, 0xa20e, "FocalPlaneXResolution", Show::Decimal, Unit{"", " pixels per ", 0xa210}},
  {C::Exif, 0xa20f, "FocalPlaneYResolution", Show::Decimal, Unit{"", " pixels per ", 0xa210}},
  {C::Exif, 0xa210, "FocalPlaneResolutionUnit", Show::ResUnit, kNone},
  {C::Exif, 0xa214, "SubjectLocation", Show::Default, kNone},
  {C::Exif, 0xa215, "ExposureIndex", Show::Decimal, kNone},
  {C::Exif, 0xa217, "SensingMethod", Show::SensingMethod, kNone},
  {C::Exif, 0xa300, "FileSource", Show::FileSource, kNone},
  {C::Exif, 0xa301, "SceneType", Show::SceneType, kNone},
  {C::Exif, 0xa302, "CFAPattern", Show::Default, kNone},
  {C::Exif, 0xa401, "CustomRendered", Show::CustomRendered, kNone},
  {C::Exif, 0xa402, "ExposureMode", Show::ExpMode, kNone},
  {C::Exif, 0xa403, "WhiteBalance", Show::WhiteBalance, kNone},
  {C::Exif, 0xa404, "DigitalZoomRatio", Show::DigitalZoom, kNone},
  {C::Exif, 0xa405, "FocalLengthIn35mmFilm", Show::FocalLength35, suffix(" mm")},
  {C::Exif, 0xa406, "SceneCaptureType", Show::SceneCapture, kNone},
  {C::Exif, 0xa407, "GainControl", Show::GainControl, kNone},
  {C::Exif, 0xa408, "Contrast", Show::NormalSoftHard, kNone},
  {C::Exif, 0xa409, "Saturation", Show::Saturation, kNone},
  {C::Exif, 0xa40a, "Sharpness", Show::NormalSoftHard, kNone},
  {C::Exif, 0xa40b, "DeviceSettingDescription", Show::Default, kNone},
  {C::Exif, 0xa40c, "SubjectDistanceRange", Show::SubjectRange, kNone},
  {C::Exif, 0xa420, "ImageUniqueID", Show::Default, kNone},
  {C::Exif, 0xa430, "CameraOwnerName", Show::Default, kNone},
  {C::Exif, 0xa431, "BodySerialNumber", Show::Default, kNone},
  {C::Exif, 0xa432, "LensSpecification", Show::LensSpec, kNone},
  {C::Exif, 0xa433, "LensMake", Show::Default, kNone},
  {C::Exif, 0xa434, "LensModel", Show::Default, kNone},
  {C::Exif, 0xa435, "LensSerialNumber", Show::Default, kNone},
  {C::Exif, 0xa460, "CompositeImage", Show::Default, kNone},
  {C::Exif, 0xa461, "SourceImageNumberOfCompositeImage", Show::Default, kNone},
  {C::Exif, 0xa462, "SourceExposureTimesOfCompositeImage", Show::Default, kNone},
  {C::Exif, 0xa500, "Gamma", Show::Decimal, kNone},
  {C::Gps, 0x0, "GPSVersionID", Show::GpsVersion, kNone},
  {C::Gps, 0x1, "GPSLatitudeRef", Show::GpsLatLongRef, kNone},
  {C::Gps, 0x2, "GPSLatitude", Show::GpsDms, Unit{"", " ", 0x1}},
  {C::Gps, 0x3, "GPSLongitudeRef", Show::GpsLatLongRef, kNone},
  {C::Gps, 0x4, "GPSLongitude", Show::GpsDms, Unit{"", " ", 0x3}},
  {C::Gps, 0x5, "GPSAltitudeRef", Show::GpsAltRef, kNone},
  {C::Gps, 0x6, "GPSAltitude", Show::Decimal, Unit{"", " meters ", 0x5}},
  {C::Gps, 0x7, "GPSTimeStamp", Show::GpsTime, kNone},
  {C::Gps, 0x8, "GPSSatellites", Show::Default, kNone},
  {C::Gps, 0x9, "GPSStatus", Show::GpsStatus, kNone},
  {C::Gps, 0xa, "GPSMeasureMode", Show::GpsMeasureMode, kNone},
  {C::Gps, 0xb, "GPSDOP", Show::Decimal, kNone},
  {C::Gps, 0xc, "GPSSpeedRef", Show::GpsSpeedRef, kNone},
  {C::Gps, 0xd, "GPSSpeed", Show::Decimal, Unit{"", " ", 0xc}},
  {C::Gps, 0xe, "GPSTrackRef", Show::GpsDirRef, kNone},
  {C::Gps, 0xf, "GPSTrack", Show::Decimal, Unit{"", " degrees in ", 0xe}},
  {C::Gps, 0x10, "GPSImgDirectionRef", Show::GpsDirRef, kNone},
  {C::Gps, 0x11, "GPSImgDirection", Show::Decimal, Unit{"", " degrees in ", 0x10}},
  {C::Gps, 0x12, "GPSMapDatum", Show::Default, kNone},
  {C::Gps, 0x13, "GPSDestLatitudeRef", Show::GpsLatLongRef, kNone},
  {C::Gps, 0x14, "GPSDestLatitude", Show::GpsDms, Unit{"", " ", 0x13}},
  {C::Gps, 0x15, "GPSDestLongitudeRef", Show::GpsLatLongRef, kNone},
  {C::Gps, 0x16, "GPSDestLongitude", Show::GpsDms, Unit{"", " ", 0x15}},
  {C::Gps, 0x17, "GPSDestBearingRef", Show::GpsDirRef, kNone},
  {C::Gps, 0x18, "GPSDestBearing", Show::Decimal, Unit{"", " degrees in ", 0x17}},
  {C::Gps, 0x19, "GPSDestDistanceRef", Show::GpsDistRef, kNone},
  {C::Gps, 0x1a, "GPSDestDistance", Show::Decimal, Unit{"", " ", 0x19}},
  {C::Gps, 0x1b, "GPSProcessingMethod", Show::AsciiInUndefined, kNone},
  {C::Gps, 0x1c, "GPSAreaInformation", Show::Default, kNone},
  {C::Gps, 0x1d, "GPSDateStamp", Show::GpsDate, kNone},
  {C::Gps, 0x1e, "GPSDifferential", Show::GpsDifferential, kNone},
  {C::Gps, 0x1f, "GPSHPositioningError", Show::Decimal, suffix(" m")},
  {C::Interop, 0x1, "InteroperabilityIndex", Show::Default, kNone},
};
// clang-format on

const TagInfo* find_tag(ExifContext context, std::uint16_t number) {
  // Linear scan of kTags in which the first row matching both context and number wins; nullptr
  // means the tag has no name or display rule.
  for (const auto& t : kTags) {
    if (t.context == context && t.number == number) return &t;
  }
  return nullptr;
}

// Word used in fallback names such as "Tag(Gps, 100)"; the return after the switch covers values
// outside the four handled cases.
const char* context_word(ExifContext c) {
  switch (c) {
    case C::Tiff: return "Tiff";
    case C::Exif: return "Exif";
    case C::Gps: return "Gps";
    case C::Interop: return "Interop";
  }
  return "Tiff";
}

// The shortest text that reads back as the same number, without an exponent
// for ordinary magnitudes ("72", "0.5", "2.8").
std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Integral values below 1e15 in magnitude are printed through long long, which that bound keeps
  // from overflowing; 72.0 gives "72".
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
  char buf[64];
  // Non-integral values use std::to_chars with no format, which gives the shortest round-trip
  // form, e.g. 0.5 as "0.5"; 64 bytes are ample for any double.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Views one field's raw bytes as an array of elements of its EXIF type; it holds a reference, so
// the field must outlive it.
struct Values {
  const ExifField& f;
  std::size_t count() const {
    // The count comes from the byte length, not f.count. A type whose size is reported as 0 yields
    // no elements, and a trailing partial element is dropped, e.g. 11 bytes of a 2-byte type give
    // 5.
    const auto unit = exif_type_size(f.type);
    return unit ? f.bytes.size() / unit : 0;
  }
  const std::uint8_t* at(std::size_t i) const {
    // No bounds check here; callers keep i below count().
    return reinterpret_cast<const std::uint8_t*>(f.bytes.data()) + i * exif_type_size(f.type);
  }
  // Types 5 and 10 are the unsigned and signed numerator/denominator pairs, read as two 4-byte
  // halves.
  bool rational() const { return f.type == 5 || f.type == 10; }
  std::pair<double, double> ratio(std::size_t i) const {
    const auto* p = at(i);
    // Unsigned rationals read both halves as uint32; the signed type reinterprets the same bits as
    // int32, so 0xFFFFFFFF becomes -1.
    if (f.type == 5) return {double(read_u32(p, f.little_endian)), double(read_u32(p + 4, f.little_endian))};
    return {double(std::int32_t(read_u32(p, f.little_endian))), double(std::int32_t(read_u32(p + 4, f.little_endian)))};
  }
  double real(std::size_t i) const {
    auto [n, d] = ratio(i);
    // Plain floating division: a zero denominator gives inf or NaN, which number_text prints as
    // "inf", "-inf" or "NaN".
    return n / d;
  }
  // One element in its plain text form.
  std::string element(std::size_t i) const {
    const auto* p = at(i);
    const bool le = f.little_endian;
    switch (f.type) {
      // fmt prints a uint8_t as a number, not as a character.
      case 1: return fmt::format("{}", p[0]);
      case 3: return fmt::format("{}", read_u16(p, le));
      case 4: return fmt::format("{}", read_u32(p, le));
      // Rationals keep their raw form, e.g. "72/1"; show_decimal gives the divided value instead.
      case 5: return fmt::format("{}/{}", read_u32(p, le), read_u32(p + 4, le));
      // Types 6, 8 and 9 reinterpret the bits of 1, 2 and 4 bytes as signed.
      case 6: return fmt::format("{}", std::int8_t(p[0]));
      case 8: return fmt::format("{}", std::int16_t(read_u16(p, le)));
      case 9: return fmt::format("{}", std::int32_t(read_u32(p, le)));
      case 10: return fmt::format("{}/{}", std::int32_t(read_u32(p, le)), std::int32_t(read_u32(p + 4, le)));
      case 11: {
        // A 4-byte float: the bits are assembled in the field's byte order, then copied into a
        // float and printed in its shortest form.
        std::uint32_t bits = read_u32(p, le);
        float x;
        std::memcpy(&x, &bits, 4);
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, x);
        return std::string(buf, r.ptr);
      }
      case 12: {
        // An 8-byte double, handled the same way but printed through number_text, so whole values
        // print without a fraction.
        std::uint64_t bits = read_u64(p, le);
        double x;
        std::memcpy(&x, &bits, 8);
        return number_text(x);
      }
      // Any other type has no per-element text; show_default returns early for types 2 and 7, so
      // they never get here from it.
      default: return {};
    }
  }
};

// Wraps bytes in double quotes, putting a backslash before backslash and quote, and writing any
// byte outside printable ASCII as \x with two lowercase hex digits, e.g. a tab becomes \x09.
std::string quoted_ascii(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c <= 0x7e) {
      out += char(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

// Generic display: ASCII as quoted strings, undefined as one hex run, and every other type as
// comma-separated elements.
std::string show_default(const ExifField& f) {
  if (f.type == 2) {
    // Several strings, each ended by a zero byte; a final unterminated one counts too.
    std::string out;
    std::string_view all(f.bytes);
    bool first = true;
    // Empty bytes give an empty string, and a single trailing zero adds nothing, so "ab\0" shows
    // one string; "ab\0\0" adds an empty "" after it.
    while (!all.empty()) {
      const auto z = all.find('\0');
      std::string_view one = all.substr(0, z);
      if (!first) out += ", ";
      out += quoted_ascii(one);
      first = false;
      if (z == std::string_view::npos) break;
      all.remove_prefix(z + 1);
    }
    return out;
  }
  if (f.type == 7) {
    std::string out = "0x";
    // Bytes 01 0a give "0x010a"; an empty field gives just "0x".
    for (unsigned char c : f.bytes) out += fmt::format("{:02x}", c);
    return out;
  }
  // Numeric types list each element through element(); a field with no whole element gives an
  // empty string.
  Values v{f};
  std::string out;
  for (std::size_t i = 0; i < v.count(); ++i) {
    if (i) out += ", ";
    out += v.element(i);
  }
  return out;
}

// Rational fields are divided out, e.g. 28/10 as "2.8"; any other type falls back to
// show_default's raw form.
std::string show_decimal(const ExifField& f) {
  Values v{f};
  if (!v.rational()) return show_default(f);
  std::string out;
  for (std::size_t i = 0; i < v.count(); ++i) {
    if (i) out += ", ";
    out += number_text(v.real(i));
  }
  return out;
}

// Pairs a stored number with its words for one setting table.
struct Named {
  std::uint32_t value;
  const char* text;
};

std::string show_named(const ExifField& f, std::span<const Named> names, const char* unknown) {
  // The first element is read as an unsigned integer. When exif_uint gives nothing and the field
  // is undefined-typed (7) with bytes, its first raw byte is used instead.
  std::optional<std::uint32_t> v = exif_uint(f, 0);
  if (!v && f.type == 7 && !f.bytes.empty()) v = static_cast<unsigned char>(f.bytes[0]);
  if (v) {
    for (const auto& n : names) {
      if (n.value == *v) return n.text;
    }
  }
  // With no match or no readable number, the unknown words come first and then the raw display,
  // e.g. Orientation 9 gives "unknown orientation 9".
  return unknown + show_default(f);
}

struct AsciiNamed {
  const char* key;
  const char* text;
};

std::string show_ascii_named(const ExifField& f, std::span<const AsciiNamed> names, const char* unknown) {
  // The whole text from exif_ascii is compared with each key, so "K" matches but "KM" does not; an
  // unmatched value falls back as in show_named.
  if (auto s = exif_ascii(f)) {
    for (const auto& [key, text] : names) {
      if (*s == key) return text;
    }
  }
  return unknown + show_default(f);
}

// The fields whose number names a setting, with their names and the words before an unknown number.
constexpr Named kOrientation[] = {
    {1, "row 0 at top and column 0 at left"},     {2, "row 0 at top and column 0 at right"},
    {3, "row 0 at bottom and column 0 at right"}, {4, "row 0 at bottom and column 0 at left"},
    {5, "row 0 at left and column 0 at top"},     {6, "row 0 at right and column 0 at top"},
    {7, "row 0 at right and column 0 at bottom"}, {8, "row 0 at left and column 0 at bottom"}};
constexpr Named kResUnit[] = {{1, "no absolute unit"}, {2, "inch"}, {3, "cm"}};
constexpr Named kCompression[] = {{1, "uncompressed"}, {2, "Modified Huffman"}, {6, "JPEG"}, {32773, "PackBits"}};
constexpr Named kPhotometric[] = {{0, "white is zero"}, {1, "black is zero"},     {2, "RGB"},
                                  {3, "palette color"}, {4, "transparency mask"}, {6, "YCbCr"}};
constexpr Named kPlanar[] = {{1, "chunky"}, {2, "planar"}};
constexpr Named kYCbCrPos[] = {{1, "centered"}, {2, "co-sited"}};
constexpr Named kMetering[] = {
    {1, "average"}, {2, "center-weighted average"}, {3, "spot"}, {4, "multi-spot"}, {5, "pattern"}, {6, "partial"},
    {255, "other"}};
// Matches are by exact value, so gaps such as 5 to 8 fall to the unknown words.
constexpr Named kLightSource[] = {{1, "daylight"},
                                  {2, "fluorescent"},
                                  {3, "tungsten"},
                                  {4, "flash"},
                                  {9, "fine weather"},
                                  {10, "cloudy weather"},
                                  {11, "shade"},
                                  {17, "standard light A"},
                                  {18, "standard light B"},
                                  {19, "standard light C"},
                                  {20, "D55"},
                                  {21, "D65"},
                                  {22, "D75"},
                                  {23, "D50"},
                                  {24, "ISO studio tungsten"},
                                  {255, "other"}};
constexpr Named kExpProgram[] = {{1, "manual"},           {2, "normal program"},   {3, "aperture priority"},
                                 {4, "shutter priority"}, {5, "creative program"}, {6, "action program"},
                                 {7, "portrait mode"},    {8, "landscape mode"}};
constexpr Named kColorSpace[] = {{1, "sRGB"}, {0xffff, "uncalibrated"}};
constexpr Named kSensingMethod[] = {{1, "not defined"},
                                    {2, "one-chip color area sensor"},
                                    {3, "two-chip color area sensor"},
                                    {4, "three-chip color area sensor"},
                                    {5, "color sequential area sensor"},
                                    {7, "trilinear sensor"},
                                    {8, "color sequential linear sensor"}};
// With Show::FileSource this table can also match a single undefined-typed byte, through
// show_named's raw-byte path.
constexpr Named kFileSource[] = {{0, "others"}, {1, "transparency scanner"}, {2, "reflective scanner"}, {3, "DSC"}};
// Only 1 is named; any other value shows after "unknown scene type ".
constexpr Named kSceneType[] = {{1, "directly photographed image"}};
constexpr Named kCustomRendered[] = {{0, "normal process"}, {1, "custom process"}};
constexpr Named kExpMode[] = {{0, "auto exposure"}, {1, "manual exposure"}, {2, "auto bracket"}};
constexpr Named kWhiteBalance[] = {{0, "auto white balance"}, {1, "manual white balance"}};
constexpr Named kSceneCapture[] = {{0, "standard"}, {1, "landscape"}, {2, "portrait"}, {3, "night scene"}};
constexpr Named kGainControl[] = {
    {0, "none"}, {1, "low gain up"}, {2, "high gain up"}, {3, "low gain down"}, {4, "high gain down"}};
constexpr Named kNormalSoftHard[] = {{0, "normal"}, {1, "soft"}, {2, "hard"}};
constexpr Named kSaturation[] = {{0, "normal"}, {1, "low saturation"}, {2, "high saturation"}};
constexpr Named kSubjectRange[] = {{1, "macro"}, {2, "close view"}, {3, "distant view"}};
// Appended after GPSAltitude through its unit reference, so 1234/10 with ref 1 shows "123.4 meters
// below sea level".
constexpr Named kGpsAltRef[] = {{0, "above sea level"}, {1, "below sea level"}};
constexpr Named kGpsDifferential[] = {{0, "no differential correction"}, {1, "differential correction applied"}};

// Binds a Show value to its name table; the span refers to the constexpr arrays above, which live
// for the whole program.
struct NamedShow {
  Show show;
  std::span<const Named> names;
  const char* unknown;
};

// show_value searches this list before its switch, so a Show listed here is always rendered from
// its table and never reaches the switch.
constexpr NamedShow kNamedShows[] = {
    {Show::Orientation, kOrientation, "unknown orientation "},
    {Show::ResUnit, kResUnit, "unknown unit "},
    {Show::Compression, kCompression, "unknown compression "},
    {Show::Photometric, kPhotometric, "unknown photometric interpretation "},
    {Show::Planar, kPlanar, "unknown planar configuration "},
    {Show::YCbCrPos, kYCbCrPos, "unknown YCbCr positioning "},
    {Show::Metering, kMetering, "unknown metering mode "},
    {Show::LightSource, kLightSource, "unknown light source "},
    {Show::ExpProgram, kExpProgram, "unknown exposure program "},
    {Show::ColorSpace, kColorSpace, "unknown color space "},
    {Show::SensingMethod, kSensingMethod, "unknown sensing method "},
    {Show::FileSource, kFileSource, "unknown file source "},
    {Show::SceneType, kSceneType, "unknown scene type "},
    {Show::CustomRendered, kCustomRendered, "unknown custom rendered "},
    {Show::ExpMode, kExpMode, "unknown exposure mode "},
    {Show::WhiteBalance, kWhiteBalance, "unknown white balance mode "},
    {Show::SceneCapture, kSceneCapture, "unknown scene capture type "},
    {Show::GainControl, kGainControl, "unknown gain control "},
    {Show::NormalSoftHard, kNormalSoftHard, "unknown processing "},
    {Show::Saturation, kSaturation, "unknown saturation processing "},
    {Show::SubjectRange, kSubjectRange, "unknown subject distance range "},
    {Show::GpsAltRef, kGpsAltRef, "unknown GPS altitude ref "},
    {Show::GpsDifferential, kGpsDifferential, "unknown GPS differential correction "},
};

// The GPS fields whose one letter names a setting.
constexpr AsciiNamed kGpsStatus[] = {{"A", "measurement in progress"}, {"V", "measurement interrupted"}};
// The keys are digit characters, compared as text and not as numbers.
constexpr AsciiNamed kGpsMeasureMode[] = {{"2", "2-dimensional measurement"}, {"3", "3-dimensional measurement"}};
// Appended after GPSSpeed through its " " suffix, so 50/1 with "K" shows "50 km/h".
constexpr AsciiNamed kGpsSpeedRef[] = {{"K", "km/h"}, {"M", "mph"}, {"N", "knots"}};
// Used by track, image direction and bearing, e.g. GPSTrack 90/1 with "T" shows "90 degrees in
// true direction".
constexpr AsciiNamed kGpsDirRef[] = {{"T", "true direction"}, {"M", "magnetic direction"}};
constexpr AsciiNamed kGpsDistRef[] = {{"K", "km"}, {"M", "miles"}, {"N", "nautical miles"}};

// The same binding as NamedShow, for tables keyed by text.
struct AsciiNamedShow {
  Show show;
  std::span<const AsciiNamed> names;
  const char* unknown;
};

// Consulted by show_value after kNamedShows and before the switch.
constexpr AsciiNamedShow kAsciiNamedShows[] = {
    {Show::GpsStatus, kGpsStatus, "unknown GPS status "},
    {Show::GpsMeasureMode, kGpsMeasureMode, "unknown GPS measurement mode "},
    {Show::GpsSpeedRef, kGpsSpeedRef, "unknown GPS speed ref "},
    {Show::GpsDirRef, kGpsDirRef, "unknown GPS direction ref "},
    {Show::GpsDistRef, kGpsDistRef, "unknown GPS distance ref "},
};

// Reads two decimal digits starting at position at into out, e.g. "1234" at 2 gives 34. It returns
// false and leaves out unchanged when the text ends first or either character is not a digit.
bool two_digits(std::string_view s, std::size_t at, int& out) {
  // Checking the bounds first keeps s[at] and s[at + 1] inside the text.
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// "YYYY:MM:DD HH:MM:SS" becomes "YYYY-MM-DD HH:MM:SS".
std::string show_date_time(const ExifField& f) {
  // The year is read as two digit pairs and joined as y1*100+y2, so a non-digit anywhere in it
  // fails.
  auto s = exif_ascii(f);
  int y1, y2, mo, d, h, mi, se;
  // Only the first 19 characters are checked, so anything after the seconds is ignored; any other
  // shape falls back to the quoted raw string.
  if (s && s->size() >= 19 && two_digits(*s, 0, y1) && two_digits(*s, 2, y2) && (*s)[4] == ':' &&
      two_digits(*s, 5, mo) && (*s)[7] == ':' && two_digits(*s, 8, d) && (*s)[10] == ' ' && two_digits(*s, 11, h) &&
      (*s)[13] == ':' && two_digits(*s, 14, mi) && (*s)[16] == ':' && two_digits(*s, 17, se)) {
    // Zero padding restores the fixed widths, and only the separators change.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y1 * 100 + y2, mo, d, h, mi, se);
  }
  return show_default(f);
}

// A fraction of a second as "1/125".
std::string show_exposure_time(const ExifField& f) {
  Values v{f};
  // Only unsigned rationals are rewritten. One second or longer shows as a decimal, e.g. 5/2 as
  // "2.5"; shorter ones show as 1/(d/n), e.g. 10/1250 as "1/125", and d/n need not be whole, so
  // 3/1000 gives a fractional denominator.
  if (f.type == 5 && v.count() > 0) {
    auto [n, d] = v.ratio(0);
    // With 0/0, n >= d holds and the division prints "NaN".
    if (n >= d) return number_text(n / d);
    if (n != 0) return "1/" + number_text(d / n);
  }
  // A zero numerator below one second reaches here and shows its raw "0/d" text; exif_display then
  // adds " s".
  return show_default(f);
}

// Four digits "0232" as "2.32", "0230" as "2.3".
std::string show_exif_version(const ExifField& f) {
  // Four undefined bytes are read as ASCII digits, e.g. "0205" gives major 2 and minor 5, printed
  // padded as "2.05", while "0200" gives "2.0".
  if (f.type == 7 && f.bytes.size() == 4) {
    int major, minor;
    if (two_digits(f.bytes, 0, major) && two_digits(f.bytes, 2, minor)) {
      return minor % 10 == 0 ? fmt::format("{}.{}", major, minor / 10) : fmt::format("{}.{:02}", major, minor);
    }
  }
  return show_default(f);
}

// Each byte is an index into the channel names, with 0 as "_" and 7 or above as "?"; bytes 1 2 3 0
// give "YCbCr_".
std::string show_components(const ExifField& f) {
  if (f.type == 7) {
    std::string out;
    static constexpr const char* parts[] = {"_", "Y", "Cb", "Cr", "R", "G", "B"};
    for (unsigned char c : f.bytes) out += c < 7 ? parts[c] : "?";
    return out;
  }
  return show_default(f);
}

std::string show_subject_distance(const ExifField& f) {
  Values v{f};
  if (f.type == 5 && v.count() > 0) {
    auto [n, d] = v.ratio(0);
    // For unsigned rationals, a zero numerator and an all-ones numerator are checked before any
    // division; the compare with 0xffffffff is exact because a uint32 converts to double without
    // loss.
    if (n == 0) return "unknown";
    if (n == 0xffffffff) return "infinity";
  }
  // Other values are divided out, e.g. 35/10 as "3.5", and exif_display adds " m".
  return show_decimal(f);
}

// The flash bits, each in words.
std::string show_flash(const ExifField& f) {
  // The first value is decoded as bits: 0 fired, 1-2 return light, 3-4 mode, 5 no flash function,
  // 6 red-eye, and anything above 6 is flagged. The &3 masks keep indices inside the four-entry
  // arrays. Example: 0x19 gives "fired, no return light detection function, auto".
  auto x = exif_uint(f, 0);
  if (!x) return show_default(f);
  static constexpr const char* fired[] = {"not fired", "fired"};
  static constexpr const char* ret[] = {", no return light detection function", ", return light status 1 (reserved)",
                                        ", return light not detected", ", return light detected"};
  static constexpr const char* mode[] = {", auto mode 0 (unknown)", ", forced", ", suppressed", ", auto"};
  return fmt::format("{}{}{}{}{}{}", fired[*x & 1], ret[(*x >> 1) & 3], mode[(*x >> 3) & 3],
                     (*x >> 5) & 1 ? ", no function present" : "", (*x >> 6) & 1 ? ", red-eye reduction" : "",
                     (*x >> 7) ? ", unknown MSB bits" : "");
}

std::string show_digital_zoom(const ExifField& f) {
  Values v{f};
  // A zero numerator shows "unused"; any other ratio is divided out, e.g. 3/2 as "1.5".
  if (f.type == 5 && v.count() > 0 && v.ratio(0).first == 0) return "unused";
  return show_decimal(f);
}

std::string show_focal_length_35(const ExifField& f) {
  // Comparing the optional with 0u is true only when a value exists and is zero, so a missing
  // value goes to show_default.
  if (exif_uint(f, 0) == 0u) return "unknown";
  return show_default(f);
}

std::string show_lens_spec(const ExifField& f) {
  Values v{f};
  // Needs at least four unsigned rationals; the first two go before " mm" and the last two after
  // "f/", e.g. 24/1 70/1 28/10 4/1 give "24-70 mm, f/2.8-4".
  if (f.type == 5 && v.count() >= 4) {
    return fmt::format("{}-{} mm, f/{}-{}", number_text(v.real(0)), number_text(v.real(1)), number_text(v.real(2)),
                       number_text(v.real(3)));
  }
  return show_default(f);
}

std::string show_gps_version(const ExifField& f) {
  if (f.type == 1 && f.bytes.size() >= 4) {
    return fmt::format("{}.{}.{}.{}", std::uint8_t(f.bytes[0]), std::uint8_t(f.bytes[1]), std::uint8_t(f.bytes[2]),
                       std::uint8_t(f.bytes[3]));
  }
  return show_default(f);
}

// "N", "S", "E" or "W": one capital letter, as written.
std::string show_gps_lat_long_ref(const ExifField& f) {
  auto s = exif_ascii(f);
  // Accepts one capital letter; the find test holds when the first zero byte is the last byte, so
  // "N\0" passes while "N\0\0" falls back to the quoted raw form.
  if (s && s->size() == 1 && (*s)[0] >= 'A' && (*s)[0] <= 'Z' && f.bytes.find('\0') + 1 >= f.bytes.size()) {
    return *s;
  }
  return show_default(f);
}

std::string show_gps_dms(const ExifField& f) {
  Values v{f};
  // Three unsigned rationals are divided out in order, e.g. 12/1 30/1 1500/100 give "12 deg 30 min
  // 15 sec"; exif_display then adds the reference letter after a space.
  if (f.type == 5 && v.count() >= 3) {
    return fmt::format("{} deg {} min {} sec", number_text(v.real(0)), number_text(v.real(1)), number_text(v.real(2)));
  }
  return show_default(f);
}

std::string show_gps_time(const ExifField& f) {
  Values v{f};
  if (f.type == 5 && v.count() >= 3) {
    // Each part below 10 gets one leading zero and keeps any fraction, so 9/1 5/1 75/10 give
    // "09:05:07.5".
    const double h = v.real(0), m = v.real(1), s = v.real(2);
    return fmt::format("{}{}:{}{}:{}{}", h < 10 ? "0" : "", number_text(h), m < 10 ? "0" : "", number_text(m),
                       s < 10 ? "0" : "", number_text(s));
  }
  return show_default(f);
}

// "YYYY:MM:DD" becomes "YYYY-MM-DD".
std::string show_gps_date(const ExifField& f) {
  auto s = exif_ascii(f);
  int y1, y2, mo, d;
  // Same checks as show_date_time, but only the first 10 characters must match.
  if (s && s->size() >= 10 && two_digits(*s, 0, y1) && two_digits(*s, 2, y2) && (*s)[4] == ':' &&
      two_digits(*s, 5, mo) && (*s)[7] == ':' && two_digits(*s, 8, d)) {
    return fmt::format("{:04}-{:02}-{:02}", y1 * 100 + y2, mo, d);
  }
  return show_default(f);
}

std::string show_ascii_in_undefined(const ExifField& f) {
  // Undefined bytes are shown as quoted text and not as hex, with non-printables escaped, e.g. a
  // zero byte as \x00.
  if (f.type == 7) return quoted_ascii(f.bytes);
  return show_default(f);
}

std::string show_value(const ExifField& f, Show show) {
  // The name tables are searched first; the switch below only sees a Show that has no table.
  for (const auto& n : kNamedShows) {
    if (n.show == show) return show_named(f, n.names, n.unknown);
  }
  for (const auto& n : kAsciiNamedShows) {
    if (n.show == show) return show_ascii_named(f, n.names, n.unknown);
  }
  switch (show) {
    case Show::Default: return show_default(f);
    case Show::Decimal: return show_decimal(f);
    case Show::DateTime: return show_date_time(f);
    case Show::ExpTime: return show_exposure_time(f);
    case Show::ExifVersion: return show_exif_version(f);
    case Show::Components: return show_components(f);
    case Show::SubjectDistance: return show_subject_distance(f);
    case Show::Flash: return show_flash(f);
    case Show::DigitalZoom: return show_digital_zoom(f);
    case Show::FocalLength35: return show_focal_length_35(f);
    case Show::LensSpec: return show_lens_spec(f);
    case Show::GpsVersion: return show_gps_version(f);
    case Show::GpsLatLongRef: return show_gps_lat_long_ref(f);
    case Show::GpsDms: return show_gps_dms(f);
    case Show::GpsTime: return show_gps_time(f);
    case Show::GpsDate: return show_gps_date(f);
    case Show::AsciiInUndefined: return show_ascii_in_undefined(f);
    default: return show_default(f);  // the named settings, read above
  }
}

}  // namespace

// Tags absent from kTags get a built name with the context word and the decimal number, e.g. Gps
// tag 0x64 gives "Tag(Gps, 100)".
std::string exif_tag_name(ExifContext context, std::uint16_t tag) {
  if (const auto* t = find_tag(context, tag)) return t->name;
  return fmt::format("Tag({}, {})", context_word(context), tag);
}

// Gives the tag whose display exif_display appends, e.g. Tiff 0x11a gives 0x128; nullopt for tags
// absent from kTags or without a reference.
std::optional<std::uint16_t> exif_unit_field(ExifContext context, std::uint16_t tag) {
  const TagInfo* t = find_tag(context, tag);
  if (!t || t->unit.ref < 0) return std::nullopt;
  return static_cast<std::uint16_t>(t->unit.ref);
}

std::string exif_display(const ExifField& f, std::span<const ExifField> all) {
  // A field of an unrecognized type is not decoded at all; only its type and count are shown.
  if (!f.known_type()) return fmt::format("unknown value (type={}, count={})", f.type, f.count);
  const TagInfo* t = find_tag(f.context, f.tag);
  // Tags absent from kTags get the generic form with no unit.
  if (!t) return show_default(f);
  // Prefix, value and suffix in order, e.g. FNumber 28/10 gives "f/2.8" and ExposureTime 1/125
  // gives "1/125 s".
  std::string out = t->unit.prefix;
  out += show_value(f, t->show);
  out += t->unit.suffix;
  if (t->unit.ref >= 0) {
    const auto ref = static_cast<std::uint16_t>(t->unit.ref);
    const ExifField* found = nullptr;
    for (const auto& g : all) {
      // The reference must share context and image with f, so a unit field from another image is
      // never used; the first match wins.
      if (g.context == f.context && g.image == f.image && g.tag == ref) {
        found = &g;
        break;
      }
    }
    if (found && found->known_type()) {
      const TagInfo* rt = find_tag(f.context, ref);
      // The reference is rendered with its own Show, e.g. ResolutionUnit 3 as "cm", giving "300
      // pixels per cm"; a reference absent from kTags gets the generic form.
      out += rt ? show_value(*found, rt->show) : show_default(*found);
    } else {
      // A reference that is absent or of unknown type is named in brackets, e.g. "72 pixels per
      // [ResolutionUnit missing]".
      out += fmt::format("[{} missing]", exif_tag_name(f.context, ref));
    }
  }
  return out;
}

}  // namespace pellucora_metadata
