// New versions of a file on Windows: created beside the target, held,
// published over it in one step, or discarded; and the staging file.
//
// A new version of a file is marked for deletion while it is written, so
// that the system removes it when the process ends before publishing it,
// however it ends. Before it takes the target's place it is given what
// describes the file it replaces (attributes_win32.cpp); the stored
// spelling of the name is kept by renaming to that spelling. Then the mark
// is cleared and the open file renamed over the target in one step.
// Replacing the target is retried for about a second while another
// program holds it.
//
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
#include "platform/file_system_win32.h"

#include "platform/new_file_name.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>

namespace tolvak::platform {
namespace {

using namespace win32;

// Written through, marked for deletion, and held.
constexpr DWORD kMarkedAccess = GENERIC_READ | GENERIC_WRITE | DELETE;

constexpr DWORD kMarkedSharing = FILE_SHARE_READ;

// Written through where the mark is refused, and the holder beside it.
constexpr DWORD kUnmarkedAccess = GENERIC_READ | GENERIC_WRITE;

constexpr DWORD kUnmarkedSharing = FILE_SHARE_READ | FILE_SHARE_DELETE;

constexpr DWORD kHolderAccess = FILE_READ_DATA | FILE_READ_ATTRIBUTES;

constexpr DWORD kHolderSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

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

// Whether the file at `path` may be opened for deletion now (nobody holds
// it without sharing deletion).
bool openableForDeletion(const std::wstring& path) {
  HANDLE probe = CreateFileW(path.c_str(), DELETE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return false;
  CloseHandle(probe);
  return true;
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

}  // namespace
}  // namespace tolvak::platform

namespace tolvak::platform {

using namespace win32;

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
      if (MoveFileExW(file.name.c_str(), target.fullPath.c_str(), moveFlags)) return true;
      const DWORD error = GetLastError();
      // Without the POSIX rename (older Windows, Wine, file systems without
      // it) a target that another program has open, sharing deletion, can
      // be replaced only by moving it aside first: ReplaceFileW, whose
      // moment without a file at the name is the price of not failing.
      // Wine's leaves an empty "rf*.tmp" beside a target it cannot open for
      // deletion, so that is asked first.
      if (error != ERROR_ACCESS_DENIED || !target.exists || target.isLink ||
          !openableForDeletion(target.fullPath)) {
        SetLastError(error);
        return false;
      }
      return ReplaceFileW(target.fullPath.c_str(), file.name.c_str(), nullptr,
                          REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                          nullptr) != 0;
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
