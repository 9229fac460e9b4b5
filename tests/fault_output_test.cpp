// Standard output that nobody reads: the caller learns the outcome from the
// exit status, so a message that cannot be delivered (a pipe whose reader
// has gone) must not change it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_support.h"

namespace tolvak::test {
namespace {

TEST(ClosedOutput, AFailedRunEndsWithItsOwnStatus) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing.jqm").string();
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    int exitStatus;
  } cases[] = {
      {"-r, no motion file", {"-r", missing}, 1},
      {"-w, no dump", {"-w", missing}, 1},
      {"usage text", {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions unread;
    unread.outputUnread = true;
    // A signal's end shows as minus its number.
    EXPECT_EQ(runTool(c.arguments, dir.path(), unread).exitStatus, c.exitStatus);
  }
}

}  // namespace
}  // namespace tolvak::test
