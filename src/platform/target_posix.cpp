// Finding the target of a replacement: following links the way the kernel
// does, refusing what must not be replaced (folders, devices, files without
// write permission, links that changed meanwhile) and holding the target's
// folder open for the steps that follow.
#include "platform/file_system_posix.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvak::platform {
namespace {

using posix::fdOf;
using posix::idOf;
using posix::retryInterrupted;

bool hasWriteBits(const struct stat& st) { return (st.st_mode & 0222) != 0; }

// A link that another user may have planted to lead a writer elsewhere: in
// a sticky folder (such as /tmp, where anyone adds names but only their
// owners change them), owned by neither this user nor the folder's owner.
// This is the kernel's own rule for fs.protected_symlinks, kept whatever
// that setting says; unknown counts as planted.
bool isPlantedLink(const std::string& path, const struct stat& link) {
  const std::size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) return true;
  return (dir.st_mode & S_ISVTX) != 0 && link.st_uid != ::geteuid() && link.st_uid != dir.st_uid;
}

// The folder that holds what `path` names once its links are resolved
// ("." and "/" for themselves, ".." above a relative start).
std::string parentOf(const std::string& path) {
  if (path == "/") return path;
  if (path == ".") return "..";
  const std::size_t slash = path.rfind('/');
  std::string parent = path;
  if (path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "..") == 0) {
    parent.append("/..");
  } else {
    parent.resize(slash == 0 ? 1 : slash);
  }
  return parent;
}

// Whether the kernel's walk to `path` meets a planted link anywhere: in the
// folders on the way as much as at its end, and in whatever the links on
// the way lead to. Each name is looked at as the kernel would reach it,
// with ".." taken from where the links led. A part that cannot be looked
// at ends the walk: the kernel's own walk stops there too.
bool meetsPlantedLink(const std::string& path) {
  std::string reached = !path.empty() && path.front() == '/' ? "/" : ".";
  std::string rest = path;
  for (int links = 0;;) {
    const std::size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos) return false;
    const std::size_t end = rest.find('/', start);
    const std::string part = rest.substr(start, end == std::string::npos ? end : end - start);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
    if (part == ".") continue;
    if (part == "..") {
      reached = parentOf(reached);
      continue;
    }
    std::string next = reached;
    if (next != "/") next.push_back('/');
    next.append(part);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) {
      reached = next;
      continue;
    }
    if (isPlantedLink(next, st) || ++links > 40) return true;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) == target.size()) return true;
    target.resize(static_cast<std::size_t>(length));
    if (target.front() == '/') reached.assign(1, '/');
    // What the link leads to comes first, then what was left after it.
    rest.insert(0, 1, '/');
    rest.insert(0, target);
  }
}

// Follows symbolic links from `path` until it names no link (an existing
// file, a folder, or nothing yet), so that writing through a link replaces
// the file it points to rather than the link. A relative link target is
// taken from the folder that holds the link, as the kernel does. Resolving
// by text keeps the folder spelling of the caller and works for links that
// point to a file not created yet. False on a link loop, an unreadable
// link, or a planted one (isPlantedLink), which is never followed.
bool followLinks(std::string& path) {
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISLNK(st.st_mode)) return true;
    if (isPlantedLink(path, st)) return false;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t length;
    while ((length = ::readlink(path.c_str(), target.data(), target.size())) >= 0 &&
           static_cast<std::size_t>(length) == target.size()) {
      target.resize(target.size() * 2);  // the link grew since lstat
    }
    if (length <= 0) return false;
    target.resize(static_cast<std::size_t>(length));
    if (target.front() == '/') {
      path = target;
    } else {
      const std::size_t slash = path.rfind('/');
      path = slash == std::string::npos ? target : path.substr(0, slash + 1).append(target);
    }
  }
  errno = ELOOP;
  return false;
}

// Splits a path into its folder and its last component. False when there is
// no last component to replace (empty, or ending in a slash).
bool splitPath(const std::string& path, std::string& folder, std::string& name) {
  if (path.empty() || path.back() == '/') return false;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder.assign(1, '.');
    name = path;
  } else {
    folder.assign(path, 0, slash == 0 ? 1 : slash);
    name.assign(path, slash + 1);
  }
  return name != "." && name != "..";
}

int openFolder(const std::string& folder) {
  int fd = retryInterrupted([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
#ifdef O_PATH
  // A folder we may write to but not list still takes new files; it only
  // cannot be flushed through such a descriptor.
  if (fd < 0 && errno == EACCES) fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
  return fd;
}

}  // namespace

namespace posix {

// A file in a sticky folder that belongs to neither this user nor the
// folder's owner: someone else may have put it there (as anyone may in /tmp)
// to receive what is written into it, so nobody else's data goes into it
// and it hands on neither its owner nor its permissions, whatever the
// kernel would allow. Unknown counts as planted.
bool isPlanted(const Target& target) {
  struct stat dir {};
  if (::fstat(fdOf(target.folder), &dir) != 0) return true;
  return (dir.st_mode & S_ISVTX) != 0 && target.owner != ::geteuid() && target.owner != dir.st_uid;
}

}  // namespace posix

bool nameIsTaken(const NativeString& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG;
}

TargetCheck findTarget(const NativeString& path, LinkPolicy links, Target& target) {
  target = Target{};
  target.path = path;
  std::string resolved = path;
  std::string folderPath;
  // The kernel's own answer for an ordinary open of the path, which applies
  // its rules on links (fs.protected_symlinks refuses a link that another
  // user planted in a sticky world-writable folder). The file found by
  // following the links below must be this one; a refusal here is final.
  // The walk below refuses a planted link itself, whatever that setting
  // says: a link at the path is followed or nothing, so such a link is
  // neither followed nor replaced.
  FileId opened;
  if (links == LinkPolicy::kFollow) {
    const int fd = retryInterrupted([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); });
    if (fd >= 0) {
      struct stat st {};
      const bool known = ::fstat(fd, &st) == 0;
      ::close(fd);
      if (!known) return TargetCheck::kRefused;
      opened = idOf(st);
    } else if (errno != ENOENT) {
      return TargetCheck::kRefused;
    }
  }
  if (links == LinkPolicy::kFollow && !followLinks(resolved)) return TargetCheck::kRefused;
  if (!splitPath(resolved, folderPath, target.name)) return TargetCheck::kRefused;
  // A planted link on the way to the folder would lead the new file into a
  // folder of the planter's choosing: refused as one at the end is.
  if (meetsPlantedLink(folderPath)) return TargetCheck::kRefused;
  const int folder = openFolder(folderPath);
  if (folder < 0) return TargetCheck::kRefused;

  // A file that goes between the look and the access check (another run's
  // failure removed it) is looked for again: the target is then simply
  // missing, or whatever took its place.
  for (int look = 0;; ++look) {
    struct stat st {};
    if (::fstatat(folder, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) break;
      ::close(folder);
      return TargetCheck::kRefused;
    }
    target.exists = true;
    if (S_ISLNK(st.st_mode)) {
      // Only reached when links are replaced, not followed (or when the
      // chain changed under us, in which case the link is what is there).
      target.isLink = true;
      target.id = idOf(st);
      if (links == LinkPolicy::kFollow) {
        ::close(folder);
        return TargetCheck::kRefused;
      }
      break;
    }
    // Only a regular file is replaced: renaming over a device or a FIFO
    // would swap it for a plain file. The file must also be writable in
    // place, by its permission bits (which bind root too) and for whoever
    // runs the tool.
    bool writable = S_ISREG(st.st_mode) && hasWriteBits(st);
    if (writable && ::faccessat(folder, target.name.c_str(), W_OK, AT_EACCESS) != 0) {
      if (errno == ENOENT && look < 10) {
        target.exists = false;
        continue;
      }
      writable = false;
    }
    if (!writable) {
      ::close(folder);
      return TargetCheck::kRefused;
    }
    target.id = idOf(st);
    target.linkCount = static_cast<std::uint32_t>(st.st_nlink);
    target.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    target.owner = static_cast<std::uint32_t>(st.st_uid);
    target.group = static_cast<std::uint32_t>(st.st_gid);
    break;
  }
  // The links changed between the two looks, or lead elsewhere than the
  // kernel's own walk: refused rather than guessed.
  if (links == LinkPolicy::kFollow && (opened.known != target.exists ||
                                       (opened.known && !sameFile(opened, target.id)))) {
    ::close(folder);
    return TargetCheck::kRefused;
  }
  target.folder = folder;
  return TargetCheck::kUsable;
}

void releaseTarget(Target& target) {
  if (target.folder != kNoFile) ::close(fdOf(target.folder));
  target.folder = kNoFile;
}

}  // namespace tolvak::platform
