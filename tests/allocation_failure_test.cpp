// Running out of memory at every allocation of a conversion, in process.
//
// This program replaces the global operator new with one that can be told
// to fail its N-th call (counted from 0 once a conversion starts). For each
// conversion, small inputs, sequential and with forced thread splits, N is
// swept from 0 until a run makes fewer than N + 1 allocations. Every run
// must end either converted, with the right output, or with "Not enough
// memory" and false: the output untouched ("-r" may also have removed its
// earlier dump), the input kept, no other file in the folder, and no
// clean-up left armed for interrupts (whose handlers are installed only
// while a named new file waits to be published).
//
// Run once more with new files named from the start (see CMakeLists.txt).
//
// The sanitizers bring allocators of their own, which a replaced operator
// new would bypass; under them the cases skip themselves.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "convert/to_text/read_motion.h"
#include "convert/to_motion/write_motion.h"
#include "current_process.h"
#include "messages.h"
#include "motion_bytes.h"
#include "sanitizers.h"
#include "temp_dir.h"

#define TOLVAK_OWN_ALLOCATOR (!TOLVAK_ADDRESS_SANITIZER && !TOLVAK_THREAD_SANITIZER)

namespace {

// The allocation that fails: its number, counted while `counting` is set.
std::atomic<bool> counting{false};
std::atomic<std::int64_t> allocations{0};
std::atomic<std::int64_t> failAt{-1};
std::atomic<bool> failed{false};

#if TOLVAK_OWN_ALLOCATOR
bool shouldFail() {
  if (!counting.load(std::memory_order_relaxed)) return false;
  const std::int64_t number = allocations.fetch_add(1);
  if (number != failAt.load()) return false;
  failed = true;
  return true;
}

void* allocate(std::size_t size, std::size_t alignment) {
  if (shouldFail()) return nullptr;
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  void* p = allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
#endif

}  // namespace

#if TOLVAK_OWN_ALLOCATOR
void* operator new(std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
  return allocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace tolvak::test {
namespace {

namespace fs = std::filesystem;

// The handlers a run could have left installed for the clean-up of a named
// new file.
std::vector<void (*)(int)> interruptHandlers() {
  std::vector<void (*)(int)> handlers;
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    ::sigaction(signalNumber, nullptr, &action);
    handlers.push_back(action.sa_handler);
  }
  return handlers;
}

// A motion file whose values all survive the dump exactly, so that "-w"
// of its dump gives back the same bytes.
std::string motionFile(int objects, int frames) {
  return randomMotion(objects, frames, 2024, MotionValues::kExact);
}

struct Conversion {
  std::string label;
  std::string flag;
  FrameSplit frames;
  DumpSplit dump;
};

// One run with the allocation numbered `failing` failing (-1: none). What
// the run printed, whether it returned true, and whether the failure came.
struct SweptRun {
  std::string output;
  bool converted;
  bool failureCame;
  bool escaped;  // an exception left the conversion
};

SweptRun runWithFailure(const Conversion& c, const fs::path& path, const fs::path& outputFile,
                   std::int64_t failing) {
  CapturedOutput capture(outputFile);
  allocations = 0;
  failed = false;
  failAt = failing;
  counting = true;
  bool converted = false;
  bool escaped = false;
  try {
    converted =
        c.flag == "-r" ? readMotion(path.native(), c.frames) : writeMotion(path.native(), c.dump);
  } catch (...) {
    escaped = true;
  }
  counting = false;
  failAt = -1;
  return {capture.finish(), converted, failed.load(), escaped};
}

void PrintTo(const Conversion& c, std::ostream* out) { *out << c.label; }

class AllocationFailure : public ::testing::TestWithParam<Conversion> {};

TEST_P(AllocationFailure, EveryAllocationFailsOnceInTurn) {
#if !TOLVAK_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator stands in for operator new; the sweep needs its own";
#endif
  const Conversion& c = GetParam();
  const std::string motion = motionFile(3, 9);
  TempDir reference;
  writeFile(reference.path() / "m.jqm", motion);
  ASSERT_TRUE(readMotion((reference.path() / "m.jqm").native()));
  const std::string dump = readFile(reference.path() / "m.jqm.tmp");

  // Before each run: "-r" reads the motion file and replaces an earlier
  // dump; "-w" reads the dump and replaces an older motion file.
  using Files = std::map<std::string, std::string>;
  const Files before = c.flag == "-r" ? Files{{"m.jqm", motion}, {"m.jqm.tmp", "earlier dump"}}
                                      : Files{{"m.jqm", "older motion file"}, {"m.jqm.tmpw", dump}};
  const Files converted = c.flag == "-r" ? Files{{"m.jqm", motion}, {"m.jqm.tmp", dump}}
                                         : Files{{"m.jqm", motion}};
  const Files withoutDump = {{"m.jqm", motion}};

  TempDir scratch;
  const std::vector<void (*)(int)> handlers = interruptHandlers();
  int ranOut = 0;
  std::int64_t failing = 0;
  for (;; ++failing) {
    ASSERT_LT(failing, 100000) << "the sweep does not end";
    SCOPED_TRACE(c.label + ", allocation " + std::to_string(failing) + " fails");
    TempDir dir;
    for (const auto& [name, bytes] : before) writeFile(dir.path() / name, bytes);
    const SweptRun run = runWithFailure(c, dir.path() / "m.jqm", scratch.path() / "output", failing);
    const Files left = dir.snapshot();
    EXPECT_FALSE(run.escaped) << "the failure was not caught";
    EXPECT_EQ(interruptHandlers(), handlers) << "a clean-up is left armed";
    if (!run.failureCame || run.converted) {
      EXPECT_TRUE(run.converted) << run.output;
      EXPECT_EQ(run.output, "");
      EXPECT_EQ(left, converted);
    } else {
      ++ranOut;
      EXPECT_EQ(run.output, kNoMemory);
      if (c.flag == "-r") {
        EXPECT_TRUE(left == before || left == withoutDump) << ::testing::PrintToString(left);
      } else {
        EXPECT_EQ(left, before);
      }
    }
    if (!run.failureCame || ::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(ranOut, 0) << "no allocation failure reached the conversion";
  std::printf("%s: %lld allocations swept, %d ran out of memory\n", c.label.c_str(),
              static_cast<long long>(failing), ranOut);
}

INSTANTIATE_TEST_SUITE_P(
    BothConversions, AllocationFailure,
    ::testing::Values(Conversion{"ReadSequential", "-r", {1, 0}, {}},
                      Conversion{"ReadThreeThreadsChunksOf2", "-r", {3, 2}, {}},
                      Conversion{"ReadTwoThreadsChunksOf5", "-r", {2, 5}, {}},
                      Conversion{"WriteSequential", "-w", {}, {1, 0}},
                      Conversion{"WriteThreeThreadsRunsOf400", "-w", {}, {3, 400}},
                      Conversion{"WriteTwoThreadsRunsOf1000", "-w", {}, {2, 1000}}),
    [](const ::testing::TestParamInfo<Conversion>& param) { return param.param.label; });

}  // namespace
}  // namespace tolvak::test
