// Shared libraries loaded on first use.
//
// The program links a stub for every function of a library it loads late (see
// cmake/linking.cmake): the stub jumps through a slot, and an empty slot leads
// here, where the library is opened by its soname and the function looked up.
// Start-up then maps only the C library, and a command loads only what it
// calls: `version` loads nothing, a PNG conversion never loads cairo or GnuTLS.
// The late libraries stay ordinary shared objects the system can replace.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Laid out by the generated assembly of each late library; keep both in step.
struct LazyLibrary {
  void* handle;
  std::uint32_t count;
  std::uint32_t reserved;
  const char* soname;
  const char* purpose;
  const char* names;
  const std::uint32_t* offsets;
  void** slots;
};

[[noreturn]] void fail(const LazyLibrary& lib, const std::string& what) {
  // The loader would have refused to start the program at all; say the same,
  // but only to the command that needs the library.
  const std::string text = "pellucora-cli: " + what + " (" + lib.purpose + " needs " + lib.soname +
                           "); install it or reinstall pellucora-cli\n";
  [[maybe_unused]] const auto written = ::write(2, text.data(), text.size());
  ::_exit(127);
}

std::mutex& open_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void* pellucora_lazy_resolve(LazyLibrary* lib, std::uint64_t index) {
  void* handle = __atomic_load_n(&lib->handle, __ATOMIC_ACQUIRE);
  if (handle == nullptr) {
    std::lock_guard<std::mutex> lock(open_mutex());
    handle = __atomic_load_n(&lib->handle, __ATOMIC_ACQUIRE);
    if (handle == nullptr) {
      // RTLD_LOCAL: its symbols never take the place of the copies the
      // program itself carries (zlib, libpng, libjpeg).
      handle = ::dlopen(lib->soname, RTLD_LAZY | RTLD_LOCAL);
      if (handle == nullptr) {
        const char* why = ::dlerror();
        fail(*lib, std::string("cannot load ") + lib->soname + ": " + (why ? why : "not found"));
      }
      __atomic_store_n(&lib->handle, handle, __ATOMIC_RELEASE);
    }
  }
  const char* name = lib->names + lib->offsets[index];
  void* fn = ::dlsym(handle, name);
  if (fn == nullptr) fail(*lib, std::string("the installed ") + lib->soname + " has no function " + name);
  __atomic_store_n(&lib->slots[index], fn, __ATOMIC_RELEASE);
  return fn;
}

#if defined(__x86_64__)
// Reached from a stub whose slot is empty, with the library in r10 and the
// function's index in r11, before the function's own frame exists: keep every
// argument register (and rax, the vector count of a variadic call), resolve,
// then jump to the function as if the caller had called it directly.
asm(R"(
  .text
  .globl pellucora_lazy_enter
  .hidden pellucora_lazy_enter
  .type pellucora_lazy_enter, @function
  .p2align 4
pellucora_lazy_enter:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  subq $192, %rsp
  movq %rdi, 0(%rsp)
  movq %rsi, 8(%rsp)
  movq %rdx, 16(%rsp)
  movq %rcx, 24(%rsp)
  movq %r8, 32(%rsp)
  movq %r9, 40(%rsp)
  movq %rax, 48(%rsp)
  movdqa %xmm0, 64(%rsp)
  movdqa %xmm1, 80(%rsp)
  movdqa %xmm2, 96(%rsp)
  movdqa %xmm3, 112(%rsp)
  movdqa %xmm4, 128(%rsp)
  movdqa %xmm5, 144(%rsp)
  movdqa %xmm6, 160(%rsp)
  movdqa %xmm7, 176(%rsp)
  movq %r10, %rdi
  movq %r11, %rsi
  call pellucora_lazy_resolve
  movq %rax, %r11
  movq 0(%rsp), %rdi
  movq 8(%rsp), %rsi
  movq 16(%rsp), %rdx
  movq 24(%rsp), %rcx
  movq 32(%rsp), %r8
  movq 40(%rsp), %r9
  movq 48(%rsp), %rax
  movdqa 64(%rsp), %xmm0
  movdqa 80(%rsp), %xmm1
  movdqa 96(%rsp), %xmm2
  movdqa 112(%rsp), %xmm3
  movdqa 128(%rsp), %xmm4
  movdqa 144(%rsp), %xmm5
  movdqa 160(%rsp), %xmm6
  movdqa 176(%rsp), %xmm7
  leave
  .cfi_def_cfa %rsp, 8
  jmpq *%r11
  .cfi_endproc
  .size pellucora_lazy_enter, .-pellucora_lazy_enter
)");
#endif
