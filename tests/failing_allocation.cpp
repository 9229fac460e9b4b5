// A library preloaded into the tool (LD_PRELOAD) to make one of its memory
// allocations fail, as when memory runs out. Allocations are counted from
// the moment `main` is entered: what the C and C++ runtimes allocate while
// the process starts is not the tool's to handle.
//
//   TOLVAK_FAIL_ALLOCATION=N        allocation N (from 0) fails
//   TOLVAK_FAIL_ALLOCATION_ON=1     and so does every one after it
//   TOLVAK_FAIL_ALLOCATION_MARK=F   file created when a failure is given,
//                                   so that a test can tell a run that
//                                   never reached allocation N
//
// malloc, calloc, realloc and the aligned forms are covered; operator new
// and the C library's own allocations go through them.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include <atomic>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<long long> allocations{0};
long long failAt = -1;
bool failOn = false;
const char* mark = nullptr;

// Reads a decimal number from the environment without allocating.
long long numberFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return -1;
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
  return value;
}

bool shouldFail() {
  if (!counting.load(std::memory_order_relaxed)) return false;
  const long long number = allocations.fetch_add(1);
  if (number != failAt && !(failOn && number > failAt)) return false;
  if (mark != nullptr) {
    const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  errno = ENOMEM;
  return true;
}

using Main = int (*)(int, char**, char**);
Main realMain = nullptr;

int countingMain(int argc, char** argv, char** envp) {
  failAt = numberFromEnvironment("TOLVAK_FAIL_ALLOCATION");
  failOn = numberFromEnvironment("TOLVAK_FAIL_ALLOCATION_ON") == 1;
  mark = std::getenv("TOLVAK_FAIL_ALLOCATION_MARK");
  counting = failAt >= 0;
  return realMain(argc, argv, envp);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept { return shouldFail() ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) noexcept {
  return shouldFail() ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size) noexcept {
  return shouldFail() ? nullptr : __libc_realloc(p, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return shouldFail() ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return shouldFail() ? nullptr : __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
  if (shouldFail()) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *result = p;
  return 0;
}

// The C library's start-up hands control to `main` through this; the
// counting starts there.
int __libc_start_main(Main main, int argc, char** argv, void (*init)(), void (*fini)(),
                      void (*rtldFini)(), void* stackEnd) {
  using Start = int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*);
  realMain = main;
  const auto start = reinterpret_cast<Start>(::dlsym(RTLD_NEXT, "__libc_start_main"));
  return start(countingMain, argc, argv, init, fini, rtldFini, stackEnd);
}

}  // extern "C"
