// Writing the existing target in place, for where the folder takes no new
// file (or will not let one replace the target) but the file itself may be
// written.
#include "platform/file_system_posix.h"

#include <fcntl.h>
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

}  // namespace tolvak::platform
