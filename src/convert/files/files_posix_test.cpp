// The file layer where only POSIX shows it: devices and FIFOs, permission
// bits and the umask, symbolic links, a folder that takes no new file from
// an ordinary user, a file-size limit, and interrupts by signals from
// another process. The cases common to every platform are in
// files_test.cpp.
#include "convert/files/files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "current_process.h"
#include "new_files.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace tolvak::test {
namespace {

namespace fs = std::filesystem;

using Kind = ReplacementFile::Kind;
using Names = std::set<std::string>;

const platform::FileId kNoSource{};

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
  return st.st_mode & 07777;
}

ino_t inodeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void changeMode(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Runs `body` in a forked child and returns its result: -1 when the child
// did not end normally, 99 when `prepare` failed.
template <class Prepare, class Body>
int resultInChild(Prepare prepare, Body body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(prepare() ? body() : 99);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a child whose files may not grow past 4096 bytes, set up as the tool
// sets itself up: a write past the limit must then fail with EFBIG instead
// of killing the child with SIGXFSZ.
template <class Body>
int resultUnderSizeLimit(Body body) {
  return resultInChild(
      [] {
        platform::prepareFileWriting();
        const struct rlimit limit = {4096, 4096};
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
      },
      body);
}

// In a child that runs as an ordinary user ("nobody" when this process is
// root).
template <class Body>
int resultAsOrdinaryUser(Body body) {
  return resultInChild(
      [] {
        return ::geteuid() != 0 ||
               (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0);
      },
      body);
}

// ---------------------------------------------------------------------------
// What is not a regular file

// Opening a FIFO for reading would wait for a writer; it must be refused at
// once instead.
TEST(InputFile, RefusesAFifoWithoutWaiting) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  InputFile file;
  EXPECT_FALSE(file.open(fifo.native()));
  char byte;
  EXPECT_EQ(file.read(&byte, 1), -1);
}

// A device is not a file to be replaced by renaming, and a name that ends
// in a slash names a folder.
TEST(ReplacementFile, RefusesADeviceAndAFolderNamedWithASlash) {
  TempDir dir;
  ASSERT_TRUE(fs::create_directory(dir.path() / "folder.bin"));
  for (const std::string& path : {(dir.path() / "folder.bin").string() + "/", std::string("/dev/null")}) {
    ReplacementFile file;
    EXPECT_FALSE(file.open(path, Kind::kMotionFile, kNoSource)) << path;
  }
  EXPECT_EQ(namesIn(dir.path()), Names{"folder.bin"});
  EXPECT_TRUE(namesIn(dir.path() / "folder.bin").empty());
}

// A link to a device at the dump's name is replaced like any other link:
// nothing is written to the device (/dev/full would refuse it).
TEST(DumpReplacement, ALinkToADeviceIsReplacedNotWrittenThrough) {
  TempDir dir;
  const fs::path dump = dir.path() / "m.bin.tmp";
  fs::create_symlink("/dev/full", dump);
  ReplacementFile file;
  ASSERT_TRUE(file.open(dump.native(), Kind::kDump, kNoSource));
  ASSERT_TRUE(file.write("new dump", 8));
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(fs::symlink_status(dump).type(), fs::file_type::regular);
  EXPECT_EQ(contentOf(dump), "new dump");
}

// ---------------------------------------------------------------------------
// Modes, links and users

TEST(ReplacementFile, KeepsTheOldModeWhateverTheUmask) {
  TempDir dir;
  // Old files keep their mode whatever the umask; new ones get 0666 less it.
  ScopedUmask mask(022);
  struct Case {
    const char* name;
    unsigned oldMode;  // 0: no old file
    mode_t umask;
    unsigned expected;
  };
  const Case cases[] = {
      {"shared.bin", 0640, 022, 0640}, {"private.bin", 0600, 0, 0600},
      {"wide.bin", 0666, 077, 0666},   {"sticky.bin", 01644, 022, 01644},
      {"new1.bin", 0, 022, 0644},      {"new2.bin", 0, 027, 0640},
      {"new3.bin", 0, 077, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / c.name;
    if (c.oldMode != 0) {
      writeFile(path, "old");
      changeMode(path, c.oldMode);
    }
    ::umask(c.umask);
    ReplacementFile file;
    ASSERT_TRUE(file.open(path.native(), Kind::kMotionFile, kNoSource));
    ASSERT_TRUE(file.write("new", 3));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(contentOf(path), "new");
    EXPECT_EQ(modeOf(path), c.expected);
  }
}

TEST(DumpReplacement, KeepsTheModeOfTheOneItReplaces) {
  TempDir dir;
  ScopedUmask mask(022);
  writeFile(dir.path() / "private.tmp", "earlier");
  changeMode(dir.path() / "private.tmp", 0600);
  for (const char* name : {"private.tmp", "new.tmp"}) {
    ReplacementFile file;
    ASSERT_TRUE(file.open((dir.path() / name).native(), Kind::kDump, kNoSource));
    ASSERT_TRUE(file.write("dump", 4));
    ASSERT_TRUE(file.commit());
  }
  EXPECT_EQ(modeOf(dir.path() / "private.tmp"), 0600u);
  EXPECT_EQ(modeOf(dir.path() / "new.tmp"), 0644u);
}

TEST(ReplacementFile, ThroughLinksReplacesTheLinkedFile) {
  TempDir dir;
  const fs::path at = dir.path();
  ASSERT_TRUE(fs::create_directory(at / "sub"));
  writeFile(at / "real.bin", "old");
  changeMode(at / "real.bin", 0600);
  writeFile(at / "sub/deep.bin", "old");
  fs::create_symlink("real.bin", at / "link.bin");
  fs::create_symlink("link.bin", at / "chain.bin");
  fs::create_symlink("sub/deep.bin", at / "into-sub.bin");
  fs::create_symlink(at / "real.bin", at / "absolute.bin");
  fs::create_symlink("sub/later.bin", at / "dangling.bin");
  fs::create_symlink("loop.bin", at / "loop.bin");

  struct Case {
    const char* link;
    const char* file;
  };
  const Case cases[] = {{"link.bin", "real.bin"},
                        {"chain.bin", "real.bin"},
                        {"into-sub.bin", "sub/deep.bin"},
                        {"absolute.bin", "real.bin"},
                        {"dangling.bin", "sub/later.bin"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string content = std::string("new through ") + c.link;
    ReplacementFile file;
    ASSERT_TRUE(file.open((at / c.link).native(), Kind::kMotionFile, kNoSource));
    ASSERT_TRUE(file.write(content.data(), content.size()));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(contentOf(at / c.file), content);
    EXPECT_EQ(fs::symlink_status(at / c.link).type(), fs::file_type::symlink);
  }
  EXPECT_EQ(modeOf(at / "real.bin"), 0600u);
  EXPECT_EQ(namesIn(at), (Names{"real.bin", "sub", "link.bin", "chain.bin", "into-sub.bin", "absolute.bin",
                                "dangling.bin", "loop.bin"}));
  EXPECT_EQ(namesIn(at / "sub"), (Names{"deep.bin", "later.bin"}));

  ReplacementFile looping;
  EXPECT_FALSE(looping.open((at / "loop.bin").native(), Kind::kMotionFile, kNoSource));
}

// A folder that takes no new file from this user: an existing file that the
// user may write is written in place; anything else is refused.
TEST(ReplacementFile, FolderWithoutWritePermissionIsWrittenInPlace) {
  TempDir dir;
  const fs::path at = dir.path();
  for (const char* name : {"writable.bin", "writable.tmp", "untouched.bin", "untouched.tmp"}) {
    writeFile(at / name, "old content");
    changeMode(at / name, 0666);
  }
  writeFile(at / "locked.bin", "locked");
  changeMode(at / "locked.bin", 0444);
  // Written in place: the files keep their inodes.
  const ino_t inode = inodeOf(at / "writable.bin");
  const ino_t dumpInode = inodeOf(at / "writable.tmp");
  changeMode(at, 0555);

  struct Case {
    const char* name;
    Kind kind;
    int end;  // 0: commit, 1: abandon keeping the earlier output, 2: abandon removing it
    int expected;
  };
  const Case cases[] = {
      {"writable.bin", Kind::kMotionFile, 0, 0},
      {"writable.tmp", Kind::kDump, 0, 0},
      {"untouched.bin", Kind::kMotionFile, 1, 0},
      {"untouched.tmp", Kind::kDump, 2, 0},
      {"locked.bin", Kind::kMotionFile, 0, 1},
      {"missing.bin", Kind::kMotionFile, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = at / c.name;
    const int result = resultAsOrdinaryUser([&] {
      ReplacementFile file;
      if (!file.open(path.native(), c.kind, kNoSource)) return 1;
      if (!file.write("new", 3)) return 3;
      if (c.end == 1) file.abandon(ReplacementFile::Earlier::kKeep);
      if (c.end == 2) file.abandon(ReplacementFile::Earlier::kRemove);
      if (c.end == 0 && !file.commit()) return 4;
      return 0;
    });
    EXPECT_EQ(result, c.expected);
  }
  changeMode(at, 0755);
  EXPECT_EQ(contentOf(at / "writable.bin"), "new");
  EXPECT_EQ(inodeOf(at / "writable.bin"), inode);
  EXPECT_EQ(modeOf(at / "writable.bin"), 0666u);
  EXPECT_EQ(contentOf(at / "writable.tmp"), "new");
  EXPECT_EQ(inodeOf(at / "writable.tmp"), dumpInode);
  // The new content is made elsewhere first and copied in by commit(): a
  // replacement discarded before that leaves the file as it was, and so
  // does a failed dump (whose name cannot be removed here).
  EXPECT_EQ(contentOf(at / "untouched.bin"), "old content");
  EXPECT_EQ(contentOf(at / "untouched.tmp"), "old content");
  EXPECT_EQ(contentOf(at / "locked.bin"), "locked");
  EXPECT_EQ(namesIn(at), (Names{"writable.bin", "writable.tmp", "untouched.bin", "untouched.tmp", "locked.bin"}));
}

TEST(ReplacementFile, WriteFailureKeepsTheTarget) {
  TempDir dir;
  const fs::path old = dir.path() / "old.bin";
  writeFile(old, "old content");
  const std::string block(8192, 'b');
  EXPECT_EQ(resultUnderSizeLimit([&] {
              ReplacementFile file;
              if (!file.open(old.native(), Kind::kMotionFile, kNoSource)) return 11;
              if (file.write(block.data(), block.size())) return 12;
              if (file.commit()) return 13;
              return 0;
            }),
            0);
  EXPECT_EQ(contentOf(old), "old content");
  EXPECT_EQ(namesIn(dir.path()), Names{"old.bin"});
}

// ---------------------------------------------------------------------------
// Interrupts: signals from another process

// A child that opens a replacement of `target`, writes part of it, tells the
// parent through `ready`, then waits (for a signal, or for a byte on `go`,
// after which it commits).
int replaceAndWait(const fs::path& target, const std::string& content, int ready, int go) {
  ReplacementFile file;
  if (!file.open(target.native(), Kind::kMotionFile, kNoSource)) return 20;
  if (!file.write(content.data(), content.size())) return 21;
  if (::write(ready, "r", 1) != 1) return 22;
  char byte;
  if (::read(go, &byte, 1) != 1) return 23;
  return file.commit() ? 0 : 24;
}

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(ends), 0); }
  ~Pipe() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  int ends[2] = {-1, -1};
};

TEST(ReplacementFileSignals, AnInterruptRemovesTheNewFileAndEndsTheProcess) {
  TempDir dir;
  writeFile(dir.path() / "old.bin", "old content");
  const Names before = namesIn(dir.path());
  const std::string part(1 << 20, 'p');
  for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    for (const char* name : {"old.bin", "new.bin"}) {
      SCOPED_TRACE(std::string(name) + " signal " + std::to_string(signalNumber));
      Pipe ready, go;
      std::fflush(nullptr);
      const pid_t child = ::fork();
      if (child == 0) {
        // A normal process, whatever the test runner ignores.
        for (int s : {SIGTERM, SIGINT, SIGHUP}) ::signal(s, SIG_DFL);
        ::_exit(replaceAndWait(dir.path() / name, part, ready.ends[1], go.ends[0]));
      }
      char byte = 0;
      ASSERT_EQ(::read(ready.ends[0], &byte, 1), 1);
      const auto added = addedNames(dir.path(), before, name, static_cast<unsigned long>(child));
      EXPECT_TRUE(added.atMostOneNewFile()) << testing::PrintToString(added.others);
      ASSERT_EQ(::kill(child, signalNumber), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), signalNumber);
      EXPECT_EQ(namesIn(dir.path()), before);
      EXPECT_EQ(contentOf(dir.path() / "old.bin"), "old content");
    }
  }
}

TEST(ReplacementFileSignals, AnIgnoredHangupStaysIgnored) {
  // Run under nohup, a hangup must neither end the run nor lose the file.
  TempDir dir;
  const fs::path old = dir.path() / "old.bin";
  writeFile(old, "old content");
  const std::string content(1 << 20, 'n');
  Pipe ready, go;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGHUP, SIG_IGN);
    ::_exit(replaceAndWait(old, content, ready.ends[1], go.ends[0]));
  }
  char byte = 0;
  ASSERT_EQ(::read(ready.ends[0], &byte, 1), 1);
  ASSERT_EQ(::kill(child, SIGHUP), 0);
  ASSERT_EQ(::write(go.ends[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(contentOf(old), content);
  EXPECT_EQ(namesIn(dir.path()), Names{"old.bin"});
}

TEST(ReplacementFileSignals, AnInterruptedChildKeepsItsParentsNewFile) {
  // A child forked while a replacement is pending inherits the handlers; its
  // end by a signal must not take the parent's new file with it.
  TempDir dir;
  const fs::path target = dir.path() / "target.bin";
  ReplacementFile file;
  ASSERT_TRUE(file.open(target.native(), Kind::kMotionFile, kNoSource));
  ASSERT_TRUE(file.write("parent", 6));
  Pipe ready;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::write(ready.ends[1], "r", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  char byte = 0;
  ASSERT_EQ(::read(ready.ends[0], &byte, 1), 1);
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(contentOf(target), "parent");
}

extern "C" void ownInterruptHandler(int) {}

TEST(ReplacementFileSignals, PreviousHandlersComeBack) {
  TempDir dir;
  struct sigaction own {};
  own.sa_handler = ownInterruptHandler;
  struct sigaction saved[3];
  const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::sigaction(signals[i], &own, &saved[i]), 0);

  auto handlerOf = [](int signalNumber) {
    struct sigaction current {};
    ::sigaction(signalNumber, nullptr, &current);
    return current.sa_handler;
  };
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    const Names before = namesIn(dir.path());
    ReplacementFile file;
    ASSERT_TRUE(file.open((dir.path() / "target.bin").native(), Kind::kMotionFile, kNoSource));
    // Only a named new file needs the clean-up handlers.
    const auto added = addedNames(dir.path(), before, "target.bin", currentProcessId());
    EXPECT_TRUE(added.atMostOneNewFile()) << testing::PrintToString(added.others);
    const bool named = !added.newFiles.empty();
    for (int s : signals) EXPECT_EQ(handlerOf(s) == ownInterruptHandler, !named);
    if (commit) {
      EXPECT_TRUE(file.commit());
    } else {
      file.abandon(ReplacementFile::Earlier::kKeep);
    }
    for (int s : signals) EXPECT_EQ(handlerOf(s), ownInterruptHandler);
  }
  for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &saved[i], nullptr);
}

}  // namespace
}  // namespace tolvak::test
