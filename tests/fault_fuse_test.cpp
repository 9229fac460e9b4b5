// A file system without RENAME_NOREPLACE and without unnamed files (a FUSE
// mount, bindfs), through the real executable: the deletion of the "-w"
// dump never takes a newer one saved under its name, at whichever of the
// deletion's system calls the save comes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fault_support.h"

namespace tolvak::test {
namespace {

// The run is held at its k-th stop (entry or exit) at a call that removes
// or renames m.jqm.tmpw, for every k until the run passes none; there the
// caller saves a newer dump, by a rename or in place. The run converts the
// dump it read; the newer one stays under its name.
TEST(FuseMount, ADumpSavedDuringTheDeletionIsNeverLost) {
  const Replacement data = replacement(3, 30, 81);
  const std::string newer = dumpOf(randomMotion(2, 7, 82));
  for (const bool renamed : {true, false}) {
    bool passedAll = false;
    for (int k = 0; k < 40 && !passedAll; ++k) {
      SCOPED_TRACE(std::string(renamed ? "saved by a rename" : "saved in place") +
                   " at removal stop " + std::to_string(k));
      FuseMirror mirror;
      if (!mirror.mounted()) GTEST_SKIP() << "needs root and bindfs (package bindfs)";
      const fs::path dir = mirror.path();
      writeFile(dir / "m.jqm", data.old);
      writeFile(dir / "m.jqm.tmpw", data.dump);
      RunOptions traced;
      traced.traced = true;
      ToolProcess tool({"-w", "m.jqm"}, dir, traced);
      int seen = 0;
      const int held = traceUntil(tool, [&](int) {
        return stoppedAtRemovalOf(tool.pid(), "m.jqm.tmpw") && seen++ == k;
      });
      if (held < 0) {
        passedAll = true;
        const ToolResult r = tool.finish();
        EXPECT_EQ(r.exitStatus, 0);
        continue;
      }
      if (renamed) {
        writeFile(dir / "saved", newer);
        fs::rename(dir / "saved", dir / "m.jqm.tmpw");
        releaseTraced(tool, 0);
      } else {
        saveInPlaceAndRelease(tool, dir / "m.jqm.tmpw", newer);
      }
      const ToolResult r = tool.finish();
      EXPECT_EQ(r.output, "");
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(readFile(dir / "m.jqm"), data.next);
      ASSERT_TRUE(fs::exists(dir / "m.jqm.tmpw")) << "the newer dump was lost";
      EXPECT_EQ(readFile(dir / "m.jqm.tmpw"), newer);
      EXPECT_EQ(otherNames(dir, {"m.jqm", "m.jqm.tmpw"}), std::vector<std::string>{});
    }
    EXPECT_TRUE(passedAll) << "the run stopped at more removals than expected";
  }
}

}  // namespace
}  // namespace tolvak::test
