// Running the tool on POSIX (run_tool_win32.cpp: Windows): a child set up
// as asked, then the tool in it with its output on pipes.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "run_tool.h"
#include "run_tool_failure.h"

extern char** environ;

namespace tolvak::test {

const char* const kNotStarted = "<the tool could not be started as asked>";

namespace {

// The entry NAME=... of an environment, added empty ("NAME=") when missing.
std::string& variable(std::vector<std::string>& environment, const std::string& name) {
  const std::string prefix = name + "=";
  for (std::string& entry : environment) {
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry;
  }
  return environment.emplace_back(prefix);
}

// Sets NAME=value in an environment, appending to an existing value with
// `separator`.
void addOption(std::vector<std::string>& environment, const std::string& name,
               const std::string& value, char separator) {
  std::string& entry = variable(environment, name);
  if (entry.size() > name.size() + 1) entry += separator;
  entry += value;
}

// Sets variable `name` of `environment` to `value`, whatever it held.
void setVariable(std::vector<std::string>& environment, const std::string& name,
                 const std::string& value) {
  variable(environment, name) = name + "=" + value;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (std::string& s : strings) list.push_back(s.data());
  list.push_back(nullptr);
  return list;
}

bool setLimit(int resource, std::uint64_t value) {
  const struct rlimit limit = {static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  return ::setrlimit(resource, &limit) == 0;
}

}  // namespace

ToolProcess::ToolProcess(const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingDirectory, const RunOptions& options) {
  const std::string program = options.program.empty() ? toolExecutable() : options.program;
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  // LeakSanitizer cannot stop the world in a process that is traced.
  if (options.traced || options.tracedByProgram) {
    addOption(environment, "ASAN_OPTIONS", "detect_leaks=0", ':');
  }
  if (!options.preload.empty()) {
    addOption(environment, "LD_PRELOAD", options.preload, ':');
    // AddressSanitizer wants its own runtime first in the list.
    addOption(environment, "ASAN_OPTIONS", "verify_asan_link_order=0", ':');
  }
  if (!options.temporaryFolder.empty()) {
    setVariable(environment, "TMPDIR", options.temporaryFolder);
  }
  std::vector<char*> argv = pointers(words);
  std::vector<char*> envp = pointers(environment);
  const std::string directory = workingDirectory.string();

  int out[2];
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) runToolFailure("pipe2");
  if (options.outputUnread) {
    // The reader has gone before the tool writes a byte.
    ::close(out[0]);
    out[0] = -1;
  }
  if (options.captureErrors && ::pipe2(err, O_CLOEXEC) != 0) runToolFailure("pipe2");
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) runToolFailure("fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    ::dup2(out[1], STDOUT_FILENO);
    if (err[1] >= 0) ::dup2(err[1], STDERR_FILENO);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(number, SIG_DFL);
    ::signal(SIGXFSZ, options.fileSizeSignalIgnored ? SIG_IGN : SIG_DFL);
    for (int number : options.ignoredSignals) ::signal(number, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    bool ready = ::chdir(directory.c_str()) == 0;
    if (ready && options.fileSizeLimit) ready = setLimit(RLIMIT_FSIZE, *options.fileSizeLimit);
    if (ready && options.addressSpaceLimit) {
      ready = setLimit(RLIMIT_AS, *options.addressSpaceLimit);
    }
    if (ready && options.user) {
      ready = ::setgroups(options.groups.size(), options.groups.data()) == 0 &&
              ::setgid(*options.user) == 0 &&
              ::setuid(*options.user) == 0;
    }
    if (ready && options.traced) {
      // Tests count a traced run's system calls and stop a later run at
      // one of them, so every run must make the same calls. A sanitizer's
      // runtime reads /proc/self/maps at start in as many reads as its
      // text needs, and that length follows the randomized layout: the
      // layout is fixed instead, as debuggers do. Where that is refused,
      // the run goes on with a random one.
      ::personality(ADDR_NO_RANDOMIZE);
      ready = ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0;
    }
    if (ready) ::execve(program.c_str(), argv.data(), envp.data());
    const std::string_view said(kNotStarted);
    if (::write(STDOUT_FILENO, said.data(), said.size()) < 0) {
      // nothing more to say
    }
    ::_exit(127);
  }
  ::close(out[1]);
  output_ = out[0];
  if (err[1] >= 0) {
    ::close(err[1]);
    errors_ = err[0];
  }
}

ToolProcess::~ToolProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    waitRaw();
  }
  if (output_ >= 0) ::close(output_);
  if (errors_ >= 0) ::close(errors_);
}

void ToolProcess::signal(int number) const {
  if (!status_) ::kill(pid_, number);
}

int ToolProcess::waitRaw() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) runToolFailure("waitpid");
  }
  if (!WIFSTOPPED(status)) status_ = status;
  return status;
}

bool ToolProcess::waitUntilStopped() {
  int status = 0;
  while (::waitpid(pid_, &status, WUNTRACED) < 0) {
    if (errno != EINTR) runToolFailure("waitpid");
  }
  if (WIFSTOPPED(status)) return true;
  status_ = status;
  return false;
}

bool ToolProcess::ended() {
  if (status_) return true;
  int status = 0;
  const pid_t changed = ::waitpid(pid_, &status, WNOHANG);
  if (changed < 0 && errno != EINTR) runToolFailure("waitpid");
  if (changed == pid_ && !WIFSTOPPED(status)) status_ = status;
  return status_.has_value();
}

ToolResult ToolProcess::finish() {
  ToolResult result;
  // Both pipes at once, so that a tool filling one while the other is read
  // cannot stall.
  struct pollfd ends[2] = {{output_, POLLIN, 0}, {errors_, POLLIN, 0}};
  std::string* into[2] = {&result.output, &result.errors};
  int open = (output_ >= 0 ? 1 : 0) + (errors_ >= 0 ? 1 : 0);
  char buffer[4096];
  while (open > 0) {
    if (::poll(ends, 2, -1) < 0) {
      if (errno == EINTR) continue;
      runToolFailure("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (ends[i].fd < 0 || ends[i].revents == 0) continue;
      const ssize_t count = ::read(ends[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        ends[i].fd = -1;  // poll skips negative descriptors
        --open;
      }
    }
  }
  if (!status_) waitRaw();
  result.exitStatus = WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -WTERMSIG(*status_);
  return result;
}

ToolResult runTool(const std::vector<std::string>& arguments,
                   const std::filesystem::path& workingDirectory, const RunOptions& options) {
  ToolProcess tool(arguments, workingDirectory, options);
  return tool.finish();
}

ToolResult runTool(const std::vector<std::string>& arguments,
                   const std::filesystem::path& workingDirectory) {
  return runTool(arguments, workingDirectory, RunOptions{});
}


}  // namespace tolvak::test
