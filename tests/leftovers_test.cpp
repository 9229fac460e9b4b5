// Leftovers of killed runs, on every platform. A run killed between naming
// its new file and putting it in place leaves that file beside the target,
// under a name that carries the target's name and the run's process id.
// The next run for the same target removes those whose process has ended,
// and nothing else.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <string>

#include "motion_bytes.h"
#include "run_tool.h"
#include "temp_dir.h"

namespace tolvak::test {
namespace {

namespace fs = std::filesystem;

unsigned long thisProcess() {
#ifdef _WIN32
  return static_cast<unsigned long>(::_getpid());
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

// A process id no system hands out (above Linux's largest, and one that
// Windows has never been seen to reach).
constexpr const char* kEndedProcess = "2147483000";

std::string leftoverName(const std::string& target, const std::string& process) {
  return "." + target + ".tolvak-" + process + "-0123456789abcdef.new";
}

TEST(Leftovers, TheNextRunRemovesThoseOfEndedProcessesOnly) {
  MotionContent empty;
  empty.tag = "T";
  const std::string motion = motionFileBytes(empty);
  for (const std::string flag : {"-w", "-r"}) {
    SCOPED_TRACE(flag);
    TempDir dir;
    const std::string target = flag == "-w" ? "m.jqm" : "m.jqm.tmp";
    writeFile(dir.path() / "m.jqm", motion);
    if (flag == "-w") writeFile(dir.path() / "m.jqm.tmpw", "T\n\n\n\n0\n0\n0\n\n0\n\n0\n\n\n");
    const std::string ended = leftoverName(target, kEndedProcess);
    const std::string kept[] = {
        // A run that still goes on (this test stands in for it).
        leftoverName(target, std::to_string(thisProcess())),
        // Another target's, and names that only look alike.
        leftoverName("n.jqm", kEndedProcess),
        leftoverName(target, kEndedProcess) + ".bak",
        "." + target + ".tolvak-" + kEndedProcess + "-0123456789abcdeg.new",
    };
    writeFile(dir.path() / ended, "a whole new file, never put in place");
    for (const std::string& name : kept) writeFile(dir.path() / name, "not a leftover");

    const ToolResult r = runTool({flag, "m.jqm"}, dir.path());
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_FALSE(fs::exists(dir.path() / ended));
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  }
}

}  // namespace
}  // namespace tolvak::test
