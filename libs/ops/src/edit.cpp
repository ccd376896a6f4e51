#include "pellucora/ops/edit.hpp"

#include <cstdlib>
#include <cstdio>

#include <fmt/format.h>

namespace pellucora_ops {

namespace {

template <typename F>
void for_each_edit(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<edit_catalog.size()>{});
}

template <std::size_t I>
using RecordAt = std::variant_alternative_t<I, EditParams>;

std::optional<std::size_t> edit_index(std::string_view id) {
  for (std::size_t i = 0; i < edit_catalog.size(); ++i) {
    if (edit_catalog[i].id == id) return i;
  }
  return std::nullopt;
}

}  // namespace

std::expected<Edit, std::string> read_edit(Json request) {
  static constexpr std::string_view kNoEdit = "`edit` must name the edit, e.g. \"video_trim\"";
  if (!request.is_object()) return std::unexpected(std::string(kNoEdit));
  auto it = request.find("edit");
  if (it == request.end() || !it->is_string()) return std::unexpected(std::string(kNoEdit));
  const std::string id = it->get<std::string>();
  request.erase(it);
  const auto index = edit_index(id);
  if (!index) return std::unexpected(fmt::format("no edit `{}`", id));

  std::optional<std::expected<Edit, std::string>> result;
  for_each_edit([&](auto i) {
    if (i != *index) return;
    auto read = read_value<RecordAt<i>>(request);
    if (read) {
      result.emplace(Edit{std::move(*read)});
    } else if (read.error().path.empty()) {
      result.emplace(std::unexpected(std::move(read.error().message)));
    } else {
      result.emplace(std::unexpected(fmt::format("{}: {}", read.error().path, read.error().message)));
    }
  });
  return std::move(*result);
}

Json edit_request(const Edit& edit) {
  Json out = std::visit([](const auto& record) { return write_value(record); }, edit.params());
  out["edit"] = edit.id();
  return out;
}

const EditEntry& edit_entry(const Edit& edit) {
  const auto index = edit_index(edit.id());
  if (!index) {
    std::fputs("internal error: every edit is in the catalog\n", stderr);
    std::abort();
  }
  return edit_catalog[*index];
}

const EditEntry* find_edit_entry(std::string_view id) {
  const auto index = edit_index(id);
  return index ? &edit_catalog[*index] : nullptr;
}

namespace {

/// The request form of the row's record with every field at its default.
const Json& default_request(std::size_t index) {
  static const auto defaults = [] {
    std::array<Json, edit_catalog.size()> all;
    for_each_edit([&](auto i) { all[i] = write_value(RecordAt<i>{}); });
    return all;
  }();
  return defaults[index];
}

}  // namespace

std::span<const std::string_view> unmet_needs(const Json& request) {
  if (!request.is_object()) return {};
  auto id = request.find("edit");
  if (id == request.end() || !id->is_string()) return {};
  const auto index = edit_index(id->get_ref<const std::string&>());
  if (!index) return {};
  const EditEntry& entry = edit_catalog[*index];
  const Json& defaults = default_request(*index);
  for (auto name : entry.needs) {
    // `null` stands for a key left out, and a needed field at its default
    // (a speed of 1, sliders at 0, nothing to set) changes nothing either. An
    // area is the exception: its zero default is refused by the runner in
    // words that say what is wrong with it.
    auto it = request.find(std::string(name));
    if (it == request.end() || it->is_null()) continue;
    auto fallback = defaults.find(std::string(name));
    const bool area = fallback != defaults.end() && fallback->is_object() && !fallback->empty();
    if (!entry.default_is_a_choice && fallback != defaults.end() && !area && *it == *fallback) continue;
    return {};
  }
  return entry.needs;
}

std::string needs_text(std::span<const std::string_view> names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) text += i + 1 == names.size() ? " or " : ", ";
    text += fmt::format("`{}`", names[i]);
  }
  return text;
}

std::optional<Json> edit_schema(std::string_view id) {
  const auto index = edit_index(id);
  if (!index) return std::nullopt;
  std::optional<Json> schema;
  for_each_edit([&](auto i) {
    if (i == *index) schema = root_schema<RecordAt<i>>();
  });
  // What an edit needs has no default to fill in: a client that fills in
  // defaults, or a model that copies them, would ask for a copy that changes
  // nothing. A need of one field is a required field.
  const auto& needs = edit_catalog[*index].needs;
  for (auto name : needs) (*schema)["properties"][std::string(name)].erase("default");
  if (needs.size() == 1) {
    auto& required = (*schema)["required"];
    if (!required.is_array()) required = Json::array();
    required.push_back(std::string(needs.front()));
  }
  return schema;
}

std::string edit_error_text(const EditError& error) {
  switch (error.kind) {
    case EditError::Kind::BadInput: return error.message;
    case EditError::Kind::ToolMissing:
      if (!error.message.empty()) return error.message;
      return fmt::format("this needs {}, which was not found", error.tool);
    case EditError::Kind::BadParameter: return fmt::format("`{}`: {}", error.field, error.message);
    case EditError::Kind::Failed: return error.message;
    case EditError::Kind::Cancelled: return "cancelled";
  }
  return error.message;
}

}  // namespace pellucora_ops
