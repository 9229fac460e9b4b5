// Running the real `tolvak` executable, for end-to-end and fault tests
// (temporary folders and files: temp_dir.h).
//
//   tolvak::test::TempDir dir;
//   writeFile(dir.path() / "m.bin", bytes);
//   ToolResult r = runTool({"-r", "m.bin"}, dir.path());
//   EXPECT_EQ(r.exitStatus, 0);
//   EXPECT_EQ(r.output, "");                          // stdout, byte for byte
//   EXPECT_EQ(readFile(dir.path() / "m.bin.tmp"), expectedDump);
//
// The executable's path is compiled in (TOLVAK_EXECUTABLE). The tool runs in
// the given working directory with its standard output captured through a
// pipe; standard input is inherited, and so is the error stream unless the
// options ask for it to be captured too.
//
// On POSIX the child can be set up first (RunOptions: resource limits,
// another user, ignored signals, a preloaded library, tracing, standard
// output nobody reads), and a ToolProcess can be signalled, stopped or
// traced while it runs. On Windows a run can be killed after a while, and
// one can be watched until the tool first pauses to retry a file that
// another program holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace tolvak::test {

struct ToolResult {
  // The process's exit code; on POSIX, minus the signal number when a
  // signal ended it.
  int exitStatus = -1;
  // Everything the tool wrote to standard output, unaltered.
  std::string output;
  // Everything it wrote to its error stream, when that was captured.
  std::string errors;
};

#ifndef _WIN32
// How the child is set up before the tool starts (POSIX). By default it
// runs as a normal process: SIGINT, SIGTERM and SIGHUP at their default
// actions, no signal blocked, the limits and the user of this process.
struct RunOptions {
  std::optional<std::uint64_t> fileSizeLimit;     // RLIMIT_FSIZE, soft and hard
  bool fileSizeSignalIgnored = true;              // SIGXFSZ as the tool inherits it
  std::optional<std::uint64_t> addressSpaceLimit; // RLIMIT_AS, soft and hard
  std::vector<int> ignoredSignals;                // as nohup or a background job leaves them
  std::optional<uid_t> user;                      // switch to this user (and group) first
  std::vector<gid_t> groups;                      // with these supplementary groups
  bool traced = false;                            // stop at the exec for ptrace
  bool tracedByProgram = false;                   // `program` traces the tool (strace)
  bool captureErrors = false;                     // the error stream into ToolResult::errors
  bool outputUnread = false;                      // standard output a pipe nobody reads any more
  std::string preload;                            // a library for LD_PRELOAD
  std::string temporaryFolder;                    // TMPDIR for the tool, when not empty
  std::string program;                            // another executable than the one built
};

// What the child prints instead of the tool's output when it could not be
// set up as asked (a limit, the user or tracing was refused).
extern const char* const kNotStarted;

// The tool as a running process. Its output goes into pipes that finish()
// drains; a tool still running when the object goes away is killed.
class ToolProcess {
 public:
  ToolProcess(const std::vector<std::string>& arguments,
              const std::filesystem::path& workingDirectory, const RunOptions& options = {});
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Sends a signal, unless the tool has ended and its process id may
  // already belong to another process.
  void signal(int number) const;

  // Waits for the next change: a stop, or the end (which is kept).
  int waitRaw();

  // After a SIGSTOP: true once the tool is stopped, false when it ended.
  bool waitUntilStopped();

  // True once the tool has ended (checked without waiting).
  bool ended();

  // Drains the output and waits for the end. The exit status is the exit
  // code, or minus the signal number when a signal ended the tool.
  ToolResult finish();

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::optional<int> status_;
};

ToolResult runTool(const std::vector<std::string>& arguments,
                   const std::filesystem::path& workingDirectory, const RunOptions& options);
#endif

// Runs the tool with the given arguments (the flag, the path, ...), which
// reach it exactly as given. POSIX passes them as a vector; Windows joins
// them into one command line with quoteArgument.
ToolResult runTool(const std::vector<std::string>& arguments,
                   const std::filesystem::path& workingDirectory);

#ifdef _WIN32
// Runs the tool with a hand-written command line: the quoted program path,
// one space, then `commandLineAfterProgram` exactly as given, so the tool's
// own splitting of the raw line is what is exercised.
ToolResult runToolRaw(const std::string& commandLineAfterProgram,
                      const std::filesystem::path& workingDirectory);
// The same with a wide command line, handed to CreateProcessW unchanged.
// (The narrow forms take UTF-8 and widen it.)
ToolResult runToolRaw(const std::wstring& commandLineAfterProgram,
                      const std::filesystem::path& workingDirectory);

// The same with standard output on `output`, an inheritable handle (a
// console screen buffer, say); ToolResult::output stays empty.
ToolResult runToolWithOutput(const std::wstring& commandLineAfterProgram,
                             const std::filesystem::path& workingDirectory, void* output);

// Runs the tool and ends it with TerminateProcess (as a kill would) after
// `milliseconds`, unless it ended before.
ToolResult runToolKilledAfter(const std::vector<std::string>& arguments,
                              const std::filesystem::path& workingDirectory, int milliseconds);

std::wstring widenUtf8(const std::string& text);

// Runs the tool as runTool does, as the debuggee of this process, and
// stops it at its first call of `function` (a function of kernel32, such as
// SetFileInformationByHandle). There, with the tool stopped, `atFirstCall`
// runs; then the tool goes on undisturbed, no longer debugged.
struct CallRun {
  ToolResult result;
  bool watched = false;  // the function could be watched for in the tool
  bool called = false;   // the tool called it, and `atFirstCall` ran
};
CallRun runToolUntilFirstCall(const std::vector<std::string>& arguments,
                              const std::filesystem::path& workingDirectory, const char* function,
                              const std::function<void()>& atFirstCall);

// The same for the first time it pauses to retry: the file layer's only pause
// (Sleep, file_system_win32.h) comes after an open, a deletion or a
// replacement that the system refused because another program holds the
// file. There, with the tool stopped, `atFirstRetry` runs (the holder lets
// go, say); then the tool goes on undisturbed, no longer debugged. A pause
// proves that the tool met the hold: it had tried, and been refused.
struct RetryRun {
  ToolResult result;
  bool watched = false;  // the pause could be watched for in the tool
  bool retried = false;  // the tool paused to retry, and `atFirstRetry` ran
};
RetryRun runToolUntilFirstRetry(const std::vector<std::string>& arguments,
                                const std::filesystem::path& workingDirectory,
                                const std::function<void()>& atFirstRetry);
#endif

// The dump that "-r" makes of `motion` (converted in a folder of its own);
// throws std::runtime_error when the tool does not convert it silently.
std::string dumpOf(const std::string& motion);

// The path of the executable under test.
std::string toolExecutable();

// Writes one argument so that the tool's command-line splitting gives it
// back unchanged: as is when it needs nothing, otherwise with a quoted run
// over its blanks and every double quote written as backslash-quote.
// (These are the tool's rules, not those of the C runtimes.) Assumes no
// double-byte code page.
std::string quoteArgument(const std::string& argument);

}  // namespace tolvak::test
