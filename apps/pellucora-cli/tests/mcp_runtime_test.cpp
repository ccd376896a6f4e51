// The server's runtime over real pipes: tool calls run off the protocol
// thread, answers go out when their work ends, and the end of the input
// waits for calls still running.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mcp/runtime.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using pellucora_cli::mcp::CallOutcome;
using pellucora_cli::mcp::ojson;
using pellucora_cli::mcp::ServeOptions;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

ojson empty_tools(bool) { return ojson::array(); }

/// A server on two pipes, run on a thread of the test.
class PipeServer {
 public:
  explicit PipeServer(pellucora_cli::mcp::CallFn call, int stop_fd = -1, std::size_t max_workers = 64,
                      std::chrono::milliseconds heartbeat = pellucora_cli::mcp::kHeartbeatInterval) {
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    ServeOptions options;
    options.heartbeat = heartbeat;
    options.stop_fd = stop_fd;
    options.max_workers = max_workers;
    options.in_fd = in_[0];
    options.out_fd = out_[1];
    options.call = std::move(call);
    options.tools = empty_tools;
    options.report_failure = [this](std::string_view m) { failures_.push_back(std::string(m)); };
    status_ = std::async(std::launch::async, [options] { return pellucora_cli::mcp::serve_mcp(options); });
  }
  ~PipeServer() {
    close_input();
    if (status_.valid()) status_.wait();
    ::close(in_[0]);
    if (out_[0] >= 0) ::close(out_[0]);
    ::close(out_[1]);
  }

  void send(const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(::write(in_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void close_input() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  /// As a client that ends the session: nobody reads the answers any more.
  void close_connection() {
    close_input();
    if (out_[0] >= 0) ::close(out_[0]);
    out_[0] = -1;
  }

  /// The next answer line, or null after `timeout`.
  json next(std::chrono::milliseconds timeout = 2min) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd p{out_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_[0], buf, sizeof buf);
      if (n <= 0) return nullptr;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  int status() { return status_.get(); }
  bool finished_within(std::chrono::milliseconds t) { return status_.wait_for(t) == std::future_status::ready; }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string buffer_;
  std::vector<std::string> failures_;
  std::future<int> status_;
};

const char* kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

std::string call_line(int id, const std::string& name, json args = json::object()) {
  return json({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}})
      .dump();
}

/// Calls that hold until the test lets them go, counting how many run at once.
/// Waiting on the calls themselves keeps the tests right however slowly the
/// machine schedules the server's threads.
struct HeldCalls {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  int finished = 0;
  std::set<std::string> released;

  CallOutcome operator()(const std::string& name, const json&, bool) {
    std::unique_lock lock(mutex);
    most = std::max(most, ++running);
    changed.notify_all();
    // The guard only ends a test whose server never lets it release the call.
    changed.wait_for(lock, 2min, [&] { return released.contains(name) || released.contains("*"); });
    --running;
    ++finished;
    changed.notify_all();
    if (name == "boom") throw std::runtime_error("boom");
    if (name == "fail") return std::unexpected(std::string("it failed"));
    return json{{"tool", name}};
  }
  void release(const std::string& name) {
    std::lock_guard lock(mutex);
    released.insert(name);
    changed.notify_all();
  }
  bool wait_running(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 2min, [&] { return running >= n; });
  }
  int finished_calls() {
    std::lock_guard lock(mutex);
    return finished;
  }
};

TEST(McpRuntime, SlowCallsRunTogetherWhilePingIsAnsweredAtOnce) {
  auto calls = std::make_shared<HeldCalls>();
  PipeServer server([calls](const std::string& n, const json& a, bool e, const pellucora_core::CancelFlag&,
                            const pellucora_cli::mcp::CallProgress&) { return (*calls)(n, a, e); });
  server.send(kInit);
  EXPECT_EQ(server.next()["id"], 0);
  server.send(call_line(1, "slow"));
  server.send(call_line(2, "slow"));
  server.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  // The calls cannot end before they are released: the ping did not wait for them.
  json pong = server.next(2min);
  EXPECT_EQ(pong["id"], 3);
  EXPECT_EQ(calls->finished_calls(), 0);
  // Both run side by side, not one after the other.
  EXPECT_TRUE(calls->wait_running(2)) << "the calls did not run together";
  calls->release("slow");
  json a = server.next(2min), b = server.next(2min);
  EXPECT_EQ(a["id"].get<int>() + b["id"].get<int>(), 3);
  EXPECT_EQ(a["result"]["structuredContent"]["tool"], "slow");
  EXPECT_EQ(a["result"]["isError"], false);
  EXPECT_EQ(calls->most, 2);
  server.close_input();
  EXPECT_EQ(server.status(), 0);
  EXPECT_TRUE(server.failures().empty());
}

TEST(McpRuntime, ShorterCallIsAnsweredFirst) {
  auto calls = std::make_shared<HeldCalls>();
  PipeServer server([calls](const std::string& n, const json& a, bool e, const pellucora_core::CancelFlag&,
                            const pellucora_cli::mcp::CallProgress&) { return (*calls)(n, a, e); });
  server.send(kInit);
  server.next();
  server.send(call_line(1, "long"));
  server.send(call_line(2, "short"));
  calls->release("short");
  EXPECT_EQ(server.next(2min)["id"], 2);
  calls->release("long");
  EXPECT_EQ(server.next(2min)["id"], 1);
}

TEST(McpRuntime, AnswerIsWrittenOnlyAfterTheWorkEnds) {
  auto calls = std::make_shared<HeldCalls>();
  PipeServer server([calls](const std::string& n, const json& a, bool e, const pellucora_core::CancelFlag&,
                            const pellucora_cli::mcp::CallProgress&) { return (*calls)(n, a, e); });
  server.send(kInit);
  server.next();
  server.send(call_line(1, "slow"));
  ASSERT_TRUE(calls->wait_running(1));
  EXPECT_TRUE(server.next(250ms).is_null());
  EXPECT_EQ(calls->finished_calls(), 0);
  calls->release("slow");
  json a = server.next(2min);
  EXPECT_EQ(a["id"], 1);
  EXPECT_EQ(calls->finished_calls(), 1);
}

TEST(McpRuntime, EndOfInputWaitsForRunningCallsAndEndsWithZero) {
  auto calls = std::make_shared<HeldCalls>();
  PipeServer server([calls](const std::string& n, const json& a, bool e, const pellucora_core::CancelFlag&,
                            const pellucora_cli::mcp::CallProgress&) { return (*calls)(n, a, e); });
  server.send(kInit);
  server.next();
  server.send(call_line(1, "slow"));
  ASSERT_TRUE(calls->wait_running(1));
  server.close_input();
  EXPECT_FALSE(server.finished_within(200ms));
  calls->release("slow");
  EXPECT_EQ(server.status(), 0);
  EXPECT_EQ(calls->finished_calls(), 1);
  EXPECT_EQ(server.next(2min)["id"], 1);
}

// An app that gives a progress token hears the call's progress under it:
// rising values only, a few a second at most, the whole done always, and all
// before the answer. Without a token the call is given no progress to report.
TEST(McpRuntime, ProgressGoesOutUnderTheTokenRisingAndSpaced) {
  std::atomic<long> burst_ms{0};
  PipeServer server([&burst_ms](const std::string&, const json&, bool, const pellucora_core::CancelFlag&,
                                const pellucora_cli::mcp::CallProgress& progress) -> CallOutcome {
    if (!progress) return json{{"progress", "none"}};
    progress(0.25, 1);
    progress(0.1, 1);  // lower than what was sent: never goes out
    const auto start = Clock::now();
    for (int i = 1; i <= 1000; ++i) progress(0.25 + i * 0.0005, 1);
    burst_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    progress(1, 1);
    return json{{"progress", "told"}};
  });
  server.send(kInit);
  server.next();
  for (const json token : {json("tok-7"), json(12)}) {
    json request = json::parse(call_line(1, "work"));
    request["params"]["_meta"] = {{"progressToken", token}};
    server.send(request.dump());
    std::vector<double> values;
    json line;
    for (line = server.next(); line.is_object() && line.contains("method"); line = server.next()) {
      EXPECT_EQ(line["method"], "notifications/progress");
      EXPECT_EQ(line["params"]["progressToken"], token);
      EXPECT_EQ(line["params"]["total"], 1.0);
      values.push_back(line["params"]["progress"].get<double>());
    }
    ASSERT_TRUE(line.is_object());
    EXPECT_EQ(line["id"], 1);
    EXPECT_EQ(line["result"]["structuredContent"]["progress"], "told");
    ASSERT_GE(values.size(), 2u);
    EXPECT_EQ(values.front(), 0.25);
    EXPECT_EQ(values.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()) &&
                std::adjacent_find(values.begin(), values.end()) == values.end());
    const long spaced = burst_ms / pellucora_cli::mcp::kProgressInterval.count() + 1;
    EXPECT_LE(static_cast<long>(values.size()), spaced + 2) << "in " << burst_ms << " ms";
  }
  server.send(call_line(2, "work"));
  json plain = server.next();
  EXPECT_EQ(plain["id"], 2) << "no notification without a token";
  EXPECT_EQ(plain["result"]["structuredContent"]["progress"], "none");
}

// A call that cannot count its work, and one waiting for a worker, stay alive
// for an app that starts its time-out again on every notification: after a
// silence each hears rising heartbeats, the running one inside the step it
// is at and below the total, the waiting one without a total; nothing comes
// after an answer.
TEST(McpRuntime, SilentAndWaitingCallsHearRisingHeartbeats) {
  auto calls = std::make_shared<HeldCalls>();
  PipeServer server(
      [calls](const std::string& n, const json& a, bool e, const pellucora_core::CancelFlag&,
              const pellucora_cli::mcp::CallProgress& progress) {
        if (progress) progress(1, 3);  // one input of three done, then silence
        return (*calls)(n, a, e);
      },
      -1, 1, 20ms);
  server.send(kInit);
  server.next();
  for (const auto& [id, name] : {std::pair{1, "first"}, std::pair{2, "second"}}) {
    json request = json::parse(call_line(id, name));
    request["params"]["_meta"] = {{"progressToken", name}};
    server.send(request.dump());
  }
  std::map<std::string, std::vector<json>> heard;
  const auto enough = [&] { return heard["first"].size() >= 6 && heard["second"].size() >= 5; };
  while (!enough()) {
    const json line = server.next(1min);
    ASSERT_TRUE(line.is_object()) << "silence: " << heard["first"].size() << " and " << heard["second"].size();
    ASSERT_EQ(line["method"], "notifications/progress") << line.dump();
    heard[line["params"]["progressToken"].get<std::string>()].push_back(line["params"]);
  }
  const std::vector<json>& first = heard["first"];
  EXPECT_EQ(first.front()["progress"], 1.0);
  for (std::size_t i = 1; i < first.size(); ++i) {
    EXPECT_EQ(first[i]["total"], 3.0);
    EXPECT_GT(first[i]["progress"].get<double>(), first[i - 1]["progress"].get<double>());
    EXPECT_LT(first[i]["progress"].get<double>(), 2.0) << "a heartbeat never says the step is done";
  }
  const std::vector<json>& second = heard["second"];
  for (std::size_t i = 0; i < second.size(); ++i) {
    EXPECT_FALSE(second[i].contains("total")) << "a waiting call does not know its total yet";
    EXPECT_GT(second[i]["progress"].get<double>(), i == 0 ? 0.0 : second[i - 1]["progress"].get<double>());
    EXPECT_LT(second[i]["progress"].get<double>(), 1.0);
  }
  EXPECT_EQ(calls->finished_calls(), 0);
  // After its answer, a call hears nothing more. A heartbeat already on its
  // way when the call is released may still come before the answer.
  calls->release("first");
  json line;
  for (line = server.next(1min); line.is_object() && line.contains("method"); line = server.next(1min))
    ASSERT_EQ(line["method"], "notifications/progress") << line.dump();
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line["id"], 1);
  calls->release("second");
  for (line = server.next(1min); line.is_object() && line.contains("method"); line = server.next(1min))
    EXPECT_EQ(line["params"]["progressToken"], "second") << "after its answer?";
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line["id"], 2);
  EXPECT_TRUE(server.next(100ms).is_null()) << "a notification after the last answer";
}

/// How many `until_cancelled` calls have begun, and how many saw their cancel.
std::atomic<int> g_working{0};
std::atomic<int> g_stopped{0};

/// A call that works until its cancel flag is set (the guard only ends a test
/// whose cancel never comes), then says so.
CallOutcome until_cancelled(const std::string&, const json&, bool, const pellucora_core::CancelFlag& cancel,
                            const pellucora_cli::mcp::CallProgress&) {
  ++g_working;
  const auto until = Clock::now() + 5min;
  while (!cancel.is_set() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  if (cancel.is_set()) {
    ++g_stopped;
    return std::unexpected(std::string("cancelled"));
  }
  return json{{"tool", "never stopped"}};
}

TEST(McpRuntime, AClosedConnectionCancelsRunningCalls) {
  std::signal(SIGPIPE, SIG_IGN);  // as the program does: answers to a closed pipe fail quietly
  g_working = 0;
  PipeServer server(until_cancelled);
  server.send(kInit);
  server.next();
  server.send(call_line(1, "work"));
  server.send(call_line(2, "work"));
  ASSERT_TRUE(pellucora_testing::eventually([] { return g_working == 2; })) << "the calls run";
  server.close_connection();
  EXPECT_TRUE(server.finished_within(2min)) << "the calls were not cancelled";
  EXPECT_EQ(server.status(), 0);
}

TEST(McpRuntime, ACancelledCallStopsAndIsNotAnswered) {
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  g_working = 0;
  g_stopped = 0;
  PipeServer server(until_cancelled, stop[0]);
  server.send(kInit);
  server.next();
  server.send(call_line(1, "work"));
  server.send(call_line(2, "work"));
  ASSERT_TRUE(pellucora_testing::eventually([] { return g_working == 2; })) << "the calls run";
  // Another id's text, or an id of no call, changes nothing.
  server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"1"}})");
  server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"gone"}})");
  ASSERT_TRUE(pellucora_testing::eventually([] { return g_stopped == 1; })) << "call 2 was not stopped";
  server.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(server.next()["id"], 3);
  // The stop ends call 1, which is answered; call 2 never is.
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  EXPECT_TRUE(server.finished_within(2min));
  EXPECT_EQ(server.status(), 0);
  const json last = server.next();
  EXPECT_EQ(last["id"], 1);
  EXPECT_EQ(last["result"]["content"][0]["text"], "cancelled");
  EXPECT_TRUE(server.next(100ms).is_null()) << "the cancelled call was answered";
  ::close(stop[0]);
  ::close(stop[1]);
}

TEST(McpRuntime, AStopRequestEndsTheServerAsTheEndOfInputDoes) {
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  g_working = 0;
  PipeServer server(until_cancelled, stop[0]);
  server.send(kInit);
  server.next();
  server.send(call_line(1, "work"));
  ASSERT_TRUE(pellucora_testing::eventually([] { return g_working == 1; }));
  EXPECT_TRUE(server.next(200ms).is_null());
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  EXPECT_TRUE(server.finished_within(2min));
  EXPECT_EQ(server.status(), 0);
  EXPECT_EQ(server.next(2min)["result"]["content"][0]["text"], "cancelled");
  EXPECT_TRUE(server.failures().empty());
  ::close(stop[0]);
  ::close(stop[1]);
}

// An app that gives up closes standard input first and sends SIGTERM a moment
// later: the stop still cancels the calls the end of the input waits for.
TEST(McpRuntime, AStopAfterTheEndOfInputCancelsRunningCalls) {
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  PipeServer server(until_cancelled, stop[0]);
  server.send(kInit);
  server.next();
  server.send(call_line(1, "work"));
  EXPECT_TRUE(server.next(200ms).is_null()) << "the call runs";
  server.close_input();
  EXPECT_FALSE(server.finished_within(300ms)) << "the end of the input waits for the call";
  const auto stopped = Clock::now();
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  EXPECT_TRUE(server.finished_within(20s));
  EXPECT_LT(Clock::now() - stopped, 1s) << "the call was not cancelled by the stop";
  EXPECT_EQ(server.status(), 0);
  EXPECT_EQ(server.next()["result"]["content"][0]["text"], "cancelled");
  ::close(stop[0]);
  ::close(stop[1]);
}

TEST(McpRuntime, FailedAndBrokenCallsAreToolErrors) {
  auto calls = std::make_shared<HeldCalls>();
  calls->release("*");
  PipeServer server([calls](const std::string& n, const json& a, bool e, const pellucora_core::CancelFlag&,
                            const pellucora_cli::mcp::CallProgress&) { return (*calls)(n, a, e); });
  server.send(kInit);
  server.next();
  server.send(call_line(1, "fail"));
  json a = server.next();
  EXPECT_EQ(a["result"], json({{"content", {{{"type", "text"}, {"text", "it failed"}}}}, {"isError", true}}));
  server.send(call_line(2, "boom"));
  a = server.next();
  EXPECT_EQ(a["result"]["isError"], true);
  EXPECT_EQ(a["result"]["content"][0]["text"], "Pellucora failed: task 2 was cancelled");
  // The server goes on.
  server.send(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  EXPECT_EQ(server.next()["id"], 9);
}

TEST(McpRuntime, HandshakeFailures) {
  {
    PipeServer server(nullptr);
    server.close_input();
    EXPECT_EQ(server.status(), 1);
    ASSERT_EQ(server.failures().size(), 1u);
    EXPECT_EQ(server.failures()[0], "handshake failed: connection closed: initialize request");
  }
  {
    PipeServer server(nullptr);
    server.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(server.next()["id"], 1);
    server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // The input stays open: the server ends on its own.
    EXPECT_EQ(server.status(), 1);
    ASSERT_EQ(server.failures().size(), 1u);
    EXPECT_EQ(server.failures()[0],
              R"(handshake failed: expect initialized request, but received: {"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
}

TEST(McpRuntime, LinesWithCarriageReturnsAndBlankLinesAreRead) {
  PipeServer server(nullptr);
  server.send("");
  server.send(std::string(kInit) + "\r");
  EXPECT_EQ(server.next()["id"], 0);
  server.close_input();
  EXPECT_EQ(server.status(), 0);
}

TEST(McpRuntime, PoolRunsJobsBeyondItsLimitInTurnEvenAtShutdown) {
  std::atomic<int> done{0};
  {
    pellucora_cli::mcp::BlockingPool pool(1);
    std::promise<void> started, go;
    auto go_seen = go.get_future();
    pool.submit([&] {
      started.set_value();
      go_seen.wait_for(std::chrono::minutes(2));
      ++done;
    });
    started.get_future().wait();
    pool.submit([&done] { ++done; });  // waits for the only worker
    std::thread closer([&pool] { pool.shutdown(); });
    go.set_value();
    closer.join();
  }
  EXPECT_EQ(done, 2);
}

// A script pipes more calls than there are workers and closes its input: every
// call still runs and is answered.
TEST(McpRuntime, CallsQueuedBeyondTheWorkersAreAnsweredAtTheEndOfInput) {
  auto calls = std::make_shared<HeldCalls>();
  PipeServer server([calls](const std::string& n, const json& a, bool e, const pellucora_core::CancelFlag&,
                            const pellucora_cli::mcp::CallProgress&) { return (*calls)(n, a, e); },
                    -1, 2);
  server.send(kInit);
  server.next();
  for (int id = 1; id <= 6; ++id) server.send(call_line(id, "slow"));
  ASSERT_TRUE(calls->wait_running(2));
  server.close_input();
  calls->release("*");
  std::set<int> answered;
  for (int i = 0; i < 6; ++i) {
    const json answer = server.next();
    ASSERT_FALSE(answer.is_null()) << "only " << answered.size() << " calls were answered";
    EXPECT_EQ(answer["result"]["structuredContent"]["tool"], "slow");
    answered.insert(answer["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), 6u);
  EXPECT_EQ(server.status(), 0);
  EXPECT_EQ(calls->finished_calls(), 6);
}

// At a stop the calls still waiting for a worker are not run, but answered.
TEST(McpRuntime, CallsQueuedAtAStopAreAnsweredWithoutRunning) {
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  g_working = 0;
  PipeServer server(until_cancelled, stop[0], 1);
  server.send(kInit);
  server.next();
  server.send(call_line(1, "work"));
  server.send(call_line(2, "work"));
  server.send(call_line(3, "work"));
  ASSERT_TRUE(pellucora_testing::eventually([] { return g_working == 1; }));
  // The ping comes after the calls: once answered, the server holds all three.
  server.send(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  EXPECT_EQ(server.next()["id"], 9);
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  EXPECT_TRUE(server.finished_within(2min));
  EXPECT_EQ(server.status(), 0);
  std::map<int, std::string> texts;
  for (int i = 0; i < 3; ++i) {
    const json answer = server.next();
    ASSERT_FALSE(answer.is_null());
    texts[answer["id"].get<int>()] = answer["result"]["content"][0]["text"].get<std::string>();
  }
  EXPECT_EQ(texts[1], "cancelled");
  EXPECT_EQ(texts[2], "Pellucora failed: the server stopped before this call started");
  EXPECT_EQ(texts[3], "Pellucora failed: the server stopped before this call started");
  EXPECT_EQ(g_working, 1);
  ::close(stop[0]);
  ::close(stop[1]);
}

TEST(McpRuntime, PoolNeverDropsAJobThatFoundAThread) {
  // The end of input can come right after a call: the call must still run.
  for (int i = 0; i < 200; ++i) {
    std::atomic<int> ran{0};
    pellucora_cli::mcp::BlockingPool pool(4);
    pool.submit([&] { ++ran; });
    pool.submit([&] { ++ran; });
    pool.shutdown();
    ASSERT_EQ(ran, 2) << "round " << i;
  }
}

}  // namespace
