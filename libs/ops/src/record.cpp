/*
 * Builds the error messages and schema fragments used when edit parameters are read from JSON.
 * Errors start with an empty path, which under_key and under_index extend outward as a failure
 * passes back up through each level of nesting. The read helpers check integer ranges and named
 * choices. choice_schema and optional_schema emit JSON Schema pieces for choices and for fields
 * that may be null. Keys and strings taken from the request pass through echo_value before they
 * are quoted.
 */
#include "pellucora/ops/record.hpp"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "pellucora/platform/text.hpp"

namespace pellucora_ops::detail {

namespace {

// A string as a debug dump shows it: between double quotes, with quotes,
// backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::string float_text(double value) {
  return pellucora_platform::decimal_text(value, pellucora_platform::DecimalForm::WithFraction);
}

// Names a value's JSON type and, for scalars, its value. Sequences and maps are named without
// their contents.
std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string:
      return "string " + debug_quoted(pellucora_platform::echo_value(value.get_ref<const std::string&>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown value";
  }
}

// One name reads `a` and two read `a` or `b`. Three or more read one of `a`, `b`, `c`, and an
// empty list gives only "one of ".
std::string expected_names(std::span<const std::string_view> names) {
  auto quote = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return quote(names[0]);
  if (names.size() == 2) return quote(names[0]) + " or " + quote(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote(names[i]);
  }
  return out;
}

ReadError invalid_type(const Json& found, std::string_view expected) {
  // These errors carry an empty path, which the callers fill in as the failure unwinds.
  return ReadError{fmt::format("invalid type: {}, expected {}", describe_value(found), expected), ""};
}

ReadError invalid_value(std::string found, std::string_view expected) {
  return ReadError{fmt::format("invalid value: {}, expected {}", found, expected), ""};
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
  return ReadError{fmt::format("invalid length {}, expected {}", length, expected), ""};
}

// With key "size", a path "" becomes "size", "[2]" becomes "size[2]", and "width" becomes
// "size.width".
ReadError under_key(std::string_view key_given, ReadError error) {
  // A map's keys are the request's own: a hostile one is quoted cut.
  const std::string key = pellucora_platform::echo_value(key_given);
  if (error.path.empty()) {
    error.path = std::string(key);
  } else if (error.path.front() == '[') {
    error.path = std::string(key) + error.path;
  } else {
    error.path = std::string(key) + "." + error.path;
  }
  return error;
}

// With index 3, a path "" becomes "[3]", "[1]" becomes "[3][1]", and "name" becomes "[3].name".
ReadError under_index(std::size_t index, ReadError error) {
  std::string here = "[" + std::to_string(index) + "]";
  if (error.path.empty()) {
    error.path = here;
  } else if (error.path.front() == '[') {
    error.path = here + error.path;
  } else {
    error.path = here + "." + error.path;
  }
  return error;
}

// Widens through the float's shortest decimal text, so 0.1f becomes the double 0.1 rather than
// 0.100000001490116. Infinities and NaN become null.
Json float_json(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  double widened = 0;
  std::from_chars(buffer, end, widened);
  return Json(widened);
}

ReadError unknown_field(std::string_view key_given, std::span<const std::string_view> names) {
  const std::string key = pellucora_platform::echo_value(key_given);
  // Unlike the invalid_ errors, this one starts with its path set to the key itself.
  if (names.empty()) return ReadError{fmt::format("unknown field `{}`, there are no fields", key), std::string(key)};
  return ReadError{fmt::format("unknown field `{}`, expected {}", key, expected_names(names)), std::string(key)};
}

// Only JSON integers are taken, so a float such as 3.0 is refused as the wrong type. A negative
// value or one above max is refused as an invalid value, with the number quoted.
ReadResult<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view expected) {
  switch (value.type()) {
    case Json::value_t::number_unsigned: {
      const auto v = value.get<std::uint64_t>();
      if (v > max) return std::unexpected(invalid_value(fmt::format("integer `{}`", v), expected));
      return v;
    }
    case Json::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      if (v < 0) return std::unexpected(invalid_value(fmt::format("integer `{}`", v), expected));
      if (static_cast<std::uint64_t>(v) > max) {
        return std::unexpected(invalid_value(fmt::format("integer `{}`", v), expected));
      }
      return static_cast<std::uint64_t>(v);
    }
    default: return std::unexpected(invalid_type(value, expected));
  }
}

// Any JSON number is taken as a double, so an integer above 2^53 may lose precision.
ReadResult<double> read_number(const Json& value, std::string_view expected) {
  switch (value.type()) {
    case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_float: return value.get<double>();
    default: return std::unexpected(invalid_type(value, expected));
  }
}

// A choice is written either as the bare string "name" or as the one-key map {"name": null}.
ReadResult<std::size_t> read_choice_index(const Json& value, const ChoiceInfo& info) {
  auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < info.names.size(); ++i) {
      if (info.names[i].name == name) return i;
    }
    return std::nullopt;
  };
  auto unknown = [&](std::string_view name) {
    std::vector<std::string_view> names;
    for (const auto& n : info.names) names.push_back(n.name);
    return ReadError{
        fmt::format("unknown variant `{}`, expected {}", pellucora_platform::echo_value(name), expected_names(names)),
        ""};
  };
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (auto i = find(name)) return *i;
    return std::unexpected(unknown(name));
  }
  if (value.is_object()) {
    // A map with no keys, or with two or more, is refused before any name is looked up.
    if (value.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    const auto first = value.begin();
    const std::string& name = first.key();
    const Json& inner = first.value();
    auto i = find(name);
    if (!i) return std::unexpected(unknown(name));
    // The key's value must be null, since a choice carries no data.
    if (!inner.is_null()) return std::unexpected(invalid_type(inner, "unit"));
    return *i;
  }
  return std::unexpected(invalid_type(value, "string or map"));
}

// Names without a description share one enum entry, which comes first; each described name gets
// its own const entry with its text.
Json choice_schema(const ChoiceInfo& info) {
  Json one_of = Json::array();
  Json plain = Json::array();
  for (const auto& n : info.names) {
    if (n.description.empty()) plain.push_back(n.name);
  }
  if (!plain.empty()) one_of.push_back(Json{{"type", "string"}, {"enum", plain}});
  for (const auto& n : info.names) {
    if (!n.description.empty()) {
      one_of.push_back(Json{{"type", "string"}, {"const", n.name}, {"description", n.description}});
    }
  }
  return Json{{"oneOf", one_of}, {"description", info.description}};
}

// Reference and combined schemas are wrapped in anyOf with a null type, since adding to their type
// would not widen them.
Json optional_schema(Json schema) {
  for (const char* key : {"$ref", "allOf", "anyOf", "oneOf", "if"}) {
    if (schema.contains(key)) return Json{{"anyOf", Json::array({schema, Json{{"type", "null"}}})}};
  }
  Json type = schema["type"];
  schema["type"] = Json::array({type, "null"});
  return schema;
}

}  // namespace pellucora_ops::detail
