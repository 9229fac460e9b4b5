// Standard output that nobody reads: the caller learns the outcome from the
// exit status, so a message that cannot be delivered (a pipe whose reader
// has gone) must not change it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fault_support.h"

namespace tolvak::test {
namespace {

// Runs the tool with standard output a pipe whose reading end is closed
// and SIGPIPE at its default action; returns the wait status.
int runIntoClosedPipe(const std::vector<std::string>& arguments) {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  ::close(ends[0]);
  const std::string tool = toolExecutable();
  std::vector<char*> argv{const_cast<char*>(tool.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(ends[1], 1);
    ::close(ends[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  int status = -1;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return status;
}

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
    const int status = runIntoClosedPipe(c.arguments);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), c.exitStatus);
  }
}

}  // namespace
}  // namespace tolvak::test
