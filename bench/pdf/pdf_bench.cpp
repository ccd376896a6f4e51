// Merging 1,000 one-page PDFs and splitting a 2,000-page PDF, side by side with the
// qpdf program doing the same. Each run happens in a child process so that its peak
// memory (maximum resident set) is its own.
//
//   pdf_bench [pages-to-split] [files-to-merge] [content-bytes-per-page]
//
// The content bytes (default 0) pad each page's content stream with comment lines,
// standing in for real page descriptions.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pellucora/ops/pdf_edits.hpp"
#include "pellucora/pdf/pdf.hpp"
#include "pellucora/testing/pdf_fixtures.hpp"

namespace fs = std::filesystem;

namespace {

struct Measure {
  double seconds = 0;
  long peak_kib = 0;
  int status = 0;
};

Measure in_child(const std::function<int()>& body) {
  std::fflush(stdout);  // or the child's exit writes the parent's pending text again
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {s, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128};
}

Measure program(std::vector<std::string> argv) {
  return in_child([&] {
    std::freopen("/dev/null", "w", stdout);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    return 127;
  });
}

void row(const char* what, const char* who, const Measure& m) {
  fmt::print("{:<34} {:<10} {:>9.3f} s {:>10} KiB  {}\n", what, who, m.seconds, m.peak_kib,
             m.status == 0 ? "ok" : fmt::format("FAILED ({})", m.status));
}

/// `count` pages, page n showing MARK-n, each content stream padded to about `padding` bytes.
std::string padded_pdf(int count, int first_mark, std::size_t padding) {
  using namespace pellucora_pdf_fixtures;
  PdfBuilder b;
  const int catalog = b.reserve();
  const int tree = b.reserve();
  std::string kids;
  for (int i = 0; i < count; ++i) {
    std::string content = "BT /F1 24 Tf 72 700 Td (MARK-" + std::to_string(first_mark + i) + ") Tj ET\n";
    while (content.size() < padding) content += fmt::format("% filler line {:08} of page {}\n", content.size(), i);
    const int c = b.stream(content);
    kids += ref(b.add("<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 612 792] /Resources " + b.resources() +
                      " /Contents " + ref(c) + " >>")) + " ";
  }
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " >>");
  return b.build(catalog);
}

}  // namespace

int main(int argc, char** argv) {
  const int split_pages = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int merge_files = argc > 2 ? std::atoi(argv[2]) : 1000;
  const std::size_t padding = argc > 3 ? static_cast<std::size_t>(std::atol(argv[3])) : 0;
  const fs::path work = fs::temp_directory_path() / fmt::format("pellucora-pdf-bench-{}", ::getpid());
  fs::create_directories(work / "in");

  std::vector<fs::path> singles;
  for (int i = 0; i < merge_files; ++i) singles.push_back(work / "in" / fmt::format("one-{:04}.pdf", i));
  const fs::path big = work / "big.pdf";
  // The inputs are made in a child too: a forked child starts with its parent's
  // resident pages, so the parent must stay small for the peaks to mean anything.
  in_child([&] {
    for (int i = 0; i < merge_files; ++i) pellucora_pdf_fixtures::write(singles[i], padded_pdf(1, i, padding));
    pellucora_pdf_fixtures::write(big, padded_pdf(split_pages, 1, padding));
    return 0;
  });
  fmt::print("pages padded to {} bytes of content; the PDF to split is {} bytes\n", padding, fs::file_size(big));
  row("(baseline: an empty child)", "", in_child([] { return 0; }));
  fmt::print("{:<34} {:<10} {:>11} {:>14}\n", "task", "by", "time", "peak memory");
  // Merge.
  {
    std::vector<std::string> argv_q{"qpdf", "--empty", "--pages"};
    for (auto& s : singles) argv_q.push_back(s.string());
    argv_q.push_back("--");
    argv_q.push_back((work / "merged-qpdf.pdf").string());
    row(fmt::format("merge {} one-page PDFs", merge_files).c_str(), "qpdf", program(argv_q));
    row("", "pellucora", in_child([&] {
          std::vector<pellucora_pdf::PagePick> picks;
          for (std::size_t i = 0; i < singles.size(); ++i) picks.push_back({i, 0, 0});
          return pellucora_pdf::assemble_pdf(singles, picks, false, work / "merged.pdf") ? 0 : 1;
        }));
    row("  (pdf_merge edit, --same-width)", "pellucora", in_child([&] {
          fs::create_directories(work / "merge-edit");
          return pellucora_ops::pdf::run_pdf_merge({true}, singles, work / "merge-edit") ? 0 : 1;
        }));
  }
  // Split.
  {
    fs::create_directories(work / "split-qpdf");
    row(fmt::format("split a {}-page PDF", split_pages).c_str(), "qpdf",
        program({"qpdf", "--split-pages", big.string(), (work / "split-qpdf" / "p-%d.pdf").string()}));
    fs::create_directories(work / "split");
    row("  (split_pdf_pages)", "pellucora", in_child([&] {
          auto n = pellucora_pdf::split_pdf_pages(big, work / "split", "p");
          return n && *n == static_cast<std::size_t>(split_pages) ? 0 : 1;
        }));
    fs::create_directories(work / "split-edit");
    row("  (pdf_split edit, --every 1)", "pellucora", in_child([&] {
          return pellucora_ops::pdf::run_pdf_split({"", 1}, big, work / "split-edit") ? 0 : 1;
        }));
  }
  fs::remove_all(work);
  return 0;
}
