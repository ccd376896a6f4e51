#pragma once
// The MCP protocol as the server speaks it, apart from any I/O: each input
// line goes into a `Session`, which says what to write back, which tool call
// to run off the protocol thread, and whether the initialization failed.
// Kept free of threads and streams so every answer can be tested directly.
#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellucora_cli::mcp {

/// Protocol messages keep their members in the order the protocol's own
/// records declare them; answers that are JSON values are sorted `json`.
using ojson = nlohmann::ordered_json;

/// The newest revision the server knows; `initialize` never agrees on it.
inline constexpr std::string_view kServerProtocolVersion = "2026-07-28";
/// Every revision the server speaks, oldest first.
inline constexpr std::array<std::string_view, 5> kSupportedVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};

/// Names of the request metadata entries that the protocol reserves.
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";

/// How deep a message may nest: `--params` files may hold 64 levels below their
/// top object, and a tool's arguments sit two levels down in a request.
inline constexpr int kMaxNesting = 64 + 2;

/// JSON-RPC error codes used by the server.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kUnsupportedVersion = -32022;

/// The version `initialize` answers with for the one the client asked for.
std::string negotiate_version(std::string_view requested);

/// The server's identity, capabilities and instructions, with `version` as
/// the protocol version.
ojson server_info(std::string_view version = kServerProtocolVersion);

/// What a tool call ends with: the tool's JSON answer, or a message saying
/// why it did not do what was asked.
using CallOutcome = std::expected<nlohmann::json, std::string>;

/// Reports how far a call is: `progress` of `total`. Empty when the app asked
/// for no progress.
using CallProgress = std::function<void(double progress, double total)>;

/// The `tools/call` result for an outcome (none: the worker ended without
/// one, `lost` says how).
ojson tool_result(const CallOutcome& outcome);
ojson tool_result_lost(std::string_view description);

/// Converts a sorted JSON value into the protocol's ordered form, keeping the
/// sorted member order.
ojson to_ordered(const nlohmann::json& value);

/// One `tools/call` that the runtime must run on a worker thread; its answer
/// goes out as `answer_line(id, tool_result(...))` once the work has ended.
struct PendingCall {
  ojson id;
  std::string name;
  nlohmann::json arguments;
  /// The request's `_meta.progressToken`: the call's progress goes out as
  /// `progress_line`s under it.
  std::optional<ojson> progress_token;
};

/// A `notifications/progress` line: `progress` of `total` done for the request
/// that gave `token`; without `total` while it is not known.
std::string progress_line(const ojson& token, double progress, std::optional<double> total);

/// A success line with `result` for the request `id`.
std::string answer_line(const ojson& id, const ojson& result);
/// An error line; `data` is left out when null.
std::string error_line(const ojson& id, int code, std::string_view message, const ojson& data = nullptr);

class Session {
 public:
  /// `tools(open_editor)` gives the `tools` array of `tools/list`.
  using ToolListFn = ojson (*)(bool open_editor);

  Session(bool open_editor, ToolListFn tools);

  struct Step {
    std::vector<std::string> lines;      ///< answers to write now, in order
    std::optional<PendingCall> call;     ///< a tool call to start
    std::optional<ojson> cancel;         ///< the id of a call the app gave up (`notifications/cancelled`)
    std::optional<std::string> failure;  ///< the initialization failed: this is why
  };

  /// Handles one input line (without its newline).
  Step on_line(std::string_view line);

  /// Whether the initialization is complete (answers may flow freely).
  bool initialized() const { return initialized_; }
  bool open_editor() const { return open_editor_; }

 private:
  Step on_request(const ojson& id, const std::string& method, nlohmann::json& params);
  Step dispatch(const ojson& id, const std::string& method, nlohmann::json& params);

  bool open_editor_;
  ToolListFn tools_;
  // The tool list never changes while the server runs; its result text is
  // made on the first `tools/list` and reused after that.
  std::string tools_result_;
  bool initialized_ = false;
};

}  // namespace pellucora_cli::mcp
