/*
 * Tests the batch summary: the exit code chosen from the file results and whether Ctrl+C was
 * pressed, the JSON document written for a run, and how `plan_batch` turns `run` ids into job
 * plans. `made` and `failed` build one result each, either with an output path or with a failure
 * whose message is "no".
 */
#include "cli/batch.hpp"

#include <gtest/gtest.h>

#include "pellucora/core/json.hpp"

namespace pellucora_cli {
namespace {

using pellucora_core::Tool;

FileResult made(const char* in, const char* out) { return {in, std::filesystem::path(out)}; }
FileResult failed(const char* in, FailReason reason) { return {in, std::unexpected(file_failure(reason, "no"))}; }

// Without Ctrl+C, no failure (even an empty list) gives 0. A missing converter as the only kind of
// failure, here beside a made file, gives 4. Any other failure gives 1. With Ctrl+C, the result is
// 130 unless every file was made, and an empty list counts as stopped.
TEST(BatchExitCode, ByTheFailures) {
  EXPECT_EQ(batch_exit_code({made("a", "b")}, false), 0);
  EXPECT_EQ(batch_exit_code({}, false), 0);
  // Ctrl+C: 130 when it stopped a file; when every file was made all the same,
  // the results are printed and kept, and the run is done.
  EXPECT_EQ(batch_exit_code({made("a", "b")}, true), 0);
  EXPECT_EQ(batch_exit_code({made("a", "b"), failed("c", FailReason::NotStarted)}, true), 130);
  EXPECT_EQ(batch_exit_code({made("a", "b"), failed("c", FailReason::Failed)}, true), 130);
  EXPECT_EQ(batch_exit_code({}, true), 130);
  EXPECT_EQ(batch_exit_code({failed("a", FailReason::MissingConverter), made("c", "d")}, false), 4);
  EXPECT_EQ(batch_exit_code({failed("a", FailReason::MissingConverter), failed("c", FailReason::Failed)}, false), 1);
  EXPECT_EQ(batch_exit_code({failed("a", FailReason::NotStarted)}, false), 1);
}

TEST(BatchJson, KeysInByteOrder) {
  std::vector<std::string> argv = {"run", "tool.rotate_cw", "x.png"};
  auto args = parse_args(argv);
  ASSERT_TRUE(args);
  // The third argument pairs each result with its bytes and target bytes, or none, and the fourth
  // gives each result's warnings. Here 2310000 bytes against a target of 2000000 appears as
  // `over_target`.
  std::vector<FileResult> results = {made("./a.png", "./a (rotated).png"), failed("b.png", FailReason::Unsupported)};
  auto doc = batch_json(*args, results, {std::pair<std::uint64_t, std::uint64_t>{2310000, 2000000}, std::nullopt},
                        {{"note"}, {}});
  // Keys come out sorted by bytes. The output path loses its leading "./" while the input keeps it
  // as given.
  EXPECT_EQ(pellucora_core::json_pretty(doc),
            "{\n"
            "  \"command\": \"run\",\n"
            "  \"failed\": 1,\n"
            "  \"made\": 1,\n"
            "  \"operation\": \"tool.rotate_cw\",\n"
            "  \"results\": [\n"
            "    {\n"
            "      \"input\": \"./a.png\",\n"
            "      \"output\": \"a (rotated).png\",\n"
            "      \"over_target\": {\n"
            "        \"bytes\": 2310000,\n"
            "        \"target_bytes\": 2000000\n"
            "      },\n"
            "      \"warnings\": [\n"
            "        \"note\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"error\": \"no\",\n"
            "      \"input\": \"b.png\",\n"
            "      \"reason\": \"unsupported\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

// Ctrl+C during the second of three files: the JSON says what the summary
// says, one stopped and one not started.
TEST(BatchJson, AFileCtrlCStoppedIsStoppedNotUnstarted) {
  std::vector<std::string> argv = {"convert", "a.png", "--to", "jpg", "--json"};
  auto args = parse_args(argv);
  ASSERT_TRUE(args);
  // Both files carry the same NotStarted "cancelled" failure. The waiting file sets the third
  // field to false, and only that splits `not_started` from `stopped`; neither counts in `failed`.
  FileResult running{"b.png", std::unexpected(file_failure(FailReason::NotStarted, "cancelled"))};
  FileResult waiting{"c.png", std::unexpected(file_failure(FailReason::NotStarted, "cancelled")), false};
  std::vector<FileResult> results = {made("a.png", "a.jpg"), running, waiting};
  auto doc = batch_json(*args, results, {}, {});
  EXPECT_EQ(doc["made"], 1);
  EXPECT_EQ(doc["failed"], 0);
  EXPECT_EQ(doc["stopped"], 1);
  EXPECT_EQ(doc["not_started"], 1);
  EXPECT_EQ(doc["results"][1]["reason"], "stopped");
  EXPECT_EQ(doc["results"][1]["error"], "cancelled");
  EXPECT_EQ(doc["results"][2]["reason"], "not_started");
  // Nothing stopped: no count of it.
  EXPECT_FALSE(batch_json(*args, {made("a.png", "a.jpg"), waiting}, {}, {}).contains("stopped"));
}

TEST(PlanBatch, RunTurnsIdsIntoPlans) {
  auto plan_of = [](std::vector<std::string> argv) { return plan_batch(*parse_args(argv)); };
  // A bare `run edit.compress` gives a Compress plan whose record has the defaults: not strong and
  // no target size.
  auto compress = plan_of({"run", "edit.compress", "a.png"});
  ASSERT_TRUE(compress);
  EXPECT_EQ(compress->kind, JobPlan::Kind::Compress);
  EXPECT_EQ(compress->edit_id, "compress");
  ASSERT_TRUE(compress->edit);
  const auto* record = compress->edit->get_if<pellucora_ops::Compress>();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->strong, false);
  EXPECT_FALSE(record->target_mb);
  auto zip = plan_of({"run", "act.zip", "a.png"});
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->kind, JobPlan::Kind::Zip);
  // Edits that need parameters are refused under `run`, with a pointer to their own command.
  auto editor = plan_of({"run", "edit.annotate", "a.png"});
  ASSERT_FALSE(editor);
  EXPECT_EQ(editor.error().message,
            "`edit.annotate` takes parameters: pellucora-cli image annotate FILE ... (see `pellucora-cli help image`)");
  // `--target 2MB` becomes `target_mb` 2.0, and `half` is written as false when it is not given.
  auto target = compress_edit(*parse_args(std::vector<std::string>{"compress", "a", "--target", "2MB", "--max-side", "800"}));
  EXPECT_EQ(target["target_mb"], 2.0);
  EXPECT_EQ(target["max_side"], 800);
  EXPECT_EQ(target["half"], false);
}

}  // namespace
}  // namespace pellucora_cli
