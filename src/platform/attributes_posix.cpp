// Handing the replaced file's properties on to its new version: owner and
// group where this user may, permission bits, and the extended attributes
// with the ACL.
#include "platform/file_system_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__) && __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#define TOLVAK_HAS_XATTR 1
#else
#define TOLVAK_HAS_XATTR 0
#endif

namespace tolvak::platform {
namespace {

using posix::fdOf;
using posix::idOf;
using posix::isPlanted;

// What the new file keeps of the old one's permission bits, given whether
// it has another owner or group than the old one. Set-id bits run the file
// with its owner's or group's rights, so they never pass to another owner
// or group. A new group (the writer's own, where the old one could not be
// kept) gets no more than the old file gave everybody: the old group's
// access was meant for that group alone.
mode_t keptMode(mode_t old, bool newOwner, bool newGroup) {
  mode_t mode = old;
  if (newOwner || newGroup) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (newGroup) mode &= ~(S_IRWXG & ~((mode & S_IRWXO) << 3));
  return mode;
}

#if TOLVAK_HAS_XATTR
// Attributes that only a privileged user may set at all: security labels
// (security.*) and the system's own notes (trusted.*). A copy that cannot
// have them leaves them out; anything else that cannot be copied fails it.
bool privilegedAttribute(const char* name) {
  return std::strncmp(name, "security.", 9) == 0 || std::strncmp(name, "trusted.", 8) == 0;
}

// An access ACL as the kernel hands it over (system.posix_acl_access): a
// 4-byte version, then 8-byte entries of a tag, permission bits (both
// 16-bit) and an id (32-bit), all little-endian. For a file whose group is
// new, the entry of the file's group and the mask (which caps the group's
// and every named entry's access, and which the mode shows as its group
// bits) get no more than the entry for everybody else, as keptMode does to
// the group bits.
void narrowGroupEntries(char* acl, std::size_t size) {
  constexpr std::size_t kHeader = 4;
  constexpr std::size_t kEntry = 8;
  constexpr unsigned kGroupOwner = 0x04;
  constexpr unsigned kMask = 0x10;
  constexpr unsigned kOthers = 0x20;
  const auto field = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(acl[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(acl[at + 1])) << 8;
  };
  unsigned others = 0;  // none found: nothing for the group either
  for (std::size_t at = kHeader; at + kEntry <= size; at += kEntry) {
    if (field(at) == kOthers) others = field(at + 2);
  }
  for (std::size_t at = kHeader; at + kEntry <= size; at += kEntry) {
    if (field(at) != kGroupOwner && field(at) != kMask) continue;
    const unsigned narrowed = field(at + 2) & others;
    acl[at + 2] = static_cast<char>(narrowed & 0xff);
    acl[at + 3] = static_cast<char>(narrowed >> 8);
  }
}

// Copies every extended attribute of the target (its ACL, user.* notes,
// security labels) to the new file, as careful copying tools do. Only what
// this user may not set at all (security.*, trusted.*) is left out. Any
// other failure, reading the list or a value or setting one, and above all
// the ACL, is a failure of the whole copy: without its ACL the new file
// would give its group what the ACL's mask allows, which may be far more
// than the old file did. For a new owner or group, the ACL is narrowed as
// the mode is (narrowGroupEntries), and file capabilities, which are to an
// executable what set-id bits are, are left out.
bool copyAttributes(const Target& target, int to, bool newOwner, bool newGroup) {
  // Without memory for them the attributes are not left out quietly: the
  // run ends as out of memory, before anything is published.
  constexpr std::size_t kListMax = 65536;   // the most a list or a value
  constexpr std::size_t kValueMax = 65536;  // may hold on Linux
  const std::unique_ptr<char[]> buffer(new char[kListMax + kValueMax]);
  const int from = ::openat(fdOf(target.folder), target.name.c_str(),
                            O_PATH | O_NOFOLLOW | O_CLOEXEC);
  // Another run has replaced or removed the file since it was found: its
  // successor is none of this run's business, and is replaced as it is.
  if (from < 0) return errno == ENOENT;
  struct stat st {};
  // An O_PATH descriptor serves the attribute calls through its /proc entry.
  char procPath[32];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", from);
  if (::fstat(from, &st) != 0 || !sameFile(idOf(st), target.id)) {
    ::close(from);
    return true;
  }
  bool ok = true;
  ssize_t listed = ::listxattr(procPath, buffer.get(), kListMax);
  // A file system without attributes has none to lose. A FUSE mount answers
  // ENOENT for a file that another run has removed or replaced since it was
  // opened here: as above, its successor is not this run's business.
  if (listed < 0 && (errno == ENOTSUP || errno == ENOSYS || errno == ENOENT)) listed = 0;
  ok = ok && listed >= 0;
  char* const value = buffer.get() + kListMax;
  for (ssize_t at = 0; ok && at < listed;) {
    const char* name = buffer.get() + at;
    at += static_cast<ssize_t>(std::strlen(name)) + 1;
    if ((newOwner || newGroup) && std::strcmp(name, "security.capability") == 0) continue;
    const ssize_t size = ::getxattr(procPath, name, value, kValueMax);
    if (size < 0) {
      // Removed since it was listed (the attribute, or on FUSE the whole
      // file), or one this user may not read (a trusted.* name): nothing of it can be copied, nor can it be widened.
      ok = errno == ENODATA || errno == ENOENT ||
           ((errno == EPERM || errno == EACCES) && privilegedAttribute(name));
      continue;
    }
    if (newGroup && std::strcmp(name, "system.posix_acl_access") == 0) {
      narrowGroupEntries(value, static_cast<std::size_t>(size));
    }
    if (::fsetxattr(to, name, value, static_cast<std::size_t>(size), 0) != 0) {
      ok = (errno == EPERM || errno == EACCES || errno == ENOTSUP) && privilegedAttribute(name);
    }
  }
  ::close(from);
  return ok;
}
#endif

}  // namespace

bool takeOverProperties(const Target& target, NewFile& file) {
  if (!target.exists || target.isLink) return true;
  // A file planted by another user: the new file is the caller's, with the
  // ordinary mode, rather than handed over with the caller's data in it.
  if (isPlanted(target)) return true;
  const int fd = fdOf(file.handle);
  // Keep the owner and group where we may. An ordinary user usually may
  // not keep the owner, and the file then belongs to whoever wrote it, as
  // with any save; but a member of the old file's group may keep the group,
  // as `cat new > PATH` would. What was kept is read back rather than
  // guessed: a folder's set-group-id bit may have given the old group anyway.
  if (::fchown(fd, static_cast<uid_t>(target.owner), static_cast<gid_t>(target.group)) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(target.group)) != 0) {
    // The group stays the writer's; keptMode narrows what it gets.
  }
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  const bool newOwner = now.st_uid != static_cast<uid_t>(target.owner);
  const bool newGroup = now.st_gid != static_cast<gid_t>(target.group);
#if TOLVAK_HAS_XATTR
  // After the chown, which clears file capabilities.
  if (!copyAttributes(target, fd, newOwner, newGroup)) return false;
#endif
  // After the chown, which may clear set-id bits that this puts back. An
  // ACL copied above leaves the group bits as its mask, which is what the
  // old file's mode holds too (both narrowed alike for a new group).
  return ::fchmod(fd, keptMode(static_cast<mode_t>(target.permissions), newOwner, newGroup)) == 0;
}

}  // namespace tolvak::platform
