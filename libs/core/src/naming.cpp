#include "pellucora/core/naming.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "pellucora/core/cleanup.hpp"
#include "pellucora/core/display.hpp"
#include "pellucora/core/warnings.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_core {

namespace fs = std::filesystem;

TempPaths::~TempPaths() {
  for (const auto& p : paths_) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(p, ec)))
      fs::remove_all(p, ec);
    else
      fs::remove(p, ec);
    unregister_cleanup(p);
  }
}

void TempPaths::push(fs::path path) {
  register_cleanup(path);
  paths_.push_back(std::move(path));
}

void TempPaths::forget_path(const fs::path& path) {
  std::erase_if(paths_, [&](const fs::path& p) {
    if (!paths_equal(p, path)) return false;
    unregister_cleanup(p);
    journal_released(p);
    return true;
  });
}

std::string output_stem(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return "file";
  const auto dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  // A name that is not UTF-8 keeps its bytes: the result is found beside its input.
  if (stem.empty()) return "file";
  return stem;
}

fs::path folder_beside(const fs::path& path) {
  fs::path p = path;
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  if (p.empty() || !p.has_relative_path()) return p.empty() ? fs::path(".") : p;
  if (p.filename() == "." || p.filename() == "..") return p / "..";
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string temp_name_prefix() { return fmt::format("{}{}-", kTempNameStart, ::getpid()); }

fs::path temp_path(const fs::path& folder) {
  static std::atomic<std::uint32_t> counter{0};
  const std::uint32_t n = counter.fetch_add(1);
  return folder / fmt::format("{}{}", temp_name_prefix(), n);
}

fs::path temp_path(const fs::path& folder, std::string_view kind, std::uint32_t n) {
  return folder / fmt::format("{}{}-{}-{}", kTempNameStart, kind, ::getpid(), n);
}

namespace {

// A failure on the output side names the output and what failed there, so it
// never reads as a fault of the input the reporter puts before it.
EngineError output_error(const fs::path& made, int err) {
  const std::error_code code(err, std::generic_category());
  return EngineError::io(
      fmt::format("cannot create {}: {}", display_path(made), engine_error_message(EngineError::io(code))), code);
}

}  // namespace

struct NameTurns::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> passed;
  std::size_t next = 0;  ///< the first job that has not passed
  // The first number not known to be taken, per folder and name: a thousand
  // results named alike would otherwise each try every earlier name again.
  std::mutex numbers_mutex;
  std::unordered_map<std::string, int> numbers;
};

namespace {

struct CurrentTurn {
  NameTurns* turns = nullptr;
  std::size_t index = 0;
  bool passed = false;
};
thread_local CurrentTurn t_turn;
// Per job (the innermost turn last): the number each name first got in it. A
// job that gives its name up and reserves again (a retry) looks from there,
// so it gets its own name back rather than one past the batch's.
thread_local std::vector<std::unordered_map<std::string, int>> t_own;

}  // namespace

NameTurns::NameTurns(std::size_t jobs) : state_(std::make_unique<State>()) { state_->passed.assign(jobs, false); }

NameTurns::~NameTurns() = default;

NameTurns::Turn::Turn(NameTurns& turns, std::size_t index)
    : turns_(&turns), index_(index), outer_turns_(t_turn.turns), outer_index_(t_turn.index),
      outer_passed_(t_turn.passed) {
  t_turn = {&turns, index, false};
  t_own.emplace_back();
}

NameTurns::Turn::~Turn() {
  if (!t_turn.passed) turns_->pass(index_);
  t_turn = {outer_turns_, outer_index_, outer_passed_};
  if (!t_own.empty()) t_own.pop_back();
}

void NameTurns::wait_for(std::size_t index) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->next >= index; });
}

void NameTurns::pass(std::size_t index) {
  std::lock_guard lock(state_->mutex);
  if (index >= state_->passed.size()) return;
  state_->passed[index] = true;
  while (state_->next < state_->passed.size() && state_->passed[state_->next]) ++state_->next;
  state_->changed.notify_all();
}

// Holds a reservation back until the thread's job has its turn, and passes the
// turn on once the reservation is made (or has failed).
class ReservationTurn {
 public:
  ReservationTurn() {
    if (t_turn.turns && !t_turn.passed) t_turn.turns->wait_for(t_turn.index);
  }
  // The first number worth trying for `key` (a folder and a name pattern) in
  // this batch; 1 outside a batch.
  static int first_number(const std::string& key) {
    if (!t_turn.turns) return 1;
    if (!t_own.empty()) {
      if (auto own = t_own.back().find(key); own != t_own.back().end()) return own->second;
    }
    NameTurns::State& s = *t_turn.turns->state_;
    std::lock_guard lock(s.numbers_mutex);
    const auto it = s.numbers.find(key);
    return it == s.numbers.end() ? 1 : it->second;
  }
  // Every number below `next` is taken (by this batch or found so).
  static void taken_below(const std::string& key, int next) {
    if (!t_turn.turns) return;
    if (!t_own.empty()) t_own.back().try_emplace(key, next - 1);
    NameTurns::State& s = *t_turn.turns->state_;
    std::lock_guard lock(s.numbers_mutex);
    int& n = s.numbers.try_emplace(key, 1).first->second;
    n = std::max(n, next);
  }
  ~ReservationTurn() {
    if (t_turn.turns && !t_turn.passed) {
      t_turn.passed = true;
      t_turn.turns->pass(t_turn.index);
    }
  }
  ReservationTurn(const ReservationTurn&) = delete;
  ReservationTurn& operator=(const ReservationTurn&) = delete;
};

EngineResult<fs::path> create_unique_file(const fs::path& folder, std::string_view stem, std::string_view suffix,
                                          std::string_view ext) {
  const ReservationTurn turn;
  const std::string key = fmt::format("f{}{}{}{}{}.{}", folder.native(), '\0', stem, suffix, '\0', ext);
  for (int n = ReservationTurn::first_number(key); n <= 9999; ++n) {
    std::string name = fmt::format("{}{}{}", stem, suffix, n == 1 ? std::string() : fmt::format(" {}", n));
    if (!ext.empty()) name = fmt::format("{}.{}", name, ext);
    const fs::path candidate = folder / name;
    const int fd = pellucora_platform::open_fd(candidate, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      ReservationTurn::taken_below(key, n + 1);
      // A run killed before its result takes the name leaves an empty file
      // there: the journal lets the next run take it away.
      journal_reserved(candidate);
      return candidate;
    }
    if (errno != EEXIST) return std::unexpected(output_error(candidate, errno));
  }
  return std::unexpected(
      EngineError::io("too many files with the same name", std::make_error_code(std::errc::file_exists)));
}

EngineResult<fs::path> create_unique_dir(const fs::path& folder, std::string_view name) {
  const ReservationTurn turn;
  const std::string key = fmt::format("d{}{}{}", folder.native(), '\0', name);
  for (int n = ReservationTurn::first_number(key); n <= 9999; ++n) {
    const fs::path candidate = folder / (n == 1 ? std::string(name) : fmt::format("{} {}", name, n));
    if (::mkdir(candidate.c_str(), 0777) == 0) {
      ReservationTurn::taken_below(key, n + 1);
      journal_reserved(candidate);
      return candidate;
    }
    if (errno != EEXIST) return std::unexpected(output_error(candidate, errno));
  }
  return std::unexpected(
      EngineError::io("too many items with that name", std::make_error_code(std::errc::file_exists)));
}

std::error_code rename_with_retry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (int attempt = 0; attempt < 7; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(60 * attempt));
    ec.clear();
    fs::rename(from, to, ec);
    if (!ec) return {};
    const bool held = ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
                      ec == std::errc::device_or_resource_busy;
    if (!held) return ec;
  }
  return ec;
}

namespace {

constexpr int kWriteErrors[] = {ENOSPC, EDQUOT, EROFS, EFBIG};

std::error_code system_code(int err) { return {err, std::generic_category()}; }

// What the folder itself shows: gone, read-only, or without a free block for
// this user (the blocks kept for root count only for root).
std::error_code folder_problem(const fs::path& folder) {
  struct statvfs st {};
  const fs::path where = folder.empty() ? fs::path(".") : folder;
  if (::statvfs(where.c_str(), &st) != 0) return errno == ENOENT ? system_code(ENOENT) : std::error_code{};
  if (st.f_flag & ST_RDONLY) return system_code(EROFS);
  const auto free_blocks = ::geteuid() == 0 ? st.f_bfree : st.f_bavail;
  if (st.f_blocks > 0 && free_blocks == 0) return system_code(ENOSPC);
  return {};
}

bool already_names_output(const EngineError& e) {
  return e.kind == EngineError::Kind::Io &&
         (e.text.starts_with("cannot write ") || e.text.starts_with("cannot create ") ||
          e.text.starts_with("cannot move "));
}

}  // namespace

std::error_code output_side_cause(std::string_view message, std::error_code code, const fs::path& folder) {
  for (int err : kWriteErrors) {
    const bool from_system = code.category() == std::generic_category() || code.category() == std::system_category();
    if (code && from_system && code.value() == err) return system_code(err);
  }
  for (int err : kWriteErrors) {
    if (message.find(system_code(err).message()) != std::string_view::npos) return system_code(err);
  }
  return folder_problem(folder);
}

EngineError write_error(const fs::path& output, std::error_code code) {
  return EngineError::io(
      fmt::format("cannot write {}: {}", display_path(output), engine_error_message(EngineError::io(code))), code);
}

EngineError output_failure(EngineError failure, const fs::path& output) {
  if (failure.kind != EngineError::Kind::Failed && failure.kind != EngineError::Kind::Io) return failure;
  if (already_names_output(failure)) return failure;
  const auto cause = output_side_cause(failure.text, failure.code, output.parent_path());
  if (!cause) return failure;
  return write_error(output, cause);
}

EngineError naming_output(EngineError failure, const fs::path& temp, const fs::path& output) {
  // A tool names the file as it was given it (absolute), the program as it
  // was made; the working files beside it share its name up to the extension.
  fs::path stem = temp;
  stem.replace_extension();
  std::vector<std::string> forms;
  for (const fs::path& base : {absolute_for_tool(stem), stem}) {
    forms.push_back(base.string());
    forms.push_back(display_path(base));
  }
  std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  const std::string shown = display_path(output);
  for (const auto& form : forms) {
    if (form.empty()) continue;
    for (std::size_t at = failure.text.find(form); at != std::string::npos;
         at = failure.text.find(form, at + shown.size())) {
      std::size_t end = at + form.size();
      while (end < failure.text.size() && failure.text[end] != ':' && failure.text[end] != ' ' &&
             failure.text[end] != '\'' && failure.text[end] != '"' && failure.text[end] != '\n')
        ++end;
      failure.text.replace(at, end - at, shown);
    }
  }
  return failure;
}

EngineResult<void> check_written(const fs::path& output) {
  if (auto problem = folder_problem(output.parent_path())) return std::unexpected(write_error(output, problem));
  return {};
}

EngineResult<void> move_into_place(const fs::path& from, const fs::path& to) {
  if (auto err = rename_with_retry(from, to)) {
    return std::unexpected(EngineError::io(
        fmt::format("cannot move the result to {}: {}", display_path(to), engine_error_message(EngineError::io(err))),
        err));
  }
  return {};
}

EngineResult<std::vector<fs::path>> absolute_paths(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return std::unexpected(EngineError::io(ec));
    out.push_back(std::move(abs));
  }
  return out;
}

fs::path absolute_for_tool(const fs::path& path) {
  std::error_code ec;
  const fs::path abs = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return path;
  fs::path out;
  for (const auto& part : abs) {
    if (part != ".") out /= part;
  }
  return out;
}

fs::path escape_percent(const fs::path& path) {
  const std::string& text = path.native();
  if (!pellucora_platform::is_valid_utf8(text)) return path;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return fs::path(out);
}

EngineResult<fs::path> collect_outputs(const fs::path& dir, const fs::path& out_folder, std::string_view stem,
                                       std::string_view suffix, std::string_view ext, std::string_view tool_name) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  std::vector<fs::path> files;
  std::size_t entries = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    ++entries;
    std::error_code sec;
    if (it->is_regular_file(sec) && !sec) files.push_back(it->path());
  }
  if (ec) return std::unexpected(EngineError::io(ec));
  if (files.empty()) return std::unexpected(EngineError::failed("nothing was written", tool_name));
  if (files.size() == 1) {
    auto final_path = create_unique_file(out_folder, stem, suffix, ext);
    if (!final_path) return std::unexpected(std::move(final_path.error()));
    if (auto moved = move_into_place(files.front(), *final_path); !moved) {
      fs::remove(*final_path, ec);
      return std::unexpected(std::move(moved.error()));
    }
    return *final_path;
  }
  std::sort(files.begin(), files.end());
  auto folder = create_unique_dir(out_folder, fmt::format("{}{}", stem, suffix));
  if (!folder) return std::unexpected(std::move(folder.error()));
  // A folder holding nothing but the results takes the reserved name in one move
  // (over the empty folder that reserved it) instead of one move per file.
  if (entries == files.size()) {
    std::error_code moved;
    fs::rename(dir, *folder, moved);
    if (!moved) return *folder;
  }
  for (const auto& f : files) {
    if (auto moved = move_into_place(f, *folder / f.filename()); !moved) {
      fs::remove_all(*folder, ec);
      return std::unexpected(std::move(moved.error()));
    }
  }
  return *folder;
}

}  // namespace pellucora_core
