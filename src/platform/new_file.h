// Replacing a file with a new version: the protocol every output follows.
//
// States of one replacement (kept by ReplacementFile, convert/files):
//
//   closed --open--> writing beside --commit--> published (closed)
//                    |                 \--the folder will not let the new
//                    |                    file replace the target--> copied
//                    |                    in place (closed)
//                    \--the folder takes no new file--> writing staged
//                                          --commit--> copied in place
//   any open state --abandon--> closed, the new file gone
//
// Verbs:
//   open     findTarget, removeLeftovers, createNewFile; where the folder
//            takes no new file but the target may be written in place
//            (openInPlace), createStagingFile instead.
//   write    positioned writes to the new (or staging) file; the first
//            failure sticks, and commit then publishes nothing.
//   commit   beside: takeOverProperties, flushToDisk (motion files), then
//            publishNewFile, which puts it at the target's name in one
//            step; staged, or a publication the folder will not allow:
//            the target is written in place from the finished file
//            (in_place.h), the one route that is not one step.
//   abandon  discardNewFile; the earlier output at the target may be
//            removed with it (removal.h), never one written in place.
//
// The new version is written as a file of its own in the target's folder
// and put in the target's place in one step once it is complete, so that
// the name always leads to a whole file: the old one or the new one.
#pragma once

#include "platform/file_io.h"
#include "platform/native_string.h"
#include "platform/target.h"

namespace tolvak::platform {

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
// ends; otherwise it is named, held locked from a moment after its name
// exists (a name another run's clean-up took in that moment is given up for
// a fresh one), and recorded for clean-up on interrupts.
enum class Creation {
  kCreated,
  kNotPermitted,  // the folder does not let this user add a file
  kFailed,        // anything else: no space, no file slots, a read-only volume
};
Creation createNewFile(const Target& target, NewFile& file);

// Flushes the new file to stable storage.
bool flushToDisk(NewFile& file);

enum class Publication {
  kPublished,
  // The folder will not let the new file take the target's name (a sticky
  // folder and another user's file): nothing was changed, and the new file
  // is as it was, open for reading (perhaps under a name of its own now),
  // for writing the target in place; discardNewFile ends it.
  kNotReplaceable,
  kFailed,  // the new file is removed and the target is as it was
};

// Closes the new file and puts it at the target's name, replacing whatever
// is there. `durable`: the change of the folder is flushed as well.
// `mayBeAbsent`: the target may be missing for a moment (a dump, which
// callers read only after the run), so an old one is removed first and the
// new file linked in its place (again, should another run put a file there
// meanwhile), and an unnamed file never gets a second name; otherwise the
// name always leads to a whole file, old or new. The retries all live here.
Publication publishNewFile(const Target& target, NewFile& file, bool durable, bool mayBeAbsent);

// Closes and removes the new file; the target is not touched.
void discardNewFile(const Target& target, NewFile& file);

// A file without a name in the system's folder for temporary files
// ($TMPDIR, else /tmp on POSIX), open for reading and writing, that is gone
// when closed (or when the process ends): where a conversion is to be
// written in place, it is made here in full first, so that the target is
// touched only once the result is certain. kNoFile when none can be made.
FileHandle createStagingFile();

}  // namespace tolvak::platform
