// Replacing a file with a new version.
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
// ends; otherwise it is named and recorded for clean-up on interrupts.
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

// A file without a name in the system's folder for temporary files, open
// for reading and writing, that is gone when closed (or when the process
// ends): where a conversion is to be written in place, it is made here in
// full first, so that the target is emptied only once the result is
// certain. kNoFile when none can be made.
FileHandle createStagingFile();

}  // namespace tolvak::platform
