#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "platform/console.h"

#include <windows.h>

#include <climits>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <io.h>

namespace tolvak::platform {

// In text mode the C runtime would turn our CR LF into CR CR LF.
void prepareStandardOutput() { _setmode(_fileno(stdout), _O_BINARY); }

}  // namespace tolvak::platform

namespace tolvak {
namespace {

// The message as UTF-16, each "\n" as CR LF. The fixed texts are ASCII.
std::wstring consoleText(std::string_view before, NativeView path, std::string_view after) {
  std::wstring text;
  auto add = [&text](wchar_t c) {
    if (c == L'\n') text.push_back(L'\r');
    text.push_back(c);
  };
  for (char c : before) add(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  for (wchar_t c : path) add(c);
  for (char c : after) add(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void printPathMessage(std::string_view before, NativeView path, std::string_view after) {
  // A console takes UTF-16 whatever its code page; GetConsoleMode tells a
  // console from a file or a pipe.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) {
    const std::wstring text = consoleText(before, path, after);
    DWORD written = 0;
    std::fflush(stdout);  // what was written before comes first
    if (text.size() <= 0xFFFF &&
        WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size()) {
      return;
    }
  }
  printMessage(std::string(before) + platform::displayText(path) + std::string(after));
}

}  // namespace tolvak
