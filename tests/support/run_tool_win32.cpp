// Running the tool on Windows (run_tool_posix.cpp: POSIX): a process with
// its standard output on a pipe, a command line of the tool's own quoting,
// and the debugger that stops it at a call of kernel32.
#include <windows.h>

#include <cstring>

#include "run_tool.h"
#include "run_tool_failure.h"

namespace tolvak::test {

namespace {

// The build hands over the executable's path as the build host sees it.
// Under Wine on a Linux host that is a POSIX path; Wine's drive Z: is the
// root of the host's file system.
std::wstring toolPath() {
  std::wstring path = widenUtf8(toolExecutable());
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
  if (!CreatePipe(started.output.out(), writeEnd.out(), &inheritable, 0)) {
    runToolFailure("CreatePipe");
  }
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
  // Wine now and then fails to start a process with an internal error (seen
  // once in CI, among runs of the tool killed during their own start). The
  // tool has not run at all then, so it is started again, a few times.
  constexpr int kStartAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, creationFlags,
                       nullptr, directory.c_str(), &startup, &process)) {
      break;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) {
      runToolFailure("CreateProcessW failed, error " + std::to_string(error) + " (attempt " +
                     std::to_string(attempt) + ")");
    }
    Sleep(static_cast<DWORD>(100 * attempt));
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
    if (thread.get() == nullptr || !GetThreadContext(thread.get(), &context)) {
      runToolFailure("GetThreadContext");
    }
#ifdef _WIN64
    context.Rip = reinterpret_cast<DWORD64>(at_);
#else
    context.Eip = reinterpret_cast<DWORD>(at_);
#endif
    if (!SetThreadContext(thread.get(), &context)) runToolFailure("SetThreadContext");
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

}  // namespace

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
      runToolFailure("no word from the debugged tool for a minute");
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
  if (length <= 0) runToolFailure("not UTF-8: " + text);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

}  // namespace tolvak::test
