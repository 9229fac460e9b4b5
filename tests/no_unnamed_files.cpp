// A library preloaded into the tool (LD_PRELOAD) to make it run as on a
// file system without unnamed files: every open with O_TMPFILE fails with
// EOPNOTSUPP, as on such a file system, and every other open goes on to
// the C library unchanged. The tool then takes its named fallback.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <cerrno>
#include <cstdarg>

#include <dlfcn.h>
#include <fcntl.h>

namespace {

using Open = int (*)(const char*, int, ...);
using OpenAt = int (*)(int, const char*, int, ...);

bool wantsUnnamedFile(int flags) {
#ifdef O_TMPFILE
  return (flags & O_TMPFILE) == O_TMPFILE;
#else
  (void)flags;
  return false;
#endif
}

// Whether the call carries a mode after the flags.
bool takesMode(int flags) { return (flags & O_CREAT) != 0 || wantsUnnamedFile(flags); }

template <class Function>
Function following(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

int refused() {
  errno = EOPNOTSUPP;
  return -1;
}

}  // namespace

#define TOLVAK_EXPORT extern "C" __attribute__((visibility("default")))

// The mode argument, read only where the caller passed one.
#define TOLVAK_TAKE_MODE(flags, mode) \
  mode_t mode = 0;                    \
  if (takesMode(flags)) {             \
    va_list rest;                     \
    va_start(rest, flags);            \
    mode = static_cast<mode_t>(va_arg(rest, int)); \
    va_end(rest);                     \
  }

TOLVAK_EXPORT int open(const char* path, int flags, ...) {
  static const Open next = following<Open>("open");
  TOLVAK_TAKE_MODE(flags, mode)
  return wantsUnnamedFile(flags) ? refused() : next(path, flags, mode);
}

TOLVAK_EXPORT int open64(const char* path, int flags, ...) {
  static const Open next = following<Open>("open64");
  TOLVAK_TAKE_MODE(flags, mode)
  return wantsUnnamedFile(flags) ? refused() : next(path, flags, mode);
}

TOLVAK_EXPORT int openat(int folder, const char* path, int flags, ...) {
  static const OpenAt next = following<OpenAt>("openat");
  TOLVAK_TAKE_MODE(flags, mode)
  return wantsUnnamedFile(flags) ? refused() : next(folder, path, flags, mode);
}

TOLVAK_EXPORT int openat64(int folder, const char* path, int flags, ...) {
  static const OpenAt next = following<OpenAt>("openat64");
  TOLVAK_TAKE_MODE(flags, mode)
  return wantsUnnamedFile(flags) ? refused() : next(folder, path, flags, mode);
}
