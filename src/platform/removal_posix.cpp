// Deleting a file only while its name still leads to it: the file a run
// read (the dump after "-w"), the target replaced by a dump, and the new
// files that killed runs left behind.
#include "platform/file_system_posix.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvak::platform {

using posix::fdOf;
using posix::idOf;
using posix::InterruptsHeld;
using posix::retryInterrupted;

namespace {

// What a file's content looked like a moment ago, for telling whether it
// was written between two looks: identity, size and modification time.
// The change time cannot serve here, as moving the name aside sets it.
struct Look {
  FileId id;
  std::int64_t modifiedSeconds = 0;
  long modifiedNanoseconds = 0;
};

bool lookAt(int folder, const char* name, int statFlags, Look& look) {
  struct stat st {};
  if (::fstatat(folder, name, &st, statFlags) != 0) return false;
  look.id = idOf(st);
  look.modifiedSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  look.modifiedNanoseconds = st.st_mtim.tv_nsec;
  return true;
}

bool sameContent(const Look& a, const Look& b) {
  return sameFile(a.id, b.id) && a.id.size == b.id.size &&
         a.modifiedSeconds == b.modifiedSeconds && a.modifiedNanoseconds == b.modifiedNanoseconds;
}

// Moves `name` aside to a fresh name, replacing nothing: 0, or -1 with errno
// set. `exclusive` tells afterwards whether the move could not have
// replaced anything (RENAME_NOREPLACE); without it (FUSE file systems such
// as bindfs refuse that flag) a plain rename is used, to a name made of 64
// unpredictable bits that was free a moment before.
int moveAside(int folder, const char* name, char* aside, bool& exclusive) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    keptFileName(name, posix::freshSeed(), aside);
#ifdef RENAME_NOREPLACE
    if (exclusive) {
      if (::renameat2(folder, name, folder, aside, RENAME_NOREPLACE) == 0) return 0;
      if (errno == EEXIST) continue;
      if (errno != EINVAL && errno != ENOSYS) return -1;
      exclusive = false;
    }
#endif
    struct stat st {};
    if (::fstatat(folder, aside, &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return -1;
    return ::renameat(folder, name, folder, aside);
  }
  errno = EEXIST;
  return -1;
}

// Puts a file moved aside back under `name`, unless another file has taken
// the name meanwhile: then it stays under its `.kept` name. Where neither
// an exclusive rename nor a second link can be made, it stays there too:
// a plain rename back could replace a file saved in that moment.
void putBack(int folder, const char* aside, const char* name) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(folder, aside, folder, name, RENAME_NOREPLACE) == 0) return;
  if (errno == EEXIST) return;
#endif
  if (::linkat(folder, aside, folder, name, 0) == 0) ::unlinkat(folder, aside, 0);
}

}  // namespace

namespace posix {

// The one way this system deletes a file it did not just make: the earlier
// dump after a failed "-r", the "-w" dump after a good one.
//
// `name` (within `folder`, through links when `follow`) is deleted only
// while it leads to the file `id` and that file is unchanged since `id` was
// taken (unchangedSince: same size and change time), and in a way that
// never removes a file put there at any moment, even during the call. The
// name is moved aside in one step to a fresh name of this run's own; what
// was moved is then compared with what was checked just before the move
// (identity, size and modification time, as the move itself sets the change
// time), and deleted, or put back where it was without replacing anything.
// Should another file have taken the name meanwhile, or should neither an
// exclusive rename nor a second link be possible for putting it back, the
// moved one stays under its visible `.kept` name beside it.
//
// Nothing here needs memory: a -w run removes its dump after the new motion
// file is published, where running out of memory could not be reported
// truthfully any more. Interrupts wait until the file is deleted or back,
// so that only a kill can leave the aside name.
Removal removeIfUnchanged(int folder, const char* name, const FileId& id, bool follow,
                          int reader) {
  const int statFlags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  // The file read, watched for writers: one that came since has saved over
  // it, and it stays. One that holds it open for writing now may be halfway
  // through a save whose rest would go into a deleted file: the deletion
  // fails and the file stays, as on Windows.
  if (reader >= 0) {
    if (writerCameTo(reader)) return Removal::kReplaced;
    if (watchForWriters(reader) == Watch::kWriterThere) return Removal::kFailed;
  }
  Look before;
  if (!lookAt(folder, name, statFlags, before)) return Removal::kFailed;
  if (!unchangedSince(id, before.id)) return Removal::kReplaced;
  char aside[kNameCapacity];
  InterruptsHeld held;
  bool exclusive = true;
  if (moveAside(folder, name, aside, exclusive) != 0) return Removal::kFailed;
  Look moved;
  const bool same = lookAt(folder, aside, statFlags, moved) && sameContent(before, moved) &&
                    !writerCameTo(reader);
  if (same && ::unlinkat(folder, aside, 0) == 0) return Removal::kRemoved;
  // Not the file read (a newer one saved at that very moment), or one that
  // could not be deleted: it goes back, unless the name is taken again.
  putBack(folder, aside, name);
  return same ? Removal::kFailed : Removal::kReplaced;
}

}  // namespace posix

Removal removeIfUnchanged(FileHandle file, const NativeString& path, const FileId& id) {
  // POSIX cannot delete a file through its descriptor, nor a name only if
  // it leads to a given file; the name is moved aside first. A link read
  // through is compared by the file it leads to, and the link itself is
  // what goes, as `rm` would.
  if (path.empty() || path.back() == '/') return Removal::kFailed;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return posix::removeIfUnchanged(AT_FDCWD, path.c_str(), id, true, fdOf(file));
  }
  // The folder by a path of its own (without allocating), so that the aside
  // name, which is longer than the name, is never too long a path.
  char folderPath[PATH_MAX];
  if (slash >= sizeof folderPath) return Removal::kFailed;
  path.copy(folderPath, slash == 0 ? 1 : slash);
  folderPath[slash == 0 ? 1 : slash] = '\0';
  const int folder =
      retryInterrupted([&] { return ::open(folderPath, O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (folder < 0) return Removal::kFailed;
  const Removal removal =
      posix::removeIfUnchanged(folder, path.c_str() + slash + 1, id, true, fdOf(file));
  ::close(folder);
  return removal;
}

Removal removeIfUnchanged(const Target& target) {
  if (!target.exists || target.folder == kNoFile) return Removal::kFailed;
  return posix::removeIfUnchanged(fdOf(target.folder), target.name.c_str(), target.id, false, -1);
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
