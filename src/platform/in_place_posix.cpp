// Writing the existing target in place, for where the folder takes no new
// file (or will not let one replace the target) but the file itself may be
// written.
#include "platform/file_system_posix.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#ifdef __linux__
#include <linux/falloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

namespace tolvak::platform {

using posix::fdOf;
using posix::idOf;
using posix::isPlanted;
using posix::retryInterrupted;

FileHandle openInPlace(const Target& target) {
  if (!target.exists || target.isLink) return kNoFile;
  const int folder = fdOf(target.folder);
  // O_CREAT, as a shell's `>` opens: the kernel then applies its rules for
  // creating over an existing file (fs.protected_regular). The file exists,
  // so nothing is created, unless it was removed a moment ago.
  const int fd = retryInterrupted([&] {
    return ::openat(folder, target.name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                    0666);
  });
  if (fd < 0) return kNoFile;
  struct stat st {};
  const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      sameFile(idOf(st), target.id) && !isPlanted(target);
  if (!usable) {
    ::close(fd);
    return kNoFile;
  }
  return fd;
}

Reservation reserveSpace(FileHandle file, std::uint64_t size) {
  if (size == 0) return Reservation::kReserved;
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return Reservation::kFailed;
#ifdef __linux__
  // Linux's own call, with the length kept: glibc's posix_fallocate would
  // write into the file where the file system cannot reserve.
  const int result = retryInterrupted(
      [&] { return ::fallocate(fdOf(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)); });
  if (result == 0) return Reservation::kReserved;
  return errno == EOPNOTSUPP || errno == ENOSYS ? Reservation::kUnsupported : Reservation::kFailed;
#else
  (void)file;
  return Reservation::kUnsupported;
#endif
}

}  // namespace tolvak::platform
