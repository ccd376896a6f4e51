#include "picture/xmp_edit.hpp"

#include <span>

namespace pellucora_metadata {

namespace {

constexpr auto npos = std::string_view::npos;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The name of a property (after its prefix and colon); none for a namespace
// declaration. A name without a prefix is a property of the default
// namespace (xmlns="http://ns.adobe.com/exif/1.0/" on its description).
std::optional<std::string_view> property_name(std::string_view qname) {
  const auto colon = qname.find(':');
  if (colon == npos) {
    if (qname == "xmlns" || qname.empty()) return std::nullopt;
    return qname;
  }
  if (qname.substr(0, colon) == "xmlns") return std::nullopt;
  return qname.substr(colon + 1);
}

bool gps_name(std::string_view local) {
  return local.size() >= 3 && lower(local[0]) == 'g' && lower(local[1]) == 'p' && lower(local[2]) == 's';
}

// The properties that name the camera: those of the EXIF camera fields as
// the tiff, exif, exifEX and aux namespaces spell them, and the firmware
// version aux: records beside the serial number.
bool camera_name(std::string_view local) {
  static constexpr std::string_view kNames[] = {"Make",
                                                "Model",
                                                "Software",
                                                "SerialNumber",
                                                "BodySerialNumber",
                                                "CameraSerialNumber",
                                                "InternalSerialNumber",
                                                "LensSerialNumber",
                                                "Lens",
                                                "LensID",
                                                "LensInfo",
                                                "LensModel",
                                                "LensMake",
                                                "LensSpecification",
                                                "OwnerName",
                                                "CameraOwnerName",
                                                "ImageUniqueID",
                                                "MakerNote",
                                                "Firmware"};
  for (auto n : kNames)
    if (local == n) return true;
  return gps_name(local);
}

// The packet without the properties whose qualified name `goes` says go.
template <class Goes>
std::optional<std::string> xmp_without_names(std::string_view x, Goes&& goes) {
  // A packet in UTF-16 or UTF-32 is not read here.
  if (x.find('\0') != npos) return std::nullopt;
  std::string out;
  out.reserve(x.size());
  std::size_t copied = 0;          // x before this is decided
  std::optional<std::size_t> cut;  // the start of a GPS element being left out
  int depth = 0;
  const std::size_t n = x.size();
  std::size_t i = 0;
  while ((i = x.find('<', i)) != npos) {
    const std::string_view rest = x.substr(i);
    std::string_view close;
    if (rest.starts_with("<!--")) close = "-->";
    else if (rest.starts_with("<![CDATA[")) close = "]]>";
    else if (rest.starts_with("<?")) close = "?>";
    else if (rest.starts_with("<!")) close = ">";
    if (!close.empty()) {
      const std::size_t j = x.find(close, i + 2);
      if (j == npos) return std::nullopt;
      i = j + close.size();
      continue;
    }
    if (rest.starts_with("</")) {
      const std::size_t j = x.find('>', i);
      if (j == npos) return std::nullopt;
      if (cut && --depth == 0) {
        out.append(x.substr(copied, *cut - copied));
        copied = j + 1;
        cut.reset();
      }
      i = j + 1;
      continue;
    }
    // A start tag: its name, then its attributes, each quoted.
    std::size_t k = i + 1;
    while (k < n && !space(x[k]) && x[k] != '>' && x[k] != '/') ++k;
    const std::string_view name = x.substr(i + 1, k - i - 1);
    const bool going = !cut && goes(name);
    bool empty_element = false;
    for (;;) {
      const std::size_t before = k;
      while (k < n && space(x[k])) ++k;
      if (k >= n) return std::nullopt;
      if (x[k] == '>') {
        ++k;
        break;
      }
      if (x[k] == '/') {
        if (k + 1 >= n || x[k + 1] != '>') return std::nullopt;
        empty_element = true;
        k += 2;
        break;
      }
      const std::size_t name_at = k;
      while (k < n && !space(x[k]) && x[k] != '=' && x[k] != '>' && x[k] != '/') ++k;
      const std::string_view attribute = x.substr(name_at, k - name_at);
      while (k < n && space(x[k])) ++k;
      if (k >= n || x[k] != '=') return std::nullopt;
      ++k;
      while (k < n && space(x[k])) ++k;
      if (k >= n || (x[k] != '"' && x[k] != '\'')) return std::nullopt;
      const std::size_t end = x.find(x[k], k + 1);
      if (end == npos) return std::nullopt;
      k = end + 1;
      if (!cut && !going && goes(attribute)) {
        out.append(x.substr(copied, before - copied));
        copied = k;
      }
    }
    if (cut) {
      if (!empty_element) ++depth;
    } else if (going) {
      if (empty_element) {
        out.append(x.substr(copied, i - copied));
        copied = k;
      } else {
        cut = i;
        depth = 1;
      }
    }
    i = k;
  }
  if (cut) return std::nullopt;
  out.append(x.substr(copied));
  return out;
}

// The packet without the properties whose name `leaves` says go (after its prefix).
template <class Leaves>
std::optional<std::string> xmp_without(std::string_view x, Leaves&& leaves) {
  return xmp_without_names(x, [&](std::string_view qname) {
    const auto local = property_name(qname);
    return local && leaves(*local);
  });
}

}  // namespace

std::optional<std::string> xmp_without_properties(std::string_view packet, std::span<const std::string_view> names) {
  return xmp_without_names(packet, [&](std::string_view qname) {
    const auto local = property_name(qname);
    if (!local) return false;
    for (auto n : names) {
      if (qname == n) return true;
      // In a default namespace the name has no prefix.
      if (qname.find(':') == std::string_view::npos && n.substr(n.find(':') + 1) == qname) return true;
    }
    return false;
  });
}

std::optional<std::string> xmp_without_camera(std::string_view packet) { return xmp_without(packet, camera_name); }

std::optional<std::string> xmp_without_property(std::string_view packet, std::string_view name) {
  return xmp_without(packet, [name](std::string_view local) { return local == name; });
}

}  // namespace pellucora_metadata
