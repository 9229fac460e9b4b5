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

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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
// that name for clean-up. `link(name)` makes the name and returns 0, or -1
// with errno set.
template <class MakeName>
bool nameNewFile(int folder, const std::string& targetName, NewFile& file, MakeName makeName) {
  InterruptsHeld held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = freshName(targetName);
    // Recorded before it exists, so that the handlers are in place
    // already: between making the name and publishing the file, a kill
    // (which no handler sees) then finds as few system calls as possible.
    // Interrupts are held here, and a name that could not be made (taken,
    // or refused) is disarmed before they are let through.
    int slot = armCleanup(folder, name);
    if (slot < 0) return false;
    if (makeName(name) == 0) {
      file.name = name;
      file.cleanupSlot = slot;
      return true;
    }
    const int error = errno;
    disarmCleanup(slot);
    if (error != EEXIST && error != EINTR) return false;
  }
  return false;
}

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
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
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

// ---------------------------------------------------------------------------

TargetCheck findTarget(const NativeString& path, LinkPolicy links, Target& target) {
  target = Target{};
  target.path = path;
  std::string resolved = path;
  std::string folderPath;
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
      target.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
      target.owner = static_cast<std::uint32_t>(st.st_uid);
      target.group = static_cast<std::uint32_t>(st.st_gid);
    }
  } else if (errno != ENOENT) {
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
  // After the chown, which may clear set-id bits that this puts back.
  return ::fchmod(fd, static_cast<mode_t>(target.mode)) == 0;
}

bool flushToDisk(NewFile& file) { return ::fsync(fdOf(file.handle)) == 0; }

bool publishNewFile(const Target& target, NewFile& file, bool durable) {
  const int folder = fdOf(target.folder);
  const int fd = fdOf(file.handle);
  if (file.name.empty()) {
    // An unnamed file gets its name through its /proc entry; linking the
    // descriptor itself (AT_EMPTY_PATH) needs a privilege most users lack,
    // so it is only the second choice. Where nothing is at the target yet,
    // the file is linked there directly and never has another name.
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
    if (!target.exists &&
        ::linkat(AT_FDCWD, procPath, folder, target.name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      file.handle = kNoFile;
      ::close(fd);  // unnamed files live on local file systems, where close reports nothing new
      if (durable) ::fsync(folder);
      return true;
    }
    const bool named = nameNewFile(folder, target.name, file, [&](const std::string& name) {
      if (::linkat(AT_FDCWD, procPath, folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
      if (errno == EEXIST || errno == EINTR) return -1;
#ifdef AT_EMPTY_PATH
      return ::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH);
#else
      return -1;
#endif
    });
    if (!named) {
      discardNewFile(target, file);
      return false;
    }
  }
  file.handle = kNoFile;
  bool ok = ::close(fd) == 0;
  ok = ok && ::renameat(folder, file.name.c_str(), folder, target.name.c_str()) == 0;
  if (!ok) {
    discardNewFile(target, file);
    return false;
  }
  disarmCleanup(file.cleanupSlot);
  file.name.clear();
  // Make the rename itself durable. The target has been replaced by now and
  // that cannot be undone, so a folder that cannot be flushed (some file
  // systems refuse) does not turn the publishing into a failure.
  if (durable) ::fsync(folder);
  return true;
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
