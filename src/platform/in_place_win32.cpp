// Writing the existing target in place on Windows, where the folder takes
// no new file.
#include "platform/file_system_win32.h"

#include <climits>

namespace tolvak::platform {

using namespace win32;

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

Reservation reserveSpace(FileHandle file, std::uint64_t size) {
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(handleOf(file), &length)) return Reservation::kFailed;
  // The room of the current length is the file's already; asking for less
  // than that would cut the file.
  if (size <= static_cast<std::uint64_t>(length.QuadPart)) return Reservation::kReserved;
  if (size > static_cast<std::uint64_t>(LLONG_MAX)) return Reservation::kFailed;
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  if (SetFileInformationByHandle(handleOf(file), FileAllocationInfo, &allocation,
                                 sizeof allocation)) {
    return Reservation::kReserved;
  }
  const DWORD error = GetLastError();
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? Reservation::kFailed
                                                                      : Reservation::kUnsupported;
}

}  // namespace tolvak::platform
