/*
 * Runs the tool executable named at build time as a child process in a given working directory,
 * collecting its standard output and how it ended into a ToolResult. On POSIX the child is forked
 * and exec'd with an argument vector. On Windows each argument is quoted with quoteArgument,
 * widened from UTF-8 and joined into one command line for CreateProcessW. TempDir gives each test
 * a fresh randomly named folder that is removed with its contents when it goes away, and writeFile
 * and readFile move whole files as raw bytes, throwing on failure.
 */
#include "run_tool.h"

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

#ifndef TOLVAK_EXECUTABLE
#error "TOLVAK_EXECUTABLE must name the tolvak executable under test"
#endif

namespace tolvak::test {

namespace {

// Every helper failure reaches the test as an exception with this prefix rather than as a
// misleading ToolResult.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("run_tool: " + what);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A backslash goes before each double quote so that it reaches the tool as a literal quote;
// backslashes and all other characters pass unchanged, so a"b becomes a\"b.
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
  // A path starting with a slash is turned into a Wine drive path, so /build/tolvak becomes
  // Z:\build\tolvak; any other path is kept as given.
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

// Owns one handle and closes it on destruction or reset; nullptr and INVALID_HANDLE_VALUE both
// count as holding nothing. out() hands its slot to a Win32 call that writes into it without
// closing what was there.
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

// Runs the command line; with `killAfterMs` >= 0 the process is ended by
// TerminateProcess that long after it started, unless it ended before.
ToolResult runCommandLine(std::wstring commandLine, const std::filesystem::path& workingDirectory,
                          int killAfterMs = -1) {
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  Handle readEnd;
  Handle writeEnd;
  if (!CreatePipe(readEnd.out(), writeEnd.out(), &inheritable, 0)) fail("CreatePipe");
  // Only the write end is meant for the child; the read end is kept out of the handles it
  // inherits.
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writeEnd.get();
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);

  // The wide call hands the command line over exactly as given; the narrow
  // one would pass it through the ANSI code page first.
  const std::wstring program = toolPath();
  const std::wstring directory = workingDirectory.native();
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                      nullptr, directory.c_str(), &startup, &process)) {
    fail("CreateProcessW failed, error " + std::to_string(GetLastError()));
  }
  Handle processHandle(process.hProcess);
  Handle threadHandle(process.hThread);
  // Only the child may hold the write end now, so reading ends when it exits.
  writeEnd.reset();
  // With killAfterMs given, the child gets that long; only on timeout is it terminated, and its
  // exit code 255 then becomes exitStatus.
  if (killAfterMs >= 0 &&
      WaitForSingleObject(processHandle.get(), static_cast<DWORD>(killAfterMs)) == WAIT_TIMEOUT) {
    TerminateProcess(processHandle.get(), 255);
  }

  ToolResult result;
  char buffer[4096];
  DWORD count = 0;
  // ReadFile fails or returns zero once no process holds the write end, so all output is collected
  // before the exit code is taken.
  while (ReadFile(readEnd.get(), buffer, sizeof buffer, &count, nullptr) && count > 0) {
    result.output.append(buffer, count);
  }
  WaitForSingleObject(processHandle.get(), INFINITE);
  DWORD exitCode = 0;
  GetExitCodeProcess(processHandle.get(), &exitCode);
  result.exitStatus = static_cast<int>(exitCode);
  return result;
}

#endif

}  // namespace

std::string quoteArgument(const std::string& argument) {
  if (argument.empty()) return "\"\"";
  // Searches from the end for the last space or tab; npos when the argument has none.
  const std::size_t lastBlank = [&] {
    for (std::size_t i = argument.size(); i-- > 0;) {
      if (isBlank(argument[i])) return i;
    }
    return std::string::npos;
  }();
  // Without blanks no enclosing quotes are needed, only escaped inner quotes.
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
  std::wstring line = quotedToolPath();
  for (const std::string& argument : arguments) {
    line += L' ';
    line += widenUtf8(quoteArgument(argument));
  }
  return runCommandLine(line, workingDirectory);
}

// Widens and forwards to the wide overload, which prepends the quoted program path.
ToolResult runToolRaw(const std::string& commandLineAfterProgram,
                      const std::filesystem::path& workingDirectory) {
  return runToolRaw(widenUtf8(commandLineAfterProgram), workingDirectory);
}

ToolResult runToolKilledAfter(const std::vector<std::string>& arguments,
                              const std::filesystem::path& workingDirectory, int milliseconds) {
  std::wstring line = quotedToolPath();
  for (const std::string& argument : arguments) {
    line += L' ';
    line += widenUtf8(quoteArgument(argument));
  }
  return runCommandLine(line, workingDirectory, milliseconds);
}

ToolResult runToolRaw(const std::wstring& commandLineAfterProgram,
                      const std::filesystem::path& workingDirectory) {
  return runCommandLine(quotedToolPath() + L" " + commandLineAfterProgram, workingDirectory);
}

std::wstring widenUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // The first call only measures the length in wide characters; the second fills the buffer. A
  // non-positive length is treated as a failure.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (length <= 0) fail("not UTF-8: " + text);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

#else

ToolResult runTool(const std::vector<std::string>& arguments,
                   const std::filesystem::path& workingDirectory) {
  const std::string program = TOLVAK_EXECUTABLE;
  std::vector<char*> argv;
  // execv takes non-const pointers; the strings stay alive because the child only uses them before
  // its image is replaced.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const std::string directory = workingDirectory.string();

  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) fail("pipe");
  const pid_t child = fork();
  if (child < 0) fail("fork");
  // Standard output goes to the pipe, while standard input and error are inherited. If dup2, chdir
  // or execv fails, the child exits with 127, which the parent sees as an ordinary exit status of
  // 127.
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    close(pipeEnds[0]);
    if (dup2(pipeEnds[1], STDOUT_FILENO) < 0 || chdir(directory.c_str()) != 0) _exit(127);
    close(pipeEnds[1]);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent drops its write end so that read returns zero once every holder in the child has
  // closed it.
  close(pipeEnds[1]);

  ToolResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(pipeEnds[0], buffer, sizeof buffer);
    if (count > 0) {
      result.output.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipeEnds[0]);

  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  // A child ended by a signal gets the negated signal number, so SIGKILL gives -SIGKILL, which the
  // tests compare against.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return result;
}

#endif

TempDir::TempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device seed;
  std::mt19937_64 random(seed());
  // Up to 100 random hexadecimal names are tried; create_directory returns false for a name that
  // exists and throws on other errors.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << "tolvak-test-" << std::hex << random();
    std::filesystem::path candidate = base / name.str();
    // create_directory is false when the name is already taken.
    if (std::filesystem::create_directory(candidate)) {
      path_ = std::move(candidate);
      return;
    }
  }
  fail("no fresh temporary directory under " + base.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are swallowed so the destructor never throws; the folder is removed recursively.
  std::filesystem::remove_all(path_, ignored);
}

std::map<std::string, std::string> TempDir::snapshot() const {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    const std::string name = entry.path().filename().string();
    // Subdirectories are recorded as a marker and not descended into; the map keeps names sorted,
    // so two snapshots compare by names and bytes.
    files[name] = entry.is_directory() ? "<dir>" : readFile(entry.path());
  }
  return files;
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
  // Truncation lets shorter contents fully replace longer ones; a failed write shows up as a
  // failed flush.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) fail("cannot write " + file.string());
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("cannot read " + file.string());
  // Reads the whole file in binary mode, so bytes arrive with no newline translation.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tolvak::test
