/*
 * Turns single JSON-RPC input lines into a Session Step: answer lines to write, a tool call to
 * start, a call id to cancel, or a handshake failure. on_line checks the envelope and separates
 * requests from notifications and responses. on_request applies the handshake and metadata rules,
 * and dispatch builds the answer for each known method. initialized_ is the only state that
 * changes which rules apply. The free functions build protocol lines in ordered JSON and turn tool
 * outcomes into tools/call results.
 */
#include "protocol.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pellucora/core/json.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_cli::mcp {
namespace {

using json = nlohmann::json;

constexpr std::string_view kInstructions =
    "Pellucora converts and edits files on this computer, offline: pictures, video, sound, PDFs, "
    "documents. Pass absolute paths. Call `inspect` first when an edit needs numbers (a picture's size "
    "for an area, a video's length for a time, a PDF's page count), and `list_operations` to see what "
    "applies to the files. Times are seconds, areas pixels of the picture from the top left (points in "
    "a PDF), pages count from 1. Results are new files next to the originals (or in output_dir); "
    "answers give their paths, never the contents. Originals are never changed.";

// Exact string match against the fixed list; a prefix or partial version does not pass.
bool is_supported(std::string_view version) {
  return std::ranges::find(kSupportedVersions, version) != kSupportedVersions.end();
}

// Advertises only the tools capability, as an empty object.
ojson capabilities() {
  ojson caps = ojson::object();
  caps["tools"] = ojson::object();
  return caps;
}

ojson identity() {
  ojson info = ojson::object();
  info["name"] = "pellucora";
  info["title"] = "Pellucora";
  info["version"] = "0.1.0";
  info["description"] = "Offline file converter and editor";
  return info;
}

ojson supported_list() {
  ojson list = ojson::array();
  for (auto v : kSupportedVersions) list.push_back(std::string(v));
  return list;
}

/// The reserved metadata of a request, as the checks see it.
struct Meta {
  // Malformed is kept apart from Absent because only a present version is checked against the
  // supported list. When the entries are required, both states count as missing.
  enum class State { Absent, Malformed, Present };
  State version_state = State::Absent;
  std::string version;
  State caps_state = State::Absent;
};

// A non-object params or _meta leaves both entries Absent. A version that is not a string, or
// capabilities that are not an object, is Malformed.
Meta read_meta(const json& params) {
  Meta meta;
  if (!params.is_object()) return meta;
  auto m = params.find("_meta");
  if (m == params.end() || !m->is_object()) return meta;
  if (auto v = m->find(std::string(kMetaProtocolVersion)); v != m->end()) {
    if (v->is_string()) {
      meta.version_state = Meta::State::Present;
      meta.version = v->get<std::string>();
    } else {
      meta.version_state = Meta::State::Malformed;
    }
  }
  if (auto c = m->find(std::string(kMetaClientCapabilities)); c != m->end())
    meta.caps_state = c->is_object() ? Meta::State::Present : Meta::State::Malformed;
  return meta;
}

/// The metadata checks made before a request is dispatched; an error line, or
/// nothing when the request may go on. `required`: both entries must be given.
std::optional<std::string> check_meta(const ojson& id, const Meta& meta, bool required) {
  // When required, every missing or malformed name is joined into one message; a _meta holding
  // only a numeric version lists both fields.
  if (required) {
    std::vector<std::string_view> missing;
    if (meta.version_state != Meta::State::Present) missing.push_back(kMetaProtocolVersion);
    if (meta.caps_state != Meta::State::Present) missing.push_back(kMetaClientCapabilities);
    if (!missing.empty()) {
      std::string names;
      for (auto n : missing) {
        if (!names.empty()) names += ", ";
        names += n;
      }
      return error_line(id, kInvalidParams,
                        "request _meta is missing or has malformed required fields: " + names);
    }
  }
  // This check does not depend on `required`. A present but unknown version is refused with
  // kUnsupportedVersion and the supported list, while an absent or malformed version passes
  // whenever it is not required.
  if (meta.version_state == Meta::State::Present && !is_supported(meta.version)) {
    ojson data = ojson::object();
    data["requested"] = pellucora_platform::echo_value(meta.version);
    data["supported"] = supported_list();
    return error_line(id, kUnsupportedVersion, "Unsupported protocol version", data);
  }
  return std::nullopt;
}

// Unlike server_info, this lists every supported version instead of one agreed version.
ojson discover_result() {
  ojson result = ojson::object();
  result["supportedVersions"] = supported_list();
  result["capabilities"] = capabilities();
  result["serverInfo"] = identity();
  result["instructions"] = std::string(kInstructions);
  return result;
}

// Gives compact output without forcing ASCII escapes. Invalid UTF-8 in strings is replaced rather
// than thrown on, so writing an answer cannot fail on bad text taken from a request.
std::string dump(const ojson& value) {
  return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace

// Never agrees on kServerProtocolVersion. A supported request older than it is echoed; otherwise
// the newest supported version below it is chosen. So asking for the newest revision, for one not
// in the list, or for nothing gives the second-newest.
std::string negotiate_version(std::string_view requested) {
  // Byte order: std::string_view compares bytes, a prefix counting as smaller.
  if (requested < kServerProtocolVersion && is_supported(requested)) return std::string(requested);
  std::string_view best;
  for (auto v : kSupportedVersions)
    if (v < kServerProtocolVersion && v > best) best = v;
  return std::string(best);
}

ojson server_info(std::string_view version) {
  ojson info = ojson::object();
  info["protocolVersion"] = std::string(version);
  info["capabilities"] = capabilities();
  info["serverInfo"] = identity();
  info["instructions"] = std::string(kInstructions);
  return info;
}

// Rebuilds the value recursively. Keys are visited in the sorted json's order and inserted into
// ordered_json in that order, so the result keeps sorted keys. Discarded values become null.
ojson to_ordered(const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      ojson out = ojson::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = to_ordered(it.value());
      return out;
    }
    case json::value_t::array: {
      ojson out = ojson::array();
      for (const auto& item : value) out.push_back(to_ordered(item));
      return out;
    }
    case json::value_t::string: return value.get_ref<const std::string&>();
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::number_integer: return value.get<std::int64_t>();
    case json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case json::value_t::number_float: return value.get<double>();
    case json::value_t::binary: return ojson::binary(value.get_binary());
    case json::value_t::null:
    case json::value_t::discarded: return nullptr;
  }
  return nullptr;
}

namespace {
// Wraps a text in the one-item content array that tool results carry.
ojson text_content(std::string text) {
  ojson item = ojson::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  ojson content = ojson::array();
  content.push_back(std::move(item));
  return content;
}
}  // namespace

// A success carries the answer twice: as compact JSON text in content and as structuredContent. A
// failure carries only the message text, with isError true.
ojson tool_result(const CallOutcome& outcome) {
  ojson result = ojson::object();
  if (outcome) {
    result["content"] = text_content(pellucora_core::json_compact(*outcome));
    result["structuredContent"] = to_ordered(*outcome);
    result["isError"] = false;
  } else {
    result["content"] = text_content(outcome.error());
    result["isError"] = true;
  }
  return result;
}

ojson tool_result_lost(std::string_view description) {
  ojson result = ojson::object();
  result["content"] = text_content("Pellucora failed: " + std::string(description));
  result["isError"] = true;
  return result;
}

// Members are set in protocol order (jsonrpc, id, result), and ordered_json keeps that order in
// the output.
std::string answer_line(const ojson& id, const ojson& result) {
  ojson msg = ojson::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["result"] = result;
  return dump(msg);
}

std::string progress_line(const ojson& token, double progress, std::optional<double> total) {
  ojson params = ojson::object();
  params["progressToken"] = token;
  params["progress"] = progress;
  if (total) params["total"] = *total;
  ojson msg = ojson::object();
  msg["jsonrpc"] = "2.0";
  msg["method"] = "notifications/progress";
  msg["params"] = std::move(params);
  return dump(msg);
}

std::string error_line(const ojson& id, int code, std::string_view message, const ojson& data) {
  ojson error = ojson::object();
  error["code"] = code;
  error["message"] = std::string(message);
  if (!data.is_null()) error["data"] = data;
  ojson msg = ojson::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["error"] = std::move(error);
  return dump(msg);
}

Session::Session(bool open_editor, ToolListFn tools) : open_editor_(open_editor), tools_(tools) {}

Session::Step Session::on_line(std::string_view line) {
  Step step;
  // The reader itself is iterative, but values are copied and written
  // recursively later: anything nested deeper than the bound is dropped while
  // reading, and a request that held such a value is refused for itself.
  bool too_deep = false;
  json msg = json::parse(
      line,
      [&too_deep](int depth, json::parse_event_t event, json&) {
        // Depth is judged when an object or array opens. Returning false drops that value and
        // everything inside it, while parsing of the rest goes on.
        if (depth > kMaxNesting &&
            (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)) {
          too_deep = true;
          return false;
        }
        return true;
      },
      /*allow_exceptions=*/false);
  // A parse failure is answered with a null id, since none could be read.
  if (msg.is_discarded()) {
    step.lines.push_back(error_line(nullptr, kParseError, "Parse error"));
    return step;
  }
  // A response is an object with an id and a result or error but no string method.
  const bool versioned = msg.is_object() && msg.value("jsonrpc", json()) == "2.0";
  auto id_it = msg.is_object() ? msg.find("id") : msg.end();
  const bool has_id = msg.is_object() && id_it != msg.end();
  const bool id_ok = has_id && (id_it->is_string() || id_it->is_number_integer());
  auto method_it = msg.is_object() ? msg.find("method") : msg.end();
  const bool has_method = msg.is_object() && method_it != msg.end() && method_it->is_string();
  const bool is_response =
      msg.is_object() && !has_method && has_id && (msg.contains("result") || msg.contains("error"));

  // Invalid Request covers a missing or wrong jsonrpc, a message that is neither request,
  // notification nor response, and a request whose id is neither string nor integer. The id is
  // echoed only when it is a string or integer; otherwise the answer's id is null.
  if (!versioned || (!has_method && !is_response) || (has_method && has_id && !id_ok)) {
    step.lines.push_back(error_line(id_ok ? to_ordered(*id_it) : ojson(nullptr), kInvalidRequest, "Invalid Request"));
    return step;
  }
  if (!has_method || !has_id) {
    // A notification or a response: nothing to answer. Before `initialize`
    // the protocol allows neither, so the handshake fails.
    if (!initialized_) {
      step.failure = "expect initialized request, but received: " +
                     pellucora_platform::echo_value(pellucora_core::json_compact(msg));
      return step;
    }
    // The app gave up on a call (the SDK's AbortSignal): its run is stopped.
    if (has_method && method_it->get_ref<const std::string&>() == "notifications/cancelled") {
      // A requestId is taken only when it is a string or integer, the same kinds accepted as
      // request ids; otherwise the notification changes nothing.
      if (auto params = msg.find("params"); params != msg.end() && params->is_object())
        if (auto id = params->find("requestId"); id != params->end() && (id->is_string() || id->is_number_integer()))
          step.cancel = to_ordered(*id);
    }
    return step;
  }
  // The depth refusal comes after the notification branch, so an over-deep notification is dropped
  // silently, while an over-deep request gets an error with its own id.
  if (too_deep) {
    step.lines.push_back(error_line(to_ordered(*id_it), kInvalidRequest,
                                    fmt::format("the request nests more than {} levels deep", kMaxNesting)));
    return step;
  }
  // Taken out rather than copied: a request may be tens of megabytes.
  json params = json::object();
  if (auto p = msg.find("params"); p != msg.end()) params = std::move(*p);
  // An explicit null params is treated like absent params; any other non-object is refused in
  // on_request.
  if (params.is_null()) params = json::object();
  return on_request(to_ordered(*id_it), method_it->get<std::string>(), params);
}

// Before initialization, initialize always passes and ping is answered without metadata. Every
// other request needs both metadata entries and a supported version. server/discover is then
// answered without starting the session, and any other request starts it and is served.
Session::Step Session::on_request(const ojson& id, const std::string& method, json& params) {
  Step step;
  if (!params.is_object()) {
    step.lines.push_back(error_line(id, kInvalidParams, "params must be an object"));
    return step;
  }
  if (method == "initialize") return dispatch(id, method, params);
  const Meta meta = read_meta(params);
  if (!initialized_) {
    if (method == "ping") {
      step.lines.push_back(answer_line(id, ojson::object()));
      return step;
    }
    if (auto err = check_meta(id, meta, /*required=*/true)) {
      step.lines.push_back(*err);
      return step;
    }
    if (method == "server/discover") {
      step.lines.push_back(answer_line(id, discover_result()));
      return step;
    }
    // A request carrying a supported revision in its metadata needs no
    // `initialize`: serving begins with it.
    initialized_ = true;
    return dispatch(id, method, params);
  }
  // After initialization, metadata is mandatory only for server/discover and for requests that
  // state the newest revision. A ping stating the newest revision gets kMethodNotFound.
  const bool required =
      method == "server/discover" ||
      (meta.version_state == Meta::State::Present && meta.version == kServerProtocolVersion);
  if (auto err = check_meta(id, meta, required)) {
    step.lines.push_back(*err);
    return step;
  }
  if (method == "ping" && meta.version_state == Meta::State::Present &&
      meta.version == kServerProtocolVersion) {
    step.lines.push_back(error_line(id, kMethodNotFound, "ping"));
    return step;
  }
  return dispatch(id, method, params);
}

Session::Step Session::dispatch(const ojson& id, const std::string& method, json& params) {
  Step step;
  auto answer = [&](ojson result) { step.lines.push_back(answer_line(id, result)); };
  auto empty_list = [&](const char* key) {
    ojson result = ojson::object();
    result[key] = ojson::array();
    answer(std::move(result));
  };
  // A missing or non-string protocolVersion negotiates from an empty request, which gives the
  // newest version below the server's. initialized_ is set after answering, and a repeated
  // initialize is answered again.
  if (method == "initialize") {
    std::string requested;
    if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string())
      requested = v->get<std::string>();
    answer(server_info(negotiate_version(requested)));
    initialized_ = true;
  } else if (method == "ping") {
    answer(ojson::object());
  } else if (method == "server/discover") {
    answer(discover_result());
  } else if (method == "tools/list") {
    if (tools_result_.empty()) {
      ojson result = ojson::object();
      result["tools"] = tools_(open_editor_);
      tools_result_ = dump(result);
    }
    // The same bytes answer_line would give, without rebuilding the list.
    step.lines.push_back(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", dump(id), tools_result_));
  } else if (method == "tools/call") {
    // A missing or non-string name leaves it empty; absent or null arguments stay an empty object,
    // and present ones are moved out of params. The Step holds no answer line for this call.
    PendingCall call{id, {}, json::object()};
    if (auto n = params.find("name"); n != params.end() && n->is_string()) call.name = n->get<std::string>();
    if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) call.arguments = std::move(*a);
    // An app that asks for progress keeps a long call alive with it (its
    // request time-out starts again at each notification).
    if (auto m = params.find("_meta"); m != params.end() && m->is_object())
      if (auto t = m->find("progressToken"); t != m->end() && (t->is_string() || t->is_number_integer()))
        call.progress_token = to_ordered(*t);
    step.call = std::move(call);
  } else if (method == "completion/complete") {
    ojson completion = ojson::object();
    completion["values"] = ojson::array();
    ojson result = ojson::object();
    result["completion"] = std::move(completion);
    answer(std::move(result));
  } else if (method == "prompts/list") {
    empty_list("prompts");
  } else if (method == "resources/list") {
    empty_list("resources");
  } else if (method == "resources/templates/list") {
    empty_list("resourceTemplates");
  } else {
    // The name as sent, cut when it is long: the answer is no echo of a hostile request.
    step.lines.push_back(error_line(id, kMethodNotFound, pellucora_platform::echo_value(method)));
  }
  return step;
}

}  // namespace pellucora_cli::mcp
