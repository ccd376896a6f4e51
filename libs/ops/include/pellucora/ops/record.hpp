#pragma once
/// The machinery shared by every parameter record: each record declares its
/// fields once, in a constexpr table (name, member, description, required), and
/// that one table drives reading from JSON, writing to JSON and the JSON Schema.
///
/// A record type R provides:
///   static constexpr std::string_view kName;         // short type name ("VideoTrim")
///   static constexpr std::string_view kDescription;  // schema description
///   static constexpr auto kFields = std::tuple{field(...), ...};
/// and its default member initialisers are the defaults: a field that is not
/// required takes the value of a default-constructed R when its key is missing,
/// and the schema writes the same value as "default".
///
/// A choice of names is an enum E with values 0..n-1 and a `choice_info(E*)`
/// function found by argument-dependent lookup.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <charconv>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellucora_ops {

using Json = nlohmann::json;

/// Why reading failed: the message and where, from the top of the record down
/// ("areas[2].x"); empty when the record as a whole is at fault.
struct ReadError {
  std::string message;
  std::string path;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

/// A point or a pair of 32-bit floats, written [a, b].
using Point = std::array<float, 2>;

/// Text to text, held and iterated in ascending byte order of the keys.
using TextMap = std::map<std::string, std::string>;

/// One name of a choice and its own description (empty: none).
struct ChoiceName {
  std::string_view name;
  std::string_view description;
};

/// What a choice of names says of itself.
struct ChoiceInfo {
  std::string_view type_name;
  std::string_view description;
  std::span<const ChoiceName> names;
};

/// One row of a record's field table.
template <typename R, typename T>
struct Field {
  using record_type = R;
  using type = T;
  std::string_view name;
  T R::*member;
  std::string_view description;
  bool required;
  /// `null` is read as NaN, in this field's numbers at any depth (see
  /// `field_or_null`).
  bool null_as_nan = false;
};

/// A field with a default (the record's default value for it).
template <typename R, typename T>
constexpr Field<R, T> field(std::string_view name, T R::*member, std::string_view description = {}) {
  return Field<R, T>{name, member, description, false};
}

/// A field that must be given: a missing key fails with "missing field".
template <typename R, typename T>
constexpr Field<R, T> required_field(std::string_view name, T R::*member, std::string_view description = {}) {
  return Field<R, T>{name, member, description, true};
}

/// A field whose numbers may also be given as `null`, read as NaN: the command
/// line writes a typed "nan" or "inf" as null, and the runner's range check
/// then refuses the value in its own words. The schema stays that of numbers.
template <typename R, typename T>
constexpr Field<R, T> field_or_null(std::string_view name, T R::*member, std::string_view description = {}) {
  return Field<R, T>{name, member, description, false, true};
}

/// A field that must be given, whose numbers may also be given as `null`.
template <typename R, typename T>
constexpr Field<R, T> required_field_or_null(std::string_view name, T R::*member, std::string_view description = {}) {
  return Field<R, T>{name, member, description, true, true};
}

/// The meta-schema of every root schema.
inline constexpr std::string_view kSchemaDraft = "https://json-schema.org/draft/2020-12/schema";

template <typename T>
concept TableRecord = requires {
  T::kFields;
  T::kName;
  T::kDescription;
};

/// A record that reads and describes itself by hand (the tagged mark).
template <typename T>
concept CustomRecord = requires(const Json& j, Json& defs, const T& t) {
  { T::read_json(j) } -> std::same_as<ReadResult<T>>;
  { T::object_schema(defs) } -> std::same_as<Json>;
  { T::write_json(t) } -> std::same_as<Json>;
  T::kName;
};

template <typename E>
concept Choice = std::is_enum_v<E> && requires { choice_info(static_cast<E*>(nullptr)); };

namespace detail {

/// How the JSON reader describes a value it found: "null", "boolean `true`",
/// "integer `5`", "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string describe_value(const Json& value);

/// Float text as the reader's messages write it: always with a fraction or exponent.
std::string float_text(double value);

/// Backquoted names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

ReadError invalid_type(const Json& found, std::string_view expected);
ReadError invalid_value(std::string found, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);

/// The error of a value read under `key`: the key goes in front of its path.
ReadError under_key(std::string_view key, ReadError error);
/// The error of element `index` of a list.
ReadError under_index(std::size_t index, ReadError error);

/// A float as JSON, from its own shortest text (0.1f stays 0.1, not 0.10000000149).
Json float_json(float value);

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename Tuple, typename F>
constexpr void for_each_indexed(const Tuple& tuple, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(tuple)), ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <typename R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(R::kFields)>>;
}

template <typename R>
std::vector<std::string_view> field_names() {
  std::vector<std::string_view> names;
  for_each_indexed(R::kFields, [&](auto, const auto& f) { names.push_back(f.name); });
  return names;
}

ReadError unknown_field(std::string_view key, std::span<const std::string_view> names);

ReadResult<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view expected);
ReadResult<double> read_number(const Json& value, std::string_view expected);

/// Reads a choice's index among its names (string, or one-key object with null).
ReadResult<std::size_t> read_choice_index(const Json& value, const ChoiceInfo& info);
Json choice_schema(const ChoiceInfo& info);

Json optional_schema(Json schema);

}  // namespace detail

template <typename T, bool kNullAsNaN = false>
ReadResult<T> read_value(const Json& value);
template <typename T>
Json value_schema(Json& defs);

namespace detail {
/// Reads the value of field `f`, taking null for NaN where the field says so.
template <typename F>
auto read_field(const F& f, const Json& value) {
  using T = typename F::type;
  return f.null_as_nan ? read_value<T, true>(value) : read_value<T, false>(value);
}
}  // namespace detail
template <typename T>
Json write_value(const T& value);

/// Reads a table record from an object, or from the array of its field values.
/// Keys listed in `skip` are passed over (a holder has read them already).
template <TableRecord R>
ReadResult<R> read_record(const Json& value, std::initializer_list<std::string_view> skip = {}) {
  constexpr std::size_t n = detail::field_count<R>();
  R out{};
  if (value.is_object()) {
    std::array<bool, n + 1> seen{};
    // Named, not bound: clang before 16 cannot capture structured bindings.
    for (const auto& entry : value.items()) {
      const std::string& key = entry.key();
      const Json& item = entry.value();
      if (std::find(skip.begin(), skip.end(), std::string_view(key)) != skip.end()) continue;
      bool matched = false;
      std::optional<ReadError> error;
      detail::for_each_indexed(R::kFields, [&](auto index, const auto& f) {
        if (matched || f.name != key) return;
        matched = true;
        seen[index] = true;
        auto read = detail::read_field(f, item);
        if (!read) {
          error = detail::under_key(key, std::move(read.error()));
        } else {
          out.*(f.member) = std::move(*read);
        }
      });
      if (!matched) {
        auto names = detail::field_names<R>();
        return std::unexpected(detail::unknown_field(key, names));
      }
      if (error) return std::unexpected(std::move(*error));
    }
    std::optional<ReadError> missing;
    detail::for_each_indexed(R::kFields, [&](auto index, const auto& f) {
      if (!missing && f.required && !seen[index]) {
        missing = ReadError{"missing field `" + std::string(f.name) + "`", ""};
      }
    });
    if (missing) return std::unexpected(std::move(*missing));
    return out;
  }
  if (value.is_array()) {
    if (value.size() > n) return std::unexpected(detail::invalid_length(value.size(), "fewer elements in array"));
    std::optional<ReadError> error;
    detail::for_each_indexed(R::kFields, [&](auto index, const auto& f) {
      if (error) return;
      if (index < value.size()) {
        auto read = detail::read_field(f, value[index]);
        if (!read) {
          error = detail::under_index(index, std::move(read.error()));
        } else {
          out.*(f.member) = std::move(*read);
        }
      } else if (f.required) {
        error = detail::invalid_length(
            value.size(), "struct " + std::string(R::kName) + " with " + std::to_string(n) + " elements");
      }
    });
    if (error) return std::unexpected(std::move(*error));
    return out;
  }
  return std::unexpected(detail::invalid_type(value, "struct " + std::string(R::kName)));
}

/// The object schema of a table record; held records are put into `defs`.
template <TableRecord R>
Json record_schema(Json& defs) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  Json properties = Json::object();
  Json required = Json::array();
  const R defaults{};
  detail::for_each_indexed(R::kFields, [&](auto, const auto& f) {
    using T = typename std::remove_cvref_t<decltype(f)>::type;
    Json property = value_schema<T>(defs);
    if (!f.description.empty()) property["description"] = f.description;
    if (f.required) {
      required.push_back(f.name);
    } else {
      property["default"] = write_value<T>(defaults.*(f.member));
    }
    properties[std::string(f.name)] = std::move(property);
  });
  if (!properties.empty()) schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  schema["description"] = R::kDescription;
  return schema;
}

/// The root schema of a record: its object schema with "title", "$schema" and "$defs".
template <typename R>
Json root_schema() {
  Json defs = Json::object();
  Json schema;
  if constexpr (TableRecord<R>) {
    schema = record_schema<R>(defs);
  } else {
    schema = R::object_schema(defs);
  }
  if (!schema.contains("title")) schema["title"] = R::kName;
  schema["$schema"] = kSchemaDraft;
  if (!defs.empty()) schema["$defs"] = std::move(defs);
  return schema;
}

/// A table record written as JSON, with the same keys and values reading takes.
template <TableRecord R>
Json write_record(const R& record) {
  Json out = Json::object();
  detail::for_each_indexed(R::kFields, [&](auto, const auto& f) {
    using T = typename std::remove_cvref_t<decltype(f)>::type;
    out[std::string(f.name)] = write_value<T>(record.*(f.member));
  });
  return out;
}

template <typename T, bool kNullAsNaN>
ReadResult<T> read_value(const Json& value) {
  if constexpr (kNullAsNaN && (std::is_same_v<T, double> || std::is_same_v<T, float>)) {
    if (value.is_null()) return std::numeric_limits<T>::quiet_NaN();
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return std::unexpected(detail::invalid_type(value, "a boolean"));
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    auto read = detail::read_unsigned(value, 0xFFFFFFFFull, "u32");
    if (!read) return std::unexpected(std::move(read.error()));
    return static_cast<std::uint32_t>(*read);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return detail::read_unsigned(value, ~std::uint64_t{0}, "usize");
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::read_number(value, "f64");
  } else if constexpr (std::is_same_v<T, float>) {
    auto read = detail::read_number(value, "f32");
    if (!read) return std::unexpected(std::move(read.error()));
    return static_cast<float>(*read);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return std::unexpected(detail::invalid_type(value, "a string"));
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    if (!value.is_string()) return std::unexpected(detail::invalid_type(value, "path string"));
    // The system reads a path only up to a NUL, so such a text would name another file.
    if (value.get_ref<const std::string&>().find('\0') != std::string::npos)
      return std::unexpected(detail::invalid_value(detail::describe_value(value), "path string"));
    return std::filesystem::path(value.get<std::string>());
  } else if constexpr (std::is_same_v<T, Point>) {
    if (!value.is_array()) return std::unexpected(detail::invalid_type(value, "a tuple of size 2"));
    if (value.size() < 2) return std::unexpected(detail::invalid_length(value.size(), "a tuple of size 2"));
    if (value.size() > 2) return std::unexpected(detail::invalid_length(value.size(), "fewer elements in array"));
    Point point{};
    for (std::size_t i = 0; i < 2; ++i) {
      auto read = read_value<float, kNullAsNaN>(value[i]);
      if (!read) return std::unexpected(detail::under_index(i, std::move(read.error())));
      point[i] = *read;
    }
    return point;
  } else if constexpr (std::is_same_v<T, TextMap>) {
    if (!value.is_object()) return std::unexpected(detail::invalid_type(value, "a map"));
    TextMap map;
    for (const auto& [key, item] : value.items()) {
      if (!item.is_string()) return std::unexpected(detail::under_key(key, detail::invalid_type(item, "a string")));
      map.emplace(key, item.template get<std::string>());
    }
    return map;
  } else if constexpr (detail::is_optional<T>::value) {
    if (value.is_null()) return T{};
    auto read = read_value<typename T::value_type>(value);
    if (!read) return std::unexpected(std::move(read.error()));
    return T{std::move(*read)};
  } else if constexpr (detail::is_vector<T>::value) {
    if (!value.is_array()) return std::unexpected(detail::invalid_type(value, "a sequence"));
    T list;
    list.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto read = read_value<typename T::value_type, kNullAsNaN>(value[i]);
      if (!read) return std::unexpected(detail::under_index(i, std::move(read.error())));
      list.push_back(std::move(*read));
    }
    return list;
  } else if constexpr (Choice<T>) {
    auto read = detail::read_choice_index(value, choice_info(static_cast<T*>(nullptr)));
    if (!read) return std::unexpected(std::move(read.error()));
    return static_cast<T>(*read);
  } else if constexpr (TableRecord<T>) {
    return read_record<T>(value);
  } else if constexpr (CustomRecord<T>) {
    return T::read_json(value);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this field type");
  }
}

template <typename T>
Json value_schema(Json& defs) {
  if constexpr (std::is_same_v<T, bool>) {
    return Json{{"type", "boolean"}};
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return Json{{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}};
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return Json{{"type", "integer"}, {"format", "uint"}, {"minimum", 0}};
  } else if constexpr (std::is_same_v<T, double>) {
    return Json{{"type", "number"}, {"format", "double"}};
  } else if constexpr (std::is_same_v<T, float>) {
    return Json{{"type", "number"}, {"format", "float"}};
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path>) {
    return Json{{"type", "string"}};
  } else if constexpr (std::is_same_v<T, Point>) {
    Json item = value_schema<float>(defs);
    return Json{{"type", "array"}, {"prefixItems", Json::array({item, item})}, {"minItems", 2}, {"maxItems", 2}};
  } else if constexpr (std::is_same_v<T, TextMap>) {
    return Json{{"type", "object"}, {"additionalProperties", Json{{"type", "string"}}}};
  } else if constexpr (detail::is_optional<T>::value) {
    return detail::optional_schema(value_schema<typename T::value_type>(defs));
  } else if constexpr (detail::is_vector<T>::value) {
    return Json{{"type", "array"}, {"items", value_schema<typename T::value_type>(defs)}};
  } else if constexpr (Choice<T>) {
    const ChoiceInfo info = choice_info(static_cast<T*>(nullptr));
    const std::string name(info.type_name);
    if (!defs.contains(name)) defs[name] = detail::choice_schema(info);
    return Json{{"$ref", "#/$defs/" + name}};
  } else if constexpr (TableRecord<T> || CustomRecord<T>) {
    const std::string name(T::kName);
    if (!defs.contains(name)) {
      defs[name] = Json::object();  // placeholder against a record that holds itself
      if constexpr (TableRecord<T>) {
        defs[name] = record_schema<T>(defs);
      } else {
        defs[name] = T::object_schema(defs);
      }
    }
    return Json{{"$ref", "#/$defs/" + name}};
  } else {
    static_assert(sizeof(T) == 0, "no schema for this field type");
  }
}

template <typename T>
Json write_value(const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                std::is_same_v<T, std::string> || std::is_same_v<T, TextMap>) {
    return Json(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return Json(value);
  } else if constexpr (std::is_same_v<T, float>) {
    return detail::float_json(value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return Json(value.string());
  } else if constexpr (std::is_same_v<T, Point>) {
    return Json::array({detail::float_json(value[0]), detail::float_json(value[1])});
  } else if constexpr (detail::is_optional<T>::value) {
    if (!value) return Json(nullptr);
    return write_value<typename T::value_type>(*value);
  } else if constexpr (detail::is_vector<T>::value) {
    Json list = Json::array();
    for (const auto& item : value) list.push_back(write_value<typename T::value_type>(item));
    return list;
  } else if constexpr (Choice<T>) {
    const ChoiceInfo info = choice_info(static_cast<T*>(nullptr));
    return Json(info.names[static_cast<std::size_t>(value)].name);
  } else if constexpr (TableRecord<T>) {
    return write_record<T>(value);
  } else if constexpr (CustomRecord<T>) {
    return T::write_json(value);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this field type");
  }
}

}  // namespace pellucora_ops
