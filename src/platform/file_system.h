// The system calls the file layer is built on, one implementation per
// platform (file_system_posix.cpp; on Windows one *_win32.cpp file per
// concern, listed in file_system_win32.h). Everything that
// does not depend on the platform (loops over partial reads and writes,
// sticky failures, the order of the steps of a replacement) lives above
// this, in the converters' file layer.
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

// What tells two names of one file apart from two files, and the size and
// change time that tell a file changed in place (saved over, same file)
// from the file as it was.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool known = false;
  std::uint64_t size = 0;
  std::uint64_t changeTime = 0;
};

inline bool sameFile(const FileId& a, const FileId& b) {
  return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

// Whether `now` is the file `opened` was, unchanged since.
inline bool unchangedSince(const FileId& opened, const FileId& now) {
  return sameFile(opened, now) && opened.size == now.size && opened.changeTime == now.changeTime;
}

// ---------------------------------------------------------------------------
// Open files. Interrupted calls are retried inside; counts are at most
// kMaxTransfer.

// Opens an existing regular file for reading; kNoFile when it is missing,
// not a regular file (a folder, a device, a FIFO) or cannot be read.
FileHandle openForReading(const NativeString& path, std::uint64_t& size, FileId& id);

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

// False when nothing at all is at `path` (not even a link leading nowhere),
// including a name too long to exist; true when something is, or when that
// cannot be told.
bool nameIsTaken(const NativeString& path);

enum class Removal {
  kRemoved,
  kReplaced,  // the name leads to another file by now, which is left alone
  kFailed,    // nothing there any more, or the deletion was refused
};

// Deletes the file open at `file` (opened by openForReading from `path`,
// identified by `id`), provided the name still leads to it: a file saved
// under that name meanwhile is never deleted in its place, not even one
// saved at the very moment of the deletion.
//
// POSIX has no call that deletes a name only if it leads to a given file,
// so the name is first moved aside in one step (to a name of this run's
// own that no other file can take), the file moved is compared with the
// one read, and only then deleted; a newer file moved aside by mistake goes
// back under its name. Should yet another file have taken the name in that
// moment, the moved one stays beside it as `<name>.<16 hex digits>.kept`,
// so that neither is lost. On Windows the name is opened for deletion, the
// file opened is checked to be the one read, and deleted through that very
// handle, which no save can come between.
Removal removeReadFile(FileHandle file, const NativeString& path, const FileId& id);

// ---------------------------------------------------------------------------
// Replacing a file with a new version.
//
// The new version is written as a file of its own in the target's folder
// and put in the target's place in one step once it is complete, so that
// the name always leads to a whole file: the old one or the new one.

enum class LinkPolicy {
  kFollow,   // a link at the path is followed: the file it leads to is replaced
  kReplace,  // a link at the path is replaced itself, never written through
};

// The place the new version goes to, as found before anything is created.
struct Target {
  NativeString path;               // the path as given
  bool exists = false;             // something is at the name (a file or a link)
  bool isLink = false;             // and it is a link that is replaced itself
  FileId id;                       // what is at the name (the link itself when isLink)
  std::uint32_t linkCount = 0;     // how many names that file has
#ifdef _WIN32
  NativeString fullPath;           // absolute, in the extended form
  std::uint32_t attributes = 0;    // the file attributes of the file replaced
#else
  NativeString name;               // the last component, within `folder`
  FileHandle folder = kNoFile;     // the target's folder, open
  std::uint32_t permissions = 0;   // the permission bits of the file replaced,
  std::uint32_t owner = 0;         // and its user
  std::uint32_t group = 0;         // and group
#endif
};

enum class TargetCheck {
  kUsable,
  kRefused,  // a folder, a device, a file without write permission, a bad link
};

// Finds the target of `path`. Anything but kUsable leaves nothing held.
TargetCheck findTarget(const NativeString& path, LinkPolicy links, Target& target);

// Releases what findTarget holds.
void releaseTarget(Target& target);

// Removes what stands at the target's name, provided it is still what
// findTarget found there (not a file another run has put there since), in
// the same one-step way as removeReadFile.
void removeTargetIfUnchanged(const Target& target);

// Removes new files that earlier runs for this target left behind when
// they were killed between naming a new file and putting it in place.
// Every run holds its named new file locked for as long as the name exists
// (POSIX: an open file description lock, which the kernel drops when the
// process ends, in whatever pid namespace; Windows: a handle that shares no
// deletion), so a leftover is removed only when nobody holds it.
void removeLeftovers(const Target& target);

// The new version while it is written.
struct NewFile {
  FileHandle handle = kNoFile;
  FileHandle lock = kNoFile;  // holds the named file's lock until it is gone
  NativeString name;          // its name in the folder; empty while it has none
  int cleanupSlot = -1;       // its entry in the interrupt clean-up table
};

// Creates the new file in the target's folder, open for reading and
// writing. Where the system allows it the file has no name until it is
// published, or is deleted by the system when the process ends, however it
// ends; otherwise it is named and recorded for clean-up on interrupts.
enum class Creation {
  kCreated,
  kNotPermitted,  // the folder does not let this user add a file
  kFailed,        // anything else: no space, no file slots, a read-only volume
};
Creation createNewFile(const Target& target, NewFile& file);

// Gives the new file the permissions (and, where allowed, the owner or at
// least the group, and the extended attributes, ACLs included) of the file
// it replaces. False when the permissions cannot be set, or an attribute
// (an ACL above all) cannot be read or copied: the new file must never give
// wider access than the old one. Only an attribute this user may not set
// at all (security.*, trusted.*) is left out.
bool takeOverProperties(const Target& target, NewFile& file);

// Flushes the new file to stable storage.
bool flushToDisk(NewFile& file);

enum class Publication {
  kPublished,
  // The folder refused the new file at the target's name (a sticky folder
  // and another user's file): nothing was changed, and `file.handle` is the
  // new file, still open for reading, without a name.
  kRefused,
  kFailed,  // the new file is removed and the target is as it was
};

// Closes the new file and puts it at the target's name, replacing whatever
// is there. `durable`: the change of the folder is flushed as well.
// `mayBeAbsent`: the target may be missing for a moment (a dump, which
// callers read only after the run), so an old one is removed first and the
// new file linked in its place, and an unnamed file never gets a second
// name; otherwise the name always leads to a whole file, old or new.
Publication publishNewFile(const Target& target, NewFile& file, bool durable, bool mayBeAbsent);

// Closes and removes the new file; the target is not touched.
void discardNewFile(const Target& target, NewFile& file);

// Opens the existing file at the target for writing in place, without
// changing it yet: the fallback where the folder takes no new file (or
// will not let one replace the target) but the file itself may be written.
// Only what a plain `cat new > PATH` may write is opened: the open goes
// through the kernel's own rules for creating over an existing file
// (fs.protected_regular refuses another user's file in a sticky
// world-writable folder), and in any sticky folder a file owned by neither
// this user nor the folder's owner is refused whatever that setting says.
// kNoFile when refused, or when the name no longer leads to the target.
FileHandle openInPlace(const Target& target);

// Sets the length of an open file (to empty it, or to cut what is beyond
// the new content).
bool resizeFile(FileHandle file, std::uint64_t size);

// A file without a name in the system's folder for temporary files, open
// for reading and writing, that is gone when closed (or when the process
// ends): where a conversion is to be written in place, it is made here in
// full first, so that the target is emptied only once the result is
// certain. kNoFile when none can be made.
FileHandle createStagingFile();

}  // namespace tolvak::platform
