/*
 * Builds the tools offered to the app and runs a call against the tool its name picks. The fixed
 * tools are rows in `kRows`, and each entry of the edit catalog is one more tool. `offered_tools`
 * puts them in one order, and both `tool_list` (records with adapted schemas and hints) and
 * `find_tool` read that order, so only a listed name can be called. `run_tool` first drops files
 * named again. It then refuses arguments a fixed row does not declare, and hands the rest to the
 * row's `run` or to `run_edit`.
 */
#include "tool_list.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "edit_tools.hpp"
#include "file_tools.hpp"
#include "pellucora/core/kinds.hpp"
#include "pellucora/ops/record.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_cli::mcp {
namespace {

using json = nlohmann::json;

// The same `files` property goes into every fixed row's schema and is also added by `edit_record`
// to each edit's schema.
json files_schema() {
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Absolute paths."}};
}

json output_dir_schema() {
  return {{"type", "string"}, {"description", "Absolute folder for the results; default: the user's setting."}};
}

json text_schema(std::string_view description) {
  return {{"type", "string"}, {"description", std::string(description)}};
}

// Each tool reads its own arguments before any work; the first that is missing
// or wrong is the answer.
Result<json> run_list_operations(const json& arguments, const CallContext& context) {
  // `false` here and in `run_open_editor` matches schemas that leave `files` optional; tools whose
  // schemas require `files` pass `true`.
  auto files = file_arguments(arguments, false);
  if (!files) return std::unexpected(files.error());
  return list_operations_tool(*files, context);
}

Result<json> run_inspect(const json& arguments, const CallContext& context) {
  auto files = file_arguments(arguments, true, MissingFiles::KeepForTheTool);
  if (!files) return std::unexpected(files.error());
  return inspect_tool(*files, context);
}

Result<json> run_convert(const json& arguments, const CallContext& context) {
  // `to` is read before `files`, so when both are wrong the missing `to` is the answer the app
  // sees.
  auto to = text_argument(arguments, "to");
  if (!to) return std::unexpected(to.error());
  auto files = file_arguments(arguments, true, MissingFiles::KeepForTheTool);
  if (!files) return std::unexpected(files.error());
  // The call's `made_folders` goes along, so any folder made for the results is recorded with the
  // call.
  auto output_dir = output_dir_argument(arguments, context.made_folders.get());
  if (!output_dir) return std::unexpected(output_dir.error());
  return convert_tool(context, *files, *output_dir, *to);
}

Result<json> run_run_operation(const json& arguments, const CallContext& context) {
  // Only `operation` is read here; `files` and `output_dir` stay in `arguments` for
  // `run_operation_tool` to read.
  auto operation = text_argument(arguments, "operation");
  if (!operation) return std::unexpected(operation.error());
  return run_operation_tool(context, *operation, arguments);
}

Result<json> run_zip(const json& arguments, const CallContext& context) {
  auto files = file_arguments(arguments, true);
  if (!files) return std::unexpected(files.error());
  auto output_dir = output_dir_argument(arguments, context.made_folders.get());
  if (!output_dir) return std::unexpected(output_dir.error());
  return zip_tool(context, *files, *output_dir);
}

Result<json> run_extract(const json& arguments, const CallContext& context) {
  auto files = file_arguments(arguments, true, MissingFiles::KeepForTheTool);
  if (!files) return std::unexpected(files.error());
  auto output_dir = output_dir_argument(arguments, context.made_folders.get());
  if (!output_dir) return std::unexpected(output_dir.error());
  return extract_tool(context, *files, *output_dir);
}

// The context goes unused: this tool hears no cancel or progress and records no folders it makes.
Result<json> run_open_editor(const json& arguments, const CallContext&) {
  auto tool = text_argument(arguments, "tool");
  if (!tool) return std::unexpected(tool.error());
  auto files = file_arguments(arguments, false);
  if (!files) return std::unexpected(files.error());
  return open_editor_tool(*tool, *files);
}

Result<json> run_edit(const pellucora_ops::EditEntry& entry, const json& arguments, const CallContext& context) {
  // An edit that makes one result from all its files needs every one of them.
  auto files = file_arguments(arguments, true, entry.many ? MissingFiles::FailTheCall : MissingFiles::KeepForTheTool);
  if (!files) return std::unexpected(files.error());
  auto output_dir = output_dir_argument(arguments, context.made_folders.get());
  if (!output_dir) return std::unexpected(output_dir.error());
  return edit_tool(entry.id, arguments, *files, *output_dir, context);
}

// Each schema function builds a fresh object, because `ToolRow::schema` is called again at every
// listing and at every call's argument check.
json files_only_schema() { return object_schema({{"files", files_schema()}}, {}); }
json files_required_schema() { return object_schema({{"files", files_schema()}}, {"files"}); }
json files_and_output_dir_schema() {
  return object_schema({{"files", files_schema()}, {"output_dir", output_dir_schema()}}, {"files"});
}
json convert_schema() {
  return object_schema({{"files", files_schema()},
                        {"to", text_schema("The extension to convert to, e.g. `jpg`.")},
                        {"output_dir", output_dir_schema()}},
                       {"files", "to"});
}
json run_operation_schema() {
  return object_schema({{"files", files_schema()},
                        {"operation", text_schema("The operation id, e.g. `tool.rotate_cw`.")},
                        {"output_dir", output_dir_schema()}},
                       {"operation", "files"});
}
json open_editor_schema() {
  return object_schema(
      {{"tool", text_schema("The editor: crop, trim_video, redact, annotate...")}, {"files", files_schema()}},
      {"tool"});
}

// `place` sets where a row falls among the edits in `offered_tools`. `read_only` becomes both
// `readOnlyHint` and `idempotentHint` in `tool_record`.
constexpr ToolRow kRows[] = {
    {.name = "list_operations",
     .title = "List operations",
     .description = "What Pellucora can do with all of the given files together, each with the tool that does it "
                    "(and the extension for `convert`). Without files, every operation and the kinds of file it "
                    "takes.",
     .schema = files_only_schema,
     .read_only = true,
     .place = ToolPlace::BeforeEdits,
     .run = run_list_operations},
    {.name = "inspect",
     .title = "Inspect files",
     .description = "What is known about each file without changing it: kind, size in bytes, a PDF's page count and "
                    "page sizes in points, a picture's or video's width and height in pixels, a video's or sound's "
                    "length in seconds, and its metadata fields by the names `metadata` takes.",
     .schema = files_required_schema,
     .read_only = true,
     .place = ToolPlace::BeforeEdits,
     .run = run_inspect},
    {.name = "convert",
     .title = "Convert",
     .description = "Convert each file to another format by its extension: png, jpg, webp, avif, mp4, webm, gif, "
                    "mp3, wav, pdf, docx, xlsx, srt... `list_operations` says which a file can go to. Returns the "
                    "paths of the new files.",
     .schema = convert_schema,
     .read_only = false,
     .place = ToolPlace::BeforeEdits,
     .run = run_convert},
    {.name = "run_operation",
     .title = "Run operation",
     .description = "Run an operation of `list_operations` by its id, for those without a tool of their own: "
                    "`tool.rotate_cw`, `tool.denoise`, `tool.pdf_grayscale`, `tool.split_pdf`, the conversions.",
     .schema = run_operation_schema,
     .read_only = false,
     .place = ToolPlace::BeforeEdits,
     .run = run_run_operation},
    {.name = "zip",
     .title = "Zip",
     .description = "Pack files and folders into one ZIP, named after the first.",
     .schema = files_and_output_dir_schema,
     .read_only = false,
     .place = ToolPlace::AfterEdits,
     .run = run_zip},
    {.name = "extract",
     .title = "Extract",
     .description = "Unpack ZIP, TAR or TAR.GZ archives, each into a new folder.",
     .schema = files_and_output_dir_schema,
     .read_only = false,
     .place = ToolPlace::AfterEdits,
     .run = run_extract},
    {.name = "open_editor",
     .title = "Open editor",
     .description = "Open one of the Pellucora app's editor windows on the user's screen, for them to finish by "
                    "hand. Returns as soon as the window is open.",
     .schema = open_editor_schema,
     .read_only = false,
     .place = ToolPlace::OpenEditorOnly,
     .run = run_open_editor},
};

/// An edit's tool: its schema the edit's own with the shared `files` and
/// `output_dir` added.
ojson edit_record(const pellucora_ops::EditEntry& entry) {
  // Every catalog entry must have an object schema; if one does not, the process stops, both when
  // listing and when building any edit record.
  auto found = pellucora_ops::edit_schema(entry.id);
  if (!found || !found->is_object()) {
    std::fputs("internal error: a schema is an object\n", stderr);
    std::abort();
  }
  json schema = std::move(*found);
  std::string lead = std::string(entry.title);
  // The edit schema's own string `description` wins over the entry's title as the first sentence.
  if (auto d = schema.find("description"); d != schema.end() && d->is_string()) lead = d->get<std::string>();
  // These keys are dropped from the input schema because the tool record carries its own title and
  // description.
  schema.erase("$schema");
  schema.erase("title");
  schema.erase("description");
  json& properties = schema["properties"];
  // A schema without a `properties` object gets an empty one, so `files` and `output_dir` can
  // always be added.
  if (!properties.is_object()) properties = json::object();
  properties["files"] = files_schema();
  properties["output_dir"] = output_dir_schema();
  // `files` comes first in `required`, followed by the names the edit already required, in their
  // order.
  json required = json::array({"files"});
  if (auto own = schema.find("required"); own != schema.end() && own->is_array())
    for (const auto& name : *own) required.push_back(name);
  schema["required"] = std::move(required);

  std::string kinds;
  for (auto kind : entry.kinds) {
    if (!kinds.empty()) kinds += ", ";
    kinds += pellucora_core::file_kind_text(kind);
  }
  // With lead L, two kinds A and B, `many` set and no tool, this gives "L Takes A, B files. One
  // result from all the files, in the order given."
  std::string description = fmt::format(
      "{} Takes {} files.{}{}", lead, kinds, entry.many ? " One result from all the files, in the order given." : "",
      entry.tool ? fmt::format(" Needs {}.", pellucora_core::tool_display_name(*entry.tool)) : std::string());
  return tool_record(entry.id, entry.title, description, std::move(schema), false);
}

/// JSON equality where a whole number and a floating one never match, as a
/// schema's `1` and `1.0` are not the same text.
bool same_json(const json& a, const json& b) {
  // Plain `==` would match `1` with `1.0`; here the float flag must agree first, so those two
  // differ.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  // Key order does not matter: sizes must match, and every key of `a` must be in `b` with an equal
  // value.
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

json object_schema(json properties, const std::vector<std::string>& required) {
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Fixed-row schemas refuse unknown keys; `run_tool_once_per_file` enforces the same rule on the
  // server side.
  schema["additionalProperties"] = false;
  schema["required"] = json::array();
  for (const auto& name : required) schema["required"].push_back(name);
  return schema;
}

// Removes every string `format` keyword at any depth. It also turns a `prefixItems` whose entries
// are all equal into a single `items`. For example, `prefixItems: [{type:number},{type:number}]`
// becomes `items: {type:number}`.
void adapt_schema(json& schema) {
  if (schema.is_array()) {
    for (auto& item : schema) adapt_schema(item);
    return;
  }
  if (!schema.is_object()) return;
  if (auto f = schema.find("format"); f != schema.end() && f->is_string()) schema.erase(f);
  // The children are adapted before the comparison below, so two entries that differed only in
  // `format` count as equal.
  for (auto& [key, value] : schema.items()) adapt_schema(value);
  auto prefix = schema.find("prefixItems");
  if (prefix == schema.end() || !prefix->is_array() || prefix->empty()) return;
  // A copy is taken because erasing `prefixItems` would invalidate a reference into it.
  const json first = prefix->front();
  for (const auto& item : *prefix)
    if (!same_json(item, first)) return;
  schema.erase(prefix);
  schema["items"] = first;
}

ojson tool_record(std::string_view name, std::string_view title, std::string_view description, json schema,
                  bool read_only) {
  // `destructiveHint` and `openWorldHint` are always false, and `idempotentHint` follows
  // `read_only` like `readOnlyHint`.
  adapt_schema(schema);
  ojson annotations = ojson::object();
  annotations["title"] = std::string(title);
  annotations["readOnlyHint"] = read_only;
  annotations["destructiveHint"] = false;
  annotations["idempotentHint"] = read_only;
  annotations["openWorldHint"] = false;
  ojson tool = ojson::object();
  tool["name"] = std::string(name);
  tool["title"] = std::string(title);
  tool["description"] = std::string(description);
  tool["inputSchema"] = to_ordered(schema);
  tool["annotations"] = std::move(annotations);
  return tool;
}

const std::span<const ToolRow> kToolRows = kRows;

// Without `open_editor` the order is list_operations, inspect, convert, run_operation, then each
// edit, then zip and extract; with it, open_editor comes last. Each `Tool` points either to a row
// or to an edit entry.
std::vector<Tool> offered_tools(bool open_editor) {
  std::vector<Tool> tools;
  auto add_rows = [&](ToolPlace place) {
    for (const auto& row : kToolRows)
      if (row.place == place) tools.push_back({.name = row.name, .row = &row});
  };
  add_rows(ToolPlace::BeforeEdits);
  for (const auto& entry : pellucora_ops::edit_catalog) tools.push_back({.name = entry.id, .edit = &entry});
  add_rows(ToolPlace::AfterEdits);
  if (open_editor) add_rows(ToolPlace::OpenEditorOnly);
  return tools;
}

// The list is rebuilt on each lookup, so `open_editor` cannot be found unless the flag is set.
// Where names clash, the earlier entry wins.
std::optional<Tool> find_tool(std::string_view name, bool open_editor) {
  for (const auto& tool : offered_tools(open_editor))
    if (tool.name == name) return tool;
  return std::nullopt;
}

namespace {

/// The entries of `files` named before: the same file however spelled (as the
/// command line compares them, by the canonical path), or the same text for a
/// path that names nothing yet.
std::vector<std::size_t> repeated_files(const json& files) {
  // Entries that are not strings are skipped. The indices returned are those of second and later
  // occurrences, in ascending order.
  std::vector<std::size_t> repeated;
  std::set<fs::path> seen;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].is_string()) continue;
    const fs::path given(files[i].get<std::string>());
    std::error_code ec;
    fs::path key = fs::canonical(given, ec);
    // A path that `canonical` cannot resolve, such as one that does not exist yet, is compared by
    // its normalized text. So `/a/./b` and `/a/b` still match.
    if (ec) key = given.lexically_normal();
    if (!seen.insert(key).second) repeated.push_back(i);
  }
  return repeated;
}

constexpr std::string_view kUsedOnce = pellucora_engine::kNamedMoreThanOnce;

Result<json> run_tool_once_per_file(const Tool& tool, const json& arguments, const CallContext& context);

}  // namespace

// Each file is taken once, as on the command line: a file named again is
// dropped, and the answer says so.
Result<json> run_tool(const Tool& tool, const json& arguments, const CallContext& context) {
  // If there is no `files` array, or `arguments` is not an object, the call runs unchanged.
  const auto files = arguments.is_object() ? arguments.find("files") : arguments.end();
  if (files == arguments.end() || !files->is_array()) return run_tool_once_per_file(tool, arguments, context);
  const auto repeated = repeated_files(*files);
  if (repeated.empty()) return run_tool_once_per_file(tool, arguments, context);
  json once = arguments;
  json kept = json::array();
  std::vector<std::string> dropped;
  // `repeated` is ascending, so one cursor `r` follows it. For example, files `[x, y, x, x]` give
  // repeated `[2, 3]`, kept `[x, y]`, and `x` dropped once.
  for (std::size_t i = 0, r = 0; i < files->size(); ++i) {
    if (r < repeated.size() && repeated[r] == i) {
      ++r;
      const std::string shown = pellucora_platform::echo_value((*files)[i].get<std::string>());
      // Dropped names are deduplicated by their shown text, so a file named three times is
      // reported once.
      if (std::find(dropped.begin(), dropped.end(), shown) == dropped.end()) dropped.push_back(shown);
      continue;
    }
    kept.push_back((*files)[i]);
  }
  once["files"] = std::move(kept);
  auto answer = run_tool_once_per_file(tool, once, context);
  if (!answer) {
    std::string text = std::move(answer.error());
    // On failure, each dropped file is appended to the message as " (shown: kUsedOnce)".
    for (const auto& shown : dropped) text += fmt::format(" ({}: {})", shown, kUsedOnce);
    return std::unexpected(std::move(text));
  }
  if (answer->is_object()) {
    // The notes join any warnings the tool already gave. A `warnings` value that is not an array
    // is replaced.
    json& warnings = (*answer)["warnings"];
    if (!warnings.is_array()) warnings = json::array();
    for (const auto& shown : dropped) warnings.push_back({{"file", shown}, {"warning", kUsedOnce}});
  }
  return answer;
}

namespace {

Result<json> run_tool_once_per_file(const Tool& tool, const json& arguments, const CallContext& context) {
  // Edits skip the check below; their own argument reading refuses unknown fields.
  if (tool.edit) return run_edit(*tool.edit, arguments, context);
  // An argument the tool does not take would be ignored without a word (a
  // `quality` for `convert`): it is refused by name, as the edits refuse theirs.
  if (arguments.is_object()) {
    const json schema = tool.row->schema();
    const json& properties = schema["properties"];
    // The first key the schema lacks ends the call. The message lists every declared property
    // name, using the same wording `unknown_field` gives the edits.
    for (const auto& [key, value] : arguments.items()) {
      if (properties.contains(key)) continue;
      std::vector<std::string> names;
      for (const auto& [name, property] : properties.items()) names.push_back(name);
      std::vector<std::string_view> views(names.begin(), names.end());
      return std::unexpected(fmt::format("`{}`: the arguments do not fit: {}", tool.name,
                                         pellucora_ops::detail::unknown_field(key, views).message));
    }
  }
  return tool.row->run(arguments, context);
}

}  // namespace

// Records follow the order of `offered_tools`. Edits get records built from their catalog schema,
// and rows get theirs from their own fields.
ojson tool_list(bool open_editor) {
  ojson list = ojson::array();
  for (const auto& tool : offered_tools(open_editor)) {
    if (tool.edit) {
      list.push_back(edit_record(*tool.edit));
    } else {
      const ToolRow& row = *tool.row;
      list.push_back(tool_record(row.name, row.title, row.description, row.schema(), row.read_only));
    }
  }
  return list;
}

}  // namespace pellucora_cli::mcp
