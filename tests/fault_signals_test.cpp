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
#include <cstring>
#include <functional>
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

// ---------------------------------------------------------------------------
// SIGKILL at spread-out moments of a large conversion

// Kills `rounds` runs of the scene's conversion, each once its new file
// holds a chosen share of the output, from its first bytes to all of it
// (for "-w", then being flushed; "-r" puts a whole dump in place at once).
// The tool is frozen when the share is seen, so the kill lands while it
// runs whatever the machine's load; a round whose moment the polling
// missed is run again. Nothing can clean up after SIGKILL, so no new file
// may ever have had a name of its own.
void killRounds(Scene& scene, int rounds) {
  const std::uintmax_t size = scene.newOutput().size();
  const std::uintmax_t last = scene.flag() == "-w" ? size : size * (rounds - 1) / rounds;
  for (int round = 0; round < rounds; ++round) {
    const std::uintmax_t written = std::max<std::uintmax_t>(1, last * round / (rounds - 1));
    SCOPED_TRACE(scene.flag() + " round " + std::to_string(round) + ", killed with " +
                 std::to_string(written) + " of " + std::to_string(size) + " bytes written");
    bool killed = false;
    for (int attempt = 0; attempt < kAttempts && !killed; ++attempt) {
      // Every "-w" run starts with nothing waiting to be written back, so
      // that the final flush of the new file is there to be caught.
      scene.reset();
      if (scene.flag() == "-w") ::sync();
      ToolProcess tool({scene.flag(), "m.jqm"}, scene.folder());
      killed = signalWhileWriting(tool, scene, written, SIGKILL);
      const ToolResult r = tool.finish();
      if (killed) {
        EXPECT_EQ(r.exitStatus, -SIGKILL);
      }
      EXPECT_EQ(scene.problems(r, killed ? SIGKILL : 0), std::vector<std::string>{});
    }
    EXPECT_TRUE(killed) << "no run was caught with its new file there; nothing was tested";
  }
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
            EXPECT_EQ(verdict(readFile(scene.output()), *scene.oldOutput(), scene.newOutput()),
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
      const SurveyedRun survey = surveyRun(scene, traced);
      ASSERT_EQ(surveyProblem(scene, survey), "");

      // A signal at each boundary from a few system calls before the new
      // file is made to the end, taking turns among the three signals.
      std::vector<std::string> failures;
      for (int stop = std::max(0, survey.firstWithNewFile - 8); stop < survey.stopCount; ++stop) {
        scene.reset();
        const int signalNumber = kInterrupts[stop % 3];
        ToolProcess tool({flag, "m.jqm"}, scene.folder(), traced);
        traceToStop(tool, stop, signalNumber);
        const ToolResult r = tool.finish();
        const std::vector<std::string> found = scene.problems(r, signalNumber);
        if (!found.empty()) {
          failures.push_back(std::string(strsignal(signalNumber)) + " at stop " +
                             std::to_string(stop) + " (the new file appears at stop " +
                             std::to_string(survey.firstWithNewFile) + "): " + joined(found));
        }
      }
      EXPECT_TRUE(failures.empty())
          << failures.size() << " of the boundaries tried:" << failuresReport(failures);
    }
  }
}

// ---------------------------------------------------------------------------
// Concurrent runs

// The first run is held (traced) at one of its system calls while a second
// run of the same path goes from start to end; then the first goes on to
// its end. Each caller reads the dump as soon as its own run has ended: it
// must be whole both times. The moments are spread over the first run's
// system calls from a few before its new file is made to its end. The
// file is converted on one thread, so that every run makes the same system
// calls. No dump is there before: a run held after removing an earlier one
// would let the other make a dump with a fresh file's mode.
TEST(ConcurrentRuns, TwoReadRunsOfOnePathNeverTearTheDump) {
  const Replacement data = replacement(40, 1000, 15);
  Scene scene("-r", data, false);
  RunOptions traced;
  traced.traced = true;

  const SurveyedRun survey = surveyRun(scene, traced);
  ASSERT_EQ(surveyProblem(scene, survey), "");

  std::vector<std::string> failures;
  constexpr int kMoments = 20;
  const int from = std::max(0, survey.firstWithNewFile - 4);
  for (int moment = 0; moment < kMoments; ++moment) {
    const int stop = from + (survey.stopCount - from) * moment / kMoments;
    const std::string where = "first run held at stop " + std::to_string(stop) + " of " +
                              std::to_string(survey.stopCount) + ": ";
    scene.reset();
    ToolProcess first({"-r", "m.jqm"}, scene.folder(), traced);
    if (traceUntil(first, [&](int at) { return at == stop; }) < 0) {
      failures.push_back(where + "it ended before that");
      continue;
    }
    const ToolResult second = runTool({"-r", "m.jqm"}, scene.folder());
    const std::vector<std::string> afterSecond = scene.problems(second, 0);
    if (!afterSecond.empty()) failures.push_back(where + "after the second run: " + joined(afterSecond));
    releaseTraced(first, 0);
    const ToolResult r = first.finish();
    const std::vector<std::string> afterFirst = scene.problems(r, 0);
    if (!afterFirst.empty()) failures.push_back(where + "after the first run: " + joined(afterFirst));
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kMoments << " moments:"
                                << failuresReport(failures);
}

}  // namespace
}  // namespace tolvak::test
