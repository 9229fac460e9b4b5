// The forms of Windows paths.
//
// Paths arrive as UTF-16, as the command line gave them. A path too long
// for the classic 260-character limit is made absolute and given the
// "\\?\" prefix, which lifts the limit. "\\.\C:\..." goes through the
// same normalisation as any other path ("." and ".." resolved, "/" taken
// for "\") and is then taken like "\\?\C:\...".
#include "platform/file_system_win32.h"

namespace tolvak::platform {
namespace {

using namespace win32;

// Above this length a path goes in the extended form. A little below
// MAX_PATH, because a folder's path must leave room for a file name in it.
constexpr std::size_t kClassicPathLimit = 240;

bool startsWith(const std::wstring& text, const wchar_t* head) {
  return text.rfind(head, 0) == 0;
}

bool isDrive(wchar_t letter, wchar_t colon) {
  return ((letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z')) && colon == L':';
}

bool isExtended(const std::wstring& path) { return startsWith(path, L"\\\\?\\"); }

// What Win32 takes for a device path: two separators, "." or "?", and a
// third separator, with either slash anywhere ("\\.\", "//./", "//?/"),
// except "\\?\" itself, which Win32 passes on without normalising it.
bool isDeviceForm(const std::wstring& path) {
  return path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) &&
         (path[2] == L'.' || path[2] == L'?') && isSeparator(path[3]) && !isExtended(path);
}

}  // namespace
}  // namespace tolvak::platform

namespace tolvak::platform::win32 {

// "\\.\C:\..." and "\\.\UNC\..." name the same files as their "\\?\"
// forms once normalised; only those forms let a folder be split off and a
// new file be made beside the target. Other "\\.\" paths are devices.
std::wstring withFilePrefix(const std::wstring& path) {
  if (!startsWith(path, L"\\\\.\\")) return path;
  const bool drive = path.size() >= 6 && isDrive(path[4], path[5]);
  const bool unc = path.size() >= 8 && CompareStringOrdinal(path.c_str() + 4, 4, L"UNC\\", 4, TRUE) == CSTR_EQUAL;
  if (!drive && !unc) return path;
  return L"\\\\?\\" + path.substr(4);
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The absolute form of a path ("." and ".." resolved, "/" turned into "\").
std::wstring absolutePath(const std::wstring& path) {
  DWORD capacity = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  for (int attempt = 0; attempt < 3 && capacity > 0; ++attempt) {
    std::wstring full(capacity, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), capacity, full.data(), nullptr);
    if (length == 0) break;
    if (length < capacity) {
      full.resize(length);
      return full;
    }
    capacity = length;  // the working folder changed in between
  }
  return {};
}

// An absolute path in the form Win32 accepts at any length.
std::wstring extended(const std::wstring& absolute) {
  if (absolute.size() < kClassicPathLimit || isExtended(absolute) || isDevice(absolute)) {
    return absolute;
  }
  if (startsWith(absolute, L"\\\\")) return L"\\\\?\\UNC\\" + absolute.substr(2);
  return L"\\\\?\\" + absolute;
}

// The path to hand to Win32: unchanged when short (which keeps names such
// as NUL meaning what they mean to every other program), else absolute
// and extended. A device-form path is normalised first, as Win32 would,
// so that its "\\?\" form names the same file. Empty when it holds a NUL,
// which would shorten it.
std::wstring nativePath(const NativeString& path) {
  if (path.empty() || path.find(L'\0') != std::wstring::npos) return {};
  if (isExtended(path)) return path;
  if (isDeviceForm(path)) return withFilePrefix(absolutePath(path));
  const std::wstring absolute = absolutePath(path);
  if (absolute.empty() || absolute.size() < kClassicPathLimit) return path;
  return extended(absolute);
}

// Whether an absolute path names a stream of a file rather than a file:
// "x.mot:s" is the stream "s" of x.mot, "x.mot::$DATA" the main stream of
// x.mot itself. Writing there would add a stream to another file, or write
// that file in place, and "x.mot:s.tmp" (the dump of "x.mot:s") is such a
// name too. Only the last component counts: a drive ("C:") and the "\\?\"
// and "\\.\" prefixes put their colons in earlier ones.
bool namesAStream(const std::wstring& absolute) {
  const std::size_t separator = absolute.find_last_of(L"\\/");
  const std::size_t nameStart = separator == std::wstring::npos ? 0 : separator + 1;
  return absolute.find(L':', nameStart) != std::wstring::npos;
}

bool isDevice(const std::wstring& path) { return startsWith(path, L"\\\\.\\"); }

}  // namespace tolvak::platform::win32
