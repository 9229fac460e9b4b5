// Watching the input a run reads for other programs that write to it.
//
// Size and change time cannot tell every save apart from the file read:
// before Linux 6.13 the kernel stamps files from a clock that moves in
// ticks of a few milliseconds, so a save of the same size within one tick
// of the run's look leaves both as they were; and a save caught between
// its truncation and its first write looks like a finished empty file,
// which the run could convert and delete before the saving program writes
// its content into the deleted file.
//
// A read lease tells both. The kernel grants one only while no process has
// the file open for writing, and breaks it when one opens the file for
// writing or truncates it: the opener waits and the holder is sent SIGIO.
// The handler here lets go of the lease at once and remembers the break,
// so a save is held back for the time a signal takes, never longer.
// Leases need the file's owner (or CAP_LEASE) and a file system that keeps
// them (not NFS); where none is granted, size and change time decide
// alone.
#include "platform/file_system_posix.h"

#include <atomic>

#include <fcntl.h>
#include <signal.h>

namespace tolvak::platform::posix {

namespace {

// One input is watched at a time (a run reads one). Lock-free atomics are
// what a signal handler may touch.
std::atomic<int> watched{-1};
std::atomic<bool> writerCame{false};

void onLeaseBreak(int) {
  const int saved = errno;
  const int fd = watched.load();
  if (fd >= 0) {
    writerCame.store(true);
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  }
  errno = saved;
}

// SIGIO ends a process by default; the handler is in place before any
// lease is asked for, and stays for the rest of the run.
bool handlerInstalled() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = onLeaseBreak;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    return ::sigaction(SIGIO, &action, nullptr) == 0;
  }();
  return installed;
}

}  // namespace

Watch watchForWriters(int fd) {
  if (watched.load() == fd && !writerCame.load()) return Watch::kWatching;
  if (watched.load() >= 0 || !handlerInstalled()) return Watch::kCannotTell;
  writerCame.store(false);
  watched.store(fd);
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return Watch::kWatching;
  const int error = errno;
  watched.store(-1);
  return error == EAGAIN ? Watch::kWriterThere : Watch::kCannotTell;
}

bool writerCameTo(int fd) {
  if (fd < 0 || watched.load() != fd) return false;
  // A break the handler has not run for yet (another thread runs it, or it
  // is on its way) shows as a lease that is no longer a read lease.
  return writerCame.load() || ::fcntl(fd, F_GETLEASE) != F_RDLCK;
}

void stopWatching(int fd) {
  if (watched.load() != fd) return;
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  watched.store(-1);
}

}  // namespace tolvak::platform::posix
