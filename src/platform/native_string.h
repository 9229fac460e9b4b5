// Paths as the system takes them. POSIX systems name files with bytes;
// Windows names them with UTF-16 text, and every path stays wide from the
// command line to the system calls, so that no code page ever stands
// between the name the caller typed and the file that is opened.
#pragma once

#include <string>
#include <string_view>

namespace tolvak {

#ifdef _WIN32
using NativeChar = wchar_t;
#else
using NativeChar = char;
#endif
using NativeString = std::basic_string<NativeChar>;
using NativeView = std::basic_string_view<NativeChar>;

// `path` followed by an ASCII suffix such as ".tmp".
inline NativeString withSuffix(NativeView path, std::string_view suffix) {
  NativeString result(path);
  for (char c : suffix) result.push_back(static_cast<NativeChar>(c));
  return result;
}

// True when `text` holds exactly the ASCII string `ascii`.
inline bool equalsAscii(NativeView text, std::string_view ascii) {
  if (text.size() != ascii.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != static_cast<NativeChar>(static_cast<unsigned char>(ascii[i]))) return false;
  }
  return true;
}

}  // namespace tolvak
