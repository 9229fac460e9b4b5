// Putting the new file in place, through the real executable: a kill at
// every system call of that step, runs that race with another run or with
// the calling program, a sticky shared folder, extended attributes and ACLs,
// and a link planted where the kernel refuses to follow it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fault_support.h"

namespace tolvak::test {
namespace {

constexpr uid_t kNobody = 65534;

std::string failuresReport(const std::vector<std::string>& failures) {
  std::string report;
  for (const std::string& failure : failures) report += "\n  " + failure;
  return report;
}

ino_t inodeOf(const fs::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// ---------------------------------------------------------------------------
// A kill at every system call from the new file's creation to the end

// Nothing can clean up after SIGKILL. A dump is linked straight to its name,
// so a killed "-r" on unnamed files leaves no other file at all. A killed
// "-w" may leave its named new file between naming it and putting it in
// place; the next run for the same path removes it. Either way the output is
// the old or the whole new one ("-r" may also leave none). One more file can
// stay, visible and on purpose: a "-w" killed in the moment between moving
// its dump aside and deleting it leaves the dump it read as
// "m.jqm.tmpw.<hex>.kept", which nothing removes (it might have been a
// newer save); the user finds it beside the motion file.
TEST(KillWhilePublishing, NoStrayFileOnceTheNextRunIsDone) {
  const Replacement data = replacement(4, 300, 21);
  for (const NewFileWay& way : bothNewFileWays()) {
    for (const char* flag : {"-w", "-r"}) {
      SCOPED_TRACE(way.label + ", " + flag);
      Scene scene(flag, data);
      RunOptions traced = way.options;
      traced.traced = true;
      const bool unnamedDump = std::string(flag) == "-r" && way.options.preload.empty();

      const SurveyedRun survey = surveyRun(scene, traced);
      ASSERT_EQ(surveyProblem(scene, survey), "");

      std::vector<std::string> failures;
      int killed = 0;
      int keptAside = 0;
      for (int stop = survey.firstWithNewFile; stop < survey.stopCount; ++stop) {
        scene.reset();
        const std::string where = "SIGKILL at stop " + std::to_string(stop) + " of " +
                                  std::to_string(survey.stopCount) + ": ";
        {
          ToolProcess tool({flag, "m.jqm"}, scene.folder(), traced);
          traceToStop(tool, stop, SIGKILL);
          const ToolResult r = tool.finish();
          if (r.exitStatus == -SIGKILL) ++killed;
        }
        std::string state = "absent";
        if (fs::exists(scene.output())) {
          state = verdict(readFile(scene.output()), *scene.oldOutput(), scene.newOutput());
        }
        if (state != "old" && state != "new" && !(state == "absent" && scene.flag() == "-r")) {
          failures.push_back(where + "the output is " + state);
        }
        std::vector<std::string> left = otherNames(scene.folder(), scene.knownNames());
        if (left.size() == 1 && left[0].rfind("m.jqm.tmpw.", 0) == 0 &&
            left[0].size() == 11 + 16 + 5 && left[0].compare(27, 5, ".kept") == 0) {
          if (readFile(scene.folder() / left[0]) != scene.inputBytes()) {
            failures.push_back(where + "kept aside something other than the dump read");
          }
          ++keptAside;
          fs::remove(scene.folder() / left[0]);  // as the user would, having looked
          left.clear();
        }
        if (unnamedDump && !left.empty()) failures.push_back(where + "left " + joined(left));
        // The next run for the same path, with its input put back.
        scene.reset(false);
        const ToolResult next = runTool({flag, "m.jqm"}, scene.folder(), way.options);
        const std::vector<std::string> found = scene.problems(next, 0);
        if (!found.empty()) failures.push_back(where + "after the next run: " + joined(found));
      }
      const int stopsTried = survey.stopCount - survey.firstWithNewFile;
      EXPECT_TRUE(failures.empty()) << failures.size() << " of " << stopsTried
                                    << " stops:" << failuresReport(failures);
      EXPECT_GT(killed, 0) << "no run was killed; nothing was tested";
      // Only in that moment: from the return of the move to the entry of
      // the deletion, with the comparison between, and for the dump read
      // by "-w" the look at its read lease (six stops).
      EXPECT_LE(keptAside, 6) << "of " << stopsTried << " stops";
    }
  }
}

// ---------------------------------------------------------------------------
// Races with another run and with the calling program

// Where a run is held while the other side of a race acts: just after it
// has made its new file, or at the very system call that removes a name
// (whatever is saved under the name up to that moment must never be
// removed unread).
enum class HoldAt { kNewFile, kRemoval };

bool isHeldThere(HoldAt at, const ToolProcess& tool, const Scene& scene, const char* removed) {
  if (at == HoldAt::kRemoval) return stoppedAtRemovalOf(tool.pid(), removed);
  return newFileOf(tool.pid(), scene.folder(), scene.knownNames()).has_value();
}

// Run A is held; run B converts the same file and ends well; A then fails
// (a file-size limit). A's clean-up must not remove the dump B published.
void failingReadRunKeepsTheDumpAnotherRunPublished(HoldAt at, unsigned seed) {
  const Replacement data = replacement(4, 300, seed);
  for (const NewFileWay& way : bothNewFileWays()) {
    SCOPED_TRACE(way.label);
    Scene scene("-r", data);
    RunOptions slow = way.options;
    slow.traced = true;
    slow.fileSizeLimit = 64;
    ToolProcess a({"-r", "m.jqm"}, scene.folder(), slow);
    const int held = traceUntil(a, [&](int) { return isHeldThere(at, a, scene, "m.jqm.tmp"); });
    ASSERT_GE(held, 0) << "run A ended before it was held there, or could not be traced";
    const ToolResult b = runTool({"-r", "m.jqm"}, scene.folder(), way.options);
    EXPECT_EQ(b.output, "");
    ASSERT_EQ(b.exitStatus, 0);
    const ino_t published = inodeOf(scene.output());
    releaseTraced(a, 0);
    const ToolResult ra = a.finish();
    EXPECT_EQ(ra.output, kDumpWriteFailure);
    EXPECT_EQ(ra.exitStatus, 1);
    ASSERT_TRUE(fs::exists(scene.output())) << "run A removed the dump of run B";
    EXPECT_EQ(inodeOf(scene.output()), published);
    EXPECT_EQ(readFile(scene.output()), scene.newOutput());
    EXPECT_EQ(otherNames(scene.folder(), scene.knownNames()), std::vector<std::string>{});
  }
}

// While "-w" is held, the caller saves a newer dump under the same name
// (as `mv newer m.jqm.tmpw` does it). The run ends well, and the newer
// dump, which it never read, stays.
void writeRunKeepsADumpSavedMeanwhile(HoldAt at, unsigned seed) {
  const Replacement data = replacement(4, 300, seed);
  const std::string newer = dumpOf(randomMotion(3, 5, seed + 1));
  for (const NewFileWay& way : bothNewFileWays()) {
    SCOPED_TRACE(way.label);
    Scene scene("-w", data);
    RunOptions traced = way.options;
    traced.traced = true;
    ToolProcess tool({"-w", "m.jqm"}, scene.folder(), traced);
    const int held =
        traceUntil(tool, [&](int) { return isHeldThere(at, tool, scene, "m.jqm.tmpw"); });
    ASSERT_GE(held, 0) << "the run ended before it was held there, or could not be traced";
    // The dump is removed only once the new motion file is in place.
    if (at == HoldAt::kRemoval) {
      EXPECT_EQ(verdict(readFile(scene.output()), *scene.oldOutput(), scene.newOutput()), "new");
    }
    writeFile(scene.folder() / "saved", newer);
    fs::rename(scene.folder() / "saved", scene.input());
    releaseTraced(tool, 0);
    const ToolResult r = tool.finish();
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exitStatus, 0);
    if (at == HoldAt::kNewFile) {
      EXPECT_EQ(verdict(readFile(scene.output()), *scene.oldOutput(), scene.newOutput()), "new");
    }
    ASSERT_TRUE(fs::exists(scene.input())) << "the newer dump was deleted unread";
    EXPECT_EQ(readFile(scene.input()), newer);
    if (at == HoldAt::kRemoval) {
      EXPECT_EQ(otherNames(scene.folder(), scene.knownNames()), std::vector<std::string>{});
    }
  }
}

TEST(DeletingOnlyTheFileRead, FailingReadRunKeepsTheDumpAnotherRunPublished) {
  failingReadRunKeepsTheDumpAnotherRunPublished(HoldAt::kNewFile, 22);
}

TEST(DeletingOnlyTheFileRead, WriteRunKeepsADumpSavedWhileItRan) {
  writeRunKeepsADumpSavedMeanwhile(HoldAt::kNewFile, 23);
}

TEST(DeletingOnlyTheFileRead, FailingReadRunHeldAtItsRemovalKeepsTheDumpAnotherRunPublished) {
  failingReadRunKeepsTheDumpAnotherRunPublished(HoldAt::kRemoval, 29);
}

TEST(DeletingOnlyTheFileRead, WriteRunHeldAtItsRemovalKeepsADumpSavedThen) {
  writeRunKeepsADumpSavedMeanwhile(HoldAt::kRemoval, 30);
}

// ---------------------------------------------------------------------------
// Failed "-w" runs keep the dump

TEST(FailedWriteRun, KeepsTheDumpAndSaysSoOnlyWhenThereIsNone) {
  const Replacement data = replacement(2, 3, 25);
  const std::vector<std::string> w{"-w", "m.jqm"};
  const Case cases[] = {
      {"the motion file cannot be replaced (a folder)",
       [&](const fs::path& d) {
         fs::create_directory(d / "m.jqm");
         writeFile(d / "m.jqm.tmpw", data.dump);
       },
       w, kCannotWrite, 1, {}},
      {"the new motion file exceeds the file-size limit",
       [&](const fs::path& d) {
         writeFile(d / "m.jqm", data.old);
         writeFile(d / "m.jqm.tmpw", data.dump);
       },
       w, kCannotWrite, 1, {}},
      // No dump at all: both messages, as the tool has always printed them.
      {"no dump", [&](const fs::path& d) { writeFile(d / "m.jqm", data.old); }, w,
       kSourceMissing + deleteFailure("m.jqm.tmpw"), 1, {}},
      // A dump there that cannot be read is kept, and no deletion was tried.
      {"the dump is a folder", [&](const fs::path& d) { fs::create_directory(d / "m.jqm.tmpw"); },
       w, kSourceMissing, 1, {}},
      {"the dump is a link leading nowhere",
       [&](const fs::path& d) { fs::create_symlink("edited/m.jqm.tmpw", d / "m.jqm.tmpw"); }, w,
       kSourceMissing, 1, {}},
  };
  RunOptions limited;
  limited.fileSizeLimit = 100;
  check(cases[0]);
  check(cases[1], limited);
  for (std::size_t i = 2; i < std::size(cases); ++i) check(cases[i]);
}

// ---------------------------------------------------------------------------
// A sticky shared folder

// Everyone may add files to a folder of mode 1777, but only the owner of a
// file (or of the folder) may remove or replace it. Another user's file that
// this user may write is written in place, as `cat new > PATH` would.
TEST(StickyFolder, AnotherUsersWritableFileIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make files of two users";
  const Replacement data = replacement(3, 20, 26);
  const OrdinaryUser user;
  for (const char* flag : {"-w", "-r"}) {
    SCOPED_TRACE(flag);
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
    const std::string f = flag;
    const fs::path output = dir.path() / (f == "-w" ? "m.jqm" : "m.jqm.tmp");
    const std::string expected = f == "-w" ? data.next : data.dump;
    if (f == "-w") {
      writeWithMode(output, data.old, kEveryoneWrites);
      // The user's own dump, which the user may delete.
      writeFile(dir.path() / "m.jqm.tmpw", data.dump);
      ASSERT_EQ(::chown((dir.path() / "m.jqm.tmpw").c_str(), kNobody, kNobody), 0);
    } else {
      writeWithMode(dir.path() / "m.jqm", data.next, fs::perms::owner_read |
                                                         fs::perms::group_read |
                                                         fs::perms::others_read);
      writeWithMode(output, "an earlier dump of root's", kEveryoneWrites);
    }
    const ino_t before = inodeOf(output);
    const ToolResult r = runTool({flag, "m.jqm"}, dir.path(), user.options());
    ASSERT_NE(r.output, kNotStarted) << "the tool could not be run as another user";
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(readFile(output), expected);
    EXPECT_EQ(inodeOf(output), before) << "written in place";
    EXPECT_EQ(fs::status(output).permissions(), kEveryoneWrites);
    if (f == "-w") {
      EXPECT_FALSE(fs::exists(dir.path() / "m.jqm.tmpw"));
    }
    const std::vector<std::string> known{"m.jqm", "m.jqm.tmp", "m.jqm.tmpw"};
    EXPECT_EQ(otherNames(dir.path(), known), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------------------
// Extended attributes and ACLs

std::optional<std::string> attribute(const fs::path& file, const char* name) {
  char value[4096];
  const ssize_t size = ::getxattr(file.c_str(), name, value, sizeof value);
  if (size < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(size));
}

TEST(AclsAndExtendedAttributes, AclAndUserAttributeSurviveWrite) {
  const Replacement data = replacement(2, 3, 27);
  for (const NewFileWay& way : bothNewFileWays()) {
    SCOPED_TRACE(way.label);
    TempDir dir;
    const fs::path motion = dir.path() / "m.jqm";
    writeWithMode(motion, data.old, kOldMode);
    writeFile(dir.path() / "m.jqm.tmpw", data.dump);
    if (::setxattr(motion.c_str(), "user.note", "kept", 4, 0) != 0) {
      GTEST_SKIP() << "this file system takes no user attributes: " << std::strerror(errno);
    }
    const std::string setAcl = "setfacl -m u:nobody:rw '" + motion.string() + "' 2>/dev/null";
    if (std::system(setAcl.c_str()) != 0) {
      GTEST_SKIP() << "setfacl (package acl) is missing, or this file system takes no ACLs";
    }
    const std::optional<std::string> acl = attribute(motion, "system.posix_acl_access");
    ASSERT_TRUE(acl.has_value());
    const fs::perms mode = fs::status(motion).permissions();

    const ToolResult r = runTool({"-w", "m.jqm"}, dir.path(), way.options);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(readFile(motion), data.next);
    EXPECT_EQ(attribute(motion, "user.note"), std::optional<std::string>("kept"));
    EXPECT_EQ(attribute(motion, "system.posix_acl_access"), acl) << "the ACL entry for nobody";
    EXPECT_EQ(fs::status(motion).permissions(), mode);
  }
}

// ---------------------------------------------------------------------------
// A link planted in a sticky world-writable folder

TEST(PlantedLink, RefusedWhereAPlainOpenIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to switch fs.protected_symlinks on";
  const Replacement data = replacement(2, 3, 28);
  TempDir dir;
  const fs::path shared = dir.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path victim = dir.path() / "victim.jqm";
  writeWithMode(victim, data.old, kOldMode);
  writeFile(shared / "m.jqm.tmpw", data.dump);
  // Planted by another user: neither the caller nor the folder's owner.
  fs::create_symlink(victim, shared / "m.jqm");
  ASSERT_EQ(::lchown((shared / "m.jqm").c_str(), kNobody, kNobody), 0);

  const KernelSetting setting("/proc/sys/fs/protected_symlinks", "1");
  if (!setting.on()) GTEST_SKIP() << "fs.protected_symlinks cannot be switched on here";
  const int plain = ::open((shared / "m.jqm").c_str(), O_RDONLY | O_CLOEXEC);
  if (plain >= 0) ::close(plain);
  if (plain >= 0 || errno != EACCES) GTEST_SKIP() << "the kernel follows the link anyway";

  const ToolResult r = runTool({"-w", "m.jqm"}, shared);
  EXPECT_EQ(r.output, kCannotWrite);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(readFile(victim), data.old) << "written through the planted link";
  EXPECT_TRUE(fs::is_symlink(shared / "m.jqm"));
  EXPECT_EQ(readFile(shared / "m.jqm.tmpw"), data.dump);
  EXPECT_EQ(otherNames(shared, {"m.jqm", "m.jqm.tmpw"}), std::vector<std::string>{});
  EXPECT_EQ(otherNames(dir.path(), {"shared", "victim.jqm"}), std::vector<std::string>{});

  // The caller's own link in the same folder is followed as before.
  fs::remove(shared / "m.jqm");
  fs::create_symlink(victim, shared / "m.jqm");
  const ToolResult own = runTool({"-w", "m.jqm"}, shared);
  EXPECT_EQ(own.output, "");
  EXPECT_EQ(own.exitStatus, 0);
  EXPECT_EQ(readFile(victim), data.next);
}

}  // namespace
}  // namespace tolvak::test
