// Worker counts, Ctrl+C and the live progress line, with stand-in tools whose
// runs can be timed and stopped.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>

#include <locale.h>
#include <wchar.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli_support.hpp"
#include "pellucora/testing/pdf_builder.hpp"
#include "pellucora/platform/text.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::run;
using pellucora_testing::TempDir;

const fs::path kFakes = fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/fake-tools";

// A copy of the program whose "tools" folder holds an ffmpeg that logs the start
// and end of every conversion run (those that ask for progress) around a pause,
// and otherwise behaves as the shared fake. Only conversion runs write, sleep or
// fail (RUN_WRITE, RUN_SLEEP, RUN_FAIL), so probes stay quick and harmless.
struct FakeFfmpeg {
  TempDir dir;
  fs::path program;
  fs::path log;
  cli_test::Options options;

  explicit FakeFfmpeg(double pause) {
    program = cli_test::program_with_tools(dir.path());
    log = dir / "runs.log";
    const fs::path tools = program.parent_path() / "tools";
    std::ostringstream script;
    script << "#!/bin/sh\n"
           << "case \" $* \" in *\" -progress \"*)\n"
           << "  echo \"start $$\" >> '" << log.string() << "'\n"
           << "  sleep " << pause << "\n"
           << "  echo \"end $$\" >> '" << log.string() << "'\n"
           << "  export FAKE_TOOL_WRITE=\"$RUN_WRITE\" FAKE_TOOL_SLEEP=\"$RUN_SLEEP\" FAKE_TOOL_PROGRESS=\"$RUN_PROGRESS\"\n"
           << "  unset FAKE_TOOL_STDOUT\n"
           << "  if [ -n \"$RUN_FAIL\" ]; then echo '[libx264 @ 0x1] broken input' >&2; exit 1; fi\n"
           << "esac\n"
           << "exec '" << (kFakes / "ffmpeg").string() << "' \"$@\"\n";
    pellucora_testing::write_file(tools / "ffmpeg", script.str());
    fs::permissions(tools / "ffmpeg", fs::perms::owner_all);
    fs::create_symlink(kFakes / "ffprobe", tools / "ffprobe");
    options.cwd = dir.path();
    options.program = program;
    cli_test::private_data_env(options, dir.path());
    options.env["RUN_WRITE"] = "made";
    for (int i = 0; i < 5; ++i) pellucora_testing::write_file(dir / ("v" + std::to_string(i) + ".mov"), "x");
  }

  // The most runs that were going on at once, from the log's start and end lines.
  int most_at_once() const {
    std::ifstream in(log);
    int now = 0, most = 0;
    for (std::string word, pid; in >> word >> pid;) {
      now += word == "start" ? 1 : -1;
      most = std::max(most, now);
    }
    return most;
  }
  int runs() const {
    std::ifstream in(log);
    int n = 0;
    for (std::string word, pid; in >> word >> pid;) n += word == "start";
    return n;
  }
};

const std::vector<std::string> kFiveVideos = {"convert", "v0.mov", "v1.mov", "v2.mov", "v3.mov", "v4.mov",
                                              "--to",    "mp4"};

TEST(CliBatch, FfmpegWorkRunsTwoAtOnceByDefault) {
  FakeFfmpeg s(0.8);
  auto r = run(kFiveVideos, s.options);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "v0.mp4\nv1.mp4\nv2.mp4\nv3.mp4\nv4.mp4\n") << "results in FILES order";
  EXPECT_EQ(s.runs(), 5);
  EXPECT_EQ(s.most_at_once(), 2);
  EXPECT_EQ(cli_test::file_text(s.dir / "v3.mp4"), "made");
}

TEST(CliBatch, JobsOptionSetsTheWorkers) {
  FakeFfmpeg s(0.8);
  auto args = kFiveVideos;
  args.insert(args.end(), {"-j", "3"});
  auto r = run(args, s.options);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(s.most_at_once(), 3);
}

TEST(CliBatch, FailFastStopsStartingFiles) {
  FakeFfmpeg s(0.05);
  s.options.env["RUN_FAIL"] = "1";
  auto args = kFiveVideos;
  args.insert(args.end(), {"-j", "1", "--fail-fast", "--json"});
  auto r = run(args, s.options);
  EXPECT_EQ(r.code, 1);
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["results"][0]["error"], "broken input");
  EXPECT_EQ(doc["results"][0]["reason"], "failed");
  for (int i = 1; i < 5; ++i) EXPECT_EQ(doc["results"][i]["reason"], "not_started");
  // Files never started did not fail: they have a count of their own.
  EXPECT_EQ(doc["failed"], 1);
  EXPECT_EQ(doc["not_started"], 4);
  EXPECT_EQ(doc["made"], 0);
  EXPECT_NE(r.err.find("Made 0 files; 1 could not be made; 4 not started."), std::string::npos) << r.err;
  EXPECT_EQ(s.runs(), 1);
  EXPECT_FALSE(fs::exists(s.dir / "v0.mp4")) << "a failed run leaves no reserved name";
}

// Temporary names and reserved results left in the folder, by name.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.starts_with(".pellucora-") || name.ends_with(".mp4")) out.push_back(name);
  }
  return out;
}

// Whether the process named in the file still runs (a killed one may stay a zombie).
bool alive(const fs::path& pidfile) {
  std::ifstream in(pidfile);
  pid_t pid = 0;
  in >> pid;
  if (pid <= 0) return false;
  const std::string line = pellucora_testing::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(CliBatch, FirstCtrlCStopsTheRunAndExits130) {
  FakeFfmpeg s(0);
  s.options.env["RUN_SLEEP"] = "300";
  s.options.env["FAKE_TOOL_PIDFILE"] = (s.dir / "sleep.pid").string();
  std::chrono::steady_clock::time_point signalled;
  s.options.while_running = [&](pid_t pid) {
    ASSERT_TRUE(cli_test::wait_for_file(s.dir / "sleep.pid"));
    signalled = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
  };
  auto r = run({"convert", "v0.mov", "v1.mov", "--to", "mp4", "-j", "1", "--json"}, s.options);
  // Well before the 300 s the tool would sleep, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::minutes(1));
  EXPECT_EQ(r.code, 130);
  EXPECT_NE(r.err.find("\nstopping... (Ctrl+C again to quit at once)\n"), std::string::npos) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["results"][0]["error"], "cancelled");
  EXPECT_EQ(doc["results"][1]["error"], "cancelled");
  EXPECT_EQ(doc["results"][1]["reason"], "not_started");
  // The file Ctrl+C stopped is told apart from the one never started, in the
  // JSON as in the summary.
  EXPECT_EQ(doc["results"][0]["reason"], "stopped");
  EXPECT_EQ(doc["stopped"], 1);
  EXPECT_EQ(doc["not_started"], 1);
  EXPECT_EQ(doc["failed"], 0);
  EXPECT_NE(r.err.find("Made 0 files; 1 stopped; 1 not started."), std::string::npos) << r.err;
  EXPECT_TRUE(pellucora_testing::eventually([&] { return !alive(s.dir / "sleep.pid"); }))
      << "the tool's whole process group is killed";
  EXPECT_EQ(leftovers(s.dir.path()), std::vector<std::string>{});
}

TEST(CliBatch, SecondCtrlCQuitsAtOnceAndCleansUp) {
  FakeFfmpeg s(0);
  s.options.env["RUN_SLEEP"] = "300";
  s.options.env["FAKE_TOOL_PIDFILE"] = (s.dir / "sleep.pid").string();
  // Two different signals so they cannot merge into one while pending; both
  // count as a Ctrl+C, and the second comes before the run could end by itself.
  s.options.while_running = [&](pid_t pid) {
    ASSERT_TRUE(cli_test::wait_for_file(s.dir / "sleep.pid"));
    ::kill(pid, SIGINT);
    ::kill(pid, SIGTERM);
  };
  auto r = run({"convert", "v0.mov", "--to", "mp4"}, s.options);
  EXPECT_EQ(r.code, 130);
  EXPECT_EQ(r.out, "") << "no results after a second Ctrl+C";
  EXPECT_TRUE(pellucora_testing::eventually([&] { return !alive(s.dir / "sleep.pid"); }));
  EXPECT_EQ(leftovers(s.dir.path()), std::vector<std::string>{});

  // The folders made for -o go with the run's names in them.
  fs::remove(s.dir / "sleep.pid");
  auto into = run({"convert", "v0.mov", "--to", "mp4", "-o", "out/new"}, s.options);
  EXPECT_EQ(into.code, 130);
  EXPECT_TRUE(pellucora_testing::eventually([&] { return !alive(s.dir / "sleep.pid"); }));
  EXPECT_FALSE(fs::exists(s.dir / "out")) << into.err;
}

// Runs the program with standard error on a pseudo-terminal and standard output on a pipe.
struct PtyResult {
  std::string terminal;
  std::string out;
  int code = -1;
};

/// `on_output` sees the child's pid and everything the terminal got so far, after each read.
PtyResult run_on_pty(const std::vector<std::string>& args, const cli_test::Options& o,
                     const std::function<void(pid_t, const std::string&)>& on_output = {},
                     unsigned short columns = 80) {
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) return {};
  int master = -1;
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = columns;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::close(out_pipe[0]);
    if (::chdir(o.cwd.c_str()) != 0) ::_exit(127);
    for (const auto& [k, v] : o.env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> copy = args;
    std::string prog = o.program.string();
    std::vector<char*> argv{prog.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  PtyResult r;
  std::thread out_reader([&] {
    char b[4096];
    for (ssize_t n; (n = ::read(out_pipe[0], b, sizeof b)) > 0;) r.out.append(b, static_cast<std::size_t>(n));
    ::close(out_pipe[0]);
  });
  char b[4096];
  for (ssize_t n; (n = ::read(master, b, sizeof b)) > 0;) {
    r.terminal.append(b, static_cast<std::size_t>(n));
    if (on_output) on_output(pid, r.terminal);
  }
  ::close(master);
  out_reader.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

/// The lines a terminal shows after these bytes: a carriage return goes back
/// to the line's start, a line feed to the next line, other bytes overwrite.
std::vector<std::string> screen_lines(const std::string& bytes) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (char c : bytes) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      std::string& line = lines.back();
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  return lines;
}

/// The rows an 80-column terminal shows after these bytes, with its UTF-8
/// character widths: a character that does not fit on the row goes to the
/// next one, and a carriage return goes back only to the start of the row the
/// cursor is on. Cells hold the characters, "" for the second half of a wide one.
std::vector<std::vector<std::string>> terminal_rows(const std::string& bytes) {
  const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  const locale_t before = ::uselocale(utf8);
  std::vector<std::vector<std::string>> rows(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    const char32_t c = pellucora_platform::next_code_point(bytes, i);
    if (c == U'\r') {
      column = 0;
      continue;
    }
    if (c == U'\n') {
      rows.emplace_back();
      column = 0;
      continue;
    }
    const int w = ::wcwidth(static_cast<wchar_t>(c));
    const std::size_t width = w < 0 ? 1 : static_cast<std::size_t>(w);
    if (column + width > 80) {
      rows.emplace_back();
      column = 0;
    }
    auto& row = rows.back();
    if (width == 0) {
      if (column > 0) row[column - 1] += bytes.substr(start, i - start);
      continue;
    }
    if (row.size() < column + width) row.resize(column + width, " ");
    row[column] = bytes.substr(start, i - start);
    if (width == 2) row[column + 1] = "";
    column += width;
  }
  ::uselocale(before);
  ::freelocale(utf8);
  return rows;
}

TEST(CliBatch, TheLiveLineIsCutAndClearedByColumns) {
  if (::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr)) == nullptr)
    GTEST_SKIP() << "SKIPPED: the C.UTF-8 character table is not installed";
  FakeFfmpeg s(0.8);
  // 61 wide characters and a combining mark in another name: 122 and more columns.
  std::string wide;
  for (int i = 0; i < 61; ++i) wide += "\xE6\x97\xA5";
  const std::string accented = "cafe\xCC\x81 " + std::string(70, 'e') + "\xCC\x81.mov";
  pellucora_testing::write_file(s.dir / (wide + ".mov"), "x");
  pellucora_testing::write_file(s.dir / accented, "x");
  auto r = run_on_pty({"convert", wide + ".mov", accented, "--to", "mp4"}, s.options);
  EXPECT_EQ(r.code, 0) << r.terminal;
  ASSERT_NE(r.terminal.find("] working: \xE6\x97\xA5"), std::string::npos) << r.terminal;
  for (const auto& row : terminal_rows(r.terminal)) {
    std::string text;
    for (const auto& cell : row) text += cell;
    EXPECT_EQ(text.find("working:"), std::string::npos) << "left on the screen: " << text;
  }
  EXPECT_NE(r.terminal.find("Made 2 files."), std::string::npos);
  // Every drawing of the live line fits on one row of 79 columns.
  for (std::size_t at = 0; (at = r.terminal.find("\r[", at)) != std::string::npos; ++at) {
    const std::size_t end = r.terminal.find_first_of("\r\n", at + 1);
    const std::string drawn = r.terminal.substr(at + 1, end - at - 1);
    if (drawn.find("working:") == std::string::npos) continue;
    const auto rows = terminal_rows(drawn);
    EXPECT_EQ(rows.size(), 1u) << drawn;
    EXPECT_LE(rows.front().size(), 79u) << drawn;
  }
}

TEST(CliBatch, CtrlCTwiceLeavesNoProgressLineOnTheTerminal) {
  FakeFfmpeg s(0);
  s.options.env["RUN_SLEEP"] = "30";
  // Both at once, as in a quick double press, and the second after the first
  // was answered.
  for (bool wait_for_answer : {false, true}) {
    SCOPED_TRACE(wait_for_answer ? "one after the other" : "both at once");
    int sent = 0;
    auto r = run_on_pty({"convert", "v0.mov", "v1.mov", "--to", "mp4"}, s.options,
                        [&](pid_t pid, const std::string& terminal) {
                          if (sent == 0 && terminal.find("] working: v0.mov") != std::string::npos) {
                            ::kill(pid, SIGINT);
                            sent = 1;
                            if (wait_for_answer) return;
                          }
                          if (sent == 1 && (!wait_for_answer || terminal.find("stopping...") != std::string::npos)) {
                            ::kill(pid, SIGTERM);
                            sent = 2;
                          }
                        });
    EXPECT_EQ(sent, 2) << r.terminal;
    EXPECT_EQ(r.code, 130) << r.terminal;
    for (const auto& line : screen_lines(r.terminal))
      EXPECT_EQ(line.find("working:"), std::string::npos) << "left on the screen: " << line;
  }
}

TEST(CliBatch, LiveLineOnlyOnATerminal) {
  FakeFfmpeg s(0.8);
  auto r = run_on_pty({"convert", "v0.mov", "v1.mov", "v2.mov", "--to", "mp4"}, s.options);
  EXPECT_EQ(r.code, 0) << r.terminal;
  EXPECT_EQ(r.out, "v0.mp4\nv1.mp4\nv2.mp4\n") << "results go to standard output only";
  EXPECT_NE(r.terminal.find("\r[0/3] working: v0.mov, v1.mov"), std::string::npos) << r.terminal;
  EXPECT_NE(r.terminal.find("] v2.mov -> v2.mp4"), std::string::npos);
  EXPECT_NE(r.terminal.find("Made 3 files."), std::string::npos);

  auto quiet = run_on_pty({"convert", "v0.mov", "--to", "mp4", "-q"}, s.options);
  EXPECT_EQ(quiet.terminal, "");
  EXPECT_EQ(quiet.out, "v0 2.mp4\n");
}

// A long name gives way on the live line: the counter and the percentage stay
// whole, the name is cut in its middle, and the terminal's own width is used.
TEST(CliBatch, TheLiveLineKeepsThePercentageOfALongName) {
  FakeFfmpeg s(0.05);
  s.options.env["FAKE_TOOL_STDOUT"] = "4.000000\\n";
  s.options.env["RUN_PROGRESS"] = "2000000 2000000 2000000 2000000 2000000 2000000";
  s.options.env["FAKE_TOOL_PROGRESS_DELAY"] = "0.1";
  const std::string name = "holiday-" + std::string(70, 'x') + "-final.mov";
  pellucora_testing::write_file(s.dir / name, "x");
  auto r = run_on_pty({"convert", name, "--to", "mp4"}, s.options, {}, 50);
  EXPECT_EQ(r.code, 0) << r.terminal;
  std::size_t drawings = 0;
  for (std::size_t at = 0; (at = r.terminal.find("\r[", at)) != std::string::npos; ++at) {
    const std::size_t end = r.terminal.find_first_of("\r\n", at + 1);
    const std::string drawn = r.terminal.substr(at + 1, end - at - 1);
    if (drawn.find("working:") == std::string::npos) continue;
    ++drawings;
    EXPECT_TRUE(drawn.starts_with("[0/1] working: holiday-")) << drawn;
    EXPECT_NE(drawn.find("\u2026"), std::string::npos) << "cut in the middle: " << drawn;
    EXPECT_LE(pellucora_platform::display_width(drawn), 49u) << drawn;
  }
  EXPECT_GT(drawings, 0u) << r.terminal;
  EXPECT_NE(r.terminal.find("-final.mov 50%"), std::string::npos) << r.terminal;
}

// -q takes away the progress, never why a file failed.
TEST(CliBatch, QuietStillSaysWhichFileFailedAndWhy) {
  TempDir dir;
  pellucora_testing::write_file(dir / "memo.txt", "Hello\n");
  pellucora_testing::write_file(dir / "table.csv", "a,b\n1,2\n");
  auto one = run({"convert", "table.csv", "--to", "md", "-q"}, cli_test::in(dir));
  EXPECT_EQ(one.code, 1);
  EXPECT_EQ(one.out, "");
  EXPECT_TRUE(one.err.starts_with("[1/1] table.csv: ")) << one.err;
  EXPECT_TRUE(one.err.ends_with("\nMade 0 files; 1 could not be made.\n")) << one.err;

  auto two = run({"convert", "memo.txt", "table.csv", "--to", "md", "-q"}, cli_test::in(dir));
  EXPECT_EQ(two.code, 1);
  EXPECT_EQ(two.out, "memo.md\n");
  EXPECT_NE(two.err.find("] table.csv: "), std::string::npos) << two.err;
  EXPECT_EQ(two.err.find("memo.txt"), std::string::npos) << "what was made is not reported: " << two.err;
  EXPECT_TRUE(two.err.ends_with("Made 1 file; 1 could not be made.\n")) << two.err;

  auto made = run({"convert", "memo.txt", "--to", "html", "-q"}, cli_test::in(dir));
  EXPECT_EQ(made.code, 0);
  EXPECT_EQ(made.err, "") << "nothing failed, nothing said";
}

// The length that turns FFmpeg's progress into a percentage is measured only
// when the live line can show it.
TEST(CliBatch, TheLengthIsProbedOnlyForTheLiveLine) {
  FakeFfmpeg s(0.05);
  const fs::path probes = s.dir / "probes.log";
  s.options.env["FAKE_TOOL_LOG"] = probes.string();
  s.options.env["FAKE_TOOL_STDOUT"] = "4.000000\\n";  // ffprobe's length; the FFmpeg wrapper drops it
  s.options.env["RUN_PROGRESS"] = "2000000 2000000 2000000 2000000 2000000 2000000";
  s.options.env["FAKE_TOOL_PROGRESS_DELAY"] = "0.1";
  auto ffprobe_runs = [&] {
    const std::string log = cli_test::file_text(probes);
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("RUN ffprobe\n", at)) != std::string::npos; ++at) ++n;
    return n;
  };

  auto shown = run_on_pty({"convert", "v0.mov", "--to", "mp4"}, s.options);
  EXPECT_EQ(shown.code, 0) << shown.terminal;
  EXPECT_NE(shown.terminal.find("v0.mov 50%"), std::string::npos) << shown.terminal;
  EXPECT_EQ(ffprobe_runs(), 1u);

  auto quiet = run_on_pty({"convert", "v1.mov", "--to", "mp4", "-q"}, s.options);
  EXPECT_EQ(quiet.code, 0);
  auto piped = run({"convert", "v2.mov", "--to", "mp4"}, s.options);
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(ffprobe_runs(), 1u) << "no probe without the live line";
}

// PDF page edits start no program, so they do not even look for one: the merge
// leaves FFmpeg unasked, where a command that may need it asks what it can do.
TEST(CliBatch, PdfPageEditsLookForNoProgram) {
  TempDir dir;
  const fs::path program = cli_test::program_with_tools(dir.path());
  const fs::path asked = dir / "asked.log";
  const fs::path fake = program.parent_path() / "tools" / "ffmpeg";
  pellucora_testing::write_file(fake, "#!/bin/sh\necho \"$*\" >> '" + asked.string() + "'\nexit 1\n");
  fs::permissions(fake, fs::perms::owner_all);
  cli_test::Options o;
  o.cwd = dir.path();
  o.program = program;
  cli_test::private_data_env(o, dir.path());
  pellucora_testing::write_file(dir / "a.pdf", pellucora_testing::secret_pdf());
  pellucora_testing::write_file(dir / "b.pdf", pellucora_testing::secret_pdf());
  const std::vector<std::vector<std::string>> edits{
      {"merge", "a.pdf", "b.pdf", "-o", "out"}, {"pdf", "pages", "a.pdf", "--remove", "1"}, {"pdf", "split", "a.pdf"}};
  for (const auto& args : edits) {
    auto r = run(args, o);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "out" / "a (merged).pdf"));
  EXPECT_FALSE(fs::exists(asked)) << pellucora_testing::read_file(asked);
  // The same fake is found, and asked, by a command that may need it.
  (void)run({"tools"}, o);
  EXPECT_TRUE(fs::exists(asked));
}

}  // namespace
