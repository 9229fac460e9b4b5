// Finding the target of a replacement on Windows: links followed or
// replaced, devices and streams refused, the name's stored spelling kept.
#include "platform/file_system_win32.h"

namespace tolvak::platform {
namespace {

using namespace win32;

// When `path` is a symbolic link (or another name surrogate), the path of
// the file it leads to, so that the file is replaced rather than the link.
// A link that leads nowhere yet is replaced itself.
std::wstring followLinks(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return path;
  }
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return path;
  std::wstring final(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length >= final.size()) {
    final.resize(length + 1);
    length = GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()),
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  CloseHandle(file);
  if (length == 0 || length >= final.size()) return path;
  final.resize(length);
  return final;  // already in the extended form
}

}  // namespace
}  // namespace tolvak::platform

namespace tolvak::platform {

using namespace win32;

TargetCheck findTarget(const NativeString& path, LinkPolicy links, Target& target) {
  target = Target{};
  target.path = path;
  if (path.empty() || path.find(L'\0') != std::wstring::npos) return TargetCheck::kRefused;
  std::wstring absolute = withFilePrefix(absolutePath(path));
  // A device name (NUL, CON, COM1...) comes back in the device form: it is
  // not a file that can be replaced.
  if (absolute.empty() || isDevice(absolute)) return TargetCheck::kRefused;
  absolute = extended(absolute);
  if (namesAStream(absolute)) return TargetCheck::kRefused;
  if (links == LinkPolicy::kFollow) absolute = followLinks(absolute);
  const std::size_t separator = absolute.find_last_of(L"\\/");
  if (separator == std::wstring::npos || separator + 1 == absolute.size() ||
      namesAStream(absolute)) {
    return TargetCheck::kRefused;
  }
  target.fullPath = extended(absolute);

  const DWORD attributes = GetFileAttributesW(target.fullPath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? TargetCheck::kUsable : TargetCheck::kRefused;
  }
  target.exists = true;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && links == LinkPolicy::kReplace) {
    target.isLink = true;
    // The link itself, so that a failed run removes it only while it is
    // still the one found here.
    HANDLE link = CreateFileW(target.fullPath.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
    if (link != INVALID_HANDLE_VALUE) {
      target.id = idOf(link);
      CloseHandle(link);
    }
    return (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? TargetCheck::kRefused
                                                        : TargetCheck::kUsable;
  }
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    return TargetCheck::kRefused;
  }
  HANDLE file = CreateFileW(target.fullPath.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return TargetCheck::kRefused;
  const bool disk = GetFileType(file) == FILE_TYPE_DISK;
  target.id = idOf(file);
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(file, &info)) target.linkCount = info.nNumberOfLinks;
  CloseHandle(file);
  if (!disk) return TargetCheck::kRefused;
  target.attributes = attributes;
  // The name as the folder stores it, so that "-w X.MOT" over x.mot keeps
  // the spelling x.mot however the file ends up in its place.
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(target.fullPath.c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
    const std::wstring stored = found.cFileName;
    const std::size_t nameStart = target.fullPath.find_last_of(L"\\/") + 1;
    if (CompareStringOrdinal(stored.c_str(), static_cast<int>(stored.size()),
                             target.fullPath.c_str() + nameStart,
                             static_cast<int>(target.fullPath.size() - nameStart),
                             TRUE) == CSTR_EQUAL) {
      target.fullPath.replace(nameStart, std::wstring::npos, stored);
    }
  }
  return TargetCheck::kUsable;
}

void releaseTarget(Target&) {}

}  // namespace tolvak::platform
