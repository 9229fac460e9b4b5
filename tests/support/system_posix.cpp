// The support library's system calls on POSIX (system_win32.cpp: Windows).
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "current_process.h"
#include "system.h"
#include "temp_dir.h"

namespace tolvak::test {

namespace fs = std::filesystem;

unsigned long currentProcessId() { return static_cast<unsigned long>(::getpid()); }

namespace system_calls {

int redirectStandardOutput(const fs::path& file) {
  const int into = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (into < 0) return -1;
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(into, STDOUT_FILENO);
  ::close(into);
  return saved;
}

void restoreStandardOutput(int saved) {
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
}

}  // namespace system_calls

// POSIX paths have no length limit of their own below the system's.
fs::path anyLength(const fs::path& path) { return path; }

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

void removeTree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace tolvak::test
