// One stop during the program's own work, on the command line (Ctrl+C) and
// over MCP (notifications/cancelled): the work ends at once, and nothing of it
// is kept, neither the result nor the folders made for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using pellucora_testing::TempDir;
using Clock = std::chrono::steady_clock;

// How much of its own work the program has done when the stop comes (processor
// seconds of the process itself: starting up and finding the tools take next
// to none), and how much it may do after it.
constexpr double kWorkBeforeStop = 0.3;
constexpr double kWorkAfterStop = 1.0;

// The processor time of the process itself, or with the children it waited for.
std::optional<double> cpu_of(pid_t pid, bool with_children) {
  const std::string stat = pellucora_testing::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: the state is field 3; utime, stime, cutime and cstime are 14 to 17.
  for (int n = 3; n <= (with_children ? 17 : 15) && fields >> field; ++n)
    if (n >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The parent of a process, from its stat line; none when it is gone.
std::optional<pid_t> parent_of(const std::string& pid) {
  const std::string stat = pellucora_testing::read_proc_file("/proc/" + pid + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return parent;
}

// The whole work of a run so far: the processor time of the process with the
// children it waited for, and of every process it started that still runs
// (FFmpeg at work), with theirs.
std::optional<double> tree_cpu(pid_t pid) {
  auto total = cpu_of(pid, true);
  if (!total) return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parent_of(name) == pid) *total += tree_cpu(static_cast<pid_t>(std::stol(name))).value_or(0);
  }
  return total;
}

// The processor time of the tools `pid` started that still run, with theirs:
// none once they have ended. Copies of the process itself (its watchdog, which
// lives as long as it does and has spent a tick or two starting) are not tools.
// The process's own time is left out, so that its threads ticking while it is
// read cannot make the sum move.
double running_tools_cpu(pid_t pid) {
  std::error_code ec;
  const fs::path own = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  double total = 0;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parent_of(name) != pid) continue;
    std::error_code gone;
    if (!own.empty() && fs::read_symlink(it->path() / "exe", gone) == own) continue;
    total += tree_cpu(static_cast<pid_t>(std::stol(name))).value_or(0);
  }
  return total;
}

// A sound of ten minutes (two seconds of silence, then a tone), made once.
const fs::path& long_sound() {
  static const TempDir dir;
  static const fs::path path = [] {
    const fs::path p = dir / "talk.flac";
    const bool made =
        pellucora_testing::run_quiet(
            {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=600", "-af",
             "aformat=channel_layouts=stereo,volume=enable='lt(t,2)':volume=0", "-y", p.string()}) == 0;
    return made ? p : fs::path();
  }();
  return path;
}

// Large inputs made once: pictures of 48 megapixels with fine detail (their
// codecs work for seconds), a workbook of a million rows, a long text.
class Inputs {
 public:
  static const Inputs& get() {
    static const Inputs inputs;
    return inputs;
  }
  fs::path path(const std::string& name) const { return dir_ / name; }
  bool ready() const { return ready_; }

 private:
  Inputs() {
    const std::string source = "testsrc2=size=8000x6000,noise=alls=24:allf=u";
    ready_ = pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", source, "-frames:v", "1",
                                           "-q:v", "2", "-y", path("photo.jpg").string()}) == 0 &&
             pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", source, "-frames:v", "1",
                                           "-compression_level", "1", "-y", path("photo.png").string()}) == 0;
    std::ofstream csv(path("sheet.csv"), std::ios::binary);
    for (int row = 0; row < 1'000'000; ++row)
      csv << row << ",name " << row << "," << row * 3.25 << ",\"a longer text, quoted " << row << "\"\r\n";
    std::ofstream md(path("notes.md"), std::ios::binary);
    for (int part = 0; part < 20'000; ++part)
      md << "## Part " << part << "\n\nThe quick brown fox jumps over the lazy dog, part " << part
         << ", with *a few* words in **bold** and a list:\n\n- one\n- two\n\n";
  }
  TempDir dir_;
  bool ready_ = false;
};

struct Case {
  std::vector<std::string> args;  ///< the command, the input's name standing for its path
  std::string input;
};

std::vector<std::string> with_paths(const Case& c, const fs::path& out) {
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(a == c.input ? Inputs::get().path(c.input).string() : a);
  args.insert(args.end(), {"-o", out.string()});
  return args;
}

/// Runs the command (writing into `out`), stops it with Ctrl+C once it is into its own
/// work, and checks that it ends at once and keeps nothing.
void expect_stopped_at_once(const TempDir& dir, const fs::path& out, const std::vector<std::string>& args) {
  auto o = cli_test::in(dir);
  double at_stop = 0;
  bool stopped = false;
  o.while_running = [&](pid_t pid) {
    // Into its own work: the folder for the result is made, and the program has been busy for a while.
    const bool working = pellucora_testing::eventually(
        [&] { return fs::exists(out) && cpu_of(pid, false).value_or(1e9) >= kWorkBeforeStop; },
        std::chrono::minutes(1));
    const auto before = cpu_of(pid, true);
    if (!working || !before) return;  // it ended first: the checks below say how
    at_stop = *before;
    stopped = ::kill(pid, SIGINT) == 0;
  };
  const auto r = cli_test::run(args, o);
  ASSERT_TRUE(stopped) << "the work ended before the stop: " << r.code << " " << r.out << r.err;
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_EQ(r.out, "") << "nothing is said made";
  EXPECT_LT(r.cpu_seconds - at_stop, kWorkAfterStop) << "the work went on after the stop";
  EXPECT_FALSE(fs::exists(dir / "out")) << "the folders made for the result stay";
}

// Every command whose work is the program's own, stopped part-way by one Ctrl+C.
TEST(CliStop, CtrlCDuringBuiltInWorkEndsItAtOnceAndKeepsNothing) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  ASSERT_TRUE(Inputs::get().ready());
  const Case cases[] = {
      {{"convert", "photo.jpg", "--to", "png"}, "photo.jpg"},
      {{"convert", "photo.jpg", "--to", "tiff"}, "photo.jpg"},
      {{"convert", "photo.jpg", "--to", "webp"}, "photo.jpg"},
      {{"convert", "photo.jpg", "--to", "gif"}, "photo.jpg"},
      {{"convert", "photo.png", "--to", "jpg"}, "photo.png"},
      {{"convert", "photo.png", "--to", "pdf"}, "photo.png"},
      {{"convert", "photo.png", "--to", "avif"}, "photo.png"},
      {{"image", "resize", "photo.jpg", "--percent", "70"}, "photo.jpg"},
      {{"image", "redact", "photo.jpg", "--area", "10,10,500,400"}, "photo.jpg"},
      {{"image", "crop", "photo.png", "--area", "0,0,7000,5000", "--turn", "90"}, "photo.png"},
      {{"image", "adjust", "photo.jpg", "--contrast", "20"}, "photo.jpg"},
      {{"image", "frame", "photo.jpg"}, "photo.jpg"},
      {{"compress", "photo.png"}, "photo.png"},
      {{"convert", "sheet.csv", "--to", "xlsx"}, "sheet.csv"},
      {{"convert", "sheet.csv", "--to", "ods"}, "sheet.csv"},
      {{"convert", "notes.md", "--to", "pdf"}, "notes.md"},
  };
  for (const Case& c : cases) {
    const std::string what = fmt::format("{}", fmt::join(c.args, " "));
    SCOPED_TRACE(what);
    TempDir dir;
    const fs::path out = dir / "out" / "deep" / "er";
    expect_stopped_at_once(dir, out, with_paths(c, out));
    EXPECT_EQ(pellucora_testing::names_in(dir.path()), std::vector<std::string>{"data"});
  }
}

// The measuring passes of the sound edits (loudness, the peaks that find the
// silence and draw the waveform) read the whole sound before the work: one
// Ctrl+C a second into them ends them as it ends the work.
TEST(CliStop, CtrlCDuringAMeasuringPassEndsItAtOnce) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  ASSERT_FALSE(long_sound().empty());
  const std::vector<std::vector<std::string>> cases = {
      {"audio", "normalize", long_sound().string()},
      {"audio", "trim", long_sound().string(), "--auto"},
      {"audio", "visualize", long_sound().string()},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    TempDir dir;
    const fs::path out = dir / "out" / "deep" / "er";
    auto o = cli_test::in(dir);
    // The tools are found once, on the first run: the stop is to land in the pass.
    ASSERT_EQ(cli_test::run({"tools"}, o).code, 0);
    double at_stop = 0;
    bool stopped = false;
    o.while_running = [&](pid_t pid) {
      const bool working = pellucora_testing::eventually(
          [&] { return fs::exists(out) && tree_cpu(pid).value_or(0) >= 1.0; }, std::chrono::minutes(1));
      const auto before = tree_cpu(pid);
      if (!working || !before) return;
      at_stop = *before;
      stopped = ::kill(pid, SIGINT) == 0;
    };
    auto with_out = args;
    with_out.insert(with_out.end(), {"-o", out.string()});
    const auto r = cli_test::run(with_out, o);
    ASSERT_TRUE(stopped) << "the work ended before the stop: " << r.code << " " << r.out << r.err;
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_LT(r.cpu_seconds - at_stop, kWorkAfterStop) << "the work went on after the stop";
    EXPECT_FALSE(fs::exists(dir / "out")) << "the folders made for the result stay";
  }
}

// Whether the folder holds a tool's own temporary folder.
bool tool_folder_in(const fs::path& tmp) {
  std::error_code ec;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("pellucora-tool-")) return true;
  return false;
}

// Ghostscript and LibreOffice keep working files in the temporary folder and
// leave them there when they are killed: each run gets a folder of its own,
// which goes with it, however it ends.
TEST(CliStop, StoppedToolsLeaveNothingInTheTemporaryFolder) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("gs");
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  ASSERT_TRUE(Inputs::get().ready());
  TempDir inputs;
  auto made = [&](const std::string& from, const std::string& to) {
    const auto r = cli_test::run(
        {"convert", Inputs::get().path(from).string(), "--to", to, "-o", inputs.path().string()}, cli_test::in(inputs));
    EXPECT_EQ(r.code, 0) << r.err;
    return inputs / (fs::path(from).stem().string() + "." + to);
  };
  const fs::path pdf = made("photo.jpg", "pdf"), docx = made("notes.md", "docx");
  ASSERT_TRUE(fs::exists(pdf) && fs::exists(docx));
  const std::vector<std::vector<std::string>> cases = {
      {"compress", pdf.string()},
      {"convert", docx.string(), "--to", "pdf"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    TempDir dir;
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    auto o = cli_test::in(dir);
    o.env["TMPDIR"] = tmp.string();
    bool stopped = false;
    o.while_running = [&](pid_t pid) {
      const bool working = pellucora_testing::eventually(
          [&] { return tool_folder_in(tmp) && tree_cpu(pid).value_or(0) >= 1.0; }, std::chrono::minutes(1));
      if (working) stopped = ::kill(pid, SIGINT) == 0;
    };
    auto with_out = args;
    with_out.insert(with_out.end(), {"-o", (dir / "out").string()});
    const auto r = cli_test::run(with_out, o);
    ASSERT_TRUE(stopped) << "the work ended before the stop: " << r.code << " " << r.out << r.err;
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_EQ(pellucora_testing::names_in(tmp), std::vector<std::string>{}) << "the tool's temporaries stay";
  }
}

/// `pellucora-cli mcp` with its standard streams piped.
class Server {
 public:
  explicit Server(const fs::path& data, const std::vector<std::string>& extra_env = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.push_back("LOCALAPPDATA=" + (data / "local").string());
    envs.push_back("APPDATA=" + (data / "roaming").string());
    envs.push_back("XDG_DATA_HOME=" + (data / "local").string());
    envs.push_back("XDG_CONFIG_HOME=" + (data / "roaming").string());
    for (const auto& e : extra_env) {
      std::erase_if(envs, [&](const std::string& have) { return have.starts_with(e.substr(0, e.find('=') + 1)); });
      envs.push_back(e);
    }
    std::vector<std::string> args{PELLUCORA_CLI, "mcp"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, PELLUCORA_CLI, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    send({{"jsonrpc", "2.0"},
          {"id", 0},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-06-18"},
            {"capabilities", json::object()},
            {"clientInfo", {{"name", "stop-test"}, {"version", "1"}}}}}});
    next();
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  ~Server() {
    close_input();
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  void send(const json& message) {
    const std::string line = message.dump() + "\n";
    ASSERT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void call(int id, const std::string& tool, const json& arguments) {
    send({{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", tool}, {"arguments", arguments}}}});
  }
  void cancel(int id) {
    send({{"jsonrpc", "2.0"},
          {"method", "notifications/cancelled"},
          {"params", {{"requestId", id}, {"reason", "stop"}}}});
  }
  /// The next line of output, parsed; null when none came within the time.
  json next(std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        json line = json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return nullptr;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  /// Every answer until the end of output, by id; then the exit code.
  int finish(std::map<int, json>& answers) {
    close_input();
    for (json line = next(); !line.is_null(); line = next())
      if (line.contains("id") && line["id"].is_number_integer()) answers[line["id"].get<int>()] = line;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }
  /// Whether the server ended within `limit`; its exit status is then kept.
  bool ended_within(std::chrono::milliseconds limit) {
    return pellucora_testing::eventually(
        [&] {
          int status = 0;
          if (ended_ || ::waitpid(pid_, &status, WNOHANG) != pid_) return ended_;
          ended_ = true;
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit);
  }
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool ended_ = false;
  int status_ = -1;
  std::string buffer_;
};

// Every tool whose work is the program's own, given up part-way by the app:
// the call ends at once, unanswered, and leaves neither its result nor the
// folders it made for it.
TEST(McpStop, CancelledBuiltInCallsEndAtOnceAndLeaveNothing) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  ASSERT_TRUE(Inputs::get().ready());
  const std::string jpg = Inputs::get().path("photo.jpg").string(), png = Inputs::get().path("photo.png").string();
  const std::string csv = Inputs::get().path("sheet.csv").string(), md = Inputs::get().path("notes.md").string();
  struct ToolCase {
    std::string tool;
    json arguments;
  };
  const ToolCase cases[] = {
      {"convert", {{"files", {jpg}}, {"to", "png"}}},
      {"convert", {{"files", {png}}, {"to", "pdf"}}},
      {"convert", {{"files", {png}}, {"to", "avif"}}},
      {"convert", {{"files", {png}}, {"to", "jpg"}}},
      {"convert", {{"files", {jpg}}, {"to", "tiff"}}},
      {"convert", {{"files", {csv}}, {"to", "xlsx"}}},
      {"convert", {{"files", {md}}, {"to", "pdf"}}},
      {"run_operation", {{"operation", "tool.rotate_cw"}, {"files", {jpg}}}},
      {"image_resize", {{"files", {jpg}}, {"percent", 70}}},
      {"image_redact", {{"files", {jpg}}, {"areas", {{{"x", 10}, {"y", 10}, {"w", 500}, {"h", 400}}}}}},
      {"image_crop", {{"files", {png}}, {"area", {{"x", 0}, {"y", 0}, {"w", 5000}, {"h", 4000}}}, {"turn", 90}}},
      {"image_adjust", {{"files", {jpg}}, {"contrast", 20}}},
      {"image_frame", {{"files", {jpg}}}},
      {"compress", {{"files", {png}}}},
  };
  TempDir dir;
  Server server(dir / "data");
  std::vector<int> ids;
  int id = 0;
  for (const ToolCase& c : cases) {
    ++id;
    SCOPED_TRACE(fmt::format("{} {}", c.tool, c.arguments.dump()));
    const fs::path top = dir / fmt::format("out-{}", id);
    json arguments = c.arguments;
    arguments["output_dir"] = (top / "deep" / "er").string();
    const double before = cpu_of(server.pid(), false).value_or(0);
    server.call(id, c.tool, arguments);
    const bool working = pellucora_testing::eventually(
        [&] { return fs::exists(top) && cpu_of(server.pid(), false).value_or(0) - before >= kWorkBeforeStop; },
        std::chrono::minutes(1));
    ASSERT_TRUE(working) << "the call never got into its work";
    const double at_stop = cpu_of(server.pid(), true).value_or(0);
    server.cancel(id);
    ids.push_back(id);
    EXPECT_TRUE(pellucora_testing::eventually([&] { return !fs::exists(top); }, std::chrono::minutes(1)))
        << "the folders made for the call stay";
    EXPECT_LT(cpu_of(server.pid(), true).value_or(0) - at_stop, kWorkAfterStop) << "the work went on after the stop";
  }
  std::map<int, json> answers;
  EXPECT_EQ(server.finish(answers), 0);
  for (int given_up : ids) EXPECT_FALSE(answers.contains(given_up)) << "a given-up call was answered: " << given_up;
  std::vector<std::string> left = pellucora_testing::names_in(dir.path());
  EXPECT_EQ(left, std::vector<std::string>{"data"});
}

/// A one-page PDF, and a 4 MB one whose 64 pages each sit alone in an object stream of
/// their own, 63 MiB of blanks in: a merge reads it without the object model and
/// inflates 4 GiB. Each stream is put together from one deflated run of blanks.
bool make_packed_merge_sources(const fs::path& plain, const fs::path& packed) {
  const fs::path script = packed.parent_path() / "make-packed.py";
  std::ofstream(script) << R"(import sys, zlib
def write(path, plain, packed, first_free):
    out, offs = bytearray(b'%PDF-1.7\n'), {}
    for n in sorted(plain):
        offs[n] = len(out)
        out += b'%d 0 obj\n' % n + plain[n] + b'\nendobj\n'
    xref = max(list(plain) + list(packed)) + 1
    offs[xref] = len(out)
    rows = bytearray(b'\x00\x00\x00\x00\x00\xff\xff')
    for n in range(1, xref + 1):
        if n in packed: rows += b'\x02' + packed[n].to_bytes(4, 'big') + b'\x00\x00'
        else: rows += b'\x01' + offs[n].to_bytes(4, 'big') + b'\x00\x00'
    rows = zlib.compress(bytes(rows))
    out += b'%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /Length %d >>\nstream\n' % (
        xref, xref + 1, len(rows)) + rows + b'\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n' % offs[xref]
    open(path, 'wb').write(out)
font = b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'
def content(text):
    return b'<< /Length %d >>\nstream\n' % len(text) + text + b'\nendstream'
def page(c):
    return b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>' % c
write(sys.argv[1], {1: b'<< /Type /Catalog /Pages 2 0 R >>', 2: b'<< /Type /Pages /Kids [4 0 R] /Count 1 >>', 3: font,
                    4: page(5), 5: content(b'BT /F1 24 Tf 72 700 Td (PLAIN) Tj ET')}, {}, 0)
pages, padding = 64, 63 << 20
pad = b' ' * padding
def raw(data, mode):
    c = zlib.compressobj(9, zlib.DEFLATED, -15, 8, zlib.Z_RLE)
    return c.compress(data) + c.flush(mode)
blanks = raw(pad, zlib.Z_FULL_FLUSH)
plain, packed, kids = {1: b'<< /Type /Catalog /Pages 2 0 R >>', 3: font}, {}, []
for k in range(pages):
    text, stream, leaf = 4 + 3 * k, 5 + 3 * k, 6 + 3 * k
    plain[text] = content(b'BT /F1 24 Tf 72 700 Td (PACKED %d) Tj ET' % (k + 1))
    head, body = b'%d 0 ' % leaf, page(text)
    adler = zlib.adler32(body, zlib.adler32(pad, zlib.adler32(head)))
    data = b'\x78\xda' + raw(head, zlib.Z_FULL_FLUSH) + blanks + raw(body, zlib.Z_FINISH) + adler.to_bytes(4, 'big')
    plain[stream] = b'<< /Type /ObjStm /N 1 /First %d /Filter /FlateDecode /Length %d >>\nstream\n' % (
        len(head) + padding, len(data)) + data + b'\nendstream'
    packed[leaf] = stream
    kids.append(leaf)
plain[2] = b'<< /Type /Pages /Kids [' + b' '.join(b'%d 0 R' % k for k in kids) + b'] /Count %d >>' % pages
write(sys.argv[2], plain, packed, 0)
)";
  const bool made = pellucora_testing::run_quiet({"python3", script.string(), plain.string(), packed.string()}) == 0;
  fs::remove(script);
  return made;
}

// A merge whose later source is read without the object model hears the stop inside
// that reader, between the streams it inflates and the objects it copies: Ctrl+C on
// the command line, a cancel over MCP.
TEST(CliStop, CtrlCDuringAMergeOfPackedPagesEndsItAtOnce) {
  PELLUCORA_REQUIRE_PROGRAM("python3");
  TempDir dir;
  ASSERT_TRUE(make_packed_merge_sources(dir / "plain.pdf", dir / "packed.pdf"));
  const fs::path out = dir / "out" / "deep";
  expect_stopped_at_once(dir, out,
                         {"merge", (dir / "plain.pdf").string(), (dir / "packed.pdf").string(), "-o", out.string()});
}

TEST(McpStop, ACancelledMergeOfPackedPagesEndsAtOnce) {
  PELLUCORA_REQUIRE_PROGRAM("python3");
  TempDir dir;
  ASSERT_TRUE(make_packed_merge_sources(dir / "plain.pdf", dir / "packed.pdf"));
  Server server(dir / "data");
  const fs::path top = dir / "out";
  const double before = cpu_of(server.pid(), false).value_or(0);
  server.call(1, "pdf_merge",
              {{"files", {(dir / "plain.pdf").string(), (dir / "packed.pdf").string()}},
               {"output_dir", (top / "deep").string()}});
  const bool working = pellucora_testing::eventually(
      [&] { return fs::exists(top) && cpu_of(server.pid(), false).value_or(0) - before >= kWorkBeforeStop; },
      std::chrono::minutes(1));
  ASSERT_TRUE(working) << "the call never got into its work";
  const double at_stop = cpu_of(server.pid(), true).value_or(0);
  server.cancel(1);
  EXPECT_TRUE(pellucora_testing::eventually([&] { return !fs::exists(top); }, std::chrono::minutes(1)))
      << "the folders made for the call stay";
  EXPECT_LT(cpu_of(server.pid(), true).value_or(0) - at_stop, kWorkAfterStop) << "the merge went on after the stop";
  // The server is free again: a call after it is answered.
  server.call(2, "list_operations", {{"files", {(dir / "plain.pdf").string()}}});
  std::map<int, json> answers;
  EXPECT_EQ(server.finish(answers), 0);
  EXPECT_FALSE(answers.contains(1)) << "the given-up call was answered";
  EXPECT_TRUE(answers.contains(2));
}

// The sound tools' measuring passes, given up a second into them by the app.
TEST(McpStop, CancelledMeasuringPassesEndAtOnce) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  ASSERT_FALSE(long_sound().empty());
  const std::string sound = long_sound().string();
  const std::pair<std::string, json> cases[] = {
      {"audio_normalize", {{"files", {sound}}}},
      {"audio_trim", {{"files", {sound}}, {"auto", true}}},
      {"audio_visualize", {{"files", {sound}}}},
  };
  TempDir dir;
  Server server(dir / "data");
  // The tools are found once, by the first call: the stops are to land in the passes.
  const fs::path beep = dir / "beep.wav";
  ASSERT_EQ(pellucora_testing::run_quiet(
                {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-y", beep.string()}),
            0);
  server.call(100, "audio_normalize", {{"files", {beep.string()}}, {"output_dir", (dir / "warm").string()}});
  for (json line = server.next(); !line.is_null() && line.value("id", 0) != 100; line = server.next()) {
  }
  fs::remove_all(dir / "warm");
  fs::remove(beep);
  int id = 0;
  for (const auto& [tool, base] : cases) {
    ++id;
    SCOPED_TRACE(tool);
    const fs::path top = dir / fmt::format("out-{}", id);
    json arguments = base;
    arguments["output_dir"] = (top / "deep" / "er").string();
    const double before = tree_cpu(server.pid()).value_or(0);
    server.call(id, tool, arguments);
    ASSERT_TRUE(pellucora_testing::eventually(
        [&] { return fs::exists(top) && tree_cpu(server.pid()).value_or(0) - before >= 1.0; }, std::chrono::minutes(1)))
        << "the call never got into its work";
    const double at_stop = tree_cpu(server.pid()).value_or(0);
    server.cancel(id);
    EXPECT_TRUE(pellucora_testing::eventually([&] { return !fs::exists(top); }, std::chrono::minutes(1)))
        << "the folders made for the call stay";
    // The tool's own work ends with it: nothing of the server's is still running.
    EXPECT_TRUE(pellucora_testing::eventually([&] { return running_tools_cpu(server.pid()) == 0; },
                                              std::chrono::seconds(30)));
    EXPECT_LT(tree_cpu(server.pid()).value_or(0) - at_stop, kWorkAfterStop) << "the work went on after the stop";
  }
  std::map<int, json> answers;
  EXPECT_EQ(server.finish(answers), 0);
  EXPECT_TRUE(answers.empty()) << "a given-up call was answered";
}

// An app that quits while calls run closes the server's input, sends SIGTERM
// two seconds later and SIGKILL two seconds after that. The server ends before
// the SIGKILL, whether its calls hear the stop (a measuring pass) or cannot
// (an AVIF encoder), and leaves no folder, no file and no temporary behind.
TEST(McpStop, AnAppThatQuitsMidCallLeavesNothing) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  ASSERT_FALSE(long_sound().empty());
  ASSERT_TRUE(Inputs::get().ready());
  TempDir dir;
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  Server server(dir / "data", {"TMPDIR=" + tmp.string()});
  const fs::path sound_out = dir / "sound" / "deep", picture_out = dir / "picture" / "deep";
  server.call(1, "audio_normalize", {{"files", {long_sound().string()}}, {"output_dir", sound_out.string()}});
  server.call(
      2, "convert",
      {{"files", {Inputs::get().path("photo.png").string()}}, {"to", "avif"}, {"output_dir", picture_out.string()}});
  ASSERT_TRUE(pellucora_testing::eventually(
      [&] { return fs::exists(sound_out) && fs::exists(picture_out) && tree_cpu(server.pid()).value_or(0) >= 1.0; },
      std::chrono::minutes(1)));
  server.close_input();
  if (!server.ended_within(std::chrono::seconds(2))) {
    ::kill(server.pid(), SIGTERM);
    EXPECT_TRUE(server.ended_within(std::chrono::seconds(2))) << "the server was still there for the SIGKILL";
  }
  if (!server.ended_within(std::chrono::milliseconds(0))) {
    ::kill(server.pid(), SIGKILL);
    server.ended_within(std::chrono::minutes(1));
  }
  EXPECT_EQ(server.status(), 0);
  EXPECT_FALSE(fs::exists(dir / "sound")) << "the folders made for the call stay";
  EXPECT_FALSE(fs::exists(dir / "picture")) << "the folders made for the call stay";
  EXPECT_EQ(pellucora_testing::names_in(tmp), std::vector<std::string>{}) << "the tools' temporaries stay";
}

// A burst of short calls, each given up as soon as it is sent: whether the
// cancel finds a call waiting, working or just done, an unanswered call leaves
// no folder, and an answered one keeps what it says it made.
TEST(McpStop, CallsGivenUpInABurstLeaveNoFolders) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  const fs::path picture = dir / "p.png";
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                          "testsrc2=size=640x480,noise=alls=20:allf=u", "-frames:v", "1", "-y",
                                          picture.string()}),
            0);
  Server server(dir / "data");
  // The metadata writers are as quick as a small conversion: each kind of call in turn.
  const json kinds[] = {{{"to", "jpg"}}, {{"to", "pdf"}}, json::object(), {{"remove_all", true}}};
  const std::string tools[] = {"convert", "convert", "strip_metadata", "metadata"};
  constexpr int kCalls = 160;
  for (int id = 1; id <= kCalls; ++id) {
    json arguments = kinds[id % 4];
    arguments["files"] = {picture.string()};
    arguments["output_dir"] = (dir / fmt::format("out-{}", id) / "deep" / "er").string();
    server.call(id, tools[id % 4], arguments);
    server.cancel(id);
  }
  std::map<int, json> answers;
  EXPECT_EQ(server.finish(answers), 0);
  int unanswered = 0;
  for (int id = 1; id <= kCalls; ++id) {
    const fs::path top = dir / fmt::format("out-{}", id);
    if (!answers.contains(id)) {
      ++unanswered;
      EXPECT_FALSE(fs::exists(top)) << "given-up call " << id << " left its folder";
      continue;
    }
    const json& result = answers[id]["result"];
    if (result["isError"] == true) continue;
    for (const auto& made : result["structuredContent"]["outputs"])
      EXPECT_TRUE(fs::exists(made.get<std::string>())) << "answered call " << id << " lost its result";
  }
  EXPECT_GT(unanswered, 0) << "no call was given up in time";
}

}  // namespace
