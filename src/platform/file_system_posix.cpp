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
// Copies every extended attribute of the target (its ACL, user.* notes,
// security labels) to the new file, as careful copying tools do. What this
// user may not set (security.*, trusted.*), or cannot read, is left out;
// none of it stops the conversion.
void copyAttributes(const Target& target, int to) {
  // Without memory for them the attributes are not left out quietly: the
  // run ends as out of memory, before anything is published.
  constexpr std::size_t kListMax = 65536;   // the most a list or a value
  constexpr std::size_t kValueMax = 65536;  // may hold on Linux
  const std::unique_ptr<char[]> buffer(new char[kListMax + kValueMax]);
  const int from = ::openat(fdOf(target.folder), target.name.c_str(),
                            O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) return;
  struct stat st {};
  // An O_PATH descriptor serves the attribute calls through its /proc entry.
  char procPath[32];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", from);
  const ssize_t listed = ::fstat(from, &st) == 0 && sameFile(idOf(st), target.id)
                             ? ::listxattr(procPath, buffer.get(), kListMax)
                             : -1;
  char* const value = buffer.get() + kListMax;
  for (ssize_t at = 0; at < listed;) {
    const char* name = buffer.get() + at;
    at += static_cast<ssize_t>(std::strlen(name)) + 1;
    const ssize_t size = ::getxattr(procPath, name, value, kValueMax);
    if (size >= 0) ::fsetxattr(to, name, value, static_cast<std::size_t>(size), 0);
  }
  ::close(from);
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

bool removeFile(const NativeString& path) { return ::unlink(path.c_str()) == 0; }

bool nameIsTaken(const NativeString& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG;
}

Removal removeReadFile(FileHandle, const NativeString& path, const FileId& id) {
  // POSIX cannot delete a file through its descriptor; the name is checked
  // right before it is removed, which leaves only the moment between the two
  // calls for a new file to take the name.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Removal::kFailed;
  if (!sameFile(idOf(st), id)) return Removal::kReplaced;
  return ::unlink(path.c_str()) == 0 ? Removal::kRemoved : Removal::kFailed;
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
  struct stat st {};
  if (::fstatat(fdOf(target.folder), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFile(idOf(st), target.id)) {
    ::unlinkat(fdOf(target.folder), target.name.c_str(), 0);
  }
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
  const pid_t self = ::getpid();
  while (const struct dirent* entry = ::readdir(entries)) {
    unsigned long maker = 0;
    if (!isNewFileNameFor(entry->d_name, target.name, maker) || maker == 0 ||
        maker > static_cast<unsigned long>(INT_MAX) || static_cast<pid_t>(maker) == self) {
      continue;
    }
    // A process that still exists (under any user) may be about to put it
    // in place.
    if (::kill(static_cast<pid_t>(maker), 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(folder, entry->d_name, 0);
    }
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
    return fd2 < 0 ? -1 : 0;
  });
  if (!named) return failure();
  file.handle = fd2;
  return Creation::kCreated;
}

bool takeOverProperties(const Target& target, NewFile& file) {
  if (!target.exists || target.isLink) return true;
  const int fd = fdOf(file.handle);
  // Keep the owner and group where we may; an ordinary user usually may
  // not, and the file then belongs to whoever wrote it, as with any save.
  if (::fchown(fd, static_cast<uid_t>(target.owner), static_cast<gid_t>(target.group)) != 0) {
    // deliberately ignored
  }
#if TOLVAK_HAS_XATTR
  // After the chown, which clears file capabilities.
  copyAttributes(target, fd);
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
      if (reopened) return Publication::kRefused;
    }
    discardNewFile(target, file);
    return Publication::kFailed;
  }
  disarmCleanup(file.cleanupSlot);
  file.name.clear();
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
}

FileHandle openInPlace(const Target& target) {
  if (!target.exists || target.isLink) return kNoFile;
  const int fd = retryInterrupted([&] {
    return ::openat(fdOf(target.folder), target.name.c_str(),
                    O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  });
  if (fd < 0) return kNoFile;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !sameFile(idOf(st), target.id) ||
      ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return kNoFile;
  }
  return fd;
}

}  // namespace tolvak::platform
