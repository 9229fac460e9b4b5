// Leftovers of killed runs, on every platform. A run killed between naming
// its new file and putting it in place leaves that file beside the target,
// under a name that carries the target's name (and a hash of it) and the
// run's process id. The next run for the same target removes those that no
// live run holds, and nothing else: process ids say nothing, as they repeat
// and differ between pid namespaces.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>

#include "current_process.h"
#include "motion_bytes.h"
#include "new_files.h"
#include "run_tool.h"
#include "temp_dir.h"

namespace tolvak::test {
namespace {

namespace fs = std::filesystem;

// A process id no system hands out (above Linux's largest, and one that
// Windows has never been seen to reach).
constexpr unsigned long kEndedProcess = 2147483000;

// `name` with its last hex digit (just before ".new") made a letter that
// is no hex digit.
std::string withBadHexDigit(std::string name) {
  name[name.size() - 5] = 'g';
  return name;
}

// A name made for `other` with `target` put in place of `other` at its
// start: right in every part but the hash of the target's name.
std::string withForeignHash(const std::string& target, const std::string& other, std::uint64_t seed) {
  const std::string made = newFileNameFor(other, kEndedProcess, seed);
  return "." + target + made.substr(1 + other.size());
}

// Holds a file the way a live run holds its new file, for the life of the
// object: a lock on POSIX, a handle that shares no deletion on Windows.
class HeldFile {
 public:
  explicit HeldFile(const fs::path& file) {
#ifdef _WIN32
    handle_ = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
    held_ = handle_ != INVALID_HANDLE_VALUE;
#else
    fd_ = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &whole) == 0;
#endif
  }
  ~HeldFile() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool held() const { return held_; }

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
  bool held_ = false;
};

TEST(Leftovers, TheNextRunRemovesThoseNoLiveRunHolds) {
  MotionContent empty;
  empty.tag = "T";
  const std::string motion = motionFileBytes(empty);
  const std::string longTarget = std::string(230, 'x') + ".jqm";
  for (const std::string flag : {"-w", "-r"}) {
    SCOPED_TRACE(flag);
    TempDir dir;
    const std::string target = flag == "-w" ? "m.jqm" : "m.jqm.tmp";
    writeFile(dir.path() / "m.jqm", motion);
    if (flag == "-w") writeFile(dir.path() / "m.jqm.tmpw", "T\n\n\n\n0\n0\n0\n\n0\n\n0\n\n\n");
    const std::string removed[] = {
        newFileNameFor(target, kEndedProcess, 1),
        // A process id that is in use (this test's) says nothing either.
        newFileNameFor(target, currentProcessId(), 2),
    };
    const std::string held = newFileNameFor(target, kEndedProcess, 3);
    const std::string kept[] = {
        held,
        // Another target's, and names that only look alike.
        newFileNameFor("n.jqm", kEndedProcess, 4),
        newFileNameFor(target, kEndedProcess, 5) + ".bak",
        withBadHexDigit(newFileNameFor(target, kEndedProcess, 6)),
        // The hash of the target's name is part of the name.
        withForeignHash(target, "o.jqm", 7),
    };
    for (const std::string& name : removed) writeFile(dir.path() / name, "a whole new file, never put in place");
    for (const std::string& name : kept) writeFile(dir.path() / name, "not a leftover");
    const HeldFile live(dir.path() / held);
    ASSERT_TRUE(live.held());

    const ToolResult r = runTool({flag, "m.jqm"}, dir.path());
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exitStatus, 0);
    for (const std::string& name : removed) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  }
}

// Two long target names that differ only beyond the part new names carry:
// a run for one never takes the other's files for its own leftovers.
TEST(Leftovers, LongNamesSharingAStemAreToldApart) {
  MotionContent empty;
  empty.tag = "T";
  TempDir dir;
  const std::string stem(225, 'y');
  const std::string mine = stem + "1.jqm";
  const std::string other = stem + "2.jqm";
  writeFile(dir.path() / mine, motionFileBytes(empty));
  const std::string othersLeftover = newFileNameFor(other + ".tmp", kEndedProcess, 6);
  writeFile(dir.path() / othersLeftover, "another target's");
  const ToolResult r = runTool({"-r", mine}, dir.path());
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(fs::exists(dir.path() / othersLeftover));
}

}  // namespace
}  // namespace tolvak::test
