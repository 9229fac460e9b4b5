// What describes the file replaced, handed on to its new version on
// Windows: the access list, the owner where this user may set it, the
// hidden and system attributes and the creation time. The old file's
// alternate data streams are not handed on: the new version holds only the
// data written.
#include "platform/file_system_win32.h"

#include <aclapi.h>

namespace tolvak::platform {
namespace {

using namespace win32;

// Attributes a replacement takes over from the file it replaces. Read-only
// targets are refused, and a new file is marked for archiving anyway.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Gives the new file the access list of the old one (`old`, open with
// READ_CONTROL), and its owner where this user may set it. An access list
// that was read but cannot be set fails: the new file must never give
// wider access than the old one. A volume that keeps no access lists (FAT)
// has none to hand on; an owner that cannot be set (another user's file,
// without the privilege to give files away) leaves the new file owned by
// this user, as any file it makes.
bool takeOverSecurity(HANDLE old, const NewFile& file) {
  DWORD volumeFlags = 0;
  if (GetVolumeInformationByHandleW(old, nullptr, 0, nullptr, nullptr, &volumeFlags, nullptr, 0) &&
      (volumeFlags & FILE_PERSISTENT_ACLS) == 0) {
    return true;
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(old, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  // A list that inherits from the folder goes on inheriting: the entries
  // it inherited are made again from the folder, which is the same one.
  const SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0
                                       ? PROTECTED_DACL_SECURITY_INFORMATION
                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
  // The handle is the one the file was created through, with the rights to
  // change its access list and owner; where the file could not be marked
  // for deletion it has a name, and a handle for this is opened by it.
  HANDLE target = handleOf(file.handle);
  HANDLE byName = INVALID_HANDLE_VALUE;
  if (file.cleanupSlot >= 0) {
    byName = CreateFileW(file.name.c_str(), kSecurityAccess,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    target = byName;
  }
  bool ok = target != INVALID_HANDLE_VALUE &&
            SetSecurityInfo(target, SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr) ==
                ERROR_SUCCESS;
  if (ok && owner != nullptr) {
    SetSecurityInfo(target, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr,
                    nullptr);
  }
  if (byName != INVALID_HANDLE_VALUE) CloseHandle(byName);
  LocalFree(descriptor);
  return ok;
}

}  // namespace
}  // namespace tolvak::platform

namespace tolvak::platform {

using namespace win32;

bool takeOverProperties(const Target& target, NewFile& file) {
  if (!target.exists || target.isLink) return true;
  // What describes the old file is read from the file at the name now, if
  // it is still the one found; otherwise only the attributes found then
  // are kept.
  HANDLE old = CreateFileW(target.fullPath.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (old != INVALID_HANDLE_VALUE && !sameFile(idOf(old), target.id)) {
    CloseHandle(old);
    old = INVALID_HANDLE_VALUE;
  }
  FILE_BASIC_INFO oldTimes{};
  const bool timesKnown =
      old != INVALID_HANDLE_VALUE &&
      GetFileInformationByHandleEx(old, FileBasicInfo, &oldTimes, sizeof oldTimes) != 0;
  // Hidden and system files stay so, and the file keeps the time it was
  // first created. Losing either loses no data, so a file system that
  // cannot set them does not stop the conversion. (Zero leaves a time as
  // it is.)
  FILE_BASIC_INFO info{};
  info.FileAttributes = (target.attributes & kKeptAttributes) | FILE_ATTRIBUTE_ARCHIVE;
  if (timesKnown) info.CreationTime = oldTimes.CreationTime;
  SetFileInformationByHandle(handleOf(file.handle), FileBasicInfo, &info, sizeof info);
  const bool ok = old == INVALID_HANDLE_VALUE || takeOverSecurity(old, file);
  if (old != INVALID_HANDLE_VALUE) CloseHandle(old);
  return ok;
}

}  // namespace tolvak::platform
