// An output written in place (the caller may write the file but not add
// files to its folder) on a file system that fills up: the earlier output
// must survive whole, through the real executable.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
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

}  // namespace
}  // namespace tolvak::test
