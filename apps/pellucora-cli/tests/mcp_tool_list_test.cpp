// The tool list that AI apps see: names, order, schemas and hints.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "mcp/tool_list.hpp"
#include "pellucora/ops/edit.hpp"

namespace {

using namespace pellucora_cli::mcp;
using json = nlohmann::json;

// Serializes the list and parses it back, so every test inspects the same JSON text that is sent,
// held as a plain json value.
json list(bool open_editor) { return json::parse(tool_list(open_editor).dump()); }

// Searches by exact name. On a miss it records a non-fatal failure and returns a null json, so the
// calling test keeps going instead of stopping at the first missing tool.
const json& tool_named(const json& tools, const std::string& name) {
  for (const auto& t : tools)
    if (t["name"] == name) return t;
  // Static so that the returned reference still points at a live object after the function
  // returns.
  static const json none;
  ADD_FAILURE() << "no tool " << name;
  return none;
}

// The expected order is the four fixed tools, then one tool per edit in catalog order, then zip
// and extract. open_editor is appended only when the editor is enabled.
TEST(McpToolList, HasEveryToolInOrder) {
  json plain = list(false), with_editor = list(true);
  std::vector<std::string> expected = {"list_operations", "inspect", "convert", "run_operation"};
  for (const auto& e : pellucora_ops::edit_catalog) expected.emplace_back(e.id);
  expected.insert(expected.end(), {"zip", "extract"});
  // Every row but open_editor, and one tool per edit.
  ASSERT_EQ(expected.size(), kToolRows.size() - 1 + pellucora_ops::edit_catalog.size());
  ASSERT_EQ(plain.size(), expected.size());
  ASSERT_EQ(with_editor.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(plain[i]["name"], expected[i]);
    EXPECT_EQ(with_editor[i]["name"], expected[i]);
  }
  // These spot checks pin catalog positions. With four fixed tools first, index 4 is the catalog's
  // first entry and index 34 is its entry at position 30.
  EXPECT_EQ(expected[4], "pdf_pages");
  EXPECT_EQ(expected[34], "strip_metadata");
  EXPECT_EQ(with_editor.back()["name"], "open_editor");
}

// Every row needs its own non-null handler. Comparing the function pointers as void* addresses
// catches two rows wired to the same function.
TEST(McpToolList, EachListedToolIsFoundAsItsOwnRow) {
  std::set<const void*> handlers;
  for (const auto& row : kToolRows) {
    ASSERT_NE(row.run, nullptr) << row.name;
    EXPECT_TRUE(handlers.insert(reinterpret_cast<const void*>(row.run)).second) << row.name << " shares a handler";
  }
  for (bool open_editor : {false, true}) {
    std::set<std::string> names;
    for (const auto& record : list(open_editor)) {
      const std::string name = record["name"];
      EXPECT_TRUE(names.insert(name).second) << name << " is listed twice";
      auto tool = find_tool(name, open_editor);
      ASSERT_TRUE(tool) << name;
      EXPECT_EQ(tool->name, name);
      // The inequality of the two null checks holds only when exactly one of row and edit is set.
      ASSERT_NE(tool->row == nullptr, tool->edit == nullptr) << name;
      EXPECT_EQ(tool->row ? tool->row->name : tool->edit->id, name);
      // For a fixed row, edit is null, so find_edit_entry must also return null. This means no
      // fixed tool name may collide with an edit id.
      EXPECT_EQ(tool->edit, pellucora_ops::find_edit_entry(name)) << name;
    }
    // The listed names must be exactly as many as offered_tools reports for the same flag.
    EXPECT_EQ(names.size(), offered_tools(open_editor).size());
  }
  // open_editor resolves only when enabled. Lookups are exact, so a case change, a trailing space
  // or a prefix does not match.
  EXPECT_FALSE(find_tool("open_editor", false));
  for (const char* unknown : {"", "Convert", "zip ", "edit.zip", "tool.rotate_cw"})
    EXPECT_FALSE(find_tool(unknown, true)) << unknown;
}

TEST(McpToolList, RecordsHaveTheirMembersAndHints) {
  std::string text = tool_list(true).dump();
  // The record's members in the protocol's order.
  EXPECT_EQ(text.find(R"([{"name":"list_operations","title":"List operations","description":)"), 0u);
  for (const auto& tool : list(true)) {
    const std::string name = tool["name"];
    // Only these two tools are read-only. The idempotent hint follows the same flag, and no tool
    // is marked destructive or open-world.
    const bool read_only = name == "list_operations" || name == "inspect";
    EXPECT_EQ(tool["annotations"],
              json({{"title", tool["title"]}, {"readOnlyHint", read_only}, {"destructiveHint", false},
                    {"idempotentHint", read_only}, {"openWorldHint", false}}))
        << name;
    EXPECT_FALSE(tool.contains("outputSchema"));
    const json& schema = tool["inputSchema"];
    EXPECT_EQ(schema["type"], "object") << name;
    EXPECT_TRUE(schema["required"].is_array()) << name;
    for (const char* gone : {"$schema", "title", "description"}) EXPECT_FALSE(schema.contains(gone)) << name;
    // Searching the dumped text for a string-valued format catches the keyword at any depth. A
    // property named format has an object value starting with {, so it does not match.
    EXPECT_EQ(schema.dump().find(R"("format":")"), std::string::npos) << name;
  }
}

TEST(McpToolList, FixedToolsRequireTheirArgumentsInOrder) {
  json tools = list(true);
  struct Case {
    const char* name;
    json required;
    std::set<std::string> properties;
  } cases[] = {
      {"list_operations", json::array(), {"files"}},
      {"inspect", {"files"}, {"files"}},
      {"convert", {"files", "to"}, {"files", "to", "output_dir"}},
      {"run_operation", {"operation", "files"}, {"files", "operation", "output_dir"}},
      {"zip", {"files"}, {"files", "output_dir"}},
      {"extract", {"files"}, {"files", "output_dir"}},
      {"open_editor", {"tool"}, {"tool", "files"}},
  };
  // required is compared as an array, so its order matters. properties are compared as a set of
  // names only.
  for (const auto& c : cases) {
    const json& schema = tool_named(tools, c.name)["inputSchema"];
    EXPECT_EQ(schema["required"], c.required) << c.name;
    std::set<std::string> props;
    for (auto& [k, v] : schema["properties"].items()) props.insert(k);
    EXPECT_EQ(props, c.properties) << c.name;
  }
  // The shared files and output_dir schemas are checked in full, including their descriptions.
  EXPECT_EQ(tool_named(tools, "inspect")["inputSchema"]["properties"]["files"],
            json({{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Absolute paths."}}));
  EXPECT_EQ(tool_named(tools, "zip")["inputSchema"]["properties"]["output_dir"],
            json({{"type", "string"}, {"description", "Absolute folder for the results; default: the user's setting."}}));
}

TEST(McpToolList, EditToolsTakeFilesAndTheirOwnParameters) {
  json tools = list(false);
  for (const auto& entry : pellucora_ops::edit_catalog) {
    const json& tool = tool_named(tools, std::string(entry.id));
    EXPECT_EQ(tool["title"], std::string(entry.title));
    // `files`, and the one field the edit needs when it needs one.
    json required = json::array({"files"});
    // Only an edit with exactly one needed field adds it to required. An edit needing none or
    // several requires just files.
    if (entry.needs.size() == 1) required.push_back(std::string(entry.needs.front()));
    EXPECT_EQ(tool["inputSchema"]["required"], required) << entry.id;
    EXPECT_TRUE(tool["inputSchema"]["properties"].contains("files"));
    EXPECT_TRUE(tool["inputSchema"]["properties"].contains("output_dir"));
    // Setting additionalProperties to false makes the schema reject argument names it does not
    // list.
    EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false) << entry.id;
  }
  // strip_metadata needs nothing, so its only properties are files and output_dir.
  EXPECT_EQ(tool_named(tools, "strip_metadata")["inputSchema"]["properties"].size(), 2u);
  EXPECT_EQ(tool_named(tools, "strip_metadata")["description"],
            "No parameters: everything that can be removed is (a photo keeps its orientation). Takes image, video, "
            "audio, pdf files.");
  // Each description is the edit's own text, then "Takes … files.", then an optional clause for
  // one combined result, then the tool it needs.
  EXPECT_EQ(tool_named(tools, "audio_fade")["description"],
            "Fade the sound in at the start, out at the end, or both. Takes audio, video files. Needs FFmpeg.");
  EXPECT_EQ(tool_named(tools, "video_join")["description"],
            "Join videos one after another, in the order given; each is fitted to the first one's size. Takes video "
            "files. One result from all the files, in the order given. Needs FFmpeg.");
  const std::string merge = tool_named(tools, "pdf_merge")["description"];
  EXPECT_TRUE(merge.ends_with(" Takes pdf files. One result from all the files, in the order given.")) << merge;
  const std::string redact = tool_named(tools, "pdf_redact")["description"];
  EXPECT_TRUE(redact.ends_with(" Takes pdf files. Needs Ghostscript.")) << redact;
  const std::string metadata = tool_named(tools, "metadata")["description"];
  EXPECT_TRUE(metadata.ends_with(" Takes image, video, audio, pdf files.")) << metadata;
}

// Equal prefixItems fold into one items schema and keep minItems. Unequal or empty tuples stay as
// they are, but their formats are still dropped. A lone prefix item followed by items false also
// folds into items.
TEST(McpToolList, AdaptSchemaDropsFormatsAndFoldsEqualTuples) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"prefixItems":[{"type":"integer","format":"uint32"},{"type":"integer","format":"uint32"}],"minItems":2})",
       R"({"items":{"type":"integer"},"minItems":2})"},
      {R"({"prefixItems":[{"type":"number","format":"double"},{"type":"string"}]})",
       R"({"prefixItems":[{"type":"number"},{"type":"string"}]})"},
      // A property named format is a schema, not a format.
      {R"({"properties":{"format":{"type":"string","format":"x"}}})", R"({"properties":{"format":{"type":"string"}}})"},
      {R"({"$defs":{"A":{"anyOf":[{"type":"number","format":"float","minimum":0}]}}})",
       R"({"$defs":{"A":{"anyOf":[{"minimum":0,"type":"number"}]}}})"},
      {R"({"prefixItems":[]})", R"({"prefixItems":[]})"},
      // 1 and 1.0 are different schemas.
      {R"({"prefixItems":[{"const":1},{"const":1.0}]})", R"({"prefixItems":[{"const":1},{"const":1.0}]})"},
      {R"({"prefixItems":[{"type":"number"}],"items":false})", R"({"items":{"type":"number"}})"},
  };
  // The two sides are compared as dumped text rather than as json values. Value equality could
  // treat the numbers 1 and 1.0 as equal, but their dumps differ, so the const case still tests
  // something.
  for (const auto& c : cases) {
    json s = json::parse(c.in);
    adapt_schema(s);
    EXPECT_EQ(s.dump(), json::parse(c.out).dump()) << c.in;
  }
}

// Even with no properties, required is present as an empty array. This matches list_operations
// taking no required arguments.
TEST(McpToolList, ObjectSchemaAlwaysHasRequired) {
  EXPECT_EQ(object_schema(json::object(), {}), json({{"type", "object"},
                                                     {"properties", json::object()},
                                                     {"additionalProperties", false},
                                                     {"required", json::array()}}));
}

}  // namespace
