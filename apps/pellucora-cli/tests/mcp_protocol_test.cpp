// The protocol answers of the MCP server, line in and lines out, without I/O.
#include <gtest/gtest.h>

#include <string>

#include "mcp/protocol.hpp"

namespace {

using pellucora_cli::mcp::ojson;
using pellucora_cli::mcp::Session;
using json = nlohmann::json;

ojson no_tools(bool open_editor) {
  ojson tools = ojson::array();
  tools.push_back(open_editor ? "with editor" : "plain");
  return tools;
}

// The two `_meta` keys that requests of the newer revisions must carry.
const std::string kMetaV = "io.modelcontextprotocol/protocolVersion";
const std::string kMetaC = "io.modelcontextprotocol/clientCapabilities";

// Builds one compact request line; `params` is left out entirely when null rather than sent as
// null.
std::string request(int id, const std::string& method, json params = nullptr) {
  json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) msg["params"] = params;
  return msg.dump();
}

// Wraps only the non-null entries in `_meta`, so a test can drop either key or pass a value of the
// wrong type.
json meta(json version, json caps) {
  json m = json::object();
  if (!version.is_null()) m[kMetaV] = version;
  if (!caps.is_null()) m[kMetaC] = caps;
  return {{"_meta", m}};
}

/// Sends one line and expects exactly one answer line.
json answer(Session& s, const std::string& line) {
  auto step = s.on_line(line);
  // The streamed `*step.failure` is evaluated only when the expectation fails, that is, only when
  // `failure` holds a value.
  EXPECT_FALSE(step.failure) << *step.failure;
  EXPECT_EQ(step.lines.size(), 1u) << line;
  if (step.lines.empty()) return nullptr;
  return json::parse(step.lines[0]);
}

std::string initialize_line(const std::string& version) {
  return request(0, "initialize",
                 {{"protocolVersion", version}, {"capabilities", json::object()},
                  {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
}

// Starts a Session already initialized at 2025-06-18, so later requests need no `_meta`.
Session ready_session(bool open_editor = false) {
  Session s(open_editor, no_tools);
  s.on_line(initialize_line("2025-06-18"));
  EXPECT_TRUE(s.initialized());
  return s;
}

// A supported version is echoed back; any other one (unknown, older, newer, empty or truncated)
// gets 2025-11-25. 2026-07-28 appears in discovery but is never agreed through initialize.
TEST(McpProtocol, NegotiatesEverySupportedVersionBelowItsOwn) {
  struct Case {
    std::string asked, agreed;
  } cases[] = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
               {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"2024-10-07", "2025-11-25"},
               {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"},           {"2025-06-1", "2025-11-25"}};
  for (const auto& c : cases) {
    Session s(false, no_tools);
    json a = answer(s, initialize_line(c.asked));
    EXPECT_EQ(a["result"]["protocolVersion"], c.agreed) << c.asked;
    EXPECT_TRUE(s.initialized());
  }
}

// The answer is compared as an exact string, which pins key order and escaping as well as content.
TEST(McpProtocol, InitializeAnswerHasTheServerIdentityInItsOwnOrder) {
  Session s(false, no_tools);
  auto step = s.on_line(initialize_line("2025-11-25"));
  ASSERT_EQ(step.lines.size(), 1u);
  EXPECT_EQ(step.lines[0],
            R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"pellucora","title":"Pellucora","version":"0.1.0","description":"Offline file )"
            R"(converter and editor"},"instructions":"Pellucora converts and edits files on this computer, offline: )"
            R"(pictures, video, sound, PDFs, documents. Pass absolute paths. Call `inspect` first when an edit needs )"
            R"(numbers (a picture's size for an area, a video's length for a time, a PDF's page count), and )"
            R"(`list_operations` to see what applies to the files. Times are seconds, areas pixels of the picture )"
            R"(from the top left (points in a PDF), pages count from 1. Results are new files next to the originals )"
            R"((or in output_dir); answers give their paths, never the contents. Originals are never changed."}})");
  // The instructions text is checked for a length of 551 characters as well as for its exact
  // content.
  EXPECT_EQ(json::parse(step.lines[0])["result"]["instructions"].get<std::string>().size(), 551u);
}

// Ping is answered even before initialize and does not initialize the session; its id may be a
// number or a string.
TEST(McpProtocol, PingIsAnsweredBeforeAndAfterInitialize) {
  Session s(false, no_tools);
  json a = answer(s, request(7, "ping"));
  EXPECT_EQ(a, json({{"jsonrpc", "2.0"}, {"id", 7}, {"result", json::object()}}));
  EXPECT_FALSE(s.initialized());
  answer(s, initialize_line("2025-03-26"));
  a = answer(s, R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(a["id"], "p");
  EXPECT_EQ(a["result"], json::object());
}

// Under the 2026-07-28 revision, ping is not a method: it gets -32601 with the method name as the
// message.
TEST(McpProtocol, PingOfTheNewestRevisionIsNotAMethod) {
  Session s = ready_session();
  json a = answer(s, request(3, "ping", meta("2026-07-28", json::object())));
  EXPECT_EQ(a["error"], json({{"code", -32601}, {"message", "ping"}}));
}

// Before initialize, any other request must carry both `_meta` entries. The message lists the
// missing keys, version first, joined by ", ", and a value of the wrong type counts as missing.
TEST(McpProtocol, RequestBeforeInitializeNeedsBothMetaEntries) {
  struct Case {
    json params;
    std::string missing;
  } cases[] = {
      {nullptr, kMetaV + ", " + kMetaC},
      {meta("2025-06-18", nullptr), kMetaC},
      {meta(nullptr, json::object()), kMetaV},
      {meta(5, json::object()), kMetaV},              // not a string
      {meta("2025-06-18", json::array()), kMetaC},    // not an object
  };
  for (const auto& c : cases) {
    Session s(false, no_tools);
    json a = answer(s, request(1, "tools/list", c.params));
    EXPECT_EQ(a["error"]["code"], -32602);
    EXPECT_EQ(a["error"]["message"], "request _meta is missing or has malformed required fields: " + c.missing);
    EXPECT_FALSE(s.initialized());
    // The server goes on waiting, and a later initialize completes it.
    answer(s, initialize_line("2025-06-18"));
    EXPECT_TRUE(s.initialized());
  }
}

// A request whose `_meta` names a supported version and carries capabilities initializes the
// session by itself and is answered normally.
TEST(McpProtocol, RequestWithSupportedMetaStartsServingWithoutInitialize) {
  Session s(false, no_tools);
  json a = answer(s, request(1, "tools/list", meta("2025-06-18", json::object())));
  EXPECT_EQ(a["result"]["tools"], json::array({"plain"}));
  EXPECT_TRUE(s.initialized());
}

// An unknown version in `_meta` gets -32022, with the requested version and the full supported
// list in `data`.
TEST(McpProtocol, UnsupportedVersionInMetaIsRefused) {
  Session before(false, no_tools);
  json a = answer(before, request(1, "tools/list", meta("1999-01-01", json::object())));
  EXPECT_EQ(a["error"]["code"], -32022);
  EXPECT_EQ(a["error"]["message"], "Unsupported protocol version");
  EXPECT_EQ(a["error"]["data"]["requested"], "1999-01-01");
  EXPECT_EQ(a["error"]["data"]["supported"],
            json::array({"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}));
  EXPECT_FALSE(before.initialized());

  Session after = ready_session();
  // After initialize, the version check still comes first: the missing capabilities do not change
  // the error into -32602.
  a = answer(after, request(2, "tools/list", meta("1999-01-01", nullptr)));
  EXPECT_EQ(a["error"]["code"], -32022);
}

// Only the newest revision, and `server/discover` sent without any `_meta`, require both entries
// once the session is initialized.
TEST(McpProtocol, NewestRevisionAndDiscoverNeedBothMetaEntriesAfterInitialize) {
  Session s = ready_session();
  json a = answer(s, request(1, "tools/list", meta("2026-07-28", nullptr)));
  EXPECT_EQ(a["error"]["code"], -32602);
  EXPECT_EQ(a["error"]["message"], "request _meta is missing or has malformed required fields: " + kMetaC);
  a = answer(s, request(2, "server/discover"));
  EXPECT_EQ(a["error"]["code"], -32602);
  // An older revision, or none at all, needs nothing.
  a = answer(s, request(3, "tools/list", meta("2025-06-18", nullptr)));
  EXPECT_TRUE(a.contains("result"));
  a = answer(s, request(4, "tools/list"));
  EXPECT_TRUE(a.contains("result"));
}

// Discovery answers in both states and lists 2026-07-28 among the supported versions, yet leaves
// the initialized flag as it found it.
TEST(McpProtocol, DiscoverGivesVersionsCapabilitiesAndIdentity) {
  for (bool initialized : {false, true}) {
    Session s = initialized ? ready_session() : Session(false, no_tools);
    json a = answer(s, request(9, "server/discover", meta("2026-07-28", json::object())));
    EXPECT_EQ(a["result"]["supportedVersions"],
              json::array({"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}));
    EXPECT_EQ(a["result"]["capabilities"], json({{"tools", json::object()}}));
    EXPECT_EQ(a["result"]["serverInfo"]["name"], "pellucora");
    // Discovery alone does not start serving.
    EXPECT_EQ(s.initialized(), initialized);
  }
}

// List methods answer with empty collections; the unsupported ones get -32601. Method names match
// case-sensitively, so `Tools/List` is rejected.
TEST(McpProtocol, HousekeepingMethodsAndUnknownOnes) {
  Session s = ready_session();
  EXPECT_EQ(answer(s, request(1, "prompts/list"))["result"], json({{"prompts", json::array()}}));
  EXPECT_EQ(answer(s, request(2, "resources/list"))["result"], json({{"resources", json::array()}}));
  EXPECT_EQ(answer(s, request(3, "resources/templates/list"))["result"],
            json({{"resourceTemplates", json::array()}}));
  EXPECT_EQ(answer(s, request(4, "completion/complete"))["result"], json({{"completion", {{"values", json::array()}}}}));
  for (std::string method : {"logging/setLevel", "prompts/get", "resources/read", "resources/subscribe",
                             "resources/unsubscribe", "subscriptions/listen", "tasks/get", "tasks/update",
                             "tasks/cancel", "no/such/Method", "Tools/List"}) {
    json a = answer(s, request(5, method));
    EXPECT_EQ(a["error"], json({{"code", -32601}, {"message", method}})) << method;
  }
}

// The cursor is ignored, and the list reflects `open_editor` true. A call produces a `call` for
// the caller to run and no answer line yet.
TEST(McpProtocol, ToolsListAndToolsCall) {
  Session s = ready_session(true);
  json a = answer(s, request(1, "tools/list", {{"cursor", "abc"}}));
  EXPECT_EQ(a["result"], json({{"tools", json::array({"with editor"})}}));

  auto step = s.on_line(request(2, "tools/call", {{"name", "convert"}, {"arguments", {{"to", "png"}}}}));
  EXPECT_TRUE(step.lines.empty());
  ASSERT_TRUE(step.call);
  EXPECT_EQ(step.call->id, 2);
  EXPECT_EQ(step.call->name, "convert");
  EXPECT_EQ(step.call->arguments, json({{"to", "png"}}));

  // A call without `arguments` hands the tool an empty object.
  step = s.on_line(request(3, "tools/call", {{"name", "zip"}}));
  ASSERT_TRUE(step.call);
  EXPECT_EQ(step.call->arguments, json::object());
}

TEST(McpProtocol, ToolResultsCarryTheAnswerOrTheMessage) {
  using pellucora_cli::mcp::tool_result;
  json answer_value = {{"tool", "zip"}, {"outputs", {"/a/b.zip"}}};
  // The text block is a compact dump with keys sorted (`outputs` before `tool`), while
  // `structuredContent` is present only for a successful result.
  EXPECT_EQ(tool_result(answer_value).dump(),
            R"({"content":[{"type":"text","text":"{\"outputs\":[\"/a/b.zip\"],\"tool\":\"zip\"}"}],)"
            R"("structuredContent":{"outputs":["/a/b.zip"],"tool":"zip"},"isError":false})");
  EXPECT_EQ(tool_result(std::unexpected(std::string("no tool `x`"))).dump(),
            R"({"content":[{"type":"text","text":"no tool `x`"}],"isError":true})");
  // A call lost to cancellation or failure is reported with a "Pellucora failed: " prefix and
  // `isError` true.
  EXPECT_EQ(pellucora_cli::mcp::tool_result_lost("task 4 was cancelled").dump(),
            R"({"content":[{"type":"text","text":"Pellucora failed: task 4 was cancelled"}],"isError":true})");
}

// Before initialize, a notification or a response is a handshake failure, not an error answer:
// `failure` carries the line re-dumped compactly and nothing is written.
TEST(McpProtocol, NotificationOrResponseBeforeInitializeFailsTheHandshake) {
  for (std::string line : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","id":5,"result":{}})"}) {
    Session s(false, no_tools);
    auto step = s.on_line(line);
    ASSERT_TRUE(step.failure) << line;
    EXPECT_EQ(*step.failure, "expect initialized request, but received: " + json::parse(line).dump());
    EXPECT_TRUE(step.lines.empty());
  }
  // After it, notifications are taken without an answer; a cancel names its call.
  Session s = ready_session();
  // A cancel notification yields its `requestId` unchanged, whether a number or a string.
  auto step = s.on_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  EXPECT_FALSE(step.failure);
  EXPECT_TRUE(step.lines.empty());
  EXPECT_FALSE(step.call);
  ASSERT_TRUE(step.cancel);
  EXPECT_EQ(step.cancel->dump(), "1");
  step = s.on_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"a"}})");
  ASSERT_TRUE(step.cancel);
  EXPECT_EQ(step.cancel->dump(), R"("a")");
  // An array id, missing params, or any notification other than a cancel yields no cancel and no
  // answer.
  for (const char* line : {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":[1]}})",
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",
                           R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"requestId":1}})"}) {
    step = s.on_line(line);
    EXPECT_FALSE(step.cancel) << line;
    EXPECT_TRUE(step.lines.empty()) << line;
  }
}

// Unparsable text gets -32700 with a null id. A wrong `jsonrpc` version, a batch array or an
// object id gets -32600. None of these initializes the session.
TEST(McpProtocol, MalformedLinesGetJsonRpcErrors) {
  Session s(false, no_tools);
  json a = answer(s, "{not json");
  EXPECT_EQ(a["error"]["code"], -32700);
  EXPECT_TRUE(a["id"].is_null());
  a = answer(s, R"({"jsonrpc":"1.0","id":1,"method":"ping"})");
  EXPECT_EQ(a["error"]["code"], -32600);
  a = answer(s, R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
  EXPECT_EQ(a["error"]["code"], -32600);
  a = answer(s, R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})");
  EXPECT_EQ(a["error"]["code"], -32600);
  EXPECT_FALSE(s.initialized());
}

/// A request whose params hold `levels` arrays, one inside the other.
std::string nested_request(int id, const std::string& method, std::size_t levels) {
  // Puts `levels` opening brackets followed by as many closing ones under `params.arguments.deep`.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":{"arguments":{"deep":)" + std::string(levels, '[') + std::string(levels, ']') + "}}}";
}

// At 150000 levels, each request is refused on its own with its id kept, and a later ping still
// works with the session state unchanged.
TEST(McpProtocol, DeeplyNestedRequestIsRefusedForItselfAndTheSessionGoesOn) {
  for (bool initialized : {false, true}) {
    Session s = initialized ? ready_session() : Session(false, no_tools);
    // A 300 KB line, far below the line cap, once enough to overflow the stack.
    for (const char* method : {"ping", "tools/call", "no/such"}) {
      json a = answer(s, nested_request(7, method, 150000));
      EXPECT_EQ(a["id"], 7) << method;
      EXPECT_EQ(a["error"]["code"], -32600) << method;
      EXPECT_EQ(a["error"]["message"], "the request nests more than 66 levels deep") << method;
    }
    EXPECT_EQ(answer(s, request(8, "ping"))["result"], json::object());
    EXPECT_EQ(s.initialized(), initialized);
  }
  // A notification nested as deep needs no answer, as any other.
  Session s = ready_session();
  // A deeply nested notification is dropped silently, without a failure.
  auto step = s.on_line(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"x":)" +
                        std::string(150000, '[') + std::string(150000, ']') + "}}");
  EXPECT_TRUE(step.lines.empty());
  EXPECT_FALSE(step.failure);
}

// Counting the top object as level 0, params is 1, arguments 2, and 64 brackets put the innermost
// array at 66, which is accepted. 65 brackets reach 67 and exceed the 66-level limit.
TEST(McpProtocol, ArgumentsAsDeepAsAParamsFileStillReachTheTool) {
  // `--params` takes 64 levels below its top object; a tool's arguments sit two
  // levels lower in the request.
  Session s = ready_session();
  std::string line = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"zip","arguments":{"deep":)" +
                     std::string(64, '[') + std::string(64, ']') + "}}}";
  auto step = s.on_line(line);
  ASSERT_TRUE(step.call);
  EXPECT_TRUE(step.lines.empty());
  const json* deep = &step.call->arguments["deep"];
  int depth = 0;
  while (deep->is_array() && !deep->empty()) deep = &(*deep)[0], ++depth;
  EXPECT_EQ(depth, 63);
  EXPECT_EQ(answer(s, nested_request(4, "tools/call", 65))["error"]["code"], -32600);
}

TEST(McpProtocol, MangledLinesNeverThrowAndGetAtMostOneAnswer) {
  // Seeded mutations of real requests: bytes flipped, cut, or duplicated.
  const std::string seeds[] = {
      initialize_line("2025-06-18"),
      request(1, "tools/call", {{"name", "zip"}, {"arguments", {{"files", {"/a"}}}}}),
      request(2, "tools/list", meta("2026-07-28", json::object())),
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
      R"({"jsonrpc":"2.0","id":"x","method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":7}}})",
  };
  // A linear congruential generator with a fixed seed makes every run mutate the same way; the low
  // 8 bits are dropped.
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int round = 0; round < 5000; ++round) {
    std::string line = seeds[next() % std::size(seeds)];
    // Each round applies 1 to 4 edits: overwrite one byte, cut the line at a point, or duplicate
    // up to 7 bytes in place.
    const int edits = 1 + next() % 4;
    for (int e = 0; e < edits && !line.empty(); ++e) {
      const std::size_t at = next() % line.size();
      switch (next() % 3) {
        case 0: line[at] = static_cast<char>(next() & 0xff); break;
        case 1: line.resize(at); break;
        default: line.insert(at, line.substr(at, next() % 8)); break;
      }
    }
    for (bool initialized : {false, true}) {
      // Each mangled line goes to a fresh Session in both states, so one round cannot affect the
      // next.
      Session s = initialized ? ready_session(true) : Session(false, no_tools);
      Session::Step step;
      ASSERT_NO_THROW(step = s.on_line(line)) << line;
      EXPECT_LE(step.lines.size(), 1u) << line;
      EXPECT_FALSE(step.call && !step.lines.empty()) << line;
      for (const auto& out : step.lines) {
        // Non-throwing parse: invalid text yields a discarded value, which fails `is_object` and
        // so fails the check.
        json parsed = json::parse(out, nullptr, false);
        EXPECT_TRUE(parsed.is_object() && parsed["jsonrpc"] == "2.0") << out;
      }
    }
  }
}

}  // namespace

namespace {
// Counts builder calls so the test can show the tool list is built once per Session.
int g_list_builds = 0;
ojson counted_tools(bool) {
  ++g_list_builds;
  ojson tools = ojson::array();
  // The non-ASCII title checks that the cached line keeps the same escaping as the general answer
  // path.
  tools.push_back({{"name", "t"}, {"title", "\u00e9t\u00e9"}});
  return tools;
}
}  // namespace

// Three tools/list requests, one with a string id holding an escaped quote, each get their own id
// in an otherwise identical answer.
TEST(McpProtocol, BuildsTheToolListOnceAndAnswersEachRequestWithItsOwnId) {
  g_list_builds = 0;
  Session s(false, counted_tools);
  s.on_line(initialize_line("2025-06-18"));
  const std::string ids[] = {"1", "\"a\\\"b\"", "3"};
  for (const auto& id : ids) {
    auto step = s.on_line(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/list"})");
    ASSERT_EQ(step.lines.size(), 1u);
    json a = json::parse(step.lines[0]);
    EXPECT_EQ(a["id"], json::parse(id));
    EXPECT_EQ(a["result"]["tools"], json::parse(R"([{"name":"t","title":"\u00e9t\u00e9"}])"));
    // Byte for byte what the general answer path writes.
    ojson result = ojson::object();
    result["tools"] = counted_tools(false);
    // The comparison itself called the builder, so the count is undone to keep only the Session's
    // calls.
    --g_list_builds;
    EXPECT_EQ(step.lines[0], pellucora_cli::mcp::answer_line(ojson::parse(id), result));
  }
  EXPECT_EQ(g_list_builds, 1);
}
