// Deleting a file only while its name still leads to it: the file a run
// read (the dump after "-w"), the target replaced by a dump, and the new
// files that killed runs left behind.
#include "platform/file_system_posix.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvak::platform {

using posix::fdOf;
using posix::idOf;
using posix::removeIfSame;
using posix::retryInterrupted;

namespace posix {

// Removes `name` in `folder` provided it leads to the file `id` (through
// links when `follow`), in a way that never removes a file put there at any
// moment, even during the call. The name is moved aside in one step to a
// fresh name of this run's own, no other file ever takes; what was moved is
// then compared with `id`, and deleted, or put back where it was, without
// replacing anything. Should another file have taken the name meanwhile,
// the moved one stays under its visible `.kept` name beside it.
//
// `name` is a name within `folder`. Nothing here needs memory: a -w run removes its
// dump after the new motion file is published, where running out of memory
// could not be reported truthfully any more. Interrupts wait until the file
// is deleted or back, so that only a kill can leave the aside name.
Removal removeIfSame(int folder, const char* name, const FileId& id, bool follow) {
  const int statFlags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  // Where the system cannot rename without replacing, the name is checked
  // right before it is removed, which leaves the moment between the two.
  const auto checkThenRemove = [&] {
    struct stat st {};
    if (::fstatat(folder, name, &st, statFlags) != 0) return Removal::kFailed;
    if (!sameFile(idOf(st), id)) return Removal::kReplaced;
    return ::unlinkat(folder, name, 0) == 0 ? Removal::kRemoved : Removal::kFailed;
  };
#ifndef RENAME_NOREPLACE
  return checkThenRemove();
#else
  char aside[kNameCapacity];
  static std::uint64_t counter = 0;
  InterruptsHeld held;
  int moved = -1;
  for (int attempt = 0; attempt < 100 && moved != 0; ++attempt) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    keptFileName(name,
                 static_cast<std::uint64_t>(now.tv_nsec) ^
                     (static_cast<std::uint64_t>(::getpid()) << 32) ^ (++counter << 48),
                 aside);
    moved = ::renameat2(folder, name, folder, aside, RENAME_NOREPLACE);
    if (moved != 0 && errno != EEXIST) break;
  }
  if (moved != 0) {
    return errno == EINVAL || errno == ENOSYS ? checkThenRemove() : Removal::kFailed;
  }
  struct stat st {};
  const bool same = ::fstatat(folder, aside, &st, statFlags) == 0 && sameFile(idOf(st), id);
  if (same && ::unlinkat(folder, aside, 0) == 0) return Removal::kRemoved;
  // Not the file read (a newer one saved at that very moment), or one that
  // could not be deleted: it goes back, unless the name is taken again.
  ::renameat2(folder, aside, folder, name, RENAME_NOREPLACE);
  return same ? Removal::kFailed : Removal::kReplaced;
#endif
}

}  // namespace posix

Removal removeReadFile(FileHandle, const NativeString& path, const FileId& id) {
  // POSIX cannot delete a file through its descriptor, nor a name only if
  // it leads to a given file; removeIfSame moves it aside first. A link
  // read through is compared by the file it leads to, and the link itself
  // is what goes, as `rm` would.
  if (path.empty() || path.back() == '/') return Removal::kFailed;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return removeIfSame(AT_FDCWD, path.c_str(), id, true);
  // The folder by a path of its own (without allocating), so that the aside
  // name, which is longer than the name, is never too long a path.
  char folderPath[PATH_MAX];
  if (slash >= sizeof folderPath) return Removal::kFailed;
  path.copy(folderPath, slash == 0 ? 1 : slash);
  folderPath[slash == 0 ? 1 : slash] = '\0';
  const int folder =
      retryInterrupted([&] { return ::open(folderPath, O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (folder < 0) return Removal::kFailed;
  const Removal removal = removeIfSame(folder, path.c_str() + slash + 1, id, true);
  ::close(folder);
  return removal;
}

void removeTargetIfUnchanged(const Target& target) {
  if (!target.exists || target.folder == kNoFile) return;
  removeIfSame(fdOf(target.folder), target.name.c_str(), target.id, false);
}

void removeLeftovers(const Target& target) {
  const int folder = fdOf(target.folder);
  // A folder opened only as a path (this user may add files but not list
  // them) cannot be listed; its leftovers stay.
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  while (const struct dirent* entry = ::readdir(entries)) {
    unsigned long maker = 0;
    if (!isNewFileNameFor(entry->d_name, target.name, maker)) continue;
    // A run that is still writing or publishing it holds its lock; one
    // whose lock can be taken has ended. A file that cannot be opened or
    // locked (another user's, a file system without locks) is left alone.
    const int fd = ::openat(folder, entry->d_name,
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    struct flock whole {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    struct stat named {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        ::fcntl(fd, F_OFD_SETLK, &whole) == 0 &&
        ::fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(idOf(named), idOf(opened))) {
      ::unlinkat(folder, entry->d_name, 0);
    }
    ::close(fd);  // drops the lock
  }
  ::closedir(entries);
}

}  // namespace tolvak::platform
