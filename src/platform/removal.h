// Deleting a file only while its name still leads to it.
#pragma once

#include "platform/file_io.h"
#include "platform/native_string.h"
#include "platform/target.h"

namespace tolvak::platform {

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

}  // namespace tolvak::platform
