#include "tool_list.hpp"

#include <cstdlib>
#include <cstdio>

#include <fmt/format.h>

#include "pellucora/core/kinds.hpp"
#include "pellucora/ops/edit.hpp"

namespace pellucora_cli::mcp {
namespace {

using json = nlohmann::json;

json files_schema() {
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Absolute paths."}};
}

json output_dir_schema() {
  return {{"type", "string"}, {"description", "Absolute folder for the results; default: the user's setting."}};
}

json text_schema(std::string_view description) {
  return {{"type", "string"}, {"description", std::string(description)}};
}

void add_file_tools(ojson& tools) {
  tools.push_back(tool_record(
      "list_operations", "List operations",
      "What Pellucora can do with all of the given files together, each with the tool that does it (and the "
      "extension for `convert`). Without files, every operation and the kinds of file it takes.",
      object_schema({{"files", files_schema()}}, {}), true));
  tools.push_back(tool_record(
      "inspect", "Inspect files",
      "What is known about each file without changing it: kind, size in bytes, a PDF's page count and page "
      "sizes in points, a picture's or video's width and height in pixels, a video's or sound's length in "
      "seconds, and its metadata fields by the names `metadata` takes.",
      object_schema({{"files", files_schema()}}, {"files"}), true));
  tools.push_back(tool_record(
      "convert", "Convert",
      "Convert each file to another format by its extension: png, jpg, webp, avif, mp4, webm, gif, mp3, wav, "
      "pdf, docx, xlsx, srt... `list_operations` says which a file can go to. Returns the paths of the new "
      "files.",
      object_schema({{"files", files_schema()},
                     {"to", text_schema("The extension to convert to, e.g. `jpg`.")},
                     {"output_dir", output_dir_schema()}},
                    {"files", "to"}),
      false));
  tools.push_back(tool_record(
      "run_operation", "Run operation",
      "Run an operation of `list_operations` by its id, for those without a tool of their own: "
      "`tool.rotate_cw`, `tool.denoise`, `tool.pdf_grayscale`, `tool.split_pdf`, the conversions.",
      object_schema({{"files", files_schema()},
                     {"operation", text_schema("The operation id, e.g. `tool.rotate_cw`.")},
                     {"output_dir", output_dir_schema()}},
                    {"operation", "files"}),
      false));
}

/// One tool per edit of the catalogue, its schema the edit's own with the
/// shared `files` and `output_dir` added.
void add_edit_tools(ojson& tools) {
  for (const auto& entry : pellucora_ops::edit_catalog) {
    auto found = pellucora_ops::edit_schema(entry.id);
    if (!found) continue;
    json schema = std::move(*found);
    if (!schema.is_object()) {
      std::fputs("internal error: a schema is an object\n", stderr);
      std::abort();
    }
    std::string lead = std::string(entry.title);
    if (auto d = schema.find("description"); d != schema.end() && d->is_string()) lead = d->get<std::string>();
    schema.erase("$schema");
    schema.erase("title");
    schema.erase("description");
    json& properties = schema["properties"];
    if (!properties.is_object()) properties = json::object();
    properties["files"] = files_schema();
    properties["output_dir"] = output_dir_schema();
    schema["required"] = json::array({"files"});

    std::string kinds;
    for (auto kind : entry.kinds) {
      if (!kinds.empty()) kinds += ", ";
      kinds += pellucora_core::file_kind_text(kind);
    }
    std::string description = fmt::format(
        "{} Takes {} files.{}{}", lead, kinds, entry.many ? " One result from all the files, in the order given." : "",
        entry.tool ? fmt::format(" Needs {}.", pellucora_core::tool_display_name(*entry.tool)) : std::string());
    tools.push_back(tool_record(entry.id, entry.title, description, std::move(schema), false));
  }
}

void add_archive_tools(ojson& tools, bool open_editor) {
  tools.push_back(tool_record("zip", "Zip", "Pack files and folders into one ZIP, named after the first.",
                              object_schema({{"files", files_schema()}, {"output_dir", output_dir_schema()}},
                                            {"files"}),
                              false));
  tools.push_back(tool_record("extract", "Extract", "Unpack ZIP, TAR or TAR.GZ archives, each into a new folder.",
                              object_schema({{"files", files_schema()}, {"output_dir", output_dir_schema()}},
                                            {"files"}),
                              false));
  if (open_editor)
    tools.push_back(tool_record(
        "open_editor", "Open editor",
        "Open one of the Pellucora app's editor windows on the user's screen, for them to finish by hand. "
        "Returns as soon as the window is open.",
        object_schema({{"tool", text_schema("The editor: crop, trim_video, redact, annotate...")},
                       {"files", files_schema()}},
                      {"tool"}),
        false));
}

/// JSON equality where a whole number and a floating one never match, as a
/// schema's `1` and `1.0` are not the same text.
bool same_json(const json& a, const json& b) {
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
  schema["required"] = json::array();
  for (const auto& name : required) schema["required"].push_back(name);
  return schema;
}

void adapt_schema(json& schema) {
  if (schema.is_array()) {
    for (auto& item : schema) adapt_schema(item);
    return;
  }
  if (!schema.is_object()) return;
  if (auto f = schema.find("format"); f != schema.end() && f->is_string()) schema.erase(f);
  for (auto& [key, value] : schema.items()) adapt_schema(value);
  auto prefix = schema.find("prefixItems");
  if (prefix == schema.end() || !prefix->is_array() || prefix->empty()) return;
  const json first = prefix->front();
  for (const auto& item : *prefix)
    if (!same_json(item, first)) return;
  schema.erase(prefix);
  schema["items"] = first;
}

ojson tool_record(std::string_view name, std::string_view title, std::string_view description, json schema,
                  bool read_only) {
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

ojson tool_list(bool open_editor) {
  ojson tools = ojson::array();
  add_file_tools(tools);
  add_edit_tools(tools);
  add_archive_tools(tools, open_editor);
  return tools;
}

}  // namespace pellucora_cli::mcp
