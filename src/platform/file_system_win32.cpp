// File system calls on Windows, through the wide Win32 API.
//
// Paths arrive as UTF-16, as the command line gave them. A path too long
// for the classic 260-character limit is made absolute and given the
// "\\?\" prefix, which lifts the limit. "\\.\C:\..." goes through the
// same normalisation as any other path ("." and ".." resolved, "/" taken
// for "\") and is then taken like "\\?\C:\...".
//
// Virus scanners, indexers and the calling program itself may hold a file
// for a moment without sharing it; opening the input, deleting the dump,
// writing in place and replacing the target are retried for about a second
// while the system answers that the file is in use.
//
// A new version of a file is marked for deletion while it is written, so
// that the system removes it when the process ends before publishing it,
// however it ends. Before it takes the target's place it is given what
// describes the file it replaces (its access list, its owner where that
// may be set, its hidden and system attributes, its creation time; the
// stored spelling of the name is kept by renaming to that spelling). The
// old file's alternate data streams are not handed on: the new version
// holds only the data written. Then the mark is cleared and the open file
// renamed over the target in one step.
//
// For as long as the new file has a name of its own, it is held through a
// handle that shares no deletion, so that another run's clean-up of
// leftovers (removeLeftovers) cannot delete it; see "Holding a new file".
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include "platform/file_system.h"
#include "platform/new_file_name.h"

#include <windows.h>

#include <aclapi.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>

namespace tolvak::platform {
namespace {

static_assert(sizeof(HANDLE) <= sizeof(FileHandle), "a handle must fit a FileHandle");

HANDLE handleOf(FileHandle handle) { return reinterpret_cast<HANDLE>(handle); }
FileHandle handleValue(HANDLE handle) { return reinterpret_cast<FileHandle>(handle); }

// ---------------------------------------------------------------------------
// Paths.

// Above this length a path goes in the extended form. A little below
// MAX_PATH, because a folder's path must leave room for a file name in it.
constexpr std::size_t kClassicPathLimit = 240;

bool startsWith(const std::wstring& text, const wchar_t* head) {
  return text.rfind(head, 0) == 0;
}

bool isDrive(wchar_t letter, wchar_t colon) {
  return ((letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z')) && colon == L':';
}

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

bool isExtended(const std::wstring& path) { return startsWith(path, L"\\\\?\\"); }
bool isDevice(const std::wstring& path) { return startsWith(path, L"\\\\.\\"); }

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// What Win32 takes for a device path: two separators, "." or "?", and a
// third separator, with either slash anywhere ("\\.\", "//./", "//?/"),
// except "\\?\" itself, which Win32 passes on without normalising it.
bool isDeviceForm(const std::wstring& path) {
  return path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) &&
         (path[2] == L'.' || path[2] == L'?') && isSeparator(path[3]) && !isExtended(path);
}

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

// The file's identity, with its size and the time of its last change (of
// its data or its attributes) as the handle sees them now.
FileId idOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return {};
  FileId id{info.dwVolumeSerialNumber,
            (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, true};
  id.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  FILE_BASIC_INFO times{};
  if (GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof times)) {
    id.changeTime = static_cast<std::uint64_t>(times.ChangeTime.QuadPart);
  }
  return id;
}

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

// ---------------------------------------------------------------------------
// Holding a new file.
//
// A new file has a name of its own in the target's folder until it takes
// the target's place. A run killed in that time leaves it behind, and the
// next run for the same target removes what nobody holds any more
// (removeLeftovers). Process ids say nothing here: Windows hands them out
// again at once. A run holds its new file through a handle that shares no
// deletion instead: a deletion by name then fails with a sharing violation
// for as long as the run lives, and the system closes the handle when the
// run ends, however it ends.
//
// Where the file can be marked for deletion (any local file system), the
// handle it is written through is that handle: it has the right to delete
// (to set and clear the mark, and to rename the open file) and shares
// reading only.
//
// Where the system refuses the mark, a console interrupt handler deletes
// the file by name instead (a kill then leaves it, for a later run to
// remove). That deletion needs every handle on the file to share deletion,
// so the file is written through a handle that does, without the right to
// delete, and held by a second one that reads nothing, shares no deletion,
// and belongs to the interrupt clean-up table, so that the handler can
// close it before it deletes the file.
//
// A handle with the right to delete can only be open beside handles that
// share deletion, and a call that moves the file by its name (MoveFileExW)
// opens it with that right, so neither arrangement can keep its handles
// across such a call: they are closed just before it, and
// opened again at once should it fail.

// Written through, marked for deletion, and held.
constexpr DWORD kMarkedAccess = GENERIC_READ | GENERIC_WRITE | DELETE;
constexpr DWORD kMarkedSharing = FILE_SHARE_READ;
// What it is created with besides: the rights to give it the access list
// and the owner of the file it replaces. (A file's creator gets the rights
// it asks for, whatever access list the file ends up with.)
constexpr DWORD kSecurityAccess = READ_CONTROL | WRITE_DAC | WRITE_OWNER;
// Written through where the mark is refused, and the holder beside it.
constexpr DWORD kUnmarkedAccess = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kUnmarkedSharing = FILE_SHARE_READ | FILE_SHARE_DELETE;
constexpr DWORD kHolderAccess = FILE_READ_DATA | FILE_READ_ATTRIBUTES;
constexpr DWORD kHolderSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

// ---------------------------------------------------------------------------
// Clean-up on console interrupts, for a new file that could not be marked
// for deletion.
//
// The console control handler runs on a thread of its own. Pending files
// are listed in a small table guarded by a lock that the handler takes
// too; it closes each listed file's holder, deletes the file and returns
// FALSE, so that the next handler (by default: the one that ends the
// process) acts as it would have. The file's other handle shares deletion,
// so deleting it works while this process still writes to it.

constexpr int kSlotCount = 4;
SRWLOCK cleanupLock = SRWLOCK_INIT;
const wchar_t* cleanupPaths[kSlotCount] = {};
HANDLE cleanupHolders[kSlotCount] = {};
int armedSlots = 0;

// With the lock taken.
void closeHolderLocked(int index) {
  if (cleanupHolders[index] != nullptr) {
    CloseHandle(cleanupHolders[index]);
    cleanupHolders[index] = nullptr;
  }
}

BOOL WINAPI removePendingOnInterrupt(DWORD) {
  AcquireSRWLockExclusive(&cleanupLock);
  for (int i = 0; i < kSlotCount; ++i) {
    closeHolderLocked(i);
    if (cleanupPaths[i] != nullptr) {
      DeleteFileW(cleanupPaths[i]);
      cleanupPaths[i] = nullptr;
    }
  }
  ReleaseSRWLockExclusive(&cleanupLock);
  return FALSE;
}

// Returns the slot index, or -1 when every slot is taken. `path` must stay
// valid until the slot is disarmed.
int armCleanup(const wchar_t* path) {
  AcquireSRWLockExclusive(&cleanupLock);
  int index = -1;
  for (int i = 0; i < kSlotCount && index < 0; ++i) {
    if (cleanupPaths[i] == nullptr) index = i;
  }
  if (index >= 0) {
    if (armedSlots++ == 0) SetConsoleCtrlHandler(removePendingOnInterrupt, TRUE);
    cleanupPaths[index] = path;
  }
  ReleaseSRWLockExclusive(&cleanupLock);
  return index;
}

// Gives the slot the holder of its file, which the slot then owns.
void setHolder(int index, HANDLE holder) {
  AcquireSRWLockExclusive(&cleanupLock);
  closeHolderLocked(index);
  cleanupHolders[index] = holder;
  ReleaseSRWLockExclusive(&cleanupLock);
}

void closeHolder(int index) {
  if (index < 0) return;
  AcquireSRWLockExclusive(&cleanupLock);
  closeHolderLocked(index);
  ReleaseSRWLockExclusive(&cleanupLock);
}

void disarmCleanup(int& index) {
  if (index < 0) return;
  AcquireSRWLockExclusive(&cleanupLock);
  closeHolderLocked(index);
  cleanupPaths[index] = nullptr;
  if (--armedSlots == 0) SetConsoleCtrlHandler(removePendingOnInterrupt, FALSE);
  ReleaseSRWLockExclusive(&cleanupLock);
  index = -1;
}

// A seed that differs between calls and between processes.
std::uint64_t freshSeed() {
  static std::uint64_t counter = 0;
  LARGE_INTEGER ticks{};
  QueryPerformanceCounter(&ticks);
  return static_cast<std::uint64_t>(ticks.QuadPart) * 1000000007u + GetTickCount64() +
         (++counter << 40) + reinterpret_cast<std::uintptr_t>(&counter);
}

std::wstring freshName(const std::wstring& targetName) {
  return newFileName(targetName, GetCurrentProcessId(), freshSeed());
}

bool markForDeletion(HANDLE file, bool mark) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = mark ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Opens the named new file again; INVALID_HANDLE_VALUE when it is gone or
// the name leads to another file.
HANDLE reopenNewFile(const std::wstring& name, DWORD access, DWORD sharing, const FileId& id) {
  HANDLE file = CreateFileW(name.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE && !sameFile(idOf(file), id)) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

// Holds the named new file (identified by `id`, with no handle of this run
// open on it) as createNewFile leaves it: marked for deletion, or, where
// the mark is refused (`file.cleanupSlot` set), through the holder and the
// handle that shares deletion. False when it cannot be opened.
bool holdNewFile(NewFile& file, const FileId& id) {
  if (file.cleanupSlot < 0) {
    HANDLE handle = reopenNewFile(file.name, kMarkedAccess, kMarkedSharing, id);
    if (handle == INVALID_HANDLE_VALUE) return false;
    // Held even unmarked: discardNewFile then deletes it by name.
    markForDeletion(handle, true);
    file.handle = handleValue(handle);
    return true;
  }
  HANDLE holder = reopenNewFile(file.name, kHolderAccess, kHolderSharing, id);
  if (holder == INVALID_HANDLE_VALUE) return false;
  HANDLE handle = reopenNewFile(file.name, kUnmarkedAccess, kUnmarkedSharing, id);
  if (handle == INVALID_HANDLE_VALUE) {
    CloseHandle(holder);
    return false;
  }
  setHolder(file.cleanupSlot, holder);
  file.handle = handleValue(handle);
  return true;
}

// Closes every handle of this run on the new file, its mark for deletion
// cleared first, so that a call can open the file by its name to move it.
// False when the mark cannot be cleared (the file is gone then) or the
// close reports a failure.
bool letGoOfNewFile(NewFile& file) {
  bool ok = true;
  if (file.handle != kNoFile) {
    HANDLE handle = handleOf(file.handle);
    file.handle = kNoFile;
    if (file.cleanupSlot < 0) ok = markForDeletion(handle, false);
    ok = CloseHandle(handle) != 0 && ok;
  }
  closeHolder(file.cleanupSlot);
  return ok;
}

// Virus scanners and indexers briefly open files without sharing them; a
// few retries ride that out. `attempt()` returns true on success, and
// `passing(error)` tells a failure that waiting may cure. At most about a
// second in all; the last error stays for the caller.
constexpr int kRetryRounds = 20;
constexpr DWORD kRetryPauseMs = 50;

template <class Attempt, class Passing>
bool retrying(Attempt attempt, Passing passing) {
  for (int round = 0;; ++round) {
    if (attempt()) return true;
    const DWORD error = GetLastError();
    if (round >= kRetryRounds || !passing(error)) {
      SetLastError(error);
      return false;
    }
    Sleep(kRetryPauseMs);
  }
}

bool heldByAnother(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Retries while another program holds the file.
template <class Attempt>
bool whileHeld(Attempt attempt) {
  return retrying(attempt, heldByAnother);
}

// Whether a replacement of `target` that failed with `error` may work
// once another program lets go of it. Replacing a file that another
// program holds is refused as a sharing violation or as access denied.
bool replacementMayPass(const std::wstring& target, DWORD error) {
  if (error != ERROR_ACCESS_DENIED) return heldByAnother(error);
  // Also the answer when the target has become a folder or read-only;
  // waiting would not change that.
  const DWORD attributes = GetFileAttributesW(target.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES ||
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

// Whether a call failed because this system or file system does not know
// the form of it that was asked for (an older Windows, FAT, some network
// shares), so that an older form may still work.
bool unsupported(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Renames the open file to `target`, replacing what is there in one step:
// the name leads to the old file until it leads to the new one. The POSIX
// form (Windows 10 1607 and later, NTFS) replaces a target that others
// have open with delete sharing; where it is unknown the classic form,
// which refuses a target anyone has open, is tried.
bool renameOpenFile(HANDLE file, const std::wstring& target) {
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
  if (bytes > ULONG_MAX) return false;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[bytes]());
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.get());
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), target.size() * sizeof(wchar_t));
  // The flags share their place with the classic form's ReplaceIfExists;
  // older headers name only the latter.
  static_assert(offsetof(FILE_RENAME_INFO, RootDirectory) >= sizeof(DWORD),
                "the rename flags must fit before the folder handle");
  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS,
  // which headers for older targets leave out.
  const DWORD flags = 0x1 | 0x2;
  std::memcpy(buffer.get(), &flags, sizeof flags);
  // FileRenameInfoEx, likewise left out by headers for older targets.
  const auto renameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  if (SetFileInformationByHandle(file, renameInfoEx, info, static_cast<DWORD>(bytes))) {
    return true;
  }
  const DWORD error = GetLastError();
  if (!unsupported(error)) {
    SetLastError(error);
    return false;
  }
  std::memset(buffer.get(), 0, offsetof(FILE_RENAME_INFO, RootDirectory));
  info->ReplaceIfExists = TRUE;
  return SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(bytes)) != 0;
}

// Puts the new file (identified by `id`) at the target's name with `move`,
// a call that opens the file by its name itself, retrying while another
// program holds the target. The run's handles are closed just before the
// move, and the file is held and marked again as soon as it fails, for the
// pause before the next attempt. So the file is without a protecting
// handle only from the close until the call has done with it: a clean-up
// of leftovers by another run for the same target that deletes it just
// then makes this publication fail, and the target stays as it was; a kill
// just then leaves the file under its name for the next run to remove.
template <class Move>
bool moveIntoPlace(const Target& target, NewFile& file, const FileId& id, Move move) {
  bool lost = false;
  return retrying(
      [&] {
        if (!letGoOfNewFile(file)) {
          lost = true;
          return false;
        }
        if (move()) return true;
        const DWORD error = GetLastError();
        holdNewFile(file, id);
        SetLastError(error);
        return false;
      },
      [&](DWORD error) { return !lost && replacementMayPass(target.fullPath, error); });
}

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

// ---------------------------------------------------------------------------

FileHandle openForReading(const NativeString& path, std::uint64_t& size, FileId& id) {
  const std::wstring wide = nativePath(path);
  if (wide.empty()) return kNoFile;
  HANDLE file = INVALID_HANDLE_VALUE;
  whileHeld([&] {
    file = CreateFileW(wide.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file != INVALID_HANDLE_VALUE;
  });
  if (file == INVALID_HANDLE_VALUE) return kNoFile;
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER length{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !GetFileSizeEx(file, &length)) {
    CloseHandle(file);
    return kNoFile;
  }
  size = static_cast<std::uint64_t>(length.QuadPart);
  id = idOf(file);
  return handleValue(file);
}

std::int64_t readSomeAt(FileHandle file, std::uint64_t offset, void* into, std::size_t count) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(handleOf(file), into, static_cast<DWORD>(count), &got, &where)) {
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return got;
}

std::int64_t writeSomeAt(FileHandle file, std::uint64_t offset, const void* from,
                         std::size_t count) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  if (!WriteFile(handleOf(file), from, static_cast<DWORD>(count), &written, &where)) return -1;
  return written;
}

void startWriteback(FileHandle, std::uint64_t, std::uint64_t) {}

bool closeFile(FileHandle file) { return CloseHandle(handleOf(file)) != 0; }

bool nameIsTaken(const NativeString& path) {
  const std::wstring wide = nativePath(path);
  if (wide.empty()) return false;
  if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
         error != ERROR_INVALID_NAME && error != ERROR_FILENAME_EXCED_RANGE;
}

Removal removeReadFile(FileHandle, const NativeString& path, const FileId& id) {
  // The name is opened for deletion and the file deleted through that
  // handle only when it is the file that was read, with the size and change
  // time it had when it was opened: a handle holds on to its file, so a
  // file saved under the name meanwhile (renaming over a file open for
  // reading is allowed, as it is opened with delete sharing) is never the
  // one deleted, and the handle shares no writing, so that nobody can save
  // over the file in place between the check and the deletion (a program
  // that has it open for writing already makes the deletion fail). The read
  // handle itself is not opened with the right to delete, which would keep
  // others from opening the file while it is read.
  const std::wstring wide = nativePath(path);
  if (wide.empty()) return Removal::kFailed;
  HANDLE file = INVALID_HANDLE_VALUE;
  whileHeld([&] {
    file = CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    return file != INVALID_HANDLE_VALUE;
  });
  if (file == INVALID_HANDLE_VALUE) return Removal::kFailed;
  Removal result = Removal::kReplaced;
  if (unchangedSince(id, idOf(file))) {
    result = markForDeletion(file, true) ? Removal::kRemoved : Removal::kFailed;
  }
  CloseHandle(file);
  return result;
}

// ---------------------------------------------------------------------------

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

void removeTargetIfUnchanged(const Target& target) {
  if (!target.exists) return;
  HANDLE file = CreateFileW(target.fullPath.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  if (sameFile(idOf(file), target.id)) markForDeletion(file, true);
  CloseHandle(file);
}

void removeLeftovers(const Target& target) {
  // A run holds its new file through a handle that shares no deletion for
  // as long as the file has its own name, so deleting it fails with a
  // sharing violation while that run lives; the system closes the handle
  // when the run ends, however it ends. A file nobody holds is a leftover,
  // whatever process id its name carries (this process's own included:
  // ids come round again).
  const std::size_t nameStart = target.fullPath.find_last_of(L"\\/");
  if (nameStart == std::wstring::npos) return;
  const std::wstring folder = target.fullPath.substr(0, nameStart + 1);
  const std::wstring targetName = target.fullPath.substr(nameStart + 1);
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((folder + L"*.new").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    unsigned long maker = 0;
    if (isNewFileNameFor(found.cFileName, targetName, maker) &&
        (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      DeleteFileW(extended(folder + found.cFileName).c_str());
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

Creation createNewFile(const Target& target, NewFile& file) {
  file = NewFile{};
  const std::size_t nameStart = target.fullPath.find_last_of(L"\\/");
  const std::wstring folder = target.fullPath.substr(0, nameStart);
  const std::wstring targetName = target.fullPath.substr(nameStart + 1);
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    file.name = extended(folder + L"\\" + freshName(targetName));
    handle = CreateFileW(file.name.c_str(), kMarkedAccess | kSecurityAccess, kMarkedSharing, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
  }
  if (handle == INVALID_HANDLE_VALUE) {
    file.name.clear();
    return error == ERROR_ACCESS_DENIED ? Creation::kNotPermitted : Creation::kFailed;
  }
  // Marked for deletion, the file goes away with its last handle: also when
  // the process is killed or interrupted. Held by that handle, which shares
  // no deletion, it is safe from other runs' clean-up of leftovers.
  if (markForDeletion(handle, true)) {
    file.handle = handleValue(handle);
    return Creation::kCreated;
  }
  // The system refuses the mark: a console interrupt handler deletes the
  // file instead, which takes another arrangement of handles (see
  // "Holding a new file"). Until it is in place the file is empty and
  // without a handle for a moment; should another run's clean-up delete it
  // just then, this creation fails.
  const FileId id = idOf(handle);
  CloseHandle(handle);
  file.cleanupSlot = armCleanup(file.name.c_str());
  if (file.cleanupSlot < 0 || !id.known || !holdNewFile(file, id)) {
    discardNewFile(target, file);
    file = NewFile{};
    return Creation::kFailed;
  }
  return Creation::kCreated;
}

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

bool flushToDisk(NewFile& file) { return FlushFileBuffers(handleOf(file.handle)) != 0; }

Publication publishNewFile(const Target& target, NewFile& file, bool durable, bool) {
  const FileId id = idOf(handleOf(file.handle));
  // The open file is renamed over the target in one step: the name leads
  // to the old file until it leads to the new one, and no copy of the old
  // file is left anywhere. (ReplaceFileW would not do: it moves the old
  // file aside under a name of its own, deletes it and only then moves the
  // new one in, so that a reader finds no file in between, and a kill
  // there leaves none.) takeOverProperties has already given the new file
  // what describes the old one.
  //
  // The file stays held until it no longer has a name of its own. Its mark
  // for deletion is cleared for each attempt and set again when one fails;
  // a kill between the two leaves it, whole, under its own name for the
  // next run to remove. A rename refused by handle (or a file that could
  // not be marked, whose handle may not rename it) is done by name.
  bool ok = false;
  bool lost = false;
  if (file.cleanupSlot < 0) {
    HANDLE handle = handleOf(file.handle);
    ok = retrying(
        [&] {
          if (!markForDeletion(handle, false)) {
            lost = true;
            return false;
          }
          if (renameOpenFile(handle, target.fullPath)) return true;
          const DWORD error = GetLastError();
          markForDeletion(handle, true);
          SetLastError(error);
          return false;
        },
        [&](DWORD error) { return !lost && replacementMayPass(target.fullPath, error); });
  }
  if (ok) {
    // In place: the name it had is gone, and with it anything to hold.
    HANDLE handle = handleOf(file.handle);
    file.handle = kNoFile;
    ok = CloseHandle(handle) != 0;
  } else if (!lost) {
    const DWORD moveFlags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
    ok = moveIntoPlace(target, file, id, [&] {
      return MoveFileExW(file.name.c_str(), target.fullPath.c_str(), moveFlags) != 0;
    });
  }
  if (!ok) {
    discardNewFile(target, file);
    return Publication::kFailed;
  }
  disarmCleanup(file.cleanupSlot);
  file.name.clear();
  return Publication::kPublished;
}

void discardNewFile(const Target&, NewFile& file) {
  if (file.handle != kNoFile) {
    // A file still marked for deletion goes away here.
    CloseHandle(handleOf(file.handle));
    file.handle = kNoFile;
  }
  // The holder goes before the deletion by name, which it would refuse.
  closeHolder(file.cleanupSlot);
  if (!file.name.empty()) DeleteFileW(file.name.c_str());
  file.name.clear();
  disarmCleanup(file.cleanupSlot);
}

FileHandle openInPlace(const Target& target) {
  if (!target.exists || target.isLink) return kNoFile;
  // OPEN_EXISTING rather than CREATE_ALWAYS, which would empty the file at
  // once, reset its attributes and fail on hidden files. The caller
  // empties it (resizeFile) once it has the whole new content.
  HANDLE file = INVALID_HANDLE_VALUE;
  whileHeld([&] {
    file = CreateFileW(target.fullPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file != INVALID_HANDLE_VALUE;
  });
  if (file == INVALID_HANDLE_VALUE) return kNoFile;
  if (GetFileType(file) != FILE_TYPE_DISK || !sameFile(idOf(file), target.id)) {
    CloseHandle(file);
    return kNoFile;
  }
  return handleValue(file);
}

bool resizeFile(FileHandle file, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(LLONG_MAX)) return false;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(handleOf(file), FileEndOfFileInfo, &end, sizeof end) != 0;
}

FileHandle createStagingFile() {
  // GetTempPathW answers with the folder and a final backslash, or with
  // the size it needs (its terminating NUL included).
  std::wstring folder(MAX_PATH + 1, L'\0');
  DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
  if (length >= folder.size()) {
    folder.assign(length, L'\0');
    length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
  }
  if (length == 0 || length >= folder.size()) return kNoFile;
  folder.resize(length);
  if (!isSeparator(folder.back())) folder.push_back(L'\\');
  // Deleted on close, so that no name is left once the handle goes, also
  // when the process is killed; shared with nobody, as it holds a copy of
  // what is about to be written elsewhere. The name only has to be new.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::wstring name = folder + L"tolvak-" + std::to_wstring(GetCurrentProcessId()) + L"-";
    appendHex(name, spreadSeed(freshSeed()), 16);
    name += L".tmp";
    HANDLE file = CreateFileW(extended(name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                              nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) return handleValue(file);
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  return kNoFile;
}

}  // namespace tolvak::platform
