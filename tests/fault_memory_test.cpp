// Running out of memory, through the real executable under an address-space
// limit (RLIMIT_AS): a dump with one enormous number line, a dump with
// millions of names, and a sweep of limits over ordinary conversions; and
// with a preloaded library that fails the N-th allocation from `main` on,
// swept over every N of a run; both again where the output is written in
// place. Every run must either convert correctly or end with the tool's own
// message and exit status, the output untouched, no stray file, and for
// "-w" the dump kept; never a crash, an abort, or runtime text on the error
// stream.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "fault_support.h"
#include "motion_bytes.h"
#include "sanitizers.h"

namespace tolvak::test {
namespace {

constexpr std::uint64_t kKiB = 1024;

// AddressSanitizer reserves terabytes of address space at start-up, so a
// tool built with it cannot start under any useful limit.
#if TOLVAK_ADDRESS_SANITIZER
#define SKIP_UNDER_ADDRESS_SANITIZER() \
  GTEST_SKIP() << "address-space limits cannot work under AddressSanitizer"
#else
#define SKIP_UNDER_ADDRESS_SANITIZER() (void)0
#endif

RunOptions limited(std::uint64_t bytes) {
  RunOptions options;
  options.addressSpaceLimit = bytes;
  options.captureErrors = true;
  return options;
}

// A dump's lines 1 to 12 up to the object list: tag, total move, counts.
std::string dumpHead(const std::string& firstTotalMove, long frames, long objects) {
  return "BIG\n\n\n\"Total Move\":\n" + firstTotalMove + "\n0.5\n-2\nFrames count:\n\t" +
         std::to_string(frames) + "\nObjects count:\n\t" + std::to_string(objects) +
         "\nObjects list:\n";
}

// What one run under a limit may end with. `expected` is the output the
// conversion gives without a limit. Returns true when it ran out of memory.
bool checkOutcome(const ToolResult& r, const fs::path& folder, const std::string& flag,
                  const Contents& before, const std::string& expected) {
  EXPECT_EQ(r.errors, "") << "the error stream";
  const std::string outputName = flag == "-w" ? "m.jqm" : "m.jqm.tmp";
  Contents after = before;
  if (r.exitStatus == 0 && r.output.empty()) {
    after[outputName] = expected;
    if (flag == "-w") after.erase("m.jqm.tmpw");
    EXPECT_EQ(treeOf(folder), described(after)) << "converted";
    return false;
  }
  EXPECT_EQ(r.output, kNoMemory);
  EXPECT_EQ(r.exitStatus, 1);
  if (flag == "-w") {
    // Nothing published: the dump stays for another try.
    EXPECT_EQ(treeOf(folder), described(after)) << "out of memory";
  } else {
    // Out of memory before the dump was begun keeps the earlier one; after
    // that, no dump is left, so that nothing partial looks complete.
    Contents withoutDump = after;
    withoutDump.erase("m.jqm.tmp");
    const Tree left = treeOf(folder);
    EXPECT_TRUE(left == described(after) || left == described(withoutDump))
        << "out of memory, left: " << joined([&] {
             std::vector<std::string> names;
             for (const auto& [name, bytes] : left) names.push_back(name + " " + bytes);
             return names;
           }());
  }
  return true;
}

// A file written in pieces, for inputs too large to build in memory twice.
void writeHugeLine(const fs::path& file, const std::string& head, char digit, std::size_t count,
                   const std::string& tail) {
  std::ofstream out(file, std::ios::binary);
  out << head;
  const std::string block(1 << 20, digit);
  for (std::size_t left = count; left > 0;) {
    const std::size_t piece = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(piece));
    left -= piece;
  }
  out << tail;
  ASSERT_TRUE(out.flush());
}

TEST(OutOfMemory, NumberLineOf150MillionDigits) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  // 150,000,000 zeros and then 1.5: the value 1.5, whose conversion with a
  // short line is the expected result.
  const std::string rest = "\n";
  const std::string shortDump = dumpHead("1.5", 0, 0) + rest;
  TempDir reference;
  writeFile(reference.path() / "m.jqm.tmpw", shortDump);
  ASSERT_EQ(runTool({"-w", "m.jqm"}, reference.path()).exitStatus, 0);
  const std::string expected = readFile(reference.path() / "m.jqm");

  TempDir dir;
  writeFile(dir.path() / "m.jqm", "an old motion file");
  const std::string head = "BIG\n\n\n\"Total Move\":\n";
  const std::string tail = shortDump.substr(head.size() + 3);  // after "1.5"
  writeHugeLine(dir.path() / "m.jqm.tmpw", head, '0', 150000000, "1.5" + tail);
  const ToolResult r = runTool({"-w", "m.jqm"}, dir.path(), limited(204800 * kKiB));
  checkOutcome(r, dir.path(), "-w", {{"m.jqm", "an old motion file"}}, expected);
}

TEST(OutOfMemory, NineteenMillionNames) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  constexpr long kNames = 19000000;
  TempDir dir;
  writeFile(dir.path() / "m.jqm", "an old motion file");
  {
    std::ofstream out(dir.path() / "m.jqm.tmpw", std::ios::binary);
    out << dumpHead("1.5", 0, kNames);
    std::string block;
    for (long i = 0; i < 1000; ++i) {
      block += "\tn";
      block += static_cast<char>('0' + i % 10);
      block += '\n';
    }
    for (long i = 0; i < kNames / 1000; ++i) out << block;
    out << "\n";
    ASSERT_TRUE(out.flush());
  }
  const ToolResult r = runTool({"-w", "m.jqm"}, dir.path(), limited(40000 * kKiB));
  EXPECT_EQ(r.errors, "");
  if (r.exitStatus == 0 && r.output.empty()) {
    // Converted: the header, then every name in its 32-byte entry.
    const fs::path motion = dir.path() / "m.jqm";
    ASSERT_EQ(fs::file_size(motion), 28u + 32u * static_cast<std::uintmax_t>(kNames));
    std::ifstream in(motion, std::ios::binary);
    std::string header(28, '\0');
    in.read(header.data(), 28);
    EXPECT_EQ(header, std::string("BIG\0\0\0\0\0", 8) + f32(1.5f) + f32(0.5f) + f32(-2.0f) +
                          i32(0) + i32(static_cast<std::int32_t>(kNames)));
    std::string entries(32 * 1000, '\0');
    for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{kNames / 1000 - 1}}) {
      in.seekg(static_cast<std::streamoff>(28 + at * entries.size()));
      in.read(entries.data(), static_cast<std::streamsize>(entries.size()));
      for (int i = 0; i < 1000; ++i) {
        const std::string name{'n', static_cast<char>('0' + i % 10)};
        ASSERT_EQ(entries.substr(32 * i, 32), name32(name)) << i;
      }
    }
    EXPECT_FALSE(fs::exists(dir.path() / "m.jqm.tmpw"));
  } else {
    EXPECT_EQ(r.output, kNoMemory);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(treeOf(dir.path()), described(Contents{{"m.jqm", "an old motion file"}}));
  }
}

// The lowest limit under which the tool starts at all and prints its usage
// text: below it the system cannot even load the program.
std::uint64_t startingLimit(const fs::path& folder) {
  const ToolResult unlimited = runTool({}, folder, limited(std::uint64_t{1} << 40));
  std::uint64_t low = 0;
  std::uint64_t high = std::uint64_t{1} << 30;
  while (high - low > 64 * kKiB) {
    const std::uint64_t middle = (low + high) / 2;
    const ToolResult r = runTool({}, folder, limited(middle));
    const bool started = r.exitStatus == unlimited.exitStatus && r.output == unlimited.output &&
                         r.errors.empty();
    (started ? high : low) = middle;
  }
  return high;
}

// Whether "-r" converts the motion file of `data` under `limit`, giving its dump.
bool readConverts(const Replacement& data, std::uint64_t limit) {
  TempDir dir;
  writeFile(dir.path() / "m.jqm", data.next);
  const ToolResult r = runTool({"-r", "m.jqm"}, dir.path(), limited(limit));
  return r.exitStatus == 0 && r.output.empty() && r.errors.empty() &&
         readFile(dir.path() / "m.jqm.tmp") == data.dump;
}

// A motion file large enough for threads converts with as little memory as
// a small one needs (the sequential reader's): when the threads' buffers
// cannot be had, it goes on with fewer threads or on its own thread.
TEST(OutOfMemory, ThreadedReadNeedsNoMoreThanTheSequentialOne) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one hardware thread: -r uses no threads";
  const Replacement small = replacement(30, 400, 16);  // under 1 MB: one thread
  const Replacement large = replacement(60, 1000, 17);  // 4.8 MB: threads
  TempDir probe;
  std::uint64_t low = startingLimit(probe.path());
  std::uint64_t high = low + 64 * 1024 * kKiB;
  ASSERT_TRUE(readConverts(small, high));
  while (high - low > 64 * kKiB) {
    const std::uint64_t middle = (low + high) / 2;
    (readConverts(small, middle) ? high : low) = middle;
  }
  EXPECT_TRUE(readConverts(large, high + 512 * kKiB))
      << "the small file converts under " << high / kKiB << " KiB";
}

TEST(OutOfMemory, SweepOfLimitsForBothConversions) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  const Replacement data = replacement(30, 400, 16);
  TempDir probe;
  const std::uint64_t start = startingLimit(probe.path());
  int ranOut = 0;
  int converted = 0;
  for (const char* flag : {"-r", "-w"}) {
    const std::string f = flag;
    const Contents before =
        f == "-w" ? Contents{{"m.jqm", data.old}, {"m.jqm.tmpw", data.dump}}
                  : Contents{{"m.jqm", data.next}, {"m.jqm.tmp", "an earlier dump"}};
    const std::string expected = f == "-w" ? data.next : data.dump;
    // From where the program just loads to 24 MiB above, in 128 KiB steps.
    for (std::uint64_t limit = start; limit <= start + 24 * 1024 * kKiB; limit += 128 * kKiB) {
      SCOPED_TRACE(f + " under " + std::to_string(limit / kKiB) + " KiB (the program loads from " +
                   std::to_string(start / kKiB) + " KiB)");
      TempDir dir;
      for (const auto& [name, bytes] : before) writeFile(dir.path() / name, bytes);
      const ToolResult r = runTool({flag, "m.jqm"}, dir.path(), limited(limit));
      (checkOutcome(r, dir.path(), f, before, expected) ? ranOut : converted) += 1;
    }
  }
  // Otherwise the sweep tested nothing.
  EXPECT_GT(ranOut, 0) << "no run ran out of memory";
  EXPECT_GT(converted, 0) << "no run converted";
}

// The environment of the tool's runs for one allocation sweep (see
// failing_allocation.cpp); the tool inherits it from this process.
class FailingAllocation {
 public:
  FailingAllocation(bool fromThereOn, const fs::path& mark) {
    ::setenv("TOLVAK_FAIL_ALLOCATION_ON", fromThereOn ? "1" : "0", 1);
    ::setenv("TOLVAK_FAIL_ALLOCATION_MARK", mark.c_str(), 1);
  }
  void failAt(int number) { ::setenv("TOLVAK_FAIL_ALLOCATION", std::to_string(number).c_str(), 1); }
  ~FailingAllocation() {
    for (const char* name :
         {"TOLVAK_FAIL_ALLOCATION", "TOLVAK_FAIL_ALLOCATION_ON", "TOLVAK_FAIL_ALLOCATION_MARK"}) {
      ::unsetenv(name);
    }
  }
};

// Allocation N of the tool fails (or N and every one after it), for every N
// from 0 until a run makes fewer allocations: from the argument vector that
// `main` builds to the last message. Small files, converted on one thread,
// and files of a few megabytes, converted on several.
TEST(OutOfMemory, EveryAllocationOfTheToolFailsInTurn) {
#if TOLVAK_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer must see every allocation; the preloaded one would bypass it";
#endif
  TempDir marks;
  const fs::path mark = marks.path() / "failed";
  const Replacement small = replacement(4, 30, 31);
  const Replacement threaded = replacement(50, 1100, 32);
  const std::vector<NewFileWay> ways = bothNewFileWays();
  // The named way differs in how new files are made and published, which
  // the small files cover; the threads go the same way in both.
  const std::vector<std::pair<const Replacement*, const NewFileWay*>> cases = {
      {&small, &ways[0]}, {&small, &ways[1]}, {&threaded, &ways[0]}};
  for (const auto& [data, way] : cases) {
    for (const bool fromThereOn : {false, true}) {
      for (const char* flag : {"-r", "-w"}) {
        const std::string f = flag;
        const Contents before =
            f == "-w" ? Contents{{"m.jqm", data->old}, {"m.jqm.tmpw", data->dump}}
                      : Contents{{"m.jqm", data->next}, {"m.jqm.tmp", "an earlier dump"}};
        const std::string expected = f == "-w" ? data->next : data->dump;
        RunOptions options = way->options;
        options.captureErrors = true;
        options.preload = TOLVAK_FAILING_ALLOCATION +
                          (way->options.preload.empty() ? "" : ":" + way->options.preload);
        FailingAllocation failing(fromThereOn, mark);
        int ranOut = 0;
        for (int number = 0;; ++number) {
          ASSERT_LT(number, 100000) << "the sweep does not end";
          SCOPED_TRACE(f + ", " + way->label + ", " + std::to_string(data->next.size()) +
                       " bytes, allocation " + std::to_string(number) +
                       (fromThereOn ? " and every later one fail" : " fails"));
          failing.failAt(number);
          fs::remove(mark);
          TempDir dir;
          for (const auto& [name, bytes] : before) writeFile(dir.path() / name, bytes);
          const ToolResult r = runTool({flag, "m.jqm"}, dir.path(), options);
          const bool reached = fs::exists(mark);
          if (checkOutcome(r, dir.path(), f, before, expected)) ++ranOut;
          if (!reached) {
            EXPECT_EQ(r.exitStatus, 0) << "no allocation failed, yet: " << r.output;
            break;
          }
          if (::testing::Test::HasFailure()) break;
        }
        EXPECT_GT(ranOut, 0) << "no run ran out of memory";
        std::printf("%s, %s, %zu bytes%s: %d runs ran out of memory\n", flag, way->label.c_str(),
                    data->next.size(), fromThereOn ? ", failing on" : "", ranOut);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Written in place

// One run as another user (`options`) in a folder that user may not add
// files to or delete them from, holding the input and root's output, which
// everyone may write: the output is written in place. Checks what the run
// left and returns true when it ran out of memory.
bool runInPlace(const std::string& flag, const Replacement& data, const RunOptions& options) {
  const bool toMotion = flag == "-w";
  const std::string outputName = toMotion ? "m.jqm" : "m.jqm.tmp";
  const std::string inputName = toMotion ? "m.jqm.tmpw" : "m.jqm";
  const std::string old = toMotion ? data.old : "an earlier dump of root's";
  const std::string input = toMotion ? data.dump : data.next;
  TempDir dir;
  fs::permissions(dir.path(), kOnlyTheOwnerWrites);
  const fs::path output = dir.path() / outputName;
  writeWithMode(output, old, kEveryoneWrites);
  writeFile(dir.path() / inputName, input);
  struct stat before {};
  EXPECT_EQ(::stat(output.c_str(), &before), 0);

  const ToolResult r = runTool({flag, "m.jqm"}, dir.path(), options);
  EXPECT_NE(r.output, kNotStarted) << "the tool could not be run as another user";
  EXPECT_EQ(r.errors, "") << "the error stream";
  struct stat after {};
  EXPECT_EQ(::stat(output.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "replaced, not written in place: nothing was tested";
  // The folder takes no deletion, so even a "-w" that converted keeps its dump.
  EXPECT_EQ(readFile(dir.path() / inputName), input) << "the input changed";
  EXPECT_EQ(otherNames(dir.path(), {"m.jqm", "m.jqm.tmp", "m.jqm.tmpw"}),
            std::vector<std::string>{});
  if (r.output == kNoMemory) {
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(readFile(output), old) << "a run that ran out of memory changed the output";
    return true;
  }
  EXPECT_EQ(r.output, toMotion ? deleteFailure("m.jqm.tmpw") : "");
  EXPECT_EQ(r.exitStatus, toMotion ? 1 : 0);
  EXPECT_EQ(readFile(output), toMotion ? data.next : data.dump) << "converted";
  return false;
}

// Written in place, the new content is made in full elsewhere before the
// output is touched, so running out of memory anywhere, under an
// address-space limit or with any one allocation failing, leaves the
// output as it was: never emptied or cut short.
TEST(OutOfMemory, WrittenInPlaceTheOutputStaysWhole) {
#if TOLVAK_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer needs the address space and every allocation to itself";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make a folder the caller cannot add to";
  const OrdinaryUser user;
  // The failing allocator, and the mark it leaves, where that user reaches them.
  TempDir shared;
  fs::permissions(shared.path(), fs::perms::all);
  const fs::path library = shared.path() / "failing_allocation.so";
  fs::copy_file(TOLVAK_FAILING_ALLOCATION, library);
  fs::permissions(library, kOnlyTheOwnerWrites);
  const fs::path mark = shared.path() / "failed";
  const Replacement small = replacement(4, 30, 33);      // one thread
  const Replacement threaded = replacement(50, 1100, 34);  // 4.4 MB: threads
  TempDir probe;
  const std::uint64_t start = startingLimit(probe.path());
  for (const char* flag : {"-r", "-w"}) {
    SCOPED_TRACE(flag);
    int ranOut = 0;
    int converted = 0;
    // From where the program just loads to 24 MiB above, in 256 KiB steps.
    for (std::uint64_t limit = start; limit <= start + 24 * 1024 * kKiB; limit += 256 * kKiB) {
      SCOPED_TRACE("under " + std::to_string(limit / kKiB) + " KiB");
      RunOptions options = user.options();
      options.captureErrors = true;
      options.addressSpaceLimit = limit;
      (runInPlace(flag, threaded, options) ? ranOut : converted) += 1;
      if (::testing::Test::HasFailure()) return;
    }
    for (const Replacement* data : {&small, &threaded}) {
      RunOptions options = user.options();
      options.captureErrors = true;
      options.preload = library.string();
      FailingAllocation failing(false, mark);
      for (int number = 0;; ++number) {
        ASSERT_LT(number, 100000) << "the sweep does not end";
        SCOPED_TRACE(std::to_string(data->next.size()) + " bytes, allocation " +
                     std::to_string(number) + " fails");
        failing.failAt(number);
        fs::remove(mark);
        const bool ranOutHere = runInPlace(flag, *data, options);
        (ranOutHere ? ranOut : converted) += 1;
        if (!fs::exists(mark)) {
          EXPECT_FALSE(ranOutHere) << "ran out of memory, yet no allocation failed";
          break;
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
    // Otherwise the sweeps tested nothing.
    EXPECT_GT(ranOut, 0) << "no run ran out of memory";
    EXPECT_GT(converted, 0) << "no run converted";
    std::printf("%s in place: %d runs ran out of memory, %d converted\n", flag, ranOut, converted);
  }
}

}  // namespace
}  // namespace tolvak::test
