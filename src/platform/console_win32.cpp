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

// Without best fit: a character the code page lacks becomes its default
// character ("?"), never a lookalike, which could be the name of another
// file ("\uFF41bc" must not read as "abc"). Names the code page holds come
// out as they always did. UTF-8 as the ANSI code page holds every name and
// takes no flags.
// A path as a message shows it when standard output is a file or a pipe:
// the ANSI code page's rendering, since a calling program reads bytes.
std::string displayText(NativeView path) {
  if (path.empty() || path.size() > INT_MAX) return {};
  const int size = static_cast<int>(path.size());
  const DWORD flags = GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const int length =
      WideCharToMultiByte(CP_ACP, flags, path.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, flags, path.data(), size, text.data(), length, nullptr, nullptr);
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
  printMessage(std::string(before) + displayText(path) + std::string(after));
}

}  // namespace tolvak
