// Deleting a file only while its name still leads to it, unchanged.
#pragma once

#include "platform/file_io.h"
#include "platform/native_string.h"
#include "platform/target.h"

namespace tolvak::platform {

enum class Removal {
  kRemoved,
  kReplaced,  // the name leads to another file, or to the same one changed since: left alone
  kFailed,    // nothing there any more, or the deletion was refused
};

// The rule of every deletion: a file is deleted only while its name leads to
// the very file meant, unchanged since it was looked at (unchangedSince: the
// same size and change time), so that a file saved under that name, by a
// rename or written in place, is never deleted in its place, not even one
// saved at the very moment of the deletion.
//
// POSIX has no call that deletes a name only if it leads to a given file,
// so the name is first moved aside in one step (RENAME_NOREPLACE; where
// the file system refuses that flag, such as FUSE mounts, a plain rename to
// a fresh name of 64 unpredictable bits that was free a moment before), the
// file moved is compared with the one checked, and only then deleted; a
// newer file moved aside by mistake goes back under its name, without
// replacing anything. Should yet another file have taken the name in that
// moment (or, without RENAME_NOREPLACE, should no second link be possible),
// the moved one stays beside it as `<name>.<16 hex digits>.kept`, so that
// nothing is lost. On Windows the name is opened for deletion, the file
// opened is checked, and deleted through that very handle, which no save
// can come between.
//
// The file read is not deleted while another program holds it open for
// writing (Linux: where the kernel grants the run a read lease on it), as
// that program may be halfway through a save, emptied and not yet written:
// the deletion fails. One that opened it for writing since it was read has
// saved over it: it is left alone.

// The file open at `file`, opened by openForReading from `path` as `id`.
Removal removeIfUnchanged(FileHandle file, const NativeString& path, const FileId& id);

// What stands at the target's name, as findTarget found it (a file another
// run has put there since stays).
Removal removeIfUnchanged(const Target& target);

// Removes new files that earlier runs for this target left behind when
// they were killed between naming a new file and putting it in place.
// Every run holds its named new file locked for as long as the name exists
// (POSIX: an open file description lock, which the kernel drops when the
// process ends, in whatever pid namespace; Windows: a handle that shares no
// deletion), so a leftover is removed only when nobody holds it, and only
// after the name is checked, with the lock held, to still lead to the file
// locked.
void removeLeftovers(const Target& target);

}  // namespace tolvak::platform
