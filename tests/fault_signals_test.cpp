// Signals and concurrent runs through the real executable: SIGKILL at
// spread-out moments of large conversions, SIGINT, SIGTERM and SIGHUP while
// the new file is written and at every system call boundary, ignored
// signals, and two "-r" runs of one path at once. The interrupt cases run
// both ways the tool makes its new files: unnamed (O_TMPFILE) and, with a
// preloaded library that refuses O_TMPFILE, named from the start.
//
// The outcome allowed is always the same: the output old or whole and new
// (for "-r" without an earlier dump, or killed while it puts its dump in
// place, also absent), the input as it was, nothing else in the folder.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.h"

namespace tolvak::test {
namespace {

using Clock = std::chrono::steady_clock;

const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

std::string failuresReport(const std::vector<std::string>& failures) {
  std::string report;
  for (const std::string& failure : failures) report += "\n  " + failure;
  return report;
}

// ---------------------------------------------------------------------------
// SIGKILL at spread-out moments of a large conversion

// Kills `rounds` runs of the scene's conversion, spread evenly over the time
// an undisturbed run takes, each at a random point of its share (runs often
// end sooner, so the last kills may come after the end). Nothing can clean
// up after SIGKILL, so no new file may ever have had a name of its own.
void killRounds(Scene& scene, int rounds) {
  // Every "-w" run starts with nothing waiting to be written back, so that
  // the final flush of the new file takes about as long each time.
  auto settle = [&] {
    scene.reset();
    if (scene.flag() == "-w") ::sync();
  };
  // Undisturbed runs first: they must succeed, and the longest of them says
  // how long a conversion takes here.
  Clock::duration duration{};
  for (int run = 0; run < 2; ++run) {
    settle();
    const auto start = Clock::now();
    const ToolResult r = runTool({scene.flag(), "m.jqm"}, scene.folder());
    duration = std::max(duration, Clock::now() - start);
    ASSERT_EQ(scene.problems(r, 0), std::vector<std::string>{});
    ASSERT_EQ(r.exitStatus, 0);
  }
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> within(0.0, 1.0);
  int killedWhileRunning = 0;
  for (int round = 0; round < rounds; ++round) {
    settle();
    const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
        duration * ((round + within(random)) / rounds));
    SCOPED_TRACE(scene.flag() + " round " + std::to_string(round) + ", kill after " +
                 std::to_string(delay.count()) + " us of " +
                 std::to_string(
                     std::chrono::duration_cast<std::chrono::microseconds>(duration).count()) +
                 ", seed " + std::to_string(seed));
    ToolProcess tool({scene.flag(), "m.jqm"}, scene.folder());
    std::this_thread::sleep_for(delay);
    tool.signal(SIGKILL);
    const ToolResult r = tool.finish();
    if (r.exitStatus == -SIGKILL) ++killedWhileRunning;
    EXPECT_EQ(scene.problems(r, SIGKILL), std::vector<std::string>{});
  }
  // Otherwise the rounds tested little.
  EXPECT_GE(killedWhileRunning, rounds / 2);
}

// Motion files of about 24 MB, so dumps of about 50 MB.
TEST(Kill, SigkillDuringWriteLeavesTheOldOrTheWholeNewMotionFile) {
  const Replacement data = replacement(50, 6000, 4);
  Scene scene("-w", data);
  killRounds(scene, 30);
}

TEST(Kill, SigkillDuringReadLeavesNoPartialDump) {
  const Replacement data = replacement(50, 6000, 14);
  for (bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "an earlier dump there" : "no dump yet");
    Scene scene("-r", data, earlier);
    killRounds(scene, 15);  // 30 in all
  }
}

// ---------------------------------------------------------------------------
// Interrupts while the new file is written

// Waits until the tool's new file holds at least `size` bytes. False when
// the tool ended, or the file went away, before that.
bool waitForNewFile(ToolProcess& tool, const Scene& scene, std::uintmax_t size) {
  bool seen = false;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline && !tool.ended()) {
    const auto file = newFileOf(tool.pid(), scene.folder(), scene.knownNames());
    if (file) {
      seen = true;
      std::error_code gone;
      const std::uintmax_t has = fs::file_size(*file, gone);
      if (!gone && has >= size) return true;
    } else if (seen) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

// Sends `signalNumber` while the new file is there and holds at least
// `written` bytes. The tool is frozen (SIGSTOP) while the signal is sent,
// so that it surely lands then. False when the moment was missed (the
// conversion outran the polling); the tool then just goes on.
bool signalWhileWriting(ToolProcess& tool, const Scene& scene, std::uintmax_t written,
                        int signalNumber) {
  if (!waitForNewFile(tool, scene, written)) return false;
  tool.signal(SIGSTOP);
  if (!tool.waitUntilStopped()) return false;
  const bool there = newFileOf(tool.pid(), scene.folder(), scene.knownNames()).has_value();
  if (there) tool.signal(signalNumber);
  tool.signal(SIGCONT);
  return there;
}

constexpr int kAttempts = 10;

TEST(Interrupt, SignalWhileWritingLeavesNoNewFile) {
  const Replacement data = replacement(50, 1000, 5);
  for (const NewFileWay& way : bothNewFileWays()) {
    for (const char* flag : {"-w", "-r"}) {
      Scene scene(flag, data);
      const std::uintmax_t size = scene.newOutput().size();
      // Moments given by how much of the new file is written: its first
      // bytes, a third, and (for "-w") all of it, being flushed.
      const std::uintmax_t last = scene.flag() == "-w" ? size : size * 2 / 3;
      for (int signalNumber : kInterrupts) {
        for (std::uintmax_t written : {std::uintmax_t{1}, size / 3, last}) {
          SCOPED_TRACE(way.label + ", " + flag + ", " + strsignal(signalNumber) + " with " +
                       std::to_string(written) + " of " + std::to_string(size) +
                       " bytes written");
          bool caught = false;
          for (int attempt = 0; attempt < kAttempts && !caught; ++attempt) {
            scene.reset();
            ToolProcess tool({flag, "m.jqm"}, scene.folder(), way.options);
            caught = signalWhileWriting(tool, scene, written, signalNumber);
            const ToolResult r = tool.finish();
            if (!caught) continue;
            EXPECT_EQ(r.exitStatus, -signalNumber);
            EXPECT_EQ(scene.problems(r, signalNumber), std::vector<std::string>{});
            // Interrupted before publishing: the output is the old one.
            EXPECT_EQ(verdict(bytesOf(scene.output()), *scene.oldOutput(), scene.newOutput()),
                      "old");
          }
          EXPECT_TRUE(caught) << "no run was caught with its new file there; nothing was tested";
        }
      }
    }
  }
}

TEST(Interrupt, IgnoredSignalLetsTheConversionFinish) {
  const Replacement data = replacement(50, 1000, 6);
  for (const NewFileWay& way : bothNewFileWays()) {
    for (const char* flag : {"-w", "-r"}) {
      Scene scene(flag, data);
      for (int signalNumber : kInterrupts) {
        SCOPED_TRACE(way.label + ", " + flag + ", " + strsignal(signalNumber));
        RunOptions options = way.options;
        options.ignoredSignals = {signalNumber};
        bool caught = false;
        for (int attempt = 0; attempt < kAttempts && !caught; ++attempt) {
          scene.reset();
          ToolProcess tool({flag, "m.jqm"}, scene.folder(), options);
          caught = signalWhileWriting(tool, scene, 1, signalNumber);
          const ToolResult r = tool.finish();
          EXPECT_EQ(r.exitStatus, 0);
          EXPECT_EQ(scene.problems(r, signalNumber), std::vector<std::string>{});
        }
        EXPECT_TRUE(caught) << "no run was caught with its new file there; nothing was tested";
      }
    }
  }
}

TEST(Interrupt, SignalAtEverySystemCallBoundary) {
  // A small conversion, so that a run has few system calls.
  const Replacement data = replacement(4, 300, 7);
  for (const NewFileWay& way : bothNewFileWays()) {
    for (const char* flag : {"-w", "-r"}) {
      SCOPED_TRACE(way.label + ", " + flag);
      Scene scene(flag, data);
      RunOptions traced = way.options;
      traced.traced = true;

      // The first stop at which the new file exists, in an undisturbed run.
      int firstWithNewFile = -1;
      int stopCount = 0;
      {
        ToolProcess tool({flag, "m.jqm"}, scene.folder(), traced);
        stopCount = traceToStop(tool, INT_MAX, 0, [&](int stop) {
          if (firstWithNewFile < 0 && newFileOf(tool.pid(), scene.folder(), scene.knownNames())) {
            firstWithNewFile = stop;
          }
        });
        const ToolResult r = tool.finish();
        ASSERT_GE(stopCount, 0) << "cannot trace the tool here: " << r.output;
        ASSERT_EQ(scene.problems(r, 0), std::vector<std::string>{});
        ASSERT_EQ(r.exitStatus, 0);
        ASSERT_GE(firstWithNewFile, 0);
      }

      // A signal at each boundary from a few system calls before the new
      // file is made to the end, taking turns among the three signals.
      std::vector<std::string> failures;
      for (int stop = std::max(0, firstWithNewFile - 8); stop < stopCount; ++stop) {
        scene.reset();
        const int signalNumber = kInterrupts[stop % 3];
        ToolProcess tool({flag, "m.jqm"}, scene.folder(), traced);
        traceToStop(tool, stop, signalNumber);
        const ToolResult r = tool.finish();
        const std::vector<std::string> found = scene.problems(r, signalNumber);
        if (!found.empty()) {
          failures.push_back(std::string(strsignal(signalNumber)) + " at stop " +
                             std::to_string(stop) + " (the new file appears at stop " +
                             std::to_string(firstWithNewFile) + "): " + joined(found));
        }
      }
      EXPECT_TRUE(failures.empty())
          << failures.size() << " of the boundaries tried:" << failuresReport(failures);
    }
  }
}

// ---------------------------------------------------------------------------
// Concurrent runs

TEST(Concurrent, TwoReadRunsOfOnePathNeverTearTheDump) {
  const Replacement data = replacement(50, 1500, 15);
  Scene scene("-r", data);
  std::vector<std::string> failures;
  int overlapping = 0;
  constexpr int kRepeats = 20;
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    scene.reset();
    ToolProcess first({"-r", "m.jqm"}, scene.folder());
    ToolProcess second({"-r", "m.jqm"}, scene.folder());
    const bool bothRunning = !first.ended() && !second.ended();
    if (bothRunning) ++overlapping;
    // Each caller reads the dump as soon as its own run has ended, while
    // the other run may still be writing: it must be whole then too. It may
    // also be missing for a moment, while the other run puts its own dump
    // in place (the old one is removed first, then the new one linked).
    while (!first.ended() && !second.ended()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const bool otherRunning = !(first.ended() && second.ended());
    std::string seen;
    bool missing = false;
    try {
      seen = bytesOf(scene.output());
    } catch (const std::exception&) {  // gone before or while it was read
      missing = true;
    }
    const bool inPlacement = missing && otherRunning;
    if (seen != scene.newOutput() && !inPlacement) {
      failures.push_back("repeat " + std::to_string(repeat) + ": when the first run ended the dump was " +
                         verdict(seen, scene.oldOutput().value_or(""), scene.newOutput()));
    }
    const ToolResult a = first.finish();
    const ToolResult b = second.finish();
    std::vector<std::string> found = scene.problems(a, 0);
    const std::vector<std::string> more = scene.problems(b, 0);
    found.insert(found.end(), more.begin(), more.end());
    if (!found.empty()) failures.push_back("repeat " + std::to_string(repeat) + ": " + joined(found));
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kRepeats << " repeats:"
                                << failuresReport(failures);
  // Each run takes far longer than starting the second one.
  EXPECT_GT(overlapping, kRepeats / 2);
}

}  // namespace
}  // namespace tolvak::test
