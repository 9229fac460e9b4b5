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

#if TOLVAK_HAS_XATTR
bool isAccessList(const char* name) { return std::strncmp(name, "system.posix_acl_", 17) == 0; }

// Copies every extended attribute of the target (its ACL, user.* notes,
// security labels) to the new file, as careful copying tools do. Only what
// this user may not set at all (security.*, trusted.*) is left out. Any
// other failure, reading the list or a value or setting one, and above all
// the ACL, is a failure of the whole copy: without its ACL the new file
// would give its group what the ACL's mask allows, which may be far more
// than the old file did.
bool copyAttributes(const Target& target, int to) {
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
  // A file system without attributes has none to lose.
  if (ok && listed < 0 && (errno == ENOTSUP || errno == ENOSYS)) listed = 0;
  ok = ok && listed >= 0;
  char* const value = buffer.get() + kListMax;
  for (ssize_t at = 0; ok && at < listed;) {
    const char* name = buffer.get() + at;
    at += static_cast<ssize_t>(std::strlen(name)) + 1;
    const ssize_t size = ::getxattr(procPath, name, value, kValueMax);
    if (size < 0) {
      // Removed since it was listed, or one this user may not read (a
      // trusted.* name): nothing of it can be copied, nor can it be widened.
      ok = errno == ENODATA || ((errno == EPERM || errno == EACCES) && !isAccessList(name));
      continue;
    }
    if (::fsetxattr(to, name, value, static_cast<std::size_t>(size), 0) != 0) {
      ok = (errno == EPERM || errno == EACCES || errno == ENOTSUP) && !isAccessList(name);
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
  // as `cat new > PATH` would.
  if (::fchown(fd, static_cast<uid_t>(target.owner), static_cast<gid_t>(target.group)) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(target.group)) != 0) {
    // The group stays the writer's; the permission bits below still apply.
  }
#if TOLVAK_HAS_XATTR
  // After the chown, which clears file capabilities.
  if (!copyAttributes(target, fd)) return false;
#endif
  // After the chown, which may clear set-id bits that this puts back. An
  // ACL copied above leaves the group bits as its mask, which is what the
  // old file's mode holds too.
  return ::fchmod(fd, static_cast<mode_t>(target.permissions)) == 0;
}

}  // namespace tolvak::platform
