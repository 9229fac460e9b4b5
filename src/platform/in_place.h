// Writing the existing target in place: the fallback where the folder takes
// no new file (or will not let one replace the target) but the file itself
// may be written, as `cat new > PATH` would. The only route that is not
// one step: the new content is complete first (in a staging file or the
// refused new file), then its space is reserved in the target
// (reserveSpace) before the old content is touched, then it is written over
// the old content and the length cut to it. A full disk therefore leaves
// the target as it was; where the file system cannot reserve space (some
// network and FUSE file systems), a disk filling up during the copy can
// still leave the target partial, and then it is emptied. A kill during the
// copy can leave it partial.
#pragma once

#include <cstdint>

#include "platform/file_io.h"
#include "platform/target.h"

namespace tolvak::platform {

// Opens the existing file at the target for writing in place, without
// changing it yet. Only what a plain `cat new > PATH` may write is opened:
// the open goes through the kernel's own rules for creating over an
// existing file (fs.protected_regular refuses another user's file in a
// sticky world-writable folder), and in any sticky folder a file owned by
// neither this user nor the folder's owner is refused whatever that
// setting says. kNoFile when refused, or when the name no longer leads to
// the target.
FileHandle openInPlace(const Target& target);

enum class Reservation {
  kReserved,
  kUnsupported,  // the file system cannot reserve: nothing was changed
  kFailed,       // no room (or another error): nothing was changed
};

// Makes sure the first `size` bytes of the file have room on the disk,
// without changing its content or its length.
Reservation reserveSpace(FileHandle file, std::uint64_t size);

}  // namespace tolvak::platform
