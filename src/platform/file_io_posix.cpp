// Reading and writing open files: open for reading, positioned reads and
// writes, write-back hints, flushing, resizing and closing.
#include "platform/file_system_posix.h"

#include <climits>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvak::platform {

using posix::fdOf;
using posix::idOf;
using posix::retryInterrupted;

FileHandle openForReading(const NativeString& path, std::uint64_t& size, FileId& id) {
  // O_NONBLOCK keeps a FIFO at the path from stalling the open; only regular
  // files are accepted, and for those the flag changes nothing.
  const int fd = retryInterrupted(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0) return kNoFile;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kNoFile;
  }
  // Reads then wait as usual. Should the flags not be readable, they stay:
  // on a regular file O_NONBLOCK changes nothing anyway.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  size = static_cast<std::uint64_t>(st.st_size);
  id = idOf(st);
  posix::watchForWriters(fd);
  return fd;
}

bool writtenByAnother(FileHandle file) { return posix::writerCameTo(fdOf(file)); }

bool lastWrite(FileHandle file, std::uint64_t& size, std::uint64_t& writeTime) {
  struct stat st {};
  if (::fstat(fdOf(file), &st) != 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  writeTime = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
              static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return true;
}

std::int64_t readSomeAt(FileHandle file, std::uint64_t offset, void* into, std::size_t count) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return -1;
  return retryInterrupted(
      [&] { return ::pread(fdOf(file), into, count, static_cast<off_t>(offset)); });
}

std::int64_t writeSomeAt(FileHandle file, std::uint64_t offset, const void* from,
                         std::size_t count) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return -1;
  return retryInterrupted(
      [&] { return ::pwrite(fdOf(file), from, count, static_cast<off_t>(offset)); });
}

void startWriteback(FileHandle file, std::uint64_t offset, std::uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  ::sync_file_range(fdOf(file), static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
  (void)offset;
  (void)length;
#endif
}

bool closeFile(FileHandle file) {
  posix::stopWatching(fdOf(file));
  return ::close(fdOf(file)) == 0;
}

bool flushToDisk(NewFile& file) { return ::fsync(fdOf(file.handle)) == 0; }

bool resizeFile(FileHandle file, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return retryInterrupted([&] { return ::ftruncate(fdOf(file), static_cast<off_t>(size)); }) == 0;
}

}  // namespace tolvak::platform
