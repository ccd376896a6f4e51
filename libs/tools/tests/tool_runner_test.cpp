// The tool runner with the fake runner: arguments, progress, failure texts and cancel.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"
#include "pellucora/tools/heif.hpp"
#include "pellucora/tools/tool_runner.hpp"

namespace {

using namespace pellucora_core;
using namespace pellucora_tools;
namespace fs = std::filesystem;
using pellucora_testing::TempDir;

// Every FFmpeg list starts with the same eight fixed options, so the template's first word lands
// at index 8. A placeholder is replaced only when it is the whole word, so "a{in}b" stays as
// written, and "{in}" expands to every input, in order, each time it appears.
TEST(BuildToolArgs, PrefixesAndPlaceholders) {
  const std::vector<std::string_view> tmpl{"-i", "{in}", "-x", "a{in}b", "{out}", "{in}"};
  const std::vector<fs::path> inputs{"/a/1.mov", "/a/2.mov"};
  auto ff = build_tool_args(Tool::FFmpeg, tmpl, inputs, "/o/out.mp4");
  // "-progress pipe:1" sends FFmpeg's progress lines to its standard output, where the out_time_us
  // values are read, and "-y" lets it overwrite an existing output.
  EXPECT_EQ(ff, (std::vector<std::string>{"-nostdin", "-hide_banner", "-loglevel", "error", "-nostats", "-progress",
                                          "pipe:1", "-y", "-i", "/a/1.mov", "/a/2.mov", "-x", "a{in}b", "/o/out.mp4",
                                          "/a/1.mov", "/a/2.mov"}));
  // Ghostscript gets four fixed options instead, and each percent sign in its output path is
  // doubled, so "/o/50%.txt" reaches it as "/o/50%%.txt".
  auto gs = build_tool_args(Tool::Ghostscript, std::vector<std::string_view>{"-o", "{out}", "{in}"}, inputs,
                            "/o/50%.txt");
  EXPECT_EQ(gs, (std::vector<std::string>{"-dBATCH", "-dNOPAUSE", "-dSAFER", "-dQUIET", "-o", "/o/50%%.txt",
                                          "/a/1.mov", "/a/2.mov"}));
  // A page pattern is already escaped by its maker.
  auto pattern = build_tool_args(Tool::Ghostscript, std::vector<std::string_view>{"-o", "{out}"}, {},
                                 "/o/a%%-%03d.png", OutputArg::Pattern);
  // With OutputArg::Pattern the path passes through untouched, so its "%%" is not doubled a second
  // time.
  EXPECT_EQ(pattern.back(), "/o/a%%-%03d.png");
  // LibreOffice gets no list from this builder: the result is empty even though a template is
  // given.
  auto lo = build_tool_args(Tool::LibreOffice, std::vector<std::string_view>{"{in}"}, {}, "x");
  EXPECT_TRUE(lo.empty());
}

// An FFmpeg output name holding a percent sign gets "-update 1" right before it. A plain name gets
// no such option, and neither does an OutputArg::Pattern output.
TEST(BuildToolArgs, FFmpegOutputWithPercentIsTakenLiterally) {
  const std::vector<std::string_view> tmpl{"-i", "{in}", "{out}"};
  auto args = build_tool_args(Tool::FFmpeg, tmpl, std::vector<fs::path>{"/a%d/in.png"}, "/a%d/.out.png");
  // Only the last five words are compared, so the fixed options and anything placed before "-i"
  // for the input do not matter here.
  EXPECT_EQ(std::vector<std::string>(args.end() - 5, args.end()),
            (std::vector<std::string>{"-i", "/a%d/in.png", "-update", "1", "/a%d/.out.png"}));
  auto plain = build_tool_args(Tool::FFmpeg, tmpl, std::vector<fs::path>{"/a/in.png"}, "/a/.out.png");
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "-update"), 0);
  auto pattern = build_tool_args(Tool::FFmpeg, tmpl, std::vector<fs::path>{"/a/in.mp4"}, "/a%%/f-%03d.png",
                                 OutputArg::Pattern);
  EXPECT_EQ(pattern.back(), "/a%%/f-%03d.png");
  EXPECT_EQ(std::count(pattern.begin(), pattern.end(), "-update"), 0);
}

TEST(BuildToolArgs, FFmpegReadsAPictureNameWithPercentLiterally) {
  const std::vector<std::string_view> tmpl{"-i", "{in}", "{out}"};
  struct Case {
    const char* input;
    bool literal;
  } cases[] = {
      {"/a/p%03d.png", true}, {"/a/p%d.JPG", true},  {"/a%d/p.webp", true},     // a folder's name counts too
      {"/a/p.png", false},    {"/a/p%d.gif", false}, {"/a/p%d.ico", false},     // readers of their own
      {"/a/50%.mp4", false},  {"/a/50%.bmp", false}, {"/a/100%%d.png", false},  // no frame number
      {"/a/x%2d.tiff", true},  {"/a%d/50%.bmp", false}, {"/a/%d-%d.png", false},   // no series to FFmpeg
      {"/a/%5%-%d.png", true},
  };
  for (const auto& c : cases) {
    auto args = build_tool_args(Tool::FFmpeg, tmpl, std::vector<fs::path>{c.input}, "/o/out.webp");
    // A literal input adds "-pattern_type" and "none" ahead of "-i". The slice after the eight
    // fixed options is therefore four words long for a literal input and two for any other.
    const std::vector<std::string> head(args.begin() + 8, args.begin() + (c.literal ? 12 : 10));
    if (c.literal) {
      EXPECT_EQ(head, (std::vector<std::string>{"-pattern_type", "none", "-i", c.input})) << c.input;
    } else {
      EXPECT_EQ(head, (std::vector<std::string>{"-i", c.input})) << c.input;
    }
  }
}

// A format told goes before the one input's "-i", in place of the literal reading: FFmpeg's
// reader for the format takes no picture-series option, and never reads a name as a series.
TEST(BuildToolArgs, FFmpegIsToldTheInputsFormat) {
  const std::vector<std::string_view> tmpl{"-i", "{in}", "-c:v", "libwebp", "{out}"};
  // Even "/a/p%03d.png" gets no "-pattern_type", because the told format takes its place.
  // "/a/-x.apng" is already absolute, so it passes through unchanged.
  for (const char* input : {"/a/moving.png", "/a/p%03d.png", "/a/-x.apng"}) {
    auto args =
        build_tool_args(Tool::FFmpeg, tmpl, std::vector<fs::path>{input}, "/o/out.webp", OutputArg::Path, "apng");
    // Everything after the eight fixed options is compared, so nothing else may be inserted around
    // the input or the output.
    const std::vector<std::string> tail(args.begin() + 8, args.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"-f", "apng", "-i", input, "-c:v", "libwebp", "/o/out.webp"})) << input;
  }
  // Ghostscript takes no such thing.
  const std::vector<std::string_view> gs{"-sDEVICE=png16m", "-o", "{out}", "{in}"};
  auto args =
      build_tool_args(Tool::Ghostscript, gs, std::vector<fs::path>{"/a/in.pdf"}, "/o/out.png", OutputArg::Path, "apng");
  // The format's name appears nowhere in Ghostscript's list.
  EXPECT_EQ(std::count(args.begin(), args.end(), "apng"), 0);
}

// ffmpeg_input_args returns the words for one input. A relative path is joined to the current
// folder, and a leading "./" is dropped, as the second case shows. The literal-reading options are
// added only for the names the earlier rule picks.
TEST(FfmpegInputArgs, EveryInputIsAbsoluteAndEveryPictureLiteral) {
  const fs::path cwd = fs::current_path();
  struct Case {
    fs::path input;
    std::vector<std::string> args;
  } cases[] = {
      {"p%03d.png", {"-pattern_type", "none", "-i", (cwd / "p%03d.png").string()}},
      {"./shots %02d/a.jpeg", {"-pattern_type", "none", "-i", (cwd / "shots %02d/a.jpeg").string()}},
      {"/m/c%03d.mp4", {"-i", "/m/c%03d.mp4"}},  // no picture reader takes it
      {"/m/p%03d.avif", {"-i", "/m/p%03d.avif"}},
      {"-x.png", {"-i", (cwd / "-x.png").string()}},
      {"/m/50%.png", {"-i", "/m/50%.png"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ffmpeg_input_args(c.input), c.args) << c.input;
    // ffprobe takes the same options before its one file.
    EXPECT_EQ(literal_input_options(c.input), std::vector<std::string>(c.args.begin(), c.args.end() - 2)) << c.input;
  }
}

// unfinished_output_line picks out the line where FFmpeg reports it could not finish writing or
// closing its output. When both kinds of line are present, the earlier trailer line wins. Leading
// spaces and the carriage return are dropped. Any other text, or an empty one, yields nothing.
TEST(UnfinishedOutputLine, FindsFFmpegsLostTrailer) {
  EXPECT_EQ(unfinished_output_line("frame=1\nError writing trailer of /o/x.mkv: No space left on device\n"
                                   "Error closing file /o/x.mkv: No space left on device\n"),
            "Error writing trailer of /o/x.mkv: No space left on device");
  EXPECT_EQ(unfinished_output_line("  Error closing file /o/x.mkv: Input/output error\r\n"),
            "Error closing file /o/x.mkv: Input/output error");
  EXPECT_EQ(unfinished_output_line("[mp4 @ 0x1] Starting second pass: moving the moov atom\n"), std::nullopt);
  EXPECT_EQ(unfinished_output_line(""), std::nullopt);
}

// Names that FFmpeg could read as an option, a protocol or a pipe are joined to the current
// folder. This happens both for the input at index 8 and for the output at the end, so each is
// opened as a plain file.
TEST(BuildToolArgs, NamesThatLookLikeOptionsBecomeAbsolutePaths) {
  const fs::path cwd = fs::current_path();
  for (std::string name : {"-i", "concat:a.mp4|b.mp4", "|cmd", "%pipe%ls", "http:x"}) {
    auto args = build_tool_args(Tool::FFmpeg, std::vector<std::string_view>{"{in}", "{out}"},
                                std::vector<fs::path>{name}, name + ".out");
    EXPECT_EQ(args[8], (cwd / name).string());
    EXPECT_EQ(args.back(), (cwd / (name + ".out")).string());
  }
}

// progress_fraction divides out_time_us, given in microseconds, by the length in seconds. For
// example, 5000000 / (10.0 * 1000000) gives 0.5, while 20000000 gives 2.0 and is held at 0.99.
// Surrounding spaces and a leading plus are accepted. N/A, negatives, empty or sign-only values,
// other keys and numbers too large to read give nothing, and zero gives 0.0.
TEST(ProgressFraction, ReadsOutTimeLines) {
  struct Case {
    std::string_view line;
    std::optional<float> fraction;
  } cases[] = {
      {"out_time_us=5000000", 0.5f},   {"out_time_us=20000000", 0.99f}, {"out_time_us= 2500000 ", 0.25f},
      {"out_time_us=+5000000", 0.5f},  {"out_time_us=N/A", std::nullopt}, {"out_time_us=-5", std::nullopt},
      {"out_time_us=", std::nullopt},  {"out_time_us=+", std::nullopt},  {"out_time=00:00:01", std::nullopt},
      {"out_time_us=99999999999999999999", std::nullopt},                 {"out_time_us=0", 0.0f},
  };
  // Every case is read against a ten-second length.
  for (const auto& c : cases) EXPECT_EQ(progress_fraction(c.line, 10.0), c.fraction) << c.line;
}

// Ghostscript's page report, as it prints it without -dQUIET: the pages
// before the one it starts are done.
TEST(GhostscriptPages, ReadsTheRangeThenEachPage) {
  // Once a range is known, a page line gives the share of the range done before that page. For
  // pages 1 through 40, "Page 21" gives (21 - 1) / 40 = 0.5 and "Page 40" gives 39 / 40, never a
  // full 1.
  GhostscriptPages report;
  EXPECT_FALSE(report.read("Page 1"));  // no range yet
  EXPECT_FALSE(report.read("GPL Ghostscript 10.0.0 (2022-09-21)"));
  // The range line itself reports nothing; it only sets the first and last page.
  EXPECT_FALSE(report.read("Processing pages 1 through 40."));
  EXPECT_EQ(report.read("Page 1"), 0.0);
  EXPECT_EQ(report.read("Page 21"), 0.5);
  EXPECT_EQ(report.read("Page 40"), 39.0 / 40.0);
  // A page past the last one, an unreadable number or a different leading word each yields
  // nothing.
  EXPECT_FALSE(report.read("Page 41"));
  EXPECT_FALSE(report.read("Page x"));
  EXPECT_FALSE(report.read("Pages 3"));
  GhostscriptPages range;
  // For pages 5 through 8, "Page 7" gives (7 - 5) / 4 = 0.5, and a page below the first yields
  // nothing.
  EXPECT_FALSE(range.read("Processing pages 5 through 8."));
  EXPECT_EQ(range.read("Page 7"), 0.5);
  EXPECT_FALSE(range.read("Page 4"));
  GhostscriptPages reversed;
  // A range whose first page is above its last is not taken, so later page lines still yield
  // nothing.
  EXPECT_FALSE(reversed.read("Processing pages 9 through 2."));
  EXPECT_FALSE(reversed.read("Page 3"));
}

// A watched Ghostscript run with a progress function lets Ghostscript report
// its pages; without one it stays quiet.
TEST(RunTool, GhostscriptReportsItsPagesWhenWatched) {
  pellucora_tools::FakeToolRunner runner;
  std::vector<std::optional<float>> seen;
  const pellucora_core::ProgressFn progress = [&](std::optional<float> f) { seen.push_back(f); };
  const std::vector<std::string> args = {"-dBATCH", "-dNOPAUSE", "-dSAFER", "-dQUIET", "-o", "/o.pdf", "/i.pdf"};
  // The same arguments run twice, once with a progress function and once with none.
  ASSERT_TRUE(run_tool(Tool::Ghostscript, "/usr/bin/gs", args, std::nullopt, {}, progress, runner));
  ASSERT_TRUE(run_tool(Tool::Ghostscript, "/usr/bin/gs", args, std::nullopt, {}, {}, runner));
  const auto runs = runner.runs();
  ASSERT_EQ(runs.size(), 2u);
  // In the watched run "-dQUIET" is removed so Ghostscript prints its page lines, and the run is
  // flagged to read them. In the unwatched run the list goes out exactly as given.
  EXPECT_EQ(std::count(runs[0].args.begin(), runs[0].args.end(), "-dQUIET"), 0);
  EXPECT_TRUE(runs[0].ghostscript_pages);
  EXPECT_EQ(runs[1].args, args);
  EXPECT_FALSE(runs[1].ghostscript_pages);
}

// failure_text keeps the last line that holds more than whitespace and trims it. It drops one
// leading bracketed prefix such as "[libx264 @ 0x55d0c] " but keeps a bracket that is never
// closed. When nothing is left it gives "unknown error".
TEST(FailureText, TakesTheLastMeaningfulLine) {
  const std::string long200(200, 'x');
  const std::string exact140(140, 'y');
  std::string umlauts;
  for (int i = 0; i < 150; ++i) umlauts += "\xC3\xA4";  // ä, two bytes each
  struct Case {
    std::string tail, expected;
  } cases[] = {
      {"first\n[libx264 @ 0x55d0c] Error while opening encoder\n\n  \n", "Error while opening encoder"},
      {"", "unknown error"},
      {"\n \r\n\t\n", "unknown error"},
      {"  spaced out  \r\n", "spaced out"},
      {long200, std::string(139, 'x') + "\xE2\x80\xA6"},
      {exact140, exact140},
      {"[no closing bracket here", "[no closing bracket here"},
      {"[a] [b] two prefixes", "[b] two prefixes"},
      {umlauts, umlauts.substr(0, 139 * 2) + "\xE2\x80\xA6"},
  };
  // A line over 140 code points is cut to 139 and a three-byte mark is added, so 200 x's become
  // 139 x's plus the mark, while exactly 140 stay whole. The cut counts characters, not bytes, so
  // 150 two-byte characters keep 278 bytes.
  for (const auto& c : cases) EXPECT_EQ(failure_text(c.tail), c.expected) << c.tail;
}

// read_tail keeps the last 2048 bytes from the descriptor and then closes it. Here 951 + 2 + 2047
// = 3000 bytes are sent, so the window starts at byte 952, the second half of the two-byte
// character. That stray byte becomes a three-byte mark in front of the 2047 b's.
TEST(ReadTail, KeepsTheLastBytesAndMendsACutCharacter) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 3000 bytes: "a", then 1 + 2047 ... arranged so the window starts inside "ä".
  std::string text = std::string(951, 'a') + "\xC3\xA4" + std::string(2047, 'b');
  // A separate writer keeps the pipe flowing while read_tail drains it. It then closes the write
  // end, so read_tail sees the end of input.
  std::thread writer([&] {
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
  });
  std::string tail = read_tail(fds[0]);
  writer.join();
  EXPECT_EQ(tail, "\xEF\xBF\xBD" + std::string(2047, 'b'));
  // fcntl fails on a descriptor that is no longer open, so -1 shows read_tail closed its end.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed
}

// The scripted results below are keyed "ffmpeg", the file name of this path.
const fs::path kFFmpeg = "/opt/fake/ffmpeg";

// A non-zero exit becomes a failure whose message is the tool's display name, then " failed: ",
// then failure_text of the error stream.
TEST(RunTool, ReportsTheToolsLastLine) {
  FakeToolRunner runner;
  runner.on("ffmpeg", {.exit_code = 1, .err = "noise\n[mp4 @ 0x1] Could not write header\n\n"});
  // The flag is never set, and nullptr means no progress function is given.
  auto r = run_tool(Tool::FFmpeg, kFFmpeg, {"-i", "x"}, std::nullopt, CancelFlag{}, nullptr, runner);
  ASSERT_FALSE(r);
  EXPECT_EQ(engine_error_message(r.error()), "FFmpeg failed: Could not write header");
  const auto runs = runner.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The fake records each run, so the exact program and arguments handed to the runner can be
  // checked.
  EXPECT_EQ(runs[0].program, kFFmpeg.string());
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-i", "x"}));
  // A conversion: below-normal priority, watched, only the tail of its errors kept.
  EXPECT_TRUE(runs[0].low_priority);
  EXPECT_TRUE(runs[0].cancellable);
  EXPECT_EQ(runs[0].input, std::nullopt);
  EXPECT_EQ(runs[0].out, Capture::Progress);
  EXPECT_EQ(runs[0].err, Capture::Tail);
}

// 5000 x's plus the last line exceed the 2048 bytes kept, so the x's line is cut at its front. The
// last non-blank line is still "last words".
TEST(RunTool, FailureTextComesFromTheLastBytesOfStandardError) {
  FakeToolRunner runner;
  // A long report whose meaningful last line sits in the final 2048 bytes.
  runner.on("gs", {.exit_code = 1, .err = std::string(5000, 'x') + "\nlast words\n"});
  auto r = run_tool(Tool::Ghostscript, "/opt/fake/gs", {}, std::nullopt, CancelFlag{}, nullptr, runner);
  ASSERT_FALSE(r);
  EXPECT_EQ(engine_error_message(r.error()), "Ghostscript failed: last words");
}

// Ghostscript's password message on its error stream makes the run fail even though the exit
// status is zero. The text is replaced by a fixed message, and no final 1.0 progress is reported.
TEST(RunTool, GhostscriptAskingForAPasswordFailsThoughItEndsWithZero) {
  FakeToolRunner runner;
  runner.on("gs", {.exit_code = 0,
                   .out = "   **** Error: Couldn't initialise file.\n",
                   .err = "GPL Ghostscript 10.00.0: \n   **** This file requires a password for access.\n"});
  int ones = 0;
  auto r = run_tool(Tool::Ghostscript, "/opt/fake/gs", {}, std::nullopt, CancelFlag{},
                    [&](std::optional<float> p) { ones += p == 1.0f; }, runner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineError::Kind::Failed);
  EXPECT_EQ(r.error().text, "the PDF is password-protected");
  EXPECT_EQ(ones, 0);
  // The same words from FFmpeg are its own business.
  runner.on("ffmpeg", {.exit_code = 0, .err = "This file requires a password for access\n"});
  EXPECT_TRUE(run_tool(Tool::FFmpeg, kFFmpeg, {}, std::nullopt, CancelFlag{}, nullptr, runner));
}

// A run ended by a signal is reported as a crash, with the signal's number and name, whatever the
// error stream holds.
TEST(RunTool, AToolThatASignalEndedCrashed) {
  FakeToolRunner runner;
  runner.on("ffmpeg", {.signal = 11, .err = "frame=  12 fps=0.0\n"});
  auto r = run_tool(Tool::FFmpeg, kFFmpeg, {}, std::nullopt, CancelFlag{}, nullptr, runner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "FFmpeg crashed (signal 11, SIGSEGV)");
  EXPECT_EQ(r.error().tool, "FFmpeg");
  runner.on("ffmpeg", {.signal = 9});
  EXPECT_EQ(run_tool(Tool::FFmpeg, kFFmpeg, {}, std::nullopt, CancelFlag{}, nullptr, runner).error().text,
            "FFmpeg crashed (signal 9, SIGKILL)");
}

// An exit of 1 with no error text at all falls back to "unknown error".
TEST(RunTool, SilentFailureIsUnknownError) {
  FakeToolRunner runner;
  runner.on("gs", {.exit_code = 1});
  auto r = run_tool(Tool::Ghostscript, "/opt/fake/gs", {}, std::nullopt, CancelFlag{}, nullptr, runner);
  ASSERT_FALSE(r);
  EXPECT_EQ(engine_error_message(r.error()), "Ghostscript failed: unknown error");
}

// A program that cannot start fails with the system's text for the error and its number. The text
// is the same whether it comes from the fake runner's start_error or from the real runner given a
// path that does not exist.
TEST(RunTool, MissingProgramIsAFailureOfThatTool) {
  FakeToolRunner runner;
  runner.on("ffmpeg", {.start_error = std::errc::no_such_file_or_directory});
  auto r = run_tool(Tool::FFmpeg, kFFmpeg, {}, std::nullopt, CancelFlag{}, nullptr, runner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineError::Kind::Failed);
  EXPECT_EQ(r.error().tool, "FFmpeg");
  EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
  // The same through the system's runner.
  TempDir dir;
  // dir starts empty, so this path surely does not exist.
  auto real = run_tool(Tool::FFmpeg, dir / "no-such-ffmpeg", {}, std::nullopt, CancelFlag{}, nullptr, system_runner());
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().text, "No such file or directory (os error 2)");
}

// Progress opens with an empty report before any output. Each out_time_us then becomes a share of
// the 10 s length: N/A is skipped, 30 s is held at 0.99, and success adds a final 1.0.
TEST(RunTool, ProgressGoesNoneThenRisingFractionsThenOne) {
  FakeToolRunner runner;
  runner.on("ffmpeg", {.out = FakeToolRunner::progress_report({"1000000", "N/A", "5000000", "9000000", "30000000"})});
  std::vector<std::optional<float>> seen;
  auto r = run_tool(Tool::FFmpeg, kFFmpeg, {}, 10.0, CancelFlag{}, [&](std::optional<float> f) { seen.push_back(f); },
                    runner);
  ASSERT_TRUE(r) << engine_error_message(r.error());
  EXPECT_EQ(seen, (std::vector<std::optional<float>>{std::nullopt, 0.1f, 0.5f, 0.9f, 0.99f, 1.0f}));
  // The length is also handed to the runner along with the run.
  EXPECT_EQ(runner.runs().at(0).duration, 10.0);
}

// Without a length no line can become a fraction, so only the opening empty report and the closing
// 1.0 arrive.
TEST(RunTool, WithoutDurationOnlyNoneAndOne) {
  FakeToolRunner runner;
  runner.on("ffmpeg", {.out = FakeToolRunner::progress_report({"1000000", "5000000"})});
  std::vector<std::optional<float>> seen;
  ASSERT_TRUE(run_tool(Tool::FFmpeg, kFFmpeg, {}, std::nullopt, CancelFlag{},
                       [&](std::optional<float> f) { seen.push_back(f); }, runner));
  EXPECT_EQ(seen, (std::vector<std::optional<float>>{std::nullopt, 1.0f}));
}

// A run killed by a signal leaves only the opening empty report; the final 1.0 belongs to runs
// that succeed.
TEST(RunTool, FailureReportsNoFinalOne) {
  FakeToolRunner runner;
  runner.on("ffmpeg", {.signal = 9});
  std::vector<std::optional<float>> seen;
  auto r = run_tool(Tool::FFmpeg, kFFmpeg, {}, 5.0, CancelFlag{}, [&](auto f) { seen.push_back(f); }, runner);
  ASSERT_FALSE(r);
  EXPECT_EQ(seen, (std::vector<std::optional<float>>{std::nullopt}));
}

// until_stopped keeps the scripted run going until the runner stops it. The effect sets the flag
// from inside the run, and the outcome is Cancelled, not Failed.
TEST(RunTool, CancelEndsTheRunAsCancelled) {
  FakeToolRunner runner;
  CancelFlag cancel;
  // Stopped while it runs: the flag is set once the run is under way.
  runner.on("ffmpeg", {.effect = [&](const ToolRun&) { cancel.set(); }, .until_stopped = true});
  auto r = run_tool(Tool::FFmpeg, kFFmpeg, {}, std::nullopt, cancel, nullptr, runner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineError::Kind::Cancelled);
}

// With the flag set before the call, the tool is never run, since the effect would report a
// failure if it were. The opening empty report is still sent.
TEST(RunTool, AlreadyCancelledStopsAtOnce) {
  FakeToolRunner runner;
  runner.on("ffmpeg", {.effect = [](const ToolRun&) { ADD_FAILURE() << "the tool got to work"; }});
  CancelFlag cancel;
  cancel.set();
  std::vector<std::optional<float>> seen;
  auto r = run_tool(Tool::FFmpeg, kFFmpeg, {}, 5.0, cancel, [&](auto f) { seen.push_back(f); }, runner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineError::Kind::Cancelled);
  EXPECT_EQ(seen, (std::vector<std::optional<float>>{std::nullopt}));
}

}  // namespace

namespace {

// Each tool's run has a time limit that grows with the size of the input files
// among its arguments (and for FFmpeg with the length); past it the run fails
// naming the tool and the limit.
TEST(RunTool, EveryRunHasALimitSuitedToItsToolAndInput) {
  // The limits below fit 120 s plus 60 s per MiB for Ghostscript (120 + 10 * 60 = 720), 60 s plus
  // 30 s per MiB for heif-convert (60 + 10 * 30 = 360), and 600 s plus 30 times the length for
  // FFmpeg.
  TempDir dir;
  const fs::path small = dir / "small.pdf";
  // 2700 bytes, well under a MiB, leaves Ghostscript at 120 s.
  pellucora_testing::write_file(small, std::string(2700, 'x'));
  const fs::path ten_mib = dir / "big.mov";
  {
    // Seeking to the last byte and writing it makes the file exactly 10 * 1048576 bytes long
    // without writing every byte.
    std::ofstream big(ten_mib, std::ios::binary);
    big.seekp(10 * 1048576 - 1);
    big.put('x');
  }
  struct Case {
    Tool tool;
    std::string program;
    std::vector<std::string> args;
    std::optional<double> duration;
    std::int64_t seconds;
    std::string message;
  } cases[] = {
      {Tool::Ghostscript,
       "/opt/fake/gs",
       {"-sDEVICE=txtwrite", "-o", (dir / "out.txt").string(), small.string()},
       std::nullopt,
       120,
       "Ghostscript did not finish within 120 s"},
      {Tool::Ghostscript,
       "/opt/fake/gs",
       {"-o", (dir / "out.pdf").string(), ten_mib.string()},
       std::nullopt,
       720,
       "Ghostscript did not finish within 720 s"},
      {Tool::HeifConvert,
       "/opt/fake/heif-convert",
       {"--quiet", ten_mib.string(), (dir / "p.png").string()},
       std::nullopt,
       360,
       "heif-convert did not finish within 360 s"},
      // A two-hour film: thirty times its length, never cut short.
      {Tool::FFmpeg,
       kFFmpeg.string(),
       {"-i", small.string(), (dir / "out.mp4").string()},
       7200.0,
       600 + 30 * 7200,
       "FFmpeg did not finish within 216600 s"},
      // Its length unknown, a file counts as long as it would play at 64 kbit/s.
      {Tool::FFmpeg,
       kFFmpeg.string(),
       {"-i", ten_mib.string(), (dir / "out.mp4").string()},
       std::nullopt,
       600 + 30 * 10 * 1048576 / 8000,
       "FFmpeg did not finish within 39921 s"},
  };
  // With the length unknown, 30 * 10485760 / 8000 is 39321 in integer arithmetic, and adding 600
  // gives the 39921 s in the message.
  for (const auto& c : cases) {
    FakeToolRunner runner;
    // Each case gets a fresh fake keyed by the program's file name, and until_stopped means only
    // the time limit ends the run.
    runner.on(fs::path(c.program).filename().string(), {.until_stopped = true});
    auto r = run_tool(c.tool, c.program, c.args, c.duration, CancelFlag{}, nullptr, runner);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, EngineError::Kind::Failed);
    EXPECT_EQ(r.error().tool, tool_display_name(c.tool));
    EXPECT_EQ(r.error().text, c.message);
    ASSERT_EQ(runner.runs().size(), 1u);
    // The limit handed to the runner is checked as well, in milliseconds.
    EXPECT_EQ(runner.runs()[0].time_limit, std::chrono::milliseconds(std::chrono::seconds(c.seconds))) << c.message;
  }
}

// heif-convert, which reads HEIC photos for every picture route, has its
// limit too; its work folder goes with the failure.
TEST(DecodeHeif, AHeifConvertThatNeverEndsFailsAtItsLimit) {
  TempDir dir;
  // A 1 MiB photo gives heif-convert 60 + 30 = 90 s.
  pellucora_testing::write_file(dir / "photo.heic", std::string(1048576, 'x'));
  FakeToolRunner runner;
  runner.on("heif-convert", {.until_stopped = true});
  ToolPaths tools;
  tools.heif_convert = "/opt/fake/heif-convert";
  tools.runner = &runner;
  auto decoded = decode_heif(tools, dir / "photo.heic", dir.path(), CancelFlag{});
  ASSERT_FALSE(decoded);
  EXPECT_EQ(engine_error_message(decoded.error()), "heif-convert failed: heif-convert did not finish within 90 s");
  EXPECT_EQ(runner.runs().at(0).time_limit, std::chrono::milliseconds(90'000));
  // Only the photo is left, so the decode's work folder inside dir was removed when the decode
  // failed.
  EXPECT_EQ(pellucora_testing::names_in(dir.path()), std::vector<std::string>{"photo.heic"});
}

// Runs that are not conversions (frame grabs, measuring passes, redaction
// rasters) get the same limits from the command that starts them.
TEST(ToolCommand, KnowsTheToolByItsProgramName) {
  // tool_command picks the tool from the program's file name alone; the final false is the same in
  // every call here.
  TempDir dir;
  const fs::path in = dir / "in.pdf";
  pellucora_testing::write_file(in, std::string(1048576, 'x'));
  // Ghostscript with a 1 MiB input gets 120 + 60 = 180 s.
  EXPECT_EQ(tool_command("/usr/bin/gs", {"-o", "/dev/null", in.string()}, false).time_limit,
            std::chrono::milliseconds(180'000));
  // ffprobe is timed like FFmpeg with no known length: 30 * 1048576 / 8000 = 3932 in integer
  // arithmetic, plus 600, gives 4532 s.
  EXPECT_EQ(tool_command("/usr/bin/ffprobe", {"-i", in.string()}, false).time_limit,
            std::chrono::milliseconds(std::chrono::seconds(600 + 30 * 1048576 / 8000)));
  EXPECT_EQ(tool_command("/usr/bin/heif-convert", {in.string(), "out.png"}, false).time_limit,
            std::chrono::milliseconds(90'000));
  // Our own worker and anything else: two minutes and two seconds per MiB.
  EXPECT_EQ(tool_command("/usr/bin/pellucora-cli", {in.string()}, false).time_limit,
            std::chrono::milliseconds(122'000));
  // The limit is shown in whole seconds, so 1500 ms reads as 2 s.
  EXPECT_EQ(timed_out_text("Ghostscript", std::chrono::milliseconds(1500)), "Ghostscript did not finish within 2 s");
}

}  // namespace
