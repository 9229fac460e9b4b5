// Writes that cannot be completed, through the real executable: a file-size
// limit or a full, inode-less or read-only file system while either
// conversion writes. Each case checks the exact message, the exit status and
// everything left on disk.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fault_support.h"

namespace tolvak::test {
namespace {

// Only the file-size limit and the SIGXFSZ disposition are set; every other run option keeps its
// default.
RunOptions sizeLimited(rlim_t limit, bool fileSizeSignalIgnored) {
  RunOptions options;
  options.fileSizeLimit = limit;
  options.fileSizeSignalIgnored = fileSizeSignalIgnored;
  return options;
}

// A "-r" dump that outgrows RLIMIT_FSIZE must fail as a whole. Whether SIGXFSZ is ignored (the
// write returns EFBIG) or left to kill the process, the folder must end with the motion file
// alone.
TEST(FileSizeLimit, DumpThatHitsTheLimitIsRemoved) {
  const std::string motion = randomMotion(10, 400, 1);
  const std::string dump = dumpOf(motion);
  ASSERT_GT(dump.size(), 600000u);  // several blocks of output
  const rlim_t size = dump.size();
  // The limits cover a failure at the first byte (0), after one byte, in the middle of the
  // block-sized writes and one byte short. Only `size` equals the dump's length, so it is the one
  // limit that succeeds.
  for (rlim_t limit : {rlim_t{0}, rlim_t{1}, size / 3, size / 2 + 1, size - 1, size}) {
    for (bool ignored : {true, false}) {
      for (bool earlierDump : {false, true}) {
        SCOPED_TRACE("limit " + std::to_string(limit) + (ignored ? ", SIGXFSZ ignored" : "") +
                     (earlierDump ? ", an earlier dump there" : ""));
        TempDir dir;
        writeFile(dir.path() / "m.jqm", motion);
        // On failure the expected tree below holds m.jqm only, so an earlier dump at m.jqm.tmp
        // does not survive a failed run either.
        if (earlierDump) writeFile(dir.path() / "m.jqm.tmp", "an earlier dump");
        const ToolResult r = runTool({"-r", "m.jqm"}, dir.path(), sizeLimited(limit, ignored));
        if (limit == size) {
          EXPECT_EQ(r.output, "");
          EXPECT_EQ(r.exitStatus, 0);
          EXPECT_EQ(treeOf(dir.path()), described(Contents{{"m.jqm", motion}, {"m.jqm.tmp", dump}}));
        } else {
          // No partial dump that a caller could take for a whole one.
          EXPECT_EQ(r.output, kDumpWriteFailure);
          EXPECT_EQ(r.exitStatus, 1);
          // treeOf describes the whole folder, so a staging file or a truncated dump left under
          // any name fails this check.
          EXPECT_EQ(treeOf(dir.path()), described(Contents{{"m.jqm", motion}}));
        }
      }
    }
  }
}

// The same limit applied to "-w". Below the new file's size the run is refused, the old motion
// file (if any) and the dump stay byte for byte, and nothing new is left.
TEST(FileSizeLimit, MotionFileThatHitsTheLimitKeepsTheOldOne) {
  const Replacement data = replacement(10, 400, 2);
  const rlim_t size = data.next.size();
  for (rlim_t limit : {rlim_t{0}, rlim_t{8}, rlim_t{28}, size / 2, size - 1, size}) {
    for (bool ignored : {true, false}) {
      for (bool hadOld : {true, false}) {
        SCOPED_TRACE("limit " + std::to_string(limit) + (ignored ? ", SIGXFSZ ignored" : "") +
                     (hadOld ? ", an old motion file there" : ", no motion file yet"));
        TempDir dir;
        if (hadOld) {
          writeFile(dir.path() / "m.jqm", data.old);
          // kOldMode is checked again at the end of every case, including the successful run. A
          // new motion file must therefore take over the old one's permission bits.
          fs::permissions(dir.path() / "m.jqm", kOldMode);
        }
        writeFile(dir.path() / "m.jqm.tmpw", data.dump);
        const ToolResult r = runTool({"-w", "m.jqm"}, dir.path(), sizeLimited(limit, ignored));
        Contents expected;
        if (limit == size) {
          EXPECT_EQ(r.output, "");
          EXPECT_EQ(r.exitStatus, 0);
          expected["m.jqm"] = data.next;
        } else {
          EXPECT_EQ(r.output, kCannotWrite);
          EXPECT_EQ(r.exitStatus, 1);
          if (hadOld) expected["m.jqm"] = data.old;
          // The dump survives every failure; it is deleted only in the `limit == size` branch.
          expected["m.jqm.tmpw"] = data.dump;
        }
        // No new file left; the dump deleted only with the new motion file
        // in place.
        EXPECT_EQ(treeOf(dir.path()), described(expected));
        if (hadOld) {
          // Reached only with hadOld set; with no earlier file there is no mode to carry over.
          EXPECT_EQ(fs::status(dir.path() / "m.jqm").permissions(), kOldMode);
        }
      }
    }
  }
}

// A tmpfs in a mount namespace of this test process's own, so that no mount
// can outlive the process; unmounted when the object goes away.
class SmallFileSystem {
 public:
  // The mount point is created even when mounting is impossible, so `why_` can explain the skip
  // while the folder still exists.
  SmallFileSystem(const fs::path& at, const std::string& options) : at_(at) {
    // Made once per process; when that fails, no mount is tried, and the
    // reason given is the namespace's (without one, as an unprivileged
    // user or in a container, unshare fails with EPERM).
    static const std::string noPrivateMounts = [] {
      if (::unshare(CLONE_NEWNS) != 0) {
        return std::string("no private mount namespace (unshare: ") + std::strerror(errno) + ")";
      }
      // Making "/" recursively private keeps the tmpfs mounts below from propagating back to the
      // namespace the process came from.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("cannot make the mounts private (") + std::strerror(errno) + ")";
      }
      return std::string();
    }();
    fs::create_directory(at_);
    if (!noPrivateMounts.empty()) {
      why_ = noPrivateMounts;
      return;
    }
    mounted_ = ::mount("tolvak-test", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  }
  ~SmallFileSystem() {
    // MNT_DETACH unmounts lazily, so the destructor does not fail if a file on the volume is still
    // open.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // The volume is remounted read-only in place after the case's files are written, because writing
  // them would fail afterwards.
  bool makeReadOnly() {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

TEST(FullFileSystem, NoSpaceNoFileSlotOrReadOnly) {
  const Replacement data = replacement(4, 200, 3);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // `pages` rounds a size up to whole pages, since tmpfs counts size in pages. With 4096-byte
  // pages, 5000 bytes gives (5000 + 4095) / 4096 = 2.
  auto pages = [&](const std::string& bytes) { return (bytes.size() + page - 1) / page; };
  // For example, bytesOf(3) is "size=12288" with 4096-byte pages.
  auto bytesOf = [&](std::size_t count) { return "size=" + std::to_string(count * page); };
  const Contents motionOnly{{"m.jqm", data.next}};
  const Contents scene{{"m.jqm", data.old}, {"m.jqm.tmpw", data.dump}};
  // This local Case replaces the shared one for this test. `after` is the complete expected tree
  // of the mounted folder, not just the changed files.
  struct Case {
    std::string what;
    std::string options;
    Contents files;
    bool readOnly;
    std::string flag;
    std::string output;
    int exitStatus;
    Contents after;
  } cases[] = {
      {"-r, the dump does not fit", bytesOf(pages(data.next) + pages(data.dump) / 2), motionOnly,
       false, "-r", kDumpWriteFailure, 1, motionOnly},
      {"-r, no file slot for the dump", "nr_inodes=2", motionOnly, false, "-r", kDumpOpenFailure,
       1, motionOnly},
      {"-r, read-only file system", "size=1m", motionOnly, true, "-r", kDumpOpenFailure, 1,
       motionOnly},
      {"-w, the new motion file does not fit",
       bytesOf(pages(data.old) + pages(data.dump) + pages(data.next) / 2), scene, false, "-w",
       kCannotWrite, 1, scene},
      {"-w, just room for the new motion file beside the old",
       bytesOf(pages(data.old) + pages(data.dump) + pages(data.next)), scene, false, "-w", "", 0,
       {{"m.jqm", data.next}}},
      {"-w, no file slot for the new motion file", "nr_inodes=3", scene, false, "-w",
       kCannotWrite, 1, scene},
      {"-w, read-only file system", "size=1m", scene, true, "-w", kCannotWrite, 1, scene},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + " (" + c.options + ")");
    TempDir dir;
    SmallFileSystem small(dir.path() / "fs", c.options);
    if (!small.mounted()) {
      // GTEST_SKIP returns from the whole test, so one failed mount skips every remaining case.
      GTEST_SKIP() << small.why();
    }
    const fs::path folder = dir.path() / "fs";
    for (const auto& [name, content] : c.files) writeFile(folder / name, content);
    if (c.readOnly) {
      ASSERT_TRUE(small.makeReadOnly());
    }
    // No RunOptions are passed, so the tool runs as the test's own user, without limits.
    const ToolResult r = runTool({c.flag, "m.jqm"}, folder);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(treeOf(folder), described(c.after));
  }
}

}  // namespace
}  // namespace tolvak::test
