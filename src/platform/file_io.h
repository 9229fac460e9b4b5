// Open files: identities, positioned reads and writes, resizing, closing.
// Interrupted calls are retried inside; counts are at most kMaxTransfer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/native_string.h"

namespace tolvak::platform {

using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// The most one read or write call moves: Linux stops short of 2 GiB, and
// Win32 counts bytes in 32 bits.
inline constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

// What tells two names of one file apart from two files (volume and
// index), and what tells whether the file was written since it was looked
// at (its size and its change time, in nanoseconds on Linux, in 100 ns
// units on Windows).
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::uint64_t changeTime = 0;
  bool known = false;
};

inline bool sameFile(const FileId& a, const FileId& b) {
  return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

// The same file, not written since `opened` was taken: a save that keeps
// the file (`cat new > PATH`, many editors) changes its change time.
inline bool unchangedSince(const FileId& opened, const FileId& now) {
  return sameFile(opened, now) && opened.size == now.size && opened.changeTime == now.changeTime;
}

// Opens an existing regular file for reading; kNoFile when it is missing,
// not a regular file (a folder, a device, a FIFO) or cannot be read.
FileHandle openForReading(const NativeString& path, std::uint64_t& size, FileId& id);

// Whether another program has opened the file for writing, or truncated
// it, since openForReading opened it: what size and times cannot always
// tell (a save of the same size within one tick of a coarse clock). False
// where the system cannot tell (Windows; Linux without a read lease, see
// writers_posix.cpp), where size and times decide alone.
bool writtenByAnother(FileHandle file);

// The open file's size and the time its content was last written: what
// tells whether it was written while it was read. A change of its names,
// links or permissions alone (a newer file renamed over its name) does not
// count. False when it cannot be told.
bool lastWrite(FileHandle file, std::uint64_t& size, std::uint64_t& writeTime);

// Reads at most `count` bytes at an absolute offset: the count read, 0 at
// the end of the file, -1 on an error. Every read and write names its
// offset, so that nothing depends on a file position shared between calls
// (or threads); where the system moves one anyway, it is left unspecified.
std::int64_t readSomeAt(FileHandle file, std::uint64_t offset, void* into, std::size_t count);

// Writes at most `count` bytes at an absolute offset: the count written, or
// -1 on an error.
std::int64_t writeSomeAt(FileHandle file, std::uint64_t offset, const void* from,
                         std::size_t count);

// Hands the file's data to the system for writing without waiting for it
// (a hint: nothing fails if the system ignores it).
void startWriteback(FileHandle file, std::uint64_t offset, std::uint64_t length);

// Closes the handle. False when the system reports a failure at the close
// (some file systems report failed writes only then).
bool closeFile(FileHandle file);

// Sets the length of an open file (to empty it, or to cut what is beyond
// the new content).
bool resizeFile(FileHandle file, std::uint64_t size);

}  // namespace tolvak::platform
