// Folders shared with other users, through the real executable: a file
// or a link planted by another user, a member of the file's group, an ACL that must
// not be lost, an output written in place that a failure must not empty,
// and a run in another pid namespace cleaning up beside a live one.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fault_support.h"

namespace tolvak::test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kCaller = 1000;   // an ordinary user other than nobody
constexpr gid_t kShared = 2000;   // a group the caller is a member of

struct stat statOf(const fs::path& file) {
  struct stat st {};
  ::lstat(file.c_str(), &st);
  return st;
}

// A file's bytes as the checks show them, or a marker where there is none.
std::string describedFile(const fs::path& file) {
  const std::optional<std::string> bytes = contentOf(file);
  return bytes ? described(*bytes) : "(no file)";
}

void giveTo(const fs::path& file, uid_t user, gid_t group) {
  ASSERT_EQ(::chown(file.c_str(), user, group), 0) << file << ": " << std::strerror(errno);
}

// A folder like /tmp: everyone adds files, only a file's owner (or the
// folder's) removes or replaces it.
void makeSticky(const fs::path& folder) {
  fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
}

// ---------------------------------------------------------------------------
// A file planted by another user

// In a sticky folder another user (nobody) creates the output first, empty
// and writable by everyone. The caller's data must never go into it: the
// folder will not let the caller replace it, and writing it in place would
// hand the data to whoever planted it. The kernel refuses `cat > PATH` there
// under fs.protected_regular; the tool refuses whatever that setting is.
TEST(PlantedFile, ReceivesNothingAndStaysAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make files of three users";
  const Replacement data = replacement(3, 20, 41);
  const OrdinaryUser caller(kCaller);
  for (const char* setting : {"1", "0"}) {
    const KernelSetting protectedRegular("/proc/sys/fs/protected_regular", setting);
    if (!protectedRegular.on()) GTEST_SKIP() << "fs.protected_regular cannot be set here";
    for (const std::string flag : {"-r", "-w"}) {
      SCOPED_TRACE(flag + std::string(", fs.protected_regular=") + setting);
      TempDir dir;
      makeSticky(dir.path());
      const std::string outputName = flag == "-w" ? "m.jqm" : "m.jqm.tmp";
      const std::string inputName = flag == "-w" ? "m.jqm.tmpw" : "m.jqm";
      const fs::path planted = dir.path() / outputName;
      writeWithMode(planted, "", kEveryoneWrites);
      giveTo(planted, kNobody, kNobody);
      writeFile(dir.path() / inputName, flag == "-w" ? data.dump : data.next);
      giveTo(dir.path() / inputName, kCaller, kCaller);
      const ino_t before = statOf(planted).st_ino;

      const ToolResult r = runTool({flag, "m.jqm"}, dir.path(), caller.options());
      ASSERT_NE(r.output, kNotStarted) << "the tool could not be run as another user";
      EXPECT_EQ(r.output, flag == "-w" ? kCannotWrite : kDumpWriteFailure);
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(statOf(planted).st_ino, before);
      EXPECT_EQ(statOf(planted).st_uid, kNobody);
      EXPECT_EQ(readFile(planted), "") << "the caller's data went into another user's file";
      EXPECT_EQ(readFile(dir.path() / inputName), flag == "-w" ? data.dump : data.next);
      EXPECT_EQ(otherNames(dir.path(), {outputName, inputName}), std::vector<std::string>{});
    }
  }
}

// Root may replace any file in a sticky folder, but it too never writes into
// the planted file: the output is a new file of root's, or nothing.
TEST(PlantedFile, RootReplacesItRatherThanWritingIntoIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const Replacement data = replacement(3, 20, 42);
  const KernelSetting protectedRegular("/proc/sys/fs/protected_regular", "1");
  if (!protectedRegular.on()) GTEST_SKIP() << "fs.protected_regular cannot be set here";
  TempDir dir;
  makeSticky(dir.path());
  const fs::path planted = dir.path() / "m.jqm.tmp";
  writeWithMode(planted, "", kEveryoneWrites);
  giveTo(planted, kNobody, kNobody);
  writeFile(dir.path() / "m.jqm", data.next);
  const int held = ::open(planted.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const ToolResult r = runTool({"-r", "m.jqm"}, dir.path());
  struct stat st {};
  ASSERT_EQ(::fstat(held, &st), 0);
  ::close(held);
  EXPECT_EQ(st.st_size, 0) << "root's dump went into the file nobody planted";
  if (r.exitStatus == 0) {
    EXPECT_EQ(readFile(planted), data.dump);
    EXPECT_EQ(statOf(planted).st_uid, 0u);
  } else {
    EXPECT_EQ(r.output, kDumpWriteFailure);
  }
}

// ---------------------------------------------------------------------------
// A symbolic link planted by another user

// In a sticky folder, nobody plants a link under the output's name that
// leads to a file of nobody's own, writable by everyone, in a folder of
// nobody's own. Following it would put the caller's data where nobody reads
// it. The kernel refuses such a link under fs.protected_symlinks; the tool
// refuses to follow it whatever that setting is.
struct PlantedLink {
  fs::path link;
  fs::path victim;
};

PlantedLink plantLink(const fs::path& folder, const std::string& name) {
  const fs::path own = folder / "nobodys";
  fs::create_directory(own);
  giveTo(own, kNobody, kNobody);
  PlantedLink planted{folder / name, own / "file"};
  writeWithMode(planted.victim, "nobody's file", kEveryoneWrites);
  giveTo(planted.victim, kNobody, kNobody);
  fs::create_symlink("nobodys/file", planted.link);
  if (::lchown(planted.link.c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << std::strerror(errno);
  return planted;
}

// What a planted link leads to is never touched: same file, owner, mode
// and bytes.
void expectUntouched(const PlantedLink& planted, ino_t victimBefore) {
  const struct stat victim = statOf(planted.victim);
  EXPECT_EQ(victim.st_ino, victimBefore);
  EXPECT_EQ(victim.st_uid, kNobody);
  EXPECT_EQ(victim.st_mode & 07777, 0666u);
  EXPECT_EQ(describedFile(planted.victim), "nobody's file") << "the data went through the link";
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// A new file of `user`'s own at `file`, with the ordinary mode (0666 less
// the umask of 022 the tests set) and the new content.
void expectOwnNewFile(const fs::path& file, uid_t user, const std::string& content) {
  const struct stat made = statOf(file);
  EXPECT_TRUE(S_ISREG(made.st_mode)) << file << " is no file of its own";
  EXPECT_EQ(made.st_uid, user);
  EXPECT_EQ(made.st_gid, user);
  EXPECT_EQ(made.st_mode & 07777, 0644u);
  EXPECT_EQ(describedFile(file), described(content));
}

// A sticky folder holding the input of a run of `flag` on m.jqm (the
// caller's, where the caller is not root) and nothing yet at its output.
struct StickyScene {
  StickyScene(const std::string& flag, const Replacement& data, uid_t caller)
      : outputName(flag == "-w" ? "m.jqm" : "m.jqm.tmp"),
        inputName(flag == "-w" ? "m.jqm.tmpw" : "m.jqm"),
        input(flag == "-w" ? data.dump : data.next),
        newOutput(flag == "-w" ? data.next : data.dump) {
    makeSticky(dir.path());
    writeFile(dir.path() / inputName, input);
    giveTo(dir.path() / inputName, caller, caller);
  }
  fs::path output() const { return dir.path() / outputName; }

  TempDir dir;
  std::string outputName;
  std::string inputName;
  std::string input;
  std::string newOutput;
};

// A link planted by nobody at the output's name is never followed. Where
// the output is a motion file ("-w"), which a link at its name leads to,
// the run fails instead, for root too, and nothing changes; a link at the
// dump's name ("-r") is always replaced itself, which the sticky folder lets
// only root do. Whatever fs.protected_symlinks says.
TEST(PlantedLink, NeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make files of three users";
  const Replacement data = replacement(3, 20, 46);
  const ScopedUmask umask(022);
  const OrdinaryUser caller(kCaller);
  struct Case {
    std::string flag;
    bool asRoot;
    bool replaced;
  };
  const Case cases[] = {
      {"-w", false, false}, {"-r", false, false}, {"-w", true, false}, {"-r", true, true}};
  for (const char* setting : {"0", "1"}) {
    const KernelSetting protectedSymlinks("/proc/sys/fs/protected_symlinks", setting);
    if (!protectedSymlinks.on()) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.flag + (c.asRoot ? " as root" : " as another user") +
                   ", fs.protected_symlinks=" + setting);
      const StickyScene scene(c.flag, data, c.asRoot ? 0 : kCaller);
      const PlantedLink planted = plantLink(scene.dir.path(), scene.outputName);
      const ino_t victimBefore = statOf(planted.victim).st_ino;

      const ToolResult r =
          runTool({c.flag, "m.jqm"}, scene.dir.path(), c.asRoot ? RunOptions{} : caller.options());
      ASSERT_NE(r.output, kNotStarted) << "the tool could not be run as another user";
      expectUntouched(planted, victimBefore);
      EXPECT_EQ(otherNames(scene.dir.path(), {scene.outputName, scene.inputName, "nobodys"}),
                std::vector<std::string>{});
      if (c.replaced) {
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.exitStatus, 0);
        expectOwnNewFile(scene.output(), 0, scene.newOutput);
        continue;
      }
      EXPECT_EQ(r.output, c.flag == "-w" ? kCannotWrite : kDumpWriteFailure);
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_TRUE(S_ISLNK(statOf(planted.link).st_mode));
      EXPECT_EQ(statOf(planted.link).st_uid, kNobody);
      EXPECT_EQ(fs::read_symlink(planted.link), "nobodys/file");
      EXPECT_EQ(describedFile(scene.dir.path() / scene.inputName), described(scene.input));
    }
  }
}

// The planted link may also stand on the way to the output: a folder name
// in the sticky folder that leads into a folder of nobody's, which anyone
// may write to. Nothing is written there, by the caller or by root: with
// fs.protected_symlinks off the kernel would follow the link, the tool
// refuses.
TEST(PlantedLink, NeverFollowedOnTheWayToTheOutput) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make files of three users";
  const Replacement data = replacement(3, 20, 51);
  const OrdinaryUser caller(kCaller);
  const KernelSetting protectedSymlinks("/proc/sys/fs/protected_symlinks", "0");
  if (!protectedSymlinks.on()) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
  for (const bool asRoot : {false, true}) {
    SCOPED_TRACE(asRoot ? "as root" : "as another user");
    TempDir dir;
    makeSticky(dir.path());
    const fs::path own = dir.path() / "nobodys";
    fs::create_directory(own);
    fs::permissions(own, fs::perms::all);
    giveTo(own, kNobody, kNobody);
    fs::create_symlink("nobodys", dir.path() / "shared");
    ASSERT_EQ(::lchown((dir.path() / "shared").c_str(), kNobody, kNobody), 0);
    writeFile(own / "m.jqm.tmpw", data.dump);
    giveTo(own / "m.jqm.tmpw", asRoot ? 0 : kCaller, asRoot ? 0 : kCaller);

    const ToolResult r =
        runTool({"-w", "shared/m.jqm"}, dir.path(), asRoot ? RunOptions{} : caller.options());
    ASSERT_NE(r.output, kNotStarted) << "the tool could not be run as another user";
    EXPECT_EQ(r.output, kCannotWrite);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(otherNames(own, {"m.jqm.tmpw"}), std::vector<std::string>{})
        << "written into nobody's folder";
    EXPECT_EQ(describedFile(own / "m.jqm.tmpw"), described(data.dump));
  }
}

// Root may replace a file nobody planted, and does: the output becomes a
// new file of root's own with the ordinary mode, never nobody's nor
// writable by everyone.
TEST(PlantedFile, RootReplacesItWithAFileOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const Replacement data = replacement(3, 20, 47);
  const ScopedUmask umask(022);
  for (const std::string flag : {"-w", "-r"}) {
    SCOPED_TRACE(flag);
    const StickyScene scene(flag, data, 0);
    writeWithMode(scene.output(), "nobody's file", kEveryoneWrites);
    giveTo(scene.output(), kNobody, kNobody);

    const ToolResult r = runTool({flag, "m.jqm"}, scene.dir.path());
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exitStatus, 0);
    expectOwnNewFile(scene.output(), 0, scene.newOutput);
  }
}

// ---------------------------------------------------------------------------
// The group of a file the caller does not own

// The file belongs to root and to a group the caller is a member of; the
// folder lets the caller replace it. The caller cannot keep root as the
// owner, but may keep the group, as `cat new > PATH` does.
TEST(SharedGroup, AMemberKeepsTheFilesGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make files of two users";
  const Replacement data = replacement(3, 20, 43);
  const OrdinaryUser member(kCaller, {kShared});
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const fs::perms groupWrites = fs::perms::owner_read | fs::perms::owner_write |
                                fs::perms::group_read | fs::perms::group_write |
                                fs::perms::others_read;
  const fs::path motion = dir.path() / "m.jqm";
  writeWithMode(motion, data.old, groupWrites);
  giveTo(motion, 0, kShared);
  writeFile(dir.path() / "m.jqm.tmpw", data.dump);
  giveTo(dir.path() / "m.jqm.tmpw", kCaller, kCaller);

  const ToolResult r = runTool({"-w", "m.jqm"}, dir.path(), member.options());
  ASSERT_NE(r.output, kNotStarted) << "the tool could not be run as another user";
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(readFile(motion), data.next);
  EXPECT_EQ(statOf(motion).st_gid, kShared) << "the group changed to the caller's";
  EXPECT_EQ(fs::status(motion).permissions(), groupWrites);
}

// ---------------------------------------------------------------------------
// Attributes that cannot be copied

std::optional<std::string> attributeOf(const fs::path& file, const std::string& name) {
  char value[4096];
  const ssize_t size = ::getxattr(file.c_str(), name.c_str(), value, sizeof value);
  if (size < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(size));
}

std::optional<std::string> accessList(const fs::path& file) {
  return attributeOf(file, "system.posix_acl_access");
}

// A motion file whose ACL gives one user access and the group none: its
// permission bits show the ACL's mask (rw for the group). A new file with
// those bits and without the ACL would let the group read and write it, so
// a failure to copy the ACL fails the run. Likewise a dump whose permissions
// cannot be set.
TEST(AclsAndExtendedAttributes, ACopyThatFailsFailsTheRun) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace (package strace) is missing";
  const Replacement data = replacement(2, 3, 44);
  struct Case {
    std::string flag;
    std::string call;
  };
  const Case cases[] = {
      {"-w", "fsetxattr"}, {"-w", "listxattr"}, {"-w", "getxattr"}, {"-r", "fchmod"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag + ", " + c.call + " fails");
    TempDir dir;
    if (c.flag == "-w") {
      const fs::path motion = dir.path() / "m.jqm";
      writeWithMode(motion, data.old, kOldMode);
      writeFile(dir.path() / "m.jqm.tmpw", data.dump);
      const std::string setAcl =
          "setfacl -m u:" + std::to_string(kCaller) + ":rw,g::- '" + motion.string() + "' 2>/dev/null";
      if (std::system(setAcl.c_str()) != 0) {
        GTEST_SKIP() << "setfacl (package acl) is missing, or this file system takes no ACLs";
      }
      const std::optional<std::string> acl = accessList(motion);
      ASSERT_TRUE(acl.has_value());
      const fs::perms mode = fs::status(motion).permissions();

      const ToolResult r = runWithFailingCall({"-w", "m.jqm"}, dir.path(), c.call);
      EXPECT_EQ(r.output, kCannotWrite);
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(readFile(motion), data.old);
      EXPECT_EQ(accessList(motion), acl);
      EXPECT_EQ(fs::status(motion).permissions(), mode);
      EXPECT_EQ(readFile(dir.path() / "m.jqm.tmpw"), data.dump) << "a failed run keeps its dump";
      EXPECT_EQ(otherNames(dir.path(), {"m.jqm", "m.jqm.tmpw"}), std::vector<std::string>{});
    } else {
      writeFile(dir.path() / "m.jqm", data.next);
      writeWithMode(dir.path() / "m.jqm.tmp", "an earlier dump", kOldMode);
      const ToolResult r = runWithFailingCall({"-r", "m.jqm"}, dir.path(), c.call);
      EXPECT_EQ(r.output, kDumpWriteFailure);
      EXPECT_EQ(r.exitStatus, 1);
      // As after any dump that could not be written: none at all.
      EXPECT_EQ(otherNames(dir.path(), {"m.jqm"}), std::vector<std::string>{});
    }
  }
}

// The old motion file carries one extended attribute, and setting it on the
// new file is refused. Only an attribute of the kinds a user may not set at
// all (security.*, trusted.*) is left out; any other, user.* above all, is
// part of what the file was, and the run fails rather than lose it.
TEST(AclsAndExtendedAttributes, OnlySecurityAndTrustedOnesAreLeftOut) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace (package strace) is missing";
  const Replacement data = replacement(2, 3, 49);
  struct Case {
    std::string attribute;
    std::string error;
    bool leftOut;
  };
  const Case cases[] = {
      {"user.origin", "EPERM", false},     {"user.origin", "EACCES", false},
      {"user.origin", "EOPNOTSUPP", false},   {"trusted.origin", "EPERM", true},
      {"trusted.origin", "EOPNOTSUPP", true}, {"security.origin", "EACCES", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute + ", setting it fails with " + c.error);
    if (c.attribute.rfind("user.", 0) != 0 && ::geteuid() != 0) continue;  // root's to set
    TempDir dir;
    const fs::path motion = dir.path() / "m.jqm";
    writeWithMode(motion, data.old, kOldMode);
    writeFile(dir.path() / "m.jqm.tmpw", data.dump);
    if (::setxattr(motion.c_str(), c.attribute.c_str(), "kept", 4, 0) != 0) {
      GTEST_SKIP() << "this file system takes no " << c.attribute << ": " << std::strerror(errno);
    }

    const ToolResult r = runWithFailingCall({"-w", "m.jqm"}, dir.path(), "fsetxattr", c.error);
    if (c.leftOut) {
      EXPECT_EQ(r.output, "");
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(describedFile(motion), described(data.next));
      EXPECT_EQ(attributeOf(motion, c.attribute), std::nullopt);
      EXPECT_FALSE(fs::exists(dir.path() / "m.jqm.tmpw"));
    } else {
      EXPECT_EQ(r.output, kCannotWrite);
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(describedFile(motion), described(data.old));
      EXPECT_EQ(attributeOf(motion, c.attribute), "kept");
      EXPECT_EQ(describedFile(dir.path() / "m.jqm.tmpw"), described(data.dump))
          << "a failed run keeps its dump";
    }
    EXPECT_EQ(otherNames(dir.path(), {"m.jqm", "m.jqm.tmpw"}), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------------------
// Written in place: nothing emptied before the result is certain

// The caller may write the motion file but not add files to its folder, so
// the new content goes into the file itself. A dump that announces more than
// it holds is found out only at its end; by then the old file must still be
// whole.
TEST(WritingInPlace, AFailureBeforeTheCopyLeavesTheFileWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make a folder the caller cannot add to";
  const OrdinaryUser user;
  TempDir dir;
  fs::permissions(dir.path(), kOnlyTheOwnerWrites);
  const fs::path motion = dir.path() / "m.jqm";
  writeWithMode(motion, "the old motion file", kEveryoneWrites);
  const std::string shortDump =
      "T\n\n\n\"Total Move\":\n0\n0\n0\nFrames count:\n\t1\nObjects count:\n\t2147483647\n"
      "Objects list:\n\tonly one\n";
  writeFile(dir.path() / "m.jqm.tmpw", shortDump);
  const ino_t before = statOf(motion).st_ino;

  const ToolResult r = runTool({"-w", "m.jqm"}, dir.path(), user.options());
  ASSERT_NE(r.output, kNotStarted) << "the tool could not be run as another user";
  EXPECT_EQ(r.output, kSourceTooShort);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(statOf(motion).st_ino, before);
  EXPECT_EQ(readFile(motion), "the old motion file") << "emptied by a run that failed";
  EXPECT_EQ(readFile(dir.path() / "m.jqm.tmpw"), shortDump);
}

// ---------------------------------------------------------------------------
// Leftovers and pid namespaces

// A run in another pid namespace (a container sharing the folder) sees
// none of this namespace's processes. Run A is held while it writes its
// named new file; run B, in a namespace of its own, converts the same path
// and cleans up leftovers on the way. A's file is no leftover: it is held
// by a live run, and A then publishes it.
TEST(Leftovers, ARunInAnotherPidNamespaceKeepsOffALiveRunsFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a pid namespace";
  if (std::system("unshare -p -f --mount-proc true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare cannot make a pid namespace here";
  }
  const Replacement data = replacement(4, 300, 45);
  RunOptions named;
  named.preload = noUnnamedFilesLibrary();
  Scene scene("-r", data);
  RunOptions traced = named;
  traced.traced = true;
  ToolProcess a({"-r", "m.jqm"}, scene.folder(), traced);
  // Held once the file is being written (its lock is taken by then).
  const int held = traceUntil(a, [&](int) {
    const std::optional<fs::path> file = newFileOf(a.pid(), scene.folder(), scene.knownNames());
    std::error_code error;
    return file && fs::file_size(*file, error) > 0 && !error;
  });
  ASSERT_GE(held, 0) << "run A ended or could not be traced";
  const std::vector<std::string> hidden = otherNames(scene.folder(), scene.knownNames());
  ASSERT_EQ(hidden.size(), 1u) << joined(hidden);

  RunOptions elsewhere = named;
  elsewhere.program = "/usr/bin/unshare";
  const ToolResult b = runTool({"-p", "-f", "--mount-proc", toolExecutable(), "-r", "m.jqm"},
                               scene.folder(), elsewhere);
  EXPECT_EQ(b.output, "");
  EXPECT_EQ(b.exitStatus, 0);
  EXPECT_TRUE(fs::exists(scene.folder() / hidden[0])) << "run B removed the file of live run A";

  releaseTraced(a, 0);
  const ToolResult ra = a.finish();
  EXPECT_EQ(ra.output, "");
  EXPECT_EQ(ra.exitStatus, 0);
  EXPECT_EQ(readFile(scene.output()), scene.newOutput());
  EXPECT_EQ(otherNames(scene.folder(), scene.knownNames()), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvak::test
