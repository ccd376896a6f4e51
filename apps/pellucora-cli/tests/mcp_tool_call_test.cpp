// Tool calls: argument reading, the per-file loop, the answers, the busy lock,
// the edit tools' requests and the window app's start.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <atomic>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "mcp/call_support.hpp"
#include "mcp/edit_tools.hpp"
#include "mcp/file_tools.hpp"
#include "mcp/tool_call.hpp"
#include "mcp/tool_list.hpp"
#include "pellucora/core/warnings.hpp"
#include "pellucora/engine/actions.hpp"
#include "pellucora/engine/operations.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_cli::mcp;
using namespace std::chrono_literals;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;

/// Points the data folders of the process at one scratch folder for the suite
/// (so FFmpeg's abilities are probed once), and gives each test its own files.
class McpCall : public ::testing::Test {
 protected:
  // Runs once before any test: one scratch folder takes the place of both data folders, so the
  // settings file, the busy lock and any probe results all land under it and last for the whole
  // suite.
  static void SetUpTestSuite() {
    data_ = new TempDir();
    ::setenv("LOCALAPPDATA", (*data_ / "local").c_str(), 1);
    ::setenv("APPDATA", (*data_ / "roaming").c_str(), 1);
  }
  // Deletes the suite's scratch folder after the last test; the pointer is reset so nothing later
  // reaches the freed folder through it.
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }
  // Writes `bytes` under this test's own folder and returns the full path; the one-byte default is
  // what `inspect` reports as `"bytes":1` in EveryListedToolRunsItsOwnWork.
  fs::path file(const std::string& name, const std::string& bytes = "x") {
    pellucora_testing::write_file(dir_ / name, bytes);
    return dir_ / name;
  }
  // The lock is named after this process's id, so with a pid of 4321 it is
  // `local/pellucora/wheel-busy-4321.lock` under the suite folder.
  fs::path lock_file() const {
    return *data_ / "local" / "pellucora" / ("wheel-busy-" + std::to_string(::getpid()) + ".lock");
  }
  /// The message of a failed call; fails the test when it succeeded.
  std::string message(const CallOutcome& outcome) {
    // On an unexpected success the value is printed as JSON; an empty string then comes back so
    // the caller's own comparison also fails, and `error()` is never read from a result that holds
    // a value.
    EXPECT_FALSE(outcome) << (outcome ? outcome->dump() : "");
    return outcome ? std::string() : outcome.error();
  }
  // Shared by every test of the suite; `dir_` below is made fresh for each test.
  static inline TempDir* data_ = nullptr;
  TempDir dir_;
};

// The cases follow the order of the checks: is there a list at all, is `files` a list, is each
// entry text, is it absolute, does it exist; the first bad entry decides the message.
TEST_F(McpCall, FileArgumentsAreCheckedInOrder) {
  const std::string a = file("a.png").string();
  struct Case {
    json args;
    bool required;
    std::string error;  // empty: accepted
    // Read only for accepted cases: how many paths come back.
    std::size_t count = 0;
  } cases[] = {
      {json::object(), true, "pass at least one file in `files`"},
      {{{"files", nullptr}}, true, "pass at least one file in `files`"},
      {{{"files", json::array()}}, true, "pass at least one file in `files`"},
      {json::object(), false, ""},
      {{{"files", json::array()}}, false, ""},
      {{{"files", a}}, true, "`files` is a list of absolute paths"},
      {{{"files", a}}, false, "`files` is a list of absolute paths"},
      {{{"files", {a, 5}}}, true, "`files` holds paths as text"},
      {{{"files", {a, "rel/b.png"}}}, true, "`rel/b.png` is not an absolute path; pass the full path"},
      {{{"files", {a, "/no/such/file.png"}}}, true, "`/no/such/file.png` does not exist"},
      {{{"files", {a, dir_.path().string(), a}}}, true, "", 3},  // folders pass; repeats stay
  };
  // With `required` false a missing, null or empty list is accepted, but a list given as a plain
  // string is still refused.
  for (const auto& c : cases) {
    auto got = file_arguments(c.args, c.required);
    if (c.error.empty()) {
      // The last case shows a folder passes and `a` named twice is kept twice, giving 3.
      ASSERT_TRUE(got) << c.args.dump() << ": " << got.error();
      EXPECT_EQ(got->size(), c.count);
    } else {
      ASSERT_FALSE(got) << c.args.dump();
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// `text_argument` reads one text field and says why it can't.
TEST_F(McpCall, TextAndOutputDirArguments) {
  EXPECT_EQ(*text_argument({{"to", "png"}}, "to"), "png");
  // A missing key, a null and arguments that are not an object at all all read as missing.
  for (json args : {json::object(), json{{"to", nullptr}}, json::array()})
    EXPECT_EQ(text_argument(args, "to").error(), "`to` is missing") << args.dump();
  // A value of another type is there: the message says which type it takes.
  const std::pair<json, std::string> typed[] = {{json{{"to", 3}}, "a number"},
                                                {json{{"to", json::array({"png"})}}, "a list"},
                                                {json{{"to", {{"ext", "png"}}}}, "an object"},
                                                {json{{"to", true}}, "true or false"}};
  // Each wrong JSON type gets its own words in the message, e.g. 3 gives "not a number".
  for (const auto& [args, type] : typed)
    EXPECT_EQ(text_argument(args, "to").error(), "`to` must be a text, not " + type) << args.dump();

  // No key, an empty text or a number all mean "no output folder": success holding nothing, not an
  // error.
  for (json args : {json::object(), json{{"output_dir", ""}}, json{{"output_dir", 7}}}) {
    auto got = output_dir_argument(args);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << args.dump();
  }
  // A relative folder is refused before anything is made.
  EXPECT_EQ(output_dir_argument({{"output_dir", "out"}}).error(), "output_dir `out` is not an absolute path");
  const fs::path nested = dir_ / "new" / "deeper";
  // Missing parents are made too: `new` and `new/deeper` both come into being.
  auto made = output_dir_argument({{"output_dir", nested.string()}});
  ASSERT_TRUE(made && *made);
  EXPECT_TRUE(fs::is_directory(nested));
  // A path under a regular file cannot be made; the message names the file in the way, not the
  // path asked for.
  const fs::path blocked = file("plain-file") / "sub";
  auto refused = output_dir_argument({{"output_dir", blocked.string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "cannot make " + blocked.string() + ": " + (dir_ / "plain-file").string() + " is a file, not a folder");
  // An existing file named as the output folder is refused with its own message.
  EXPECT_EQ(output_dir_argument({{"output_dir", (dir_ / "plain-file").string()}}).error(),
            "output_dir " + (dir_ / "plain-file").string() + " is a file, not a folder");
  // The folders it made, deepest first, for the call to remove when it leaves them empty.
  MadeFolders made_now;
  // With a `MadeFolders` given, each folder it made is recorded, deepest first: `n1/n2`, then
  // `n1`.
  ASSERT_TRUE(output_dir_argument({{"output_dir", (dir_ / "n1" / "n2").string()}}, &made_now));
  EXPECT_EQ(made_now.made, (std::vector<fs::path>{dir_ / "n1" / "n2", dir_ / "n1"}));
  // Removing in that order lets `n1` be empty by the time its turn comes, so both go.
  remove_if_empty(made_now);
  EXPECT_FALSE(fs::exists(dir_ / "n1"));
}

// Two calls name one new output folder: the one that made it fails before the
// other has written anything there. The folder must stay for the other call,
// however the two interleave; the last to leave takes nothing it did not make.
TEST_F(McpCall, AFailingCallLeavesAFolderAnotherCallWritesInto) {
  // The loop tries the same folder with and without a trailing slash; both must be seen as one
  // folder.
  const fs::path out = dir_ / "shared" / "out";
  for (const std::string& named : {out.string(), out.string() + "/"}) {
    // Held on the heap so the maker's record can be ended apart from the writer's.
    auto maker = std::make_unique<MadeFolders>();
    ASSERT_TRUE(output_dir_argument({{"output_dir", out.string()}}, maker.get()));
    // `shared` and `shared/out` were both new, so two are recorded.
    ASSERT_EQ(maker->made.size(), 2u);
    MadeFolders writer;
    // The second call finds the folder there and records nothing it made.
    ASSERT_TRUE(output_dir_argument({{"output_dir", named}}, &writer));
    EXPECT_TRUE(writer.made.empty());
    // The maker gives up while the writer still names the folder; the test expects the folder to
    // survive this.
    remove_if_empty(*maker);
    ASSERT_TRUE(fs::is_directory(out)) << named;
    pellucora_testing::write_file(out / "result.txt", "made");
    // The writer made nothing, so its removal takes nothing, and the result stays.
    remove_if_empty(writer);
    EXPECT_TRUE(fs::exists(out / "result.txt"));
    // Clears the folders so the next pass starts with neither one there.
    fs::remove_all(dir_ / "shared");
  }
  // Once the other call is over, the folder is the maker's to take again.
  MadeFolders alone;
  // Now one record alone made `shared/out` again.
  ASSERT_TRUE(output_dir_argument({{"output_dir", out.string()}}, &alone));
  {
    MadeFolders finished;
    // This record names the same folder and ends at the closing brace, before `alone` removes
    // anything.
    ASSERT_TRUE(output_dir_argument({{"output_dir", out.string()}}, &finished));
  }
  // With the other record over, the maker removes both folders it made.
  remove_if_empty(alone);
  EXPECT_FALSE(fs::exists(dir_ / "shared"));
}

// `without_os_error` drops a ` (os error N)` suffix wherever it appears, here twice in one text
// joined by `;`.
TEST_F(McpCall, AnswersGiveTheSystemsWordsWithoutItsNumber) {
  EXPECT_EQ(without_os_error("cannot create /x: No such file or directory (os error 2)"),
            "cannot create /x: No such file or directory");
  EXPECT_EQ(without_os_error("a: Permission denied (os error 13); b: Not a directory (os error 20)"),
            "a: Permission denied; b: Not a directory");
  // Kept unchanged: no number, no closing parenthesis, nothing before the parenthesis, and the
  // empty text.
  for (const char* kept : {"file (os error).png", "x (os error 2", "(os error 2)", ""})
    EXPECT_EQ(without_os_error(kept), kept);
  // A call's own failure comes back without it.
  const fs::path blocked = file("plain") / "sub";
  // Fails while reading `output_dir`, before `zip` writes anything.
  auto call = call_tool("zip", {{"files", {file("a.txt").string()}}, {"output_dir", blocked.string()}}, false);
  EXPECT_EQ(message(call),
            "cannot make " + blocked.string() + ": " + (dir_ / "plain").string() + " is a file, not a folder");
  // The system's number must not reach the caller's message.
  EXPECT_EQ(message(call).find("os error"), std::string::npos);
}

TEST_F(McpCall, PathsHoldingNulAreRefusedBeforeAnyWork) {
  // The system sees such a path only up to the NUL: "pic.png\0.txt" would be
  // taken for pic.png, so it names no file at all.
  const std::string png = file("pic.png").string();
  // A path with a NUL byte after `pic.png`; the real `pic.png` exists, so only the whole text can
  // be judged.
  const std::string with_nul = png + std::string(1, '\0') + ".txt";
  // The whole path, NUL included, is reported as not existing.
  auto files = file_arguments({{"files", {with_nul}}}, true);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "`" + with_nul + "` does not exist");
  // `inspect` and `convert` give the same message: they reach the same file check before any work.
  EXPECT_EQ(message(call_tool("inspect", {{"files", {with_nul}}}, false)), "`" + with_nul + "` does not exist");
  EXPECT_EQ(message(call_tool("convert", {{"to", "pdf"}, {"files", {with_nul}}}, false)),
            "`" + with_nul + "` does not exist");

  const fs::path out = dir_ / "out";
  const std::string out_with_nul = out.string() + std::string(1, '\0') + "x";
  // An output folder with a NUL fails to be made, and the message quotes the full text.
  auto dir = output_dir_argument({{"output_dir", out_with_nul}});
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().starts_with("cannot make " + out_with_nul + ": ")) << dir.error();
  // The cut-down name `out` must not have been made in its place.
  EXPECT_FALSE(fs::exists(out)) << "made the folder the NUL cut the name down to";
  auto call = call_tool("zip", {{"files", {png}}, {"output_dir", out_with_nul}}, false);
  EXPECT_TRUE(message(call).starts_with("cannot make ")) << message(call);
  EXPECT_FALSE(fs::exists(out));
  // Only the file this test wrote remains in its folder.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename(), "pic.png") << "made " << entry.path();
}

// A FIFO in place of the settings file: the call must read the default rule rather than open it
// and wait for a writer.
TEST_F(McpCall, SettingsThatAreNoRegularFileMeanTheDefaultRule) {
  const fs::path settings = *data_ / "roaming" / "pellucora" / "settings.toml";
  fs::create_directories(settings.parent_path());
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  const fs::path png = file("pic.png");
  // The call runs on a thread of its own so that a hang fails the test instead of stalling it.
  auto promise = std::make_shared<std::promise<CallOutcome>>();
  auto answer = promise->get_future();
  std::thread([promise, png] { promise->set_value(call_tool("list_operations", {{"files", {png.string()}}}, false)); })
      .detach();
  // After two minutes the test gives up waiting and fails instead of blocking the suite.
  const bool answered = answer.wait_for(2min) == std::future_status::ready;
  EXPECT_TRUE(answered) << "a FIFO in place of the settings held the call";
  if (answered) {
    CallOutcome got = answer.get();
    EXPECT_TRUE(got) << got.error();
  }
  // The settings folder belongs to the whole suite, so the FIFO is removed before later tests look
  // up settings.
  fs::remove(settings);
}

// `work` fails only for `bad`; `collect_per_file` goes on past a failure and gathers outputs and
// failures separately.
TEST_F(McpCall, CollectPerFileKeepsGoingAndSaysWhenNothingWasMade) {
  const fs::path good = file("good.txt"), bad = file("bad.txt");
  auto work = [&](const fs::path& in, const pellucora_core::ProgressFn&) -> Result<fs::path> {
    if (in == bad) return std::unexpected(std::string("it broke"));
    return in;
  };
  // One output and one failure: a success that lists both.
  auto some = collect_per_file("convert", {good, bad}, work);
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, json({{"tool", "convert"},
                         {"outputs", {good.string()}},
                         {"failed", {{{"file", bad.string()}, {"error", "it broke"}}}}}));
  // `json` keeps object keys sorted, so `failed` comes before `outputs` and `tool` in the dump;
  // the check shows it sits at the top level of the answer.
  EXPECT_EQ(some->dump().find(R"({"failed":)"), 0u);

  // Every file failed: an error, one `path: message` per file joined by `; `, kept even for the
  // same file twice.
  auto none = collect_per_file("tool.rotate_cw", {bad, bad}, work);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "`tool.rotate_cw` made nothing. " + bad.string() + ": it broke; " + bad.string() + ": it broke");

  // With no failures the answer has no `failed` key at all.
  auto clean = collect_per_file("extract", {good}, work);
  EXPECT_EQ(*clean, json({{"tool", "extract"}, {"outputs", {good.string()}}}));

  // A message that names the file already names it once in the answer.
  auto named =
      collect_per_file("x", {bad}, [&](const fs::path& in, const pellucora_core::ProgressFn&) -> Result<fs::path> {
        // The message already begins with the path.
        return std::unexpected(in.string() + ": not a picture");
      });
  // So the path is not put in front of it a second time.
  EXPECT_EQ(named.error(), "`x` made nothing. " + bad.string() + ": not a picture");
}

// A path that names nothing fails its own file where the tool answers for
// each file; a folder, a FIFO or a device is said to be one, the path once.
TEST_F(McpCall, AMissingOrOddInputFailsAloneAndIsNamedOnce) {
  // A one-cue subtitle file, enough for a real `vtt` conversion.
  const fs::path good = file("talk.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
  const fs::path missing = dir_ / "gone.srt", folder = dir_ / "a folder", fifo = dir_ / "pipe.png";
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path out = dir_ / "out";
  // The good file converts; the missing one fails alone under "no such file".
  auto some = call_tool(
      "convert", {{"files", {good.string(), missing.string()}}, {"to", "vtt"}, {"output_dir", out.string()}}, false);
  ASSERT_TRUE(some) << some.error();
  EXPECT_EQ((*some)["outputs"], json::array({(out / "talk.vtt").string()}));
  EXPECT_EQ((*some)["failed"], json::array({{{"file", missing.string()}, {"error", "no such file"}}}));

  // A folder is named as such; since it was the only input, the call made nothing.
  EXPECT_EQ(message(call_tool("convert", {{"files", {folder.string()}}, {"to", "jpg"}}, false)),
            "`convert` made nothing. " + folder.string() + ": a folder, not a file");
  // A FIFO and a character device both count as "not a regular file", by the same words.
  for (const std::string device : {fifo.string(), std::string("/dev/zero")})
    EXPECT_EQ(message(call_tool("strip_metadata", {{"files", {device}}}, false)),
              "`strip_metadata` made nothing. " + device + ": not a regular file");

  // `inspect` keeps one entry per input, in the given order, with errors in place of results.
  auto inspected =
      call_tool("inspect", {{"files", {good.string(), missing.string(), folder.string(), fifo.string()}}}, false);
  ASSERT_TRUE(inspected) << inspected.error();
  const json& files = (*inspected)["files"];
  ASSERT_EQ(files.size(), 4u);
  EXPECT_FALSE(files[0].contains("error")) << files[0].dump();
  EXPECT_EQ(files[1], json({{"error", "no such file"}, {"file", missing.string()}}));
  EXPECT_EQ(files[2], json({{"error", "a folder, not a file"}, {"file", folder.string()}}));
  EXPECT_EQ(files[3], json({{"error", "not a regular file"}, {"file", fifo.string()}}));

  // One result from all the files needs every one of them.
  for (const char* tool : {"zip", "pdf_merge", "list_operations"})
    EXPECT_EQ(message(call_tool(tool, {{"files", {good.string(), missing.string()}}}, false)),
              "`" + missing.string() + "` does not exist")
        << tool;
}

// Whatever the request holds, an answer quotes a few hundred characters of it.
TEST_F(McpCall, EchoedValuesAreCut) {
  // Five million characters, in the tool name or in each kind of argument.
  const std::string huge(5'000'000, 'x');
  const std::string pdf = file("a.pdf", "%PDF-1.4\n").string();
  const std::string srt = file("talk.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n").string();
  struct Case {
    std::string tool;
    json args;
  } cases[] = {
      {huge, json::object()},
      {"convert", {{"files", {srt}}, {"to", huge}}},
      {"run_operation", {{"operation", huge}, {"files", {srt}}}},
      {"inspect", {{"files", {"/" + huge}}}},
      {"inspect", {{"files", {huge}}}},
      {"zip", {{"files", {srt}}, {"output_dir", huge}}},
      {"zip", {{"files", {srt}}, {"output_dir", "/" + huge}}},
      {"pdf_pages", {{"files", {pdf}}, {huge, 1}}},
      {"image_frame", {{"files", {pdf}}, {"image", huge}}},
  };
  // `open_editor` is true so that every path through the tool list is open.
  for (const auto& c : cases) {
    const std::string got = message(call_tool(c.tool, c.args, true));
    // The quoted value is cut, so the message stays under 2000 bytes.
    EXPECT_LT(got.size(), 2000u) << c.tool << ": " << got.substr(0, 300);
    // The cut shows as a few `x` followed by the marker bytes this check looks for.
    EXPECT_NE(got.find("xxx\xE2\x80\xA6"), std::string::npos) << c.tool << ": " << got.substr(0, 300);
  }
}

// Each message is checked by prefix; none of these cases does any work.
TEST_F(McpCall, UnknownNamesAndArgumentErrorsComeBeforeAnyWork) {
  const std::string a = file("a.png").string();
  struct Case {
    std::string name;
    json args;
    bool open_editor;
    // Matched as the start of the message, so the last case leaves out the parser's detail.
    std::string error;
  } cases[] = {
      {"Convert", json::object(), false, "no tool `Convert`"},
      {"open_editor", {{"tool", "crop"}}, false, "no tool `open_editor`"},
      {"", json::object(), false, "no tool ``"},
      {"convert", {{"files", "not a list"}}, false, "`to` is missing"},
      {"convert", {{"to", "jpg"}, {"files", a}}, false, "`files` is a list of absolute paths"},
      {"inspect", json::object(), false, "pass at least one file in `files`"},
      {"run_operation", {{"files", {a}}}, false, "`operation` is missing"},
      {"run_operation", {{"operation", "tool.nope"}, {"files", {a}}}, false,
       "no operation `tool.nope`; call list_operations"},
      {"run_operation", {{"operation", "edit.trim_video"}}, false, "`edit.trim_video` has its own tool: call `video_trim`"},
      {"run_operation", {{"operation", "act.zip"}}, false, "`act.zip` has its own tool: call `zip`"},
      {"run_operation", {{"operation", "tool.rotate_cw"}}, false, "pass at least one file in `files`"},
      {"zip", {{"files", {a, "b.png"}}}, false, "`b.png` is not an absolute path; pass the full path"},
      {"open_editor", json::object(), true, "`tool` is missing"},
      {"open_editor", {{"tool", "video_trim"}}, true, "no editor `video_trim`"},
      {"video_trim", {{"files", {a}}, {"output_dir", "rel"}}, false, "output_dir `rel` is not an absolute path"},
      {"pdf_pages", {{"files", {a}}, {"pages", 3}}, false, "`pdf_pages`: the parameters do not fit: "},
  };
  for (const auto& c : cases) {
    std::string got = message(call_tool(c.name, c.args, c.open_editor));
    EXPECT_TRUE(got.starts_with(c.error)) << c.name << " " << c.args.dump() << ": " << got;
  }
}

// Close spellings, inner ids and padded names are no tool, whatever the flag.
TEST_F(McpCall, NamesNotOfferedGiveNoToolAndDoNothing) {
  const fs::path out = dir_ / "out";
  const json args = {{"files", {file("a.zip").string()}}, {"output_dir", out.string()}, {"tool", "crop"}};
  for (const std::string name : {"nope", "Extract", "extracts", "zip ", " zip", "edit.zip", "act.extract",
                                 "tool.rotate_cw", "edit.video_trim", "video-trim", "list_operation"})
    for (bool open_editor : {false, true})
      EXPECT_EQ(message(call_tool(name, args, open_editor)), "no tool `" + name + "`") << name;
  // Offered only with the flag set, so this call names no tool.
  EXPECT_EQ(message(call_tool("open_editor", args, false)), "no tool `open_editor`");
  // Every argument set asks for `out`; it must not have been made.
  EXPECT_FALSE(fs::exists(out)) << "a name that is no tool did work";
}

// A tool of its own refuses an argument it does not take, by name, as the
// edits do, before any work.
TEST_F(McpCall, ToolsRefuseArgumentsTheyDoNotTake) {
  // Tools that are not edits refuse an unknown key by name, the way edits refuse theirs.
  const std::string png = file("p.png").string();
  const std::pair<std::string, json> calls[] = {
      {"convert", {{"files", {png}}, {"to", "jpg"}, {"quality", 90}}},
      {"inspect", {{"files", {png}}, {"quality", 90}}},
      {"list_operations", {{"files", {png}}, {"quality", 90}}},
      {"run_operation", {{"files", {png}}, {"operation", "tool.rotate_cw"}, {"quality", 90}}},
      {"zip", {{"files", {png}}, {"quality", 90}}},
      {"extract", {{"files", {png}}, {"quality", 90}}},
  };
  for (const auto& [name, args] : calls) {
    const std::string got = message(call_tool(name, args, false));
    EXPECT_TRUE(got.starts_with("`" + name + "`: the arguments do not fit: unknown field `quality`, expected "))
        << name << ": " << got;
  }
  // Only the input is left in the test folder.
  EXPECT_EQ(pellucora_testing::names_in(dir_.path()), (std::vector<std::string>{"p.png"})) << "nothing was made";
}

// Each tool's answer says which tool ran, so a name routed to the wrong code shows up here.
TEST_F(McpCall, EveryListedToolRunsItsOwnWork) {
  // Arguments that each tool takes up to its own work, whose answer then says
  // which tool ran: a name that reached another tool's work shows here.
  const std::string txt = file("a.txt").string();
  // Values each tool accepts far enough to reach its own work, then fails on, e.g. `tool.nope`.
  const json args = {{"files", {txt}},
                     {"output_dir", (dir_ / "out").string()},
                     {"to", "nope"},
                     {"operation", "tool.nope"},
                     {"tool", "nope"}};
  // The expected start of each non-edit tool's answer; `rows` counts the ones that were met.
  const std::map<std::string, std::string> answers = {
      {"list_operations", R"(ok: {"files":1,"operations":[)"},
      {"inspect", R"(ok: {"files":[{"bytes":1,"file":")" + txt + R"(","kind":"document"}]})"},
      {"convert", "error: `convert` made nothing. " + txt + ": "},
      {"run_operation", "error: no operation `tool.nope`; call list_operations"},
      {"zip", R"(ok: {"outputs":[")" + (dir_ / "out" / "a.zip").string() + R"("],"tool":"zip"})"},
      {"extract", "error: `extract` made nothing. " + txt + ": "},
      {"open_editor", "error: no editor `nope`"},
  };
  // Counts non-edit tools that matched a row here, to catch rows whose tool is no longer listed.
  std::size_t rows = 0;
  for (const auto& tool : tool_list(true)) {
    const std::string name = tool["name"];
    // A tool of its own takes only its own arguments; an edit is given them all.
    json own = args;
    // Edits keep every key, so they fail on the unknown ones; other tools get only keys in their
    // own schema.
    if (!pellucora_ops::find_edit_entry(name))
      for (const auto& [key, value] : args.items())
        if (!tool["inputSchema"]["properties"].contains(key)) own.erase(key);
    // With `open_editor` offered, so `tool_list(true)` above and this call agree.
    const CallOutcome got = call_tool(name, own, true);
    const std::string answer = got ? "ok: " + got->dump() : "error: " + got.error();
    std::string expected;
    // An edit given keys it does not take answers that the parameters do not fit.
    if (pellucora_ops::find_edit_entry(name)) {
      expected = "error: `" + name + "`: the parameters do not fit: ";
    } else if (auto it = answers.find(name); it != answers.end()) {
      expected = it->second;
      ++rows;
    } else {
      ADD_FAILURE() << "no expected answer for " << name;
      continue;
    }
    EXPECT_TRUE(answer.starts_with(expected)) << name << ": " << answer;
  }
  // Every row was met: no expected answer is left for a tool that was not listed.
  EXPECT_EQ(rows, answers.size());
}

// The folders are made before any work, and a call that then makes nothing
// in them takes away those it made, as the command line does; a folder that
// was there, or that holds a result, stays.
TEST_F(McpCall, FoldersAFailedCallMadeAreRemovedWhenLeftEmpty) {
  // Neither folder exists before the call; `extract` on a text file makes nothing.
  const fs::path out = dir_ / "made" / "here";
  const fs::path txt = file("notes.txt");
  auto got = call_tool("extract", {{"files", {txt.string()}}, {"output_dir", out.string()}}, false);
  EXPECT_TRUE(message(got).starts_with("`extract` made nothing. " + txt.string() + ": ")) << message(got);
  // Both new folders are gone again, `made` included.
  EXPECT_FALSE(fs::exists(dir_ / "made"));
  // `there` existed before the call, so only `new` is taken away.
  fs::create_directories(dir_ / "there");
  got = call_tool("extract", {{"files", {txt.string()}}, {"output_dir", (dir_ / "there" / "new").string()}}, false);
  EXPECT_FALSE(got);
  EXPECT_FALSE(fs::exists(dir_ / "there" / "new"));
  EXPECT_TRUE(fs::is_directory(dir_ / "there"));
  // A settings folder made for the results goes the same way.
  const fs::path settings = *data_ / "roaming" / "pellucora" / "settings.toml";
  fs::create_directories(settings.parent_path());
  pellucora_testing::write_file(
      settings, "[output]\nlocation = \"folder\"\nfolder = '" + (dir_ / "set" / "deep").string() + "'\n");
  // The folders the settings named are made, then removed when `extract` fails.
  got = call_tool("extract", {{"files", {txt.string()}}}, false);
  EXPECT_FALSE(got);
  EXPECT_FALSE(fs::exists(dir_ / "set"));
  // `zip` does make a result, so the folders stay and hold it.
  got = call_tool("zip", {{"files", {txt.string()}}}, false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(fs::exists(dir_ / "set" / "deep" / "notes.zip"));
  // Later tests of the suite must not send their results to this folder.
  fs::remove(settings);
}

// Actions not listed here are format conversions, served by `convert` with `to` set to the
// action's extension.
TEST_F(McpCall, EveryActionMapsToTheToolThatDoesIt) {
  std::map<std::string, std::string> editors = {
      {"edit.compress", "compress"},         {"edit.metadata", "strip_metadata"}, {"edit.crop", "image_crop"},
      {"edit.photo", "image_adjust"},        {"edit.annotate", "image_annotate"}, {"edit.redact", "image_redact"},
      {"edit.background", "image_frame"},    {"edit.collage", "image_collage"},   {"edit.resize", "image_resize"},
      {"edit.trim_video", "video_trim"},     {"edit.crop_video", "video_crop"},   {"edit.speed", "video_speed"},
      {"edit.split", "video_split"},         {"edit.frames", "video_frames"},     {"edit.redact_video", "video_redact"},
      {"edit.join", "video_join"},           {"edit.resize_video", "video_resize"}, {"edit.mute", "video_mute"},
      {"edit.subtitles", "video_subtitles"}, {"edit.normalize", "audio_normalize"}, {"edit.trim_audio", "audio_trim"},
      {"edit.bleep", "audio_bleep"},         {"edit.channels", "audio_channels"}, {"edit.visualizer", "audio_visualize"},
      {"edit.fade", "audio_fade"},           {"edit.bitrate", "audio_bitrate"},   {"edit.organize_pdf", "pdf_pages"},
      {"edit.merge_pdf", "pdf_merge"},       {"edit.redact_pdf", "pdf_redact"},   {"act.zip", "zip"},
      {"act.extract", "extract"},            {"act.copy_path", "open_editor"},    {"act.reveal", "open_editor"},
      {"act.terminal", "open_editor"},       {"act.copy_to", "open_editor"},      {"act.move_to", "open_editor"},
      {"tool.rotate_cw", "run_operation"},   {"tool.denoise", "run_operation"},   {"tool.pdf_grayscale", "run_operation"},
      {"tool.split_pdf", "run_operation"}};
  std::size_t converts = 0;
  // Every action of the engine is checked, so a new action lands in one group or the other.
  for (const auto& action : pellucora_engine::actions()) {
    const std::string id(action.id);
    auto tool = tool_for_action(action, pellucora_engine::operation_form(action));
    if (auto it = editors.find(id); it != editors.end()) {
      EXPECT_EQ(tool.tool, it->second) << id;
      EXPECT_FALSE(tool.to) << id;
    } else {
      EXPECT_EQ(tool.tool, "convert") << id;
      ASSERT_TRUE(tool.to) << id;
      // The `to` value is the extension of the action's job.
      EXPECT_EQ(*tool.to, std::string(*action.job()->ext)) << id;
      ++converts;
    }
  }
  // Counts prove every action fell in one of the two groups and the map has no row for an action
  // that does not exist.
  EXPECT_EQ(converts, pellucora_engine::actions().size() - editors.size());
  // An example of a conversion: `vid.mp4` becomes `convert` to `mp4`.
  auto mp4 = tool_for_action(*pellucora_engine::find_action("vid.mp4"),
                             pellucora_engine::operation_form(*pellucora_engine::find_action("vid.mp4")));
  EXPECT_EQ(mp4.tool, "convert");
  EXPECT_EQ(mp4.to, "mp4");
}

// Two overlapping calls each take the busy lock: it stays held until the
// second ends, and the file is gone once both have returned.
std::atomic<int> g_runs{0};
// Set once the first call has returned, for the second run to wait on.
std::atomic<bool> g_first_returned{false};
// Whether the lock file still existed when the second run looked, after the first call had ended.
std::atomic<bool> g_lock_seen_late{false};
// Set by the test before the runs, read by the second run.
fs::path g_lock_path;

// The first run waits for the second to begin, so the two calls overlap and both hold the busy
// lock at once.
std::expected<fs::path, pellucora_ops::EditError> slow_runner(const pellucora_ops::EditRun& run) {
  const int n = ++g_runs;
  // The first run ends once the second has begun; the second looks at the
  // lock once the first call has returned.
  if (n == 1) {
    EXPECT_TRUE(pellucora_testing::eventually([] { return g_runs == 2; }));
  } else {
    EXPECT_TRUE(pellucora_testing::eventually([] { return g_first_returned.load(); }));
    // Taken after the first call returned: the second call's hold must keep the file there.
    g_lock_seen_late = fs::exists(g_lock_path);
  }
  // Each run writes its own output, so both calls succeed with one result.
  fs::path made = run.output_folder / ("made-" + std::to_string(n) + ".pdf");
  pellucora_testing::write_file(made, "made");
  return made;
}

TEST_F(McpCall, ConcurrentCallsShareTheBusyLockWithoutLosingIt) {
  // Computed before the runs start, since the runner reads it from the call's threads.
  g_lock_path = lock_file();
  g_runs = 0;
  g_first_returned = false;
  // Every `pdf_pages` run now goes through `slow_runner` until reset.
  pellucora_ops::override_edit_runner(0, &slow_runner);  // pdf_pages
  const fs::path pdf = file("in.pdf", "%PDF-1.4\n");
  // `same_width` true gives the edit something to do; false would count as not given and fail.
  json args = {{"files", {pdf.string()}}, {"output_dir", (dir_ / "out").string()}, {"same_width", true}};
  auto first = std::async(std::launch::async, [&] { return call_tool("pdf_pages", args, false); });
  // The second call starts only once the first is inside its run.
  ASSERT_TRUE(pellucora_testing::eventually([] { return g_runs == 1; }));
  auto second = std::async(std::launch::async, [&] { return call_tool("pdf_pages", args, false); });
  auto a = first.get();
  g_first_returned = true;
  auto b = second.get();
  // Reset before the assertions, so a failed one cannot leave the runner in place for later tests.
  pellucora_ops::override_edit_runner(0, nullptr);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ((*a)["tool"], "pdf_pages");
  EXPECT_EQ((*a)["outputs"].size(), 1u);
  EXPECT_TRUE(g_lock_seen_late) << "the first call's release took the second call's lock";
  // With both calls over, the lock file is gone.
  EXPECT_FALSE(fs::exists(lock_file()));
}

// A stand-in compress run that writes 5000 bytes, whatever the target.
std::expected<fs::path, pellucora_ops::EditError> big_runner(const pellucora_ops::EditRun& run) {
  // The output is named from the first input's stem, so `a.png` gives `a (compressed).png`.
  fs::path made = run.output_folder / (run.files[0].stem().string() + " (compressed).png");
  pellucora_testing::write_file(made, std::string(5000, 'x'));
  // The warning is tied to the output file and is expected back in the answer under that path.
  pellucora_core::append_warning(made, "kept its size");
  return made;
}

TEST_F(McpCall, MissedTargetsAndWarningsReachTheAnswer) {
  // Reset right after both calls, before any assertion can leave the runner in place.
  pellucora_ops::override_edit_runner(29, &big_runner);  // compress
  const fs::path a = file("a.png", std::string(10000, 'a'));
  const fs::path out = dir_ / "out";
  // `target_mb` 0.001 gives a 1000-byte target; the 5000-byte output misses it, so `over_target`
  // reports both numbers.
  auto with_target = call_tool("compress", {{"files", {a.string()}}, {"output_dir", out.string()}, {"target_mb", 0.001}},
                               false);
  // The same output without a target: no `over_target`, but the warning still comes back.
  auto without = call_tool("compress", {{"files", {a.string()}}, {"output_dir", out.string()}}, false);
  pellucora_ops::override_edit_runner(29, nullptr);
  ASSERT_TRUE(with_target) << with_target.error();
  const std::string made = (out / "a (compressed).png").string();
  EXPECT_EQ(*with_target, json({{"tool", "compress"},
                                {"outputs", {made}},
                                {"over_target", {{{"output", made}, {"bytes", 5000}, {"target_bytes", 1000}}}},
                                {"warnings", {{{"file", made}, {"warning", "kept its size"}}}}}));
  ASSERT_TRUE(without) << without.error();
  EXPECT_FALSE(without->contains("over_target"));
  EXPECT_EQ((*without)["warnings"].size(), 1u);
}

// The tool's name picks the edit; a `video_trim` in the arguments does not switch it.
TEST_F(McpCall, EditToolBuildsItsRequestFromTheArguments) {
  // The tool's name decides the edit; an `edit` key in the arguments is ignored.
  const fs::path pdf = file("one.pdf", "%PDF-1.4\n");
  // With a single PDF the merge makes nothing, which shows it ran as `pdf_merge`.
  auto merged = call_tool("pdf_merge", {{"files", {pdf.string()}}, {"edit", "video_trim"}}, false);
  EXPECT_TRUE(message(merged).starts_with("`pdf_merge` made nothing. ")) << message(merged);
  // An unknown key is named in the message.
  auto unknown = call_tool("pdf_pages", {{"files", {pdf.string()}}, {"bogus", 1}}, false);
  EXPECT_TRUE(message(unknown).starts_with("`pdf_pages`: the parameters do not fit: ")) << message(unknown);
  EXPECT_NE(message(unknown).find("bogus"), std::string::npos);
}

// A shell script named as the app is put first on `PATH`; it writes its arguments one per line.
TEST_F(McpCall, OpenEditorStartsTheWindowAppDetached) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path record = dir_ / "args.txt";
  const fs::path app = bin / "pellucora";
  // Writes to a `.part` file, then renames it, so the record appears only once complete.
  pellucora_testing::write_file(app, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                         record.string() + ".part'\nmv '" + record.string() + ".part' '" +
                                         record.string() + "'\n");
  ::chmod(app.c_str(), 0755);
  // Saved so `PATH` can be put back after the cases.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  struct Case {
    std::string tool;
    std::vector<std::string> files;
    std::string opened;
  } cases[] = {{"edit.trim_video", {file("a b.mp4").string(), file("c.mp4").string()}, "trim_video"},
               {"trim_video", {}, "trim_video"},
               {"merge_pdf", {file("one.pdf").string()}, "merge_pdf"}};
  for (const auto& c : cases) {
    fs::remove(record);
    json args = {{"tool", c.tool}};
    // No `files` key when there are none; the answer then counts 0.
    if (!c.files.empty()) args["files"] = c.files;
    auto got = call_tool("open_editor", args, true);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, json({{"opened", c.opened},
                          {"files", c.files.size()},
                          {"note", "The editor window is open on the user's screen; the user finishes there."}}));
    // The stand-in app is started detached; it writes what it was given.
    EXPECT_TRUE(pellucora_testing::eventually([&] { return fs::exists(record); }));
    // The expected arguments: `edit`, the editor's name, then each file as given, spaces kept.
    std::string expected = "edit\n" + c.opened + "\n";
    for (const auto& f : c.files) expected += f + "\n";
    EXPECT_EQ(pellucora_testing::read_file(record), expected) << c.tool;
  }

  ::setenv("PATH", "/nonexistent", 1);
  // With no app on `PATH` the call fails with its own message.
  auto missing = call_tool("open_editor", {{"tool", "crop"}}, true);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(message(missing).starts_with("cannot open the Pellucora app: ")) << message(missing);
}

}  // namespace

namespace {

using namespace pellucora_cli::mcp;

// An edit tool called without what its row needs answers a tool error naming
// the parameters, before any file is read or made; a null counts as not given.
TEST_F(McpCall, EditsWithoutWhatTheyNeedNameTheParameters) {
  // One input per kind, so each edit row gets a file of the first kind it takes.
  const std::map<pellucora_core::FileKind, std::string> inputs = {
      {pellucora_core::FileKind::Image, file("p.png").string()},
      {pellucora_core::FileKind::Video, file("v.mp4").string()},
      {pellucora_core::FileKind::Audio, file("s.wav").string()},
      {pellucora_core::FileKind::Pdf, file("d.pdf").string()},
  };
  std::size_t rows = 0;
  // Only rows that need parameters; each is called with its file and nothing else.
  for (const auto& entry : pellucora_ops::edit_catalog) {
    if (entry.needs.empty()) continue;
    ++rows;
    const std::string name(entry.id);
    const std::string expected = "`" + name + "` needs " + pellucora_ops::needs_text(entry.needs) + " in its arguments";
    json args = {{"files", {inputs.at(entry.kinds.front())}}};
    EXPECT_EQ(message(call_tool(name, args, false)), expected);
  }
  // At least 15 rows must have been checked, so the loop cannot pass by finding none.
  EXPECT_GE(rows, 15u);
  // A field that may be null is not given by a null.
  for (const auto& [name, key] : {std::pair{"video_frames", "every"}, std::pair{"video_split", "parts"},
                                  std::pair{"video_resize", "width"}, std::pair{"image_resize", "percent"}}) {
    // Video fields get the video input, the others the picture.
    const auto& input = inputs.at(std::string_view(name).starts_with("video") ? pellucora_core::FileKind::Video
                                                                              : pellucora_core::FileKind::Image);
    const std::string got = message(call_tool(name, {{"files", {input}}, {key, nullptr}}, false));
    EXPECT_TRUE(got.starts_with("`" + std::string(name) + "` needs `")) << got;
  }
  // The defaults a client fills in, or a model copies, change nothing: they
  // count as not given.
  const std::pair<const char*, json> defaults[] = {
      {"video_speed", {{"factor", 1}}},
      {"image_adjust", {{"exposure", 0}, {"contrast", 0}, {"clarity", 0}, {"dehaze", 0}}},
      {"metadata",
       {{"set", json::object()}, {"remove", json::array()}, {"remove_all", false}, {"remove_camera", false}}},
      {"pdf_pages", {{"pages", ""}, {"remove", ""}, {"rotate", ""}, {"same_width", false}}},
      {"video_trim", {{"from", 0}}},
      {"audio_trim", {{"from", 0}, {"auto", false}, {"shorten_pauses", false}}},
  };
  for (const auto& [name, given] : defaults) {
    const auto* entry = pellucora_ops::find_edit_entry(name);
    ASSERT_TRUE(entry) << name;
    json args = given;
    args["files"] = {inputs.at(entry->kinds.front())};
    EXPECT_EQ(message(call_tool(name, args, false)),
              "`" + std::string(name) + "` needs " + pellucora_ops::needs_text(entry->needs) + " in its arguments");
  }
  // No edit left a file behind in the test folder.
  EXPECT_EQ(pellucora_testing::names_in(dir_.path()), (std::vector<std::string>{"d.pdf", "p.png", "s.wav", "v.mp4"}))
      << "nothing was made";
  // The picture is never blamed for the area it was not given.
  EXPECT_EQ(message(call_tool("video_crop", {{"files", {inputs.at(pellucora_core::FileKind::Video)}}}, false)),
            "`video_crop` needs `area` in its arguments");
}

}  // namespace

namespace {

using namespace pellucora_cli::mcp;

// `list_operations` offers a video the sound edits that take it.
// What a listing offers for a set is what runs on each of its files; a video
// without sound is offered no sound edit and no sound format.
TEST_F(McpCall, ListOperationsOfSeveralFilesAndOfASilentVideo) {
  // The test makes its inputs with ffmpeg.
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  const fs::path silent = dir_ / "silent.mp4";
  // A one-second test picture with no sound track.
  ASSERT_EQ(
      pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                    "testsrc=size=64x48:rate=5:duration=1", "-pix_fmt", "yuv420p", silent.string()}),
      0);
  const fs::path a = dir_ / "a.wav", b = dir_ / "b.wav";
  // Two one-second tones, both with sound.
  for (const auto& wav : {a, b})
    ASSERT_EQ(
        pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", wav.string()}),
        0);
  // Gathers every offered tool, and each conversion as "convert to" its format.
  auto tools_of = [&](const std::vector<std::string>& files) {
    std::set<std::string> tools;
    auto listed = call_tool("list_operations", {{"files", files}}, false);
    EXPECT_TRUE(listed) << listed.error();
    if (!listed) return tools;
    for (const auto& op : (*listed)["operations"]) {
      tools.insert(op["tool"].get<std::string>());
      if (op["tool"] == "convert") tools.insert("convert to " + op["to"].get<std::string>());
    }
    return tools;
  };
  // A set of two sound files is offered the sound edits and `mp3`.
  const auto set = tools_of({a.string(), b.string()});
  for (const char* tool : {"audio_normalize", "audio_trim", "audio_fade", "convert to mp3"})
    EXPECT_TRUE(set.contains(tool)) << tool;
  // The silent video is offered video edits but no sound edit, no sound format and no
  // `video_mute`.
  const auto mute = tools_of({silent.string()});
  EXPECT_TRUE(mute.contains("video_trim"));
  for (const char* tool :
       {"audio_normalize", "audio_trim", "audio_fade", "audio_visualize", "convert to mp3", "video_mute"})
    EXPECT_FALSE(mute.contains(tool)) << tool;
}

// A file named twice is taken once, as on the command line, and the answer says so.
std::atomic<std::size_t> g_merged_inputs{0};
// Records how many inputs reached the merge, then writes one result.
std::expected<fs::path, pellucora_ops::EditError> counting_merge(const pellucora_ops::EditRun& run) {
  g_merged_inputs = run.files.size();
  fs::path made = run.output_folder / "merged.pdf";
  pellucora_testing::write_file(made, "made");
  return made;
}

TEST_F(McpCall, AFileNamedTwiceIsTakenOnceWithAWord) {
  const fs::path a = file("a.pdf", "%PDF-1.4\n"), b = file("b.pdf", "%PDF-1.4\n");
  // Every `pdf_merge` run goes through `counting_merge` until reset below.
  pellucora_ops::override_edit_runner(pellucora_ops::edit_row<pellucora_ops::pdf::PdfMerge>(), &counting_merge);
  // A different text for the same file as `a`; it must still count as a repeat.
  const std::string a_again = (dir_ / "." / "a.pdf").string();
  auto merged = call_tool("pdf_merge", {{"files", {a.string(), b.string(), a_again}}}, false);
  // Reset before the assertions, so later tests run the real merge.
  pellucora_ops::override_edit_runner(pellucora_ops::edit_row<pellucora_ops::pdf::PdfMerge>(), nullptr);
  ASSERT_TRUE(merged) << merged.error();
  // `a` and `b` reach the merge; the repeat was dropped.
  EXPECT_EQ(g_merged_inputs, 2u);
  ASSERT_TRUE((*merged)["warnings"].is_array()) << merged->dump();
  // The warning quotes the repeat as it was given, dot included.
  EXPECT_EQ((*merged)["warnings"].back(),
            json({{"file", a_again}, {"warning", "named more than once; it is used once, where it first comes"}}));
  // Once dropped, one PDF is left: refused as the command line refuses it.
  auto alone = call_tool("pdf_merge", {{"files", {a.string(), a.string()}}}, false);
  ASSERT_FALSE(alone);
  EXPECT_NE(alone.error().find("named more than once; it is used once"), std::string::npos) << alone.error();
}

TEST_F(McpCall, ListOperationsOffersTheSoundEditsForAVideo) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  // The file holds a single byte, not a real video; the test expects the sound edits offered by
  // its name alone.
  const std::string mov = file("talk.mov").string();
  auto listed = call_tool("list_operations", {{"files", {mov}}}, false);
  ASSERT_TRUE(listed) << listed.error();
  std::set<std::string> tools;
  for (const auto& op : (*listed)["operations"]) tools.insert(op["tool"].get<std::string>());
  for (const char* tool : {"audio_trim", "audio_bitrate", "audio_fade", "video_trim"})
    EXPECT_TRUE(tools.contains(tool)) << tool << " in " << listed->dump();
}

}  // namespace
