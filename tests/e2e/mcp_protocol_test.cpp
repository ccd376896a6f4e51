// Raw line-delimited JSON-RPC against the built program's `mcp` command:
// the handshake, the exit status of each way of ending, the failure line in
// the log file, and a standard output that carries protocol lines only.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellucora/testing/support.hpp"

// The process's own environment, read by the constructor because posix_spawn takes an explicit
// variable list instead of inheriting one.
extern char** environ;

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pellucora_testing::TempDir;

/// `pellucora-cli mcp` as a child with its three standard streams piped.
class McpChild {
 public:
  /// `env`: variables to set (an empty value removes the variable).
  McpChild(std::vector<std::string> args, const std::map<std::string, std::string>& env) {
    // Close-on-exec keeps every pipe end out of the program except the three that dup2 places on
    // 0, 1 and 2, because dup2 clears the flag on the copy. Without it the child would also hold
    // the write end of its own standard input, and closing `in_` here would never give it end of
    // input.
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    // These actions run in the child before the program starts: the read end of one pipe becomes
    // standard input and the write ends of the other two become standard output and standard
    // error.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The child's environment is the parent's, minus every variable named in `env`, plus each
    // named one that has a value. So {"HOME", ""} drops HOME entirely, and {"PATH", "/x"} replaces
    // PATH.
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // The key is the text before the first '='; an entry without '=' is compared whole.
      if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env)
      if (!v.empty()) envs.push_back(k + "=" + v);
    // argv[0] is the program path, followed by the caller's arguments.
    args.insert(args.begin(), PELLUCORA_CLI);
    // These pointer arrays point into `args` and `envs`, so both vectors must outlive the spawn
    // call; they do, since all of them live until the constructor ends.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    // EXPECT, not ASSERT: a failed pipe or spawn is recorded as a failure while construction
    // carries on.
    EXPECT_EQ(::posix_spawn(&pid_, PELLUCORA_CLI, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps the other ends. Because the child's ends were closed just above, reading
    // standard output sees end of file once the child exits, and closing `in_` is the child's end
    // of input.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  // Closing input first lets a server that is still reading end normally. A child that wait()
  // never reaped is then killed and reaped, so no test leaves a running process behind.
  ~McpChild() {
    close_input();
    // `status_` is set only by wait(), so a child that was already reaped is never signalled,
    // since its pid may by then belong to another process.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // `out_` is already -1 after close_connection().
    if (out_ >= 0) ::close(out_);
    ::close(err_);
  }

  // Every message is one line ending in a newline, as the line-delimited protocol needs. A short
  // or failed write fails the test; the ASSERT returns only from this function.
  void send(const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(::write(in_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // dump() with no indent writes no newlines, so one message always stays one line.
  void send(const json& msg) { send(msg.dump()); }
  // Both std::string and json can be built from a const char*, so without this overload a string
  // literal would be an ambiguous call.
  void send(const char* line) { send(std::string(line)); }
  // Safe to call again: the second call finds -1 and does nothing.
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Signals only the child's pid, not a process group.
  void signal(int sig) { ::kill(pid_, sig); }
  /// As a client that ends the session: both pipes closed.
  void close_connection() {
    // Closing standard output as well means the server's next write to it fails. wait() then skips
    // reading that stream because `out_` is -1.
    close_input();
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  /// The next line of standard output, parsed; null when none came in time.
  json next(std::chrono::milliseconds timeout = 2min) {
    // A line already in the buffer is served first, since one read may bring several lines;
    // otherwise the method reads more until the deadline. Each line it returns is also recorded in
    // `lines_`. When the stream ends or times out it returns null, and any partial line stays in
    // `out_buf_`.
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        lines_.push_back(line);
        // Parsing with exceptions off turns a non-JSON line into a discarded value, which is not
        // an object; callers test with is_object().
        return json::parse(line, nullptr, false);
      }
      // fill() fails on timeout, end of file or a read error, and all three end the wait with
      // null.
      if (!fill(out_, out_buf_, deadline)) return nullptr;
    }
  }

  /// Waits for the exit; reads what is left of both outputs.
  int wait() {
    // Both streams are drained to end of file before waitpid. A server blocked writing into a full
    // pipe would otherwise never exit. One two-minute deadline covers both streams.
    auto deadline = Clock::now() + 2min;
    // Skipped after close_connection(), when standard output is no longer ours to read.
    while (out_ >= 0 && fill(out_, out_buf_, deadline)) {
    }
    while (fill(err_, err_buf_, deadline)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Uses the shell's convention: an exit code as it stands, or 128 plus the signal number, so a
    // SIGKILL gives 137. Setting `status_` also tells the destructor the child is reaped.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::size_t nl;
    // Whole lines that next() never consumed are moved into `lines_`, so lines() holds all of
    // standard output; text after the last newline stays in rest().
    while ((nl = out_buf_.find('\n')) != std::string::npos) {
      lines_.push_back(out_buf_.substr(0, nl));
      out_buf_.erase(0, nl + 1);
    }
    return *status_;
  }

  const std::string& err() const { return err_buf_; }
  pid_t pid() const { return pid_; }
  /// Every line standard output carried so far, and what followed the last newline.
  const std::vector<std::string>& lines() const { return lines_; }
  // A non-empty rest means the output ended without a newline.
  const std::string& rest() const { return out_buf_; }

 private:
  // One poll and at most one read of up to 64 KiB per call. The remaining time is recomputed from
  // the shared deadline on each call, so repeated calls never wait past it.
  static bool fill(int fd, std::string& buf, Clock::time_point deadline) {
    // With the deadline 1500 ms ahead, poll waits up to 1500 ms; at or past it, nothing is read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // 0 is a timeout and -1 an error, including an interrupted poll; both count as nothing more to
    // read.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  // -1 marks no child or a closed descriptor.
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
  std::vector<std::string> lines_;
  // Empty until wait() has reaped the child.
  std::optional<int> status_;
};

// Null params leave out the "params" member, so a plain request carries only jsonrpc, id and
// method.
json request(int id, const std::string& method, json params = nullptr) {
  json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) msg["params"] = params;
  return msg;
}

// The handshake request always uses id 0, with empty client capabilities.
json initialize(const std::string& version) {
  return request(0, "initialize",
                 {{"protocolVersion", version},
                  {"capabilities", json::object()},
                  {"clientInfo", {{"name", "raw-test"}, {"version", "1.0"}}}});
}

// The two _meta keys that, as the tests below show, let a request be served without a prior
// initialize.
const std::string kMetaV = "io.modelcontextprotocol/protocolVersion";
const std::string kMetaC = "io.modelcontextprotocol/clientCapabilities";

/// Checks that every line is one JSON-RPC 2.0 answer with an id and exactly
/// one of `result` and `error`.
void expect_only_protocol_lines(const McpChild& child) {
  // Checks run in this order: no text left after the last newline, then for each line a JSON
  // object with jsonrpc "2.0" and an id, so standard output holds no notifications or log text.
  // EXPECT_NE on the two booleans requires exactly one of result and error.
  EXPECT_EQ(child.rest(), "") << "output not ended by a newline";
  for (const auto& line : child.lines()) {
    json msg = json::parse(line, nullptr, false);
    // ASSERT stops the whole check at the first non-object line, because indexing it would be
    // meaningless.
    ASSERT_TRUE(msg.is_object()) << line;
    EXPECT_EQ(msg["jsonrpc"], "2.0") << line;
    EXPECT_TRUE(msg.contains("id")) << line;
    EXPECT_NE(msg.contains("result"), msg.contains("error")) << line;
  }
}

// Each test gets a fresh `data_` folder. env() sends LOCALAPPDATA and APPDATA into it, so
// log_path() must match where the program puts its log under that local folder.
class McpProtocolE2e : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"LOCALAPPDATA", (data_ / "local").string()}, {"APPDATA", (data_ / "roaming").string()}};
  }
  std::filesystem::path log_path() const { return data_ / "local" / "pellucora" / "pellucora.log"; }
  TempDir data_;
};

// A supported version is agreed as asked. Any other string, whether a newer or an older version or
// not a version at all, gets the same fallback version.
TEST_F(McpProtocolE2e, NegotiatesEachVersionAndEndsWithZeroAtEndOfInput) {
  struct Case {
    const char* asked;
    const char* agreed;
  } cases[] = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
               {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"2024-10-07", "2025-11-25"},
               {"banana", "2025-11-25"}};
  for (const auto& c : cases) {
    // A fresh child for each case, so every handshake starts from nothing; the log check after the
    // loop covers all seven runs, since they share `data_`.
    McpChild child({"mcp"}, env());
    child.send(initialize(c.asked));
    json a = child.next();
    EXPECT_EQ(a["id"], 0);
    EXPECT_EQ(a["result"]["protocolVersion"], c.agreed) << c.asked;
    EXPECT_EQ(a["result"]["capabilities"], json({{"tools", json::object()}}));
    EXPECT_EQ(a["result"]["serverInfo"],
              json({{"name", "pellucora"}, {"title", "Pellucora"}, {"version", "0.1.0"},
                    {"description", "Offline file converter and editor"}}));
    // Closing input after the handshake is the normal end: exit 0, nothing on standard error.
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.err(), "");
    expect_only_protocol_lines(child);
  }
  EXPECT_FALSE(std::filesystem::exists(log_path())) << "a normal end logs nothing";
}

// The text is checked because nlohmann::json keeps object members in a sorted std::map, so order
// can only be seen on the raw line.
TEST_F(McpProtocolE2e, ServerInfoMembersKeepTheirOrder) {
  McpChild child({"mcp"}, env());
  child.send(initialize("2025-06-18"));
  child.next();
  // The initialize answer is the first line that next() recorded.
  const std::string& line = child.lines().at(0);
  EXPECT_NE(line.find(R"("serverInfo":{"name":"pellucora","title":"Pellucora","version":"0.1.0","description":)"),
            std::string::npos)
      << line;
  // A match at position 0 proves the line starts with these members, in this order.
  EXPECT_EQ(line.find(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":)"), 0u) << line;
}

// --open-editor adds the open_editor tool, which the check of request 12 expects last in the list.
TEST_F(McpProtocolE2e, TranscriptBeforeAndAfterInitialize) {
  McpChild child({"mcp", "--open-editor"}, env());
  // Before initialize: ping works, other requests need their metadata.
  child.send(request(1, "ping"));
  // ping needs neither a handshake nor metadata.
  EXPECT_EQ(child.next(), json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", json::object()}}));
  // With no _meta at all, the error names both required keys, version first.
  child.send(request(2, "tools/list"));
  json a = child.next();
  EXPECT_EQ(a["error"]["code"], -32602);
  EXPECT_EQ(a["error"]["message"],
            "request _meta is missing or has malformed required fields: " + kMetaV + ", " + kMetaC);
  // Metadata with an unknown version gets its own error code, not the missing-fields one.
  child.send(request(3, "tools/list", {{"_meta", {{kMetaV, "2001-01-01"}, {kMetaC, json::object()}}}}));
  a = child.next();
  EXPECT_EQ(a["error"]["code"], -32022);
  EXPECT_EQ(a["error"]["message"], "Unsupported protocol version");
  // server/discover lists one more version than initialize will agree to, and it accepts that
  // version in _meta.
  child.send(request(4, "server/discover", {{"_meta", {{kMetaV, "2026-07-28"}, {kMetaC, json::object()}}}}));
  a = child.next();
  EXPECT_EQ(a["result"]["supportedVersions"],
            json::array({"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}));
  EXPECT_EQ(a["result"]["serverInfo"]["name"], "pellucora");

  // After the handshake, requests are served without _meta.
  child.send(initialize("2025-06-18"));
  EXPECT_EQ(child.next()["result"]["protocolVersion"], "2025-06-18");
  child.send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  child.send(request(5, "ping"));
  EXPECT_EQ(child.next(), json({{"jsonrpc", "2.0"}, {"id", 5}, {"result", json::object()}}));
  // A ping that carries _meta with that discover-only version is answered as an unknown method,
  // with the method name as its message.
  child.send(request(6, "ping", {{"_meta", {{kMetaV, "2026-07-28"}, {kMetaC, json::object()}}}}));
  EXPECT_EQ(child.next()["error"], json({{"code", -32601}, {"message", "ping"}}));
  // When only the version key is present, the message names just the missing capabilities key.
  child.send(request(7, "tools/list", {{"_meta", {{kMetaV, "2026-07-28"}}}}));
  EXPECT_EQ(child.next()["error"]["message"], "request _meta is missing or has malformed required fields: " + kMetaC);
  // Unknown methods answer -32601 with their own name; prompts/list and completion/complete answer
  // empty results.
  child.send(request(8, "prompts/get", {{"name", "x"}}));
  EXPECT_EQ(child.next()["error"], json({{"code", -32601}, {"message", "prompts/get"}}));
  child.send(request(9, "frobnicate/now"));
  EXPECT_EQ(child.next()["error"], json({{"code", -32601}, {"message", "frobnicate/now"}}));
  child.send(request(10, "prompts/list"));
  EXPECT_EQ(child.next()["result"], json({{"prompts", json::array()}}));
  child.send(request(11, "completion/complete"));
  EXPECT_EQ(child.next()["result"], json({{"completion", {{"values", json::array()}}}}));
  // A cursor is accepted, but the whole list comes in one page with no nextCursor.
  child.send(request(12, "tools/list", {{"cursor", "next"}}));
  a = child.next();
  EXPECT_FALSE(a["result"].contains("nextCursor"));
  EXPECT_EQ(a["result"]["tools"].back()["name"], "open_editor");
  // Tool names are case-sensitive. An unknown tool is a tool result with isError, not a JSON-RPC
  // error.
  child.send(request(13, "tools/call", {{"name", "Convert"}}));
  a = child.next();
  EXPECT_EQ(a["result"]["isError"], true);
  EXPECT_EQ(a["result"]["content"][0]["text"], "no tool `Convert`");
  // A line that is not JSON gets a parse error (-32700), and the server goes on to the normal end
  // below.
  child.send("this is not json");
  EXPECT_EQ(child.next()["error"]["code"], -32700);
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
  expect_only_protocol_lines(child);
}

TEST_F(McpProtocolE2e, InputClosedBeforeInitializeFailsWithLogLine) {
  McpChild child({"mcp"}, env());
  child.close_input();
  EXPECT_EQ(child.wait(), 1);
  // The same reason appears on standard error with the program's prefix and in the log with the
  // command's prefix.
  EXPECT_EQ(child.err(), "pellucora-cli mcp: handshake failed: connection closed: initialize request\n");
  // regex_match must cover the whole file, so the log holds exactly one line: a bracketed number
  // with three decimals, then the problem.
  std::string log = pellucora_testing::read_file(log_path());
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(\[\d+\.\d{3}\] problem: mcp: handshake failed: connection closed: initialize request\n)")))
      << log;
  // A failed handshake writes nothing to standard output.
  EXPECT_TRUE(child.lines().empty());
}

// A ping before the handshake is fine, but an initialized notification before initialize ends the
// server by itself with exit 1.
TEST_F(McpProtocolE2e, NotificationBeforeInitializeFailsWithLogLine) {
  McpChild child({"mcp"}, env());
  child.send(request(1, "ping"));
  EXPECT_EQ(child.next()["id"], 1);
  child.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // Standard input stays open: the server ends by itself.
  EXPECT_EQ(child.wait(), 1);
  // The reason quotes the received line exactly as it was sent.
  const std::string reason =
      R"(handshake failed: expect initialized request, but received: {"jsonrpc":"2.0","method":"notifications/initialized"})";
  EXPECT_EQ(child.err(), "pellucora-cli mcp: " + reason + "\n");
  std::string log = pellucora_testing::read_file(log_path());
  // find rather than a full match, because the timestamp before "]" varies.
  EXPECT_NE(log.find("] problem: mcp: " + reason + "\n"), std::string::npos) << log;
}

// Empty values remove these variables in the child, so the program can derive no local data
// folder; APPDATA alone stays set.
TEST_F(McpProtocolE2e, WithoutLocalDataFolderOnlyStandardErrorGetsTheLine) {
  // No local data folder at all: neither LOCALAPPDATA nor its XDG stand-ins.
  auto vars = env();
  // Clearing HOME too leaves no folder to build a fallback from.
  vars["LOCALAPPDATA"] = "";
  vars["XDG_DATA_HOME"] = "";
  vars["HOME"] = "";
  McpChild child({"mcp"}, vars);
  child.close_input();
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.err(), "pellucora-cli mcp: handshake failed: connection closed: initialize request\n");
  // Nothing was created under the folder LOCALAPPDATA pointed to before.
  EXPECT_FALSE(std::filesystem::exists(data_ / "local"));
}

// A request that carries both _meta keys is served before any handshake, and closing input
// afterwards is a normal end.
TEST_F(McpProtocolE2e, RequestWithMetadataServesWithoutInitialize) {
  McpChild child({"mcp"}, env());
  child.send(request(1, "tools/list", {{"_meta", {{kMetaV, "2025-11-25"}, {kMetaC, json::object()}}}}));
  json a = child.next();
  EXPECT_TRUE(a["result"]["tools"].is_array());
  // list_operations comes first in the tool list.
  EXPECT_EQ(a["result"]["tools"][0]["name"], "list_operations");
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
}

// Wraps a tools/call request with a tool name and its arguments.
json call(int id, const std::string& name, json arguments) {
  return request(id, "tools/call", {{"name", name}, {"arguments", std::move(arguments)}});
}

/// A generated clip that FFmpeg needs a noticeable moment to convert.
std::filesystem::path make_clip(const std::filesystem::path& folder, const std::string& name) {
  // A two-second test pattern at 10 frames a second and 160x120; FFmpeg picks the format from the
  // file name's extension. The check is EXPECT, so the caller gets the path even when FFmpeg
  // fails.
  auto clip = folder / name;
  EXPECT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                          "testsrc=size=160x120:rate=10:duration=2", "-pix_fmt", "yuv420p",
                                          clip.string()}),
            0);
  return clip;
}

// Two conversions and a ping are sent back to back. The ping's answer arriving first shows the
// calls run without holding up the reading of requests.
TEST_F(McpProtocolE2e, SlowCallsRunTogetherAndPingIsAnsweredMeanwhile) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  auto a = make_clip(data_.path(), "a.mp4");
  auto b = make_clip(data_.path(), "b.mp4");
  const auto out = data_ / "out";
  McpChild child({"mcp"}, env());
  child.send(initialize("2025-11-25"));
  child.next();
  child.send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  child.send(call(1, "convert", {{"files", {a.string()}}, {"to", "gif"}, {"output_dir", out.string()}}));
  child.send(call(2, "convert", {{"files", {b.string()}}, {"to", "gif"}, {"output_dir", out.string()}}));
  child.send(request(3, "ping"));
  // The ping is answered while both conversions still run.
  EXPECT_EQ(child.next()["id"], 3);
  // The two answers may come in either order, so their ids are gathered in a set.
  std::set<int> ids;
  for (int i = 0; i < 2; ++i) {
    json answer = child.next(60s);
    ASSERT_TRUE(answer.is_object()) << child.err();
    ids.insert(answer["id"].get<int>());
    const json& result = answer["result"];
    ASSERT_EQ(result["isError"], false) << result.dump();
    // Written only once the work has ended: the file is complete and in place.
    const std::string made = result["structuredContent"]["outputs"][0];
    EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()), result["structuredContent"]);
    EXPECT_GT(std::filesystem::file_size(made), 0u);
    EXPECT_EQ(pellucora_testing::read_file(made).substr(0, 6), "GIF89a");
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2}));
  // Only finished .gif files remain in the output folder, with no reserved or temporary names.
  for (const auto& entry : std::filesystem::directory_iterator(out))
    EXPECT_EQ(entry.path().extension(), ".gif") << "left behind: " << entry.path();
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
  expect_only_protocol_lines(child);
}

// A folder of stand-in programs on PATH: an FFmpeg that answers the probes as
// the shared fake does, and whose conversions write a little, note their pid
// and then never end (they are the program itself: `exec sleep`).
struct HangingFfmpeg {
  // `bin` gets a script named ffmpeg and an ffprobe link to the shared fake; `pidfile` is where
  // the script notes the pid of a conversion.
  explicit HangingFfmpeg(const std::filesystem::path& dir) : bin(dir / "bin"), pidfile(dir / "ffmpeg.pid") {
    const std::filesystem::path fakes = std::filesystem::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/fake-tools";
    std::filesystem::create_directories(bin);
    // Padding "$*" with spaces lets " -progress " match as a whole argument, even first or last.
    // The for loop leaves $last as the final argument, the output path. The pid is written to a
    // temporary file and moved into place, so a reader never sees half of it. exec keeps the same
    // pid for the sleep. Every other call goes to the shared fake.
    const std::string script =
        "#!/bin/sh\n"
        "case \" $* \" in *\" -progress \"*)\n"
        "  for last in \"$@\"; do :; done\n"
        "  echo partial > \"$last\"\n"
        "  echo $$ > '" + pidfile.string() + ".tmp' && mv '" + pidfile.string() + ".tmp' '" + pidfile.string() + "'\n"
        "  exec sleep 300;;\n"
        "esac\n"
        "exec '" + (fakes / "ffmpeg").string() + "' \"$@\"\n";
    pellucora_testing::write_file(bin / "ffmpeg", script);
    // owner_all sets read, write and run permission for the owner, which the script needs to
    // start.
    std::filesystem::permissions(bin / "ffmpeg", std::filesystem::perms::owner_all);
    // Probes go straight to the shared fake.
    std::filesystem::create_symlink(fakes / "ffprobe", bin / "ffprobe");
  }
  /// The conversion's pid once it runs; 0 when it never started.
  pid_t wait_for_run() const {
    // The file counts as ready only when it ends in the newline that echo writes. When
    // eventually() gives up, the text is empty and 0 comes back. stoi reads the digits and stops
    // at the newline.
    std::string text;
    pellucora_testing::eventually([&] {
      text = pellucora_testing::read_file(pidfile);
      return !text.empty() && text.back() == '\n';
    });
    return text.empty() ? 0 : std::stoi(text);
  }
  std::filesystem::path bin, pidfile;
};

// Alive and not a zombie waiting for its new parent to reap it.
bool alive(pid_t pid) {
  // /proc/<pid>/stat reads "pid (comm) state …", and comm may itself contain ')', so the last ')'
  // is used; the state letter sits two characters after it. For "1234 (sleep) S", ')' is at 11 and
  // the state 'S' at 13. A reaped process has no file, so the text is empty and the answer is
  // false.
  const std::string stat = pellucora_testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return !stat.empty() && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Gone well before the five minutes the stand-in tool would sleep, with room for a loaded machine.
bool gone_soon(pid_t pid) {
  return pellucora_testing::eventually([&] { return !alive(pid); }, std::chrono::minutes(1));
}

// The directory must exist: the iterator throws otherwise. The order of the names is not fixed.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Both SDKs end a session by closing the connection and, if the server lingers,
// sending SIGTERM: either way the running call is cancelled, its tool killed and
// its reserved and temporary files removed before the server exits.
TEST_F(McpProtocolE2e, ClosedConnectionOrSigtermCancelsTheRunningCall) {
  for (bool by_signal : {false, true}) {
    TempDir dir;
    HangingFfmpeg ffmpeg(dir.path());
    pellucora_testing::write_file(dir / "a.mov", "video");
    const auto out = dir / "out";
    auto vars = env();
    vars["PATH"] = ffmpeg.bin.string() + ":/usr/bin:/bin";
    McpChild child({"mcp"}, vars);
    child.send(initialize("2025-06-18"));
    child.next();
    child.send(request(1, "tools/call",
                       {{"name", "convert"},
                        {"arguments", {{"files", {(dir / "a.mov").string()}}, {"to", "mp4"}, {"output_dir", out.string()}}}}));
    const pid_t tool = ffmpeg.wait_for_run();
    ASSERT_GT(tool, 0) << child.err();
    EXPECT_FALSE(names_in(out).empty()) << "the reserved name and the partial output exist while it runs";
    // `stop` marks when the end was asked for: the server must exit within a minute, not after the
    // tool's sleep.
    const auto stop = Clock::now();
    if (by_signal) {
      child.signal(SIGTERM);
    } else {
      child.close_connection();
    }
    // wait() drains whatever is still open and reaps the server; a clean exit is expected in both
    // ways of ending.
    EXPECT_EQ(child.wait(), 0) << by_signal;
    EXPECT_LT(Clock::now() - stop, 1min) << "the server waited for its tool";
    EXPECT_TRUE(gone_soon(tool)) << "the call's FFmpeg outlived the server";
    // Nothing of the call is left, and the folder it made for its results went with it.
    EXPECT_FALSE(std::filesystem::exists(out)) << by_signal;
    if (!by_signal) continue;  // nobody reads the answer of a closed connection
    // After SIGTERM standard output is still read: the initialize answer and the cancelled call's
    // error result.
    ASSERT_EQ(child.lines().size(), 2u);
    json answer = json::parse(child.lines()[1]);
    EXPECT_EQ(answer["id"], 1);
    EXPECT_EQ(answer["result"]["isError"], true) << answer.dump();
    expect_only_protocol_lines(child);
  }
}

// The inspect tool tells of a damaged or empty picture what the command line does.
TEST_F(McpProtocolE2e, InspectToolGivesADamagedPicturesError) {
  // Five bytes that are not a PNG, and an empty file; the answer lists them in the same order.
  const auto bad = data_ / "bad.png", empty = data_ / "empty.jpg";
  pellucora_testing::write_file(bad, "hello");
  pellucora_testing::write_file(empty, "");
  McpChild child({"mcp"}, env());
  child.send(initialize("2025-06-18"));
  child.next();
  child.send(call(1, "inspect", {{"files", {bad.string(), empty.string()}}}));
  json answer = child.next(60s);
  ASSERT_TRUE(answer.is_object()) << child.err();
  const json& files = answer["result"]["structuredContent"]["files"];
  ASSERT_EQ(files.size(), 2u) << answer.dump();
  // A damaged file has an error and no kind.
  EXPECT_EQ(files[0]["error"], "not an image this build can read (PNG: unexpected end of file)") << answer.dump();
  EXPECT_FALSE(files[0].contains("kind"));
  EXPECT_EQ(files[1]["error"], "the file is empty") << answer.dump();
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
}

// A 0.5–1.5 s cut of the two-second clip succeeds. A start at 3 s lies past its end and fails with
// the length given to three decimals.
TEST_F(McpProtocolE2e, VideoTrimToolMakesTheCutClip) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  auto clip = make_clip(data_.path(), "v.mp4");
  const auto out = data_ / "out";
  McpChild child({"mcp"}, env());
  child.send(initialize("2025-06-18"));
  child.next();
  child.send(call(1, "video_trim", {{"files", {clip.string()}}, {"from", 0.5}, {"to", 1.5}, {"output_dir", out.string()}}));
  child.send(call(2, "video_trim", {{"files", {clip.string()}}, {"from", 3}, {"output_dir", out.string()}}));
  std::map<int, json> answers;
  // Both calls were sent before either answer was read, so answers are stored by id.
  for (int i = 0; i < 2; ++i) {
    json a = child.next(60s);
    ASSERT_TRUE(a.is_object()) << child.err();
    answers[a["id"].get<int>()] = a["result"];
  }
  ASSERT_EQ(answers[1]["isError"], false) << answers[1].dump();
  EXPECT_EQ(answers[1]["structuredContent"]["outputs"], json::array({(out / "v (trimmed).mp4").string()}));
  EXPECT_GT(std::filesystem::file_size(out / "v (trimmed).mp4"), 0u);
  const std::string failure = answers[2].dump();
  EXPECT_NE(failure.find("3 s is outside the file (2.000 s long)"), std::string::npos) << failure;
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
  expect_only_protocol_lines(child);
}

// A call without an edit's main parameter is a tool error that names it,
// never a "successful" unchanged copy nor a fault of the picture.
TEST_F(McpProtocolE2e, EditsWithoutTheirMainParameterAnswerAToolErrorNamingIt) {
  // Every file holds one byte, "x". The answer must still name the missing parameter, not the
  // unreadable content.
  const auto dir = data_ / "files";
  std::filesystem::create_directories(dir);
  for (const char* name : {"p.png", "v.mp4", "s.wav"}) pellucora_testing::write_file(dir / name, "x");
  const std::string png = (dir / "p.png").string(), mp4 = (dir / "v.mp4").string(), wav = (dir / "s.wav").string();
  struct Case {
    std::string tool;
    std::string file;
    std::string error;
  } cases[] = {
      {"metadata", png, "`metadata` needs `set`, `remove`, `remove_camera` or `remove_all` in its arguments"},
      {"audio_channels", wav, "`audio_channels` needs `mono` in its arguments"},
      {"video_speed", mp4, "`video_speed` needs `factor` in its arguments"},
      {"image_adjust", png, "`image_adjust` needs `exposure`, "},
      {"image_crop", png, "`image_crop` needs `area` in its arguments"},
      {"video_crop", mp4, "`video_crop` needs `area` in its arguments"},
      {"video_split", mp4, "`video_split` needs `at` or `parts` in its arguments"},
      {"audio_fade", wav, "`audio_fade` needs `fade_in` or `fade_out` in its arguments"},
      {"audio_bitrate", wav, "`audio_bitrate` needs `kbps` in its arguments"},
  };
  McpChild child({"mcp"}, env());
  child.send(initialize("2025-06-18"));
  child.next();
  int id = 1;
  // All nine calls go out at once with ids 1 to 9 in case order; the same counter, reset below,
  // matches answers back to cases.
  for (const auto& c : cases) child.send(call(id++, c.tool, {{"files", {c.file}}}));
  std::map<int, json> answers;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    json a = child.next(60s);
    ASSERT_TRUE(a.is_object()) << child.err();
    answers[a["id"].get<int>()] = a["result"];
  }
  id = 1;
  for (const auto& c : cases) {
    const json& answer = answers[id++];
    EXPECT_EQ(answer["isError"], true) << c.tool << ": " << answer.dump();
    const std::string text = answer["content"][0]["text"];
    // Only a prefix is compared; for image_adjust the list of accepted parameters goes on.
    EXPECT_TRUE(text.starts_with(c.error)) << c.tool << ": " << text;
    EXPECT_FALSE(answer.contains("structuredContent")) << c.tool;
  }
  // The folder still holds only the three inputs.
  EXPECT_EQ(pellucora_testing::names_in(dir), (std::vector<std::string>{"p.png", "s.wav", "v.mp4"}))
      << "nothing was made";
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
  expect_only_protocol_lines(child);
}

// Calls whose result would be the input again are refused: a stereo file
// made stereo. Every asked cut of a video makes its clip, 10 s in three parts
// at 30 frames a second cutting between two frames.
TEST_F(McpProtocolE2e, SoundAndVideoCallsDoWhatWasAskedOrNothing) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  const auto dir = data_ / "files";
  std::filesystem::create_directories(dir);
  const auto wav = dir / "s.wav", mp4 = dir / "v.mp4";
  // One second of sine wave forced to two channels, so asking for stereo changes nothing.
  ASSERT_EQ(pellucora_testing::run_quiet(
                {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-ac", "2", wav.string()}),
            0);
  // Ten seconds at 30 frames a second, which the three-part split divides into equal clips.
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                          "testsrc=size=64x48:rate=30:duration=10", "-c:v", "libx264", "-preset",
                                          "ultrafast", "-pix_fmt", "yuv420p", mp4.string()}),
            0);
  const auto out = data_ / "out";
  McpChild child({"mcp"}, env());
  child.send(initialize("2025-06-18"));
  child.next();
  child.send(call(1, "audio_channels", {{"files", {wav.string()}}, {"mono", false}, {"output_dir", out.string()}}));
  // A split answers with one folder of clips, not with the clips themselves.
  child.send(call(2, "video_split", {{"files", {mp4.string()}}, {"parts", 3}, {"output_dir", out.string()}}));
  std::map<int, json> answers;
  for (int i = 0; i < 2; ++i) {
    // 120 s allows for splitting ten seconds of video on a slow machine.
    json a = child.next(120s);
    ASSERT_TRUE(a.is_object()) << child.err();
    answers[a["id"].get<int>()] = a["result"];
  }
  EXPECT_EQ(answers[1]["isError"], true) << answers[1].dump();
  EXPECT_NE(answers[1].dump().find("it is already stereo"), std::string::npos) << answers[1].dump();
  ASSERT_EQ(answers[2]["isError"], false) << answers[2].dump();
  // The clips go into one folder named after the input.
  EXPECT_EQ(answers[2]["structuredContent"]["outputs"], json::array({(out / "v (clips)").string()}));
  EXPECT_EQ(pellucora_testing::names_in(out / "v (clips)").size(), 3u);
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
  expect_only_protocol_lines(child);
}

TEST_F(McpProtocolE2e, DeeplyNestedRequestIsRefusedAndTheServerGoesOn) {
  McpChild child({"mcp"}, env());
  child.send(initialize("2025-06-18"));
  child.next();
  // 150,000 levels: a 300 KB line that once overflowed the stack.
  child.send(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" + std::string(150000, '[') +
             std::string(150000, ']') + "}}");
  // A nesting too deep is refused as an invalid request (-32600) that keeps its id, and the ping
  // after it shows the server is still serving.
  json a = child.next();
  EXPECT_EQ(a["id"], 1);
  EXPECT_EQ(a["error"]["code"], -32600);
  child.send(request(2, "ping"));
  EXPECT_EQ(child.next(), json({{"jsonrpc", "2.0"}, {"id", 2}, {"result", json::object()}}));
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
  expect_only_protocol_lines(child);
}

// Four documents of different formats are converted to HTML, then to EPUB. With no output_dir the
// results land beside the inputs, as the notes.html check below relies on.
TEST_F(McpProtocolE2e, ConvertsAMixedBatchOfDocuments) {
  const auto fixtures = std::filesystem::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/documents";
  const auto dir = data_ / "docs";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(fixtures / "sample.docx", dir / "a.docx");
  std::filesystem::copy_file(fixtures / "sample.odt", dir / "b.odt");
  std::filesystem::copy_file(fixtures / "sample.rtf", dir / "c.rtf");
  // A Markdown source written here, whose heading the HTML must carry.
  pellucora_testing::write_file(dir / "notes.md", "# Notes\n\n- one\n");
  const json files = {(dir / "a.docx").string(), (dir / "b.odt").string(), (dir / "c.rtf").string(),
                      (dir / "notes.md").string()};
  McpChild child({"mcp"}, env());
  child.send(initialize("2025-11-25"));
  child.next();
  child.send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  int id = 1;
  // Each call's answer is read before the next is sent, so the ids arrive in order.
  for (const char* to : {"html", "epub"}) {
    child.send(call(id, "convert", {{"files", files}, {"to", to}}));
    json answer = child.next(60s);
    ASSERT_TRUE(answer.is_object()) << child.err();
    // id is compared, then advanced for the next call.
    EXPECT_EQ(answer["id"], id++);
    const json& result = answer["result"];
    ASSERT_EQ(result["isError"], false) << result.dump();
    const json& outputs = result["structuredContent"]["outputs"];
    ASSERT_EQ(outputs.size(), 4u) << result.dump();
    for (const auto& made : outputs) {
      EXPECT_EQ(std::filesystem::path(made.get<std::string>()).extension(), std::string(".") + to);
      EXPECT_GT(std::filesystem::file_size(made.get<std::string>()), 100u);
    }
  }
  EXPECT_NE(pellucora_testing::read_file(dir / "notes.html").find("<h1>Notes</h1>"), std::string::npos);
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
  expect_only_protocol_lines(child);
}

/// The most memory the process has held so far, in bytes (0 when unknown).
std::size_t peak_memory(pid_t pid) {
  // VmHWM in /proc/<pid>/status is the peak resident size in kB. "VmHWM:  153600 kB" gives
  // 157,286,400 bytes (150 MiB). Without that line the result is 0.
  const std::string status = pellucora_testing::read_file("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (!std::regex_search(status, m, std::regex(R"(VmHWM:\s+(\d+) kB)"))) return 0;
  return std::stoull(m[1]) * 1024;
}

TEST_F(McpProtocolE2e, PeerWritingFasterThanTheServerReadsIsHeldBack) {
  McpChild child({"mcp"}, env());
  child.send(initialize("2025-06-18"));
  child.next();
  // Sixteen 16 MB requests written as fast as the pipe takes them: parsing is
  // far slower than writing, so an unbounded queue held most of them (340 MB
  // at the peak); bounded, a few lines are in memory at once (about 150 MB).
  constexpr int kLines = 16;
  // 16 << 20 is 16,777,216 bytes a line, so the sixteen lines total 256 MiB.
  const std::string pad(std::size_t{16} << 20, 'x');
  // A writer thread is needed because send() blocks once the pipe is full, and the server's own
  // answers must be read meanwhile. The writer uses only `in_`, and next() only the output
  // members.
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i)
      child.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + i) + R"(,"method":"ping","params":{"pad":")" +
                 pad + "\"}}");
  });
  // Answers come in request order, ids 100 to 115; a timeout breaks the loop and the count shows
  // how far it got.
  int answered = 0;
  for (; answered < kLines; ++answered) {
    json a = child.next(60s);
    if (!a.is_object()) break;
    EXPECT_EQ(a["id"], 100 + answered);
  }
  writer.join();
  EXPECT_EQ(answered, kLines);
  // Read before wait(), while the process and its status file still exist.
  const std::size_t peak = peak_memory(child.pid());
  // 220 << 20 is 230,686,720 bytes.
  EXPECT_LT(peak, std::size_t{220} << 20) << "peak memory while the peer wrote 256 MB";
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
}

// Input closes right after the call is sent. The server must still finish and answer it before
// exiting, and log nothing.
TEST_F(McpProtocolE2e, EndOfInputWaitsForTheRunningCall) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  auto clip = make_clip(data_.path(), "c.mp4");
  const auto out = data_ / "out";
  McpChild child({"mcp"}, env());
  child.send(initialize("2025-06-18"));
  child.next();
  child.send(call(1, "convert", {{"files", {clip.string()}}, {"to", "gif"}, {"output_dir", out.string()}}));
  // Nothing more is sent after the call; end of input is the only signal to stop.
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
  // The process ended only after the conversion did, and still answered it.
  ASSERT_EQ(child.lines().size(), 2u);
  json answer = json::parse(child.lines()[1]);
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["result"]["isError"], false) << answer.dump();
  EXPECT_TRUE(std::filesystem::exists(answer["result"]["structuredContent"]["outputs"][0].get<std::string>()));
  expect_only_protocol_lines(child);
  EXPECT_FALSE(std::filesystem::exists(log_path()));
}

}  // namespace
