// File system calls on POSIX systems, with 64-bit offsets.
//
// A new version of a file is created without a name where the file system
// allows it (Linux O_TMPFILE): killed at any moment before it is published,
// the process leaves nothing behind. It is named only when complete, under
// a fresh name, and renamed over the target at once. Where unnamed files
// are refused, it is created under the fresh name from the start, and an
// interrupt (SIGINT, SIGTERM, SIGHUP) removes it before the process ends.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "platform/file_system.h"
#include "platform/new_file_name.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__linux__) && __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#define TOLVAK_HAS_XATTR 1
#else
#define TOLVAK_HAS_XATTR 0
#endif

static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit");

namespace tolvak::platform {
namespace {

int fdOf(FileHandle handle) { return static_cast<int>(handle); }

// Runs a system call again for as long as a signal interrupts it.
template <class Call>
auto retryInterrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

bool hasWriteBits(const struct stat& st) { return (st.st_mode & 0222) != 0; }

FileId idOf(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
}

// ---------------------------------------------------------------------------
// Clean-up on interrupts.
//
// A named new file is recorded in a slot: its folder's descriptor and its
// name within it. Everything the handler reads is set up before the slot is
// armed, and the handler only calls unlinkat, signal and raise, which are
// async-signal-safe. The slot also remembers the process that armed it, so
// that a child forked meanwhile never deletes its parent's file. Slots are
// armed and disarmed by the thread that runs the conversion.

constexpr int kSlotCount = 4;
constexpr std::size_t kNameCapacity = kMaxNameUnits + 1;
constexpr int kCaughtSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kCaughtCount = sizeof(kCaughtSignals) / sizeof(kCaughtSignals[0]);

struct CleanupSlot {
  volatile std::sig_atomic_t armed;
  pid_t owner;
  int folder;
  char name[kNameCapacity];
};

CleanupSlot cleanupSlots[kSlotCount];
int armedSlots = 0;
struct sigaction previousActions[kCaughtCount];
bool handlerInstalled[kCaughtCount];

extern "C" void removePendingAndDie(int signalNumber) {
  const int savedErrno = errno;
  const pid_t self = ::getpid();
  for (CleanupSlot& slot : cleanupSlots) {
    if (slot.armed && slot.owner == self) {
      ::unlinkat(slot.folder, slot.name, 0);
      slot.armed = 0;
    }
  }
  // End the process the way the signal would have: with the default action
  // restored, the raised signal is delivered as soon as this handler returns
  // (it is blocked while the handler runs).
  ::signal(signalNumber, SIG_DFL);
  ::raise(signalNumber);
  errno = savedErrno;
}

void installHandlers() {
  for (int i = 0; i < kCaughtCount; ++i) {
    handlerInstalled[i] = false;
    struct sigaction current {};
    if (::sigaction(kCaughtSignals[i], nullptr, &current) != 0) continue;
    // A signal the process was told to ignore (nohup, a background job)
    // stays ignored: catching it would turn it into a way to end the run.
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = removePendingAndDie;
    sigemptyset(&action.sa_mask);
    for (int other : kCaughtSignals) sigaddset(&action.sa_mask, other);
    action.sa_flags = 0;
    if (::sigaction(kCaughtSignals[i], &action, &previousActions[i]) == 0) {
      handlerInstalled[i] = true;
    }
  }
}

void restoreHandlers() {
  for (int i = 0; i < kCaughtCount; ++i) {
    if (handlerInstalled[i]) {
      ::sigaction(kCaughtSignals[i], &previousActions[i], nullptr);
      handlerInstalled[i] = false;
    }
  }
}

// Returns the slot index, or -1 when every slot is taken.
int armCleanup(int folder, const std::string& name) {
  if (name.size() >= kNameCapacity) return -1;
  for (int i = 0; i < kSlotCount; ++i) {
    CleanupSlot& slot = cleanupSlots[i];
    if (slot.armed) continue;
    slot.owner = ::getpid();
    slot.folder = folder;
    name.copy(slot.name, name.size());
    slot.name[name.size()] = '\0';
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (armedSlots++ == 0) installHandlers();
    slot.armed = 1;
    return i;
  }
  return -1;
}

void disarmCleanup(int& index) {
  if (index < 0) return;
  cleanupSlots[index].armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (--armedSlots == 0) restoreHandlers();
  index = -1;
}

// From the moment a named file exists until it is recorded for the handler,
// an interrupt must wait, or it could end the process with the file left
// behind. Blocked signals arrive when the mask is restored, and the handler
// then finds the file.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (int signalNumber : kCaughtSignals) sigaddset(&interrupts, signalNumber);
    ::pthread_sigmask(SIG_BLOCK, &interrupts, &previous_);
  }
  ~InterruptsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t previous_;
};

std::string freshName(const std::string& targetName) {
  static std::uint64_t counter = 0;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return newFileName(targetName, static_cast<unsigned long>(::getpid()),
                     static_cast<std::uint64_t>(now.tv_sec) * 1000000007u +
                         static_cast<std::uint64_t>(now.tv_nsec) + (++counter << 40) +
                         reinterpret_cast<std::uintptr_t>(&counter));
}

// A named new file is held locked (an open file description lock, taken
// through a descriptor of its own so that closing the file before the rename
// keeps it) from before its name exists until the name is gone. The kernel
// drops the lock when the process ends, however it ends, which is what tells
// a later run's clean-up that the file is a leftover: process ids cannot,
// as they repeat and differ between pid namespaces. False when no lock can
// be had; the file is then made anyway, only less protected from clean-up.
bool lockNewFile(int fd, NewFile& file) {
  if (file.lock != kNoFile) return true;
  const int holder = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (holder < 0) return false;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (retryInterrupted([&] { return ::fcntl(holder, F_OFD_SETLK, &whole); }) != 0) {
    ::close(holder);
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

#if TOLVAK_HAS_XATTR
bool isAccessList(const char* name) { return std::strncmp(name, "system.posix_acl_", 17) == 0; }

// Copies every extended attribute of the target (its ACL, user.* notes,
// security labels) to the new file, as careful copying tools do. Only what
// this user may not set at all (security.*, trusted.*) is left out. Any
// other failure, reading the list or a value or setting one, and above all
// the ACL, is a failure of the whole copy: without its ACL the new file
// would give its group what the ACL's mask allows, which may be far more
// than the old file did.
bool copyAttributes(const Target& target, int to) {
  // Without memory for them the attributes are not left out quietly: the
  // run ends as out of memory, before anything is published.
  constexpr std::size_t kListMax = 65536;   // the most a list or a value
  constexpr std::size_t kValueMax = 65536;  // may hold on Linux
  const std::unique_ptr<char[]> buffer(new char[kListMax + kValueMax]);
  const int from = ::openat(fdOf(target.folder), target.name.c_str(),
                            O_PATH | O_NOFOLLOW | O_CLOEXEC);
  // Another run has replaced or removed the file since it was found: its
  // successor is none of this run's business, and is replaced as it is.
  if (from < 0) return errno == ENOENT;
  struct stat st {};
  // An O_PATH descriptor serves the attribute calls through its /proc entry.
  char procPath[32];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", from);
  if (::fstat(from, &st) != 0 || !sameFile(idOf(st), target.id)) {
    ::close(from);
    return true;
  }
  bool ok = true;
  ssize_t listed = ::listxattr(procPath, buffer.get(), kListMax);
  // A file system without attributes has none to lose.
  if (ok && listed < 0 && (errno == ENOTSUP || errno == ENOSYS)) listed = 0;
  ok = ok && listed >= 0;
  char* const value = buffer.get() + kListMax;
  for (ssize_t at = 0; ok && at < listed;) {
    const char* name = buffer.get() + at;
    at += static_cast<ssize_t>(std::strlen(name)) + 1;
    const ssize_t size = ::getxattr(procPath, name, value, kValueMax);
    if (size < 0) {
      // Removed since it was listed, or one this user may not read (a
      // trusted.* name): nothing of it can be copied, nor can it be widened.
      ok = errno == ENODATA || ((errno == EPERM || errno == EACCES) && !isAccessList(name));
      continue;
    }
    if (::fsetxattr(to, name, value, static_cast<std::size_t>(size), 0) != 0) {
      ok = (errno == EPERM || errno == EACCES || errno == ENOTSUP) && !isAccessList(name);
    }
  }
  ::close(from);
  return ok;
}
#endif

// Follows symbolic links from `path` until it names no link (an existing
// file, a folder, or nothing yet), so that writing through a link replaces
// the file it points to rather than the link. A relative link target is
// taken from the folder that holds the link, as the kernel does. Resolving
// by text keeps the folder spelling of the caller and works for links that
// point to a file not created yet. False on a link loop or unreadable link.
bool followLinks(std::string& path) {
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISLNK(st.st_mode)) return true;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t length;
    while ((length = ::readlink(path.c_str(), target.data(), target.size())) >= 0 &&
           static_cast<std::size_t>(length) == target.size()) {
      target.resize(target.size() * 2);  // the link grew since lstat
    }
    if (length <= 0) return false;
    target.resize(static_cast<std::size_t>(length));
    if (target.front() == '/') {
      path = target;
    } else {
      const std::size_t slash = path.rfind('/');
      path = slash == std::string::npos ? target : path.substr(0, slash + 1).append(target);
    }
  }
  errno = ELOOP;
  return false;
}

// Splits a path into its folder and its last component. False when there is
// no last component to replace (empty, or ending in a slash).
bool splitPath(const std::string& path, std::string& folder, std::string& name) {
  if (path.empty() || path.back() == '/') return false;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder.assign(1, '.');
    name = path;
  } else {
    folder.assign(path, 0, slash == 0 ? 1 : slash);
    name.assign(path, slash + 1);
  }
  return name != "." && name != "..";
}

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

// A file in a sticky folder that belongs to neither this user nor the
// folder's owner: someone else may have put it there (as anyone may in /tmp)
// to receive what is written into it, so nobody else's data goes into it
// and it hands on neither its owner nor its permissions, whatever the
// kernel would allow. Unknown counts as planted.
bool isPlanted(const Target& target) {
  struct stat dir {};
  if (::fstat(fdOf(target.folder), &dir) != 0) return true;
  return (dir.st_mode & S_ISVTX) != 0 && target.owner != ::geteuid() && target.owner != dir.st_uid;
}

int openFolder(const std::string& folder) {
  int fd = retryInterrupted([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
#ifdef O_PATH
  // A folder we may write to but not list still takes new files; it only
  // cannot be flushed through such a descriptor.
  if (fd < 0 && errno == EACCES) fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------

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
  return fd;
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

bool closeFile(FileHandle file) { return ::close(fdOf(file)) == 0; }


bool nameIsTaken(const NativeString& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG;
}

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

// ---------------------------------------------------------------------------

TargetCheck findTarget(const NativeString& path, LinkPolicy links, Target& target) {
  target = Target{};
  target.path = path;
  std::string resolved = path;
  std::string folderPath;
  // The kernel's own answer for an ordinary open of the path, which applies
  // its rules on links (fs.protected_symlinks refuses a link that another
  // user planted in a sticky world-writable folder). The file found by
  // following the links below must be this one; a refusal here is final.
  FileId opened;
  if (links == LinkPolicy::kFollow) {
    const int fd = retryInterrupted([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); });
    if (fd >= 0) {
      struct stat st {};
      const bool known = ::fstat(fd, &st) == 0;
      ::close(fd);
      if (!known) return TargetCheck::kRefused;
      opened = idOf(st);
    } else if (errno != ENOENT) {
      return TargetCheck::kRefused;
    }
  }
  if (links == LinkPolicy::kFollow && !followLinks(resolved)) return TargetCheck::kRefused;
  if (!splitPath(resolved, folderPath, target.name)) return TargetCheck::kRefused;
  const int folder = openFolder(folderPath);
  if (folder < 0) return TargetCheck::kRefused;

  struct stat st {};
  if (::fstatat(folder, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    target.exists = true;
    if (S_ISLNK(st.st_mode)) {
      // Only reached when links are replaced, not followed (or when the
      // chain changed under us, in which case the link is what is there).
      target.isLink = true;
      target.id = idOf(st);
      if (links == LinkPolicy::kFollow) {
        ::close(folder);
        return TargetCheck::kRefused;
      }
    } else if (!S_ISREG(st.st_mode) || !hasWriteBits(st) ||
               ::faccessat(folder, target.name.c_str(), W_OK, AT_EACCESS) != 0) {
      // Only a regular file is replaced: renaming over a device or a FIFO
      // would swap it for a plain file. The file must also be writable in
      // place, by its permission bits (which bind root too) and for whoever
      // runs the tool.
      ::close(folder);
      return TargetCheck::kRefused;
    } else {
      target.id = idOf(st);
      target.linkCount = static_cast<std::uint32_t>(st.st_nlink);
      target.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
      target.owner = static_cast<std::uint32_t>(st.st_uid);
      target.group = static_cast<std::uint32_t>(st.st_gid);
    }
  } else if (errno != ENOENT) {
    ::close(folder);
    return TargetCheck::kRefused;
  }
  // The links changed between the two looks, or lead elsewhere than the
  // kernel's own walk: refused rather than guessed.
  if (links == LinkPolicy::kFollow && (opened.known != target.exists ||
                                       (opened.known && !sameFile(opened, target.id)))) {
    ::close(folder);
    return TargetCheck::kRefused;
  }
  target.folder = folder;
  return TargetCheck::kUsable;
}

void releaseTarget(Target& target) {
  if (target.folder != kNoFile) ::close(fdOf(target.folder));
  target.folder = kNoFile;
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
    // The name exists for a moment before its lock does. A clean-up that
    // takes the lock in that moment makes this run fail when it publishes
    // (its file is gone), never lose data.
    lockNewFile(fd2, file);
    return 0;
  });
  if (!named) return failure();
  file.handle = fd2;
  return Creation::kCreated;
}

bool takeOverProperties(const Target& target, NewFile& file) {
  if (!target.exists || target.isLink) return true;
  // A file planted by another user: the new file is the caller's, with the
  // ordinary mode, rather than handed over with the caller's data in it.
  if (isPlanted(target)) return true;
  const int fd = fdOf(file.handle);
  // Keep the owner and group where we may. An ordinary user usually may
  // not keep the owner, and the file then belongs to whoever wrote it, as
  // with any save; but a member of the old file's group may keep the group,
  // as `cat new > PATH` would.
  if (::fchown(fd, static_cast<uid_t>(target.owner), static_cast<gid_t>(target.group)) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(target.group)) != 0) {
    // The group stays the writer's; the permission bits below still apply.
  }
#if TOLVAK_HAS_XATTR
  // After the chown, which clears file capabilities.
  if (!copyAttributes(target, fd)) return false;
#endif
  // After the chown, which may clear set-id bits that this puts back. An
  // ACL copied above leaves the group bits as its mask, which is what the
  // old file's mode holds too.
  return ::fchmod(fd, static_cast<mode_t>(target.permissions)) == 0;
}

bool flushToDisk(NewFile& file) { return ::fsync(fdOf(file.handle)) == 0; }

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
          if (refusedByFolder(errno)) return Publication::kRefused;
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
      // Kept for writing the target in place; its name goes.
      file.handle = retryInterrupted([&] {
        return ::openat(folder, file.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      });
      const bool reopened = file.handle >= 0;
      if (!reopened) file.handle = kNoFile;
      ::unlinkat(folder, file.name.c_str(), 0);
      file.name.clear();
      disarmCleanup(file.cleanupSlot);
      unlockNewFile(file);
      if (reopened) return Publication::kRefused;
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

bool resizeFile(FileHandle file, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return retryInterrupted([&] { return ::ftruncate(fdOf(file), static_cast<off_t>(size)); }) == 0;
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
