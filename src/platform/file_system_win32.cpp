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
// however it ends. The mark is cleared just before the file takes the
// target's place: through ReplaceFileW when there is a file to replace
// (it keeps that file's permissions, streams, attributes, creation time and
// the stored spelling of its name), otherwise by renaming the open file.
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

#include <climits>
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

FileId idOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return {};
  return FileId{info.dwVolumeSerialNumber,
                (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, true};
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
// Clean-up on console interrupts, for a new file that could not be marked
// for deletion.
//
// The console control handler runs on a thread of its own. Pending files
// are listed in a small table guarded by a lock that the handler takes
// too; it deletes each listed file and returns FALSE, so that the next
// handler (by default: the one that ends the process) acts as it would
// have. The new file is open with FILE_SHARE_DELETE, so deleting it works
// while this process still writes to it.

constexpr int kSlotCount = 4;
SRWLOCK cleanupLock = SRWLOCK_INIT;
const wchar_t* cleanupPaths[kSlotCount] = {};
int armedSlots = 0;

BOOL WINAPI removePendingOnInterrupt(DWORD) {
  AcquireSRWLockExclusive(&cleanupLock);
  for (const wchar_t*& path : cleanupPaths) {
    if (path != nullptr) {
      DeleteFileW(path);
      path = nullptr;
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

void disarmCleanup(int& index) {
  if (index < 0) return;
  AcquireSRWLockExclusive(&cleanupLock);
  cleanupPaths[index] = nullptr;
  if (--armedSlots == 0) SetConsoleCtrlHandler(removePendingOnInterrupt, FALSE);
  ReleaseSRWLockExclusive(&cleanupLock);
  index = -1;
}

std::wstring freshName(const std::wstring& targetName) {
  static std::uint64_t counter = 0;
  LARGE_INTEGER ticks{};
  QueryPerformanceCounter(&ticks);
  return newFileName(
      targetName, GetCurrentProcessId(), static_cast<std::uint64_t>(ticks.QuadPart) * 1000000007u +
                                 GetTickCount64() + (++counter << 40) +
                                 reinterpret_cast<std::uintptr_t>(&counter));
}

bool markForDeletion(HANDLE file, bool mark) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = mark ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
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

// Retries a replacement of `target`. Replacing a file that another program
// holds is refused as a sharing violation or as access denied.
template <class Attempt>
bool withRetries(const std::wstring& target, Attempt attempt) {
  return retrying(attempt, [&target](DWORD error) {
    if (error != ERROR_ACCESS_DENIED) return heldByAnother(error);
    // Also the answer when the target has become a folder or read-only;
    // waiting would not change that.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    return attributes == INVALID_FILE_ATTRIBUTES ||
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
  });
}

// Renames the open file to `target`, replacing what is there.
bool renameOpenFile(HANDLE file, const std::wstring& target) {
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
  if (bytes > ULONG_MAX) return false;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[bytes]());
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.get());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), target.size() * sizeof(wchar_t));
  return SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(bytes)) != 0;
}

// Attributes a replacement takes over from the file it replaces when it
// has to be moved rather than put in place by ReplaceFileW. Read-only
// targets are refused, and a new file is marked for archiving anyway.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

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

bool removeFile(const NativeString& path) {
  const std::wstring wide = nativePath(path);
  return !wide.empty() && whileHeld([&] { return DeleteFileW(wide.c_str()) != 0; });
}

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
  // handle only when it is the file that was read: a handle holds on to
  // its file, so a file saved under the name meanwhile (renaming over a
  // file open for reading is allowed, as it is opened with delete sharing)
  // is never the one deleted. The read handle itself is not opened with the
  // right to delete, which would keep others from opening the file while
  // it is read.
  const std::wstring wide = nativePath(path);
  if (wide.empty()) return Removal::kFailed;
  HANDLE file = INVALID_HANDLE_VALUE;
  whileHeld([&] {
    file = CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file != INVALID_HANDLE_VALUE;
  });
  if (file == INVALID_HANDLE_VALUE) return Removal::kFailed;
  Removal result = Removal::kReplaced;
  if (sameFile(idOf(file), id)) {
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
  if (links == LinkPolicy::kFollow) absolute = followLinks(absolute);
  const std::size_t separator = absolute.find_last_of(L"\\/");
  if (separator == std::wstring::npos || separator + 1 == absolute.size()) {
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
  // A new file is marked for deletion until just before ReplaceFileW (or
  // the rename) puts it in place; a kill between the two leaves it.
  const std::size_t nameStart = target.fullPath.find_last_of(L"\\/");
  if (nameStart == std::wstring::npos) return;
  const std::wstring folder = target.fullPath.substr(0, nameStart + 1);
  const std::wstring targetName = target.fullPath.substr(nameStart + 1);
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((folder + L"*.new").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  const DWORD self = GetCurrentProcessId();
  do {
    unsigned long maker = 0;
    if (!isNewFileNameFor(found.cFileName, targetName, maker) || maker == self ||
        (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      continue;
    }
    // No such process: OpenProcess answers ERROR_INVALID_PARAMETER. Any
    // other answer (access denied included) means it may still run.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, maker);
    if (process != nullptr) {
      CloseHandle(process);
      continue;
    }
    if (GetLastError() != ERROR_INVALID_PARAMETER) continue;
    DeleteFileW(extended(folder + found.cFileName).c_str());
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
    handle = CreateFileW(file.name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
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
  file.handle = handleValue(handle);
  // Marked for deletion, the file goes away with its last handle: also when
  // the process is killed or interrupted. Where the system refuses the mark,
  // a console interrupt handler deletes the file instead (a kill then
  // leaves it, as it cannot be caught).
  if (!markForDeletion(handle, true)) {
    file.cleanupSlot = armCleanup(file.name.c_str());
    if (file.cleanupSlot < 0) {
      CloseHandle(handle);
      DeleteFileW(file.name.c_str());
      file = NewFile{};
      return Creation::kFailed;
    }
  }
  return Creation::kCreated;
}

bool takeOverProperties(const Target& target, NewFile& file) {
  const DWORD kept = target.exists && !target.isLink ? (target.attributes & kKeptAttributes) : 0;
  if (kept != 0) {
    // Hidden and system files stay so, should the file have to be moved
    // into place. Losing such a mark loses no data, so a file system that
    // cannot set it does not stop the conversion.
    FILE_BASIC_INFO info{};
    info.FileAttributes = kept | FILE_ATTRIBUTE_ARCHIVE;
    SetFileInformationByHandle(handleOf(file.handle), FileBasicInfo, &info, sizeof info);
  }
  return true;
}

bool flushToDisk(NewFile& file) { return FlushFileBuffers(handleOf(file.handle)) != 0; }

Publication publishNewFile(const Target& target, NewFile& file, bool durable, bool) {
  HANDLE handle = handleOf(file.handle);
  // From here until the file is in place, a kill leaves it under its new
  // name; removeLeftovers in a later run for the same target removes it.
  if (file.cleanupSlot < 0 && !markForDeletion(handle, false)) {
    discardNewFile(target, file);
    return Publication::kFailed;
  }
  bool ok = false;
  if (target.exists && !target.isLink) {
    // ReplaceFileW opens the new file itself, so it is closed first. Where
    // ReplaceFileW cannot work (file systems without its support, such as
    // some network shares, answer that they do not support it), the file
    // is moved over the target instead, keeping only the attributes that
    // takeOverProperties set.
    file.handle = kNoFile;
    ok = CloseHandle(handle) != 0;
    ok = ok && withRetries(target.fullPath, [&] {
           if (ReplaceFileW(target.fullPath.c_str(), file.name.c_str(), nullptr,
                            REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
                            nullptr, nullptr)) {
             return true;
           }
           const DWORD error = GetLastError();
           if (error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_PARAMETER &&
               error != ERROR_INVALID_FUNCTION) {
             SetLastError(error);
             return false;
           }
           const DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
           return MoveFileExW(file.name.c_str(), target.fullPath.c_str(), flags) != 0;
         });
  } else {
    // Nothing to keep: the open file is renamed into place, so that it never
    // stands under its new name unprotected. A rename refused by handle is
    // done by name once the file is closed.
    ok = withRetries(target.fullPath, [&] { return renameOpenFile(handle, target.fullPath); });
    file.handle = kNoFile;
    const bool closed = CloseHandle(handle) != 0;
    if (ok) {
      ok = closed;
    } else {
      const DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
      ok = closed && withRetries(target.fullPath, [&] {
             return MoveFileExW(file.name.c_str(), target.fullPath.c_str(), flags) != 0;
           });
    }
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
  if (!file.name.empty()) DeleteFileW(file.name.c_str());
  file.name.clear();
  disarmCleanup(file.cleanupSlot);
}

FileHandle openInPlace(const Target& target) {
  if (!target.exists || target.isLink) return kNoFile;
  // OPEN_EXISTING and an explicit truncation rather than CREATE_ALWAYS,
  // which would reset the file's attributes and fail on hidden files.
  HANDLE file = INVALID_HANDLE_VALUE;
  whileHeld([&] {
    file = CreateFileW(target.fullPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file != INVALID_HANDLE_VALUE;
  });
  if (file == INVALID_HANDLE_VALUE) return kNoFile;
  if (GetFileType(file) != FILE_TYPE_DISK || !sameFile(idOf(file), target.id) ||
      !SetEndOfFile(file)) {
    CloseHandle(file);
    return kNoFile;
  }
  return handleValue(file);
}

}  // namespace tolvak::platform
