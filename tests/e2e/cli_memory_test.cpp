// Memory running out inside one file's job fails that file alone: the batch
// goes on, the server keeps serving, and nothing is left under the file's
// name. The program runs under a small address-space limit, where one picture
// of the batch needs more memory than it may have.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "cli_support.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::in;
using cli_test::run;
using nlohmann::json;
using pellucora_testing::TempDir;

// Small pictures take a few hundred MiB of address space at most; decoding the
// big one alone needs 432 MB.
constexpr const char* kLimitKib = "409600";

// Writes three PNGs into `dir` with ffmpeg and stops at the first failure, since &&
// short-circuits. The middle picture is 12000 x 12000 = 144 million pixels, and 432 MB is three
// bytes for each. That is above the 409600 KiB (419,430,400 bytes) the limit allows, while the two
// 64x48 pictures stay far below it.
bool make_pictures(const fs::path& dir) {
  auto make = [&](const std::string& source, const std::string& name) {
    return pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", "1",
                                         (dir / name).string()}) == 0;
  };
  return make("testsrc=size=64x48", "a.png") && make("color=c=gray:s=12000x12000", "big.png") &&
         make("testsrc=size=64x48", "c.png");
}

// Sorted, so the comparison with an expected list does not depend on the order in which the
// directory iterator yields entries.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

/// Runs the program with `args` (after the shell's "$0" word) under the limit.
cli_test::Result run_limited(const std::string& args, const TempDir& dir, const std::string& input = "") {
  auto o = in(dir);
  o.program = "/bin/sh";
  // "$0" is the first argument after the -c string, here PELLUCORA_CLI, and quoting it keeps a
  // path with spaces whole. exec replaces the shell, so the ulimit -v limit (counted in KiB) holds
  // for the program and its exit code becomes the test's.
  std::string command = std::string("ulimit -v ") + kLimitKib + " && exec \"$0\" " + args;
  // Standard input is redirected only when there is input, from a file written into the working
  // directory; that is why the server test's listing includes requests.jsonl.
  if (!input.empty()) command += " < requests.jsonl";
  if (!input.empty()) pellucora_testing::write_file(dir / "requests.jsonl", input);
  return run({"-c", command, PELLUCORA_CLI}, o);
}

TEST(CliMemory, ABatchGoesOnPastAFileThatNeedsTooMuchMemory) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  ASSERT_TRUE(make_pictures(dir.path()));
  // The big picture sits between two small ones, so c.bmp shows the batch went on after the
  // failure.
  auto r = run_limited("convert a.png big.png c.png --to bmp", dir);
  // Exit code 1 still comes with both small pictures converted and printed in order.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "a.bmp\nc.bmp\n") << r.err;
  EXPECT_NE(r.err.find("big.png: "), std::string::npos) << r.err;
  // No big.bmp and no other new name: the failed file left neither an output nor a working file.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.bmp", "a.png", "big.png", "c.bmp", "c.png", "data"}))
      << "nothing under the big picture's name, no temporary file";
}

TEST(CliMemory, TheServerAnswersWithAToolErrorAndGoesOn) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  ASSERT_TRUE(make_pictures(dir.path()));
  auto call = [&](int id, const std::vector<std::string>& files, const std::string& to) {
    json paths = json::array();
    for (const auto& f : files) paths.push_back((dir / f).string());
    return json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", "convert"}, {"arguments", {{"files", paths}, {"to", to}}}}}}
               .dump() +
           "\n";
  };
  const std::string input = json{{"jsonrpc", "2.0"},
                                 {"id", 1},
                                 {"method", "initialize"},
                                 {"params",
                                  {{"protocolVersion", "2024-11-05"},
                                   {"capabilities", json::object()},
                                   {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}
                                .dump() +
                            "\n" + json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump() + "\n" +
                            call(2, {"a.png", "big.png"}, "bmp") + call(3, {"big.png"}, "bmp") +
                            call(4, {"c.png"}, "bmp");
  // Call 2 mixes a small picture with the big one, call 3 has only the big one, and call 4 follows
  // both, so its answer shows the server still serves after memory ran out.
  auto r = run_limited("mcp", dir, input);
  ASSERT_EQ(r.code, 0) << r.err;
  std::map<int, json> answers = cli_test::mcp_answers_by_id(r.out);
  ASSERT_EQ(answers.count(2), 1u) << r.out << r.err;
  // A mixed call succeeds in part: outputs name only a.bmp, and `failed` holds the big picture.
  const json both = answers[2]["result"]["structuredContent"];
  EXPECT_EQ(both["outputs"], json::array({(dir / "a.bmp").string()})) << answers[2].dump();
  ASSERT_EQ(both["failed"].size(), 1u) << answers[2].dump();
  EXPECT_EQ(both["failed"][0]["file"], (dir / "big.png").string());
  ASSERT_EQ(answers.count(3), 1u) << r.out;
  // When every file fails, the call answers as a tool error, which is still a result and not a
  // protocol error.
  EXPECT_EQ(answers[3]["result"]["isError"], true) << answers[3].dump();
  ASSERT_EQ(answers.count(4), 1u) << r.out;
  EXPECT_EQ(answers[4]["result"]["structuredContent"]["outputs"], json::array({(dir / "c.bmp").string()}));
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"a.bmp", "a.png", "big.png", "c.bmp", "c.png", "data", "requests.jsonl"}));
}

}  // namespace
