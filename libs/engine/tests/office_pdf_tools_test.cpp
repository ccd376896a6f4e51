// Office files to PDF through each road with real programs: LibreOffice, the program's own office
// worker (the built pellucora-cli), and the built-in converter; judged by qpdf and pdftotext.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "pellucora/core/warnings.hpp"
#include "pellucora/engine/actions.hpp"
#include "pellucora/engine/dispatch.hpp"
#include "pellucora/engine/office_pdf.hpp"
#include "pellucora/testing/office_fixtures.hpp"

namespace pellucora_engine {
namespace {

namespace fs = std::filesystem;
using pellucora_core::CancelFlag;
using pellucora_core::EngineError;
using pellucora_testing::TempDir;

const fs::path kCli = PELLUCORA_BINARY_DIR "/apps/pellucora-cli/pellucora-cli";

struct Road {
  std::string name;
  pellucora_tools::ToolPaths tools;
};

// LibreOffice; the worker when LibreOffice is missing; the worker after LibreOffice fails; the
// built-in converter alone.
std::vector<Road> roads() {
  std::vector<Road> out(4);
  out[0].name = "LibreOffice";
  out[0].tools.libreoffice = pellucora_testing::find_program("soffice");
  out[1].name = "worker";
  out[1].tools.cli_program = kCli;
  out[2].name = "worker after a failed LibreOffice";
  out[2].tools.libreoffice = "/bin/false";
  out[2].tools.cli_program = kCli;
  out[3].name = "built-in";
  return out;
}

TEST(OfficePdfTools, EveryRoadMakesAPdfWithTheText) {
  TempDir dir;
  PELLUCORA_REQUIRE_OFFICE_FIXTURES(fx, dir.path());
  ASSERT_TRUE(fs::exists(kCli));
  const Action* action = find_action("office.pdf");
  ASSERT_NE(action, nullptr);
  struct Doc {
    fs::path input;
    std::string text;
    bool presentation;
  } docs[] = {{fx->docx, "Quarterly report", false}, {fx->xlsx, "North", false}, {fx->pptx, "Second slide body", true}};
  for (const auto& road : roads()) {
    for (const auto& d : docs) {
      SCOPED_TRACE(road.name + " " + d.input.filename().string());
      const fs::path out = dir / road.name;
      fs::create_directories(out);
      auto made = run_action_on_file(*action, d.input, out, road.tools, CancelFlag{}, {});
      if (road.name == "built-in" && d.presentation) {
        // Nothing draws a presentation without LibreOffice or the worker.
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().reason, FailReason::MissingConverter);
        continue;
      }
      ASSERT_TRUE(made) << made.error().message;
      EXPECT_EQ(made->extension(), ".pdf");
      EXPECT_TRUE(pellucora_office_testing::qpdf_check(*made));
      const std::string text = pellucora_office_testing::pdf_text(*made, dir.path());
      EXPECT_NE(text.find(d.text), std::string::npos) << text;
      const auto warnings = pellucora_core::take_warnings(*made);
      if (road.name.starts_with("worker")) {
        // The picture each fixture holds is the part the worker leaves out.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with("1 part of the document in a format Pellucora does not draw"))
            << warnings[0];
      } else {
        EXPECT_TRUE(warnings.empty());
      }
    }
    // Nothing but results is left in the folder: no temporary files, no profile.
    if (fs::exists(dir / road.name)) {
      for (const auto& e : fs::directory_iterator(dir / road.name))
        EXPECT_EQ(e.path().extension(), ".pdf") << e.path();
    }
  }
}

// A worker that hangs is killed when the run is cancelled, and nothing is left at the output.
TEST(OfficePdfTools, CancelKillsAHangingWorker) {
  TempDir dir;
  const fs::path hang = dir / "pellucora-cli";
  const fs::path began = dir / "began";
  pellucora_testing::write_file(hang, "#!/bin/sh\necho started > \"$3\"\necho started > '" + began.string() +
                                          "'\nexec sleep 300\n");
  ::chmod(hang.c_str(), 0755);
  const fs::path in = dir / "a.docx";
  pellucora_testing::write_file(in, "PK not really");
  pellucora_tools::ToolPaths tools;
  tools.cli_program = hang;
  CancelFlag cancel;
  std::chrono::steady_clock::time_point start;
  std::thread stopper([&]() mutable {
    EXPECT_TRUE(pellucora_testing::eventually([&] { return fs::exists(began); }));
    start = std::chrono::steady_clock::now();
    cancel.set();
  });
  auto r = office_to_pdf(in, dir / "a.pdf", tools, cancel);
  stopper.join();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineError::Kind::Cancelled);
  EXPECT_LT(took, std::chrono::minutes(1)) << "killed well before its five minutes of sleep";
  EXPECT_FALSE(fs::exists(dir / "a.pdf"));
}

// A worker that crashes gives way to the built-in converter for a document.
TEST(OfficePdfTools, ACrashingWorkerFallsBackToTheBuiltInConverter) {
  TempDir dir;
  PELLUCORA_REQUIRE_OFFICE_FIXTURES(fx, dir.path());
  const fs::path crash = dir / "pellucora-cli";
  pellucora_testing::write_file(crash, "#!/bin/sh\necho half > \"$3\"\nkill -SEGV $$\n");
  ::chmod(crash.c_str(), 0755);
  pellucora_tools::ToolPaths tools;
  tools.cli_program = crash;
  auto r = office_to_pdf(fx->docx, dir / "r.pdf", tools, CancelFlag{});
  ASSERT_TRUE(r) << pellucora_core::engine_error_message(r.error());
  EXPECT_TRUE(pellucora_office_testing::qpdf_check(dir / "r.pdf"));
  EXPECT_NE(pellucora_office_testing::pdf_text(dir / "r.pdf", dir.path()).find("Quarterly report"), std::string::npos);
  // A presentation has no such fallback: the worker's failure stands.
  auto p = office_to_pdf(fx->pptx, dir / "s.pdf", tools, CancelFlag{});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text, "the converter stopped on this file; it may be damaged");
  EXPECT_FALSE(fs::exists(dir / "s.pdf"));
}

}  // namespace
}  // namespace pellucora_engine
