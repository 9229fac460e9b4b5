// Writing the existing target in place.
#pragma once

#include "platform/file_io.h"
#include "platform/target.h"

namespace tolvak::platform {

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

}  // namespace tolvak::platform
