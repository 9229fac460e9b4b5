#include "run_tool.h"

#include <stdexcept>

#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include <cstring>
#else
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

extern char** environ;
#endif

#ifndef TOLVAK_EXECUTABLE
#error "TOLVAK_EXECUTABLE must name the tolvak executable under test"
#endif

namespace tolvak::test {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("run_tool: " + what);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string escapeQuotes(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

#ifdef _WIN32

// The build hands over the executable's path as the build host sees it.
// Under Wine on a Linux host that is a POSIX path; Wine's drive Z: is the
// root of the host's file system.
std::wstring toolPath() {
  std::wstring path = widenUtf8(TOLVAK_EXECUTABLE);
  if (!path.empty() && path[0] == L'/') {
    for (wchar_t& c : path) {
      if (c == L'/') c = L'\\';
    }
    path = L"Z:" + path;
  }
  return path;
}

// The program as the first word of a command line.
std::wstring quotedToolPath() { return L"\"" + toolPath() + L"\""; }

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }
  void reset() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};

// The tool as a started process, its standard output a pipe (or the
// handle given).
struct Started {
  Handle process;
  Handle thread;
  Handle output;  // the pipe's reading end
  DWORD id = 0;
};

void start(std::wstring commandLine, const std::filesystem::path& workingDirectory, HANDLE output,
           DWORD creationFlags, Started& started) {
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  Handle writeEnd;
  if (!CreatePipe(started.output.out(), writeEnd.out(), &inheritable, 0)) fail("CreatePipe");
  SetHandleInformation(started.output.get(), HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = output != nullptr ? output : writeEnd.get();
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);

  // The wide call hands the command line over exactly as given; the narrow
  // one would pass it through the ANSI code page first.
  const std::wstring program = toolPath();
  const std::wstring directory = workingDirectory.native();
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, creationFlags,
                      nullptr, directory.c_str(), &startup, &process)) {
    fail("CreateProcessW failed, error " + std::to_string(GetLastError()));
  }
  *started.process.out() = process.hProcess;
  *started.thread.out() = process.hThread;
  started.id = process.dwProcessId;
  // Only the child may hold the write end now, so reading ends when it exits.
  writeEnd.reset();
}

// Drains the tool's output and waits for its end.
ToolResult finish(Started& started) {
  ToolResult result;
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(started.output.get(), buffer, sizeof buffer, &count, nullptr) && count > 0) {
    result.output.append(buffer, count);
  }
  WaitForSingleObject(started.process.get(), INFINITE);
  DWORD exitCode = 0;
  GetExitCodeProcess(started.process.get(), &exitCode);
  result.exitStatus = static_cast<int>(exitCode);
  return result;
}

// Runs the command line; with `killAfterMs` >= 0 the process is ended by
// TerminateProcess that long after it started, unless it ended before.
// With `output`, standard output goes there instead of into a pipe.
ToolResult runCommandLine(std::wstring commandLine, const std::filesystem::path& workingDirectory,
                          int killAfterMs = -1, HANDLE output = nullptr) {
  Started started;
  start(std::move(commandLine), workingDirectory, output, 0, started);
  if (killAfterMs >= 0 &&
      WaitForSingleObject(started.process.get(), static_cast<DWORD>(killAfterMs)) == WAIT_TIMEOUT) {
    TerminateProcess(started.process.get(), 255);
  }
  return finish(started);
}

std::wstring commandLineOf(const std::vector<std::string>& arguments) {
  std::wstring line = quotedToolPath();
  for (const std::string& argument : arguments) {
    line += L' ';
    line += widenUtf8(quoteArgument(argument));
  }
  return line;
}

// A breakpoint at the start of a function of kernel32 (Sleep, say) in the
// debugged tool. The function is a system library's, mapped where this
// process has it: the same bytes there show that it is.
class FunctionTrap {
 public:
  FunctionTrap(HANDLE process, const char* function)
      : process_(process),
        at_(reinterpret_cast<unsigned char*>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), function)))) {}

  // Sets the breakpoint once the function's code is there, as here; true
  // once set.
  bool arm() {
    if (armed_) return true;
    if (at_ == nullptr) return false;
    unsigned char there[16];
    SIZE_T count = 0;
    if (!ReadProcessMemory(process_, at_, there, sizeof there, &count) || count != sizeof there ||
        std::memcmp(there, at_, sizeof there) != 0) {
      return false;
    }
    original_ = there[0];
    armed_ = put(0xCC);
    return armed_;
  }

  bool isAt(const void* address) const { return armed_ && address == at_; }

  // Takes the breakpoint out and sends the stopped thread back to the start
  // of the function, which then runs as if nothing had happened.
  void disarmAndResume(DWORD threadId) {
    put(original_);
    armed_ = false;
    Handle thread(OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, threadId));
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    if (thread.get() == nullptr || !GetThreadContext(thread.get(), &context)) fail("GetThreadContext");
#ifdef _WIN64
    context.Rip = reinterpret_cast<DWORD64>(at_);
#else
    context.Eip = reinterpret_cast<DWORD>(at_);
#endif
    if (!SetThreadContext(thread.get(), &context)) fail("SetThreadContext");
  }

 private:
  bool put(unsigned char byte) {
    SIZE_T count = 0;
    const bool written = WriteProcessMemory(process_, at_, &byte, 1, &count) && count == 1;
    FlushInstructionCache(process_, at_, 1);
    return written;
  }

  HANDLE process_;
  unsigned char* at_;
  unsigned char original_ = 0;
  bool armed_ = false;
};

// The loader's breakpoint in a 32-bit process on 64-bit Windows
// (STATUS_WX86_BREAKPOINT), answered like the native one.
constexpr DWORD kWow64Breakpoint = 0x4000001F;

// Handles of its own that a debug event hands over, closed once seen.
void closeEventHandles(const DEBUG_EVENT& event) {
  if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT && event.u.CreateProcessInfo.hFile != nullptr) {
    CloseHandle(event.u.CreateProcessInfo.hFile);
  }
  if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT && event.u.LoadDll.hFile != nullptr) {
    CloseHandle(event.u.LoadDll.hFile);
  }
}

#endif

}  // namespace

std::string toolExecutable() { return TOLVAK_EXECUTABLE; }

std::string dumpOf(const std::string& motion) {
  TempDir dir;
  writeFile(dir.path() / "m.jqm", motion);
  const ToolResult r = runTool({"-r", "m.jqm"}, dir.path());
  if (r.exitStatus != 0 || !r.output.empty()) {
    fail("\"-r\" did not convert silently: exit status " + std::to_string(r.exitStatus) + ", output \"" +
         r.output + "\"");
  }
  return readFile(dir.path() / "m.jqm.tmp");
}

std::string quoteArgument(const std::string& argument) {
  if (argument.empty()) return "\"\"";
  const std::size_t lastBlank = [&] {
    for (std::size_t i = argument.size(); i-- > 0;) {
      if (isBlank(argument[i])) return i;
    }
    return std::string::npos;
  }();
  if (lastBlank == std::string::npos) return escapeQuotes(argument);
  // The run opens before the first byte and closes right after the last
  // blank, so no backslash of the argument ever stands before one of the
  // run's own quotes (it would turn that quote into a literal one).
  std::string quoted = "\"";
  quoted += escapeQuotes(argument.substr(0, lastBlank + 1));
  quoted += '"';
  quoted += escapeQuotes(argument.substr(lastBlank + 1));
  return quoted;
}

#ifdef _WIN32

ToolResult runTool(const std::vector<std::string>& arguments,
                   const std::filesystem::path& workingDirectory) {
  return runCommandLine(commandLineOf(arguments), workingDirectory);
}

ToolResult runToolRaw(const std::string& commandLineAfterProgram,
                      const std::filesystem::path& workingDirectory) {
  return runToolRaw(widenUtf8(commandLineAfterProgram), workingDirectory);
}

ToolResult runToolKilledAfter(const std::vector<std::string>& arguments,
                              const std::filesystem::path& workingDirectory, int milliseconds) {
  return runCommandLine(commandLineOf(arguments), workingDirectory, milliseconds);
}

CallRun runToolUntilFirstCall(const std::vector<std::string>& arguments,
                              const std::filesystem::path& workingDirectory, const char* function,
                              const std::function<void()>& atFirstCall) {
  CallRun run;
  Started started;
  start(commandLineOf(arguments), workingDirectory, nullptr, DEBUG_ONLY_THIS_PROCESS, started);
  FunctionTrap trap(started.process.get(), function);
  // Every debug event stops the tool until it is answered; the breakpoint
  // goes in at the first one that finds the function's code loaded.
  for (bool ended = false; !ended && !run.called;) {
    DEBUG_EVENT event{};
    if (!WaitForDebugEvent(&event, 60000)) {
      TerminateProcess(started.process.get(), 255);
      fail("no word from the debugged tool for a minute");
    }
    closeEventHandles(event);
    DWORD answer = DBG_CONTINUE;
    if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
      const EXCEPTION_RECORD& exception = event.u.Exception.ExceptionRecord;
      if (exception.ExceptionCode == EXCEPTION_BREAKPOINT && trap.isAt(exception.ExceptionAddress)) {
        trap.disarmAndResume(event.dwThreadId);
        atFirstCall();
        run.called = true;
      } else if (exception.ExceptionCode != EXCEPTION_BREAKPOINT &&
                 exception.ExceptionCode != kWow64Breakpoint) {
        answer = DBG_EXCEPTION_NOT_HANDLED;  // the tool's own, to handle as it would
      }
    }
    ended = event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT;
    if (!ended && !run.called) run.watched = trap.arm();
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer);
  }
  if (run.called) {
    run.watched = true;
    DebugActiveProcessStop(started.id);
  }
  run.result = finish(started);
  return run;
}

RetryRun runToolUntilFirstRetry(const std::vector<std::string>& arguments,
                                const std::filesystem::path& workingDirectory,
                                const std::function<void()>& atFirstRetry) {
  const CallRun run = runToolUntilFirstCall(arguments, workingDirectory, "Sleep", atFirstRetry);
  return RetryRun{run.result, run.watched, run.called};
}

ToolResult runToolRaw(const std::wstring& commandLineAfterProgram,
                      const std::filesystem::path& workingDirectory) {
  return runCommandLine(quotedToolPath() + L" " + commandLineAfterProgram, workingDirectory);
}

ToolResult runToolWithOutput(const std::wstring& commandLineAfterProgram,
                             const std::filesystem::path& workingDirectory, void* output) {
  return runCommandLine(quotedToolPath() + L" " + commandLineAfterProgram, workingDirectory, -1,
                        static_cast<HANDLE>(output));
}

std::wstring widenUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (length <= 0) fail("not UTF-8: " + text);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

#else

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
  const std::string program = options.program.empty() ? TOLVAK_EXECUTABLE : options.program;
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
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe2");
  if (options.outputUnread) {
    // The reader has gone before the tool writes a byte.
    ::close(out[0]);
    out[0] = -1;
  }
  if (options.captureErrors && ::pipe2(err, O_CLOEXEC) != 0) fail("pipe2");
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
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
    if (errno != EINTR) fail("waitpid");
  }
  if (!WIFSTOPPED(status)) status_ = status;
  return status;
}

bool ToolProcess::waitUntilStopped() {
  int status = 0;
  while (::waitpid(pid_, &status, WUNTRACED) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  if (WIFSTOPPED(status)) return true;
  status_ = status;
  return false;
}

bool ToolProcess::ended() {
  if (status_) return true;
  int status = 0;
  const pid_t changed = ::waitpid(pid_, &status, WNOHANG);
  if (changed < 0 && errno != EINTR) fail("waitpid");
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
      fail("poll");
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

#endif

}  // namespace tolvak::test
