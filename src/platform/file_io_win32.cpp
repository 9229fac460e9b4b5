// Open files on Windows: identities, positioned reads and writes, resizing,
// closing. Virus scanners, indexers and the calling program itself may hold
// a file for a moment without sharing it; opening the input is retried
// while the system answers that the file is in use.
#include "platform/file_system_win32.h"

#include <climits>

namespace tolvak::platform::win32 {

// The file's identity, with its size and the time of its last change (of
// its data or its attributes) as the handle sees them now.
FileId idOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return {};
  FileId id;
  id.volume = info.dwVolumeSerialNumber;
  id.index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  id.known = true;
  id.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  FILE_BASIC_INFO times{};
  if (GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof times)) {
    id.changeTime = static_cast<std::uint64_t>(times.ChangeTime.QuadPart);
  }
  return id;
}

}  // namespace tolvak::platform::win32

namespace tolvak::platform {

using namespace win32;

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

// Windows keeps no such watch: a program that holds the file open for
// writing makes its deletion fail instead (removal_win32.cpp).
bool writtenByAnother(FileHandle) { return false; }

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

bool lastWrite(FileHandle file, std::uint64_t& size, std::uint64_t& writeTime) {
  LARGE_INTEGER length{};
  FILE_BASIC_INFO times{};
  if (!GetFileSizeEx(handleOf(file), &length) ||
      !GetFileInformationByHandleEx(handleOf(file), FileBasicInfo, &times, sizeof times)) {
    return false;
  }
  size = static_cast<std::uint64_t>(length.QuadPart);
  writeTime = static_cast<std::uint64_t>(times.LastWriteTime.QuadPart);
  return true;
}

bool resizeFile(FileHandle file, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(LLONG_MAX)) return false;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(handleOf(file), FileEndOfFileInfo, &end, sizeof end) != 0;
}

}  // namespace tolvak::platform
