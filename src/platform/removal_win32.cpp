// Deleting on Windows only what is still the file meant: the dump read,
// the target found, the leftovers nobody holds.
#include "platform/file_system_win32.h"

#include "platform/new_file_name.h"

namespace tolvak::platform::win32 {

bool markForDeletion(HANDLE file, bool mark) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = mark ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

}  // namespace tolvak::platform::win32

namespace tolvak::platform {

using namespace win32;

Removal removeIfUnchanged(FileHandle, const NativeString& path, const FileId& id) {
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

Removal removeIfUnchanged(const Target& target) {
  if (!target.exists) return Removal::kFailed;
  // As for the file read: only what was found there, unchanged since, and
  // nobody may save over it in place between the check and the deletion.
  HANDLE file = CreateFileW(target.fullPath.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Removal::kFailed;
  Removal result = Removal::kReplaced;
  if (unchangedSince(target.id, idOf(file))) {
    result = markForDeletion(file, true) ? Removal::kRemoved : Removal::kFailed;
  }
  CloseHandle(file);
  return result;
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

}  // namespace tolvak::platform
