// The new version of a file: created without a name where the file system
// allows it (Linux O_TMPFILE), so that a process killed at any moment before
// it is published leaves nothing behind. It is named only when complete,
// under a fresh name, and renamed over the target at once. Where unnamed
// files are refused, it is created under the fresh name from the start, held
// locked, and an interrupt (SIGINT, SIGTERM, SIGHUP) removes it before the
// process ends. Also the staging file for conversions written in place.
#include "platform/file_system_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif
#include <unistd.h>

namespace tolvak::platform {

namespace posix {

std::uint64_t freshSeed() {
  std::uint64_t seed = 0;
#if __has_include(<sys/random.h>)
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) {
    return seed;
  }
#endif
  // Without the kernel's random bits (an old kernel, its pool not yet
  // ready): the time, the process and a counter, spread when the name is
  // made. Unique names still come from the exclusive create or rename.
  static std::uint64_t counter = 0;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000007u +
         static_cast<std::uint64_t>(now.tv_nsec) + (++counter << 40) +
         (static_cast<std::uint64_t>(::getpid()) << 20) + reinterpret_cast<std::uintptr_t>(&counter);
}

}  // namespace posix

namespace {

using posix::armCleanup;
using posix::disarmCleanup;
using posix::fdOf;
using posix::InterruptsHeld;
using posix::retryInterrupted;

std::string freshName(const std::string& targetName) {
  return newFileName(targetName, static_cast<unsigned long>(::getpid()), posix::freshSeed());
}

// A named new file is held locked (an open file description lock, taken
// through a descriptor of its own so that closing the file before the rename
// keeps it) from before its name exists until the name is gone. The kernel
// drops the lock when the process ends, however it ends, which is what tells
// a later run's clean-up that the file is a leftover: process ids cannot,
// as they repeat and differ between pid namespaces. False when no lock can
// be had (errno tells why: EAGAIN or EACCES when another process holds a
// lock on it).
bool lockNewFile(int fd, NewFile& file) {
  if (file.lock != kNoFile) return true;
  const int holder = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (holder < 0) return false;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (retryInterrupted([&] { return ::fcntl(holder, F_OFD_SETLK, &whole); }) != 0) {
    const int error = errno;
    ::close(holder);
    errno = error;
    return false;
  }
  file.lock = holder;
  return true;
}

void unlockNewFile(NewFile& file) {
  if (file.lock != kNoFile) ::close(fdOf(file.lock));
  file.lock = kNoFile;
}

// Gives an open file (named or not) a fresh name in the folder, and records
// that name for clean-up. `makeName(name)` makes the name and returns 0, or
// -1 with errno set.
template <class MakeName>
bool nameNewFile(int folder, const std::string& targetName, NewFile& file, MakeName makeName) {
  InterruptsHeld held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The name is formed in `file` before it exists, so that once it is
    // made nothing needs memory any more: an allocation failing after that
    // would leave a complete file that nothing knows about.
    file.name = freshName(targetName);
    // Recorded before it exists, so that the handlers are in place
    // already: between making the name and publishing the file, a kill
    // (which no handler sees) then finds as few system calls as possible.
    // Interrupts are held here, and a name that could not be made (taken,
    // or refused) is disarmed before they are let through.
    int slot = armCleanup(folder, file.name);
    if (slot < 0) {
      file.name.clear();
      return false;
    }
    if (makeName(file.name) == 0) {
      file.cleanupSlot = slot;
      return true;
    }
    const int error = errno;
    disarmCleanup(slot);
    file.name.clear();
    errno = error;
    if (error != EEXIST && error != EINTR) return false;
  }
  return false;
}

// Links an open unnamed file into the folder under `name`: through its
// /proc entry, or else through the descriptor itself (AT_EMPTY_PATH, which
// needs a privilege most users lack). 0, or -1 with errno set.
int linkUnnamed(int fd, int folder, const char* name) {
  char procPath[32];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, procPath, folder, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return -1;
#ifdef AT_EMPTY_PATH
  return ::linkat(fd, "", folder, name, AT_EMPTY_PATH);
#else
  return -1;
#endif
}

// What a sticky folder answers when a file of another user is to be
// replaced or removed.
bool refusedByFolder(int error) { return error == EPERM || error == EACCES; }

}  // namespace

Creation createNewFile(const Target& target, NewFile& file) {
  file = NewFile{};
  const auto failure = [] {
    return errno == EACCES || errno == EPERM ? Creation::kNotPermitted : Creation::kFailed;
  };
  const int folder = fdOf(target.folder);
#ifdef O_TMPFILE
  // Mode 0666 through the umask is the ordinary mode of a new file; an
  // existing target's own mode is applied before publishing.
  const int fd =
      retryInterrupted([&] { return ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666); });
  if (fd >= 0) {
    file.handle = fd;
    return Creation::kCreated;
  }
  // File systems without unnamed files answer one of these; anything else
  // (no permission, no space) would stop a named file too.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
    return failure();
  }
#endif
  int fd2 = -1;
  const bool named = nameNewFile(folder, target.name, file, [&](const std::string& name) {
    fd2 = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd2 < 0) return -1;
    // The name exists for a moment before its lock does, and another run's
    // clean-up may take it for a leftover in that moment. That run either
    // still holds its lock (ours is refused) or has removed the name by the
    // time ours is taken; either way this file is given up, its name
    // removed if it is still there (nobody else can have made that name),
    // and another one made.
    const bool locked = lockNewFile(fd2, file) || (errno != EAGAIN && errno != EACCES);
    struct stat opened {};
    struct stat now {};
    const bool stillNamed = ::fstat(fd2, &opened) == 0 &&
                            ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                            sameFile(posix::idOf(opened), posix::idOf(now));
    if (locked && stillNamed) return 0;
    if (stillNamed) ::unlinkat(folder, name.c_str(), 0);
    unlockNewFile(file);
    ::close(fd2);
    fd2 = -1;
    errno = EEXIST;  // try another name
    return -1;
  });
  if (!named) return failure();
  file.handle = fd2;
  return Creation::kCreated;
}

Publication publishNewFile(const Target& target, NewFile& file, bool durable,
                           bool mayBeAbsent) {
  const int folder = fdOf(target.folder);
  const char* const targetName = target.name.c_str();
  if (file.name.empty()) {
    const int fd = fdOf(file.handle);
    // Where nothing needs to stand at the target meanwhile, the unnamed file
    // is linked there directly: no other name ever leads to it, so no kill
    // can leave it behind. A file at the target (the old dump, or one a
    // concurrent run has just put there) is removed first and the link
    // tried again. Interrupts wait until the link is made, so that only a
    // kill can find the target missing.
    if (mayBeAbsent || !target.exists) {
      InterruptsHeld held;
      for (int attempt = 0; attempt < 100; ++attempt) {
        if (linkUnnamed(fd, folder, targetName) == 0) {
          file.handle = kNoFile;
          ::close(fd);  // unnamed files live on local file systems, where close reports nothing new
          if (durable) ::fsync(folder);
          return Publication::kPublished;
        }
        if (errno != EEXIST || !mayBeAbsent) break;
        if (::unlinkat(folder, targetName, 0) != 0) {
          if (refusedByFolder(errno)) return Publication::kNotReplaceable;
          if (errno != ENOENT) break;
        }
      }
    }
    // Locked before it has a name, so that no clean-up ever takes it for
    // a leftover.
    lockNewFile(fd, file);
    const bool named = nameNewFile(folder, target.name, file, [&](const std::string& name) {
      return linkUnnamed(fd, folder, name.c_str());
    });
    if (!named) {
      discardNewFile(target, file);
      return Publication::kFailed;
    }
  }
  const int fd = fdOf(file.handle);
  file.handle = kNoFile;
  if (::close(fd) != 0) {
    discardNewFile(target, file);
    return Publication::kFailed;
  }
  if (::renameat(folder, file.name.c_str(), folder, targetName) != 0) {
    if (refusedByFolder(errno)) {
      // Kept as it was, open again, for writing the target in place.
      file.handle = retryInterrupted([&] {
        return ::openat(folder, file.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      });
      if (file.handle >= 0) return Publication::kNotReplaceable;
      file.handle = kNoFile;
    }
    discardNewFile(target, file);
    return Publication::kFailed;
  }
  disarmCleanup(file.cleanupSlot);
  file.name.clear();
  unlockNewFile(file);
  // Make the rename itself durable. The target has been replaced by now and
  // that cannot be undone, so a folder that cannot be flushed (some file
  // systems refuse) does not turn the publishing into a failure.
  if (durable) ::fsync(folder);
  return Publication::kPublished;
}

void discardNewFile(const Target& target, NewFile& file) {
  if (file.handle != kNoFile) ::close(fdOf(file.handle));
  file.handle = kNoFile;
  if (!file.name.empty()) ::unlinkat(fdOf(target.folder), file.name.c_str(), 0);
  file.name.clear();
  disarmCleanup(file.cleanupSlot);
  unlockNewFile(file);
}

FileHandle createStagingFile() {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || *folder == '\0') folder = "/tmp";
#ifdef O_TMPFILE
  const int fd = retryInterrupted([&] { return ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
  if (fd >= 0) return fd;
#endif
  // Named for a moment only: removed at once, it lives on while open.
  std::string name = folder;
  name += "/.tolvak-staging-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return kNoFile;
  ::unlink(name.c_str());
  return named;
}

}  // namespace tolvak::platform
