/*
 * Checks the JSON Schema documents that edit_schema builds for the entries of edit_catalog. Two
 * documents are compared whole, and the others by their root members, their shared $defs and
 * chosen properties. edit_schema takes an edit id and returns an optional document, which is empty
 * for any id not spelled exactly as in the catalog. The last test builds cases from the defaults
 * that read_edit fills in and from fixed example requests. It labels each case by what read_edit
 * and the catalog's needs accept, then passes them all in one file to a Python script that runs
 * the jsonschema Draft 2020-12 validator.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

#include "pellucora/core/json.hpp"
#include "pellucora/ops/edit.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_ops;
using pellucora_core::json_pretty;

// The $schema value every root document must carry; pretty_of_text splices it in wherever an
// expected text says DRAFT, so the texts stay short.
const std::string kDraft = "https://json-schema.org/draft/2020-12/schema";

std::string pretty_of_text(std::string text) {
  const std::string mark = "DRAFT";
  // Only the first DRAFT is replaced, and each expected text here holds exactly one; with none,
  // find gives npos and replace throws std::out_of_range, which fails the test.
  text.replace(text.find(mark), mark.size(), "\"" + kDraft + "\"");
  // Parsing and printing again makes the comparison independent of the spacing in the literal
  // text.
  return json_pretty(Json::parse(text));
}

// The two documents written out in full, as an AI app receives them.
TEST(EditSchema, WholeDocumentsOfBitrateAndBleep) {
  // The required list holds kbps alone and kbps has no default, as EveryDocumentHasTheRootMembers
  // demands of an edit with a single need.
  const std::string bitrate =
      R"({"$schema": DRAFT, "additionalProperties": false, "description": "Encode the sound again at a bitrate, in the same format. WAV, FLAC and AIFF have no bitrate.", "properties": {"kbps": {"description": "Kilobits per second, 8 to 512 (64: speech; 128: music online; 320: the most MP3 holds).", "format": "uint32", "minimum": 0, "type": "integer"}}, "required": ["kbps"], "title": "AudioBitrate", "type": "object"})";
  // Span is defined once under $defs and reached from the items of `at` through a $ref.
  const std::string bleep =
      R"({"$defs": {"Span": {"additionalProperties": false, "description": "A stretch of time, in seconds.", "properties": {"from": {"description": "Start, in seconds.", "format": "double", "type": "number"}, "to": {"description": "End, in seconds.", "format": "double", "type": "number"}}, "required": ["from", "to"], "type": "object"}}, "$schema": DRAFT, "additionalProperties": false, "description": "Replace sections with a beep.", "properties": {"at": {"description": "The sections to replace with a beep.", "items": {"$ref": "#/$defs/Span"}, "type": "array"}}, "required": ["at"], "title": "AudioBleep", "type": "object"})";
  // Both sides go through json_pretty, so a mismatch shows in the failure message as two readable
  // texts.
  EXPECT_EQ(json_pretty(*edit_schema("audio_bitrate")), pretty_of_text(bitrate));
  EXPECT_EQ(json_pretty(*edit_schema("audio_bleep")), pretty_of_text(bleep));
}

TEST(EditSchema, OnlyExactIdsHaveDocuments) {
  EXPECT_TRUE(edit_schema("pdf_pages").has_value());
  // Case, a trailing space, a prefix, the empty id and a longer id are each refused; `<< id` names
  // the one that got a document.
  for (const char* id : {"PDF_PAGES", "pdf_pages ", "pdf", "", "pdf_pagesx"}) {
    EXPECT_FALSE(edit_schema(id).has_value()) << id;
  }
}

TEST(EditSchema, EveryDocumentHasTheRootMembers) {
  for (const auto& entry : edit_catalog) {
    const Json doc = *edit_schema(entry.id);
    // Json compares with plain values here, so each check also fixes the member's type: a string,
    // "object", the boolean false.
    EXPECT_EQ(doc["$schema"], kDraft);
    EXPECT_EQ(doc["type"], "object");
    EXPECT_EQ(doc["additionalProperties"], false);
    EXPECT_TRUE(doc["title"].is_string());
    EXPECT_TRUE(doc["description"].is_string());
    // What an edit needs has no default, which a client would fill in to
    // ask for a copy that changes nothing; a need of one field is required.
    const auto needed = [&](std::string_view name) {
      return std::find(entry.needs.begin(), entry.needs.end(), name) != entry.needs.end();
    };
    // Example: audio_bitrate needs kbps alone, so its required is ["kbps"]; with no needs or
    // several, the document has no required member at all.
    if (entry.needs.size() == 1) {
      EXPECT_EQ(doc["required"], Json::array({std::string(entry.needs.front())})) << entry.id;
    } else {
      EXPECT_FALSE(doc.contains("required")) << entry.id;
    }
    // Every other property carries its default.
    if (doc.contains("properties")) {
      for (const auto& [name, property] : doc["properties"].items()) {
        // Holds both ways: a needed field never carries a default, even when several needs leave
        // it out of required, and every other field carries one.
        EXPECT_EQ(property.contains("default"), !needed(name)) << entry.id << "." << name;
      }
    }
    // Built afresh, the same each time.
    EXPECT_EQ(json_pretty(doc), json_pretty(*edit_schema(entry.id)));
  }
}

TEST(EditSchema, RecordsWithoutFieldsHaveOnlyTheRootMembers) {
  // These three edits have no fields, so exactly the five root keys appear: no properties,
  // required or $defs.
  for (const char* id : {"strip_metadata", "video_join", "video_mute"}) {
    std::set<std::string> keys;
    const Json doc = *edit_schema(id);
    for (const auto& [k, v] : doc.items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"$schema", "additionalProperties", "description", "title", "type"})) << id;
  }
}

TEST(EditSchema, SharedDefinitions) {
  // Collects the names under $defs, giving an empty set when the document has none.
  auto defs_of = [](const char* id) {
    std::set<std::string> names;
    const Json doc = *edit_schema(id);
    if (doc.contains("$defs")) {
      for (const auto& [k, v] : doc["$defs"].items()) names.insert(k);
    }
    return names;
  };
  using Names = std::set<std::string>;
  EXPECT_EQ(defs_of("video_crop"), (Names{"Area", "Size"}));
  EXPECT_EQ(defs_of("image_crop"), (Names{"Area", "Size"}));
  EXPECT_EQ(defs_of("audio_bleep"), (Names{"Span"}));
  EXPECT_EQ(defs_of("video_redact"), (Names{"TimedArea"}));
  EXPECT_EQ(defs_of("pdf_redact"), (Names{"PageArea"}));
  EXPECT_EQ(defs_of("image_redact"), (Names{"Outline", "ShapedArea"}));
  EXPECT_EQ(defs_of("audio_visualize"), (Names{"Shape"}));
  EXPECT_EQ(defs_of("image_collage"), (Names{"CollageLayout"}));
  EXPECT_EQ(defs_of("image_annotate"), (Names{"Mark"}));
  // The nine ids checked above must be the only ones with $defs: entries without them number the
  // catalog size minus nine, so a new definition anywhere fails here.
  std::size_t without = 0;
  // Builds a null-terminated copy of the id, since defs_of takes a const char*.
  for (const auto& entry : edit_catalog) without += defs_of(std::string(entry.id).c_str()).empty() ? 1 : 0;
  EXPECT_EQ(without, edit_catalog.size() - 9u);
}

TEST(EditSchema, PropertiesOfParticularKinds) {
  const Json crop = *edit_schema("image_crop");
  // A $ref may stand beside its own description; the area has no default, as a needed field.
  EXPECT_EQ(crop["properties"]["area"], Json::parse(R"({"$ref": "#/$defs/Area",
                "description": "The part to keep, in pixels of the picture after `turn` and the flips."})"));
  // An optional record is nullable through anyOf with a null type, and its default is null.
  EXPECT_EQ(crop["properties"]["size"]["anyOf"],
            Json::parse(R"([{"$ref": "#/$defs/Size"}, {"type": "null"}])"));
  EXPECT_TRUE(crop["properties"]["size"]["default"].is_null());
  EXPECT_EQ(crop["$defs"]["Size"]["required"], Json::parse(R"(["w", "h"])"));
  // Keys come out in byte order: area, flip_h, flip_v, size, turn.
  std::vector<std::string> order;
  for (const auto& [k, v] : crop["properties"].items()) order.push_back(k);
  // The properties come out sorted by key, not in the order the edit declares its fields.
  EXPECT_EQ(order, (std::vector<std::string>{"area", "flip_h", "flip_v", "size", "turn"}));

  const Json vis = *edit_schema("audio_visualize");
  // An enumerated field refers to its $defs entry and gives its default as the plain string.
  EXPECT_EQ(vis["properties"]["shape"], Json::parse(R"({"$ref": "#/$defs/Shape", "default": "landscape"})"));
  // Each value is its own const branch with a description, so a client sees what each picture size
  // is.
  EXPECT_EQ(vis["$defs"]["Shape"], Json::parse(R"({"description": "The picture of a visualization.", "oneOf": [
      {"const": "landscape", "description": "1920 × 1080.", "type": "string"},
      {"const": "portrait", "description": "1080 × 1920.", "type": "string"},
      {"const": "square", "description": "1080 × 1080.", "type": "string"}]})"));

  const Json trim = *edit_schema("video_trim");
  // `from` carries no default, so it counts as a need of video_trim, while the flags default to
  // true.
  EXPECT_FALSE(trim["properties"]["from"].contains("default"));
  EXPECT_EQ(trim["properties"]["exact"]["default"], true);
  EXPECT_EQ(trim["properties"]["keep_audio"]["default"], true);
  // An optional plain number is nullable through a type array, not through anyOf.
  EXPECT_EQ(trim["properties"]["to"]["type"], Json::parse(R"(["number", "null"])"));

  const Json split = *edit_schema("pdf_split");
  // Note the minimum of 0: kExamples sends every: -1, and the validator must agree with whatever
  // the reader does with it.
  EXPECT_EQ(split["properties"]["every"],
            Json::parse(R"({"type": ["integer", "null"], "format": "uint", "minimum": 0, "default": null,
                "description": "Instead of `ranges`: a part every this many pages."})"));

  const Json collage = *edit_schema("image_collage");
  // Values without a description are grouped in one enum, and a value with a description gets its
  // own const branch.
  EXPECT_EQ(collage["$defs"]["CollageLayout"], Json::parse(R"({"description": "How the pictures of a collage are laid out.",
      "oneOf": [{"enum": ["grid", "row", "column"], "type": "string"},
                {"const": "featured", "description": "The first picture large on the left, the others stacked on the right.", "type": "string"}]})"));
  EXPECT_EQ(collage["properties"]["layout"]["default"], "grid");

  const Json redact = *edit_schema("image_redact");
  // A point is a two-number tuple: prefixItems types each place, and minItems and maxItems fix the
  // length at 2.
  EXPECT_EQ(redact["$defs"]["ShapedArea"]["properties"]["points"]["items"],
            Json::parse(R"({"type": "array", "prefixItems": [{"type": "number", "format": "float"},
                {"type": "number", "format": "float"}], "minItems": 2, "maxItems": 2})"));
  EXPECT_EQ(redact["$defs"]["ShapedArea"]["properties"]["outline"]["default"], "rect");
  // An area's size is asked for: without a default, a client cannot send an area of nothing.
  const Json video_redact = *edit_schema("video_redact");
  const Json pdf_redact = *edit_schema("pdf_redact");
  // Pointers into the three documents, which outlive the loop, let one body check all three area
  // kinds.
  for (const Json* area :
       {&redact["$defs"]["ShapedArea"], &video_redact["$defs"]["TimedArea"], &pdf_redact["$defs"]["PageArea"]}) {
    EXPECT_EQ((*area)["required"], Json::parse(R"(["w", "h"])")) << area->dump();
    EXPECT_FALSE((*area)["properties"]["w"].contains("default")) << area->dump();
    EXPECT_FALSE((*area)["properties"]["h"].contains("default")) << area->dump();
    EXPECT_EQ((*area)["properties"]["x"]["default"], 0) << area->dump();
  }

  const Json meta = *edit_schema("metadata");
  // An open map whose values must be strings; kExamples sends a number in it to check that it is
  // refused.
  EXPECT_EQ(meta["properties"]["set"], Json::parse(R"({"type": "object", "additionalProperties": {"type": "string"},
      "description": "Fields to set, `{\"file/Title\": \"Holiday\"}`; only text fields can be set."})"));

  const Json pdf = *edit_schema("pdf_redact");
  // Only the byte lengths of these two descriptions are pinned, so any change to their wording
  // that alters its length shows up here.
  EXPECT_EQ(pdf["description"].get<std::string>().size(), 264u);
  EXPECT_EQ(pdf["$defs"]["PageArea"]["description"].get<std::string>().size(), 142u);
  EXPECT_EQ(pdf["properties"]["dpi"]["default"], 200);

  const Json frame = *edit_schema("image_frame");
  EXPECT_EQ(frame["properties"]["image"]["type"], Json::parse(R"(["string", "null"])"));
  // Printing the value shows it is stored as a floating-point number, not as the integer 8.
  EXPECT_EQ(json_pretty(frame["properties"]["padding"]["default"]), "8.0\n");

  const Json annotate = *edit_schema("image_annotate");
  const Json& mark = annotate["$defs"]["Mark"];
  // Mark is a oneOf of ten shape branches over shared properties; without additionalProperties,
  // shared fields such as color and width pass every branch.
  EXPECT_EQ(mark["oneOf"].size(), 10u);
  EXPECT_FALSE(mark.contains("additionalProperties"));
  EXPECT_EQ(mark["properties"]["width"]["default"], 6.0);
  // Branch 6 is the callout, tied to its shape by const and requiring five members.
  EXPECT_EQ(mark["oneOf"][6]["required"], Json::parse(R"(["shape", "at", "tip", "text", "size"])"));
  EXPECT_EQ(mark["oneOf"][6]["properties"]["shape"], Json::parse(R"({"type": "string", "const": "callout"})"));
  EXPECT_FALSE(mark["oneOf"][0].contains("description"));
}

// Requests on which the reader and the schema must agree. Forms the reader
// takes beyond the schema (arrays for held records, 2.0 for an integer,
// numbers above the 32-bit range) are left out on purpose, and so are stray
// members of a mark: its shapes stay open so that `color` and `width` pass.
const char* const kExamples[] = {
    R"({"edit": "video_trim", "from": 65, "to": 90.5, "exact": false})",
    R"({"edit": "video_trim", "from": "1:05"})",
    R"({"edit": "video_trim", "start": 1})",
    R"({"edit": "video_crop", "area": {"x": 0, "y": 0, "w": 640, "h": 360}, "size": null})",
    R"({"edit": "video_crop", "area": {"x": 0, "y": 0, "w": 640}})",
    R"({"edit": "video_crop", "area": {"x": -1, "y": 0, "w": 640, "h": 360}})",
    R"({"edit": "video_crop", "size": {"w": 1080}})",
    R"({"edit": "video_split", "at": 5})",
    R"({"edit": "video_split", "parts": 2.5})",
    R"({"edit": "video_redact", "areas": [{}, {"x": 5, "to": null}]})",
    R"({"edit": "video_redact", "areas": [{"w": 4, "h": 4}, {"x": 5, "to": null, "w": 4, "h": 4}]})",
    R"({"edit": "video_redact", "areas": [{"x": "5"}]})",
    R"({"edit": "video_mute"})",
    R"({"edit": "video_mute", "x": 1})",
    R"({"edit": "audio_normalize", "lufs": -14})",
    R"({"edit": "audio_bleep", "at": [{"from": 1, "to": 2}]})",
    R"({"edit": "audio_bleep", "at": [{"from": 1}]})",
    R"({"edit": "audio_channels", "left": "0.5"})",
    R"({"edit": "audio_visualize", "shape": "portrait"})",
    R"({"edit": "audio_visualize", "shape": "circle"})",
    R"({"edit": "audio_visualize", "shape": null})",
    R"({"edit": "audio_bitrate", "kbps": -64})",
    R"({"edit": "audio_bitrate", "kbps": 320})",
    R"({"edit": "pdf_split", "every": 3})",
    R"({"edit": "pdf_split", "every": -1})",
    R"({"edit": "pdf_pages", "same_width": 1})",
    R"({"edit": "pdf_redact", "areas": [{"x": 10, "pages": "1-2"}], "dpi": 1000})",
    R"({"edit": "pdf_redact", "areas": [{"x": 10, "w": 5, "h": 5, "pages": "1-2"}], "dpi": 1000})",
    R"({"edit": "pdf_redact", "areas": [{"z": 1}]})",
    R"({"edit": "pdf_merge", "order": []})",
    R"({"edit": "image_crop", "turn": 45, "flip_h": true})",
    R"({"edit": "image_crop", "size": {"w": 1, "h": 2, "d": 3}})",
    R"({"edit": "image_adjust", "exposure": 1, "Exposure": 1})",
    R"({"edit": "image_frame", "padding": 0, "image": "bg.png", "gradient": null})",
    R"({"edit": "image_frame", "padding": null})",
    R"({"edit": "image_collage", "layout": "featured", "columns": 3})",
    R"({"edit": "image_collage", "layout": "grid "})",
    R"({"edit": "image_redact", "areas": [{"outline": "free", "points": [[0, 0], [1, 0], [0.5, 1]]}]})",
    R"({"edit": "image_redact", "areas": [{"w": 9, "h": 9, "outline": "free", "points": [[0, 0], [1, 0], [0.5, 1]]}]})",
    R"({"edit": "image_redact", "areas": [{"outline": "Ellipse"}]})",
    R"({"edit": "image_redact", "areas": [{"points": [[0, 1, 2]]}]})",
    R"({"edit": "image_annotate", "marks": [{"shape": "arrow", "from": [0, 0], "to": [100, 50]}]})",
    R"({"edit": "image_annotate", "marks": [{"shape": "pen", "points": [], "color": "#00ff00", "width": 3}]})",
    R"({"edit": "image_annotate", "marks": [{"shape": "text", "at": [1, 1], "text": "Hi", "size": 24}]})",
    R"({"edit": "image_annotate", "marks": [{"shape": "star"}]})",
    R"({"edit": "image_annotate", "marks": [{"shape": "arrow", "from": [0, 0]}]})",
    R"({"edit": "image_annotate", "marks": [{"shape": "number", "at": [0, 0], "n": -1, "size": 9}]})",
    R"({"edit": "image_resize", "percent": 50, "width": null})",
    R"({"edit": "metadata", "remove": ["exif/Model"], "set": {"file/Title": "Holiday"}})",
    R"({"edit": "metadata", "set": {"Artist": 5}})",
    R"({"edit": "metadata", "remove": "Title"})",
    R"({"edit": "compress", "target_percent": 50, "max_side": 1600})",
    R"({"edit": "compress", "quality": 80})",
    R"({"edit": "strip_metadata", "x": 1})",
};

// Skipped unless python3 can import Draft202012Validator, so the test needs no Python on machines
// without it.
TEST(EditSchemaValidation, ADraft202012ValidatorAgreesWithTheReader) {
  std::string python = "/usr/bin/python3";
  // Falls back to searching for python3 when the usual path is missing; an empty result means none
  // was found.
  if (!std::filesystem::exists(python)) python = pellucora_testing::find_program("python3");
  if (python.empty() || pellucora_testing::run_quiet({python, "-c", "from jsonschema import Draft202012Validator"}) != 0) {
    GTEST_SKIP() << "python3 with jsonschema (Draft202012Validator) is not installed";
  }
  Json cases = Json::array();
  auto add = [&](std::string_view id, Json instance, bool valid) {
    // Every case carries its own schema, so the script needs nothing but the cases file.
    cases.push_back(Json{{"id", id}, {"schema", *edit_schema(id)}, {"instance", std::move(instance)}, {"valid", valid}});
  };
  std::size_t valid_count = 0;
  // The one field an edit needs is required by the schema; the reader takes
  // a request without it, which the needs check then refuses.
  auto required_given = [](const EditEntry& entry, const Json& request) {
    // True when the edit has no needs or several, or when the request holds the one needed field.
    return entry.needs.size() != 1 || request.contains(std::string(entry.needs.front()));
  };
  for (const auto& entry : edit_catalog) {
    // The whole default record, and each default on its own (with the one
    // field the edit needs, when it needs one).
    Json defaults = edit_request(*read_edit(Json{{"edit", entry.id}}));
    // The schemas have no `edit` member and forbid extra members, so it must be removed before
    // validation.
    defaults.erase("edit");
    Json base = Json::object();
    // The needed field's default value rides along in each one-field case, so those cases still
    // satisfy required.
    if (entry.needs.size() == 1) base[std::string(entry.needs.front())] = defaults[std::string(entry.needs.front())];
    add(entry.id, defaults, true);
    for (const auto& [name, value] : defaults.items()) {
      Json one = base;
      one[name] = value;
      add(entry.id, one, true);
    }
    // An empty request is valid only when the edit does not require a single field; for
    // audio_bitrate, {} lacks kbps and must be refused.
    add(entry.id, Json::object(), entry.needs.size() != 1);
  }
  for (const char* text : kExamples) {
    Json request = Json::parse(text);
    const std::string id = request["edit"];
    // An example counts as valid only when the reader accepts it and, for a single-need edit, the
    // needed field is present.
    const bool valid = read_edit(request).has_value() && required_given(*find_edit_entry(id), request);
    valid_count += valid ? 1 : 0;
    request.erase("edit");
    add(id, request, valid);
  }
  // Both kinds must be common, more than ten valid and more than ten invalid, so a reader that
  // took or refused everything fails before Python runs.
  ASSERT_GT(valid_count, 10u);
  ASSERT_LT(valid_count, std::size(kExamples) - 10);

  pellucora_testing::TempDir dir;
  const auto cases_path = dir / "cases.json";
  std::ofstream(cases_path) << cases.dump();
  const std::string script = std::string(PELLUCORA_SOURCE_DIR) + "/libs/ops/tests/data/validate_schemas.py";
  const auto run = pellucora_testing::run_program({python, script, cases_path.string()});
  const std::string output = run.out + run.err;
  EXPECT_EQ(run.code, 0) << output;
  // The script must exit with 0 and report " 0 faults" in its combined output, meaning the
  // validator agreed on every case.
  EXPECT_NE(output.find(" 0 faults"), std::string::npos) << output;
}

}  // namespace
