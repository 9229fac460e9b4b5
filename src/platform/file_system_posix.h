// What the POSIX files of the file layer share: descriptor conversions, the
// retry on interrupted calls, file identities, the interrupt clean-up table
// (interrupt_cleanup_posix.cpp) and the few helpers one concern lends
// another. Only the *_posix.cpp files include this.
#pragma once

#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/file_system.h"
#include "platform/new_file_name.h"

static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit");

namespace tolvak::platform::posix {

inline int fdOf(FileHandle handle) { return static_cast<int>(handle); }

// Runs a system call again for as long as a signal interrupts it.
template <class Call>
auto retryInterrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

inline FileId idOf(const struct stat& st) {
  FileId id;
  id.volume = static_cast<std::uint64_t>(st.st_dev);
  id.index = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.changeTime = static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000u +
                  static_cast<std::uint64_t>(st.st_ctim.tv_nsec);
  id.known = true;
  return id;
}

// Room for one name in the folder, with its terminating zero.
inline constexpr std::size_t kNameCapacity = kMaxNameUnits + 1;

// ---------------------------------------------------------------------------
// Clean-up on interrupts (interrupt_cleanup_posix.cpp).

// Records `name` in `folder` for deletion should SIGINT, SIGTERM or SIGHUP
// end the process. Returns the slot index, or -1 when every slot is taken
// (or the name is too long to record).
int armCleanup(int folder, const std::string& name);

// Forgets the slot (nothing is deleted) and sets `index` to -1.
void disarmCleanup(int& index);

// From the moment a named file exists until it is recorded for the handler,
// an interrupt must wait, or it could end the process with the file left
// behind. Blocked signals arrive when the mask is restored, and the handler
// then finds the file.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t previous_;
};

// ---------------------------------------------------------------------------
// Lent between concerns.

// A file in a sticky folder that belongs to neither this user nor the
// folder's owner (target_posix.cpp).
bool isPlanted(const Target& target);

// Removes `name` in `folder` provided it leads to the file `id`, unchanged,
// without ever removing a file put there meanwhile (removal_posix.cpp).
// `reader` is the descriptor the file was read through (watched for
// writers), or -1.
Removal removeIfUnchanged(int folder, const char* name, const FileId& id, bool follow,
                          int reader);

// Whether other programs write to an input (writers_posix.cpp): a read
// lease on the descriptor the run reads through.
enum class Watch {
  kWatching,     // nobody has it open for writing; a writer that comes is seen
  kWriterThere,  // another program has it open for writing now
  kCannotTell,   // no lease here (not the owner, NFS, another input watched)
};
Watch watchForWriters(int fd);
// True once another program has opened the watched file for writing or
// truncated it; false for a file not watched (and for -1).
bool writerCameTo(int fd);
// Lets go of the lease, before the descriptor is closed.
void stopWatching(int fd);

// 64 bits no other process can predict, for the fresh names of new files
// and of files moved aside (new_file_posix.cpp).
std::uint64_t freshSeed();

}  // namespace tolvak::platform::posix
