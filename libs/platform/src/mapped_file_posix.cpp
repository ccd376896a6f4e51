#include "pellucora/platform/mapped_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "pellucora/platform/io.hpp"

namespace pellucora_platform {

namespace {

// The mappings being read, each a slot the signal handler can scan without a
// lock. With all taken, a file is still mapped, unguarded, as before.
struct Slot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<unsigned> faults{0};
};
constexpr int kSlots = 128;
Slot g_slots[kSlots];
std::uintptr_t g_page = 4096;
struct sigaction g_previous {};

// A page of a guarded mapping that the file no longer backs becomes a page of
// zeros, and the read goes on; any other SIGBUS is handled as before.
void on_sigbus(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (auto& slot : g_slots) {
    const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    if (begin == 0 || at < begin || at >= slot.end.load(std::memory_order_acquire)) continue;
    void* page = reinterpret_cast<void*>(at & ~(g_page - 1));
    if (::mmap(page, g_page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      slot.faults.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  if ((g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_sigaction) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler) {
    g_previous.sa_handler(sig);
    return;
  }
  // As it would have ended without this handler.
  ::signal(SIGBUS, SIG_DFL);
  ::raise(SIGBUS);
}

// Once, on the first map (a static's initialiser: std::call_once with a
// plain function meets an instantiation of the same name in other libraries).
bool install() {
  g_page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = on_sigbus;
  action.sa_flags = SA_SIGINFO;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &g_previous);
  return true;
}

}  // namespace

std::expected<GuardedMap, std::error_code> GuardedMap::open(const std::filesystem::path& path) {
  [[maybe_unused]] static const bool installed = install();
  const UniqueFd fd(open_fd(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  GuardedMap map;
  if (st.st_size == 0) return map;
  void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) return std::unexpected(std::error_code(errno, std::generic_category()));
  map.data_ = data;
  map.size_ = static_cast<std::size_t>(st.st_size);
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  for (int i = 0; i < kSlots; ++i) {
    std::uintptr_t free = 0;
    if (!g_slots[i].begin.compare_exchange_strong(free, begin, std::memory_order_acq_rel)) continue;
    g_slots[i].faults.store(0, std::memory_order_relaxed);
    g_slots[i].end.store(begin + map.size_, std::memory_order_release);
    map.slot_ = i;
    break;
  }
  return map;
}

GuardedMap::GuardedMap(GuardedMap&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      slot_(std::exchange(other.slot_, -1)) {}

GuardedMap::~GuardedMap() {
  if (slot_ >= 0) {
    g_slots[slot_].end.store(0, std::memory_order_release);
    g_slots[slot_].begin.store(0, std::memory_order_release);
  }
  if (data_) ::munmap(data_, size_);
}

bool GuardedMap::cut_short() const noexcept {
  return slot_ >= 0 && g_slots[slot_].faults.load(std::memory_order_relaxed) > 0;
}

}  // namespace pellucora_platform
