// The support library's system calls on Windows (system_posix.cpp: POSIX).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <system_error>

#include "current_process.h"
#include "system.h"
#include "temp_dir.h"

namespace tolvak::test {

namespace fs = std::filesystem;

namespace {

// Beyond this length a path takes the extended form; a little below
// MAX_PATH, so that a folder's path leaves room for a name in it. Shorter
// paths stay as they are, with the normalisation Win32 gives them.
constexpr std::size_t kClassicPathLimit = 240;

bool isExtended(const fs::path& path) { return path.native().rfind(L"\\\\?\\", 0) == 0; }

// The absolute path in the extended form, which Win32 takes at any length
// (and without normalising it: "." and ".." are resolved first).
std::wstring extendedForm(const fs::path& path) {
  std::error_code error;
  const std::wstring full = fs::absolute(path, error).lexically_normal().make_preferred().native();
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Calls `visit` with the name of each entry of `folder` but "." and "..".
template <class Visit>
void forEachName(const std::wstring& folder, Visit visit) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") visit(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

void removeExtended(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (!DeleteFileW(path.c_str())) RemoveDirectoryW(path.c_str());
    return;
  }
  forEachName(path, [&](const std::wstring& name) { removeExtended(path + L"\\" + name); });
  RemoveDirectoryW(path.c_str());
}

// std::filesystem's listing takes no path in the extended form, and
// Win32's takes any.
std::wstring extended(const fs::path& path) { return isExtended(path) ? path.native() : extendedForm(path); }

}  // namespace

unsigned long currentProcessId() { return static_cast<unsigned long>(GetCurrentProcessId()); }

namespace system_calls {

int redirectStandardOutput(const fs::path& file) {
  const int into = _wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
  if (into < 0) return -1;
  const int saved = _dup(_fileno(stdout));
  _dup2(into, _fileno(stdout));
  _close(into);
  return saved;
}

void restoreStandardOutput(int saved) {
  _dup2(saved, _fileno(stdout));
  _close(saved);
}

}  // namespace system_calls

fs::path anyLength(const fs::path& path) {
  if (isExtended(path)) return path;
  std::error_code error;
  if (fs::absolute(path, error).native().size() < kClassicPathLimit) return path;
  return fs::path(extendedForm(path));
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  // std::filesystem on this platform gives narrow names in UTF-8.
  forEachName(extended(folder), [&](const std::wstring& name) { names.insert(fs::path(name).string()); });
  return names;
}

void removeTree(const fs::path& path) {
  if (!path.empty()) removeExtended(extended(path));
}

}  // namespace tolvak::test
