// The target of a replacement, as found before anything is created.
#pragma once

#include <cstdint>

#include "platform/file_io.h"
#include "platform/native_string.h"

namespace tolvak::platform {

enum class LinkPolicy {
  kFollow,   // a link at the path is followed: the file it leads to is replaced,
             // except a link planted in a sticky folder (owned by neither this
             // user nor the folder's owner), which is refused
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

// False when nothing at all is at `path` (not even a link leading nowhere),
// including a name too long to exist; true when something is, or when that
// cannot be told.
bool nameIsTaken(const NativeString& path);

}  // namespace tolvak::platform
