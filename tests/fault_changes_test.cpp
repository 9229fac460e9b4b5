// Files changed by others while a run works with them, through the real
// executable: an input saved in place (the same file, new content) while it
// is read or about to be deleted, and an earlier dump that vanishes between
// two of the run's looks at it, and a dump another program still holds open
// for writing. Each moment is held open on purpose: the tool is stopped
// (ptrace) at the system call that matters, or the other program holds its
// file open for the whole run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dump_model.h"
#include "fault_support.h"

namespace tolvak::test {
namespace {

// For a tool stopped by traceUntil: true when the stop is at a pread64 of
// the file whose last name component is `name`.
bool stoppedAtReadOf(pid_t tool, const std::string& name) {
  const SystemCall call = systemCallOf(tool);
  if (call.number != SYS_pread64) return false;
  std::error_code error;
  const fs::path target = fs::read_symlink(
      "/proc/" + std::to_string(tool) + "/fd/" + std::to_string(call.arguments[0]), error);
  return !error && target.filename() == name;
}

// True when the stop is at an access check (faccessat, faccessat2) of a
// name whose last component is `name`.
bool stoppedAtAccessCheckOf(pid_t tool, const std::string& name) {
  const SystemCall call = systemCallOf(tool);
  bool check = call.number == SYS_faccessat;
#ifdef SYS_faccessat2
  check = check || call.number == SYS_faccessat2;
#endif
  if (!check) return false;
  return fs::path(stringIn(tool, call.arguments[1])).filename() == name;
}

// The input of a run is saved in place while the run is held at one moment
// of its work. Whatever the moment, no save is lost and no mix of the two
// versions is published:
// - held at the first read: what the run read may be old and new at once,
//   so it fails as a read error does, publishes nothing, and keeps the
//   saved file;
// - held where "-w" removes its dump (after everything was read): the saved
//   dump is no longer the file read and stays; the motion file made from
//   the dump as read is published.
TEST(InputSavedInPlace, IsNeverLostAndNeverPublishedHalfRead) {
  const Replacement data = replacement(3, 40, 61);
  // The saved version differs in size too, so that the change shows
  // whatever the resolution of the file system's clock.
  const Replacement saved = replacement(4, 50, 62);
  struct Case {
    std::string flag;
    bool atRead;  // held at the first read of the input, else at its removal
    std::string output;
    int exitStatus;
    bool outputNew;  // the output is the new one (else as before the run)
  };
  const Case cases[] = {
      {"-w", true, kSourceReadFailure, 1, false},
      {"-w", false, "", 0, true},
      {"-r", true, kMotionReadFailure, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag + (c.atRead ? ", saved at the first read" : ", saved at the removal"));
    TempDir dir;
    const bool w = c.flag == "-w";
    const std::string inputName = w ? "m.jqm.tmpw" : "m.jqm";
    const std::string outputName = w ? "m.jqm" : "m.jqm.tmp";
    const std::string savedInput = w ? saved.dump : saved.old;
    writeFile(dir.path() / inputName, w ? data.dump : data.next);
    writeWithMode(dir.path() / outputName, w ? data.old : "an earlier dump", kOldMode);
    ASSERT_NE(savedInput.size(), (w ? data.dump : data.next).size());

    RunOptions traced;
    traced.traced = true;
    ToolProcess tool({c.flag, "m.jqm"}, dir.path(), traced);
    const int held = traceUntil(tool, [&](int) {
      return c.atRead ? stoppedAtReadOf(tool.pid(), inputName)
                      : stoppedAtRemovalOf(tool.pid(), inputName);
    });
    ASSERT_GE(held, 0) << "the run ended before the moment, or could not be traced";
    saveInPlaceAndRelease(tool, dir.path() / inputName, savedInput);
    const ToolResult r = tool.finish();

    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(readFile(dir.path() / inputName), savedInput) << "the saved input was lost";
    if (c.outputNew) {
      EXPECT_EQ(readFile(dir.path() / outputName), data.next);
    } else if (w) {
      EXPECT_EQ(readFile(dir.path() / outputName), data.old) << "published from a changed dump";
    } else {
      // As after any read error: no dump that could be taken for a whole one.
      EXPECT_FALSE(fs::exists(dir.path() / outputName)) << "published from a changed motion file";
    }
    EXPECT_EQ(otherNames(dir.path(), {inputName, outputName}), std::vector<std::string>{});
  }
}

// The same dump with its last digit changed: a save of exactly the same
// size.
std::string sameSizeEdit(std::string dump) {
  const std::size_t at = dump.find_last_of("0123456789");
  dump[at] = dump[at] == '9' ? '8' : static_cast<char>(dump[at] + 1);
  return dump;
}

// Sleeps until the wall clock has just begun a new second.
void waitForAFreshSecond() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long left = 1000000000L - now.tv_nsec + 5000000L;
  std::this_thread::sleep_for(std::chrono::nanoseconds(left));
}

std::int64_t changeSecond(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_ctim.tv_sec) : -1;
}

// On a file system whose times are whole seconds, the dump is saved in
// place with content of exactly the same size within the second of the
// write before it, so that size and change time stay as they were. The run
// still sees the save (the kernel tells it of every writer), at either
// moment: held at its first read it fails as for any change; held where it
// removes the dump it keeps the dump saved.
TEST(InputSavedInPlace, SameSizeWithinOneSecondIsStillSeen) {
  const Replacement data = replacement(3, 40, 67);
  const std::string saved = sameSizeEdit(data.dump);
  ASSERT_EQ(saved.size(), data.dump.size());
  for (const bool atRead : {true, false}) {
    SCOPED_TRACE(atRead ? "saved at the first read" : "saved at the removal");
    bool withinOneSecond = false;
    // A loaded machine may cross a second boundary; a few tries find one
    // that does not.
    for (int attempt = 0; attempt < 5 && !withinOneSecond; ++attempt) {
      SecondStampedDisk disk;
      if (!disk.mounted()) GTEST_SKIP() << "needs root, mkfs.ext4 and a loop device";
      const fs::path dir = disk.path();
      waitForAFreshSecond();
      writeFile(dir / "m.jqm", data.old);
      writeFile(dir / "m.jqm.tmpw", data.dump);
      const std::int64_t written = changeSecond(dir / "m.jqm.tmpw");
      RunOptions traced;
      traced.traced = true;
      ToolProcess tool({"-w", "m.jqm"}, dir, traced);
      const int held = traceUntil(tool, [&](int) {
        return atRead ? stoppedAtReadOf(tool.pid(), "m.jqm.tmpw")
                      : stoppedAtRemovalOf(tool.pid(), "m.jqm.tmpw");
      });
      ASSERT_GE(held, 0) << "the run ended before the moment, or could not be traced";
      saveInPlaceAndRelease(tool, dir / "m.jqm.tmpw", saved);
      const ToolResult r = tool.finish();
      // A dump that is gone was lost, whenever it was saved.
      withinOneSecond = !fs::exists(dir / "m.jqm.tmpw") ||
                        changeSecond(dir / "m.jqm.tmpw") == written;
      if (!withinOneSecond) continue;

      EXPECT_EQ(r.output, atRead ? kSourceReadFailure : "");
      EXPECT_EQ(r.exitStatus, atRead ? 1 : 0);
      EXPECT_EQ(verdict(readFile(dir / "m.jqm"), data.old, data.next), atRead ? "old" : "new");
      ASSERT_TRUE(fs::exists(dir / "m.jqm.tmpw")) << "the saved dump was lost";
      EXPECT_EQ(readFile(dir / "m.jqm.tmpw"), saved);
      EXPECT_EQ(otherNames(dir, {"m.jqm", "m.jqm.tmpw"}), std::vector<std::string>{});
    }
    if (!withinOneSecond) GTEST_SKIP() << "no try saved within one second of the write before";
  }
}

// True when the folder's file system grants read leases to this user (the
// owner of the file asked for): then the tool sees who writes to its input.
bool leasesGranted(const fs::path& folder) {
  writeFile(folder / "probe", "probe");
  const int fd = ::open((folder / "probe").c_str(), O_RDONLY | O_CLOEXEC);
  const bool granted = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  if (fd >= 0) ::close(fd);
  fs::remove(folder / "probe");
  return granted;
}

// Another program has the dump open for writing while "-w" converts it and
// still holds it when the run is about to delete it: it may be halfway
// through a save (emptied, not yet written), whose rest would go into a
// deleted file. The run publishes what it read, keeps the dump and says it
// could not delete it; once the program has finished, its save is there.
TEST(DumpOpenForWriting, IsNotDeletedUnderTheProgramWritingIt) {
  const Replacement data = replacement(3, 40, 65);
  const std::string savedDump = dumpOf(randomMotion(2, 9, 66));
  struct Case {
    std::string label;
    bool emptied;  // opened with O_TRUNC, the rest of the save still to come
  };
  const Case cases[] = {
      {"a save caught between its truncation and its first write", true},
      {"a program that wrote the dump and keeps it open", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    if (!leasesGranted(dir.path())) GTEST_SKIP() << "no read leases on this file system";
    writeFile(dir.path() / "m.jqm", data.old);
    writeFile(dir.path() / "m.jqm.tmpw", data.dump);
    const int writer = ::open((dir.path() / "m.jqm.tmpw").c_str(),
                              O_WRONLY | O_CLOEXEC | (c.emptied ? O_TRUNC : 0));
    ASSERT_GE(writer, 0);
    const ToolResult r = runTool({"-w", "m.jqm"}, dir.path());
    const std::string read = c.emptied ? std::string() : data.dump;
    if (c.emptied) {
      ASSERT_EQ(::pwrite(writer, savedDump.data(), savedDump.size(), 0),
                static_cast<ssize_t>(savedDump.size()));
    }
    ::close(writer);

    EXPECT_EQ(r.output, deleteFailure("m.jqm.tmpw"));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(readFile(dir.path() / "m.jqm"), model::writeMotion(read, INT64_MAX).motion);
    ASSERT_TRUE(fs::exists(dir.path() / "m.jqm.tmpw")) << "the dump was deleted while being written";
    EXPECT_EQ(readFile(dir.path() / "m.jqm.tmpw"), c.emptied ? savedDump : data.dump);
    EXPECT_EQ(otherNames(dir.path(), {"m.jqm", "m.jqm.tmpw"}), std::vector<std::string>{});
  }
}

// An earlier PATH.tmp that another run's failure removes while this run
// looks at it (between finding it and checking that it may be written) is
// simply gone: the run makes its dump as if there had been none.
TEST(EarlierDump, VanishingWhileLookedAtFailsNothing) {
  const Replacement data = replacement(2, 10, 63);
  TempDir dir;
  writeFile(dir.path() / "m.jqm", data.next);
  writeWithMode(dir.path() / "m.jqm.tmp", "an earlier dump", kOldMode);
  RunOptions traced;
  traced.traced = true;
  ToolProcess tool({"-r", "m.jqm"}, dir.path(), traced);
  const int held = traceUntil(tool, [&](int) { return stoppedAtAccessCheckOf(tool.pid(), "m.jqm.tmp"); });
  ASSERT_GE(held, 0) << "the run made no access check of the earlier dump, or could not be traced";
  fs::remove(dir.path() / "m.jqm.tmp");
  releaseTraced(tool, 0);
  const ToolResult r = tool.finish();
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(readFile(dir.path() / "m.jqm.tmp"), data.dump);
  EXPECT_EQ(otherNames(dir.path(), {"m.jqm", "m.jqm.tmp"}), std::vector<std::string>{});
}

// True when the stop is at an openat of a hidden new file's name (one that
// ends in ".new").
bool stoppedAtOpenOfNewFile(pid_t tool) {
  const SystemCall call = systemCallOf(tool);
  if (call.number != SYS_openat) return false;
  const std::string name = fs::path(stringIn(tool, call.arguments[1])).filename();
  return name.size() > 4 && name[0] == '.' && name.compare(name.size() - 4, 4, ".new") == 0;
}

// Where no unnamed file can be made, run A names its new file and locks it
// a moment later. Held in that moment (at the return of the create), run B
// of the same path cleans up leftovers and takes A's file for one. A then
// makes another and both runs end well.
TEST(NamedNewFile, TakenByAnotherRunsCleanUpBeforeItsLockIsMadeAgain) {
  const Replacement data = replacement(3, 40, 64);
  TempDir dir;
  writeFile(dir.path() / "m.jqm", data.next);
  RunOptions named;
  named.preload = noUnnamedFilesLibrary();
  RunOptions traced = named;
  traced.traced = true;
  ToolProcess a({"-r", "m.jqm"}, dir.path(), traced);
  int seen = 0;
  // Entry, then return: held once the file exists.
  const int held = traceUntil(a, [&](int) { return stoppedAtOpenOfNewFile(a.pid()) && ++seen == 2; });
  ASSERT_GE(held, 0) << "run A made no named new file, or could not be traced";
  ASSERT_EQ(otherNames(dir.path(), {"m.jqm"}).size(), 1u);
  const ToolResult b = runTool({"-r", "m.jqm"}, dir.path(), named);
  EXPECT_EQ(b.output, "");
  EXPECT_EQ(b.exitStatus, 0);
  releaseTraced(a, 0);
  const ToolResult ra = a.finish();
  EXPECT_EQ(ra.output, "") << "run A lost its new file to run B's clean-up";
  EXPECT_EQ(ra.exitStatus, 0);
  EXPECT_EQ(readFile(dir.path() / "m.jqm.tmp"), data.dump);
  EXPECT_EQ(otherNames(dir.path(), {"m.jqm", "m.jqm.tmp"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvak::test
