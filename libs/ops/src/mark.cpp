// The mark is the one record whose shape is chosen by a tag member: its colour
// and width sit beside the shape's own members in one object. The shapes are
// table records like every other, so their reading and schemas walk the same
// field tables.
#include <fmt/format.h>

#include "pellucora/ops/records.hpp"

namespace pellucora_ops::picture {

namespace {

constexpr std::size_t kShapeCount = std::variant_size_v<Mark::Shape>;

template <std::size_t I>
using ShapeAt = std::variant_alternative_t<I, Mark::Shape>;

template <typename F>
void for_each_shape(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<kShapeCount>{});
}

std::vector<std::string_view> shape_names() {
  std::vector<std::string_view> names;
  for_each_shape([&](auto i) { names.push_back(ShapeAt<i>::kName); });
  return names;
}

ReadResult<std::size_t> read_shape_tag(const Json& tag) {
  if (tag.is_string()) {
    const auto& name = tag.get_ref<const std::string&>();
    const auto names = shape_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(ReadError{
        fmt::format("unknown variant `{}`, expected {}", name, detail::expected_names(names)), "shape"});
  }
  const bool whole_not_negative =
      tag.is_number_unsigned() || (tag.is_number_integer() && tag.get<std::int64_t>() >= 0);
  if (whole_not_negative) {
    const auto index = tag.get<std::uint64_t>();
    if (index >= kShapeCount) {
      auto error = detail::invalid_value(fmt::format("integer `{}`", index),
                                         fmt::format("variant index 0 <= i < {}", kShapeCount));
      error.path = "shape";
      return std::unexpected(error);
    }
    return static_cast<std::size_t>(index);
  }
  auto error = detail::invalid_type(tag, "variant identifier");
  error.path = "shape";
  return std::unexpected(error);
}

}  // namespace

ReadResult<Mark> Mark::read_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(detail::invalid_type(value, "struct Mark"));
  Mark mark;
  if (auto it = value.find("color"); it != value.end()) {
    auto read = read_value<std::string>(*it);
    if (!read) return std::unexpected(detail::under_key("color", std::move(read.error())));
    mark.color = std::move(*read);
  }
  if (auto it = value.find("width"); it != value.end()) {
    auto read = read_value<float>(*it);
    if (!read) return std::unexpected(detail::under_key("width", std::move(read.error())));
    mark.width = *read;
  }
  auto tag = value.find("shape");
  if (tag == value.end()) return std::unexpected(ReadError{"missing field `shape`", ""});
  auto index = read_shape_tag(*tag);
  if (!index) return std::unexpected(std::move(index.error()));

  // The shape gets every member but the tag, the colour and the width. The
  // object is not copied: a hostile value may nest deeply.
  std::optional<ReadError> error;
  for_each_shape([&](auto i) {
    if (i != *index) return;
    auto read = read_record<ShapeAt<i>>(value, {"shape", "color", "width"});
    if (!read) {
      error = std::move(read.error());
    } else {
      mark.shape = std::move(*read);
    }
  });
  if (error) return std::unexpected(std::move(*error));
  return mark;
}

Json Mark::object_schema(Json& defs) {
  Json one_of = Json::array();
  for_each_shape([&](auto i) {
    using S = ShapeAt<i>;
    // No "additionalProperties" here: a mark's `color` and `width` stand beside
    // the shape's members, so a closed shape schema would refuse every mark
    // that sets them.
    Json variant = Json::object();
    variant["type"] = "object";
    Json properties = Json::object();
    Json required = Json::array({"shape"});
    detail::for_each_indexed(S::kFields, [&](auto, const auto& f) {
      using T = typename std::remove_cvref_t<decltype(f)>::type;
      Json property = value_schema<T>(defs);
      if (!f.description.empty()) property["description"] = f.description;
      properties[std::string(f.name)] = std::move(property);
      required.push_back(f.name);
    });
    properties["shape"] = Json{{"type", "string"}, {"const", S::kName}};
    variant["properties"] = std::move(properties);
    variant["required"] = std::move(required);
    if (!S::kDescription.empty()) variant["description"] = S::kDescription;
    one_of.push_back(std::move(variant));
  });
  const Mark defaults{};
  Json properties = Json::object();
  properties["color"] = Json{{"type", "string"}, {"description", "`#rrggbb` or `#rrggbbaa`."}, {"default", defaults.color}};
  properties["width"] = value_schema<float>(defs);
  properties["width"]["description"] = "Line width in pixels.";
  properties["width"]["default"] = write_value<float>(defaults.width);
  Json schema = Json::object();
  schema["type"] = "object";
  schema["oneOf"] = std::move(one_of);
  schema["properties"] = std::move(properties);
  schema["description"] = kDescription;
  return schema;
}

Json Mark::write_json(const Mark& mark) {
  Json out = std::visit(
      [](const auto& shape) {
        using S = std::remove_cvref_t<decltype(shape)>;
        Json j = write_record<S>(shape);
        j["shape"] = S::kName;
        return j;
      },
      mark.shape);
  out["color"] = mark.color;
  out["width"] = write_value<float>(mark.width);
  return out;
}

}  // namespace pellucora_ops::picture
