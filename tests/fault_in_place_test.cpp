// An output written in place, through the real executable: where the
// caller may write the file but not add files to its folder, on a file
// system that fills up, the earlier output must survive whole; where the
// folder will not let a new file replace it, the new file is copied in and
// then let go of.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fault_support.h"

namespace tolvak::test {
namespace {

// A small tmpfs mounted on a fresh folder for the life of the object.
class SmallVolume {
 public:
  explicit SmallVolume(std::uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  bool mounted() const { return mounted_; }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// Fills the volume with one file, then frees `room` bytes of it again.
void fillLeaving(const fs::path& volume, std::uint64_t room) {
  const fs::path filler = volume / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(65536, 'f');
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t written = ::write(fd, block.data(), block.size());
    if (written <= 0) break;
    size += static_cast<std::uint64_t>(written);
  }
  ASSERT_GT(size, room);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size - room)), 0);
  ::close(fd);
}

// The new output needs more room than the volume has left once the old
// one is counted. Writing it in place may fail, but the old output stays
// whole: its space is reserved before its content is touched.
TEST(WritingInPlace, AFullDiskLeavesTheOldOutputWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small file system";
  const Replacement big = replacement(6, 600, 71);
  const Replacement small = replacement(1, 2, 72);
  const OrdinaryUser user;
  for (const std::string flag : {"-r", "-w"}) {
    SCOPED_TRACE(flag);
    SmallVolume volume(8 * 1024 * 1024);
    if (!volume.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
    const bool w = flag == "-w";
    const std::string inputName = w ? "m.jqm.tmpw" : "m.jqm";
    const std::string outputName = w ? "m.jqm" : "m.jqm.tmp";
    const std::string oldOutput = w ? small.old : small.dump;
    const std::string newOutput = w ? big.next : big.dump;
    writeFile(volume.path() / inputName, w ? big.dump : big.next);
    // Anyone may write the output; only root may add files to the folder.
    writeWithMode(volume.path() / outputName, oldOutput, kEveryoneWrites);
    ASSERT_GT(newOutput.size(), oldOutput.size() + 65536);
    fillLeaving(volume.path(), (newOutput.size() - oldOutput.size()) / 2);

    const ToolResult r = runTool({flag, "m.jqm"}, volume.path(), user.options());
    ASSERT_NE(r.output, kNotStarted) << "the tool could not be run as another user";
    EXPECT_EQ(r.output, w ? kCannotWrite : kDumpWriteFailure);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(verdict(readFile(volume.path() / outputName), oldOutput, newOutput), "old");
    EXPECT_EQ(readFile(volume.path() / inputName), w ? big.dump : big.next);
  }
}

// Files under `folder` that the stopped tool holds open.
std::vector<std::string> filesHeldIn(pid_t tool, const fs::path& folder) {
  std::vector<std::string> held;
  const fs::path descriptors = "/proc/" + std::to_string(tool) + "/fd";
  for (const fs::directory_entry& entry : fs::directory_iterator(descriptors)) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.rfind(folder.string() + "/", 0) == 0) held.push_back(target);
  }
  return held;
}

// In a sticky folder that everyone writes, a file of the folder's owner may
// be written by others but not replaced by them: the new file is made, its
// publication refused, and its content copied into the output. By the end
// of the run the new file is gone and no longer held open.
TEST(WritingInPlace, ARefusedPublicationLetsGoOfTheNewFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make files of two users";
  constexpr uid_t kFolderOwner = 1000;
  const Replacement data = replacement(2, 20, 73);
  const OrdinaryUser user;
  for (const std::string flag : {"-r", "-w"}) {
    SCOPED_TRACE(flag);
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
    ASSERT_EQ(::chown(dir.path().c_str(), kFolderOwner, kFolderOwner), 0);
    const bool w = flag == "-w";
    const std::string inputName = w ? "m.jqm.tmpw" : "m.jqm";
    const std::string outputName = w ? "m.jqm" : "m.jqm.tmp";
    // The input is the caller's (nobody's), so that "-w" may delete it.
    writeFile(dir.path() / inputName, w ? data.dump : data.next);
    ASSERT_EQ(::chown((dir.path() / inputName).c_str(), 65534, 65534), 0);
    writeWithMode(dir.path() / outputName, w ? data.old : "an earlier dump", kEveryoneWrites);
    ASSERT_EQ(::chown((dir.path() / outputName).c_str(), kFolderOwner, kFolderOwner), 0);

    RunOptions traced = user.options();
    traced.traced = true;
    ToolProcess tool({flag, "m.jqm"}, dir.path(), traced);
    const int end = traceUntil(tool, [&](int) { return systemCallOf(tool.pid()).number == SYS_exit_group; });
    ASSERT_GE(end, 0) << "the run could not be traced to its end";
    EXPECT_EQ(filesHeldIn(tool.pid(), dir.path()), std::vector<std::string>{})
        << "files of the folder still open at the end";
    releaseTraced(tool, 0);
    const ToolResult r = tool.finish();
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(readFile(dir.path() / outputName), w ? data.next : data.dump);
    const std::vector<std::string> left =
        w ? std::vector<std::string>{outputName} : std::vector<std::string>{inputName, outputName};
    EXPECT_EQ(otherNames(dir.path(), left), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tolvak::test
