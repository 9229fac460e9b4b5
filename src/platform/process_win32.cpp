#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "platform/process.h"

#include <windows.h>


// The C runtime's argv is not used (see argumentsFromVector), but its
// start-up still parses the command line; this keeps it from matching
// wildcards against the file system while doing so. (_mingw.h maps the name
// to the runtime's _dowildcard.)
extern "C" int _CRT_glob = 0;

namespace tolvak::platform {

void prepareFileWriting() {}

// The runtime's vector is narrow, in the ANSI code page, where characters
// the code page lacks are replaced by lookalikes: a path typed with them
// would lead to another file. The tool splits the wide command line itself.
bool argumentsFromVector(int, char**, std::vector<NativeString>&) { return false; }

bool rawCommandLine(NativeString& line) {
  const wchar_t* raw = GetCommandLineW();
  line = raw != nullptr ? raw : L"";
  return true;
}

NativeString executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return L"tolvak";
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace tolvak::platform
